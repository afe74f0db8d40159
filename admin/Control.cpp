// Control operations: restarts, screen and program locks, the PPP access
// point settings, and the pass-through of one serial command.
#include "screenlink.h"

#include <string>

#include "protocol/AdminFrame.h"
#include "protocol/BoundedCopy.h"

namespace {

// All four PPP fields go in one record, so one SetProperty changes them together.
FieldMap apn_record(const char* apn, const char* number, const char* user, const char* password) {
    FieldMap record;
    record["ppp_apn"] = apn;
    record["ppp_number"] = number;
    record["ppp_username"] = user;
    record["ppp_password"] = password;
    return record;
}

}  // namespace

extern "C" {

// The one-shot forms hand the address and account to sl::one_shot as one group; each _dwhand form
// hands the same call to sl::with_handle.
int restart_boot(const char* ip, unsigned short port, const char* user, const char* password) {
    return sl::one_shot("restart_boot", {ip, port, user, password}, sl::Closing::B,
                        [](QZPostFunc& s) { return s.RestartBoot(); });
}

int restart_boot_dwhand(void* handle) {
    return sl::with_handle("restart_boot_dwhand", handle,
                           [](QZPostFunc& s) { return s.RestartBoot(); });
}

int restart_app(const char* ip, unsigned short port, const char* user, const char* password) {
    return sl::one_shot("restart_app", {ip, port, user, password}, sl::Closing::B,
                        [](QZPostFunc& s) { return s.RestartApp(); });
}

int restart_app_dwhand(void* handle) {
    return sl::with_handle("restart_app_dwhand", handle,
                           [](QZPostFunc& s) { return s.RestartApp(); });
}

// lock goes to LockScreen unchanged; no value is refused here.
int lock_screen(const char* ip, unsigned short port, const char* user, const char* password,
                int lock) {
    return sl::one_shot("lock_screen", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return s.LockScreen(lock); });
}

int lock_screen_dwhand(void* handle, int lock) {
    return sl::with_handle("lock_screen_dwhand", handle,
                           [=](QZPostFunc& s) { return s.LockScreen(lock); });
}

// Unlike the other operations here, lock_program passes sl::Closing::A to one_shot. A null program
// name is refused before that.
int lock_program(const char* ip, unsigned short port, const char* user, const char* password,
                 int lock, const char* program) {
    if (program == nullptr) return sl::kLocalFailure;
    return sl::one_shot("lock_program", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) { return s.LockProgram(lock, program); });
}

// Handle form: the same null check, with lock and the program name passed to LockProgram
// unchanged.
int lock_program_dwhand(void* handle, int lock, const char* program) {
    if (program == nullptr) return sl::kLocalFailure;
    return sl::with_handle("lock_program_dwhand", handle,
                           [=](QZPostFunc& s) { return s.LockProgram(lock, program); });
}

// apnUser and apnPassword are the PPP account, separate from the controller login in user and
// password.
int set_apn(const char* ip, unsigned short port, const char* user, const char* password,
            const char* apn, const char* number, const char* apnUser, const char* apnPassword) {
    if (!sl::texts_given(apn, number, apnUser, apnPassword)) return sl::kLocalFailure;
    return sl::one_shot("set_apn", {ip, port, user, password}, sl::Closing::B, [=](QZPostFunc& s) {
        return s.SetProperty(apn_record(apn, number, apnUser, apnPassword));
    });
}

int set_apn_dwhand(void* handle, const char* apn, const char* number, const char* apnUser,
                   const char* apnPassword) {
    if (!sl::texts_given(apn, number, apnUser, apnPassword)) return sl::kLocalFailure;
    return sl::with_handle("set_apn_dwhand", handle, [=](QZPostFunc& s) {
        return s.SetProperty(apn_record(apn, number, apnUser, apnPassword));
    });
}

// Only a handle form exists. data and length are sent as given, with length as the datalength
// field.
int set_xser_cmd(void* handle, int command, const char* data, int length, char* dataOut,
                 int* commandOut, int* statusOut, int* lengthOut) {
    // All five pointers must be non-null; a null one returns kLocalFailure with nothing sent.
    if (!sl::given(data, dataOut, commandOut, statusOut, lengthOut)) return sl::kLocalFailure;
    return sl::with_handle("set_xser_cmd", handle, [&](QZPostFunc& s) -> int {
        FieldMap request;
        request["cmd"] = std::to_string(command);
        request["data"] = data;
        request["datalength"] = std::to_string(length);
        FieldMap reply;
        const int status = s.Xsercmd(request, reply);
        // A failed request returns its code and leaves every output untouched.
        if (status != 0) return status;

        // Read every number before writing anything: an answer that cannot be
        // read leaves the caller's variables and buffer as they were.
        int cmd = 0, cmdStatus = 0, answerLength = 0;
        // If any of the three numbers is missing or not numeric, the result is kLocalFailure, even
        // though the controller answered.
        if (!sl::reply_int(reply, "cmd", cmd) || !sl::reply_int(reply, "cmdstatus", cmdStatus) ||
            !sl::reply_int(reply, "datalength", answerLength))
            return sl::kLocalFailure;

        *commandOut = cmd;
        *statusOut = cmdStatus;
        *lengthOut = answerLength;
        // lengthOut is the length the controller reported in its reply, not a count measured from
        // the copied text.
        sl::copy_out(dataOut, SL_XSER_DATA_CAPACITY, sl::reply_text(reply, "data"));
        return 0;
    });
}

}  // extern "C"
