#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace sltest {

// Reads up to `size` bytes of `fd` once something is there or its writers
// have all gone, waiting no later than `until`. Returns what read(2) gave
// (0: end of file) or -1 with errno ETIMEDOUT when the deadline came first.
// Interrupted waits and reads are taken up again.
ssize_t read_by(int fd, void* into, std::size_t size, std::chrono::steady_clock::time_point until);

}  // namespace sltest
