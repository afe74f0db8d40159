// Accounts and the identity check: changing and resetting the login
// password, and making sure the controller at an address is the one the host
// expects before it acts on it.
#include "screenlink.h"

#include <cctype>
#include <string>

#include "protocol/AdminFrame.h"

namespace {

// The mode that selects the plain login and the plain password change.
constexpr int kPlainMode = 2;

// The identity check's own results.
constexpr int kOtherPid = 100;
constexpr int kOtherType = 101;

int change(QZPostFunc& s, const char* newPassword, int mode) {
    FieldMap record{{"password1", newPassword}, {"password2", newPassword}};
    return mode == kPlainMode ? s.ChangePassword1(record) : s.ChangePassword(record);
}

// Upper case letter by letter under the process's locale: pids are compared
// without regard to case.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

int check_identity(QZPostFunc& s, const char* pid, unsigned short type) {
    FieldMap reply;
    const int code = s.GetProperty(FieldMap{{"controllertype", ""}, {"pid", ""}}, reply);
    // A controller that did not answer says nothing about its identity: its
    // code, not a mismatch of an empty pid.
    if (code != 0) return code;
    unsigned short reported = 0;
    const bool typeRead = sl::reply_ushort(reply, "controllertype", reported);
    if (upper(sl::reply_text(reply, "pid")) != upper(pid)) return kOtherPid;
    // A type that is not a number cannot be the one expected.
    if (!typeRead || reported != type) return kOtherType;
    return 0;
}

}  // namespace

extern "C" {

int change_password(const char* ip, unsigned short port, const char* user, const char* password,
                    const char* newPassword, int mode) {
    if (newPassword == nullptr) return sl::kLocalFailure;
    return sl::one_shot(
        "change_password", {ip, port, user, password}, sl::Closing::A,
        [=](QZPostFunc& s) { return change(s, newPassword, mode); },
        mode == kPlainMode ? sl::Login::Plain : sl::Login::Hashed);
}

int change_password_dwhand(void* handle, const char* newPassword, int mode) {
    if (newPassword == nullptr) return sl::kLocalFailure;
    return sl::with_handle("change_password_dwhand", handle,
                           [=](QZPostFunc& s) { return change(s, newPassword, mode); });
}

int reset_password(const char* ip, unsigned short port, const char* user, const char* password) {
    // The account that resets is the one that logged in.
    return sl::one_shot("reset_password", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) { return s.ResetPassword(user); });
}

int reset_password_dwhand(void* handle, const char* user) {
    if (user == nullptr) return sl::kLocalFailure;
    return sl::with_handle("reset_password_dwhand", handle,
                           [=](QZPostFunc& s) { return s.ResetPassword(user); });
}

int check_screen_info(const char* ip, unsigned short port, const char* user,
                      const char* password, const char* pid, unsigned short type) {
    if (pid == nullptr) return sl::kLocalFailure;
    return sl::one_shot("check_screen_info", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) { return check_identity(s, pid, type); });
}

int check_screen_info_dwhand(void* handle, const char* pid, unsigned short type) {
    if (pid == nullptr) return sl::kLocalFailure;
    return sl::with_handle("check_screen_info_dwhand", handle,
                           [=](QZPostFunc& s) { return check_identity(s, pid, type); });
}

}  // extern "C"
