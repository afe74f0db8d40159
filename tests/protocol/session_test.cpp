// The session object against the controller emulator: verification code,
// both login forms, the session URLs, logout, password operations, the
// transport's retry and the built-in account setting.
#include "protocol/session_fixture.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <future>

#include "protocol/Session.h"
#include "protocol/md5.h"
#include "screenlink.h"
#include "support/controller_watch.h"
#include "support/log_capture.h"

using sltest::EmulatorTest;
using sltest::input_of;
using namespace std::chrono_literals;

namespace {

class Session : public EmulatorTest {};

TEST_F(Session, HashedLoginAnswersTheChallengeAndOpensTheSessionUrls) {
    QZPostFunc s;
    s.InitHttp(base());
    EXPECT_EQ(base(), s.GetUrl());
    FieldMap rec{{"username", "mirel"}, {"password", "mirel"}, {"extra", "x"}};
    ASSERT_EQ(0, s.UserLogin(rec));

    // The wire: the code comes from the base URL, the login answers
    // sha1hex(code + sha1hex(password)) and carries the other entries as given.
    auto code_req = controller->last("GetVerificationCode");
    EXPECT_EQ("/", code_req.path);
    EXPECT_FALSE(code_req.has_input);
    auto login = controller->last("UserLogin");
    EXPECT_EQ("/", login.path);
    const std::string code = controller->last_verification_code();
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(code, s.verificationCode);
    EXPECT_EQ(emu::sha1_hex(code + emu::sha1_hex("mirel")), login.input["password"]);
    EXPECT_EQ(code, login.input["verificationcode"]);
    EXPECT_EQ("mirel", login.input["username"]);
    EXPECT_EQ("x", login.input["extra"]);

    // The record is kept as the caller gave it.
    EXPECT_EQ(rec, s.loginParams);

    const std::string B = base();
    const std::string S = s.sessionId;
    ASSERT_TRUE(controller->session_alive(S));
    EXPECT_EQ(B + "upload", s.uploadUrl);
    EXPECT_EQ(B + "download/", s.downloadUrl);
    EXPECT_EQ(B + "dynamic/;stok=" + S + "/", s.dynamicUrl);
    EXPECT_EQ(B + ";stok=" + S + "/", s.url);

    // Later requests travel on the session URL.
    FieldMap out;
    EXPECT_EQ(0, s.GetProperty({{"width", ""}}, out));
    EXPECT_EQ("/;stok=" + S + "/", controller->last("GetProperty").path);
}

TEST_F(Session, PlainLoginSendsCodeFollowedByPassword) {
    QZPostFunc s;
    s.InitHttp(base());
    ASSERT_EQ(0, s.UserLogin1({{"username", "mirel"}, {"password", "mirel"}}));
    const std::string code = controller->last_verification_code();
    EXPECT_EQ(code + "mirel", controller->last("UserLogin").input["password"]);
    auto sessions = controller->sessions();
    ASSERT_EQ(1u, sessions.size());
    EXPECT_TRUE(sessions[0].plain_login);
}

TEST_F(Session, RefusedLoginReturnsTheControllersCodeAndStaysOnTheBaseUrl) {
    QZPostFunc s;
    s.InitHttp(base());
    sltest::ControllerWatch watch(*controller);
    int r = s.UserLogin({{"username", "mirel"}, {"password", "wrong"}});
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ(controller->config().login_error_code, r);
    EXPECT_TRUE(s.sessionId.empty());
    EXPECT_EQ(base(), s.url);
    EXPECT_TRUE(s.uploadUrl.empty());
    EXPECT_EQ(1u, s.errors.size());
}

TEST_F(Session, LoginWithoutPasswordSendsNothing) {
    QZPostFunc s;
    s.InitHttp(base());
    FieldMap earlier{{"username", "earlier"}, {"password", "p"}};
    s.loginParams = earlier;
    EXPECT_EQ(-1, s.UserLogin({{"username", "mirel"}}));
    EXPECT_EQ(-1, s.UserLogin1({{"username", "mirel"}}));
    EXPECT_EQ(0u, controller->request_count());
    EXPECT_EQ(earlier, s.loginParams);
}

TEST_F(Session, EmptyPasswordIsAPassword) {
    controller->set_account("mirel", "");
    for (bool plain : {false, true}) {
        QZPostFunc s;
        s.InitHttp(base());
        FieldMap rec{{"username", "mirel"}, {"password", ""}};
        ASSERT_EQ(0, plain ? s.UserLogin1(rec) : s.UserLogin(rec)) << plain;
        const std::string code = controller->last_verification_code();
        EXPECT_EQ(plain ? code : emu::sha1_hex(code + emu::sha1_hex("")),
                  controller->last("UserLogin").input["password"]);
    }
}

TEST_F(Session, UnreachableControllerGivesMinusOneAndSendsNoLogin) {
    QZPostFunc s;
    s.InitHttp("http://127.0.0.2:" + std::to_string(sltest::closed_port()) + "/");
    FieldMap earlier{{"username", "u"}, {"password", "p"}};
    s.loginParams = earlier;
    s.verificationCode = "stale";
    sltest::capture_log();
    int r = s.UserLogin({{"username", "mirel"}, {"password", "mirel"}});
    std::string out = sltest::captured_log();
    EXPECT_EQ(-1, r);
    EXPECT_NE(std::string::npos,
              out.find(":SendSimpleStyle >> GetVerificationCode >> findCode >> null\n"));
    EXPECT_EQ(earlier, s.loginParams);
    EXPECT_TRUE(s.verificationCode.empty());
}

TEST_F(Session, CodeMissingFromTheReplyEndsTheLogin) {
    // Every way of not getting a code ends in -1 before "UserLogin".
    std::vector<emu::Script> faults = {emu::Script::empty(), emu::Script::html(),
                                       emu::Script::error(9, "busy"),
                                       emu::Script::raw("{\"remotefunction\":{}}")};
    for (auto& f : faults) {
        controller->clear_scripts();
        controller->clear_log();
        controller->script("GetVerificationCode", f);
        QZPostFunc s;
        s.InitHttp(base());
        sltest::ControllerWatch watch(*controller);
        EXPECT_EQ(-1, s.UserLogin({{"username", "mirel"}, {"password", "mirel"}}));
        EXPECT_TRUE(watch.clean());
        EXPECT_EQ(0u, controller->count("UserLogin"));
    }
}

// A refusal is a failure whatever code it carries: code 0 reads as -1, in
// the login and in any other request.
TEST_F(Session, ARefusalWithCodeZeroIsAFailure) {
    controller->script("UserLogin", emu::Script::error(0, "refused").limit(1));
    QZPostFunc s;
    s.InitHttp(base());
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(-1, s.UserLogin({{"username", "mirel"}, {"password", "mirel"}}));
    EXPECT_TRUE(watch.clean());
    EXPECT_TRUE(s.sessionId.empty());
    EXPECT_EQ(base(), s.url);
    login(s);
    controller->script("GetProperty", emu::Script::error(0, "refused").limit(1));
    FieldMap out{{"kept", "yes"}};
    watch.reset();
    EXPECT_EQ(-1, s.GetProperty({{"width", ""}}, out));
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));
    EXPECT_EQ((FieldMap{{"kept", "yes"}}), out);
    EXPECT_TRUE(s.LastRefused());
    EXPECT_EQ(0, s.UserLogout());
    EXPECT_TRUE(controller->sessions().empty());
}

