// The library's one calendar clock (seconds since the epoch, UTC): the build's
// time base and file stamps, the transfer's progress report and the clock
// correction read it. The system clock unless a test sets its own, so that
// time-dependent output can be checked without waiting for a given second.
#pragma once

#include <ctime>

namespace sl {

using CalendarClock = std::time_t (*)();
// Installs a clock; null sets the system clock back.
void set_calendar_clock(CalendarClock clock) noexcept;
std::time_t calendar_now() noexcept;

}  // namespace sl
