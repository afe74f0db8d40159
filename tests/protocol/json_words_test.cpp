// The setting-word table and the small text helpers.
#include "protocol/JsonParse.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// Each word must map to its row's number both as written and fully upper-cased, so the lookup
// ignores letter case; every number also has a two-digit "0x" form, and 1 takes "0xff" as well.
TEST(SettingWords, WholeTable) {
    const struct {
        int number;
        std::vector<std::string> words;
    } rows[] = {
        {0, {"0", "0x00", "system", "off", "false", "unlock", "dhcp", "lcd", "normal", "client"}},
        {1, {"1", "0x01", "0xff", "custom", "on", "true", "lock", "static", "dvi", "hdmi", "server",
             "sync", "discrete"}},
        {2, {"2", "0x02", "auto", "cloud", "combined"}},
        {3, {"3", "0x03", "vnkproxy"}},
        {4, {"4", "0x04", "servertls"}},
        {5, {"5", "0x05", "cloudtls"}},
        {6, {"6", "0x06"}},
        {7, {"7", "0x07"}},
        {8, {"8", "0x08"}},
    };
    for (const auto& row : rows)
        for (const auto& w : row.words) {
            EXPECT_EQ(row.number, tstring2int(w)) << w;
            std::string upper = w;
            // The cast to unsigned char keeps bytes above 127 from giving toupper a negative
            // value.
            for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(row.number, tstring2int(upper)) << upper;
        }
}

// Anything outside the table gives -1: spaces are not trimmed, numbers past 8 are unknown, and
// other spellings of a listed number, such as "0x0" or "01", do not match.
TEST(SettingWords, MixedCaseAndUnknown) {
    const struct {
        const char* word;
        int number;
    } cases[] = {
        {"On", 1}, {"oN", 1}, {"0X01", 1}, {"0xFF", 1}, {"Dhcp", 0}, {"VnkProxy", 3},
        {"", -1}, {"9", -1}, {"0x09", -1}, {"10", -1}, {" on", -1}, {"on ", -1},
        {"255", -1}, {"yes", -1}, {"0x0", -1}, {"01", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.number, tstring2int(c.word)) << "'" << c.word << "'";
}

TEST(TextHelpers, FixedLengthAndCopies) {
    // Text shorter than two characters is left-padded with zeros, so "" becomes "00"; longer text
    // comes back unchanged.
    EXPECT_EQ("05", tstr2fixlentstr("5"));
    EXPECT_EQ("00", tstr2fixlentstr(""));
    EXPECT_EQ("12", tstr2fixlentstr("12"));
    EXPECT_EQ("123", tstr2fixlentstr("123"));
    // UTF-8 bytes pass through both conversions unchanged.
    const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";
    EXPECT_EQ(utf8, tstring2string(utf8));
    EXPECT_EQ(utf8, string2tstring(utf8));
    EXPECT_EQ("ab", str2hex("ab"));
    EXPECT_EQ("ab", hex2str("ab"));
}

TEST(TextHelpers, Hex) {
    // The output is four lowercase, zero-padded hex digits: 26 is "001a".
    EXPECT_EQ("001a", short2hex(26));
    EXPECT_EQ("0000", short2hex(0));
    EXPECT_EQ("ffff", short2hex(65535));
    // Parsing skips leading spaces and an optional 0x or 0X prefix, stops at the first non-hex
    // character ("1fz" reads 0x1f = 31), gives 0 when no digit is read or for "-1", and saturates
    // at 65535 on overflow, as "12345" (0x12345) shows.
    const struct {
        const char* text;
        unsigned short value;
    } cases[] = {
        {"1a", 26}, {"0x1A", 26}, {"0X1a", 26}, {"  1a", 26}, {"ffff", 65535}, {"1fz", 31},
        {"xyz", 0}, {"", 0}, {"12345", 65535}, {"0x", 0}, {"fffffffffffffffffffff", 65535},
        {"-1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value, hex2short(c.text)) << "'" << c.text << "'";
}

}  // namespace
