// The one bounded copy of a text into a caller's buffer or a record's field.
// The exported interface passes no size with a text output, so each output
// has a capacity documented in the public header; nothing is written past it.
//
// A text ends at its first NUL: a reply value such as "AB\u0000CD" arrives as
// the five bytes A, B, NUL, C, D, and is copied as "AB". A caller's buffer
// receives the text and its NUL and nothing more; a record's field receives
// the text, then zeros up to its last byte, as the public records promise:
//
//     char field[8];                        // any bytes before
//     copy_field(field, std::string("AB\0CD", 5));
//     // field: 'A' 'B' 0 0 0 0 0 0
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace sl {

// Copies `text`, up to its first NUL, into `dst`, which holds `capacity`
// bytes including the terminating NUL. A text that does not fit is cut at a
// UTF-8 character boundary. Returns the number of bytes copied before the
// NUL. A null `dst` or a zero capacity writes nothing.
std::size_t copy_out(char* dst, std::size_t capacity, const std::string& text) noexcept;

// Copies `text` into a fixed-width text field of a record: at most N - 1
// bytes up to its first NUL, then zeros to the end of the field.
template <std::size_t N>
std::size_t copy_field(char (&field)[N], const std::string& text) noexcept {
    const std::size_t n = copy_out(field, N, text);
    std::memset(field + n, 0, N - n);
    return n;
}

// The length of the longest prefix of `text` of at most `limit` bytes that
// ends on a UTF-8 character boundary.
std::size_t utf8_prefix(const std::string& text, std::size_t limit) noexcept;

}  // namespace sl
