// A test network with emulated controllers on its far side: the library's
// namespace (one or more local addresses) joined by a veth pair to the
// controllers' namespace, where an emu::UdpController answers for `n` cards,
// each on an address of its own (198.51.100.10, .11, ...).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/udp_controller.h"
#include "protocol/LogWriter.h"
#include "protocol/Tunables.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/progress.h"

namespace sltest {

// One CPU this process may run on: the first of its affinity mask.
inline int a_cpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) return cpu;
    return 0;
}

// Keeps the calling thread, and the threads it starts from now on, on one
// CPU.
inline void pin_to(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
}

// Card i: address 198.51.100.(10 + i), a lower-case pid, barcode "SL" +
// six digits, and every property a search asks for.
inline emu::UdpCard make_card(int i) {
    emu::UdpCard card;
    card.address = "198.51.100." + std::to_string(10 + i);
    char pid[40];
    std::snprintf(pid, sizeof(pid), "a0b1c2d3e4f5%08x", 0xc0de0000u + static_cast<unsigned>(i));
    card.pid = pid;
    char barcode[16];
    std::snprintf(barcode, sizeof(barcode), "SL%06d", 100 + i);
    card.barcode = barcode;
    card.properties = {
        {"apipaddress", "192.168.43.1"},   {"authenticationswitch", "on"},
        {"brightness", std::to_string(40 + i)}, {"brightnessmode", "custom"},
        {"controllername", "card-" + std::to_string(i)}, {"controllertype", "18"},
        {"dnsserver", "198.51.100.254"},  {"gateway", "198.51.100.1"},
        {"height", "1080"},                {"httpserverport", std::to_string(8000 + i)},
        {"ipmode", "static"},              {"mac", "02:00:00:00:00:" + std::to_string(10 + i)},
        {"outputtype", "hdmi"},            {"screenrotation", "90"},
        {"servermode", "cloudtls"},        {"storagemedia", "emmc"},
        {"subnetmask", "255.255.255.0"},   {"volume", "7"},
        {"width", "1920"},                 {"wificonnectmode", "dhcp"},
        {"wifigateway", "203.0.113.1"},    {"wifiipaddress", "203.0.113." + std::to_string(20 + i)},
        {"wifisubnetmask", "255.255.255.0"}};
    card.network_device = "eth0";
    return card;
}

inline std::vector<emu::UdpCard> make_cards(int n) {
    std::vector<emu::UdpCard> cards;
    for (int i = 0; i < n; ++i) cards.push_back(make_card(i));
    return cards;
}

// The namespaces' options for these cards and the library's addresses.
inline TestNetwork::Options rig_options(const std::vector<emu::UdpCard>& cards,
                                        std::vector<std::string> host_addresses = {"198.51.100.1/24"}) {
    TestNetwork::Options options;
    options.host_addresses = std::move(host_addresses);
    for (const auto& card : cards) options.card_addresses.push_back(card.address + "/24");
    return options;
}

// Starts the controllers inside the cards' namespace; with a `cpu`, their
// worker runs on that CPU alone, so that settle() on it can tell when their
// replies have come in.
inline std::unique_ptr<emu::UdpController> start_cards(TestNetwork& net,
                                                       std::vector<emu::UdpCard> cards, int cpu = -1) {
    auto controller = std::make_unique<emu::UdpController>(std::move(cards));
    net.in_cards([&] {
        if (cpu >= 0) pin_to(cpu);
        controller->start();
    });
    return controller;
}

// A UDP socket of the calling thread's namespace that may broadcast, bound
// to `from` (an address there) on a port the system picks; -1 when it
// cannot be made or bound.
inline int socket_from(const std::string& from) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends each datagram from `from` (an address of the calling thread's
// namespace: run it inside a controllers' namespace) to `to_address` port
// 10000, where the library's searches listen. Returns false when a datagram
// could not be sent.
inline bool send_to_searches(const std::string& from, const std::vector<std::string>& datagrams,
                             const std::string& to_address) {
    const int fd = socket_from(from);
    if (fd < 0) return false;
    bool ok = true;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(10000);
    ::inet_pton(AF_INET, to_address.c_str(), &to.sin_addr);
    for (const std::string& d : datagrams)
        ok = ok && ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                            sizeof to) == static_cast<ssize_t>(d.size());
    ::close(fd);
    return ok;
}

