// The running-state query and the storage, version and single-property
// queries: which reads go out, how replies become outputs, which outputs a
// failure still writes, and when a one-shot call logs out. Against the
// controller emulator over HTTP.
#include <cstring>
#include <functional>
#include <string>

#include "admin/admin_fixture.h"
#include "support/controller_watch.h"

namespace {

using sltest::Names;

// The thirteen outputs of a status query, preset to marks that no reply
// gives, so that a test sees which were written.
struct StatusOut {
    // Every value these queries write is 0, 1, 2, a parsed number or -1, so a field still holding
    // -7 after a call shows that the query never wrote it.
    int onoff = -7, brightness = -7, mode = -7, volume = -7, screenLock = -7, programLock = -7,
        outputType = -7, playerMode = -7;
    // Each buffer has 16 spare bytes past SL_TEXT_CAPACITY, so a write beyond the capacity lands
    // in the slack and can be seen, as the long-name test checks at index SL_TEXT_CAPACITY.
    char clock[SL_TEXT_CAPACITY + 16], name[SL_TEXT_CAPACITY + 16],
        custom[SL_TEXT_CAPACITY + 16], language[SL_TEXT_CAPACITY + 16],
        position[SL_TEXT_CAPACITY + 16];

    StatusOut() {
        // Each buffer is filled with '#' and ends with a terminator in its last byte, so an
        // untouched buffer reads as a string of SL_TEXT_CAPACITY + 15 marks.
        for (char* b : {clock, name, custom, language, position}) {
            std::memset(b, '#', SL_TEXT_CAPACITY + 16);
            b[SL_TEXT_CAPACITY + 15] = '\0';
        }
    }
    // True only if all eight numbers are still -7 and every text still holds its full run of
    // marks. strspn stops at the first byte that is not '#', so a single written byte anywhere
    // before the final terminator fails the check, and so does an empty string written at the
    // start.
    bool untouched() const {
        for (int v : {onoff, brightness, mode, volume, screenLock, programLock, outputType, playerMode})
            if (v != -7) return false;
        for (const char* b : {clock, name, custom, language, position})
            if (std::strspn(b, "#") != SL_TEXT_CAPACITY + 15) return false;
        return true;
    }
    // The address form, with the user fixed to "mirel"; the refused-login test shows that this
    // form logs in and logs out again around its reads.
    int one_shot(const char* ip, unsigned short port, const char* password) {
        return get_screen_status(ip, port, "mirel", password, &onoff, &brightness, &mode, &volume,
                                 &screenLock, &programLock, &outputType, &playerMode, clock, name,
                                 custom, language, position);
    }
    // The handle form reads over a session that open_handle() opened earlier. The outputs are
    // passed in the same order as the one-shot form, so one StatusOut serves both.
    int handle_form(void* h) {
        return get_screen_status_dwhand(h, &onoff, &brightness, &mode, &volume, &screenLock,
                                        &programLock, &outputType, &playerMode, clock, name,
                                        custom, language, position);
    }
};

// SetUp seeds a reply for each of the three reads a status query can make, and single tests
// override one of them to change a single input.
class Status : public sltest::FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        // Several keys differ in case from the lower-case names used elsewhere, for example
        // "ScreenOnOffStatus", so the checks on onoff show that key matching ignores case. The
        // word values map to the numbers checked below: "Auto" gives 2, "lock" 1, "unlock" 0,
        // "hdmi" 1 and "sync" 1.
        controller->set_output("GetProperty",
                               emu::Json{{"ScreenOnOffStatus", "ON"}, {"brightness", "87"},
                                         {"brightnessmode", "Auto"}, {"volume", "12"},
                                         {"screenlockedstatus", "lock"}, {"programlockedstatus", "unlock"},
                                         {"outputtype", "hdmi"}, {"playermode", "sync"},
                                         {"controllername", "Lobby"}, {"customscreenstatus", "custom on"},
                                         {"language", "zh-CN"}});
        // The gps block has three coordinates, but only longitude and latitude reach the position
        // text. rtctime is copied into the clock output as it stands.
        controller->set_output("GetState", emu::Json{{"rtctime", "2026-12-14 19:30:00"},
                                                     {"gps", {{"longitude", "113.9"}, {"latitude", "22.5"},
                                                              {"altitude", "3"}}}});
        // These values differ on purpose from the property reply: playstatus "lock" against
        // "unlock", and "normal" against "sync". That difference shows which source a form took
        // programLock and playerMode from.
        controller->set_output("checkPlayer", emu::Json{{"playstatus", "lock"}, {"playermode", "normal"}});
    }
};

