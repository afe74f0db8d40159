// Password change and reset, and the identity check, in one-shot and handle
// form, against the controller emulator over HTTP.
#include <string>

#include "admin/admin_fixture.h"

namespace {

using sltest::Names;

class Accounts : public sltest::FrameTest {};

bool is_sha1_of(const std::string& digest, const std::string& text) { return digest == emu::sha1_hex(text); }

TEST_F(Accounts, ChangePasswordSendsThePlainFormOnlyInModeTwo) {
    // Only mode 2 is expected to send passwords in plain form; 0, 1, 3 and the out-of-range -1 all
    // take the hashed path.
    for (int mode : {2, 0, 1, 3, -1}) {
        SCOPED_TRACE(mode);
        // The previous pass changed the password to "n3w ü", so the account is restored and the
        // log cleared, so that last() sees only this pass's requests.
        controller->set_account("mirel", "mirel");
        controller->clear_log();
        ASSERT_EQ(0, change_password(kIp, port(), "mirel", "mirel", "n3w ü", mode));
        EXPECT_EQ((Names{"ChangePassword"}), steps_of_one_shot());

        // The plain login sends the verification code followed by the password. The hashed login
        // sends sha1_hex of the code followed by sha1_hex("mirel"), so a code "X" gives
        // sha1_hex("X" + sha1_hex("mirel")).
        auto login = controller->last("UserLogin").input;
        const std::string code = login["verificationcode"];
        auto change = controller->last("ChangePassword").input;
        std::string p2;
        // password2 arrives base64-encoded; once decoded it must equal password1, whether plain or
        // hashed.
        ASSERT_TRUE(emu::base64_decode(change["password2"], p2));
        if (mode == 2) {
            EXPECT_EQ(code + "mirel", login["password"]) << "the plain login";
            EXPECT_EQ("n3w ü", change["password1"]) << "sent as typed";
            EXPECT_EQ("n3w ü", p2);
        } else {
            EXPECT_TRUE(is_sha1_of(login["password"], code + emu::sha1_hex("mirel")));
            EXPECT_TRUE(is_sha1_of(change["password1"], "n3w ü"));
            EXPECT_TRUE(is_sha1_of(p2, "n3w ü"));
        }
        EXPECT_EQ("mirel", change["username"]);
        EXPECT_TRUE(controller->password_is("n3w ü"));
    }
}

// The handle was opened earlier, so only ChangePassword goes out, with no verification code or
// login. Mode 2 here also sends password1 as typed.
TEST_F(Accounts, HandleFormChangesWithoutALogin) {
    void* h = open_handle();
    controller->clear_log();
    ASSERT_EQ(0, change_password_dwhand(h, "second", 0));
    EXPECT_EQ((Names{"ChangePassword"}), sent());
    EXPECT_TRUE(controller->password_is("second"));
    ASSERT_EQ(0, change_password_dwhand(h, "third", 2));
    EXPECT_EQ("third", controller->last("ChangePassword").input["password1"]);
    EXPECT_TRUE(controller->password_is("third"));
}

// A refused login returns the controller's configured login error and stops after UserLogin,
// leaving the password unchanged.
TEST_F(Accounts, RefusedLoginSendsNoChangeAndARefusedChangeReturnsItsCode) {
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(controller->config().login_error_code,
              change_password(kIp, port(), "mirel", "wrong", "n3w", 0));
    EXPECT_EQ((Names{"GetVerificationCode", "UserLogin"}), sent());
    EXPECT_TRUE(controller->password_is("mirel"));

    // The scripted 4005 is returned as is, and an empty new password still reaches the controller.
    // A null one gives -1 instead.
    controller->script("ChangePassword", emu::Script::error(4005, "too weak"));
    EXPECT_EQ(4005, change_password(kIp, port(), "mirel", "mirel", "", 0));
    EXPECT_EQ(-1, change_password(kIp, port(), "mirel", "mirel", nullptr, 0));
    EXPECT_TRUE(watch.clean());
}

// The one-shot reset names the account it logged in with. The handle form names whatever account
// it is given.
TEST_F(Accounts, ResetNamesTheAccountThatLoggedInOrTheGivenOne) {
    controller->set_account("admin", "pw");
    controller->clear_log();
    ASSERT_EQ(0, reset_password(kIp, port(), "admin", "pw"));
    EXPECT_EQ((Names{"ResetPassword"}), steps_of_one_shot());
    EXPECT_EQ(R"({"username":"admin"})", inputs_of("ResetPassword").at(0));

    controller->set_account("mirel", "mirel");
    void* h = open_handle();
    controller->clear_log();
    sltest::ControllerWatch watch(*controller);
    // "nobody" is not the account set on the controller, so the reset fails with the configured
    // password error, yet the request is still sent with that name.
    EXPECT_EQ(controller->config().password_error_code, reset_password_dwhand(h, "nobody"));
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));
    EXPECT_EQ((Names{"ResetPassword"}), sent());
    EXPECT_EQ(R"({"username":"nobody"})", inputs_of("ResetPassword").at(0));
    EXPECT_EQ(-1, reset_password_dwhand(h, nullptr));
}

