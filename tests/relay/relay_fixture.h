// Shared pieces of the relay tests: a test network (the relay and its
// clients in the host namespace, emulated server-mode cards in the cards'
// namespace dialing 198.51.100.1), a collector of log lines with waits, raw
// TCP clients, child runs of the test program, and the process's thread
// and descriptor counts.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/server_mode.h"
#include "support/netns.h"
#include "support/progress.h"
#include "support/spawn.h"

namespace sltest {

using std::chrono::milliseconds;

// A generous bound: it only guards against a hang.
constexpr milliseconds kDeadline{20000};

constexpr const char* kRelayAddress = "198.51.100.1";

// The cards' namespace has several addresses, so that cards can dial from
// distinct sources (the relay shares its slots among source addresses):
// card_source(0) is the one its connections leave from unless told.
constexpr int kCardSources = 8;
inline std::string card_source(int i) { return "198.51.100." + std::to_string(2 + i); }

inline TestNetwork::Options relay_network() {
    TestNetwork::Options options;
    options.host_addresses = {std::string(kRelayAddress) + "/24"};
    for (int i = 0; i < kCardSources; ++i) options.card_addresses.push_back(card_source(i) + "/24");
    return options;
}

// Lines in arrival order, from any thread, each with the time it came;
// waits with a deadline.
class LineLog {
public:
    using Clock = std::chrono::steady_clock;

    void add(const std::string& line) {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lk(m_);
        lines_.push_back(line);
        times_.push_back(now);
        cv_.notify_all();
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lk(m_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(m_);
        lines_.clear();
        times_.clear();
    }
    // When the n-th line (from 1) that ends with `text` came: for an
    // observer of the relay's log, the library's own clock on the thread
    // that logged it. A default time point when there is none.
    Clock::time_point time_of(const std::string& text, std::size_t n = 1) const {
        std::lock_guard<std::mutex> lk(m_);
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (ends_with(lines_[i], text) && --n == 0) return times_[i];
        return Clock::time_point();
    }
    // When each line that holds `text` came, in order.
    std::vector<Clock::time_point> times_with(const std::string& text) const {
        std::lock_guard<std::mutex> lk(m_);
        std::vector<Clock::time_point> times;
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) times.push_back(times_[i]);
        return times;
    }
    // Lines that end with `text` (relay lines are "<time> <message>" on the
    // console; the observer sees the bare message).
    std::size_t count(const std::string& text) const {
        std::lock_guard<std::mutex> lk(m_);
        return count_locked(text);
    }
    // Waits until `n` lines end with `text`. Many such lines (200 cards,
    // each logging its own) come at the pace of the machine: the wait fails
    // only once none has come for `idle`, however long the whole takes.
    bool wait_count(const std::string& text, std::size_t n, milliseconds idle = kDeadline) const {
        std::unique_lock<std::mutex> lk(m_);
        std::size_t seen = count_locked(text);
        auto moved = Clock::now();
        while (seen < n) {
            if (cv_.wait_until(lk, moved + idle) == std::cv_status::timeout && count_locked(text) == seen)
                return false;
            const std::size_t now = count_locked(text);
            if (now != seen) {
                seen = now;
                moved = Clock::now();
            }
        }
        return true;
    }
    bool wait(const std::function<bool(const std::vector<std::string>&)>& pred,
              milliseconds timeout = kDeadline) const {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, timeout, [&] { return pred(lines_); });
    }

private:
    static bool ends_with(const std::string& l, const std::string& text) {
        return l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
    }
    std::size_t count_locked(const std::string& text) const {
        return static_cast<std::size_t>(
            std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return ends_with(l, text); }));
    }
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<Clock::time_point> times_;
};

