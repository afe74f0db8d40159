// The channel bridge on its own (Server2Server), over loopback TCP: a card
// connection and clients the test plays byte by byte (HTTP where a client
// is handed over), so that each case sets up exactly the moment it is
// about: a card that resets with bytes still unread, a client leaving with
// an answer unread, cards sending bytes no request owes (whenever they
// come, and a newer client reading none of them), an answer owed whose
// later lines cannot be read (all to its asker, the card ended once that
// client is replaced), an answer's held first
// bytes when the exchange can no longer be followed, a card answering a departed
// client late or never, a client pausing mid-request then replaced, a card
// reading a departed client's rest slowly, a client replaced with its last
// bytes unread (and its rest kept coming while the card takes the bytes
// queued before it, or streaming across short pauses, or trickling past the
// hand-over's bound), a card pausing during a burst of replacements, a
// client replaced before any of its bytes moved, a half-closed client, an
// identification bridge's one client, a queue whose pipe runs out of
// slots, the pipes of a served client on descriptor 0 and across a
// replacement, the sleep of a bridge whose client (on descriptor 0 or
// another) takes nothing, the pipes of an idle bridge, an idle bridge's
// sleep, and a listener whose clients cannot be taken for want of
// descriptors.
#include "relay/relay_fixture.h"

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <iterator>
#include <set>
#include <thread>

#include "protocol/Tunables.h"
#include "relay/Bridge.h"
#include "relay/Relay.h"

namespace {

using namespace sltest;
using std::chrono::milliseconds;

LineLog g_log;
LineGate g_gate;
LineGate g_later;  // armed while g_gate holds: the line held there passes it
void observe(const std::string& line) {
    g_log.add(line);
    g_later.pass(line);
    g_gate.pass(line);
}

std::string g_self;

// A pattern nobody would send by chance: byte i of stream `seed`.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xff);
    return s;
}

// An HTTP request with `body` (its length given), and an answer, as a
// client and a card exchange them.
std::string request(const std::string& path, const std::string& body = std::string()) {
    return "POST " + path + " HTTP/1.1\r\nHost: card\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}
std::string answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int listen_loopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// One end of a loopback TCP connection, blocking, closed at destruction.
class Peer : public StreamEnd {
public:
    using StreamEnd::StreamEnd;
    // Connects to 127.0.0.1:port; `receive_buffer` (0: the system's) is set
    // before connecting, so the window it offers stays that small.
    static Peer dial(int port, int receive_buffer = 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return Peer();
        }
        return Peer(fd);
    }

    void no_delay() {
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    // Bytes this end has sent that its peer has not acknowledged yet.
    int unacknowledged() const {
        int n = -1;
        ::ioctl(fd_, SIOCOUTQ, &n);
        return n;
    }
    // Bytes waiting to be read, without reading them.
    int readable() const {
        int n = -1;
        ::ioctl(fd_, SIOCINQ, &n);
        return n;
    }
};

// The client asks the card (a request with no body) and the card reads the
// request: the card owes it an answer.
void ask(Peer& client, Peer& card, const std::string& path) {
    ASSERT_TRUE(client.send_all(request(path)));
    ASSERT_EQ(card.read_n(request(path).size()), request(path));
}

// The bridge's lines that report a client gone for good: whichever of a
// wait that reports its failure or a send to it that fails meets it first.
std::size_t clients_gone(const std::vector<std::string>& lines) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "[channel] client error.") +
                                    std::count(lines.begin(), lines.end(), "[channel] client is disconnect."));
}

// The bridge's lines that say it ended the card's connection (for a
// request cut short, an answer owed to a client that left, or an exchange
// it cannot follow).
std::size_t cards_closed() {
    const std::vector<std::string> lines = g_log.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.compare(0, 23, "[channel] card closed: ") == 0;
    }));
}

// The pipes this process holds.
int open_pipes() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            char target[64] = {0};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "pipe:", 5) == 0)
                ++n;
        }
        ::closedir(d);
    }
    return n;
}

// Standard input lent to the bridge: descriptor 0 is free when the bridge
// takes the client dialled through dial() (a host started with its standard
// input closed), so the bridge's end of that client is 0. Standard input is
// given back once the bridge has ended (and closed whatever it held as 0):
// declare it before the Rig.
class StandardInputLent {
public:
    StandardInputLent() {
        if (saved_ < 0) ::open("/dev/null", O_RDONLY);  // 0 taken until dial() frees it
    }
    ~StandardInputLent() {
        if (saved_ >= 0) {
            ::dup2(saved_, 0);
            ::close(saved_);
        } else {
            ::close(0);
        }
    }
    StandardInputLent(const StandardInputLent&) = delete;
    StandardInputLent& operator=(const StandardInputLent&) = delete;