TEST_F(Session, LoginReplyWithoutSessionIdIsAFailure) {
    controller->set_output("UserLogin", emu::Json::object());
    QZPostFunc s;
    s.InitHttp(base());
    FieldMap rec{{"username", "mirel"}, {"password", "mirel"}};
    EXPECT_EQ(-1, s.UserLogin(rec));
    EXPECT_TRUE(s.sessionId.empty());
    EXPECT_EQ(base(), s.url);
    EXPECT_EQ(rec, s.loginParams);  // replaced all the same
}

// The session id goes into every URL of the session: one that would not
// stand in a URL path as it is fails the login, and nothing is sent after
// the login (nothing to another path); an id made only of the characters
// that do is used as it is, in both login forms.
TEST_F(Session, ASessionIdThatCannotStandInAUrlFailsTheLogin) {
    const std::string refused[] = {"", ".", "..", "../../x", "a/b", "a?b#c", "a b", "a\r\nX-Injected: 1",
                                   std::string("a\0b", 3), "%2e%2e", "a\\b", "a;stok=b", "a\"b",
                                   "\xC3\xA4", "a\tb", "a+b", "a=b", "a@b"};
    for (const std::string& id : refused) {
        SCOPED_TRACE(testing::PrintToString(id));
        for (bool plain : {false, true}) {
            controller->clear_log();
            controller->set_output("UserLogin", emu::Json{{"sessionid", id}});
            QZPostFunc s;
            s.InitHttp(base());
            const FieldMap rec{{"username", "mirel"}, {"password", "mirel"}};
            sltest::capture_log();
            EXPECT_EQ(-1, plain ? s.UserLogin1(rec) : s.UserLogin(rec));
            const std::string logged = sltest::captured_log();
            EXPECT_NE(std::string::npos, logged.find("session id is not usable in a URL")) << logged;
            EXPECT_TRUE(s.sessionId.empty());
            EXPECT_EQ(base(), s.url);
            EXPECT_TRUE(s.uploadUrl.empty());
            EXPECT_TRUE(s.dynamicUrl.empty());
            // A logout of this session object goes nowhere but the base URL.
            s.UserLogout();
            for (const auto& r : controller->requests()) EXPECT_EQ("/", r.path) << r.target;
            controller->clear_output("UserLogin");
            for (const auto& open : controller->sessions()) controller->end_session(open.id);
        }
    }
    for (const std::string id : {"a", "AZaz09-_.~", "...", "a..b", ".a", "~"}) {
        SCOPED_TRACE(id);
        controller->set_output("UserLogin", emu::Json{{"sessionid", id}});
        QZPostFunc s;
        s.InitHttp(base());
        EXPECT_EQ(0, s.UserLogin({{"username", "mirel"}, {"password", "mirel"}}));
        EXPECT_EQ(id, s.sessionId);
        EXPECT_EQ(base() + ";stok=" + id + "/", s.url);
        controller->clear_output("UserLogin");
        for (const auto& open : controller->sessions()) controller->end_session(open.id);
    }
}

