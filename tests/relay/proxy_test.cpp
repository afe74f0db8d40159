// The relay in proxy mode. Start_Proxy reads "proxy.xml" from the current
// folder, writes its daily log file there and runs on the calling thread, so
// each run is a child process (this program again, "--proxy-child FOLDER")
// started from inside the test network's host namespace, in a working
// folder of its own; the test reads its console through a pipe and stops it
// through its standard input. Emulated server-mode cards dial it from the
// cards' namespace; a card that dials in again takes over its fixed port; a
// card whose answers break HTTP/1.x framing is ended.
//
// The child takes commands on its standard input, one a line: "hold TEXT"
// holds the next relay thread that logs a line containing TEXT (inside
// that log call) and prints "held"; "release" lets it go on; "stop" (or the
// end of the input) calls Stop_Server and prints "stopped" once it returned.
// So a test can stop a thread at a chosen point, act meanwhile, and let it
// go on: a stop while the accept loop holds a card, a card dialling in
// again while its old channel is still being closed. (A card that has been
// identified and keeps its place while a newcomer comes is held another
// way: the configuration it then reads is a pipe the test writes.)
#include "relay/relay_fixture.h"

#include <net/if.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "protocol/Tunables.h"

#include "protocol/LogWriter.h"
#include "relay/Relay.h"
#include "relay/card_farm.h"
#include "screenlink.h"

namespace {

using namespace sltest;

std::string g_self;

// ---- the child ------------------------------------------------------------

// The child runs only inside a test namespace: nothing but loopback and the
// test network's own interface.
bool child_is_contained() {
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) return false;
    bool contained = true;
    for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) {
        const std::string name = i->if_name;
        if (name != "lo" && name != TestNetwork::host_interface()) contained = false;
    }
    ::if_freenameindex(list);
    return contained;
}

// Holds the relay thread that logs a line containing the armed text until
// released (see above), and tells the parent so.
LineGate g_gate{[] { sl::post_stdout_line("held\n"); }};

void pass_gate(const std::string& line) { g_gate.pass(line); }

void stop_relay() {
    Stop_Server(nullptr);
    sl::post_stdout_line("stopped\n");
}

int child_main(const char* folder, long stopWaitMs, int maxCards, int sharePercent, long stallMs) {
    if (!child_is_contained()) {
        std::fprintf(stderr, "proxy child: not inside a test namespace\n");
        return 91;
    }
    if (::chdir(folder) != 0) return 90;
    if (stopWaitMs > 0) sl::tunables().relay_stop_wait_ms = stopWaitMs;
    if (maxCards > 0) sl::tunables().relay_max_cards = maxCards;
    if (sharePercent > 0) sl::tunables().relay_address_share_percent = sharePercent;
    if (stallMs >= 0) sl::tunables().relay_identify_stall_ms = stallMs;
    sl::set_relay_log_observer(pass_gate);
    std::thread([] {
        std::string command;
        char c;
        while (::read(0, &c, 1) > 0) {
            if (c != '\n') {
                command += c;
                continue;
            }
            if (command.compare(0, 5, "hold ") == 0)
                g_gate.arm(command.substr(5));
            else if (command == "release")
                g_gate.release();
            else
                stop_relay();
            command.clear();
        }
        g_gate.release();
        stop_relay();
    }).detach();
    const int result = Start_Proxy();
    // Stop_Server has returned once every channel has ended; what they
    // logged is written before the process ends.
    eventually([] { return sl::relay_cards_running().load() == 0; });
    sl::drain_log_lines(kDeadline);
    std::printf("proxy returned %d\n", result);
    std::fflush(stdout);
    ::_exit(result);
}

// ---- the parent's side ------------------------------------------------------

// The proxy relay in a child process, in `folder`.
// `stopWaitMs`, `maxCards` and `sharePercent` (0: the default) are the
// child's relay_stop_wait_ms, relay_max_cards and
// relay_address_share_percent, `stallMs` (-1: the default) its
// relay_identify_stall_ms.
class ProxyChild : public ChildProcess {
public:
    ProxyChild(TestNetwork& net, const std::string& folder, long stopWaitMs = 0, int maxCards = 0,
               int sharePercent = 0, long stallMs = -1)
        : ChildProcess(net, g_self,
                       {"--proxy-child", folder, std::to_string(stopWaitMs), std::to_string(maxCards),
                        std::to_string(sharePercent), std::to_string(stallMs)}) {}
    void stop() { say("stop"); }
};

