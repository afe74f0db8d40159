// A controller in server mode: instead of waiting for clients, the card
// dials a relay's card port and serves its controller's HTTP protocol on
// that one outgoing connection, request after request, whoever the relay's
// current client is.
//
// The HTTP side is an ordinary emu::Controller (started on a loopback
// address of the card's network namespace): the card hands the bytes that
// arrive on its relay connection to that controller over a local connection
// of its own and sends the answers back. So everything the controller
// answers and every script of it works through a relay as well:
//
//     emu::Controller ctl;                       // started inside the card's namespace
//     ctl.start();
//     emu::ServerModeCard card(ctl);
//     card.connect("198.51.100.1", cardPort);    // dials from the calling thread's namespace
//     ctl.script("UserLogin", emu::Script::error(4001, "refused"));  // refuses the login
//     ctl.script("GetProperty", emu::Script::error(5, "busy"));      // property query fails
//     card.go_silent();                          // reads everything, answers nothing
//     card.send_unsolicited("hello");            // bytes nobody asked for
//     int raw = card.take_over();                // the test plays the card itself
//     card.close();                              // the card leaves
//
// When the controller ends its side of the local connection (its keep-alive
// limit, or a scripted close) the card opens a new one for the next request;
// the relay connection stays. A closed relay connection (the relay dropped
// the card) ends the card: wait_closed() sees it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace emu {

class Controller;

class ServerModeCard {
public:
    explicit ServerModeCard(Controller& controller);
    ~ServerModeCard();  // close()s
    ServerModeCard(const ServerModeCard&) = delete;
    ServerModeCard& operator=(const ServerModeCard&) = delete;

    // Dials the relay's card port (IPv4) from the calling thread's network
    // namespace and starts serving. Throws std::runtime_error when the
    // connection fails. One connection per card object.
    void connect(const std::string& address, int port);

    // From now on every byte from the relay is read and dropped; nothing is
    // answered (a card that hangs). serve_again() undoes it.
    void go_silent();
    void serve_again();
    // Sends these bytes to the relay now, between answers.
    void send_unsolicited(const std::string& bytes);
    // The card stops serving and hands its relay connection to the caller,
    // who plays the card from now on, byte by byte (answers no controller
    // would give, or a stream of its own); the caller closes it. The card
    // object then counts as closed. -1 when it is not connected.
    int take_over();
    // The card leaves: its relay connection is closed. Safe to call twice.
    void close();

    // Waits until the relay connection has ended (the relay closed it, or
    // close()); false on timeout.
    bool wait_closed(std::chrono::milliseconds timeout) const;
    bool closed() const;
    // Bytes received from the relay so far (answered or dropped).
    std::uint64_t bytes_received() const;
    // Waits until bytes_received() reaches n; false on timeout.
    bool wait_received(std::uint64_t n, std::chrono::milliseconds timeout) const;
    // The card's own end of its relay connection (its local port).
    int local_port() const;

private:
    void pump();
    bool backend_connect();
    void finish();

    Controller& controller_;
    int relay_ = -1;
    int backend_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> silent_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> handing_over_{false};
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::string outbox_;          // unsolicited bytes, guarded by m_
    bool ended_ = false;          // guarded by m_
    std::uint64_t received_ = 0;  // guarded by m_
    int local_port_ = -1;
};

}  // namespace emu