// A session id goes into every URL of the session: one longer than 256
// characters fails the login, and nothing is sent under it. 256 pass.
TEST_F(Session, ASessionIdPastItsBoundFailsTheLogin) {
    for (const std::size_t length : {256u, 257u, 70000u}) {
        SCOPED_TRACE(length);
        const std::string id(length, 'k');
        controller->clear_log();
        controller->set_output("UserLogin", emu::Json{{"sessionid", id}});
        QZPostFunc s;
        s.InitHttp(base());
        sltest::capture_log();
        const int r = s.UserLogin({{"username", "mirel"}, {"password", "mirel"}});
        const std::string taken = s.sessionId, url = s.url;
        s.GetVerificationCode();
        s.UserLogout();
        const std::string logged = sltest::captured_log();
        controller->clear_output("UserLogin");
        for (const auto& open : controller->sessions()) controller->end_session(open.id);
        if (length <= 256) {
            EXPECT_EQ(0, r);
            EXPECT_EQ(id, taken);
            EXPECT_EQ("/;stok=" + id + "/", controller->last("UserLogout").path);
            continue;
        }
        EXPECT_EQ(-1, r);
        EXPECT_NE(std::string::npos, logged.find("session id of " + std::to_string(length) + " characters")) << logged;
        EXPECT_TRUE(taken.empty());
        EXPECT_EQ(base(), url);
        EXPECT_TRUE(s.uploadUrl.empty() && s.dynamicUrl.empty() && s.downloadUrl.empty());
        for (const auto& sent : controller->requests()) EXPECT_EQ("/", sent.path) << sent.function;
    }
}

