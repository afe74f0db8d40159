// Putting one local file onto a controller: the one upload-and-place helper.
//
// Every operation that puts a file on a controller (the program transfer,
// bulletins, the logo, firmware, fonts, certificates, audio, plain files)
// sends it through upload_and_place(), which
//   * chooses the route: the relay route (QZPostFunc::UploadFileService,
//     chunks on the session's own kept handle, which is armed again for
//     JSON afterwards) when the target's ip text is g_sServiceIp (an IPv6
//     address with or without its brackets),
//     the direct route (QZPostFunc::UploadFile, on handles of its own, four
//     ranges on four threads from 16 MiB on) otherwise. The comparison is of
//     texts: "localhost" never takes the relay route, even when the relay
//     runs on that host;
//   * asks the controller ("FindFile") whether it already holds remotePath
//     with the local file's size; when remotePath is named by the content
//     (named_by_content()), it then sends nothing and answers 9999;
//   * otherwise uploads the file under the upload id (resuming what the
//     controller already holds of a partial temporary file; one that is
//     already whole but was never placed, or whose bytes this process did
//     not trust, is sent again whole), checks that it arrived whole and,
//     when the upload id claims a digest (the MD5, or a key ending in "_"
//     and the MD5), that the bytes that went out are the file of that
//     digest: hashed as they were sent, the ranges a resumed upload skips
//     read from the local file (protocol/UploadCheck.h); and only then
//     places it with "MoveFile" {src: upload id, dst: remotePath, plus the
//     five keys of the signing record when one is given};
//   * judges an upload that ends early (a cancel, a cut, a timeout, any
//     failure once bytes went out) the same way before it returns, and
//     does not trust a temporary file whose bytes are not the file its id
//     claims, nor one whose move into place the controller refused: it is
//     deleted on the controller ("deleteFile" {items: [upload id]}) and
//     remembered by the process (by controller, as the switches count it,
//     and upload id), so no later upload resumes over it or places it;
//   * keeps the old copy of remotePath (a file held there before) until the
//     new file is in place: sets it aside on the controller with its own
//     "MoveFile" {src: remotePath, dst: the set-aside name}, moves the new
//     file in, and only then deletes the set-aside copy ("deleteFile").
//     When the move in fails, the old copy is moved back; when that fails
//     too (or remotePath holds a file again), a log line says where it is,
//     and the set-aside copy is never deleted. Nothing is deleted before
//     the new file is in place, so a cut upload or a refused move leaves
//     the old copy where it was.
//
// The set-aside name lies in remotePath's folder: "aside-", 16
// hexadecimal digits drawn once per process, the process id, this
// process's count of set-asides, "." and the file name
// ("share/aside-3f09c1d2a4b5e6f7-4121-1.serial_7.bin"). Another call of
// the process counts on, another process (a forked child too) has another
// id, another host draws other digits, and no host's own file is named so;
// the extension stays last, and the name never reads as a content digest.
//
// A failed request after the upload ("FindTempFile", a "MoveFile") is sent
// once more, after a look at whether a move went through all the same. A
// re-login comes first only when the controller no longer knows the
// session (a heartbeat of it is refused alike, as after a restart), never
// after a refusal in a sound session; it logs the old session out before
// it logs in, so a controller that allows a single session lets it in. The
// requests before the upload ("FindFile", "FindTempFile") are sent once
// more only after such a re-login: any other failure of theirs ends the
// call with its code, nothing sent.
//
// It does NOT switch uploads on or off: the caller brackets one file, or a
// whole list of files, in one sl::TransferSwitch (protocol/TransferSwitch.h),
// which switches off again on every way out.
//
// Results:
//   0      placed by this call;
//   9999   (kAlreadyHeld) the controller already holds the file under
//          remotePath, a name made of the content's digest, so a file of
//          that name holds that content: the file is IN PLACE. A caller treats it
//          like 0: it does not end a list, does not skip the step that uses
//          the file, does not count as a failure (in_place() says so);
//   -10    cancelled (the progress client's flag was cleared): a cancel
//          seen before the placement places nothing, the file stays the
//          temporary one; a move it cut short is not sent again;
//   999    the local file cannot be read; nothing was sent. Callers that
//          must refuse such a file before any request check it first with
//          digest_name();
//   1000+n the upload failed with n (a libcurl code, or -1 locally);
//   SL_HTTP_REFUSED  a request (a chunk, a query, the move) got a reply
//          status outside 2xx; nothing was placed;
//   -1     the controller holds fewer bytes than the file has, or did not
//          confirm a chunk (a reply of 2xx that lists none of its bytes), or
//          the bytes that went out are not the file whose digest the upload
//          id claims (the local file changed while it was sent, or was never
//          that file): the temporary file stays unplaced, and nothing stands
//          under remotePath that was not there before. In the last case the
//          temporary file is deleted and remembered (above): the next upload
//          of the id sends every byte again rather than resume over it;
//   other  the code of the request that failed ("FindFile", "FindTempFile",
//          a "MoveFile", or the re-login that a forgotten session takes).
//          The old copy of remotePath is then where it was (or, when it
//          could not be moved back, under its set-aside name, logged).
//
// Worked example: install a firmware file from the host's disk, in the
// session of one call (the same shape serves the logo, a certificate or a
// plain file; a list of files loops over the middle step inside one
// switch-on/switch-off):
//
//     std::optional<sl::DigestName> name = sl::digest_name(localPath);
//     if (!name) return -1;                         // unreadable or no ".": nothing sent
//     const std::string remote = "share/" + name->file();   // "share/<md5>.bin"
//     int code = 0;
//     {
//         sl::TransferSwitch uploads(session, sl::SwitchKind::Upload);
//         if (!uploads.on()) return uploads.on_code();  // refused: nothing to switch off
//         code = sl::upload_and_place(session, ip, localPath, remote, name->md5, tls);
//     }                                             // switched off here, whatever happened
//     if (!sl::in_place(code)) return code;         // 9999 counts as in place
//     return session.UpdateFirmware(remote);        // only from a file that is there
//
// On the wire (direct route, file not yet held): "FindFile" {remote},
// "FindTempFile" {md5}, the chunk POSTs to the session's upload URL with
// upload id md5, "MoveFile" {src md5, dst remote, and the signing keys}.
// When the controller holds it already: "FindFile" only, and 9999. A plain
// file sent as "share/serial_7.bin" over an older copy of it: "FindFile",
// "FindTempFile", the chunks, "MoveFile" {src share/serial_7.bin, dst
// share/aside-<...>.serial_7.bin}, "MoveFile" {src md5, dst
// share/serial_7.bin}, "deleteFile" {share/aside-<...>.serial_7.bin}. When
// that second "MoveFile" is refused: "Heartbeat" (the session is sound),
// "FindFile" {share/serial_7.bin} (not there), "MoveFile" once more, refused
// again, "FindFile" {share/serial_7.bin}, "MoveFile" {src
// share/aside-<...>.serial_7.bin, dst share/serial_7.bin}: the old copy is
// back, and the refusal's code is the result.
#pragma once

