// The settings record a host reads with get_screen_parameters: its layout,
// the rule of each field, the whole-or-nothing write, and what only the
// handle form fills. Against the controller emulator over HTTP.
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "admin/admin_fixture.h"

namespace {

using sltest::Names;

// Each test starts with every byte of record set to 0xAB, so untouched() can tell whether a call
// wrote anything.
class Parameters : public sltest::FrameTest {
protected:
    ScreenParameters record;

    void SetUp() override {
        FrameTest::SetUp();
        // Fills padding too, so untouched() checks every byte of the object.
        std::memset(&record, 0xAB, sizeof record);
    }

    // Compares byte by byte; a single changed byte, padding included, makes it false.
    bool untouched() const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
        for (std::size_t i = 0; i < sizeof record; ++i)
            if (bytes[i] != 0xAB) return false;
        return true;
    }

    // The one-shot form with the fixture's address and credentials, writing into record.
    int one_shot() { return get_screen_parameters(kIp, port(), "mirel", "mirel", &record); }
};

// A reply that sets every field the record has, with the controller's own
// spellings (mixed-case member names and words).
emu::Json full_reply() {
    return emu::Json{
        {"ipmode", "static"}, {"wificonnectmode", "DHCP"}, {"outputtype", "HDMI"},
        {"httpserverport", "8080"}, {"Width", "1920"}, {"height", "1080"}, {"volume", "35"},
        {"brightness", "-2"}, {"brightnessmode", "custom"}, {"foldtype", "1"}, {"foldcount", "3"},
        {"screenrotation", "2"}, {"timezoneflag", "on"}, {"authenticationswitch", "off"},
        {"controllertype", "65535"}, {"storagemedia", "sd"}, {"barcode", "BC-123456789"},
        {"ip", "198.51.100.7"}, {"source_ip", "198.51.100.9"}, {"subnetmask", "255.255.255.0"},
        {"gateway", "198.51.100.1"}, {"mac", "02:00:00:00:00:07"}, {"local_ip", "198.51.100.2"},
        {"pid", "ab12cd"}, {"local_net", "eth0"}, {"apipaddress", "203.0.113.1"},
        {"wifiipaddress", "203.0.113.7"}, {"wifisubnetmask", "255.255.255.128"},
        {"wifigateway", "203.0.113.126"}, {"dnsserver", "198.51.100.53"},
        {"servermode", "cloud"}, {"controllername", "Lobby ü"}, {"foldwidth", "64,64,64"},
        {"foldheight", "32,32,32"}, {"timezone", "Europe/Berlin"}, {"timezoneserver", "ntp.test"},
    };
}