// A controller that names no function in its refusals: a session it forgot
// is still won back, and the handle ends through a login of its own.
TEST_F(Session, AForgottenSessionWhoseRefusalsNameNoFunctionStillEnds) {
    const unsigned long h =
        net_login("127.0.0.2", static_cast<unsigned short>(controller->port()), "mirel", "mirel", 0);
    ASSERT_NE(0ul, h);
    controller->restart();
    controller->script_any(emu::Script::rewritten([](const emu::LoggedRequest&, const std::string& body) {
        emu::Json reply = emu::Json::parse(body, nullptr, false);
        if (reply.is_discarded() || !reply["remotefunction"].contains("error")) return body;
        reply["remotefunction"].erase("name");
        return reply.dump();
    }));
    sltest::capture_log();
    const int r = net_logout(h);
    sltest::captured_log();
    const auto refusals = controller->requests_for("UserLogout");
    controller->clear_scripts();
    EXPECT_EQ(0, r);
    ASSERT_EQ(2u, refusals.size());
    EXPECT_EQ(std::string::npos, refusals.front().reply.find("\"name\"")) << refusals.front().reply;
    EXPECT_TRUE(controller->sessions().empty());
}

TEST_F(Session, LogoutClearsTheSessionAndAFailedOneCanBeRepeated) {
    QZPostFunc s;
    login(s);
    const std::string sid = s.sessionId;
    // Closed on every attempt (libcurl retries once on a fresh connection).
    controller->script("UserLogout", emu::Script::close());
    sltest::ControllerWatch watch(*controller);
    int first = s.UserLogout();
    EXPECT_TRUE(watch.clean(sltest::Form::Handle)) << "the session stays as it was";
    EXPECT_TRUE(controller->session_alive(sid));
    controller->clear_scripts();
    EXPECT_NE(0, first);
    EXPECT_TRUE(s.GetUrl().empty());
    EXPECT_TRUE(s.sessionId.empty());
    EXPECT_FALSE(s.uploadUrl.empty());  // derived URLs stay
    // The repeat goes to the same session URL on the kept handle.
    EXPECT_EQ(0, s.UserLogout());
    auto logouts = controller->requests_for("UserLogout");
    ASSERT_GE(logouts.size(), 2u);
    for (const auto& l : logouts) EXPECT_EQ("/;stok=" + sid + "/", l.path);
    EXPECT_FALSE(controller->session_alive(sid));
}

// A handle is held from its login to its logout: a failed logout keeps it
// for another try, a logout that went through leaves nothing of it behind.
TEST_F(Session, AHandleIsHeldFromItsLoginToItsLogout) {
    const std::size_t before = sl::live_handle_count();
    const auto port = static_cast<unsigned short>(controller->port());
    unsigned long handles[3] = {};
    for (unsigned long& h : handles) h = net_login("127.0.0.2", port, "mirel", "mirel", 0);
    for (unsigned long h : handles) ASSERT_NE(0ul, h);
    EXPECT_EQ(before + 3, sl::live_handle_count());
    // Closed on every attempt (libcurl retries once on a fresh connection).
    controller->script("UserLogout", emu::Script::close());
    EXPECT_NE(0, net_logout(handles[0]));
    controller->clear_scripts();
    EXPECT_EQ(before + 3, sl::live_handle_count());
    for (unsigned long h : handles) EXPECT_EQ(0, net_logout(h));
    EXPECT_EQ(before, sl::live_handle_count());
    EXPECT_EQ(-1, net_logout(handles[0]));
    EXPECT_TRUE(controller->sessions().empty());
}

TEST_F(Session, ChangePasswordHashesBothAndNamesTheBuiltInAccount) {
    QZPostFunc s;
    login(s);
    EXPECT_EQ(0, s.ChangePassword({{"password1", "n3w"}, {"password2", "n3w"}, {"username", "x"}}));
    auto req = controller->last("ChangePassword");
    EXPECT_EQ(emu::sha1_hex("n3w"), req.input["password1"]);
    std::string p2 = req.input["password2"];
    EXPECT_EQ(emu::base64_encode(emu::sha1_hex("n3w")), p2);
    EXPECT_EQ(56u, p2.size());
    EXPECT_EQ("==", p2.substr(54));
    EXPECT_EQ("mirel", req.input["username"]);
    // Members in byte order of their keys.
    EXPECT_EQ((std::vector<std::string>{"password1", "password2", "username"}),
              [&] {
                  std::vector<std::string> k;
                  for (auto& it : req.input.items()) k.push_back(it.key());
                  return k;
              }());
}

