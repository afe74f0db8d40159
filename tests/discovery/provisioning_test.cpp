// Network provisioning, the UDP stamp, server modes and Wi-Fi over UDP,
// between network namespaces: the library in one, emulated controllers in
// the other, real broadcasts over a veth pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "discovery/Provisioning.h"
#include "protocol/Sleep.h"
#include "protocol/Tunables.h"
#include "screenlink.h"
#include "support/log_capture.h"
#include "support/udp_rig.h"

namespace {

using namespace std::chrono_literals;
using emu::UdpJson;
using emu::UdpScript;

// The waits the library asked for, seen through the one sleep hook.
std::mutex g_sleeps_mutex;
std::vector<long long> g_sleeps;
void record_sleep(std::chrono::milliseconds ms) {
    std::lock_guard<std::mutex> lock(g_sleeps_mutex);
    g_sleeps.push_back(ms.count());
}

class Provisioning : public sltest::UdpRigTest {
protected:
    void SetUp() override {
        start_rig(sltest::make_cards(2));
        if (IsSkipped() || HasFatalFailure()) return;
        set_udp_stamp("", "");
        code.clear();
        g_sleeps.clear();
        sl::set_sleep_hook(record_sleep);
    }
    void TearDown() override {
        sl::set_sleep_hook(nullptr);
        UdpRigTest::TearDown();
        set_udp_stamp("", "");
        code.clear();
    }

    // Silence costs three "seconds": tests that expect it get short ones.
    void short_seconds() { sl::tunables().udp_second_us = 200000; }

    // Runs a call in the library's namespace.
    int host(const std::function<int()>& call) { return net_->in_host(call); }

    // The datagrams the controllers received since the last clear, once
    // `n` have been logged (the emulator logs a request after answering it;
    // the wait fails when the count stands still).
    // Fewer is fatal, as the callers read the first n entries:
    //     ASSERT_NO_FATAL_FAILURE(received(n, log));
    void received(std::size_t n, std::vector<emu::UdpLogEntry>& log) {
        ASSERT_TRUE(sltest::logged(*emulator_, n)) << "expected " << n << " datagrams";
        log = emulator_->log();
        ASSERT_GE(log.size(), n);
    }

    const std::string& barcode() const { return cards_[0].barcode; }
    const std::string& pid() const { return cards_[0].pid; }
    // The pid as a search reports it (upper case).
    std::string upper_pid() const {
        std::string p = pid();
        for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return p;
    }

