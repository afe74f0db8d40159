// The relay in native mode, over real TCP inside a test network: emulated
// server-mode cards dial the relay's card port from the cards' namespace; the
// relay, its identification sessions and the clients live in the host
// namespace. Covers identification and the registry lookups, cards that fail
// their identification (refused, or throwing) or stay silent (closed, their
// slots free), a client dialling a channel while its card is identified,
// another local process dialling the listener the identification goes through,
// the channel bridge (client replacement, bounded queues, card faults, a
// card's last bytes to a slow client, a card that leaves after its client, a
// burst of clients on one channel, a replaced client whose last segment is
// lost), the lifecycle's edge cases (a stop and an immediate start, 200 cards
// dialling at once), the card slots shared among source addresses (peers that
// dial again and again from one address, a flood of them from forty addresses
// while real cards arrive, a flood of peers that answer the login and stall
// while real cards arrive, a flood of silent peers one from each of as many
// addresses as there are free slots while real cards arrive, one address's
// share under a small cap, a newcomer taking the place of the oldest silent
// connection of the address holding the most when every slot is taken, of one
// that answered only once it has stalled, where that evens the holdings out or
// the place is past its grace (both, for a newcomer from an address that
// failed lately), and shutting down nothing else when that one's channel has
// already closed; none while the threads of replaced ones reach twice the cap;
// one whose place was taken before its channel opened closed at once; refused
// dials summed up a line a second), the card cap, a failed thread start, a
// card cut off with bytes in flight, a stalled standard output, an oversized
// identification reply, a clean stop, and a program upload through the relay.
// Waits for many events (cards listed, peers closed, threads ended) fail only
// once nothing has moved for a while.
#include "relay/relay_fixture.h"
#include "support/log_capture.h"

#include <boost/filesystem.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstring>
#include <future>
#include <map>

#include "protocol/HttpClient.h"
#include "protocol/LogWriter.h"
#include "protocol/Sleep.h"
#include "protocol/Tunables.h"
#include "relay/Relay.h"
#include "relay/card_farm.h"
#include "screenlink.h"

namespace {

using namespace sltest;

LineLog g_log;

LineGate g_gate;

void observe(const std::string& line) {
    g_log.add(line);
    g_gate.pass(line);
}

std::vector<long long> g_waits;
void record_wait(std::chrono::milliseconds ms) { g_waits.push_back(ms.count()); }

std::vector<ControllerData> card_list() {
    std::vector<ControllerData> records(SL_RELAY_MAX_CARDS);
    int count = -1;
    Get_CardList(reinterpret_cast<unsigned char*>(records.data()), &count);
    records.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
    return records;
}

// Cards the relay closed for the refusals whose lines hold `reason`: a line
// stands for one ("...; card closed") or sums several up ("...; 812 cards
// closed").
long refused_cards(const std::string& reason) {
    long cards = 0;
    for (const auto& line : g_log.lines()) {
        if (line.find(reason) == std::string::npos) continue;
        const std::size_t at = line.rfind("; ");
        long n = 0;
        if (line.compare(at, std::string::npos, "; card closed") == 0)
            cards += 1;
        else if (std::sscanf(line.c_str() + at, "; %ld cards closed", &n) == 1)
            cards += n;
    }
    return cards;
}

// The ports the relay's identification sessions reached: the relay's own
// end of each client connection from loopback.
std::vector<int> identification_ports() {
    std::vector<int> ports;
    for (const auto& line : g_log.lines()) {
        int a = 0, b = 0, c = 0, d = 0, p = 0;
        if (std::sscanf(line.c_str(), "[channel] new client:%d.%d.%d.%d-%d", &a, &b, &c, &d, &p) == 5 &&
            a == 127)
            ports.push_back(p);
    }
    return ports;
}

// TCP send buffers of the host namespace (the relay's) capped at 64 KiB
// while it lives, for sockets made meanwhile.
class SmallSendBuffers {
public:
    explicit SmallSendBuffers(TestNetwork& net) : net_(net) {
        net_.in_host([&] {
            std::ifstream in(kFile);
            std::getline(in, saved_);
            std::ofstream(kFile) << "4096 16384 65536\n";
        });
    }
    ~SmallSendBuffers() {
        net_.in_host([&] { std::ofstream(kFile) << saved_ << "\n"; });
    }

private:
    static constexpr const char* kFile = "/proc/sys/net/ipv4/tcp_wmem";
    TestNetwork& net_;
    std::string saved_;
};

class Native : public RelayNetworkTest {
protected:
    static void SetUpTestSuite() {
        RelayNetworkTest::SetUpTestSuite();
        sl::set_relay_log_observer(observe);
        g_iWriteFile = 3;  // the observer sees every line; the console none
    }
    static void TearDownTestSuite() {
        sl::set_relay_log_observer(nullptr);
        g_iWriteFile = 0;
        RelayNetworkTest::TearDownTestSuite();
    }
    void SetUp() override {
        RelayNetworkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        saved_ = sl::tunables();
        sl::tunables().relay_bind_retry_ms = 1;
        sl::tunables().relay_identify_delay_ms = 0;
        g_log.clear();
    }
    void TearDown() override {
        g_gate.release();
        if (handle_ != nullptr) stop();
        sl::tunables() = saved_;
    }

    // Starts the relay on a free card port of the host namespace.
    void start() {
        for (int port = 9000; port < 9100 && handle_ == nullptr; ++port) {
            net_->in_host([&] { handle_ = Start_Native_Server(port); });
            if (handle_ != nullptr) port_ = port;
        }
        ASSERT_NE(handle_, nullptr);
    }
    // Stops it and waits for every channel to end and for the relay's
    // threads and sockets to be gone (the test's own clients are closed).
    // Each wait stops the check at its first miss: the next would only wait
    // out its own deadline behind it.
    void stop() {
        const std::size_t opened = g_log.count("card match port.");
        Stop_Server(handle_);
        handle_ = nullptr;
        if (!g_log.wait_count("close channel:0", opened)) {
            ADD_FAILURE() << "channels still open after the stop";
            return;
        }
        // Many threads and sockets may be ending (200 cards): each wait
        // fails once their count has not moved for a while.
        int threads = -1;
        if (!while_moving([&] { return (threads = relay_threads()) == 0; }, [&] { return threads; }, kDeadline)) {
            ADD_FAILURE() << threads << " relay threads left";
            return;
        }
        int sockets = -1;
        EXPECT_TRUE(while_moving(
            [&] {
                net_->in_host([&] { sockets = namespace_sockets(); });
                return sockets == 0;
            },
            [&] { return sockets; }, kDeadline))
            << sockets << " relay sockets left";
    }

    // Starts a card and has it dial the relay; waits until it is listed
    // (or, with listed false, until its identification is over).
    std::unique_ptr<Card> connect_card(const std::string& pid, const std::string& barcode) {
        auto card = make_card(*net_, pid, barcode);
        dial(*net_, *card, port_);
        return card;
    }
    int wait_listed(const std::string& pid) {
        int port = -1;
        eventually([&] { return (port = Get_Port_Pid(pid.c_str())) > 0; });
        return port;
    }
    // The channel ports of the cards connected now: the relay's listeners on
    // every address, but for its card port.
    std::vector<int> channel_ports() {
        std::vector<int> ports;
        net_->in_host([&] { ports = wildcard_listeners(); });
        ports.erase(std::remove(ports.begin(), ports.end(), port_), ports.end());
        return ports;
    }

