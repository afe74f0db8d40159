// The UDP waits at their default lengths, against controllers that answer
// late: a search collects for its whole 1.5 s window and a command waits its
// whole 3 s, also while a host's interval timer keeps interrupting the
// waiting thread with a signal or stray datagrams keep coming. And a split
// search's receive closes the radio's sockets on every path.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <tuple>
#include <thread>
#include <vector>

#include "discovery/QZUdpFunc.h"
#include "protocol/LogWriter.h"
#include "protocol/Tunables.h"
#include "screenlink.h"
#include "support/udp_rig.h"

namespace {

using namespace std::chrono_literals;
using emu::UdpScript;

std::atomic<int> g_signals{0};

void on_signal(int) { g_signals.fetch_add(1); }

// A host's 20 ms interval timer, aimed at one thread (the one that waits):
// SIGUSR1 with a handler that does nothing, installed with SA_RESTART as
// hosts do (a poll is interrupted all the same).
class Interrupter {
public:
    explicit Interrupter(pthread_t target) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = on_signal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &saved_);
        g_signals = 0;
        pacer_ = std::thread([this, target] {
            std::unique_lock<std::mutex> lock(m_);
            while (!cv_.wait_for(lock, 20ms, [this] { return stop_; }))
                pthread_kill(target, SIGUSR1);
        });
    }
    ~Interrupter() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        pacer_.join();
        sigaction(SIGUSR1, &saved_, nullptr);
    }
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;

private:
    struct sigaction saved_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread pacer_;
};

class UdpWaits : public ::testing::Test {
protected:
    void SetUp() override { saved_ = sl::tunables(); }
    void TearDown() override { sl::tunables() = saved_; }
    sl::Tunables saved_;
};

struct Late {
    std::chrono::milliseconds delay;
    bool interrupted;
    int expected;  // controllers found, or the command's result
};

TEST_F(UdpWaits, ASearchCollectsForItsWholeWindow) {
    const auto cards = sltest::make_cards(1);
    SLTEST_NETWORK(net, sltest::rig_options(cards));
    auto emulator = sltest::start_cards(*net, cards);
    // The window is 1.5 s. The late reply that misses it comes last, so
    // that it cannot fall into the window of another row.
    const std::vector<Late> rows = {{500ms, false, 1}, {800ms, true, 1}, {3000ms, false, 0}};
    for (const Late& row : rows) {
        SCOPED_TRACE(std::to_string(row.delay.count()) + " ms" + (row.interrupted ? ", interrupted" : ""));
        emulator->clear_scripts();
        emulator->script("", "SearchController", UdpScript::delayed(row.delay));
        int signals = 0;
        const auto found = net->in_host([&] {
            std::vector<ControllerData> out(64);
            int count = -1;
            int rc = -99;
            {
                std::unique_ptr<Interrupter> timer;
                if (row.interrupted) timer.reset(new Interrupter(pthread_self()));
                rc = search_card(out.data(), &count);
            }
            signals = g_signals.load();
            return rc == 0 ? count : -100 + rc;
        });
        EXPECT_EQ(row.expected, found);
        if (row.interrupted) {
            EXPECT_GT(signals, 10);
        }
    }
}

TEST_F(UdpWaits, ACommandWaitsItsWholeTimeout) {
    const auto cards = sltest::make_cards(1);
    SLTEST_NETWORK(net, sltest::rig_options(cards));
    auto emulator = sltest::start_cards(*net, cards);
    const std::vector<Late> rows = {{1000ms, false, 0}, {1000ms, true, 0}, {5000ms, false, 256}};
    for (const Late& row : rows) {
        SCOPED_TRACE(std::to_string(row.delay.count()) + " ms" + (row.interrupted ? ", interrupted" : ""));
        emulator->clear_scripts();
        emulator->script("", "querywifistatus", UdpScript::delayed(row.delay));
        int signals = 0;
        const int rc = net->in_host([&] {
            QZUdpFunc udp(10001, 3);
            udp.pid = cards[0].pid;
            udp.barcode = cards[0].barcode;
            FieldMap status;
            int result = -99;
            {
                std::unique_ptr<Interrupter> timer;
                if (row.interrupted) timer.reset(new Interrupter(pthread_self()));
                result = udp.QueryWifiStatus(status);
            }
            signals = g_signals.load();
            if (result == 0) {
                EXPECT_EQ("connected", status["wifistatus"]);
            }
            return result;
        });
        EXPECT_EQ(row.expected, rc);
        if (row.interrupted) {
            EXPECT_GT(signals, 10);
        }
    }
}

