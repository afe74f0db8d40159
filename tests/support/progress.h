#pragma once

// Waits that fail on a stalled run, not on a slow machine.
//
// A test that waits for many events (200 cards listed, replies read, chunks
// placed) must not fail because the machine it runs on is busy: the whole
// may take many times what it takes on a quiet machine. So such a wait is
// bounded by progress, as curl's --speed-time bounds a transfer: it fails
// only when the thing it watches has not moved for `idle`, however long the
// whole has taken. A fault that stops the work stops the count, and the
// wait fails `idle` after the last step; a slow machine only makes the wait
// longer. (The test program's own time limit, from tests/CMakeLists.txt,
// still ends a run that moves forever without arriving.)
//
//   // 200 cards dial at once; fail if no card is listed for kIdle.
//   auto listed = sltest::by_progress([] { return card_list().size(); }, 200);
//   ASSERT_TRUE(listed) << listed.last << " of 200 listed";
//
// Where a test checks a time bound of the library itself (a cancel within
// its poll, a search within its deadline), this is the wrong tool: measure
// that bound against the library's own clock, with a margin for a busy
// machine, and say so beside the check.

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace sltest {

// How long a watched count may stand still before a progress wait fails:
// long enough for a loaded machine (or qemu, or a sanitizer build) to take
// its next step, short enough that a stalled run fails well inside the
// test program's time limit.
constexpr std::chrono::milliseconds kIdle{30000};

// What a check of a time bound of the library itself adds to that bound:
// the most a loaded machine (or qemu, or a sanitizer build) may hold back
// the threads that end the wait. The bound itself is the library's (its
// tunables, its poll), on the clock the library measures it with
// (steady_clock); the margin stays well below what the fault it guards
// against would take (a cancel never seen, a wait that runs to its end).
constexpr std::chrono::milliseconds kBusyMargin{3000};

// The result of a progress wait: whether it arrived, and the last value
// seen (for the failure message).
template <class Value>
struct Waited {
    bool reached = false;
    Value last{};
    explicit operator bool() const { return reached; }
};

// Waits until done() holds. `measure()` returns a value that changes while
// the work goes on (a count, a byte total, a pair of them); the wait fails
// once that value has not changed for `idle`. Checks are spaced by a poll
// on nothing (a few milliseconds), so the wait costs no CPU.
template <class Done, class Measure>
auto while_moving(Done done, Measure measure, std::chrono::milliseconds idle = kIdle)
    -> Waited<decltype(measure())> {
    using clock = std::chrono::steady_clock;
    Waited<decltype(measure())> out;
    out.last = measure();
    auto moved = clock::now();
    for (;;) {
        if (done()) {
            out.reached = true;
            out.last = measure();
            return out;
        }
        auto now_value = measure();
        const auto now = clock::now();
        if (!(now_value == out.last)) {
            out.last = std::move(now_value);
            moved = now;
        } else if (now - moved >= idle) {
            return out;
        }
        ::poll(nullptr, 0, 5);
    }
}

// Waits until count() reaches `target` (at least), failing when the count
// has not changed for `idle`.
template <class Count>
auto by_progress(Count count, std::int64_t target, std::chrono::milliseconds idle = kIdle)
    -> Waited<std::int64_t> {
    auto value = [&] { return static_cast<std::int64_t>(count()); };
    return while_moving([&] { return value() >= target; }, value, idle);
}

// Waits until an emulator's gate (emu::Gate) has held `n` requests, where
// the call on its way there makes other requests first (a login, the
// chunks of an upload, the steps before a placement): every request the
// controller (emu::Controller) logs is progress, and so is every arrival
// at the gate. Fails once neither has moved for `idle`; `last` is then the
// pair (arrivals, requests logged).
//
//   auto held = sltest::arrivals(*gate, 4, *controller);
//   ASSERT_TRUE(held) << held.last.first << " of 4 chunks held";
template <class Gate, class Controller>
auto arrivals(const Gate& gate, std::size_t n, const Controller& controller,
              std::chrono::milliseconds idle = kIdle) -> Waited<std::pair<std::size_t, std::size_t>> {
    return while_moving([&] { return gate.arrived() >= n; },
                        [&] { return std::make_pair(gate.arrived(), controller.request_count()); }, idle);
}

}  // namespace sltest
