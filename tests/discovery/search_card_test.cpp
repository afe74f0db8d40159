// Controller search between network namespaces: the library in one, emulated
// controllers in the other, real broadcasts over a veth pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "discovery/Broadcast.h"
#include "discovery/QZUdpFunc.h"
#include "protocol/JsonParse.h"
#include "protocol/Tunables.h"
#include "screenlink.h"
#include "support/udp_rig.h"

namespace {

using namespace std::chrono_literals;
using emu::UdpScript;
using sltest::make_cards;
using sltest::rig_options;
using sltest::start_cards;

// Room for the most a search can yield on two local addresses, plus guard
// records that must stay untouched.
constexpr int kRoom = 64;

struct Result {
    int rc = -99;
    int count = -99;
    std::vector<ControllerData> out;
};

Result fresh() {
    Result r;
    r.out.resize(kRoom);
    std::memset(r.out.data(), 0x5A, r.out.size() * sizeof(ControllerData));
    return r;
}

bool untouched(const ControllerData& record) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof(record); ++i)
        if (bytes[i] != 0x5A) return false;
    return true;
}

Result run_search(sltest::TestNetwork& net) {
    return net.in_host([] {
        Result r = fresh();
        r.rc = search_card(r.out.data(), &r.count);
        return r;
    });
}

Result run_split(sltest::TestNetwork& net) {
    return net.in_host([] {
        Result r = fresh();
        void* radio = create_radio();
        if (search_cardSend(radio) == 0) r.rc = search_cardRecv(radio, r.out.data(), &r.count);
        destroy_radio(radio);
        return r;
    });
}

// The split form with a pause between its halves: the emulated controllers
// (started on sltest::a_cpu()) have answered this send, and their answers
// have come in, before the rounds begin, so short rounds cannot end the
// collection before a slow machine has answered.
Result run_split_answered(sltest::TestNetwork& net, emu::UdpController& emulator,
                          std::size_t replies) {
    return net.in_host([&] {
        Result r = fresh();
        void* radio = create_radio();
        const std::size_t before = emulator.replies_sent();
        if (search_cardSend(radio) == 0) {
            EXPECT_TRUE(sltest::replied(emulator, before + replies));
            EXPECT_TRUE(sltest::settle(net, 0, sltest::a_cpu(), emulator.cards()[0].address, "198.51.100.1"));
            r.rc = search_cardRecv(radio, r.out.data(), &r.count);
        }
        destroy_radio(radio);
        return r;
    });
}

// Ordered set of the ip texts of the first `count` records.
std::multiset<std::string> ips_of(const Result& r) {
    std::multiset<std::string> ips;
    for (int i = 0; i < r.count; ++i) ips.insert(r.out[i].ip);
    return ips;
}

class SearchCard : public ::testing::Test {
protected:
    void SetUp() override { saved_ = sl::tunables(); }
    void TearDown() override { sl::tunables() = saved_; }
    sl::Tunables saved_;
};

TEST_F(SearchCard, FindsEveryControllerExactlyOnce) {
    for (int n : {1, 5, 30}) {
        SCOPED_TRACE("controllers: " + std::to_string(n));
        // Thirty answers take all thirty rounds, so no round may end empty
        // while a slow machine is still answering: long rounds, which cost
        // nothing here since every one of them ends with a datagram.
        sl::tunables().udp_round_us = n >= 30 ? 5000000 : saved_.udp_round_us;
        const auto cards = make_cards(n);
        SLTEST_NETWORK(net, rig_options(cards));
        auto emulator = start_cards(*net, cards);
        const Result r = run_search(*net);
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(r.count, n);
        std::multiset<std::string> expected;
        for (const auto& c : cards) expected.insert(c.address);
        EXPECT_EQ(ips_of(r), expected);
        EXPECT_TRUE(untouched(r.out[n]));
    }
}

