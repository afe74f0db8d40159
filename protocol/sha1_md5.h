// SHA-1 (FIPS 180-1) of one buffer, and the small encoders of the protocol:
// Base64 (RFC 4648), percent-encoding and in-place replacement.
#pragma once

#include <cstddef>
#include <string>

// The 20-byte SHA-1 of `data`, in standard (big-endian word) order, written to
// `result` (room for 20 bytes, not null). Returns `result`.
unsigned char* sha1(const unsigned char* data, std::size_t length, unsigned char* result);

// Copies `length` bytes, zero-fills up to the next multiple of 4 (so `to`
// needs that room) and reverses the byte order of every 32-bit word.
void* swap_uint32_memcpy(void* to, const void* from, std::size_t length);

// Replaces *out with the padded Base64 text of `in`; true when it is not empty.
bool Base64Encode(std::string* out, const std::string& in);

// Every byte but ASCII letters and digits as "%XX" (upper-case hex).
std::string UrlEncode(const std::string& in);

// Replaces every occurrence of `from` in `text`, never searching the inserted
// text again. An empty `from` changes nothing.
void replace_all(std::string& text, const std::string& from, const std::string& to);

namespace sl {
// The MD5 of one buffer through the unit's MD5 step functions, as
// lower-case hexadecimal. Internal: lets the tests check those steps.
std::string zen_md5_hex(const unsigned char* data, std::size_t length);
}  // namespace sl