TEST_F(Status, OneShotReadsPropertiesAndStateAndWritesEveryOutput) {
    StatusOut o;
    ASSERT_EQ(0, o.one_shot(kIp, port(), "mirel"));
    // The one-shot form sends no checkPlayer, which is why its programLock and playerMode come
    // from the property reply.
    EXPECT_EQ((Names{"GetProperty", "GetState"}), steps_of_one_shot());
    auto asked = controller->last("GetProperty").input;
    // The one-shot form asks for eleven properties without gpiomode; the handle form asks for
    // twelve.
    EXPECT_EQ(11u, asked.size());
    EXPECT_FALSE(asked.contains("gpiomode"));
    // The state request names every member it wants with an empty value, including angle and
    // speed, which the outputs never use.
    EXPECT_EQ(R"({"gps":{"altitude":"","angle":"","latitude":"","longitude":"","speed":""},"rtctime":""})",
              inputs_of("GetState").at(0));

    EXPECT_EQ(1, o.onoff) << "ON in capitals under a mixed-case member name";
    EXPECT_EQ(87, o.brightness);
    EXPECT_EQ(2, o.mode);
    EXPECT_EQ(12, o.volume);
    EXPECT_EQ(1, o.screenLock);
    EXPECT_EQ(0, o.programLock) << "the one-shot form reads the property";
    EXPECT_EQ(1, o.outputType);
    EXPECT_EQ(1, o.playerMode);
    EXPECT_STREQ("2026-12-14 19:30:00", o.clock);
    EXPECT_STREQ("Lobby", o.name);
    EXPECT_STREQ("custom on", o.custom);
    EXPECT_STREQ("zh-CN", o.language);
    // The one-shot form joins the two parts without a separator; the handle form puts "/" between
    // them (see the handle-form test).
    EXPECT_STREQ("longitude: 113.9latitude: 22.5", o.position);
}

TEST_F(Status, HandleFormTakesLockAndModeFromThePlayerState) {
    void* h = open_handle();
    // Clearing the log leaves only the query's own calls in sent(), not the login made by
    // open_handle().
    controller->clear_log();
    StatusOut o;
    ASSERT_EQ(0, o.handle_form(h));
    EXPECT_EQ((Names{"GetProperty", "GetState", "checkPlayer"}), sent());
    auto asked = controller->last("GetProperty").input;
    EXPECT_EQ(12u, asked.size());
    EXPECT_TRUE(asked.contains("gpiomode"));
    // playstatus "lock" gives 1 here, although the property reply in SetUp says "unlock", which
    // would give 0.
    EXPECT_EQ(1, o.programLock) << "checkPlayer's playstatus, not the property";
    // playermode "normal" gives 0 here, although the property's "sync" gives 1 in the one-shot
    // form.
    EXPECT_EQ(0, o.playerMode) << "checkPlayer's playermode, not the property";
    EXPECT_EQ(1, o.onoff);
    EXPECT_STREQ("longitude: 113.9/latitude: 22.5", o.position);

    // No position data: only the fixed parts.
    controller->set_output("GetState", emu::Json{{"rtctime", "t"}});
    // The same StatusOut is reused; position is written again in full, so no text from the earlier
    // call remains.
    ASSERT_EQ(0, o.handle_form(h));
    EXPECT_STREQ("longitude: /latitude: ", o.position);
    StatusOut one;
    ASSERT_EQ(0, one.one_shot(kIp, port(), "mirel"));
    // Without gps data each form still writes its fixed labels with empty values, and each keeps
    // its own separator.
    EXPECT_STREQ("longitude: latitude: ", one.position);
}

