// Simplified wrappers: short calls for the facts and actions most hosts need,
// each on top of one fuller function of the library. None writes more than
// its outputs hold: the searches run into lists of the library's own, and
// the status reading takes its texts as values, not into scratch buffers.
#include "discovery/Wrappers.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "admin/Queries.h"
#include "discovery/Broadcast.h"
#include "discovery/SearchCard.h"
#include "protocol/AdminFrame.h"
#include "protocol/Tunables.h"

namespace sl {

int search_all(std::vector<ControllerData>& found) {
    found.clear();
    // A search takes at most its share of replies per local address: room
    // for that many records. The capacity bounds the writes should the
    // addresses change meanwhile.
    std::vector<std::string> ips;
    std::map<std::string, std::string> interfaces;
    GetIpList(ips, interfaces);
    const std::size_t room = std::max<std::size_t>(1, ips.size()) *
                             static_cast<std::size_t>(std::max(1, replies_per_address(tunables().udp_timeout)));
    found.resize(room);
    int count = 0;
    const int rc = search_card_bounded(found.data(), static_cast<int>(room), &count);
    found.resize(rc == 0 ? static_cast<std::size_t>(std::max(0, count)) : 0);
    return rc;
}

}  // namespace sl

namespace {

// The parameters of a one-shot read, for the wrappers that copy a few of them.
template <class Copy>
int with_parameters(const char* ip, unsigned short port, const char* user, const char* password,
                    Copy copy) {
    ScreenParameters parameters;
    const int rc = get_screen_parameters(ip, port, user, password, &parameters);
    if (rc == 0) copy(parameters);
    return rc;
}

}  // namespace

extern "C" {

int SearchCards(ControllerBrief* out) {
    return sl::guard("SearchCards", sl::kLocalFailure, [&]() -> int {
        if (out == nullptr) return sl::kLocalFailure;
        std::vector<ControllerData> found(SL_SEARCH_CARDS_MAX);
        int count = 0;
        const int rc = sl::search_card_bounded(found.data(), SL_SEARCH_CARDS_MAX, &count);
        // The result is a count: a failure is -1, never a controller's code
        // (1 to 128 read as that many entries) nor 256.
        if (rc != 0) return sl::kLocalFailure;
        for (int i = 0; i < count; ++i) {
            static_assert(sizeof out[i].ip == sizeof found[i].ip, "whole ip field");
            static_assert(sizeof out[i].barcode == sizeof found[i].barcode, "whole barcode field");
            std::memcpy(out[i].ip, found[i].ip, sizeof out[i].ip);
            std::memcpy(out[i].barcode, found[i].barcode, sizeof out[i].barcode);
        }
        return count;
    });
}

int get_netinfo(char* ip, const char* barcode, char* mask, char* gateway, int* mode) {
    if (!sl::given(ip, barcode, mask, gateway, mode)) return sl::kLocalFailure;
    return sl::guard("get_netinfo", sl::kLocalFailure, [&]() -> int {
        std::vector<ControllerData> found;
        const int rc = sl::search_all(found);
        if (rc != 0) return rc;
        // A controller seen on several links: the later record wins.
        for (const ControllerData& record : found) {
            if (std::strcmp(record.barcode, barcode) != 0) continue;
            std::memcpy(ip, record.ip, sizeof record.ip);
            std::memcpy(mask, record.subnetmask, sizeof record.subnetmask);
            std::memcpy(gateway, record.gateway, sizeof record.gateway);
            *mode = record.ipmode;
        }
        return 0;
    });
}

int set_static_ip(const char* barcode, const char* ip, const char* mask, const char* gateway) {
    int minWait = 0, maxWait = 0;
    return set_screen_ip(barcode, "", ip, mask, gateway, "", &minWait, &maxWait);
}

int set_auto_ip(const char* barcode) {
    int minWait = 0, maxWait = 0;
    return set_screen_auto_ip(barcode, "", &minWait, &maxWait);
}

int get_screeninfo(const char* ip, unsigned short port, const char* user, const char* password,
                   int* width, int* height, char* name, unsigned short* type) {
    if (!sl::given(width, height, name, type)) return sl::kLocalFailure;
    return with_parameters(ip, port, user, password, [&](const ScreenParameters& p) {
        *width = p.width;
        *height = p.height;
        *type = p.controllertype;
        std::memcpy(name, p.controllername, sizeof p.controllername);
    });
}

int get_screen_volumn(const char* ip, unsigned short port, const char* user, const char* password,
                      int* volume) {
    if (!sl::given(volume)) return sl::kLocalFailure;
    return with_parameters(ip, port, user, password,
                           [&](const ScreenParameters& p) { *volume = p.volume; });
}

int get_screen_brightness(const char* ip, unsigned short port, const char* user,
                          const char* password, unsigned short* brightness) {
    if (!sl::given(brightness)) return sl::kLocalFailure;
    return with_parameters(ip, port, user, password, [&](const ScreenParameters& p) {
        *brightness = static_cast<unsigned short>(p.brightness & 0xFFFF);
    });
}

int get_screen_onoff(const char* ip, unsigned short port, const char* user, const char* password,
                     int* onoff) {
    if (!sl::given(onoff)) return sl::kLocalFailure;
    sl::ScreenStatus status;
    bool read = false;
    const int rc = sl::screen_status(sl::Target{ip, port, user, password}, status, read);
    if (read) *onoff = status.onoff;
    return rc;
}

}  // extern "C"