    // Dials the channel with descriptor 0 freed just before; see Peer::dial.
    Peer dial(int port, int receive_buffer = 0) const {
        Peer client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (receive_buffer > 0)
            ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        ::close(0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(client.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Peer();
        return client;
    }
    // Whether descriptor 0 is a socket now (the bridge's end of the client).
    bool is_socket() const {
        char zero[64] = {0};
        return ::readlink("/proc/self/fd/0", zero, sizeof zero - 1) > 0 && std::strncmp(zero, "socket:", 7) == 0;
    }

private:
    int saved_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
};

// A bridge on a thread of its own (SIGPIPE blocked there, as on the relay's
// threads) between a channel listener on 127.0.0.1 and a card connection
// whose other end, `card`, the test plays. Stopped and joined at destruction.
struct RigOptions {
    bool identification = false;
    int card_receive_buffer = 0;  // 0: the system's
    // The receive buffer of the relay's connections to its clients (0: the
    // system's), so that what it holds unread is known.
    int client_receive_buffer = 0;
    // The send buffer of the relay's connection to its card (0: 16 KiB).
    int card_send_buffer = 0;
};

class Rig {
public:
    explicit Rig(RigOptions options = RigOptions()) {
        listener_ = listen_loopback(port);
        // The relay's sockets to its clients and its card inherit a small
        // send buffer (as on a host with a tight tcp_wmem), so that what a
        // slow reader does not take stays in the bridge's own queue, not
        // the system's.
        const int send = 16 << 10;
        ::setsockopt(listener_, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
        if (options.client_receive_buffer > 0)
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &options.client_receive_buffer,
                         sizeof options.client_receive_buffer);
        int cardPort = 0;
        const int cardListener = listen_loopback(cardPort);
        if (options.card_send_buffer > 0) {
            // Past the system's cap where the test may (it runs as root).
            if (::setsockopt(cardListener, SOL_SOCKET, SO_SNDBUFFORCE, &options.card_send_buffer,
                             sizeof options.card_send_buffer) != 0)
                ::setsockopt(cardListener, SOL_SOCKET, SO_SNDBUF, &options.card_send_buffer,
                             sizeof options.card_send_buffer);
        } else {
            ::setsockopt(cardListener, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
        }
        // Its card connection offers a window that takes whatever a case
        // has the card send at once, from the start (no autotuning needed):
        // what the bridge does not read yet waits there, acknowledged.
        const int receive = 512 << 10;
        ::setsockopt(cardListener, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
        card = Peer::dial(cardPort, options.card_receive_buffer);
        relayCard_ = ::accept4(cardListener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(cardListener);
        setup_.run = &run;
        setup_.identification = options.identification;
        thread_ = std::thread([this] {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
            Server2Server(listener_, relayCard_, setup_);
            std::lock_guard<std::mutex> lk(m_);
            ended_ = true;
            cv_.notify_all();
        });
    }
    ~Rig() {
        run.clear();
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
        if (setup_.identification) ::close(relayCard_);  // left open by such a bridge
    }
    bool ready() const { return listener_ >= 0 && card.fd() >= 0 && relayCard_ >= 0; }
    // Whether the relay's end of the card connection takes more bytes now.
    bool card_takes_more() const {
        pollfd p{relayCard_, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
    }
    // Bytes the card sent that the bridge has not read yet.
    int card_unread() const {
        int n = -1;
        ::ioctl(relayCard_, SIOCINQ, &n);
        return n;
    }
    bool wait_ended(milliseconds timeout = kDeadline) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, timeout, [&] { return ended_; });
    }
    // Waits until the bridge took its n-th client in all.
    bool wait_clients(std::size_t n) { return g_log.wait_count(" ok.", n); }
    // CPU seconds the bridge's thread has used so far.
    double cpu() {
        clockid_t clock{};
        timespec used{};
        if (::pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || ::clock_gettime(clock, &used) != 0)
            return -1;
        return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    }
    // Voluntary context switches of the bridge's thread so far.
    long wakeups() const {
        std::ifstream status("/proc/self/task/" + std::to_string(tid_.load()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) return std::stol(line.substr(24));
        return -1;
    }

    int port = 0;  // the channel's
    Peer card;     // the card's own end of its connection
    sl::RunSignal run;

private:
    int listener_ = -1;
    int relayCard_ = -1;
    sl::BridgeSetup setup_;
    std::thread thread_;
    std::atomic<pid_t> tid_{0};
    std::mutex m_;
    std::condition_variable cv_;
    bool ended_ = false;
};

// Lets every held relay thread go on when it goes out of scope: declared
// after a Rig, it does so before the rig waits for its bridge.
struct ReleaseGates {
    ~ReleaseGates() {
        g_later.release();
        g_gate.release();
    }
};

class Bridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sl::set_relay_log_observer(observe);
        g_iWriteFile = 3;  // the observer sees every line; the console none
    }
    static void TearDownTestSuite() {
        sl::set_relay_log_observer(nullptr);
        g_iWriteFile = 0;
    }
    void SetUp() override {
        saved_ = sl::tunables();
        g_log.clear();
    }
    void TearDown() override {
        g_later.release();
        g_gate.release();
        sl::tunables() = saved_;
    }

    sl::Tunables saved_;
};

TEST_F(Bridge, WhatACardSentBeforeItLeftReachesASlowClientWhetherItClosesOrResets) {
    // The client only starts reading once the card is gone, so the relay
    // still holds most of the bytes then: queued, and unread on the card's
    // connection. It is given time enough to start. What the card sent past
    // its answer (a second one) reaches it neither way.
    sl::tunables().relay_flush_ms = 20000;
    sl::tunables().relay_queue_bytes = 64 << 10;
    const struct {
        bool reset;
        bool past;  // a second answer after the first
    } ways[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    for (const auto& way : ways) {
        const bool reset = way.reset;
        const bool past = way.past;
        SCOPED_TRACE(std::string(reset ? "reset" : "orderly close") + (past ? ", with a second answer" : ""));
        g_log.clear();
        Rig rig;
        ASSERT_TRUE(rig.ready());
        Peer client = Peer::dial(rig.port, 4096);
        ASSERT_TRUE(rig.wait_clients(1));
        ASSERT_NO_FATAL_FAILURE(ask(client, rig.card, "/last"));
        const std::string sent = answer(pattern(160 << 10, reset ? 1 : 2));
        ASSERT_TRUE(rig.card.send_all(sent + (past ? answer("again") : "")));
        // Every byte reached the relay before the card leaves.
        ASSERT_TRUE(eventually([&] { return rig.card.unacknowledged() == 0; }))
            << rig.card.unacknowledged() << " unacknowledged, " << rig.card_unread() << " unread";
        // Some of them the bridge has not even read: its queue is full.
        ASSERT_GT(rig.card_unread(), 0);
        if (reset)
            rig.card.reset();
        else
            rig.card.close();
        const std::string got = client.read_n(sent.size() + 1);
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent);
        ASSERT_TRUE(rig.wait_ended());
        // Seen once the client made room (a card closed by the bridge), or
        // as the card's last bytes were handed over (dropped).
        EXPECT_EQ(g_log.count("it sent bytes nobody asked for."), past ? 1u : 0u);
    }
}

TEST_F(Bridge, AClientsAnswerIsItsOwnAndWhatItSentStillReachesTheCard) {
    // The first client leaves (a reset, as closing with unread bytes does),
    // or a second one replaces it, with most of an answer held for it: in
    // the bridge's queue, and unread on the card's connection beyond it.
    sl::tunables().relay_queue_bytes = 64 << 10;
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "left");
        g_log.clear();
        Rig rig;
        ASSERT_TRUE(rig.ready());
        Peer first = Peer::dial(rig.port, 4096);
        ASSERT_TRUE(rig.wait_clients(1));
        const std::string asked = request("/first");
        ASSERT_TRUE(first.send_all(asked));
        ASSERT_EQ(rig.card.read_n(asked.size()), asked);
        ASSERT_TRUE(rig.card.send_all(answer(pattern(200 << 10, 3))));
        ASSERT_TRUE(eventually([&] { return rig.card.unacknowledged() == 0; }));
        ASSERT_GT(rig.card_unread(), 0);
        // Its last words, sent as it goes, still reach the card.
        const std::string bye = request("/bye");
        ASSERT_TRUE(first.send_all(bye));
        Peer second;
        if (replaced) {
            second = Peer::dial(rig.port);
            ASSERT_TRUE(rig.wait_clients(2));
            first.close();
        } else {
            first.reset();
            // The bridge sees the reset on its next look at the client: a
            // wait that reports it, or a send to it that fails.
            ASSERT_TRUE(g_log.wait([](const std::vector<std::string>& lines) { return clients_gone(lines) > 0; }));
            second = Peer::dial(rig.port);
            ASSERT_TRUE(rig.wait_clients(2));
        }
        EXPECT_EQ(rig.card.read_n(bye.size()), bye);
        // The card answers them; the first client has gone.
        ASSERT_TRUE(rig.card.send_all(answer("bye")));
        const std::string asks = request("/second");
        ASSERT_TRUE(second.send_all(asks));
        ASSERT_EQ(rig.card.read_n(asks.size()), asks);
        ASSERT_TRUE(rig.card.send_all(answer("second answer")));
        // The second client's first bytes are its own answer.
        EXPECT_EQ(second.read_n(answer("second answer").size()), answer("second answer"));
        EXPECT_EQ(second.readable(), 0);
    }
}

TEST_F(Bridge, BytesNoAnswerOwesReachNoClientAndEndTheCard) {
    // A card whose framing differs from what it was asked: the first client
    // asks, the card answers as far as HTTP/1.x allows (`answer`), then
    // sends what no request owes (`rest`). Whenever those bytes come, no
    // client reads a byte of them: the card's connection is ended, the
    // reason logged, and a newer client gets nothing, not even its own
    // answer. The bytes come
    // - at once, with the first client replaced before the card answers;
    // - at once, the first client still current: it reads its answer only;
    // - once it has had its answer and a newer client replaced it;
    // - once that newer client has asked too, before the card's answer to
    //   it (where they cannot pass for that answer: a second whole answer
    //   then can, as a card's answer arriving after a request is that
    //   request's).
    const std::string afterBodiless = "it sent a body after an answer that has none (HEAD, 204 or 304).";
    const std::string unasked = "it sent bytes nobody asked for.";
    const std::string noAnswer = "it sent no HTTP/1.x answer where one was due.";
    const std::string body40(40, 'b');
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        const char* method;
        std::string answer;  // the first client's answer, whole or as far as it goes
        std::string rest;    // what no request owes
        bool whole;          // `answer` is a whole answer
        std::string why;       // the reason logged
        std::string whyAsked;  // once the newer client asked ("": they would pass for its answer)
    } cases[] = {
        {"HEAD answered with a body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", body40, true,
         afterBodiless, afterBodiless},
        {"204 with a body", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 40\r\n\r\n", body40, true,
         afterBodiless, afterBodiless},
        {"304 with a body", "GET", "HTTP/1.1 304 Not Modified\r\n\r\n", body40, true, afterBodiless,
         afterBodiless},
        {"a second answer", "GET", answer("one"), answer("two"), true, unasked, ""},
        {"bytes after a chunked end", "GET", chunked + "3\r\nabc\r\n0\r\n\r\n", "3\r\nxyz\r\n", true, unasked,
         noAnswer},
        {"a body longer than its length", "GET", answer("0123456789"), "0123456789", true, unasked, noAnswer},
        {"no HTTP where an answer is due", "GET", "", "200 OK\r\n\r\n", false, noAnswer, ""},
    };
    enum class When { ReplacedBefore, FirstCurrent, AfterReplaced, AfterAsked };
    for (const Case& c : cases) {
        for (When when : {When::ReplacedBefore, When::FirstCurrent, When::AfterReplaced, When::AfterAsked}) {
            if ((when == When::AfterReplaced || when == When::AfterAsked) && !c.whole) continue;
            if (when == When::AfterAsked && c.whyAsked.empty()) continue;
            SCOPED_TRACE(std::string(c.name) + (when == When::ReplacedBefore  ? ", replaced before the answer"
                                                : when == When::FirstCurrent  ? ", the first client current"
                                                : when == When::AfterReplaced ? ", after a newer client came"
                                                                              : ", after the newer one asked"));
            g_log.clear();
            Rig rig;
            ASSERT_TRUE(rig.ready());
            Peer first = Peer::dial(rig.port);
            ASSERT_TRUE(rig.wait_clients(1));
            const std::string asked = std::string(c.method) + " /a HTTP/1.1\r\nHost: card\r\n\r\n";
            ASSERT_TRUE(first.send_all(asked));
            ASSERT_EQ(rig.card.read_n(asked.size()), asked);
            Peer second;
            if (when == When::ReplacedBefore) {
                second = Peer::dial(rig.port);
                ASSERT_TRUE(rig.wait_clients(2));
                ASSERT_TRUE(rig.card.send_all(c.answer + c.rest));
            } else if (when == When::FirstCurrent) {
                ASSERT_TRUE(rig.card.send_all(c.answer + c.rest));
                EXPECT_EQ(first.read_n(c.answer.size() + c.rest.size()), c.answer);
                EXPECT_TRUE(first.closed());
            } else {
                ASSERT_TRUE(rig.card.send_all(c.answer));
                ASSERT_EQ(first.read_n(c.answer.size()), c.answer);
                second = Peer::dial(rig.port);
                ASSERT_TRUE(rig.wait_clients(2));
                std::string next;
                if (when == When::AfterAsked) {
                    ASSERT_NO_FATAL_FAILURE(ask(second, rig.card, "/b"));
                    next = answer("to the second");
                }
                ASSERT_TRUE(rig.card.send_all(c.rest + next));
            }
            EXPECT_TRUE(rig.card.wait_closed());
            ASSERT_TRUE(rig.wait_ended());
            EXPECT_EQ(g_log.count("[channel] card closed: " +
                                  (when == When::AfterAsked ? c.whyAsked : c.why)),
                      1u);
            if (when != When::FirstCurrent) {
                EXPECT_EQ(second.read_n(1), "");  // not a byte: closed
                EXPECT_TRUE(second.closed());
            }
        }
    }
}