// Holds the relay thread that logs a line containing the armed text until
// release(): what a test does meanwhile is all there when that thread goes on.
class LineGate {
public:
    // `on_held` runs as a thread is held (a child process tells its parent).
    explicit LineGate(std::function<void()> on_held = nullptr) : on_held_(std::move(on_held)) {}
    void arm(const std::string& text) {
        std::lock_guard<std::mutex> lk(m_);
        armed_ = text;
        held_ = false;
    }
    void pass(const std::string& line) {
        std::unique_lock<std::mutex> lk(m_);
        if (armed_.empty() || line.find(armed_) == std::string::npos) return;
        held_ = true;
        if (on_held_) on_held_();
        cv_.notify_all();
        cv_.wait(lk, [&] { return armed_.empty(); });
    }
    bool wait_held() {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, kDeadline, [&] { return held_; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(m_);
        armed_.clear();
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::string armed_;
    bool held_ = false;
    std::function<void()> on_held_;
};

// Waits until pred() holds, checking on every change the caller can name
// no event for (registry contents, descriptor counts); false on timeout.
// Checks are spaced by a poll on nothing, so the wait costs no CPU.
inline bool eventually(const std::function<bool()>& pred, milliseconds timeout = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        ::poll(nullptr, 0, 5);
    }
    return true;
}

// One end of a blocking TCP connection, closed at destruction: what the
// relay tests' clients and cards do with their socket.
class StreamEnd {
public:
    StreamEnd() = default;
    explicit StreamEnd(int fd) : fd_(fd) {}
    ~StreamEnd() { close(); }
    StreamEnd(StreamEnd&& o) noexcept : fd_(o.fd_), closed_(o.closed_) { o.fd_ = -1; }
    StreamEnd& operator=(StreamEnd&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = o.fd_;
            closed_ = o.closed_;
            o.fd_ = -1;
        }
        return *this;
    }

    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset instead of an orderly end (no lingering).
    void reset() {
        const linger abort{1, 0};
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }
    bool send_all(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads until `n` bytes came, the peer closed, or the deadline.
    std::string read_n(std::size_t n, milliseconds timeout = kDeadline) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::vector<char> buf(65536);
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t r = ::recv(fd_, buf.data(), std::min(buf.size(), n - out.size()), 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                closed_ = true;
                break;
            }
            out.append(buf.data(), static_cast<std::size_t>(r));
        }
        return out;
    }
    // What has come and waits to be read, without waiting for more; marks
    // the connection closed when its end has come.
    std::string take_available() {
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) {
                out.append(buf, static_cast<std::size_t>(r));
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
            return out;
        }
    }
    // The peer's end (or a failure) has been read.
    bool closed() const { return closed_; }
    // Waits until the peer closes the connection (reading and dropping what
    // comes); false on timeout.
    bool wait_closed(milliseconds timeout = kDeadline) {
        if (closed_) return true;
        const auto end = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return closed_ = true;
        }
    }

protected:
    int fd_ = -1;
    bool closed_ = false;
};

// A raw TCP client, IPv4, blocking, closed at destruction. It connects from
// the host namespace of `net`, never from the machine's own.
class RawClient : public StreamEnd {
public:
    // `receive_buffer` (bytes, 0: the system's) is set before connecting, so
    // that the window the client offers stays that small.
    RawClient(TestNetwork& net, const std::string& address, int port, int receive_buffer = 0) {
        net.in_host([&] { connect(address, port, receive_buffer); });
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

private:
    bool connect(const std::string& address, int port, int receive_buffer) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close();
            return false;
        }
        return true;
    }
};

// Another run of this test program ("<program> <args...>"), started from
// the host namespace of `net` through $SCREENLINK_TEST_LAUNCHER; its
// standard output is read line by line into `console`, its standard input
// is a pipe the test can write to. Killed at destruction if still running.
//
// With Output::Stalled its standard output is instead a full pipe that
// nobody reads (a host whose output went nowhere), and `console` gets its
// standard error.
class ChildProcess {
public:
    enum class Output { Read, Stalled };

    ChildProcess(TestNetwork& net, const std::string& program, const std::vector<std::string>& args,
                 Output output = Output::Read) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        if (output == Output::Stalled) {
            if (::pipe2(stalled_, O_CLOEXEC | O_NONBLOCK) != 0) stalled_[0] = stalled_[1] = -1;
            const std::string filler(4096, 'f');
            while (stalled_[1] >= 0 && ::write(stalled_[1], filler.data(), filler.size()) > 0) {
            }
            // The child's end blocks, as a host's standard output does.
            if (stalled_[1] >= 0) ::fcntl(stalled_[1], F_SETFL, 0);
        }
        std::vector<std::string> argv = test_launcher();
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::pair<int, int>> redirects = {{in[0], 0}};
        if (output == Output::Stalled) {
            redirects.push_back({stalled_[1], 1});
            redirects.push_back({out[1], 2});
        } else {
            redirects.push_back({out[1], 1});
        }
        net.in_host([&] {
            std::string why;
            pid_ = spawn_program(argv, redirects, &why);
            if (pid_ < 0) ADD_FAILURE() << why;
        });
        ::close(in[0]);
        ::close(out[1]);
        if (stalled_[1] >= 0) ::close(stalled_[1]);
        stalled_[1] = -1;
        stdin_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            std::string pending;
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                pending.append(buf, static_cast<std::size_t>(n));
                std::size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    console.add(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                }
            }
            ::close(fd);
            console.add("<end of output>");
        });
    }
    ~ChildProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) ::close(stdin_);
        if (reader_.joinable()) reader_.join();
        if (stalled_[0] >= 0) ::close(stalled_[0]);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Writes a line to the child's standard input.
    void say(const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(stdin_, text.data(), text.size());
    }
    // Waits for the child to end (its output closed first). Its exit status,
    // -2 when a signal ended it, -1 on timeout.
    int wait_exit(milliseconds timeout = kDeadline) {
        if (!console.wait_count("<end of output>", 1, timeout)) return -1;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        exited_ = true;
        if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
    int signal() const { return signal_; }

    LineLog console;

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int signal_ = 0;
    int stdin_ = -1;
    int stalled_[2] = {-1, -1};  // Output::Stalled: the pipe nobody reads
    std::thread reader_;
};

