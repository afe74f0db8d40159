// Self-tests of the controller emulator, driven by httplib's own client and
// raw sockets (never by the library, which the emulator exists to check).
#include "emulator/emulator.h"
#include "support/netns.h"
#include "support/spawn.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>

namespace {

using emu::Json;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// Builds a request body: protocol name and version, the function name, a fixed trace code, and
// "input" only when input is non-null. A null input leaves the member out entirely, which is how
// the log test gets has_input false. The dump gets a trailing newline, and the log test expects to
// see it kept in the recorded body.
std::string envelope(const std::string& function, const Json* input) {
    Json j;
    j["protocol"]["name"] = "QZ-COM2";
    j["protocol"]["version"] = "1.0";
    j["protocol"]["remotefunction"]["name"] = function;
    j["protocol"]["remotefunction"]["tracecode"] = "100001";
    if (input) j["protocol"]["remotefunction"]["input"] = *input;
    return j.dump() + "\n";
}

// One HTTP exchange as the client saw it. When no response arrived (refused, reset or closed
// connection), transport_ok stays false, status stays 0 and body stays empty.
struct Answer {
    bool transport_ok = false;
    int status = 0;
    std::string body;
    Json json;  // null when the body is not JSON
    // A copy, so that looking up a missing member is safe (gives null).
    Json rf() const {
        // Yields an empty object when the reply is not a JSON object or lacks "remotefunction".
        // That way, lookups on HTML, empty or truncated replies give null instead of throwing.
        if (json.is_object() && json.contains("remotefunction")) return json.at("remotefunction");
        return Json::object();
    }
    // A reply counts as good only when it has "output" and has no "error". A reply carrying both
    // is not ok.
    bool ok() const { return rf().contains("output") && !rf().contains("error"); }
    // Returns 0 when "error.code" is absent or not an integer. So good replies, non-JSON bodies
    // and failed transports all read as 0.
    int error_code() const {
        Json r = rf();
        return r["error"]["code"].is_number_integer() ? r["error"]["code"].get<int>() : 0;
    }
};

// Each test gets its own Controller, started before the test body and stopped after it. Tests that
// stop or restart it themselves still go through TearDown's stop afterwards.
class EmulatorTest : public ::testing::Test {
protected:
    emu::Controller ctl;
    void SetUp() override { ctl.start(); }
    void TearDown() override { ctl.stop(); }

    // A fresh httplib client per request, with 10-second connect and read timeouts matching
    // kDeadline. A scripted hang or delay then ends the request instead of blocking the test
    // forever.
    httplib::Client client() {
        httplib::Client c(ctl.address(), ctl.port());
        c.set_read_timeout(10, 0);
        c.set_connection_timeout(10, 0);
        return c;
    }

    // Posts one body and records what came back. A body that does not parse as JSON leaves json
    // null instead of failing, so tests can assert on empty, HTML or cut-off replies.
    Answer post_raw(const std::string& path, const std::string& body) {
        auto c = client();
        Answer a;
        // The log test later reads this content type back from the recorded request headers.
        auto res = c.Post(path.c_str(), body, "application/json;charset=UTF-8");
        if (!res) return a;
        a.transport_ok = true;
        a.status = res->status;
        a.body = res->body;
        try {
            a.json = Json::parse(a.body);
        } catch (const std::exception&) {
        }
        return a;
    }

    // The session travels in the path: sid "ab" posts to "/;stok=ab/". An empty sid posts to "/",
    // which is a sessionless call.
    Answer call(const std::string& function, const Json& input, const std::string& sid = "") {
        return post_raw(sid.empty() ? "/" : "/;stok=" + sid + "/", envelope(function, &input));
    }
    // Same as above but with no "input" member in the envelope at all.
    Answer call(const std::string& function, const std::string& sid = "") {
        return post_raw(sid.empty() ? "/" : "/;stok=" + sid + "/", envelope(function, nullptr));
    }

    // Asks for a fresh challenge. Each request issues a new one (the login test checks two in a
    // row differ), so the result should be used at once and only once.
    std::string code() {
        Answer a = call("GetVerificationCode");
        EXPECT_TRUE(a.json.is_object()) << a.body;
        // get<std::string>() throws when the member is missing. The expectation above records the
        // body first, so the failure shows what came back.
        return a.rf()["verificationcode"].get<std::string>();
    }

    // The hashed login form: the password field is sha1_hex(code + sha1_hex(password)), in
    // lower-case hex. The same code is also sent as "verificationcode".
    Answer login_hashed(const std::string& user, const std::string& password) {
        std::string c = code();
        return call("UserLogin", Json{{"password", emu::sha1_hex(c + emu::sha1_hex(password))},
                                      {"username", user},
                                      {"verificationcode", c}});
    }