TEST_F(SearchCard, FillsEveryFieldFromTheReply) {
    auto cards = make_cards(1);
    cards[0].properties["controllername"] = std::string(200, 'x');
    // An escaped NUL inside a value ends the text; zeros follow it.
    cards[0].properties["storagemedia"] = std::string("emmc\0CD", 7);
    SLTEST_NETWORK(net, rig_options(cards));
    auto emulator = start_cards(*net, cards);
    const Result r = run_search(*net);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.count, 1);
    const ControllerData& d = r.out[0];
    EXPECT_EQ(d.ipmode, 1);
    EXPECT_EQ(d.wificonnectmode, 0);
    EXPECT_EQ(d.outputtype, 1);
    EXPECT_EQ(d.httpserverport, 8000);
    EXPECT_EQ(d.width, 1920);
    EXPECT_EQ(d.height, 1080);
    EXPECT_EQ(d.volume, 7);
    EXPECT_EQ(d.brightness, 40);
    EXPECT_EQ(d.brightnessmode, 1);
    EXPECT_EQ(d.screenrotation, 90);
    EXPECT_EQ(d.authenticationswitch, 1);
    EXPECT_EQ(d.controllertype, 18);
    EXPECT_EQ(std::string(d.storagemedia, sizeof d.storagemedia), std::string("emmc\0\0\0\0\0\0", 10));
    EXPECT_STREQ(d.barcode, cards[0].barcode.c_str());
    EXPECT_STREQ(d.ip, "198.51.100.10");
    EXPECT_STREQ(d.source_ip, "198.51.100.10");
    EXPECT_STREQ(d.subnetmask, "255.255.255.0");
    EXPECT_STREQ(d.gateway, "198.51.100.1");
    EXPECT_STREQ(d.mac, "02:00:00:00:00:10");
    EXPECT_STREQ(d.local_ip, "198.51.100.1");
    EXPECT_STREQ(d.local_net, sltest::TestNetwork::host_interface());
    EXPECT_STREQ(d.pid, "A0B1C2D3E4F5C0DE0000");
    EXPECT_STREQ(d.apipaddress, "192.168.43.1");
    EXPECT_STREQ(d.wifiipaddress, "203.0.113.20");
    EXPECT_STREQ(d.wifisubnetmask, "255.255.255.0");
    EXPECT_STREQ(d.wifigateway, "203.0.113.1");
    EXPECT_STREQ(d.dnsserver, "198.51.100.254");
    EXPECT_STREQ(d.networkdevice, "eth0");
    EXPECT_STREQ(d.servermode, "cloudtls");
    EXPECT_EQ(std::string(d.controllername), std::string(127, 'x'));
}

TEST_F(SearchCard, AsksItsPropertiesInKeyOrder) {
    const auto cards = make_cards(1);
    SLTEST_NETWORK(net, rig_options(cards));
    auto emulator = start_cards(*net, cards);
    ASSERT_EQ(run_search(*net).rc, 0);
    ASSERT_EQ(run_split(*net).rc, 0);
    const auto log = emulator->log();
    ASSERT_EQ(log.size(), 2u);
    const std::vector<std::string> all = {
        "apipaddress", "authenticationswitch", "barcode", "brightness", "brightnessmode",
        "controllername", "controllertype", "dnsserver", "gateway", "height", "httpserverport",
        "ip", "ipmode", "mac", "outputtype", "pid", "screenrotation", "servermode",
        "storagemedia", "subnetmask", "volume", "width", "wificonnectmode", "wifigateway",
        "wifiipaddress", "wifisubnetmask"};
    const std::vector<std::string> split = {
        "apipaddress", "barcode", "brightness", "brightnessmode", "controllername",
        "controllertype", "gateway", "height", "httpserverport", "ip", "ipmode", "mac",
        "outputtype", "pid", "storagemedia", "subnetmask", "volume", "width"};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& request = log[i];
        EXPECT_EQ(request.function, "SearchController");
        EXPECT_EQ(request.from_port, 10000);
        const auto& protocol = request.json["protocol"];
        EXPECT_FALSE(protocol.contains("targetpid"));
        EXPECT_FALSE(protocol.contains("targetbarcode"));
        EXPECT_FALSE(protocol["remotefunction"].contains("fingerprint"));
        EXPECT_FALSE(protocol["remotefunction"].contains("signature"));
        std::vector<std::string> keys;
        for (auto it = protocol["remotefunction"]["input"].begin();
             it != protocol["remotefunction"]["input"].end(); ++it) {
            keys.push_back(it.key());
            EXPECT_EQ(it.value(), "") << it.key();
        }
        EXPECT_EQ(keys, i == 0 ? all : split);
        EXPECT_EQ(request.text.back(), '\n');
    }
}

TEST_F(SearchCard, NoControllerGivesZeroRecords) {
    sl::tunables().udp_round_us = 10000;
    SLTEST_NETWORK(net, rig_options({}));
    const Result one = run_search(*net);
    EXPECT_EQ(one.rc, 0);
    EXPECT_EQ(one.count, 0);
    EXPECT_TRUE(untouched(one.out[0]));
    const Result split = run_split(*net);
    EXPECT_EQ(split.rc, 0);
    EXPECT_EQ(split.count, 0);
}

