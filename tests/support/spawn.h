// Starting another program from a test, with proof that it started.
//
// A child that a test starts is a copy of the test program until its exec.
// Under user-mode qemu that copy is a fork of the whole emulator, and a lock
// that another of its threads held at the fork stays locked in the copy: the
// child can sit before its exec for ever while the test waits on its pipe
// until ctest's limit. So every child is started here, with one more pipe
// whose write end is close-on-exec: the exec (or the child's death) closes
// it, and a child that has not got there within `exec_deadline` is killed
// and the start fails with a message that names it.
//
//     std::string why;
//     const pid_t pid = sltest::spawn_program({"ip", "netns", "identify"},
//                                             {{out_pipe[1], 1}}, &why);
//     ASSERT_GT(pid, 0) << why;
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace sltest {

// How long a child may take to reach its exec (qemu forks the whole
// emulator first; on a loaded machine that takes a moment, never seconds).
constexpr std::chrono::seconds kExecDeadline{10};

struct SpawnOptions {
    // (from, to): `from` is dup2'd onto `to` in the child.
    std::vector<std::pair<int, int>> redirects;
    std::chrono::milliseconds exec_deadline = kExecDeadline;
    // Only to show the deadline at work: the child waits this long before
    // its exec, as a child stuck in the emulator would.
    std::chrono::milliseconds delay_before_exec{0};
};

// Starts argv (argv[0] a path, or a name searched in $PATH). Returns the
// child's pid once it has reached its exec, or -1 with the reason in *why
// (no such program, or a child stuck before its exec, then killed and
// reaped).
//
// The parent never waits inside the start itself (posix_spawn would, until
// the exec, natively): the child is a plain copy made by the clone system
// call, which until its exec makes only raw system calls (dup2, execve),
// so no lock of the C library, a sanitizer or the emulator's guest is taken
// in it. The deadline is the parent's own wait.
pid_t spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options,
                    std::string* why);

inline pid_t spawn_program(const std::vector<std::string>& argv,
                           const std::vector<std::pair<int, int>>& redirects, std::string* why) {
    SpawnOptions options;
    options.redirects = redirects;
    return spawn_program(argv, options, why);
}

}  // namespace sltest