    sl::Tunables saved_;
    void* handle_ = nullptr;
    int port_ = 0;
    int threads_ = 0;
    int descriptors_ = 0;
};


TEST_F(Native, CardsAreIdentifiedListedReachedAndRemoved) {
    start();
    auto a = make_card(*net_, "a0b1c2d3e4f5a0b1", "SL000101");
    a->controller->set_property("screenrotation", "90");
    sltest::capture_log();
    dial(*net_, *a, port_);
    auto b = connect_card("ffee0000aaaa5555", "SL000102");
    const int portA = wait_listed("a0b1c2d3e4f5a0b1");
    const int portB = wait_listed("ffee0000aaaa5555");
    // The identification's session logs its requests, never the relay's
    // account (which is also its password).
    ASSERT_TRUE(sl::drain_log_lines(kDeadline));
    const std::string console = sltest::captured_log();
    EXPECT_NE(console.find("UserLogin"), std::string::npos);
    EXPECT_EQ(console.find("mirel"), std::string::npos);
    ASSERT_GT(portA, 0);
    ASSERT_GT(portB, 0);
    EXPECT_NE(portA, portB);

    // The records, lowest channel port first; pid as the card sent it.
    const auto records = card_list();
    ASSERT_EQ(records.size(), 2u);
    const ControllerData& first = records[0];
    const ControllerData& recA = portA < portB ? records[0] : records[1];
    EXPECT_STREQ(recA.pid, "a0b1c2d3e4f5a0b1");
    EXPECT_STREQ(recA.barcode, "SL000101");
    EXPECT_EQ(static_cast<int>(recA.width), 1920);  // a copy: packed members are not aligned
    EXPECT_EQ(static_cast<int>(recA.screenrotation), 90);
    EXPECT_EQ(static_cast<int>(recA.authenticationswitch), 0);  // not asked for
    EXPECT_STREQ(recA.servermode, "");
    EXPECT_EQ(std::string(first.pid), portA < portB ? "a0b1c2d3e4f5a0b1" : "ffee0000aaaa5555");

    // The lookups: pid only, byte for byte.
    EXPECT_EQ(Get_Port_Barcode("SL000101"), -1);
    EXPECT_EQ(Get_Port_Barcode("a0b1c2d3e4f5a0b1"), portA);
    EXPECT_EQ(Get_Port_Pid("A0B1C2D3E4F5A0B1"), -1);
    EXPECT_EQ(Get_Port_Pid(nullptr), -1);
    EXPECT_EQ(Get_Port_Pid(""), -1);

    // A client reaches card A through its channel and logs in.
    net_->in_host([&] {
        const unsigned long session =
            net_login(kRelayAddress, static_cast<unsigned short>(portA), "mirel", "mirel", 0);
        ASSERT_NE(session, 0ul);
        EXPECT_EQ(net_logout(session), 0);
    });
    EXPECT_GE(a->controller->count("UserLogin"), 2u);  // the relay's and the client's
    EXPECT_EQ(b->controller->count("UserLogin"), 1u);

    // Card A leaves: its entry goes once its bridge has ended.
    a->link->close();
    ASSERT_TRUE(g_log.wait_count("close channel:0", 1));
    ASSERT_TRUE(eventually([&] { return Get_Port_Pid("a0b1c2d3e4f5a0b1") == -1; }));
    EXPECT_EQ(card_list().size(), 1u);
    EXPECT_EQ(Get_Port_Pid("ffee0000aaaa5555"), portB);

    // The relay stops: B's connection is closed, every channel ends, the
    // relay keeps no thread or descriptor.
    stop();
    ASSERT_TRUE(b->link->wait_closed(kDeadline));
    EXPECT_TRUE(card_list().empty());
    EXPECT_EQ(g_log.count("server close!"), 1u);
}

TEST_F(Native, TwoCardsWithOnePidFindTheLowerPort) {
    start();
    auto a = connect_card("0123456789abcdef", "SL1");
    auto b = connect_card("0123456789abcdef", "SL2");
    ASSERT_TRUE(eventually([] { return card_list().size() == 2; }));
    for (const auto& r : card_list()) EXPECT_STREQ(r.pid, "0123456789abcdef");
    const std::vector<int> ports = channel_ports();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(Get_Port_Pid("0123456789abcdef"), std::min(ports[0], ports[1]));
    a->link->close();
    b->link->close();
    ASSERT_TRUE(g_log.wait_count("close channel:0", 2));
    ASSERT_TRUE(eventually([] { return card_list().empty(); }));
    EXPECT_EQ(Get_Port_Pid("0123456789abcdef"), -1);
}

TEST_F(Native, ACardThatFailsItsIdentificationIsClosedAndNotListed) {
    struct Fault {
        const char* function;
        emu::Script script;
        int throws;  // identifications that throw once the properties came
    } faults[] = {
        {"UserLogin", emu::Script::error(4001, "login refused"), 0},
        {"GetProperty", emu::Script::error(5, "busy"), 0},
        // An exception (an allocation failing as the record is filled) is
        // a failure like any other: nothing is listed, not even an empty
        // record.
        {"GetProperty", emu::Script(), 1},
    };
    start();
    for (const auto& f : faults) {
        SCOPED_TRACE(std::string(f.function) + (f.throws > 0 ? " (throws)" : ""));
        // (Set before the log is cleared: the relay's threads see it once
        // they log.)
        sl::tunables().relay_identify_faults = f.throws;
        g_log.clear();
        auto card = make_card(*net_, "ccccdddd00001111", "SL9");
        card->controller->script(f.function, f.script);
        dial(*net_, *card, port_);
        // The identification always logs out, also after a refused login;
        // then the card is closed (a real one dials again), its slot free.
        ASSERT_TRUE(card->controller->wait_for_function("UserLogout", 1, kDeadline));
        ASSERT_TRUE(eventually([&] { return card->link->closed() || !card_list().empty(); }));
        ASSERT_TRUE(card_list().empty());
        ASSERT_TRUE(card->link->wait_closed(kDeadline));
        ASSERT_TRUE(g_log.wait_count("close channel:0", 1));
        EXPECT_EQ(g_log.count("[channel] card not identified; card closed."), 1u);
        EXPECT_EQ(sl::tunables().relay_identify_faults, 0);
        EXPECT_TRUE(eventually([] { return sl::relay_cards_running().load() == 0; }));
    }
}

// Connections that dial the relay's card port from the cards' namespace
// (from its address `source`, if given) and never answer; closed at
// destruction.
class SilentPeers {
public:
    SilentPeers(TestNetwork& net, int n, int port, const std::string& source = std::string()) {
        net.in_cards([&] {
            for (int i = 0; i < n; ++i) {
                const int fd = dial_from(source, kRelayAddress, port);
                if (fd < 0) break;
                fds_.push_back(fd);
            }
        });
    }
    ~SilentPeers() {
        for (int fd : fds_) ::close(fd);
    }
    std::size_t size() const { return fds_.size(); }
    // Waits until the relay has closed every one (what it sent them is read
    // and dropped); false once none has been closed for `idle` (hundreds
    // may take as long as a busy machine needs).
    bool wait_all_closed(milliseconds idle) {
        std::vector<bool> closed(fds_.size(), false);
        std::size_t left = fds_.size();
        auto end = std::chrono::steady_clock::now() + idle;
        std::vector<char> buf(4096);
        while (left > 0) {
            const auto wait = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            if (wait.count() <= 0) return false;
            std::vector<pollfd> fds;
            std::vector<std::size_t> which;
            for (std::size_t i = 0; i < fds_.size(); ++i)
                if (!closed[i]) {
                    fds.push_back({fds_[i], POLLIN, 0});
                    which.push_back(i);
                }
            if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) continue;
            for (std::size_t k = 0; k < fds.size(); ++k) {
                if (fds[k].revents == 0) continue;
                ssize_t r;
                while ((r = ::recv(fds[k].fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
                }
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                    closed[which[k]] = true;
                    --left;
                    end = std::chrono::steady_clock::now() + idle;
                }
            }
        }
        return true;
    }