// Runs fn in the controllers' namespace behind link `l` (0 to 2; 0 for a
// rig of one link).
template <class F>
auto behind(TestNetwork& net, int l, F&& fn) -> decltype(fn()) {
    if (l == 0) return net.in_cards(std::forward<F>(fn));
    if (l == 1) return net.in_second_cards(std::forward<F>(fn));
    return net.in_third_cards(std::forward<F>(fn));
}

// Datagrams on their way. On a busy machine a datagram can wait in the
// system's queues for long after it was sent; what one CPU sends through a
// link queues in order. So once a marker, sent from `from` on the
// controllers' side of link `l` on CPU `cpu` after whatever else that CPU
// sent there, has come in to `marker_to` (the library's address on that
// link), so has all that came before it, or it was dropped. `also` runs
// first on that thread, pinned to the CPU (the sends to settle, if they are
// the test's own). False when `also` fails, the marker cannot be sent or it
// did not come in within kIdle.
inline bool settle(TestNetwork& net, int l, int cpu, const std::string& from,
                   const std::string& marker_to, const std::function<bool()>& also = nullptr) {
    const int marker = net.in_host([&] { return socket_from(marker_to); });
    if (marker < 0) return false;
    sockaddr_in to{};
    socklen_t length = sizeof to;
    ::getsockname(marker, reinterpret_cast<sockaddr*>(&to), &length);
    bool ok = behind(net, l, [&] {
        pin_to(cpu);
        if (also && !also()) return false;
        const int fd = socket_from(from);
        if (fd < 0) return false;
        const bool sent = ::sendto(fd, "marker", 6, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 6;
        ::close(fd);
        return sent;
    });
    pollfd p{marker, POLLIN, 0};
    ok = ok && ::poll(&p, 1, static_cast<int>(kIdle.count())) == 1;
    ::close(marker);
    return ok;
}

// Waits until the controllers have logged `n` datagrams in all, failing when
// the count stands still for kIdle.
inline bool logged(const emu::UdpController& controller, std::size_t n) {
    return static_cast<bool>(by_progress([&] { return controller.log().size(); }, static_cast<std::int64_t>(n)));
}

// Waits until the controllers have sent `n` replies in all, likewise.
inline bool replied(const emu::UdpController& controller, std::size_t n) {
    return static_cast<bool>(by_progress([&] { return controller.replies_sent(); }, static_cast<std::int64_t>(n)));
}

// The controllers' log once every request the library sent before this call
// has been handled: a marker request, broadcast from the library's address
// `from` after them, is handled after them (the controllers' one worker
// reads requests in turn). The marker names no controller, so none answers
// it; it is left out of the log returned. With `device`, the marker leaves
// by that interface of the library's side (for an address that two of its
// links hold; the system would pick one of them).
inline std::vector<emu::UdpLogEntry> settled_log(TestNetwork& net, const std::string& from,
                                                 const emu::UdpController& controller,
                                                 const char* device = nullptr) {
    const std::string marker =
        "{\"protocol\":{\"name\":\"QZ-COM2\",\"version\":\"1.0\",\"remotefunction\":{\"name\":"
        "\"marker\",\"tracecode\":\"100009\"},\"targetpid\":\"no such controller\"}}\n";
    const auto marked = [&] {
        for (const auto& e : controller.log())
            if (e.function == "marker") return true;
        return false;
    };
    const bool sent = net.in_host([&] {
        const int fd = socket_from(from);
        if (fd < 0) return false;
        if (device != nullptr &&
            ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(std::strlen(device))) != 0) {
            ::close(fd);
            return false;
        }
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(10001);
        dest.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        const bool ok = ::sendto(fd, marker.data(), marker.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
                                 sizeof dest) == static_cast<ssize_t>(marker.size());
        ::close(fd);
        return ok;
    });
    EXPECT_TRUE(sent) << "the marker could not be sent";
    EXPECT_TRUE(sent && while_moving(marked, [] { return 0; })) << "the marker was not handled";
    std::vector<emu::UdpLogEntry> log;
    for (auto& e : controller.log())
        if (e.function != "marker") log.push_back(std::move(e));
    return log;
}

// Sends `datagrams` from `from` to `to` port 10000 as send_to_searches
// does, on the controllers' side of link `l` (0 for a rig of one link), and
// returns once they have come in on the library's side (settle: the marker
// goes to `marker_to`, the library's address on that link). False when one
// could not be sent or they did not come in.
inline bool deliver(TestNetwork& net, int l, const std::string& from,
                    const std::vector<std::string>& datagrams, const std::string& to,
                    const std::string& marker_to) {
    return settle(net, l, a_cpu(), from, marker_to, [&] { return send_to_searches(from, datagrams, to); });
}

