// The call frame of every operation that talks to one controller on the
// host's behalf: playback control, bulletins, dynamic areas and all of screen
// administration.
//
// An operation comes in two forms that share its steps:
//   * the one-shot form (ip, port, user, password, ...) opens a session of
//     its own, logs in, runs the steps, logs out and drops the session;
//   * the handle form (`name_dwhand`) runs the same steps in a session that
//     the host opened with net_login and keeps open.
// An operation is written once, as a callable that runs its steps on a
// session and returns the status; one_shot() and with_handle() put it into
// either form, behind the exported interface's exception boundary:
//
//     int restart_boot(const char* ip, unsigned short port, const char* user,
//                      const char* password) {
//         return sl::one_shot("restart_boot", {ip, port, user, password}, sl::Closing::B,
//                             [](QZPostFunc& s) { return s.RestartBoot(); });
//     }
//     int restart_boot_dwhand(void* handle) {
//         return sl::with_handle("restart_boot_dwhand", handle,
//                                [](QZPostFunc& s) { return s.RestartBoot(); });
//     }
//
// A step callable takes either `QZPostFunc&` or `QZPostFunc&, sl::Frame&`;
// the second form learns which form it runs in. A one-shot call logs out of
// the session it opened on every way out once its login succeeded: after
// its steps, after a failed step and when a step throws.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "protocol/Boundary.h"
#include "protocol/JsonParse.h"
#include "protocol/QZPostFunc.h"
#include "protocol/Session.h"

namespace sl {

// When a one-shot call sends its logout.
enum class Closing {
    A,  // only after a successful login, once the steps have run
    B,  // also after a failed login (then to the base URL, no step before it)
};

// Which login a one-shot call sends.
enum class Login {
    Hashed,  // the SHA-1 challenge response (the usual one)
    Plain,   // the verification code followed by the password as given
};

// The leading arguments of a one-shot form.
struct Target {
    const char* ip;
    unsigned short port;
    const char* user;
    const char* password;
};

// What a step callable may learn of the call it runs in.
struct Frame {
    bool handle_form = false;  // true in a _dwhand call (no login, no logout)
};

// The status of a failed call that never reached the controller: a null
// pointer argument, an ended handle, or an exception inside the library.
constexpr int kLocalFailure = -1;

// The base URL "http://" + host + ":" + port + "/" of the controller at the
// address text `ip`: the port as unsigned decimal digits, the host as
// sl::url_host gives it (the text as given; an IPv6 address in brackets).
// False for a text that is no address (protocol/Address.h), with a log
// line naming `where` and the reason: nothing is to be sent then.
bool base_url(const char* where, const char* ip, unsigned short port, std::string& url);

// {"username": user, "password": password}, both as given.
FieldMap login_record(const char* user, const char* password);

// A handle as the exported interface passes it (void* or unsigned long),
// as the number that names it.
inline unsigned long handle_value(unsigned long handle) noexcept { return handle; }
inline unsigned long handle_value(void* handle) noexcept {
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(handle));
}

// Logs out and forgets the outcome: the closing logout's code never reaches
// the caller, and nothing it throws may replace the operation's status. A
// logout of a session that failed is sent once more after
// tunables().logout_retry_ms, so that a lost reply or a proxy's page does
// not leave the session open on the controller; at once when the call's
// transfer was cancelled (both then wait tunables().cancel_wait_ms at most).
void closing_logout(QZPostFunc& session) noexcept;

// True when none of the texts is null (sl::given, for texts only).
template <class... Texts>
bool texts_given(Texts... texts) noexcept {
    static_assert((std::is_convertible_v<Texts, const char*> && ...), "texts only");
    return given(texts...);
}

