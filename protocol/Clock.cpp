/*
 * Keeps the test-installable clock hooks in atomics and falls back to std::time or
 * std::chrono::steady_clock while none is installed.
 */
#include "protocol/Clock.h"

#include <atomic>
#include <chrono>

namespace sl {

namespace {
// Atomic, so a test can install a clock while other threads read it; null stands for the default
// clock.
std::atomic<CalendarClock> g_calendarClock{nullptr};
std::atomic<MonotonicClock> g_monotonicClock{nullptr};
}  // namespace

void set_calendar_clock(CalendarClock clock) noexcept { g_calendarClock.store(clock); }

std::time_t calendar_now() noexcept {
    const CalendarClock clock = g_calendarClock.load();
    return clock != nullptr ? clock() : std::time(nullptr);
}

void set_monotonic_clock(MonotonicClock clock) noexcept { g_monotonicClock.store(clock); }

long long monotonic_ns() noexcept {
    const MonotonicClock clock = g_monotonicClock.load();
    if (clock != nullptr) return clock();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace sl
