// The UDP command channel against emulated controllers in a namespace of
// their own: what each method sends, from which port, and what it makes of
// silence, errors, foreign names and unreadable replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "discovery/QZUdpFunc.h"
#include "protocol/Tunables.h"
#include "support/log_capture.h"
#include "support/udp_rig.h"

namespace {

using emu::UdpJson;
using emu::UdpScript;

enum class Form { Device, Short, ShortAlwaysPid };

struct Method {
    const char* method;
    const char* remote;
    Form form;
    bool old_port;         // sent from local port 10000
    int on_silence;        // result when no controller answers
    std::function<int(QZUdpFunc&)> call;
};

std::vector<Method> methods() {
    auto record = [] { return FieldMap{{"ipmode", "static"}, {"ip", "198.51.100.50"}}; };
    return {
        {"SetNetworkOption", "SetNetworkOption", Form::Device, false, 256,
         [=](QZUdpFunc& u) { FieldMap in = record(); return u.SetNetworkOption(in); }},
        {"SetNetworkOptionOld", "SetNetworkOption", Form::Device, true, 256,
         [=](QZUdpFunc& u) { FieldMap in = record(); return u.SetNetworkOptionOld(in); }},
        {"EnableServerMode", "EnableServerMode", Form::Device, false, 256,
         [](QZUdpFunc& u) { return u.EnableServerMode(1); }},
        {"RestartNetwork", "RestartNetwork", Form::Short, false, 0,
         [](QZUdpFunc& u) { FieldMap out; return u.RestartNetwork(out); }},
        {"RestartNetworkOld", "RestartNetwork", Form::Short, true, 0,
         [](QZUdpFunc& u) { FieldMap out; return u.RestartNetworkOld(out); }},
        {"WifiGetList", "getssidlist", Form::Short, false, 256,
         [](QZUdpFunc& u) { FieldMapList out; return u.WifiGetList(out); }},
        {"SetProperty", "setproperty", Form::Device, false, 256,
         [=](QZUdpFunc& u) { FieldMap in = record(); return u.SetProperty(in); }},
        {"SetApProperty", "setapproperty", Form::Device, false, 256,
         [=](QZUdpFunc& u) { FieldMap in = record(); return u.SetApProperty(in); }},
        {"SetShadowNet", "setShadowNet", Form::Device, false, 256,
         [=](QZUdpFunc& u) { FieldMap in = record(); return u.SetShadowNet(in); }},
        {"WifiConnect", "wificonnect", Form::Device, false, 256,
         [](QZUdpFunc& u) { FieldMap in{{"ssid", "lobby"}, {"psk", "pw"}}, out; return u.WifiConnect(in, out); }},
        {"WifiDisconnect", "wifidisconnect", Form::Short, false, 256,
         [](QZUdpFunc& u) { return u.WifiDisconnect(); }},
        {"QueryWifiStatus", "querywifistatus", Form::ShortAlwaysPid, false, 256,
         [](QZUdpFunc& u) { FieldMap out; return u.QueryWifiStatus(out); }},
        {"PingState", "ping", Form::Short, false, 0,
         [](QZUdpFunc& u) { return u.PingState(); }},
    };
}

std::vector<std::string> keys_of(const UdpJson& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Silence costs 3 "seconds": a wait meant to end in silence gets short ones.
// Every wait for a reply keeps full seconds, which cost nothing when the
// reply comes and leave room for a slow, loaded machine.
class ShortSeconds {
public:
    ShortSeconds() : saved_(sl::tunables().udp_second_us) { sl::tunables().udp_second_us = 200000; }
    ~ShortSeconds() { sl::tunables().udp_second_us = saved_; }
    ShortSeconds(const ShortSeconds&) = delete;
    ShortSeconds& operator=(const ShortSeconds&) = delete;

private:
    long saved_;
};

class UdpChannel : public sltest::UdpRigTest {
protected:
    void SetUp() override { start_rig(sltest::make_cards(2)); }

    // A channel aimed at card 0 (pid given in capitals), run in the library's
    // namespace; returns the method's result and the request as received.
    struct Outcome {
        int rc = -99;
        QZUdpFunc channel{10001, 3};
        emu::UdpLogEntry request;
        bool sent = false;
    };
    // The emulator logs a request once it has answered it, which may be
    // after the channel has read that answer: wait for the entry (unless no
    // request is expected at all).
    Outcome run(const std::function<int(QZUdpFunc&)>& call,
                const std::function<void(QZUdpFunc&)>& prepare = nullptr,
                bool expect_request = true) {
        Outcome o;
        const std::size_t before = emulator_->log().size();
        o.rc = net_->in_host([&] {
            o.channel.pid = target_pid();
            o.channel.barcode = cards_[0].barcode;
            if (prepare) prepare(o.channel);
            return call(o.channel);
        });
        if (expect_request) emulator_->wait_log(before + 1, std::chrono::seconds(10));
        const auto log = emulator_->log();
        if (log.size() > before) {
            o.sent = true;
            o.request = log[before];
        }
        return o;
    }
    std::string target_pid() const {
        std::string pid = cards_[0].pid;
        for (char& c : pid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return pid;
    }

};

TEST_F(UdpChannel, EveryMethodSendsItsRequestInItsForm) {
    // The ports the system hands out where none is asked for, in the
    // library's namespace.
    int lowest = 0, highest = 0;
    net_->in_host([&] {
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lowest >> highest;
        return 0;
    });
    ASSERT_GT(lowest, 0);
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.method);
        Outcome o = run(m.call, [](QZUdpFunc& u) {
            u.fingerprint = "fp";
            u.signature = "sig";
            u.signaturecode = "code0";
        });
        EXPECT_EQ(o.rc, 0);
        ASSERT_TRUE(o.sent);
        EXPECT_EQ(o.request.function, m.remote);
        // The older forms from port 10000, every other one from a port the
        // system chose.
        if (m.old_port) {
            EXPECT_EQ(10000, o.request.from_port);
        } else {
            EXPECT_GE(o.request.from_port, lowest);
            EXPECT_LE(o.request.from_port, highest);
        }
        // Only the addressed card answers (the pid matches without regard to case).
        EXPECT_EQ(o.request.answered_by, std::vector<std::string>{cards_[0].barcode});
        EXPECT_EQ(o.request.text.back(), '\n');

        const UdpJson& protocol = o.request.json["protocol"];
        const UdpJson& rf = protocol["remotefunction"];
        EXPECT_EQ(protocol["name"], "QZ-COM2");
        EXPECT_EQ(protocol["version"], "1.0");
        EXPECT_EQ(protocol["targetpid"], cards_[0].pid);  // lower-cased on the wire
        EXPECT_TRUE(rf["tracecode"].is_string());
        if (m.form == Form::Device) {
            EXPECT_EQ(keys_of(protocol), (std::vector<std::string>{
                                             "name", "version", "targetpid", "targetbarcode",
                                             "remotefunction"}));
            EXPECT_EQ(protocol["targetbarcode"], cards_[0].barcode);
            EXPECT_EQ(keys_of(rf), (std::vector<std::string>{"fingerprint", "signature",
                                                             "signaturecode", "name",
                                                             "tracecode", "input"}));
            EXPECT_EQ(rf["signaturecode"], "code0");
        } else {
            // The short envelope: target after the remote function, no input,
            // no code.
            EXPECT_EQ(keys_of(protocol), (std::vector<std::string>{"name", "version",
                                                                   "remotefunction",
                                                                   "targetpid"}));
            EXPECT_EQ(keys_of(rf), (std::vector<std::string>{"fingerprint", "signature",
                                                             "name", "tracecode"}));
        }
        EXPECT_EQ(rf["fingerprint"], "fp");
        EXPECT_EQ(rf["signature"], "sig");
        // The reply's code replaces the channel's.
        EXPECT_EQ(o.channel.signaturecode.substr(0, 2), "vc");
    }
}

TEST_F(UdpChannel, SilenceForeignNamesErrorsAndUnreadableReplies) {
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.method);
        auto prepare = [](QZUdpFunc& u) { u.signaturecode = "before"; };