    // Whether the i-th is still open now (what the relay sent it is read
    // and dropped).
    bool open(std::size_t i) {
        char buf[4096];
        ssize_t r;
        while ((r = ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // Waits until the relay has closed the i-th (what it sent is read and
    // dropped); false on timeout.
    bool wait_closed(std::size_t i, milliseconds timeout = kDeadline) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        for (;;) {
            ssize_t r;
            while ((r = ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            }
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return true;
            const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fds_[i], POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

private:
    std::vector<int> fds_;
};

// One silent peer from card_source(i) for each i of `from`, in that order,
// each with its channel open before the next dials.
std::vector<std::unique_ptr<SilentPeers>> silent_in_turn(TestNetwork& net, int port, std::initializer_list<int> from) {
    std::vector<std::unique_ptr<SilentPeers>> peers;
    for (int i : from) {
        const std::size_t opened = g_log.count("card match port.");
        peers.push_back(std::make_unique<SilentPeers>(net, 1, port, card_source(i)));
        if (!g_log.wait_count("card match port.", opened + 1)) ADD_FAILURE() << "no channel for " << card_source(i);
    }
    return peers;
}

TEST_F(Native, SilentConnectionsAreClosedAtTheIdentificationDeadlineAndFreeTheirSlots) {
    sl::tunables().relay_identify_timeout_ms = 2000;
    // The identification's own requests would wait far longer than the
    // test does: only the deadline can close a silent peer in time (as it
    // must close a peer that answers each request just within its limit).
    sl::tunables().json_connect_ms = 60000;
    sl::tunables().json_timeout_ms = 60000;
    start();
    // A card identified before them: its deadline passes before theirs, and
    // it stays listed on its channel, with nothing closed.
    auto early = connect_card("5111e47000000001", "SLearly");
    const int earlyPort = wait_listed("5111e47000000001");
    ASSERT_GT(earlyPort, 0);
    // More than the relay takes at once: those beyond the cap are closed at
    // once, the others when their identification runs out of time.
    SilentPeers silent(*net_, SL_RELAY_MAX_CARDS + 44, port_);
    ASSERT_EQ(silent.size(), static_cast<std::size_t>(SL_RELAY_MAX_CARDS + 44));
    ASSERT_TRUE(silent.wait_all_closed(kDeadline));
    EXPECT_EQ(Get_Port_Pid("5111e47000000001"), earlyPort);
    EXPECT_EQ(card_list().size(), 1u);
    EXPECT_GE(g_log.count("[channel] card not identified in time."), 1u);
    // Every slot is free again: a real card is listed.
    auto card = connect_card("5111e4700000cafe", "SLreal");
    EXPECT_GT(wait_listed("5111e4700000cafe"), 0);
}

// TCP counters of the calling thread's network namespace ("TcpExt" of
// /proc/thread-self/net/netstat), by name.
std::map<std::string, long long> tcp_counters() {
    std::map<std::string, long long> counters;
    std::ifstream in("/proc/thread-self/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.compare(0, 7, "TcpExt:") != 0) continue;
        std::istringstream n(names.substr(7)), v(values.substr(7));
        std::string name;
        long long value;
        while (n >> name && v >> value) counters[name] = value;
    }
    return counters;
}

TEST_F(Native, ABurstOfClientsOnOneChannelIsAcceptedWithoutASynRetry) {
    start();
    auto card = connect_card("b0b0b0b0b0b0b0b0", "SLburst");
    const int channel = wait_listed("b0b0b0b0b0b0b0b0");
    ASSERT_GT(channel, 0);
    card->link->go_silent();
    // The bridge is held on its first client's line while sixteen more dial
    // at once: they all wait in the channel's accept queue meanwhile. One
    // that finds the queue full has its handshake dropped (the kernel counts
    // an overflow) and dials again only after a second.
    g_gate.arm("[channel] new client:198.51.100.1-" + std::to_string(channel));
    RawClient first(*net_, kRelayAddress, channel);
    ASSERT_TRUE(g_gate.wait_held());
    struct Burst {
        std::vector<int> fds;
        ~Burst() {
            for (int fd : fds) ::close(fd);
        }
    } burst;
    std::map<std::string, long long> before, after;
    bool settled = false;
    net_->in_host([&] {
        before = tcp_counters();
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(channel));
        inet_pton(AF_INET, kRelayAddress, &addr.sin_addr);
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS)
                burst.fds.push_back(fd);
            else
                ::close(fd);
        }
        // Every handshake has ended in the queue, or some overflowed.
        settled = eventually([&] {
            return accept_queue(channel) >= 16 ||
                   tcp_counters()["ListenOverflows"] > before["ListenOverflows"];
        });
        after = tcp_counters();
    });
    g_gate.release();
    ASSERT_EQ(burst.fds.size(), 16u);
    ASSERT_TRUE(settled);
    ASSERT_EQ(after["ListenOverflows"] - before["ListenOverflows"], 0);
    ASSERT_EQ(after["ListenDrops"] - before["ListenDrops"], 0);
    // The bridge takes them all (the identification's client, the first and
    // the sixteen), the last one becoming current; no handshake was retried.
    ASSERT_TRUE(g_log.wait_count("<---> card:198.51.100.1-" + std::to_string(port_) + " ok.", 18));
    net_->in_host([&] { after = tcp_counters(); });
    EXPECT_EQ(after["TCPSynRetrans"] - before["TCPSynRetrans"], 0);
}

// An HTTP request as a client of the relay sends it.
std::string post(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: relay\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Reads one answer (with a Content-Length) from `client`: its body, or
// "<no answer>".
std::string answer_body(StreamEnd& client) {
    std::string head;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        const std::string byte = client.read_n(1);
        if (byte.empty() || head.size() > 16384) return "<no answer>";
        head += byte;
    }
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = lower.find("content-length:");
    if (at == std::string::npos) return "<no answer>";
    return client.read_n(std::stoul(head.substr(at + 15)));
}

// The controller's logged requests to `path`.
std::vector<emu::LoggedRequest> requests_to(emu::Controller& controller, const std::string& path) {
    std::vector<emu::LoggedRequest> found;
    for (const auto& r : controller.requests())
        if (r.path == path) found.push_back(r);
    return found;
}

TEST_F(Native, TheBridgeServesOneClientAtATimeWithoutLosingQueuedBytes) {
    start();
    auto card = connect_card("bbbb000011112222", "SL7");
    const int channel = wait_listed("bbbb000011112222");
    ASSERT_GT(channel, 0);
    // Far more than a queue holds, both ways: a request, and its answer.
    std::string bulk(1 << 20, '\0');
    for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>((i * 131) >> 3);
    card->controller->script_path("/bulk", emu::Script::raw(bulk));

    RawClient first(*net_, kRelayAddress, channel);
    ASSERT_TRUE(first.send_all(post("/first", "{}")));
    ASSERT_NE(answer_body(first), "<no answer>");

    // A second client replaces the first, which is closed.
    RawClient second(*net_, kRelayAddress, channel);
    ASSERT_TRUE(first.wait_closed());
    ASSERT_TRUE(g_log.wait_count("<---> card:198.51.100.1-" + std::to_string(port_) + " ok.", 3));
    EXPECT_EQ(identification_ports().size(), 1u);
    ASSERT_TRUE(second.send_all(post("/bulk", bulk)));
    EXPECT_TRUE(answer_body(second) == bulk);
    const auto bulks = requests_to(*card->controller, "/bulk");
    ASSERT_EQ(bulks.size(), 1u);
    EXPECT_TRUE(bulks[0].body == bulk);

    // A client that sends and then resets its connection, both before the
    // bridge has looked at it: what it sent still reaches the card (whose
    // answer nobody reads).
    g_gate.arm("[channel] new client:");
    RawClient abrupt(*net_, kRelayAddress, channel);
    ASSERT_TRUE(g_gate.wait_held());
    const std::string words = "sent just before a reset";
    const bool sent = abrupt.send_all(post("/abrupt", words));
    abrupt.reset();
    g_gate.release();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(eventually([&] { return requests_to(*card->controller, "/abrupt").size() == 1; }));
    EXPECT_EQ(requests_to(*card->controller, "/abrupt")[0].body, words);

    // What the card sends just before it leaves still reaches a client
    // that reads slowly (a 2 KiB receive window), which is then closed.
    // The relay's socket to the client buffers at most 64 KiB, so that
    // the bridge still holds bytes of its own when the card is gone. (The
    // client is served once it has its answer.)
    SmallSendBuffers small(*net_);
    RawClient slow(*net_, kRelayAddress, channel, 2048);
    ASSERT_TRUE(second.wait_closed());
    ASSERT_TRUE(slow.send_all(post("/slow", "")));
    ASSERT_NE(answer_body(slow), "<no answer>");
    // Its next request the card answers itself, as it leaves.
    card->link->go_silent();
    const std::uint64_t before = card->link->bytes_received();
    ASSERT_TRUE(slow.send_all(post("/last", "")));
    ASSERT_TRUE(card->link->wait_received(before + post("/last", "").size(), kDeadline));
    std::string body(1 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 11));
    const std::string last = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string got;
    std::thread reader([&] { got = slow.read_n(last.size() + 1); });
    card->link->send_unsolicited(last);
    card->link->close();
    reader.join();
    EXPECT_EQ(got.size(), last.size());
    EXPECT_TRUE(got == last);
    ASSERT_TRUE(slow.wait_closed());
    ASSERT_TRUE(g_log.wait_count("[channel] card is disconnect.", 1));
}

// The channel bridge against cards whose answers break HTTP/1.x framing
// (each played by the test through the card's own connection).
TEST_F(Native, ACardWhoseAnswersBreakHttpFramingIsEndedBeforeTheNextClientReadsAByteOfThem) {
    start();
    int i = 0;
    for (const Misframing& m : misframings()) {
        SCOPED_TRACE(m.name);
        const std::string pid = "c0c0c0c0c0c0c0c" + std::to_string(i++);
        auto card = connect_card(pid, "SLframe");
        const int channel = wait_listed(pid);
        ASSERT_GT(channel, 0);
        StreamEnd raw(card->link->take_over());  // the test plays the card from now on
        ASSERT_NO_FATAL_FAILURE(misframe(*net_, raw, channel, m, g_log));
        EXPECT_TRUE(eventually([&] { return Get_Port_Pid(pid.c_str()) == -1; }));
    }
}

// Drops, on the loopback of the relay's namespace, every TCP segment whose
// data begins with `head` (4 bytes): a segment lost again and again, its
// retransmissions too. Removed at destruction.
class LostSegments {
public:
    LostSegments(TestNetwork& net, const char head[4]) : net_(net) {
        std::string why;
        char match[16];
        std::snprintf(match, sizeof match, "0x%02x%02x%02x%02x", static_cast<unsigned char>(head[0]),
                      static_cast<unsigned char>(head[1]), static_cast<unsigned char>(head[2]),
                      static_cast<unsigned char>(head[3]));
        // Every segment goes out through class 1:10; the matching ones
        // through 1:20, whose token bucket is smaller than any of them, so
        // it drops them (with what the kernel offers everywhere: no drop
        // action needed). 52: the data of a segment with a 20-byte IPv4 head
        // and a 32-byte TCP head (with time stamps, as on loopback).
        ok_ = tc({"qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "10"}, &why_) &&
              tc({"class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate", "10gbit"}, &why_) &&
              tc({"class", "add", "dev", "lo", "parent", "1:", "classid", "1:20", "htb", "rate", "10gbit"}, &why_) &&
              tc({"qdisc", "add", "dev", "lo", "parent", "1:20", "handle", "20:", "tbf", "rate", "1mbit", "burst",
                  "64", "limit", "64"},
                 &why_) &&
              tc({"filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
                  "protocol", "6", "0xff", "match", "u32", match, "0xffffffff", "at", "52", "flowid", "1:20"},
                 &why_);
    }
    ~LostSegments() { tc({"qdisc", "del", "dev", "lo", "root"}, nullptr); }
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

private:
    bool tc(std::vector<std::string> args, std::string* why) {
        args.insert(args.begin(), {"tc", "-n", net_.host_namespace()});
        std::string err;
        const bool done = run_tool(args, nullptr, &err) == 0;
        if (!done && why != nullptr) *why = err;
        return done;
    }
    TestNetwork& net_;
    bool ok_ = false;
    std::string why_;
};

TEST_F(Native, AReplacedClientWhoseLastSegmentIsLostNeverHasTheNextClientsBytesReadAsItsRest) {
    start();
    auto card = connect_card("1a1a1a1a1a1a1a1a", "SLlost");
    const int channel = wait_listed("1a1a1a1a1a1a1a1a");
    ASSERT_GT(channel, 0);
    LostSegments lost(*net_, "LAST");
    ASSERT_TRUE(lost.ok()) << lost.why();
    const std::uint64_t base = card->link->bytes_received();
    // The first client's request comes in two segments; the second one,
    // its end, is lost (each time it is sent again) while a newer client
    // replaces it and sends its own request.
    const std::string end = "LAST" + std::string(600, 'z');
    const std::string whole = post("/first", std::string(1400, 'a') + end);
    const std::string part = whole.substr(0, whole.size() - end.size());
    RawClient first(*net_, kRelayAddress, channel);
    ASSERT_TRUE(first.send_all(part));
    ASSERT_TRUE(eventually([&] {
        int unacknowledged = -1;
        ::ioctl(first.fd(), SIOCOUTQ, &unacknowledged);
        return unacknowledged == 0;
    }));
    ASSERT_TRUE(first.send_all(end));
    RawClient second(*net_, kRelayAddress, channel);
    ASSERT_TRUE(second.send_all(post("/second", "{}")));
    // The card holds a request cut short: its connection is ended rather
    // than have it read the next client's request as the rest.
    const std::string cut = "[channel] card closed: a request reached it cut short.";
    ASSERT_TRUE(eventually(
        [&] { return g_log.count(cut) > 0 || card->link->bytes_received() > base + part.size(); }));
    EXPECT_EQ(g_log.count(cut), 1u);
    EXPECT_TRUE(card->link->wait_closed(kDeadline));
    EXPECT_EQ(card->link->bytes_received(), base + part.size());
    EXPECT_TRUE(requests_to(*card->controller, "/second").empty());
    // The next client is closed without an answer: it can tell.
    EXPECT_EQ(second.read_n(1), "");
    EXPECT_TRUE(second.closed());
}

TEST_F(Native, StartAndStopEdgeCases) {
    // Never started, and twice: only the first line each time.
    Stop_Server(nullptr);
    Stop_Server(nullptr);
    EXPECT_EQ(g_log.count("stop native server!"), 2u);
    EXPECT_EQ(g_log.count("server close!"), 0u);

    // Out of range.
    EXPECT_EQ(Start_Native_Server(-1), nullptr);
    EXPECT_EQ(Start_Native_Server(65536), nullptr);
    Stop_Server(nullptr);

    start();
    // A second relay while one runs is refused; the first is untouched.
    void* second = nullptr;
    net_->in_host([&] { second = Start_Native_Server(port_ + 1); });
    EXPECT_EQ(second, nullptr);

    // A port that stays in use: one bind and five retries 200 ms apart,
    // then NULL (the waits are seen, not spent).
    sl::tunables().relay_bind_retry_ms = saved_.relay_bind_retry_ms;
    stop();
    g_waits.clear();
    sl::set_sleep_hook(record_wait);
    g_log.clear();
    int busy = -1;
    int busyPort = 0;
    net_->in_host([&] {
        busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(busy, 1), 0);
        socklen_t len = sizeof addr;
        ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
        busyPort = ntohs(addr.sin_port);
        EXPECT_EQ(Start_Native_Server(busyPort), nullptr);
    });
    ::close(busy);
    sl::set_sleep_hook(nullptr);
    EXPECT_EQ(g_waits, std::vector<long long>(5, 200));
    EXPECT_EQ(g_log.count("[server] Socket bind error. "), 5u);
    EXPECT_EQ(g_log.count("exit native server!"), 1u);
    Stop_Server(nullptr);
    EXPECT_EQ(g_log.count("server close!"), 1u);

    // Quick start-stop cycles never hang or leak.
    threads_ = thread_count();
    descriptors_ = open_descriptors();
    for (int i = 0; i < 20; ++i) {
        void* h = nullptr;
        net_->in_host([&] { h = Start_Native_Server(9200); });
        ASSERT_NE(h, nullptr);
        Stop_Server(h);
    }
    ASSERT_TRUE(eventually([&] { return thread_count() <= threads_; }));
    ASSERT_TRUE(eventually([&] { return open_descriptors() <= descriptors_; }));
}

TEST_F(Native, ACardBeyondTheCapOrWithoutAThreadIsClosedAndTheRelayGoesOn) {
    sl::tunables().relay_max_cards = 1;
    start();
    auto a = connect_card("aaaa", "SLa");
    ASSERT_GT(wait_listed("aaaa"), 0);
    auto b = connect_card("bbbb", "SLb");
    ASSERT_TRUE(b->link->wait_closed(kDeadline));
    ASSERT_TRUE(g_log.wait_count("1 cards already connected; card closed", 1));

    a->link->close();
    ASSERT_TRUE(g_log.wait_count("close channel:0", 1));
    ASSERT_TRUE(eventually([] { return card_list().empty(); }));

    sl::tunables().relay_thread_start_faults = 1;
    auto c = connect_card("cccc", "SLc");
    ASSERT_TRUE(c->link->wait_closed(kDeadline));
    ASSERT_TRUE(g_log.wait_count("cannot start a thread for the card; card closed", 1));

    auto d = connect_card("dddd", "SLd");
    ASSERT_GT(wait_listed("dddd"), 0);
}

TEST_F(Native, AProgramSentThroughTheRelayTakesTheRelayUploadAndPlays) {
    start();
    auto card = connect_card("eeee000011112222", "SL5");
    const int channel = wait_listed("eeee000011112222");
    ASSERT_GT(channel, 0);

    char pattern[] = "/tmp/sl-relay-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    const std::string picture = root + "/picture.png";
    {
        std::ofstream out(picture, std::ios::binary);
        out << std::string(3 << 20, 'p');  // above one relay upload chunk
    }
    void* list = create_playlist(1920, 1080, 3);
    void* program = create_program("relay", "#000000");
    void* pic = create_pic();
    ASSERT_EQ(add_pic_unit(pic, 5, 0, 0, picture.c_str()), 0);
    ASSERT_NE(add_pic(program, pic, 0, 0, 1920, 1080, 100), SL_FAILED_HANDLE);
    ASSERT_EQ(add_program_in_playlist(list, program, 1, 10, "2024-01-01", "2024-12-31", "00:00:00",
                                      "23:59:59", 127),
              0);
    const std::string saved = g_sServiceIp;
    Set_server(const_cast<char*>(kRelayAddress));
    long long freeSize = 0, totalSize = 0;
    int status = -99;
    const std::string work = root + "/work/";
    net_->in_host([&] {
        status = send_program(kRelayAddress, static_cast<unsigned short>(channel), "mirel", "mirel",
                              work.c_str(), list, 0, &freeSize, &totalSize, 0, 1);
    });
    g_sServiceIp = saved;
    EXPECT_EQ(status, 0);
    bool relayed = false;
    for (const auto& r : card->controller->requests())
        if (r.path.rfind("/upload", 0) == 0) {
            relayed = true;
            EXPECT_EQ(r.header("Host"), kRelayAddress);
        }
    EXPECT_TRUE(relayed);
    EXPECT_EQ(card->controller->count("Play"), 1u);
    EXPECT_EQ(card->controller->state("playstatus"), "play");
    EXPECT_TRUE(card->controller->has_file("share/" + emu::md5_hex(std::string(3 << 20, 'p')) + ".png"));
    delete_pic(pic);
    delete_playlist(list);
    boost::system::error_code ec;
    boost::filesystem::remove_all(root, ec);
}

}  // namespace

namespace {

TEST_F(Native, AStopDuringAnIdentificationEndsTheChannelWithNothingListed) {
    start();
    auto card = make_card(*net_, "9999aaaa", "SLs");
    card->link->go_silent();  // the identification gets no answer
    dial(*net_, *card, port_);
    ASSERT_TRUE(card->link->wait_received(1, kDeadline));
    stop();  // waits for "close channel:0" and for the relay's threads and sockets
    ASSERT_TRUE(card->link->wait_closed(kDeadline));
    EXPECT_TRUE(card_list().empty());
}

}  // namespace

namespace {

// Standard output made a full pipe that nobody reads, until release():
// then a reader takes what comes. The destructor gives standard output
// back once every queued line went out.
class StalledStdout {
public:
    StalledStdout() {
        std::fflush(stdout);
        if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
        ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
        const std::string filler(4096, 'f');
        while (::write(pipe_[1], filler.data(), filler.size()) > 0) {
        }
        ::fcntl(pipe_[1], F_SETFL, 0);
        saved_ = ::dup(1);
        ::dup2(pipe_[1], 1);
    }
    ~StalledStdout() {
        release();
        ::dup2(saved_, 1);
        ::close(saved_);
        sl::drain_log_lines(kDeadline);
        ::close(pipe_[1]);
        reader_.join();
        ::close(pipe_[0]);
    }
    void release() {
        if (reader_.joinable()) return;
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0) lines_.add(std::string(buf, static_cast<std::size_t>(n)));
        });
    }
    // Waits until `text` has come through the pipe.
    bool wait_for(const std::string& text) {
        return lines_.wait([&](const std::vector<std::string>& blocks) {
            std::string all;
            for (const auto& b : blocks) all += b;
            return all.find(text) != std::string::npos;
        });
    }

private:
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
    std::thread reader_;
    LineLog lines_;
};

