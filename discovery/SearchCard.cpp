#include "discovery/SearchCard.h"

#include <boost/algorithm/string/case_conv.hpp>

#include "discovery/Broadcast.h"
#include "discovery/ControllerData.h"
#include "discovery/QZUdpFunc.h"
#include "discovery/Radio.h"
#include "protocol/Boundary.h"
#include "protocol/LogWriter.h"
#include "protocol/Tunables.h"

namespace {

constexpr unsigned short kControllerPort = 10001;
const char* const kBroadcastAddress = "255.255.255.255";

// The properties the one-call search asks for.
const char* const kSearchKeys[] = {
    "apipaddress", "authenticationswitch", "barcode", "brightness", "brightnessmode",
    "controllername", "controllertype", "dnsserver", "gateway", "height", "httpserverport",
    "ip", "ipmode", "mac", "outputtype", "pid", "screenrotation", "servermode",
    "storagemedia", "subnetmask", "volume", "width", "wificonnectmode", "wifigateway",
    "wifiipaddress", "wifisubnetmask"};

// The split search asks for fewer: no Wi-Fi, DNS, rotation, server mode or
// authentication switch.
const char* const kSendKeys[] = {
    "apipaddress", "barcode", "brightness", "brightnessmode", "controllername",
    "controllertype", "gateway", "height", "httpserverport", "ip", "ipmode", "mac",
    "outputtype", "pid", "storagemedia", "subnetmask", "volume", "width"};

template <std::size_t N>
FieldMap wanted(const char* const (&keys)[N]) {
    FieldMap input;
    for (const char* key : keys) input[key] = "";
    return input;
}

}  // namespace

namespace sl {

int search_replies(FieldMapList& replies) {
    replies.clear();
    FieldMap input = wanted(kSearchKeys);
    QZUdpFunc udp(kControllerPort, tunables().udp_timeout);
    const int rc = udp.SearchController(input, replies);
    if (rc != 0) replies.clear();
    return rc;
}

int search_card_bounded(ControllerData* out, int capacity, int* count) {
    if (count == nullptr) return -1;
    if (out == nullptr) {
        *count = 0;
        return -1;
    }
    FieldMapList replies;
    const int rc = search_replies(replies);
    if (rc != 0) {
        *count = 0;
        return rc;
    }
    // The reply collected last goes first; a reply without an address is no
    // controller the host could reach.
    int stored = 0;
    for (auto it = replies.rbegin(); it != replies.rend(); ++it) {
        if (capacity >= 0 && stored >= capacity) break;
        const auto ip = it->find("ip");
        if (ip == it->end() || ip->second.empty()) continue;
        fill_controller_data(out[stored], *it, RecordWriter::Search);
        ++stored;
    }
    *count = stored;
    return 0;
}

int pid_of_barcode(const std::string& barcode, std::string& pid) {
    constexpr int kNoAnswer = 256;
    if (barcode.empty()) return kNoAnswer;
    FieldMapList replies;
    const int rc = search_replies(replies);
    if (rc != 0) return rc;
    std::vector<Sighting> seen;
    for (const FieldMap& reply : replies) {
        Sighting s;
        const auto b = reply.find("barcode");
        if (b != reply.end()) s.barcode = b->second;
        const auto p = reply.find("pid");
        if (p != reply.end()) s.pid = p->second;
        seen.push_back(std::move(s));
    }
    return pid_among(seen, barcode, pid);
}

int pid_among(const std::vector<Sighting>& seen, const std::string& barcode, std::string& pid) {
    constexpr int kNoAnswer = 256;
    if (barcode.empty()) return kNoAnswer;
    // Every reply counts, also one without an address: a controller whose
    // network is set wrong is the one these settings exist for. Two pids
    // for one barcode leave no way to tell which controller took the
    // setting.
    bool found = false;
    std::string upper;
    for (const Sighting& s : seen) {
        if (s.barcode != barcode) continue;
        const std::string candidateUpper = boost::algorithm::to_upper_copy(s.pid);
        if (found && candidateUpper != upper) return -1;
        if (!found) pid = s.pid;
        found = true;
        upper = candidateUpper;
    }
    return found ? 0 : kNoAnswer;
}

std::optional<std::vector<Sighting>> find_sightings() {
    std::vector<Sighting> seen;
    // The MAC address tells apart two controllers that give one identity
    // from one address (each behind its own link).
    const FieldMap input{{"barcode", ""}, {"mac", ""}, {"pid", ""}};
    const ptree envelope = GenerateProtocol("SearchController", GenerateInput(input), "", "");
    std::string text;
    if (GenerateJson(envelope, text) != 0) return std::nullopt;
    const auto judge = [&](UdpDatagram& d) {
        Sighting s;
        s.link = d.link;
        s.link_name = d.local_net;
        s.local_ip = d.local_ip;
        s.source = d.source_ip;
        s.from_host = d.from_host;
        const FieldMap datagram = datagram_record(d, true);
        FieldMap fields;
        std::string message;
        int status = 0;
        switch (read_search_reply(datagram, fields, message, status, d.why)) {
            case SearchReply::Unreadable:
            case SearchReply::Refused:  // one peer's answer, counted like junk
                return Verdict::Unreadable;
            case SearchReply::Read:
                break;
        }
        s.barcode = fields["barcode"];
        s.pid = fields["pid"];
        s.mac = fields["mac"];
        seen.push_back(std::move(s));
        return Verdict::Taken;
    };
    if (search(kBroadcastAddress, kControllerPort, text, tunables().udp_timeout, judge) != 0)
        return std::nullopt;
    return seen;
}

}  // namespace sl