        emulator_->script("", m.remote, UdpScript::silent().limit(1));
        Outcome silent = [&] {
            ShortSeconds quick;
            return run(m.call, prepare);
        }();
        EXPECT_EQ(silent.rc, m.on_silence);
        EXPECT_EQ(silent.channel.signaturecode, "before");

        // A datagram that answers nothing (another function's reply, one
        // naming none, one that is not JSON) is skipped: the wait goes on,
        // and with nothing more coming the call ends as on silence.
        for (const UdpScript& none :
             {UdpScript::other_name("SomethingElse"), UdpScript::no_name(), UdpScript::not_json()}) {
            emulator_->script("", m.remote, UdpScript(none).limit(1));
            ShortSeconds quick;
            const Outcome skipped = run(m.call, prepare);
            EXPECT_EQ(skipped.rc, m.on_silence);
            EXPECT_EQ(skipped.channel.signaturecode, "before");
        }

        // The name is compared without regard to case.
        std::string shouted = m.remote;
        for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        emulator_->script("", m.remote, UdpScript::other_name(shouted).limit(1));
        EXPECT_EQ(run(m.call, prepare).rc, 0);

        emulator_->script("", m.remote, UdpScript::error(4121, "refused").limit(1));
        Outcome error = run(m.call, prepare);
        EXPECT_EQ(error.rc, 4121);
        EXPECT_EQ(error.channel.errors, std::vector<std::string>{"refused"});
        EXPECT_EQ(error.channel.signaturecode.substr(0, 2), "vc");

