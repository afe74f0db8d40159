#include "protocol/TransferSwitch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "protocol/Sleep.h"
#include "protocol/Tunables.h"

namespace sl {

// The calls of this process that use one switch of one controller.
struct TransferSwitch::Users {
    std::mutex m;
    std::condition_variable settled;  // a switch-off on its way has come back
    int count = 0;                    // calls between their switch-on and their end
    bool owed = false;                // a call ended while others used the switch
    bool offGoing = false;            // the last call's switch-off is on its way
};

namespace {

// "address:port" of a URL as written ("http://10.0.0.5:8080/;stok=ab/"
// gives "10.0.0.5:8080"); empty when the URL names none.
std::string address_in(const std::string& url) {
    std::string::size_type start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    const std::string::size_type end = url.find('/', start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::string controller_of(const QZPostFunc& session) {
    const std::string peer = session.http.PeerAddress();
    return peer.empty() ? address_in(session.url) : peer;
}

namespace {

// Every controller's counts, for the whole process. Made once and never
// freed: a host thread may still end a call while the process exits.
struct Registry {
    std::mutex m;
    std::map<std::pair<std::string, int>, std::shared_ptr<TransferSwitch::Users>> users;
};
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::shared_ptr<TransferSwitch::Users> users_of(const QZPostFunc& session, SwitchKind kind, bool make) {
    const std::string controller = controller_of(session);
    if (controller.empty()) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    const auto key = std::make_pair(controller, static_cast<int>(kind));
    auto it = r.users.find(key);
    if (it != r.users.end()) return it->second;
    if (!make) return nullptr;
    auto made = std::make_shared<TransferSwitch::Users>();
    r.users.emplace(key, made);
    return made;
}

// Sends the switch-off until it succeeds or the budget is spent. The time
// counted is the attempts' own plus the pauses' lengths, so that a test's
// sleep hook, which spends no time, sees the attempts a real sleep would.
// Once the call's transfer is cancelled (before or during the switch-off),
// what is left of the budget is the cancel's short wait at most.
int switch_off_within_budget(QZPostFunc& session, SwitchKind kind) {
    using std::chrono::milliseconds;
    using clock = std::chrono::steady_clock;
    const Tunables& t = tunables();
    milliseconds budget = std::min(milliseconds(t.switch_off_budget_ms), json_time_left(session.http));
    milliseconds pause(t.switch_off_retry_ms > 0 ? t.switch_off_retry_ms : 1);
    milliseconds spent(0);
    bool capped = false;
    const auto cap_if_cancelled = [&] {
        if (capped || !session.http.Cancelled()) return;
        capped = true;
        budget = std::min(budget, spent + milliseconds(t.cancel_wait_ms));
    };
    cap_if_cancelled();
    bool reopened = false;
    const int direction = static_cast<int>(kind);
    for (;;) {
        const clock::time_point started = clock::now();
        int code = 0;
        {
            JsonWaitBound bound(session.http, std::max(budget - spent, milliseconds(1)));
            code = session.EnableUploadDownload(0, direction);
            // A controller that no longer knows the session (it restarted,
            // or timed the session out) refuses the switch-off; it goes out
            // once more at once in a new session, as a placement's requests
            // do, and within the same budget.
            if (code != 0 && !reopened && session.LastRefused()) {
                reopened = true;
                bool again = false;
                if (session.Reopen(code, true, &again) == 0 && again)
                    code = session.EnableUploadDownload(0, direction);
            }
        }
        spent += std::chrono::ceil<milliseconds>(clock::now() - started);
        if (code == 0) return 0;
        cap_if_cancelled();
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
    : session_(session), kind_(kind), rule_(rule), users_(users_of(session, kind, true)) {
    // A cancelled transfer turns nothing on: it sends no switch-on, and
    // stops waiting for another call's switch-off when the cancel comes.
    const auto cancelled = [this] {
        if (!session_.http.Cancelled()) return false;
        onCode_ = kSwitchCancelled;
        onRefused_ = true;
        done_ = true;
        return true;
    };
    if (cancelled()) return;
    if (users_) {
        std::unique_lock<std::mutex> lock(users_->m);
        const auto settled = [this] { return !users_->offGoing; };
        if (session_.http.CancelSource() == nullptr) {
            users_->settled.wait(lock, settled);
        } else {
            // The cancel is a flag of its own: looked at every poll.
            const std::chrono::milliseconds poll(std::max(1L, tunables().cancel_poll_ms));
            while (!users_->settled.wait_for(lock, poll, settled))
                if (cancelled()) return;
        }
        ++users_->count;
    }
    try {
        onCode_ = session_.EnableUploadDownload(1, static_cast<int>(kind_));
        onRefused_ = onCode_ != 0 && session_.LastRefused();
    } catch (...) {
        // Not a user any more; a switch-off another call left to this one
        // still goes out.
        try {
            (void)leave(false);
        } catch (...) {
        }
        throw;
    }
    // A refused switch-on with nothing to switch off: the call stops using
    // the switch at once (and sends the switch-off only when it is the last
    // and another call ended meanwhile, leaving it the switch-off). One
    // whose answer was lost or unreadable may have turned the switch on: it
    // stays a user until off(), which switches off.
    if (rule_ == OffRule::WhenOn && !on() && onRefused_) offCode_ = leave(false);
}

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
    offCode_ = leave(on() || rule_ == OffRule::Always || !onRefused_);
    return offCode_;
}

int TransferSwitch::leave(bool ownOff) {
    done_ = true;
    if (!users_) return ownOff ? send_off() : 0;
    {
        std::lock_guard<std::mutex> lock(users_->m);
        --users_->count;
        if (users_->count > 0) {
            // The switch stays on for the others; the last of them sends
            // the switch-off this call would have sent.
            if (ownOff) users_->owed = true;
            return 0;
        }
        if (!ownOff && !users_->owed) return 0;
        users_->owed = false;
        users_->offGoing = true;
    }
    // Sent outside the lock, but no switch-on of this controller's switch
    // goes out before it has come back (they wait for offGoing to clear).
    struct Settle {
        Users& u;
        ~Settle() {
            {
                std::lock_guard<std::mutex> lock(u.m);
                u.offGoing = false;
            }
            u.settled.notify_all();
        }
    } settle{*users_};
    return send_off();
}

int TransferSwitch::send_off() { return switch_off_within_budget(session_, kind_); }

int TransferSwitch::users(const QZPostFunc& session, SwitchKind kind) {
    const std::shared_ptr<Users> u = users_of(session, kind, false);
    if (!u) return 0;
    std::lock_guard<std::mutex> lock(u->m);
    return u->count;
}

}  // namespace sl