std::string today() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool any_line(const std::vector<std::string>& lines, const std::regex& pattern) {
    for (const auto& l : lines)
        if (std::regex_match(l, pattern)) return true;
    return false;
}

class Proxy : public RelayNetworkTest {
protected:
    void SetUp() override {
        RelayNetworkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sl-proxy-XXXXXX";
        ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        boost::system::error_code ec;
        if (!folder_.empty()) boost::filesystem::remove_all(folder_, ec);
    }
    void write_config(const std::string& text) {
        std::ofstream(folder_ + "/proxy.xml") << text;
    }

    std::string folder_;
};


TEST_F(Proxy, TheLogGoesToTheConsoleTheDailyFileBothOrNowhere) {
    const std::regex consoleLine(R"(\d\d:\d\d:\d\d already read config!)");
    const std::regex fileLine(R"(\d\d:\d\d:\d\d:already read config!)");
    const struct {
        int log;
        bool console;
        bool file;
    } cases[] = {{0, true, false}, {1, false, true}, {2, true, true}, {3, false, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE("log " + std::to_string(k.log));
        boost::filesystem::remove(folder_ + "/" + today() + ".txt");
        // No "serverport": the relay reads its configuration and returns.
        write_config("<config><log>" + std::to_string(k.log) + "</log></config>");
        ProxyChild child(*net_, folder_);
        ASSERT_TRUE(child.started());
        ASSERT_EQ(child.wait_exit(), 0);
        const auto lines = child.console.lines();
        // The first line comes before the configuration was read.
        EXPECT_TRUE(any_line(lines, std::regex(R"(\d\d:\d\d:\d\d version 1.1 2019-10-31!)")));
        EXPECT_EQ(any_line(lines, consoleLine), k.console);
        const std::string day = folder_ + "/" + today() + ".txt";
        ASSERT_EQ(boost::filesystem::exists(day), k.file);
        if (k.file) {
            std::istringstream file(read_file(day));
            std::vector<std::string> fileLines;
            for (std::string l; std::getline(file, l);) fileLines.push_back(l);
            EXPECT_TRUE(any_line(fileLines, fileLine)) << read_file(day);
        }
    }

    // The day's file is never written through a symbolic link.
    const std::string target = folder_ + "/elsewhere";
    std::ofstream(target) << "untouched";
    boost::filesystem::remove(folder_ + "/" + today() + ".txt");
    boost::filesystem::create_symlink(target, folder_ + "/" + today() + ".txt");
    write_config("<config><log>1</log></config>");
    ProxyChild child(*net_, folder_);
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(read_file(target), "untouched");
}

TEST_F(Proxy, WithoutAReadableFileItLogsTheReasonAndReturns) {
    const struct {
        const char* name;
        const char* config;  // null: no file
    } cases[] = {{"no file", nullptr},
                 {"no card port", "<config><serverip>198.51.100.1</serverip></config>"},
                 {"a relay address refused", "<config><serverip>198.51.100.01</serverip></config>"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        boost::filesystem::remove(folder_ + "/proxy.xml");
        if (k.config) write_config(k.config);
        ProxyChild child(*net_, folder_);
        ASSERT_EQ(child.wait_exit(), 0);
        EXPECT_EQ(child.console.count("already read config!"), 1u);
        EXPECT_EQ(child.console.count("server is listening!"), 0u);
        if (!k.config) {
            EXPECT_EQ(child.console.count("proxy.xml: cannot open file"), 1u);
        }
        // A relay address is checked as a controller's: refused, logged,
        // and the one before (the default) kept.
        EXPECT_EQ(child.console.count("; the relay address stays \"127.0.0.1\""),
                  std::string(k.name) == "a relay address refused" ? 1u : 0u);
    }
}

TEST_F(Proxy, CardsAreMatchedToTheirFixedPortsOrDropped) {
    write_config(
        "<config><log>0</log><serverip>198.51.100.1</serverip><serverport> 9300 </serverport>"
        "<device>"
        "<card><barcode>SLP1</barcode><port>9301</port></card>"
        "<card><barcode> SLP2 </barcode><port>9302</port></card>"
        "<card><barcode>SLP3</barcode><port>9303</port></card>"
        "<card><barcode>SLP4</barcode><port>9301</port></card>"
        "</device></config>");
    ProxyChild child(*net_, folder_);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.console.wait_count("server is listening!", 1));

    // A configured card is moved to its fixed port and reached there.
    auto a = make_card(*net_, "aaaa1111", "SLP1");
    dial(*net_, *a, 9300);
    ASSERT_TRUE(child.console.wait_count("begin channel:9301", 1));
    EXPECT_EQ(child.console.count("match 9301ok!"), 1u);
    net_->in_host([&] {
        const unsigned long session = net_login(kRelayAddress, 9301, "mirel", "mirel", 0);
        EXPECT_NE(session, 0ul);
        if (session != 0) {
            EXPECT_EQ(net_logout(session), 0);
        }
    });

    // Not configured (its configured text has blanks around it), login
    // refused, and configured on a port another card's channel holds: each
    // card is closed.
    struct Dropped {
        const char* barcode;
        const char* refused;  // the remote function the card refuses, or null
        const char* line;
    } dropped[] = {
        {"SLP2", nullptr, "match fail!"},
        {"SLP3", "UserLogin", "card already disconnect,wait a minute."},
        {"SLP4", nullptr, "[channel] Socket bind error. "},
    };
    for (const auto& d : dropped) {
        SCOPED_TRACE(d.barcode);
        auto card = make_card(*net_, "bbbb2222", d.barcode);
        if (d.refused) card->controller->script(d.refused, emu::Script::error(4001, "refused"));
        const std::size_t before = child.console.count(d.line);
        dial(*net_, *card, 9300);
        ASSERT_TRUE(card->link->wait_closed(kDeadline));
        ASSERT_TRUE(child.console.wait_count(d.line, before + 1));
    }
    EXPECT_EQ(child.console.count("match fail!"), 2u);
    EXPECT_FALSE(a->link->closed());

    // The same card dials in again (its old connection may be dead without
    // the relay knowing): it replaces its earlier channel, whose connection
    // is closed, and is reached on its port.
    auto again = make_card(*net_, "aaaa1111", "SLP1");
    dial(*net_, *again, 9300);
    ASSERT_TRUE(a->link->wait_closed(kDeadline));
    ASSERT_TRUE(child.console.wait_count("begin channel:9301", 2));
    EXPECT_EQ(child.console.count("close channel:9301"), 1u);
    const std::size_t logins = again->controller->count("UserLogin");
    net_->in_host([&] {
        const unsigned long session = net_login(kRelayAddress, 9301, "mirel", "mirel", 0);
        EXPECT_NE(session, 0ul);
        if (session != 0) {
            EXPECT_EQ(net_logout(session), 0);
        }
    });
    EXPECT_EQ(again->controller->count("UserLogin"), logins + 1);

    // The stop ends the fixed channel (its card is closed) and Start_Proxy.
    child.stop();
    ASSERT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(child.console.count("close channel:9301"), 2u);
    EXPECT_EQ(child.console.count("proxy returned 0"), 1u);
    EXPECT_TRUE(again->link->wait_closed(kDeadline));
}

TEST_F(Proxy, ACardWhoseAnswersBreakHttpFramingIsEndedBeforeTheNextClientReadsAByteOfThem) {
    write_config(
        "<config><log>0</log><serverip>198.51.100.1</serverip><serverport>9300</serverport>"
        "<device><card><barcode>SLP1</barcode><port>9301</port></card></device></config>");
    ProxyChild child(*net_, folder_);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.console.wait_count("server is listening!", 1));
    std::size_t channels = 0;
    for (const Misframing& m : misframings()) {
        SCOPED_TRACE(m.name);
        auto card = make_card(*net_, "aaaa1111", "SLP1");
        dial(*net_, *card, 9300);
        ASSERT_TRUE(child.console.wait_count("begin channel:9301", ++channels));
        StreamEnd raw(card->link->take_over());  // the test plays the card from now on
        ASSERT_NO_FATAL_FAILURE(misframe(*net_, raw, 9301, m, child.console));
        ASSERT_TRUE(child.console.wait_count("close channel:9301", channels));
    }
    child.stop();
    EXPECT_EQ(child.wait_exit(), 0);
}

