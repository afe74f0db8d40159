/*
 * Writes the log line that guard() makes of a caught exception.
 */
#include "protocol/Boundary.h"

#include <string>

#include "protocol/HttpClient.h"

namespace sl {

void report_exception(const char* where, const char* what) noexcept {
    // Anything thrown while building or writing the line is swallowed, so the noexcept promise
    // holds.
    try {
        log(std::string(where ? where : "?") + ": failed: " + (what ? what : ""));
    } catch (...) {
    }
}

}  // namespace sl
