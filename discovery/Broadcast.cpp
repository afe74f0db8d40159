#include "discovery/Broadcast.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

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

// Reads one datagram without ever blocking. Returns the byte count (<= 0:
// nothing usable) and fills the text up to the first zero byte.
long read_one(int fd, std::vector<char>& buffer, std::string& text, std::string* source) {
    std::memset(buffer.data(), 0, buffer.size());
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size() - 1, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) return static_cast<long>(n);
    text.assign(buffer.data(), ::strnlen(buffer.data(), static_cast<std::size_t>(n)));
    if (source != nullptr) {
        char addr[INET_ADDRSTRLEN] = {0};
        if (from.sin_family == AF_INET && ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof(addr)))
            *source = addr;
        else
            source->clear();
    }
    return static_cast<long>(n);
}

}  // namespace

int GetIpList(std::vector<std::string>& ips, std::map<std::string, std::string>& interfaces) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return 0;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {0};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) continue;
        const std::string address(text);
        if (address == "127.0.0.1") continue;
        ips.push_back(address);
        interfaces[address] = entry->ifa_name != nullptr ? entry->ifa_name : "";
    }
    ::freeifaddrs(list);
    return 0;
}

namespace sl {

int collect_rounds(int timeout) noexcept {
    return timeout > 0 ? timeout * 10 : 0;
}

void append_records(std::vector<UdpDatagram>& datagrams, const std::vector<std::string>& ips,
                    std::map<std::string, std::string>& interfaces, bool withSource,
                    FieldMapList& replies) {
    for (auto& d : datagrams) {
        FieldMap record;
        record["data"] = std::move(d.text);
        record["local_ip"] = ips[d.socket];
        record["local_net"] = interfaces[ips[d.socket]];
        if (withSource) record["source_ip"] = std::move(d.source_ip);
        replies.push_back(std::move(record));
    }
}

UdpSockets::~UdpSockets() { close_all(); }

void UdpSockets::close_all() noexcept {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
}

bool UdpSockets::open(std::size_t count, unsigned short local_port) {
    close_all();
    fds_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) {
            close_all();
            return false;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        // Bound to the wildcard, not to the address the socket stands for: it
        // then also reads answers sent to a broadcast address, and the route
        // decides the interface a request leaves by. The address only labels
        // what this socket reads. A failed bind leaves a system-chosen port.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(local_port);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
        fds_.push_back(fd);
    }
    return true;
}

void UdpSockets::send_all(const std::string& dest_ip, unsigned short dest_port,
                          const std::string& data) const {
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(dest_port);
    if (::inet_pton(AF_INET, dest_ip.c_str(), &dest.sin_addr) != 1) return;
    for (int fd : fds_) {
        ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&dest), sizeof(dest));
    }
}

void UdpSockets::collect(int rounds, std::vector<UdpDatagram>& out) const {
    std::vector<char> buffer(kReceiveBuffer);
    std::vector<pollfd> fds = poll_set(fds_);
    const long long round_us = tunables().udp_round_us;
    for (int round = 0; round < rounds; ++round) {
        // A failed wait counts as a round without data; a signal only
        // interrupts it, and the round goes on for the rest of its time.
        if (wait_readable(fds, round_us) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLERR)) == 0) continue;
            UdpDatagram d{i, std::string(), std::string()};
            if (read_one(fds[i].fd, buffer, d.text, &d.source_ip) > 0) out.push_back(std::move(d));
        }
    }
}

bool UdpSockets::first(long long wait_us, std::string& text) const {
    std::vector<pollfd> fds = poll_set(fds_);
    if (wait_readable(fds, wait_us) <= 0) return false;
    std::vector<char> buffer(kReceiveBuffer);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLERR)) == 0) continue;
        std::string got;
        if (read_one(fds[i].fd, buffer, got, nullptr) > 0) {
            text = std::move(got);
            return true;
        }
    }
    return false;
}

}  // namespace sl

int Search(const std::string& ip, unsigned short port, const std::string& request,
           FieldMapList& replies, int timeout) {
    std::vector<std::string> ips;
    std::map<std::string, std::string> interfaces;
    GetIpList(ips, interfaces);

    sl::UdpSockets sockets;
    if (!sockets.open(ips.size(), sl::kSearchLocalPort)) return -1;
    sockets.send_all(ip, port, request);

    std::vector<sl::UdpDatagram> datagrams;
    sockets.collect(sl::collect_rounds(timeout), datagrams);
    sockets.close_all();

    sl::append_records(datagrams, ips, interfaces, true, replies);
    return 0;
}

int Broadcast(const std::string& ip, unsigned short port, const std::string& request,
              std::string& answer, int timeout, unsigned short localport) {
    std::vector<std::string> ips;
    std::map<std::string, std::string> interfaces;
    GetIpList(ips, interfaces);

    sl::UdpSockets sockets;
    if (!sockets.open(ips.size(), localport)) return -1;
    sockets.send_all(ip, port, request);

    const long long wait_us =
        timeout > 0 ? static_cast<long long>(timeout) * sl::tunables().udp_second_us : 0;
    sockets.first(wait_us, answer);
    return 0;
}
