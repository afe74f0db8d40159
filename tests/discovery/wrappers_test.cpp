// The simplified wrappers: the search-based ones between network namespaces
// (several emulated controllers, two local addresses), the settings by
// barcode alone, and the readings through a one-shot session against the
// HTTP controller emulator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_fixture.h"
#include "protocol/Tunables.h"
#include "screenlink.h"
#include "support/udp_rig.h"

namespace {

using namespace std::chrono_literals;
using emu::UdpJson;
using emu::UdpScript;

// Nine controllers, on a link where the library's side has two addresses.
class SearchWrappers : public sltest::UdpRigTest {
protected:
    void SetUp() override { start_rig(sltest::make_cards(9), {"198.51.100.1/24", "198.51.100.2/24"}); }
};

TEST_F(SearchWrappers, SearchCardsWritesOneEntryPerRecordAndReturnsTheCount) {
    std::vector<ControllerBrief> out(SL_SEARCH_CARDS_MAX + 1);
    std::memset(out.data(), 0x5A, out.size() * sizeof(ControllerBrief));
    const int n = net_->in_host([&] { return SearchCards(out.data()); });
    // Every controller answers the one copy of the request its link got: nine
    // records, more than the seven a fixed buffer of 4096 bytes would hold.
    ASSERT_EQ(9, n);
    std::map<std::string, int> seen;
    for (int i = 0; i < n; ++i) {
        const std::string barcode(out[i].barcode, strnlen(out[i].barcode, sizeof out[i].barcode));
        ++seen[barcode];
        bool known = false;
        for (const auto& card : cards_)
            if (card.barcode == barcode) {
                known = true;
                EXPECT_STREQ(card.address.c_str(), out[i].ip);
                // Whole fields: zero after the NUL, as the search record holds them.
                EXPECT_EQ(0, out[i].ip[sizeof out[i].ip - 1]);
                EXPECT_EQ(0, out[i].barcode[sizeof out[i].barcode - 1]);
            }
        EXPECT_TRUE(known) << barcode;
    }
    EXPECT_EQ(9u, seen.size());
    for (const auto& kv : seen) EXPECT_EQ(1, kv.second) << kv.first;
    // Nothing past the count.
    const auto* rest = reinterpret_cast<const unsigned char*>(&out[n]);
    for (std::size_t i = 0; i < sizeof(ControllerBrief); ++i) ASSERT_EQ(0x5A, rest[i]) << i;
}

TEST_F(SearchWrappers, SearchCardsFailureWritesNothing) {
    std::vector<ControllerBrief> out(4);
    std::memset(out.data(), 0x5A, out.size() * sizeof(ControllerBrief));
    // No controller answers: nothing found.
    emulator_->script("", "SearchController", UdpScript::silent());
    EXPECT_EQ(0, net_->in_host([&] { return SearchCards(out.data()); }));
    // Its result is a count: a search that every controller refused fails
    // with -1, never with a code that reads as one (an error reply's 1 to
    // 128).
    for (const UdpScript& fault : {UdpScript::error(7, "busy"), UdpScript::error(128, "busy")}) {
        emulator_->clear_scripts();
        emulator_->script("", "SearchController", fault);
        EXPECT_EQ(-1, net_->in_host([&] { return SearchCards(out.data()); }));
    }
    // None of them wrote a byte.
    const auto* bytes = reinterpret_cast<const unsigned char*>(out.data());
    for (std::size_t i = 0; i < out.size() * sizeof(ControllerBrief); ++i) ASSERT_EQ(0x5A, bytes[i]) << i;
}

TEST_F(SearchWrappers, NetInfoOfTheControllerWithThatBarcode) {
    char ip[20], mask[20], gateway[20];
    int mode = -7;
    std::memset(ip, '#', sizeof ip);
    std::memset(mask, '#', sizeof mask);
    std::memset(gateway, '#', sizeof gateway);
    EXPECT_EQ(0, net_->in_host([&] { return get_netinfo(ip, cards_[4].barcode.c_str(), mask, gateway, &mode); }));
    EXPECT_STREQ(cards_[4].address.c_str(), ip);
    EXPECT_STREQ("255.255.255.0", mask);
    EXPECT_STREQ("198.51.100.1", gateway);
    EXPECT_EQ(1, mode);
    EXPECT_EQ(0, ip[19]) << "the whole 20-byte field";

    // An unknown barcode (case counts): 0, outputs untouched.
    std::strcpy(ip, "#");
    mode = -7;
    std::string other = cards_[4].barcode;
    other[0] = 's';
    EXPECT_EQ(0, net_->in_host([&] { return get_netinfo(ip, other.c_str(), mask, gateway, &mode); }));
    EXPECT_STREQ("#", ip);
    EXPECT_EQ(-7, mode);
}

// The functions of the datagrams received (a request goes out once per
// link, however many addresses the link has).
std::vector<std::string> requests_of(const std::vector<emu::UdpLogEntry>& log) {
    std::vector<std::string> functions;
    for (const auto& e : log) functions.push_back(e.function);
    return functions;
}

TEST_F(SearchWrappers, StaticAddressByBarcodeRestartsThePidTheSearchFinds) {
    const auto& card = cards_[2];
    emulator_->clear_log();
    EXPECT_EQ(0, net_->in_host([&] {
                  return set_static_ip(card.barcode.c_str(), "198.51.100.88", "255.255.255.0", "198.51.100.1");
              }));
    ASSERT_TRUE(sltest::logged(*emulator_, 3));
    auto log = emulator_->log();
    ASSERT_EQ((std::vector<std::string>{"SetNetworkOption", "SearchController", "RestartNetwork"}), requests_of(log));
    const UdpJson& setting = log[0].json["protocol"];
    EXPECT_FALSE(setting.contains("targetpid")) << "named by its barcode alone";
    EXPECT_EQ(card.barcode, setting["targetbarcode"]);
    EXPECT_EQ("", setting["remotefunction"]["input"]["dnsserver"]);
    EXPECT_EQ("static", setting["remotefunction"]["input"]["ipmode"]);
    EXPECT_EQ((std::vector<std::string>{card.barcode}), log[0].answered_by);
    const auto& restart = log.back();
    EXPECT_EQ("RestartNetwork", restart.function);
    EXPECT_EQ(card.pid, restart.json["protocol"]["targetpid"]);
    EXPECT_EQ((std::vector<std::string>{card.barcode}), restart.answered_by);
}

TEST_F(SearchWrappers, NoRestartAndNoAnswerWhenNoSearchReplyNamesTheBarcode) {
    const auto& card = cards_[5];
    emulator_->script("", "SearchController", UdpScript::silent());
    emulator_->clear_log();
    // The setting was taken, but the restart that puts it to work could not
    // be addressed: not a success.
    EXPECT_EQ(256, net_->in_host([&] { return set_auto_ip(card.barcode.c_str()); }));
    // A marker request after the call: the controllers log datagrams in the
    // order they came, so once it is logged, a restart would be too.
    EXPECT_EQ(0, net_->in_host([&] { return disconnect_wifi(card.barcode.c_str(), card.pid.c_str()); }));
    ASSERT_TRUE(sltest::logged(*emulator_, 3));
    auto log = emulator_->log();
    EXPECT_EQ((std::vector<std::string>{"SetNetworkOption", "SearchController", "wifidisconnect"}), requests_of(log));
    EXPECT_EQ("dhcp", log[0].json["protocol"]["remotefunction"]["input"]["ipmode"]);
}

// Controllers that a lookup by barcode must not confuse: two that share a
// barcode (different pids, addresses and settings) and one whose search
// reply has an empty "ip".
class BarcodeLookup : public sltest::UdpRigTest {
protected:
    void SetUp() override {
        auto cards = sltest::make_cards(3);
        cards[1].barcode = cards[0].barcode;
        cards[1].properties["subnetmask"] = "255.255.0.0";
        cards[1].properties["gateway"] = "198.51.100.2";
        cards[1].properties["ipmode"] = "dhcp";
        cards[2].properties["ip"] = "";
        start_rig(cards);
        // Three controllers answer at once: a shorter search window holds them.
        sl::tunables().udp_round_us = 20000;
    }

