// The library's one calendar clock (seconds since the epoch, UTC): the
// build's file stamps and the clock correction read it. The system clock
// unless a test sets its own, so that time-dependent output can be checked
// without waiting for a given second.
#pragma once

#include <ctime>

namespace sl {

using CalendarClock = std::time_t (*)();
// Installs a clock; null sets the system clock back.
void set_calendar_clock(CalendarClock clock) noexcept;
std::time_t calendar_now() noexcept;

// The library's one monotonic clock, in nanoseconds from an unspecified
// start: the time base of a transfer's rate, which a step of the calendar
// must not move. std::chrono::steady_clock unless a test sets its own.
using MonotonicClock = long long (*)();
// Installs a clock; null sets the steady clock back.
void set_monotonic_clock(MonotonicClock clock) noexcept;
long long monotonic_ns() noexcept;

}  // namespace sl