// A search that nobody answers ends at its deadline, over several runs:
// the one the header states (1.5 s), and one made of ten thousand rounds of
// 50 microseconds (0.5 s), which a wait per round would overrun by far.
// A search never ends before its window, however busy the machine. One that
// ends past it by more than 250 ms is tried again, up to three times: a
// machine busy enough to hold the process up that long (1.77 s for the
// 1.5 s window, seen under ASan on two cores shared with CPU hogs) does so
// now and then, while a search that overruns its deadline does so on every
// try.
TEST_F(UdpWaits, ASearchWithoutRepliesHoldsItsDeadline) {
    SLTEST_NETWORK(net, sltest::rig_options({}));
    struct Row {
        int timeout;
        long round_us;
        int runs;
    };
    for (const Row& row : {Row{3, 50000, 2}, Row{1000, 50, 3}}) {
        sl::tunables().udp_timeout = row.timeout;
        sl::tunables().udp_round_us = row.round_us;
        const auto window = std::chrono::microseconds(row.timeout * 10LL * row.round_us);
        for (int run = 0; run < row.runs; ++run) {
            SCOPED_TRACE(std::to_string(window.count()) + " us, run " + std::to_string(run));
            std::chrono::steady_clock::duration shortest = std::chrono::hours(1);
            for (int attempt = 0; attempt < 3 && shortest > window + 250ms; ++attempt) {
                std::chrono::steady_clock::duration took{};
                const int count = net->in_host([&] {
                    std::vector<ControllerData> out(4);
                    int n = -1;
                    const auto start = std::chrono::steady_clock::now();
                    const int rc = search_card(out.data(), &n);
                    took = std::chrono::steady_clock::now() - start;
                    return rc == 0 ? n : -100 + rc;
                });
                EXPECT_EQ(0, count);
                EXPECT_GE(took, window);  // it listens its whole window
                shortest = std::min(shortest, took);
            }
            EXPECT_LE(shortest, window + 250ms);
        }
    }
}

// Datagrams that answer nothing do not end a command's wait, nor lengthen
// it: a stream of them, kept up for as long as the command waits, still
// leaves it at its one deadline, with no answer and the code as it was.
TEST_F(UdpWaits, StrayDatagramsNeitherEndNorLengthenACommandsWait) {
    sl::tunables().udp_second_us = 300000;
    const auto cards = sltest::make_cards(1);
    SLTEST_NETWORK(net, sltest::rig_options(cards));
    auto emulator = sltest::start_cards(*net, cards);
    emulator->script("", "SetNetworkOption", UdpScript::silent());

    // The stream: another function's reply, to every socket on port 10000
    // of the library's side (where the older form waits), until the command
    // is done.
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    const std::string stray = sltest::search_reply({{"ip", cards[0].address}});
    auto stream = std::async(std::launch::async, [&] {
        while (!done) {
            if (sltest::broadcast_to_searches(*net, cards[0].address, {stray})) ++sent;
        }
    });
    auto command = std::async(std::launch::async, [&] {
        return net->in_host([&] {
            QZUdpFunc udp(10001, 1);
            udp.pid = cards[0].pid;
            udp.barcode = cards[0].barcode;
            udp.signaturecode = "kept";
            FieldMap record{{"ipmode", "dhcp"}};
            const int sentBefore = sent.load();
            const int rc = udp.SetNetworkOptionOld(record);
            return std::make_tuple(rc, udp.signaturecode, sent.load() - sentBefore);
        });
    });
    const bool ended = command.wait_for(30s) == std::future_status::ready;
    done = true;
    stream.get();
    ASSERT_TRUE(ended) << "the command still waits while stray datagrams come";
    const auto outcome = command.get();
    EXPECT_EQ(256, std::get<0>(outcome));
    EXPECT_EQ("kept", std::get<1>(outcome));
    EXPECT_GT(std::get<2>(outcome), 3) << "the stream hardly ran while the command waited";
}

// Open descriptors of this process.
int open_fds() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

TEST_F(UdpWaits, ASplitReceiveClosesTheSocketsOnEveryPath) {
    sl::tunables().udp_timeout = 1;  // nothing answers here: short rounds
    const auto cards = sltest::make_cards(1);
    SLTEST_NETWORK(net, sltest::rig_options(cards));
    net->in_host([&] {
        ControllerData out[4];
        int count = 7;
        struct Row {
            ControllerData* out;
            int* count;
            int rc;
        };
        for (const Row& row : {Row{nullptr, &count, -1}, Row{out, nullptr, -1}, Row{out, &count, 0}}) {
            void* radio = create_radio();
            const int before = open_fds();
            ASSERT_EQ(0, search_cardSend(radio));
            EXPECT_GT(open_fds(), before);
            EXPECT_EQ(row.rc, search_cardRecv(radio, row.out, row.count));
            EXPECT_EQ(before, open_fds());
            destroy_radio(radio);
        }
        EXPECT_EQ(0, count);
    });
}