#include <optional>
#include <string>

#include "protocol/QZPostFunc.h"

struct TLSInfo;

namespace sl {

// The controller already holds the file under its digest name: in place.
constexpr int kAlreadyHeld = 9999;

// True when a result of upload_and_place() leaves the file on the controller.
constexpr bool in_place(int code) noexcept { return code == 0 || code == kAlreadyHeld; }

// True when an upload to the target `ip` takes the relay route: the texts
// of `ip` and g_sServiceIp are the same, an IPv6 address's brackets aside.
bool relay_route(const std::string& ip);

// True when remotePath is named by the content it is to hold: its file name
// without the extension is the upload id, and every caller makes the upload
// id from the content's digest (the MD5, or a key that holds it, such as a
// bulletin's). Only then does a file held under that name with the local
// size count as this file (9999). Any other destination ("share/serial_7.bin",
// "fonts/Sans.ttf") may hold other bytes of the same size: the file is always
// uploaded, and what the destination held is kept (set aside) until the new
// file is in place.
bool named_by_content(const std::string& remotePath, const std::string& uploadId);

// The name a local file takes on the controller: the MD5 of its content
// followed by the extension of its file name (letter case kept). The
// extension comes from the last path component only, so a folder with a "."
// in its name never puts a "/" into a remote name.
struct DigestName {
    std::string md5;        // 32 lower-case hexadecimal digits
    std::string extension;  // with its leading ".", e.g. ".png"
    std::string file() const { return md5 + extension; }
};

// No value when the path is not a readable regular file, or when its last
// component holds no ".".
std::optional<DigestName> digest_name(const std::string& localPath);

// Uploads localPath and places it as remotePath on the session's controller
// (see above). `ip` is the target's address as the host gave it; it only
// chooses the route (the upload goes to the session's own upload URL).
// `tls` (may be null) rides on the "MoveFile"; `progress` (null: the
// session's own transport) is the client whose flag cancels and whose byte
// counter grows.
int upload_and_place(QZPostFunc& session, const std::string& ip, const std::string& localPath,
                     const std::string& remotePath, const std::string& uploadId,
                     TLSInfo* tls = nullptr, CHttpClient* progress = nullptr);

}  // namespace sl
