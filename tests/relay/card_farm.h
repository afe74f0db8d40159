// Many emulated server-mode cards on one thread, for the relay tests that
// need tens or hundreds of cards at once (a thread per card, as
// emu::ServerModeCard has, would cost more than the relay under test).
//
// Each card is one TCP connection to the relay's card port. Whatever the
// relay sends on it is an HTTP request for the card's controller: the farm
// hands it to one emu::Controller over a connection of its own for that one
// exchange (the request, then the controller's whole reply, which goes back
// on the card's connection), a few exchanges at a time. So every card answers as
// the emulator does, scripts included, and the relay identifies and lists it.
//
//     emu::Controller ctl;                    // started in the cards' namespace
//     CardFarm farm(ctl);
//     net.in_cards([&] { farm.start(); });     // the farm's thread lives there
//     net.in_cards([&] { farm.dial(200, "198.51.100.1", cardPort); });
//                                             // 200 connects under way at once
//     net.in_cards([&] { farm.dial(5, "198.51.100.1", cardPort, "198.51.100.3"); });
//                                             // 5 more from another address of the namespace
//     net.in_cards([&] { farm.dial(1, "198.51.100.1", cardPort, "198.51.100.4", &other); });
//                                             // one answered by another controller (its own pid)
//     farm.send(0, "bytes nobody asked for");  // card 0 sends
//     farm.close(0);                           // card 0 leaves
//     farm.wait_closed(200, idle);             // the relay dropped them all (none for `idle`: fail)
//
// Cards are numbered in dialling order from 0; clear() closes every card and
// starts the numbering again.
//
// RedialingPeers, below, is the other side of a flood: peers that dial
// again the moment the relay closes one, and never answer, or answer the
// login and nothing after it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulator/emulator.h"
#include "support/netns.h"

