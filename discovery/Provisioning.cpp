// Network provisioning over UDP: wired and Wi-Fi addresses, MAC addresses,
// the shadow address and network restarts of one controller, named by
// barcode and pid; the UDP stamp that each request carries; and the static
// address over HTTP in a net_login session.
#include "discovery/Provisioning.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/Broadcast.h"
#include "discovery/SearchCard.h"
#include "protocol/BoundedCopy.h"
#include "protocol/HttpClient.h"
#include "protocol/Sleep.h"
#include "protocol/Tunables.h"
#include "screenlink.h"

// The UDP stamp (declared in the public header with C linkage, so that the
// exported symbols carry the plain names). Empty until the host sets it;
// `code` follows the replies. The header gives them protected visibility
// inside the library: every reference from here binds to these objects, so
// a host's own globals of the same names are never written, not even by the
// constructors that run when the library is loaded.
std::string fingerprint;
std::string sign;
std::string code;

namespace {

constexpr unsigned short kControllerPort = 10001;

// The one lock of the stamp: a request never carries the fingerprint of one
// set_udp_stamp and the signature of another, and the code is never read
// while a reply renews it, whichever host threads make the calls.
std::mutex g_stamp_lock;

std::string stamp_code() {
    std::lock_guard<std::mutex> lock(g_stamp_lock);
    return ::code;
}

void set_stamp_code(const std::string& value) {
    std::lock_guard<std::mutex> lock(g_stamp_lock);
    ::code = value;
}

}  // namespace

namespace sl {

UdpCall::UdpCall(const char* barcode, const char* pid)
    : channel_(kControllerPort, tunables().udp_timeout) {
    channel_.barcode = barcode;
    channel_.pid = pid;
    std::lock_guard<std::mutex> lock(g_stamp_lock);
    channel_.fingerprint = ::fingerprint;
    channel_.signature = ::sign;
    channel_.signaturecode = ::code;
}

void UdpCall::renew_code() {
    if (channel_.code_taken) set_stamp_code(channel_.signaturecode);
}

namespace {

// Whether two answers to a search are one device's (both already name the
// call's target): barcode, pid and MAC address agree and they came in on
// one link, whatever address each came from (a shadow address, two
// overlapping networks); or they came from one sender (the host's own
// addresses are one), with one MAC address or none, on whatever link (one
// controller heard on two links of one LAN). Two that give one identity and
// one address from behind two links are told apart by their MAC addresses.
bool one_device(const Sighting& a, const Sighting& b) {
    if (a.barcode != b.barcode || !boost::algorithm::iequals(a.pid, b.pid) || a.mac != b.mac) return false;
    if (!a.mac.empty() && a.link == b.link) return true;
    return a.from_host ? b.from_host : !b.from_host && a.source == b.source;
}

}  // namespace

int UdpCall::locate(const char* where) {
    const std::optional<std::vector<LocalAddress>> addresses = local_addresses();
    if (!addresses) return kLocalFailure;  // logged
    // One copy in all, on one network of one link: requests go out on it as
    // the protocol has them. More than one would reach a controller that
    // hears two of them (two overlapping networks, a shadow address) twice.
    const std::vector<Link> links = links_of(*addresses);
    std::size_t copies = 0;
    for (const Link& link : links) copies += link.senders().size();
    if (copies < 2) return 0;
    std::optional<std::vector<Sighting>> found = find_sightings();
    if (!found) return kLocalFailure;
    std::vector<Sighting>& seen = *found;
    const std::string& barcode = channel_.barcode;
    const std::string& pid = channel_.pid;
    // The controllers a request of this call would reach: those that gave
    // the same barcode or the same pid (as controllers compare pids, without
    // regard to case), either of which addresses a request, grouped into
    // devices (one_device, and what one answer ties together); each device
    // is named by its first answer.
    std::vector<std::size_t> named;
    for (std::size_t i = 0; i < seen.size(); ++i)
        if ((!barcode.empty() && seen[i].barcode == barcode) ||
            (!pid.empty() && boost::algorithm::iequals(seen[i].pid, pid)))
            named.push_back(i);
    std::vector<std::size_t> group(named.size());
    for (std::size_t a = 0; a < named.size(); ++a) group[a] = a;
    const auto root = [&](std::size_t a) {
        while (group[a] != a) a = group[a];
        return a;
    };
    for (std::size_t b = 0; b < named.size(); ++b)
        for (std::size_t a = 0; a < b; ++a)
            if (one_device(seen[named[a]], seen[named[b]])) {
                const std::size_t x = root(a), y = root(b);
                group[std::max(x, y)] = std::min(x, y);
            }
    std::vector<std::size_t> targets;
    for (std::size_t a = 0; a < named.size(); ++a)
        if (root(a) == a) targets.push_back(named[a]);
    const std::string who = std::string(where) + ": barcode \"" + barcode + "\", pid \"" + pid + "\"";
    const std::string searched = links.size() == 1 ? std::string("on its one link")
                                                   : "on any of " + std::to_string(links.size()) + " links";
    // Unseen, it cannot be told which link (if any) it is on: sent on every
    // link, a request would reach whatever answers to it on each of them.
    if (targets.empty()) {
        log(who + " did not answer the search " + searched + ": nothing sent");
        return kLocalFailure;
    }
    if (targets.size() > 1) {
        std::vector<std::string> each;
        for (std::size_t t : targets) {
            const Sighting& s = seen[t];
            each.push_back((s.from_host ? std::string("this host") : s.source) + " mac \"" + s.mac + "\" on " +
                           s.link_name);
        }
        std::sort(each.begin(), each.end());
        std::string names;
        for (const std::string& name : each) names += (names.empty() ? "" : ", ") + name;
        log(who + " answers as " + std::to_string(targets.size()) + " controllers (" + names +
            "): nothing sent");
        return kLocalFailure;
    }
    // Once, on one link: from the local address it answered, and answered
    // by it alone.
    const Sighting& target = seen[targets.front()];
    channel_.via.link = target.link;
    channel_.via.from = target.local_ip;
    channel_.via.target = target.source;
    channel_.via.target_is_host = target.from_host;
    seen_ = std::move(seen);
    located_ = true;
    return 0;
}

int UdpCall::restart_pid(std::string& pid) {
    if (located_) return pid_among(seen_, channel_.barcode, pid);
    return pid_of_barcode(channel_.barcode, pid);
}

void put_wait_times(const FieldMap& reply, int* minWait, int* maxWait) {
    int value = 0;
    if (minWait != nullptr && reply_int(reply, "minwaittime", value)) *minWait = value;
    if (maxWait != nullptr && reply_int(reply, "maxwaittime", value)) *maxWait = value;
}

}  // namespace sl

