#include "protocol/Ports.h"

namespace sl {

bool read_decimal(const std::string& text, long long min, long long max, long long& value) noexcept {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return false;
    // Accumulate as a negative number so that the lowest value of the range
    // is reachable; stop as soon as the magnitude leaves any useful range.
    long long acc = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        if (acc < -(1LL << 40)) return false;  // far outside every field's range
        acc = acc * 10 - (c - '0');
    }
    const long long result = negative ? acc : -acc;
    if (result < min || result > max) return false;
    value = result;
    return true;
}

int port_or(const std::string& text, int fallback) noexcept {
    long long port = 0;
    if (!read_decimal(text, kPortMin, kPortMax, port)) return fallback;
    return static_cast<int>(port);
}

}  // namespace sl
