// The UDP broadcast transport: one request datagram sent on every network of
// every link of the host (each interface that is up and running and holds a
// local IPv4 address other than 127.0.0.1) and the answers read on sockets
// of the host's own. An interface that is down, or has no carrier, reaches
// no controller: it is no link, and a host beside it has one link less.
// Requests and answers are opaque texts here; building and reading them is
// the command channel's job (QZUdpFunc).
//
// Links and networks. A host may have several links (a wired and a wireless
// one, two wired ones), and a link several networks (an address added in a
// misconfigured controller's network is the usual way to reach it). The
// route to 255.255.255.255 leads out by one link only, and a controller
// answers a sender in its own network only. So a request goes out once per
// network of each link: from that network's first address, by that link
// (IP_PKTINFO on the send, which needs no privilege). Addresses of one
// network (one netmask, one masked address) share that one copy. Networks
// that overlap (a /31 inside a /28) are two, each with its copy: a
// controller of the narrower one takes the wider one's address for an
// outsider and answers only the copy of its own network. A controller that
// hears two copies (one of the wider network, one with a shadow address)
// answers both; telling that it is one device is the reader's job
// (sl::SeenDevices), and a command aimed at it leaves once (see Via).
//
// The sockets of a search. Linux hands a datagram sent to one of the host's
// addresses to one socket, the one bound most exactly (an address-bound
// socket before a wildcard one), and a datagram sent to a broadcast address
// to every socket bound to the wildcard on its port, to no address-bound
// one. So a search binds a socket to each local address on its port, and
// each network's copy leaves from its own address's socket: a reply, sent to
// the request's sender, queues in a socket of the link it belongs to, so a
// flood on one link fills its own sockets only. One more socket, bound to
// the wildcard, reads what is sent to a broadcast address, once. Each socket
// asks for a receive buffer that holds its share of replies (the wildcard's,
// every link's). SO_BINDTODEVICE would split the broadcasts by link too,
// but it needs a privilege that a host application may not have.
//
// Where a datagram belongs: to the link it came in on (IP_PKTINFO on the
// receive of every socket), whichever socket read it. Two links may hold
// the same address, and the system then hands a reply to that address to
// either link's socket: only the arrival tells them apart. It is labelled
// with the address it was sent to when its link holds that address, else
// (a broadcast) with the link's address in the sender's network, else the
// link's first. A datagram that came in on no link (none given, or one the
// host delivered to itself on an interface that is no link) belongs to
// the link of the address socket that read it; on the wildcard socket it
// belongs nowhere and is passed over. One datagram is one record.
//
// Shares and the deadline. A search takes at most `share` replies per
// local address, counted on the link each belongs to (a link of two
// addresses takes twice the share). What the caller's judge skips (a
// datagram that is no reply, or the host's own controller answering once
// more) costs no share, so a flood on one link uses up neither its own
// controllers' share nor another link's. What a link receives past its
// share is dropped unjudged, and counted: the count is logged once per
// search and link, as is the count of what the judge found unreadable
// (with the first one's reason), so that a peer's junk costs no line
// each. A search's lines, like every line of the library, are queued for
// standard output: a reader of standard output that stalls holds up no
// search. What the sockets hold before the request goes out
// answers an earlier request, or nothing: it is read and dropped before the
// first copy leaves (a late reply to one search is no reply to the next).
// The collection reads until its deadline, one datagram
// from each readable socket in turn, so that what queues on one socket
// delays another's by one read at a time; what waits when it starts is
// read in its first turn whatever the deadline. A slow read never ends it:
// a read costs at most one datagram's text to the judge, so the collection
// ends at most one read past its deadline, or earlier once every link has
// taken its share:
//
//     int found = 0;
//     sl::search(ip, port, request, timeout, [&](sl::UdpDatagram& d) {
//         if (!readable(d.text, d.why))   // costs nothing, counted for the log
//             return sl::Verdict::Unreadable;
//         ++found;                        // keep only what counts
//         return sl::Verdict::Taken;      // one of its link's share
//     });
//
// The sockets of a command. A command waits for one answer, which may come
// to its sender's address or, from a controller that cannot reach that
// address, to a broadcast address: one socket per network of each link,
// bound to the wildcard on the command's local port, sends that network's
// copy and reads its answers. A command aimed at one controller that a
// search has found goes out from the one local address that controller
// answered, and only a datagram from that controller's address, coming in
// on its link, answers it (see Via): a peer that answers every command at
// once is no answer for another.
//
// The interface listing. Every call lists the host's interfaces afresh; a
// listing that fails (getifaddrs) fails the call with -1 and a log line,
// rather than reading as a host without links.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/JsonParse.h"

