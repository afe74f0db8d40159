// The broadcast transport on its own: local addresses, the collecting rounds,
// the first-answer wait, the split radio and its sockets.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "discovery/Broadcast.h"
#include "discovery/Radio.h"
#include "protocol/Tunables.h"
#include "screenlink.h"
#include "support/udp_rig.h"

namespace {

using namespace std::chrono_literals;
using emu::UdpScript;
using sltest::make_cards;
using sltest::rig_options;
using sltest::start_cards;

const std::string kSearchRequest =
    "{\"protocol\":{\"name\":\"QZ-COM2\",\"version\":\"1.0\",\"remotefunction\":{\"name\":"
    "\"SearchController\",\"tracecode\":\"100001\",\"input\":{\"ip\":\"\"}}}}\n";

std::string ping_for(const emu::UdpCard& card) {
    return "{\"protocol\":{\"name\":\"QZ-COM2\",\"version\":\"1.0\",\"remotefunction\":{\"name\":"
           "\"ping\",\"tracecode\":\"100002\"},\"targetpid\":\"" + card.pid + "\"}}\n";
}

int open_descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

class UdpTransport : public ::testing::Test {
protected:
    void SetUp() override { saved_ = sl::tunables(); }
    void TearDown() override { sl::tunables() = saved_; }
    sl::Tunables saved_;
};

TEST_F(UdpTransport, ListsEveryIPv4AddressButExactly127001) {
    SLTEST_NETWORK(net, rig_options({}, {"198.51.100.1/24", "203.0.113.5/24"}));
    ASSERT_TRUE(net->ip_host({"addr", "add", "127.0.1.1/8", "dev", "lo"}));
    std::vector<std::string> ips;
    std::map<std::string, std::string> interfaces;
    EXPECT_EQ(net->in_host([&] { return GetIpList(ips, interfaces); }), 0);
    std::vector<std::string> sorted = ips;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"127.0.1.1", "198.51.100.1", "203.0.113.5"}));
    EXPECT_EQ(interfaces["198.51.100.1"], "slhost");
    EXPECT_EQ(interfaces["203.0.113.5"], "slhost");
    EXPECT_EQ(interfaces["127.0.1.1"], "lo");
}

TEST_F(UdpTransport, OnlyLoopbackGivesNoRecordsAndKeepsTheAnswer) {
    sl::tunables().udp_round_us = 10000;
    sl::tunables().udp_second_us = 100000;
    sltest::TestNetwork::Options options = rig_options({});
    options.host_without_address = true;
    SLTEST_NETWORK(net, options);
    FieldMapList replies;
    std::string answer = "previous";
    net->in_host([&] {
        // No controller to find; a command that goes out nowhere fails.
        EXPECT_EQ(Search("255.255.255.255", 10001, kSearchRequest, replies, 3), 0);
        EXPECT_EQ(Broadcast("255.255.255.255", 10001, kSearchRequest, answer, 3, 0), -1);
        ControllerData out[1];
        int count = -1;
        EXPECT_EQ(search_card(out, &count), 0);
        EXPECT_EQ(count, 0);
    });
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(answer, "previous");
}

TEST_F(UdpTransport, SearchWithTimeoutZeroSendsAndReturnsAtOnce) {
    const auto cards = make_cards(1);
    SLTEST_NETWORK(net, rig_options(cards));
    auto emulator = start_cards(*net, cards);
    FieldMapList replies;
    EXPECT_EQ(net->in_host([&] { return Search("255.255.255.255", 10001, kSearchRequest, replies, 0); }), 0);
    EXPECT_TRUE(replies.empty());
    ASSERT_TRUE(emulator->wait_log(1, 10s));
    EXPECT_EQ(emulator->log()[0].text, kSearchRequest);
    EXPECT_EQ(emulator->log()[0].from_port, 10000);
}

TEST_F(UdpTransport, SearchRecordsCarryTheirLabels) {
    const auto cards = make_cards(2);
    SLTEST_NETWORK(net, rig_options(cards));
    auto emulator = start_cards(*net, cards);
    FieldMapList replies;
    ASSERT_EQ(net->in_host([&] { return Search("255.255.255.255", 10001, kSearchRequest, replies, 3); }), 0);
    ASSERT_EQ(replies.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(replies[i]["source_ip"], cards[i].address);
        EXPECT_EQ(replies[i]["local_ip"], "198.51.100.1");
        EXPECT_EQ(replies[i]["local_net"], "slhost");
        EXPECT_NE(replies[i]["data"].find("\"SearchController\""), std::string::npos);
    }
}

