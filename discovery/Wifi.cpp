// The Wi-Fi side of one controller over UDP: the networks it sees, the
// access point it offers, joining and leaving a network, and its status. The
// access-point password and the network key are the host's: passed on
// unchanged, kept nowhere and never logged.
#include <string>

#include "discovery/Provisioning.h"
#include "protocol/BoundedCopy.h"
#include "screenlink.h"

namespace {

// Each network as "name:value," per property in name order, then ";".
std::string network_list_text(const FieldMapList& networks) {
    std::string text;
    for (const FieldMap& network : networks) {
        for (const auto& property : network) text += property.first + ":" + property.second + ",";
        text += ";";
    }
    return text;
}

}  // namespace

extern "C" {

int get_ssid_list(const char* barcode, const char* pid, char* out) {
    if (!sl::given(out)) return sl::kLocalFailure;
    return sl::provision("get_ssid_list", barcode, pid, [&](sl::UdpCall& call) {
        FieldMapList networks;
        const int rc = call.exchange([&](QZUdpFunc& u) { return u.WifiGetList(networks); });
        if (rc == 0) sl::copy_out(out, SL_SSID_LIST_CAPACITY, network_list_text(networks));
        return rc;
    });
}

int set_ap_property(const char* barcode, const char* pid, const char* ssid, const char* password,
                    const char* ip) {
    if (!sl::texts_given(ssid, password, ip)) return sl::kLocalFailure;
    return sl::provision("set_ap_property", barcode, pid, [&](sl::UdpCall& call) {
        FieldMap record{{"ssid", ssid}, {"password", password}, {"apipaddress", ip}};
        return call.exchange([&](QZUdpFunc& u) { return u.SetApProperty(record); });
    });
}

int connect_wifi(const char* barcode, const char* pid, const char* ssid, const char* psk,
                 int* minWait, int* maxWait) {
    // A null argument changes nothing; any other failure, a refusal before
    // anything was sent included, writes 0 into both waits.
    if (!sl::given(ssid, psk, minWait, maxWait)) return sl::kLocalFailure;
    const int rc = sl::provision("connect_wifi", barcode, pid, [&](sl::UdpCall& call) {
        FieldMap record{{"ssid", ssid}, {"psk", psk}};
        FieldMap reply;
        const int code = call.exchange([&](QZUdpFunc& u) { return u.WifiConnect(record, reply); });
        if (code == 0) sl::put_wait_times(reply, minWait, maxWait);
        return code;
    });
    if (rc != 0) {
        *minWait = 0;
        *maxWait = 0;
    }
    return rc;
}

int disconnect_wifi(const char* barcode, const char* pid) {
    return sl::provision("disconnect_wifi", barcode, pid, [&](sl::UdpCall& call) {
        return call.exchange([&](QZUdpFunc& u) { return u.WifiDisconnect(); });
    });
}

int query_wifi_status(const char* barcode, const char* pid, char* out) {
    if (!sl::given(out)) return sl::kLocalFailure;
    return sl::provision("query_wifi_status", barcode, pid, [&](sl::UdpCall& call) {
        FieldMap reply;
        const int rc = call.exchange([&](QZUdpFunc& u) { return u.QueryWifiStatus(reply); });
        // Written also after a failure: then the empty text.
        sl::copy_out(out, SL_TEXT_CAPACITY, sl::reply_text(reply, "wifistatus"));
        return rc;
    });
}

}  // extern "C"
