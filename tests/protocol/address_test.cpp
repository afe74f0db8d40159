// The controller's address where it enters, against the controller
// emulator: a text that would say more than which host is refused before
// anything is sent, by every kind of call that makes a URL of it; every
// spelling of one host reaches it; and a request that fails says why in
// its log line (a closed port, an address that cannot be reached, a name
// that resolves to nothing), apart from a controller's refusal.
#include "protocol/session_fixture.h"
#include "protocol/Address.h"
#include "protocol/HttpClient.h"
#include "screenlink.h"
#include "support/log_capture.h"
#include "support/netns.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <sstream>

namespace sltest {
namespace {

class ControllerAddress : public EmulatorTest {
protected:
    unsigned short port() const { return static_cast<unsigned short>(controller->port()); }
};

// Texts that would change the URL, or name no host: not one request goes
// out for any of them, whichever call is given it, and the log says why.
TEST_F(ControllerAddress, ABadAddressSendsNothingFromAnyCall) {
    const std::string p = std::to_string(port());
    const std::string bad[] = {
        "127.0.0.2:" + p + "/#",  // the port (and a fragment) in the text
        "127.0.0.2:" + p,
        "127.0.0.2/",
        "127.0.0.2?x",
        "mirel@127.0.0.2",
        "127.0.0.2 ",
        "127.0.0.2\r\nX: y",
        "",
        "[127.0.0.2]",
        "[::1]:" + p,
        // Numeric forms that the resolver reads as the emulator's address
        // (octal, hexadecimal) although a person reads another, or none.
        "127.0.0.02",
        "0177.0.0.2",
        "127.000.0.2",
        "0x7f.0.0.2",
        "127.0.0.0x2",
    };
    const auto folder =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("sl-addr-%%%%%%%%");
    boost::filesystem::create_directories(folder);
    void* playlist = create_playlist(1920, 1080, 3);
    for (const std::string& ip : bad) {
        SCOPED_TRACE(ip);
        sltest::capture_log();
        // The port argument names no emulator: only the text could reach it.
        EXPECT_EQ(0ul, net_login(ip.c_str(), 9, "mirel", "mirel", 0));
        EXPECT_EQ(0ul, net_login(ip.c_str(), port(), "mirel", "mirel", 2));
        EXPECT_EQ(-1, net_getcode(ip.c_str(), port()));
        EXPECT_EQ(-1, restart_boot(ip.c_str(), port(), "mirel", "mirel"));  // logs out even after a failed login
        long long freeSize = 0, totalSize = 0;
        EXPECT_EQ(-1, send_program(ip.c_str(), port(), "mirel", "mirel", folder.string().c_str(), playlist, 0,
                                   &freeSize, &totalSize, 0, 0));
        const std::string logged = sltest::captured_log();
        EXPECT_EQ(0u, controller->request_count());
        for (const char* call : {"net_login", "net_getcode", "restart_boot", "send_program"})
            EXPECT_NE(std::string::npos, logged.find(std::string(call) + ": the address"))
                << call << "\n" << logged;
    }
    delete_playlist(playlist);
    boost::system::error_code ec;
    boost::filesystem::remove_all(folder, ec);
}

// Every spelling of the emulator's address reaches it: another decimal
// form of the IPv4 address, a name, and an IPv6 address bare or in
// brackets.
TEST_F(ControllerAddress, EverySpellingOfOneHostReachesIt) {
    for (const char* ip : {"127.0.0.2", "2130706434", "127.2"}) {
        SCOPED_TRACE(ip);
        EXPECT_EQ(0, net_getcode(ip, port()));
    }
    EXPECT_EQ(3u, controller->count("GetVerificationCode"));

    // "localhost" is the host's own name, resolved on the host itself.
    emu::Config local;
    local.address = "127.0.0.1";
    emu::Controller named(local);
    named.start();
    EXPECT_EQ(0, net_getcode("localhost", static_cast<unsigned short>(named.port())));
    EXPECT_EQ(1u, named.count("GetVerificationCode"));
    named.stop();

    std::string why;
    const auto six = sltest::started_on("::1", why);
    if (!six) GTEST_SKIP() << "no IPv6 loopback here: " << why;
    const auto p6 = static_cast<unsigned short>(six->port());
    for (const char* ip : {"::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
        SCOPED_TRACE(ip);
        const unsigned long h = net_login(ip, p6, "mirel", "mirel", 0);
        EXPECT_NE(0ul, h);
        if (h != 0) EXPECT_EQ(0, net_logout(h));
    }
    EXPECT_EQ(3u, six->count("UserLogout"));
    six->stop();
}

// The unspecified address in each spelling names no controller, yet a
// connection to it reaches the host's own services (the loopback address):
// none of them is sent, to a controller listening there or anywhere.
TEST_F(ControllerAddress, TheUnspecifiedAddressReachesNoHost) {
    std::string why;
    const auto four = sltest::started_on("127.0.0.1", why);
    ASSERT_TRUE(four) << why;
    const auto p4 = static_cast<unsigned short>(four->port());
    for (const char* ip : {"0.0.0.0", "0", "0.0"}) {
        SCOPED_TRACE(ip);
        sltest::capture_log();
        EXPECT_EQ(-1, net_getcode(ip, p4));
        EXPECT_EQ(0ul, net_login(ip, p4, "mirel", "mirel", 0));
        const std::string logged = sltest::captured_log();
        EXPECT_NE(std::string::npos, logged.find("the unspecified address")) << logged;
    }
    EXPECT_EQ(0u, four->request_count());
    four->stop();

    const auto six = sltest::started_on("::1", why);
    if (!six) GTEST_SKIP() << "no IPv6 loopback here: " << why;
    const auto p6 = static_cast<unsigned short>(six->port());
    for (const char* ip : {"::", "[::]", "0:0:0:0:0:0:0:0"}) {
        SCOPED_TRACE(ip);
        sltest::capture_log();
        EXPECT_EQ(-1, net_getcode(ip, p6));
        const std::string logged = sltest::captured_log();
        EXPECT_NE(std::string::npos, logged.find("the unspecified address")) << logged;
    }
    EXPECT_EQ(0u, six->request_count());
    six->stop();
}

// The lines a call logged.
template <class Call>
std::string logged_by(Call call) {
    sltest::capture_log();
    call();
    return sltest::captured_log();
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// True when the system's resolver reads no source but the hosts file and
// DNS (a lookup inside a namespace of no route then cannot leave it).
bool resolver_stays_in_the_namespace() {
    std::ifstream in("/etc/nsswitch.conf");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "hosts:") != 0) continue;
        std::istringstream words(line.substr(6));
        std::string word;
        while (words >> word)
            if (word != "files" && word != "dns") return false;
        return true;
    }
    return false;
}

// A failed request's log line gives the transport's reason, so that a
// closed port, an address that cannot be reached and a name that resolves
// to nothing read apart, and apart from a controller's refusal; the
// results stay what they were (net_login 0, net_getcode and one-shot
// calls -1).
TEST_F(ControllerAddress, AFailedRequestLogsTheTransportsReason) {
    const unsigned short closed = static_cast<unsigned short>(closed_port());
    std::string log = logged_by([&] { EXPECT_EQ(0ul, net_login("127.0.0.2", closed, "mirel", "mirel", 0)); });
    EXPECT_TRUE(holds(log, "request failed: http://127.0.0.2:" + std::to_string(closed) + "/: ")) << log;
    EXPECT_TRUE(holds(log, "(libcurl 7, Connection refused)")) << log;

    // A refusal is the controller's answer, logged as it came: no transport
    // failure.
    log = logged_by([&] { EXPECT_EQ(0ul, net_login("127.0.0.2", port(), "mirel", "wrong", 0)); });
    EXPECT_TRUE(holds(log, "\"code\":4001")) << log;
    EXPECT_FALSE(holds(log, "request failed")) << log;

    // No route at all, and no resolver to be reached: inside a namespace of
    // this test with no address but loopback, nothing can leave.
    TestNetwork::Options options;
    options.host_without_address = true;
    SLTEST_NETWORK(net, options);
    net->in_host([&] {
        log = logged_by([] { EXPECT_EQ(-1, net_getcode("198.51.100.7", 80)); });
        EXPECT_TRUE(holds(log, "request failed: http://198.51.100.7:80/: ")) << log;
        EXPECT_TRUE(holds(log, "(libcurl 7, Network is unreachable)")) << log;
        EXPECT_EQ(-1, restart_boot("198.51.100.7", 80, "mirel", "mirel"));
    });
    if (!resolver_stays_in_the_namespace()) {
        if (in_ci()) FAIL() << "the system's resolver reads sources other than files and DNS";
        GTEST_SKIP() << "the system's resolver reads sources other than files and DNS";
    }
    net->in_host([&] {
        log = logged_by([] { EXPECT_EQ(-1, net_getcode("controller.invalid", 80)); });
        // libcurl's own account names the name it could not resolve.
        const std::string head = "request failed: http://controller.invalid:80/: ";
        const std::size_t at = log.find(head);
        ASSERT_NE(std::string::npos, at) << log;
        const std::string account = log.substr(at + head.size(), log.find('\n', at) - at - head.size());
        EXPECT_TRUE(holds(account, "controller.invalid")) << log;
        EXPECT_TRUE(holds(account, "(libcurl 6)")) << log;
    });
}

}  // namespace
}  // namespace sltest