TEST_F(Session, ChangePassword1SendsPlainAndBase64AndFollowsTheAccountSetting) {
    sl::tunables().builtin_account = "acme";
    QZPostFunc s;
    login(s);
    s.ChangePassword1({{"password1", "abc"}, {"password2", "abc"}});
    auto req = controller->last("ChangePassword");
    EXPECT_EQ("abc", req.input["password1"]);
    EXPECT_EQ(emu::base64_encode("abc"), req.input["password2"]);
    EXPECT_EQ("acme", req.input["username"]);
}

TEST_F(Session, PasswordChangeWithoutBothPasswordsSendsNothing) {
    QZPostFunc s;
    login(s);
    controller->clear_log();
    EXPECT_EQ(-1, s.ChangePassword({{"password1", "a"}}));
    EXPECT_EQ(-1, s.ChangePassword({{"password2", "a"}}));
    EXPECT_EQ(-1, s.ChangePassword1({{"password1", "a"}}));
    EXPECT_EQ(-1, s.ChangePassword1({}));
    EXPECT_EQ(0u, controller->request_count());
}

TEST_F(Session, ResetPasswordAndTheAsynchronousRefusal) {
    QZPostFunc s;
    login(s);
    s.ResetPassword("bob");
    EXPECT_EQ("{\"username\":\"bob\"}", input_of(controller->last("ResetPassword")));
    controller->script("ChangePassword", emu::Script::async_refusal(7));
    controller->script("ResetPassword", emu::Script::async_refusal(7));
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(100, s.ChangePassword({{"password1", "a"}, {"password2", "a"}}));
    EXPECT_EQ(100, s.ResetPassword("bob"));
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));
    EXPECT_EQ(0, s.UserLogout());
}

TEST_F(Session, InitHttpRetriesABoundedNumberOfTimes) {
    sl::tunables().init_http_attempts = 3;
    sl::tunables().init_http_retry_ms = 1;
    sl::tunables().curl_handle_faults = 5;
    QZPostFunc s;
    s.InitHttp(base());
    EXPECT_EQ(2, sl::tunables().curl_handle_faults);  // exactly three attempts
    EXPECT_FALSE(s.http.HasKeptHandle());
    EXPECT_EQ(base(), s.GetUrl());
    // The first request asks again and fails with 2 while handles fail.
    EXPECT_EQ(2, s.SendSimpleStyle("Heartbeat"));
    EXPECT_EQ(0u, controller->request_count());
    // One more failure, then a handle: InitHttp gets it on its second attempt.
    sl::tunables().curl_handle_faults = 1;
    QZPostFunc t;
    t.InitHttp(base());
    EXPECT_TRUE(t.http.HasKeptHandle());
    EXPECT_EQ(0, t.GetVerificationCode());
}

TEST_F(Session, ReleasedHandleIsRecreatedForTheCurrentUrl) {
    QZPostFunc s;
    login(s);
    s.CleanHttp();
    EXPECT_FALSE(s.http.HasKeptHandle());
    EXPECT_FALSE(s.sessionId.empty());
    FieldMap out;
    EXPECT_EQ(0, s.GetProperty({{"width", ""}}, out));
    EXPECT_EQ("/;stok=" + s.sessionId + "/", controller->last("GetProperty").path);
}

// The re-login from the kept record runs inside the file transfer (see its
// tests); the cut it starts with leaves the base URL, once or twice.
TEST_F(Session, CuttingTheSessionFromTheUrlLeavesTheBase) {
    QZPostFunc s;
    login(s);
    s.CutSessionFromUrl();
    EXPECT_EQ(base(), s.url);
    s.CutSessionFromUrl();  // nothing more to cut
    EXPECT_EQ(base(), s.url);
}

