// The call frame shared by every one-shot and handle operation: closings,
// login choice, base URL, status rules, handles, and the reading of numbers
// out of replies. Against the controller emulator over HTTP.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <vector>

#include "admin/admin_fixture.h"
#include "protocol/AdminFrame.h"
#include "protocol/Sleep.h"
#include "protocol/Tunables.h"
#include "support/in_child.h"
#include "support/log_capture.h"

namespace {

using sltest::Names;

// Every pause the frame asks for, in milliseconds, while record_pause is the sleep hook. Tests
// clear it before each case and compare it whole, so an extra or missing pause fails the check.
std::vector<long long> g_pauses;
// Given to sl::set_sleep_hook. It only appends the requested length, so a test can check which
// pauses were asked for and how long each was.
void record_pause(std::chrono::milliseconds ms) { g_pauses.push_back(ms.count()); }

// The fixture supplies the controller emulator, port(), open_handle() and the log helpers sent()
// and steps_of_one_shot() that every test here reads.
class Frame : public sltest::FrameTest {};

// One-shot operations of both closings, each as a call with a password.
struct OneShotCase {
    // Label streamed into each failed expectation so the failing operation is named.
    const char* name;
    // Decides what a refused login must send. With B a logout follows the refused login; with A
    // nothing follows it.
    sl::Closing closing;
    // The address, user "mirel" and the operation's own arguments are bound in, so a test varies
    // only the port and the password.
    std::function<int(unsigned short port, const char* password)> call;
};

// Builds a fresh table on each call; each lambda captures the address pointer by value, so the
// table holds no reference to a local.
std::vector<OneShotCase> one_shot_cases() {
    const char* ip = sltest::FrameTest::kIp;
    return {
        {"restart_boot", sl::Closing::B, [=](unsigned short p, const char* pw) { return restart_boot(ip, p, "mirel", pw); }},
        {"restart_app", sl::Closing::B, [=](unsigned short p, const char* pw) { return restart_app(ip, p, "mirel", pw); }},
        {"lock_screen", sl::Closing::B, [=](unsigned short p, const char* pw) { return lock_screen(ip, p, "mirel", pw, 1); }},
        {"set_apn", sl::Closing::B, [=](unsigned short p, const char* pw) { return set_apn(ip, p, "mirel", pw, "a", "b", "c", "d"); }},
        {"lock_program", sl::Closing::A, [=](unsigned short p, const char* pw) { return lock_program(ip, p, "mirel", pw, 1, "x"); }},
        {"clear_material", sl::Closing::A, [=](unsigned short p, const char* pw) { return clear_material(ip, p, "mirel", pw); }},
        {"enable_uploaddownload", sl::Closing::A, [=](unsigned short p, const char* pw) { return enable_uploaddownload(ip, p, "mirel", pw, 1, 0); }},
        {"clear_all_program", sl::Closing::A, [=](unsigned short p, const char* pw) { return clear_all_program(ip, p, "mirel", pw); }},
        {"play_program", sl::Closing::A, [=](unsigned short p, const char* pw) { return play_program(ip, p, "mirel", pw, "lists/a.xml", 1); }},
        {"stop_play_program", sl::Closing::A, [=](unsigned short p, const char* pw) { return stop_play_program(ip, p, "mirel", pw); }},
        {"stop_play_insert_list", sl::Closing::A, [=](unsigned short p, const char* pw) {
             // This entry alone passes its texts as writable char arrays, with the address written
             // as its own literal rather than taken from ip.
             char ipText[] = "127.0.0.2", user[] = "mirel";
             // Copying the password into a std::string gives &password[0] as a writable buffer
             // that ends in a terminating zero.
             std::string password = pw;
             return stop_play_insert_list(ipText, p, user, &password[0]);
         }},
    };
}

// For every one-shot, a wrong password must return exactly the controller's login error code. The
// closing then decides whether a logout follows.
TEST_F(Frame, RefusedLoginReturnsItsCodeAndClosesByTheOperationsClosing) {
    // Read from the emulator's configuration, so the expected code follows whatever the emulator
    // is set to refuse with.
    const int loginError = controller->config().login_error_code;
    for (const auto& c : one_shot_cases()) {
        // Cleared per case so sent() and last() see only this operation's requests.
        controller->clear_log();
        sltest::ControllerWatch watch(*controller);
        EXPECT_EQ(loginError, c.call(port(), "wrong")) << c.name;
        EXPECT_TRUE(watch.clean()) << c.name;
        if (c.closing == sl::Closing::B) {
            // Closing B still ends the call with a logout after the refused login.
            EXPECT_EQ((Names{"GetVerificationCode", "UserLogin", "UserLogout"}), sent()) << c.name;
            // No session exists: the logout goes to the base URL.
            EXPECT_EQ("/", controller->last("UserLogout").path) << c.name;
        } else {
            // Closing A stops right after the refused login: no logout request at all.
            EXPECT_EQ((Names{"GetVerificationCode", "UserLogin"}), sent()) << c.name;
        }
    }
    // Across all the refused logins, the controller never kept a session.
    EXPECT_TRUE(controller->sessions().empty());
}

// On success each one-shot logs in as the caller, sends at least one operation request and ends
// its own session.
TEST_F(Frame, SuccessfulOneShotLogsInWithTheCallersRecordAndLogsOutOfItsSession) {
    // The play_program entry names lists/a.xml, so the playlist must exist or that case alone
    // would fail.
    ASSERT_TRUE(controller->put_playlist("lists/a.xml"));
    for (const auto& c : one_shot_cases()) {
        controller->clear_log();
        EXPECT_EQ(0, c.call(port(), "mirel")) << c.name;
        // Something was sent between the login frame's requests, so the operation really ran.
        EXPECT_FALSE(steps_of_one_shot().empty()) << c.name;
        auto login = controller->last("UserLogin");
        EXPECT_EQ("mirel", login.input["username"]) << c.name;
        const std::string code = login.input["verificationcode"];
        // The password field is sha1_hex(code + sha1_hex(password)). With code "1234" it would be
        // sha1_hex("1234" + sha1_hex("mirel")), so the plain password never travels.
        EXPECT_EQ(emu::sha1_hex(code + emu::sha1_hex("mirel")), login.input["password"]) << c.name;
        // No session outlives the call, whatever the closing.
        EXPECT_TRUE(controller->sessions().empty()) << c.name << ": a session outlives the call";
        // The logout carries the session's path, not the base URL "/" used when there is no
        // session.
        EXPECT_NE("/", controller->last("UserLogout").path) << c.name;
    }
}

// With nothing listening on the port, every one-shot returns -1 and the emulator receives no
// request at all.
TEST_F(Frame, UnreachableControllerGivesMinusOneFromEveryOneShot) {
    const unsigned short closed = static_cast<unsigned short>(sltest::closed_port());
    for (const auto& c : one_shot_cases()) EXPECT_EQ(-1, c.call(closed, "mirel")) << c.name;
    EXPECT_EQ(0u, controller->request_count());
}

// Logout failures, whether an error reply (77) or a dropped connection, never replace a successful
// result of 0.
TEST_F(Frame, LogoutCodeNeverReachesTheCaller) {
    // Pauses are recorded, not checked here; a failed logout leads to a retry pause.
    sl::set_sleep_hook(record_pause);
    controller->script("UserLogout", emu::Script::error(77, "no"));
    EXPECT_EQ(0, restart_boot(kIp, port(), "mirel", "mirel"));
    EXPECT_EQ(0, lock_program(kIp, port(), "mirel", "mirel", 1, "p"));
    // The logout's connection is closed without a reply. The caller still sees 0.
    controller->script("UserLogout", emu::Script::close());
    EXPECT_EQ(0, restart_app(kIp, port(), "mirel", "mirel"));
    // A failing step returns its own code, and the logout still goes out.
    controller->clear_scripts();
    controller->clear_log();
    // The step itself now fails with 55; login and logout are left to succeed.
    controller->script("ReBoot", emu::Script::error(55, "busy"));
    sltest::ControllerWatch watch(*controller);
    // The call returns the step's code 55, not the login's or the logout's.
    EXPECT_EQ(55, restart_boot(kIp, port(), "mirel", "mirel"));
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ((Names{"ReBoot"}), steps_of_one_shot());
    // Reset so later tests do not append to g_pauses.
    sl::set_sleep_hook(nullptr);
}

// A session left open holds one of the controller's few sessions: a closing
// logout that failed is sent once more after a pause, whatever failed it
// (a refusal, a proxy's page, a reply cut after the controller had ended
// the session, which then refuses the second).
TEST_F(Frame, AFailedClosingLogoutIsSentOnceMoreAfterAPause) {
    // Records the pause between the two logouts instead of checking real time.
    sl::set_sleep_hook(record_pause);
    const struct {
        const char* what;
        emu::Script logout;
    } cases[] = {
        {"refused", emu::Script::error(61, "busy").limit(1)},
        {"a proxy's page", emu::Script::refusal(502).limit(1)},
        {"reply cut after the logout", emu::Script::cut_reply(5).limit(1)},
    };
    // Each failure is armed with limit(1), so only the first logout fails and the repeat succeeds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        controller->clear_log();
        // Cleared so only this call's pauses are compared.
        g_pauses.clear();
        controller->script("UserLogout", c.logout);
        sltest::ControllerWatch watch(*controller);
        EXPECT_EQ(0, restart_boot(kIp, port(), "mirel", "mirel"));
        EXPECT_TRUE(watch.clean());
        // Exactly two logouts: the failed one and a single repeat, never a third.
        EXPECT_EQ(2u, controller->count("UserLogout"));
        // One pause, of exactly tunables().logout_retry_ms, taken before the repeat.
        EXPECT_EQ((std::vector<long long>{sl::tunables().logout_retry_ms}), g_pauses);
        // Both logouts name the session in their path; the repeat does not fall back to the base
        // URL.
        for (const auto& r : controller->requests_for("UserLogout")) EXPECT_NE("/", r.path);
    }
    // A refused login has no session to end: one logout, to the base URL.
    controller->clear_log();
    g_pauses.clear();
    // The armed failure is left for the base-URL logout that follows the refused login.
    controller->script("UserLogout", emu::Script::error(61, "busy").limit(1));
    // A wrong password makes the login fail before any step runs.
    EXPECT_NE(0, restart_boot(kIp, port(), "mirel", "wrong"));
    // The base-URL logout is not repeated even though it was refused.
    EXPECT_EQ(1u, controller->count("UserLogout"));
    // No session was ended, so no retry pause was taken.
    EXPECT_TRUE(g_pauses.empty());
    // Clears the unused limit(1) script so it cannot fail a later logout.
    controller->clear_scripts();
    sl::set_sleep_hook(nullptr);
}

