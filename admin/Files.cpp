// Files on the controller: placing a host file, fetching, deleting and
// moving controller files, the screen capture, the controller's logs and
// its folder listings. Every wait goes through the library's one sleep.
#include "screenlink.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "admin/FilePlacement.h"
#include "protocol/AdminFrame.h"
#include "protocol/BoundedCopy.h"
#include "protocol/FileName.h"
#include "protocol/Placement.h"
#include "protocol/Sleep.h"
#include "protocol/TransferSwitch.h"

namespace {

// The presence poll for a plain download makes two tries 200 ms apart, so it sleeps about 400 ms
// before giving up with -1.
constexpr long long kPresencePollMs = 200;
constexpr int kPresenceTries = 2;
// Capture polls run 500 ms apart. The controller's minwaittime counts in 10 ms units, so
// minwaittime 30 means a 300 ms first wait.
constexpr long long kCapturePollMs = 500;
constexpr long long kCaptureUnitMs = 10;

// The size the controller reports for `name` ("FindFile"), 0 when it holds
// no such file or reports no readable size. The request's code comes back.
int remote_size(QZPostFunc& s, const std::string& name, long long& size) {
    // Reset first, so every early return, including a failed request, leaves 0 rather than an
    // older value.
    size = 0;
    FieldMapList asked{FieldMap{{"filename", name}}};
    FieldMapList found;
    const int code = s.FindFile(asked, found);
    if (code != 0) return code;
    for (const FieldMap& record : found) {
        const auto it = record.find("filename");
        if (it == record.end()) continue;
        const std::string& held = it->second;
        // A leading "/" on either side is ignored: "share/a.png" matches a record named
        // "/share/a.png", and the reverse. An empty held name only matches an empty asked name.
        const bool same = held == name || (!held.empty() && held[0] == '/' && held.substr(1) == name) ||
                          (!name.empty() && name[0] == '/' && name.substr(1) == held);
        if (!same) continue;
        long long value = 0;
        if (sl::reply_size(record, "size", value) && value > 0) size = value;
        // Only the first matching record counts, even when its size is missing or not positive.
        break;
    }
    // 0 here means the request went through, not that the file exists; callers look at size.
    return 0;
}

// Polls for the file, `tries` times at most (at least once), sleeping
// `pauseMs` after each try, until it has a size. 0 with the size; the code
// of a failed "FindFile"; -1 when it never got a size.
int wait_for_file(QZPostFunc& s, const std::string& name, long long tries, long long pauseMs, long long& size) {
    size = 0;
    // A tries value of 0 or less still makes one request.
    for (long long done = 0; done < std::max(1LL, tries); ++done) {
        const int code = remote_size(s, name, size);
        // The pause follows every try, including the last one and a failed one. So tries 2 at 200
        // ms sleeps 400 ms in total before returning -1.
        sl::sleep_for(std::chrono::milliseconds(pauseMs));
        if (code != 0) return code;
        if (size > 0) return 0;
    }
    return -1;
}

// Switches downloads on, runs `steps` when that succeeded, switches them off
// (also after a refused switch-on, and when a step throws). The first
// non-zero code among all of them, 0 when every one succeeded.
template <class Steps>
int within_downloads(QZPostFunc& s, Steps steps) {
    sl::StepCodes codes;
    sl::TransferSwitch downloads(s, sl::SwitchKind::Download, sl::OffRule::Always);
    // The steps run only when the recorded switch-on code is 0. The switch-off below is recorded
    // whatever happened.
    if (codes.add(downloads.on_code()) == 0) steps(codes);
    codes.add(downloads.off());
    return codes.first_failure();
}

// The download appends only a body of the size the controller gave for the
// file: a proxy's page or an empty reply is no copy of it.
int download_steps(QZPostFunc& s, const std::string& remote, const std::string& local) {
    return within_downloads(s, [&](sl::StepCodes& codes) {
        long long size = 0;
        // DownloadFile is reached only when the file showed a positive size within two polls, and
        // that size goes with the request.
        if (codes.add(wait_for_file(s, remote, kPresenceTries, kPresencePollMs, size)) == 0)
            codes.add(s.DownloadFile(remote, local, size));
    });
}

// "share/serial_" + name + the local file name's extension.
std::optional<std::string> serial_name(const char* local, const char* name) {
    // A local file name with no extension gives no controller name, so the upload is refused
    // before any request.
    const std::optional<std::string> extension = sl::dotted_extension(local);
    if (!extension) return std::nullopt;
    return "share/serial_" + std::string(name) + *extension;
}

// Refuses a local file before any request: unreadable, or no "." in its
// name; and a controller name that would leave "share/".
struct Upload {
    std::string remote, md5;
};
std::optional<Upload> prepare_upload(const char* local, const char* name) {
    if (!sl::texts_given(local, name)) return std::nullopt;
    // This is checked before the local file is read. A bad name is logged and refused without
    // computing a digest.
    if (!sl::stays_in_folder(name)) {
        log(std::string("upload_file: the controller name \"") + name + "\" leaves its folder");
        return std::nullopt;
    }
    const std::optional<std::string> remote = serial_name(local, name);
    // The md5 of the local file becomes the upload id handed to place_one_file.
    const std::optional<sl::DigestName> digest = sl::digest_name(local);
    // Both the extension and the digest must be available; either missing ends preparation with
    // nothing.
    if (!remote || !digest) return std::nullopt;
    return Upload{*remote, digest->md5};
}

// Splits on ";" and keeps empty pieces. "a;b" gives {"a","b"}, "a;" gives {"a",""}, and "" gives
// {""}.
std::vector<std::string> split_names(const std::string& names) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    for (;;) {
        const auto cut = names.find(';', start);
        out.push_back(names.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
        if (cut == std::string::npos) return out;
        start = cut + 1;
    }
}

// DelayTime and FrameCount are fixed at 200 and 1; only the size and suffix vary per call.
FieldMap capture_request(int width, int height, const char* suffix) {
    return FieldMap{{"DelayTime", "200"},
                    {"FrameCount", "1"},
                    {"PicHeight", std::to_string(height)},
                    {"PicWidth", std::to_string(width)},
                    {"Suffix", suffix}};
}

// The waits a capture reply asks for, within the cap: the wait before the
// first poll and the number of polls. False when a value is not a number.
struct CaptureWaits {
    long long firstMs = 0;
    long long tries = 1;
};
bool capture_waits(const FieldMap& reply, CaptureWaits& waits) {
    int minimum = 0, maximum = 0;
    if (!sl::reply_int(reply, "minwaittime", minimum) || !sl::reply_int(reply, "maxwaittime", maximum))
        return false;
    const long long cap = SL_CAPTURE_WAIT_CAP_MS;
    // One poll (and its pause) always follows the first wait.
    waits.firstMs = std::min(cap - kCapturePollMs, std::max(0, minimum) * kCaptureUnitMs);
    // Two polls per unit of maxwaittime. With maxwaittime 8, wanted is 16; with maxwaittime 0 or
    // less, wanted is still 1.
    const long long wanted = std::max(1LL, 2LL * std::max(0, maximum));
    // The polls must fit in what the cap leaves after the first wait. For a 10000 ms cap, firstMs
    // 300 and wanted 16: min(16, 9700/500 = 19) gives 16 tries.
    waits.tries = std::max(1LL, std::min(wanted, (cap - waits.firstMs) / kCapturePollMs));
    return true;
}

int capture_steps(QZPostFunc& s, const std::string& local, int width, int height,
                  const char* suffix) {
    FieldMap reply;
    // A refused capture request returns its code before downloads are ever switched on.
    const int asked = s.ScreenCapture(capture_request(width, height, suffix), reply);
    if (asked != 0) return asked;
    const std::string remote = sl::reply_text(reply, "filepath");
    CaptureWaits waits;
    // Without a path there is nothing to poll, and without both wait numbers there is no schedule.
    // Either way the result is -1 with downloads never switched on.
    if (remote.empty() || !capture_waits(reply, waits)) {
        log("screen capture: the controller's reply names no picture or no readable waits");
        return -1;
    }
    return within_downloads(s, [&](sl::StepCodes& codes) {
        // The first wait happens inside the download switch, so downloads stay on across the whole
        // wait and poll.
        sl::sleep_for(std::chrono::milliseconds(waits.firstMs));
        long long size = 0;
        if (codes.add(wait_for_file(s, remote, waits.tries, kCapturePollMs, size)) == 0)
            codes.add(s.DownloadFile(remote, local, size));
    });
}

// Only asks for the capture. The path and both wait numbers go back to the caller, nothing is
// downloaded, and the suffix is always jpg.
int capture_only_steps(QZPostFunc& s, int width, int height, int* minimum, int* maximum,
                       char* path) {
    FieldMap reply;
    const int asked = s.ScreenCapture(capture_request(width, height, "jpg"), reply);
    if (asked != 0) return asked;
    int low = 0, high = 0;
    // Every output is untouched when either wait number is unreadable.
    if (!sl::reply_int(reply, "minwaittime", low) || !sl::reply_int(reply, "maxwaittime", high))
        return -1;
    sl::copy_out(path, SL_TEXT_CAPACITY, sl::reply_text(reply, "filepath"));
    *minimum = low;
    *maximum = high;
    return 0;
}

// Both logs are fetched even when the first download fails; the first failing code is returned.
int log_steps(QZPostFunc& s, const std::string& first, const std::string& second) {
    return within_downloads(s, [&](sl::StepCodes& codes) {
        codes.add(s.DownloadFile("log/RPCLog", first));
        codes.add(s.DownloadFile("log/RPCLog.1", second));
    });
}

int listing_steps(QZPostFunc& s, const std::string& folder, char* listing) {
    FieldMap reply;
    const int code = s.ControllerDiagnosis(FieldMap{{"command", "ls"}}, FieldMap{{"path", folder}}, reply);
    // The listing buffer is written in both cases: the result text on success, an empty text on
    // failure.
    sl::copy_out(listing, SL_FOLDER_LISTING_CAPACITY, code == 0 ? sl::reply_text(reply, "result") : "");
    return code;
}

}  // namespace

