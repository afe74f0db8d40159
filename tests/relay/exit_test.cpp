// A host that exits right after Stop_Server, with cards connected and
// listed: the stop returns only once every card's thread has ended, so the
// process's exit (its static destructors) never meets a relay thread still
// at work. Each run is a child process (this program again,
// "--relay-child PORT CARDS"): it starts the relay in the test network's
// host namespace, waits until the cards the test dials are all listed,
// stops the relay and exits at once through exit().
//
// A host whose standard output is a pipe nobody reads exits too, however
// many relay lines wait for that output: "--stalled-child PORT" runs the
// relay with a full, unread pipe as its standard output, bridges the test's
// traffic until the log queue overflows, stops the relay when told and
// exits; the exit waits for queued lines only as long as its bound.
#include "relay/relay_fixture.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "protocol/Tunables.h"
#include "relay/Relay.h"
#include "relay/card_farm.h"
#include "screenlink.h"

namespace {

using namespace sltest;

std::string g_self;
constexpr int kPort = 9500;
constexpr int kCards = 50;
// When the registry still went with the process's static objects and the
// stop did not wait, 19 runs in 20 of this kind ended in a crash at exit.
// Each child also checks that no card's thread is still at work when the
// stop returns (exit code 4): the registry now outlives every thread, so the
// exit alone no longer shows a stop that returns too early. Where each run
// is several times slower (sanitizers, qemu-arm) and its checks are the
// sanitizer's as much as the exit's, the build runs fewer (SL_EXIT_RUNS).
#ifdef SL_EXIT_RUNS
constexpr int kRuns = SL_EXIT_RUNS;
#else
constexpr int kRuns = 20;
#endif

int listed() {
    int count = 0;
    Get_CardList(nullptr, &count);
    return count;
}

int child_main(int port, int cards) {
    sl::tunables().relay_identify_delay_ms = 0;
    sl::tunables().relay_turn_ms = 10;  // ended card threads are joined sooner
    g_iWriteFile = 3;  // the relay's own lines stay quiet
    void* relay = Start_Native_Server(port);
    if (relay == nullptr) return 2;
    std::printf("listening\n");
    std::fflush(stdout);
    // As long as cards keep being listed, however slowly (qemu, sanitizers).
    if (!by_progress(listed, cards)) return 3;
    Stop_Server(relay);
    if (sl::relay_cards_running().load() != 0) std::exit(4);
    std::exit(0);
}

constexpr int kStalledPort = 9510;
constexpr const char* kStalledPid = "e5e5e5e5e5e5e5e5";

// Standard error: standard output is the pipe nobody reads.
void tell(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(2, text.data(), text.size());
}

int stalled_child(int port) {
    sl::tunables().relay_identify_delay_ms = 0;
    sl::tunables().log_queue_bytes = 16 << 10;  // overflows with a few hundred lines
    sl::tunables().log_exit_drain_ms = 500;
    g_iWriteFile = 0;  // every transfer logs a console line
    void* relay = Start_Native_Server(port);
    if (relay == nullptr) return 2;
    tell("listening");
    if (!eventually([] { return Get_Port_Pid(kStalledPid) > 0; }, std::chrono::seconds(120))) return 3;
    tell("channel " + std::to_string(Get_Port_Pid(kStalledPid)));
    std::string command;
    char c;
    while (::read(0, &c, 1) == 1 && c != '\n') command += c;
    Stop_Server(relay);
    tell("stopped");
    std::exit(0);
}

class Exit : public RelayNetworkTest {};

TEST_F(Exit, AHostWhoseStandardOutputNobodyReadsStillExits) {
    ChildProcess child(*net_, g_self, {"--stalled-child", std::to_string(kStalledPort)},
                       ChildProcess::Output::Stalled);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.console.wait_count("listening", 1, std::chrono::seconds(120)));
    auto card = make_card(*net_, kStalledPid, "SLstall");
    dial(*net_, *card, kStalledPort);
    int channel = -1;
    ASSERT_TRUE(child.console.wait([&](const std::vector<std::string>& lines) {
        for (const auto& l : lines)
            if (std::sscanf(l.c_str(), "channel %d", &channel) == 1) return true;
        return false;
    }, std::chrono::seconds(120)));
    card->link->go_silent();
    const std::uint64_t base = card->link->bytes_received();
    {
        // Every transfer logs two lines: far more than the queue holds.
        RawClient client(*net_, kRelayAddress, channel);
        const std::string block(64 << 10, 'x');
        for (int i = 0; i < 64; ++i) ASSERT_TRUE(client.send_all(block));
        ASSERT_TRUE(card->link->wait_received(base + 64 * block.size(), kDeadline));
    }
    child.say("stop");
    ASSERT_TRUE(child.console.wait_count("stopped", 1));
    // The exit waits for queued lines at most its bound (half a second).
    EXPECT_EQ(child.wait_exit(kDeadline), 0);
}

TEST_F(Exit, ExitingRightAfterStopServerWithCardsListedEndsCleanly) {
    ControllerFarm cards(*net_, "e000000000000050");
    CardFarm& farm = cards.farm;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ChildProcess child(*net_, g_self,
                           {"--relay-child", std::to_string(kPort), std::to_string(kCards)});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.console.wait_count("listening", 1, std::chrono::seconds(120)));
        net_->in_cards([&] { farm.dial(kCards, kRelayAddress, kPort); });
        const int status = child.wait_exit(std::chrono::seconds(180));
        ASSERT_EQ(status, 0) << "signal " << child.signal() << " (4: card threads still running)";
        ASSERT_TRUE(farm.wait_closed(kCards, kDeadline));
        farm.clear();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--relay-child")
        return child_main(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 3 && std::string(argv[1]) == "--stalled-child") return stalled_child(std::atoi(argv[2]));
    char resolved[PATH_MAX];
    g_self = ::realpath(argv[0], resolved) ? resolved : argv[0];
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