namespace sltest {

// A non-blocking TCP socket bound to `source` (empty: the system's choice)
// whose connect to address:port is under way (or done); -1 on failure.
inline int dial_from(const std::string& source, const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (!source.empty()) {
        inet_pton(AF_INET, source.c_str(), &addr.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class CardFarm {
public:
    explicit CardFarm(emu::Controller& controller) : controller_(controller) {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    }
    ~CardFarm() {
        {
            std::lock_guard<std::mutex> lk(m_);
            stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        for (Card& c : cards_)
            if (c.fd >= 0) ::close(c.fd);
        for (Backend& b : backends_)
            if (b.fd >= 0) ::close(b.fd);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    CardFarm(const CardFarm&) = delete;
    CardFarm& operator=(const CardFarm&) = delete;

    // Starts the farm's thread in the calling thread's network namespace
    // (the controller's).
    void start() {
        thread_ = std::thread([this] { pump(); });
    }

    // Opens `n` more cards' connections to address:port from the calling
    // thread's namespace (from its address `source`, if given): every
    // connect is under way before the first one completes, as when a relay
    // restarts and all its cards dial again. Their requests go to
    // `controller` (started in the farm's namespace and living as long as
    // the farm), or to the farm's own.
    void dial(int n, const std::string& address, int port, const std::string& source = std::string(),
              emu::Controller* controller = nullptr) {
        std::vector<std::pair<int, emu::Controller*>> fds;
        for (int i = 0; i < n; ++i) {
            const int fd = dial_from(source, address, port);
            if (fd < 0) throw std::runtime_error("connect failed");
            fds.push_back({fd, controller != nullptr ? controller : &controller_});
        }
        {
            std::lock_guard<std::mutex> lk(m_);
            for (const auto& fd : fds) incoming_.push_back(fd);
        }
        wake();
    }

    // Card `i` sends these bytes to the relay.
    void send(int i, const std::string& bytes) { command(i, bytes, false); }
    // Card `i` leaves: its connection is closed at once (bytes it had not
    // sent yet are dropped).
    void close(int i) { command(i, std::string(), true); }
    // Closes every card and forgets them.
    void clear() {
        {
            std::lock_guard<std::mutex> lk(m_);
            clearing_ = true;
        }
        wake();
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return !clearing_; });
    }

    // Whether card `i` (the i-th dialled since the farm began or was last
    // cleared, from 0) has ended: the relay closed it, or close().
    bool ended(int i) const {
        std::lock_guard<std::mutex> lk(m_);
        return i >= 0 && static_cast<std::size_t>(i) < ended_.size() && ended_[static_cast<std::size_t>(i)];
    }

    // Cards whose connection the relay has accepted on its side at least to
    // the point of the handshake (connect completed).
    int connected() const {
        std::lock_guard<std::mutex> lk(m_);
        return connected_;
    }
    // Waits until `n` cards' connections have ended (the relay closed them,
    // or close()); false once none has ended for `idle` (the whole may take
    // as long as a busy machine needs).
    bool wait_closed(int n, std::chrono::milliseconds idle) const {
        std::unique_lock<std::mutex> lk(m_);
        int seen = closed_;
        auto moved = std::chrono::steady_clock::now();
        while (closed_ < n) {
            if (cv_.wait_until(lk, moved + idle) == std::cv_status::timeout && closed_ == seen) return false;
            if (closed_ != seen) {
                seen = closed_;
                moved = std::chrono::steady_clock::now();
            }
        }
        return true;
    }

private:
    struct Card {
        int fd = -1;
        emu::Controller* controller = nullptr;  // who answers its requests
        bool connecting = true;
        std::string toController;  // request bytes not yet handed on
        std::string toRelay;       // reply bytes (and sent bytes) not yet written
        int backend = -1;          // the connection of its exchange, if one is open
    };
    // One exchange's connection to the controller and the reply it reads.
    struct Backend {
        int fd = -1;
        int owner = -1;         // the card whose exchange it carries
        std::string head;       // reply head read so far
        bool inBody = false;
        long long bodyLeft = 0;
    };
    // The emulator's listener has a backlog of 5: more connections under
    // way at once would overflow it and wait for the SYN retry.
    static constexpr std::size_t kBackends = 4;

    void wake() {
        const char c = 'w';
        (void)!::write(wake_[1], &c, 1);
    }

    void command(int i, std::string bytes, bool close) {
        {
            std::lock_guard<std::mutex> lk(m_);
            commands_.push_back({i, std::move(bytes), close});
        }
        wake();
    }

    void end_card(std::size_t i) {
        Card& c = cards_[i];
        if (c.fd < 0) return;
        ::close(c.fd);
        c.fd = -1;
        if (c.backend >= 0) drop_backend(static_cast<std::size_t>(c.backend));
        c.backend = -1;
        std::lock_guard<std::mutex> lk(m_);
        ++closed_;
        if (ended_.size() <= i) ended_.resize(i + 1, false);
        ended_[i] = true;
        cv_.notify_all();
    }

    void drop_backend(std::size_t b) {
        Backend& k = backends_[b];
        if (k.fd >= 0) ::close(k.fd);
        if (k.owner >= 0) cards_[static_cast<std::size_t>(k.owner)].backend = -1;
        k = Backend();
    }

    // A fresh connection to `controller` for one exchange, or -1 when all
    // slots are busy (the card waits for one). At most kBackends connections
    // are ever under way, well within a controller's listen backlog.
    int open_backend(emu::Controller& controller) {
        for (std::size_t b = 0; b < backends_.size(); ++b) {
            if (backends_[b].fd >= 0) continue;
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(controller.port()));
            inet_pton(AF_INET, controller.address().c_str(), &addr.sin_addr);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return -1;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(fd);
                return -1;
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            backends_[b].fd = fd;
            return static_cast<int>(b);
        }
        return -1;
    }

    // Gives every card with a request waiting a connection of its own, as
    // far as slots are free.
    void assign_waiting() {
        for (std::size_t i = 0; i < cards_.size(); ++i) {
            Card& c = cards_[i];
            if (c.fd < 0 || c.toController.empty() || c.backend >= 0) continue;
            const int b = open_backend(*c.controller);
            if (b < 0) return;
            c.backend = b;
            backends_[static_cast<std::size_t>(b)].owner = static_cast<int>(i);
        }
    }

    // Follows the controller's reply on backend `b` through `data`; true
    // once a whole final reply has passed (1xx heads are not final).
    static bool reply_complete(Backend& k, const char* data, std::size_t n) {
        std::size_t at = 0;
        while (at < n) {
            if (k.inBody) {
                const std::size_t take =
                    static_cast<std::size_t>(std::min<long long>(k.bodyLeft, static_cast<long long>(n - at)));
                k.bodyLeft -= static_cast<long long>(take);
                at += take;
                if (k.bodyLeft == 0) {
                    k.inBody = false;
                    return true;  // the controller sends nothing unasked
                }
                continue;
            }
            k.head.push_back(data[at++]);
            if (k.head.size() < 4 || k.head.compare(k.head.size() - 4, 4, "\r\n\r\n") != 0) continue;
            std::string lower = k.head;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
            k.head.clear();
            const bool interim = lower.compare(0, 10, "http/1.1 1") == 0;
            const std::size_t cl = lower.find("\r\ncontent-length:");
            k.bodyLeft = cl == std::string::npos ? 0 : std::atoll(lower.c_str() + cl + 17);
            if (interim) continue;
            if (k.bodyLeft == 0) return true;
            k.inBody = true;
        }
        return false;
    }

    static bool flush(int fd, std::string& out) {
        while (!out.empty()) {
            const ssize_t w = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                out.erase(0, static_cast<std::size_t>(w));
                continue;
            }
            return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        }
        return true;
    }

    struct Command {
        int card;
        std::string bytes;
        bool close;
    };

    void take_commands() {
        char drain[256];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
        std::vector<std::pair<int, emu::Controller*>> incoming;
        std::vector<Command> commands;
        bool clearing = false;
        {
            std::lock_guard<std::mutex> lk(m_);
            incoming.swap(incoming_);
            commands.assign(commands_.begin(), commands_.end());
            commands_.clear();
            clearing = clearing_;
        }
        for (const auto& fd : incoming) {
            Card c;
            c.fd = fd.first;
            c.controller = fd.second;
            cards_.push_back(c);
        }
        for (Command& cmd : commands) {
            if (cmd.card < 0 || static_cast<std::size_t>(cmd.card) >= cards_.size()) continue;
            if (cmd.close)
                end_card(static_cast<std::size_t>(cmd.card));
            else
                cards_[static_cast<std::size_t>(cmd.card)].toRelay += cmd.bytes;
        }
        if (clearing) {
            for (std::size_t i = 0; i < cards_.size(); ++i) end_card(i);
            cards_.clear();
            std::lock_guard<std::mutex> lk(m_);
            connected_ = 0;
            closed_ = 0;
            ended_.clear();
            clearing_ = false;
            cv_.notify_all();
        }
    }

    void pump() {
        backends_.resize(kBackends);
        std::vector<char> buf(1 << 16);
        std::vector<pollfd> fds;
        std::vector<std::size_t> who;  // index into cards_ (card) or kBackends + b (backend)
        for (;;) {
            {
                std::lock_guard<std::mutex> lk(m_);
                if (stopping_) return;
            }
            assign_waiting();
            fds.assign(1, pollfd{wake_[0], POLLIN, 0});
            who.assign(1, 0);
            for (std::size_t i = 0; i < cards_.size(); ++i) {
                const Card& c = cards_[i];
                if (c.fd < 0) continue;
                short ev = c.connecting ? POLLOUT : POLLIN;
                if (!c.connecting && !c.toRelay.empty()) ev |= POLLOUT;
                fds.push_back({c.fd, ev, 0});
                who.push_back(i);
            }
            for (std::size_t b = 0; b < backends_.size(); ++b) {
                const Backend& k = backends_[b];
                if (k.fd < 0) continue;
                short ev = POLLIN;
                if (k.owner >= 0 && !cards_[static_cast<std::size_t>(k.owner)].toController.empty())
                    ev |= POLLOUT;
                fds.push_back({k.fd, ev, 0});
                who.push_back(cards_.size() + 1 + b);  // see below
            }
            const std::size_t cardCount = cards_.size();
            if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) take_commands();
            for (std::size_t f = 1; f < fds.size(); ++f) {
                if (fds[f].revents == 0) continue;
                if (who[f] > cardCount)
                    serve_backend(who[f] - cardCount - 1, fds[f].revents, buf);
                else if (who[f] < cards_.size() && cards_[who[f]].fd == fds[f].fd)
                    serve_card(who[f], fds[f].revents, buf);
            }
        }
    }

    void serve_card(std::size_t i, short revents, std::vector<char>& buf) {
        Card& c = cards_[i];
        if (c.connecting) {
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0) {
                end_card(i);
                return;
            }
            c.connecting = false;
            std::lock_guard<std::mutex> lk(m_);
            ++connected_;
            return;
        }
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                end_card(i);
                return;
            }
            if (n > 0) c.toController.append(buf.data(), static_cast<std::size_t>(n));
        }
        if (c.backend < 0) assign_waiting();
        if (c.backend >= 0) {
            Backend& k = backends_[static_cast<std::size_t>(c.backend)];
            if (!flush(k.fd, c.toController)) drop_backend(static_cast<std::size_t>(c.backend));
        }
        if (!c.toRelay.empty() && !flush(c.fd, c.toRelay)) end_card(i);
    }

    void serve_backend(std::size_t b, short revents, std::vector<char>& buf) {
        Backend& k = backends_[b];
        if (k.owner >= 0 && (revents & POLLOUT)) {
            Card& c = cards_[static_cast<std::size_t>(k.owner)];
            if (!flush(k.fd, c.toController)) {
                drop_backend(b);
                return;
            }
        }
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
        const ssize_t n = ::recv(k.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            drop_backend(b);  // the controller ended the exchange without a reply
            return;
        }
        if (n <= 0) return;
        const bool done = reply_complete(k, buf.data(), static_cast<std::size_t>(n));
        if (k.owner >= 0) {
            const std::size_t i = static_cast<std::size_t>(k.owner);
            Card& c = cards_[i];
            c.toRelay.append(buf.data(), static_cast<std::size_t>(n));
            if (done) drop_backend(b);  // the exchange is over
            if (!flush(c.fd, c.toRelay)) end_card(i);
        } else if (done) {
            drop_backend(b);
        }
    }

    emu::Controller& controller_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    // The pump's own (its thread only).
    std::vector<Card> cards_;
    std::vector<Backend> backends_;
    // Shared with the test's threads.
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<std::pair<int, emu::Controller*>> incoming_;
    std::deque<Command> commands_;
    bool clearing_ = false;
    bool stopping_ = false;
    int connected_ = 0;
    int closed_ = 0;
    std::vector<bool> ended_;  // by card, under m_
};

