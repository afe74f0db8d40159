#include "support/spawn.h"

#include "support/read_by.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace sltest {
namespace {

// The program's path: argv0 itself when it names a folder, else the first
// executable of that name along $PATH.
std::string resolve(const std::string& argv0) {
    if (argv0.find('/') != std::string::npos) return argv0;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        const std::size_t colon = dirs.find(':', at);
        const std::string dir =
            dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + argv0;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    return std::string();
}

// The child's side, between the clone and the exec: raw system calls only.
// An exec that fails writes its errno to `started`.
[[noreturn]] void child(const char* path, char* const* args,
                        const std::vector<std::pair<int, int>>& redirects, long delay_ms,
                        int started) {
    if (delay_ms > 0) ::syscall(SYS_poll, nullptr, 0, static_cast<int>(delay_ms));
    for (const auto& r : redirects) {
        if (::syscall(SYS_dup2, r.first, r.second) < 0) ::syscall(SYS_exit_group, 126);
    }
    const long rc = ::syscall(SYS_execve, path, args, environ);
    const int error = rc < 0 ? errno : ENOEXEC;
    ::syscall(SYS_write, started, &error, sizeof error);
    ::syscall(SYS_exit_group, 127);
    for (;;) {
    }
}

}  // namespace

pid_t spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options,
                    std::string* why) {
    auto fail = [why](const std::string& reason) -> pid_t {
        if (why) *why = reason;
        return -1;
    };
    if (argv.empty()) return fail("nothing to start");
    std::string named;
    for (const auto& a : argv) named += (named.empty() ? "" : " ") + a;
    const std::string path = resolve(argv[0]);
    if (path.empty()) return fail(named + ": " + argv[0] + " not found");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Held by the child until its exec closes it.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0)
        return fail("no pipe for " + named + ": " + std::strerror(errno));
    // A copy of this process, as fork makes one, but without the fork
    // handlers of the C library and of whatever is linked in.
    const long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0)
        child(path.c_str(), args.data(), options.redirects, options.delay_before_exec.count(),
              started[1]);
    const int cloned = errno;
    ::close(started[1]);
    if (pid < 0) {
        ::close(started[0]);
        return fail("cannot start " + named + ": " + std::strerror(cloned));
    }

    const auto until = std::chrono::steady_clock::now() + options.exec_deadline;
    int error = 0;
    const ssize_t got = read_by(started[0], &error, sizeof error, until);
    ::close(started[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail("cannot run " + named + ": " + std::strerror(error));
    }
    // End of file: exec'd (or died before, its status tells).
    const bool execed = got >= 0;
    if (!execed) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
        }
        const long ms = static_cast<long>(options.exec_deadline.count());
        return fail("child `" + named + "` did not reach its exec within " + std::to_string(ms / 1000) +
                    "." + std::to_string(ms % 1000 / 100) + " s (killed)");
    }
    return static_cast<pid_t>(pid);
}

}  // namespace sltest
