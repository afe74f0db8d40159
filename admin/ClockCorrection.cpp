// Clock correction: sets a controller's clock to the host's time in UTC, or
// to a date-time text the caller gives. A refused correction is sent once
// more at once.
#include "screenlink.h"

#include <ctime>
#include <stdexcept>
#include <string>

#include "protocol/AdminFrame.h"
#include "protocol/Clock.h"

namespace {

// Controllers reached on this port take the plain login only.
constexpr unsigned short kPlainLoginPort = 5080;

sl::Login login_for(unsigned short port) {
    return port == kPlainLoginPort ? sl::Login::Plain : sl::Login::Hashed;
}

// The library's clock, in UTC, as "YYYY-MM-DD hh:mm:ss" (whatever the host's
// time zone).
std::string utc_clock_text() {
    const std::time_t now = sl::calendar_now();
    std::tm utc{};
    if (gmtime_r(&now, &utc) == nullptr) throw std::runtime_error("the clock cannot be read as UTC");
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    return text;
}

// One correction, and a second with the same text when the first is refused.
int correct(QZPostFunc& s, const std::string& datetime, const char* isutc) {
    const int first = s.SystemClockCorrect(datetime, isutc);
    return first == 0 ? 0 : s.SystemClockCorrect(datetime, isutc);
}

int correct_to_now(QZPostFunc& s) { return correct(s, utc_clock_text(), "yes"); }

}  // namespace

extern "C" {

int check_time(const char* ip, unsigned short port, const char* user, const char* password) {
    return sl::one_shot("check_time", {ip, port, user, password}, sl::Closing::A, correct_to_now,
                        login_for(port));
}

int check_time_dwhand(void* handle) {
    return sl::with_handle("check_time_dwhand", handle, correct_to_now);
}

int check_time_str(const char* ip, unsigned short port, const char* user, const char* password,
                   const char* datetime, int utc) {
    if (datetime == nullptr) return sl::kLocalFailure;
    return sl::one_shot("check_time_str", {ip, port, user, password}, sl::Closing::A,
                        [&](QZPostFunc& s) { return correct(s, datetime, utc == 0 ? "no" : "yes"); },
                        login_for(port));
}

}  // extern "C"