TEST_F(Status, EveryReadRunsAndTheFirstFailureIsReported) {
    void* h = open_handle();

    // A refused property read, then a good state read: the property's code,
    // with its outputs unknown and its texts empty; the clock still written.
    controller->script("GetProperty", emu::Script::error(612, "busy"));
    // The same scripted refusal is run through both forms; a fresh StatusOut and a cleared log
    // keep the two runs apart.
    for (bool handleForm : {false, true}) {
        StatusOut o;
        controller->clear_log();
        sltest::ControllerWatch watch(*controller);
        // The property read fails first, yet the later reads still go out (checked next), and the
        // call returns the property read's code, not 0 from the reads that succeeded.
        EXPECT_EQ(612, handleForm ? o.handle_form(h) : o.one_shot(kIp, port(), "mirel")) << handleForm;
        EXPECT_TRUE(watch.clean(handleForm ? sltest::Form::Handle : sltest::Form::OneShot));
        EXPECT_EQ(handleForm ? (Names{"GetProperty", "GetState", "checkPlayer"})
                             : (Names{"GetProperty", "GetState"}),
                  handleForm ? sent() : steps_of_one_shot());
        // When the property read fails, its numeric outputs are written as -1 and its texts as "",
        // not left at their marks.
        EXPECT_EQ(-1, o.onoff);
        EXPECT_EQ(-1, o.brightness) << "no number to read";
        EXPECT_EQ(-1, o.volume);
        EXPECT_EQ(-1, o.outputType);
        EXPECT_STREQ("", o.name);
        EXPECT_STREQ("", o.language);
        // The state read succeeded, so its clock output is filled even though the call reports a
        // failure.
        EXPECT_STREQ("2026-12-14 19:30:00", o.clock);
        // The handle form fills programLock from checkPlayer, which succeeded, so it holds 1; the
        // one-shot form took it from the failed property read, so it holds -1.
        EXPECT_EQ(handleForm ? 1 : -1, o.programLock);
    }
    // Removing the script restores the SetUp replies, so the next section fails only checkPlayer.
    controller->clear_scripts();

    // A failed player-state read: its code; outputs 6 and 8 unknown, the
    // others filled.
    controller->script("checkPlayer", emu::Script::error(77, "no player"));
    StatusOut o;
    // Only the handle form sends checkPlayer, so only that form can report this failure.
    EXPECT_EQ(77, o.handle_form(h));
    EXPECT_EQ(-1, o.programLock);
    EXPECT_EQ(-1, o.playerMode);
    EXPECT_EQ(1, o.onoff);
    EXPECT_STREQ("Lobby", o.name);
    controller->clear_scripts();

    // A failed state read after a good property read.
    controller->script("GetState", emu::Script::empty());
    StatusOut s;
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(-1, s.one_shot(kIp, port(), "mirel"));
    EXPECT_TRUE(watch.clean());
    EXPECT_STREQ("", s.clock);
    // A failed state read still leaves the fixed position labels, and the property outputs read
    // before it keep their values, such as brightness 87.
    EXPECT_STREQ("longitude: latitude: ", s.position);
    EXPECT_EQ(87, s.brightness);
}

TEST_F(Status, RefusedLoginWritesNothingAndStillLogsOut) {
    StatusOut o;
    sltest::ControllerWatch watch(*controller);
    // A refused login returns the emulator's configured login error, not a fixed number.
    EXPECT_EQ(controller->config().login_error_code, o.one_shot(kIp, port(), "wrong"));
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ((Names{"GetVerificationCode", "UserLogin", "UserLogout"}), sent());
    // No output is touched, not even set to -1 or "", which differs from what a failed read does.
    EXPECT_TRUE(o.untouched());
}

