// The simplified wrappers: the search-based ones between network namespaces
// (several emulated controllers, two local addresses), the settings by
// barcode alone, and the readings through a one-shot session against the
// HTTP controller emulator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "admin/admin_fixture.h"
#include "protocol/Tunables.h"
#include "screenlink.h"
#include "support/udp_rig.h"

namespace {

using namespace std::chrono_literals;
using emu::UdpJson;
using emu::UdpScript;

// Nine controllers, seen from two local addresses of the library's side.
class SearchWrappers : public sltest::UdpRigTest {
protected:
    void SetUp() override { start_rig(sltest::make_cards(9), {"198.51.100.1/24", "198.51.100.2/24"}); }
};

TEST_F(SearchWrappers, SearchCardsWritesOneEntryPerRecordAndReturnsTheCount) {
    std::vector<ControllerBrief> out(SL_SEARCH_CARDS_MAX + 1);
    std::memset(out.data(), 0x5A, out.size() * sizeof(ControllerBrief));
    const int n = net_->in_host([&] { return SearchCards(out.data()); });
    // Every controller answers on both local addresses: 18 records, more than
    // the seven a fixed buffer of 4096 bytes would hold.
    ASSERT_EQ(18, n);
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
    for (const auto& kv : seen) EXPECT_EQ(2, kv.second) << kv.first;
    // Nothing past the count.
    const auto* rest = reinterpret_cast<const unsigned char*>(&out[n]);
    for (std::size_t i = 0; i < sizeof(ControllerBrief); ++i) ASSERT_EQ(0x5A, rest[i]) << i;
}

TEST_F(SearchWrappers, SearchCardsFailureWritesNothing) {
    std::vector<ControllerBrief> out(4);
    std::memset(out.data(), 0x5A, out.size() * sizeof(ControllerBrief));
    emulator_->script(cards_[3].barcode, "SearchController", UdpScript::other_name("ping"));
    EXPECT_EQ(256, net_->in_host([&] { return SearchCards(out.data()); }));
    emulator_->clear_scripts();
    emulator_->script("", "SearchController", UdpScript::silent());
    EXPECT_EQ(0, net_->in_host([&] { return SearchCards(out.data()); }));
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

// The functions of the datagrams received, one entry per request (a command
// goes out once per local address, so each arrives twice).
std::vector<std::string> requests_of(const std::vector<emu::UdpLogEntry>& log) {
    std::vector<std::string> functions;
    for (const auto& e : log)
        if (functions.empty() || functions.back() != e.function) functions.push_back(e.function);
    return functions;
}

TEST_F(SearchWrappers, StaticAddressByBarcodeRestartsThePidTheSearchFinds) {
    const auto& card = cards_[2];
    emulator_->clear_log();
    EXPECT_EQ(0, net_->in_host([&] {
                  return set_static_ip(card.barcode.c_str(), "198.51.100.88", "255.255.255.0", "198.51.100.1");
              }));
    ASSERT_TRUE(emulator_->wait_log(6, 10s));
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

TEST_F(SearchWrappers, NoRestartWhenNoSearchAnswersForTheBarcode) {
    const auto& card = cards_[5];
    emulator_->script("", "SearchController", UdpScript::silent());
    emulator_->clear_log();
    EXPECT_EQ(0, net_->in_host([&] { return set_auto_ip(card.barcode.c_str()); }));
    // A marker request after the call: the controllers log datagrams in the
    // order they came, so once it is logged, a restart would be too.
    EXPECT_EQ(0, net_->in_host([&] { return disconnect_wifi(card.barcode.c_str(), card.pid.c_str()); }));
    ASSERT_TRUE(emulator_->wait_log(6, 10s));
    auto log = emulator_->log();
    EXPECT_EQ((std::vector<std::string>{"SetNetworkOption", "SearchController", "wifidisconnect"}), requests_of(log));
    EXPECT_EQ("dhcp", log[0].json["protocol"]["remotefunction"]["input"]["ipmode"]);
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