// Steps are told through Frame::handle_form which form runs them, and a failing step still leads
// to the logout.
TEST_F(Frame, StepsLearnTheirFormAndAOneShotAlwaysLogsOut) {
    // Starts as true so the one-shot form's false is a real write.
    bool handleForm = true;
    // Takes the session and the frame; other tests pass steps that take only the session.
    auto probe = [&](QZPostFunc& s, sl::Frame& f) {
        handleForm = f.handle_form;
        return s.RestartApp();
    };
    EXPECT_EQ(0, sl::one_shot("probe", {kIp, port(), "mirel", "mirel"}, sl::Closing::B, probe));
    EXPECT_FALSE(handleForm);
    // The handle form runs the same probe inside open_handle()'s session.
    EXPECT_EQ(0, sl::with_handle("probe", open_handle(), probe));
    EXPECT_TRUE(handleForm);

    // A failed step ends the call with its code, never without the logout.
    controller->clear_log();
    // Closing A with a step that returns 9 without sending anything. The result is 9, and the
    // logout is still sent: closing A skips the logout only after a refused login.
    EXPECT_EQ(9, sl::one_shot("early", {kIp, port(), "mirel", "mirel"}, sl::Closing::A,
                              [](QZPostFunc&, sl::Frame&) { return 9; }));
    EXPECT_EQ((Names{"GetVerificationCode", "UserLogin", "UserLogout"}), sent());
    // The one session left is the handle's; the one-shot ended its own.
    EXPECT_EQ(1u, controller->sessions().size()) << "the handle's session only";
}