// The pid is compared without regard to case, and a pid mismatch returns 100 even when the type
// also differs. Only a matching pid with a different type gives 101.
TEST_F(Accounts, IdentityCheckComparesPidFirstThenType) {
    controller->set_property("pid", "ab12cd");
    controller->set_property("controllertype", "16");
    struct Case {
        const char* pid;
        unsigned short type;
        int expected;
    };
    const Case cases[] = {
        {"AB12CD", 16, 0}, {"ab12cd", 16, 0}, {"AB12CE", 16, 100}, {"ab12cd", 17, 101}, {"AB12CE", 17, 100},
        {"", 16, 100},
    };
    void* h = open_handle();
    for (const auto& c : cases) {
        controller->clear_log();
        sltest::ControllerWatch watch(*controller);
        EXPECT_EQ(c.expected, check_screen_info(kIp, port(), "mirel", "mirel", c.pid, c.type))
            << c.pid << " " << c.type;
        EXPECT_TRUE(watch.clean());
        EXPECT_EQ((Names{"GetProperty"}), steps_of_one_shot());
        // Both properties are requested together with empty values, whatever pid and type are
        // being checked.
        EXPECT_EQ(R"({"controllertype":"","pid":""})", inputs_of("GetProperty").at(0));
        EXPECT_EQ(c.expected, check_screen_info_dwhand(h, c.pid, c.type)) << c.pid << " " << c.type;
    }

    // Both empty pids and the same type: the same controller.
    controller->set_property("pid", "");
    EXPECT_EQ(0, check_screen_info_dwhand(h, "", 16));
    // A type that is not a number is not the expected one.
    controller->set_property("controllertype", "EMU-3000");
    EXPECT_EQ(101, check_screen_info_dwhand(h, "", 16));
    controller->remove_property("controllertype");
    // A missing controllertype does not count as 0, so even type 0 is reported as a mismatch.
    EXPECT_EQ(101, check_screen_info_dwhand(h, "", 0));
}

// A controller error on GetProperty, here 612, comes back unchanged rather than as 100 or 101. An
// empty reply gives -1.
TEST_F(Accounts, IdentityCheckReportsAFailedReadRatherThanAMismatch) {
    void* h = open_handle();
    controller->script("GetProperty", emu::Script::error(612, "busy"));
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(612, check_screen_info(kIp, port(), "mirel", "mirel", "ab12cd", 16));
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ(612, check_screen_info_dwhand(h, "ab12cd", 16));
    controller->clear_scripts();
    controller->script("GetProperty", emu::Script::empty());
    EXPECT_EQ(-1, check_screen_info_dwhand(h, "ab12cd", 16));
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));
    controller->clear_scripts();

    controller->clear_log();
    watch.reset();
    // With a refused login the check never reaches GetProperty and returns the login error code.
    EXPECT_EQ(controller->config().login_error_code,
              check_screen_info(kIp, port(), "mirel", "wrong", "ab12cd", 16));
    EXPECT_EQ((Names{"GetVerificationCode", "UserLogin"}), sent());
    EXPECT_TRUE(watch.clean());
}

}  // namespace
