// Certificates and the controller's checking of signed files. A certificate
// is registered only once its file is in place on the controller.
#include "screenlink.h"

#include <optional>
#include <string>

#include "admin/FilePlacement.h"
#include "protocol/AdminFrame.h"
#include "protocol/BoundedCopy.h"
#include "protocol/Placement.h"

namespace {

// Returned by get_tls_param_dwhand when reading the switch property fails, in place of the
// controller's own code.
constexpr int kPropertyFailed = 2010;

// local is the host path and remote the controller path under "share/". md5 is the digest that
// names the file on the controller and is also the upload id given to place_one_file.
struct Certificate {
    std::string local, remote, md5;
};

// The certificate's name on the controller, "share/<md5><ext>"; none for an
// unreadable file or a file name without ".".
std::optional<Certificate> certificate(const char* local) {
    const std::optional<sl::DigestName> name = sl::digest_name(local);
    if (!name) return std::nullopt;
    return Certificate{local, "share/" + name->file(), name->md5};
}

// Registration comes only after placement. A placement failure, including a switch-off that still
// failed, returns its code and AddCertificate is never sent. The record names the controller path,
// not the host path.
int set_tls_steps(QZPostFunc& s, const std::string& ip, const Certificate& c, TLSInfo* tls,
                  const std::string& fingerprint, const std::string& signature,
                  const std::string& type) {
    const int placed = sl::place_one_file(s, ip, c.local, c.remote, c.md5, tls);
    if (placed != 0) return placed;
    return s.AddCertificate(FieldMap{{"filename", c.remote},
                                     {"type", type},
                                     {"signature", signature},
                                     {"fingerprint", fingerprint}});
}

// on 0 sends "off" and on 1 sends "on". Any other value sends the signature and fingerprint with
// no switch field at all.
FieldMap switch_record(int on, const char* signature, const char* fingerprint) {
    FieldMap record{{"signature", signature}, {"fingerprint", fingerprint}};
    if (on == 0) record["authenticationswitch"] = "off";
    if (on == 1) record["authenticationswitch"] = "on";
    return record;
}

}  // namespace

extern "C" {

int set_tls(const char* ip, unsigned short port, const char* user, const char* password,
            const char* local, TLSInfo* tls, const char* fingerprint, const char* signature,
            const char* type) {
    // Every pointer is checked before the file is read or a session is opened. ip is required
    // because the placement step takes it.
    if (tls == nullptr || ip == nullptr || !sl::texts_given(local, fingerprint, signature, type))
        return sl::kLocalFailure;
    // The certificate is worked out before connecting. An unreadable local file, or one without
    // "." in its name, ends with kLocalFailure and no request.
    const auto c = sl::guard("set_tls", std::optional<Certificate>(), [&] { return certificate(local); });
    if (!c) return sl::kLocalFailure;
    return sl::one_shot("set_tls", {ip, port, user, password}, sl::Closing::B, [&](QZPostFunc& s) {
        return set_tls_steps(s, ip, *c, tls, fingerprint, signature, type);
    });
}

// The handle form still takes ip for the placement step, and runs the same steps as set_tls.
int set_tls_dwhand(void* handle, const char* ip, unsigned short port, const char* local,
                   TLSInfo* tls, const char* fingerprint, const char* signature,
                   const char* type) {
    if (tls == nullptr || ip == nullptr || !sl::texts_given(local, fingerprint, signature, type))
        return sl::kLocalFailure;
    const auto c = sl::guard("set_tls_dwhand", std::optional<Certificate>(), [&] { return certificate(local); });
    if (!c) return sl::kLocalFailure;
    return sl::with_handle("set_tls_dwhand", handle, [&](QZPostFunc& s) {
        return set_tls_steps(s, ip, *c, tls, fingerprint, signature, type);
    });
}

// A certificate is named by type, signature and fingerprint together; no file name is sent.
int delete_tls(const char* ip, unsigned short port, const char* user, const char* password,
               const char* signature, const char* fingerprint, const char* type) {
    if (!sl::texts_given(signature, fingerprint, type)) return sl::kLocalFailure;
    return sl::one_shot("delete_tls", {ip, port, user, password}, sl::Closing::B, [=](QZPostFunc& s) {
        return s.DeleteCertificate(FieldMap{{"type", type}, {"signature", signature}, {"fingerprint", fingerprint}});
    });
}

int delete_tls_dwhand(void* handle, const char* signature, const char* fingerprint,
                      const char* type) {
    if (!sl::texts_given(signature, fingerprint, type)) return sl::kLocalFailure;
    return sl::with_handle("delete_tls_dwhand", handle, [=](QZPostFunc& s) {
        return s.DeleteCertificate(FieldMap{{"type", type}, {"signature", signature}, {"fingerprint", fingerprint}});
    });
}

// Null texts are refused locally. The value of on is not checked here; switch_record decides what
// it sends.
int verify_switch(const char* ip, unsigned short port, const char* user, const char* password,
                  int on, const char* signature, const char* fingerprint) {
    if (!sl::texts_given(signature, fingerprint)) return sl::kLocalFailure;
    return sl::one_shot("verify_switch", {ip, port, user, password}, sl::Closing::B, [=](QZPostFunc& s) {
        return s.FileVerifySwitch(switch_record(on, signature, fingerprint));
    });
}

// Handle form of verify_switch, with the same checks and the same record.
int verify_switch_dwhand(void* handle, int on, const char* signature, const char* fingerprint) {
    if (!sl::texts_given(signature, fingerprint)) return sl::kLocalFailure;
    return sl::with_handle("verify_switch_dwhand", handle, [=](QZPostFunc& s) {
        return s.FileVerifySwitch(switch_record(on, signature, fingerprint));
    });
}

// out is written only when the property read succeeds; on failure it keeps its old contents.
int get_tls_param_dwhand(void* handle, char* out) {
    if (out == nullptr) return sl::kLocalFailure;
    return sl::with_handle("get_tls_param_dwhand", handle, [=](QZPostFunc& s) {
        FieldMap reply;
        if (s.GetProperty(FieldMap{{"authenticationswitch", ""}}, reply) != 0) return kPropertyFailed;
        // The text is copied as the controller sent it, bounded by SL_TEXT_CAPACITY.
        sl::copy_out(out, SL_TEXT_CAPACITY, sl::reply_text(reply, "authenticationswitch"));
        return 0;
    });
}

}  // extern "C"