    static const UdpJson& rf(const emu::UdpLogEntry& e) { return e.json["protocol"]["remotefunction"]; }
    static const UdpJson& input(const emu::UdpLogEntry& e) { return rf(e)["input"]; }

};

struct Setting {
    const char* name;
    std::function<int(const char* barcode, const char* pid, int* minWait, int* maxWait)> call;
    UdpJson input;
};

std::vector<Setting> settings() {
    return {
        {"set_screen_ip",
         [](const char* b, const char* p, int* mn, int* mx) {
             return set_screen_ip(b, p, "198.51.100.77", "255.255.255.0", "198.51.100.1", "198.51.100.53", mn, mx);
         },
         {{"dnsserver", "198.51.100.53"}, {"gateway", "198.51.100.1"}, {"ip", "198.51.100.77"},
          {"ipmode", "static"}, {"subnetmask", "255.255.255.0"}}},
        {"set_screen_wifi_ip",
         [](const char* b, const char* p, int* mn, int* mx) {
             return set_screen_wifi_ip(b, p, "203.0.113.77", "255.255.255.0", "203.0.113.1", "", mn, mx);
         },
         {{"dnsserver", ""}, {"wificonnectmode", "static"}, {"wifigateway", "203.0.113.1"},
          {"wifiipaddress", "203.0.113.77"}, {"wifisubnetmask", "255.255.255.0"}}},
        {"set_screen_auto_ip", [](const char* b, const char* p, int* mn, int* mx) { return set_screen_auto_ip(b, p, mn, mx); },
         {{"dnsserver", ""}, {"gateway", ""}, {"ip", ""}, {"ipmode", "dhcp"}, {"subnetmask", ""}}},
        {"set_screen_auto_wifi_ip",
         [](const char* b, const char* p, int* mn, int* mx) { return set_screen_auto_wifi_ip(b, p, mn, mx); },
         {{"dnsserver", ""}, {"wificonnectmode", "dhcp"}, {"wifigateway", ""}, {"wifiipaddress", ""},
          {"wifisubnetmask", ""}}},
        {"set_screen_mac",
         [](const char* b, const char* p, int* mn, int* mx) { return set_screen_mac(b, p, "02:00:00:00:00:99", mn, mx); },
         {{"mac", "02:00:00:00:00:99"}}},
        {"set_screen_wifi_mac",
         [](const char* b, const char* p, int* mn, int* mx) {
             std::string bc = b, pd = p, mac = "02:00:00:00:00:98";
             return set_screen_wifi_mac(&bc[0], &pd[0], &mac[0], mn, mx);
         },
         {{"wifimac", "02:00:00:00:00:98"}}},
    };
}

TEST_F(Provisioning, AcceptedSettingIsFollowedByTheRestartWithoutSignature) {
    set_udp_stamp("fp-1", "sig-1");
    for (const Setting& s : settings()) {
        SCOPED_TRACE(s.name);
        emulator_->clear_log();
        int minWait = -7, maxWait = -7;
        EXPECT_EQ(0, host([&] { return s.call(barcode().c_str(), upper_pid().c_str(), &minWait, &maxWait); }));
        std::vector<emu::UdpLogEntry> log;
        ASSERT_NO_FATAL_FAILURE(received(2, log));
        ASSERT_EQ(2u, log.size());
        EXPECT_EQ("SetNetworkOption", log[0].function);
        EXPECT_NE(10000, log[0].from_port);
        EXPECT_EQ(s.input, input(log[0]));
        EXPECT_EQ("fp-1", rf(log[0])["fingerprint"]);
        EXPECT_EQ("sig-1", rf(log[0])["signature"]);
        EXPECT_EQ(pid(), log[0].json["protocol"]["targetpid"]);
        EXPECT_EQ(barcode(), log[0].json["protocol"]["targetbarcode"]);
        // The restart: by pid, with the fingerprint but no signature.
        EXPECT_EQ("RestartNetwork", log[1].function);
        EXPECT_EQ(pid(), log[1].json["protocol"]["targetpid"]);
        EXPECT_EQ("fp-1", rf(log[1])["fingerprint"]);
        EXPECT_FALSE(rf(log[1]).contains("signature"));
        EXPECT_EQ((std::vector<std::string>{barcode()}), log[1].answered_by);
        EXPECT_EQ(5, minWait);
        EXPECT_EQ(20, maxWait);
    }
    EXPECT_TRUE(g_sleeps.empty()) << "no pause without a refusal";
}

TEST_F(Provisioning, RefusedAddressFallsBackToTheOlderFormAndReportsTheRefusal) {
    emulator_->script(barcode(), "SetNetworkOption", UdpScript::error(4121, "busy").limit(1));
    int minWait = -7, maxWait = -7;
    EXPECT_EQ(4121, host([&] {
                  return set_screen_ip(barcode().c_str(), pid().c_str(), "198.51.100.77", "255.255.255.0",
                                       "198.51.100.1", "198.51.100.53", &minWait, &maxWait);
              }));
    std::vector<emu::UdpLogEntry> log;
    ASSERT_NO_FATAL_FAILURE(received(3, log));
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ("SetNetworkOption", log[1].function);
    EXPECT_EQ(10000, log[1].from_port) << "the older form";
    // The five keys plus the code of the refusal's reply.
    const std::string refusalCode = input(log[1]).value("verificationcode", "<absent>");
    EXPECT_EQ(6u, input(log[1]).size());
    EXPECT_EQ("vc", refusalCode.substr(0, 2));
    EXPECT_EQ("RestartNetwork", log[2].function);
    EXPECT_EQ(5, minWait);
    EXPECT_EQ(20, maxWait);
    EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(Provisioning, RefusedMacIsSentAgainAfterAPauseThenInTheOlderForm) {
    short_seconds();
    // A silent first attempt, an accepted second.
    emulator_->script(barcode(), "SetNetworkOption", UdpScript::silent().limit(1));
    int minWait = -7, maxWait = -7;
    EXPECT_EQ(256, host([&] { return set_screen_mac(barcode().c_str(), pid().c_str(), "02:00:00:00:00:99", &minWait, &maxWait); }));
    std::vector<emu::UdpLogEntry> log;
    ASSERT_NO_FATAL_FAILURE(received(3, log));
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ((std::vector<long long>{300}), g_sleeps) << "one 300 ms pause between the attempts";
    EXPECT_EQ("SetNetworkOption", log[1].function);
    EXPECT_NE(10000, log[1].from_port);
    EXPECT_EQ((UdpJson{{"mac", "02:00:00:00:00:99"}, {"verificationcode", ""}}), input(log[1]))
        << "no reply came before: an empty code";
    EXPECT_EQ("RestartNetwork", log[2].function);
    EXPECT_EQ(5, minWait);

    // Refused twice: the older form follows the second refusal.
    emulator_->clear_log();
    emulator_->clear_scripts();
    g_sleeps.clear();
    emulator_->script(barcode(), "SetNetworkOption", UdpScript::error(4122, "no").limit(2));
    std::string b = barcode(), p = pid(), mac = "02:00:00:00:00:98";
    EXPECT_EQ(4122, host([&] { return set_screen_wifi_mac(&b[0], &p[0], &mac[0], &minWait, &maxWait); }));
    ASSERT_NO_FATAL_FAILURE(received(4, log));
    ASSERT_EQ(4u, log.size());
    EXPECT_EQ((std::vector<long long>{300}), g_sleeps);
    EXPECT_EQ(10000, log[2].from_port);
    // Each attempt carries the code of the latest refusal's reply.
    const std::string second = input(log[1]).value("verificationcode", "");
    const std::string third = input(log[2]).value("verificationcode", "");
    EXPECT_EQ("vc", second.substr(0, 2));
    EXPECT_EQ("vc", third.substr(0, 2));
    EXPECT_NE(second, third);
    EXPECT_EQ("RestartNetwork", log[3].function);
}

TEST_F(Provisioning, WaitTimesOnlyFromARestartThatAnsweredWithThem) {
    struct Case {
        const char* name;
        UdpScript restart;
        int rc, minWait, maxWait;
    };
    const Case cases[] = {
        {"no maximum", UdpScript::with_output({{"minwaittime", "4"}}), 0, 4, -7},
        {"not numbers", UdpScript::with_output({{"minwaittime", "4s"}, {"maxwaittime", ""}}), 0, -7, -7},
        {"refused restart", UdpScript::error(4123, "later"), 4123, -7, -7},
        {"silent restart", UdpScript::silent(), 0, -7, -7},
    };
    short_seconds();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator_->clear_scripts();
        emulator_->script(barcode(), "RestartNetwork", c.restart);
        int minWait = -7, maxWait = -7;
        EXPECT_EQ(c.rc, host([&] { return set_screen_auto_ip(barcode().c_str(), pid().c_str(), &minWait, &maxWait); }));
        EXPECT_EQ(c.minWait, minWait);
        EXPECT_EQ(c.maxWait, maxWait);
        int rMin = -7, rMax = -7;
        EXPECT_EQ(c.rc, host([&] { return restart_app_udp(barcode().c_str(), pid().c_str(), &rMin, &rMax); }));
        EXPECT_EQ(c.minWait, rMin);
        EXPECT_EQ(c.maxWait, rMax);
    }
}

TEST_F(Provisioning, StampCodeTravelsFromReplyToTheNextCall) {
    set_udp_stamp("fp-2", "sig-2");
    EXPECT_EQ(0, host([&] { return set_screen_shadow_net_ip(barcode().c_str(), pid().c_str(), "198.51.100.200", "255.255.255.0"); }));
    std::vector<emu::UdpLogEntry> log;
    ASSERT_NO_FATAL_FAILURE(received(1, log));
    EXPECT_EQ("setShadowNet", log[0].function);
    EXPECT_EQ((UdpJson{{"ip", "198.51.100.200"}, {"netmask", "255.255.255.0"}}), input(log[0]));
    const std::string first = code;
    EXPECT_EQ("vc", first.substr(0, 2));

    // The next call's request carries it as the signature code.
    EXPECT_EQ(0, host([&] { return set_web_user_id(barcode().c_str(), pid().c_str(), "user-42"); }));
    ASSERT_NO_FATAL_FAILURE(received(2, log));
    EXPECT_EQ((UdpJson{{"clouduserid", "user-42"}}), input(log[1]));
    EXPECT_EQ(first, rf(log[1])["signaturecode"]);
    EXPECT_NE(first, code);

    // restart_app_udp keeps the signature.
    int mn = 0, mx = 0;
    EXPECT_EQ(0, host([&] { return restart_app_udp(barcode().c_str(), pid().c_str(), &mn, &mx); }));
    ASSERT_NO_FATAL_FAILURE(received(3, log));
    EXPECT_EQ("fp-2", rf(log[2])["fingerprint"]);
    EXPECT_EQ("sig-2", rf(log[2])["signature"]);

    // A call that gets no reply leaves the code.
    short_seconds();
    const std::string kept = code;
    emulator_->script("", "setproperty", UdpScript::silent());
    EXPECT_EQ(256, host([&] { return set_web_user_id(barcode().c_str(), pid().c_str(), "user-43"); }));
    EXPECT_EQ(kept, code);

    // get_udp_stamp: without refresh it only copies; with refresh it pings
    // without the stamp and takes the reply's code; silence leaves the code.
    emulator_->clear_log();
    char out[SL_TEXT_CAPACITY];
    EXPECT_EQ(0, host([&] { return get_udp_stamp(barcode().c_str(), pid().c_str(), out, 0); }));
    EXPECT_EQ(kept, out);
    EXPECT_EQ(0u, emulator_->log().size());
    EXPECT_EQ(0, host([&] { return get_udp_stamp(barcode().c_str(), pid().c_str(), out, 1); }));
    ASSERT_NO_FATAL_FAILURE(received(1, log));
    EXPECT_EQ("ping", log[0].function);
    EXPECT_FALSE(rf(log[0]).contains("fingerprint"));
    EXPECT_FALSE(rf(log[0]).contains("signature"));
    EXPECT_EQ(code, out);
    EXPECT_NE(kept, code);
    emulator_->script("", "ping", UdpScript::silent());
    std::strcpy(out, "#");
    const std::string pinged = code;
    EXPECT_EQ(0, host([&] { return get_udp_stamp(barcode().c_str(), pid().c_str(), out, 1); }));
    EXPECT_EQ(pinged, out);
    EXPECT_EQ(pinged, code);
}

// A call that reads no code leaves the stamp's code alone: also when
// another thread's call renewed it while the first one waited. Its
// controller is silent, or answers (late) with a code too long to sign with.
TEST_F(Provisioning, ACallThatReadsNoCodeLeavesARenewalMadeMeanwhile) {
    struct Row {
        const char* what;
        UdpScript script;
        int rc;
    };
    const Row rows[] = {
        {"silent", UdpScript::silent(), 256},
        {"code too long",
         UdpScript::raw_bytes(UdpJson{{"remotefunction",
                                       {{"name", "setproperty"},
                                        {"verificationcode", std::string(65400, 'c')},
                                        {"output", UdpJson::object()}}}}.dump())
             .after(1000ms),
         0},
    };
    set_udp_stamp("fp-3", "sig-3");
    sl::tunables().udp_second_us = 500000;  // a call waits 1.5 s for its reply
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        code = "vc-before";
        emulator_->clear_log();
        emulator_->clear_scripts();
        emulator_->script(barcode(), "setproperty", row.script);
        std::atomic<bool> first_done{false};
        int first_rc = -99;
        std::thread first([&] {
            first_rc = host([&] { return set_web_user_id(barcode().c_str(), pid().c_str(), "user-44"); });
            first_done = true;
        });
        // Once its request is out, the first call holds the stamp it loaded.
        const bool sent = emulator_->wait_log(1, 10s);
        // The other controller answers a ping: its code becomes the stamp's.
        char renewed[SL_TEXT_CAPACITY] = "#";
        const int ping = host([&] {
            return get_udp_stamp(cards_[1].barcode.c_str(), cards_[1].pid.c_str(), renewed, 1);
        });
        const bool meanwhile = !first_done.load();
        first.join();
        ASSERT_TRUE(sent);
        EXPECT_TRUE(meanwhile) << "the renewal came after the call: nothing was shown";
        EXPECT_EQ(0, ping);
        EXPECT_EQ(row.rc, first_rc);
        EXPECT_EQ("vc", std::string(renewed).substr(0, 2));
        EXPECT_TRUE(std::string(renewed) == code) << "the stamp's code holds " << code.size() << " bytes";
    }
}