// sl::Login::Plain sends the password without hashing, right after the verification code.
TEST_F(Frame, PlainLoginSendsCodeFollowedByPassword) {
    EXPECT_EQ(0, sl::one_shot("plain", {kIp, port(), "mirel", "mirel"}, sl::Closing::A,
                              [](QZPostFunc& s) { return s.RestartApp(); }, sl::Login::Plain));
    auto login = controller->last("UserLogin");
    // With code "ab12" the password field would read "ab12mirel".
    EXPECT_EQ(login.input["verificationcode"].get<std::string>() + "mirel", login.input["password"]);
    EXPECT_TRUE(controller->sessions().empty());
}

TEST_F(Frame, ExceptionInsideStepsBecomesMinusOneAndClosesTheSession) {
    // Sends one real request first, so a session is open when the exception leaves the step.
    auto throwing = [](QZPostFunc& s) -> int {
        s.RestartApp();
        throw std::runtime_error("broken step");
    };
    sltest::ControllerWatch watch(*controller);
    // The exception does not escape: the one-shot returns -1.
    EXPECT_EQ(-1, sl::one_shot("throwing", {kIp, port(), "mirel", "mirel"}, sl::Closing::A, throwing));
    // The request sent before the throw is still logged, and the session is closed afterwards.
    EXPECT_EQ((Names{"RestartApp"}), steps_of_one_shot());
    EXPECT_TRUE(watch.clean());

    void* h = open_handle();
    // The handle form also turns the exception into -1.
    EXPECT_EQ(-1, sl::with_handle("throwing", h, throwing));
    // The exception does not end or spoil the handle's session.
    EXPECT_EQ(0, restart_app_dwhand(h)) << "the handle stays usable";
}

