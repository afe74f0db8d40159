/*
 * Sends each wait to the atomic process-wide hook, or else to the thread's real sleep.
 */
#include "protocol/Sleep.h"

#include <atomic>
#include <thread>

namespace sl {

namespace {
std::atomic<SleepHook> g_sleepHook{nullptr};
}  // namespace

void set_sleep_hook(SleepHook hook) noexcept { g_sleepHook.store(hook); }

void sleep_for(std::chrono::milliseconds ms) {
    // Read once per call: a hook changed meanwhile applies from the next wait on.
    const SleepHook hook = g_sleepHook.load();
    if (hook != nullptr) {
        hook(ms);
        return;
    }
    if (ms.count() > 0) std::this_thread::sleep_for(ms);
}

}  // namespace sl
