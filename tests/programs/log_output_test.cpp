// A host whose standard output nobody reads, or whose reader has gone: the
// library's calls still end within their own bounds and return their usual
// codes, a cancelled send still ends within its bound, and the host lives.
//
// Each case is a host process of its own: this program again, started as
// "--host CASE IP PORT [...]", with its standard output the pipe the case
// needs (full and never read, or with no reader left) and its standard
// error a pipe on which it reports each step in one line. A fresh process
// rather than a fork of this one: this program runs the controller
// emulator's threads, and a forked copy of a threaded program cannot start
// the library's log writer under ThreadSanitizer or qemu-arm.
#include "admin/admin_fixture.h"
#include "programs/build_fixture.h"
#include "support/netns.h"
#include "support/progress.h"
#include "support/read_by.h"
#include "support/spawn.h"

#include "protocol/LogWriter.h"
#include "protocol/Tunables.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string g_self;

constexpr int kCalls = 200;

// ---- The host process -------------------------------------------------------

// One line on standard error, the case's report; standard output is the
// pipe under test.
void report(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(2, text.data(), text.size());
}

int brightness(const std::string& ip, unsigned short port) {
    unsigned short value = 0;
    return get_screen_brightness(ip.c_str(), port, "mirel", "mirel", &value);
}

// kCalls one-shot calls, one line each: "call <i> <result>".
int host_calls(const std::string& ip, unsigned short port) {
    for (int i = 0; i < kCalls; ++i) report("call " + std::to_string(i) + " " + std::to_string(brightness(ip, port)));
    return 0;
}

// Builds a playlist of the picture, sends it as made and cancels it once
// its bytes are on their way: "status <result> <milliseconds from the
// cancel to the return>", or "never sent".
int host_cancel(const std::string& ip, unsigned short port, const std::string& picture,
                const std::string& work) {
    void* list = create_playlist(1920, 1080, 3);
    void* program = create_program("big", "#000000");
    if (add_program_in_playlist(list, program, 1, 10, "2024-01-01", "2024-12-31", "08:00:00", "20:00:00", 127) != 0)
        return 2;
    auto& root = static_cast<boost::property_tree::ptree*>(program)->get_child("program");
    sltest::add_child(sltest::add_child(root, "picturepanel", {{"zOrder", "0"}}), "picUnit",
                      {{"file", picture}, {"fileType", "png"}});
    if (make_program(list, work.c_str()) != 0) return 3;
    long long freeSize = 0, totalSize = 0;
    auto send = std::async(std::launch::async, [&] {
        return send_program(ip.c_str(), port, "mirel", "mirel", work.c_str(), list, 0, &freeSize,
                            &totalSize, 1, 1);
    });
    const auto sent = [&] {
        long long total = 0, bytes = 0;
        int rate = 0, remaining = 0, count = 0, done = 0;
        query_rate(list, &total, &bytes, &rate, &remaining, &count, &done);
        return bytes;
    };
    const auto ended = [&] { return send.wait_for(milliseconds(0)) == std::future_status::ready; };
    // The login and the steps before the chunk take what they take (a
    // sanitizer, qemu); nothing to measure but the wait itself.
    if (!sltest::while_moving([&] { return sent() > 0 || ended(); }, [] { return 0; }).reached || ended())
        report("never sent");
    const auto cancelled = Clock::now();
    cancel_send_program(list);
    const int status = send.get();
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - cancelled);
    report("status " + std::to_string(status) + " " + std::to_string(took.count()));
    delete_playlist(list);
    return 0;
}

// Whether the library's writer thread ("sl-log") has SIGPIPE pending; -1
// when it cannot be told (no such thread, or no such file).
int writer_has_sigpipe_pending() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int pending = -1;
    while (const dirent* task = ::readdir(tasks)) {
        const std::string dir = std::string("/proc/self/task/") + task->d_name;
        std::ifstream comm(dir + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "sl-log") continue;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.compare(0, 7, "SigPnd:") != 0) continue;
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            pending = (mask >> (SIGPIPE - 1)) & 1u ? 1 : 0;
        }
    }
    ::closedir(tasks);
    return pending;
}

