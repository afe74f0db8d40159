// The scope guard of the upload and download switches against the emulator:
// switched off on every way out (an exception included), the retries of a
// failed switch-off within their budget (pauses through the sleep hook),
// which refused switch-on still gets a switch-off, and calls at once on one
// controller sharing its switch (only the last to end switches it off).
#include "protocol/TransferSwitch.h"
#include "support/log_capture.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "protocol/Sleep.h"
#include "protocol/Tunables.h"
#include "protocol/session_fixture.h"
#include "screenlink.h"

namespace {

using sltest::input_of;
using namespace std::chrono_literals;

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
        sl::tunables().switch_off_retry_ms = savedRetry;
        session.UserLogout();
        EmulatorTest::TearDown();
    }
    // A first call on `session` ending: its switch-off is on its way, held
    // at the gate returned until the test opens it, on the thread `ending`
    // (which the test joins).
    std::shared_ptr<emu::Gate> hold_switch_off(std::unique_ptr<sl::TransferSwitch>& first, std::thread& ending) {
        first = std::make_unique<sl::TransferSwitch>(session, sl::SwitchKind::Upload);
        controller->clear_log();
        auto gate = std::make_shared<emu::Gate>();
        controller->script("EnableUploadDownload", emu::Script::held(gate).limit(1));
        ending = std::thread([&first] { first->off(); });
        return gate;
    }
    std::vector<std::string> switches() const {
        std::vector<std::string> inputs;
        for (const auto& r : controller->requests_for("EnableUploadDownload")) inputs.push_back(input_of(r));
        return inputs;
    }
    QZPostFunc session;
    const long savedBudget = sl::tunables().switch_off_budget_ms;
    const long savedRetry = sl::tunables().switch_off_retry_ms;
};

// Budgets counted in pauses: the pauses pass through the sleep hook and take
// no time, so a long first pause costs the test nothing, and it leaves each
// attempt (a login among them) all of that pause to finish in, also under the
// sanitizers on a busy machine.
long long_first_pause() {
    sl::tunables().switch_off_retry_ms = 2000;
    return sl::tunables().switch_off_retry_ms;
}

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
    const long first = long_first_pause();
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
        sltest::capture_log();
        const int code = uploads.off();
        const std::string logged = sltest::captured_log();
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(1 + c.offs, controller->count("EnableUploadDownload"));
        EXPECT_EQ(c.pauses, g_pauses);
        EXPECT_EQ(c.leftOn, controller->uploads_enabled());
        EXPECT_EQ(c.leftOn, logged.find("uploads may be left on") != std::string::npos) << logged;
    }
    controller->clear_scripts();
}

