// The scope guard of the upload and download switches against the emulator:
// switched off on every way out (an exception included), the one retry of a
// failed switch-off after a pause through the sleep hook, and which refused
// switch-on still gets a switch-off.
#include "protocol/TransferSwitch.h"

#include <stdexcept>

#include "protocol/Sleep.h"
#include "protocol/session_fixture.h"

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
        session.UserLogout();
        EmulatorTest::TearDown();
    }
    std::vector<std::string> switches() const {
        std::vector<std::string> inputs;
        for (const auto& r : controller->requests_for("EnableUploadDownload")) inputs.push_back(input_of(r));
        return inputs;
    }
    QZPostFunc session;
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

TEST_F(TransferSwitchTest, AFailedSwitchOffIsTriedOnceMoreAfterAPause) {
    const long pause = sl::tunables().switch_off_retry_ms;
    struct Case {
        const char* what;
        std::vector<emu::Script> offReplies;  // the scripts met by the switch-offs, in order
        int code;                             // what off() returns
        std::size_t offs;                     // switch-off requests that arrive
        bool leftOn;                          // the switch afterwards
    };
    const Case cases[] = {
        {"refused once", {emu::Script::error(61, "busy").limit(1)}, 0, 2, false},
        // libcurl sends a request again once when a reused connection closes
        // without a reply, so a reset is two closes.
        {"connection reset", {emu::Script::close().limit(2)}, 0, 3, false},
        {"refused twice", {emu::Script::error(61, "busy").limit(1), emu::Script::error(62, "still busy").limit(1)}, 62, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        controller->clear_scripts();
        controller->clear_log();
        g_pauses.clear();
        sl::TransferSwitch uploads(session, sl::SwitchKind::Upload);
        ASSERT_TRUE(uploads.on());
        for (const emu::Script& s : c.offReplies) controller->script("EnableUploadDownload", s);
        EXPECT_EQ(c.code, uploads.off());
        EXPECT_EQ(1 + c.offs, controller->count("EnableUploadDownload"));
        EXPECT_EQ((std::vector<long long>{pause}), g_pauses);
        EXPECT_EQ(c.leftOn, controller->uploads_enabled());
    }
    controller->clear_scripts();
}

// A switch-on whose answer was lost or unreadable may have turned the
// switch on: it gets its switch-off whatever the caller's rule.
TEST_F(TransferSwitchTest, ASwitchOnWhoseAnswerWasLostIsSwitchedOff) {
    const struct {
        const char* what;
        emu::Script reply;
    } cases[] = {
        {"the reply cut after the switch went on", emu::Script::cut_reply(6).limit(1)},
        {"an error status after the switch went on", emu::Script::http_status(500).limit(1)},
        {"an unreadable reply", emu::Script::raw("{\"remotefunction\":").limit(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        controller->clear_log();
        controller->script("EnableUploadDownload", c.reply);
        {
            sl::TransferSwitch uploads(session, sl::SwitchKind::Upload);
            EXPECT_FALSE(uploads.on());
        }
        EXPECT_EQ((std::vector<std::string>{kUploadOn, kUploadOff}), switches());
        EXPECT_FALSE(controller->uploads_enabled());
    }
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