// A request of a file transfer that the controller refuses because it no
// longer knows the session (a heartbeat of the session is refused alike)
// logs in again. The session it replaces is logged out first, so the login
// never needs a second session: at a cap of one session it still gets in.
// A refused move in a sound session logs in no more. A failed re-login
// leaves the handle's session named as it was, and the handle can still
// be ended.
class Relogin : public EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        dir_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("sl-relogin-%%%%-%%%%");
        boost::filesystem::create_directories(dir_);
        local_ = (dir_ / "file.bin").string();
        std::ofstream(local_, std::ios::binary) << "relogin bytes";
        md5_ = FileGenerateMD5(local_);
        remote_ = "share/" + md5_ + ".bin";
    }
    void TearDown() override {
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir_, ec);
        EmulatorTest::TearDown();
    }
    // The controller refuses the next move as it refuses a session it forgot,
    // and the heartbeat that asks after the session alike.
    void forget_at_the_move() {
        controller->script("MoveFile", emu::Script::error(4002, "invalid session").limit(1));
        controller->script("Heartbeat", emu::Script::error(4002, "invalid session").limit(1));
    }
    std::vector<std::string> session_steps() const {
        std::vector<std::string> steps;
        for (const auto& r : controller->requests())
            if (r.function == "UserLogout" || r.function == "UserLogin" || r.function == "Heartbeat")
                steps.push_back(r.function);
        return steps;
    }
    boost::filesystem::path dir_;
    std::string local_, md5_, remote_;
};

TEST_F(Relogin, AForgottenSessionIsReplacedAtACapOfOneSession) {
    for (bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay route" : "direct route");
        QZPostFunc s;
        login(s);
        const std::string old = s.sessionId;
        controller->set_session_cap(1);
        controller->set_uploads_enabled(true);
        controller->clear_log();
        forget_at_the_move();
        sltest::ControllerWatch watch(*controller);
        EXPECT_EQ(0, relay ? s.UploadFileService(local_, remote_, md5_, nullptr, nullptr)
                           : s.UploadFile(local_, remote_, md5_, nullptr, nullptr));
        EXPECT_TRUE(controller->has_file(remote_));
        EXPECT_TRUE(watch.clean(sltest::Form::Handle));
        // The old session ends before the new one is asked for.
        EXPECT_EQ((std::vector<std::string>{"Heartbeat", "UserLogout", "UserLogin"}), session_steps());
        EXPECT_EQ("/;stok=" + old + "/", controller->last("UserLogout").path);
        EXPECT_FALSE(controller->session_alive(old));
        EXPECT_NE(old, s.sessionId);
        EXPECT_EQ(base() + ";stok=" + s.sessionId + "/", s.url);
        // The new session serves the requests that follow.
        FieldMap out;
        EXPECT_EQ(0, s.GetProperty({{"width", ""}}, out));
        EXPECT_EQ(0, s.EndSession());
        EXPECT_TRUE(controller->sessions().empty());
        controller->set_session_cap(0);
        controller->delete_file(remote_);
    }
}

TEST_F(Relogin, ARefusedMoveInASoundSessionLogsInNoMore) {
    QZPostFunc s;
    login(s);
    const std::string sid = s.sessionId;
    controller->set_uploads_enabled(true);
    controller->clear_log();
    controller->script("MoveFile", emu::Script::error(4100, "busy").limit(1));
    EXPECT_EQ(0, s.UploadFile(local_, remote_, md5_, nullptr, nullptr));
    EXPECT_EQ((std::vector<std::string>{"Heartbeat"}), session_steps());
    EXPECT_EQ(2u, controller->count("MoveFile"));
    EXPECT_EQ(sid, s.sessionId);
    EXPECT_TRUE(controller->session_alive(sid));
    EXPECT_EQ(0, s.EndSession());
}

// The logout of the replaced session is the re-login's own business: when
// the controller refuses it, the placement still goes on in the new session.
TEST_F(Relogin, ARefusedLogoutOfTheReplacedSessionIsNotTheResult) {
    QZPostFunc s;
    login(s);
    const std::string old = s.sessionId;
    controller->set_uploads_enabled(true);
    forget_at_the_move();
    controller->script("UserLogout", emu::Script::error(4003, "later").limit(1));
    EXPECT_EQ(0, s.UploadFile(local_, remote_, md5_, nullptr, nullptr));
    EXPECT_TRUE(controller->has_file(remote_));
    EXPECT_NE(old, s.sessionId);
    EXPECT_EQ("/;stok=" + old + "/", controller->last("UserLogout").path);
    EXPECT_EQ(0, s.EndSession());
    controller->end_session(old);
    controller->clear_scripts();
}