TEST_F(Proxy, ACardTakenWhileTheRelayStopsGetsNoThreadThatOutlivesTheStop) {
    write_config(
        "<config><log>0</log><serverport>9320</serverport>"
        "<device><card><barcode>SLQ1</barcode><port>9321</port></card></device></config>");
    ProxyChild child(*net_, folder_);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.console.wait_count("server is listening!", 1));
    // The accept loop has taken the card and is held before it starts the
    // card's thread; the relay stops meanwhile, and the stop returns.
    child.say("hold a card connecting");
    auto card = make_card(*net_, "cccc3333", "SLQ1");
    dial(*net_, *card, 9320);
    ASSERT_TRUE(child.console.wait_count("held", 1));
    child.stop();
    ASSERT_TRUE(child.console.wait_count("stopped", 1));
    child.say("release");
    // No thread is started for the card after the stop: it is closed.
    ASSERT_TRUE(card->link->wait_closed(kDeadline));
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(child.console.count("card match port."), 0u);
}

TEST_F(Proxy, ACardDiallingInAgainTwiceKeepsItsPortWhenItsOldChannelClosedLate) {
    write_config(
        "<config><log>0</log><serverport>9330</serverport>"
        "<device><card><barcode>SLR1</barcode><port>9331</port></card></device></config>");
    // A claim stops waiting for the old channel after 300 ms.
    ProxyChild child(*net_, folder_, 300);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.console.wait_count("server is listening!", 1));
    auto a = make_card(*net_, "aaaa4444", "SLR1");
    dial(*net_, *a, 9330);
    ASSERT_TRUE(child.console.wait_count("begin channel:9331", 1));

    // The card dials in again; its old channel closes its listener but is
    // held before it lets go of the barcode, past the claim's wait: the new
    // channel begins meanwhile.
    child.say("hold close channel:9331");
    auto b = make_card(*net_, "aaaa4444", "SLR1");
    dial(*net_, *b, 9330);
    ASSERT_TRUE(child.console.wait_count("held", 1));
    ASSERT_TRUE(child.console.wait_count("begin channel:9331", 2));
    ASSERT_TRUE(a->link->wait_closed(kDeadline));
    child.say("release");

    // And once more: the newest connection takes the port over again.
    auto c = make_card(*net_, "aaaa4444", "SLR1");
    dial(*net_, *c, 9330);
    ASSERT_TRUE(child.console.wait([](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                   return l.find("begin channel:9331") != std::string::npos ||
                          l.find("[channel] Socket bind error. ") != std::string::npos;
               }) >= 3;
    }));
    EXPECT_EQ(child.console.count("begin channel:9331"), 3u);
    EXPECT_EQ(child.console.count("[channel] Socket bind error. "), 0u);
    ASSERT_TRUE(b->link->wait_closed(kDeadline));
    const std::size_t logins = c->controller->count("UserLogin");
    net_->in_host([&] {
        const unsigned long session = net_login(kRelayAddress, 9331, "mirel", "mirel", 0);
        EXPECT_NE(session, 0ul);
        if (session != 0) {
            EXPECT_EQ(net_logout(session), 0);
        }
    });
    EXPECT_EQ(c->controller->count("UserLogin"), logins + 1);
    child.stop();
    EXPECT_EQ(child.wait_exit(), 0);
}

