/*
 * Places one file inside its own upload switch: uploads go on, sl::upload_and_place runs, and
 * uploads go off again. A result that counts as in place yields the switch-off's code; any other
 * result yields the placement's own code.
 */
#include "admin/FilePlacement.h"

#include "protocol/Placement.h"
#include "protocol/TransferSwitch.h"

namespace sl {

int place_one_file(QZPostFunc& s, const std::string& ip, const std::string& local,
                   const std::string& remote, const std::string& uploadId, TLSInfo* tls) {
    TransferSwitch uploads(s, SwitchKind::Upload);
    if (!uploads.on()) return uploads.on_code();
    const int placed = upload_and_place(s, ip, local, remote, uploadId, tls);
    const int switchedOff = uploads.off();
    return in_place(placed) ? switchedOff : placed;
}

}  // namespace sl