// A test suite sharing one test network (made once per program: creating
// namespaces costs a dozen `ip` runs). Tests end skipped (failed in CI)
// where namespaces cannot be made.
class RelayNetworkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        net_ = TestNetwork::create(relay_network(), &why).release();
        why_ = why;
    }
    static void TearDownTestSuite() {
        delete net_;
        net_ = nullptr;
    }
    void SetUp() override {
        if (net_ == nullptr) {
            if (in_ci()) FAIL() << namespaces_unavailable(why_);
            GTEST_SKIP() << namespaces_unavailable(why_);
        }
    }
    static TestNetwork* net_;
    static std::string why_;
};
inline TestNetwork* RelayNetworkTest::net_ = nullptr;
inline std::string RelayNetworkTest::why_;

// The process's open descriptors and threads.
inline int open_descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n - 1;  // the directory's own descriptor
}

inline int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 8, "Threads:") == 0) return std::stoi(line.substr(8));
    return -1;
}

// Threads of the relay (named "sl-relay-...").
inline int relay_threads() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name.compare(0, 8, "sl-relay") == 0) ++n;
        }
        ::closedir(d);
    }
    return n;
}

// Descriptors of this process that are TCP sockets of the calling thread's
// network namespace (run it inside the relay's namespace: the relay's
// listeners, card connections and clients are the only sockets there).
inline int namespace_sockets() {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string f;
            for (int i = 0; i < 10 && fields >> f; ++i) {
            }
            if (f != "0") inodes.push_back("socket:[" + f + "]");
        }
    }
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            char target[256] = {0};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
            if (len <= 0) continue;
            if (std::find(inodes.begin(), inodes.end(), std::string(target, static_cast<std::size_t>(len))) !=
                inodes.end())
                ++n;
        }
        ::closedir(d);
    }
    return n;
}

