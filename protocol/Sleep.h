// The library's one sleep. Every wait that the library chooses itself (the
// pause before "Play", the pause between provisioning attempts, a download's
// poll, a capture's wait) goes through sl::sleep_for, never straight to the
// operating system, so that a test can see each wait and its length without
// spending it:
//
//     std::vector<long long> seen;                      // in the test
//     sl::set_sleep_hook([](std::chrono::milliseconds ms) { record(ms); });
//     ... call the exported function ...
//     sl::set_sleep_hook(nullptr);                      // real sleeps again
//
// The hook is process-wide and replaces the sleep entirely: with a hook set,
// sl::sleep_for returns as soon as the hook does. Waits for a peer's reply
// (poll, libcurl's limits) are not sleeps and do not come here.
#pragma once

#include <chrono>

namespace sl {

using SleepHook = void (*)(std::chrono::milliseconds);

// Installs the hook; null restores the real sleep.
void set_sleep_hook(SleepHook hook) noexcept;

// Sleeps for `ms` (nothing for zero or less), or hands the wait to the hook.
void sleep_for(std::chrono::milliseconds ms);

}  // namespace sl
