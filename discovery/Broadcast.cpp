#include "discovery/Broadcast.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

#include "protocol/HttpClient.h"
#include "protocol/Tunables.h"

namespace {

// Largest UDP payload over IPv4 is 65,507 bytes: a buffer of 64 KiB holds any
// datagram whole, and its text stops at its first zero byte.
constexpr std::size_t kReceiveBuffer = 65536;

timespec to_timespec(long long us) {
    if (us < 0) us = 0;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    return ts;
}

// Waits until any descriptor is readable, for at most wait_us. poll has no
// FD_SETSIZE limit, so descriptors of 1024 and above are watched like any
// other. A wait that a signal interrupts goes on for the rest of its time,
// measured on the monotonic clock (a host's clock change moves nothing);
// any other failure ends it.
int wait_readable(std::vector<pollfd>& fds, long long wait_us) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::microseconds(wait_us);
    for (;;) {
        for (auto& p : fds) p.revents = 0;
        const timespec ts = to_timespec(wait_us);
        const int rc = ::ppoll(fds.empty() ? nullptr : fds.data(), fds.size(), &ts, nullptr);
        if (rc >= 0 || errno != EINTR) return rc;
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
        if (left.count() <= 0) return 0;
        wait_us = left.count();
    }
}

template <class Sockets>
std::vector<pollfd> poll_set(const Sockets& sockets) {
    std::vector<pollfd> fds;
    fds.reserve(sockets.size());
    for (const auto& s : sockets) fds.push_back(pollfd{s.fd, POLLIN, 0});
    return fds;
}

// Where a datagram came in, from IP_PKTINFO: the interface (0 when the
// system gave none) and the address it was sent to.
struct Arrival {
    unsigned index = 0;
    in_addr destination{};
};

// Reads one datagram without ever blocking. Returns the byte count (<= 0:
// nothing usable) and fills the text up to the first zero byte, the sender
// and where it came in. The buffer is not cleared: the text is taken from
// the bytes read alone.
long read_one(int fd, std::vector<char>& buffer, std::string& text, sockaddr_in* source,
              Arrival* arrival) {
    sockaddr_in from{};
    iovec io{buffer.data(), buffer.size() - 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n <= 0) return static_cast<long>(n);
    text.assign(buffer.data(), ::strnlen(buffer.data(), static_cast<std::size_t>(n)));
    if (source != nullptr) *source = from;
    if (arrival != nullptr) {
        *arrival = Arrival();
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            arrival->index = static_cast<unsigned>(info.ipi_ifindex);
            arrival->destination = info.ipi_addr;
        }
    }
    return static_cast<long>(n);
}

std::string dotted(in_addr address) {
    char text[INET_ADDRSTRLEN] = {0};
    return ::inet_ntop(AF_INET, &address, text, sizeof(text)) != nullptr ? text : "";
}

bool same_network(const sl::LocalAddress& local, in_addr from) {
    return ((from.s_addr ^ local.address.s_addr) & local.netmask.s_addr) == 0;
}

// The address a datagram that came in on `link` is labelled with: the one
// it was sent to when the link holds it, else (a broadcast, or a reply to
// another link's address) the link's first address in the sender's
// network, else its first address.
const sl::LocalAddress& label_of(const sl::Link& link, in_addr destination, in_addr source) {
    for (const sl::LocalAddress& a : link.addresses)
        if (a.address.s_addr == destination.s_addr) return a;
    for (const sl::LocalAddress& a : link.addresses)
        if (same_network(a, source)) return a;
    return link.addresses.front();
}

constexpr std::size_t kNoLink = static_cast<std::size_t>(-1);

// Whether a sender is the host itself: one of its local addresses, or a
// loopback address.
bool is_host(const std::vector<sl::Link>& links, in_addr source) {
    if ((ntohl(source.s_addr) >> 24) == 127) return true;
    for (const sl::Link& link : links)
        for (const sl::LocalAddress& a : link.addresses)
            if (a.address.s_addr == source.s_addr) return true;
    return false;
}

}  // namespace