TEST_F(SearchCard, StoresTheLastReplyFirstAndSkipsRepliesWithoutAddress) {
    auto cards = make_cards(3);
    cards[1].properties["ip"] = "";
    SLTEST_NETWORK(net, rig_options(cards));
    auto emulator = start_cards(*net, cards);

    const Result r = run_search(*net);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.count, 2);
    EXPECT_STREQ(r.out[0].barcode, cards[2].barcode.c_str());
    EXPECT_STREQ(r.out[1].barcode, cards[0].barcode.c_str());
    EXPECT_TRUE(untouched(r.out[2]));

    // The split receive keeps the order of arrival and the reply without ip.
    const Result s = run_split(*net);
    ASSERT_EQ(s.rc, 0);
    ASSERT_EQ(s.count, 3);
    for (int i = 0; i < 3; ++i) EXPECT_STREQ(s.out[i].barcode, cards[i].barcode.c_str()) << i;
    EXPECT_STREQ(s.out[1].ip, "");
}

TEST_F(SearchCard, SplitReceiveFillsOnlyItsFields) {
    const auto cards = make_cards(1);
    SLTEST_NETWORK(net, rig_options(cards));
    auto emulator = start_cards(*net, cards);
    const Result s = run_split(*net);
    ASSERT_EQ(s.rc, 0);
    ASSERT_EQ(s.count, 1);
    const ControllerData& d = s.out[0];
    EXPECT_STREQ(d.ip, "198.51.100.10");
    EXPECT_STREQ(d.pid, "A0B1C2D3E4F5C0DE0000");
    EXPECT_STREQ(d.local_ip, "198.51.100.1");
    EXPECT_STREQ(d.local_net, sltest::TestNetwork::host_interface());
    EXPECT_EQ(d.httpserverport, 8000);
    EXPECT_EQ(d.width, 1920);
    EXPECT_EQ(d.controllertype, 18);
    EXPECT_EQ(d.wificonnectmode, 0);
    EXPECT_EQ(d.screenrotation, 0);
    EXPECT_EQ(d.authenticationswitch, 0);
    for (const char* text : {d.source_ip, d.wifiipaddress, d.wifisubnetmask, d.wifigateway,
                             d.dnsserver, d.networkdevice, d.servermode})
        EXPECT_STREQ(text, "");
}

// One faulty reply among good ones: what each form makes of it. A datagram
// that cannot be read or answers no search is skipped and the other
// controllers are found; so is a refusal, one peer's answer, which costs
// only its own record. An "error" inside a reply's output is its data.
TEST_F(SearchCard, FaultyRepliesAmongGoodOnes) {
    // A controller named in Latin-1 ("café" with the byte E9), and a reply
    // nested past what the reader takes.
    const std::string latin1 = "{\"remotefunction\":{\"name\":\"SearchController\",\"output\":"
                               "{\"ip\":\"198.51.100.11\",\"controllername\":\"caf\xe9\"}}}";
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    struct Case {
        const char* what;
        UdpScript script;
        int search_rc;
        int search_count;  // when search_rc is 0
        int split_rc;
        int split_count;  // when split_rc is 0
    };
    const Case cases[] = {
        {"not JSON", UdpScript::not_json(), 0, 2, 0, 2},
        {"not UTF-8", UdpScript::raw_bytes(latin1), 0, 2, 0, 2},
        {"nested too deep", UdpScript::raw_bytes(deep), 0, 2, 0, 2},
        {"NUL cutting the JSON", UdpScript::nul_inside(10), 0, 2, 0, 2},
        {"error reply", UdpScript::error(4107, "busy"), 0, 2, 0, 2},
        {"an error inside the output",
         UdpScript::with_output({{"ip", "198.51.100.11"}, {"error", ""}, {"Error", "0"},
                                 {"state", {{"error", {{"code", 5}, {"mesg", "x"}}}}}}),
         0, 3, 0, 3},
        {"another function", UdpScript::other_name("SearchControllerEx"), 0, 2, 0, 2},
        {"no function name", UdpScript::no_name(), 0, 2, 0, 2},
        {"NUL after the JSON", UdpScript::nul_inside(), 0, 3, 0, 3},
    };
    const auto cards = make_cards(3);
    SLTEST_NETWORK(net, rig_options(cards));
    auto emulator = start_cards(*net, cards, sltest::a_cpu());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        emulator->clear_scripts();
        emulator->script(cards[1].barcode, "", c.script);
        // The one-call search cannot be paused: its rounds keep their length.
        sl::tunables().udp_round_us = saved_.udp_round_us;
        const Result r = run_search(*net);
        EXPECT_EQ(r.rc, c.search_rc);
        EXPECT_EQ(r.count, c.search_rc == 0 ? c.search_count : 0);
        if (c.search_rc != 0) {
            EXPECT_TRUE(untouched(r.out[0]));
        } else if (c.search_count == 2) {
            // The two readable controllers, the faulty one left out.
            EXPECT_EQ(ips_of(r), (std::multiset<std::string>{cards[0].address, cards[2].address}));
        }

        // Every card answers before the split receive starts collecting; short
        // rounds then keep the table quick.
        sl::tunables().udp_round_us = 20000;
        const Result s = run_split_answered(*net, *emulator, cards.size());
        EXPECT_EQ(s.rc, c.split_rc);
        if (c.split_rc == 0) {
            EXPECT_EQ(s.count, c.split_count);
        } else {
            EXPECT_EQ(s.count, -99);  // left as the caller had it
            EXPECT_TRUE(untouched(s.out[0]));
        }
    }
}

