// The provisioning and server-mode functions that run over HTTP in a
// net_login session, against the controller emulator.
#include <cstring>
#include <string>

#include "admin/admin_fixture.h"

namespace {

using sltest::Names;

// Adds nothing to sltest::FrameTest; the tests below use the handle, the emulated controller and
// the request-log helpers (sent, inputs_of) that it supplies.
class SessionProvisioning : public sltest::FrameTest {};

TEST_F(SessionProvisioning, StaticAddressThenRestartAndARetryAtOnceWhenRefused) {
    void* h = open_handle();
    controller->clear_log();
    // -7 is a value no reply yields, so a wait still at -7 shows the call never wrote it.
    int minWait = -7, maxWait = -7;
    ASSERT_EQ(0, set_screen_ip_dwhand(h, "198.51.100.77", "255.255.255.0", "198.51.100.1", "198.51.100.53",
                                      &minWait, &maxWait));
    EXPECT_EQ((Names{"SetNetworkOption", "RestartNetwork"}), sent());
    EXPECT_EQ(R"({"dnsserver":"198.51.100.53","gateway":"198.51.100.1","ip":"198.51.100.77","ipmode":"static","subnetmask":"255.255.255.0"})",
              inputs_of("SetNetworkOption").at(0));
    // The waits are read only from the reply to RestartNetwork, the second request sent.
    EXPECT_EQ(5, minWait);
    EXPECT_EQ(30, maxWait);

    // Refused once: the same record again, then the restart; the refusal is
    // reported.
    controller->clear_log();
    // limit(1) refuses only the first SetNetworkOption, so the resend is accepted and the restart
    // follows, yet the call still returns the refusal's code.
    controller->script("SetNetworkOption", emu::Script::error(4121, "busy").limit(1));
    // The restart reply carries maxwaittime alone, so minWait must keep its -7 while maxWait
    // becomes 12.
    controller->set_output("RestartNetwork", emu::Json{{"maxwaittime", "12"}});
    minWait = maxWait = -7;
    EXPECT_EQ(4121, set_screen_ip_dwhand(h, "198.51.100.77", "255.255.255.0", "198.51.100.1", "", &minWait, &maxWait));
    EXPECT_EQ((Names{"SetNetworkOption", "SetNetworkOption", "RestartNetwork"}), sent());
    const auto inputs = inputs_of("SetNetworkOption");
    // Over HTTP the resend is byte-for-byte the first request; unlike the UDP path, no
    // verificationcode key is added.
    EXPECT_EQ(inputs.at(0), inputs.at(1)) << "no extra key over HTTP";
    EXPECT_EQ(-7, minWait);
    EXPECT_EQ(12, maxWait);

    // Refused twice: no restart.
    controller->clear_log();
    // With both attempts refused, no restart is sent and the second refusal's code, 4121, is
    // returned.
    controller->script("SetNetworkOption", emu::Script::error(4121, "busy").limit(2));
    EXPECT_EQ(4121, set_screen_ip_dwhand(h, "198.51.100.77", "255.255.255.0", "198.51.100.1", "", &minWait, &maxWait));
    EXPECT_EQ((Names{"SetNetworkOption", "SetNetworkOption"}), sent());

    // Accepted setting, refused restart: the restart's code, waits untouched.
    controller->clear_log();
    // The setting is accepted but the restart is refused, so there is no wait reply to copy and
    // both -7 values survive.
    controller->script("RestartNetwork", emu::Script::error(4130, "later").limit(1));
    minWait = maxWait = -7;
    EXPECT_EQ(4130, set_screen_ip_dwhand(h, "198.51.100.77", "255.255.255.0", "198.51.100.1", "", &minWait, &maxWait));
    EXPECT_EQ(-7, minWait);
    EXPECT_EQ(-7, maxWait);
}

TEST_F(SessionProvisioning, ServerModesAndAddresses) {
    void* h = open_handle();
    struct Case {
        int mode;
        const char* input;
    };
    // Modes 1 and 4 share the serverip keys, modes 2 and 5 the cloud keys, and mode 3 the vnkproxy
    // keys. The port is sent as decimal text, e.g. 65535 becomes "65535".
    const Case addresses[] = {
        {1, R"({"serverip":"198.51.100.9","serverport":"65535"})"},
        {4, R"({"serverip":"198.51.100.9","serverport":"65535"})"},
        {2, R"({"cloudip":"198.51.100.9","cloudport":"65535"})"},
        {5, R"({"cloudip":"198.51.100.9","cloudport":"65535"})"},
        {3, R"({"vnkproxyhost":"198.51.100.9","vnkproxyport":"65535"})"},
    };
    for (const Case& c : addresses) {
        controller->clear_log();
        EXPECT_EQ(0, set_screen_server_dwhand(h, "198.51.100.9", 65535, c.mode)) << c.mode;
        EXPECT_EQ((std::vector<std::string>{c.input}), inputs_of("SetProperty")) << c.mode;
    }
    controller->clear_log();
    // Mode 0 succeeds without a request, while 6 and -1 fail with -1; the zero request count
    // proves none of the three reached the controller.
    EXPECT_EQ(0, set_screen_server_dwhand(h, "198.51.100.9", 80, 0));
    EXPECT_EQ(-1, set_screen_server_dwhand(h, "198.51.100.9", 80, 6));
    EXPECT_EQ(-1, set_screen_server_dwhand(h, "198.51.100.9", 80, -1));
    EXPECT_EQ(0u, controller->request_count());

    // Unlike set_screen_server, enabling accepts any mode: 6 and -1 fall back to "off" and are
    // still sent, returning 0.
    const std::pair<int, const char*> words[] = {{0, "off"}, {1, "server"}, {2, "cloud"}, {3, "vnkproxy"},
                                                 {4, "servertls"}, {5, "cloudtls"}, {6, "off"}, {-1, "off"}};
    for (const auto& w : words) {
        controller->clear_log();
        EXPECT_EQ(0, enable_screen_server_dwhand(h, w.first));
        EXPECT_EQ((std::vector<std::string>{std::string(R"({"servermode":")") + w.second + "\"}"}),
                  inputs_of("SwitchServerMode"))
            << w.first;
    }

    controller->clear_log();
    EXPECT_EQ(0, set_screen_server_info_dwhand(h, "198.51.100.9", "9000"));
    EXPECT_EQ(R"({"serverip":"198.51.100.9","serverport":"9000"})", inputs_of("SetProperty").at(0));
    char address[SL_TEXT_CAPACITY], port_text[SL_TEXT_CAPACITY];
    EXPECT_EQ(0, get_screen_server_info_dwhand(h, address, port_text));
    EXPECT_STREQ("198.51.100.9", address);
    EXPECT_STREQ("9000", port_text);
}

TEST_F(SessionProvisioning, PropertyGettersReport2010AndWriteNothingOnFailure) {
    void* h = open_handle();
    // The JSON text is stored verbatim as the qfparam property and is read back unchanged.
    ASSERT_EQ(0, set_qf_param(h, "{\"k\":1}"));
    EXPECT_EQ("{\"k\":1}", controller->property("qfparam"));
    char qf[SL_QF_PARAM_CAPACITY];
    ASSERT_EQ(0, get_qf_param(h, qf));
    EXPECT_STREQ("{\"k\":1}", qf);

    // A reply without the property: "" and 0.
    controller->remove_property("qfparam");
    controller->remove_property("serverip");
    std::strcpy(qf, "#");
    ASSERT_EQ(0, get_qf_param(h, qf));
    EXPECT_STREQ("", qf);

    char address[SL_TEXT_CAPACITY] = "#", port_text[SL_TEXT_CAPACITY] = "#";
    std::strcpy(qf, "#");
    // A controller error (612) and an empty reply both map to 2010 and leave every output buffer
    // untouched, so the "#" markers must survive both rounds.
    for (auto fault : {emu::Script::error(612, "busy"), emu::Script::empty()}) {
        controller->script("GetProperty", fault);
        EXPECT_EQ(2010, get_qf_param(h, qf));
        EXPECT_EQ(2010, get_screen_server_info_dwhand(h, address, port_text));
        controller->clear_scripts();
    }
    EXPECT_STREQ("#", qf);
    EXPECT_STREQ("#", address);
    EXPECT_STREQ("#", port_text);

    // Longer than the capacity: cut, never past it.
    controller->set_property("qfparam", std::string(SL_QF_PARAM_CAPACITY + 100, 'q'));
    // The buffer is 16 bytes longer than the capacity: the getter writes capacity-1 characters
    // plus the terminator, so big[SL_QF_PARAM_CAPACITY] staying '#' shows nothing was written past
    // the capacity.
    std::string big(SL_QF_PARAM_CAPACITY + 16, '#');
    ASSERT_EQ(0, get_qf_param(h, &big[0]));
    EXPECT_EQ(static_cast<size_t>(SL_QF_PARAM_CAPACITY - 1), std::strlen(big.c_str()));
    EXPECT_EQ('#', big[SL_QF_PARAM_CAPACITY]);

    // Dead handles send nothing.
    controller->clear_log();
    // A null handle fails with -1 before any request; the request count below confirms that
    // nothing was sent.
    EXPECT_EQ(-1, get_qf_param(nullptr, qf));
    EXPECT_EQ(-1, set_screen_ip_dwhand(nullptr, "a", "b", "c", "d", nullptr, nullptr));
    EXPECT_EQ(0u, controller->request_count());
}

}  // namespace