TEST_F(Provisioning, StampSetAndUsedFromTwoThreadsIsNeverTorn) {
    // Texts longer than a string's in-place buffer: a torn read would also
    // touch memory that a concurrent set frees.
    const std::string fpA(40, 'a'), sigA(40, 'A'), fpB(24, 'b'), sigB(24, 'B');
    auto whole = [&](const std::string& fp, const std::string& sig) {
        return (fp == fpA && sig == sigA) || (fp == fpB && sig == sigB);
    };
    auto well_formed = [](const std::string& c) {
        return c.size() > 2 && c.compare(0, 2, "vc") == 0 &&
               c.find_first_not_of("0123456789", 2) == std::string::npos;
    };
    set_udp_stamp(fpA.c_str(), sigA.c_str());
    std::atomic<bool> done{false};
    int bad_codes = 0;
    // One thread sets the stamp and reads its code; the other loads the
    // stamp into channels and sends requests whose replies renew the code.
    std::thread setter([&] {
        char out[SL_TEXT_CAPACITY];
        for (int i = 0; !done.load(); ++i) {
            if (i % 2 == 0)
                set_udp_stamp(fpB.c_str(), sigB.c_str());
            else
                set_udp_stamp(fpA.c_str(), sigA.c_str());
            get_udp_stamp(barcode().c_str(), pid().c_str(), out, 0);
            if (out[0] != '\0' && !well_formed(out)) ++bad_codes;
        }
    });
    constexpr int kCalls = 40;
    const int torn_loads = host([&] {
        int torn = 0;
        for (int call = 0; call < kCalls; ++call) {
            for (int i = 0; i < 500; ++i) {
                sl::UdpCall load(barcode().c_str(), pid().c_str());
                if (!whole(load.channel().fingerprint, load.channel().signature)) ++torn;
            }
            EXPECT_EQ(0, set_screen_shadow_net_ip(barcode().c_str(), pid().c_str(), "198.51.100.200",
                                                  "255.255.255.0"));
        }
        return torn;
    });
    done = true;
    setter.join();
    EXPECT_EQ(0, torn_loads);
    EXPECT_EQ(0, bad_codes);
    std::vector<emu::UdpLogEntry> log;
    ASSERT_NO_FATAL_FAILURE(received(kCalls, log));
    for (const auto& e : log)
        EXPECT_TRUE(whole(rf(e).value("fingerprint", ""), rf(e).value("signature", ""))) << e.text;
    EXPECT_TRUE(well_formed(code)) << code;
}

TEST_F(Provisioning, LongStampCodeIsCutToTheCapacity) {
    emulator_->script("", "ping", UdpScript::raw_bytes(
        UdpJson{{"remotefunction", {{"name", "ping"}, {"verificationcode", std::string(SL_TEXT_CAPACITY + 40, 'c')},
                                    {"output", UdpJson::object()}}}}.dump()));
    char out[SL_TEXT_CAPACITY + 64];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(0, host([&] { return get_udp_stamp(barcode().c_str(), pid().c_str(), out, 1); }));
    EXPECT_EQ(std::string(SL_TEXT_CAPACITY - 1, 'c'), out);
    EXPECT_EQ('#', out[SL_TEXT_CAPACITY]);
}

// A reply whose code would make every later signed request larger than a
// datagram: the stamp keeps the code it had, and the next request carries
// that one and is answered. A request that cannot leave fails at once.
TEST_F(Provisioning, ACodeTooLongToSignWithIsNotTaken) {
    set_udp_stamp("fp-1", "sig-1");
    code = "vc-before";
    const auto huge_reply = [](const char* name) {
        return UdpScript::raw_bytes(UdpJson{{"remotefunction",
                                             {{"name", name},
                                              {"verificationcode", std::string(65400, 'c')},
                                              {"output", UdpJson::object()}}}}.dump())
            .limit(1);
    };
    auto shadow = [&] {
        return host([&] {
            return set_screen_shadow_net_ip(barcode().c_str(), pid().c_str(), "198.51.100.90",
                                            "255.255.255.0");
        });
    };
    short_seconds();
    emulator_->script("", "setShadowNet", huge_reply("setShadowNet"));
    EXPECT_EQ(0, shadow());
    EXPECT_TRUE(code == "vc-before") << "the stamp's code holds " << code.size() << " bytes";

    emulator_->clear_log();
    EXPECT_EQ(0, shadow());
    std::vector<emu::UdpLogEntry> log;
    ASSERT_NO_FATAL_FAILURE(received(1, log));
    EXPECT_EQ("vc-before", rf(log[0]).value("signaturecode", ""));
    EXPECT_EQ("vc", code.substr(0, 2));  // the ordinary reply's code is taken

    // The ping's code alike: the stamp and the buffer keep the code before.
    const std::string before = code;
    emulator_->script("", "ping", huge_reply("ping"));
    char out[SL_TEXT_CAPACITY] = "#";
    EXPECT_EQ(0, host([&] { return get_udp_stamp(barcode().c_str(), pid().c_str(), out, 1); }));
    EXPECT_TRUE(code == before) << "the stamp's code holds " << code.size() << " bytes";
    EXPECT_EQ(before, out);

    // A stamp that no datagram can carry: the request goes nowhere, and the
    // call says so at once (-1) instead of waiting for an answer (256).
    set_udp_stamp("fp-1", std::string(70000, 's').c_str());
    emulator_->clear_log();
    EXPECT_EQ(-1, shadow());
    EXPECT_EQ(0u, emulator_->log().size());
    EXPECT_TRUE(code == before) << "the stamp's code holds " << code.size() << " bytes";
}

TEST_F(Provisioning, RequestsThatNameNoControllerAreNotSent) {
    int mn = -7, mx = -7;
    char out[SL_TEXT_CAPACITY] = "#";
    code = "kept";
    EXPECT_EQ(-1, host([&] { return set_screen_ip("", "", "198.51.100.77", "255.255.255.0", "", "", &mn, &mx); }));
    EXPECT_EQ(-1, host([&] { return set_screen_mac("", "", "02:00:00:00:00:99", &mn, &mx); }));
    EXPECT_EQ(-1, host([&] { return set_screen_server("", "", "198.51.100.9", 80, 1); }));
    // Short requests name their controller by pid alone.
    EXPECT_EQ(-1, host([&] { return restart_app_udp(barcode().c_str(), "", &mn, &mx); }));
    EXPECT_EQ(-1, host([&] { return disconnect_wifi(barcode().c_str(), ""); }));
    EXPECT_EQ(-1, host([&] { return get_udp_stamp(barcode().c_str(), "", out, 1); }));
    // connect_wifi writes 0 into both waits on every failure, this one too.
    int wifiMin = -7, wifiMax = -7;
    EXPECT_EQ(-1, host([&] { return connect_wifi("", "", "lobby", "psk-1", &wifiMin, &wifiMax); }));
    EXPECT_EQ(0, wifiMin);
    EXPECT_EQ(0, wifiMax);
    EXPECT_EQ(0u, emulator_->log().size());
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(-7, mn);
    EXPECT_STREQ("#", out);
    EXPECT_EQ("kept", code);
}