// The receive queues of the calling thread's namespace's TCP sockets in
// `state` ("01" established: bytes not read yet; "0A" listening:
// connections waiting to be accepted) whose local port is `port`, summed;
// -1 when there is none.
inline long long tcp_queues(int port, const std::string& state) {
    std::ifstream in("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(in, line);  // heading
    long long sum = -1;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st, queues;
        fields >> slot >> local >> remote >> st >> queues;
        const std::size_t colon = local.find(':');
        if (st != state || colon == std::string::npos) continue;
        if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
        sum = std::max(sum, 0LL) + std::stoll(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return sum;
}

// Bytes a listener's accepted connections on `port` hold unread (what the
// relay has not read yet of its peers on that port).
inline long long unread_on(int port) { return std::max(tcp_queues(port, "01"), 0LL); }

// Connections waiting in the accept queue of the listener on `port` (-1: no
// such listener).
inline long long accept_queue(int port) { return tcp_queues(port, "0A"); }

// Ports of the calling thread's namespace's TCP listeners on the address
// `hex` as /proc/net/tcp writes it ("00000000" every address, "0100007F"
// 127.0.0.1), in the order the system lists them.
inline std::vector<int> listeners_on(const std::string& hex) {
    std::ifstream in("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(in, line);  // heading
    std::vector<int> ports;
    const std::string prefix = hex + ":";
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st;
        fields >> slot >> local >> remote >> st;
        if (st == "0A" && local.compare(0, prefix.size(), prefix) == 0)
            ports.push_back(std::stoi(local.substr(prefix.size()), nullptr, 16));
    }
    return ports;
}

// Ports of the listeners on every address (0.0.0.0): in the relay's
// namespace, its card port and the channel ports of its cards.
inline std::vector<int> wildcard_listeners() { return listeners_on("00000000"); }

// Ports of the listeners on 127.0.0.1: in the relay's namespace, those
// through which it identifies its cards (native mode), or proxy mode's
// temporary channels.
inline std::vector<int> loopback_listeners() { return listeners_on("0100007F"); }

// An emulated server-mode card: its controller (own pid and barcode) and its
// relay connection, both living in the cards' namespace.
struct Card {
    std::unique_ptr<emu::Controller> controller;
    std::unique_ptr<emu::ServerModeCard> link;
};

inline std::unique_ptr<Card> make_card(TestNetwork& net, const std::string& pid,
                                       const std::string& barcode) {
    auto card = std::make_unique<Card>();
    net.in_cards([&] {
        card->controller = std::make_unique<emu::Controller>();
        card->controller->set_property("pid", pid);
        card->controller->set_property("barcode", barcode);
        card->controller->start();
        card->link = std::make_unique<emu::ServerModeCard>(*card->controller);
    });
    return card;
}

inline void dial(TestNetwork& net, Card& card, int port) {
    net.in_cards([&] { card.link->connect(kRelayAddress, port); });
}

// Another local process in the relay's namespace (the host namespace of
// `net`) that finds the relay's one listener on 127.0.0.1 (the listener
// an identification goes through, while a card is identified), dials it,
// and reads: whether there was one, what it read, and whether its
// connection then ended (the read waits for a byte up to the deadline).
struct LocalReader {
    bool dialled = false;
    std::string got;
    bool ended = false;
};
inline LocalReader local_process_reads(TestNetwork& net) {
    LocalReader out;
    std::vector<int> loopback;
    net.in_host([&] { loopback = loopback_listeners(); });
    if (loopback.size() != 1) return out;
    RawClient local(net, "127.0.0.1", loopback[0]);
    out.dialled = local.fd() >= 0;
    if (!out.dialled) return out;
    out.got = local.read_n(1);
    out.ended = local.closed();
    return out;
}

// Cards whose answers break HTTP/1.x framing, as the relay judges them: a
// first client asks (`method`), the card answers as far as HTTP/1.x allows
// (`answer`), then sends what no request owes (`rest`), and the relay ends
// the card's connection for the reason logged (`why`).
struct Misframing {
    const char* name;
    const char* method;
    std::string answer;
    std::string rest;
    std::string why;
};
inline std::vector<Misframing> misframings() {
    const std::string afterBodiless = "it sent a body after an answer that has none (HEAD, 204 or 304).";
    const std::string unasked = "it sent bytes nobody asked for.";
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    return {
        {"HEAD answered with a body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", std::string(40, 'b'),
         afterBodiless},
        {"204 with a body", "GET", "HTTP/1.1 204 No Content\r\n\r\n", std::string(40, 'b'), afterBodiless},
        {"a second answer", "GET", ok, ok, unasked},
        {"bytes after a chunked end", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         "2\r\nno\r\n", unasked},
        {"a body longer than its length", "GET", ok, "and more", unasked},
    };
}

// Plays `m` through a relay's channel: `card` is the card's own end of its
// connection to the relay (handed to the test once the card was identified),
// `log` the relay's log. The first client has its answer; a newer client
// replaces it; then the card sends the rest. The newer client reads
// nothing at all (its connection ends), and the card's connection is ended
// with the reason logged.
inline void misframe(TestNetwork& net, StreamEnd& card, int channel, const Misframing& m, const LineLog& log) {
    const std::size_t taken = log.count(" ok.");
    const std::size_t closed = log.count("[channel] card closed: " + m.why);
    RawClient first(net, kRelayAddress, channel);
    ASSERT_TRUE(log.wait_count(" ok.", taken + 1));
    const std::string asked = std::string(m.method) + " /a HTTP/1.1\r\nHost: relay\r\n\r\n";
    ASSERT_TRUE(first.send_all(asked));
    ASSERT_EQ(card.read_n(asked.size()), asked);
    ASSERT_TRUE(card.send_all(m.answer));
    ASSERT_EQ(first.read_n(m.answer.size()), m.answer);
    RawClient second(net, kRelayAddress, channel);
    ASSERT_TRUE(log.wait_count(" ok.", taken + 2));
    ASSERT_TRUE(card.send_all(m.rest));
    EXPECT_EQ(second.read_n(1), "");
    EXPECT_TRUE(second.closed());
    EXPECT_TRUE(card.wait_closed());
    EXPECT_TRUE(log.wait_count("[channel] card closed: " + m.why, closed + 1));
}

}  // namespace sltest