int GetIpList(std::vector<std::string>& ips, std::map<std::string, std::string>& interfaces) {
    if (const std::optional<std::vector<sl::LocalAddress>> listed = sl::local_addresses()) {
        for (const sl::LocalAddress& a : *listed) {
            ips.push_back(a.text);
            interfaces[a.text] = a.name;
        }
    }
    return 0;
}

namespace sl {

std::optional<std::vector<LocalAddress>> local_addresses() {
    std::vector<LocalAddress> found;
    ifaddrs* list = nullptr;
    // A listing that fails is no host without links: a search would find
    // nothing and call that success.
    if (::getifaddrs(&list) != 0) {
        log(std::string("UDP: the host's interfaces cannot be listed (getifaddrs: ") + std::strerror(errno) + ")");
        return std::nullopt;
    }
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        // A link is an interface that is up and running: one that is down,
        // or has no carrier, reaches no controller.
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0) continue;
        LocalAddress a;
        char text[INET_ADDRSTRLEN] = {0};
        a.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (::inet_ntop(AF_INET, &a.address, text, sizeof(text)) == nullptr) continue;
        a.text = text;
        if (a.text == "127.0.0.1") continue;
        if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET)
            a.netmask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr;
        a.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        // An alias label ("eth0:1") names its interface before the colon.
        a.index = ::if_nametoindex(a.name.substr(0, a.name.find(':')).c_str());
        found.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return found;
}

std::vector<Link> links_of(const std::vector<LocalAddress>& addresses) {
    std::vector<Link> links;
    for (const LocalAddress& a : addresses) {
        Link* link = nullptr;
        if (a.index != 0)
            for (Link& l : links)
                if (l.index == a.index) link = &l;
        if (link == nullptr) {
            links.emplace_back();
            link = &links.back();
            link->index = a.index;
        }
        link->addresses.push_back(a);
    }
    return links;
}

std::vector<std::size_t> Link::senders() const {
    // One copy per network, from its first address. Networks that overlap
    // are two: a controller answers only a sender of its own network, so a
    // copy from the wider one's address is no copy for a controller of the
    // narrower, nor the other way round. An address without a netmask
    // shares its network with none (it would hold every other).
    const auto same_network = [](const LocalAddress& a, const LocalAddress& b) {
        return a.netmask.s_addr != 0 && a.netmask.s_addr == b.netmask.s_addr &&
               ((a.address.s_addr ^ b.address.s_addr) & a.netmask.s_addr) == 0;
    };
    std::vector<std::size_t> senders;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const auto first = std::find_if(senders.begin(), senders.end(),
                                        [&](std::size_t s) { return same_network(addresses[s], addresses[i]); });
        if (first == senders.end()) senders.push_back(i);
    }
    return senders;
}

int replies_per_address(int timeout) noexcept {
    return timeout > 0 ? timeout * 10 : 0;
}

Clock::time_point search_deadline(Clock::time_point start, int timeout) noexcept {
    return start + std::chrono::microseconds(static_cast<long long>(replies_per_address(timeout)) *
                                             tunables().udp_round_us);
}

FieldMap datagram_record(UdpDatagram& datagram, bool withSource) {
    FieldMap record;
    record["data"] = std::move(datagram.text);
    record["local_ip"] = std::move(datagram.local_ip);
    record["local_net"] = std::move(datagram.local_net);
    // The sender is copied: telling one device's answers apart needs it
    // after the record is made.
    if (withSource) record["source_ip"] = datagram.source_ip;
    return record;
}

UdpSockets::~UdpSockets() { close_all(); }

void UdpSockets::close_all() noexcept {
    for (const Socket& s : sockets_) ::close(s.fd);
    sockets_.clear();
    links_.clear();
    via_ = Via();
}