// ---- Server modes ------------------------------------------------------------

TEST_F(Provisioning, ServerAddressRecordFollowsTheMode) {
    struct Case {
        int mode;
        unsigned short port;
        UdpJson input;
    };
    const Case cases[] = {
        {1, 8080, {{"serverip", "198.51.100.9"}, {"serverport", "8080"}}},
        {4, 65535, {{"serverip", "198.51.100.9"}, {"serverport", "65535"}}},
        {2, 0, {{"cloudip", "198.51.100.9"}, {"cloudport", "0"}}},
        {5, 443, {{"cloudip", "198.51.100.9"}, {"cloudport", "443"}}},
        {3, 1080, {{"vnkproxyhost", "198.51.100.9"}, {"vnkproxyport", "1080"}}},
    };
    for (const Case& c : cases) {
        emulator_->clear_log();
        EXPECT_EQ(0, host([&] { return set_screen_server(barcode().c_str(), pid().c_str(), "198.51.100.9", c.port, c.mode); }));
        std::vector<emu::UdpLogEntry> log;
        ASSERT_NO_FATAL_FAILURE(received(1, log));
        EXPECT_EQ("setproperty", log[0].function) << c.mode;
        EXPECT_EQ(c.input, input(log[0])) << c.mode;
    }
    // Mode 0 and modes outside 0 to 5 send nothing; the code stays.
    emulator_->clear_log();
    code = "kept";
    EXPECT_EQ(0, host([&] { return set_screen_server(barcode().c_str(), pid().c_str(), "198.51.100.9", 80, 0); }));
    EXPECT_EQ(-1, host([&] { return set_screen_server(barcode().c_str(), pid().c_str(), "198.51.100.9", 80, 6); }));
    EXPECT_EQ(-1, host([&] { return set_screen_server(barcode().c_str(), pid().c_str(), "198.51.100.9", 80, -1); }));
    EXPECT_EQ(0u, emulator_->log().size());
    EXPECT_EQ("kept", code);

    // Switching the mode goes as the channel builds it.
    EXPECT_EQ(0, host([&] { return enable_screen_server(barcode().c_str(), pid().c_str(), 2); }));
    std::vector<emu::UdpLogEntry> log;
    ASSERT_NO_FATAL_FAILURE(received(1, log));
    EXPECT_EQ("EnableServerMode", log[0].function);
    EXPECT_EQ((UdpJson{{"ServerMode", "cloud"}}), input(log[0]));
}

TEST_F(Provisioning, RefusedInstallAddressIsSentOnceMoreAndTheRefusalReported) {
    emulator_->script(barcode(), "setproperty", UdpScript::error(4124, "not now").limit(1));
    EXPECT_EQ(4124, host([&] { return set_screen_install_address(barcode().c_str(), pid().c_str(), "Hall 3, gate ü"); }));
    std::vector<emu::UdpLogEntry> log;
    ASSERT_NO_FATAL_FAILURE(received(2, log));
    ASSERT_EQ(2u, log.size());
    for (const auto& e : log) EXPECT_EQ((UdpJson{{"controllername", "Hall 3, gate ü"}}), input(e));
    emulator_->clear_log();
    EXPECT_EQ(0, host([&] { return set_screen_install_address(barcode().c_str(), pid().c_str(), "Hall 4"); }));
    ASSERT_NO_FATAL_FAILURE(received(1, log));
    EXPECT_EQ(1u, log.size());
}

// ---- Wi-Fi -------------------------------------------------------------------

TEST_F(Provisioning, NetworkListText) {
    char out[SL_SSID_LIST_CAPACITY];
    EXPECT_EQ(0, host([&] { return get_ssid_list(barcode().c_str(), pid().c_str(), out); }));
    EXPECT_STREQ("signal:-41,ssid:lobby,;signal:-67,ssid:office,;", out);

    emulator_->script("", "getssidlist", UdpScript::with_output(
        {{"items", UdpJson::array({{{"ssid", "a"}, {"Band", "5G"}}, {{"ssid", "b"}}, UdpJson::object()})}}));
    EXPECT_EQ(0, host([&] { return get_ssid_list(barcode().c_str(), pid().c_str(), out); }));
    EXPECT_STREQ("band:5G,ssid:a,;ssid:b,;;", out) << "names as the reply parser lower-cases them";

    emulator_->script("", "getssidlist", UdpScript::with_output({{"items", UdpJson::array()}}));
    EXPECT_EQ(0, host([&] { return get_ssid_list(barcode().c_str(), pid().c_str(), out); }));
    EXPECT_STREQ("", out);

    // A refusal writes nothing; a list longer than the capacity is cut.
    std::strcpy(out, "#");
    emulator_->script("", "getssidlist", UdpScript::error(4125, "radio off").limit(1));
    EXPECT_EQ(4125, host([&] { return get_ssid_list(barcode().c_str(), pid().c_str(), out); }));
    EXPECT_STREQ("#", out);
    UdpJson many = UdpJson::array();
    for (int i = 0; i < 200; ++i) many.push_back({{"ssid", "network-" + std::to_string(i)}, {"signal", "-50"}});
    emulator_->script("", "getssidlist", UdpScript::with_output({{"items", many}}));
    std::vector<char> big(SL_SSID_LIST_CAPACITY + 16, '#');
    EXPECT_EQ(0, host([&] { return get_ssid_list(barcode().c_str(), pid().c_str(), big.data()); }));
    EXPECT_EQ(static_cast<size_t>(SL_SSID_LIST_CAPACITY - 1), std::strlen(big.data()));
    EXPECT_EQ('#', big[SL_SSID_LIST_CAPACITY]);
}

TEST_F(Provisioning, AccessPointConnectDisconnectAndStatus) {
    EXPECT_EQ(0, host([&] { return set_ap_property(barcode().c_str(), pid().c_str(), "lobby-ap", "s3cret", "192.168.43.1"); }));
    std::vector<emu::UdpLogEntry> log;
    ASSERT_NO_FATAL_FAILURE(received(1, log));
    EXPECT_EQ("setapproperty", log[0].function);
    EXPECT_EQ((UdpJson{{"apipaddress", "192.168.43.1"}, {"password", "s3cret"}, {"ssid", "lobby-ap"}}), input(log[0]));

    int minWait = -7, maxWait = -7;
    EXPECT_EQ(0, host([&] { return connect_wifi(barcode().c_str(), pid().c_str(), "lobby", "psk-1", &minWait, &maxWait); }));
    ASSERT_NO_FATAL_FAILURE(received(2, log));
    EXPECT_EQ((UdpJson{{"psk", "psk-1"}, {"ssid", "lobby"}}), input(log[1]));
    EXPECT_EQ(3, minWait);
    EXPECT_EQ(15, maxWait);
    emulator_->script("", "wificonnect", UdpScript::with_output({{"maxwaittime", "9"}}).limit(1));
    minWait = -7;
    EXPECT_EQ(0, host([&] { return connect_wifi(barcode().c_str(), pid().c_str(), "lobby", "psk-1", &minWait, &maxWait); }));
    EXPECT_EQ(-7, minWait);
    EXPECT_EQ(9, maxWait);

    EXPECT_EQ(0, host([&] { return disconnect_wifi(barcode().c_str(), pid().c_str()); }));
    char status[SL_TEXT_CAPACITY];
    EXPECT_EQ(0, host([&] { return query_wifi_status(barcode().c_str(), pid().c_str(), status); }));
    EXPECT_STREQ("connected", status);

    // A silent controller: 256; both waits 0, the status "".
    short_seconds();
    emulator_->script("", "", UdpScript::silent());
    minWait = maxWait = -7;
    EXPECT_EQ(256, host([&] { return connect_wifi(barcode().c_str(), pid().c_str(), "lobby", "x", &minWait, &maxWait); }));
    EXPECT_EQ(0, minWait);
    EXPECT_EQ(0, maxWait);
    std::strcpy(status, "#");
    EXPECT_EQ(256, host([&] { return query_wifi_status(barcode().c_str(), pid().c_str(), status); }));
    EXPECT_STREQ("", status);
}