TEST_F(Status, WordsOutsideTheTableAndLongTexts) {
    // SL_TEXT_CAPACITY - 2 letters plus the two-byte é fill all SL_TEXT_CAPACITY bytes and leave
    // no room for the terminator. The expected name is therefore the letters alone, with the é
    // dropped whole and not split.
    const std::string longName = std::string(SL_TEXT_CAPACITY - 2, 'n') + "é" + "tail";
    // This reply replaces the whole SetUp reply. "half" is not a known status word, "87%" is not a
    // whole number, and screenlockedstatus is missing, so all three give -1.
    controller->set_output("GetProperty", emu::Json{{"screenonoffstatus", "half"}, {"brightness", "87%"},
                                                    {"controllername", longName}});
    StatusOut o;
    ASSERT_EQ(0, o.one_shot(kIp, port(), "mirel"));
    EXPECT_EQ(-1, o.onoff);
    EXPECT_EQ(-1, o.screenLock) << "a property the controller does not report";
    EXPECT_EQ(-1, o.brightness);
    // Cut inside the capacity, before the character that does not fit.
    EXPECT_EQ(std::string(SL_TEXT_CAPACITY - 2, 'n'), o.name);
    // The byte at SL_TEXT_CAPACITY still holds its mark, which shows that the cut never writes
    // past the capacity.
    EXPECT_EQ('#', o.name[SL_TEXT_CAPACITY]);
}

// ---- Storage, version and property queries ----------------------------------

class Queries : public sltest::FrameTest {};

// Both forms are run against each reply, so both must join the items the same way, with an empty
// array giving an empty string.
TEST_F(Queries, DiskListIsJoinedWithCommas) {
    void* h = open_handle();
    char disks[SL_TEXT_CAPACITY];
    const std::pair<emu::Json, const char*> cases[] = {
        {emu::Json::array({"sd", "usb"}), "sd,usb"},
        {emu::Json::array({"emmc"}), "emmc"},
        {emu::Json::array(), ""},
    };
    for (const auto& c : cases) {
        controller->set_output("QueryDiskList", emu::Json{{"items", c.first}});
        // Each call starts from "#", so a result left from the previous case cannot pass.
        std::strcpy(disks, "#");
        EXPECT_EQ(0, get_screen_disk_list(kIp, port(), "mirel", "mirel", disks));
        EXPECT_STREQ(c.second, disks);
        std::strcpy(disks, "#");
        EXPECT_EQ(0, get_screen_disk_list_dwhand(h, disks));
        EXPECT_STREQ(c.second, disks);
    }
}

TEST_F(Queries, DiskSizesPastFourGigabytesArriveWhole) {
    controller->set_state("disks", "emmc;sd;usb");  // this controller has a USB disk too
    // Each size is sent as text. 4294967297 is 2^32 + 1, so a size cut to 32 bits would read as 1.
    controller->set_output("QueryDisk", emu::Json{{"totalsize", "64023257088"},
                                                  {"freesize", "4294967297"},
                                                  {"usedsize", "59728289791"}});
    long long total = 0, freeSize = 0, used = 0;
    ASSERT_EQ(0, get_screen_disk_info(kIp, port(), "mirel", "mirel", "sd", &total, &freeSize, &used));
    // The request carries only the medium name passed in, here "sd".
    EXPECT_EQ(R"({"storagemedia":"sd"})", inputs_of("QueryDisk").at(0));
    EXPECT_EQ(64023257088LL, total);
    EXPECT_EQ(4294967297LL, freeSize);
    EXPECT_EQ(59728289791LL, used);

    void* h = open_handle();
    total = freeSize = used = 0;
    ASSERT_EQ(0, get_screen_disk_info_dwhand(h, "usb", &total, &freeSize, &used));
    EXPECT_EQ(64023257088LL, total);
    EXPECT_EQ(R"({"storagemedia":"usb"})", inputs_of("QueryDisk").at(1));

    // One size unreadable or negative: none is written, in either form, and
    // the one-shot form still logs out.
    const emu::Json bad[] = {
        emu::Json{{"totalsize", "1"}, {"freesize", "2"}, {"usedsize", "3 GB"}},
        emu::Json{{"totalsize", "-1"}, {"freesize", "2"}, {"usedsize", "3"}},
        emu::Json{{"totalsize", "5"}, {"freesize", "-4294967297"}, {"usedsize", "3"}},
    };
    for (const emu::Json& reply : bad) {
        controller->set_output("QueryDisk", reply);
        for (bool handleForm : {false, true}) {
            SCOPED_TRACE(reply.dump() + (handleForm ? " handle" : " one-shot"));
            // All three outputs are preset to -7 and must all stay -7. One bad size blocks the
            // write of all three, even those that read cleanly.
            total = freeSize = used = -7;
            sltest::ControllerWatch watch(*controller);
            EXPECT_EQ(-1, handleForm ? get_screen_disk_info_dwhand(h, "sd", &total, &freeSize, &used)
                                     : get_screen_disk_info(kIp, port(), "mirel", "mirel", "sd", &total, &freeSize, &used));
            EXPECT_TRUE(watch.clean(handleForm ? sltest::Form::Handle : sltest::Form::OneShot));
            EXPECT_EQ(-7, total);
            EXPECT_EQ(-7, freeSize);
            EXPECT_EQ(-7, used);
        }
    }
}

