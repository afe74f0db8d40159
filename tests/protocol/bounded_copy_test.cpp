#include "protocol/BoundedCopy.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct CopyCase {
    const char* text;
    std::size_t capacity;
    const char* expected;
};

TEST(BoundedCopy, CutsAtCapacityOnCharacterBoundary) {
    // "é" is two bytes (C3 A9), "€" three (E2 82 AC).
    const CopyCase cases[] = {
        {"hello", 16, "hello"},
        {"hello", 6, "hello"},
        {"hello", 5, "hell"},
        {"hello", 1, ""},
        {"", 4, ""},
        {"a\xC3\xA9", 3, "a"},         // the two-byte character does not fit whole
        {"a\xC3\xA9", 4, "a\xC3\xA9"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},
        {"\xE2\x82\xAC", 3, ""},
    };
    for (const auto& c : cases) {
        char buf[32];
        std::memset(buf, 'X', sizeof buf);
        std::size_t n = sl::copy_out(buf, c.capacity, c.text);
        EXPECT_STREQ(buf, c.expected) << c.text << " cap " << c.capacity;
        EXPECT_EQ(n, std::strlen(c.expected));
        // Nothing beyond the capacity is touched.
        for (std::size_t i = c.capacity; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 'X');
    }
}

TEST(BoundedCopy, TextEndsAtItsFirstNulAndFieldsAreZeroAfterIt) {
    const std::string text("AB\0CD", 5);
    // A caller's buffer: the text and its NUL, nothing after them.
    char buf[8];
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(sl::copy_out(buf, sizeof buf, text), 2u);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string("AB\0XXXXX", 8));

    // A record's field: zeros to its end, also after a cut text.
    struct Case {
        std::string text;
        std::string field;
    };
    const Case cases[] = {
        {text, std::string("AB\0\0\0\0\0\0", 8)},
        {"ab", std::string("ab\0\0\0\0\0\0", 8)},
        {"abcdefghij", std::string("abcdefg\0", 8)},
        {std::string("\0CD", 3), std::string(8, '\0')},
    };
    for (const Case& c : cases) {
        char field[8];
        std::memset(field, 'X', sizeof field);
        sl::copy_field(field, c.text);
        EXPECT_EQ(std::string(field, sizeof field), c.field) << c.text;
    }
}

TEST(BoundedCopy, NullOrEmptyBufferWritesNothing) {
    EXPECT_EQ(sl::copy_out(nullptr, 10, "abc"), 0u);
    char c = 'X';
    EXPECT_EQ(sl::copy_out(&c, 0, "abc"), 0u);
    EXPECT_EQ(c, 'X');
}

}  // namespace
