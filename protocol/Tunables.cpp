/*
 * Supplies the built-in account's default and the one process-wide settings object.
 */
#include "protocol/Tunables.h"

#include <cstdlib>

namespace sl {

std::string default_builtin_account() {
    const char* env = std::getenv("SCREENLINK_ACCOUNT");
    if (env != nullptr && env[0] != '\0') return env;
    return "mirel";
}

Tunables& tunables() noexcept {
    // A function-local static, so it is built on first use and its construction is thread-safe.
    static Tunables settings;
    return settings;
}

}  // namespace sl