TEST_F(Native, AStopThenAnImmediateStartLeavesNoCardOfTheEarlierRun) {
    start();
    auto card = connect_card("5555aaaa5555aaaa", "SLr");
    const int channel = wait_listed("5555aaaa5555aaaa");
    ASSERT_GT(channel, 0);
    Stop_Server(handle_);
    handle_ = nullptr;
    // Every card's thread has done its work by the time the stop returns
    // (the system may still be tidying the threads away).
    EXPECT_EQ(sl::relay_cards_running().load(), 0);
    EXPECT_TRUE(card_list().empty());
    net_->in_host([&] { handle_ = Start_Native_Server(port_); });
    ASSERT_NE(handle_, nullptr);
    // The new run revives nothing of the old one: the card was closed and
    // its channel reaches nobody.
    ASSERT_TRUE(card->link->wait_closed(kDeadline));
    RawClient late(*net_, kRelayAddress, channel);
    EXPECT_LT(late.fd(), 0);
}

TEST_F(Native, TwoHundredCardsDiallingAtOnceAreAllListed) {
    start();
    ControllerFarm cards(*net_, "f000000000000200");
    CardFarm& farm = cards.farm;
    // From four addresses: one address alone may hold only a quarter of the
    // slots with cards not identified yet.
    net_->in_cards([&] {
        for (int i = 0; i < 4; ++i) farm.dial(50, kRelayAddress, port_, card_source(i));
    });
    // However long a busy machine takes, as long as cards keep being listed.
    const auto listed = by_progress([] { return card_list().size(); }, 200);
    ASSERT_TRUE(listed) << listed.last << " listed, " << farm.connected() << " connected";
    farm.clear();
    const auto left = by_progress([] { return -static_cast<long>(card_list().size()); }, 0);
    ASSERT_TRUE(left) << -left.last << " still listed";
}

TEST_F(Native, PeersThatDialAgainAndAgainFromOneAddressKeepNoRealCardOut) {
    // Identifications take a while (as by default), so that connections
    // replacing the oldest unidentified one at the rate they dial would
    // close a real card before it is identified.
    sl::tunables().relay_identify_delay_ms = 200;
    start();
    // Silent peers dial again the moment they are closed (a hundred have
    // already, say, when the real cards come).
    RedialingPeers silent(*net_, 300, {card_source(0)}, kRelayAddress, port_);
    ASSERT_TRUE(by_progress([&] { return silent.dials(); }, 400));
    // Real cards from four other addresses.
    ControllerFarm cards(*net_, "f000000000000020");
    CardFarm& farm = cards.farm;
    net_->in_cards([&] {
        for (int i = 1; i <= 4; ++i) farm.dial(5, kRelayAddress, port_, card_source(i));
    });
    const auto listed = by_progress([] { return card_list().size(); }, 20);
    EXPECT_TRUE(listed) << listed.last << " listed, " << farm.connected() << " connected";
    // They held their address's share of the slots; the others were closed
    // at once.
    EXPECT_GE(g_log.count("64 cards from " + card_source(0) + " not identified yet; card closed"), 1u);
}

TEST_F(Native, AClientDiallingAChannelDuringItsIdentificationWaitsUntilTheCardIsIdentified) {
    // The card's identification waits for its property request's reply
    // while a client dials the card's channel port and sends a request.
    start();
    auto held = std::make_shared<emu::Gate>();
    auto card = make_card(*net_, "0d0d0d0d0d0d0d0d", "SLoutside");
    card->controller->script("GetProperty", emu::Script::held(held));
    dial(*net_, *card, port_);
    ASSERT_TRUE(held->wait_arrived(1, kDeadline));
    std::vector<int> ports;
    ASSERT_TRUE(eventually([&] { return (ports = channel_ports()).size() == 1; }));
    RawClient outside(*net_, kRelayAddress, ports[0]);
    ASSERT_GE(outside.fd(), 0);
    const std::string request = "POST /outside HTTP/1.1\r\nHost: relay\r\nContent-Length: 2\r\n\r\n{}";
    ASSERT_TRUE(outside.send_all(request));
    held->open();
    // The identification was not disturbed: the card is listed on that
    // channel. Only then is the client served.
    EXPECT_EQ(wait_listed("0d0d0d0d0d0d0d0d"), ports[0]);
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : card->controller->requests())
            if (r.path == "/outside") return true;
        return false;
    }));
    EXPECT_EQ(outside.read_n(9), "HTTP/1.1 ");
}

TEST_F(Native, ALocalProcessDiallingTheIdentificationsListenerGetsNothingAndTheIdentificationSucceeds) {
    // The card's identification waits for its property request's reply
    // while another local process dials the loopback listener through
    // which the card is identified (one that reads /proc/net/tcp finds it)
    // and waits for what comes.
    start();
    auto held = std::make_shared<emu::Gate>();
    auto card = make_card(*net_, "10ca110ca110ca11", "SLlocal");
    card->controller->script("GetProperty", emu::Script::held(held));
    dial(*net_, *card, port_);
    ASSERT_TRUE(held->wait_arrived(1, kDeadline));
    // It is closed at once, without a byte (it never takes the place of the
    // identification's own connection, nor reads the card's answers).
    const LocalReader local = local_process_reads(*net_);
    ASSERT_TRUE(local.dialled);
    EXPECT_EQ(local.got, "");
    EXPECT_TRUE(local.ended);
    EXPECT_EQ(g_log.count("[channel] a connection other than the identification's own; closed."), 1u);
    // The identification goes on undisturbed.
    held->open();
    EXPECT_GT(wait_listed("10ca110ca110ca11"), 0);
}

