/*
 * Strict decimal reading of reply texts; port_or maps any failed reading to the caller's fallback.
 */
#include "protocol/Ports.h"

#include <charconv>

namespace sl {

bool read_decimal(const std::string& text, long long min, long long max, long long& value) noexcept {
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes a '-' but not a '+'; a '+' must be followed by a digit.
    if (first != last && *first == '+') {
        ++first;
        if (first == last || *first < '0' || *first > '9') return false;
    }
    // An empty text has no digit to read.
    if (first == last) return false;
    long long result = 0;
    const auto res = std::from_chars(first, last, result, 10);
    // A trailing blank, as in "12 ", stops ptr short of last and fails.
    if (res.ec != std::errc() || res.ptr != last) return false;
    if (result < min || result > max) return false;
    value = result;
    return true;
}

int port_or(const std::string& text, int fallback) noexcept {
    long long port = 0;
    // "70000" exceeds kPortMax and gives fallback; "-1" stays -1.
    if (!read_decimal(text, kPortMin, kPortMax, port)) return fallback;
    return static_cast<int>(port);
}

}  // namespace sl