// Handle calls send only their own requests, each inside the open session, and a dead or null
// handle sends nothing.
TEST_F(Frame, HandleFormRunsInTheOpenSessionAndRefusesDeadHandles) {
    void* h = open_handle();
    // The handle's session is the only one open at this point.
    const std::string sid = controller->sessions().at(0).id;
    controller->clear_log();
    EXPECT_EQ(0, restart_boot_dwhand(h));
    EXPECT_EQ(0, lock_screen_dwhand(h, 1));
    EXPECT_EQ((Names{"ReBoot", "LockScreen"}), sent());
    // Each request names the session in its path, as "/;stok=<id>/".
    for (const auto& r : controller->requests()) EXPECT_EQ("/;stok=" + sid + "/", r.path);
    EXPECT_TRUE(controller->session_alive(sid));

    // A failing step's code, and the session still open.
    controller->script("ReBoot", emu::Script::error(31, "no").limit(1));
    sltest::ControllerWatch watch(*controller);
    // The failing step's code comes back unchanged.
    EXPECT_EQ(31, restart_boot_dwhand(h));
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));
    // A failed step leaves the handle's session open.
    EXPECT_TRUE(controller->session_alive(sid));

    // A null handle and an ended one are refused without a request.
    const unsigned long raw = reinterpret_cast<unsigned long>(h);
    // Ends the session, which makes h a dead handle for the calls below.
    ASSERT_EQ(0, net_logout(raw));
    controller->clear_log();
    EXPECT_EQ(-1, restart_boot_dwhand(nullptr));
    EXPECT_EQ(-1, restart_boot_dwhand(h));
    EXPECT_EQ(-1, clear_material_dwhand(h));
    EXPECT_EQ(-1, stop_play_insert_list_dwhand(raw));
    // The integer spelling of a null handle.
    EXPECT_EQ(-1, stop_play_insert_list_dwhand(0ul));
    // None of the refused calls reached the controller.
    EXPECT_EQ(0u, controller->request_count());
}

