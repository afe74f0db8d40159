#include "protocol/Clock.h"

#include <atomic>

namespace sl {

namespace {
std::atomic<CalendarClock> g_calendarClock{nullptr};
}  // namespace

void set_calendar_clock(CalendarClock clock) noexcept { g_calendarClock.store(clock); }

std::time_t calendar_now() noexcept {
    const CalendarClock clock = g_calendarClock.load();
    return clock != nullptr ? clock() : std::time(nullptr);
}

}  // namespace sl
