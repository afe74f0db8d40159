#include "protocol/TransferSwitch.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "protocol/Sleep.h"
#include "protocol/Tunables.h"

namespace sl {

namespace {

// Sends the switch-off until it succeeds or the budget is spent. The time
// counted is the attempts' own plus the pauses' lengths, so that a test's
// sleep hook, which spends no time, sees the attempts a real sleep would.
int switch_off_within_budget(QZPostFunc& session, SwitchKind kind) {
    using std::chrono::milliseconds;
    using clock = std::chrono::steady_clock;
    const Tunables& t = tunables();
    const milliseconds budget =
        std::min(milliseconds(t.switch_off_budget_ms), json_time_left(session.http));
    milliseconds pause(t.switch_off_retry_ms > 0 ? t.switch_off_retry_ms : 1);
    milliseconds spent(0);
    const int direction = static_cast<int>(kind);
    for (;;) {
        const clock::time_point started = clock::now();
        int code = 0;
        {
            JsonWaitBound bound(session.http, std::max(budget - spent, milliseconds(1)));
            code = session.EnableUploadDownload(0, direction);
        }
        spent += std::chrono::ceil<milliseconds>(clock::now() - started);
        if (code == 0) return 0;
        // No attempt would be left after the next pause.
        if (budget - spent <= pause) {
            const std::string what = kind == SwitchKind::Upload ? "uploads" : "downloads";
            ::log("switching " + what + " off failed (" + std::to_string(code) + "): " + what +
                  " may be left on");
            return code;
        }
        sleep_for(pause);
        spent += pause;
        pause *= 2;
    }
}

}  // namespace

TransferSwitch::TransferSwitch(QZPostFunc& session, SwitchKind kind, OffRule rule)
    : session_(session),
      kind_(kind),
      rule_(rule),
      onCode_(session.EnableUploadDownload(1, static_cast<int>(kind))) {}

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
    if (rule_ == OffRule::WhenOn && !on()) {
        done_ = true;
        return offCode_;
    }
    offCode_ = switch_off_within_budget(session_, kind_);
    done_ = true;
    return offCode_;
}

}  // namespace sl