// ---- A host of several links -------------------------------------------------

// Three links. One controller's identity (barcode and pid) answers on the
// first and on the third, from two addresses: each call that names it, by
// barcode, by pid or by both, is refused before anything but the search
// reaches either, with a log line naming the two. Another controller
// answers on the second link alone, which holds a second network (each
// sends the search's copy): a call that names it goes out there alone,
// once, and its restart is addressed by the pid that one search found.
// The functions of the controllers' log, in order.
std::vector<std::string> functions_of(const std::vector<emu::UdpLogEntry>& log) {
    std::vector<std::string> f;
    for (const auto& e : log) f.push_back(e.function);
    return f;
}

// A search's records, each as its barcode, local address and interface
// ("SL000100 on 198.51.100.1 slhost").
std::multiset<std::string> search_records(sltest::TestNetwork& net) {
    std::multiset<std::string> records;
    EXPECT_EQ(0, net.in_host([&] {
        ControllerData out[8];
        int count = 0;
        const int rc = search_card(out, &count);
        for (int i = 0; i < count; ++i)
            records.insert(std::string(out[i].barcode) + " on " + out[i].local_ip + " " + out[i].local_net);
        return rc;
    }));
    return records;
}

// A search's records, in the one-call or the split form.
std::vector<ControllerData> searched(sltest::TestNetwork& net, bool split) {
    return net.in_host([&] {
        std::vector<ControllerData> out(16);
        int count = 0;
        int rc = -1;
        if (split) {
            void* radio = create_radio();
            rc = search_cardSend(radio);
            if (rc == 0) rc = search_cardRecv(radio, out.data(), &count);
            destroy_radio(radio);
        } else {
            rc = search_card(out.data(), &count);
        }
        EXPECT_EQ(0, rc);
        out.resize(rc == 0 ? static_cast<std::size_t>(count) : 0);
        return out;
    });
}

class ProvisioningLinks : public ::testing::Test {
protected:
    void SetUp() override { saved_ = sl::tunables(); }
    void TearDown() override { sl::tunables() = saved_; }
    sl::Tunables saved_;
};