bool UdpSockets::add(std::size_t link, std::size_t address, bool bind_address, bool sends,
                     unsigned short local_port, int buffer_bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Where each datagram came in, to place a broadcast on its link.
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    // Room for the share, never less than the system's default (which it
    // gives doubled, as it doubles what is asked for); the system grants at
    // most its limit.
    int current = 0;
    socklen_t length = sizeof(current);
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &length) == 0 &&
        buffer_bytes > current / 2)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = bind_address ? links_[link].addresses[address].address.s_addr
                                         : htonl(INADDR_ANY);
    local.sin_port = htons(local_port);
    // A failed bind leaves a system-chosen port.
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
    Socket s;
    s.fd = fd;
    s.link = link;
    s.address = address;
    s.bound_to_address = bind_address;
    s.sends = sends;
    sockets_.push_back(s);
    return true;
}

bool UdpSockets::open_search(const std::vector<LocalAddress>& addresses, unsigned short local_port,
                             int share) {
    close_all();
    links_ = links_of(addresses);
    const long long per_reply = static_cast<long long>(tunables().udp_buffer_per_reply);
    const auto buffer = [&](std::size_t replies) {
        const long long bytes = per_reply * static_cast<long long>(std::max(share, 0)) *
                                static_cast<long long>(replies);
        return static_cast<int>(std::min<long long>(bytes, std::numeric_limits<int>::max() / 2));
    };
    for (std::size_t l = 0; l < links_.size(); ++l) {
        const std::vector<std::size_t> senders = links_[l].senders();
        for (std::size_t a = 0; a < links_[l].addresses.size(); ++a) {
            const bool sends = std::find(senders.begin(), senders.end(), a) != senders.end();
            if (!add(l, a, true, sends, local_port, buffer(1))) {
                close_all();
                return false;
            }
        }
    }
    // The broadcasts of every link.
    if (!links_.empty() && !add(kAll, 0, false, false, local_port, buffer(addresses.size()))) {
        close_all();
        return false;
    }
    return true;
}

bool UdpSockets::open_command(const std::vector<LocalAddress>& addresses,
                              unsigned short local_port, const Via& via) {
    close_all();
    links_ = links_of(addresses);
    via_ = via;
    for (std::size_t l = 0; l < links_.size(); ++l) {
        if (via.link != 0 && links_[l].index != via.link) continue;
        std::vector<std::size_t> from = links_[l].senders();
        if (!via.from.empty()) {
            // The one address the controller answered: that copy alone.
            from.clear();
            for (std::size_t a = 0; a < links_[l].addresses.size() && from.empty(); ++a)
                if (links_[l].addresses[a].text == via.from) from.push_back(a);
        }
        for (std::size_t a : from) {
            if (!add(l, a, false, true, local_port, 0)) {
                close_all();
                return false;
            }
        }
    }
    return true;
}

std::size_t UdpSockets::drain() const {
    std::vector<char> buffer(kReceiveBuffer);
    std::string text;
    std::size_t drained = 0;
    for (const Socket& s : sockets_) {
        // No datagram costs its socket's buffer less than this many bytes,
        // so a buffer never holds more than its size over it: the reads end
        // there, also when a flood keeps coming meanwhile.
        constexpr int kLeastCost = 256;
        int bytes = 0;
        socklen_t length = sizeof(bytes);
        if (::getsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0) bytes = 0;
        for (int left = std::max(bytes / kLeastCost, 64); left > 0; --left) {
            if (read_one(s.fd, buffer, text, nullptr, nullptr) < 0) break;
            ++drained;
        }
    }
    return drained;
}