TEST_F(Proxy, ALocalProcessDiallingTheIdentificationsChannelGetsNothingAndTheCardIsMatched) {
    write_config(
        "<config><log>0</log><serverport>9350</serverport>"
        "<device><card><barcode>SLT1</barcode><port>9351</port></card></device></config>");
    ProxyChild child(*net_, folder_);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.console.wait_count("server is listening!", 1));
    // The card's identification waits for its property request's reply
    // while another local process dials the temporary loopback channel it
    // goes through, and waits for what comes.
    auto held = std::make_shared<emu::Gate>();
    auto card = make_card(*net_, "ffff6666", "SLT1");
    card->controller->script("GetProperty", emu::Script::held(held));
    dial(*net_, *card, 9350);
    ASSERT_TRUE(held->wait_arrived(1, kDeadline));
    // It is closed at once, without a byte (it never takes the place of the
    // identification's own connection, nor reads the card's answers).
    const LocalReader local = local_process_reads(*net_);
    ASSERT_TRUE(local.dialled);
    EXPECT_EQ(local.got, "");
    EXPECT_TRUE(local.ended);
    EXPECT_TRUE(child.console.wait_count("[channel] a connection other than the identification's own; closed.", 1));
    // The identification goes on undisturbed: the card is moved to its port.
    held->open();
    EXPECT_TRUE(child.console.wait_count("begin channel:9351", 1));
    EXPECT_EQ(child.console.count("match 9351ok!"), 1u);
    child.stop();
    EXPECT_EQ(child.wait_exit(), 0);
}

