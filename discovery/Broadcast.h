// The UDP broadcast transport: one request datagram sent from every local
// IPv4 address of the host (other than 127.0.0.1) and the answers read on the
// sending sockets. Requests and answers are opaque texts here; building and
// reading them is the command channel's job (QZUdpFunc).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "protocol/JsonParse.h"

// Appends every local IPv4 address in the system's enumeration order (except
// the exact text "127.0.0.1") and maps each to its interface name. Always 0;
// a failed enumeration leaves the list empty.
int GetIpList(std::vector<std::string>& ips, std::map<std::string, std::string>& interfaces);

// Sends `request` to ip:port from local port 10000, once per local address,
// then collects answers for timeout x 10 rounds (each waits at most one round
// length, 50 ms by default). Appends one record per datagram read: "data",
// "local_ip", "local_net", "source_ip". 0, or -1 when a socket cannot be made.
int Search(const std::string& ip, unsigned short port, const std::string& request,
           FieldMapList& replies, int timeout);

// Sends `request` to ip:port from `localport` (0: the system chooses), once per
// local address, waits at most `timeout` seconds for the first answer and
// stores it in `answer` (left as it was when nothing arrives). 0, or -1 when a
// socket cannot be made.
int Broadcast(const std::string& ip, unsigned short port, const std::string& request,
              std::string& answer, int timeout, unsigned short localport);

namespace sl {

// The local port on which searches and the older command forms listen.
constexpr unsigned short kSearchLocalPort = 10000;

// One datagram read by a collection.
struct UdpDatagram {
    std::size_t socket;     // index of the socket (and so of its local address)
    std::string text;       // the datagram up to its first zero byte
    std::string source_ip;  // the sender, dotted quad
};

// An owned list of UDP sockets, one per local address; every socket is closed
// when the list is closed or destroyed, whatever path leaves the call.
class UdpSockets {
public:
    UdpSockets() = default;
    ~UdpSockets();
    UdpSockets(const UdpSockets&) = delete;
    UdpSockets& operator=(const UdpSockets&) = delete;

    // Opens `count` broadcast-capable sockets bound to 0.0.0.0:local_port
    // (a failed bind leaves a socket on a port the system picks). Returns
    // false, with every socket of this call released, when one cannot be made.
    bool open(std::size_t count, unsigned short local_port);
    void close_all() noexcept;
    std::size_t size() const noexcept { return fds_.size(); }

    // Sends `data` from every socket in order; a failed send is skipped.
    void send_all(const std::string& dest_ip, unsigned short dest_port,
                  const std::string& data) const;

    // Runs `rounds` collecting rounds: each waits for any socket to be
    // readable (at most the round length), then reads one datagram from every
    // readable socket in order.
    void collect(int rounds, std::vector<UdpDatagram>& out) const;

    // Waits once (at most wait_us) and takes the first non-empty datagram of
    // the readable sockets, in socket order. False when nothing was read.
    bool first(long long wait_us, std::string& text) const;

private:
    std::vector<int> fds_;
};

// Collecting rounds for a transport timeout (timeout x 10; none for 0 or less).
int collect_rounds(int timeout) noexcept;

// Appends one record per datagram (whose text and sender are moved out):
// "data", "local_ip" and "local_net" of the socket it came in on, and
// "source_ip" when withSource.
void append_records(std::vector<UdpDatagram>& datagrams, const std::vector<std::string>& ips,
                    std::map<std::string, std::string>& interfaces, bool withSource,
                    FieldMapList& replies);

}  // namespace sl