TEST_F(UdpTransport, BroadcastTakesTheFirstDatagramWhateverItHolds) {
    auto cards = make_cards(2);
    SLTEST_NETWORK(net, rig_options(cards));
    auto emulator = start_cards(*net, cards);
    // Both cards answer a ping without a target; the first one's bytes win,
    // cut at their NUL.
    emulator->script(cards[0].barcode, "ping", UdpScript::raw_bytes(std::string("stray\0tail", 10)));
    const std::string untargeted =
        "{\"protocol\":{\"name\":\"QZ-COM2\",\"version\":\"1.0\",\"remotefunction\":{\"name\":"
        "\"ping\",\"tracecode\":\"100003\"}}}\n";
    std::string answer;
    ASSERT_EQ(net->in_host([&] { return Broadcast("255.255.255.255", 10001, untargeted, answer, 3, 0); }), 0);
    EXPECT_EQ(answer, "stray");
    ASSERT_TRUE(emulator->wait_log(1, 10s));
    EXPECT_NE(emulator->log()[0].from_port, 10000);

    // Nothing arrives: the answer keeps what it held.
    sl::tunables().udp_second_us = 100000;
    emulator->script("", "ping", UdpScript::silent());
    answer = "previous";
    ASSERT_EQ(net->in_host([&] { return Broadcast("255.255.255.255", 10001, ping_for(cards[1]), answer, 3, 0); }), 0);
    EXPECT_EQ(answer, "previous");

    // An empty datagram holds nothing: it is no answer, and the wait goes on.
    emulator->script(cards[0].barcode, "ping", UdpScript::raw_bytes(""));
    ASSERT_EQ(net->in_host([&] { return Broadcast("255.255.255.255", 10001, untargeted, answer, 3, 0); }), 0);
    EXPECT_EQ(answer, "previous");
}

TEST_F(UdpTransport, RadioReadsOnlyTheSocketsOfItsLastSend) {
    sl::tunables().udp_round_us = 20000;
    const auto cards = make_cards(2);
    SLTEST_NETWORK(net, rig_options(cards));
    auto emulator = start_cards(*net, cards);
    Radio radio("255.255.255.255", 10001);
    FieldMapList warmup, first, second, again;
    net->in_host([&] {
        // A first exchange settles address resolution on both sides.
        // Short rounds collect only what has already arrived: wait for the
        // answers first, so that a slow machine cannot end the rounds early.
        EXPECT_EQ(radio.SendtoInfo(kSearchRequest), 0);
        EXPECT_TRUE(emulator->wait_replies(2, 10s));
        radio.RecvfromInfo(warmup, 3);
        // Send twice: the second send reopens the sockets, so only its
        // answers are read.
        EXPECT_EQ(radio.SendtoInfo(kSearchRequest), 0);
        EXPECT_TRUE(emulator->wait_replies(4, 10s));
        EXPECT_EQ(radio.SendtoInfo(kSearchRequest), 0);
        EXPECT_TRUE(emulator->wait_replies(6, 10s));
        EXPECT_EQ(radio.RecvfromInfo(second, 3), 0);
        // A second collection without a send has no socket to read.
        EXPECT_EQ(radio.RecvfromInfo(again, 3), 0);
    });
    EXPECT_EQ(warmup.size(), 2u);
    EXPECT_EQ(second.size(), 2u);
    EXPECT_TRUE(again.empty());
    for (const auto& r : second) {
        EXPECT_EQ(r.count("source_ip"), 0u);
        EXPECT_EQ(r.at("local_ip"), "198.51.100.1");
    }
}

