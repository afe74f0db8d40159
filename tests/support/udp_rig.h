// A test network with emulated controllers on its far side: the library's
// namespace (one or more local addresses) joined by a veth pair to the
// controllers' namespace, where an emu::UdpController answers for `n` cards,
// each on an address of its own (198.51.100.10, .11, ...).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "emulator/udp_controller.h"
#include "protocol/Tunables.h"
#include "support/netns.h"

namespace sltest {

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

// Starts the controllers inside the cards' namespace.
inline std::unique_ptr<emu::UdpController> start_cards(TestNetwork& net,
                                                       std::vector<emu::UdpCard> cards) {
    auto controller = std::make_unique<emu::UdpController>(std::move(cards));
    net.in_cards([&] { controller->start(); });
    return controller;
}

// Sends each datagram from `from` (an address of the calling thread's
// namespace: run it inside a controllers' namespace) to `to_address` port
// 10000, where the library's searches listen. Returns false when a datagram
// could not be sent.
inline bool send_to_searches(const std::string& from, const std::vector<std::string>& datagrams,
                             const std::string& to_address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0;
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

// Runs fn in the controllers' namespace behind link `l` (0 to 2).
template <class F>
auto behind(TestNetwork& net, int l, F&& fn) -> decltype(fn()) {
    if (l == 0) return net.in_cards(std::forward<F>(fn));
    if (l == 1) return net.in_second_cards(std::forward<F>(fn));
    return net.in_third_cards(std::forward<F>(fn));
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
