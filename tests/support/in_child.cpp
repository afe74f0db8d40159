#include "support/in_child.h"

#include "support/read_by.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The library's own switch to lines written by the thread that logs them.
// Weak: a program linked to the shared library has none (the programs that
// run cases in children link the static form).
namespace sl {
void write_lines_on_calling_threads() noexcept __attribute__((weak));
}  // namespace sl

// The coverage counters' writer, there only when the program is built for
// coverage (a mutation run's baseline links it): a child ends by _exit,
// which writes no counts, so the child writes its own first. Otherwise the
// lines a case runs in its child would count as run by no case.
extern "C" void __gcov_dump(void) __attribute__((weak));

namespace sltest {
namespace {

// Failed checks of the running test so far.
int failures() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return 0;
    const ::testing::TestResult* result = info->result();
    int n = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        if (result->GetTestPartResult(i).failed()) ++n;
    return n;
}

}  // namespace

std::string in_child(const std::function<void()>& body, std::chrono::seconds deadline) {
    // The child holds the pipe's write end until it ends, however it ends:
    // its end is the pipe's end of file.
    int fds[2];
    if (::pipe(fds) != 0) return std::string("no pipe: ") + std::strerror(errno);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::string("no child process: ") + std::strerror(errno);
    }
    if (pid == 0) {
        ::close(fds[0]);
        // No log writer thread in the child (see in_child.h).
        if (sl::write_lines_on_calling_threads != nullptr) sl::write_lines_on_calling_threads();
        const int before = failures();
        body();
        const bool failed = failures() > before;
        std::fflush(nullptr);
        if (__gcov_dump != nullptr) __gcov_dump();
        ::_exit(failed ? 1 : 0);
    }
    ::close(fds[1]);
    // The child writes nothing: the first read is its end, or the deadline.
    char byte;
    const bool ended = read_by(fds[0], &byte, 1, std::chrono::steady_clock::now() + deadline) >= 0;
    ::close(fds[0]);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended) return "no end within " + std::to_string(deadline.count()) + " s";
    if (WIFSIGNALED(status)) return std::string("crashed: ") + ::strsignal(WTERMSIG(status));
    if (!WIFEXITED(status)) return "ended abnormally";
    if (WEXITSTATUS(status) == 1) return "a check failed";
    return WEXITSTATUS(status) == 0 ? "" : "exited with " + std::to_string(WEXITSTATUS(status));
}

}  // namespace sltest