// Appends every local IPv4 address of an interface that is up and running,
// in the system's enumeration order (except the exact text "127.0.0.1"), and
// maps each to its interface name. Always 0; a failed enumeration leaves the
// list empty (and is logged).
int GetIpList(std::vector<std::string>& ips, std::map<std::string, std::string>& interfaces);

// Sends `request` to ip:port from local port 10000, once per network of each
// link, and collects the answers until the search's deadline (see
// sl::search), every datagram taken as it is. Appends one record per
// datagram: "data", "local_ip", "local_net" (where it belongs), "source_ip".
// 0 (at once when the host has no address); -1 when the interfaces cannot
// be listed or a socket cannot be made, or when not one copy could be sent
// (at once, without collecting).
int Search(const std::string& ip, unsigned short port, const std::string& request,
           FieldMapList& replies, int timeout);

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

// Every local IPv4 address but "127.0.0.1" of the interfaces that are up and
// running, in enumeration order (the list GetIpList gives, with each
// address's link). Nothing, with a log line, when the system cannot list
// its interfaces.
std::optional<std::vector<LocalAddress>> local_addresses();

// One link: an interface and its local addresses in enumeration order.
struct Link {
    unsigned index = 0;  // the interface's index; 0 when unknown
    std::vector<LocalAddress> addresses;
    // The interface's name, as its first address gives it.
    const std::string& name() const { return addresses.front().name; }
    // The addresses that send a request's copies, as positions in
    // `addresses`, in order: the first address of each network the link
    // holds (its address masked by its netmask, and that netmask; networks
    // that overlap are two). An address without a netmask is a network of
    // its own.
    std::vector<std::size_t> senders() const;
};

// The links of these addresses, in the order of their first address. An
// address whose interface index is unknown is a link of its own.
std::vector<Link> links_of(const std::vector<LocalAddress>& addresses);

// One datagram read by a collection.
struct UdpDatagram {
    std::string text;       // the datagram up to its first zero byte
    std::string source_ip;  // the sender, dotted quad
    std::string local_ip;   // the local address it is labelled with
    std::string local_net;  // the interface name of its link
    unsigned link = 0;      // that link's interface index (0 when unknown)
    // The sender is the host itself: one of its local addresses, or a
    // loopback address.
    bool from_host = false;
    // A command's answer: it comes from the target that the command's Via
    // names (always true when it names none).
    bool from_target = true;
    // Set by a judge that finds it unreadable: why (for the log line).
    std::string why;
};

// Where a command goes: every network of every link (as built), or one link
// only (its interface index), from every network of it or from one of its
// addresses only; and, once a call has located its target, who answers it.
struct Via {
    unsigned link = 0;  // 0: every link
    std::string from;   // "": every network of the link(s)
    // The address the target's answer to the search came from: only a
    // datagram from it, coming in on `link`, answers the command. "": any
    // sender.
    std::string target;
    // The target is the host's own controller: a datagram the host sent
    // itself answers, wherever the system says it came in (loopback).
    bool target_is_host = false;
};

// Whether one datagram read (its text, sender, link and from_target; no
// label) answers a command; one that does not is skipped. A datagram that
// is not from the Via's target is never taken, whatever the judge says: it
// is shown to the judge only so that the caller counts what it skipped.
using AnswerJudge = std::function<bool(const UdpDatagram& datagram)>;

// What a collection's judge made of one datagram.
enum class Verdict {
    Taken,       // a reply: one of its link's share
    Skipped,     // no reply (the host's own controller again): costs nothing
    Unreadable,  // no reply, with its reason in `why`: costs nothing, counted
    Stop,        // the collection ends here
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

// An owned list of UDP sockets for one search or one command; every socket
// is closed when the list is closed or destroyed, whatever path leaves the
// call.
class UdpSockets {
public:
    UdpSockets() = default;
    ~UdpSockets();
    UdpSockets(const UdpSockets&) = delete;
    UdpSockets& operator=(const UdpSockets&) = delete;

