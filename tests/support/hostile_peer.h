// A hostile HTTP peer for the tests: a TCP server on a loopback address that
// reads each request (head and body) as an HTTP server would, and then
// answers as a test scripts it: an endless body, a body trickled a byte at a
// time, a reply far past any sane size. It counts the body bytes it managed
// to hand to the kernel, so a test can tell how much the library let in
// before it closed the connection.
//
//   sltest::HostilePeer peer(sltest::HostilePeer::endless());
//   CHttpClient http;
//   http.InitJson(peer.url());
//   ...                                   // the library gives up
//   EXPECT_TRUE(peer.wait_closed(1, 20s)); // the connection was dropped
//   EXPECT_LT(peer.body_bytes(), 64 << 20);
//
// Each connection is served on a thread of its own; the destructor closes
// every connection and joins them. The peer answers "100 Continue" when a
// request asks for it, so uploads do not wait for libcurl's own timer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sltest {

class HostilePeer {
public:
    // One accepted connection, as a behaviour sees it.
    class Conn {
    public:
        // Sends the bytes whole; false once the client has gone (or the peer
        // stops). Body bytes are counted by send_body.
        bool send(const std::string& bytes);
        bool send_body(const std::string& bytes);
        // Waits up to `d` unless the peer stops first; false when it stops.
        bool pause(std::chrono::milliseconds d);
        const std::string& request_head() const { return head_; }

    private:
        friend class HostilePeer;
        HostilePeer* peer_ = nullptr;
        int fd_ = -1;
        std::string head_;
    };
    using Behaviour = std::function<void(Conn&)>;

    // Reply heads and bodies, as behaviours.
    // "200 OK" without a length, then blocks of `block` bytes until the
    // client goes away.
    static Behaviour endless(std::size_t block = 64 * 1024, char fill = 'x');
    // "200 OK" announcing `announced` bytes, then one byte of `fill` every
    // `every` until the client goes away.
    static Behaviour trickle(std::chrono::milliseconds every, long long announced = 1 << 20);
    // A whole reply of `size` bytes of `fill` with its length.
    static Behaviour sized(long long size, char fill = 'x');

    explicit HostilePeer(Behaviour behaviour, std::string address = "127.0.0.3");
    ~HostilePeer();  // stop()s
    // Closes every connection and stops accepting; safe to call twice.
    void stop();
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    // A bound on what the peer sends: once `bytes` body bytes have gone out
    // over all connections, it sends no more and closes, so that a client
    // that would read without end cannot fill a disk when its own bound
    // fails. -1 (the default): no bound.
    void limit_body(long long bytes) { body_limit_ = bytes; }

    // "http://<address>:<port>/"
    std::string url() const;
    const std::string& address() const { return address_; }
    int port() const { return port_; }
    // Body bytes handed to the kernel over every connection.
    long long body_bytes() const { return body_bytes_.load(); }
    // Connections accepted / ended (the client closed or the peer gave up).
    int accepted() const;
    // Waits (with a deadline) until `n` connections have ended.
    bool wait_closed(int n, std::chrono::milliseconds timeout) const;

private:
    void accept_loop();
    void serve(int fd);
    bool read_request(int fd, std::string& head);

    Behaviour behaviour_;
    std::string address_;
    int port_ = 0;
    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
    bool stopped_ = false;
    std::atomic<long long> body_bytes_{0};
    std::atomic<long long> body_limit_{-1};
    std::thread acceptor_;

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<std::thread> workers_;
    std::vector<int> fds_;
    int accepted_ = 0;
    int closed_ = 0;
};

}  // namespace sltest
