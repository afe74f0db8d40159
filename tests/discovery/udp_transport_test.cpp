// The broadcast transport on its own: local addresses, the collecting rounds,
// the first-answer wait, the split radio and its sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "discovery/Broadcast.h"
#include "discovery/Radio.h"
#include "protocol/Tunables.h"
#include "screenlink.h"
#include "support/log_capture.h"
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

// The rig hands a test its network once every link it made is up and
// running in every namespace (the library counts a link only then): right
// after it is made, the library lists every address of the host's side,
// and no interface on any side is still coming up, whatever the shape.
TEST_F(UdpTransport, TheRigsLinksAreRunningWhenATestBegins) {
    struct Row {
        const char* what;
        sltest::TestNetwork::Options options;
        std::vector<std::string> addresses;
    };
    sltest::TestNetwork::Options lan = rig_options(make_cards(1), {"198.51.100.1/24", "203.0.113.1/24"});
    lan.second_host_addresses = {"198.51.100.2/24"};
    lan.second_link_same_lan = true;
    const Row rows[] = {
        {"one link", rig_options(make_cards(2)), {"198.51.100.1"}},
        {"three links", sltest::three_links(), {"192.0.2.1", "198.51.100.1", "203.0.113.1"}},
        {"two links of one LAN", lan, {"198.51.100.1", "198.51.100.2", "203.0.113.1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SLTEST_NETWORK(net, row.options);
        const std::vector<std::string> listed = net->in_host([] {
            std::vector<std::string> texts;
            const auto addresses = sl::local_addresses();
            for (const sl::LocalAddress& a : addresses.value()) texts.push_back(a.text);
            std::sort(texts.begin(), texts.end());
            return texts;
        });
        EXPECT_EQ(row.addresses, listed);
        const bool three = !row.options.third_host_addresses.empty();
        const bool same_lan = row.options.second_link_same_lan;
        std::vector<std::string> host = {"lo", "slhost"}, cards = {"lo", "slcard"};
        if (three) host.insert(host.end(), {"slhost2", "slhost3"});
        if (same_lan) {
            host.push_back("slhost2");
            cards.insert(cards.end(), {"slcard2", "slbr"});
        }
        std::string why;
        EXPECT_TRUE(net->in_host([&] { return sltest::interfaces_running(host, &why); })) << why;
        EXPECT_TRUE(net->in_cards([&] { return sltest::interfaces_running(cards, &why); })) << why;
        if (three) {
            EXPECT_TRUE(net->in_second_cards([&] { return sltest::interfaces_running({"lo", "slcard2"}, &why); }))
                << why;
            EXPECT_TRUE(net->in_third_cards([&] { return sltest::interfaces_running({"lo", "slcard3"}, &why); }))
                << why;
        }
    }
}

// The rig's wait is for a link that runs, not merely one that is up: a
// link whose far end goes down keeps up but loses its carrier, and the
// wait says so at its deadline; once the far end is up again, the wait
// returns as the link comes to run.
TEST_F(UdpTransport, TheRigWaitsForALinkToRunNotMerelyToBeUp) {
    sltest::TestNetwork::Options options = rig_options({});
    options.second_host_addresses = {"203.0.113.1/24"};
    SLTEST_NETWORK(net, options);
    const auto far = [&](const char* state) {
        return sltest::run_tool({"ip", "-n", net->second_card_namespace(), "link", "set", "slcard2", state});
    };
    ASSERT_EQ(0, far("down"));
    std::string why;
    ASSERT_TRUE(net->in_host([&] { return sltest::wait_running({"slhost2"}, sltest::kIdle, &why, false); })) << why;
    EXPECT_FALSE(net->in_host([&] { return sltest::wait_running({"slhost2"}, 100ms, &why); }));
    EXPECT_EQ("slhost2 is up but not running after 100 ms", why);
    ASSERT_EQ(0, far("up"));
    EXPECT_TRUE(net->in_host([&] { return sltest::wait_running({"slhost2"}, sltest::kIdle, &why); })) << why;
    EXPECT_EQ(2u, net->in_host([] { return sl::local_addresses().value().size(); }));
}

// With nothing to send on (no IPv4 address but loopback, or an interface
// that is down, which is no link) every form returns at once: a search and
// a split receive with no records, a command with -1. The window is long,
// so that a call that waited would show.
TEST_F(UdpTransport, NothingToSendOnReturnsAtOnce) {
    struct Row {
        const char* what;
        bool without_address;
    };
    for (const Row& row : {Row{"no address", true}, Row{"link down", false}}) {
        SCOPED_TRACE(row.what);
        sl::tunables().udp_round_us = 200000;  // a window of 6 s
        sl::tunables().udp_second_us = 2000000;
        sltest::TestNetwork::Options options = rig_options({});
        options.host_without_address = row.without_address;
        SLTEST_NETWORK(net, options);
        if (!row.without_address) {
            ASSERT_TRUE(net->ip_host({"link", "set", "slhost", "down"}));
        }
        FieldMapList replies;
        std::string answer = "previous";
        const auto start = std::chrono::steady_clock::now();
        net->in_host([&] {
            EXPECT_EQ(Search("255.255.255.255", 10001, kSearchRequest, replies, 3), 0);
            EXPECT_EQ(Broadcast("255.255.255.255", 10001, kSearchRequest, answer, 3, 0), -1);
            ControllerData out[1];
            int count = -1;
            EXPECT_EQ(search_card(out, &count), 0);
            EXPECT_EQ(count, 0);
            void* radio = create_radio();
            EXPECT_EQ(search_cardSend(radio), 0);
            count = -1;
            EXPECT_EQ(search_cardRecv(radio, out, &count), 0);
            EXPECT_EQ(count, 0);
            destroy_radio(radio);
        });
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_TRUE(replies.empty());
        EXPECT_EQ(answer, "previous");
    }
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
    auto emulator = start_cards(*net, cards, sltest::a_cpu());
    Radio radio("255.255.255.255", 10001);
    FieldMapList warmup, first, second, again;
    // Short rounds collect only what has already come in: wait for the
    // answers (and for them to come in) first, so that a slow machine cannot
    // end the rounds early.
    const auto answered = [&](std::size_t n) {
        EXPECT_TRUE(sltest::replied(*emulator, n));
        EXPECT_TRUE(sltest::settle(*net, 0, sltest::a_cpu(), cards[0].address, "198.51.100.1"));
    };
    net->in_host([&] {
        // A first exchange settles address resolution on both sides.
        EXPECT_EQ(radio.SendtoInfo(kSearchRequest), 0);
        answered(2);
        radio.RecvfromInfo(warmup, 3);
        // Send twice: the second send reopens the sockets, so only its
        // answers are read.
        EXPECT_EQ(radio.SendtoInfo(kSearchRequest), 0);
        answered(4);
        EXPECT_EQ(radio.SendtoInfo(kSearchRequest), 0);
        answered(6);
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
    sltest::TestNetwork::Options options = rig_options(cards, {"198.51.100.1/24", "198.51.100.2/24"});
    options.second_host_addresses = {"203.0.113.1/24"};
    SLTEST_NETWORK(net, options);
    auto emulator = start_cards(*net, cards);
    net->in_host([&] {
        const int before = open_descriptors();
        void* radio = create_radio();
        ASSERT_NE(radio, nullptr);
        ASSERT_EQ(search_cardSend(radio), 0);
        EXPECT_EQ(open_descriptors(), before + 4);  // one socket per address, one on the wildcard
        destroy_radio(radio);                      // never received
        EXPECT_EQ(open_descriptors(), before);

        ControllerData out[90];
        int count = 0;
        sl::tunables().udp_second_us = 100000;
        EXPECT_EQ(search_card(out, &count), 0);
        EXPECT_EQ(open_descriptors(), before);
        std::string answer;
        Broadcast("255.255.255.255", 10001, ping_for(cards[0]), answer, 3, 0);
        EXPECT_EQ(open_descriptors(), before);
    });
}

// Every descriptor below a low limit taken (on /dev/null) but `free` of
// them, for as long as it lives: the next socket, or `free` more, cannot
// be made. Put back as it was on every way out.
class DescriptorsTaken {
public:
    explicit DescriptorsTaken(int free) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
            ::closedir(d);
        }
        rlimit limit = saved_;
        limit.rlim_cur = static_cast<rlim_t>(highest + 8);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
        EXPECT_GT(fillers_.size(), static_cast<std::size_t>(free));
        for (int i = 0; i < free && !fillers_.empty(); ++i) {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }
    ~DescriptorsTaken() {
        for (int fd : fillers_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

// The second of two sockets (two links) cannot be made: the call fails and
// the first one is closed again.
TEST_F(UdpTransport, APartialSocketFailureClosesWhatWasOpened) {
    sltest::TestNetwork::Options options = rig_options({});
    options.second_host_addresses = {"203.0.113.1/24"};
    SLTEST_NETWORK(net, options);
    net->in_host([&] {
        // Every descriptor below a low limit taken but one: the first socket
        // gets it, the second finds none.
        const DescriptorsTaken taken(1);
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
    });
}

// The host's interfaces cannot be listed (getifaddrs fails: here for want
// of a descriptor for its netlink socket): a search, either half of a split
// search's send and a command each fail with -1 and say why in a log line,
// rather than reading as a host without links (a search would return 0
// having found nothing, and sent nothing).
TEST_F(UdpTransport, AFailedInterfaceListingFailsTheCallWithALogLine) {
    SLTEST_NETWORK(net, rig_options({}));
    sltest::capture_log();
    net->in_host([&] {
        const DescriptorsTaken taken(0);
        ASSERT_LT(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), 0);  // the premise
        FieldMapList replies;
        EXPECT_EQ(-1, Search("255.255.255.255", 10001, kSearchRequest, replies, 3));
        std::string answer = "previous";
        EXPECT_EQ(-1, Broadcast("255.255.255.255", 10001, kSearchRequest, answer, 3, 0));
        EXPECT_EQ("previous", answer);
        Radio radio("255.255.255.255", 10001);
        EXPECT_EQ(-1, radio.SendtoInfo(kSearchRequest));
        ControllerData out[1];
        int count = -7;
        EXPECT_EQ(-1, search_card(out, &count));
        EXPECT_EQ(0, count);
        EXPECT_EQ(-1, set_web_user_id("SL000100", "a0b1", "user"));
    });
    const std::string logged = sltest::captured_log();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = logged.find("UDP: the host's interfaces cannot be listed (getifaddrs: ", at)) !=
                             std::string::npos;
         ++at)
        ++lines;
    EXPECT_EQ(5u, lines) << logged;
}

// A datagram that comes in on an interface that is no link of the search:
// the host's own, on loopback, sent to the search's port at 127.0.0.1
// (read by the wildcard socket: it belongs to no link and is passed over)
// and at the host's address on its one link (read by that address's
// socket: it belongs to that link). Neither is read as belonging to a link
// past the search's last.
TEST_F(UdpTransport, ADatagramOnAnInterfaceThatIsNoLinkIsReadSafely) {
    SLTEST_NETWORK(net, rig_options({}));
    sl::tunables().udp_round_us = 10000;  // the datagrams have come in before the receive starts
    const FieldMapList replies = net->in_host([&] {
        FieldMapList read;
        Radio radio("255.255.255.255", 10001);
        EXPECT_EQ(0, radio.SendtoInfo(kSearchRequest));
        const int fd = sltest::socket_from("127.0.0.1");
        EXPECT_GE(fd, 0);
        for (const char* to : {"127.0.0.1", "198.51.100.1"}) {
            sockaddr_in dest{};
            dest.sin_family = AF_INET;
            dest.sin_port = htons(sl::kSearchLocalPort);
            ::inet_pton(AF_INET, to, &dest.sin_addr);
            const std::string text = std::string("to ") + to;
            EXPECT_EQ(static_cast<ssize_t>(text.size()),
                      ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest));
        }
        ::close(fd);
        radio.RecvfromInfo(read, 3);
        return read;
    });
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ("to 198.51.100.1", replies[0].at("data"));
    EXPECT_EQ("198.51.100.1", replies[0].at("local_ip"));
    EXPECT_EQ("slhost", replies[0].at("local_net"));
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

// A read that takes long (a host's thread held up, a large reply on a busy
// machine) never ends a collection: a reply that comes in during it is read
// after it, while the deadline lasts. The first datagram's reading takes
// 60 % of the window here (what the test is about is a read's duration,
// so it is spent on the library's clock).
TEST_F(UdpTransport, ASlowReadNeverEndsTheCollection) {
    const auto cards = make_cards(1);
    SLTEST_NETWORK(net, rig_options(cards));
    auto emulator = start_cards(*net, cards);
    const auto window = std::chrono::microseconds(30LL * sl::tunables().udp_round_us);
    std::vector<std::string> judged;
    const int rc = net->in_host([&] {
        const auto start = sl::Clock::now();
        return sl::search("255.255.255.255", 10001, kSearchRequest, 3, [&](sl::UdpDatagram& d) {
            judged.push_back(d.text);
            if (judged.size() == 1) {
                EXPECT_TRUE(sltest::deliver(*net, 0, cards[0].address, {"late"}, "198.51.100.1", "198.51.100.1"));
                while (sl::Clock::now() < start + window * 6 / 10) ::poll(nullptr, 0, 1);
            }
            return sl::Verdict::Taken;
        });
    });
    ASSERT_EQ(0, rc);
    ASSERT_EQ(2u, judged.size());
    EXPECT_NE(std::string::npos, judged[0].find("SearchController"));
    EXPECT_EQ("late", judged[1]);
}

// Where a datagram belongs, and a late start: a reply to each of the
// link's addresses is read on that address's socket and labelled with it; a
// broadcast reply is read once, on the wildcard socket, labelled with the
// link's first address in the sender's network. All three are read,
// although the collection starts after its deadline (a host's thread held
// up between a split search's send and its receive): what waits when it
// starts is read in its first turn.
TEST_F(UdpTransport, WhatWaitsIsReadOnceWhereItBelongsEvenWhenTheCollectionStartsLate) {
    const auto cards = make_cards(1);
    SLTEST_NETWORK(net, rig_options(cards, {"192.0.2.1/24", "198.51.100.1/24", "198.51.100.2/24"}));
    std::multiset<std::string> judged;
    net->in_host([&] {
        sl::UdpSockets sockets;
        ASSERT_TRUE(sockets.open_search(sl::local_addresses().value(), sl::kSearchLocalPort, 30));
        for (const std::string to : {"198.51.100.1", "198.51.100.2", "198.51.100.255"})
            EXPECT_TRUE(sltest::deliver(*net, 0, cards[0].address, {"to " + to}, to, "198.51.100.1"));
        sockets.collect(sl::Clock::now() - std::chrono::seconds(1), 30, [&](sl::UdpDatagram& d) {
            judged.insert(d.text + " on " + d.local_ip + " " + d.local_net);
            return sl::Verdict::Taken;
        });
    });
    EXPECT_EQ((std::multiset<std::string>{"to 198.51.100.1 on 198.51.100.1 slhost",
                                          "to 198.51.100.2 on 198.51.100.2 slhost",
                                          "to 198.51.100.255 on 198.51.100.1 slhost"}),
              judged);
}

// A link's whole share of the largest replies waits in its socket while the
// search reads: thirty replies of 60,000 bytes that have all come in before
// the receive starts are all read. (A socket's default buffer holds a few
// of them; the rest would be dropped before the search could read them.)
TEST_F(UdpTransport, ALinksWholeShareOfLargeRepliesWaitsToBeRead) {
    long limit = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (std::fscanf(f, "%ld", &limit) != 1) limit = 0;
        std::fclose(f);
    }
    // Each takes some 94 KiB of a buffer, which the system grants at twice
    // its limit at most.
    if (2 * limit < 30L * 96 * 1024)
        GTEST_SKIP() << "the system's limit for a receive buffer (net.core.rmem_max " << limit
                     << ") cannot hold thirty datagrams of 60,000 bytes";
    const auto cards = make_cards(1);
    SLTEST_NETWORK(net, rig_options(cards));
    std::vector<std::string> thirty;
    for (int i = 0; i < 30; ++i) thirty.push_back(std::to_string(i) + std::string(60000, 'x'));
    FieldMapList replies;
    net->in_host([&] {
        Radio radio("255.255.255.255", 10001);
        ASSERT_EQ(0, radio.SendtoInfo(kSearchRequest));
        EXPECT_TRUE(sltest::deliver(*net, 0, cards[0].address, thirty, "198.51.100.1", "198.51.100.1"));
        radio.RecvfromInfo(replies, 3);
    });
    EXPECT_EQ(30u, replies.size());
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

// ---- Three links ------------------------------------------------------------

using sltest::kLinks;
using sltest::send_behind;
using sltest::three_links;

// A search reply naming the controller `barcode`.
std::string reply_of(const std::string& barcode) {
    return sltest::search_reply({{"ip", "198.51.100.99"}, {"barcode", barcode}});
}

struct Found {
    int rc = -99;
    std::vector<ControllerData> out;
};

// A split search whose replies `answer` sends between the send and the
// receive: all of them wait in the sockets when the collection starts.
Found split_search(sltest::TestNetwork& net, const std::function<void()>& answer) {
    return net.in_host([&] {
        Found f;
        std::vector<ControllerData> out(200);
        int count = 0;
        void* radio = create_radio();
        EXPECT_EQ(0, search_cardSend(radio));
        answer();
        f.rc = search_cardRecv(radio, out.data(), &count);
        destroy_radio(radio);
        out.resize(f.rc == 0 ? static_cast<std::size_t>(count) : 0);
        f.out = std::move(out);
        return f;
    });
}

// The barcodes of the records that came in on each link (by its address).
std::map<std::string, std::set<std::string>> by_link(const Found& f) {
    std::map<std::string, std::set<std::string>> links;
    for (const ControllerData& d : f.out) links[std::string(d.local_ip) + " " + d.local_net].insert(d.barcode);
    return links;
}

std::string label(int l) { return std::string(kLinks[l].host) + " " + kLinks[l].name; }

// A device on the first link floods the search: three unreadable datagrams
// to each of its fifteen replies, before the controllers of the other links
// answer. The unreadable ones cost nothing, every link keeps its own share
// (ten replies per address here), and the flood's link takes no more than
// its own: all the late controllers are found.
TEST_F(UdpTransport, AFloodOnOneLinkTakesNoShareOfTheOthers) {
    SLTEST_NETWORK(net, three_links());
    sl::tunables().udp_timeout = 1;  // a share of ten replies per address
    // A window that only a fault waits out: the receive ends as soon as
    // every link has its share.
    sl::tunables().udp_round_us = 2000000;
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    const std::string latin1 = "{\"remotefunction\":{\"name\":\"SearchController\",\"output\":"
                               "{\"ip\":\"198.51.100.11\",\"controllername\":\"caf\xe9\"}}}";
    std::vector<std::string> flood;
    for (int i = 0; i < 15; ++i) {
        flood.insert(flood.end(), {"not JSON", deep, latin1, reply_of("F" + std::to_string(i))});
    }
    std::map<int, std::set<std::string>> late;
    std::map<int, std::vector<std::string>> late_replies;
    for (int l : {1, 2}) {
        for (int i = 0; i < 10; ++i) {
            const std::string barcode = "L" + std::to_string(l) + "-" + std::to_string(i);
            late[l].insert(barcode);
            late_replies[l].push_back(reply_of(barcode));
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const Found f = split_search(*net, [&] {
        EXPECT_TRUE(send_behind(*net, 0, flood, kLinks[0].host));
        for (int l : {1, 2}) EXPECT_TRUE(send_behind(*net, l, late_replies[l], kLinks[l].host));
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_EQ(0, f.rc);
    auto links = by_link(f);
    EXPECT_EQ(3u, links.size());
    EXPECT_EQ(10u, links[label(0)].size());
    EXPECT_EQ(late[1], links[label(1)]);
    EXPECT_EQ(late[2], links[label(2)]);
    EXPECT_EQ(30u, f.out.size());
}

// A slow link holds up no other: thirty replies that wait in one link's
// socket and one that waits in another's are read by turns, one per
// socket, so the other link's reply is read in the first turn, not after
// the thirty, however long each of those takes to read. (The collection
// starts past its deadline here: its first turn alone is read.)
TEST_F(UdpTransport, RepliesQueuedOnOneLinkHoldUpNoOtherLink) {
    SLTEST_NETWORK(net, three_links());
    std::vector<std::string> order;
    net->in_host([&] {
        sl::UdpSockets sockets;
        ASSERT_TRUE(sockets.open_search(sl::local_addresses().value(), sl::kSearchLocalPort, 30));
        std::vector<std::string> thirty;
        for (int i = 0; i < 30; ++i) thirty.push_back("slow " + std::to_string(i));
        EXPECT_TRUE(sltest::deliver(*net, 0, kLinks[0].card, thirty, kLinks[0].host, kLinks[0].host));
        EXPECT_TRUE(sltest::deliver(*net, 1, kLinks[1].card, {"quick"}, kLinks[1].host, kLinks[1].host));
        sockets.collect(sl::Clock::now() - std::chrono::seconds(1), 30, [&](sl::UdpDatagram& d) {
            order.push_back(d.text + " on " + d.local_net);
            return sl::Verdict::Taken;
        });
    });
    EXPECT_EQ((std::vector<std::string>{"slow 0 on slhost", "quick on slhost2"}), order);
}

// A device behind link 0 that answers every search request with a flood:
// `count` replies, each of its barcode ("FLOOD") and a pid of its own, as
// though from as many controllers (one controller's repeated answers are
// one record, and cost no share), by turns to the library's address on that
// link and to the link's broadcast address, sent as fast as it can. On a
// thread of its own until destroyed.
class Flooder {
public:
    Flooder(sltest::TestNetwork& net, int count)
        : thread_([this, &net, count] { sltest::behind(net, 0, [&] { run(count); }); }) {
        EXPECT_TRUE(sltest::while_moving([this] { return listening_.load(); }, [] { return 0; }))
            << "the flooder does not listen";
    }
    ~Flooder() {
        stop_ = true;
        thread_.join();
    }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;

    // The floods sent so far, and how long the last took.
    int floods() const { return floods_; }
    std::chrono::microseconds last() const { return std::chrono::microseconds(last_us_.load()); }

private:
    void run(int count) {
        // Made before it listens: a search waits for nothing but the sends.
        std::vector<std::string> replies;
        for (int i = 0; i < count; ++i)
            replies.push_back(sltest::search_reply(
                {{"ip", kLinks[0].card}, {"barcode", "FLOOD"}, {"pid", "f" + std::to_string(i)}}));
        const int listen = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int send = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(send, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(10001);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        ::inet_pton(AF_INET, kLinks[0].card, &self.sin_addr);
        if (::bind(listen, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            ::bind(send, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
            ADD_FAILURE() << "the flooder cannot bind";
        listening_ = true;
        sockaddr_in to[2] = {};
        for (sockaddr_in& t : to) {
            t.sin_family = AF_INET;
            t.sin_port = htons(10000);
        }
        ::inet_pton(AF_INET, kLinks[0].host, &to[0].sin_addr);
        ::inet_pton(AF_INET, "198.51.100.255", &to[1].sin_addr);
        std::vector<char> request(65536);
        while (!stop_) {
            pollfd p{listen, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const ssize_t n = ::recv(listen, request.data(), request.size(), 0);
            if (n <= 0 || std::string(request.data(), static_cast<std::size_t>(n)).find("SearchController") ==
                              std::string::npos)
                continue;
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < count; ++i)
                ::sendto(send, replies[i].data(), replies[i].size(), 0, reinterpret_cast<sockaddr*>(&to[i % 2]),
                         sizeof to[i % 2]);
            last_us_ = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
            ++floods_;
        }
        ::close(listen);
        ::close(send);
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> listening_{false};
    std::atomic<int> floods_{0};
    std::atomic<long long> last_us_{0};
    std::thread thread_;
};

// A flood of 10,000 datagrams in a few tens of milliseconds on one link, to
// the library's address there and to the link's broadcast address, while
// the controllers of the two other links answer: each link's replies queue
// in sockets of its own, so every one of them is found, in every search;
// the flood takes its own link's share and no more, and what came past
// that share is logged once per search, with its count.
TEST_F(UdpTransport, AFloodOnOneLinkTakesNoRepliesOfTheOthers) {
    sltest::TestNetwork::Options options = three_links();
    std::vector<emu::UdpCard> cards[3];
    for (int l : {1, 2}) cards[l] = sltest::cards_behind(options, l, 5);
    SLTEST_NETWORK(net, options);
    std::vector<std::unique_ptr<emu::UdpController>> controllers;
    for (int l : {1, 2}) {
        controllers.push_back(std::make_unique<emu::UdpController>(cards[l]));
        // They answer while the flood goes on.
        controllers.back()->script("", "SearchController", UdpScript::delayed(10ms));
        sltest::behind(*net, l, [&] { controllers.back()->start(); });
    }
    // Receive buffers as the system gives them by default, as on a host
    // whose limit for them is low: what keeps the other links' replies is
    // that they queue in sockets of their own.
    sl::tunables().udp_buffer_per_reply = 0;
    Flooder flooder(*net, 10000);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("search " + std::to_string(run));
        sltest::capture_log();
        const Found f = net->in_host([] {
            Found found;
            found.out.resize(128);
            int count = 0;
            found.rc = search_card(found.out.data(), &count);
            found.out.resize(found.rc == 0 ? static_cast<std::size_t>(count) : 0);
            return found;
        });
        const std::string logged = sltest::captured_log();
        ASSERT_EQ(0, f.rc);
        auto links = by_link(f);
        for (int l : {1, 2}) {
            std::set<std::string> expected;
            for (const auto& c : cards[l]) expected.insert(c.barcode);
            EXPECT_EQ(expected, links[label(l)]) << "link " << l;
        }
        EXPECT_EQ((std::set<std::string>{"FLOOD"}), links[label(0)]);
        EXPECT_EQ(3u, links.size());
        EXPECT_EQ(40u, f.out.size()) << "the flood's share of 30, and the ten others";
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = logged.find(" dropped past its share", at)) != std::string::npos; ++at)
            ++lines;
        EXPECT_EQ(1u, lines) << logged;
        EXPECT_NE(std::string::npos, logged.find(" datagrams on slhost dropped past its share of 30 replies"));
        EXPECT_EQ(run + 1, flooder.floods());
        std::printf("flood %d: 10000 datagrams sent in %.3f s\n", run, flooder.last().count() / 1e6);
    }
}

// A reply sent to a broadcast address (the limited one, a network's, or
// the all-zeros address of a network, which older kernels take as its
// broadcast address too: here its routes are added by hand) is one
// datagram read, on the link it came in on. A reply that comes twice is
// two (the transport merges nothing; one device's answers are one record
// further up).
TEST_F(UdpTransport, ABroadcastReplyIsOneRecord) {
    SLTEST_NETWORK(net, three_links());
    std::string why;
    ASSERT_TRUE(net->ip_host({"route", "add", "broadcast", "203.0.113.0", "dev", "slhost2", "table", "local",
                              "proto", "kernel", "scope", "link", "src", kLinks[1].host},
                             &why))
        << why;
    ASSERT_EQ(0, sltest::run_tool({"ip", "-n", net->second_card_namespace(), "route", "add", "broadcast",
                                   "203.0.113.0", "dev", "slcard2", "table", "local", "proto", "kernel",
                                   "scope", "link", "src", kLinks[1].card}));
    sl::tunables().udp_round_us = 10000;  // the replies have come in before the receive starts
    const FieldMapList replies = net->in_host([&] {
        FieldMapList read;
        Radio radio("255.255.255.255", 10001);
        EXPECT_EQ(0, radio.SendtoInfo(kSearchRequest));
        EXPECT_TRUE(sltest::deliver(*net, 0, kLinks[0].card, {reply_of("directed")}, "198.51.100.255", kLinks[0].host));
        EXPECT_TRUE(sltest::deliver(*net, 1, kLinks[1].card, {reply_of("limited")}, "255.255.255.255",
                                    kLinks[1].host));
        EXPECT_TRUE(sltest::deliver(*net, 1, kLinks[1].card, {reply_of("zeros")}, "203.0.113.0", kLinks[1].host));
        EXPECT_TRUE(sltest::deliver(*net, 2, kLinks[2].card, {reply_of("twice"), reply_of("twice")},
                                    kLinks[2].host, kLinks[2].host));
        radio.RecvfromInfo(read, 3);
        return read;
    });
    std::multiset<std::string> records;
    for (const FieldMap& r : replies)
        for (const char* name : {"directed", "limited", "zeros", "twice"})
            if (r.at("data") == reply_of(name)) records.insert(name + (" on " + r.at("local_ip")) + " " + r.at("local_net"));
    EXPECT_EQ((std::multiset<std::string>{"directed on " + label(0), "limited on " + label(1),
                                          "zeros on " + label(1), "twice on " + label(2),
                                          "twice on " + label(2)}),
              records);
    EXPECT_EQ(5u, replies.size());
}

// What the sockets hold before the request goes out answers an earlier
// request, or nothing: a late reply to one search that comes in once the
// next search has opened its sockets, before its request goes out (to the
// library's address, and to the link's broadcast address), is no record of
// it; the reply to its own request is.
TEST_F(UdpTransport, ALateReplyBeforeTheNextRequestIsNoReplyToIt) {
    const auto cards = make_cards(1);
    SLTEST_NETWORK(net, rig_options(cards));
    auto emulator = start_cards(*net, cards);
    sl::UdpSockets sockets;
    ASSERT_TRUE(net->in_host([&] { return sockets.open_search(sl::local_addresses().value(), sl::kSearchLocalPort, 30); }));
    ASSERT_TRUE(sltest::deliver(*net, 0, cards[0].address, {reply_of("LATE")}, "198.51.100.1", "198.51.100.1"));
    ASSERT_TRUE(sltest::deliver(*net, 0, cards[0].address, {reply_of("LATE TOO")}, "198.51.100.255", "198.51.100.1"));
    std::vector<std::string> read;
    net->in_host([&] {
        EXPECT_EQ(1u, sockets.send_all("255.255.255.255", 10001, kSearchRequest));
        // Until the controller's reply to this request has been read.
        sockets.collect(sl::Clock::now() + 10s, 30, [&](sl::UdpDatagram& d) {
            read.push_back(d.text);
            return d.text.find(cards[0].address) != std::string::npos ? sl::Verdict::Stop : sl::Verdict::Taken;
        });
    });
    ASSERT_EQ(1u, read.size());
    EXPECT_NE(std::string::npos, read[0].find(cards[0].address)) << read[0];
}

// A search's socket asks for room for its share whenever the share needs
// more than half of what the system reports of a socket's default buffer
// (which is twice what a socket asks for): a share between half and all
// of it gets its room too. Here it is three quarters of it. More small
// datagrams than a socket with the default buffer holds (as counted here)
// come in before the collection starts, and every one of them is read.
TEST_F(UdpTransport, AShareOfThreeQuartersOfTheDefaultBufferGetsItsRoom) {
    const auto cards = make_cards(1);
    SLTEST_NETWORK(net, rig_options(cards));
    const std::string host = "198.51.100.1";
    // The default buffer, and how many datagrams of 1000 bytes a socket
    // with it holds here (bound where the search's socket will be).
    int by_default = 0;
    const auto hold = [&](int n, const std::function<int()>& read_one) {
        const std::vector<std::string> many(static_cast<std::size_t>(n), std::string(1000, 'j'));
        EXPECT_TRUE(sltest::deliver(*net, 0, cards[0].address, many, host, host));
        int held = 0;
        while (read_one() > 0) ++held;
        return held;
    };
    const int fd = net->in_host([&] {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t length = sizeof by_default;
        ::getsockopt(s, SOL_SOCKET, SO_RCVBUF, &by_default, &length);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(sl::kSearchLocalPort);
        ::inet_pton(AF_INET, host.c_str(), &at.sin_addr);
        EXPECT_EQ(0, ::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at));
        return s;
    });
    ASSERT_GE(fd, 0);
    char byte[2000];
    const int by_default_held = hold(1000, [&] { return static_cast<int>(::recv(fd, byte, sizeof byte, MSG_DONTWAIT)); });
    ::close(fd);
    long limit = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (std::fscanf(f, "%ld", &limit) != 1) limit = 0;
        std::fclose(f);
    }
    if (limit < by_default * 3L / 4)
        GTEST_SKIP() << "the system's limit for a receive buffer (net.core.rmem_max " << limit
                     << ") is below three quarters of its default (" << by_default << ")";
    ASSERT_GE(by_default_held, 8) << "the default buffer of " << by_default << " bytes";
    if (by_default_held == 1000)
        GTEST_SKIP() << "the system's default receive buffer (" << by_default << " bytes) holds all 1000";

    const int share = 30;
    sl::tunables().udp_buffer_per_reply = by_default * 3 / 4 / share;
    sl::UdpSockets sockets;
    ASSERT_TRUE(net->in_host([&] { return sockets.open_search(sl::local_addresses().value(), sl::kSearchLocalPort, share); }));
    // A quarter more than the default buffer holds.
    const int sent = by_default_held + by_default_held / 4;
    int read = 0;
    const auto count = [&] {
        read = 0;
        net->in_host([&] {
            sockets.collect(sl::Clock::now() + 10s, share, [&](sl::UdpDatagram&) {
                return ++read == sent ? sl::Verdict::Stop : sl::Verdict::Skipped;
            });
        });
        return read;
    };
    const std::vector<std::string> many(static_cast<std::size_t>(sent), std::string(1000, 'j'));
    ASSERT_TRUE(sltest::deliver(*net, 0, cards[0].address, many, host, host));
    EXPECT_EQ(sent, count()) << "a default buffer of " << by_default << " bytes holds " << by_default_held;
    std::printf("a default buffer of %d bytes holds %d datagrams of 1000 bytes; %d were read of %d\n", by_default,
                by_default_held, read, sent);
}

}  // namespace
