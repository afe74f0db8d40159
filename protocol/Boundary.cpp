#include "protocol/Boundary.h"

#include <cstdio>
#include <string>

namespace sl {

void report_exception(const char* where, const char* what) noexcept {
    try {
        std::string line = std::string(where ? where : "?") + ": failed: " + (what ? what : "") + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    } catch (...) {
    }
}

}  // namespace sl
