#include "discovery/QZUdpFunc.h"

#include <boost/algorithm/string/case_conv.hpp>

#include "discovery/Broadcast.h"
#include "discovery/ControllerData.h"
#include "protocol/HttpClient.h"

namespace {

constexpr int kNoReply = 256;

std::string lower(const std::string& text) { return boost::algorithm::to_lower_copy(text); }

}  // namespace

QZUdpFunc::QZUdpFunc(unsigned short port_, int timeout_)
    : ip("255.255.255.255"), port(port_), timeout(timeout_) {}

bool QZUdpFunc::fits_signed(const Request& request, const std::string& code) const {
    FieldMap input = request.input != nullptr ? *request.input : FieldMap();
    input["verificationcode"] = code;
    ptree envelope = GenerateProtocolForDevice(request.name, GenerateInput(input), pid, barcode,
                                               fingerprint, signature, code);
    // Measured as signed whether or not this request was: the code travels
    // with the stamp's signature in the requests that follow.
    envelope.put("protocol.remotefunction.signaturecode", code);
    std::string text;
    if (GenerateJson(envelope, text) != 0) return true;  // no measure: nothing to hold against it
    return text.size() <= sl::kLargestDatagram;
}

int QZUdpFunc::exchange(const Request& request, Reply& reply) {
    code_refused = false;
    code_taken = false;
    // A command that names no controller would act on every controller of
    // the segment: the device envelope names one by pid or barcode, the short
    // envelope by pid alone.
    const bool named = !pid.empty() || (request.envelope == Envelope::Device && !barcode.empty());
    if (!named) return -1;

    ptree envelope;
    if (request.envelope == Envelope::Device) {
        const ptree input = request.input != nullptr ? GenerateInput(*request.input) : ptree();
        envelope = GenerateProtocolForDevice(request.name, input, pid, barcode, fingerprint,
                                             signature, signaturecode);
    } else {
        envelope = GenerateProtocolSimple(request.name, fingerprint, signature);
        // The short envelope names its target after the whole remote-function
        // object; the Wi-Fi status request always carries the member.
        if (!pid.empty() || request.envelope == Envelope::ShortWithPid)
            envelope.put("protocol.targetpid", lower(pid));
    }
    std::string text;
    if (GenerateJson(envelope, text) != 0) return -1;

    // Only an answer to this request ends the wait: a datagram that is none
    // (not JSON, another function's reply, the request itself sent back, a
    // sender other than the located target) is skipped, and the wait goes
    // on until its deadline. The skipped ones are counted and logged in one
    // line, so that a peer's junk costs no line each.
    std::string answer, message, code;
    long long skipped = 0;
    std::string firstSkipped;
    const auto isAnswer = [&](const sl::UdpDatagram& datagram) {
        std::string why;
        ptree remotefunction;
        bool refused = false;
        std::string readMessage, readCode;
        int status = 0;
        if (!datagram.from_target)
            why = "from " + datagram.source_ip + ", not the target (" +
                  (via.target_is_host ? std::string("this host") : via.target) + ")";
        else
            status = ParseJson(datagram.text, request.name, remotefunction, readMessage, readCode, refused, &why);
        if (!datagram.from_target || (status != 0 && !refused)) {
            if (skipped++ == 0) firstSkipped = std::to_string(datagram.text.size()) + " bytes: " + why;
            return false;
        }
        reply.status = status;
        reply.remotefunction.swap(remotefunction);
        message.swap(readMessage);
        code.swap(readCode);
        return true;
    };
    const int rc = Broadcast(ip, port, text, answer, timeout, request.localport, isAnswer, via);
    if (skipped > 0)
        log(std::string("UDP ") + request.name + ": skipped " + std::to_string(skipped) +
            " datagrams that answer nothing (the first: " + firstSkipped + ")");
    if (rc != 0) return -1;
    if (answer.empty()) return request.silence_is_success ? 0 : kNoReply;

    reply.received = true;
    // Every reply read renews the code, an error reply too; one without a
    // code leaves it empty. A code that would
    // make the next signed request larger than a datagram is not taken: every
    // request would then fail to leave until another reply renewed it.
    code_refused = !fits_signed(request, code);
    if (code_refused)
        log("UDP reply: a verification code of " + std::to_string(code.size()) +
            " bytes is too long to sign a request with; the previous one is kept");
    else
        signaturecode = code;
    code_taken = !code_refused;
    if (reply.status != 0) {
        if (!message.empty()) errors.push_back(message);
        return reply.status;
    }
    return 0;
}

