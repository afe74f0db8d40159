// The UDP broadcast transport: one request datagram sent on every link of the
// host (each interface that holds a local IPv4 address other than 127.0.0.1)
// and the answers read on the sending sockets. Requests and answers are
// opaque texts here; building and reading them is the command channel's job
// (QZUdpFunc).
//
// Links. A host may have several links (a wired and a wireless one, two
// wired ones), and the route to 255.255.255.255 leads out by one of them
// only. So there is one socket per link, and its copy of a request names its
// way out itself: it leaves by that interface, from the link's first address
// (IP_PKTINFO on the send, which needs no privilege). A controller hears one
// copy, however many addresses its link has.
//
// Every socket listens on the wildcard address. A reply sent to a broadcast
// address reaches all of them; a reply sent to one of the host's addresses
// reaches one of them, whichever the system picks. So each datagram read is
// placed by where it really came in (IP_PKTINFO on the receive): a socket
// keeps what arrived on its own link, and what was sent to one of the host's
// own addresses whatever link it came in on (no other socket reads that
// one); the copy of a broadcast that came in on another link is left to that
// link's socket. One datagram is one record, labelled with the local address
// and interface of the link it came in on.
//
// Shares. A search takes at most `share` replies per local address, counted
// on the link each came in on (a link of two addresses takes twice the
// share). What the caller's judge skips (a datagram that is no reply) costs
// no share, so a flood on one link uses up neither its own controllers'
// share nor another link's, and the search listens for its whole window
// whatever a flood sends. The whole collection holds one deadline, the judge's
// reading of each datagram included (a datagram is not begun when reading
// it would likely end past the deadline, as the longest one so far took),
// and ends earlier once every link has taken its share:
//
//     int found = 0;
//     sl::search(ip, port, request, timeout, [&](sl::UdpDatagram& d) {
//         if (!readable(d.text)) return sl::Verdict::Skipped;  // costs nothing
//         ++found;                                             // keep only what counts
//         return sl::Verdict::Taken;                           // one of its link's share
//     });
#pragma once

#include <netinet/in.h>

#include <chrono>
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

// Sends `request` to ip:port from local port 10000, once per link, and
// collects the answers until the search's deadline (see sl::search), every
// datagram taken as it is. Appends one record per datagram: "data",
// "local_ip", "local_net" (the link it came in on), "source_ip". 0 (at once
// when the host has no address); -1 when a socket cannot be made, or when
// not one copy could be sent (at once, without collecting).
int Search(const std::string& ip, unsigned short port, const std::string& request,
           FieldMapList& replies, int timeout);

// Whether one datagram read is an answer to the request; one that is not is
// skipped.
using AnswerJudge = std::function<bool(const std::string& datagram)>;

// Sends `request` to ip:port from `localport` (0: the system chooses), once
// per link (only by the link of interface index `link` when that is not 0),
// waits at most `timeout` seconds for the first answer and stores it in
// `answer` (left as it was when nothing arrives). With `isAnswer`, a
// datagram it refuses is skipped and the wait goes on for what is left of
// the same `timeout`, however many come. 0; -1 when a socket cannot be made,
// or at once when not one copy could be sent (no local address, or every
// send failed: a request larger than a datagram).
int Broadcast(const std::string& ip, unsigned short port, const std::string& request,
              std::string& answer, int timeout, unsigned short localport,
              const AnswerJudge& isAnswer = nullptr, unsigned link = 0);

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

// One link: an interface and its local addresses in enumeration order.
struct Link {
    unsigned index = 0;  // the interface's index; 0 when unknown
    std::vector<LocalAddress> addresses;
    // The interface's name, as its first address gives it.
    const std::string& name() const { return addresses.front().name; }
};

// The links of these addresses, in the order of their first address. An
// address whose interface index is unknown is a link of its own.
std::vector<Link> links_of(const std::vector<LocalAddress>& addresses);

// One datagram read by a collection.
struct UdpDatagram {
    std::string text;       // the datagram up to its first zero byte
    std::string source_ip;  // the sender, dotted quad
    std::string local_ip;   // the local address of the link it came in on
    std::string local_net;  // that link's interface name
    unsigned link = 0;      // that link's interface index (0 when unknown)
};

// What a collection's judge made of one datagram.
enum class Verdict {
    Taken,    // a reply: one of its link's share
    Skipped,  // no reply: costs nothing, the collection goes on
    Stop,     // the collection ends here
};
// Reads one datagram (whose texts it may move out) and says what it was.
using Judge = std::function<Verdict(UdpDatagram&)>;

using Clock = std::chrono::steady_clock;

// The replies a search takes per local address for a transport timeout
// (timeout x 10; none for 0 or less), and the end of its collection when it
// starts at `start`: that many collecting rounds (tunables().udp_round_us
// each) later, 1.5 s for the timeout of 3.
int replies_per_address(int timeout) noexcept;
Clock::time_point search_deadline(Clock::time_point start, int timeout) noexcept;

// An owned list of UDP sockets, one per link; every socket is closed when
// the list is closed or destroyed, whatever path leaves the call.
class UdpSockets {
public:
    UdpSockets() = default;
    ~UdpSockets();
    UdpSockets(const UdpSockets&) = delete;
    UdpSockets& operator=(const UdpSockets&) = delete;

    // Opens one broadcast-capable socket per link of these addresses, each
    // bound to 0.0.0.0:local_port (a failed bind leaves a socket on a port
    // the system picks). Returns false, with every socket of this call
    // released, when one cannot be made.
    bool open(const std::vector<LocalAddress>& addresses, unsigned short local_port);
    void close_all() noexcept;
    std::size_t size() const noexcept { return fds_.size(); }

    // Sends `data` from every socket in order, each by its link and from the
    // link's first address. Returns the number of copies sent; a failed send
    // is skipped.
    std::size_t send_all(const std::string& dest_ip, unsigned short dest_port,
                         const std::string& data) const;

    // Hands every datagram that comes in to `judge`, until `deadline`, until
    // every link has taken `share` replies per local address, or until the
    // judge stops it; what arrives on a link whose share is taken is read and
    // dropped unjudged. Readable sockets are read in turn, one datagram each.
    // Returns at once without sockets.
    void collect(Clock::time_point deadline, int share, const Judge& judge) const;

    // Takes the first non-empty datagram of the readable sockets, in socket
    // order, that `isAnswer` (when given) accepts, waiting at most wait_us in
    // all. False when nothing was taken.
    bool first(long long wait_us, std::string& text, const AnswerJudge& isAnswer) const;

private:
    std::vector<int> fds_;
    std::vector<Link> links_;  // links_[i] is what fds_[i] stands for
};

// Sends `request` to ip:port from local port 10000 once per link and hands
// every datagram that comes in to `judge` (see UdpSockets::collect) until the
// search's deadline, counted from this call's start. 0 (at once when the host
// has no address: there is nothing to send on); -1 when a socket cannot be
// made, or at once when not one copy could be sent.
int search(const std::string& ip, unsigned short port, const std::string& request, int timeout,
           const Judge& judge);

// The record of one datagram (whose texts are moved out): "data",
// "local_ip" and "local_net" of the link it came in on, and "source_ip"
// when withSource.
FieldMap datagram_record(UdpDatagram& datagram, bool withSource);

}  // namespace sl