extern "C" {

int upload_file(const char* ip, unsigned short port, const char* user, const char* password,
                const char* local, const char* name, TLSInfo* tls) {
    const std::optional<Upload> upload = sl::guard("upload_file", std::optional<Upload>(),
                                                   [&] { return prepare_upload(local, name); });
    // Preparation runs before the ip check and before any session. A refused file or name, or a
    // null ip, returns kLocalFailure with no request.
    if (!upload || ip == nullptr) return sl::kLocalFailure;
    // The controller name and md5 from preparation become the placement's remote path and upload
    // id.
    return sl::one_shot("upload_file", {ip, port, user, password}, sl::Closing::B,
                        [&](QZPostFunc& s) { return sl::place_one_file(s, ip, local, upload->remote, upload->md5, tls); });
}

int upload_file_dwhand(void* handle, const char* ip, unsigned short port, const char* local,
                       const char* name, TLSInfo* tls) {
    const std::optional<Upload> upload = sl::guard("upload_file_dwhand", std::optional<Upload>(),
                                                   [&] { return prepare_upload(local, name); });
    if (!upload || ip == nullptr) return sl::kLocalFailure;
    return sl::with_handle("upload_file_dwhand", handle, [&](QZPostFunc& s) {
        return sl::place_one_file(s, ip, local, upload->remote, upload->md5, tls);
    });
}

// The download waits for the file to report a size, then fetches it inside a download switch.
int download_file(const char* ip, unsigned short port, const char* user, const char* password,
                  const char* remote, const char* local) {
    if (!sl::texts_given(remote, local)) return sl::kLocalFailure;
    return sl::one_shot("download_file", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return download_steps(s, remote, local); });
}

