// The one reader of UTF-8 that decides whether a host's text may go out.
//
// Two kinds of documents carry the host's texts: the JSON requests sent to a
// controller and the XML files it reads. Both must be well-formed UTF-8, or
// the controller's parser refuses the whole document; XML also refuses some
// characters that are valid UTF-8 (most C0 controls, U+FFFE, U+FFFF), which
// JSON simply escapes. So one decoder serves both, and each kind adds its
// own rule on the characters it decodes:
//
//     sl::utf8_ok(text)                               // JSON: well-formed only
//     sl::utf8_each(text, [](char32_t c) {            // XML: and its characters
//         return c >= 0x20 || c == 0x9 || c == 0xA || c == 0xD; });
//
// Refused in every case: malformed and truncated sequences, overlong forms,
// encoded surrogates (U+D800..U+DFFF, which no JSON or XML parser accepts
// from UTF-8) and anything above U+10FFFF.
#pragma once

#include <boost/locale/utf.hpp>

#include <string_view>

namespace sl {

// Decodes `text` and calls accept(c) for each character c in order; false at
// the first sequence that is not well-formed UTF-8 or the first character
// `accept` refuses, true otherwise (an empty text included).
template <class Accept>
bool utf8_each(std::string_view text, Accept&& accept) {
    using utf = boost::locale::utf::utf_traits<char>;
    auto p = text.begin();
    const auto end = text.end();
    while (p != end) {
        const boost::locale::utf::code_point c = utf::decode(p, end);
        if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) return false;
        if (!accept(static_cast<char32_t>(c))) return false;
    }
    return true;
}

// True when `text` is well-formed UTF-8 (what a JSON text must be).
bool utf8_ok(std::string_view text) noexcept;

// The length in bytes (1 to 4) of the well-formed character that `text`
// begins with; 0 when it begins with none (or is empty). A log line keeps
// such characters and escapes the bytes of anything else.
std::size_t utf8_character(std::string_view text) noexcept;

}  // namespace sl
