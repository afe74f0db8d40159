// Reading numbers and ports out of the texts that controllers send. Every
// value of a reply travels as a text; these are the one strict reading of a
// decimal number and the one reading of a port, shared by every subsystem
// that turns a reply into a record.
#pragma once

#include <string>

namespace sl {

// Reads `text` as a whole decimal number: an optional '+' or '-' followed by
// at least one digit, nothing else (no blanks). Returns true and sets `value`
// when the number lies in [min, max]; otherwise returns false and leaves
// `value` alone.
bool read_decimal(const std::string& text, long long min, long long max, long long& value) noexcept;

// The lowest and highest values that read as a port. A controller may report
// -1 (and other small negatives) for a service it does not run; those pass
// through as they are so that a caller can tell them from a real port.
constexpr long long kPortMin = -32768;
constexpr long long kPortMax = 65535;

// A port text as a number: every valid port 0 to 65535 reads as itself, a
// negative number down to -32768 as itself; an absent, empty or unreadable
// text (or one out of that range) gives `fallback`.
int port_or(const std::string& text, int fallback) noexcept;

}  // namespace sl
