// The scope guard of the upload and download switches against the emulator:
// switched off on every way out (an exception included), the retries of a
// failed switch-off within their budget (pauses through the sleep hook), and
// which refused switch-on still gets a switch-off.
#include "protocol/TransferSwitch.h"

#include <stdexcept>

#include "protocol/Sleep.h"
#include "protocol/Tunables.h"
#include "protocol/session_fixture.h"
#include "screenlink.h"

namespace {

using sltest::input_of;

std::vector<long long> g_pauses;
void record_pause(std::chrono::milliseconds ms) { g_pauses.push_back(ms.count()); }

class TransferSwitchTest : public sltest::EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        login(session);
        controller->clear_log();
        g_pauses.clear();
        sl::set_sleep_hook(record_pause);
    }
    void TearDown() override {
        sl::set_sleep_hook(nullptr);
        sl::tunables().switch_off_budget_ms = savedBudget;
        session.UserLogout();
        EmulatorTest::TearDown();
    }
    std::vector<std::string> switches() const {
        std::vector<std::string> inputs;
        for (const auto& r : controller->requests_for("EnableUploadDownload")) inputs.push_back(input_of(r));
        return inputs;
    }
    QZPostFunc session;
    const long savedBudget = sl::tunables().switch_off_budget_ms;
};

const std::string kUploadOn = R"({"flag":"1","type":"upload"})";
const std::string kUploadOff = R"({"flag":"0","type":"upload"})";

TEST_F(TransferSwitchTest, SwitchedOffOnEveryWayOut) {
    // Left by the end of the scope, by an explicit off() (once only), by an
    // exception passing through.
    {
        sl::TransferSwitch uploads(session, sl::SwitchKind::Upload);
        EXPECT_TRUE(uploads.on());
        EXPECT_TRUE(controller->uploads_enabled());
    }
    {
        sl::TransferSwitch uploads(session, sl::SwitchKind::Upload);
        EXPECT_EQ(0, uploads.off());
        EXPECT_EQ(0, uploads.off());
    }
    try {
        sl::TransferSwitch uploads(session, sl::SwitchKind::Upload);
        throw std::runtime_error("a failure inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ((std::vector<std::string>{kUploadOn, kUploadOff, kUploadOn, kUploadOff, kUploadOn, kUploadOff}),
              switches());
    EXPECT_FALSE(controller->uploads_enabled());
    EXPECT_TRUE(g_pauses.empty());

    controller->clear_log();
    { sl::TransferSwitch downloads(session, sl::SwitchKind::Download); }
    EXPECT_EQ((std::vector<std::string>{R"({"flag":"1","type":"download"})", R"({"flag":"0","type":"download"})"}),
              switches());
}

// A failed switch-off is sent again after pauses that grow from
// switch_off_retry_ms, for as long as the budget lasts (the pauses through
// the sleep hook count against it as if they were slept). Within the budget
// a passing fault ends with uploads off; one that outlasts it leaves its
// code, the switch on, and a log line saying so.
TEST_F(TransferSwitchTest, AFailedSwitchOffIsTriedAgainWithGrowingPausesWithinItsBudget) {
    const long first = sl::tunables().switch_off_retry_ms;
    // Room for three attempts and two pauses, not for a third pause.
    sl::tunables().switch_off_budget_ms = first * 5;
    struct Case {
        const char* what;
        std::vector<emu::Script> offReplies;  // the scripts met by the switch-offs, in order
        int code;                             // what off() returns
        std::size_t offs;                     // switch-off requests that arrive
        std::vector<long long> pauses;
        bool leftOn;                          // the switch afterwards
    };
    const Case cases[] = {
        {"refused once", {emu::Script::error(61, "busy").limit(1)}, 0, 2, {first}, false},
        {"refused twice", {emu::Script::error(61, "busy").limit(1), emu::Script::refusal(502).limit(1)},
         0, 3, {first, 2 * first}, false},
        // libcurl sends a request again once when a reused connection closes
        // without a reply, so a reset is two closes.
        {"connection reset", {emu::Script::close().limit(2)}, 0, 3, {first}, false},
        {"a proxy's 502 for the whole budget", {emu::Script::refusal(502)}, SL_HTTP_REFUSED, 3,
         {first, 2 * first}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        controller->clear_scripts();
        controller->clear_log();
        g_pauses.clear();
        sl::TransferSwitch uploads(session, sl::SwitchKind::Upload);
        ASSERT_TRUE(uploads.on());
        for (const emu::Script& s : c.offReplies) controller->script("EnableUploadDownload", s);
        testing::internal::CaptureStdout();
        const int code = uploads.off();
        const std::string logged = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(1 + c.offs, controller->count("EnableUploadDownload"));
        EXPECT_EQ(c.pauses, g_pauses);
        EXPECT_EQ(c.leftOn, controller->uploads_enabled());
        EXPECT_EQ(c.leftOn, logged.find("uploads may be left on") != std::string::npos) << logged;
    }
    controller->clear_scripts();
}

// A switch-off whose reply does not come (a link gone quiet) waits what is
// left of the budget, not the whole JSON timeout: it ends with libcurl's
// timeout long before the late reply, which would have switched off.
TEST_F(TransferSwitchTest, AnAttemptWaitsNoLongerThanTheBudgetLeaves) {
    sl::tunables().switch_off_budget_ms = 300;
    ASSERT_GT(sl::tunables().json_timeout_ms, 3000);
    sl::TransferSwitch uploads(session, sl::SwitchKind::Upload);
    ASSERT_TRUE(uploads.on());
    controller->script("EnableUploadDownload", emu::Script::delayed(std::chrono::milliseconds(3000)));
    testing::internal::CaptureStdout();
    const int code = uploads.off();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, code);
    EXPECT_EQ(2u, controller->count("EnableUploadDownload")) << "one attempt: no time was left";
    EXPECT_TRUE(g_pauses.empty());
    controller->clear_scripts();
}

TEST_F(TransferSwitchTest, ARefusedSwitchOnIsSwitchedOffOnlyWhereTheCallerAsks) {
    for (sl::OffRule rule : {sl::OffRule::WhenOn, sl::OffRule::Always}) {
        const bool always = rule == sl::OffRule::Always;
        SCOPED_TRACE(always ? "always" : "when on");
        controller->clear_log();
        controller->script("EnableUploadDownload", emu::Script::error(32, "locked").limit(1));
        {
            sl::TransferSwitch uploads(session, sl::SwitchKind::Upload, rule);
            EXPECT_FALSE(uploads.on());
            EXPECT_EQ(32, uploads.on_code());
        }
        EXPECT_EQ(always ? (std::vector<std::string>{kUploadOn, kUploadOff}) : std::vector<std::string>{kUploadOn},
                  switches());
    }
}

}  // namespace