extern "C" {

SCREENLINK_API int search_card(ControllerData* out, int* count) {
    return sl::guard("search_card", -1, [&] {
        return sl::search_card_bounded(out, -1, count);
    });
}

SCREENLINK_API void* create_radio(void) {
    return sl::guard("create_radio", static_cast<void*>(nullptr), [] {
        return static_cast<void*>(new Radio(kBroadcastAddress, kControllerPort));
    });
}

SCREENLINK_API int search_cardSend(void* handle) {
    return sl::guard("search_cardSend", -1, [&] {
        if (handle == nullptr) return -1;
        const FieldMap input = wanted(kSendKeys);
        const ptree envelope = GenerateProtocol("SearchController", GenerateInput(input), "", "");
        std::string text;
        if (GenerateJson(envelope, text) != 0) return -1;
        return static_cast<Radio*>(handle)->SendtoInfo(text);
    });
}

SCREENLINK_API int search_cardRecv(void* handle, ControllerData* out, int* count) {
    return sl::guard("search_cardRecv", -1, [&] {
        if (handle == nullptr) return -1;
        Radio* radio = static_cast<Radio*>(handle);
        // The receive ends the send's sockets on every way out: a refused
        // call or a failure must not leave them open until the next send.
        struct Closer {
            Radio* radio;
            ~Closer() { radio->CloseSockets(); }
        } closer{radio};
        if (out == nullptr || count == nullptr) return -1;
        // Every reply to the search without an error is a controller; a
        // datagram that is none is skipped, and so is a refusal (one peer's
        // answer), both counted for the log. A receive that found no
        // controller but was refused gives the first refusal's code, before
        // anything is written. Each is read as it comes in, within the
        // receive's deadline.
        FieldMapList controllers;
        int refusal = 0;
        sl::SeenDevices seen;
        radio->RecvfromInfo(sl::tunables().udp_timeout, [&](sl::UdpDatagram& d) {
            const FieldMap datagram = sl::datagram_record(d, false);
            FieldMap controller;
            std::string message;
            int code = 0;
            const sl::SearchReply read = sl::read_search_reply(datagram, controller, message, code, d.why);
            if (read == sl::SearchReply::Refused && refusal == 0) refusal = code;
            if (read != sl::SearchReply::Read) return sl::Verdict::Unreadable;
            if (seen.again(d, controller)) return sl::Verdict::Skipped;
            controller["local_ip"] = datagram.at("local_ip");
            controller["local_net"] = datagram.at("local_net");
            controllers.push_back(std::move(controller));
            return sl::Verdict::Taken;
        });
        if (controllers.empty() && refusal != 0) return refusal;
        for (std::size_t i = 0; i < controllers.size(); ++i)
            sl::fill_controller_data(out[i], controllers[i], sl::RecordWriter::Receive);
        *count = static_cast<int>(controllers.size());
        return 0;
    });
}

SCREENLINK_API void destroy_radio(void* handle) {
    sl::guard_void("destroy_radio", [&] { delete static_cast<Radio*>(handle); });
}

}  // extern "C"