namespace detail {

template <class Op>
int run_steps(Op& op, QZPostFunc& session, Frame& frame) {
    if constexpr (std::is_invocable_r_v<int, Op&, QZPostFunc&, Frame&>) {
        return op(session, frame);
    } else {
        static_assert(std::is_invocable_r_v<int, Op&, QZPostFunc&>,
                      "a step callable takes (QZPostFunc&) or (QZPostFunc&, sl::Frame&) and returns int");
        return op(session);
    }
}

template <class Op>
int one_shot_body(const char* where, const Target& t, Closing closing, Login login, Op& op) {
    if (!texts_given(t.ip, t.user, t.password)) return kLocalFailure;
    std::string base;
    if (!base_url(where, t.ip, t.port, base)) return kLocalFailure;  // nothing sent, no logout

    QZPostFunc session;   // destroyed on every way out; sends nothing
    session.InitHttp(base);  // keeps the base URL as the session URL
    const FieldMap record = login_record(t.user, t.password);
    int status = login == Login::Plain ? session.UserLogin1(record) : session.UserLogin(record);

    if (status != 0) {
        // A refused login runs no step and writes no output.
        if (closing == Closing::B) closing_logout(session);
        return status;
    }

    Frame frame;
    try {
        status = run_steps(op, session, frame);
    } catch (...) {
        // Leave no session open on the controller behind a failure of ours.
        closing_logout(session);
        throw;
    }
    closing_logout(session);
    return status;
}

}  // namespace detail

// The one-shot form: a session of its own for this one call.
template <class Op>
int one_shot(const char* where, Target target, Closing closing, Op&& op,
             Login login = Login::Hashed) noexcept {
    return guard(where, kLocalFailure,
                 [&]() -> int { return detail::one_shot_body(where, target, closing, login, op); });
}

// The handle form: the same steps in the session of a net_login handle, with
// no login and no logout; the session stays open and logged in. The call
// holds the handle (HandleLease) for its whole run: a call on the same
// handle from another thread waits until it ends.
template <class Handle, class Op>
int with_handle(const char* where, Handle handle, Op&& op) noexcept {
    static_assert(std::is_same_v<Handle, void*> || std::is_same_v<Handle, unsigned long>,
                  "a session handle crosses the interface as void* or unsigned long");
    return guard(where, kLocalFailure, [&]() -> int {
        HandleLease lease(handle_value(handle));
        QZPostFunc* session = lease.session();
        if (session == nullptr) return kLocalFailure;
        Frame frame;
        frame.handle_form = true;
        return detail::run_steps(op, *session, frame);
    });
}

// The codes of a fixed sequence of steps. Every step is sent whatever the one
// before it returned (an unlock must still go out after a refused stop), and
// the caller hears of the first failure rather than only of the last step.
class StepCodes {
public:
    // Records one step's code and returns it.
    int add(int code) noexcept {
        if (first_failure_ == 0) first_failure_ = code;
        last_ = code;
        return code;
    }
    // The first non-zero code, or 0 when every step succeeded.
    int first_failure() const noexcept { return first_failure_; }
    // The code of the step recorded last.
    int last() const noexcept { return last_; }

private:
    int first_failure_ = 0;
    int last_ = 0;
};

// ---- Numbers and words read from a reply ----------------------------------
// A reply value is a text. A number is the whole text read as decimal: an
// optional sign and at least one digit, nothing else, within the output's
// range; a size (a byte count) is never negative. Each reader returns
// false, and leaves `out` alone, for a missing, empty or unreadable value.

bool text_to_int(const std::string& text, int& out) noexcept;
bool text_to_ushort(const std::string& text, unsigned short& out) noexcept;
bool text_to_size(const std::string& text, long long& out) noexcept;

bool reply_int(const FieldMap& reply, const std::string& key, int& out) noexcept;
bool reply_ushort(const FieldMap& reply, const std::string& key, unsigned short& out) noexcept;
bool reply_size(const FieldMap& reply, const std::string& key, long long& out) noexcept;

// A setting word ("on", "lock", "dhcp", ...) as the number tstring2int gives
// it; -1 when the reply lacks the word.
int reply_word(const FieldMap& reply, const std::string& key);

// The text of a reply value, or the empty text when the reply lacks it.
std::string reply_text(const FieldMap& reply, const std::string& key);

// The controller's shortest and longest wait in seconds ("minwaittime",
// "maxwaittime"), written through the caller's pointers (a null one is
// skipped). Both or neither: when either is not a decimal number nothing is
// written and -1 is returned, since a guessed wait is worse than none; else 0.
int write_wait_times(const FieldMap& reply, int* minWait, int* maxWait) noexcept;

}  // namespace sl
