#include "discovery/Broadcast.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "protocol/HttpClient.h"
#include "protocol/Tunables.h"

namespace {

// Largest UDP payload over IPv4 is 65,507 bytes, so a buffer of 64 KiB always
// ends in zeros and the datagram's text stops at its first zero byte.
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

std::vector<pollfd> poll_set(const std::vector<int>& sockets) {
    std::vector<pollfd> fds;
    fds.reserve(sockets.size());
    for (int fd : sockets) fds.push_back(pollfd{fd, POLLIN, 0});
    return fds;
}

// Where a datagram came in: the interface and the header's destination,
// from IP_PKTINFO. index 0 when the system gave neither.
struct Arrival {
    unsigned index = 0;
    in_addr destination{};
};

// Reads one datagram without ever blocking. Returns the byte count (<= 0:
// nothing usable) and fills the text up to the first zero byte, the sender
// and where it came in.
long read_one(int fd, std::vector<char>& buffer, std::string& text, std::string* source,
              Arrival* arrival) {
    std::memset(buffer.data(), 0, buffer.size());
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
    if (source != nullptr) {
        char addr[INET_ADDRSTRLEN] = {0};
        if (from.sin_family == AF_INET && ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof(addr)))
            *source = addr;
        else
            source->clear();
    }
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

bool same_network(const sl::LocalAddress& local, const std::string& source) {
    in_addr from{};
    if (::inet_pton(AF_INET, source.c_str(), &from) != 1) return false;
    return ((from.s_addr ^ local.address.s_addr) & local.netmask.s_addr) == 0;
}

// The local address of the link a datagram came in on: the address it was
// sent to when that is one of the link's; else the address of the reading
// socket when it is on that link; else the link's first address in the
// sender's network, or its first address. A datagram without arrival
// information, or from a link without a listed address, keeps the reading
// socket's labels.
const sl::LocalAddress& link_of(const std::vector<sl::LocalAddress>& addresses,
                                std::size_t socket, const Arrival& arrival,
                                const std::string& source) {
    const sl::LocalAddress& reader = addresses[socket];
    if (arrival.index == 0) return reader;
    const sl::LocalAddress* first = nullptr;
    const sl::LocalAddress* near = nullptr;
    for (const sl::LocalAddress& a : addresses) {
        if (a.index != arrival.index) continue;
        if (a.address.s_addr == arrival.destination.s_addr) return a;
        if (first == nullptr) first = &a;
        if (near == nullptr && same_network(a, source)) near = &a;
    }
    if (first == nullptr) return reader;
    if (reader.index == arrival.index) return reader;
    return near != nullptr ? *near : *first;
}

}  // namespace

int GetIpList(std::vector<std::string>& ips, std::map<std::string, std::string>& interfaces) {
    for (const sl::LocalAddress& a : sl::local_addresses()) {
        ips.push_back(a.text);
        interfaces[a.text] = a.name;
    }
    return 0;
}

namespace sl {

std::vector<LocalAddress> local_addresses() {
    std::vector<LocalAddress> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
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

int collect_rounds(int timeout) noexcept {
    return timeout > 0 ? timeout * 10 : 0;
}

void append_records(std::vector<UdpDatagram>& datagrams, bool withSource, FieldMapList& replies) {
    for (auto& d : datagrams) {
        FieldMap record;
        record["data"] = std::move(d.text);
        record["local_ip"] = std::move(d.local_ip);
        record["local_net"] = std::move(d.local_net);
        if (withSource) record["source_ip"] = std::move(d.source_ip);
        replies.push_back(std::move(record));
    }
}

UdpSockets::~UdpSockets() { close_all(); }

void UdpSockets::close_all() noexcept {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    addresses_.clear();
}

bool UdpSockets::open(const std::vector<LocalAddress>& addresses, unsigned short local_port) {
    close_all();
    fds_.reserve(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) {
            close_all();
            return false;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        // Where each datagram came in, to label it by its link.
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
        // Bound to the wildcard, not to the address the socket stands for: it
        // then also reads answers sent to a broadcast address. Each send
        // names its link itself. A failed bind leaves a system-chosen port.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(local_port);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
        fds_.push_back(fd);
    }
    addresses_ = addresses;
    return true;
}

std::size_t UdpSockets::send_all(const std::string& dest_ip, unsigned short dest_port,
                                 const std::string& data) const {
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(dest_port);
    if (::inet_pton(AF_INET, dest_ip.c_str(), &dest.sin_addr) != 1) return 0;
    std::size_t sent = 0;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
        const LocalAddress& from = addresses_[i];
        iovec io{const_cast<char*>(data.data()), data.size()};
        msghdr message{};
        message.msg_name = &dest;
        message.msg_namelen = sizeof(dest);
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        // The copy leaves by the interface of its address, from that
        // address, whatever the routes say: the route to 255.255.255.255
        // leads out by one link only.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        if (from.index != 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_ifindex = static_cast<int>(from.index);
            info.ipi_spec_dst = from.address;
            std::memcpy(CMSG_DATA(c), &info, sizeof(info));
        }
        if (::sendmsg(fds_[i], &message, MSG_NOSIGNAL) == static_cast<ssize_t>(data.size()))
            ++sent;
    }
    return sent;
}