std::size_t UdpSockets::send_all(const std::string& dest_ip, unsigned short dest_port,
                                 const std::string& data) const {
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(dest_port);
    if (::inet_pton(AF_INET, dest_ip.c_str(), &dest.sin_addr) != 1) return 0;
    // What came before the request answers none of it.
    if (const std::size_t early = drain())
        log("UDP: " + std::to_string(early) + " datagrams that came in before the request went out dropped");
    std::size_t sent = 0;
    for (const Socket& s : sockets_) {
        if (!s.sends) continue;
        const Link& link = links_[s.link];
        iovec io{const_cast<char*>(data.data()), data.size()};
        msghdr message{};
        message.msg_name = &dest;
        message.msg_namelen = sizeof(dest);
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        // The copy leaves by its network's link, from its address, whatever
        // the routes say: the route to 255.255.255.255 leads out by one link
        // only.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = static_cast<int>(link.index);
        info.ipi_spec_dst = link.addresses[s.address].address;
        std::memcpy(CMSG_DATA(c), &info, sizeof(info));
        if (::sendmsg(s.fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(data.size())) ++sent;
    }
    return sent;
}

void UdpSockets::collect(Clock::time_point deadline, int share, const Judge& judge) const {
    // Each link's share: so many replies per local address it holds. No
    // link (no send left sockets open) or no share: nothing to wait for.
    const auto share_of = [&](const Link& link) {
        return static_cast<long long>(std::max(share, 0)) * static_cast<long long>(link.addresses.size());
    };
    std::vector<long long> left(links_.size());
    std::vector<long long> dropped(links_.size());
    std::vector<long long> unreadable(links_.size());
    std::vector<std::string> first_why(links_.size());
    std::size_t open = 0;
    for (std::size_t i = 0; i < links_.size(); ++i) {
        left[i] = share_of(links_[i]);
        if (left[i] > 0) ++open;
    }
    std::vector<char> buffer(kReceiveBuffer);
    // Reads one datagram from socket i, if it holds one, and hands it on;
    // the judge may end the collection (`stopped`).
    bool stopped = false;
    const auto read = [&](std::size_t i) {
        const Socket& s = sockets_[i];
        UdpDatagram d;
        sockaddr_in from{};
        Arrival arrival;
        const long n = read_one(s.fd, buffer, d.text, &from, &arrival);
        if (n <= 0) return;
        // Where it belongs: the link it came in on, whichever socket read
        // it (two links may hold the socket's address). What came in on no
        // link, read on an address's socket, is the host's own datagram to
        // that address (a system may name loopback as where it came in):
        // it belongs to that address's link. It is labelled with the
        // address it was sent to when its link holds it.
        std::size_t link = kNoLink;
        for (std::size_t l = 0; link == kNoLink && l < links_.size(); ++l)
            if (arrival.index != 0 && links_[l].index == arrival.index) link = l;
        if (link == kNoLink && s.bound_to_address) link = s.link;
        if (link == kNoLink) return;
        // An address's socket reads only what was sent to that address.
        const in_addr to = s.bound_to_address ? links_[s.link].addresses[s.address].address : arrival.destination;
        const LocalAddress& label = label_of(links_[link], to, from.sin_addr);
        if (left[link] == 0) {
            ++dropped[link];
            return;
        }
        d.source_ip = dotted(from.sin_addr);
        d.local_ip = label.text;
        d.local_net = label.name;
        d.link = links_[link].index;
        d.from_host = is_host(links_, from.sin_addr);
        const Verdict verdict = judge(d);
        stopped = verdict == Verdict::Stop;
        if (verdict == Verdict::Unreadable && unreadable[link]++ == 0)
            first_why[link] = std::move(d.why);
        // What the judge skipped costs no share.
        if (verdict == Verdict::Taken && --left[link] == 0) --open;
    };

    std::vector<pollfd> fds = poll_set(sockets_);
    // What waits when the collection starts is read in its first turn, one
    // datagram per socket, even when the caller comes to it late.
    bool first_turn = true;
    const auto past = [&] { return !first_turn && Clock::now() >= deadline; };
    // Turn by turn: one datagram from each socket that holds one, so that
    // what queues on one socket (a flood on its link, replies slow to read)
    // delays another's by one read at a time only. Each turn asks afresh
    // which sockets hold something: one that a reply has just reached is
    // read in the next turn. However long a read took, reading goes on
    // until the deadline.
    while (open > 0 && !stopped && !past()) {
        const long long wait =
            first_turn ? 0
                       : std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())
                             .count();
        // A failed wait (not a signal: that only interrupts it) ends the
        // collection rather than turning it into a busy loop.
        const int rc = wait_readable(fds, std::max(wait, 0LL));
        if (rc < 0) break;
        for (std::size_t i = 0; i < fds.size() && rc > 0 && open > 0 && !stopped && !past(); ++i)
            if ((fds[i].revents & (POLLIN | POLLERR)) != 0) read(i);
        first_turn = false;
    }
    for (std::size_t l = 0; l < links_.size(); ++l) {
        if (unreadable[l] > 0)
            log("search: " + std::to_string(unreadable[l]) + " datagrams on " + links_[l].name() +
                " skipped, no replies to the search (the first: " + first_why[l] + ")");
        if (dropped[l] > 0)
            log("search: " + std::to_string(dropped[l]) + " datagrams on " + links_[l].name() +
                " dropped past its share of " + std::to_string(share_of(links_[l])) + " replies");
    }
}

