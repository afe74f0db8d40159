#include "admin/FilePlacement.h"

#include "protocol/Placement.h"

namespace sl {

int place_one_file(QZPostFunc& s, const std::string& ip, const std::string& local,
                   const std::string& remote, const std::string& uploadId, TLSInfo* tls) {
    const int on = s.EnableUploadDownload(1, 0);
    if (on != 0) return on;
    const int placed = upload_and_place(s, ip, local, remote, uploadId, tls);
    s.EnableUploadDownload(0, 0);
    return in_place(placed) ? 0 : placed;
}

}  // namespace sl
