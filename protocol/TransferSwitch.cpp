#include "protocol/TransferSwitch.h"

#include <chrono>

#include "protocol/Sleep.h"
#include "protocol/Tunables.h"

namespace sl {

TransferSwitch::TransferSwitch(QZPostFunc& session, SwitchKind kind, OffRule rule)
    : session_(session),
      kind_(kind),
      rule_(rule),
      onCode_(session.EnableUploadDownload(1, static_cast<int>(kind))),
      onRefused_(onCode_ != 0 && session.LastRefused()) {}

TransferSwitch::~TransferSwitch() {
    if (done_) return;
    try {
        (void)off();
    } catch (...) {
        // Nothing may leave a destructor; the call's own result or
        // exception is what its caller hears of.
    }
}

int TransferSwitch::off() {
    if (done_) return offCode_;
    // A switch-on the controller refused turned nothing on. One whose
    // answer was lost or unreadable (a reset, a timeout, a 500 page) may
    // have: it gets its switch-off.
    if (rule_ == OffRule::WhenOn && !on() && onRefused_) {
        done_ = true;
        return offCode_;
    }
    const int direction = static_cast<int>(kind_);
    int code = session_.EnableUploadDownload(0, direction);
    if (code != 0) {
        sleep_for(std::chrono::milliseconds(tunables().switch_off_retry_ms));
        code = session_.EnableUploadDownload(0, direction);
    }
    offCode_ = code;
    done_ = true;
    return offCode_;
}

}  // namespace sl
