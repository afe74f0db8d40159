// The one place of the library's timeouts, waits and built-in settings.
// The defaults are the controller protocol's own; tests shorten the waits
// through tunables() without changing any other behaviour.
#pragma once

namespace sl {

struct Tunables {
    // Each subsystem adds its own fields here, with the protocol's default.
};

// The process-wide settings. Not guarded: set them before any call runs.
Tunables& tunables() noexcept;

}  // namespace sl