TEST_F(Proxy, ACardWhosePlaceWasTakenAfterItsPropertiesCameIsNotMatched) {
    write_config(
        "<config><log>0</log><serverport>9360</serverport><device>"
        "<card><barcode>SLU1</barcode><port>9361</port></card>"
        "<card><barcode>SLU2</barcode><port>9362</port></card>"
        "</device></config>");
    // Two slots, which one address may hold both; an identification has
    // stalled as soon as its card answered the login.
    ProxyChild child(*net_, folder_, 0, 2, 100, 0);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.console.wait_count("server is listening!", 1));
    // Two cards from one address answer their login and properties; their
    // logouts wait.
    auto held = std::make_shared<emu::Gate>();
    auto first = make_card(*net_, "aaaa7777", "SLU1");
    auto second = make_card(*net_, "bbbb7777", "SLU2");
    first->controller->script("UserLogout", emu::Script::held(held));
    second->controller->script("UserLogout", emu::Script::held(held));
    dial(*net_, *first, 9360);
    ASSERT_TRUE(held->wait_arrived(1, kDeadline));
    dial(*net_, *second, 9360);
    ASSERT_TRUE(held->wait_arrived(2, kDeadline));
    // A newcomer from another address takes the older one's place: that
    // card is closed, not moved to its port; the other one is.
    int newcomer = -1;
    net_->in_cards([&] { newcomer = dial_from(card_source(1), kRelayAddress, 9360); });
    ASSERT_GE(newcomer, 0);
    EXPECT_TRUE(child.console.wait_count("[card] every slot taken: the oldest stalled card from " + card_source(0) + " makes room", 1));
    EXPECT_TRUE(first->link->wait_closed(kDeadline));
    held->open();
    EXPECT_TRUE(child.console.wait_count("begin channel:9362", 1));
    EXPECT_EQ(child.console.count("match fail!"), 1u);
    EXPECT_EQ(child.console.count("match 9361ok!"), 0u);
    EXPECT_FALSE(second->link->closed());
    ::close(newcomer);
    child.stop();
    EXPECT_EQ(child.wait_exit(), 0);
}

TEST_F(Proxy, ACardThatAnsweredItsIdentificationKeepsItsPlaceWhenEverySlotIsTaken) {
    const std::string config =
        "<config><log>0</log><serverport>9340</serverport>"
        "<device><card><barcode>SLS1</barcode><port>9341</port></card></device></config>";
    write_config(config);
    // One card slot; the card's identification does not stall, however
    // long the machine takes to move it on.
    ProxyChild child(*net_, folder_, 0, 1, 0, 60000);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.console.wait_count("server is listening!", 1));
    // From now on the configuration is read through a pipe that the test
    // writes: the card's thread waits there with its identification done.
    const std::string path = folder_ + "/proxy.xml";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto card = make_card(*net_, "eeee5555", "SLS1");
    dial(*net_, *card, 9340);
    int fifo = -1;
    ASSERT_TRUE(eventually([&] { return (fifo = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    // A newcomer from another address finds no silent connection to take
    // the place of: it is refused.
    int newcomer = -1;
    net_->in_cards([&] { newcomer = dial_from(card_source(1), kRelayAddress, 9340); });
    ASSERT_GE(newcomer, 0);
    const bool refused = child.console.wait_count("[card] 1 cards already connected; card closed", 1);
    const bool written = ::write(fifo, config.data(), config.size()) == static_cast<ssize_t>(config.size());
    ::close(fifo);
    ::close(newcomer);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(written);
    // The card is moved to its port.
    EXPECT_TRUE(child.console.wait_count("begin channel:9341", 1));
    EXPECT_EQ(child.console.count("match 9341ok!"), 1u);
    EXPECT_EQ(child.console.count("match fail!"), 0u);
    child.stop();
    EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "--proxy-child")
        return child_main(argv[2], std::atol(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atol(argv[6]));
    char resolved[PATH_MAX];
    g_self = ::realpath(argv[0], resolved) ? resolved : argv[0];
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
