/*
 * Checks whole texts through utf8_each with a filter that takes every character.
 */
#include "protocol/Utf8.h"

namespace sl {

bool utf8_ok(std::string_view text) noexcept {
    return utf8_each(text, [](char32_t) { return true; });
}

std::size_t utf8_character(std::string_view text) noexcept {
    using utf = boost::locale::utf::utf_traits<char>;
    auto p = text.begin();
    if (p == text.end()) return 0;
    const boost::locale::utf::code_point c = utf::decode(p, text.end());
    if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) return 0;
    // decode moved p past the sequence, so the distance is its length.
    return static_cast<std::size_t>(p - text.begin());
}

}  // namespace sl