// `n` connections from each of the addresses `sources` of the cards'
// namespace of `net` to relay:port that dial again the moment the relay
// closes one, on a thread of their own (in that namespace) until stop() or
// destruction: a flood of peers. Silent ones never answer; with
// Answer::Login each answers the identification's login (its verification
// code and the login itself, whatever the password) and then nothing, as
// a peer that knows the protocol and stalls the rest.
class RedialingPeers {
public:
    enum class Answer { Nothing, Login };

    RedialingPeers(TestNetwork& net, int n, const std::vector<std::string>& sources, const std::string& relay,
                   int port, Answer answer = Answer::Nothing)
        : answer_(answer) {
        if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        thread_ = std::thread([&net, this, n, sources, relay, port] {
            net.in_cards([&] { run(n, sources, relay, port); });
        });
    }
    ~RedialingPeers() {
        stop();
        for (int fd : stop_)
            if (fd >= 0) ::close(fd);
    }
    RedialingPeers(const RedialingPeers&) = delete;
    RedialingPeers& operator=(const RedialingPeers&) = delete;

    // Closes every connection and ends the thread.
    void stop() {
        if (stop_[1] >= 0 && thread_.joinable()) (void)!::write(stop_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
    }
    // Connections they have dialled so far.
    long dials() const { return dials_.load(); }
    // Logins they have answered so far (Answer::Login).
    long logins() const { return logins_.load(); }
    // CPU seconds their thread used, once stopped.
    double cpu() const { return cpu_; }

private:
    // The reply to one request of the relay's identification: its
    // verification code and its login are answered, nothing else (empty).
    static std::string reply_to(const std::string& body) {
        std::string json;
        if (body.find("\"GetVerificationCode\"") != std::string::npos)
            json = "{\"remotefunction\":{\"name\":\"GetVerificationCode\",\"verificationcode\":\"5eed\"}}";
        else if (body.find("\"UserLogin\"") != std::string::npos)
            json = "{\"remotefunction\":{\"name\":\"UserLogin\",\"output\":{\"sessionid\":\"f100d\"}}}";
        if (json.empty()) return json;
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(json.size()) + "\r\n\r\n" + json;
    }

    // Answers the whole requests `in` holds (they are taken out of it).
    void answer(int fd, std::string& in) {
        for (;;) {
            const std::size_t head = in.find("\r\n\r\n");
            if (head == std::string::npos) return;
            std::string lower = in.substr(0, head);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const std::size_t at = lower.find("\r\ncontent-length:");
            const std::size_t length = at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
            if (in.size() < head + 4 + length) return;
            const std::string reply = reply_to(in.substr(head + 4, length));
            in.erase(0, head + 4 + length);
            if (reply.empty()) continue;
            if (reply.find("\"UserLogin\"") != std::string::npos) ++logins_;
            (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }

    void run(int n, const std::vector<std::string>& sources, const std::string& relay, int port) {
        std::vector<pollfd> fds;
        std::vector<const std::string*> from;
        for (const std::string& source : sources)
            for (int i = 0; i < n; ++i) {
                fds.push_back({dial_from(source, relay, port), POLLIN, 0});
                from.push_back(&source);
                ++dials_;
            }
        std::vector<std::string> inbox(fds.size());  // what each has received and not answered yet
        fds.push_back({stop_[0], POLLIN, 0});
        char buf[4096];
        while (::poll(fds.data(), fds.size(), -1) >= 0 || errno == EINTR) {
            if (fds.back().revents != 0) break;
            for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                ssize_t r;
                while ((r = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                    if (answer_ == Answer::Login) inbox[i].append(buf, static_cast<std::size_t>(r));
                if (answer_ == Answer::Login) answer(fds[i].fd, inbox[i]);
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(fds[i].fd);
                    inbox[i].clear();
                    fds[i].fd = dial_from(*from[i], relay, port);
                    ++dials_;
                }
            }
        }
        for (std::size_t i = 0; i + 1 < fds.size(); ++i)
            if (fds[i].fd >= 0) ::close(fds[i].fd);
        rusage use{};
        ::getrusage(RUSAGE_THREAD, &use);
        cpu_ = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
               static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    }

    const Answer answer_;
    std::atomic<long> dials_{0};
    std::atomic<long> logins_{0};
    double cpu_ = 0;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// A farm with a controller of its own that answers with `pid`, both
// started in the cards' namespace of `net`:
//
//     ControllerFarm cards(net, "f000000000000200");
//     net.in_cards([&] { cards.farm.dial(200, "198.51.100.1", cardPort); });
struct ControllerFarm {
    ControllerFarm(TestNetwork& net, const std::string& pid) : controller(config()), farm(controller) {
        net.in_cards([&] {
            controller.set_property("pid", pid);
            controller.start();
            farm.start();  // its thread lives in this namespace
        });
    }
    // One controller answers for every card of the farm, so it keeps a
    // challenge for each card that may be identifying at once: on a busy
    // machine a card's login can come after many other cards' challenges.
    static emu::Config config() {
        emu::Config c;
        c.outstanding_codes = 4096;
        return c;
    }
    emu::Controller controller;
    CardFarm farm;
};

}  // namespace sltest