void UdpSockets::collect(int rounds, std::vector<UdpDatagram>& out) const {
    std::vector<char> buffer(kReceiveBuffer);
    std::vector<pollfd> fds = poll_set(fds_);
    const long long round_us = tunables().udp_round_us;
    for (int round = 0; round < rounds; ++round) {
        // A failed wait counts as a round without data; a signal only
        // interrupts it, and the round goes on for the rest of its time.
        if (wait_readable(fds, round_us) <= 0) continue;
        // As many datagrams as there are sockets, one from each readable
        // socket in turn: a reply to one of the host's addresses may queue on
        // any socket, so one socket may hold the replies of every link.
        std::vector<bool> ready(fds.size());
        for (std::size_t i = 0; i < fds.size(); ++i)
            ready[i] = (fds[i].revents & (POLLIN | POLLERR)) != 0;
        std::size_t budget = fds.size();
        bool any = true;
        while (budget > 0 && any) {
            any = false;
            for (std::size_t i = 0; i < fds.size() && budget > 0; ++i) {
                if (!ready[i]) continue;
                UdpDatagram d;
                Arrival arrival;
                const long n = read_one(fds[i].fd, buffer, d.text, &d.source_ip, &arrival);
                if (n < 0) {
                    ready[i] = false;  // drained (or failing): not read again this round
                    continue;
                }
                any = true;
                --budget;
                if (n == 0) continue;
                const LocalAddress& link = link_of(addresses_, i, arrival, d.source_ip);
                d.local_ip = link.text;
                d.local_net = link.name;
                out.push_back(std::move(d));
            }
        }
    }
}

bool UdpSockets::first(long long wait_us, std::string& text, const AnswerJudge& isAnswer) const {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::microseconds(wait_us);
    std::vector<pollfd> fds = poll_set(fds_);
    std::vector<char> buffer(kReceiveBuffer);
    // A datagram that answers nothing (a stray one, another function's reply)
    // is skipped; the wait goes on until the one deadline, however many come.
    for (long long left = wait_us;;) {
        if (wait_readable(fds, left) <= 0) return false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLERR)) == 0) continue;
            std::string got;
            if (read_one(fds[i].fd, buffer, got, nullptr, nullptr) <= 0) continue;
            if (isAnswer && !isAnswer(got)) continue;
            text = std::move(got);
            return true;
        }
        left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
    }
}

}  // namespace sl

int Search(const std::string& ip, unsigned short port, const std::string& request,
           FieldMapList& replies, int timeout) {
    const std::vector<sl::LocalAddress> addresses = sl::local_addresses();
    sl::UdpSockets sockets;
    if (!sockets.open(addresses, sl::kSearchLocalPort)) return -1;
    // A host without an address has no controller to find; one whose every
    // copy failed to leave learns of it at once.
    if (sockets.send_all(ip, port, request) == 0 && !addresses.empty()) {
        log("search: the request could not be sent on any link");
        return -1;
    }

    std::vector<sl::UdpDatagram> datagrams;
    sockets.collect(sl::collect_rounds(timeout), datagrams);
    sockets.close_all();

    sl::append_records(datagrams, true, replies);
    return 0;
}

int Broadcast(const std::string& ip, unsigned short port, const std::string& request,
              std::string& answer, int timeout, unsigned short localport,
              const AnswerJudge& isAnswer) {
    sl::UdpSockets sockets;
    if (!sockets.open(sl::local_addresses(), localport)) return -1;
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