// A re-login whose login is refused: the call returns the refusal, the
// handle still names its old session (ended now), and net_logout still ends
// the handle, leaving no session open.
TEST_F(Relogin, AHandleWhoseReloginFailedCanStillBeEnded) {
    controller->set_uploads_enabled(true);
    for (bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay route" : "direct route");
        QZPostFunc s;
        login(s);
        const std::string url = s.url, sid = s.sessionId;
        forget_at_the_move();
        controller->script("UserLogin", emu::Script::error(4001, "no").limit(1));
        sltest::ControllerWatch watch(*controller);
        EXPECT_EQ(4001, relay ? s.UploadFileService(local_, remote_, md5_, nullptr, nullptr)
                              : s.UploadFile(local_, remote_, md5_, nullptr, nullptr));
        EXPECT_TRUE(watch.clean(sltest::Form::Handle));
        EXPECT_TRUE(controller->sessions().empty());
        EXPECT_EQ(url, s.url);
        EXPECT_EQ(sid, s.sessionId);
        EXPECT_EQ(0, s.EndSession());
        EXPECT_TRUE(controller->sessions().empty());
        controller->delete_file(remote_);
    }
    // The same through the interface: a handle's upload, then its logout.
    const unsigned long h = net_login("127.0.0.2", static_cast<unsigned short>(controller->port()), "mirel",
                                      "mirel", 0);
    ASSERT_NE(0ul, h);
    forget_at_the_move();
    controller->script("UserLogin", emu::Script::error(4001, "no").limit(1));
    EXPECT_EQ(4001, upload_file_dwhand(reinterpret_cast<void*>(h), "127.0.0.2",
                                       static_cast<unsigned short>(controller->port()), local_.c_str(), "7",
                                       nullptr));
    EXPECT_EQ(0, net_logout(h));
    EXPECT_TRUE(controller->sessions().empty());
}

// A controller whose session ids repeat gives the re-login the id of the
// session it replaces (here after a restart during the placement): that id
// is the new session, and it stays open.
TEST_F(Relogin, ASessionIdGivenAgainStaysOpen) {
    QZPostFunc s;
    login(s);
    const std::string sid = s.sessionId;
    controller->set_uploads_enabled(true);
    controller->script("UserLogin", emu::Script::form("same-id"));
    auto gate = std::make_shared<emu::Gate>();
    controller->script("MoveFile", emu::Script::held(gate).limit(1));
    controller->clear_log();
    auto placed = std::async(std::launch::async,
                             [&] { return s.UploadFile(local_, remote_, md5_, nullptr, nullptr); });
    const bool arrived = sltest::arrivals(*gate, 1, *controller).reached;
    controller->restart();
    gate->open();
    const int r = placed.get();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(0, r);
    EXPECT_TRUE(controller->has_file(remote_));
    ASSERT_EQ(1u, controller->count("UserLogin"));
    EXPECT_EQ(sid, s.sessionId);
    EXPECT_TRUE(controller->session_alive(sid));
    // Nothing ends that session once the login has given it again.
    bool given = false;
    for (const auto& request : controller->requests()) {
        given = given || request.function == "UserLogin";
        EXPECT_FALSE(given && request.function == "UserLogout") << "seq " << request.seq;
    }
    FieldMap out;
    EXPECT_EQ(0, s.GetProperty({{"width", ""}}, out));
    EXPECT_EQ(0, s.EndSession());
    EXPECT_TRUE(controller->sessions().empty());
}

TEST(BuiltInAccount, DefaultsToMirelAndFollowsTheEnvironment) {
    unsetenv("SCREENLINK_ACCOUNT");
    EXPECT_EQ("mirel", sl::default_builtin_account());
    setenv("SCREENLINK_ACCOUNT", "", 1);
    EXPECT_EQ("mirel", sl::default_builtin_account());
    setenv("SCREENLINK_ACCOUNT", "acme", 1);
    EXPECT_EQ("acme", sl::default_builtin_account());
    unsetenv("SCREENLINK_ACCOUNT");
}

}  // namespace