// A search that no controller answered but peers refused gives the
// refusal's code and writes nothing, in both forms; each refusal is counted
// in the search's log line of skipped datagrams, with its code.
TEST_F(SearchCard, OnlyRefusalsGiveTheRefusalsCode) {
    const auto cards = make_cards(2);
    SLTEST_NETWORK(net, rig_options(cards));
    auto emulator = start_cards(*net, cards, sltest::a_cpu());
    emulator->script("", "SearchController", UdpScript::error(4107, "busy"));
    sltest::capture_log();
    const Result r = run_search(*net);
    const std::string logged = sltest::captured_log();
    EXPECT_EQ(r.rc, 4107);
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(untouched(r.out[0]));
    const std::size_t at = logged.find(" skipped, no replies to the search");
    ASSERT_NE(at, std::string::npos) << logged;
    const std::string line = logged.substr(at, logged.find('\n', at) - at);
    EXPECT_NE(line.find("refused with 4107 (\"busy\")"), std::string::npos) << line;

    sl::tunables().udp_round_us = 20000;
    const Result split = run_split_answered(*net, *emulator, cards.size());
    EXPECT_EQ(split.rc, 4107);
    EXPECT_EQ(split.count, -99);
    EXPECT_TRUE(untouched(split.out[0]));
}

TEST_F(SearchCard, NeverWritesMoreThanThirtyRecordsPerLocalAddress) {
    // Every round ends with a datagram: long rounds leave a slow machine room.
    sl::tunables().udp_round_us = 5000000;
    const auto cards = make_cards(31);
    SLTEST_NETWORK(net, rig_options(cards));
    auto emulator = start_cards(*net, cards);
    const Result r = run_search(*net);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.count, 30);
    EXPECT_TRUE(untouched(r.out[30]));
    EXPECT_EQ(ips_of(r).size(), 30u);
}

// A link of two addresses gets one copy of the request, from its first
// address: every controller on it answers once.
TEST_F(SearchCard, ALinkOfTwoAddressesGetsOneCopy) {
    const auto cards = make_cards(2);
    SLTEST_NETWORK(net, rig_options(cards, {"198.51.100.1/24", "198.51.100.2/24"}));
    auto emulator = start_cards(*net, cards);
    const Result r = run_search(*net);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(ips_of(r), (std::multiset<std::string>{"198.51.100.10", "198.51.100.11"}));
    const auto log = emulator->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].from_ip, "198.51.100.1");
}

