// net_getcode, net_login and net_logout through the shared library, against
// the controller emulator on 127.0.0.2.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "emulator/emulator.h"
#include "screenlink.h"
#include "support/controller_watch.h"

namespace {

const char* kIp = "127.0.0.2";

unsigned short closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kIp, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class SessionApi : public ::testing::Test {
protected:
    void SetUp() override {
        emu::Config cfg;
        cfg.address = kIp;
        controller = std::make_unique<emu::Controller>(cfg);
        controller->start();
        port = static_cast<unsigned short>(controller->port());
    }
    void TearDown() override { controller->stop(); }

    std::unique_ptr<emu::Controller> controller;
    unsigned short port = 0;
};

TEST_F(SessionApi, GetCodeAnswersZeroOrMinusOneAndLeavesNoSession) {
    EXPECT_EQ(0, net_getcode(kIp, port));
    EXPECT_EQ("/", controller->last("GetVerificationCode").path);
    for (auto fault : {emu::Script::error(12, "busy"), emu::Script::empty(), emu::Script::html(),
                       emu::Script::raw("{\"remotefunction\":{\"name\":\"GetVerificationCode\"}}")}) {
        controller->script("GetVerificationCode", fault);
        EXPECT_EQ(-1, net_getcode(kIp, port));
        controller->clear_scripts();
    }
    EXPECT_EQ(-1, net_getcode(kIp, closed_port()));
    EXPECT_EQ(-1, net_getcode(nullptr, port));
    EXPECT_TRUE(controller->sessions().empty());
    EXPECT_EQ(0u, controller->count("UserLogin"));
}

TEST_F(SessionApi, LoginModesAndLogout) {
    struct Row {
        int mode;
        bool plain;
    };
    for (Row row : {Row{0, false}, Row{1, false}, Row{2, true}, Row{7, false}, Row{-1, false}}) {
        unsigned long h = net_login(kIp, port, "mirel", "mirel", row.mode);
        ASSERT_NE(0ul, h) << row.mode;
        const std::string code = controller->last_verification_code();
        auto login = controller->last("UserLogin");
        const std::string expected =
            row.plain ? code + "mirel" : emu::sha1_hex(code + emu::sha1_hex("mirel"));
        EXPECT_EQ(expected, login.input["password"]) << row.mode;
        auto sessions = controller->sessions();
        ASSERT_EQ(1u, sessions.size());
        const std::string sid = sessions[0].id;

        EXPECT_EQ(0, net_logout(h));
        EXPECT_EQ("/;stok=" + sid + "/", controller->last("UserLogout").path);
        EXPECT_FALSE(controller->session_alive(sid));
        // The handle has ended: a second logout is refused, not followed.
        EXPECT_EQ(-1, net_logout(h));
    }
    EXPECT_EQ(-1, net_logout(0));
}

TEST_F(SessionApi, FailedLoginsReturnZero) {
    EXPECT_EQ(0ul, net_login(kIp, port, "mirel", "wrong", 0));
    EXPECT_EQ(0ul, net_login(kIp, port, "mirel", "wrong", 2));
    EXPECT_EQ(0ul, net_login(kIp, port, "other", "mirel", 0));
    EXPECT_EQ(0ul, net_login(kIp, closed_port(), "mirel", "mirel", 0));
    EXPECT_EQ(0ul, net_login(kIp, port, "mirel", nullptr, 0));
    EXPECT_EQ(0ul, net_login(nullptr, port, "mirel", "mirel", 0));
    EXPECT_TRUE(controller->sessions().empty());
}

TEST_F(SessionApi, EmptyPasswordIsSentAsGiven) {
    controller->set_account("mirel", "");
    unsigned long h = net_login(kIp, port, "mirel", "", 2);
    ASSERT_NE(0ul, h);
    EXPECT_EQ(controller->last_verification_code(), controller->last("UserLogin").input["password"]);
    EXPECT_EQ(0, net_logout(h));
}

TEST_F(SessionApi, FailedLogoutKeepsTheHandleUsable) {
    unsigned long h = net_login(kIp, port, "mirel", "mirel", 0);
    ASSERT_NE(0ul, h);
    const std::string sid = controller->sessions().at(0).id;

    // The controller refuses: its code, and the session stays allocated.
    controller->script("UserLogout", emu::Script::error(33, "later").limit(1));
    EXPECT_EQ(33, net_logout(h));
    // Its heartbeat refused for another reason says the controller still
    // knows the session: still the logout's refusal, no login in its place.
    const std::size_t logins = controller->count("UserLogin");
    controller->script("UserLogout", emu::Script::error(33, "later").limit(1));
    controller->script("Heartbeat", emu::Script::error(34, "busy").limit(1));
    EXPECT_EQ(33, net_logout(h));
    EXPECT_EQ(logins, controller->count("UserLogin"));
    EXPECT_TRUE(controller->session_alive(sid));
    // The connection drops (also on libcurl's own retry on a fresh
    // connection): libcurl's code.
    controller->script("UserLogout", emu::Script::close());
    EXPECT_EQ(52, net_logout(h));
    controller->clear_scripts();

    // The controller goes away altogether: connection refused.
    controller->stop();
    EXPECT_EQ(7, net_logout(h));

    // It comes back on the same port: the logout goes out again, to the
    // same session URL, and this time frees the handle.
    emu::Config cfg;
    cfg.address = kIp;
    cfg.port = port;
    controller = std::make_unique<emu::Controller>(cfg);
    controller->start();
    controller->script("UserLogout", emu::Script::raw("{\"remotefunction\":{\"name\":\"UserLogout\"}}"));
    EXPECT_EQ(0, net_logout(h));
    EXPECT_EQ("/;stok=" + sid + "/", controller->last("UserLogout").path);
    EXPECT_EQ(-1, net_logout(h));
}

// A controller that restarted no longer knows the session and refuses its
// logout: the handle logs in again and out, and ends, leaving no session.
TEST_F(SessionApi, AHandleEndsAfterAControllerRestart) {
    for (int mode : {0, 2}) {
        SCOPED_TRACE(mode);
        unsigned long h = net_login(kIp, port, "mirel", "mirel", mode);
        ASSERT_NE(0ul, h);
        controller->restart();
        sltest::ControllerWatch watch(*controller);
        EXPECT_EQ(0, net_logout(h));
        EXPECT_TRUE(watch.clean());
        EXPECT_TRUE(controller->sessions().empty());
        EXPECT_EQ(-1, net_logout(h)) << "ended";
    }
    // Refused again after the restart (the account changed meanwhile): the
    // logout's code, and the handle stays for a later try.
    unsigned long h = net_login(kIp, port, "mirel", "mirel", 0);
    ASSERT_NE(0ul, h);
    controller->restart();
    controller->set_account("mirel", "changed");
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(controller->config().session_error_code, net_logout(h));
    EXPECT_TRUE(watch.clean());
    controller->set_account("mirel", "mirel");
    EXPECT_EQ(0, net_logout(h));
}

}  // namespace