        // An error reply with code 0 is a failure all the same.
        emulator_->script("", m.remote, UdpScript::error(0, "fine").limit(1));
        EXPECT_EQ(run(m.call, prepare).rc, -1);

        // The first datagram wins: a second one, a refusal, changes nothing.
        emulator_->script("", m.remote, UdpScript::twice().limit(1));
        EXPECT_EQ(run(m.call, prepare).rc, 0);
    }
}

TEST_F(UdpChannel, VerificationCodeTravelsOnlyWithASignature) {
    FieldMap in{{"ip", "198.51.100.60"}};
    Outcome unsigned_ = run([&](QZUdpFunc& u) { return u.SetProperty(in); },
                            [](QZUdpFunc& u) { u.signaturecode = "kept"; });
    ASSERT_TRUE(unsigned_.sent);
    EXPECT_FALSE(unsigned_.request.json["protocol"]["remotefunction"].contains("signaturecode"));

    Outcome signed_empty = run([&](QZUdpFunc& u) { return u.SetProperty(in); },
                               [](QZUdpFunc& u) { u.signature = "sig"; });
    ASSERT_TRUE(signed_empty.sent);
    EXPECT_EQ(signed_empty.request.json["protocol"]["remotefunction"]["signaturecode"], "");

    // Each reply's code is the next request's.
    std::string code;
    for (int i = 0; i < 2; ++i) {
        Outcome o = run([&](QZUdpFunc& u) { return u.SetProperty(in); },
                        [&](QZUdpFunc& u) { u.signature = "sig"; u.signaturecode = code; });
        ASSERT_TRUE(o.sent);
        EXPECT_EQ(o.request.json["protocol"]["remotefunction"]["signaturecode"], code);
        EXPECT_NE(o.channel.signaturecode, code);
        code = o.channel.signaturecode;
    }
}

// A seed of the C library's generator whose next draws all make six-digit
// trace codes, so that the size of each request is known to the byte.
unsigned six_digit_trace_codes() {
    for (unsigned seed = 1;; ++seed) {
        std::srand(seed);
        bool six = true;
        for (int i = 0; i < 32 && six; ++i) six = std::rand() % 999999 + 100000 <= 999999;
        if (six) return seed;
    }
}

// A reply's code is taken when the request signed with it (the request with
// the code in its input too, as a repeated setting sends it) fills one
// datagram exactly, and refused one byte past that.
TEST_F(UdpChannel, ACodeWhoseSignedRequestFillsADatagramExactlyIsTaken) {
    const unsigned seed = six_digit_trace_codes();
    const auto record = [](const std::string& pad) { return FieldMap{{"ip", "198.51.100.50"}, {"pad", pad}}; };
    // The request as signed with a code of 100 bytes: each byte of the code
    // counts twice. The pad makes the rest of a datagram an even count.
    const std::string probe(100, 'm');
    std::string pad;
    std::size_t probed = 0;
    for (;;) {
        std::srand(seed);
        Outcome o = run([&](QZUdpFunc& u) {
            FieldMap in = record(pad);
            in["verificationcode"] = probe;
            return u.SetShadowNet(in);
        }, [&](QZUdpFunc& u) { u.signature = "sig-1"; u.signaturecode = probe; });
        ASSERT_TRUE(o.sent);
        probed = o.request.text.size();
        ASSERT_LT(probed, 2000u);
        if ((65507 - probed) % 2 == 0) break;
        ASSERT_TRUE(pad.empty());
        pad = "x";
    }
    const std::size_t fits = probe.size() + (65507 - probed) / 2;
    for (const std::size_t length : {fits, fits + 1}) {
        SCOPED_TRACE(length);
        const std::string code(length, 'c');
        emulator_->script("", "setShadowNet", UdpScript::raw_bytes(UdpJson{{"remotefunction",
            {{"name", "setShadowNet"}, {"verificationcode", code}, {"output", UdpJson::object()}}}}.dump()).limit(1));
        std::srand(seed);
        Outcome o = run([&](QZUdpFunc& u) { FieldMap in = record(pad); return u.SetShadowNet(in); },
                        [&](QZUdpFunc& u) { u.signature = "sig-1"; u.signaturecode = "before"; });
        ASSERT_TRUE(o.sent);
        EXPECT_EQ(0, o.rc);
        EXPECT_EQ(length > fits, o.channel.code_refused);
        EXPECT_TRUE(o.channel.signaturecode == (length > fits ? std::string("before") : code))
            << o.channel.signaturecode.size() << " bytes";
    }
}