// Standard output's reader has gone, and SIGPIPE does what it does by
// default (end the process): a few calls, "call <i> <result>" each, then
// "drained <0|1>" once their lines were written (or lost) and "pending
// <-1|0|1>" for a SIGPIPE left pending on the writer's thread.
int host_gone(const std::string& ip, unsigned short port) {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
    for (int i = 0; i < 3; ++i) report("call " + std::to_string(i) + " " + std::to_string(brightness(ip, port)));
    report(std::string("drained ") + (sl::drain_log_lines(sltest::kIdle) ? "1" : "0"));
    // Under a user-mode emulator the threads' signal state is the
    // emulator's, not the program's.
    report("pending " + std::to_string(sltest::test_launcher().empty() ? writer_has_sigpipe_pending() : 0));
    return 0;
}

int host_main(int argc, char** argv) {
    const std::string which = argv[2], ip = argv[3];
    const auto port = static_cast<unsigned short>(std::atoi(argv[4]));
    int rc = 1;
    if (which == "calls") rc = host_calls(ip, port);
    if (which == "cancel" && argc == 7) rc = host_cancel(ip, port, argv[5], argv[6]);
    if (which == "gone") rc = host_gone(ip, port);
    report("end");
    // Through exit(): its wait for the lines still queued has its bound.
    std::exit(rc);
}

// ---- The test's side --------------------------------------------------------

// A host process started as "--host ARGS...", its standard output a pipe
// that is full and never read (Stalled) or has no reader at all (Gone).
class Host {
public:
    enum class Output { Stalled, Gone };

