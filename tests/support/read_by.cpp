/*
 * Polls the descriptor against one deadline, recomputing the time left on each pass, then reads
 * once.
 */
#include "support/read_by.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace sltest {

ssize_t read_by(int fd, void* into, std::size_t size, std::chrono::steady_clock::time_point until) {
    for (;;) {
        // Truncated: under 1 ms left counts as none, and the wait ends.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // A poll timeout reports ETIMEDOUT, as a deadline already passed does.
        if (n == 0) break;
        const ssize_t got = ::read(fd, into, size);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
    errno = ETIMEDOUT;
    return -1;
}

}  // namespace sltest