TEST_F(Bridge, AnAnswerOwedWhoseLaterLinesCannotBeReadReachesItsAskerWholeAndTheCardEndsWhenItLeaves) {
    // An old or sloppy card: its answer to the first client starts as an
    // answer should, but a later line is out of form, so the bridge cannot
    // follow it to its end. Everything the card sends goes to the client
    // that asked (what looks like a second answer too), which keeps the
    // card; once a newer client replaces it, the card's connection is
    // ended, and the newer client reads no byte and reaches the card with
    // none. The first client is still current when the card answers, or
    // replaced before.
    const std::string why = "[channel] card closed: the exchange of a client that left cannot be followed.";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* name;
        std::string card;
    } cases[] = {
        {"a blank before a header's colon", "HTTP/1.1 200 OK\r\nX-Thing : 1\r\nContent-Length: 2\r\n\r\nok"},
        {"a folded header line", "HTTP/1.1 200 OK\r\nX-Thing: 1,\r\n 2\r\nContent-Length: 2\r\n\r\nok"},
        {"a chunk line that is none, then more", chunked + "zz\r\n" + answer("more")},
    };
    for (const auto& c : cases) {
        for (const bool replacedBefore : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (replacedBefore ? ", replaced before the answer" : ", current"));
            g_log.clear();
            Rig rig;
            ASSERT_TRUE(rig.ready());
            Peer first = Peer::dial(rig.port);
            ASSERT_TRUE(rig.wait_clients(1));
            ASSERT_NO_FATAL_FAILURE(ask(first, rig.card, "/a"));
            if (!replacedBefore) {
                ASSERT_TRUE(rig.card.send_all(c.card));
                EXPECT_EQ(first.read_n(c.card.size()), c.card);
                // The card is still the first client's: it asks again.
                ASSERT_NO_FATAL_FAILURE(ask(first, rig.card, "/again"));
                ASSERT_TRUE(rig.card.send_all(answer("again")));
                EXPECT_EQ(first.read_n(answer("again").size()), answer("again"));
                EXPECT_EQ(cards_closed(), 0u);
            }
            Peer second = Peer::dial(rig.port);
            ASSERT_TRUE(rig.wait_clients(2));
            if (replacedBefore) ASSERT_TRUE(rig.card.send_all(c.card));
            ASSERT_TRUE(second.send_all(request("/b")));
            EXPECT_EQ(rig.card.read_n(1), "");  // nothing of the newer client, then the end
            EXPECT_TRUE(rig.card.closed());
            ASSERT_TRUE(rig.wait_ended());
            EXPECT_EQ(g_log.count(why), 1u);
            EXPECT_EQ(cards_closed(), 1u);
            EXPECT_EQ(second.read_n(1), "");
            EXPECT_TRUE(second.closed());
        }
    }
}

