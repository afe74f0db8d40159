// A controller in server mode (see server_mode.h).
#include "emulator/server_mode.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "emulator/emulator.h"

namespace emu {
namespace {

// Opens a blocking IPv4 TCP connection, or returns -1 when the text is not an IPv4 address or
// socket or connect fails; in the last two cases errno is left from the failing call, which
// connect() reports through strerror.
int dial(const std::string& address, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        // A signal that interrupts connect makes the attempt start again rather than count as a
        // failure.
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Writes everything (the socket is blocking); false when the peer is gone.
bool write_all(int fd, const char* data, std::size_t n) {
    // Partial sends advance the pointer until all n bytes are out. MSG_NOSIGNAL turns a closed
    // peer into an error return instead of SIGPIPE, and a zero return also counts as the peer
    // being gone.
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

ServerModeCard::ServerModeCard(Controller& controller) : controller_(controller) {
    // The pipe wakes the pump thread out of poll. The nonblocking read end lets the pump drain
    // every queued wake byte; the nonblocking write end makes a full pipe fail the write instead
    // of blocking the caller, while the unread bytes still keep the read end readable.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
}

ServerModeCard::~ServerModeCard() {
    // close() joins the pump before the pipe is closed, because the pump polls wake_[0].
    close();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void ServerModeCard::connect(const std::string& address, int port) {
    // A second connect is refused while a relay socket is held or the pump thread has not been
    // joined.
    if (relay_ >= 0 || thread_.joinable()) throw std::runtime_error("the card is already connected");
    relay_ = dial(address, port);
    if (relay_ < 0)
        throw std::runtime_error("cannot reach the relay at " + address + ":" + std::to_string(port) +
                                 ": " + std::strerror(errno));
    // If getsockname fails, local_port() keeps returning -1.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(relay_, reinterpret_cast<sockaddr*>(&local), &len) == 0)
        local_port_ = ntohs(local.sin_port);
    // The thread starts only after relay_ is set, so its first poll watches the new socket.
    thread_ = std::thread([this] { pump(); });
}

// The pump reads silent_ on every pass: while it is set, relay bytes are still counted but not
// forwarded, and controller answers that arrive are dropped.
void ServerModeCard::go_silent() { silent_ = true; }
void ServerModeCard::serve_again() { silent_ = false; }

// Only the pump thread writes to relay_, so queued bytes go out between two whole answers and
// never inside one.
void ServerModeCard::send_unsolicited(const std::string& bytes) {
    {
        std::lock_guard<std::mutex> lk(m_);
        outbox_ += bytes;
    }
    const char c = 'u';
    (void)!::write(wake_[1], &c, 1);
}

int ServerModeCard::take_over() {
    // handing_over_ is set before stopping_ and before the wake byte, so that when the pump ends,
    // finish() skips the shutdown and the socket stays usable for the caller.
    handing_over_ = true;  // the pump leaves the connection as it is
    stopping_ = true;
    const char c = 'c';
    (void)!::write(wake_[1], &c, 1);
    if (thread_.joinable()) thread_.join();
    // The descriptor now belongs to the caller; resetting relay_ keeps close() and the destructor
    // from closing it. Without a connection relay_ was already -1, which is what the caller gets.
    const int fd = relay_;
    relay_ = -1;
    std::lock_guard<std::mutex> lk(m_);
    ended_ = true;
    cv_.notify_all();
    return fd;
}

// The relay socket is closed only after the join, so the pump never polls or writes to a closed
// descriptor. On a second call nothing is joinable and relay_ is -1, so only ended_ is set again.
void ServerModeCard::close() {
    stopping_ = true;
    const char c = 'c';
    (void)!::write(wake_[1], &c, 1);
    if (thread_.joinable()) thread_.join();
    if (relay_ >= 0) {
        ::close(relay_);
        relay_ = -1;
    }
    std::lock_guard<std::mutex> lk(m_);
    ended_ = true;
    cv_.notify_all();
}

bool ServerModeCard::closed() const {
    std::lock_guard<std::mutex> lk(m_);
    return ended_;
}

// ended_ is set by finish(), take_over() and close(), and each of them notifies cv_.
bool ServerModeCard::wait_closed(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, timeout, [this] { return ended_; });
}

std::uint64_t ServerModeCard::bytes_received() const {
    std::lock_guard<std::mutex> lk(m_);
    return received_;
}

// Shares cv_ with wait_closed; the predicate is checked again on every wakeup, so notifications
// about ended_ do no harm here.
bool ServerModeCard::wait_received(std::uint64_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return received_ >= n; });
}

int ServerModeCard::local_port() const { return local_port_; }

// The controller is dialled lazily on the first forwarded request, and again after the controller
// has closed the previous connection.
bool ServerModeCard::backend_connect() {
    if (backend_ >= 0) return true;
    backend_ = dial(controller_.address(), controller_.port());
    return backend_ >= 0;
}

// Runs on the pump thread as it exits. A shutdown rather than a close of relay_ lets the relay see
// the end while the descriptor stays open until close() closes it after the join.
void ServerModeCard::finish() {
    if (backend_ >= 0) {
        ::close(backend_);
        backend_ = -1;
    }
    if (!handing_over_) ::shutdown(relay_, SHUT_RDWR);
    std::lock_guard<std::mutex> lk(m_);
    ended_ = true;
    cv_.notify_all();
}

void ServerModeCard::pump() {
    // One 64 KiB buffer serves both directions, because each recv is written out in full before
    // the next recv.
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        // The set is rebuilt on every pass because backend_ opens and closes; while it is -1 only
        // the first two entries are polled.
        pollfd fds[3] = {{relay_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {backend_, POLLIN, 0}};
        const nfds_t count = backend_ >= 0 ? 3 : 2;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Every pending wake byte is drained, so several send_unsolicited calls lead to a single
        // flush. stopping_ is checked only after the flush.
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
            std::string out;
            {
                std::lock_guard<std::mutex> lk(m_);
                out.swap(outbox_);
            }
            // What was sent before close() still goes out first.
            if (!out.empty() && !write_all(relay_, out.data(), out.size())) break;
            if (stopping_) break;
        }
        // An end or error on the controller side closes only that connection; an interrupted recv
        // leaves it open to be read on the next pass.
        if (count == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::recv(backend_, &buffer[0], buffer.size(), 0);
            if (n > 0) {
                if (!silent_ && !write_all(relay_, buffer.data(), static_cast<std::size_t>(n))) break;
            } else if (n == 0 || errno != EINTR) {
                // The controller ended this connection; the next request
                // opens a new one.
                ::close(backend_);
                backend_ = -1;
            }
        }
        // Bytes are counted before the silent check, so bytes_received() includes the bytes that
        // are dropped.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(relay_, &buffer[0], buffer.size(), 0);
            if (n == 0 || (n < 0 && errno != EINTR)) break;  // the relay dropped the card
            if (n < 0) continue;
            {
                std::lock_guard<std::mutex> lk(m_);
                received_ += static_cast<std::uint64_t>(n);
                cv_.notify_all();
            }
            if (silent_) continue;
            // When dialling fails, these bytes are lost; the next data from the relay tries to
            // dial again.
            if (!backend_connect()) continue;  // the controller is gone: no answer
            // After a failed write the connection is dropped so that the next request dials a
            // fresh one; this request gets no answer.
            if (!write_all(backend_, buffer.data(), static_cast<std::size_t>(n))) {
                ::close(backend_);
                backend_ = -1;
            }
        }
    }
    // Every way out of the loop reaches finish(), so wait_closed() also sees a relay that dropped
    // the card.
    finish();
}

}  // namespace emu