// A link with addresses in two networks, 203.0.113.129/26 and .193/26, and
// a controller in the second, .200/26, with no route beyond its network (a
// misconfigured controller that the second address was added to reach): it
// answers only a copy of the request sent from its own network. The search
// sends one from each network of the link, finds the controller labelled
// with the address of its network, and a command reaches it there.
TEST_F(SearchCard, ALinksSecondNetworkSendsItsOwnCopy) {
    emu::UdpCard card = sltest::make_card(0);
    card.address = "203.0.113.200";
    sltest::TestNetwork::Options options;
    options.host_addresses = {"203.0.113.129/26", "203.0.113.193/26", "203.0.113.130/26"};
    options.card_addresses = {card.address + "/26"};
    SLTEST_NETWORK(net, options);
    std::string why;
    ASSERT_TRUE(net->ip_cards({"route", "del", "default"}, &why)) << why;
    auto emulator = start_cards(*net, {card});

    const Result r = run_search(*net);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.count, 1);
    EXPECT_STREQ(card.address.c_str(), r.out[0].ip);
    EXPECT_STREQ("203.0.113.193", r.out[0].local_ip);
    // One copy per network: .130 shares the copy of .129.
    std::multiset<std::string> senders;
    for (const auto& e : sltest::settled_log(*net, "203.0.113.129", *emulator)) senders.insert(e.from_ip);
    EXPECT_EQ((std::multiset<std::string>{"203.0.113.129", "203.0.113.193"}), senders);

    int minWait = -7, maxWait = -7;
    EXPECT_EQ(0, net->in_host([&] {
        return set_screen_auto_ip(card.barcode.c_str(), card.pid.c_str(), &minWait, &maxWait);
    }));
    EXPECT_EQ(5, minWait);
    EXPECT_EQ(20, maxWait);
}

// A search whose one reply, from `card`, goes to the broadcast address of
// the cards' link: it reaches every socket listening there.
Result search_with_broadcast_reply(sltest::TestNetwork& net, const emu::UdpCard& card) {
    sl::tunables().udp_round_us = 5000;
    return net.in_host([&] {
        Result r = fresh();
        void* radio = create_radio();
        if (search_cardSend(radio) == 0) {
            EXPECT_TRUE(sltest::deliver(net, 0, card.address,
                                        {sltest::search_reply({{"ip", card.address}, {"barcode", card.barcode}})},
                                        "198.51.100.255", "198.51.100.1"));
            r.rc = search_cardRecv(radio, r.out.data(), &r.count);
        }
        destroy_radio(radio);
        return r;
    });
}

// Two links: the veth with addresses in two networks, the first of them not
// the controller's, and loopback. A reply sent to the veth's broadcast
// address reaches the socket of each link; it is one record, on the veth,
// labelled with the veth's address in the sender's network, not merely its
// first address.
TEST_F(SearchCard, ABroadcastReplyIsOneRecordNamingItsLinksAddressInTheSendersNetwork) {
    const auto cards = make_cards(1);  // 198.51.100.10
    SLTEST_NETWORK(net, rig_options(cards, {"192.0.2.1/24", "198.51.100.1/24"}));
    std::string why;
    ASSERT_TRUE(net->ip_host({"addr", "add", "127.0.1.1/8", "dev", "lo"}, &why)) << why;
    std::vector<std::string> order;
    net->in_host([&] {
        const auto listed = sl::local_addresses();
        for (const sl::LocalAddress& a : listed.value())
            if (a.name == "slhost") order.push_back(a.text);
    });
    // The premise: the sender's network is not the link's first.
    ASSERT_EQ(order, (std::vector<std::string>{"192.0.2.1", "198.51.100.1"}));
    const Result r = search_with_broadcast_reply(*net, cards[0]);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.count, 1);
    EXPECT_STREQ(cards[0].barcode.c_str(), r.out[0].barcode);
    EXPECT_EQ("198.51.100.1 slhost", std::string(r.out[0].local_ip) + " " + r.out[0].local_net);
}

// A reply sent to one of a link's addresses (not to its broadcast address)
// is read by one socket, whichever it is; its record names the address it
// was sent to, not the reading socket's.
TEST_F(SearchCard, AReplyToOneAddressNamesThatAddress) {
    const auto cards = make_cards(1);
    SLTEST_NETWORK(net, rig_options(cards, {"198.51.100.1/24", "198.51.100.2/24"}));
    sl::tunables().udp_round_us = 5000;
    const std::vector<std::string> to = {"198.51.100.1", "198.51.100.2"};
    const Result r = net->in_host([&] {
        Result r = fresh();
        void* radio = create_radio();
        if (search_cardSend(radio) == 0) {
            // Both have come in before the receive starts: its short rounds
            // wait for nothing.
            for (const std::string& address : to) {
                EXPECT_TRUE(sltest::deliver(
                    *net, 0, cards[0].address,
                    {sltest::search_reply({{"ip", cards[0].address}, {"barcode", "to " + address}})}, address,
                    address));
            }
            r.rc = search_cardRecv(radio, r.out.data(), &r.count);
        }
        destroy_radio(radio);
        return r;
    });
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.count, 2);
    for (int i = 0; i < r.count; ++i)
        EXPECT_EQ(std::string(r.out[i].barcode), std::string("to ") + r.out[i].local_ip);
}