TEST_F(Bridge, AnAnswersFirstBytesHeldWhenTheExchangeCannotBeFollowedStillReachItsClient) {
    // The card has sent the start of its answer's first line (held until
    // the line ends) when its client sends a request no one can follow (a
    // length and a coding): from then on everything passes, the bytes held
    // first.
    Rig rig;
    ASSERT_TRUE(rig.ready());
    Peer client = Peer::dial(rig.port);
    ASSERT_TRUE(rig.wait_clients(1));
    ASSERT_NO_FATAL_FAILURE(ask(client, rig.card, "/a"));
    ASSERT_TRUE(rig.card.send_all("HTTP/1.1 2"));
    ASSERT_TRUE(eventually([&] { return rig.card.unacknowledged() == 0 && rig.card_unread() == 0; }));
    const std::string clash = "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(client.send_all(clash));
    ASSERT_EQ(rig.card.read_n(clash.size()), clash);
    ASSERT_TRUE(rig.card.send_all("00 OK\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_EQ(client.read_n(answer("ok").size()), answer("ok"));
}

TEST_F(Bridge, ACardsLateAnswerToADepartedClientNeverReachesTheNextOne) {
    // The card answers the first client's request 1.5 s after it came,
    // longer than a replaced client that holds nothing is waited for.
    // Meanwhile the first client is replaced while it waits, or gives up
    // and closes before the next one dials. The next client's request
    // reaches the card only once that answer has come (and been dropped),
    // and the next client reads its own answer, no other. A card that does
    // not answer within the hand-over's bound is closed instead, and so is
    // the next client, with no answer: it can tell.
    struct Way {
        const char* name;
        bool closes;  // the first client closes before the next one dials
        bool answers;
    } ways[] = {
        {"replaced while it waits", false, true},
        {"closed before the next one dials", true, true},
        {"never answered", false, false},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        sl::tunables().relay_handover_ms = way.answers ? 20000 : 1000;
        g_log.clear();
        Rig rig;
        ASSERT_TRUE(rig.ready());
        Peer first = Peer::dial(rig.port);
        ASSERT_TRUE(rig.wait_clients(1));
        const std::string asked = request("/first");
        ASSERT_TRUE(first.send_all(asked));
        ASSERT_EQ(rig.card.read_n(asked.size()), asked);
        const auto askedAt = std::chrono::steady_clock::now();
        if (way.closes) {
            first.close();
            ASSERT_TRUE(g_log.wait_count("[channel] client sends no more.", 1));
        }
        Peer second = Peer::dial(rig.port);
        ASSERT_TRUE(rig.wait_clients(2));
        const std::string next = request("/second");
        ASSERT_TRUE(second.send_all(next));
        if (!way.answers) {
            ASSERT_TRUE(g_log.wait_count(
                "[channel] card closed: an answer owed to a client that left did not come in time.", 1));
            EXPECT_EQ(rig.card.read_n(1), "");  // nothing of the next client, then the end
            EXPECT_TRUE(rig.card.closed());
            EXPECT_EQ(second.read_n(1), "");
            EXPECT_TRUE(second.closed());
            continue;
        }
        // The card is busy: its answer comes 1.5 s after the request.
        const auto due = askedAt + milliseconds(1500);
        ::poll(nullptr, 0, static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<milliseconds>(due - std::chrono::steady_clock::now()).count())));
        ASSERT_TRUE(rig.card.send_all(answer("to the first")));
        EXPECT_EQ(rig.card.read_n(next.size()), next);
        ASSERT_TRUE(rig.card.send_all(answer("to the second")));
        EXPECT_EQ(second.read_n(answer("to the second").size()), answer("to the second"));
        EXPECT_EQ(second.readable(), 0);
        EXPECT_EQ(cards_closed(), 0u);
    }
}

TEST_F(Bridge, AClientPausingMidRequestThenReplacedNeverHasTheNextClientsBytesReadAsItsRest) {
    // The first client sends its request's head and half its body, then
    // pauses (longer than a replaced client that holds nothing is waited
    // for); a newer client replaces it meanwhile and sends a request of its
    // own. The card holds a request cut short: its connection is ended (once
    // the first client has been quiet a while, long before the hand-over's
    // bound), and it never reads a byte of the next client, which is closed.
    sl::tunables().relay_handover_ms = 60000;
    Rig rig;
    ASSERT_TRUE(rig.ready());
    Peer first = Peer::dial(rig.port);
    ASSERT_TRUE(rig.wait_clients(1));
    const std::string whole = request("/upload", pattern(4096, 9));
    const std::string half = whole.substr(0, whole.size() - 2048);
    ASSERT_TRUE(first.send_all(half));
    ASSERT_EQ(rig.card.read_n(half.size()), half);
    Peer second = Peer::dial(rig.port);
    ASSERT_TRUE(rig.wait_clients(2));
    ASSERT_TRUE(second.send_all(request("/second")));
    std::string got;
    ASSERT_TRUE(eventually([&] {
        got += rig.card.take_available();
        return rig.card.closed() || !got.empty();
    }));
    EXPECT_EQ(got, "") << "read after the first client's half";
    EXPECT_TRUE(rig.card.wait_closed());
    EXPECT_EQ(g_log.count("[channel] card closed: a request reached it cut short."), 1u);
    // The rest of the first client's request, after its pause, reaches nobody.
    (void)first.send_all(whole.substr(half.size()));
    EXPECT_EQ(second.read_n(1), "");
    EXPECT_TRUE(second.closed());
}

TEST_F(Bridge, ACardReadingSteadilyKeepsADepartedClientsRestFlowing) {
    // The first client's 2.5 MiB request is still coming when a newer client
    // replaces it; the card reads its second MiB at about 1 MiB/s. The
    // relay's connection to the card has a large send buffer, so the bridge
    // passes bytes on only now and then, each time that buffer has room for
    // a good part of them, further apart than the wait for something to
    // move; in between, the card's reading is what moves. The request
    // reaches the card whole, the card answers it, and the next client is
    // served.
    sl::tunables().relay_queue_bytes = 64 << 10;
    sl::tunables().relay_flush_ms = 150;
    sl::tunables().relay_handover_ms = 30000;
    RigOptions options;
    options.card_receive_buffer = 32 << 10;
    options.client_receive_buffer = 64 << 10;
    options.card_send_buffer = 512 << 10;
    Rig rig(options);
    ASSERT_TRUE(rig.ready());
    Peer first = Peer::dial(rig.port);
    ASSERT_TRUE(rig.wait_clients(1));
    const std::string sent = request("/upload", pattern(5 << 19, 11));
    std::thread sender([&] { first.send_all(sent); });
    struct Join {
        std::thread& thread;
        Peer& peer;
        ~Join() {
            ::shutdown(peer.fd(), SHUT_RDWR);  // a sender still held up gives up
            thread.join();
        }
    } join{sender, first};
    // The chain up to the card is backed up when the first client leaves.
    ASSERT_TRUE(eventually([&] { return rig.card.readable() > 0 && unread_on(rig.port) > 0; }));
    Peer second = Peer::dial(rig.port);
    ASSERT_TRUE(rig.wait_clients(2));
    const std::string next = request("/next");
    ASSERT_TRUE(second.send_all(next));
    // The card reads its first MiB at once, the second at 16 KiB about
    // every 16 ms, then the rest.
    std::string got;
    while (got.size() < sent.size()) {
        const std::string piece = rig.card.read_n(std::min<std::size_t>(16 << 10, sent.size() - got.size()));
        if (piece.empty()) break;
        got += piece;
        if (got.size() > (1u << 20) && got.size() <= (2u << 20)) ::poll(nullptr, 0, 16);
    }
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(g_log.count("[channel] departed client's last bytes dropped."), 0u);
    ASSERT_TRUE(rig.card.send_all(answer("received")));
    EXPECT_EQ(rig.card.read_n(next.size()), next);
    ASSERT_TRUE(rig.card.send_all(answer("to the next")));
    EXPECT_EQ(second.read_n(answer("to the next").size()), answer("to the next"));
}

TEST_F(Bridge, WhatAClientSentJustBeforeANewerOneReplacedItStillReachesTheCard) {
    Rig rig;
    ASSERT_TRUE(rig.ready());
    const ReleaseGates release;
    // The bridge is held as it takes the first client; meanwhile that client
    // sends its last bytes and a newer client dials: the bridge takes the
    // newer one before it ever reads the first.
    g_gate.arm("[channel] new client:");
    Peer first = Peer::dial(rig.port);
    ASSERT_TRUE(g_gate.wait_held());
    ASSERT_TRUE(first.send_all("last words"));
    ASSERT_TRUE(eventually([&] { return first.unacknowledged() == 0; }));
    Peer second = Peer::dial(rig.port);
    g_gate.release();
    ASSERT_TRUE(rig.wait_clients(2));
    EXPECT_EQ(rig.card.read_n(10), "last words");
}