// Apart: with their checks gone, these calls would crash.
TEST_F(Frame, NullTextsAreRefusedBeforeAnythingIsSent) {
    // The checks run apart through sltest::in_child, which must report an empty text.
    EXPECT_EQ("", sltest::in_child([&] {
        // Each null text (address, user, password, or an operation's own text) gives -1.
        EXPECT_EQ(-1, restart_boot(nullptr, port(), "mirel", "mirel"));
        EXPECT_EQ(-1, restart_boot(kIp, port(), nullptr, "mirel"));
        EXPECT_EQ(-1, restart_boot(kIp, port(), "mirel", nullptr));
        EXPECT_EQ(-1, lock_program(kIp, port(), "mirel", "mirel", 1, nullptr));
        EXPECT_EQ(-1, set_apn(kIp, port(), "mirel", "mirel", "a", nullptr, "c", "d"));
        EXPECT_EQ(-1, play_program(kIp, port(), "mirel", "mirel", nullptr, 1));
    }));
    // No refused call sent anything to the controller.
    EXPECT_EQ(0u, controller->request_count());
}

// The base URL holds the caller's address as one host, and the port as
// plain digits; an address text that would say more than which host (a
// port, a path, a user, white space...) makes no URL at all, with a log
// line saying why.
TEST(FrameValues, BaseUrlTakesOneHostAndWritesThePortAsPlainDigits) {
    struct Row {
        std::string ip;
        unsigned short port;
        std::string url;  // empty: refused
    };
    // 63 is the longest DNS label. The row that adds one 'a' to it must be refused.
    const std::string label63(63, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest name accepted; name253 + "b" is
    // refused.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const Row rows[] = {
        {"127.0.0.2", 80, "http://127.0.0.2:80/"},
        {"127.0.0.2", 8080, "http://127.0.0.2:8080/"},
        {"127.0.0.2", 0, "http://127.0.0.2:0/"},
        {"127.0.0.2", 65535, "http://127.0.0.2:65535/"},
        // Other decimal spellings of an IPv4 address, as a URL reader takes them.
        {"3325256706", 80, "http://3325256706:80/"},
        {"127.1", 80, "http://127.1:80/"},
        {"198.51.25602", 80, "http://198.51.25602:80/"},
        {"0.0.0.1", 80, "http://0.0.0.1:80/"},
        {"255.255.255.255", 80, "http://255.255.255.255:80/"},
        {"4294967295", 80, "http://4294967295:80/"},
        // IPv6: bare ones are put in brackets, bracketed ones stay.
        {"::1", 5080, "http://[::1]:5080/"},
        {"[::1]", 5080, "http://[::1]:5080/"},
        {"fe80::1:2", 80, "http://[fe80::1:2]:80/"},
        {"::ffff:198.51.100.2", 80, "http://[::ffff:198.51.100.2]:80/"},
        // Host names, resolved when the request connects.
        {"localhost", 80, "http://localhost:80/"},
        {"card-7.example", 80, "http://card-7.example:80/"},
        {"7.example", 80, "http://7.example:80/"},
        {"0x7f.example", 80, "http://0x7f.example:80/"},
        {"1e5", 80, "http://1e5:80/"},
        {"card-7.example.", 80, "http://card-7.example.:80/"},
        {"Card_7.LOCAL", 80, "http://Card_7.LOCAL:80/"},
        {"xn--caf-dma.example", 80, "http://xn--caf-dma.example:80/"},
        {label63 + ".x", 80, "http://" + label63 + ".x:80/"},
        {name253, 80, "http://" + name253 + ":80/"},
        // Refused: the text would change the URL, or names no host.
        {"", 7, ""},
        {"127.0.0.2:8080", 80, ""},
        {"127.0.0.2:8080/#", 9, ""},
        {"127.0.0.2/x", 80, ""},
        {"127.0.0.2?a=1", 80, ""},
        {"127.0.0.2#f", 80, ""},
        {"user@127.0.0.2", 80, ""},
        {"user:pw@127.0.0.2", 80, ""},
        {"http://127.0.0.2", 80, ""},
        {"127.0.0.2 ", 80, ""},
        {" 127.0.0.2", 80, ""},
        {"127.0.0.2\n", 80, ""},
        {"127.0.0.2\t", 80, ""},
        {"a\x7f" "b", 80, ""},
        {"127.0.0.2\\x", 80, ""},
        {"%31%32%37.0.0.2", 80, ""},
        {"caf\xC3\xA9.example", 80, ""},
        {"a..b", 80, ""},
        {".a", 80, ""},
        {".", 80, ""},
        {"a.b..", 80, ""},
        {label63 + "a.x", 80, ""},
        {name253 + "b", 80, ""},
        {"[127.0.0.2]", 80, ""},
        {"[::1]:80", 80, ""},
        {"[::1", 80, ""},
        {"::1]", 80, ""},
        {"[]", 80, ""},
        {"[fe80::1", 80, ""},
        {"fe80::1%eth0", 80, ""},
        {"[fe80::1%25eth0]", 80, ""},
        {"1:2", 80, ""},
        // Numeric forms that readers take for different hosts: a part
        // padded with zeros or in octal (the resolver reads "010" as 8), a
        // hexadecimal part. Each names another host than a person reads.
        {"198.51.100.02", 80, ""},
        {"127.0.0.010", 80, ""},
        {"198.051.100.129", 80, ""},
        {"0177.0.0.1", 80, ""},
        {"00", 80, ""},
        {"0x7f.0.0.1", 80, ""},
        {"127.0.0.0X1", 80, ""},
        {"0x7f000001", 80, ""},
        {"0x", 80, ""},
        {"010", 80, ""},
        // Numeric texts that no reader takes for an address: the resolver
        // would ask DNS for them as names.
        {"127.0.0.256", 80, ""},
        {"198.51.16777216", 80, ""},
        {"4294967296", 80, ""},
        {"99999999999999999999", 80, ""},
        {"1.2.3.4.5", 80, ""},
        {"1.2.3.4.0", 80, ""},
        {"127.0.0.1.", 80, ""},
        {"card.7", 80, ""},
        {"example.0x1f", 80, ""},
        // The unspecified address names no controller: a connection to it
        // reaches the host's own services.
        {"0", 80, ""},
        {"0.0.0.0", 80, ""},
        {"0.0", 80, ""},
        {"::", 80, ""},
        {"[::]", 80, ""},
        {"0:0:0:0:0:0:0:0", 80, ""},
        {"::ffff:0.0.0.0", 80, ""},
        {std::string(100000, 'a'), 80, ""},
    };
    // Each row checks both the result and the single log line.
    for (const Row& r : rows) {
        // The trace is clipped to 80 characters because the last row's address is 100000 long.
        SCOPED_TRACE(r.ip.substr(0, 80));
        // The sentinel shows that a refusal leaves url as it was.
        std::string url = "untouched";
        sltest::capture_log();
        const bool made = sl::base_url("a_call", r.ip.c_str(), r.port, url);
        const std::string logged = sltest::captured_log();
        if (!r.url.empty()) {
            EXPECT_TRUE(made);
            EXPECT_EQ(r.url, url);
            // An accepted address logs nothing.
            EXPECT_EQ("", logged);
        } else {
            EXPECT_FALSE(made) << url;
            EXPECT_EQ("untouched", url);
            // The log line names the calling operation, here "a_call", and says nothing is sent.
            EXPECT_NE(std::string::npos, logged.find("a_call: the address")) << logged;
            EXPECT_NE(std::string::npos, logged.find("nothing is sent")) << logged;
            // Exactly one newline, and it is the last character.
            EXPECT_EQ(logged.size() - 1, logged.find('\n')) << "one line: " << logged;
            // Even the 100000-character address yields a line under 300 characters.
            EXPECT_LT(logged.size(), 300u) << "the text shown in part only";
        }
    }
}