bool UdpSockets::first(long long wait_us, std::string& text, const AnswerJudge& isAnswer) const {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::microseconds(wait_us);
    std::vector<pollfd> fds = poll_set(sockets_);
    std::vector<char> buffer(kReceiveBuffer);
    // Whether a datagram comes from the target the call located: from its
    // address, in on its link. A peer that answers every command at once
    // answers none aimed at another.
    const auto from_target = [&](const UdpDatagram& d, unsigned arrived_on) {
        if (via_.target_is_host) return d.from_host;
        if (via_.target.empty()) return true;
        return d.source_ip == via_.target && (via_.link == 0 || arrived_on == via_.link);
    };
    // A datagram that answers nothing (a stray one, another function's reply,
    // another sender's) is skipped; the wait goes on until the one deadline,
    // however many come.
    for (long long left = wait_us;;) {
        if (wait_readable(fds, left) <= 0) return false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLERR)) == 0) continue;
            UdpDatagram d;
            sockaddr_in from{};
            Arrival arrival;
            if (read_one(fds[i].fd, buffer, d.text, &from, &arrival) <= 0) continue;
            d.source_ip = dotted(from.sin_addr);
            d.link = arrival.index;
            d.from_host = is_host(links_, from.sin_addr);
            d.from_target = from_target(d, arrival.index);
            const bool accepted = !isAnswer || isAnswer(d);
            if (!accepted || !d.from_target) continue;
            text = std::move(d.text);
            return true;
        }
        left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
    }
}

int search(const std::string& ip, unsigned short port, const std::string& request, int timeout,
           const Judge& judge) {
    const Clock::time_point deadline = search_deadline(Clock::now(), timeout);
    const std::optional<std::vector<LocalAddress>> addresses = local_addresses();
    if (!addresses) return -1;
    // A host without an address has no link to search: nothing to wait for.
    if (addresses->empty()) return 0;
    const int share = replies_per_address(timeout);
    UdpSockets sockets;
    if (!sockets.open_search(*addresses, kSearchLocalPort, share)) return -1;
    if (sockets.send_all(ip, port, request) == 0) {
        log("search: the request could not be sent on any link");
        return -1;
    }
    sockets.collect(deadline, share, judge);
    return 0;
}

}  // namespace sl

int Search(const std::string& ip, unsigned short port, const std::string& request,
           FieldMapList& replies, int timeout) {
    return sl::search(ip, port, request, timeout, [&](sl::UdpDatagram& d) {
        replies.push_back(sl::datagram_record(d, true));
        return sl::Verdict::Taken;
    });
}

int Broadcast(const std::string& ip, unsigned short port, const std::string& request,
              std::string& answer, int timeout, unsigned short localport,
              const sl::AnswerJudge& isAnswer, const sl::Via& via) {
    const std::optional<std::vector<sl::LocalAddress>> addresses = sl::local_addresses();
    if (!addresses) return -1;
    sl::UdpSockets sockets;
    if (!sockets.open_command(*addresses, localport, via)) return -1;
    // Nothing waits for an answer to a request that went nowhere.
    if (sockets.send_all(ip, port, request) == 0) {
        log("UDP request of " + std::to_string(request.size()) +
            " bytes could not be sent on any link");
        return -1;
    }

    const long long wait_us =
        timeout > 0 ? static_cast<long long>(timeout) * sl::tunables().udp_second_us : 0;
    sockets.first(wait_us, answer, isAnswer);
    return 0;
}