// Both forms fill every field by the same rules; only the handle form also fills servermode.
TEST_F(Parameters, EveryFieldFollowsItsRuleAndTheHandleFormAlsoFillsServerMode) {
    controller->set_output("GetProperty", full_reply());
    void* h = open_handle();
    for (bool handleForm : {false, true}) {
        // Refilled before each form, so the second pass cannot pass on values left by the first.
        std::memset(&record, 0xAB, sizeof record);
        ASSERT_EQ(0, handleForm ? get_screen_parameters_dwhand(h, &record) : one_shot()) << handleForm;
        const ScreenParameters& p = record;
        // The word "static" reads as 1 here, while "DHCP" reads as 0 for wificonnectmode.
        EXPECT_EQ(1, p.ipmode);
        EXPECT_EQ(0, p.wificonnectmode) << "words compare without regard to case";
        EXPECT_EQ(1, p.outputtype);
        EXPECT_EQ(8080, p.httpserverport);
        EXPECT_EQ(1920, p.width) << "reply member names are lower-cased";
        EXPECT_EQ(1080, p.height);
        EXPECT_EQ(35, p.volume);
        // A negative brightness is kept as it is.
        EXPECT_EQ(-2, p.brightness);
        EXPECT_EQ(1, p.brightnessmode);
        EXPECT_EQ(1, p.foldtype);
        EXPECT_EQ(3, p.foldcount);
        // The reserved fields are zeroed, though the reply has no such members and the record
        // started as 0xAB.
        EXPECT_EQ(0, p.reserved1);
        EXPECT_EQ(0, p.reserved2);
        EXPECT_EQ(2, p.screenrotation);
        EXPECT_EQ(1, p.timezoneflag);
        EXPECT_EQ(0, p.authenticationswitch);
        // 65535 fits; 65536 reads as 0 in the odd-values test.
        EXPECT_EQ(65535, p.controllertype);
        EXPECT_STREQ("sd", p.storagemedia);
        EXPECT_STREQ("BC-123456789", p.barcode);
        EXPECT_STREQ("198.51.100.7", p.ip);
        EXPECT_STREQ("198.51.100.9", p.source_ip);
        EXPECT_STREQ("255.255.255.0", p.subnetmask);
        EXPECT_STREQ("198.51.100.1", p.gateway);
        EXPECT_STREQ("02:00:00:00:00:07", p.mac);
        EXPECT_STREQ("198.51.100.2", p.local_ip);
        // A mixed-case text such as "ab12cd" is copied as is.
        EXPECT_STREQ("ab12cd", p.pid) << "the pid keeps the controller's case";
        EXPECT_STREQ("eth0", p.local_net);
        EXPECT_STREQ("203.0.113.1", p.apipaddress);
        EXPECT_STREQ("203.0.113.7", p.wifiipaddress);
        EXPECT_STREQ("255.255.255.128", p.wifisubnetmask);
        EXPECT_STREQ("203.0.113.126", p.wifigateway);
        EXPECT_STREQ("198.51.100.53", p.dnsserver);
        EXPECT_STREQ(handleForm ? "cloud" : "", p.servermode) << "only the handle form asks for it";
        EXPECT_STREQ("Lobby ü", p.controllername);
        EXPECT_STREQ("64,64,64", p.foldwidth);
        EXPECT_STREQ("32,32,32", p.foldheight);
        EXPECT_STREQ("Europe/Berlin", p.timezone);
        EXPECT_STREQ("ntp.test", p.timezoneserver);
        // Every byte written: the unused tail of each text field is zero.
        EXPECT_EQ(0, p.controllername[sizeof p.controllername - 1]);
        EXPECT_EQ(0, p.timezoneserver[sizeof p.timezoneserver - 1]);
        EXPECT_EQ(0, p.servermode[sizeof p.servermode - 1]);
    }
}

// The request names a fixed set of members, each with an empty value; the handle form adds
// servermode.
TEST_F(Parameters, RequestAsksTheFixedNamesAndTheHandleFormAlsoTheServerMode) {
    ASSERT_EQ(0, one_shot());
    EXPECT_EQ((Names{"GetProperty"}), steps_of_one_shot());
    auto input = controller->last("GetProperty").input;
    // Exactly 32 names in the one-shot request.
    EXPECT_EQ(32u, input.size());
    EXPECT_FALSE(input.contains("servermode"));
    for (const char* name : {"controllertype", "pid", "httpserverport", "foldcount", "timezoneserver",
                             "authenticationswitch", "wificonnectmode", "screenrotation"})
        EXPECT_EQ("", input.value(name, "<absent>")) << name;
    // source_ip, local_ip and local_net are filled from a reply that carries them, yet never named
    // in the request.
    for (const char* never : {"source_ip", "local_ip", "local_net", "networkdevice"})
        EXPECT_FALSE(input.contains(never)) << never;

    void* h = open_handle();
    controller->clear_log();
    ASSERT_EQ(0, get_screen_parameters_dwhand(h, &record));
    EXPECT_EQ((Names{"GetProperty"}), sent());
    input = controller->last("GetProperty").input;
    // 33: the same 32 names plus servermode.
    EXPECT_EQ(33u, input.size());
    EXPECT_EQ("", input.value("servermode", "<absent>"));
}