// Addresses of the cards' namespace added for one test, removed at its end
// (each way in one run of `ip`).
class ExtraCardAddresses {
public:
    ExtraCardAddresses(TestNetwork& net, const std::vector<std::string>& addresses)
        : net_(net), addresses_(addresses) {
        ok_ = batch("add");
    }
    ~ExtraCardAddresses() { batch("del"); }
    bool ok() const { return ok_; }

private:
    bool batch(const std::string& verb) {
        char path[] = "/tmp/sl-relay-addresses-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) return false;
        std::string commands;
        for (const auto& a : addresses_)
            commands += "addr " + verb + " " + a + "/24 dev " + TestNetwork::card_interface() + "\n";
        const bool written = ::write(fd, commands.data(), commands.size()) == static_cast<ssize_t>(commands.size());
        ::close(fd);
        const bool done = written && net_.ip_cards({"-batch", path});
        ::unlink(path);
        return done;
    }

    TestNetwork& net_;
    std::vector<std::string> addresses_;
    bool ok_ = false;
};

// Real cards that arrive while a flood holds the relay on `port`: `count`
// of them, one every `every`, from card_source(first) to
// card_source(first + 3) in turn, each answered by a controller of its own
// whose pid is pid(i). A real card that the relay closed before listing it
// dials again `redial` later (at once by default), as a controller does (on
// a busy machine the relay
// refuses a newcomer while the threads of the connections it made room
// from are still ending, and closes a card whose identification ran out of
// time); one once listed never dials again: it must stay listed. Waits
// until every one is listed, however long a busy machine takes, as long as
// cards keep arriving or being listed (dialling again is no progress). The
// cards stay connected as long as the result lives.
struct RealCards {
    std::vector<std::unique_ptr<emu::Controller>> controllers;
    std::unique_ptr<CardFarm> farm;  // ended before the controllers
    bool all = false;  // every one was listed
    std::pair<std::size_t, int> last;  // arrived and listed when the wait ended
    std::vector<long> took;            // ms from each one's first dial to its listing
    std::vector<int> dials;            // each one's dials
    int redials = 0;
    long worst() const { return took.empty() ? 0 : *std::max_element(took.begin(), took.end()); }
};

RealCards real_cards_arrive(TestNetwork& net, int port, int count, int first, milliseconds every,
                            const std::function<std::string(int)>& pid, milliseconds redial = milliseconds(0)) {
    RealCards out;
    auto& controllers = out.controllers;
    emu::Config config;
    config.worker_threads = 2;
    net.in_cards([&] {
        for (int i = 0; i < count; ++i) {
            controllers.push_back(std::make_unique<emu::Controller>(config));
            controllers.back()->set_property("pid", pid(i));
            controllers.back()->start();
        }
    });
    out.farm = std::make_unique<CardFarm>(*controllers[0]);
    CardFarm& farm = *out.farm;
    net.in_cards([&] { farm.start(); });
    using Clock = std::chrono::steady_clock;
    out.dials.assign(static_cast<std::size_t>(count), 0);
    std::vector<Clock::time_point> arrived, listed(static_cast<std::size_t>(count));
    std::vector<int> connection;  // each one's current connection in the farm
    std::vector<Clock::time_point> again(static_cast<std::size_t>(count));  // when a closed one dials again
    int dialled = 0;
    auto dial = [&](int i) {
        net.in_cards([&] {
            farm.dial(1, kRelayAddress, port, card_source(first + i % 4), controllers[static_cast<std::size_t>(i)].get());
        });
        ++out.dials[static_cast<std::size_t>(i)];
        return dialled++;
    };
    int done = 0;
    auto next = Clock::now();
    const auto all = while_moving(
        [&] {
            if (arrived.size() < static_cast<std::size_t>(count) && Clock::now() >= next) {
                connection.push_back(dial(static_cast<int>(arrived.size())));
                arrived.push_back(Clock::now());
                next += every;
            }
            for (std::size_t i = 0; i < arrived.size(); ++i) {
                if (listed[i] != Clock::time_point()) continue;
                if (Get_Port_Pid(pid(static_cast<int>(i)).c_str()) > 0) {
                    listed[i] = Clock::now();
                    ++done;
                } else if (farm.ended(connection[i])) {
                    if (again[i] == Clock::time_point()) again[i] = Clock::now() + redial;
                    if (Clock::now() < again[i]) continue;
                    again[i] = Clock::time_point();
                    connection[i] = dial(static_cast<int>(i));
                    ++out.redials;
                }
            }
            return done == count;
        },
        [&] { return std::make_pair(arrived.size(), done); });
    out.all = all.reached;
    out.last = all.last;
    for (std::size_t i = 0; i < arrived.size() && out.all; ++i)
        out.took.push_back(std::chrono::duration_cast<milliseconds>(listed[i] - arrived[i]).count());
    return out;
}

// Whether every one of the `count` real cards was listed, each within ten
// seconds of its first dial (the most a flood may keep a real card out);
// if not, how far they got.
::testing::AssertionResult all_listed_within_ten_seconds(const RealCards& real, int count) {
    if (!real.all)
        return ::testing::AssertionFailure() << real.last.second << " of " << count << " listed, " << real.last.first
                                             << " arrived; the relay refused "
                                             << refused_cards("cards already connected") << " newcomers";
    for (std::size_t i = 0; i < real.took.size(); ++i)
        if (real.took[i] > 10000)
            return ::testing::AssertionFailure() << "real card " << i << " listed " << real.took[i]
                                                 << " ms after its first dial, dialled " << real.dials[i] << " times";
    return ::testing::AssertionSuccess();
}

TEST_F(Native, UnderAFloodOfSilentPeersFromFortyAddressesEveryRealCardIsListed) {
    // Identifications wait as by default before they start.
    sl::tunables().relay_identify_delay_ms = 200;
    std::vector<std::string> sources;
    for (int i = 0; i < 40; ++i) sources.push_back("198.51.100." + std::to_string(100 + i));
    ExtraCardAddresses extra(*net_, sources);
    ASSERT_TRUE(extra.ok());
    start();
    // 400 silent peers, ten from each address, dial again the moment they
    // are closed: every slot is taken from now on.
    RedialingPeers flood(*net_, 10, sources, kRelayAddress, port_);
    ASSERT_TRUE(by_progress([&] { return flood.dials(); }, 400));
    // Twenty real cards arrive meanwhile, one every quarter of a second
    // (each after the one before has begun its identification). The flood
    // lasts as long as they take: every core it has is busy all that time.
    constexpr int kReal = 20;
    auto pid = [](int i) { return "f1d0000000000" + std::to_string(100 + i); };
    const RealCards real = real_cards_arrive(*net_, port_, kReal, 1, milliseconds(250), pid);
    const char* const refused = "cards already connected";
    ASSERT_TRUE(real.all) << real.last.second << " of " << kReal << " listed, " << real.last.first << " arrived, "
                          << real.redials << " dialled again; the relay refused " << refused_cards(refused)
                          << " newcomers and closed " << g_log.count("card not identified; card closed.")
                          << " cards not identified";
    // Room is made from the address holding the most silent connections:
    // never from a real card's (each holds five at most, the flood's six or
    // seven).
    for (int a = 1; a <= 4; ++a)
        EXPECT_EQ(0u, g_log.count("the oldest silent card from " + card_source(a) + " makes room")) << card_source(a);
    // How soon each was listed after it arrived is printed, not checked: it
    // is about a second natively, and under qemu on two busy cores it has run
    // past ten with no fault. What this test holds is that every real card
    // gets in.
    std::printf("flood: %ld dials; the slowest real card listed %ld ms after it arrived; %d dialled again; "
                "%ld newcomers refused\n",
                flood.dials(), real.worst(), real.redials, refused_cards(refused));
    // Cards that answered were never replaced.
    EXPECT_EQ(card_list().size(), static_cast<std::size_t>(kReal));
}

TEST_F(Native, UnderAFloodOfPeersThatAnswerTheLoginAndStallEveryRealCardIsListedWithinTenSeconds) {
    // Every slot is held by peers that answer the identification's login
    // and then nothing (a quarter of the slots from each of four addresses,
    // each address's share), and that dial again the moment they are
    // closed. The identification's bounds are the defaults: eight seconds
    // in all, stalled when not done two seconds after the login's answer.
    sl::tunables().relay_identify_delay_ms = 200;
    start();
    std::vector<std::string> sources;
    for (int i = 0; i < 4; ++i) sources.push_back(card_source(i));
    RedialingPeers flood(*net_, SL_RELAY_MAX_CARDS / 4, sources, kRelayAddress, port_, RedialingPeers::Answer::Login);
    const auto answered = by_progress([&] { return flood.logins(); }, SL_RELAY_MAX_CARDS);
    ASSERT_TRUE(answered) << answered.last << " logins answered";
    // Twenty real cards from four other addresses arrive one every half
    // second (half the pace of the field's one a second, for a shorter
    // test: the flood's eight-second turn still passes meanwhile).
    constexpr int kReal = 20;
    auto pid = [](int i) { return "f10dc0de00000" + std::to_string(100 + i); };
    const RealCards real = real_cards_arrive(*net_, port_, kReal, 4, milliseconds(500), pid);
    // Each was listed within ten seconds of its first dial (on a quiet
    // machine, or under qemu on two busy cores, within about two: the two
    // seconds of the flood's first stall at the most, then its
    // identification). Were stalled ones never to give their places, the
    // flood would hold every slot for the twenty seconds of its two request
    // timeouts, or the eight of the identification's bound.
    ASSERT_TRUE(all_listed_within_ten_seconds(real, kReal));
    const char* const refused = "cards already connected";
    // Room is made from the flood's addresses only, never from a real
    // card's (each holds a few, the flood's a quarter of the slots); real
    // cards that came while the flood's connections were neither fresh nor
    // at their bound took the places of stalled ones.
    std::size_t stalled = 0;
    for (int a = 0; a < 4; ++a) stalled += g_log.count("the oldest stalled card from " + card_source(a) + " makes room");
    EXPECT_GE(stalled, 1u);
    for (int a = 4; a < 8; ++a)
        EXPECT_EQ(0u, g_log.count("card from " + card_source(a) + " makes room")) << card_source(a);
    // The flood's connections that no real card displaced are closed at the
    // identification's bound, eight seconds after they came, however long
    // their requests would wait (twenty seconds).
    EXPECT_TRUE(g_log.wait_count("[channel] card not identified in time.", 1));
    std::printf("login flood: %ld dials, %ld logins answered; the slowest real card listed %ld ms after it "
                "arrived; %zu stalled connections made room; %ld newcomers refused\n",
                flood.dials(), flood.logins(), real.worst(), stalled, refused_cards(refused));
    EXPECT_EQ(card_list().size(), static_cast<std::size_t>(kReal));
}