TEST_F(Queries, ConversionsOfTheSinglePropertyQueries) {
    void* h = open_handle();
    // Each value is stored as text in the emulator's property table and converted by the query
    // that reads it. foldtype is removed so that the missing case can be tested.
    controller->set_property("firmwareversion", "3.2.1");
    controller->set_property("playerversion", "7.0");
    controller->set_property("fpgaversion", "0x1A");
    controller->set_property("barcode", "BC77");
    controller->set_property("mac", "02:00:00:00:00:09");
    controller->set_property("width", "640");
    controller->set_property("height", "-32");
    controller->set_property("controllertype", "65535");
    controller->remove_property("foldtype");
    controller->set_property("apmute", "ON");

    char a[SL_TEXT_CAPACITY], b[SL_TEXT_CAPACITY], c[SL_TEXT_CAPACITY];
    controller->clear_log();
    ASSERT_EQ(0, get_firmware_version(kIp, port(), "mirel", "mirel", a, b, c));
    // The three version texts come from a single GetProperty read.
    EXPECT_EQ((Names{"GetProperty"}), steps_of_one_shot());
    EXPECT_STREQ("3.2.1", a);
    EXPECT_STREQ("7.0", b);
    EXPECT_STREQ("0x1A", c);
    ASSERT_EQ(0, get_barcode_dwhand(h, a));
    EXPECT_STREQ("BC77", a);
    ASSERT_EQ(0, get_screen_mac(kIp, port(), "mirel", "mirel", a));
    EXPECT_STREQ("02:00:00:00:00:09", a);
    // No property is set for the current disk here, so "emmc" comes from the emulator's own table.
    ASSERT_EQ(0, get_screen_cur_disk_dwhand(h, a));
    EXPECT_STREQ("emmc", a);

    int width = -7, height = -7, fold = -7;
    unsigned short type = 7;
    ASSERT_EQ(0, get_screen_send_program_info_dwhand(h, &width, &height, &fold, &type));
    EXPECT_EQ(640, width);
    // Negative numbers pass through as they are; height is not checked against a range.
    EXPECT_EQ(-32, height);
    EXPECT_EQ(0, fold) << "no fold type reported";
    // 65535 is the largest value an unsigned short holds, and it arrives whole.
    EXPECT_EQ(65535, type);
    controller->set_property("foldtype", "");
    fold = -7;
    ASSERT_EQ(0, get_screen_send_program_info(kIp, port(), "mirel", "mirel", &width, &height, &fold, &type));
    // A missing foldtype and an empty one both give 0.
    EXPECT_EQ(0, fold) << "an empty fold type";
    controller->set_property("foldtype", "2");
    ASSERT_EQ(0, get_screen_send_program_info_dwhand(h, &width, &height, &fold, &type));
    EXPECT_EQ(2, fold);

    int ap = -7;
    ASSERT_EQ(0, get_ap_wifi_status_dwhand(h, &ap));
    EXPECT_EQ(1, ap);
    controller->set_property("apmute", "muted");
    ASSERT_EQ(0, get_ap_wifi_status(kIp, port(), "mirel", "mirel", &ap));
    // apmute "ON" gives 1; any other word, here "muted", gives -1.
    EXPECT_EQ(-1, ap);
}