TEST_F(UdpChannel, WhatEachMethodReadsBack) {
    FieldMap input{{"ipmode", "static"}};
    Outcome set = run([&](QZUdpFunc& u) { return u.SetNetworkOption(input); });
    EXPECT_EQ(set.rc, 0);
    EXPECT_EQ(input["verificationcode"], set.channel.signaturecode);

    FieldMap old_input{{"ipmode", "static"}};
    EXPECT_EQ(run([&](QZUdpFunc& u) { return u.SetNetworkOptionOld(old_input); }).rc, 0);
    EXPECT_EQ(old_input, (FieldMap{{"ipmode", "static"}}));

    FieldMap restart{{"kept", "yes"}};
    Outcome r = run([&](QZUdpFunc& u) { return u.RestartNetwork(restart); });
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(restart["minwaittime"], "5");
    EXPECT_EQ(restart["maxwaittime"], "20");
    EXPECT_EQ(restart["verificationcode"], r.channel.signaturecode);
    EXPECT_EQ(restart["networkdevice"], "eth0");
    EXPECT_EQ(restart["kept"], "yes");

    emulator_->script("", "RestartNetwork", UdpScript::silent().limit(1));
    FieldMap untouched{{"kept", "yes"}};
    {
        ShortSeconds quick;
        EXPECT_EQ(run([&](QZUdpFunc& u) { return u.RestartNetwork(untouched); }).rc, 0);
    }
    EXPECT_EQ(untouched, (FieldMap{{"kept", "yes"}}));

    FieldMapList networks;
    EXPECT_EQ(run([&](QZUdpFunc& u) { return u.WifiGetList(networks); }).rc, 0);
    ASSERT_EQ(networks.size(), 2u);
    EXPECT_EQ(networks[0]["ssid"], "lobby");
    EXPECT_EQ(networks[1]["signal"], "-67");
    emulator_->script("", "getssidlist", UdpScript::with_output({{"count", "0"}}).limit(1));
    EXPECT_EQ(run([&](QZUdpFunc& u) { return u.WifiGetList(networks); }).rc, -1);

    FieldMap wifi_in{{"ssid", "lobby"}, {"psk", "secret"}}, wifi_out;
    EXPECT_EQ(run([&](QZUdpFunc& u) { return u.WifiConnect(wifi_in, wifi_out); }).rc, 0);
    EXPECT_EQ(wifi_out["maxwaittime"], "15");

    FieldMap status;
    EXPECT_EQ(run([&](QZUdpFunc& u) { return u.QueryWifiStatus(status); }).rc, 0);
    EXPECT_EQ(status["wifistatus"], "connected");
    emulator_->script("", "querywifistatus", UdpScript::error(4130, "no wifi").limit(1));
    FieldMap refused;
    Outcome q = run([&](QZUdpFunc& u) { return u.QueryWifiStatus(refused); });
    EXPECT_EQ(q.rc, 4130);
    EXPECT_EQ(refused["verificationcode"], q.channel.signaturecode);
    EXPECT_FALSE(refused["verificationcode"].empty());
}

