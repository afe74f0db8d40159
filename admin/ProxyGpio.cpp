// Settings the host writes and never reads back here: the vnk property (one
// comma-joined text of seven fields), the GPIO mode and the proxy property.
// Their one-shot forms log out also after a refused login.
#include "screenlink.h"

#include <string>

#include "protocol/AdminFrame.h"

namespace {

// An int field of the vnk property: empty for -1, else its decimal text.
std::string optional_number(int value) { return value == -1 ? std::string() : std::to_string(value); }

// host,port,setting3,setting4,setting5,setting6,setting7 with six commas
// always; the host's texts go in as given, so a comma inside one of them
// adds a field.
FieldMap vnk_record(int setting3, const char* setting4, const char* setting5, const char* host,
                    unsigned short port, const char* setting6, int setting7) {
    FieldMap record;
    record["vnkproperty"] = std::string(host) + "," + std::to_string(port) + "," +
                            optional_number(setting3) + "," + setting4 + "," + setting5 + "," +
                            setting6 + "," + optional_number(setting7);
    return record;
}

}  // namespace

extern "C" {

int set_vnk_mode(const char* ip, unsigned short port, const char* user, const char* password,
                 int setting3, const char* setting4, const char* setting5, const char* vnkHost,
                 unsigned short vnkPort, const char* setting6, int setting7) {
    if (!sl::texts_given(setting4, setting5, vnkHost, setting6)) return sl::kLocalFailure;
    return sl::one_shot("set_vnk_mode", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) {
                            return s.SetProperty(vnk_record(setting3, setting4, setting5, vnkHost,
                                                            vnkPort, setting6, setting7));
                        });
}

int set_vnk_mode_dwhand(void* handle, int setting3, const char* setting4, const char* setting5,
                        const char* vnkHost, unsigned short vnkPort, const char* setting6,
                        int setting7) {
    if (!sl::texts_given(setting4, setting5, vnkHost, setting6)) return sl::kLocalFailure;
    return sl::with_handle("set_vnk_mode_dwhand", handle, [=](QZPostFunc& s) {
        return s.SetProperty(
            vnk_record(setting3, setting4, setting5, vnkHost, vnkPort, setting6, setting7));
    });
}

int set_gp_mode(const char* ip, unsigned short port, const char* user, const char* password,
                int mode) {
    return sl::one_shot("set_gp_mode", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return s.UpdateGPIOMode(s.TypeToMap(mode, "mode")); });
}

int set_gp_mode_dwhand(void* handle, int mode) {
    return sl::with_handle("set_gp_mode_dwhand", handle,
                           [=](QZPostFunc& s) { return s.UpdateGPIOMode(s.TypeToMap(mode, "mode")); });
}

int set_proxy(const char* ip, unsigned short port, const char* user, const char* password,
              const char* proxy) {
    if (proxy == nullptr) return sl::kLocalFailure;
    return sl::one_shot("set_proxy", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return s.SetProxy(FieldMap{{"proxyproperty", proxy}}); });
}

int set_proxy_dwhand(void* handle, const char* proxy) {
    if (proxy == nullptr) return sl::kLocalFailure;
    return sl::with_handle("set_proxy_dwhand", handle,
                           [=](QZPostFunc& s) { return s.SetProxy(FieldMap{{"proxyproperty", proxy}}); });
}

}  // extern "C"
