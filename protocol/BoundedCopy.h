// The one bounded copy of a text into a caller's buffer. The exported
// interface passes no size with a text output, so each output has a capacity
// documented in the public header; nothing is written past it.
#pragma once

#include <cstddef>
#include <string>

namespace sl {

// Copies `text` into `dst`, which holds `capacity` bytes including the
// terminating NUL. A text that does not fit is cut at a UTF-8 character
// boundary. Returns the number of bytes copied before the NUL. A null `dst`
// or a zero capacity writes nothing.
std::size_t copy_out(char* dst, std::size_t capacity, const std::string& text) noexcept;

// Copies `text` into a fixed-width text field of a record: at most N - 1
// bytes and the NUL, never past the field.
template <std::size_t N>
std::size_t copy_field(char (&field)[N], const std::string& text) noexcept {
    return copy_out(field, N, text);
}

// The length of the longest prefix of `text` of at most `limit` bytes that
// ends on a UTF-8 character boundary.
std::size_t utf8_prefix(const std::string& text, std::size_t limit) noexcept;

}  // namespace sl