// Each reader accepts only a whole decimal text, with an optional sign, inside its own type's
// range.
TEST(FrameValues, NumbersAreReadWholeAndWithinTheirRange) {
    struct Row {
        const char* text;
        bool intOk;
        int intValue;
        bool ushortOk;
        unsigned short ushortValue;
        bool sizeOk;
        long long sizeValue;
    };
    // For example, "65536" fits int and size but not ushort; "2147483648" fits size only;
    // "9223372036854775808", one past the long long maximum, fits none.
    const Row rows[] = {
        {"42", true, 42, true, 42, true, 42},
        {"0", true, 0, true, 0, true, 0},
        {"-1", true, -1, false, 0, false, 0},
        {"+7", true, 7, true, 7, true, 7},
        {"007", true, 7, true, 7, true, 7},
        {"65535", true, 65535, true, 65535, true, 65535},
        {"65536", true, 65536, false, 0, true, 65536},
        {"2147483647", true, 2147483647, false, 0, true, 2147483647LL},
        {"-2147483648", true, -2147483647 - 1, false, 0, false, 0},
        {"2147483648", false, 0, false, 0, true, 2147483648LL},
        {"8589934592", false, 0, false, 0, true, 8589934592LL},
        {"9223372036854775807", false, 0, false, 0, true, 9223372036854775807LL},
        {"9223372036854775808", false, 0, false, 0, false, 0},
        {"", false, 0, false, 0, false, 0},
        {"+", false, 0, false, 0, false, 0},
        {"-", false, 0, false, 0, false, 0},
        {"+-1", false, 0, false, 0, false, 0},
        {" 1", false, 0, false, 0, false, 0},
        {"1 ", false, 0, false, 0, false, 0},
        {"1.5", false, 0, false, 0, false, 0},
        {"0x10", false, 0, false, 0, false, 0},
        {"ten", false, 0, false, 0, false, 0},
    };
    for (const Row& r : rows) {
        // The 99 sentinels show that a failed read leaves the output unchanged.
        int i = 99;
        unsigned short u = 99;
        long long s = 99;
        EXPECT_EQ(r.intOk, sl::text_to_int(r.text, i)) << '"' << r.text << '"';
        // The value is written only when the read succeeds.
        EXPECT_EQ(r.intOk ? r.intValue : 99, i) << r.text;
        EXPECT_EQ(r.ushortOk, sl::text_to_ushort(r.text, u)) << r.text;
        EXPECT_EQ(r.ushortOk ? r.ushortValue : 99, u) << r.text;
        EXPECT_EQ(r.sizeOk, sl::text_to_size(r.text, s)) << r.text;
        EXPECT_EQ(r.sizeOk ? r.sizeValue : 99, s) << r.text;
    }
}