int QZUdpFunc::SearchController(FieldMap& input, FieldMapList& controllers) {
    const ptree envelope = GenerateProtocol("SearchController", GenerateInput(input), "", "");
    std::string text;
    if (GenerateJson(envelope, text) != 0) return -1;

    // Each datagram is read as it comes in, within the search's deadline,
    // and only what a record holds is kept of it. A refusal is one peer's
    // answer: skipped and counted as a datagram that is no reply, it costs
    // no other controller its record. Only a search that found no
    // controller gives the first refusal's code.
    int refusal = 0;
    const std::size_t before = controllers.size();
    sl::SeenDevices seen;
    const auto judge = [&](sl::UdpDatagram& d) {
        const FieldMap datagram = sl::datagram_record(d, true);
        FieldMap controller;
        std::string message;
        int status = 0;
        switch (sl::read_search_reply(datagram, controller, message, status, d.why)) {
            case sl::SearchReply::Unreadable:
                return sl::Verdict::Unreadable;
            case sl::SearchReply::Refused:
                if (!message.empty()) errors.push_back(message);
                if (refusal == 0) refusal = status;
                return sl::Verdict::Unreadable;
            case sl::SearchReply::Read:
                break;
        }
        if (seen.again(d, controller)) return sl::Verdict::Skipped;
        for (const char* key : {"local_ip", "local_net", "source_ip"}) controller[key] = datagram.at(key);
        controllers.push_back(std::move(controller));
        return sl::Verdict::Taken;
    };
    if (sl::search(ip, port, text, timeout, judge) != 0) return -1;
    return controllers.size() == before ? refusal : 0;
}

namespace sl {

SearchReply read_search_reply(const FieldMap& datagram, FieldMap& fields, std::string& message,
                              int& status, std::string& unreadable) {
    const auto field = [&](const char* key) {
        const auto it = datagram.find(key);
        return it != datagram.end() ? it->second : std::string();
    };
    std::string code, why;
    bool refused = false;
    status = ParseJsonFields(field("data"), "SearchController", record_key, fields, message, code, refused,
                             &why);
    if (status == 0) return SearchReply::Read;
    if (refused) {
        why = "refused with " + std::to_string(status);
        if (!message.empty()) why += " (\"" + (message.size() <= 40 ? message : message.substr(0, 40) + "...") + "\")";
    }
    const std::string source = field("source_ip");
    unreadable = std::to_string(field("data").size()) + " bytes" +
                 (source.empty() ? std::string() : " from " + source) + " on " + field("local_ip") + ": " +
                 why;
    return refused ? SearchReply::Refused : SearchReply::Unreadable;
}

bool SeenDevices::again(const UdpDatagram& datagram, const FieldMap& fields) {
    const auto field = [&](const char* key) {
        const auto it = fields.find(key);
        return it != fields.end() ? it->second : std::string();
    };
    std::string device = field("barcode") + '\n' + boost::algorithm::to_upper_copy(field("pid")) + '\n';
    const std::string mac = field("mac");
    if (datagram.from_host)
        device += "this host";
    else if (!mac.empty())
        device += std::to_string(datagram.link) + "\nmac " + mac;
    else
        device += std::to_string(datagram.link) + "\nfrom " + datagram.source_ip;
    return !seen_.insert(device).second;
}

}  // namespace sl