TEST_F(UdpChannel, RequestsThatNameNoControllerAreNotSent) {
    // Short requests name their controller by pid alone; the device envelope
    // by pid or barcode. Without either, the request would reach every
    // controller of the segment.
    FieldMap out;
    Outcome o = run([&](QZUdpFunc& u) { return u.QueryWifiStatus(out); },
                    [](QZUdpFunc& u) { u.pid.clear(); }, false);
    EXPECT_EQ(o.rc, -1);
    EXPECT_FALSE(o.sent);
    Outcome ping = run([](QZUdpFunc& u) { return u.PingState(); },
                       [](QZUdpFunc& u) { u.pid.clear(); }, false);
    EXPECT_EQ(ping.rc, -1);
    EXPECT_FALSE(ping.sent);
    FieldMap in{{"ip", "198.51.100.61"}};
    Outcome none = run([&](QZUdpFunc& u) { return u.SetProperty(in); },
                       [](QZUdpFunc& u) { u.pid.clear(); u.barcode.clear(); }, false);
    EXPECT_EQ(none.rc, -1);
    EXPECT_FALSE(none.sent);

    // A barcode alone names the controller in the device envelope.
    Outcome barcode = run([&](QZUdpFunc& u) { return u.SetProperty(in); },
                          [](QZUdpFunc& u) { u.pid.clear(); });
    EXPECT_EQ(barcode.rc, 0);
    ASSERT_TRUE(barcode.sent);
    EXPECT_FALSE(barcode.request.json["protocol"].contains("targetpid"));
    EXPECT_EQ(barcode.request.json["protocol"]["targetbarcode"], cards_[0].barcode);
    EXPECT_EQ(barcode.request.answered_by, std::vector<std::string>{cards_[0].barcode});
}

TEST_F(UdpChannel, EnableServerModeSpellsItsKeyByMode) {
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"ServerMode", "off"},       {"ServerMode", "server"},     {"ServerMode", "cloud"},
        {"servermode", "vnkproxy"},  {"servermode", "servertls"},  {"servermode", "cloudtls"}};
    for (int mode = 0; mode < 6; ++mode) {
        Outcome o = run([mode](QZUdpFunc& u) { return u.EnableServerMode(mode); });
        ASSERT_TRUE(o.sent);
        EXPECT_EQ(o.request.json["protocol"]["remotefunction"]["input"],
                  (UdpJson{{expected[mode].first, expected[mode].second}}))
            << mode;
    }
    // Another mode is sent all the same, with the empty text as its input.
    Outcome other = run([](QZUdpFunc& u) { return u.EnableServerMode(7); });
    EXPECT_EQ(other.rc, 0);
    ASSERT_TRUE(other.sent);
    EXPECT_EQ(other.request.json["protocol"]["remotefunction"]["input"], "");
}

TEST_F(UdpChannel, AnUnwritableInputIsNotSent) {
    FieldMap clash{{"a", "value"}, {"a.b", "nested"}};
    Outcome o = run([&](QZUdpFunc& u) { return u.SetProperty(clash); }, nullptr, false);
    EXPECT_EQ(o.rc, -1);
    // A later request is the next thing the controllers see.
    Outcome next = run([](QZUdpFunc& u) { return u.PingState(); });
    ASSERT_TRUE(next.sent);
    EXPECT_EQ(next.request.function, "ping");
    EXPECT_FALSE(o.sent);
}

TEST_F(UdpChannel, SearchSkipsAnUnreadableReplyAndReadsTheRest) {
    emulator_->script(cards_[1].barcode, "SearchController", UdpScript::not_json());
    FieldMap wanted{{"ip", ""}, {"pid", ""}};
    FieldMapList found;
    sltest::capture_log();
    const int rc = net_->in_host([&] {
        QZUdpFunc udp(10001, 3);
        return udp.SearchController(wanted, found);
    });
    const std::string logged = sltest::captured_log();
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(found.size(), cards_.size() - 1);
    for (const FieldMap& record : found) {
        EXPECT_NE(record.at("ip"), cards_[1].address);
        EXPECT_EQ(record.at("source_ip"), record.at("ip"));
        EXPECT_EQ(record.at("local_ip"), "198.51.100.1");
        EXPECT_EQ(record.at("local_net"), "slhost");
    }
    // The skipped datagram is counted in one log line, with its sender and
    // the parser's reason.
    const std::size_t at = logged.find("search: 1 datagrams on slhost skipped, no replies to the search");
    ASSERT_NE(at, std::string::npos) << logged;
    const std::string line = logged.substr(at, logged.find('\n', at) - at);
    EXPECT_NE(line.find(cards_[1].address), std::string::npos) << line;
    EXPECT_NE(line.find("(1): "), std::string::npos) << line;
}

}  // namespace