TEST(FrameValues, RepliesGiveNumbersWordsAndTexts) {
    // "bad" is not a number, "w" is a word and "t" holds a non-ASCII text.
    const FieldMap reply{{"n", "12"}, {"bad", "x"}, {"w", "LOCK"}, {"t", "héllo"}};
    int i = 5;
    EXPECT_TRUE(sl::reply_int(reply, "n", i));
    EXPECT_EQ(12, i);
    // A text that is not a number and an absent member both fail.
    EXPECT_FALSE(sl::reply_int(reply, "bad", i));
    EXPECT_FALSE(sl::reply_int(reply, "missing", i));
    // Neither failed read wrote to i, which still holds the earlier 12.
    EXPECT_EQ(12, i);
    unsigned short u = 0;
    EXPECT_TRUE(sl::reply_ushort(reply, "n", u));
    EXPECT_EQ(12, u);
    long long s = 0;
    EXPECT_FALSE(sl::reply_size(reply, "missing", s));
    // reply_word gives 1 for "LOCK", and -1 for a text it does not know or an absent member.
    EXPECT_EQ(1, sl::reply_word(reply, "w"));
    EXPECT_EQ(-1, sl::reply_word(reply, "bad"));
    EXPECT_EQ(-1, sl::reply_word(reply, "missing"));
    // Texts come back byte for byte; an absent member gives "".
    EXPECT_EQ("héllo", sl::reply_text(reply, "t"));
    EXPECT_EQ("", sl::reply_text(reply, "missing"));
}

}  // namespace