namespace {

// The restart that follows an accepted setting: without the signature, to
// the controller's pid. Given only a barcode, the pid is the one the search
// replies give for it; when they give none or disagree, or the search fails,
// nothing is restarted and the lookup's code is returned. Returns the
// restart's code.
int restart_after_setting(sl::UdpCall& call, int* minWait, int* maxWait) {
    QZUdpFunc& channel = call.channel();
    channel.signature.clear();
    if (channel.pid.empty()) {
        const int found = call.restart_pid(channel.pid);
        if (found != 0) return found;
    }
    FieldMap reply;
    const int rc = call.exchange([&](QZUdpFunc& u) { return u.RestartNetwork(reply); });
    if (rc == 0) sl::put_wait_times(reply, minWait, maxWait);
    return rc;
}

// Sends a refused setting once more; a restart follows when it is accepted.
// Every attempt after the first carries the code of the latest reply to the
// setting ("" when none came), which the channel writes into the record.
template <class Attempt>
bool retry(sl::UdpCall& call, FieldMap& record, Attempt attempt, int* minWait, int* maxWait) {
    record.emplace("verificationcode", "");
    if (call.exchange([&](QZUdpFunc& u) { return attempt(u, record); }) != 0) return false;
    restart_after_setting(call, minWait, maxWait);
    return true;
}

int send_setting(QZUdpFunc& u, FieldMap& record) { return u.SetNetworkOption(record); }
int send_setting_old(QZUdpFunc& u, FieldMap& record) { return u.SetNetworkOptionOld(record); }

// A wired or Wi-Fi address: the setting, then the restart; a refused setting
// is sent again in the older form and reported by its first code.
int set_address(sl::UdpCall& call, FieldMap record, int* minWait, int* maxWait) {
    const int first = call.exchange([&](QZUdpFunc& u) { return send_setting(u, record); });
    if (first == 0) return restart_after_setting(call, minWait, maxWait);
    retry(call, record, send_setting_old, minWait, maxWait);
    return first;
}

// A MAC address: as an address, but a refused setting is first sent once more
// after a short pause, then in the older form.
int set_mac(sl::UdpCall& call, FieldMap record, int* minWait, int* maxWait) {
    const int first = call.exchange([&](QZUdpFunc& u) { return send_setting(u, record); });
    if (first == 0) return restart_after_setting(call, minWait, maxWait);
    sl::sleep_for(std::chrono::milliseconds(sl::tunables().udp_mac_retry_ms));
    if (!retry(call, record, send_setting, minWait, maxWait))
        retry(call, record, send_setting_old, minWait, maxWait);
    return first;
}

FieldMap static_record(const char* modeKey, const char* ipKey, const char* maskKey,
                       const char* gatewayKey, const char* ip, const char* mask,
                       const char* gateway, const char* dns) {
    return FieldMap{{modeKey, "static"}, {ipKey, ip}, {maskKey, mask}, {gatewayKey, gateway},
                    {"dnsserver", dns}};
}

FieldMap wired_record(const char* ip, const char* mask, const char* gateway, const char* dns) {
    return static_record("ipmode", "ip", "subnetmask", "gateway", ip, mask, gateway, dns);
}

FieldMap wifi_record(const char* ip, const char* mask, const char* gateway, const char* dns) {
    return static_record("wificonnectmode", "wifiipaddress", "wifisubnetmask", "wifigateway", ip,
                         mask, gateway, dns);
}

FieldMap dhcp(FieldMap record, const char* modeKey) {
    record[modeKey] = "dhcp";
    return record;
}

int set_mac_address(const char* where, const char* key, const char* barcode, const char* pid,
                    const char* mac, int* minWait, int* maxWait) {
    if (!sl::given(mac, minWait, maxWait)) return sl::kLocalFailure;
    return sl::provision(where, barcode, pid, [&](sl::UdpCall& call) {
        return set_mac(call, FieldMap{{key, mac}}, minWait, maxWait);
    });
}

}  // namespace