TEST_F(Native, UnderAFloodOfSilentPeersOneFromEachOfAsManyAddressesAsFreeSlotsEveryRealCardIsListedWithinTenSeconds) {
    // 140 identified cards hold their slots for good; every other slot is
    // held by a silent peer, one from each of 116 addresses, which dials
    // again the moment it is closed (so each address holds one connection
    // not identified yet, and no place taken would even the holdings out).
    // The identification's bounds are the defaults.
    sl::tunables().relay_identify_delay_ms = 200;
    constexpr int kListed = 140;
    constexpr int kSilent = SL_RELAY_MAX_CARDS - kListed;
    std::vector<std::string> sources;
    for (int i = 0; i < kSilent; ++i) sources.push_back("198.51.100." + std::to_string(100 + i));
    ExtraCardAddresses extra(*net_, sources);
    ASSERT_TRUE(extra.ok());
    start();
    ControllerFarm cards(*net_, "1d00000000000140");
    net_->in_cards([&] {
        for (int i = 0; i < 4; ++i) cards.farm.dial(kListed / 4, kRelayAddress, port_, card_source(i));
    });
    const auto identified = by_progress([] { return card_list().size(); }, kListed);
    ASSERT_TRUE(identified) << identified.last << " of " << kListed << " listed";
    RedialingPeers flood(*net_, 1, sources, kRelayAddress, port_);
    const auto full = by_progress([] { return sl::relay_cards_running().load(); }, SL_RELAY_MAX_CARDS);
    ASSERT_TRUE(full) << full.last << " card threads";
    // Twenty real cards from four other addresses arrive one every half
    // second, from the moment the flood holds every slot (each of its
    // peers within its grace), through the flood's own identification bound
    // (its peers all closed at once, and all of them back at once, each
    // within its grace again); one the relay closes dials again a second
    // later, as a controller does.
    constexpr int kReal = 20;
    auto pid = [](int i) { return "5b7ead0000000" + std::to_string(100 + i); };
    const RealCards real = real_cards_arrive(*net_, port_, kReal, 4, milliseconds(500), pid, milliseconds(1000));
    // Each was listed within ten seconds of its first dial: two seconds at
    // most before the flood's places are past their grace, a second until
    // it dials again, then its identification (on a quiet machine, the
    // slowest within about three and a half). Were the grace not to let
    // it take a place that does not even the holdings out, it would wait
    // for a flood's peer to be closed at its bound and win the race for its
    // place against that peer dialling again at once; were the peers that
    // lost a place to take another's past its grace, they would take each
    // one the moment it was past, ahead of any real card.
    ASSERT_TRUE(all_listed_within_ten_seconds(real, kReal));
    // The identified cards kept their slots.
    EXPECT_EQ(card_list().size(), static_cast<std::size_t>(kListed + kReal));
    std::printf("spread flood: %ld dials; the slowest real card listed %ld ms after it arrived; %d dialled again; "
                "%zu places taken; %ld newcomers refused\n",
                flood.dials(), real.worst(), real.redials, g_log.count("makes room"),
                refused_cards("cards already connected"));
}

TEST_F(Native, WhenEverySlotIsTakenANewcomerTakesTheOldestSilentOneOfTheAddressHoldingTheMostWhereThatEvensThemOut) {
    // Seven slots: a listed card; a card that answered its login (and whose
    // property request then waits), older than the silent peers; two silent
    // peers from one address, then three from another. Silent peers stay so
    // for the whole test (the identification's requests and its bound wait
    // long). An address may hold three of the slots not identified yet.
    // Every connection is within its grace all along, however slow the
    // machine: only evening out makes room here.
    sl::tunables().relay_max_cards = 7;
    sl::tunables().relay_address_share_percent = 50;
    sl::tunables().json_timeout_ms = 60000;
    sl::tunables().relay_identify_timeout_ms = 60000;
    sl::tunables().relay_identify_grace_ms = 60000;
    start();
    auto listed = connect_card("0123456789abcdef", "SLfirst");
    ASSERT_GT(wait_listed("0123456789abcdef"), 0);
    auto held = std::make_shared<emu::Gate>();
    auto answered = make_card(*net_, "a0a0a0a0a0a0a0a0", "SLanswered");
    answered->controller->script("GetProperty", emu::Script::held(held));
    dial(*net_, *answered, port_);
    ASSERT_TRUE(held->wait_arrived(1, kDeadline));
    // y1 y2 from one address, then x1 x2 x3 from another, in this order.
    std::vector<std::unique_ptr<SilentPeers>> peers;
    const int from[] = {3, 3, 2, 2, 2};
    for (std::size_t i = 0; i < 5; ++i) {
        peers.push_back(std::make_unique<SilentPeers>(*net_, 1, port_, card_source(from[i])));
        ASSERT_TRUE(g_log.wait_count("card match port.", i + 3));
    }
    SilentPeers& y1 = *peers[0];
    SilentPeers& x1 = *peers[2];
    SilentPeers& x2 = *peers[3];
    // A connection whose place was taken is held as it ends: its slot is
    // still on the list (marked as taken over) while the next newcomers come.
    g_gate.arm("close channel:0");
    const auto madeRoom = [](int source) {
        return "[card] every slot taken: the oldest silent card from " + card_source(source) + " makes room";
    };
    // Each newcomer from an address of its own takes the place of the
    // oldest silent peer of the address holding the most: first of the one
    // holding three (not of the older two, nor of the card that answered,
    // older still); then, both holding two (the one taken over counts for
    // nothing), of the one whose oldest is older; then of the one holding
    // two again. (Logged once the newcomer holds its slot: the old one may
    // close first.)
    const struct {
        int newcomer;           // its address
        SilentPeers& replaced;  // whose place it takes
        int source;             // that one's address
        std::size_t times;      // room made from there so far
    } steps[] = {{4, x1, 2, 1}, {5, y1, 3, 1}, {6, x2, 2, 2}};
    std::vector<std::unique_ptr<SilentPeers>> newcomers;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.newcomer);
        newcomers.push_back(std::make_unique<SilentPeers>(*net_, 1, port_, card_source(step.newcomer)));
        ASSERT_TRUE(step.replaced.wait_closed(0));
        EXPECT_TRUE(g_log.wait_count(madeRoom(step.source), step.times));
    }
    EXPECT_EQ(g_log.count(madeRoom(2)), 2u);
    EXPECT_EQ(g_log.count(madeRoom(3)), 1u);
    // Every address now holds one connection not identified yet: a
    // newcomer from yet another address would only move a place from one
    // address to another. Refused.
    SilentPeers last(*net_, 1, port_, card_source(7));
    ASSERT_TRUE(last.wait_all_closed(kDeadline));
    EXPECT_EQ(g_log.count("[card] 7 cards already connected; card closed"), 1u);
    // Nobody else lost a place.
    EXPECT_TRUE(peers[1]->open(0));
    EXPECT_TRUE(peers[4]->open(0));
    for (auto& n : newcomers) EXPECT_TRUE(n->open(0));
    EXPECT_FALSE(listed->link->closed());
    g_gate.release();
    held->open();
    EXPECT_GT(wait_listed("a0a0a0a0a0a0a0a0"), 0);
    EXPECT_GT(Get_Port_Pid("0123456789abcdef"), 0);
    EXPECT_EQ(g_log.count("makes room"), 3u);
}

TEST_F(Native, WhenEverySlotHoldsACardThatAnsweredWithinItsShareANewcomerIsRefused) {
    // Two slots, both held from one address by cards that answered their
    // login and wait for their property request's reply, well within their
    // share of time (however slow the machine): a newcomer from another
    // address would even the holdings out, but finds no place to take.
    sl::tunables().relay_max_cards = 2;
    sl::tunables().relay_address_share_percent = 100;
    sl::tunables().json_timeout_ms = 60000;
    sl::tunables().relay_identify_timeout_ms = 60000;
    sl::tunables().relay_identify_stall_ms = 60000;
    start();
    ControllerFarm cards(*net_, "a1a1a1a1a1a1a1a1");
    auto held = std::make_shared<emu::Gate>();
    cards.controller.script("GetProperty", emu::Script::held(held));
    for (std::size_t i = 1; i <= 2; ++i) {
        net_->in_cards([&] { cards.farm.dial(1, kRelayAddress, port_, card_source(0)); });
        ASSERT_TRUE(held->wait_arrived(i, kDeadline)) << i;
    }
    SilentPeers newcomer(*net_, 1, port_, card_source(2));
    ASSERT_TRUE(newcomer.wait_all_closed(kDeadline));
    EXPECT_EQ(g_log.count("[card] 2 cards already connected; card closed"), 1u);
    held->open();
    EXPECT_TRUE(eventually([] { return card_list().size() == 2; })) << card_list().size() << " listed";
    EXPECT_FALSE(cards.farm.ended(0));
    EXPECT_FALSE(cards.farm.ended(1));
}

TEST_F(Native, AStalledIdentificationGivesItsPlaceOnlyToANewcomerFromAnAddressHoldingFewer) {
    // Three slots, each held by a card that answered its login and whose
    // property request then waits: two from one address, then one from
    // another. Each has stalled as soon as it answered (no share of time
    // here), but is within its grace all along, however slow the machine
    // (only evening out makes room here); an address may hold every slot.
    sl::tunables().relay_max_cards = 3;
    sl::tunables().relay_address_share_percent = 100;
    sl::tunables().relay_identify_stall_ms = 0;
    sl::tunables().relay_identify_grace_ms = 60000;
    sl::tunables().relay_identify_timeout_ms = 60000;
    sl::tunables().json_timeout_ms = 60000;
    start();
    ControllerFarm cards(*net_, "57a11ed000000003");
    auto held = std::make_shared<emu::Gate>();
    cards.controller.script("GetProperty", emu::Script::held(held));
    const std::string from[] = {card_source(0), card_source(0), card_source(1)};
    for (int i = 0; i < 3; ++i) {
        net_->in_cards([&] { cards.farm.dial(1, kRelayAddress, port_, from[i]); });
        ASSERT_TRUE(held->wait_arrived(static_cast<std::size_t>(i) + 1, kDeadline)) << i;
    }
    // A newcomer from the address holding one: taking the place of one of
    // the address holding two would leave its own holding more. Refused.
    SilentPeers even(*net_, 1, port_, card_source(1));
    ASSERT_TRUE(even.wait_all_closed(kDeadline));
    EXPECT_EQ(g_log.count("[card] 3 cards already connected; card closed"), 1u);
    // A newcomer from an address holding none takes the place of the
    // oldest of the address holding two.
    SilentPeers fewer(*net_, 1, port_, card_source(2));
    EXPECT_TRUE(g_log.wait_count("[card] every slot taken: the oldest stalled card from " + card_source(0) + " makes room", 1));
    EXPECT_TRUE(eventually([&] { return cards.farm.ended(0); }));
    EXPECT_TRUE(fewer.open(0));
    // The others keep their places and are listed once their card answers.
    held->open();
    EXPECT_TRUE(eventually([] { return card_list().size() == 2; })) << card_list().size() << " listed";
    EXPECT_FALSE(cards.farm.ended(1));
    EXPECT_FALSE(cards.farm.ended(2));
}