TEST_F(UdpTransport, SocketsAreReleasedOnEveryPath) {
    const auto cards = make_cards(1);
    SLTEST_NETWORK(net, rig_options(cards, {"198.51.100.1/24", "198.51.100.2/24"}));
    auto emulator = start_cards(*net, cards);
    net->in_host([&] {
        const int before = open_descriptors();
        void* radio = create_radio();
        ASSERT_NE(radio, nullptr);
        ASSERT_EQ(search_cardSend(radio), 0);
        EXPECT_EQ(open_descriptors(), before + 2);  // one socket per local address
        destroy_radio(radio);                      // never received
        EXPECT_EQ(open_descriptors(), before);

        ControllerData out[60];
        int count = 0;
        sl::tunables().udp_second_us = 100000;
        EXPECT_EQ(search_card(out, &count), 0);
        EXPECT_EQ(open_descriptors(), before);
        std::string answer;
        Broadcast("255.255.255.255", 10001, ping_for(cards[0]), answer, 3, 0);
        EXPECT_EQ(open_descriptors(), before);
    });
}

// The second of two sockets cannot be made: the call fails and the first
// one is closed again.
TEST_F(UdpTransport, APartialSocketFailureClosesWhatWasOpened) {
    SLTEST_NETWORK(net, rig_options({}, {"198.51.100.1/24", "198.51.100.2/24"}));
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    net->in_host([&] {
        // Every descriptor below a low limit taken but one: the first socket
        // gets it, the second finds none.
        int highest = 0;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
            ::closedir(d);
        }
        limit.rlim_cur = static_cast<rlim_t>(highest + 8);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        std::vector<int> fillers;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
        ASSERT_FALSE(fillers.empty());
        ::close(fillers.back());
        fillers.pop_back();
        const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(probe, 0);  // one slot is free...
        EXPECT_LT(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), 0);  // ...and only one
        ::close(probe);

        const int before = open_descriptors();
        FieldMapList replies;
        std::string answer = "previous";
        EXPECT_EQ(Search("255.255.255.255", 10001, kSearchRequest, replies, 3), -1);
        EXPECT_EQ(open_descriptors(), before);
        EXPECT_EQ(Broadcast("255.255.255.255", 10001, kSearchRequest, answer, 3, 0), -1);
        EXPECT_EQ(open_descriptors(), before);
        Radio radio("255.255.255.255", 10001);
        EXPECT_EQ(radio.SendtoInfo(kSearchRequest), -1);
        EXPECT_EQ(open_descriptors(), before);
        // The slot is free again: the first socket was closed.
        const int again = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(again, 0);
        if (again >= 0) ::close(again);
        for (int fd : fillers) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    });
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A reply near the largest datagram is read whole, by a search and by a
// command's wait for the first answer.
TEST_F(UdpTransport, AReplyOfSixtyKilobytesIsReadWhole) {
    const auto cards = make_cards(1);
    SLTEST_NETWORK(net, rig_options(cards));
    auto emulator = start_cards(*net, cards);
    std::string big = "{\"remotefunction\":{\"name\":\"ping\",\"output\":{\"pad\":\"";
    big += std::string(60000 - big.size() - 4, 'x');
    big += "\"}}}";
    ASSERT_EQ(big.size(), 60000u);
    emulator->script("", "ping", UdpScript::raw_bytes(big));
    emulator->script("", "SearchController", UdpScript::raw_bytes(big));
    std::string answer;
    ASSERT_EQ(net->in_host([&] { return Broadcast("255.255.255.255", 10001, ping_for(cards[0]), answer, 3, 0); }), 0);
    EXPECT_EQ(answer.size(), big.size());
    EXPECT_EQ(answer, big);
    FieldMapList replies;
    ASSERT_EQ(net->in_host([&] { return Search("255.255.255.255", 10001, kSearchRequest, replies, 3); }), 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["data"], big);
}

TEST_F(UdpTransport, DescriptorsAbove1024AreWatchedToo) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1100)
        GTEST_SKIP() << "the descriptor limit is below 1100";
    const rlimit saved = limit;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(limit.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> fillers;
    const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    fillers.push_back(source);
    while (fillers.back() < 1030) {
        const int fd = ::dup(source);
        if (fd < 0) break;
        fillers.push_back(fd);
    }
    const auto cards = make_cards(2);
    {
        SLTEST_NETWORK(net, rig_options(cards));
        auto emulator = start_cards(*net, cards);
        const int count = net->in_host([] {
            ControllerData out[30];
            int n = -1;
            return search_card(out, &n) == 0 ? n : -1;
        });
        EXPECT_EQ(count, 2);
    }
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