    // The functions requested during `call` and a marker request after it,
    // once `n` datagrams have come in (the controllers log datagrams in the
    // order they came, so a restart sent by the call comes before the marker).
    std::vector<std::string> functions_during(std::size_t n, const std::function<void()>& call) {
        emulator_->clear_log();
        call();
        const auto& marker = cards_[2];
        net_->in_host([&] { return disconnect_wifi(marker.barcode.c_str(), marker.pid.c_str()); });
        EXPECT_TRUE(sltest::logged(*emulator_, n));
        std::vector<std::string> functions;
        for (const auto& e : emulator_->log()) functions.push_back(e.function);
        return functions;
    }
};

TEST_F(BarcodeLookup, TwoControllersWithOneBarcodeAreNotRestarted) {
    const std::string barcode = cards_[0].barcode;
    const auto functions = functions_during(3, [&] {
        EXPECT_EQ(-1, net_->in_host([&] {
                      return set_static_ip(barcode.c_str(), "198.51.100.88", "255.255.255.0", "198.51.100.1");
                  }));
    });
    EXPECT_EQ((std::vector<std::string>{"SetNetworkOption", "SearchController", "wifidisconnect"}), functions);
}

TEST_F(BarcodeLookup, ControllerWithAnEmptyAddressIsFoundAndRestarted) {
    const auto& card = cards_[2];
    const auto functions = functions_during(4, [&] {
        EXPECT_EQ(0, net_->in_host([&] { return set_auto_ip(card.barcode.c_str()); }));
    });
    ASSERT_EQ((std::vector<std::string>{"SetNetworkOption", "SearchController", "RestartNetwork", "wifidisconnect"}),
              functions);
    const auto restart = emulator_->log()[2];
    EXPECT_EQ(card.pid, restart.json["protocol"]["targetpid"]);
    EXPECT_EQ((std::vector<std::string>{card.barcode}), restart.answered_by);
}

TEST_F(BarcodeLookup, NetInfoComesFromTheReplyCollectedFirst) {
    // The two controllers with one barcode answer in card order, so the
    // first card's reply is collected first and comes last in search order:
    // a later matching record overwrites an earlier one.
    char ip[20], mask[20], gateway[20];
    int mode = -7;
    ASSERT_EQ(0, net_->in_host([&] { return get_netinfo(ip, cards_[0].barcode.c_str(), mask, gateway, &mode); }));
    EXPECT_STREQ(cards_[0].address.c_str(), ip);
    EXPECT_STREQ("255.255.255.0", mask);
    EXPECT_STREQ("198.51.100.1", gateway);
    EXPECT_EQ(1, mode);
}

// More records than SearchCards writes: five local addresses on one link
// give it a share of 150 replies, sent to the broadcast address.
TEST(SearchCardsBound, WritesAtMostItsMaximumAndNothingPastIt) {
    auto cards = sltest::make_cards(1);
    SLTEST_NETWORK(net, sltest::rig_options(cards, {"198.51.100.1/24", "198.51.100.2/24", "198.51.100.3/24",
                                                    "198.51.100.4/24", "198.51.100.5/24"}));
    const sl::Tunables saved = sl::tunables();
    // The search ends once the link's share is taken: a long window costs
    // nothing and leaves a slow machine room to send the replies.
    sl::tunables().udp_round_us = 3000000;
    auto emulator = sltest::start_cards(*net, cards);
    emulator->script("", "SearchController", UdpScript::silent());

    constexpr int kReplies = 150;  // the link's whole share
    std::vector<std::string> replies;
    std::map<std::string, std::string> ip_of;
    for (int i = 0; i < kReplies; ++i) {
        const std::string barcode = "BC" + std::to_string(1000 + i);
        ip_of[barcode] = "198.51.100." + std::to_string(100 + i % 100);
        replies.push_back(sltest::search_reply({{"ip", ip_of[barcode]}, {"barcode", barcode}}));
    }
    std::vector<ControllerBrief> out(SL_SEARCH_CARDS_MAX + 16);
    std::memset(out.data(), 0x5A, out.size() * sizeof(ControllerBrief));
    int n = -99;
    std::thread search([&] { n = net->in_host([&] { return SearchCards(out.data()); }); });
    // Once the request has gone out (one copy for the link), the socket is open.
    const bool sent = emulator->wait_log(1, 30s);
    const bool broadcast = sent && sltest::broadcast_to_searches(*net, cards[0].address, replies);
    search.join();
    sl::tunables() = saved;
    ASSERT_TRUE(sent);
    ASSERT_TRUE(broadcast);

    EXPECT_EQ(SL_SEARCH_CARDS_MAX, n);
    for (int i = 0; i < SL_SEARCH_CARDS_MAX; ++i) {
        const auto it = ip_of.find(out[i].barcode);
        ASSERT_NE(ip_of.end(), it) << i;
        EXPECT_STREQ(it->second.c_str(), out[i].ip) << i;
    }
    const auto* rest = reinterpret_cast<const unsigned char*>(&out[SL_SEARCH_CARDS_MAX]);
    for (std::size_t i = 0; i < 16 * sizeof(ControllerBrief); ++i) ASSERT_EQ(0x5A, rest[i]) << i;
}

// ---- Readings through a one-shot session -------------------------------------

class SessionWrappers : public sltest::FrameTest {};

TEST_F(SessionWrappers, ParametersReadingsCopyTheirFields) {
    controller->set_property("width", "640");
    controller->set_property("height", "480");
    controller->set_property("controllertype", "18");
    controller->set_property("controllername", "Hall");
    controller->set_property("volume", "33");
    controller->set_property("brightness", "-1");

    int width = -7, height = -7, volume = -7;
    unsigned short type = 7, brightness = 7;
    char name[128 + 8];
    std::memset(name, '#', sizeof name);
    ASSERT_EQ(0, get_screeninfo(kIp, port(), "mirel", "mirel", &width, &height, name, &type));
    EXPECT_EQ(640, width);
    EXPECT_EQ(480, height);
    EXPECT_EQ(18, type);
    EXPECT_STREQ("Hall", name);
    EXPECT_EQ(0, name[127]) << "the whole 128-byte field";
    EXPECT_EQ('#', name[128]);
    ASSERT_EQ(0, get_screen_volumn(kIp, port(), "mirel", "mirel", &volume));
    EXPECT_EQ(33, volume);
    ASSERT_EQ(0, get_screen_brightness(kIp, port(), "mirel", "mirel", &brightness));
    EXPECT_EQ(65535, brightness) << "the low 16 bits of -1";

    // A refused login writes nothing.
    width = height = volume = -7;
    brightness = type = 7;
    std::strcpy(name, "#");
    const int refused = controller->config().login_error_code;
    EXPECT_EQ(refused, get_screeninfo(kIp, port(), "mirel", "wrong", &width, &height, name, &type));
    EXPECT_EQ(refused, get_screen_volumn(kIp, port(), "mirel", "wrong", &volume));
    EXPECT_EQ(refused, get_screen_brightness(kIp, port(), "mirel", "wrong", &brightness));
    EXPECT_EQ(-7, width);
    EXPECT_EQ(7, type);
    EXPECT_STREQ("#", name);
    EXPECT_EQ(-7, volume);
    EXPECT_EQ(7, brightness);
}

TEST_F(SessionWrappers, OnOffFollowsTheStatusQuery) {
    int onoff = -7;
    controller->set_property("screenonoffstatus", "Off");
    ASSERT_EQ(0, get_screen_onoff(kIp, port(), "mirel", "mirel", &onoff));
    EXPECT_EQ(0, onoff);

    // Long texts elsewhere in the status cannot run past anything.
    controller->set_property("controllername", std::string(5000, 'n'));
    controller->set_property("language", std::string(5000, 'l'));
    controller->set_property("screenonoffstatus", "ON");
    ASSERT_EQ(0, get_screen_onoff(kIp, port(), "mirel", "mirel", &onoff));
    EXPECT_EQ(1, onoff);

    // A failed property read after a good login: written as unknown, with
    // the read's code.
    controller->script("GetProperty", emu::Script::error(612, "busy"));
    EXPECT_EQ(612, get_screen_onoff(kIp, port(), "mirel", "mirel", &onoff));
    EXPECT_EQ(-1, onoff);
    controller->clear_scripts();

    onoff = -7;
    EXPECT_EQ(controller->config().login_error_code, get_screen_onoff(kIp, port(), "mirel", "wrong", &onoff));
    EXPECT_EQ(-7, onoff);
}

}  // namespace