// A controller that restarted under a call refuses its switch-off as a
// session it no longer knows: the switch-off goes out again at once in a new
// session. That session is opened once per switch-off: a later refusal of
// the retries (a busy controller) is tried again in it, with no further
// check of the session.
TEST_F(TransferSwitchTest, ASwitchOffReopensAForgottenSessionOnceForAllItsRetries) {
    const long first = long_first_pause();
    sl::tunables().switch_off_budget_ms = first * 5;  // three attempts, two pauses
    sl::TransferSwitch uploads(session, sl::SwitchKind::Upload);
    ASSERT_TRUE(uploads.on());
    controller->clear_log();
    controller->script("EnableUploadDownload", emu::Script::restart().limit(1));
    controller->script("EnableUploadDownload", emu::Script::error(61, "busy").limit(2));
    sltest::capture_log();
    const int code = uploads.off();
    sltest::captured_log();
    controller->clear_scripts();
    EXPECT_EQ(0, code);
    // Refused (restart), again in the new session (busy), then one attempt
    // after each pause.
    EXPECT_EQ(4u, controller->count("EnableUploadDownload"));
    EXPECT_EQ((std::vector<long long>{first, 2 * first}), g_pauses);
    EXPECT_EQ(1u, controller->count("Heartbeat")) << "the session was checked again on a later refusal";
    EXPECT_EQ(1u, controller->count("UserLogin"));
    EXPECT_FALSE(controller->uploads_enabled());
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

// A switch-off whose reply does not come (a link gone quiet) waits what is
// left of the budget, not the whole JSON timeout: it ends with libcurl's
// timeout long before the late reply, which would have switched off.
TEST_F(TransferSwitchTest, AnAttemptWaitsNoLongerThanTheBudgetLeaves) {
    sl::tunables().switch_off_budget_ms = 300;
    ASSERT_GT(sl::tunables().json_timeout_ms, 3000);
    sl::TransferSwitch uploads(session, sl::SwitchKind::Upload);
    ASSERT_TRUE(uploads.on());
    controller->script("EnableUploadDownload", emu::Script::delayed(std::chrono::milliseconds(3000)));
    sltest::capture_log();
    const int code = uploads.off();
    sltest::captured_log();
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

// Calls of this process on one controller share its switches: each sends
// its switch-on, and only the last to end sends the switch-off, in its own
// session. The other switch, and another controller, are counted apart.
TEST_F(TransferSwitchTest, OnlyTheLastCallOnAControllerSwitchesOff) {
    QZPostFunc other;
    login(other);
    emu::Controller second{emu::Config{}};
    second.start();
    QZPostFunc elsewhere;
    elsewhere.InitHttp(second.base_url());
    ASSERT_EQ(0, elsewhere.UserLogin({{"username", "mirel"}, {"password", "mirel"}}));
    controller->clear_log();
    {
        sl::TransferSwitch first(session, sl::SwitchKind::Upload);
        sl::TransferSwitch downloads(other, sl::SwitchKind::Download);
        sl::TransferSwitch away(elsewhere, sl::SwitchKind::Upload);
        {
            sl::TransferSwitch next(other, sl::SwitchKind::Upload);
            EXPECT_EQ(2, sl::TransferSwitch::users(session, sl::SwitchKind::Upload));
            EXPECT_EQ(1, sl::TransferSwitch::users(other, sl::SwitchKind::Download));
            EXPECT_EQ(0, first.off());  // not the last: nothing sent, the switch stays on
            EXPECT_TRUE(controller->uploads_enabled());
        }  // the last: switched off, in its own session
        EXPECT_FALSE(controller->uploads_enabled());
        EXPECT_TRUE(controller->downloads_enabled());
        EXPECT_EQ(0, away.off());  // alone on its controller
        EXPECT_FALSE(second.uploads_enabled());
    }
    EXPECT_FALSE(controller->downloads_enabled());
    EXPECT_EQ(0, sl::TransferSwitch::users(session, sl::SwitchKind::Upload));
    const auto sent = controller->requests_for("EnableUploadDownload");
    ASSERT_EQ(5u, sent.size());
    EXPECT_EQ(kUploadOff, input_of(sent[3]));
    EXPECT_EQ(other.sessionId, sent[3].session);
    other.UserLogout();
    elsewhere.UserLogout();
}

// A call whose switch-on is refused while another call ends is left that
// call's switch-off, and sends it as the last.
TEST_F(TransferSwitchTest, ARefusedSwitchOnStillSendsTheSwitchOffItWasLeft) {
    QZPostFunc other;
    login(other);
    controller->clear_log();
    auto first = std::make_unique<sl::TransferSwitch>(session, sl::SwitchKind::Upload);
    ASSERT_TRUE(first->on());
    auto gate = std::make_shared<emu::Gate>();
    controller->script("EnableUploadDownload", emu::Script::error(32, "locked").hold(gate).limit(1));
    std::atomic<int> onCode{12345};
    std::thread refused([&] {
        sl::TransferSwitch late(other, sl::SwitchKind::Upload);
        onCode = late.on_code();
    });
    const bool arrived = gate->wait_arrived(1, 10s);
    if (arrived) {
        EXPECT_EQ(0, first->off());  // the other call is still on its way
        EXPECT_TRUE(controller->uploads_enabled());
    }
    gate->open();
    refused.join();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(32, onCode.load());
    EXPECT_FALSE(controller->uploads_enabled());
    EXPECT_EQ((std::vector<std::string>{kUploadOn, kUploadOn, kUploadOff}), switches());
    other.UserLogout();
}

// The switch-off that a call left to the last one is sent once: a refused
// switch-on that comes later, alone, owes none and sends none.
TEST_F(TransferSwitchTest, ASwitchOffLeftToTheLastCallIsOwedOnlyOnce) {
    QZPostFunc other;
    login(other);
    {
        sl::TransferSwitch first(session, sl::SwitchKind::Upload);
        sl::TransferSwitch second(other, sl::SwitchKind::Upload);
        EXPECT_EQ(0, first.off());
    }
    EXPECT_EQ((std::vector<std::string>{kUploadOn, kUploadOn, kUploadOff}), switches());
    for (int i = 0; i < 2; ++i) {
        controller->clear_log();
        controller->script("EnableUploadDownload", emu::Script::error(32, "locked").limit(1));
        sl::TransferSwitch refused(i == 0 ? session : other, sl::SwitchKind::Upload);
        EXPECT_FALSE(refused.on());
        EXPECT_EQ(0, refused.off());
        EXPECT_EQ((std::vector<std::string>{kUploadOn}), switches());
    }
    other.UserLogout();
}

// A switch-on never overtakes the switch-off of the call that ended last: it
// waits for it, so the switch is on while the new call uses it.
TEST_F(TransferSwitchTest, ASwitchOnWaitsForTheSwitchOffOnItsWay) {
    QZPostFunc other;
    login(other);
    std::unique_ptr<sl::TransferSwitch> first;
    std::thread ending;
    auto gate = hold_switch_off(first, ending);
    std::promise<bool> switchedOn;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread starting;
    const bool held = gate->wait_arrived(1, 10s);
    if (held) {
        starting = std::thread([&] {
            sl::TransferSwitch next(other, sl::SwitchKind::Upload);
            switchedOn.set_value(next.on());
            released.wait();
        });
        // Unless it waits, the switch-on arrives while the switch-off is
        // held: a request on loopback shows within this time.
        EXPECT_FALSE(controller->wait_for_function("EnableUploadDownload", 2, 300ms));
    }
    gate->open();
    ending.join();
    if (held) {
        std::future<bool> on = switchedOn.get_future();
        if (on.wait_for(10s) != std::future_status::ready) {
            // Still waiting for a switch-off that has come back: nothing
            // wakes it any more, and the thread cannot be joined.
            ADD_FAILURE() << "the switch-on still waits 10 s after the switch-off came back";
            std::fflush(stdout);
            std::_Exit(1);
        }
        EXPECT_TRUE(on.get());
        // The off of the call that ended came first: the switch is on now.
        EXPECT_TRUE(controller->uploads_enabled());
        release.set_value();
        starting.join();
    }
    ASSERT_TRUE(held);
    EXPECT_EQ((std::vector<std::string>{kUploadOff, kUploadOn, kUploadOff}), switches());
    EXPECT_FALSE(controller->uploads_enabled());
    other.UserLogout();
}

// A caller's own bound on the session's waits (a cancelled transfer's) is
// the switch-off's budget: once it is up, no pause and no attempt follow.
TEST_F(TransferSwitchTest, ACallersBoundOnTheWaitsEndsTheRetries) {
    ASSERT_GT(sl::tunables().switch_off_budget_ms, 1000);
    sl::TransferSwitch uploads(session, sl::SwitchKind::Upload);
    ASSERT_TRUE(uploads.on());
    controller->script("EnableUploadDownload", emu::Script::delayed(3000ms));
    sltest::capture_log();
    int code = 0;
    {
        sl::JsonWaitBound bound(session.http, 200ms);
        code = uploads.off();
    }
    sltest::captured_log();
    controller->clear_scripts();
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, code);
    EXPECT_EQ(2u, controller->count("EnableUploadDownload"));
    EXPECT_TRUE(g_pauses.empty()) << g_pauses.size() << " pauses after the caller's time was up";
}

// A transfer cancelled while its switch-on waits for another call's
// switch-off stops waiting at once: it sends no switch-on, does not count
// as a user, and leaves the switch-off to come back on its own.
TEST_F(TransferSwitchTest, ACancelEndsTheWaitForAnotherCallsSwitchOff) {
    // The held switch-off waits for its gate, not for the end of its budget.
    sl::tunables().switch_off_budget_ms = 120000;
    QZPostFunc other;
    login(other);
    std::unique_ptr<sl::TransferSwitch> first;
    std::thread ending;
    auto gate = hold_switch_off(first, ending);
    CHttpClient playlist;  // the transfer's cancel switch
    std::future<int> waiting;
    const bool held = gate->wait_arrived(1, 10s);
    if (held) {
        waiting = std::async(std::launch::async, [&] {
            sl::CancelWatch watch(other.http, playlist);
            sl::TransferSwitch next(other, sl::SwitchKind::Upload);
            return next.on_code();
        });
        // It waits: its switch-on does not come (a request on loopback
        // shows within this time). Then the cancel.
        EXPECT_FALSE(controller->wait_for_function("EnableUploadDownload", 2, 300ms));
        playlist.SetUpload(false);
    }
    // The held switch-off comes back only when the gate opens: without the
    // cancel the wait would last until then. A time bound of the library:
    // the wait looks at the cancel every cancel_poll_ms; plus a busy
    // machine's margin.
    const bool ended =
        held && waiting.wait_for(std::chrono::milliseconds(sl::tunables().cancel_poll_ms) + sltest::kBusyMargin) ==
                    std::future_status::ready;
    gate->open();
    ending.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(ended);
    EXPECT_EQ(sl::kSwitchCancelled, waiting.get());
    EXPECT_EQ((std::vector<std::string>{kUploadOff}), switches());
    EXPECT_EQ(0, sl::TransferSwitch::users(session, sl::SwitchKind::Upload));
    EXPECT_FALSE(controller->uploads_enabled());
    other.UserLogout();
}

// A call whose switch-on was refused does not use the switch: another call
// that ends while it lives is the last, and switches off at once.
TEST_F(TransferSwitchTest, ARefusedSwitchOnHoldsTheSwitchForNoOne) {
    QZPostFunc other;
    login(other);
    controller->clear_log();
    {
        sl::TransferSwitch first(session, sl::SwitchKind::Upload);
        ASSERT_TRUE(first.on());
        controller->script("EnableUploadDownload", emu::Script::error(32, "locked").limit(1));
        sl::TransferSwitch refused(other, sl::SwitchKind::Upload);
        EXPECT_FALSE(refused.on());
        EXPECT_EQ(1, sl::TransferSwitch::users(session, sl::SwitchKind::Upload));
        EXPECT_EQ(0, first.off());
        EXPECT_FALSE(controller->uploads_enabled());
    }
    EXPECT_EQ((std::vector<std::string>{kUploadOn, kUploadOn, kUploadOff}), switches());
    other.UserLogout();
}

}  // namespace