// A host with two links whose default route leads out by the first: each
// copy of the request leaves by its own address's link, so the controller
// behind the second link is found too, and each record names the local
// address and interface of the link its reply came in on.
TEST_F(SearchCard, EveryLinkIsSearchedAndEachRecordNamesItsOwn) {
    const auto near = make_cards(1);  // 198.51.100.10, behind the first link
    emu::UdpCard far = sltest::make_card(1);
    far.address = "203.0.113.10";
    sltest::TestNetwork::Options options = rig_options(near);
    options.second_host_addresses = {"203.0.113.1/24"};
    options.second_card_addresses = {far.address + "/24"};
    SLTEST_NETWORK(net, options);
    auto first = start_cards(*net, near);
    auto second = std::make_unique<emu::UdpController>(std::vector<emu::UdpCard>{far});
    net->in_second_cards([&] { second->start(); });
    const std::map<std::string, std::string> link_of = {
        {near[0].address, "198.51.100.1 slhost"}, {far.address, "203.0.113.1 slhost2"}};

    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "one call");
        first->clear_log();
        second->clear_log();
        const Result r = split ? run_split(*net) : run_search(*net);
        ASSERT_EQ(r.rc, 0);
        // One copy reached each controller, and each answered it once.
        ASSERT_EQ(r.count, 2);
        std::set<std::string> found;
        for (int i = 0; i < r.count; ++i) found.insert(r.out[i].ip);
        ASSERT_EQ(found, (std::set<std::string>{near[0].address, far.address}));
        for (int i = 0; i < r.count; ++i) {
            SCOPED_TRACE(r.out[i].ip);
            EXPECT_EQ(link_of.at(r.out[i].ip), std::string(r.out[i].local_ip) + " " + r.out[i].local_net);
        }
        // Each link carried the copy of its own address, from that address.
        ASSERT_TRUE(first->wait_log(1, 10s));
        ASSERT_TRUE(second->wait_log(1, 10s));
        const auto near_log = first->log();
        const auto far_log = second->log();
        ASSERT_EQ(near_log.size(), 1u);
        ASSERT_EQ(far_log.size(), 1u);
        EXPECT_EQ(near_log[0].from_ip, "198.51.100.1");
        EXPECT_EQ(far_log[0].from_ip, "203.0.113.1");
    }
}

// A point-to-point link of two addresses (/31, where neither is a broadcast
// address) whose host side holds the lower one, the network's all-zeros
// address, beside a second link: the controller's reply to that address is
// one record of that link, as the other link's controller's is of its own.
TEST_F(SearchCard, AReplyToTheHostsAddressOnAPointToPointLinkIsOneRecordOfThatLink) {
    emu::UdpCard near = sltest::make_card(0);
    near.address = "198.51.100.11";
    emu::UdpCard far = sltest::make_card(1);
    far.address = "203.0.113.10";
    sltest::TestNetwork::Options options;
    options.host_addresses = {"198.51.100.10/31"};
    options.card_addresses = {near.address + "/31"};
    options.second_host_addresses = {"203.0.113.1/24"};
    options.second_card_addresses = {far.address + "/24"};
    SLTEST_NETWORK(net, options);
    auto first = start_cards(*net, {near});
    auto second = std::make_unique<emu::UdpController>(std::vector<emu::UdpCard>{far});
    net->in_second_cards([&] { second->start(); });

    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "one call");
        const Result r = split ? run_split(*net) : run_search(*net);
        ASSERT_EQ(r.rc, 0);
        std::multiset<std::string> records;
        for (int i = 0; i < r.count; ++i)
            records.insert(std::string(r.out[i].ip) + " on " + r.out[i].local_ip + " " + r.out[i].local_net);
        EXPECT_EQ((std::multiset<std::string>{near.address + " on 198.51.100.10 slhost",
                                              far.address + " on 203.0.113.1 slhost2"}),
                  records);
    }
}