extern "C" {

int set_screen_ip(const char* barcode, const char* pid, const char* ip, const char* mask,
                  const char* gateway, const char* dns, int* minWait, int* maxWait) {
    if (!sl::given(ip, mask, gateway, dns, minWait, maxWait)) return sl::kLocalFailure;
    return sl::provision("set_screen_ip", barcode, pid, [&](sl::UdpCall& call) {
        return set_address(call, wired_record(ip, mask, gateway, dns), minWait, maxWait);
    });
}

int set_screen_wifi_ip(const char* barcode, const char* pid, const char* ip, const char* mask,
                       const char* gateway, const char* dns, int* minWait, int* maxWait) {
    if (!sl::given(ip, mask, gateway, dns, minWait, maxWait)) return sl::kLocalFailure;
    return sl::provision("set_screen_wifi_ip", barcode, pid, [&](sl::UdpCall& call) {
        return set_address(call, wifi_record(ip, mask, gateway, dns), minWait, maxWait);
    });
}

int set_screen_auto_ip(const char* barcode, const char* pid, int* minWait, int* maxWait) {
    if (!sl::given(minWait, maxWait)) return sl::kLocalFailure;
    return sl::provision("set_screen_auto_ip", barcode, pid, [&](sl::UdpCall& call) {
        return set_address(call, dhcp(wired_record("", "", "", ""), "ipmode"), minWait, maxWait);
    });
}

int set_screen_auto_wifi_ip(const char* barcode, const char* pid, int* minWait, int* maxWait) {
    if (!sl::given(minWait, maxWait)) return sl::kLocalFailure;
    return sl::provision("set_screen_auto_wifi_ip", barcode, pid, [&](sl::UdpCall& call) {
        return set_address(call, dhcp(wifi_record("", "", "", ""), "wificonnectmode"), minWait,
                           maxWait);
    });
}

int set_screen_mac(const char* barcode, const char* pid, const char* mac, int* minWait,
                   int* maxWait) {
    return set_mac_address("set_screen_mac", "mac", barcode, pid, mac, minWait, maxWait);
}

int set_screen_shadow_net_ip(const char* barcode, const char* pid, const char* ip,
                             const char* mask) {
    if (!sl::texts_given(ip, mask)) return sl::kLocalFailure;
    return sl::provision("set_screen_shadow_net_ip", barcode, pid, [&](sl::UdpCall& call) {
        FieldMap record{{"ip", ip}, {"netmask", mask}};
        return call.exchange([&](QZUdpFunc& u) { return u.SetShadowNet(record); });
    });
}

int restart_app_udp(const char* barcode, const char* pid, int* minWait, int* maxWait) {
    if (!sl::given(minWait, maxWait)) return sl::kLocalFailure;
    // The signature stays on this restart.
    return sl::provision("restart_app_udp", barcode, pid, [&](sl::UdpCall& call) {
        FieldMap reply;
        const int rc = call.exchange([&](QZUdpFunc& u) { return u.RestartNetwork(reply); });
        if (rc == 0) sl::put_wait_times(reply, minWait, maxWait);
        return rc;
    });
}

int set_screen_ip_dwhand(void* handle, const char* ip, const char* mask, const char* gateway,
                         const char* dns, int* minWait, int* maxWait) {
    if (!sl::given(ip, mask, gateway, dns, minWait, maxWait)) return sl::kLocalFailure;
    return sl::with_handle("set_screen_ip_dwhand", handle, [&](QZPostFunc& s) {
        const FieldMap record = wired_record(ip, mask, gateway, dns);
        auto restart = [&] {
            FieldMap reply;
            const int rc = s.RestartNetwork(reply);
            if (rc == 0) sl::put_wait_times(reply, minWait, maxWait);
            return rc;
        };
        const int first = s.SetNetworkOption(record);
        if (first == 0) return restart();
        if (s.SetNetworkOption(record) == 0) restart();
        return first;
    });
}

void set_udp_stamp(const char* fingerprintText, const char* signature) {
    if (!sl::given(fingerprintText, signature)) return;
    sl::guard_void("set_udp_stamp", [&] {
        std::string newFingerprint = fingerprintText;
        std::string newSign = signature;
        std::lock_guard<std::mutex> lock(g_stamp_lock);
        ::fingerprint.swap(newFingerprint);
        ::sign.swap(newSign);
    });
}

int get_udp_stamp(const char* barcode, const char* pid, char* out, int refresh) {
    if (!sl::given(barcode, pid, out)) return sl::kLocalFailure;
    return sl::guard("get_udp_stamp", sl::kLocalFailure, [&]() -> int {
        if (refresh == 0) {
            sl::copy_out(out, SL_TEXT_CAPACITY, stamp_code());
            return 0;
        }
        // The ping names its controller by pid alone: without one it is not
        // sent, and the stamp and the buffer stay as they were.
        if (*pid == '\0') return sl::kLocalFailure;
        // A ping without the stamp: its reply's code becomes the stamp's.
        QZUdpFunc channel(kControllerPort, sl::tunables().udp_timeout);
        channel.barcode = barcode;
        channel.pid = pid;
        const int rc = channel.PingState();
        // Only a reply's code is taken: silence, and a code too long to sign
        // with, leave the stamp's as it was.
        std::string current;
        {
            std::lock_guard<std::mutex> lock(g_stamp_lock);
            if (channel.code_taken) ::code = channel.signaturecode;
            current = ::code;
        }
        sl::copy_out(out, SL_TEXT_CAPACITY, current);
        return rc;
    });
}

}  // extern "C"

SCREENLINK_API int set_screen_wifi_mac(char* barcode, char* pid, char* mac, int* minWait,
                                       int* maxWait) {
    return set_mac_address("set_screen_wifi_mac", "wifimac", barcode, pid, mac, minWait, maxWait);
}