TEST_F(Parameters, FieldRulesForMissingEmptyAndOddValues) {
    struct Case {
        const char* name;
        emu::Json reply;
        std::function<void(const ScreenParameters&)> check;
    };
    // Every case runs through the handle form on the same handle.
    const Case cases[] = {
        {"nothing reported", emu::Json::object(),
         [](const ScreenParameters& p) {
             // With nothing reported: words are -1, httpserverport is 80, numbers are 0 and texts
             // are empty.
             EXPECT_EQ(-1, p.ipmode) << "an absent word is -1, not 0";
             EXPECT_EQ(-1, p.outputtype);
             EXPECT_EQ(-1, p.authenticationswitch);
             EXPECT_EQ(80, p.httpserverport);
             EXPECT_EQ(0, p.screenrotation);
             EXPECT_EQ(0, p.foldtype);
             EXPECT_EQ(0, p.width);
             EXPECT_EQ(0, p.controllertype);
             EXPECT_STREQ("", p.pid);
         }},
        {"empty texts", emu::Json{{"ipmode", ""}, {"httpserverport", ""}, {"screenrotation", ""},
                                  {"foldtype", ""}, {"foldcount", "3"}},
         [](const ScreenParameters& p) {
             // An empty text reads like an absent one: -1 for a word, 80 for the port, 0 for a
             // number.
             EXPECT_EQ(-1, p.ipmode);
             EXPECT_EQ(80, p.httpserverport);
             EXPECT_EQ(0, p.screenrotation);
             EXPECT_EQ(0, p.foldtype);
             // Of the shown cases, only fold type 1 keeps the reported fold count.
             EXPECT_EQ(0, p.foldcount) << "no fold type, no fold count";
         }},
        {"dhcp in capitals, lcd", emu::Json{{"ipmode", "DHCP"}, {"outputtype", "LCD"}, {"authenticationswitch", "On"}},
         [](const ScreenParameters& p) {
             // Words match without regard to case: "DHCP" and "LCD" give 0, "On" gives 1.
             EXPECT_EQ(0, p.ipmode);
             EXPECT_EQ(0, p.outputtype);
             EXPECT_EQ(1, p.authenticationswitch);
         }},
        {"words outside the table", emu::Json{{"ipmode", "manual"}, {"brightnessmode", " on"}},
         [](const ScreenParameters& p) {
             EXPECT_EQ(-1, p.ipmode);
             // A leading space is not trimmed, so " on" is not a known word.
             EXPECT_EQ(-1, p.brightnessmode);
         }},
        {"fold type 2 has no fold count", emu::Json{{"foldtype", "2"}, {"foldcount", "3"}},
         [](const ScreenParameters& p) {
             EXPECT_EQ(2, p.foldtype);
             EXPECT_EQ(0, p.foldcount);
         }},
        {"ports", emu::Json{{"httpserverport", "-1"}},
         [](const ScreenParameters& p) { EXPECT_EQ(-1, p.httpserverport) << "a controller's 'no service' passes"; }},
        {"high port", emu::Json{{"httpserverport", "65535"}},
         [](const ScreenParameters& p) { EXPECT_EQ(65535, p.httpserverport); }},
        {"port not a number", emu::Json{{"httpserverport", "80a"}},
         [](const ScreenParameters& p) { EXPECT_EQ(80, p.httpserverport); }},
        {"numbers that do not read stay 0",
         emu::Json{{"width", "1920px"}, {"height", "99999999999"}, {"controllertype", "65536"},
                   {"volume", " 5"}, {"screenrotation", "x"}},
         [](const ScreenParameters& p) {
             // Trailing letters, an out-of-range value, a number above 65535 for controllertype,
             // and a leading space all leave the field at 0.
             EXPECT_EQ(0, p.width);
             EXPECT_EQ(0, p.height);
             EXPECT_EQ(0, p.controllertype);
             EXPECT_EQ(0, p.volume);
             EXPECT_EQ(0, p.screenrotation);
         }},
        {"JSON numbers arrive as their text", emu::Json{{"width", 640}, {"volume", 7}, {"controllertype", 16}},
         [](const ScreenParameters& p) {
             // A JSON number is read through its text, like a quoted one.
             EXPECT_EQ(640, p.width);
             EXPECT_EQ(7, p.volume);
             EXPECT_EQ(16, p.controllertype);
         }},
        {"texts of exactly the width minus one fit whole",
         emu::Json{{"barcode", std::string(16, 'B')}, {"pid", std::string(32, 'p')},
                   {"controllername", std::string(127, 'n')}},
         [](const ScreenParameters& p) {
             EXPECT_EQ(std::string(16, 'B'), p.barcode);
             EXPECT_EQ(std::string(32, 'p'), p.pid);
             EXPECT_EQ(std::string(127, 'n'), p.controllername);
         }},
        {"longer texts are cut to their field",
         emu::Json{{"barcode", std::string(40, 'B')}, {"storagemedia", "usb-external"},
                   {"controllername", std::string(126, 'n') + "é!"}, {"ip", std::string(30, '1')}},
         [](const ScreenParameters& p) {
             // strnlen is bounded by the field size, so the read stays inside barcode.
             EXPECT_EQ(std::string(16, 'B'), std::string(p.barcode, strnlen(p.barcode, sizeof p.barcode)));
             // "usb-external" is cut to the nine characters "usb-exter".
             EXPECT_STREQ("usb-exter", p.storagemedia);
             // 126 'n' plus the two UTF-8 bytes of "é" plus "!" is 129 bytes. The 127 bytes of
             // room would split "é", so the cut drops the whole character.
             EXPECT_EQ(std::string(126, 'n'), p.controllername) << "cut before a split character";
             // Thirty '1's are cut to nineteen.
             EXPECT_EQ(std::string(19, '1'), p.ip);
             // The neighbours of the cut fields are untouched by the cut.
             EXPECT_STREQ("", p.source_ip);
             EXPECT_STREQ("", p.foldwidth);
         }},
    };
    void* h = open_handle();
    for (const auto& c : cases) {
        controller->set_output("GetProperty", c.reply);
        // Refilled per case, so each check sees only this reply's writes.
        std::memset(&record, 0xAB, sizeof record);
        ASSERT_EQ(0, get_screen_parameters_dwhand(h, &record)) << c.name;
        SCOPED_TRACE(c.name);
        c.check(record);
        // The reserved fields are zeroed whatever the reply holds.
        EXPECT_EQ(0, record.reserved1);
        EXPECT_EQ(0, record.reserved2);
    }
}

