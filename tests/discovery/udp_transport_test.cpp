// The broadcast transport on its own: local addresses, the collecting rounds,
// the first-answer wait, the split radio and its sockets.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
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

// With nothing to send on (no IPv4 address but loopback, or a link that is
// down, where every send fails) every form returns at once: a search and a
// split receive with no records, a command and a split send with -1. The
// window is long, so that a call that waited would show.
TEST_F(UdpTransport, NothingToSendOnReturnsAtOnce) {
    struct Row {
        const char* what;
        bool without_address;
        int search_rc;  // search_card and search_cardSend
    };
    for (const Row& row : {Row{"no address", true, 0}, Row{"link down", false, -1}}) {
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
            EXPECT_EQ(Search("255.255.255.255", 10001, kSearchRequest, replies, 3), row.search_rc);
            EXPECT_EQ(Broadcast("255.255.255.255", 10001, kSearchRequest, answer, 3, 0), -1);
            ControllerData out[1];
            int count = -1;
            EXPECT_EQ(search_card(out, &count), row.search_rc);
            EXPECT_EQ(count, 0);
            void* radio = create_radio();
            EXPECT_EQ(search_cardSend(radio), row.search_rc);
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

// The second of two sockets (two links) cannot be made: the call fails and
// the first one is closed again.
TEST_F(UdpTransport, APartialSocketFailureClosesWhatWasOpened) {
    sltest::TestNetwork::Options options = rig_options({});
    options.second_host_addresses = {"203.0.113.1/24"};
    SLTEST_NETWORK(net, options);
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

// A reply sent to a broadcast address reaches the socket of every link;
// it is one record, on the link it came in on. A reply that comes twice is
// two records.
TEST_F(UdpTransport, ABroadcastReplyIsOneRecord) {
    SLTEST_NETWORK(net, three_links());
    sl::tunables().udp_round_us = 10000;  // the replies wait before the receive starts
    const Found f = split_search(*net, [&] {
        EXPECT_TRUE(send_behind(*net, 0, {reply_of("directed")}, "198.51.100.255"));
        EXPECT_TRUE(send_behind(*net, 1, {reply_of("limited")}, "255.255.255.255"));
        EXPECT_TRUE(send_behind(*net, 2, {reply_of("twice"), reply_of("twice")}, kLinks[2].host));
    });
    ASSERT_EQ(0, f.rc);
    std::multiset<std::string> records;
    for (const ControllerData& d : f.out)
        records.insert(std::string(d.barcode) + " on " + d.local_ip + " " + d.local_net);
    EXPECT_EQ((std::multiset<std::string>{"directed on " + label(0), "limited on " + label(1),
                                          "twice on " + label(2), "twice on " + label(2)}),
              records);
}

}  // namespace