    Host(const std::vector<std::string>& args, Output output) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) return;
        if (::pipe2(err, O_CLOEXEC) != 0) return;
        if (output == Output::Stalled) {
            const std::string filler(4096, 'f');
            while (::write(out[1], filler.data(), filler.size()) > 0) {
            }
            unread_ = out[0];
        } else {
            ::close(out[0]);
        }
        // The host's end blocks, as a host's standard output does.
        ::fcntl(out[1], F_SETFL, 0);
        std::vector<std::string> argv = sltest::test_launcher();
        argv.push_back(g_self);
        argv.push_back("--host");
        argv.insert(argv.end(), args.begin(), args.end());
        std::string why;
        pid_ = sltest::spawn_program(argv, {{out[1], 1}, {err[1], 2}}, &why);
        if (pid_ < 0) ADD_FAILURE() << why;
        ::close(out[1]);
        ::close(err[1]);
        report_ = err[0];
    }
    ~Host() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0) ::close(report_);
        if (unread_ >= 0) ::close(unread_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool started() const { return pid_ > 0; }

    // The host's next report line; false at its end, or when none came
    // for `idle`.
    bool next(std::string& line, milliseconds idle = sltest::kIdle) {
        for (;;) {
            const std::size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return true;
            }
            char buffer[4096];
            const ssize_t n = sltest::read_by(report_, buffer, sizeof buffer, Clock::now() + idle);
            if (n <= 0) {
                closed_ = n == 0;
                return false;
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Reads the reports (the lines before "end") until the host ends, and
    // how it ended: "exit 0" for a clean exit after its "end".
    std::string finish(std::vector<std::string>& lines) {
        std::string line, after;  // after: what came past "end" (a sanitizer's report)
        bool ended = false;
        while (next(line)) {
            if (line == "end") ended = true;
            else if (!ended) lines.push_back(line);
            else if (after.size() < 2000) after += "\n" + line;
        }
        // Its exit waits for queued lines at most log_exit_drain_ms: the
        // reports then close, however it ended.
        if (!closed_) return "no end within " + std::to_string(sltest::kIdle.count()) + " ms of its last report";
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return "not a child";
        reaped_ = true;
        if (!ended && WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status)) + " before its end";
        if (WIFSIGNALED(status)) return std::string("ended by ") + ::strsignal(WTERMSIG(status)) + after;
        return "exit " + std::to_string(WEXITSTATUS(status)) + after;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int report_ = -1;
    bool closed_ = false;  // the reports ended: the host is gone
    int unread_ = -1;      // Stalled: the read end nobody reads
    std::string pending_;
};

class LogOutput : public sltest::FrameTest {
protected:
    std::vector<std::string> host_args(const char* which) const {
        return {which, kIp, std::to_string(port())};
    }
};

// 200 one-shot calls with a standard output that nobody reads (full from
// the start): each ends and returns its usual 0, one after the other, and
// the host exits. Written on the calling thread, the first line blocked the
// first call for good.
TEST_F(LogOutput, OneShotCallsEndWhileNobodyReadsStandardOutput) {
    Host host(host_args("calls"), Host::Output::Stalled);
    ASSERT_TRUE(host.started());
    std::vector<std::string> lines;
    EXPECT_EQ("exit 0", host.finish(lines));
    ASSERT_EQ(static_cast<std::size_t>(kCalls), lines.size());
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ("call " + std::to_string(i) + " 0", lines[static_cast<std::size_t>(i)]);
    EXPECT_EQ(static_cast<std::size_t>(kCalls), controller->count("UserLogin")) << "every call reached the controller";
}

// A send whose picture's chunk is in flight (the controller reads 64 KiB a
// second), cancelled while nobody reads standard output: it ends with -10
// within the bound of a cancel, as with a reader.
TEST_F(LogOutput, ACancelledSendEndsWithinItsBoundWhileNobodyReadsStandardOutput) {
    sltest::ScratchFolder scratch{"sl-log-output"};
    const std::string picture = scratch.path + "/big.png";
    sltest::write_file(picture, std::string(1 << 20, 'p'));
    controller->set_upload_rate(65536);
    std::vector<std::string> args = host_args("cancel");
    args.push_back(picture);
    args.push_back(scratch.path + "/work/");
    Host host(args, Host::Output::Stalled);
    ASSERT_TRUE(host.started());
    std::vector<std::string> lines;
    const std::string ended = host.finish(lines);
    controller->clear_upload_rates();
    EXPECT_EQ("exit 0", ended);
    ASSERT_EQ(1u, lines.size()) << (lines.empty() ? "" : lines.front());
    int status = 0;
    long long took = 0;
    ASSERT_EQ(2, std::sscanf(lines[0].c_str(), "status %d %lld", &status, &took)) << lines[0];
    EXPECT_EQ(-10, status);
    // The bound of a cancel (the chunk looks at it once a second, then
    // what follows waits cancel_wait_ms at most), measured by the host on
    // the library's clock, plus a busy machine's margin.
    const milliseconds bound = std::chrono::seconds(1) + milliseconds(sl::Tunables().cancel_wait_ms) + sltest::kBusyMargin;
    EXPECT_LE(took, bound.count());
}

// Standard output's reader has gone and SIGPIPE has its default action
// (it ends the process): the calls return their usual 0, their lines are
// lost, the host lives on and exits, and no SIGPIPE stays pending on the
// library's writer.
TEST_F(LogOutput, AReaderGoneNeitherEndsTheHostNorChangesAResult) {
    Host host(host_args("gone"), Host::Output::Gone);
    ASSERT_TRUE(host.started());
    std::vector<std::string> lines;
    EXPECT_EQ("exit 0", host.finish(lines));
    EXPECT_EQ((std::vector<std::string>{"call 0 0", "call 1 0", "call 2 0", "drained 1", "pending 0"}), lines);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--host") return host_main(argc, argv);
    char resolved[PATH_MAX];
    g_self = ::realpath(argv[0], resolved) ? resolved : argv[0];
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
