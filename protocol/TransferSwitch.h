// The controller's upload and download switches, turned off on every way out.
//
// A controller accepts upload chunks, or serves downloads, only while the
// matching switch is on ("EnableUploadDownload" {flag "1", type "upload" or
// "download"}). While uploads are on it takes chunks without a login, so a
// call that turns a switch on must turn it off again however it ends: after
// its last file, after a failed step, and when an exception (a failed
// allocation, a thread that cannot start, a file-system error) leaves it
// early. Every caller does this through one object: a TransferSwitch turns
// the switch on when it is made and off when it goes out of scope, unless
// the caller switched it off already with off().
//
// A switch-off that fails is sent again after a pause, through the
// library's one sleep, and the pauses grow (tunables().switch_off_retry_ms,
// then twice as long each time) for as long as the budget lasts
// (tunables().switch_off_budget_ms): a connection reset or a proxy's 502 at
// the end of a long transfer must not leave uploads on. Each attempt waits
// for its reply at most what is left of the budget, so a link that is down
// costs the budget and no more. A caller that must end sooner bounds the
// session's waits itself (sl::JsonWaitBound, as a cancelled transfer does):
// the budget is then what that bound leaves. A switch-off that still fails
// is logged ("uploads may be left on") and its code is off()'s result; the
// callers take it as the failure of one more step.
//
// Which refusal of the switch-on still gets a switch-off is the caller's
// rule (OffRule): most operations send none (nothing was turned on), some
// send it in every case (a font list, an audio list, the downloads).
//
// Worked example: one file placed inside its own switch, with the code of
// the switch-off not used (a list of files loops over the middle step):
//
//     int place(QZPostFunc& s, const std::string& ip, const std::string& local,
//               const std::string& remote, const std::string& md5) {
//         sl::TransferSwitch uploads(s, sl::SwitchKind::Upload);
//         if (!uploads.on()) return uploads.on_code();   // refused: nothing to switch off
//         const int placed = sl::upload_and_place(s, ip, local, remote, md5);
//         uploads.off();                                // also done by the destructor
//         return placed;
//     }
//
// On the wire: "EnableUploadDownload" {flag "1", type "upload"}, the
// placement's requests, "EnableUploadDownload" {flag "0", type "upload"} -
// and when that last one fails, the same again after 250 ms, 500 ms, 1 s
// ... while the budget lasts. If upload_and_place throws, the switch-off
// still goes out while the exception passes through.
#pragma once

#include "protocol/QZPostFunc.h"

namespace sl {

// The second argument of "EnableUploadDownload" (QZPostFunc's direction).
enum class SwitchKind { Upload = 0, Download = 1 };

// Whether a refused switch-on is followed by a switch-off all the same.
enum class OffRule {
    WhenOn,  // only after a switch-on that succeeded
    Always,  // also after a refused one
};

class TransferSwitch {
public:
    // Sends the switch-on at once; its code is on_code().
    TransferSwitch(QZPostFunc& session, SwitchKind kind, OffRule rule = OffRule::WhenOn);
    // Switches off unless off() did; never throws.
    ~TransferSwitch();
    TransferSwitch(const TransferSwitch&) = delete;
    TransferSwitch& operator=(const TransferSwitch&) = delete;

    // The code of the switch-on.
    int on_code() const noexcept { return onCode_; }
    // True when the switch-on succeeded.
    bool on() const noexcept { return onCode_ == 0; }

    // Switches off now (once: later calls return the same code), trying a
    // failed switch-off again within the budget. The code of the last
    // attempt; 0 when the rule sends no switch-off.
    int off();

private:
    QZPostFunc& session_;
    SwitchKind kind_;
    OffRule rule_;
    int onCode_;
    bool done_ = false;
    int offCode_ = 0;
};

}  // namespace sl