TEST_F(Native, ANewcomerFromAnAddressThatFailedLatelyTakesNoPlaceWithinItsGraceEvenWhereThatEvensThemOut) {
    // Three slots, which one address may hold all; every connection is
    // within its grace all along, however slow the machine. A card from
    // card_source(0) fails its identification (its login refused): that
    // address has failed lately.
    sl::tunables().relay_max_cards = 3;
    sl::tunables().relay_address_share_percent = 100;
    sl::tunables().relay_identify_timeout_ms = 60000;
    sl::tunables().relay_identify_grace_ms = 60000;
    start();
    auto refused = make_card(*net_, "ccccdddd00003333", "SLfailed");
    refused->controller->script("UserLogin", emu::Script::error(4001, "login refused"));
    dial(*net_, *refused, port_);
    ASSERT_TRUE(refused->link->wait_closed(kDeadline));
    ASSERT_TRUE(eventually([] { return sl::relay_cards_running().load() == 0; }));
    // Every slot taken: two silent peers from one address, one from another.
    const auto peers = silent_in_turn(*net_, port_, {1, 1, 2});
    // From the address that failed: taking the first one's place would even
    // the holdings out, but that one has not had its time. Refused.
    SilentPeers again(*net_, 1, port_, card_source(0));
    ASSERT_TRUE(again.wait_all_closed(kDeadline));
    EXPECT_EQ(g_log.count("[card] 3 cards already connected; card closed"), 1u);
    EXPECT_EQ(g_log.count("makes room"), 0u);
    // From an address that has not failed: it takes that place.
    SilentPeers newcomer(*net_, 1, port_, card_source(3));
    EXPECT_TRUE(g_log.wait_count("[card] every slot taken: the oldest silent card from " + card_source(1) + " makes room", 1));
    EXPECT_TRUE(peers[0]->wait_closed(0));
    EXPECT_TRUE(peers[1]->open(0));
    EXPECT_TRUE(peers[2]->open(0));
    EXPECT_TRUE(newcomer.open(0));
}

TEST_F(Native, PastItsGraceAPlaceGoesToANewcomerFromAnyAddressThatHasNotFailedLately) {
    // Two slots, held by silent peers from two addresses, one each: no
    // place taken would even the holdings out. No grace here (each is past
    // it at once); an address has failed lately for two seconds.
    sl::tunables().relay_max_cards = 2;
    sl::tunables().relay_address_share_percent = 100;
    sl::tunables().relay_identify_timeout_ms = 60000;
    sl::tunables().json_timeout_ms = 60000;
    sl::tunables().relay_identify_grace_ms = 0;
    sl::tunables().relay_failed_address_ms = 2000;
    start();
    const auto peers = silent_in_turn(*net_, port_, {1, 2});
    SilentPeers& first = *peers[0];
    SilentPeers& second = *peers[1];
    // A newcomer from a third address takes the place of the older one.
    SilentPeers newcomer(*net_, 1, port_, card_source(3));
    const std::string fromFirst = "[card] every slot taken: the oldest silent card from " + card_source(1) + " makes room";
    ASSERT_TRUE(g_log.wait_count(fromFirst, 1));
    ASSERT_TRUE(first.wait_closed(0));
    // The one replaced dials again, at once and again and again: its
    // address has failed, and takes nobody's place (refused, once a line)...
    RedialingPeers replaced(*net_, 1, {card_source(1)}, kRelayAddress, port_);
    EXPECT_TRUE(g_log.wait_count("[card] 2 cards already connected; card closed", 1));
    // ... until that failure is two seconds old: then it takes the place of
    // the oldest one again.
    const std::string fromSecond = "[card] every slot taken: the oldest silent card from " + card_source(2) + " makes room";
    ASSERT_TRUE(g_log.wait_count(fromSecond, 1));
    const auto waited = std::chrono::duration_cast<milliseconds>(g_log.time_of(fromSecond) - g_log.time_of(fromFirst));
    EXPECT_GE(waited.count(), 1900);
    EXPECT_TRUE(second.wait_closed(0));
    EXPECT_TRUE(newcomer.open(0));
    replaced.stop();
}

TEST_F(Native, RefusedDialsAreSummedUpInALinePerSecondThatCountsThemAll) {
    // Two slots, held for good by silent peers from two addresses, one
    // each; a flood from two more that dials again the moment it is closed
    // is refused again and again.
    sl::tunables().relay_max_cards = 2;
    sl::tunables().relay_address_share_percent = 100;
    sl::tunables().relay_identify_timeout_ms = 60000;
    sl::tunables().json_timeout_ms = 60000;
    sl::tunables().relay_identify_grace_ms = 60000;
    start();
    const auto held = silent_in_turn(*net_, port_, {0, 1});
    const std::string refused = "[card] 2 cards already connected";
    RedialingPeers flood(*net_, 4, {card_source(2), card_source(3)}, kRelayAddress, port_);
    // Three lines: the first refusal at once, then two more, a second apart.
    ASSERT_TRUE(g_log.wait_count(refused + "; card closed", 1));
    ASSERT_TRUE(eventually([&] { return g_log.times_with(refused).size() >= 3; }));
    flood.stop();
    // Every refused dial is counted, those still in the listener's queue
    // too, in the line that sums the last ones up.
    EXPECT_TRUE(eventually([&] { return refused_cards(refused) == flood.dials(); }))
        << refused_cards(refused) << " of " << flood.dials() << " dials counted";
    EXPECT_GT(flood.dials(), 100);
    // One line a second at most (the lines' times are taken as they are
    // logged: a busy machine may bring two closer than the relay's own
    // clock has them), and nothing else logged for the dials.
    const auto times = g_log.times_with(refused);
    for (std::size_t n = 1; n < times.size(); ++n)
        EXPECT_GE(std::chrono::duration_cast<milliseconds>(times[n] - times[n - 1]).count(), 500) << "line " << n;
    EXPECT_EQ(g_log.count("a card connecting"), 2u);
    EXPECT_EQ(g_log.count("waiting for card connecting ..."), 3u);
    EXPECT_TRUE(held[0]->open(0));
    EXPECT_TRUE(held[1]->open(0));
}

// Every descriptor number up to `bound` that is free now, and standard
// input, made one end of a socket pair of the test's own (standard input
// as a host started with a socket there has it); all given back at the
// end. shut_down() tells whether anyone shut that socket down meanwhile.
class BorrowedDescriptors {
public:
    explicit BorrowedDescriptors(int bound) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        mine_ = ends[0];
        peer_ = ends[1];
        input_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
        ::dup2(mine_, 0);
        for (int fd = ::dup(mine_); fd >= 0; fd = ::dup(mine_)) {
            copies_.push_back(fd);
            if (fd > bound) break;
        }
    }
    ~BorrowedDescriptors() {
        for (int fd : copies_) ::close(fd);
        if (input_ >= 0) {
            ::dup2(input_, 0);
            ::close(input_);
        } else {
            ::close(0);
        }
        if (mine_ >= 0) ::close(mine_);
        if (peer_ >= 0) ::close(peer_);
    }
    bool ready() const { return peer_ >= 0 && !copies_.empty(); }
    bool shut_down() const {
        char byte;
        return ::recv(peer_, &byte, 1, MSG_DONTWAIT) == 0;
    }

private:
    int mine_ = -1;
    int peer_ = -1;
    int input_ = -1;
    std::vector<int> copies_;
};

// The highest descriptor number open in the process.
int highest_descriptor() {
    int highest = -1;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
        ::closedir(d);
    }
    return highest;
}

TEST_F(Native, ANewcomerTakingTheSlotOfAChannelAlreadyClosedShutsDownNothingElse) {
    // Two slots, both held from one address: by a card whose
    // identification failed (its channel has closed, and its thread is held
    // before it gives the slot up), then by a silent peer.
    sl::tunables().relay_max_cards = 2;
    sl::tunables().relay_address_share_percent = 100;
    sl::tunables().relay_identify_timeout_ms = 60000;
    start();
    g_gate.arm("close channel:0");
    auto refused = make_card(*net_, "ccccdddd00002222", "SLrefused");
    refused->controller->script("UserLogin", emu::Script::error(4001, "login refused"));
    dial(*net_, *refused, port_);
    ASSERT_TRUE(g_gate.wait_held());
    SilentPeers silent(*net_, 1, port_, card_source(0));
    ASSERT_TRUE(g_log.wait_count("card match port.", 2));
    // The numbers its channel listener (and standard input) had now name a
    // socket of the test's own: whatever shuts one of them down shuts that.
    BorrowedDescriptors borrowed(highest_descriptor() + 64);
    ASSERT_TRUE(borrowed.ready());
    // A newcomer from another address takes the older one's slot; the
    // closed channel has no listener left to shut down.
    SilentPeers newcomer(*net_, 1, port_, card_source(1));
    ASSERT_EQ(newcomer.size(), 1u);
    ASSERT_TRUE(g_log.wait_count("[card] every slot taken: the oldest silent card from " + card_source(0) + " makes room", 1));
    EXPECT_FALSE(borrowed.shut_down());
    EXPECT_TRUE(silent.open(0));
    g_gate.release();
}

TEST_F(Native, UnderASmallCapOneAddressStillHoldsOneUnidentifiedConnection) {
    // Three slots: a quarter of them rounds down to none, yet one address
    // holds one, besides a card of that address already listed (identified
    // cards count for nothing); its second one is closed, with a slot
    // still free.
    sl::tunables().relay_max_cards = 3;
    start();
    ControllerFarm cards(*net_, "1d1d1d1d1d1d1d1d");
    net_->in_cards([&] { cards.farm.dial(1, kRelayAddress, port_, card_source(1)); });
    ASSERT_GT(wait_listed("1d1d1d1d1d1d1d1d"), 0);
    SilentPeers first(*net_, 1, port_, card_source(1));
    ASSERT_TRUE(g_log.wait_count("card match port.", 2));
    SilentPeers second(*net_, 1, port_, card_source(1));
    const std::string refused = "[card] 1 cards from " + card_source(1) + " not identified yet; card closed";
    ASSERT_TRUE(g_log.wait([&](const std::vector<std::string>& lines) {
        return std::count(lines.begin(), lines.end(), refused) > 0 ||
               std::count(lines.begin(), lines.end(), "card match port.") > 2;
    }));
    EXPECT_EQ(g_log.count(refused), 1u);
    EXPECT_TRUE(second.wait_all_closed(kDeadline));
    EXPECT_TRUE(first.open(0));
}