// Standard output that nobody reads: a pipe whose reader has stopped, full,
// in place of the process's standard output while this lives (when ok()).
// finish() lets a reader take what is written from then on, waits until
// every line the library has queued is written, puts the real standard
// output back and returns what was written past the fill.
class StalledStdout {
public:
    StalledStdout() {
        std::fflush(stdout);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        read_ = ends[0];
        write_ = ends[1];
        ::fcntl(write_, F_SETPIPE_SZ, 4096);
        const int flags = ::fcntl(write_, F_GETFL);
        ::fcntl(write_, F_SETFL, flags | O_NONBLOCK);
        const std::string fill(4096, '.');
        while (::write(write_, fill.data(), fill.size()) > 0) {
        }
        ::fcntl(write_, F_SETFL, flags);
        saved_ = ::dup(STDOUT_FILENO);
        ok_ = saved_ >= 0 && ::dup2(write_, STDOUT_FILENO) == STDOUT_FILENO;
    }
    ~StalledStdout() { finish(); }
    StalledStdout(const StalledStdout&) = delete;
    StalledStdout& operator=(const StalledStdout&) = delete;

    bool ok() const { return ok_; }

    std::string finish() {
        if (read_ < 0) return taken_;
        std::thread reader([this] {
            char buffer[65536];
            ssize_t n = 0;
            while ((n = ::read(read_, buffer, sizeof buffer)) > 0) taken_.append(buffer, static_cast<std::size_t>(n));
        });
        const bool drained = sl::drain_log_lines(sltest::kIdle);
        if (ok_) ::dup2(saved_, STDOUT_FILENO);
        if (saved_ >= 0) ::close(saved_);
        ::close(write_);
        reader.join();
        ::close(read_);
        read_ = -1;
        EXPECT_TRUE(drained) << "the queued log lines were not written";
        taken_.erase(0, taken_.find_first_not_of('.'));
        return taken_;
    }

private:
    int read_ = -1;
    int write_ = -1;
    int saved_ = -1;
    bool ok_ = false;
    std::string taken_;
};

// The number of lines of `text` that hold `what`.
std::size_t lines_with(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

// A peer's junk while nobody reads standard output: a controller follows
// its search reply with 2,000 datagrams that are no replies, another puts
// 100 of them before its answer to a command. Neither the search nor the
// command waits for standard output: both end while it is still stalled,
// the search about its window past its start, with every controller found
// and the command answered. Each logs its junk in one line.
TEST_F(UdpWaits, APeersJunkWhileNobodyReadsStandardOutputHoldsUpNoCall) {
    const auto cards = sltest::make_cards(3);
    SLTEST_NETWORK(net, sltest::rig_options(cards));
    auto emulator = sltest::start_cards(*net, cards);
    sl::tunables().udp_round_us = 20000;  // a window of 0.6 s
    const auto window = std::chrono::microseconds(30 * sl::tunables().udp_round_us);
    const auto junk = [](std::size_t n, bool first) {
        return [n, first](const std::string&, const std::string& reply) {
            std::vector<std::string> datagrams;
            if (!first) datagrams.push_back(reply);
            for (std::size_t i = 0; i < n; ++i) datagrams.push_back("junk " + std::to_string(i));
            if (first) datagrams.push_back(reply);
            return datagrams;
        };
    };
    emulator->script(cards[2].barcode, "SearchController", UdpScript().sending(junk(2000, false)));
    emulator->script(cards[0].barcode, "setproperty", UdpScript().sending(junk(100, true)));

    struct Outcome {
        int search = -99;
        std::set<std::string> found;
        std::chrono::steady_clock::duration took{};
        int command = -99;
    } o;
    std::string logged;
    bool in_time = false;
    {
        StalledStdout stalled;
        ASSERT_TRUE(stalled.ok());
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        std::thread caller([&] {
            net->in_host([&] {
                std::vector<ControllerData> out(64);
                int count = 0;
                const auto start = std::chrono::steady_clock::now();
                o.search = search_card(out.data(), &count);
                o.took = std::chrono::steady_clock::now() - start;
                for (int i = 0; i < count; ++i) o.found.insert(out[i].barcode);
                o.command = set_web_user_id(cards[0].barcode.c_str(), cards[0].pid.c_str(), "user-1");
            });
            done.set_value();
        });
        in_time = finished.wait_for(sltest::kIdle) == std::future_status::ready;
        logged = stalled.finish();  // a call held up by the stall goes on from here
        caller.join();
    }
    ASSERT_TRUE(in_time) << "a call waited for standard output";
    EXPECT_EQ(0, o.search);
    EXPECT_EQ((std::set<std::string>{cards[0].barcode, cards[1].barcode, cards[2].barcode}), o.found);
    // Room for a busy machine: the library's bound is a read past its window.
    EXPECT_LT(o.took, window + 1s);
    EXPECT_EQ(0, o.command);
    // All the junk costs two lines.
    EXPECT_EQ(1u, lines_with(logged, " skipped, no replies to the search")) << logged;
    EXPECT_EQ(1u, lines_with(logged, "UDP setproperty: skipped 100 datagrams that answer nothing")) << logged;
    EXPECT_EQ(2u, lines_with(logged, "\n")) << logged;
    std::printf("%s", logged.c_str());
}

}  // namespace
