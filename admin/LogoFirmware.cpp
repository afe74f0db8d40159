// The logo and firmware uploads: a file from the host's disk is placed on the
// controller under "share/" + its MD5 + its extension, and only then does
// the controller hear of it ("SetLogo", "UpdateFirmware"). A firmware or a
// logo is never installed from a file that did not arrive whole.
#include "screenlink.h"

#include <optional>
#include <string>

#include "admin/FilePlacement.h"
#include "protocol/AdminFrame.h"
#include "protocol/Placement.h"

namespace {

// A local file to be placed under "share/": its digest name, or none when
// the file cannot be read or its name holds no ".".
struct SharedFile {
    std::string local;
    std::string remote;  // "share/<md5><ext>"
    std::string md5;
};

std::optional<SharedFile> shared_file(const std::string& local) {
    const std::optional<sl::DigestName> name = sl::digest_name(local);
    if (!name) {
        log("cannot send " + local + ": unreadable, or its name has no extension");
        return std::nullopt;
    }
    return SharedFile{local, "share/" + name->file(), name->md5};
}

// logopos and local are only read with flag 1 (not null then).
int set_logo_steps(QZPostFunc& s, const std::string& ip, int logoflag, const char* logopos,
                   int width, int height, const char* local) {
    FieldMap record;
    record["logoflag"] = std::to_string(logoflag);
    // Any flag other than 1 only switches the logo; no file is read.
    if (logoflag != 1) return s.SetLogo(record);
    const std::optional<SharedFile> file = shared_file(local);
    if (!file) return -1;
    const int placed = sl::place_one_file(s, ip, file->local, file->remote, file->md5, nullptr);
    if (placed != 0) return placed;
    record["logopos"] = logopos;
    record["width"] = std::to_string(width);
    record["height"] = std::to_string(height);
    record["filepath"] = "/" + file->remote;
    return s.SetLogo(record);
}

int update_firmware_steps(QZPostFunc& s, const std::string& ip, const std::string& local,
                          TLSInfo* tls) {
    const std::optional<SharedFile> file = shared_file(local);
    if (!file) return -1;
    const int placed = sl::place_one_file(s, ip, file->local, file->remote, file->md5, tls);
    if (placed != 0) return placed;
    return s.UpdateFirmware(file->remote);
}

}  // namespace

extern "C" {

int set_screen_logo(const char* ip, unsigned short port, const char* user, const char* password,
                    int logoflag, const char* logopos, int width, int height, const char* file) {
    if (logoflag == 1 && !sl::texts_given(logopos, file)) return sl::kLocalFailure;
    return sl::one_shot("set_screen_logo", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) {
                            return set_logo_steps(s, ip, logoflag, logopos, width, height, file);
                        });
}

int set_screen_logo_dwhand(void* handle, const char* ip, unsigned short port, int logoflag,
                           const char* logopos, int width, int height, const char* file) {
    if (ip == nullptr || (logoflag == 1 && !sl::texts_given(logopos, file)))
        return sl::kLocalFailure;
    return sl::with_handle("set_screen_logo_dwhand", handle, [=](QZPostFunc& s) {
        return set_logo_steps(s, ip, logoflag, logopos, width, height, file);
    });
}

int update_firmware(const char* ip, unsigned short port, const char* user, const char* password,
                    const char* file, TLSInfo* tls) {
    if (file == nullptr) return sl::kLocalFailure;
    return sl::one_shot("update_firmware", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return update_firmware_steps(s, ip, file, tls); });
}

int update_firmware_dwhand(void* handle, const char* ip, unsigned short port, const char* file,
                           TLSInfo* tls) {
    if (!sl::texts_given(ip, file)) return sl::kLocalFailure;
    return sl::with_handle("update_firmware_dwhand", handle,
                           [=](QZPostFunc& s) { return update_firmware_steps(s, ip, file, tls); });
}

}  // extern "C"