// Sends each datagram from `from` (an address of the cards' side) to the
// broadcast address 198.51.100.255, port 10000, inside the cards' namespace:
// unlike a reply to a request's sender, which one socket of the library's
// side reads, it reaches every socket listening there. For replies that the
// emulator cannot give: many of them, faulty ones, or replies by broadcast.
// `to` names another destination (one of the host's addresses). Returns
// false when a datagram could not be sent.
inline bool broadcast_to_searches(TestNetwork& net, const std::string& from,
                                  const std::vector<std::string>& datagrams,
                                  const std::string& to_address = "198.51.100.255") {
    return net.in_cards([&] { return send_to_searches(from, datagrams, to_address); });
}

// A host of three links, as one with a wired, a wireless and a service
// link: the library's address on each, and the controllers' side behind it
// at .10 of that network. The default route leads out by the first.
struct LinkEnds {
    const char* host;  // the library's address
    const char* card;  // an address on the controllers' side
    const char* name;  // the library's interface
};
constexpr LinkEnds kLinks[] = {{"198.51.100.1", "198.51.100.10", "slhost"},
                               {"203.0.113.1", "203.0.113.10", "slhost2"},
                               {"192.0.2.1", "192.0.2.10", "slhost3"}};

inline TestNetwork::Options three_links() {
    TestNetwork::Options options;
    options.host_addresses = {std::string(kLinks[0].host) + "/24"};
    options.card_addresses = {std::string(kLinks[0].card) + "/24"};
    options.second_host_addresses = {std::string(kLinks[1].host) + "/24"};
    options.second_card_addresses = {std::string(kLinks[1].card) + "/24"};
    options.third_host_addresses = {std::string(kLinks[2].host) + "/24"};
    options.third_card_addresses = {std::string(kLinks[2].card) + "/24"};
    return options;
}

// `n` controllers behind link `l` of a three_links() network, at .10, .11,
// ... of that link's network (make_card(10 * l + i) otherwise); their
// addresses replace that link's controllers' addresses in `options`.
inline std::vector<emu::UdpCard> cards_behind(TestNetwork::Options& options, int l, int n) {
    auto& addresses = l == 0 ? options.card_addresses
                             : l == 1 ? options.second_card_addresses : options.third_card_addresses;
    addresses.clear();
    std::vector<emu::UdpCard> cards;
    const std::string card = kLinks[l].card;
    const std::string network = card.substr(0, card.rfind('.') + 1);
    for (int i = 0; i < n; ++i) {
        emu::UdpCard c = make_card(10 * l + i);
        c.address = network + std::to_string(10 + i);
        addresses.push_back(c.address + "/24");
        cards.push_back(c);
    }
    return cards;
}

// Sends datagrams from the controllers' side of link `l` to `to`.
inline bool send_behind(TestNetwork& net, int l, const std::vector<std::string>& datagrams,
                        const std::string& to) {
    return behind(net, l, [&] { return send_to_searches(kLinks[l].card, datagrams, to); });
}

// A search reply as a controller sends it, with these output properties.
inline std::string search_reply(const emu::UdpJson& output) {
    return emu::UdpJson{{"remotefunction", {{"name", "SearchController"}, {"output", output}}}}.dump();
}

// A test with emulated controllers behind a test network. SetUp of a test
// calls start_rig(); when namespaces cannot be made the test ends there
// (failing in CI, skipped elsewhere). The library's settings are restored
// after each test.
class UdpRigTest : public ::testing::Test {
protected:
    void start_rig(std::vector<emu::UdpCard> cards,
                   std::vector<std::string> host_addresses = {"198.51.100.1/24"}) {
        saved_ = sl::tunables();
        cards_ = std::move(cards);
        net_ = TestNetwork::create(rig_options(cards_, std::move(host_addresses)), &why_);
        if (!net_) {
            if (in_ci()) FAIL() << namespaces_unavailable(why_);
            GTEST_SKIP() << namespaces_unavailable(why_);
        }
        emulator_ = start_cards(*net_, cards_);
    }
    void TearDown() override {
        emulator_.reset();
        net_.reset();
        sl::tunables() = saved_;
    }

    sl::Tunables saved_;
    std::string why_;
    std::vector<emu::UdpCard> cards_;
    std::unique_ptr<TestNetwork> net_;
    std::unique_ptr<emu::UdpController> emulator_;
};

}  // namespace sltest
