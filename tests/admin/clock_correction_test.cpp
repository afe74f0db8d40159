// Clock correction against the controller emulator: the host's UTC time from
// the library's one settable clock under a non-UTC time zone, the one retry,
// the UTC flag, and the plain login on port 5080.
#include "admin/admin_fixture.h"
#include "protocol/Clock.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace {

using sltest::Names;

// 2024-03-05 07:08:09 UTC.
std::time_t fixed_clock() { return 1709622489; }

// A time zone far from UTC for the test's length.
class FarTimeZone {
public:
    // Saves whether TZ was set and its text, because the destructor must tell an unset variable
    // (unsetenv) from a set one (setenv); tzset makes the C library's local-time functions read
    // the changed variable.
    FarTimeZone() {
        const char* tz = std::getenv("TZ");
        had_ = tz != nullptr;
        if (had_) saved_ = tz;
        // In POSIX TZ form the offset's sign is inverted, so "XYZ-11" puts local time eleven hours
        // ahead of UTC: a correction that formatted local time would send 18:08:09 instead of
        // 07:08:09.
        setenv("TZ", "XYZ-11", 1);
        tzset();
    }
    // Restores the environment exactly as found and calls tzset again, so later tests see the
    // process's own time zone.
    ~FarTimeZone() {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string saved_;
};

// Every test here runs against fixed_clock, so the expected datetime is known; TearDown clears the
// hook so other suites read the real clock.
class ClockCorrection : public sltest::FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        sl::set_calendar_clock(fixed_clock);
    }
    void TearDown() override {
        sl::set_calendar_clock(nullptr);
        FrameTest::TearDown();
    }
};

// The one-shot form must send exactly one correction inside its login frame, and the handle form
// the same input with no frame.
TEST_F(ClockCorrection, HostTimeGoesOutAsUtcWhateverTheTimeZone) {
    FarTimeZone zone;
    EXPECT_EQ(0, check_time(kIp, port(), "mirel", "mirel"));
    EXPECT_EQ((Names{"SystemClockCorrect"}), steps_of_one_shot());
    const std::string expected = R"({"datetime":"2024-03-05 07:08:09","isutc":"yes"})";
    EXPECT_EQ((std::vector<std::string>{expected}), inputs_of("SystemClockCorrect"));

    void* h = open_handle();
    // open_handle's own login requests are logged; clearing the log leaves only the correction to
    // compare.
    controller->clear_log();
    EXPECT_EQ(0, check_time_dwhand(h));
    EXPECT_EQ((std::vector<std::string>{expected}), inputs_of("SystemClockCorrect"));
}

// Each refusal is scripted with limit(1), so they are used up in order: one refusal then
// acceptance gives 0 after 2 sends; two refusals give the second code, 22, and still only 2 sends,
// so there is no third attempt.
TEST_F(ClockCorrection, ARefusedCorrectionIsSentOnceMore) {
    const struct {
        const char* name;
        std::vector<int> refusals;  // codes of the scripted refusals, in order
        int result;
        std::size_t sent;
    } cases[] = {
        {"accepted", {}, 0, 1},
        {"refused then accepted", {21}, 0, 2},
        {"refused twice", {21, 22}, 22, 2},
    };
    void* h = open_handle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Form 0 is check_time, form 1 is check_time_dwhand and form 2 is check_time_str with flag
        // 1; all three must retry alike.
        for (int form = 0; form < 3; ++form) {
            controller->clear_scripts();
            for (int code : c.refusals)
                controller->script("SystemClockCorrect", emu::Script::error(code, "no").limit(1));
            controller->clear_log();
            sltest::ControllerWatch watch(*controller);
            const int result = form == 0   ? check_time(kIp, port(), "mirel", "mirel")
                               : form == 1 ? check_time_dwhand(h)
                                           : check_time_str(kIp, port(), "mirel", "mirel", "x", 1);
            EXPECT_EQ(c.result, result);
            EXPECT_TRUE(watch.clean(form == 1 ? sltest::Form::Handle : sltest::Form::OneShot));
            const auto inputs = inputs_of("SystemClockCorrect");
            ASSERT_EQ(c.sent, inputs.size());
            // With the clock fixed, the retry must resend the first attempt's input unchanged.
            EXPECT_EQ(inputs.front(), inputs.back());
        }
    }
}

// Flag 0 sends "no", while 1 and -1 both send "yes"; the given text, empty included, goes out
// unchanged.
TEST_F(ClockCorrection, GivenTextAndFlagGoOutAsGiven) {
    const struct {
        const char* text;
        int flag;
        const char* input;
    } cases[] = {
        {"2030-01-02 03:04:05", 0, R"({"datetime":"2030-01-02 03:04:05","isutc":"no"})"},
        {"2030-01-02 03:04:05", 1, R"({"datetime":"2030-01-02 03:04:05","isutc":"yes"})"},
        {"", -1, R"({"datetime":"","isutc":"yes"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        controller->clear_log();
        EXPECT_EQ(0, check_time_str(kIp, port(), "mirel", "mirel", c.text, c.flag));
        EXPECT_EQ((std::vector<std::string>{c.input}), inputs_of("SystemClockCorrect"));
    }
    // A refused login: no correction, no logout, no session.
    controller->clear_log();
    sltest::ControllerWatch watch(*controller);
    // Password "bad" is refused with 4001 by both forms; the sent log then holds only a code and
    // login per call, with no logout.
    EXPECT_EQ(4001, check_time_str(kIp, port(), "mirel", "bad", "x", 0));
    EXPECT_EQ(4001, check_time(kIp, port(), "mirel", "bad"));
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ((Names{"GetVerificationCode", "UserLogin", "GetVerificationCode", "UserLogin"}),
              sent());
}

// A controller on port 5080 takes the verification code followed by the
// password as given; on any other port the login is the hashed one.
TEST_F(ClockCorrection, Port5080UsesThePlainLogin) {
    std::unique_ptr<emu::Controller> plain;
    std::string address;
    // Another test run may hold the port on one loopback address: try a few.
    for (int i = 1; i <= 40 && !plain; ++i) {
        emu::Config cfg;
        cfg.address = "127.50.80." + std::to_string(i);
        cfg.port = 5080;
        auto candidate = std::make_unique<emu::Controller>(cfg);
        try {
            candidate->start();
            plain = std::move(candidate);
            address = cfg.address;
        } catch (const std::exception&) {
        }
    }
    if (!plain) GTEST_SKIP() << "port 5080 is taken on every address tried";

    for (int form = 0; form < 2; ++form) {
        plain->clear_log();
        const int result = form == 0 ? check_time(address.c_str(), 5080, "mirel", "mirel")
                                     : check_time_str(address.c_str(), 5080, "mirel", "mirel", "x", 1);
        EXPECT_EQ(0, result);
        // On port 5080 the password sent is the last verification code followed by the password as
        // given.
        EXPECT_EQ(plain->last_verification_code() + "mirel",
                  plain->last("UserLogin").input["password"].get<std::string>());
        EXPECT_EQ(1u, plain->requests_for("SystemClockCorrect").size());
    }
    plain->stop();

    controller->clear_log();
    EXPECT_EQ(0, check_time(kIp, port(), "mirel", "mirel"));
    // The same call on the fixture's port must send something else, the hashed login.
    EXPECT_NE(controller->last_verification_code() + "mirel",
              controller->last("UserLogin").input["password"].get<std::string>());
}

}  // namespace