// What each query does when its read fails or its login is refused: whether
// it still writes its outputs, and whether the one-shot form logs out.
TEST_F(Queries, FailedReadsAndRefusedLoginsFollowEachQuerysRules) {
    // One row per query. The two callables take a shared signature, so one loop can drive queries
    // whose outputs differ; each callable ignores the parameters its query has no use for.
    struct Case {
        const char* name;
        const char* function;   // the read that is made to fail
        bool logoutAfterRefusedLogin;
        bool writesAfterFailedRead;
        const char* written;    // what a written text output holds after a failure
        // The password is a parameter so the loop can pass "wrong" to force a refused login.
        std::function<int(const char* pw, char* text, int* number)> one_shot;
        std::function<int(void* h, char* text, int* number)> handle_form;
    };
    const char* ip = kIp;
    const unsigned short p = port();
    // These locals take the outputs that the loop does not check. The lambdas capture them by
    // reference, and they live as long as the table.
    long long sizes[3];
    char spare1[SL_TEXT_CAPACITY], spare2[SL_TEXT_CAPACITY];
    int width, height;
    unsigned short type;
    const Case cases[] = {
        {"disk list", "QueryDiskList", false, true, "",
         [=](const char* pw, char* t, int*) { return get_screen_disk_list(ip, p, "mirel", pw, t); },
         [](void* h, char* t, int*) { return get_screen_disk_list_dwhand(h, t); }},
        {"current disk", "GetProperty", false, false, nullptr,
         [=](const char* pw, char* t, int*) { return get_screen_cur_disk(ip, p, "mirel", pw, t); },
         [](void* h, char* t, int*) { return get_screen_cur_disk_dwhand(h, t); }},
        {"disk info", "QueryDisk", false, false, nullptr,
         [&](const char* pw, char*, int*) {
             // The three sizes are not the loop's text or number, so the lambda checks them
             // itself: they must stay at -7 after each failure.
             sizes[0] = sizes[1] = sizes[2] = -7;
             int r = get_screen_disk_info(ip, p, "mirel", pw, "sd", &sizes[0], &sizes[1], &sizes[2]);
             EXPECT_TRUE(sizes[0] == -7 && sizes[1] == -7 && sizes[2] == -7);
             return r;
         },
         [&](void* h, char*, int*) {
             sizes[0] = sizes[1] = sizes[2] = -7;
             int r = get_screen_disk_info_dwhand(h, "sd", &sizes[0], &sizes[1], &sizes[2]);
             EXPECT_TRUE(sizes[0] == -7 && sizes[1] == -7 && sizes[2] == -7);
             return r;
         }},
        {"firmware version", "GetProperty", true, false, nullptr,
         [&](const char* pw, char* t, int*) { return get_firmware_version(ip, p, "mirel", pw, t, spare1, spare2); },
         [&](void* h, char* t, int*) { return get_firmware_version_dwhand(h, t, spare1, spare2); }},
        {"access point", "GetProperty", true, true, nullptr,
         [=](const char* pw, char*, int* n) { return get_ap_wifi_status(ip, p, "mirel", pw, n); },
         [](void* h, char*, int* n) { return get_ap_wifi_status_dwhand(h, n); }},
        {"send-program info", "GetProperty", true, true, nullptr,
         [&](const char* pw, char*, int* n) {
             return get_screen_send_program_info(ip, p, "mirel", pw, &width, &height, n, &type);
         },
         [&](void* h, char*, int* n) { return get_screen_send_program_info_dwhand(h, &width, &height, n, &type); }},
        {"barcode", "GetProperty", true, true, "",
         [=](const char* pw, char* t, int*) { return get_barcode(ip, p, "mirel", pw, t); },
         [](void* h, char* t, int*) { return get_barcode_dwhand(h, t); }},
        {"mac", "GetProperty", true, true, "",
         [=](const char* pw, char* t, int*) { return get_screen_mac(ip, p, "mirel", pw, t); },
         [](void* h, char* t, int*) { return get_screen_mac_dwhand(h, t); }},
    };
    void* h = open_handle();
    // The error code is read once from the emulator's config and compared against the result of
    // every refused login.
    const int loginError = controller->config().login_error_code;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char text[SL_TEXT_CAPACITY];
        int number = -7;

        // Refused login: nothing written; a logout only where the query says.
        std::strcpy(text, "#");
        controller->clear_log();
        sltest::ControllerWatch refused(*controller);
        EXPECT_EQ(loginError, c.one_shot("wrong", text, &number));
        EXPECT_TRUE(refused.clean());
        // Only the first three rows (disk list, current disk, disk info) send no logout after a
        // refused login.
        EXPECT_EQ(c.logoutAfterRefusedLogin ? (Names{"GetVerificationCode", "UserLogin", "UserLogout"})
                                            : (Names{"GetVerificationCode", "UserLogin"}),
                  sent());
        EXPECT_STREQ("#", text);
        EXPECT_EQ(-7, number);

        // Failed read, one-shot form.
        controller->script(c.function, emu::Script::error(612, "busy"));
        controller->clear_log();
        sltest::ControllerWatch watch(*controller);
        EXPECT_EQ(612, c.one_shot("mirel", text, &number));
        // Every query logs out of the session it opened, also after a failed read.
        EXPECT_EQ((Names{"GetVerificationCode", "UserLogin", c.function, "UserLogout"}), sent());
        EXPECT_TRUE(watch.clean());
        // Three rules apply. A row that does not write after a failure must keep both marks. A row
        // with a written text must hold that text. A row without one must have changed its number,
        // whatever value it wrote.
        auto check_written = [&] {
            if (!c.writesAfterFailedRead) {
                EXPECT_STREQ("#", text);
                EXPECT_EQ(-7, number);
            } else if (c.written != nullptr) {
                EXPECT_STREQ(c.written, text);
            } else {
                EXPECT_NE(-7, number);
            }
        };
        check_written();

        // Failed read, handle form: the same outputs.
        std::strcpy(text, "#");
        number = -7;
        // reset() clears the watch before the handle form, so leftovers from the one-shot run do
        // not count against it.
        watch.reset();
        EXPECT_EQ(612, c.handle_form(h, text, &number));
        EXPECT_TRUE(watch.clean(sltest::Form::Handle));
        check_written();
        // Removing the script means the next row's refused login meets no leftover failure.
        controller->clear_scripts();
    }
    // After a failed read the access point is unknown and the fold type 0.
    int ap = -7;
    controller->script("GetProperty", emu::Script::error(612, "busy"));
    EXPECT_EQ(612, get_ap_wifi_status_dwhand(h, &ap));
    EXPECT_EQ(-1, ap);
    int fold = -7;
    EXPECT_EQ(612, get_screen_send_program_info_dwhand(h, &width, &height, &fold, &type));
    EXPECT_EQ(0, fold);
    // A failed read also zeroes width and type, the outputs the table row did not check.
    EXPECT_EQ(0, width);
    EXPECT_EQ(0, type);
}

}  // namespace