// No failure writes any byte of the record.
TEST_F(Parameters, FailureLeavesTheRecordUntouched) {
    // A refused login: no property request, no logout (closing A).
    sltest::ControllerWatch watch(*controller);
    // A wrong password returns the login error code.
    EXPECT_EQ(controller->config().login_error_code,
              get_screen_parameters(kIp, port(), "mirel", "wrong", &record));
    // Closing A: the refused login is not followed by a logout.
    EXPECT_EQ((Names{"GetVerificationCode", "UserLogin"}), sent());
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(watch.clean());

    // A refused, an empty and an unreadable reply, in both forms.
    void* h = open_handle();
    // A scripted error returns its own code, 612; an empty or HTML reply returns -1.
    const std::pair<emu::Script, int> faults[] = {
        {emu::Script::error(612, "busy"), 612}, {emu::Script::empty(), -1}, {emu::Script::html(), -1}};
    for (const auto& f : faults) {
        controller->script("GetProperty", f.first);
        controller->clear_log();
        // Reset so each fault is judged on its own requests.
        watch.reset();
        EXPECT_EQ(f.second, one_shot());
        EXPECT_EQ((Names{"GetProperty"}), steps_of_one_shot()) << "the one-shot form still logs out";
        EXPECT_TRUE(untouched());
        EXPECT_TRUE(watch.clean());
        // The handle form returns the same code and also leaves the record untouched.
        EXPECT_EQ(f.second, get_screen_parameters_dwhand(h, &record));
        EXPECT_TRUE(untouched());
        EXPECT_TRUE(watch.clean(sltest::Form::Handle));
        // Clears the fault so the next pair starts from a working GetProperty.
        controller->clear_scripts();
    }

    // Null record and dead handle: nothing sent.
    controller->clear_log();
    // A null record and a null handle each give -1.
    EXPECT_EQ(-1, get_screen_parameters(kIp, port(), "mirel", "mirel", nullptr));
    EXPECT_EQ(-1, get_screen_parameters_dwhand(nullptr, &record));
    // Neither refused call sent a request.
    EXPECT_EQ(0u, controller->request_count());
    EXPECT_TRUE(untouched());
}

}  // namespace
