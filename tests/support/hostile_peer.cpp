/*
 * Runs a scripted HTTP server for tests. The constructor binds a loopback port and starts an
 * accept thread. Each accepted connection gets its own worker thread, which reads the whole
 * request, answering 100 Continue when asked, and then hands a Conn to the behaviour. Conn's sends
 * stop once the peer is stopping, and send_body also counts body bytes against one limit shared by
 * all connections. Shared state (open fds, workers, accepted and closed counts) is guarded by m_,
 * and cv_ wakes both pause() and wait_closed().
 */
#include "support/hostile_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sltest {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value of a header in a request head ("" when absent), by lower-case name.
std::string header_value(const std::string& head, const std::string& name) {
    const std::string text = lower(head);
    const std::size_t at = text.find("\r\n" + name + ":");
    if (at == std::string::npos) return std::string();
    // Skips the "\r\n", the name and the colon. For name "expect" found at index 10, the value
    // begins at 10 + 3 + 6 = 19, after any spaces. Both name and value are compared and returned
    // in lower case.
    std::size_t begin = at + 3 + name.size();
    const std::size_t end = text.find("\r\n", begin);
    while (begin < end && text[begin] == ' ') ++begin;
    return text.substr(begin, end - begin);
}

}  // namespace

bool HostilePeer::Conn::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Checked before each send so that stop() ends a behaviour even while the kernel still
        // takes data.
        if (peer_->stopping_) return false;
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool HostilePeer::Conn::send_body(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (peer_->stopping_) return false;
        std::size_t want = bytes.size() - done;
        // The limit and the count cover every connection. With a limit of 100 and 90 bytes already
        // sent, a 64 KiB block is cut to 10 bytes, and the next turn finds no room and returns
        // false.
        const long long limit = peer_->body_limit_;
        if (limit >= 0) {
            const long long room = limit - peer_->body_bytes_;
            if (room <= 0) return false;
            want = static_cast<std::size_t>(std::min<long long>(room, static_cast<long long>(want)));
        }
        const ssize_t n = ::send(fd_, bytes.data() + done, want, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
        peer_->body_bytes_ += n;
    }
    return true;
}

bool HostilePeer::Conn::pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(peer_->m_);
    // The predicate makes wait_for return true only when stopping, so a full timeout yields true
    // and a stop yields false.
    return !peer_->cv_.wait_for(lock, d, [this] { return peer_->stopping_.load(); });
}

HostilePeer::Behaviour HostilePeer::endless(std::size_t block, char fill) {
    return [block, fill](Conn& c) {
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"))
            return;
        const std::string data(block, fill);
        // Ends when the client goes, the peer stops or the body limit is reached.
        while (c.send_body(data)) {
        }
    };
}

HostilePeer::Behaviour HostilePeer::trickle(std::chrono::milliseconds every, long long announced) {
    return [every, announced](Conn& c) {
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                    std::to_string(announced) + "\r\n\r\n"))
            return;
        for (long long i = 0; i < announced; ++i) {
            // One byte per period, so the announced length is reached only after `announced`
            // periods.
            if (!c.send_body("0") || !c.pause(every)) return;
        }
    };
}

HostilePeer::Behaviour HostilePeer::sized(long long size, char fill) {
    return [size, fill](Conn& c) {
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                    std::to_string(size) + "\r\n\r\n"))
            return;
        // Sends in 64 KiB slices. For size 150000 that is 65536, 65536, then 18928 bytes.
        const std::string block(64 * 1024, fill);
        for (long long left = size; left > 0;) {
            const long long n = std::min<long long>(left, static_cast<long long>(block.size()));
            if (!c.send_body(block.substr(0, static_cast<std::size_t>(n)))) return;
            left -= n;
        }
    };
}

HostilePeer::HostilePeer(Behaviour behaviour, std::string address)
    : behaviour_(std::move(behaviour)), address_(std::move(address)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("hostile peer: socket");
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    local.sin_port = 0;
    if (::inet_pton(AF_INET, address_.c_str(), &local.sin_addr) != 1 ||
        ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("hostile peer: cannot listen on " + address_);
    }
    socklen_t len = sizeof(local);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&local), &len);
    port_ = ntohs(local.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HostilePeer::~HostilePeer() { stop(); }

void HostilePeer::stop() {
    // Lets the destructor follow an explicit stop() without joining twice.
    if (stopped_) return;
    stopped_ = true;
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
        // Done under m_, because serve() closes and forgets its fd under the same lock. Only fds
        // still open are shut down, and this wakes workers blocked in recv or send.
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    // The acceptor is already joined, so no worker can be added. Workers are joined outside m_
    // because serve() takes m_ to finish.
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
}

std::string HostilePeer::url() const {
    return "http://" + address_ + ":" + std::to_string(port_) + "/";
}

int HostilePeer::accepted() const {
    std::lock_guard<std::mutex> lock(m_);
    return accepted_;
}

bool HostilePeer::wait_closed(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return closed_ >= n; });
}

void HostilePeer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            // Any other error, including the one from stop()'s shutdown of the listener, ends the
            // loop.
            return;  // shut down
        }
        std::lock_guard<std::mutex> lock(m_);
        // Closes a connection that arrived as stop() began, so no behaviour starts after stopping.
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++accepted_;
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

bool HostilePeer::read_request(int fd, std::string& head) {
    char block[65536];
    std::string data;
    std::size_t end = std::string::npos;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.append(block, static_cast<std::size_t>(n));
    }
    // Keeps the last header's "\r\n", so header_value can find where that value ends.
    head = data.substr(0, end + 2);
    long long body = 0;
    const std::string length = header_value(head, "content-length");
    if (!length.empty()) body = std::stoll(length);
    // Body bytes that arrived with the head. For 120 bytes read and the blank line at 96, that is
    // 120 - 100 = 20.
    long long have = static_cast<long long>(data.size() - (end + 4));
    if (have < body && header_value(head, "expect") == "100-continue") {
        const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
        if (::send(fd, go.data(), go.size(), MSG_NOSIGNAL) < 0) return false;
    }
    // The rest of the body is read and dropped; only its length matters.
    while (have < body) {
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        have += n;
    }
    return true;
}

void HostilePeer::serve(int fd) {
    Conn conn;
    conn.peer_ = this;
    conn.fd_ = fd;
    // The behaviour runs only after the whole request was read.
    if (read_request(fd, conn.head_)) behaviour_(conn);
    {
        std::lock_guard<std::mutex> lock(m_);
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
        ::close(fd);
        // Counted under m_, and the notify wakes wait_closed().
        ++closed_;
    }
    cv_.notify_all();
}

}  // namespace sltest