// A reply that is slow to read: an array of `values` numbers beside the
// record's own fields. The most the reader takes (some 32,000) fill the
// largest datagram.
std::string slow_reply(const std::string& ip, const std::string& barcode, std::size_t values) {
    const std::string head = "{\"remotefunction\":{\"name\":\"SearchController\",\"output\":{\"ip\":\"" + ip +
                             "\",\"barcode\":\"" + barcode + "\",\"pad\":[0";
    const std::string tail = "]}}}";
    std::string text = head;
    for (std::size_t i = 1; i < values && text.size() + 2 + tail.size() <= sl::kLargestDatagram; ++i) text += ",0";
    return text + tail;
}

// What reading one reply as a search does takes on the calling thread, here
// and now: the least of three (the first pays for memory the others find
// ready).
std::chrono::steady_clock::duration read_time(const std::string& reply) {
    auto least = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) {
        FieldMap fields;
        std::string message, why;
        int status = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(sl::SearchReply::Read, sl::read_search_reply({{"data", reply}}, fields, message, status, why));
        least = std::min(least, std::chrono::steady_clock::now() - start);
    }
    return least;
}

// What building the whole tree of one reply takes on the calling thread,
// here and now: the least of three, as read_time.
std::chrono::steady_clock::duration tree_time(const std::string& reply) {
    auto least = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) {
        ptree remotefunction;
        std::string message, code;
        bool refused = false;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, ParseJson(reply, "SearchController", remotefunction, message, code, refused));
        least = std::min(least, std::chrono::steady_clock::now() - start);
    }
    return least;
}

// Threads that spin on the calling thread's core (they inherit its
// affinity) for as long as they live.
class CpuHogs {
public:
    explicit CpuHogs(int count) {
        for (int i = 0; i < count; ++i)
            hogs_.emplace_back([this] {
                for (volatile unsigned long spin = 0; on_.load(std::memory_order_relaxed); spin = spin + 1) {
                }
            });
    }
    ~CpuHogs() {
        on_ = false;
        for (std::thread& hog : hogs_) hog.join();
    }

private:
    std::atomic<bool> on_{true};
    std::vector<std::thread> hogs_;
};

// A link whose controller answers with a whole share of replies that are
// the slowest to read (thirty, each as slow as a twentieth of the window
// where a reply can be that slow, else the largest reply), beside two links
// of two small controllers each that answer a little later, while three CPU
// hogs share the searching thread's core: however long reading the thirty
// takes, every small controller is found (its reply waits in its own link's
// socket, which is read by turns with the slow one's), and the search ends
// by its deadline, one read past it at most.
TEST_F(SearchCard, ASlowLinkBesideSmallControllersUnderACpuHog) {
    using sltest::kLinks;
    sltest::TestNetwork::Options options = sltest::three_links();
    std::vector<emu::UdpCard> cards[3];
    for (int l : {0, 1, 2}) cards[l] = sltest::cards_behind(options, l, l == 0 ? 1 : 2);
    SLTEST_NETWORK(net, options);
    // The slow one sends its thirty in place of its reply (made below); the
    // small ones answer once those have come in.
    std::vector<std::string> slow;
    std::vector<std::unique_ptr<emu::UdpController>> controllers;
    for (int l : {0, 1, 2}) {
        controllers.push_back(std::make_unique<emu::UdpController>(cards[l]));
        if (l > 0) controllers.back()->script("", "SearchController", UdpScript::delayed(100ms));
        sltest::behind(*net, l, [&] { controllers.back()->start(); });
    }
    std::set<std::string> small;
    for (int l : {1, 2})
        for (const auto& c : cards[l]) small.insert(c.barcode);

    std::set<std::string> found;
    int slow_found = 0;
    std::chrono::steady_clock::duration took{}, one_read{};
    ASSERT_EQ(0, net->in_host([&] {
        // The hogs and the search on one core.
        sltest::pin_to(sltest::a_cpu());
        auto hogs = std::make_unique<CpuHogs>(3);
        // Replies that take a twentieth of the window to read here: as many
        // numbers as that allows (timed on a thousand), at most the largest
        // reply's.
        const auto window = std::chrono::microseconds(30LL * sl::tunables().udp_round_us);
        const std::string largest = slow_reply(cards[0][0].address, "SLOW", 40000);
        const double most = static_cast<double>(std::count(largest.begin(), largest.end(), ','));
        const double per_value =
            std::chrono::duration<double>(read_time(slow_reply(cards[0][0].address, "SLOW", 1000))).count() / 1000;
        const double fit = std::chrono::duration<double>(window / 20).count() / per_value;
        const auto values = static_cast<std::size_t>(std::max(100.0, std::min(most, fit)));
        for (int i = 0; i < 30; ++i) slow.push_back(slow_reply(cards[0][0].address, "SLOW" + std::to_string(i), values));
        one_read = read_time(slow[0]);
        controllers[0]->script("", "SearchController",
                               UdpScript().sending([&](const std::string&, const std::string&) { return slow; }));

        std::vector<ControllerData> out(128);
        int count = 0;
        const auto start = std::chrono::steady_clock::now();
        const int rc = search_card(out.data(), &count);
        took = std::chrono::steady_clock::now() - start;
        hogs.reset();
        for (int i = 0; i < count; ++i) {
            if (small.count(out[i].barcode) != 0) found.insert(out[i].barcode);
            if (std::string(out[i].barcode).compare(0, 4, "SLOW") == 0) ++slow_found;
        }
        return rc;
    }));
    EXPECT_EQ(small, found);
    // The library's bound: its window (1.5 s) and one read past it, with the
    // room a busy machine needs, counted in reads as long as the one timed
    // beside the hogs: ten of them and half a second more. Under ASan/UBSan
    // at a load of 47 the search has ended 7.6 reads past its window; one
    // that read all thirty would end thirty past it.
    EXPECT_LT(took, std::chrono::milliseconds(1500) + 10 * one_read + 500ms);
    std::printf("slow link: %d of 30 read, one read %.3f s (%zu bytes); the search took %.3f s\n", slow_found,
                std::chrono::duration<double>(one_read).count(), slow.empty() ? 0 : slow[0].size(),
                std::chrono::duration<double>(took).count());
}