int download_file_dwhand(void* handle, const char* remote, const char* local) {
    if (!sl::texts_given(remote, local)) return sl::kLocalFailure;
    return sl::with_handle("download_file_dwhand", handle,
                           [=](QZPostFunc& s) { return download_steps(s, remote, local); });
}

// names is a ";"-separated list. Each piece, including empty ones, goes to DelFile in one request.
int delete_file(const char* ip, unsigned short port, const char* user, const char* password,
                const char* names) {
    if (names == nullptr) return sl::kLocalFailure;
    return sl::one_shot("delete_file", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return s.DelFile(split_names(names)); });
}

// The controller is asked to move its file from src to dst; no host file is involved.
int copy_file_dwhand1(void* handle, const char* source, const char* destination) {
    if (!sl::texts_given(source, destination)) return sl::kLocalFailure;
    return sl::with_handle("copy_file_dwhand1", handle, [=](QZPostFunc& s) {
        return s.MoveFileToRemote(FieldMap{{"src", source}, {"dst", destination}});
    });
}

int get_screen_capture(const char* ip, unsigned short port, const char* user, const char* password,
                       const char* local, int width, int height) {
    if (local == nullptr) return sl::kLocalFailure;
    // The one-shot form asks for a png picture, while the handle form below asks for jpg.
    return sl::one_shot("get_screen_capture", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return capture_steps(s, local, width, height, "png"); });
}