TEST_F(Native, AConnectionWhosePlaceWasTakenBeforeItsChannelOpenedIsClosedAtOnce) {
    // Two slots, both taken from one address. The first silent peer's
    // thread is held before it opens its channel (the second's behind it);
    // a peer from another address takes the first one's place meanwhile.
    sl::tunables().relay_max_cards = 2;
    sl::tunables().relay_address_share_percent = 100;
    sl::tunables().relay_identify_timeout_ms = 60000;
    start();
    g_gate.arm("card match port.");
    SilentPeers first(*net_, 1, port_, card_source(1));
    ASSERT_TRUE(g_gate.wait_held());
    SilentPeers second(*net_, 1, port_, card_source(1));
    ASSERT_TRUE(g_log.wait_count("card match port.", 2));
    SilentPeers third(*net_, 1, port_, card_source(2));
    ASSERT_TRUE(g_log.wait_count("[card] every slot taken: the oldest silent card from " + card_source(1) + " makes room", 1));
    g_gate.release();
    // The first one opens no channel to identify it through: it is closed.
    EXPECT_TRUE(g_log.wait_count("[card] a newer card took this one's place; card closed", 1));
    EXPECT_TRUE(first.wait_all_closed(kDeadline));
    EXPECT_EQ(g_log.count("[channel] card not identified; card closed."), 0u);
    EXPECT_TRUE(second.open(0));
}

TEST_F(Native, ANewcomerIsClosedWhileTheThreadsOfReplacedConnectionsReachTwiceTheCap) {
    // Two slots, which one address may hold both. The threads of
    // connections whose places newer ones take are held as they end, and
    // keep running meanwhile.
    sl::tunables().relay_max_cards = 2;
    sl::tunables().relay_address_share_percent = 100;
    sl::tunables().relay_identify_timeout_ms = 60000;
    start();
    const std::string replaced = "[card] a newer card took this one's place; card closed";
    g_gate.arm(replaced);
    const std::string room = "[card] every slot taken: the oldest silent card from " + card_source(1) + " makes room";
    std::vector<std::unique_ptr<SilentPeers>> held;
    auto from_one = [&] {
        const std::size_t before = g_log.count("card match port.");
        held.push_back(std::make_unique<SilentPeers>(*net_, 1, port_, card_source(1)));
        return g_log.wait_count("card match port.", before + 1);
    };
    // Twice over: both slots held from one address, then a newcomer from
    // another takes the older one's place and leaves again (its slot is
    // free; the one whose place it took still runs).
    for (int turn = 1; turn <= 2; ++turn) {
        SCOPED_TRACE(turn);
        ASSERT_TRUE(from_one());
        if (turn == 1) ASSERT_TRUE(from_one());
        {
            SilentPeers newcomer(*net_, 1, port_, card_source(1 + turn));
            ASSERT_TRUE(g_log.wait_count(room, static_cast<std::size_t>(turn)));
            ASSERT_TRUE(g_log.wait_count(replaced, static_cast<std::size_t>(turn)));
            ASSERT_TRUE(g_log.wait_count("card match port.", static_cast<std::size_t>(2 * turn + 1)));
        }
        ASSERT_TRUE(eventually([&] { return sl::relay_cards_running().load() == 1 + turn; }));
    }
    // Both slots held from one address again, and the two whose places were
    // taken still running: four card threads, twice the cap. A newcomer
    // from another address finds a place it could take, but no thread.
    ASSERT_TRUE(from_one());
    ASSERT_EQ(sl::relay_cards_running().load(), 4);
    SilentPeers last(*net_, 1, port_, card_source(5));
    ASSERT_TRUE(last.wait_all_closed(kDeadline));
    EXPECT_EQ(g_log.count("[card] 2 cards already connected; card closed"), 1u);
    EXPECT_EQ(g_log.count(room), 2u);
    g_gate.release();
}

TEST_F(Native, ACardCutWhileAClientStreamsIsDroppedWithinTheTimeout) {
    sl::tunables().relay_user_timeout_ms = 1500;
    start();
    auto card = connect_card("c0c0c0c0c0c0c0c0", "SLcut");
    const int channel = wait_listed("c0c0c0c0c0c0c0c0");
    ASSERT_GT(channel, 0);
    card->link->go_silent();
    const std::uint64_t base = card->link->bytes_received();
    RawClient client(*net_, kRelayAddress, channel);
    std::thread streamer([&] {
        const std::string block(64 << 10, 's');
        while (client.send_all(block)) {
        }
    });
    // On every way out: the streamer ends, the link is up again.
    struct Cleanup {
        TestNetwork& net;
        RawClient& client;
        std::thread& streamer;
        bool down = false;
        ~Cleanup() {
            ::shutdown(client.fd(), SHUT_RDWR);
            streamer.join();
            if (down) {
                EXPECT_TRUE(net.ip_cards({"link", "set", TestNetwork::card_interface(), "up"}));
            }
        }
    } cleanup{*net_, client, streamer};
    ASSERT_TRUE(card->link->wait_received(base + (256 << 10), kDeadline));
    // The card's link goes down with bytes in flight: nothing it sends or
    // acknowledges gets through any more, and keep-alive never probes.
    cleanup.down = true;
    ASSERT_TRUE(net_->ip_cards({"link", "set", TestNetwork::card_interface(), "down"}));
    ASSERT_TRUE(g_log.wait([](const std::vector<std::string>& lines) {
        return std::count(lines.begin(), lines.end(), "[channel] card error.") +
                   std::count(lines.begin(), lines.end(), "[channel] card is disconnect.") >
               0;
    }));
    ASSERT_TRUE(eventually([] { return Get_Port_Pid("c0c0c0c0c0c0c0c0") == -1; }));
    EXPECT_TRUE(client.wait_closed());
}

TEST_F(Native, AStalledStandardOutputHoldsUpNeitherABridgeNorTheStop) {
    sl::tunables().log_queue_bytes = 1024;
    start();
    auto card = connect_card("d0d0d0d0d0d0d0d0", "SLout");
    const int channel = wait_listed("d0d0d0d0d0d0d0d0");
    ASSERT_GT(channel, 0);
    card->link->go_silent();
    const std::uint64_t base = card->link->bytes_received();
    ASSERT_TRUE(sl::drain_log_lines(kDeadline));
    // Results are checked once standard output is back: a failure's report
    // would wait for the stalled output too. A wait that fails skips the
    // ones after it.
    bool delivered = false, stopped = false, accounted = false;
    {
        StalledStdout stall;
        g_iWriteFile = 0;  // every transfer logs a console line
        RawClient client(*net_, kRelayAddress, channel);
        const std::string bulk(4 << 20, 'b');
        std::thread sender([&] { client.send_all(bulk); });
        delivered = card->link->wait_received(base + bulk.size(), kDeadline);
        auto stop = std::async(std::launch::async, [this] { Stop_Server(handle_); });
        stopped = delivered && stop.wait_for(kDeadline) == std::future_status::ready;
        // Once standard output is read again, the lines that did not fit
        // are accounted for.
        stall.release();
        accounted = stopped && stall.wait_for(" log lines dropped\n");
        ::shutdown(client.fd(), SHUT_RDWR);
        sender.join();
        stop.wait();
        handle_ = nullptr;
        g_iWriteFile = 3;
    }
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(accounted);
}

TEST_F(Native, AnOversizedIdentificationReplyIsRefusedAndNotReadOn) {
    start();
    auto card = make_card(*net_, "e0e0e0e0e0e0e0e0", "SLbig");
    // 7 MB of JSON in small members, as the reply to the identification's
    // first request.
    std::string big = R"({"remotefunction":{"name":"GetVerificationCode","verificationcode":"1234")";
    for (int i = 0; big.size() < 7000000; ++i) big += ",\"k" + std::to_string(i) + "\":\"\"";
    big += "}}";
    card->controller->script("GetVerificationCode", emu::Script::raw(big));
    sltest::capture_log();
    dial(*net_, *card, port_);
    // Not identified: the card is closed, its slot free. The identification
    // logged out (the card, still busy sending, may never see it); it never
    // got as far as a login.
    const bool closed = card->link->wait_closed(kDeadline);
    sl::drain_log_lines(kDeadline);
    const std::string console = sltest::captured_log();
    ASSERT_TRUE(closed) << console.substr(console.size() > 6000 ? console.size() - 6000 : 0);
    EXPECT_NE(console.find("\"name\":\"UserLogout\""), std::string::npos);
    EXPECT_EQ(card->controller->count("UserLogin"), 0u);
    EXPECT_TRUE(card_list().empty());
    // The session's log gives the length of each reply it held: the 7 MB
    // one was cut at the limit, never held whole (nor parsed).
    std::size_t longest = 0;
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t open = line.rfind("... (");
        if (open != std::string::npos && line.size() > 7 && line.compare(line.size() - 7, 7, " bytes)") == 0)
            longest = std::max<std::size_t>(longest, std::stoul(line.substr(open + 5)));
    }
    EXPECT_GT(longest, 0u);
    EXPECT_LE(longest, sl::tunables().relay_identify_reply_limit);
}

TEST_F(Native, AClientLeavingWithAFullQueueThenTheCardLeavingLeaveNothingBehind) {
    start();
    ControllerFarm cards(*net_, "f0f0f0f0f0f0f0f0");
    CardFarm& farm = cards.farm;
    net_->in_cards([&] { farm.dial(1, kRelayAddress, port_); });
    const int channel = wait_listed("f0f0f0f0f0f0f0f0");
    ASSERT_GT(channel, 0);
    {
        RawClient first(*net_, kRelayAddress, channel, 4096);
        ASSERT_TRUE(g_log.wait_count("new client:198.51.100.1-" + std::to_string(channel) +
                                         " <---> card:198.51.100.1-" + std::to_string(port_) + " ok.",
                                     1));
        // The card streams its answer; the client reads nothing and leaves
        // once the bridge's queue for it is full (the bridge has stopped
        // reading the card: its bytes pile up in the card connection).
        cards.controller.script_path("/stream", emu::Script::raw(std::string(8 << 20, 'o')));
        ASSERT_TRUE(first.send_all(post("/stream", "")));
        long long unread = 0;
        ASSERT_TRUE(eventually([&] {
            net_->in_host([&] { unread = unread_on(port_); });
            return unread > (64 << 10);
        })) << unread;
    }
    // The card leaves: it is seen leaving, and unlisted.
    farm.close(0);
    ASSERT_TRUE(g_log.wait_count("close channel:0", 1));
    ASSERT_TRUE(eventually([] { return Get_Port_Pid("f0f0f0f0f0f0f0f0") == -1; }));
    // A later client on that channel gets nothing of the old stream.
    RawClient next(*net_, kRelayAddress, channel);
    if (next.fd() >= 0) {
        EXPECT_EQ(next.read_n(1), "");
    }
}

}  // namespace
