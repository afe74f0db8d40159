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
// A switch-off refused because the controller no longer knows the session
// (it restarted, or timed the session out: a heartbeat is refused alike)
// logs in again once, as a placement does (QZPostFunc::Reopen), and goes
// out at once in the new session, all within the same budget: otherwise a
// lost session would leave the switch on, and the controller would take
// chunks without a login. The call's own result stays whatever failed
// first; the new session is the call's (a one-shot call logs it out, a
// handle keeps it).
//
// A transfer that can be cancelled (its session's client watches the
// cancel, sl::CancelWatch) sends no switch-on once cancelled, stops waiting
// for another call's switch-off when the cancel comes, and after it gives
// its switch-off, retries included, tunables().cancel_wait_ms at most.
//
// A switch is the controller's, not the call's: two calls of this process
// on one controller (two host threads, a handle and a one-shot, a program
// send beside a font install) use the same switch, and the first to end
// must not switch it off under the other. So the guard counts, per
// controller and per switch, the calls of this process between their
// switch-on and their end. A controller is the numeric address and port
// the session's connection reached (CHttpClient::PeerAddress), whatever
// spelling of the address the host wrote ("198.51.100.2", "3325256706",
// "198.51.100.02" and "[::ffff:198.51.100.2]" are one); a session that
// never connected counts under its URL's address as written. Every call
// still sends its own switch-on (a controller that restarted in between
// comes back with its switches off, and a call must not rely on another's
// switch-on having been accepted);
// the switch-off goes out only from the last call to end, in that call's
// session, when it or a call that ended before it would have sent one. A
// call that ends while others still use the switch sends nothing and off()
// returns 0 for it. A switch-on waits while the last call's switch-off is
// on its way, so that it never reaches the controller before that
// switch-off does. The count lives here only, under a lock of its own
// (host threads share it); no caller keeps any of it. A call alone on its
// controller sends exactly the requests it always did.
//
// Which refusal of the switch-on still gets a switch-off is the caller's
// rule (OffRule): most operations send none after a refusal (the controller
// said no: nothing was turned on), some send it in every case (a font list,
// an audio list, the downloads). A switch-on that failed without a readable
// refusal (a reset or a timeout before the reply, an HTTP error status, an
// unreadable reply) may have turned the switch on all the same: it always
// gets its switch-off. A call whose switch-on failed sends no chunk (it
// ends its uploads there).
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
// On the wire, the call alone: "EnableUploadDownload" {flag "1", type
// "upload"}, the placement's requests, "EnableUploadDownload" {flag "0",
// type "upload"} - and when that last one fails, the same again after
// 250 ms, 500 ms, 1 s ... while the budget lasts. If upload_and_place
// throws, the switch-off still goes out while the exception passes through.
// Two such calls A and B at once on one controller: A's switch-on, B's
// switch-on, both placements, A ends (nothing sent), B ends:
// "EnableUploadDownload" {flag "0", type "upload"}, in B's session.
#pragma once

#include <memory>
#include <string>

#include "protocol/QZPostFunc.h"

namespace sl {

// The second argument of "EnableUploadDownload" (QZPostFunc's direction).
enum class SwitchKind { Upload = 0, Download = 1 };

// on_code() of a switch whose call's transfer was cancelled before its
// switch-on went out: nothing was sent, nothing is to be switched off.
constexpr int kSwitchCancelled = -10;

// The controller of a session, as the switches count it (and as the
// uploads remember the temporary files they refused): the numeric address
// and port its connection reached ("198.51.100.2:8080"), so that every
// spelling of one controller's address ("198.51.100.2", "3325256706",
// "198.51.100.02", "[::ffff:198.51.100.2]") is one controller, and so is
// every spelling of the relay's address for one channel. A controller
// reached through the relay and the same one reached directly count apart:
// the relay's channel is a peer of its own, and no call asks a controller
// who it is. A session that never connected falls back to its URL's address
// and port as written.
std::string controller_of(const QZPostFunc& session);

// Whether a refused switch-on is followed by a switch-off all the same.
enum class OffRule {
    WhenOn,  // only after a switch-on that succeeded
    Always,  // also after a refused one
};

class TransferSwitch {
public:
    // Counts the call as a user of the switch (waiting first for a
    // switch-off on its way), then sends the switch-on; its code is
    // on_code() (kSwitchCancelled, nothing sent, for a cancelled transfer).
    TransferSwitch(QZPostFunc& session, SwitchKind kind, OffRule rule = OffRule::WhenOn);
    // Switches off unless off() did; never throws.
    ~TransferSwitch();
    TransferSwitch(const TransferSwitch&) = delete;
    TransferSwitch& operator=(const TransferSwitch&) = delete;

    // The code of the switch-on.
    int on_code() const noexcept { return onCode_; }
    // True when the switch-on succeeded.
    bool on() const noexcept { return onCode_ == 0; }

    // Ends the call's use of the switch (once: later calls return the same
    // code). The last call of this process on the controller switches off,
    // trying a failed switch-off again within the budget, and gets the code
    // of the last attempt; 0 when the rule sends no switch-off or other
    // calls still use the switch.
    int off();

    // The calls of this process that use the switch of `kind` on the
    // controller of `session` now (between their switch-on and their end).
    static int users(const QZPostFunc& session, SwitchKind kind);

    struct Users;  // one controller's count of one switch (TransferSwitch.cpp)

private:
    // Leaves the count; sends the switch-off when this call is the last and
    // one is owed (`ownOff`: this call itself would send one).
    int leave(bool ownOff);
    // "EnableUploadDownload" {flag "0"}, once more after the pause when it fails.
    int send_off();

    QZPostFunc& session_;
    SwitchKind kind_;
    OffRule rule_;
    std::shared_ptr<Users> users_;  // null: the session names no controller, nothing counted
    int onCode_ = -1;
    bool onRefused_ = false;  // the controller answered the switch-on with a refusal
    bool done_ = false;
    int offCode_ = 0;
};

}  // namespace sl