    // On a refused login this records a failed expectation and returns "". Tests that cannot go on
    // without a session then assert the id is non-empty.
    std::string login() {
        Answer a = login_hashed("mirel", "mirel");
        EXPECT_TRUE(a.ok()) << a.body;
        return a.ok() ? a.rf()["output"]["sessionid"].get<std::string>() : std::string();
    }
};

// Known SHA-1 digests and Base64 encodings of short inputs, then malformed Base64 that decoding
// must refuse.
TEST(EmulatorCrypto, Sha1AndBase64KnownValues) {
    EXPECT_EQ(emu::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(emu::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // 56 bytes: the padding spills into a second block.
    EXPECT_EQ(emu::sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // Sixty-four bytes fill one whole block exactly, so the padding needs a block of its own.
    EXPECT_EQ(emu::sha1_hex(std::string(64, 'a')), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
    // Each pair must round-trip both ways. Input lengths 1, 2 and 3 give two "=", one "=" and no
    // padding; length 6 gives two full groups.
    const char* b64[][2] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (auto& c : b64) {
        EXPECT_EQ(emu::base64_encode(c[0]), c[1]);
        std::string back;
        ASSERT_TRUE(emu::base64_decode(c[1], back));
        EXPECT_EQ(back, c[0]);
    }
    std::string junk;
    // Refused inputs: a length that is not a multiple of four, padding before the end, and a
    // character outside the Base64 alphabet. The contents of junk after a refusal are not checked.
    EXPECT_FALSE(emu::base64_decode("Zg=", junk));
    EXPECT_FALSE(emu::base64_decode("Z=g=", junk));
    EXPECT_FALSE(emu::base64_decode("Zm9*", junk));
}

TEST(EmulatorStart, StopRightAfterStartReturns) {
    // Twenty back-to-back start/stop pairs with no request in between. Each stop must return, even
    // when it comes before the server thread has served anything, and must leave running() false.
    for (int i = 0; i < 20; ++i) {
        emu::Controller c;
        c.start();
        c.stop();
        EXPECT_FALSE(c.running());
    }
}

// Only literal loopback addresses pass, in both IPv4 and IPv6 form; the wildcard address and host
// names such as "localhost" do not. Starting with a refused address throws runtime_error and
// leaves the controller stopped.
TEST(EmulatorStart, RefusesNonLoopbackAddresses) {
    EXPECT_TRUE(emu::is_loopback_address("127.0.0.2"));
    EXPECT_TRUE(emu::is_loopback_address("::1"));
    EXPECT_FALSE(emu::is_loopback_address("0.0.0.0"));
    EXPECT_FALSE(emu::is_loopback_address("10.0.0.1"));
    EXPECT_FALSE(emu::is_loopback_address("localhost"));
    emu::Config cfg;
    cfg.address = "0.0.0.0";
    emu::Controller c(cfg);
    EXPECT_THROW(c.start(), std::runtime_error);
    EXPECT_FALSE(c.running());
}

TEST_F(EmulatorTest, HashedAndPlainLoginOpenSessionsAndLogoutEndsThem) {
    EXPECT_EQ(ctl.base_url(), "http://127.0.0.2:" + std::to_string(ctl.port()) + "/");

    // Each request of the code gives a fresh challenge.
    std::string c1 = code(), c2 = code();
    EXPECT_NE(c1, c2);
    // last_verification_code() reports the most recently issued challenge, not the first one.
    EXPECT_EQ(ctl.last_verification_code(), c2);

    std::string sid = login();
    ASSERT_FALSE(sid.empty());
    EXPECT_TRUE(ctl.session_alive(sid));
    // Only known properties are answered, in the order asked. Asking width, nosuchproperty, height
    // gives width then height, with the unknown name dropped.
    Answer p = call("GetProperty", Json{{"width", ""}, {"nosuchproperty", ""}, {"height", ""}}, sid);
    ASSERT_TRUE(p.ok()) << p.body;
    EXPECT_EQ(p.rf()["output"].dump(), R"({"width":"1920","height":"1080"})");

    // Plain form: code followed by the password.
    std::string c = code();
    // The plain login form: the code text followed by the plain password, with no hashing. A
    // second session then exists beside the first.
    Answer plain = call("UserLogin", Json{{"password", c + "mirel"}, {"username", "mirel"}, {"verificationcode", c}});
    ASSERT_TRUE(plain.ok()) << plain.body;
    EXPECT_EQ(ctl.sessions().size(), 2u);

    // Logout ends only the session it was sent under. Later calls on that id get the session error
    // code.
    Answer out = call("UserLogout", sid);
    EXPECT_TRUE(out.ok()) << out.body;
    EXPECT_FALSE(ctl.session_alive(sid));
    Answer after = call("GetProperty", Json{{"width", ""}}, sid);
    EXPECT_EQ(after.error_code(), ctl.config().session_error_code) << after.body;
}

// Each case builds its input from a freshly issued code. Any refusal therefore comes from the
// input itself, not from a reused challenge.
TEST_F(EmulatorTest, LoginRefusals) {
    struct Case {
        const char* what;
        std::function<Json(const std::string& code)> input;
    };
    const Case cases[] = {
        {"wrong password", [](const std::string& c) {
             return Json{{"password", emu::sha1_hex(c + emu::sha1_hex("nope"))}, {"username", "mirel"}, {"verificationcode", c}};
         }},
        {"wrong user", [](const std::string& c) {
             return Json{{"password", emu::sha1_hex(c + emu::sha1_hex("mirel"))}, {"username", "root"}, {"verificationcode", c}};
         }},
        {"upper-case hex", [](const std::string& c) {
             std::string h = emu::sha1_hex(c + emu::sha1_hex("mirel"));
             for (auto& ch : h) ch = static_cast<char>(toupper(ch));
             return Json{{"password", h}, {"username", "mirel"}, {"verificationcode", c}};
         }},
        {"code never issued", [](const std::string&) {
             // The code "zz" was never issued by the emulator, so even a correctly hashed password
             // built on it is refused.
             return Json{{"password", emu::sha1_hex("zz" + emu::sha1_hex("mirel"))}, {"username", "mirel"}, {"verificationcode", "zz"}};
         }},
        {"no code", [](const std::string& c) {
             // With no "verificationcode" member, a password built on a real code is still
             // refused.
             return Json{{"password", emu::sha1_hex(c + emu::sha1_hex("mirel"))}, {"username", "mirel"}};
         }},
    };
    for (const auto& k : cases) {
        Answer a = call("UserLogin", k.input(code()));
        EXPECT_EQ(a.error_code(), ctl.config().login_error_code) << k.what << ": " << a.body;
    }
    // A challenge serves one attempt: replaying a good answer fails.
    std::string c = code();
    Json good{{"password", emu::sha1_hex(c + emu::sha1_hex("mirel"))}, {"username", "mirel"}, {"verificationcode", c}};
    EXPECT_TRUE(call("UserLogin", good).ok());
    EXPECT_EQ(call("UserLogin", good).error_code(), ctl.config().login_error_code);
    // Only the first use of the good answer opened a session; the replay added none.
    EXPECT_EQ(ctl.sessions().size(), 1u);
}

TEST_F(EmulatorTest, RefusesUnknownSessionsAndSessionlessCalls) {
    // An unknown session id still gets HTTP 200. The refusal is carried in the body, with the
    // function name echoed and no "output".
    Answer unknown = call("GetProperty", Json{{"width", ""}}, "0123456789abcdef");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.error_code(), ctl.config().session_error_code) << unknown.body;
    EXPECT_EQ(unknown.rf()["name"], "GetProperty");
    EXPECT_FALSE(unknown.rf().contains("output"));

    // Session-bound functions sent to the base path get the session error, logout included.
    EXPECT_EQ(call("GetProperty", Json{{"width", ""}}).error_code(), ctl.config().session_error_code);
    EXPECT_EQ(call("UserLogout").error_code(), ctl.config().session_error_code);

    std::string sid = login();
    // Ending a session from the test side works like a logout: the next call on it is refused.
    ctl.end_session(sid);
    EXPECT_EQ(call("Heartbeat", sid).error_code(), ctl.config().session_error_code);

    sid = login();
    // With a valid session, an unknown function name gets its own code, and a body that is not
    // JSON gets the bad-request code.
    EXPECT_EQ(call("NoSuchFunction", sid).error_code(), ctl.config().unknown_function_code);
    Answer junk = post_raw("/;stok=" + sid + "/", "this is not json");
    EXPECT_EQ(junk.error_code(), ctl.config().bad_request_code) << junk.body;
}

TEST_F(EmulatorTest, PasswordChangeInBothFormsAndReset) {
    std::string sid = login();
    // Hashed form: sha1hex of the new password, and the Base64 of that text.
    std::string h = emu::sha1_hex("s3cret");
    // The hashed change form: password1 is the SHA-1 hex of the new password and password2 is the
    // Base64 of that hex text. password_is takes the plain password, so the stored digest must
    // match sha1_hex("s3cret").
    Answer hashed = call("ChangePassword",
                         Json{{"password1", h}, {"password2", emu::base64_encode(h)}, {"username", "mirel"}}, sid);
    ASSERT_TRUE(hashed.ok()) << hashed.body;
    EXPECT_TRUE(ctl.password_is("s3cret"));
    // After the change, the old password is refused and the new one accepted.
    EXPECT_EQ(login_hashed("mirel", "mirel").error_code(), ctl.config().login_error_code);
    EXPECT_TRUE(login_hashed("mirel", "s3cret").ok());
    // The plain login is checked against the stored digest too.
    std::string c = code();
    EXPECT_TRUE(call("UserLogin", Json{{"password", c + "s3cret"}, {"username", "mirel"}, {"verificationcode", c}}).ok());

    // Plain form.
    Answer plain = call("ChangePassword",
                        Json{{"password1", "other"}, {"password2", emu::base64_encode("other")}, {"username", "mirel"}}, sid);
    ASSERT_TRUE(plain.ok()) << plain.body;
    EXPECT_TRUE(ctl.password_is("other"));

    // Refusals leave the password alone.
    EXPECT_EQ(call("ChangePassword", Json{{"password1", "a"}, {"password2", emu::base64_encode("b")}, {"username", "mirel"}}, sid)
                  .error_code(),
              ctl.config().password_error_code);
    EXPECT_EQ(call("ChangePassword", Json{{"password1", "a"}, {"password2", emu::base64_encode("a")}, {"username", "x"}}, sid)
                  .error_code(),
              ctl.config().password_error_code);
    EXPECT_TRUE(ctl.password_is("other"));

    // Reset works only for a known user, and it brings back the password that login() uses.
    EXPECT_EQ(call("ResetPassword", Json{{"username", "nobody"}}, sid).error_code(), ctl.config().password_error_code);
    EXPECT_TRUE(call("ResetPassword", Json{{"username", "mirel"}}, sid).ok());
    EXPECT_TRUE(ctl.password_is("mirel"));
}

TEST_F(EmulatorTest, ScriptedFaults) {
    // Each case installs a one-shot script on Heartbeat. It then checks the transport result, the
    // HTTP status, the case's own check and the logged record, and confirms the following call is
    // normal again.
    std::string sid = login();
    struct Case {
        const char* what;
        emu::Script script;
        bool transport_ok;
        int status;
        std::function<void(const Answer&)> check;
    };
    const Case cases[] = {
        {"error", emu::Script::error(17, "busy"), true, 200,
         [](const Answer& a) {
             EXPECT_EQ(a.error_code(), 17);
             EXPECT_EQ(a.rf()["error"]["mesg"], "busy");
             EXPECT_EQ(a.rf()["name"], "Heartbeat");
         }},
        {"async refusal", emu::Script::async_refusal(7), true, 200,
         [](const Answer& a) {
             EXPECT_EQ(a.error_code(), 7);
             EXPECT_NE(a.rf()["error"]["mesg"].get<std::string>().find(emu::kAsyncRefusalText), std::string::npos);
         }},
        {"empty body", emu::Script::empty(), true, 200, [](const Answer& a) { EXPECT_EQ(a.body, ""); }},
        {"html page", emu::Script::html(500), true, 500,
         [](const Answer& a) {
             EXPECT_TRUE(a.json.is_null());
             EXPECT_NE(a.body.find("<html>"), std::string::npos);
         }},
        {"raw", emu::Script::raw("{\"remotefunction\":", 200), true, 200,
         [](const Answer& a) { EXPECT_EQ(a.body, "{\"remotefunction\":"); }},
        {"http status, normal body", emu::Script::http_status(404), true, 404, [](const Answer& a) { EXPECT_TRUE(a.ok()); }},
        {"delayed", emu::Script::delayed(20ms), true, 200, [](const Answer& a) { EXPECT_TRUE(a.ok()); }},
        {"closed connection", emu::Script::close(), false, 0, [](const Answer&) {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The script is copied from the const table before limit(1) is applied, so the table entry
        // is left as it was.
        ctl.script("Heartbeat", emu::Script(k.script).limit(1));
        Answer a = call("Heartbeat", sid);
        EXPECT_EQ(a.transport_ok, k.transport_ok);
        if (a.transport_ok) {
            EXPECT_EQ(a.status, k.status);
        }
        k.check(a);
        auto logged = ctl.last("Heartbeat");
        EXPECT_TRUE(logged.answered);
        // For the closed connection the expected status is 0. The log must still mark that request
        // as answered, with status 0.
        EXPECT_EQ(logged.status, k.status);
        // limit(1): the next request is answered normally again.
        EXPECT_TRUE(call("Heartbeat", sid).ok());
    }
    // An unlimited script holds until cleared; a script set after the clear takes over.
    ctl.script("Heartbeat", emu::Script::error(612, "refused"));
    // Two calls in a row both get the error, showing the unlimited script was not used up by the
    // first.
    EXPECT_EQ(call("Heartbeat", sid).error_code(), 612);
    EXPECT_EQ(call("Heartbeat", sid).error_code(), 612);
    ctl.clear_scripts();
    ctl.script("Heartbeat", emu::Script::empty());
    EXPECT_EQ(call("Heartbeat", sid).body, "");
    ctl.clear_scripts();
    // Scripts queue up per function and a path script covers every path below it.
    ctl.script("Heartbeat", emu::Script::error(1, "first").limit(1));
    ctl.script("Heartbeat", emu::Script::error(2, "second").limit(1));
    EXPECT_EQ(call("Heartbeat", sid).error_code(), 1);
    EXPECT_EQ(call("Heartbeat", sid).error_code(), 2);
    // A script on path "/" covers the session paths too, since "/;stok=<sid>/" starts with "/".
    // Every function sent there gets the empty body until the scripts are cleared.
    ctl.script_path("/", emu::Script::empty());
    EXPECT_EQ(call("SyncData", sid).body, "");
    EXPECT_EQ(call("RestartApp", sid).body, "");
    ctl.clear_scripts();
    EXPECT_TRUE(call("SyncData", sid).ok());
    // An error script stops the handler: a refused logout keeps the session.
    ctl.script("UserLogout", emu::Script::error(9, "no").limit(1));
    // The refused logout must not have ended the session.
    EXPECT_EQ(call("UserLogout", sid).error_code(), 9);
    EXPECT_TRUE(ctl.session_alive(sid));
}

TEST_F(EmulatorTest, GateHoldsTheReplyUntilOpened) {
    std::string sid = login();
    // A held script parks the handler at the gate. The call therefore runs on another thread,
    // because it blocks until the gate opens.
    auto gate = std::make_shared<emu::Gate>();
    ctl.script("StopPlay", emu::Script::held(gate).limit(1));
    // The lambda captures sid and the fixture by reference. pending.get() below runs before either
    // goes out of scope.
    auto pending = std::async(std::launch::async, [&] {
        return call("StopPlay", Json{{"save", "no"}, {"type", "program"}}, sid);
    });
    // Returns true once one request is waiting at the gate, so the checks below see the held state
    // rather than a request still in flight.
    ASSERT_TRUE(gate->wait_arrived(1, kDeadline));
    // Logged at once, not answered while held.
    ASSERT_TRUE(ctl.wait_for_function("StopPlay", 1, kDeadline));
    EXPECT_FALSE(ctl.last("StopPlay").answered);
    // A zero wait polls the future without blocking: the reply must not have come back while the
    // gate is shut.
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
    gate->open();
    Answer a = pending.get();
    EXPECT_TRUE(a.ok()) << a.body;
    EXPECT_TRUE(ctl.last("StopPlay").answered);
}

TEST_F(EmulatorTest, StopReleasesHeldRequests) {
    // Two kinds of stuck handler at once: one held at an unlimited gate and one delayed by an
    // hour. stop() has to free both for the test to finish.
    std::string sid = login();
    auto gate = std::make_shared<emu::Gate>();
    ctl.script("Heartbeat", emu::Script::held(gate));
    ctl.script("SyncData", emu::Script::delayed(std::chrono::hours(1)));
    auto held = std::async(std::launch::async, [&] { return call("Heartbeat", sid); });
    auto slow = std::async(std::launch::async, [&] { return call("SyncData", sid); });
    ASSERT_TRUE(gate->wait_arrived(1, kDeadline));
    ASSERT_TRUE(ctl.wait_for_function("SyncData", 1, kDeadline));
    ctl.stop();  // must return: opens the gate, cuts the delay short
    EXPECT_TRUE(gate->is_open());
    // Only the return of get() is checked. The Answer may be a reply or a transport failure, and
    // either is accepted.
    held.get();
    slow.get();
    EXPECT_FALSE(ctl.running());
}

TEST_F(EmulatorTest, RequestLogKeepsOrderRawBodiesAndMemberOrder) {
    std::string sid = login();
    // Clearing after login leaves exactly the three posts below in the log.
    ctl.clear_log();
    // Member order deliberately not sorted: the log must keep it.
    const std::string body1 =
        R"({"protocol":{"name":"QZ-COM2","version":"1.0","remotefunction":{"name":"SetProperty","tracecode":"123456","input":{"zeta":"1","alpha":"2","path":"\/programs\/a.xml"}}}})"
        "\n";
    const std::string body2 = envelope("Heartbeat", nullptr);
    const Json input3{{"storagemedia", "emmc"}};
    const std::string body3 = envelope("QueryDisk", &input3);
    EXPECT_TRUE(post_raw("/;stok=" + sid + "/", body1).ok());
    EXPECT_TRUE(post_raw("/;stok=" + sid + "/", body2).ok());
    EXPECT_TRUE(post_raw("/", body3).error_code() != 0);  // no session on the base URL

    // requests() gives the log in arrival order, and seq grows along it.
    auto log = ctl.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_LT(log[0].seq, log[1].seq);
    EXPECT_LT(log[1].seq, log[2].seq);
    // The stored body is the exact bytes sent, including the "\/" escape and the trailing newline.
    // The parsed input further down shows the escape decoded to "/" and keeps zeta before alpha.
    EXPECT_EQ(log[0].body, body1);
    EXPECT_EQ(log[1].body, body2);
    EXPECT_EQ(log[2].body, body3);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/;stok=" + sid + "/");
    EXPECT_EQ(log[0].session, sid);
    EXPECT_EQ(log[2].session, "");
    EXPECT_EQ(log[0].function, "SetProperty");
    EXPECT_EQ(log[0].input.dump(), R"({"zeta":"1","alpha":"2","path":"/programs/a.xml"})");
    // The Heartbeat envelope was built with no input, so the record says there was none.
    EXPECT_FALSE(log[1].has_input);
    // The header lookup uses a lower-case name and finds the Content-Type that post_raw sent.
    EXPECT_EQ(log[0].header("content-type"), "application/json;charset=UTF-8");
    EXPECT_EQ(log[0].json["protocol"]["remotefunction"]["tracecode"], "123456");
    EXPECT_EQ(log[2].function, "QueryDisk");
    EXPECT_TRUE(log[2].answered);
    // A refused call is logged too, with the reply text it got.
    EXPECT_NE(log[2].reply.find("\"error\""), std::string::npos);
    // SetProperty writes its members into the property table, with the path unescaped.
    EXPECT_EQ(ctl.property("path"), "/programs/a.xml");
    EXPECT_EQ(ctl.count("SetProperty"), 1u);
    // Asking for the last call of a function never called throws rather than returning an empty
    // record.
    EXPECT_THROW(ctl.last("NeverCalled"), std::out_of_range);
}

TEST_F(EmulatorTest, ConcurrentRequestsAreAllLoggedOnce) {
    std::string sid = login();
    ctl.clear_log();
    // Six threads each send ten calls, so 60 in all. Each volume is t*100+i, from 0 to 509, and no
    // two are equal. Sixty distinct values in sixty records therefore proves none was lost or
    // logged twice.
    constexpr int kThreads = 6, kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                call("SetVolume", Json{{"volume", std::to_string(t * 100 + i)}}, sid);
        });
    for (auto& th : threads) th.join();
    auto log = ctl.requests();
    ASSERT_EQ(log.size(), std::size_t(kThreads * kEach));
    std::set<std::string> seen;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (i) {
            // Consecutive seq values show one shared counter with no gaps under concurrency.
            EXPECT_EQ(log[i].seq, log[i - 1].seq + 1);
        }
        seen.insert(log[i].input["volume"].get<std::string>());
        EXPECT_TRUE(log[i].answered);
    }
    EXPECT_EQ(seen.size(), std::size_t(kThreads * kEach));
}

// Every remote function of the system, settings, playback and storage
// catalogue answers a good reply inside a session; outputs can be replaced.
TEST_F(EmulatorTest, CatalogueAnswersEveryFunction) {
    std::string sid = login();
    const char* names[] = {
        "ReBoot", "RestartApp", "SystemClockCorrect", "LockScreen", "SystemBrightness", "AutoBrightness",
        "CustomBrightness", "SetVolume", "ScreenOnOff", "CustomScreenOnOff", "CancelCustomTurnOnOffScreen",
        "SetLogo", "SetScreenSize", "SetFoldScreen", "SetLedFlag", "SetOutputType", "SwitchPlayerMode",
        "SetBarcode", "SetControllerName", "SetTimezoneServer", "setLanguage", "setserial", "SetProperty",
        "SetProxy", "SetNetworkOption", "RestartNetwork", "SwitchServerMode", "SetCSMode", "Heartbeat",
        "SyncData", "GetProperty", "GetState", "checkPlayer", "Xsercmd", "ScreenCapture", "diagnosis",
        "databaseQuery", "clearAllProgram", "StopPlay", "Play", "insertList", "stopInsertList", "LockProgram",
        "clearUselessMaterial", "QueryDiskList", "SetStorageMedia", "QueryDisk", "UpdateFirmware",
        "EnableUploadDownload", "FindTempFile", "FindFile"};
    // Counts the names, so an edit to the list that drops or adds one is caught here.
    EXPECT_EQ(sizeof names / sizeof names[0], 51u);
    // A stored playlist with its pieces lets insertList accept "lists/x.xml" in the loop below.
    ASSERT_TRUE(ctl.put_playlist("lists/x.xml"));
    // The functions that refuse an empty input get a good one.
    const std::map<std::string, Json> inputs{
        {"insertList", Json{{"count", "1"}, {"duration", "10"}, {"playlist", "lists/x.xml"}}},
        {"QueryDisk", Json{{"storagemedia", "emmc"}}},
        {"EnableUploadDownload", Json{{"flag", "0"}, {"type", "upload"}}}};
    for (const char* n : names) {
        // Functions not in the map get an empty object as input.
        Answer a = call(n, inputs.count(n) ? inputs.at(n) : Json::object(), sid);
        EXPECT_TRUE(a.ok()) << n << ": " << a.body;
        EXPECT_EQ(a.rf()["name"], n);
    }
    // Sent with no input member at all, RestartNetwork still answers its fixed wait times.
    EXPECT_EQ(call("RestartNetwork", sid).rf()["output"].dump(), R"({"minwaittime":"5","maxwaittime":"30"})");
    Answer state = call("GetState", Json::object(), sid);
    EXPECT_TRUE(state.rf()["output"]["gps"].contains("longitude"));
    EXPECT_TRUE(state.rf()["output"].contains("rtctime"));
    EXPECT_EQ(call("QueryDiskList", sid).rf()["output"]["items"].size(), 2u);

    // Settings show in the property table and player state.
    call("SetVolume", Json{{"volume", "33"}}, sid);
    EXPECT_EQ(ctl.property("volume"), "33");
    // checkPlayer reports the playlist exactly as Play named it, leading "/" included.
    call("Play", Json{{"playlist", "/lists/x.xml"}, {"save", "yes"}, {"type", "program"}}, sid);
    EXPECT_EQ(call("checkPlayer", sid).rf()["output"]["programlist"], "/lists/x.xml");

    // A test-set output replaces the default.
    ctl.set_output("QueryDisk", Json{{"totalsize", "100"}, {"freesize", "1"}});
    EXPECT_EQ(call("QueryDisk", Json{{"storagemedia", "emmc"}}, sid).rf()["output"].dump(),
              R"({"totalsize":"100","freesize":"1"})");
    ctl.clear_outputs();
    EXPECT_EQ(call("QueryDisk", Json{{"storagemedia", "emmc"}}, sid).rf()["output"]["totalsize"], "8589934592");
}

// A list plays only when it is stored with its programs and media, as a
// controller plays it; the form "any-list" lets a test play any name.
TEST_F(EmulatorTest, PlayAndInsertListRefuseAListThatIsNotWhollyStored) {
    std::string sid = login();
    const int refused = ctl.config().play_error_code;
    // Returns the error code of a Play call, where 0 means it was accepted.
    auto play = [&](const std::string& list) {
        return call("Play", Json{{"playlist", list}, {"save", "no"}, {"type", "program"}}, sid).error_code();
    };
    auto insert = [&](const Json& input) { return call("insertList", input, sid).error_code(); };
    const Json good{{"count", "2"}, {"duration", "30"}, {"playlist", "lists/a.xml"}};

    // Before the list is stored, both Play and insertList are refused, and the player state shows
    // no list.
    EXPECT_EQ(refused, play("lists/a.xml"));
    EXPECT_EQ(refused, insert(good));
    EXPECT_EQ("", ctl.state("programlist"));
    ASSERT_TRUE(ctl.put_playlist("lists/a.xml"));
    EXPECT_EQ(0, play("lists/a.xml"));
    EXPECT_EQ(0, play("/lists/a.xml"));  // named with or without the leading "/"
    EXPECT_EQ(0, insert(good));
    // An empty name plays nothing (a clean-up sends it); bulletins are not lists.
    EXPECT_EQ(0, play(""));
    EXPECT_EQ(0, call("Play", Json{{"playlist", "lists/none.xml"}, {"type", "bulletin"}}, sid).error_code());

    // Each missing piece, in turn, makes the list unplayable.
    std::vector<std::string> pieces;
    // After put_playlist, the stored files are the list plus exactly two more, which are its
    // pieces.
    for (const auto& f : ctl.file_names())
        if (f != "lists/a.xml") pieces.push_back(f);
    ASSERT_EQ(2u, pieces.size());  // its program and its medium
    for (const auto& piece : pieces) {
        SCOPED_TRACE(piece);
        std::string content;
        // The piece's content is saved before deletion and put back at the end of each pass. The
        // next pass then starts from a wholly stored list.
        ASSERT_TRUE(ctl.read_file(piece, content));
        ctl.delete_file(piece);
        Answer a = call("Play", Json{{"playlist", "lists/a.xml"}, {"type", "program"}}, sid);
        EXPECT_EQ(refused, a.error_code());
        // The refusal message names the missing file.
        EXPECT_NE(std::string::npos, a.rf()["error"]["mesg"].get<std::string>().find(piece)) << a.body;
        EXPECT_EQ(refused, insert(good));
        ASSERT_TRUE(ctl.put_file(piece, content));
    }
    EXPECT_EQ(0, play("lists/a.xml"));

    // "insertList" needs its count and duration as decimal texts.
    for (const char* key : {"count", "duration"}) {
        Json missing = good, empty = good, words = good;
        missing.erase(key);
        empty[key] = "";
        words[key] = "two";
        for (const Json& in : {missing, empty, words}) EXPECT_EQ(ctl.config().bad_request_code, insert(in)) << in.dump();
    }

    // The forms waive the checks.
    ctl.script("Play", emu::Script::form("any-list").limit(1));
    // The form is limited to one request: the first Play of an unstored list passes, and the
    // second is refused again.
    EXPECT_EQ(0, play("lists/none.xml"));
    EXPECT_EQ(refused, play("lists/none.xml"));
    // with() adds a second form to the same script. The input then needs neither a stored list nor
    // count and duration.
    ctl.script("insertList", emu::Script::form("any-list").with("any-count").limit(1));
    EXPECT_EQ(0, insert(Json{{"playlist", "lists/none.xml"}}));
}

// One record per asked name by default, with size "0" for an absent file;
// the forms a controller may also answer are scripted per request.
TEST_F(EmulatorTest, FindFileAnswersEveryNameAndItsOtherForms) {
    std::string sid = login();
    // The file is stored under a leading "/", yet the names asked without it still match it.
    ctl.set_file("/share/a.png", 123);
    const Json ask{{"items", Json::array({Json{{"filename", "share/a.png"}}, Json{{"filename", "share/b.png"}}})}};
    struct Row {
        std::vector<std::string> forms;
        const char* items;
    } rows[] = {
        {{}, R"([{"filename":"share/a.png","size":"123"},{"filename":"share/b.png","size":"0"}])"},
        {{"absent-left-out"}, R"([{"filename":"share/a.png","size":"123"}])"},
        {{"leading-slash"}, R"([{"filename":"/share/a.png","size":"123"},{"filename":"/share/b.png","size":"0"}])"},
        {{"no-size"}, R"([{"filename":"share/a.png"},{"filename":"share/b.png"}])"},
        {{"leading-slash", "absent-left-out"}, R"([{"filename":"/share/a.png","size":"123"}])"},
    };
    for (const Row& row : rows) {
        // The row without forms runs unscripted and shows the default answer. Each scripted row is
        // limited to one request, so it affects only its own call.
        if (!row.forms.empty()) {
            emu::Script script = emu::Script::form(row.forms[0]).limit(1);
            // Each further form is added to the same script. The last row combines a leading slash
            // with absent files left out.
            for (std::size_t i = 1; i < row.forms.size(); ++i) script.with(row.forms[i]);
            ctl.script("FindFile", script);
        }
        EXPECT_EQ(row.items, call("FindFile", ask, sid).rf()["output"]["items"].dump()) << row.items;
    }
}

// A restart forgets every session and challenge; a cap on sessions shows a
// session that was never closed as a refused login.
TEST_F(EmulatorTest, ForgottenSessionsAndTheSessionCap) {
    std::string sid = login();
    // The challenge is taken before the forget, to show that pending challenges are dropped along
    // with the sessions.
    std::string pending = code();
    ctl.forget_sessions();
    EXPECT_EQ(ctl.config().session_error_code, call("checkPlayer", sid).error_code());
    EXPECT_EQ(ctl.config().login_error_code,
              call("UserLogin", Json{{"password", emu::sha1_hex(pending + emu::sha1_hex("mirel"))},
                                     {"username", "mirel"},
                                     {"verificationcode", pending}})
                  .error_code());

    // With a cap of 2, a third good login is refused with the session-limit code and opens no
    // session.
    ctl.set_session_cap(2);
    std::string first = login(), second = login();
    ASSERT_FALSE(second.empty());
    Answer third = login_hashed("mirel", "mirel");
    EXPECT_EQ(ctl.config().session_limit_code, third.error_code()) << third.body;
    EXPECT_EQ(2u, ctl.sessions().size());
    // A wrong password at the cap is still a wrong password.
    EXPECT_EQ(ctl.config().login_error_code, login_hashed("mirel", "nope").error_code());
    // A logout frees a slot, so the next login fits under the cap again.
    EXPECT_TRUE(call("UserLogout", first).ok());
    EXPECT_TRUE(login_hashed("mirel", "mirel").ok());
    // A cap of 0 lifts the limit. The count is 3: the second session, the one opened after the
    // logout, and this one.
    ctl.set_session_cap(0);
    EXPECT_TRUE(login_hashed("mirel", "mirel").ok());
    EXPECT_EQ(3u, ctl.sessions().size());
}

// Only the system's own envelope is served.
TEST_F(EmulatorTest, TheEnvelopeIsChecked) {
    std::string sid = login();
    // Rebuilds a valid checkPlayer envelope and changes one member. A null value erases a member
    // of "protocol", "tracecode" sets the nested trace code, and any other name is set under
    // "protocol".
    auto with = [&](const char* path, const Json& value) {
        Json j = Json::parse(envelope("checkPlayer", nullptr));
        if (value.is_null()) j["protocol"].erase(path);  // top-level members only
        else if (std::string(path) == "tracecode") j["protocol"]["remotefunction"]["tracecode"] = value;
        else j["protocol"][path] = value;
        return post_raw("/;stok=" + sid + "/", j.dump());
    };
    const int bad = ctl.config().bad_request_code;
    // The unchanged envelope passes, so each refusal below is due only to its one change.
    EXPECT_TRUE(with("version", "1.0").ok());
    struct Row {
        const char* member;
        Json value;
    } rows[] = {{"name", "QZ-COM"}, {"name", nullptr}, {"name", 1},        {"version", "2.0"},
                {"version", nullptr}, {"tracecode", "12a456"}, {"tracecode", ""}, {"tracecode", 100001}};
    // Refused: a wrong, missing or non-string name; a wrong or missing version; and a trace code
    // with a letter, an empty one, or one sent as a number.
    for (const Row& row : rows) EXPECT_EQ(bad, with(row.member, row.value).error_code()) << row.member << row.value;
    // The trace code lives inside "remotefunction", so removing it is done here rather than
    // through the helper.
    Json no_trace = Json::parse(envelope("checkPlayer", nullptr));
    no_trace["protocol"]["remotefunction"].erase("tracecode");
    EXPECT_EQ(bad, post_raw("/;stok=" + sid + "/", no_trace.dump()).error_code());

    // The form waives the envelope checks for one request only: the first wrong version passes,
    // the next is refused.
    ctl.script("checkPlayer", emu::Script::form("any-envelope").limit(1));
    EXPECT_TRUE(with("version", "2.0").ok());
    EXPECT_EQ(bad, with("version", "2.0").error_code());
}

// "QueryDisk" answers for the medium asked, which must be one of the
// controller's.
TEST_F(EmulatorTest, QueryDiskAnswersForTheAskedMedium) {
    std::string sid = login();
    auto disk = [&](const Json& input) { return call("QueryDisk", input, sid); };
    EXPECT_EQ("8589934592", disk(Json{{"storagemedia", "emmc"}}).rf()["output"]["totalsize"]);
    EXPECT_EQ("34359738368", disk(Json{{"storagemedia", "sd"}}).rf()["output"]["totalsize"]);
    // An unknown medium, an empty name and a missing member all get the disk error code.
    for (const Json& in : {Json{{"storagemedia", "usb"}}, Json{{"storagemedia", ""}}, Json::object()})
        EXPECT_EQ(ctl.config().disk_error_code, disk(in).error_code()) << in.dump();
    // "disks" is a semicolon-separated list of the known media. "disk.usb" gives total, free and
    // used sizes in that order, shown in the output as 100, 60 and 40.
    ctl.set_state("disks", "emmc;usb");
    ctl.set_state("disk.usb", "100;60;40");
    EXPECT_EQ(R"({"totalsize":"100","freesize":"60","usedsize":"40"})",
              disk(Json{{"storagemedia", "usb"}}).rf()["output"].dump());
    EXPECT_EQ(R"(["emmc","usb"])", call("QueryDiskList", sid).rf()["output"]["items"].dump());
    // "sd" is no longer in the disk list, so it is refused.
    EXPECT_EQ(ctl.config().disk_error_code, disk(Json{{"storagemedia", "sd"}}).error_code());
}

// A chunk names its upload in "X-Session-ID" and "Content-Disposition"; both
// must be there and agree. Placing a digest-named file checks its MD5 over
// chunks that came in order, ahead of order, and sent again.
TEST_F(EmulatorTest, UploadChunksNameOneUploadAndPlacementChecksTheDigest) {
    std::string sid = login();
    ASSERT_TRUE(call("EnableUploadDownload", Json{{"flag", "1"}, {"type", "upload"}}, sid).ok());
    std::string content;
    // 3000 bytes in a fixed pattern. Its MD5 hex serves both as the upload's name and as the
    // digest that placement checks.
    for (int i = 0; i < 3000; ++i) content += static_cast<char>('a' + (i * 7) % 26);
    const std::string id = emu::md5_hex(content);
    // Sends one chunk. X-Content-Range is "bytes first-last/total" with an inclusive last: first 0
    // with 1000 bytes gives "bytes 0-999/3000". An empty session id or name leaves that header
    // out. Returns the HTTP status, or -1 when no response came.
    auto chunk = [&](const std::string& session_id, const std::string& named, std::size_t first, const std::string& bytes) {
        httplib::Headers h{{"X-Content-Range", "bytes " + std::to_string(first) + "-" +
                                                   std::to_string(first + bytes.size() - 1) + "/" +
                                                   std::to_string(content.size())}};
        if (!session_id.empty()) h.emplace("X-Session-ID", session_id);
        if (!named.empty()) h.emplace("Content-Disposition", "attachment;filename=\"" + named + "\"");
        auto c = client();
        auto res = c.Post("/upload", h, bytes, "application/octet-stream");
        return res ? res->status : -1;
    };
    const std::string part = content.substr(0, 1000);
    // A missing name header, either one, or two names that disagree each get 400, and nothing is
    // kept for the upload.
    EXPECT_EQ(400, chunk(id, "", 0, part));
    EXPECT_EQ(400, chunk("", id, 0, part));
    EXPECT_EQ(400, chunk(id, id + "x", 0, part));
    EXPECT_EQ(-1, ctl.temp_file_size(id));

    // Out of order, then in order, then a range sent again with other bytes
    // and once more with the right ones.
    EXPECT_EQ(200, chunk(id, id, 2000, content.substr(2000)));
    EXPECT_EQ(200, chunk(id, id, 0, part));
    EXPECT_EQ(200, chunk(id, id, 500, std::string(500, '#')));
    EXPECT_EQ(200, chunk(id, id, 1000, content.substr(1000, 1000)));
    auto move = [&](const std::string& dst) {
        return call("MoveFile", Json{{"dst", dst}, {"src", id}}, sid).error_code();
    };
    // The stored bytes do not hash to the digest-named file's name, so placement is refused.
    // Resending 500-999 with the right bytes makes it succeed, and the placed file's MD5 equals
    // its name.
    EXPECT_EQ(ctl.config().file_error_code, move("share/" + id + ".bin"));
    EXPECT_EQ(200, chunk(id, id, 500, content.substr(500, 500)));
    EXPECT_EQ(0, move("share/" + id + ".bin"));
    EXPECT_EQ(id, ctl.file_md5("share/" + id + ".bin"));

    // A name that is not a digest is placed whatever the bytes.
    EXPECT_EQ(200, chunk("note", "note", 0, std::string(3000, '#')));
    EXPECT_EQ(0, call("MoveFile", Json{{"dst", "share/note.txt"}, {"src", "note"}}, sid).error_code());
    // The whole 3000-byte upload was placed under its new name.
    EXPECT_EQ(3000, ctl.file_size("share/note.txt"));
}

TEST_F(EmulatorTest, ExtensionPoints) {
    std::string sid = login();
    // A registered function gets the parsed input, and its output keeps member order: b before a.
    ctl.register_function("Echo", [](emu::Call& c) { return emu::Reply::ok(Json{{"got", c.input}}); });
    EXPECT_EQ(call("Echo", Json{{"b", "1"}, {"a", "2"}}, sid).rf()["output"].dump(), R"({"got":{"b":"1","a":"2"}})");

    // A registered path handler sets only the body, and the reply goes out with status 200.
    ctl.register_path("POST", "/upload", [](emu::Controller&, const emu::LoggedRequest& r, emu::HttpReply& out) {
        out.body = "got " + std::to_string(r.body.size());
    });
    auto c = client();
    auto res = c.Post("/upload", std::string(10, 'x'), "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "got 10");
    // A path with no handler gets 404.
    auto missing = c.Get("/download/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    // Upload chunks go out under libcurl's default form content type and
    // are far larger than a form: the body arrives whole and unparsed.
    std::string chunk(3 * 1024 * 1024, 'z');
    // A leading '&' would read as a field separator if the body were parsed as a form. The body
    // must arrive byte for byte.
    chunk[0] = '&';
    res = c.Post("/upload", chunk, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "got " + std::to_string(chunk.size()));
    // last() with no name gives the most recent logged request of any kind.
    EXPECT_EQ(ctl.last().body, chunk);

    // Multipart posts are kept part by part.
    httplib::MultipartFormDataItems items = {
        {"file0", "binary\r\n--not-a-boundary", "file0", "application/octet-stream"},
        {"command", "{\"a\":\"1\"}", "", "text/json"},
    };
    // The first part holds a CRLF followed by "--", which looks like a boundary line. It must come
    // back as plain content.
    res = c.Post("/upload", items);
    ASSERT_TRUE(res);
    auto mp = ctl.last();
    ASSERT_EQ(mp.parts.size(), 2u);
    EXPECT_EQ(mp.parts[0].name, "file0");
    EXPECT_EQ(mp.parts[0].filename, "file0");
    EXPECT_EQ(mp.parts[0].content, "binary\r\n--not-a-boundary");
    EXPECT_EQ(mp.parts[1].name, "command");
    EXPECT_EQ(mp.parts[1].content_type, "text/json");
    EXPECT_EQ(mp.parts[1].content, "{\"a\":\"1\"}");

    // A path script with only a status changes the status, and the registered handler still writes
    // its body.
    ctl.script_path("/upload", emu::Script::http_status(503).limit(1));
    res = c.Post("/upload", "abc", "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, "got 3");
}

TEST_F(EmulatorTest, RestartComesBackOnTheSamePortWithItsSessions) {
    // The session taken before the stop is used after the restart. Heartbeat counts 1 because the
    // call made while stopped never reached the server.
    std::string sid = login();
    int port = ctl.port();
    ctl.stop();
    EXPECT_FALSE(call("Heartbeat", sid).transport_ok);  // nobody listens
    ctl.start();
    EXPECT_EQ(ctl.port(), port);
    EXPECT_TRUE(call("Heartbeat", sid).ok());
    EXPECT_EQ(ctl.count("Heartbeat"), 1u);
}

// --- the wire: 100-continue and TCP_NODELAY -----------------------------

int connect_to(const std::string& addr, int port) {
    // IPv4 only. On a failed connect the socket is closed and -1 returned.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until `marker` arrives or the deadline passes.
std::string read_until(int fd, const std::string& marker, std::chrono::milliseconds deadline) {
    // Returns everything read, which may run past the marker, or stop short of it on timeout, end
    // of stream or a read error. Callers check the content themselves.
    std::string got;
    auto end = std::chrono::steady_clock::now() + deadline;
    while (got.find(marker) == std::string::npos) {
        // The remaining time is recomputed on each pass, so many small reads cannot stretch the
        // overall deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A poll result of 0 is a timeout and a negative one an error; both end the loop.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read of 0 means the peer closed the connection.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST_F(EmulatorTest, AnswersExpectContinueAtOnceAndSetsNoDelay) {
    // Uses a raw socket so the test decides when the body goes: headers first, then the body only
    // after the interim reply.
    std::string sid = login();
    const Json logo{{"filepath", std::string(3000, 'p')}};
    std::string body = envelope("SetLogo", &logo);
    int fd = connect_to(ctl.address(), ctl.port());
    ASSERT_GE(fd, 0);
    std::string head = "POST /;stok=" + sid + "/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    // Nothing of the body is sent before the interim reply arrives.
    std::string interim = read_until(fd, "\r\n\r\n", kDeadline);
    // rfind at position 0 checks that the reply begins with the interim status line.
    EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;

    // The accepted connection (found by its two ends in this process) has
    // Nagle's algorithm off.
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
    int server_fd = -1;
    // The emulator runs in this process, so its accepted socket is one of our descriptors. It is
    // the one whose local port is the emulator's and whose peer port is our client's. The
    // listening socket fails getpeername, and our client socket has the emulator's port as its
    // peer, so neither matches.
    for (int cand = 0; cand < 4096 && server_fd < 0; ++cand) {
        sockaddr_in l{}, p{};
        socklen_t ll = sizeof l, pl = sizeof p;
        if (getsockname(cand, reinterpret_cast<sockaddr*>(&l), &ll) != 0 || l.sin_family != AF_INET) continue;
        if (getpeername(cand, reinterpret_cast<sockaddr*>(&p), &pl) != 0) continue;
        // Both peer ports are compared in network byte order, while the local port is converted
        // first.
        if (ntohs(l.sin_port) == ctl.port() && p.sin_port == mine.sin_port) server_fd = cand;
    }
    ASSERT_GE(server_fd, 0);
    int nodelay = 0;
    socklen_t nl = sizeof nodelay;
    ASSERT_EQ(getsockopt(server_fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &nl), 0);
    EXPECT_NE(nodelay, 0);

    ASSERT_EQ(::send(fd, body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
    // "}}" closes the JSON reply, so reading stops once the whole answer is in.
    std::string reply = read_until(fd, "}}", kDeadline);
    EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"name\":\"SetLogo\",\"output\""), std::string::npos) << reply;
    ::close(fd);
    // The logged body is exactly what was sent after the interim reply.
    EXPECT_EQ(ctl.last("SetLogo").body, body);
}

TEST_F(EmulatorTest, StopEndsIdleKeepAliveConnections) {
    // One request is answered on this connection, and it is then left open and idle in keep-alive.
    int fd = connect_to(ctl.address(), ctl.port());
    ASSERT_GE(fd, 0);
    std::string body = envelope("GetVerificationCode", nullptr);
    std::string req = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    EXPECT_NE(read_until(fd, "}}", kDeadline).find("verificationcode"), std::string::npos);
    // After stop, a read on the connection must return nothing further.
    ctl.stop();  // the connection is idle in keep-alive: stop still returns
    EXPECT_EQ(read_until(fd, "never", kDeadline), "");  // closed by the server
    ::close(fd);
}

// What libcurl (the library's transport) makes of the scripted faults, on
// one kept handle as the library uses it: an empty body is a completed
// request, a dropped connection is "got nothing", and neither hangs.
TEST_F(EmulatorTest, LibcurlSeesScriptedFaultsAsAControllerWouldCause) {
    std::string sid = login();
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    std::string url = ctl.base_url() + ";stok=" + sid + "/";
    std::string reply;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json;charset=UTF-8");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Keeps libcurl from using signals for its timeouts, as multithreaded programs require.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    // The unary + turns the captureless lambda into a plain function pointer, which is the type
    // curl_easy_setopt needs for its variadic argument.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    // Above 1 KiB libcurl may ask "Expect: 100-continue"; the interim reply
    // comes at once, so the request does not wait for libcurl's fallback.
    const Json big_input{{"filepath", std::string(4000, 'f')}};
    const std::string big = envelope("SetLogo", &big_input);
    struct Case {
        const char* what;
        emu::Script script;
        CURLcode code;
        bool empty;
    };
    // The HTML 500 still gives CURLE_OK, since no option makes HTTP errors fail. A closed
    // connection gives CURLE_GOT_NOTHING with no bytes. The last case shows the kept handle works
    // again after the drop.
    const Case cases[] = {
        {"normal", emu::Script(), CURLE_OK, false},
        {"empty body", emu::Script::empty(), CURLE_OK, true},
        {"html 500", emu::Script::html(500), CURLE_OK, false},
        {"closed", emu::Script::close(), CURLE_GOT_NOTHING, true},
        {"normal again", emu::Script(), CURLE_OK, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        reply.clear();
        // Not limited to one request: when a kept connection closes without
        // a reply, libcurl retries once on a fresh one.
        ctl.script("SetLogo", k.script);
        // POSTFIELDS points into big, which lives until the handle is cleaned up.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, big.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(big.size()));
        EXPECT_EQ(curl_easy_perform(h), k.code);
        EXPECT_EQ(reply.empty(), k.empty) << reply;
        // Even in the closed case, the emulator logged the full body before dropping the
        // connection.
        EXPECT_EQ(ctl.last("SetLogo").body, big);
        // Clearing after each case matters because the scripts are unlimited.
        ctl.clear_scripts();
    }
    // The handle goes first and the header list after it, since the handle refers to the list
    // until cleanup.
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
}

// --- starting a child program ---------------------------------------------

// A child stuck before its exec (as one forked by user-mode qemu can be)
// fails its start within the start's deadline, named, and is killed; one
// that is only slow to get there starts.
TEST(ChildStart, AChildThatDoesNotReachItsExecFailsTheStartNamedAndKilled) {
    struct Case {
        const char* label;
        std::vector<std::string> argv;
        std::chrono::milliseconds delay, deadline;
        bool starts;
    };
    // "stuck" is delayed 60 s against a 500 ms deadline, so it must fail. "slow" is delayed 200 ms
    // against 10 s, so it must start. The missing program must fail with its name.
    const Case cases[] = {
        {"stuck", {"true", "--stuck"}, 60000ms, 500ms, false},
        {"slow", {"true"}, 200ms, 10000ms, true},
        {"missing", {"/nonexistent/program"}, 0ms, 10000ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sltest::SpawnOptions options;
        // The child waits this long before its exec. The start waits at most exec_deadline for the
        // exec to happen.
        options.delay_before_exec = c.delay;
        options.exec_deadline = c.deadline;
        std::string why;
        const auto began = std::chrono::steady_clock::now();
        const pid_t pid = sltest::spawn_program(c.argv, options, &why);
        if (!c.starts) {
            EXPECT_EQ(pid, -1);
            // The reason text must name the program in argv[0].
            EXPECT_NE(why.find(c.argv[0]), std::string::npos) << why;
            // Well before the stuck child's own wait would have ended.
            EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << why;
            continue;
        }
        ASSERT_GT(pid, 0) << why;
        int status = -1;
        // The started child must be reaped here, and `true` exits with 0.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The stuck one was killed and reaped: no child is left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// --- the standalone program ------------------------------------------------

TEST(EmulatorProgram, PrintsItsPortAndStopsOnSigterm) {
    // Without the build directory in the environment, the program cannot be found, so the test is
    // skipped.
    const char* bin = std::getenv("SCREENLINK_BINARY_DIR");
    if (!bin) GTEST_SKIP() << "SCREENLINK_BINARY_DIR not set";
    std::string program = std::string(bin) + "/tests/screenlink-emulator";
    // The arguments begin with whatever sltest::test_launcher() returns, followed by the program
    // and its options. Port 0 leaves the port choice to the system, and the program prints the one
    // it got.
    std::vector<std::string> args = sltest::test_launcher();
    args.insert(args.end(), {program, "--address", "127.0.0.3", "--port", "0", "--user", "u1", "--password", "p1"});

    int out[2];
    // O_CLOEXEC keeps the pipe out of other children's exec. The write end is handed to the child
    // as its standard output.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::string why;
    // The parent's copy of the write end is closed next, so the read end sees end of stream once
    // the child exits.
    const pid_t pid = sltest::spawn_program(args, {{out[1], 1}}, &why);
    ASSERT_GT(pid, 0) << why;
    ::close(out[1]);
    // Whatever fails below, the program does not outlive the test.
    struct Reaper {
        pid_t pid;
        // Kills and reaps the child unless pid was reset to 0 after a normal reap.
        ~Reaper() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};
    // The first line must be "listening <address>:<port>".
    std::string line = read_until(out[0], "\n", std::chrono::milliseconds(60000));
    ASSERT_EQ(line.rfind("listening 127.0.0.3:", 0), 0u) << line;
    // atoi reads the digits after the prefix and stops at the newline.
    int port = std::atoi(line.c_str() + std::string("listening 127.0.0.3:").size());
    ASSERT_GT(port, 0);

    httplib::Client c("127.0.0.3", port);
    // The challenge and the login are both sessionless calls posted to "/".
    auto res = c.Post("/", envelope("GetVerificationCode", nullptr), "application/json");
    ASSERT_TRUE(res);
    Json j = Json::parse(res->body);
    std::string code = j["remotefunction"]["verificationcode"];
    // The hashed login with the user and password given on the command line.
    Json in{{"password", emu::sha1_hex(code + emu::sha1_hex("p1"))}, {"username", "u1"}, {"verificationcode", code}};
    res = c.Post("/", envelope("UserLogin", &in), "application/json");
    ASSERT_TRUE(res);
    EXPECT_TRUE(Json::parse(res->body)["remotefunction"]["output"].contains("sessionid")) << res->body;

    // SIGTERM must make the program print "stopped" and exit with status 0.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    std::string rest = read_until(out[0], "stopped\n", std::chrono::milliseconds(60000));
    EXPECT_NE(rest.find("stopped"), std::string::npos);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Reset after the reap so the destructor does not signal or wait on a pid that may have been
    // reused.
    reaper.pid = 0;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(out[0]);
}

}  // namespace