TEST_F(Bridge, WhatALeavingClientSentReachesASlowCardWholeBeforeTheNextClientsBytes) {
    // The card reads nothing at first. The first client's request fills the
    // bridge's queue, waits unread in the relay's connection beyond it and,
    // past the window that connection offers, in the client's own system,
    // when the client leaves and the next one sends.
    struct Way {
        const char* name;
        bool reset;     // the first client resets (else a newer one replaces it, and it stays)
        long flush_ms;  // how long the bridge waits for the card to take something
    } ways[] = {
        // (A replaced client that stays connected is done once its request
        // has ended, long before this wait would end it.)
        {"replaced", false, 60000},
        // Its system drops what the relay had not acknowledged: its request
        // reaches the card cut short, and the card is closed.
        {"reset", true, 60000},
        // Past the wait the first client's rest is dropped, and the card,
        // which holds the start of its request, is closed: nothing else is
        // ever read as that request's rest.
        {"replaced, the card taking nothing in time", false, 300},
    };
    sl::tunables().relay_queue_bytes = 64 << 10;
    sl::tunables().relay_handover_ms = 60000;
    const std::string body = pattern(384 << 10, 5);
    const std::string sent =
        "PUT /file HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string next = "GET /next HTTP/1.1\r\nHost: card\r\n\r\n";
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        sl::tunables().relay_flush_ms = way.flush_ms;
        g_log.clear();
        Rig rig(RigOptions{false, 16 << 10, 64 << 10});
        ASSERT_TRUE(rig.ready());
        Peer first = Peer::dial(rig.port);
        const int room = 1 << 20;  // the whole request fits in its system at once
        ::setsockopt(first.fd(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        ASSERT_TRUE(rig.wait_clients(1));
        ASSERT_TRUE(first.send_all(sent));
        ASSERT_TRUE(eventually([&] { return unread_on(rig.port) > 0; }));
        if (way.reset) {
            ASSERT_GT(first.unacknowledged(), 0);  // dropped by the reset
            first.reset();
            ASSERT_TRUE(g_log.wait([](const std::vector<std::string>& lines) { return clients_gone(lines) > 0; }));
        }
        Peer second = Peer::dial(rig.port);
        ASSERT_TRUE(rig.wait_clients(2));
        ASSERT_TRUE(second.send_all(next));
        ASSERT_TRUE(eventually([&] { return second.unacknowledged() == 0; }));
        const bool bounded = way.flush_ms < 1000;
        if (bounded) {
            ASSERT_TRUE(g_log.wait_count("[channel] departed client's last bytes dropped.", 1));
        } else {
            // What the card sends meanwhile answers the first client: it
            // reaches nobody.
            ASSERT_TRUE(rig.card.send_all(answer("answer to the first")));
        }
        // The card reads up to the next client's request, or to the end of
        // its connection.
        std::string got;
        const auto read = while_moving(
            [&] {
                got += rig.card.take_available();
                return rig.card.closed() || (got.size() >= next.size() &&
                                             got.compare(got.size() - next.size(), next.size(), next) == 0);
            },
            [&] { return got.size(); });
        ASSERT_TRUE(read) << got.size() << " bytes read";
        if (bounded || way.reset) {
            EXPECT_TRUE(rig.card.closed());
            EXPECT_LT(got.size(), sent.size());
            EXPECT_FALSE(got.empty());
            EXPECT_TRUE(got.compare(0, got.size(), sent, 0, got.size()) == 0) << "the first client's bytes, in order";
            EXPECT_EQ(g_log.count("[channel] card closed: a request reached it cut short."), 1u);
            EXPECT_TRUE(second.wait_closed()) << "the next client is closed: it can tell";
            continue;
        }
        const std::size_t part = got.size() - next.size();
        EXPECT_TRUE(got.compare(0, part, sent, 0, part) == 0) << "the first client's bytes, in order";
        EXPECT_EQ(got.substr(part), next);
        EXPECT_EQ(part, sent.size()) << "the first client's bytes, whole";
        EXPECT_EQ(g_log.count("[channel] departed client's last bytes dropped."), 0u);
        ASSERT_TRUE(rig.card.send_all(answer("answer to the next")));
        EXPECT_EQ(second.read_n(answer("answer to the next").size()), answer("answer to the next"));
    }
}

TEST_F(Bridge, BytesTheCardTakesFromADepartedClientKeepItsRestComing) {
    // The departed client's rest waits unread while the card's queue is full;
    // the card takes bytes from the queue only after longer than the flush
    // wait. Taking them counts as its bytes moving: its rest is not dropped.
    sl::tunables().relay_queue_bytes = 64 << 10;
    sl::tunables().relay_flush_ms = 200;
    Rig rig(RigOptions{false, 16 << 10, 64 << 10});
    ASSERT_TRUE(rig.ready());
    const ReleaseGates release;  // before the rig ends its bridge, on every way out
    Peer first = Peer::dial(rig.port);
    const int room = 1 << 20;
    ::setsockopt(first.fd(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ASSERT_TRUE(rig.wait_clients(1));
    ASSERT_TRUE(first.send_all(pattern(384 << 10, 7)));
    // The chain is backed up: the card holds bytes it has not read, and the
    // relay's connection to the client holds bytes beyond the full queue.
    ASSERT_TRUE(eventually([&] { return unread_on(rig.port) >= (32 << 10) && rig.card.readable() > 0; }));
    // The bridge is held on a send to the card while the first client is
    // still current; meanwhile the card makes room and a second client dials,
    // so that the bridge's next turn takes the second client (the first one
    // departs) and sends to the card, before it ever reads the departed one.
    g_gate.arm("[channel] Send to card");
    rig.card.read_n(static_cast<std::size_t>(rig.card.readable()));
    ASSERT_TRUE(g_gate.wait_held());
    ASSERT_TRUE(eventually([&] {
        const int unread = rig.card.readable();
        if (unread > 0) rig.card.read_n(static_cast<std::size_t>(unread));
        return rig.card_takes_more();
    }));
    Peer second = Peer::dial(rig.port);
    ASSERT_GE(second.fd(), 0);
    g_later.arm("[channel] Send to card");
    g_gate.release();
    ASSERT_TRUE(g_later.wait_held());
    ASSERT_TRUE(rig.wait_clients(2));
    // That send comes later than the flush wait after the departure.
    std::this_thread::sleep_for(milliseconds(sl::tunables().relay_flush_ms + 100));
    const std::size_t held = g_log.lines().size();
    g_later.release();
    // What the bridge does next moves the departed client's bytes on.
    ASSERT_TRUE(g_log.wait([&](const std::vector<std::string>& lines) { return lines.size() > held; }));
    EXPECT_NE(g_log.lines()[held], "[channel] departed client's last bytes dropped.");
}

TEST_F(Bridge, AReplacedClientStillStreamingAcrossShortPausesReachesTheCardWhole) {
    // The replaced client goes on sending its request (chunk by chunk), in
    // pieces a fraction of the quiet time apart, for more than twice that
    // time: each piece taken restarts its quiet time, so it is read to its
    // end; the card answers it, and only then the next client is served.
    sl::tunables().relay_quiet_ms = 1000;
    sl::tunables().relay_handover_ms = 60000;
    Rig rig;
    ASSERT_TRUE(rig.ready());
    auto piece = [](int i) {
        const std::string text = "piece " + std::to_string(i) + ";";
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", text.size());
        return size + text + "\r\n";
    };
    const std::string head = "POST /stream HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    Peer first = Peer::dial(rig.port);
    ASSERT_TRUE(rig.wait_clients(1));
    ASSERT_TRUE(first.send_all(head + piece(0)));
    ASSERT_EQ(rig.card.read_n(head.size() + piece(0).size()), head + piece(0));
    Peer second = Peer::dial(rig.port);
    ASSERT_TRUE(rig.wait_clients(2));
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(second.send_all(next));
    const auto departed = std::chrono::steady_clock::now();
    for (int i = 1; std::chrono::steady_clock::now() - departed < milliseconds(2500); ++i) {
        ::poll(nullptr, 0, 150);  // a short pause in its stream
        ASSERT_TRUE(first.send_all(piece(i)));
        ASSERT_EQ(rig.card.read_n(piece(i).size()), piece(i));
    }
    ASSERT_TRUE(first.send_all("0\r\n\r\n"));
    ASSERT_EQ(rig.card.read_n(5), "0\r\n\r\n");
    ASSERT_TRUE(rig.card.send_all(answer("streamed")));
    EXPECT_EQ(rig.card.read_n(next.size()), next);
    ASSERT_TRUE(rig.card.send_all(answer("next")));
    EXPECT_EQ(second.read_n(answer("next").size()), answer("next"));
}

TEST_F(Bridge, AReplacedClientThatTricklesHoldsTheNextOneNoLongerThanTheHandOverBound) {
    // A replaced client stays and sends a byte every 100 ms: its bytes keep
    // moving, and its connection is never quiet for long. Its hand-over ends
    // at its bound, counted from its departure; some of its bytes have gone
    // on to the card, so the card's connection is ended: the next client's
    // request never follows the cut one.
    const long bound = 1500;
    sl::tunables().relay_handover_ms = bound;
    Rig rig;
    ASSERT_TRUE(rig.ready());
    Peer first = Peer::dial(rig.port);
    ASSERT_TRUE(rig.wait_clients(1));
    ASSERT_TRUE(first.send_all("POST /slow"));
    ASSERT_EQ(rig.card.read_n(10), "POST /slow");
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop && first.send_all("x")) ::poll(nullptr, 0, 100);
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            thread.join();
        }
    } join{stop, trickle};
    Peer second = Peer::dial(rig.port);
    ASSERT_TRUE(rig.wait_clients(2));
    ASSERT_TRUE(second.send_all("GET /next"));
    ASSERT_TRUE(g_log.wait_count("[channel] card closed: a request reached it cut short.", 1));
    // The card reads the first client's trickle, then the end of its
    // connection; nothing of the next client.
    std::string got;
    ASSERT_TRUE(while_moving(
        [&] {
            got += rig.card.take_available();
            return rig.card.closed();
        },
        [&] { return got.size(); }));
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(got.find_first_not_of('x'), std::string::npos) << got;
    EXPECT_TRUE(rig.wait_ended());
    // The bound, on the bridge's own clock (the times its thread logged):
    // from the departure (logged as the newer client is taken) to the drop.
    // Never early; a busy machine may hold the thread past its wake-up, so
    // up to 2 s late.
    const auto took = std::chrono::duration_cast<milliseconds>(
        g_log.time_of("[channel] departed client's last bytes dropped.") - g_log.time_of(" ok.", 2));
    EXPECT_GE(took.count(), bound - 5);
    EXPECT_LE(took.count(), bound + 2000);
}

