// The UDP broadcast transport: one request datagram sent from every local
// IPv4 address of the host (other than 127.0.0.1) and the answers read on the
// sending sockets. Requests and answers are opaque texts here; building and
// reading them is the command channel's job (QZUdpFunc).
//
// Links. A host may have several links (a wired and a wireless one, two
// wired ones), and the route to 255.255.255.255 leads out by one of them
// only. So each copy of a request names its way out itself: it leaves by
// the interface that holds its local address, from that address (IP_PKTINFO
// on the send, which needs no privilege), and a controller on any link
// hears one copy per local address of that link. The sockets all listen on
// the wildcard address, where a reply addressed to the host may reach any
// of them; so each datagram read is labelled by where it really came in
// (IP_PKTINFO on the receive): the local address and interface of its link,
// never merely the socket that happened to read it.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "protocol/JsonParse.h"

// Appends every local IPv4 address in the system's enumeration order (except
// the exact text "127.0.0.1") and maps each to its interface name. Always 0;
// a failed enumeration leaves the list empty.
int GetIpList(std::vector<std::string>& ips, std::map<std::string, std::string>& interfaces);

// Sends `request` to ip:port from local port 10000, once per local address
// and each by that address's own link, then collects answers for timeout x
// 10 rounds (each waits at most one round length, 50 ms by default, and ends
// at the first datagram; each reads at most one datagram per local address).
// Appends one record per datagram read: "data", "local_ip", "local_net" (the
// link it came in on), "source_ip". 0; -1 when a socket cannot be made, or
// when there are local addresses and not one copy could be sent (at once,
// without collecting).
int Search(const std::string& ip, unsigned short port, const std::string& request,
           FieldMapList& replies, int timeout);

// Whether one datagram read is an answer to the request; one that is not is
// skipped.
using AnswerJudge = std::function<bool(const std::string& datagram)>;

// Sends `request` to ip:port from `localport` (0: the system chooses), once per
// local address by its own link, waits at most `timeout` seconds for the
// first answer and stores it in `answer` (left as it was when nothing
// arrives). With `isAnswer`, a datagram it refuses is skipped and the wait
// goes on for what is left of the same `timeout`, however many come. 0; -1
// when a socket cannot be made, or at once when not one copy could be sent
// (no local address, or every send failed: a request larger than a
// datagram).
int Broadcast(const std::string& ip, unsigned short port, const std::string& request,
              std::string& answer, int timeout, unsigned short localport,
              const AnswerJudge& isAnswer = nullptr);

namespace sl {

// The local port on which searches and the older command forms listen.
constexpr unsigned short kSearchLocalPort = 10000;

// The largest payload of one UDP datagram over IPv4.
constexpr std::size_t kLargestDatagram = 65507;

// One local IPv4 address and the link that holds it.
struct LocalAddress {
    std::string text;      // dotted quad
    in_addr address{};
    in_addr netmask{};     // 0.0.0.0 when the system gives none
    unsigned index = 0;    // the interface's index; 0 when unknown
    std::string name;      // the interface's name as enumerated ("eth0", "eth0:1")
};

// Every local IPv4 address but "127.0.0.1", in enumeration order (the list
// GetIpList gives, with each address's link).
std::vector<LocalAddress> local_addresses();

// One datagram read by a collection.
struct UdpDatagram {
    std::string text;       // the datagram up to its first zero byte
    std::string source_ip;  // the sender, dotted quad
    std::string local_ip;   // the local address of the link it came in on
    std::string local_net;  // that link's interface name
};

// An owned list of UDP sockets, one per local address; every socket is closed
// when the list is closed or destroyed, whatever path leaves the call.
class UdpSockets {
public:
    UdpSockets() = default;
    ~UdpSockets();
    UdpSockets(const UdpSockets&) = delete;
    UdpSockets& operator=(const UdpSockets&) = delete;

    // Opens one broadcast-capable socket per address, each bound to
    // 0.0.0.0:local_port (a failed bind leaves a socket on a port the system
    // picks). Returns false, with every socket of this call released, when
    // one cannot be made.
    bool open(const std::vector<LocalAddress>& addresses, unsigned short local_port);
    void close_all() noexcept;
    std::size_t size() const noexcept { return fds_.size(); }

    // Sends `data` from every socket in order, each by its address's link
    // and from that address. Returns the number of copies sent; a failed
    // send is skipped.
    std::size_t send_all(const std::string& dest_ip, unsigned short dest_port,
                         const std::string& data) const;

    // Runs `rounds` collecting rounds: each waits for any socket to be
    // readable (at most the round length), then reads at most one datagram
    // per socket, taking them from the readable sockets in turn (a reply
    // addressed to the host may queue on any one socket).
    void collect(int rounds, std::vector<UdpDatagram>& out) const;

    // Takes the first non-empty datagram of the readable sockets, in socket
    // order, that `isAnswer` (when given) accepts, waiting at most wait_us in
    // all. False when nothing was taken.
    bool first(long long wait_us, std::string& text, const AnswerJudge& isAnswer) const;

private:
    std::vector<int> fds_;
    std::vector<LocalAddress> addresses_;  // addresses_[i] is what fds_[i] stands for
};

// Collecting rounds for a transport timeout (timeout x 10; none for 0 or less).
int collect_rounds(int timeout) noexcept;

// Appends one record per datagram (whose texts are moved out): "data",
// "local_ip" and "local_net" of the link it came in on, and "source_ip"
// when withSource.
void append_records(std::vector<UdpDatagram>& datagrams, bool withSource, FieldMapList& replies);

}  // namespace sl