TEST_F(ProvisioningLinks, AnIdentityOnTwoLinksIsRefusedAndOneOnOneLinkIsReachedThereAlone) {
    SLTEST_NETWORK(net, sltest::three_links());
    std::string why;
    ASSERT_TRUE(net->ip_host({"addr", "add", "10.1.1.1/24", "dev", "slhost2"}, &why)) << why;
    sl::tunables().udp_round_us = 30000;  // each call's search: 0.9 s
    emu::UdpCard twin = sltest::make_card(0);
    twin.address = sltest::kLinks[0].card;
    emu::UdpCard twin2 = twin;
    twin2.address = sltest::kLinks[2].card;
    emu::UdpCard single = sltest::make_card(1);
    single.address = sltest::kLinks[1].card;
    std::vector<std::unique_ptr<emu::UdpController>> controllers;
    for (const emu::UdpCard& card : {twin, single, twin2}) {
        controllers.push_back(std::make_unique<emu::UdpController>(std::vector<emu::UdpCard>{card}));
        const int l = static_cast<int>(controllers.size()) - 1;
        sltest::behind(*net, l, [&] { controllers.back()->start(); });
    }

    struct Call {
        const char* what;
        std::function<int()> call;
    };
    const auto upper = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    int mn = -7, mx = -7;
    const Call calls[] = {
        {"barcode and pid",
         [&] { return set_screen_ip(twin.barcode.c_str(), twin.pid.c_str(), "198.51.100.77", "255.255.255.0",
                                    "198.51.100.1", "", &mn, &mx); }},
        {"barcode alone",
         [&] { return set_static_ip(twin.barcode.c_str(), "198.51.100.77", "255.255.255.0", "198.51.100.1"); }},
        // As a search reports it: upper case.
        {"pid alone", [&] { return restart_app_udp("", upper(twin.pid).c_str(), &mn, &mx); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        for (auto& controller : controllers) controller->clear_log();
        sltest::capture_log();
        const int rc = net->in_host(c.call);
        const std::string logged = sltest::captured_log();
        EXPECT_EQ(-1, rc);
        EXPECT_NE(std::string::npos,
                  logged.find("answers as 2 controllers (192.0.2.10 mac \"" + twin.properties["mac"].get<std::string>() +
                              "\" on slhost3, 198.51.100.10 mac \"" + twin.properties["mac"].get<std::string>() +
                              "\" on slhost): nothing sent"))
            << logged;
        // The controllers saw the search (the second link's, a copy per
        // network), and nothing after it.
        for (int l : {0, 1, 2}) {
            const std::vector<std::string> searched(l == 1 ? 2 : 1, "SearchController");
            EXPECT_EQ(searched,
                      functions_of(sltest::settled_log(*net, sltest::kLinks[l].host,
                                                       *controllers[static_cast<std::size_t>(l)])))
                << "link " << l;
        }
    }
    EXPECT_EQ(-7, mn);

    for (auto& controller : controllers) controller->clear_log();
    EXPECT_EQ(0, net->in_host([&] {
        return set_static_ip(single.barcode.c_str(), "203.0.113.77", "255.255.255.0", "203.0.113.1");
    }));
    const auto reached = sltest::settled_log(*net, sltest::kLinks[1].host, *controllers[1]);
    ASSERT_EQ((std::vector<std::string>{"SearchController", "SearchController", "SetNetworkOption", "RestartNetwork"}),
              functions_of(reached));
    EXPECT_EQ(single.pid, reached[3].json["protocol"]["targetpid"]);
    for (int l : {0, 2})
        EXPECT_EQ((std::vector<std::string>{"SearchController"}),
                  functions_of(sltest::settled_log(*net, sltest::kLinks[l].host,
                                                   *controllers[static_cast<std::size_t>(l)])))
            << "link " << l;
}

// One identity on two links that answers the search too late for it (a
// controller slow to answer): the search saw no controller of that name, so
// which link it is on, and whether it is on two, is unknown. Every call
// that names it is refused before anything is sent, with a log line.
TEST_F(ProvisioningLinks, ATargetTheSearchDidNotSeeIsRefusedBeforeAnythingIsSent) {
    using sltest::kLinks;
    SLTEST_NETWORK(net, sltest::three_links());
    sl::tunables().udp_round_us = 20000;  // each call's search: 0.6 s
    emu::UdpCard twin = sltest::make_card(0);
    twin.address = kLinks[0].card;
    emu::UdpCard twin2 = twin;
    twin2.address = kLinks[2].card;
    std::unique_ptr<emu::UdpController> controllers[] = {
        std::make_unique<emu::UdpController>(std::vector<emu::UdpCard>{twin}),
        std::make_unique<emu::UdpController>(std::vector<emu::UdpCard>{twin2})};
    const int link_of[] = {0, 2};
    for (int i : {0, 1}) {
        controllers[i]->script("", "SearchController", UdpScript::delayed(1200ms));
        sltest::behind(*net, link_of[i], [&] { controllers[i]->start(); });
    }
    int mn = -7, mx = -7;
    struct Call {
        const char* what;
        std::function<int()> call;
    };
    const Call calls[] = {
        {"set_screen_server",
         [&] { return set_screen_server(twin.barcode.c_str(), twin.pid.c_str(), "203.0.113.50", 9000, 1); }},
        {"set_web_user_id", [&] { return set_web_user_id(twin.barcode.c_str(), twin.pid.c_str(), "user-7"); }},
        {"restart_app_udp", [&] { return restart_app_udp(twin.barcode.c_str(), twin.pid.c_str(), &mn, &mx); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        std::size_t before[2];
        for (int i : {0, 1}) {
            controllers[i]->clear_log();
            before[i] = controllers[i]->replies_sent();
        }
        sltest::capture_log();
        const int rc = net->in_host(c.call);
        const std::string logged = sltest::captured_log();
        EXPECT_EQ(-1, rc);
        EXPECT_NE(std::string::npos,
                  logged.find(std::string(c.what) + ": barcode \"" + twin.barcode + "\", pid \"" + twin.pid +
                              "\" did not answer the search on any of 3 links: nothing sent"))
            << logged;
        for (int i : {0, 1}) {
            // Its late answer has gone (to no one) before the next call's
            // search, and nothing but the search reached it.
            EXPECT_TRUE(sltest::replied(*controllers[i], before[i] + 1));
            EXPECT_EQ((std::vector<std::string>{"SearchController"}),
                      functions_of(sltest::settled_log(*net, kLinks[link_of[i]].host, *controllers[i])))
                << "link " << link_of[i];
        }
    }
    EXPECT_EQ(-7, mn);
}

// Two of the host's links on one LAN, as two interfaces there are often set
// (arp_ignore=1: each answers for its own address only). The controller
// hears the search on both and answers each copy from its one address: one
// controller, which the search lists once per link and a call reaches once,
// on one link.
TEST_F(ProvisioningLinks, AControllerOnTwoLinksOfOneLanIsOneTarget) {
    emu::UdpCard card = sltest::make_card(0);
    sltest::TestNetwork::Options options;
    options.host_addresses = {"198.51.100.1/24"};
    options.card_addresses = {card.address + "/24"};
    options.second_host_addresses = {"198.51.100.2/24"};
    options.second_link_same_lan = true;
    SLTEST_NETWORK(net, options);
    auto emulator = sltest::start_cards(*net, {card});

    EXPECT_EQ((std::multiset<std::string>{card.barcode + " on 198.51.100.1 slhost",
                                          card.barcode + " on 198.51.100.2 slhost2"}),
              search_records(*net));

    emulator->clear_log();
    int mn = -7, mx = -7;
    EXPECT_EQ(0, net->in_host([&] { return set_screen_auto_ip(card.barcode.c_str(), card.pid.c_str(), &mn, &mx); }));
    EXPECT_EQ(5, mn);
    EXPECT_EQ(20, mx);
    // The search's copy of each link, then the setting and the restart once.
    EXPECT_EQ((std::vector<std::string>{"SearchController", "SearchController", "SetNetworkOption", "RestartNetwork"}),
              functions_of(sltest::settled_log(*net, "198.51.100.1", *emulator)));
}

// The host's own controller answering from `from`, beside `other` on the
// first link of a network of two links.
void the_hosts_own_controller(sltest::TestNetwork& net, const emu::UdpCard& other, const char* from) {
    using sltest::kLinks;
    emu::UdpCard self = sltest::make_card(5);
    self.address = from;
    self.properties["ip"] = kLinks[0].host;
    emu::UdpController own({self});
    net.in_host([&] { own.start(); });

    const auto found = [&](bool split) {
        std::multiset<std::string> barcodes;
        EXPECT_EQ(0, net.in_host([&] {
            ControllerData out[8];
            int count = 0;
            int rc = -1;
            if (split) {
                void* radio = create_radio();
                rc = search_cardSend(radio);
                if (rc == 0) rc = search_cardRecv(radio, out, &count);
                destroy_radio(radio);
            } else {
                rc = search_card(out, &count);
            }
            for (int i = 0; i < count; ++i) barcodes.insert(out[i].barcode);
            return rc;
        }));
        return barcodes;
    };
    const std::multiset<std::string> expected = {self.barcode, other.barcode};
    EXPECT_EQ(expected, found(false));
    EXPECT_EQ(expected, found(true));

    own.clear_log();
    EXPECT_EQ(0, net.in_host([&] { return set_web_user_id(self.barcode.c_str(), self.pid.c_str(), "user-8"); }));
    EXPECT_EQ((std::vector<std::string>{"SearchController", "SearchController", "setproperty"}),
              functions_of(sltest::settled_log(net, kLinks[0].host, own)));
}

// A controller on the host itself, bound to the wildcard address as a
// controller's software runs there: it hears the copy of each link and
// answers each from the address that copy went to; or bound to 127.0.0.1,
// and answering each from there. It is one record in a search (one-call
// and split), and one target, reached once.
TEST_F(ProvisioningLinks, TheHostsOwnControllerIsOneRecordAndOneTarget) {
    using sltest::kLinks;
    emu::UdpCard other = sltest::make_card(0);
    sltest::TestNetwork::Options options = sltest::rig_options({other});
    options.second_host_addresses = {std::string(kLinks[1].host) + "/24"};
    SLTEST_NETWORK(net, options);
    auto emulator = sltest::start_cards(*net, {other});
    sl::tunables().udp_round_us = 20000;  // each search: 0.6 s
    for (const char* from : {"0.0.0.0", "127.0.0.1"}) {
        SCOPED_TRACE(from);
        the_hosts_own_controller(*net, other, from);
    }
}

// Two links, each a segment of its own: the library's addresses on them,
// and each segment's controllers (started on it, each its own emulator).
struct TwoSegments {
    std::unique_ptr<sltest::TestNetwork> net;
    std::vector<std::unique_ptr<emu::UdpController>> controllers[2];
};

sltest::TestNetwork::Options two_segments(const std::string& host0, const std::string& host1,
                                          const std::vector<emu::UdpCard> (&cards)[2]) {
    sltest::TestNetwork::Options options;
    options.host_addresses = {host0 + "/24"};
    options.second_host_addresses = {host1 + "/24"};
    options.card_addresses.clear();
    for (int l : {0, 1})
        for (const emu::UdpCard& c : cards[l])
            (l == 0 ? options.card_addresses : options.second_card_addresses).push_back(c.address + "/24");
    return options;
}

void start_segments(TwoSegments& t, const std::vector<emu::UdpCard> (&cards)[2]) {
    for (int l : {0, 1})
        for (const emu::UdpCard& c : cards[l]) {
            t.controllers[l].push_back(std::make_unique<emu::UdpController>(std::vector<emu::UdpCard>{c}));
            sltest::behind(*t.net, l, [&] { t.controllers[l].back()->start(); });
        }
}

// Two factory-fresh controllers of one identity (barcode and pid) and one
// address, each behind its own link of the host: only their MAC addresses
// tell them apart, and they are two controllers. Every call that names
// them is refused before anything but its search reaches either, with a
// log line naming both. Beside them, a controller without a pid on each
// link: a call that names one by its barcode alone reaches it alone (an
// empty pid names no one).
TEST_F(ProvisioningLinks, TwinsOfOneIdentityAndAddressOnTwoLinksAreTwoControllers) {
    sl::tunables().udp_round_us = 20000;  // each call's search: 0.6 s
    std::vector<emu::UdpCard> cards[2];
    for (int l : {0, 1}) {
        emu::UdpCard twin = sltest::make_card(0);
        twin.properties["mac"] = "02:00:00:00:0" + std::to_string(l) + ":10";
        emu::UdpCard nameless = sltest::make_card(1 + l);
        nameless.address = "198.51.100.11";
        nameless.pid = "";
        cards[l] = {twin, nameless};
    }
    TwoSegments t;
    SLTEST_NETWORK(net, two_segments("198.51.100.1", "198.51.100.2", cards));
    t.net = std::move(net);
    start_segments(t, cards);
    const emu::UdpCard& twin = cards[0][0];

    int mn = -7, mx = -7;
    struct Call {
        const char* what;
        std::function<int()> call;
    };
    const Call calls[] = {
        {"set_web_user_id", [&] { return set_web_user_id(twin.barcode.c_str(), twin.pid.c_str(), "user-9"); }},
        {"restart_app_udp", [&] { return restart_app_udp("", twin.pid.c_str(), &mn, &mx); }},
        {"set_screen_auto_ip", [&] { return set_screen_auto_ip(twin.barcode.c_str(), "", &mn, &mx); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        for (auto& segment : t.controllers)
            for (auto& controller : segment) controller->clear_log();
        sltest::capture_log();
        EXPECT_EQ(-1, t.net->in_host(c.call));
        const std::string logged = sltest::captured_log();
        EXPECT_NE(std::string::npos,
                  logged.find(" answers as 2 controllers (198.51.100.10 mac \"02:00:00:00:00:10\" on slhost, "
                              "198.51.100.10 mac \"02:00:00:00:01:10\" on slhost2): nothing sent"))
            << logged;
        for (int l : {0, 1})
            EXPECT_EQ((std::vector<std::string>{"SearchController"}),
                      functions_of(sltest::settled_log(*t.net, l == 0 ? "198.51.100.1" : "198.51.100.2",
                                                       *t.controllers[l][0])))
                << "link " << l;
    }
    EXPECT_EQ(-7, mn);

    const emu::UdpCard& nameless = cards[1][1];
    for (auto& segment : t.controllers)
        for (auto& controller : segment) controller->clear_log();
    EXPECT_EQ(0, t.net->in_host([&] { return set_web_user_id(nameless.barcode.c_str(), "", "user-10"); }));
    EXPECT_EQ((std::vector<std::string>{"SearchController", "setproperty"}),
              functions_of(sltest::settled_log(*t.net, "198.51.100.2", *t.controllers[1][1])));
    EXPECT_EQ((std::vector<std::string>{"SearchController"}),
              functions_of(sltest::settled_log(*t.net, "198.51.100.1", *t.controllers[0][1])));
}

// One local address on two links (each a segment of its own, as an
// installer's host with one address on each port): each reply is labelled
// with the link it came in on, whichever of the two sockets bound to that
// address the system handed it to, and a call to the controller behind the
// second link goes out there, from that address, and is answered.
TEST_F(ProvisioningLinks, OneLocalAddressOnTwoLinksLabelsEachReplyByItsLink) {
    sl::tunables().udp_round_us = 20000;  // each search: 0.6 s
    std::vector<emu::UdpCard> cards[2] = {{sltest::make_card(0)}, {sltest::make_card(1)}};
    cards[1][0].address = "198.51.100.10";
    TwoSegments t;
    SLTEST_NETWORK(net, two_segments("198.51.100.1", "198.51.100.1", cards));
    t.net = std::move(net);
    start_segments(t, cards);

    EXPECT_EQ((std::multiset<std::string>{cards[0][0].barcode + " on 198.51.100.1 slhost",
                                          cards[1][0].barcode + " on 198.51.100.1 slhost2"}),
              search_records(*t.net));

    for (int l : {0, 1}) t.controllers[l][0]->clear_log();
    EXPECT_EQ(0, t.net->in_host([&] {
        return set_web_user_id(cards[1][0].barcode.c_str(), cards[1][0].pid.c_str(), "user-11");
    }));
    EXPECT_EQ((std::vector<std::string>{"SearchController", "setproperty"}),
              functions_of(sltest::settled_log(*t.net, "198.51.100.1", *t.controllers[1][0], "slhost2")));
    EXPECT_EQ((std::vector<std::string>{"SearchController"}),
              functions_of(sltest::settled_log(*t.net, "198.51.100.1", *t.controllers[0][0], "slhost")));
}

// An interface that holds an address but is down, or has no carrier, beside
// the one link that is up: the host has one link, so a call searches
// nothing first and goes out at once, also to a controller that answers
// searches too late for them.
TEST_F(ProvisioningLinks, AnInterfaceDownOrWithoutCarrierIsNoLink) {
    emu::UdpCard card = sltest::make_card(0);
    sltest::TestNetwork::Options options = sltest::rig_options({card});
    options.second_host_addresses = {"203.0.113.1/24"};
    options.second_card_addresses = {"203.0.113.10/24"};
    SLTEST_NETWORK(net, options);
    auto emulator = sltest::start_cards(*net, {card});
    emulator->script("", "SearchController", UdpScript::delayed(3000ms));
    sl::tunables().udp_round_us = 20000;  // a search would take 0.6 s
    struct Row {
        const char* what;
        std::vector<std::vector<std::string>> host, far;  // `ip` steps on each side of the second link
    };
    const Row rows[] = {
        {"down", {{"link", "set", "slhost2", "down"}}, {}},
        {"no carrier", {{"link", "set", "slhost2", "up"}}, {{"link", "set", "slcard2", "down"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const auto& step : row.host) ASSERT_TRUE(net->ip_host(step));
        for (const auto& step : row.far) {
            std::vector<std::string> argv = {"ip", "-n", net->second_card_namespace()};
            argv.insert(argv.end(), step.begin(), step.end());
            ASSERT_EQ(0, sltest::run_tool(argv));
        }
        // The kernel takes the carrier away a moment after the far end goes
        // down: the call begins once the host sees the second link as no
        // link.
        std::string why;
        ASSERT_TRUE(net->in_host([&] { return sltest::wait_running({"slhost2"}, 30s, &why, false); })) << why;
        emulator->clear_log();
        EXPECT_EQ(0, net->in_host([&] { return set_web_user_id(card.barcode.c_str(), card.pid.c_str(), "u"); }));
        EXPECT_EQ((std::vector<std::string>{"setproperty"}),
                  functions_of(sltest::settled_log(*net, "198.51.100.1", *emulator)));
    }
}

// Networks of one link where one holds the other, with controllers that
// hear only their own network (as ones without a route beyond it): a /31
// inside a /28 (the host at 203.0.113.17/28 and .20/31; a controller at
// .21/31, and one at .18/28, which hears both copies and gives no MAC
// address: its two answers come from one address), and a /26 over a
// /28 (the host at .17/28 and .40/26; controllers at .18/28 and .19/28,
// which hear only the /28's copy, and one at .50/26, which hears both).
// Each network sends its own copy: every controller is found, one record
// each in either form of the search, and a call to one is acted on once,
// sent from an address of a network it hears.
TEST_F(ProvisioningLinks, EveryNetworkOfALinkReachesItsControllersOnceEach) {
    struct Card {
        const char* address;
        int prefix;
        std::set<std::string> hears;  // the host's addresses in its network
        bool mac = true;              // gives its MAC address
    };
    struct Row {
        const char* what;
        std::vector<std::string> host;
        std::vector<Card> cards;
    };
    const Row rows[] = {
        {"a /31 inside a /28",
         {"203.0.113.17/28", "203.0.113.20/31"},
         {{"203.0.113.21", 31, {"203.0.113.20"}}, {"203.0.113.18", 28, {"203.0.113.17", "203.0.113.20"}, false}}},
        {"a /26 over a /28",
         {"203.0.113.17/28", "203.0.113.40/26"},
         {{"203.0.113.18", 28, {"203.0.113.17"}},
          {"203.0.113.19", 28, {"203.0.113.17"}},
          {"203.0.113.50", 26, {"203.0.113.17", "203.0.113.40"}}}},
    };
    sl::tunables().udp_round_us = 20000;  // each search: 0.6 s
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<emu::UdpCard> cards;
        sltest::TestNetwork::Options options;
        options.host_addresses = row.host;
        for (const Card& c : row.cards) {
            emu::UdpCard card = sltest::make_card(static_cast<int>(cards.size()));
            card.address = c.address;
            card.prefix = c.prefix;
            card.own_network_only = true;
            if (!c.mac) card.properties["mac"] = "";
            options.card_addresses.push_back(card.address + "/" + std::to_string(c.prefix));
            cards.push_back(card);
        }
        SLTEST_NETWORK(net, options);
        auto emulator = sltest::start_cards(*net, cards);

        for (bool split : {false, true}) {
            SCOPED_TRACE(split ? "split search" : "one-call search");
            std::multiset<std::string> found;
            for (const ControllerData& d : searched(*net, split)) {
                const auto card = std::find_if(cards.begin(), cards.end(),
                                               [&](const emu::UdpCard& c) { return c.barcode == d.barcode; });
                const bool heard = card != cards.end() &&
                                   row.cards[static_cast<std::size_t>(card - cards.begin())].hears.count(d.local_ip);
                found.insert(std::string(d.barcode) + (heard ? "" : " on " + std::string(d.local_ip)));
            }
            std::multiset<std::string> expected;
            for (const emu::UdpCard& c : cards) expected.insert(c.barcode);
            EXPECT_EQ(expected, found);
        }

        for (std::size_t i = 0; i < cards.size(); ++i) {
            SCOPED_TRACE(cards[i].address);
            emulator->clear_log();
            EXPECT_EQ(0, net->in_host([&] {
                return set_web_user_id(cards[i].barcode.c_str(), cards[i].pid.c_str(), "user-12");
            }));
            std::set<std::string> from;
            for (const auto& e : sltest::settled_log(*net, "203.0.113.17", *emulator))
                if (e.function == "setproperty") from.insert(e.from_ip);
            EXPECT_EQ(1u, emulator->acted_on(cards[i].barcode, "setproperty"));
            ASSERT_EQ(1u, from.size()) << "one copy of the command";
            EXPECT_EQ(1u, row.cards[i].hears.count(*from.begin())) << *from.begin();
        }
    }
}

// A controller with a shadow address (set_screen_shadow_net_ip gave it one
// in a second network), on a host holding an address in both networks of
// its link: it hears both copies of a request and answers each from its
// address in that copy's network, yet it is one device: one record in
// either form of the search, one target, and each command of a call is
// acted on once. On a host of one link, and on one of two. A controller
// that gives no MAC address is told apart by its address alone: two
// records, and a call to it is refused before anything is sent.
TEST_F(ProvisioningLinks, AControllerWithAShadowAddressIsOneDeviceActingOnce) {
    sl::tunables().udp_round_us = 20000;  // each search: 0.6 s
    struct Row {
        const char* what;
        bool second_link;
        bool mac;
    };
    for (const Row& row : {Row{"one link", false, true}, Row{"two links", true, true},
                           Row{"no MAC address", false, false}}) {
        SCOPED_TRACE(row.what);
        emu::UdpCard card = sltest::make_card(0);  // 198.51.100.10
        card.shadow_addresses = {"203.0.113.10/24"};
        if (!row.mac) card.properties["mac"] = "";
        sltest::TestNetwork::Options options = sltest::rig_options({card}, {"198.51.100.1/24", "203.0.113.1/24"});
        options.card_addresses.push_back(card.shadow_addresses[0]);
        if (row.second_link) options.second_host_addresses = {"192.0.2.1/24"};
        SLTEST_NETWORK(net, options);
        auto emulator = sltest::start_cards(*net, {card});

        for (bool split : {false, true}) {
            SCOPED_TRACE(split ? "split search" : "one-call search");
            std::multiset<std::string> found;
            for (const ControllerData& d : searched(*net, split)) found.insert(d.barcode);
            const std::vector<std::string> records(row.mac ? 1 : 2, card.barcode);
            EXPECT_EQ(std::multiset<std::string>(records.begin(), records.end()), found);
        }

        emulator->clear_log();
        int mn = -7, mx = -7;
        sltest::capture_log();
        const int rc = net->in_host([&] {
            return set_screen_ip(card.barcode.c_str(), card.pid.c_str(), "198.51.100.77", "255.255.255.0",
                                 "198.51.100.1", "", &mn, &mx);
        });
        const std::string logged = sltest::captured_log();
        EXPECT_EQ(row.mac ? 0 : -1, net->in_host([&] {
            return set_screen_shadow_net_ip(card.barcode.c_str(), card.pid.c_str(), "203.0.113.10", "255.255.255.0");
        }));
        sltest::settled_log(*net, "198.51.100.1", *emulator);
        const std::size_t acted = row.mac ? 1 : 0;
        for (const char* function : {"SetNetworkOption", "RestartNetwork", "setShadowNet"})
            EXPECT_EQ(acted, emulator->acted_on(card.barcode, function)) << function;
        if (row.mac) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(5, mn);
            EXPECT_EQ(20, mx);
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_NE(std::string::npos, logged.find(" answers as 2 controllers (198.51.100.10 mac \"\" on slhost, "
                                                     "203.0.113.10 mac \"\" on slhost): nothing sent"))
                << logged;
        }
    }
}

// A target that refuses its commands after 50 ms, beside a peer that
// stays silent to searches and answers every command at once with
// success, whatever controller it names. Once the call has located its
// target (the host's link holds two networks), only a datagram from the
// target's address answers: the call returns the target's code, and the
// peer's answer is skipped and counted in the exchange's log line.
TEST_F(ProvisioningLinks, OnlyTheLocatedTargetAnswersACommand) {
    sl::tunables().udp_round_us = 20000;  // each search: 0.6 s
    const emu::UdpCard target = sltest::make_card(0);  // 198.51.100.10
    emu::UdpCard peer = sltest::make_card(1);          // 198.51.100.11
    peer.answers_any_target = true;
    SLTEST_NETWORK(net, sltest::rig_options({target, peer}, {"198.51.100.1/24", "203.0.113.1/24"}));
    auto emulator = sltest::start_cards(*net, {target, peer});
    emulator->script(peer.barcode, "SearchController", UdpScript::silent());
    for (const char* function : {"setproperty", "SetNetworkOption"})
        emulator->script(target.barcode, function, UdpScript::error(7, "refused").after(50ms));

    struct Call {
        const char* what;
        const char* function;
        std::size_t exchanges;  // a refused setting is sent again in the older form
        std::function<int()> call;
    };
    int mn = -7, mx = -7;
    const Call calls[] = {
        {"set_web_user_id", "setproperty", 1,
         [&] { return set_web_user_id(target.barcode.c_str(), target.pid.c_str(), "user-13"); }},
        {"set_screen_ip", "SetNetworkOption", 2,
         [&] { return set_screen_ip(target.barcode.c_str(), target.pid.c_str(), "198.51.100.77", "255.255.255.0",
                                    "198.51.100.1", "", &mn, &mx); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        emulator->clear_log();
        sltest::capture_log();
        const int rc = net->in_host(c.call);
        const std::string logged = sltest::captured_log();
        EXPECT_EQ(7, rc);
        sltest::settled_log(*net, "198.51.100.1", *emulator);
        // The premise: the peer answered each request.
        EXPECT_EQ(c.exchanges, emulator->acted_on(peer.barcode, c.function));
        // One line per exchange, its first skipped datagram the peer's (a
        // search reply late beyond measure would be counted there too).
        const std::string head = std::string("UDP ") + c.function + ": skipped ";
        const std::string why = "bytes: from " + peer.address + ", not the target (" + target.address + "))";
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = logged.find(head, at)) != std::string::npos; ++at) {
            ++lines;
            const std::string line = logged.substr(at, logged.find('\n', at) - at);
            EXPECT_NE(std::string::npos, line.find(" datagrams that answer nothing (the first: ")) << line;
            EXPECT_NE(std::string::npos, line.find(why)) << line;
        }
        EXPECT_EQ(c.exchanges, lines) << logged;
    }
    EXPECT_EQ(-7, mn);
}

}  // namespace