int QZUdpFunc::SetNetworkOption(FieldMap& input) {
    Reply reply;
    const int rc = exchange({"SetNetworkOption", Envelope::Device, &input, 0, false}, reply);
    // The code goes back into the caller's record for the next attempt of a
    // provisioning sequence, for every reply read.
    if (reply.received) input["verificationcode"] = signaturecode;
    return rc;
}

int QZUdpFunc::SetNetworkOptionOld(FieldMap& input) {
    Reply reply;
    return exchange({"SetNetworkOption", Envelope::Device, &input, sl::kSearchLocalPort, false},
                    reply);
}

int QZUdpFunc::EnableServerMode(int mode) {
    // Modes 0 to 2 spell the key with a capital S, 3 to 5 in lower case, as
    // the controllers expect them.
    static const char* const kWords[] = {"off", "server", "cloud", "vnkproxy", "servertls", "cloudtls"};
    FieldMap input;
    if (mode >= 0 && mode <= 2) input["ServerMode"] = kWords[mode];
    if (mode >= 3 && mode <= 5) input["servermode"] = kWords[mode];
    Reply reply;
    return exchange({"EnableServerMode", Envelope::Device, &input, 0, false}, reply);
}

int QZUdpFunc::RestartNetwork(FieldMap& output) {
    Reply reply;
    const int rc = exchange({"RestartNetwork", Envelope::Short, nullptr, 0, true}, reply);
    if (reply.received) output["verificationcode"] = signaturecode;
    if (rc != 0 || !reply.received) return rc;
    return ParseJsonResult(reply.remotefunction, output);
}

int QZUdpFunc::RestartNetworkOld(FieldMap& output) {
    Reply reply;
    const int rc = exchange(
        {"RestartNetwork", Envelope::Short, nullptr, sl::kSearchLocalPort, true}, reply);
    if (rc != 0 || !reply.received) return rc;
    return ParseJsonResult(reply.remotefunction, output);
}

int QZUdpFunc::WifiGetList(FieldMapList& networks) {
    Reply reply;
    const int rc = exchange({"getssidlist", Envelope::Short, nullptr, 0, false}, reply);
    if (rc != 0) return rc;
    return ParseJsonResult(reply.remotefunction, networks, "items");
}

int QZUdpFunc::SetProperty(FieldMap& input) {
    Reply reply;
    return exchange({"setproperty", Envelope::Device, &input, 0, false}, reply);
}

int QZUdpFunc::SetApProperty(FieldMap& input) {
    Reply reply;
    return exchange({"setapproperty", Envelope::Device, &input, 0, false}, reply);
}

int QZUdpFunc::SetShadowNet(FieldMap& input) {
    Reply reply;
    return exchange({"setShadowNet", Envelope::Device, &input, 0, false}, reply);
}

int QZUdpFunc::WifiConnect(FieldMap& input, FieldMap& output) {
    Reply reply;
    const int rc = exchange({"wificonnect", Envelope::Device, &input, 0, false}, reply);
    if (rc != 0) return rc;
    return ParseJsonResult(reply.remotefunction, output);
}

int QZUdpFunc::WifiDisconnect() {
    Reply reply;
    return exchange({"wifidisconnect", Envelope::Short, nullptr, 0, false}, reply);
}

int QZUdpFunc::QueryWifiStatus(FieldMap& output) {
    Reply reply;
    const int rc = exchange({"querywifistatus", Envelope::ShortWithPid, nullptr, 0, false}, reply);
    if (reply.received && reply.status != 0) output["verificationcode"] = signaturecode;
    if (rc != 0) return rc;
    return ParseJsonResult(reply.remotefunction, output);
}

int QZUdpFunc::PingState() {
    Reply reply;
    return exchange({"ping", Envelope::Short, nullptr, 0, true}, reply);
}