int get_screen_capture_dwhand(void* handle, const char* local, int width, int height) {
    if (local == nullptr) return sl::kLocalFailure;
    return sl::with_handle("get_screen_capture_dwhand", handle,
                           [=](QZPostFunc& s) { return capture_steps(s, local, width, height, "jpg"); });
}

// Only the request half of a capture: no download is made, and the caller polls later using the
// returned path and waits.
int get_screen_capture_dwhand1(void* handle, const char* local, int width, int height,
                               int* minimum, int* maximum, char* path) {
    if (minimum == nullptr || maximum == nullptr || path == nullptr) return sl::kLocalFailure;
    return sl::with_handle("get_screen_capture_dwhand1", handle, [=](QZPostFunc& s) {
        return capture_only_steps(s, width, height, minimum, maximum, path);
    });
}

int get_screen_log(const char* ip, unsigned short port, const char* user, const char* password,
                   const char* first, const char* second) {
    if (!sl::texts_given(first, second)) return sl::kLocalFailure;
    // The current RPC log goes to first and the rotated one to second.
    return sl::one_shot("get_screen_log", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return log_steps(s, first, second); });
}

int get_screen_log_dwhand(void* handle, const char* first, const char* second) {
    if (!sl::texts_given(first, second)) return sl::kLocalFailure;
    return sl::with_handle("get_screen_log_dwhand", handle,
                           [=](QZPostFunc& s) { return log_steps(s, first, second); });
}

int get_screen_folder_files(const char* ip, unsigned short port, const char* user,
                            const char* password, const char* folder, char* listing) {
    if (folder == nullptr || listing == nullptr) return sl::kLocalFailure;
    // Both buffers are checked here; listing must hold SL_FOLDER_LISTING_CAPACITY bytes.
    return sl::one_shot("get_screen_folder_files", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return listing_steps(s, folder, listing); });
}

int get_screen_folder_files_dwhand(void* handle, const char* folder, char* listing) {
    if (folder == nullptr || listing == nullptr) return sl::kLocalFailure;
    return sl::with_handle("get_screen_folder_files_dwhand", handle,
                           [=](QZPostFunc& s) { return listing_steps(s, folder, listing); });
}

int get_screen_folder_files_dwhand1(void* handle, const char* local) {
    if (local == nullptr) return sl::kLocalFailure;
    return sl::with_handle("get_screen_folder_files_dwhand1", handle, [=](QZPostFunc& s) {
        return within_downloads(s, [&](sl::StepCodes& codes) {
            // Both downloads target the same local path, "/" first and then "share". Both are
            // attempted, and the first failing code is returned.
            codes.add(s.DownloadFile("/", local));
            codes.add(s.DownloadFile("share", local));
        });
    });
}

}  // extern "C"