// Ninety replies whose record members come first and are followed by a
// long tail (twenty thousand values), thirty behind each of three links,
// while three CPU hogs share the searching thread's core, and a window that
// holds a third of the ninety if each were read by building its whole tree
// (as timed here, beside the hogs; the usual window where that is longer):
// a search keeps only a record's members of each and builds nothing of the
// rest, so every one of them is read inside the window.
TEST_F(SearchCard, RepliesWithLongTailsAreAllReadUnderACpuHog) {
    sltest::TestNetwork::Options options = sltest::three_links();
    std::vector<emu::UdpCard> cards[3];
    for (int l : {0, 1, 2}) cards[l] = sltest::cards_behind(options, l, 1);
    SLTEST_NETWORK(net, options);
    std::vector<std::string> replies[3];
    std::set<std::string> sent;
    for (int l : {0, 1, 2})
        for (int i = 0; i < 30; ++i) {
            const std::string barcode = "TAIL" + std::to_string(l) + "-" + std::to_string(i);
            replies[l].push_back(slow_reply(cards[l][0].address, barcode, 20000));
            sent.insert(barcode);
        }
    std::vector<std::unique_ptr<emu::UdpController>> controllers;
    for (int l : {0, 1, 2}) {
        controllers.push_back(std::make_unique<emu::UdpController>(cards[l]));
        const std::vector<std::string>& mine = replies[l];
        controllers.back()->script(
            "", "SearchController",
            UdpScript().sending([&mine](const std::string&, const std::string&) { return mine; }));
        sltest::behind(*net, l, [&] { controllers.back()->start(); });
    }
    std::set<std::string> found;
    ASSERT_EQ(0, net->in_host([&] {
        sltest::pin_to(sltest::a_cpu());
        CpuHogs hogs(3);
        const auto tree = tree_time(replies[0][0]);
        sl::tunables().udp_round_us = std::max(
            saved_.udp_round_us, static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(tree).count()));
        std::vector<ControllerData> out(128);
        int count = 0;
        const int rc = search_card(out.data(), &count);
        for (int i = 0; i < count; ++i) found.insert(out[i].barcode);
        return rc;
    }));
    EXPECT_EQ(sent, found);
}

TEST_F(SearchCard, NullArgumentsAreRefusedWithoutSending) {
    const auto cards = make_cards(1);
    SLTEST_NETWORK(net, rig_options(cards));
    auto emulator = start_cards(*net, cards);
    net->in_host([] {
        int count = 5;
        EXPECT_EQ(search_card(nullptr, &count), -1);
        EXPECT_EQ(count, 0);
        ControllerData one;
        EXPECT_EQ(search_card(&one, nullptr), -1);
        EXPECT_EQ(search_cardSend(nullptr), -1);
        EXPECT_EQ(search_cardRecv(nullptr, &one, &count), -1);
        destroy_radio(nullptr);
    });
    EXPECT_TRUE(emulator->log().empty());
}

}  // namespace
