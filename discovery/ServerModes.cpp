// Server modes and the addresses that belong to them, by UDP to a controller
// named by barcode and pid, or by HTTP in a net_login session; the
// installation address, the cloud user id and the opaque "qf" parameter.
#include <string>

#include "discovery/Provisioning.h"
#include "protocol/BoundedCopy.h"
#include "screenlink.h"

namespace {

// The code these getters give for any failed property read.
constexpr int kPropertyReadFailed = 2010;

// The address record of a server mode; false for mode 0 and for a mode
// outside 0 to 5, which send nothing.
bool server_record(int mode, const char* address, unsigned short port, FieldMap& record) {
    const char* hostKey = nullptr;
    const char* portKey = nullptr;
    switch (mode) {
        case 1:
        case 4: hostKey = "serverip"; portKey = "serverport"; break;
        case 2:
        case 5: hostKey = "cloudip"; portKey = "cloudport"; break;
        case 3: hostKey = "vnkproxyhost"; portKey = "vnkproxyport"; break;
        default: return false;
    }
    record[hostKey] = address;
    record[portKey] = std::to_string(static_cast<unsigned>(port));
    return true;
}

// What a mode outside the server modes answers without sending anything.
int unsent_mode_result(int mode) { return mode == 0 ? 0 : sl::kLocalFailure; }

// A property read into caller buffers, written only on success; any failure
// is the property-read failure code.
int read_properties(QZPostFunc& s, const FieldMap& asked, char* const* outputs,
                    const std::size_t* capacities) {
    FieldMap reply;
    if (s.GetProperty(asked, reply) != 0) return kPropertyReadFailed;
    std::size_t i = 0;
    for (const auto& entry : asked) {
        sl::copy_out(outputs[i], capacities[i], sl::reply_text(reply, entry.first));
        ++i;
    }
    return 0;
}

}  // namespace

extern "C" {

int set_screen_server(const char* barcode, const char* pid, const char* address,
                      unsigned short port, int mode) {
    if (address == nullptr) return sl::kLocalFailure;
    return sl::provision("set_screen_server", barcode, pid, [&](sl::UdpCall& call) {
        FieldMap record;
        if (!server_record(mode, address, port, record)) return unsent_mode_result(mode);
        return call.exchange([&](QZUdpFunc& u) { return u.SetProperty(record); });
    });
}

int set_screen_server_dwhand(void* handle, const char* address, unsigned short port, int mode) {
    if (address == nullptr) return sl::kLocalFailure;
    return sl::with_handle("set_screen_server_dwhand", handle, [&](QZPostFunc& s) {
        FieldMap record;
        if (!server_record(mode, address, port, record)) return unsent_mode_result(mode);
        return s.SetProperty(record);
    });
}

int enable_screen_server(const char* barcode, const char* pid, int mode) {
    return sl::provision("enable_screen_server", barcode, pid, [&](sl::UdpCall& call) {
        return call.exchange([&](QZUdpFunc& u) { return u.EnableServerMode(mode); });
    });
}

int enable_screen_server_dwhand(void* handle, int mode) {
    static const char* const kWords[] = {"off", "server", "cloud", "vnkproxy", "servertls", "cloudtls"};
    return sl::with_handle("enable_screen_server_dwhand", handle, [&](QZPostFunc& s) {
        const char* word = mode >= 1 && mode <= 5 ? kWords[mode] : kWords[0];
        return s.EnableServerMode(FieldMap{{"servermode", word}});
    });
}

int set_screen_server_info_dwhand(void* handle, const char* address, const char* port) {
    if (!sl::texts_given(address, port)) return sl::kLocalFailure;
    return sl::with_handle("set_screen_server_info_dwhand", handle, [&](QZPostFunc& s) {
        return s.SetProperty(FieldMap{{"serverip", address}, {"serverport", port}});
    });
}

int get_screen_server_info_dwhand(void* handle, char* address, char* port) {
    if (!sl::given(address, port)) return sl::kLocalFailure;
    return sl::with_handle("get_screen_server_info_dwhand", handle, [&](QZPostFunc& s) {
        // The record's order: "serverip", then "serverport".
        char* const outputs[] = {address, port};
        const std::size_t capacities[] = {SL_TEXT_CAPACITY, SL_TEXT_CAPACITY};
        return read_properties(s, FieldMap{{"serverip", ""}, {"serverport", ""}}, outputs,
                               capacities);
    });
}

int set_screen_install_address(const char* barcode, const char* pid, const char* address) {
    if (address == nullptr) return sl::kLocalFailure;
    return sl::provision("set_screen_install_address", barcode, pid, [&](sl::UdpCall& call) {
        FieldMap record{{"controllername", address}};
        const int first = call.exchange([&](QZUdpFunc& u) { return u.SetProperty(record); });
        // Sent once more at once when refused; the first answer is reported.
        if (first != 0) call.exchange([&](QZUdpFunc& u) { return u.SetProperty(record); });
        return first;
    });
}

int set_web_user_id(const char* barcode, const char* pid, const char* userId) {
    if (userId == nullptr) return sl::kLocalFailure;
    return sl::provision("set_web_user_id", barcode, pid, [&](sl::UdpCall& call) {
        FieldMap record{{"clouduserid", userId}};
        return call.exchange([&](QZUdpFunc& u) { return u.SetProperty(record); });
    });
}

int set_qf_param(void* handle, const char* value) {
    if (value == nullptr) return sl::kLocalFailure;
    return sl::with_handle("set_qf_param", handle, [&](QZPostFunc& s) {
        return s.SetProperty(FieldMap{{"qfparam", value}});
    });
}

int get_qf_param(void* handle, char* out) {
    if (!sl::given(out)) return sl::kLocalFailure;
    return sl::with_handle("get_qf_param", handle, [&](QZPostFunc& s) {
        char* const outputs[] = {out};
        const std::size_t capacities[] = {SL_QF_PARAM_CAPACITY};
        return read_properties(s, FieldMap{{"qfparam", ""}}, outputs, capacities);
    });
}

}  // extern "C"
