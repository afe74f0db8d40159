// Reading "proxy.xml": what the reader accepts, what makes it fail, and the
// port lookup by barcode, on texts (the file itself is read by the proxy
// tests, in a child process with its own working folder). And the relay
// address that Set_server and the file set: checked as a controller's.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "protocol/Address.h"
#include "protocol/HttpClient.h"
#include "protocol/Placement.h"
#include "relay/Relay.h"
#include "screenlink.h"

namespace {

bool parse(const std::string& text, sl::ProxyConfig& config, std::string* error = nullptr) {
    std::istringstream in(text);
    return sl::parse_proxy_config(in, config, error);
}

int lookup(const std::string& text, const std::string& barcode, std::string* error = nullptr) {
    std::istringstream in(text);
    return sl::find_config_port(in, barcode, error);
}

TEST(ProxyConfig, AWholeFileIsRead) {
    sl::ProxyConfig c;
    ASSERT_TRUE(parse("<config><log>2</log><serverip>203.0.113.7</serverip>"
                      "<serverport> 9000 </serverport><device>"
                      "<card><barcode>SL1</barcode><port>9001</port></card>"
                      "<anything><port>9002</port><barcode> SL2 </barcode></anything>"
                      "</device><other>ignored</other></config>",
                      c));
    EXPECT_TRUE(c.has_log);
    EXPECT_EQ(c.log, 2);
    EXPECT_TRUE(c.has_serverip);
    EXPECT_EQ(c.serverip, "203.0.113.7");
    EXPECT_EQ(c.serverport, 9000);  // blanks around the digits are fine
    ASSERT_EQ(c.devices.size(), 2u);
    EXPECT_EQ(c.devices[1].first, " SL2 ");  // texts are kept as they stand
    EXPECT_EQ(c.devices[1].second, 9002);
}

TEST(ProxyConfig, AbsentElementsChangeNothing) {
    sl::ProxyConfig c;
    ASSERT_TRUE(parse("<config/>", c));
    EXPECT_FALSE(c.has_log);
    EXPECT_FALSE(c.has_serverip);
    EXPECT_EQ(c.serverport, 0);
    EXPECT_TRUE(c.devices.empty());
}

TEST(ProxyConfig, FaultsStopTheReadingButKeepWhatCameBefore) {
    const struct {
        const char* name;
        const char* text;
        bool logKept;
        bool ipKept;
    } cases[] = {
        {"not XML", "<config><log>1</log>", false, false},
        {"log not a number", "<config><log>x</log><serverip>a</serverip></config>", false, false},
        {"serverport not a number", "<config><log>1</log><serverip>a</serverip><serverport>90x</serverport></config>", true, true},
        {"serverport above 65535", "<config><log>1</log><serverip>a</serverip><serverport>65536</serverport></config>", true, true},
        {"serverport negative", "<config><log>1</log><serverport>-1</serverport></config>", true, false},
        {"entry without barcode", "<config><log>1</log><device><c><port>1</port></c></device></config>", true, false},
        {"entry without port", "<config><log>1</log><device><c><barcode>b</barcode></c></device></config>", true, false},
        {"port out of range", "<config><log>1</log><device><c><barcode>b</barcode><port>70000</port></c></device></config>", true, false},
        {"comment in device", "<config><log>1</log><device><!-- x --><c><barcode>b</barcode><port>1</port></c></device></config>", true, false},
        {"attribute of device", "<config><log>1</log><device kind=\"x\"><c><barcode>b</barcode><port>1</port></c></device></config>", true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        sl::ProxyConfig c;
        std::string error;
        EXPECT_FALSE(parse(k.text, c, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(c.has_log, k.logKept);
        EXPECT_EQ(c.has_serverip, k.ipKept);
    }
}

TEST(ProxyConfig, PortLookupReadsEntriesOnlyUpToTheMatch) {
    const std::string file =
        "<config><device>"
        "<c><barcode>SL1</barcode><port>9001</port></c>"
        "<c><barcode>SL1</barcode><port>9009</port></c>"
        "<c><barcode> SL2 </barcode><port>9002</port></c>"
        "<!-- after the first entries -->"
        "<c><barcode>SL3</barcode><port>9003</port></c>"
        "<c><barcode>SL4</barcode><port>bad</port></c>"
        "</device></config>";
    std::string error;
    EXPECT_EQ(lookup(file, "SL1"), 9001);  // the first of two
    EXPECT_EQ(lookup(file, " SL2 "), 9002);
    EXPECT_EQ(lookup(file, "SL2"), -1);
    // Past the comment the reading fails.
    EXPECT_EQ(lookup(file, "SL3", &error), -1);
    EXPECT_FALSE(error.empty());
    const std::string noComment =
        "<config><device><c><barcode>SL4</barcode><port>bad</port></c></device></config>";
    error.clear();
    EXPECT_EQ(lookup(noComment, "SL4", &error), -1);
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_EQ(lookup("<config><serverport>1</serverport></config>", "SL1", &error), -1);
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(lookup("<config>", "SL1", &error), -1);
    EXPECT_FALSE(error.empty());
}

std::vector<std::string> g_lines;
void observe(const std::string& line) { g_lines.push_back(line); }

// The relay address is taken only as a controller's address would be: a
// text that names no one host is refused with a log line and the address
// before stays, for the routes and the "Host:" header alike. An IPv6
// address goes into "Host:" in brackets, whichever way it was given.
TEST(RelayAddress, SetServerTakesOnlyWhatNamesOneHost) {
    const std::string saved = g_sServiceIp;
    const int savedDestination = g_iWriteFile;
    sl::set_relay_log_observer(observe);
    g_iWriteFile = 3;  // the observer sees every line; the console none
    char good[] = "198.51.100.7";
    Set_server(good);
    ASSERT_EQ("198.51.100.7", g_sServiceIp);
    EXPECT_EQ("Host:198.51.100.7", sl::relay_host_header("http://198.51.100.7:80/"));
    EXPECT_EQ("", sl::relay_host_header("http://198.51.100.8:80/"));
    for (const char* bad : {"198.51.100.07", "0x7f.0.0.1", "0.0.0.0", "::", "198.51.100.7:8080", "[::1]:80",
                            "a b", "198.51.100.7\r\nX: y", "", "fe80::1%eth0"}) {
        SCOPED_TRACE(bad);
        g_lines.clear();
        std::string text(bad);
        Set_server(&text[0]);
        EXPECT_EQ("198.51.100.7", g_sServiceIp);
        ASSERT_EQ(1u, g_lines.size());
        EXPECT_NE(std::string::npos, g_lines[0].find("Set_server: the address")) << g_lines[0];
        EXPECT_NE(std::string::npos, g_lines[0].find("the relay address stays \"198.51.100.7\"")) << g_lines[0];
    }
    const struct {
        const char* given;
        const char* url;
    } six[] = {{"::1", "http://[::1]:5080/"}, {"[::1]", "http://[::1]:5080/upload"},
               {"2001:db8::7", "http://[2001:db8::7]:80/;stok=1/"}};
    for (const auto& v : six) {
        SCOPED_TRACE(v.given);
        g_lines.clear();
        std::string text(v.given);
        Set_server(&text[0]);
        EXPECT_EQ(v.given, g_sServiceIp);
        EXPECT_TRUE(g_lines.empty());
        const std::string bare = sl::bare_address(v.given);
        EXPECT_EQ("Host:[" + bare + "]", sl::relay_host_header(v.url));
        EXPECT_TRUE(sl::relay_route(bare));
        EXPECT_TRUE(sl::relay_route("[" + bare + "]"));
    }
    Set_server(nullptr);
    EXPECT_EQ("2001:db8::7", g_sServiceIp);
    sl::set_relay_log_observer(nullptr);
    g_iWriteFile = savedDestination;
    g_sServiceIp = saved;
}

}  // namespace
