// Writing a whole buffer to a file descriptor.
//
// write(2) may take fewer bytes than it was given, or be interrupted by a
// signal before it took any; both mean "go on", not failure, and so does a
// non-blocking descriptor without room (the loop waits for room). Every
// writer of the library's own files (the program and list files, the relay's
// log files, the log lines on standard output) goes through this one loop:
//
//     if (!sl::write_all(fd, bytes)) error = errno;  // a real write error
#pragma once

#include <string_view>

namespace sl {

// Writes all of `bytes` to `fd`, going on after short and interrupted
// writes and waiting for room where a write would block. False when a write
// fails (errno tells why) or takes nothing.
bool write_all(int fd, std::string_view bytes) noexcept;

}  // namespace sl