    // A search's sockets: one bound to each of these addresses on
    // local_port, and one bound to the wildcard, each with a receive buffer
    // for `share` replies per address it reads for. A failed bind leaves a
    // socket on a port the system picks. Returns false, with every socket
    // of this call released, when one cannot be made.
    bool open_search(const std::vector<LocalAddress>& addresses, unsigned short local_port,
                     int share);
    // A command's sockets: one per network of each link that `via` names,
    // bound to the wildcard on local_port; `via` also names who answers
    // (first()). False as above.
    bool open_command(const std::vector<LocalAddress>& addresses, unsigned short local_port,
                      const Via& via);
    void close_all() noexcept;
    std::size_t size() const noexcept { return sockets_.size(); }

    // Sends `data` once per network of each link: from its sending address
    // (for a command aimed by `via`, from that address), by its link. First
    // reads and drops whatever the sockets hold: it came before the
    // request, so it answers none of it (at most what a socket's buffer can
    // hold, so that a flood meanwhile cannot hold the call). Returns the
    // number of copies sent; a failed send is skipped.
    std::size_t send_all(const std::string& dest_ip, unsigned short dest_port,
                         const std::string& data) const;

    // Hands every datagram that comes in to `judge`, until `deadline`, until
    // every link has taken `share` replies per local address, or until the
    // judge stops it; what arrives on a link whose share is taken is read,
    // counted and dropped unjudged, what the judge finds unreadable counted
    // (see the header). Returns at once without sockets.
    void collect(Clock::time_point deadline, int share, const Judge& judge) const;

    // Takes the first non-empty datagram of the readable sockets, in socket
    // order, that comes from the target of the command's Via (when it names
    // one) and that `isAnswer` (when given) accepts, waiting at most wait_us
    // in all. False when nothing was taken.
    bool first(long long wait_us, std::string& text, const AnswerJudge& isAnswer) const;

private:
    // One socket: the link it reads for (kAll: the wildcard socket of a
    // search, every link), and the address it is bound to (a search's) or
    // sends from (a command's), as positions in links_.
    struct Socket {
        int fd = -1;
        std::size_t link = 0;
        std::size_t address = 0;
        bool bound_to_address = false;  // reads what is sent to that address
        bool sends = false;             // sends a copy of the request
    };
    static constexpr std::size_t kAll = static_cast<std::size_t>(-1);
    // Reads and drops what the sockets hold; returns how many datagrams.
    std::size_t drain() const;
    bool add(std::size_t link, std::size_t address, bool bind_address, bool sends,
             unsigned short local_port, int buffer_bytes);

    std::vector<Socket> sockets_;
    std::vector<Link> links_;
    Via via_;  // a command's
};

// Sends `request` to ip:port from local port 10000 once per network of each
// link and hands every datagram that comes in to `judge` (see
// UdpSockets::collect) until the search's deadline, counted from this call's
// start. 0 (at once when the host has no address: there is nothing to send
// on); -1 when the interfaces cannot be listed or a socket cannot be made,
// or at once when not one copy could be sent.
int search(const std::string& ip, unsigned short port, const std::string& request, int timeout,
           const Judge& judge);

// The record of one datagram (its text and labels moved out, its sender
// copied): "data", "local_ip" and "local_net" of the link it came in on,
// and "source_ip" when withSource.
FieldMap datagram_record(UdpDatagram& datagram, bool withSource);

}  // namespace sl

// Sends `request` to ip:port from `localport` (0: the system chooses), once
// per network of each link that `via` names, waits at most `timeout` seconds
// for the first answer and stores it in `answer` (left as it was when
// nothing arrives). A datagram that `isAnswer` refuses, or that is not from
// the target `via` names, is skipped and the wait goes on for what is left
// of the same `timeout`, however many come. 0; -1 when the interfaces
// cannot be listed or a socket cannot be made, or at once when not one copy
// could be sent (no local address, none that `via` names, or every send
// failed: a request larger than a datagram).
int Broadcast(const std::string& ip, unsigned short port, const std::string& request,
              std::string& answer, int timeout, unsigned short localport,
              const sl::AnswerJudge& isAnswer = nullptr, const sl::Via& via = sl::Via());