// Block nn of a client: "BLOCK nn\n" and its own pattern.
std::string block(int i) {
    char head[16];
    std::snprintf(head, sizeof head, "BLOCK %02d\n", i);
    return head + pattern(200 << 10, static_cast<unsigned>(i));
}

// Checks what a card read of such blocks: whole blocks, then at most one
// cut short, which nothing but more of it (or the end) may follow. "" when
// it holds, else what is wrong.
std::string check_blocks(const std::string& got) {
    std::size_t at = 0;
    while (at < got.size()) {
        int i = -1;
        if (got.size() - at < 9) return "";  // a head not whole yet
        if (std::sscanf(got.c_str() + at, "BLOCK %2d\n", &i) != 1 || i < 0 || i >= 20)
            return "no block head at byte " + std::to_string(at);
        const std::string want = block(i);
        const std::size_t have = std::min(want.size(), got.size() - at);
        if (got.compare(at, have, want, 0, have) != 0)
            return "block " + std::to_string(i) + " broken at byte " + std::to_string(at) + " (another's bytes)";
        at += have;
    }
    return "";
}

// A client whose system takes a whole block at once.
Peer dial_with_room(int port) {
    Peer p = Peer::dial(port);
    const int room = 1 << 20;
    ::setsockopt(p.fd(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    return p;
}

// The card reads until its connection ends (into `got`, for as long as
// bytes keep coming), or until what it read breaks the blocks: "" when
// it read whole blocks, then at most one cut short, then its end; else
// what is wrong.
std::string card_reads_blocks(Rig& rig, std::string& got) {
    std::string wrong;
    const bool ended = static_cast<bool>(while_moving(
        [&] {
            got += rig.card.take_available();
            wrong = check_blocks(got);
            return rig.card.closed() || !wrong.empty();
        },
        [&] { return got.size(); }));
    if (!wrong.empty()) return wrong;
    return ended ? "" : "no end after " + std::to_string(got.size()) + " bytes";
}

TEST_F(Bridge, ACardThatPausesDuringABurstOfClientsNeverReceivesACutRequestFollowedByAnother) {
    // The card reads nothing for a while. The bridge is passing a client's
    // block on when nineteen more dial at once, each with a block of its own
    // and each replacing the one before. The first client's rest cannot move
    // for longer than the flush wait: it is dropped, and the card, which
    // holds the start of that block, is closed.
    sl::tunables().relay_queue_bytes = 64 << 10;
    sl::tunables().relay_flush_ms = 1000;
    Rig rig(RigOptions{false, 16 << 10});
    ASSERT_TRUE(rig.ready());
    const ReleaseGates release;
    auto dial = [&] { return dial_with_room(rig.port); };
    std::vector<Peer> clients;
    clients.push_back(dial());
    ASSERT_TRUE(rig.wait_clients(1));
    // The bridge is held as it queues the first bytes of the first block;
    // meanwhile the others dial and send theirs.
    g_gate.arm("bytes from client");
    ASSERT_TRUE(clients[0].send_all(block(0)));
    ASSERT_TRUE(g_gate.wait_held());
    for (int i = 1; i < 20; ++i) {
        clients.push_back(dial());
        ASSERT_TRUE(clients.back().send_all(block(i)));
    }
    g_gate.release();
    ASSERT_TRUE(rig.wait_clients(20));
    // The card pauses until the bridge has given up the first client (eight
    // departed clients are held, eleven closed at once, then the first
    // one's rest is dropped), then reads to the end of its connection.
    ASSERT_TRUE(g_log.wait_count("[channel] departed client's last bytes dropped.", 12));
    std::string got;
    EXPECT_EQ(card_reads_blocks(rig, got), "");
    EXPECT_TRUE(rig.card.closed());
    // (The blocks are no HTTP: what the card holds of them cannot be told.)
    EXPECT_EQ(cards_closed(), 1u);
}

TEST_F(Bridge, AClientReplacedBeforeAnyOfItsBytesMovedStillHasItsCutRequestEndTheCard) {
    // The bridge is held as it takes the first client; meanwhile that
    // client sends its block and a second one dials and sends its own: the
    // bridge takes the second before it ever read the first, so the first
    // departs with nothing of it at the card yet. The card reads nothing for
    // a while: the first client's rest cannot move, and is dropped once the
    // card has the start of its block. The card's connection then ends: the
    // second block never follows the cut one.
    sl::tunables().relay_queue_bytes = 64 << 10;
    sl::tunables().relay_flush_ms = 300;
    Rig rig(RigOptions{false, 16 << 10});
    ASSERT_TRUE(rig.ready());
    const ReleaseGates release;
    auto dial = [&] { return dial_with_room(rig.port); };
    g_gate.arm("[channel] new client:");
    Peer first = dial();
    ASSERT_TRUE(g_gate.wait_held());
    ASSERT_TRUE(first.send_all(block(0)));
    Peer second = dial();
    ASSERT_TRUE(second.send_all(block(1)));
    g_gate.release();
    ASSERT_TRUE(rig.wait_clients(2));
    ASSERT_TRUE(g_log.wait_count("[channel] departed client's last bytes dropped.", 1));
    std::string got;
    EXPECT_EQ(card_reads_blocks(rig, got), "");
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), block(0).size());
    EXPECT_TRUE(rig.card.closed());
    EXPECT_EQ(cards_closed(), 1u);
}

