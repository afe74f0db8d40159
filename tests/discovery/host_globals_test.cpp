// A C host's own globals named like the library's exported UDP stamp: the
// host program (globals_host.c, linked to the shared library) runs in the
// library's namespace against an emulated controller, started through
// $SCREENLINK_TEST_LAUNCHER in a cross build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/udp_rig.h"

namespace {

using sltest::make_cards;
using sltest::rig_options;
using sltest::start_cards;

TEST(HostGlobals, StampNamedGlobalsOfACHostKeepTheirValues) {
    const char* bin = std::getenv("SCREENLINK_BINARY_DIR");
    ASSERT_NE(bin, nullptr) << "SCREENLINK_BINARY_DIR not set";
    const auto cards = make_cards(1);
    SLTEST_NETWORK(net, rig_options(cards));
    auto emulator = start_cards(*net, cards);

    std::vector<std::string> args = sltest::test_launcher();
    args.insert(args.end(), {std::string(bin) + "/tests/discovery_globals_host", cards[0].barcode,
                             cards[0].pid});
    std::string out, err;
    const int status = net->in_host([&] { return sltest::run_tool(args, &out, &err); });
    EXPECT_EQ(0, status) << out << err;

    // The library kept a stamp of its own: the request carried what the host
    // set, and the code it reports is the one the controller's reply gave.
    const auto log = emulator->log();
    ASSERT_EQ(1u, log.size()) << out << err;
    const auto& rf = log[0].json["protocol"]["remotefunction"];
    EXPECT_EQ("setShadowNet", log[0].function);
    EXPECT_EQ("fp-host", rf["fingerprint"]);
    EXPECT_EQ("sig-host", rf["signature"]);
    const std::string line = "\ncode=";
    const auto at = out.find(line);
    ASSERT_NE(std::string::npos, at) << out;
    const std::string reported = out.substr(at + line.size(), out.find('\n', at + 1) - at - line.size());
    EXPECT_EQ(0u, reported.rfind("vc", 0)) << reported;
}

}  // namespace
