// The UDP stamp's exported texts as a C++ host reads them through the
// shared library and the public header: the very objects the library uses.
#include <gtest/gtest.h>

#include <string>

#include "screenlink.h"

TEST(StampInterface, HostReadsAndWritesTheLibrarysOwnStamp) {
    set_udp_stamp("a fingerprint longer than any in-place buffer", "a signature as long as that");
    EXPECT_EQ("a fingerprint longer than any in-place buffer", fingerprint);
    EXPECT_EQ("a signature as long as that", sign);

    // Without a refresh nothing is sent: the library copies its own code.
    code = "set by the host, long enough to live on the heap";
    char out[SL_TEXT_CAPACITY] = "#";
    EXPECT_EQ(0, get_udp_stamp("SL000100", "a0b1", out, 0));
    EXPECT_STREQ("set by the host, long enough to live on the heap", out);

    set_udp_stamp("", "");
    EXPECT_EQ("", fingerprint);
    EXPECT_EQ("", sign);
    code.clear();
}