// The pipes this process holds, by their inode ("pipe:[n]").
std::set<std::string> pipe_inodes() {
    std::set<std::string> pipes;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            char target[64] = {0};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "pipe:", 5) == 0)
                pipes.insert(target);
        }
        ::closedir(d);
    }
    return pipes;
}

TEST_F(Bridge, AServedClientKeepsItsQueuesOnAnyDescriptorAndTheCardsQueueOutlivesAReplacement) {
    const StandardInputLent input;
    Rig rig;
    ASSERT_TRUE(rig.ready());
    const int idle = open_pipes();
    Peer first = input.dial(rig.port);
    ASSERT_TRUE(rig.wait_clients(1));
    ASSERT_TRUE(input.is_socket());
    // While it is served both its queues stay open, also once emptied.
    EXPECT_EQ(open_pipes(), idle + 4);
    ASSERT_NO_FATAL_FAILURE(ask(first, rig.card, "/ping"));
    ASSERT_TRUE(rig.card.send_all(answer("pong")));
    ASSERT_EQ(first.read_n(answer("pong").size()), answer("pong"));
    EXPECT_EQ(open_pipes(), idle + 4);
    // It begins another request, and a newer client replaces it: the card's
    // queue is the same pipe (the rest of that request may still come), the
    // newer client's own queue a new one.
    const std::string begun = "POST /more HTTP/1.1\r\n";
    ASSERT_TRUE(first.send_all(begun));
    ASSERT_EQ(rig.card.read_n(begun.size()), begun);
    const std::set<std::string> before = pipe_inodes();
    Peer second = Peer::dial(rig.port);
    ASSERT_TRUE(rig.wait_clients(2));
    const std::set<std::string> after = pipe_inodes();
    std::vector<std::string> gone, added;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    EXPECT_EQ(gone.size(), 1u);
    EXPECT_EQ(added.size(), 1u);
}

TEST_F(Bridge, AClientThatTakesNothingLeavesTheBridgeAsleepOnAnyDescriptorAndGetsAllLater) {
    // The card's bytes fill the client's queue and the client takes none:
    // the bridge stops reading the card and sleeps until the client takes
    // some, whatever descriptor the client came on (0 as well: a host
    // started with its standard input closed).
    sl::tunables().relay_queue_bytes = 64 << 10;
    for (const bool zero : {true, false}) {
        SCOPED_TRACE(zero ? "client on descriptor 0" : "client on another descriptor");
        g_log.clear();
        const StandardInputLent input;
        Rig rig;
        ASSERT_TRUE(rig.ready());
        Peer client = zero ? input.dial(rig.port, 4096) : Peer::dial(rig.port, 4096);
        ASSERT_TRUE(rig.wait_clients(1));
        ASSERT_EQ(input.is_socket(), zero);
        ASSERT_NO_FATAL_FAILURE(ask(client, rig.card, "/all"));
        const std::string sent = answer(pattern(160 << 10, 3));
        ASSERT_TRUE(rig.card.send_all(sent));
        ASSERT_TRUE(eventually([&] { return rig.card.unacknowledged() == 0; }));
        ASSERT_GT(rig.card_unread(), 0);  // the queue is full
        const double before = rig.cpu();
        ::poll(nullptr, 0, 500);
        // A bridge that polls the card although it has no room for its bytes
        // wakes at once, every time: it uses the better part of a core (or of
        // its share of a busy machine's). One that sleeps uses next to none.
        EXPECT_LT(rig.cpu() - before, 0.08);
        EXPECT_TRUE(client.read_n(sent.size()) == sent);
    }
}

TEST_F(Bridge, OfABurstOfClientsTheFirstFewReachTheCardWholeAndInOrderTheRestNotAtAll) {
    sl::tunables().relay_quiet_ms = 50;  // each stays connected, and is done once quiet
    Rig rig;
    ASSERT_TRUE(rig.ready());
    const ReleaseGates release;
    // The bridge is held as it takes the first client; meanwhile eleven more
    // dial and each of the twelve sends a message and stays: the bridge then
    // takes them all at once, each replacing the one before.
    g_gate.arm("[channel] new client:");
    std::vector<Peer> clients;
    clients.push_back(Peer::dial(rig.port));
    ASSERT_TRUE(g_gate.wait_held());
    for (int i = 1; i < 12; ++i) clients.push_back(Peer::dial(rig.port));
    auto message = [](int i) { return request("/" + std::to_string(i), "message " + std::to_string(i)); };
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(clients[static_cast<std::size_t>(i)].send_all(message(i)));
    g_gate.release();
    ASSERT_TRUE(rig.wait_clients(12));
    // Eight departed clients are held at once: the ninth to the eleventh are
    // closed as they depart; the last one is the current client. The card
    // reads each request whole and answers it before the next one comes.
    std::vector<int> order = {0, 1, 2, 3, 4, 5, 6, 7, 11};
    for (int i : order) {
        EXPECT_EQ(rig.card.read_n(message(i).size()), message(i));
        ASSERT_TRUE(rig.card.send_all(answer("to " + std::to_string(i))));
    }
    // The current client reads its own answer, no other.
    EXPECT_EQ(clients[11].read_n(answer("to 11").size()), answer("to 11"));
    for (std::size_t i = 8; i < 11; ++i) EXPECT_TRUE(clients[i].wait_closed()) << i;
    EXPECT_EQ(g_log.count("[channel] departed client's last bytes dropped."), 3u);
}

TEST_F(Bridge, AHalfClosedClientStillReceivesTheWholeAnswer) {
    Rig rig;
    ASSERT_TRUE(rig.ready());
    Peer client = Peer::dial(rig.port);
    ASSERT_TRUE(rig.wait_clients(1));
    ASSERT_TRUE(client.send_all(request("/half")));
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    ASSERT_EQ(rig.card.read_n(request("/half").size()), request("/half"));
    // The answer comes only once the bridge has seen the end of the request.
    ASSERT_TRUE(g_log.wait_count("[channel] client sends no more.", 1));
    // All of it but its last bytes.
    const std::string whole = answer(pattern(1 << 20, 4) + "late");
    const std::string most = whole.substr(0, whole.size() - 4);
    std::thread card([&] { rig.card.send_all(most); });
    const std::string got = client.read_n(most.size());
    card.join();
    EXPECT_EQ(got.size(), most.size());
    EXPECT_TRUE(got == most);
    // The end of its request was taken once: the bridge did not read the
    // client's end again on every turn of the answer.
    EXPECT_EQ(g_log.count("[channel] client sends no more."), 1u);
    // Closed for good, the client is dropped as soon as the card sends again.
    client.close();
    ASSERT_TRUE(rig.card.send_all("late"));
    EXPECT_TRUE(g_log.wait([](const std::vector<std::string>& lines) { return clients_gone(lines) > 0; }));
}

