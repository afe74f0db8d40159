// Output, power, size and identity settings in one-shot and handle form,
// checked on the requests the controller emulator received.
#include <functional>
#include <string>
#include <vector>

#include "admin/admin_fixture.h"
#include "protocol/AdminFrame.h"
#include "support/in_child.h"

namespace {

using sltest::Names;

// Adds nothing to FrameTest: the helpers used below (open_handle, port, expect_one_request,
// inputs_of, sent) and the controller emulator come from that base.
class Settings : public sltest::FrameTest {};

// One setting as both forms send it: the remote function and its input.
struct Case {
    // Used as the label streamed into every failure message, so a failing case in a loop can be
    // told apart.
    const char* name;
    // Takes the password as a parameter so the refused-login test can pass a wrong one; the user
    // name is fixed inside each lambda.
    std::function<int(const char* ip, unsigned short port, const char* password)> one_shot;
    // Gets a handle from open_handle, so this form runs without a login of its own on each call.
    std::function<int(void* handle)> handle_form;
    // The remote function name expected on the wire; the refusal test also uses it as the key when
    // scripting the emulator's error reply.
    const char* function;
    // nullptr marks a case whose two forms send different inputs, so the one-request comparison
    // cannot hold. The first test skips such a case and
    // NegativeCountsSendEmptyListsWithoutReadingTheArray checks it instead.
    const char* input;  // compact JSON in wire order, "<none>" without input
    // Picks what a refused login is expected to send: B adds a UserLogout after
    // GetVerificationCode and UserLogin; any other value stops after UserLogin.
    sl::Closing closing;
};

// Levels are sent as strings in array order, so the three values go out as ["10","50","100"].
const unsigned short kLevels[] = {10, 50, 100};
// Covers 0 and 65535, both ends of unsigned short, so any narrowing or sign change would show in
// the sent text, such as "65535".
const unsigned short kReadings[] = {0, 500, 65535};
// Two heights against three widths, so the fold case shows each array is read by its own count and
// not by the other's.
const int kFoldHeights[] = {64, 64};
const int kFoldWidths[] = {128, 256, 128};

// Builds a fresh vector on each call. The lambdas capture nothing, so a case can run repeatedly
// and with any handle. Expected inputs are compared as exact text: key order in each string is
// part of the expectation, and an empty list goes out as "" rather than [].
std::vector<Case> cases() {
    using C = sl::Closing;
    return {
        // Brightness and volume: values go out unclamped.
        {"brightness -1", [](const char* ip, unsigned short p, const char* pw) { return set_screen_brightness(ip, p, "mirel", pw, -1); },
         [](void* h) { return set_screen_brightness_dwhand(h, -1); }, "SystemBrightness", R"({"brightness":"-1"})", C::B},
        {"brightness 300", [](const char* ip, unsigned short p, const char* pw) { return set_screen_brightness(ip, p, "mirel", pw, 300); },
         [](void* h) { return set_screen_brightness_dwhand(h, 300); }, "SystemBrightness", R"({"brightness":"300"})", C::B},
        {"auto brightness", [](const char* ip, unsigned short p, const char* pw) { return set_screen_auto_brightness(ip, p, "mirel", pw, kLevels, 3, kReadings, 3, "sensor-1"); },
         [](void* h) { return set_screen_auto_brightness_dwhand(h, kLevels, 3, kReadings, 3, "sensor-1"); }, "AutoBrightness",
         R"({"sensorAddress":"sensor-1","brightnessValue":["10","50","100"],"sensorValue":["0","500","65535"]})", C::A},
        {"auto brightness, no levels", [](const char* ip, unsigned short p, const char* pw) { return set_screen_auto_brightness(ip, p, "mirel", pw, kLevels, 0, kReadings, 3, ""); },
         [](void* h) { return set_screen_auto_brightness_dwhand(h, kLevels, 0, kReadings, 3, ""); }, "AutoBrightness",
         R"({"sensorAddress":"","brightnessValue":"","sensorValue":["0","500","65535"]})", C::A},
        // A negative count reads nothing: a null array with it is no fault.
        {"auto brightness, negative counts", [](const char* ip, unsigned short p, const char* pw) { return set_screen_auto_brightness(ip, p, "mirel", pw, nullptr, -3, kReadings, 2, "a"); },
         [](void* h) { return set_screen_auto_brightness_dwhand(h, kLevels, 1, nullptr, -1, "a"); }, "AutoBrightness",
         nullptr, C::A},
        {"custom brightness", [](const char* ip, unsigned short p, const char* pw) { return set_screen_cus_brightness(ip, p, "mirel", pw, kReadings, 2); },
         [](void* h) { return set_screen_cus_brightness_dwhand(h, kReadings, 2); }, "CustomBrightness", R"({"items":["0","500"]})", C::A},
        {"custom brightness, empty", [](const char* ip, unsigned short p, const char* pw) { return set_screen_cus_brightness(ip, p, "mirel", pw, nullptr, -5); },
         [](void* h) { return set_screen_cus_brightness_dwhand(h, kReadings, 0); }, "CustomBrightness", R"({"items":""})", C::A},
        {"volume", [](const char* ip, unsigned short p, const char* pw) { return set_screen_volumn(ip, p, "mirel", pw, 7); },
         [](void* h) { return set_screen_volumn_dwhand(h, 7); }, "SetVolume", R"({"volume":"7"})", C::A},
        // Power.
        {"on/off", [](const char* ip, unsigned short p, const char* pw) { return set_screen_turnonoff(ip, p, "mirel", pw, 1); },
         [](void* h) { return set_screen_turnonoff_dwhand(h, 1); }, "ScreenOnOff", R"({"screenonoffstatus":"1"})", C::A},
        {"cancel schedule", [](const char* ip, unsigned short p, const char* pw) { return cancel_screen_cus_turnonoff(ip, p, "mirel", pw); },
         [](void* h) { return cancel_screen_cus_turnonoff_dwhand(h); }, "CancelCustomTurnOnOffScreen", "<none>", C::A},
        // Size and folding: record keys in key order, the fold widths
        // (second array) before the fold heights (first array).
        {"size", [](const char* ip, unsigned short p, const char* pw) { return set_screen_size(ip, p, "mirel", pw, 1920, 1080, 90); },
         [](void* h) { return set_screen_size_dwhand(h, 1920, 1080, 90); }, "SetScreenSize",
         R"({"height":"1080","screenrotation":"90","width":"1920"})", C::B},
        {"fold", [](const char* ip, unsigned short p, const char* pw) { return set_fold_screen_size(ip, p, "mirel", pw, 512, 128, 1, 7, kFoldHeights, 2, kFoldWidths, 3); },
         [](void* h) { return set_fold_screen_size_dwhand(h, 512, 128, 1, 7, kFoldHeights, 2, kFoldWidths, 3); }, "SetFoldScreen",
         R"({"foldcount":"7","foldtype":"1","height":"128","width":"512","foldwidth":["128","256","128"],"foldheight":["64","64"]})", C::B},
        {"fold, no heights", [](const char* ip, unsigned short p, const char* pw) { return set_fold_screen_size(ip, p, "mirel", pw, -1, 0, 0, 0, nullptr, 0, kFoldWidths, 1); },
         [](void* h) { return set_fold_screen_size_dwhand(h, -1, 0, 0, 0, nullptr, -2, kFoldWidths, 1); }, "SetFoldScreen",
         R"({"foldcount":"0","foldtype":"0","height":"0","width":"-1","foldwidth":["128"],"foldheight":""})", C::B},
        // Identity, display and regional settings.
        {"barcode", [](const char* ip, unsigned short p, const char* pw) { return set_screen_barcode(ip, p, "mirel", pw, "QZ-0001"); },
         [](void* h) { return set_screen_barcode_dwhand(h, "QZ-0001"); }, "SetBarcode", R"({"barcode":"QZ-0001"})", C::B},
        {"barcode empty", [](const char* ip, unsigned short p, const char* pw) { return set_screen_barcode(ip, p, "mirel", pw, ""); },
         [](void* h) { return set_screen_barcode_dwhand(h, ""); }, "SetBarcode", R"({"barcode":""})", C::B},
        {"ip flag", [](const char* ip, unsigned short p, const char* pw) { return set_screen_ip_flag(ip, p, "mirel", pw, -2); },
         [](void* h) { return set_screen_ip_flag_dwhand(h, -2); }, "SetProperty", R"({"ipflag":"-2"})", C::B},
        {"led flag", [](const char* ip, unsigned short p, const char* pw) { return set_screen_led_flag(ip, p, "mirel", pw, 1); },
         [](void* h) { return set_screen_led_flag_dwhand(h, 1); }, "SetLedFlag", R"({"ledflag":"1"})", C::B},
        {"output 0", [](const char* ip, unsigned short p, const char* pw) { return set_screen_output_type(ip, p, "mirel", pw, 0); },
         [](void* h) { return set_screen_output_type_dwhand(h, 0); }, "SetOutputType", R"({"outputtype":"LCD"})", C::A},
        {"output 2", [](const char* ip, unsigned short p, const char* pw) { return set_screen_output_type(ip, p, "mirel", pw, 2); },
         [](void* h) { return set_screen_output_type_dwhand(h, -1); }, "SetOutputType", R"({"outputtype":"DVI"})", C::A},
        {"player 0", [](const char* ip, unsigned short p, const char* pw) { return set_screen_player_type(ip, p, "mirel", pw, 0); },
         [](void* h) { return set_screen_player_type_dwhand(h, 0); }, "SwitchPlayerMode", R"({"playermode":"normal"})", C::A},
        {"player 5", [](const char* ip, unsigned short p, const char* pw) { return set_screen_player_type(ip, p, "mirel", pw, 5); },
         [](void* h) { return set_screen_player_type_dwhand(h, 5); }, "SwitchPlayerMode", R"({"playermode":"sync"})", C::A},
        {"name", [](const char* ip, unsigned short p, const char* pw) { return set_screen_name(ip, p, "mirel", pw, "Hall ü"); },
         [](void* h) { return set_screen_name_dwhand(h, "Hall ü"); }, "SetProperty", R"({"controller_name":"Hall ü"})", C::A},
        {"timezone", [](const char* ip, unsigned short p, const char* pw) { return set_screen_timezone(ip, p, "mirel", pw, 1, "Europe/Oslo", "pool.ntp.org", 3600); },
         [](void* h) { return set_screen_timezone_dwhand(h, 1, "Europe/Oslo", "pool.ntp.org", 3600); }, "SetTimezoneServer",
         R"({"timezone":"Europe/Oslo","timezoneflag":"1","timezoneinterval":"3600","timezoneserver":"pool.ntp.org"})", C::A},
        {"timezone empty", [](const char* ip, unsigned short p, const char* pw) { return set_screen_timezone(ip, p, "mirel", pw, 1, "", "", 0); },
         [](void* h) { return set_screen_timezone_dwhand(h, 1, "", "", 0); }, "SetTimezoneServer",
         R"({"timezone":"","timezoneflag":"1","timezoneinterval":"0","timezoneserver":""})", C::A},
        {"language", [](const char* ip, unsigned short p, const char* pw) { return set_screen_language(ip, p, "mirel", pw, "en"); },
         [](void* h) { return set_screen_language_dwhand(h, "en"); }, "setLanguage", R"({"language":"en"})", C::A},
        {"serial", [](const char* ip, unsigned short p, const char* pw) { return set_serial(ip, p, "mirel", pw, "A", "B", 8, "C"); },
         [](void* h) { return set_serial_dwhand(h, "A", "B", 8, "C"); }, "setserial", R"({"serialproperty":"A,B,8,C"})", C::A},
        {"serial empty", [](const char* ip, unsigned short p, const char* pw) { return set_serial(ip, p, "mirel", pw, "", "", 0, ""); },
         [](void* h) { return set_serial_dwhand(h, "", "", 0, ""); }, "setserial", R"({"serialproperty":",,0,"})", C::A},
        // A comma in the host's text is the host's choice: it adds a field.
        {"serial comma", [](const char* ip, unsigned short p, const char* pw) { return set_serial(ip, p, "mirel", pw, "9600,8", "N", -1, "1"); },
         [](void* h) { return set_serial_dwhand(h, "9600,8", "N", -1, "1"); }, "setserial", R"({"serialproperty":"9600,8,N,-1,1"})", C::A},
        {"storage", [](const char* ip, unsigned short p, const char* pw) { return set_screen_storage_media(ip, p, "mirel", pw, "sdcard"); },
         [](void* h) { return set_screen_storage_media_dwhand(h, "sdcard"); }, "SetStorageMedia", R"({"storagemedia":"sdcard"})", C::A},
    };
}

TEST_F(Settings, EachSettingSendsItsRequestInBothForms) {
    // One handle serves every case, so this also checks that the handle stays usable after many
    // requests in a row.
    void* h = open_handle();
    for (const auto& c : cases()) {
        // The case with nullptr input sends different inputs in its two forms, so a single
        // expected input cannot cover it.
        if (c.input == nullptr) continue;  // checked on its own below
        // expect_one_request is given the label, both forms, the function name and the input, and
        // checks each form against them.
        expect_one_request(c.name, [&] { return c.one_shot(kIp, port(), "mirel"); },
                           [&] { return c.handle_form(h); }, c.function, c.input);
    }
}

TEST_F(Settings, NegativeCountsSendEmptyListsWithoutReadingTheArray) {
    // Levels are null with count -3, and the first two readings are used: the expected input has
    // brightnessValue "" and sensorValue ["0","500"].
    EXPECT_EQ(0, set_screen_auto_brightness(kIp, port(), "mirel", "mirel", nullptr, -3, kReadings, 2, "a"));
    // The other way round: one level gives ["10"], and null readings with count -1 give
    // sensorValue "".
    EXPECT_EQ(0, set_screen_auto_brightness_dwhand(open_handle(), kLevels, 1, nullptr, -1, "a"));
    // Inputs are listed in arrival order, one-shot first, so the two expected strings follow the
    // order of the calls above.
    EXPECT_EQ((std::vector<std::string>{
                  R"({"sensorAddress":"a","brightnessValue":"","sensorValue":["0","500"]})",
                  R"({"sensorAddress":"a","brightnessValue":["10"],"sensorValue":""})"}),
              inputs_of("AutoBrightness"));
}

TEST_F(Settings, RefusedLoginClosesByEachSettingsClosing) {
    // Taken from the emulator's config, so the expected code follows whatever the emulator is set
    // to refuse with.
    const int loginError = controller->config().login_error_code;
    for (const auto& c : cases()) {
        // Cleared per case so sent() lists only this case's requests.
        controller->clear_log();
        // Made after the log is cleared, so its check covers only the one-shot call of this case.
        sltest::ControllerWatch watch(*controller);
        EXPECT_EQ(loginError, c.one_shot(kIp, port(), "wrong")) << c.name;
        EXPECT_TRUE(watch.clean()) << c.name;
        // Only B cases expect a logout after the refused login; for example "size" expects three
        // names and "volume" two.
        const Names expected = c.closing == sl::Closing::B
                                   ? Names{"GetVerificationCode", "UserLogin", "UserLogout"}
                                   : Names{"GetVerificationCode", "UserLogin"};
        EXPECT_EQ(expected, sent()) << c.name;
    }
}

TEST_F(Settings, RefusalReturnsTheControllersCodeInBothForms) {
    void* h = open_handle();
    for (const auto& c : cases()) {
        sltest::ControllerWatch watch(*controller);
        // The script has no limit, so both forms below get the 612 refusal.
        controller->script(c.function, emu::Script::error(612, "refused"));
        EXPECT_EQ(612, c.one_shot(kIp, port(), "mirel")) << c.name;
        EXPECT_TRUE(watch.clean()) << c.name;
        // Same code through the handle. The one-shot form is checked before it, so the handle form
        // sees the script after a full one-shot session.
        EXPECT_EQ(612, c.handle_form(h)) << c.name;
        // Scripts are cleared before the HTML reply is set, so the earlier error script no longer
        // applies.
        controller->clear_scripts();
        // A reply that is HTML instead of the expected format: only the handle form is checked
        // against it, and it must give -1.
        controller->script(c.function, emu::Script::html());
        EXPECT_EQ(-1, c.handle_form(h)) << c.name;
        // The watch spans both the error calls and the HTML call and is checked here in handle
        // form.
        EXPECT_TRUE(watch.clean(sltest::Form::Handle)) << c.name;
        // Cleared so the next case starts with no scripted reply.
        controller->clear_scripts();
    }
}

// Volume and the power switch repeat a failed request once, at once.
struct RetryCase {
    // Used in the failure label together with the form.
    const char* name;
    // Function name used for scripting the busy replies and for counting requests.
    const char* function;
    // No password parameter: the retry test never needs a refused login.
    std::function<int(const char* ip, unsigned short port)> one_shot;
    std::function<int(void* handle)> handle_form;
};

TEST_F(Settings, VolumeAndPowerSwitchRetryOnceAndReturnTheSecondCode) {
    // Only these two cases are expected to retry; the brightness check after the loop shows
    // another setting that does not.
    const RetryCase retries[] = {
        {"volume", "SetVolume", [](const char* ip, unsigned short p) { return set_screen_volumn(ip, p, "mirel", "mirel", 30); },
         [](void* h) { return set_screen_volumn_dwhand(h, 30); }},
        {"on/off", "ScreenOnOff", [](const char* ip, unsigned short p) { return set_screen_turnonoff(ip, p, "mirel", "mirel", 0); },
         [](void* h) { return set_screen_turnonoff_dwhand(h, 0); }},
    };
    void* h = open_handle();
    for (const auto& r : retries) {
        // form 0 runs the one-shot call and form 1 runs the handle call, with the same checks for
        // both.
        for (int form = 0; form < 2; ++form) {
            // Captures form by reference, so the same lambda follows the loop's current form.
            auto call = [&] { return form == 0 ? r.one_shot(kIp, port()) : r.handle_form(h); };
            const std::string where = std::string(r.name) + (form == 0 ? " one-shot" : " handle");

            controller->clear_log();
            // Baseline: with no script, a single request and result 0.
            EXPECT_EQ(0, call()) << where;
            EXPECT_EQ(1u, controller->requests_for(r.function).size()) << where;

            controller->clear_log();
            // limit(1) refuses only the first attempt with 21; the retry gets a normal reply, so
            // the call returns 0 after two requests.
            controller->script(r.function, emu::Script::error(21, "busy").limit(1));
            EXPECT_EQ(0, call()) << where;
            EXPECT_EQ(2u, controller->requests_for(r.function).size()) << where;
            const auto inputs = inputs_of(r.function);
            // The retry must resend the first input unchanged, not rebuild it from something else.
            EXPECT_EQ(inputs.at(0), inputs.at(1)) << where << ": the same value is sent again";

            controller->clear_log();
            // Two one-time scripts are used up in order: the first attempt gets 21 and the retry
            // gets 22.
            controller->script(r.function, emu::Script::error(21, "busy").limit(1));
            controller->script(r.function, emu::Script::error(22, "still busy").limit(1));
            sltest::ControllerWatch watch(*controller);
            // 22 rather than 21 shows the result comes from the second attempt.
            EXPECT_EQ(22, call()) << where;
            EXPECT_TRUE(watch.clean(form == 0 ? sltest::Form::OneShot : sltest::Form::Handle)) << where;
            // A second refusal must not cause a third request.
            EXPECT_EQ(2u, controller->requests_for(r.function).size()) << where << ": no third attempt";
            if (form == 0) {
                // For the one-shot form, a logout as the last request shows the session was still
                // open after the second attempt.
                EXPECT_EQ("UserLogout", sent().back()) << where << ": both in one session";
            }
            controller->clear_scripts();
        }
    }
    // Others do not retry.
    controller->clear_log();
    // The same one-time busy reply that volume and power retry past.
    controller->script("SystemBrightness", emu::Script::error(21, "busy").limit(1));
    // Brightness returns the 21 straight away.
    EXPECT_EQ(21, set_screen_brightness_dwhand(h, 5));
    // One request shows no retry was made.
    EXPECT_EQ(1u, controller->requests_for("SystemBrightness").size());
}

// Apart: with their checks gone, these calls would crash.
TEST_F(Settings, NullArgumentsSendNothing) {
    void* h = open_handle();
    // Cleared so that the request count below covers only the null-argument calls.
    controller->clear_log();
    // Each call below has one null pointer among otherwise valid arguments, and each must return
    // -1.
    EXPECT_EQ("", sltest::in_child([&] {
        // Null levels with a positive count give -1 here, unlike the same null with count -3,
        // which is sent as an empty list.
        EXPECT_EQ(-1, set_screen_auto_brightness(kIp, port(), "mirel", "mirel", nullptr, 2, kReadings, 1, "a"));
        EXPECT_EQ(-1, set_screen_auto_brightness_dwhand(h, kLevels, 1, kReadings, 1, nullptr));
        EXPECT_EQ(-1, set_screen_cus_brightness_dwhand(h, nullptr, 1));
        EXPECT_EQ(-1, set_fold_screen_size(kIp, port(), "mirel", "mirel", 1, 1, 1, 1, kFoldHeights, 1, nullptr, 3));
        EXPECT_EQ(-1, set_screen_cus_turnonoff(kIp, port(), "mirel", "mirel", nullptr));
        EXPECT_EQ(-1, set_screen_cus_turnonoff_dwhand(h, nullptr));
        EXPECT_EQ(-1, set_screen_name_dwhand(h, nullptr));
        EXPECT_EQ(-1, set_screen_timezone(kIp, port(), "mirel", "mirel", 1, "z", nullptr, 0));
        EXPECT_EQ(-1, set_serial_dwhand(h, "a", nullptr, 1, "c"));
        // A null user name in the one-shot form is refused before any login.
        EXPECT_EQ(-1, set_screen_language(kIp, port(), nullptr, "mirel", "en"));
        // A null handle is refused like the null arguments.
        EXPECT_EQ(-1, set_screen_volumn_dwhand(nullptr, 3));
    }));
    // Zero requests: no call reached the controller, not even for a login.
    EXPECT_EQ(0u, controller->request_count());
}

// ---- The on/off schedule ----------------------------------------------------

class Schedule : public Settings {
protected:
    // The "items" of each "CustomScreenOnOff" request received.
    std::vector<std::string> sent_items() const {
        std::vector<std::string> items;
        // dump() gives each items value as compact JSON text, so whole schedules can be compared
        // as strings.
        for (const auto& r : controller->requests_for("CustomScreenOnOff")) items.push_back(r.input["items"].dump());
        return items;
    }
};

TEST_F(Schedule, EntriesGoOutInTextOrderWithTheLastAddWinning) {
    // ASSERT stops here, so the adds below never get a null plan from a failed create.
    void* plan = create_turnonoff();
    ASSERT_NE(nullptr, plan);
    // Entries are kept by start time and sorted as text: "08:00" < "12:00" < "18:00" < "8:00".
    add_turnonoff(plan, 1, "18:00");
    add_turnonoff(plan, 1, "08:00");
    add_turnonoff(plan, 0, "12:00");
    // 12:00 is added three times, and the last add (action 0) is the one expected in the request.
    add_turnonoff(plan, 1, "12:00");
    add_turnonoff(plan, 0, "12:00");  // the last add for a start time wins
    // The action -4 goes out as "-4" without checking.
    add_turnonoff(plan, -4, "8:00");  // by text, "8:00" sorts after "18:00"
    add_turnonoff(plan, 1, nullptr);  // ignored
    // A null plan is ignored, so "09:00" appears nowhere.
    add_turnonoff(nullptr, 1, "09:00");

    EXPECT_EQ(0, set_screen_cus_turnonoff(kIp, port(), "mirel", "mirel", plan));
    // The whole schedule goes in a single request.
    EXPECT_EQ((Names{"CustomScreenOnOff"}), steps_of_one_shot());
    const std::string expected =
        R"([{"action":"1","starttime":"08:00"},{"action":"0","starttime":"12:00"},)"
        R"({"action":"1","starttime":"18:00"},{"action":"-4","starttime":"8:00"}])";
    EXPECT_EQ((std::vector<std::string>{expected}), sent_items());
    // The plan belongs to the test and is freed after the last send.
    delete_turnonoff(plan);
}

TEST_F(Schedule, OneScheduleIsSentAgainUnchangedAndCanGrowBetweenSends) {
    // A second emulator, so one plan can be sent to two controllers and the two requests compared.
    emu::Controller second;
    second.start();
    const unsigned short secondPort = static_cast<unsigned short>(second.port());
    // Asserted before the schedule is sent there, so an unreachable second emulator stops the test
    // early.
    ASSERT_EQ(0, net_getcode(kIp, secondPort));

    void* plan = create_turnonoff();
    add_turnonoff(plan, 1, "07:30");
    add_turnonoff(plan, 0, "22:00");
    void* h = open_handle();
    // Handle form to the first controller, one-shot form to the second, both from the same plan.
    EXPECT_EQ(0, set_screen_cus_turnonoff_dwhand(h, plan));
    EXPECT_EQ(0, set_screen_cus_turnonoff(kIp, secondPort, "mirel", "mirel", plan));
    // sent_items reads the fixture's controller only; the second controller's items are collected
    // by hand below.
    const auto here = sent_items();
    std::vector<std::string> there;
    for (const auto& r : second.requests_for("CustomScreenOnOff")) there.push_back(r.input["items"].dump());
    ASSERT_EQ(1u, here.size());
    EXPECT_EQ(here, there);

    // Added after two sends: by text order, 12:00 falls between 07:30 and 22:00.
    add_turnonoff(plan, 1, "12:00");
    // The grown plan is the second request on the first controller, so its items are at(1).
    EXPECT_EQ(0, set_screen_cus_turnonoff_dwhand(h, plan));
    EXPECT_EQ(R"([{"action":"1","starttime":"07:30"},{"action":"1","starttime":"12:00"},)"
              R"({"action":"0","starttime":"22:00"}])",
              sent_items().at(1));
    // Cancelling on the controller leaves the local schedule alone.
    EXPECT_EQ(0, cancel_screen_cus_turnonoff_dwhand(h));
    EXPECT_EQ(0, set_screen_cus_turnonoff_dwhand(h, plan));
    // The resend after cancelling matches the one before it entry for entry.
    EXPECT_EQ(sent_items().at(1), sent_items().at(2));
    delete_turnonoff(plan);
    // Stopped by hand because the fixture only manages its own controller.
    second.stop();
}

TEST_F(Schedule, EmptyScheduleIsStillSentAndNullIsIgnoredOnDelete) {
    void* plan = create_turnonoff();
    // An empty plan still sends a request; its items are "", not an empty array.
    EXPECT_EQ(0, set_screen_cus_turnonoff_dwhand(open_handle(), plan));
    EXPECT_EQ((std::vector<std::string>{R"({"items":""})"}), inputs_of("CustomScreenOnOff"));
    delete_turnonoff(plan);
    // Deleting null is expected to do nothing.
    delete_turnonoff(nullptr);
}

TEST_F(Schedule, RefusedLoginDoesNotReadTheSchedule) {
    // Built but never needed: the refused login ends the call first.
    void* plan = create_turnonoff();
    // One entry, so the plan is not empty.
    add_turnonoff(plan, 1, "06:00");
    controller->clear_log();
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(controller->config().login_error_code,
              set_screen_cus_turnonoff(kIp, port(), "mirel", "wrong", plan));
    EXPECT_TRUE(watch.clean());
    // No logout after the refusal: the schedule closes like the A cases in the settings table.
    EXPECT_EQ((Names{"GetVerificationCode", "UserLogin"}), sent());
    delete_turnonoff(plan);
}

}  // namespace