namespace {

// A controller that takes five sessions at most: failed disk reads of the
// one-shot forms must not use them up.
TEST_F(Queries, FailedDiskReadsLeaveNoSessionOpen) {
    // With five sessions allowed, the five failing one-shot calls below use the cap exactly. The
    // sixth call can log in only if each failed call logged out.
    controller->set_session_cap(5);
    // limit(3) and limit(2) let the scripts fail only that many calls, so the sixth disk read gets
    // a normal reply.
    controller->script("QueryDisk", emu::Script::error(612, "busy").limit(3));
    controller->script("GetProperty", emu::Script::error(612, "busy").limit(2));
    long long total = -7, freeSize = -7, used = -7;
    char medium[SL_TEXT_CAPACITY] = "#";
    sltest::ControllerWatch watch(*controller);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(612, get_screen_disk_info(kIp, port(), "mirel", "mirel", "sd", &total, &freeSize, &used));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(612, get_screen_cur_disk(kIp, port(), "mirel", "mirel", medium));
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ(-7, total);
    EXPECT_STREQ("#", medium);
    // The sixth call logs in and reads.
    EXPECT_EQ(0, get_screen_disk_info(kIp, port(), "mirel", "mirel", "sd", &total, &freeSize, &used));
    EXPECT_NE(-7, total);
}

}  // namespace