TEST_F(Bridge, AnIdentificationBridgeServesOneClientAndLeavesTheCardOpen) {
    Rig rig(RigOptions{true, 0});
    ASSERT_TRUE(rig.ready());
    {
        Peer first = Peer::dial(rig.port);
        ASSERT_TRUE(rig.wait_clients(1));
        ASSERT_TRUE(first.send_all(request("/who")));
        ASSERT_EQ(rig.card.read_n(request("/who").size()), request("/who"));
        ASSERT_TRUE(rig.card.send_all(answer("a card")));
        ASSERT_EQ(first.read_n(answer("a card").size()), answer("a card"));
    }  // the session ends (its connection closes)
    // The bridge ends with its client; a session that dials the channel
    // again never reaches the card through it.
    ASSERT_TRUE(rig.wait_ended());
    Peer again = Peer::dial(rig.port);
    if (again.fd() >= 0) {
        EXPECT_TRUE(again.send_all("who are you"));
    }
    EXPECT_EQ(g_log.count(" ok."), 1u);
    // The card's connection stays open for the relay to move it on.
    char byte;
    EXPECT_EQ(::recv(rig.card.fd(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Bridge, ManySmallWritesAgainstACardThatReadsLateAllArrive) {
    // Each small segment takes a slot of the to-card pipe of its own: the
    // pipe runs out of slots long before it runs out of bytes, and the
    // client's side then waits until the card takes some.
    Rig rig(RigOptions{false, 4096});
    ASSERT_TRUE(rig.ready());
    Peer client = Peer::dial(rig.port);
    ASSERT_TRUE(rig.wait_clients(1));
    client.no_delay();
    const std::string piece = "0123456789abcdef0123456789abcdef0123456789abcdef";
    constexpr int kPieces = 4096;  // 192 KiB in 48-byte segments
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        // Each segment goes out from a page of its own (spliced from a pipe
        // that is written anew each time), so that the receiving side cannot
        // merge it with the one before: one segment, one slot.
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        for (int i = 0; i < kPieces; ++i) {
            if (::write(p[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
            ssize_t n;
            do {
                n = ::splice(p[0], nullptr, client.fd(), nullptr, piece.size(), 0);
            } while (n < 0 && errno == EINTR);
            if (n != static_cast<ssize_t>(piece.size())) break;
        }
        ::close(p[0]);
        ::close(p[1]);
        sent = true;
    });
    // The card reads nothing until the client has sent everything or the
    // chain up to it has backed up.
    const bool backedUp = eventually([&] { return sent || client.unacknowledged() > (32 << 10); });
    std::string want;
    for (int i = 0; i < kPieces; ++i) want += piece;
    const std::string got = backedUp ? rig.card.read_n(want.size()) : std::string();
    ::shutdown(client.fd(), SHUT_RDWR);  // a sender still held up gives up
    sender.join();
    ASSERT_TRUE(backedUp);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

TEST_F(Bridge, AnIdleBridgeHoldsNoPipeWhicheverWayItsClientLeft) {
    Rig rig;
    ASSERT_TRUE(rig.ready());
    const int idle = open_pipes();
    struct Way {
        const char* name;
        const char* line;  // the bridge's line once the client is seen leaving
    } ways[] = {
        {"closed", "[channel] client sends no more."},
        {"reset", "[channel] client error."},
        {"replaced, then reset", "[channel] client error."},
    };
    std::size_t clients = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const std::size_t seen = g_log.count(way.line);
        Peer client = Peer::dial(rig.port);
        ASSERT_TRUE(rig.wait_clients(++clients));
        EXPECT_EQ(open_pipes(), idle + 4);
        ASSERT_TRUE(client.send_all(request("/ping")));
        ASSERT_EQ(rig.card.read_n(request("/ping").size()), request("/ping"));
        ASSERT_TRUE(rig.card.send_all(answer("pong")));
        ASSERT_EQ(client.read_n(answer("pong").size()), answer("pong"));
        if (std::string(way.name) == "closed") {
            client.close();
        } else if (std::string(way.name) == "reset") {
            client.reset();
        } else {
            Peer newer = Peer::dial(rig.port);
            ASSERT_TRUE(rig.wait_clients(++clients));
            EXPECT_EQ(open_pipes(), idle + 4);
            newer.reset();
        }
        ASSERT_TRUE(g_log.wait_count(way.line, seen + 1));
        // Once what the clients sent is all read (a replaced one has said
        // all once it has been quiet a while).
        EXPECT_TRUE(eventually([&] { return open_pipes() == idle; })) << open_pipes();
    }
}

TEST_F(Bridge, AnIdleBridgeSleepsUntilItIsStopped) {
    Rig rig;
    ASSERT_TRUE(rig.ready());
    ASSERT_TRUE(g_log.wait_count("[channel] Waiting for client...", 1));
    ASSERT_TRUE(eventually([&] { return rig.wakeups() >= 0; }));
    // Idle: no client, nothing from the card. A bridge on a timer would wake
    // several times within this window.
    const long before = rig.wakeups();
    ::poll(nullptr, 0, 500);
    EXPECT_LE(rig.wakeups() - before, 1);
    rig.run.clear();
    EXPECT_TRUE(rig.wait_ended());
}

// ---- descriptors exhausted (in a child: the limit is the process's) -------

// CPU seconds the calling process has used.
double process_cpu() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// Runs a bridge, uses up every descriptor the process may have, has a client
// dial the channel and measures the CPU the process uses over one second
// while the bridge cannot take it; then frees descriptors and checks that
// the client is served. Prints "cpu <seconds>" and "served"; exit 0.
int exhausted_child() {
    g_iWriteFile = 3;
    Rig rig;
    if (!rig.ready()) return 10;
    // The bridge's thread runs before the descriptors go: a sanitizer's
    // first check of a new thread needs one (clang's reads memory through a
    // pipe), which would fail for want of it.
    if (!eventually([&] { return rig.wakeups() >= 0; })) return 14;
    // The client's socket is made while there still are descriptors.
    Peer client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 11;
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(rig.port));
    if (::connect(client.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 12;
    const double before = process_cpu();
    ::poll(nullptr, 0, 1000);
    std::printf("cpu %.3f\n", process_cpu() - before);
    for (int fd : fillers) ::close(fd);
    if (!client.send_all("after") || rig.card.read_n(5) != "after") return 13;
    std::printf("served\n");
    std::fflush(stdout);
    return 0;
}

TEST_F(Bridge, WithoutDescriptorsItWaitsInsteadOfSpinningAndServesTheClientLater) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> argv = test_launcher();
    argv.push_back(g_self);
    argv.push_back("--exhausted-child");
    std::string why;
    const pid_t pid = spawn_program(argv, {{out[1], 1}}, &why);
    ASSERT_GT(pid, 0) << why;
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    double cpu = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "cpu %lf", &cpu), 1) << text;
    // A bridge retrying its listener at once uses the better part of a core.
    EXPECT_LT(cpu, 0.15) << text;
    EXPECT_NE(text.find("served"), std::string::npos) << text;
}

}  // namespace

int main(int argc, char** argv) {
    char resolved[PATH_MAX];
    g_self = ::realpath(argv[0], resolved) ? resolved : argv[0];
    if (argc == 2 && std::string(argv[1]) == "--exhausted-child") return exhausted_child();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
