// The UDP waits at their default lengths, against controllers that answer
// late: a search collects for its whole 1.5 s window and a command waits its
// whole 3 s, also while a host's interval timer keeps interrupting the
// waiting thread with a signal or stray datagrams keep coming. And a split
// search's receive closes the radio's sockets on every path.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <tuple>
#include <thread>
#include <vector>

#include "discovery/QZUdpFunc.h"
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

}  // namespace
