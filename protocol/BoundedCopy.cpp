#include "protocol/BoundedCopy.h"

#include <cstring>

namespace sl {

std::size_t utf8_prefix(const std::string& text, std::size_t limit) noexcept {
    if (text.size() <= limit) return text.size();
    std::size_t n = limit;
    // Step back over continuation bytes (10xxxxxx) so the cut never splits a
    // character; the byte at `n` then starts a character (or is invalid).
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

std::size_t copy_out(char* dst, std::size_t capacity, const std::string& text) noexcept {
    if (dst == nullptr || capacity == 0) return 0;
    // What follows an embedded NUL is no part of the text.
    const std::size_t length = ::strnlen(text.c_str(), text.size());
    std::size_t n = utf8_prefix(text, length < capacity - 1 ? length : capacity - 1);
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
    return n;
}

}  // namespace sl
