/*
 * Picks how a file goes onto a controller and reports the result. relay_route compares
 * bare_address forms of the target and g_sServiceIp. upload_and_place uses that to call
 * UploadFileService or UploadFile. named_by_content and digest_name back the content-named case:
 * the remote name minus its extension equals the upload id, or the name is a regular file's MD5
 * plus its extension.
 */
#include "protocol/Placement.h"

#include <sys/stat.h>

#include "protocol/Address.h"
#include "protocol/FileName.h"
#include "protocol/HttpClient.h"
#include "protocol/md5.h"

namespace sl {

bool relay_route(const std::string& ip) { return bare_address(ip) == bare_address(g_sServiceIp); }

bool named_by_content(const std::string& remotePath, const std::string& uploadId) {
    if (uploadId.empty()) return false;
    std::string name = last_path_component(remotePath);
    const std::string::size_type dot = name.rfind('.');
    // Only the last extension is cut, so "a.b.bin" compares as "a.b".
    if (dot != std::string::npos) name.erase(dot);
    return name == uploadId;
}

std::optional<DigestName> digest_name(const std::string& localPath) {
    const std::optional<std::string> extension = dotted_extension(localPath);
    if (!extension) return std::nullopt;
    // A folder opens as a stream too; only a regular file has content.
    struct stat st {};
    if (stat(localPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string md5 = FileGenerateMD5(localPath);
    // An empty digest is taken as no name at all.
    if (md5.empty()) return std::nullopt;
    return DigestName{std::move(md5), *extension};
}

int upload_and_place(QZPostFunc& session, const std::string& ip, const std::string& localPath,
                     const std::string& remotePath, const std::string& uploadId, TLSInfo* tls,
                     CHttpClient* progress) {
    if (!relay_route(ip)) return session.UploadFile(localPath, remotePath, uploadId, tls, progress);
    bool held = false;
    const int code =
        session.UploadFileService(localPath, remotePath, uploadId, tls, progress, &held);
    // A success whose file was already held becomes 9999; every other code is returned as it came.
    return code == 0 && held ? kAlreadyHeld : code;
}

}  // namespace sl
