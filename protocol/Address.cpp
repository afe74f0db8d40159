// The check of a caller's address text (design in Address.h).
#include "protocol/Address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sl {

namespace {

bool refuse(std::string* why, const std::string& reason) {
    if (why != nullptr) *why = reason;
    return false;
}

bool decimal_digit(char c) { return c >= '0' && c <= '9'; }

bool hex_digit(char c) {
    return decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An IPv6 address as inet_pton reads it; false with the reason otherwise,
// and for the unspecified address in any spelling ("::", its IPv4-mapped
// form "::ffff:0.0.0.0").
bool ipv6_address(const std::string& text, std::string* why, const char* notOne) {
    in6_addr address{};
    if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return refuse(why, notOne);
    const bool mappedZero = IN6_IS_ADDR_V4MAPPED(&address) &&
                            std::all_of(address.s6_addr + 12, address.s6_addr + 16, [](uint8_t b) { return b == 0; });
    if (IN6_IS_ADDR_UNSPECIFIED(&address) || mappedZero)
        return refuse(why, "the unspecified address, which names no controller");
    return true;
}

bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || decimal_digit(c) || c == '-' || c == '_';
}

// Why `c` cannot stand in an address.
std::string why_not(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) return "a byte outside ASCII (give a name in its ASCII form)";
    if (u <= 0x20 || u == 0x7F) return "white space or a control byte";
    return std::string("\"") + c + "\", which is no part of an address";
}

// Dot-separated labels of name bytes: a host name, or a numeric IPv4 form.
bool host_name(const std::string& text, std::string* why) {
    std::string name = text;
    if (name.size() > 1 && name.back() == '.') name.pop_back();  // an absolute name
    if (name.size() > 253) return refuse(why, "longer than 253 characters");
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) return refuse(why, "an empty label");
            label = 0;
            continue;
        }
        if (!name_byte(c)) return refuse(why, "holds " + why_not(c));
        if (++label > 63) return refuse(why, "a label longer than 63 characters");
    }
    if (label == 0) return refuse(why, "an empty label");
    return true;
}

// True when the last label of `text` (a dot at its end aside) is a number
// to a URL reader or to the resolver: decimal digits, or "0x" and hex
// digits. Such a text is an IPv4 address to them, never a name.
bool numeric(const std::string& text) {
    std::string name = text;
    if (!name.empty() && name.back() == '.') name.pop_back();
    const std::string last = name.substr(name.rfind('.') == std::string::npos ? 0 : name.rfind('.') + 1);
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), hex_digit);
    return !last.empty() && std::all_of(last.begin(), last.end(), decimal_digit);
}

// A numeric text read as the one IPv4 address a person reads in it: one to
// four decimal parts, each within its range (the last fills the bytes the
// others leave), none padded with zeros or hexadecimal, and not 0.0.0.0.
// `text` has passed host_name: it holds name bytes only.
bool ipv4_address(const std::string& text, std::string* why) {
    if (text.back() == '.') return refuse(why, "a numeric address with a dot at its end");
    std::vector<std::string> parts;
    for (std::size_t from = 0;;) {
        const std::size_t dot = text.find('.', from);
        parts.push_back(text.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    if (parts.size() > 4) return refuse(why, "a numeric address of more than four parts");
    bool unspecified = true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        const std::string shown = "the part \"" + part + "\"";
        if (part.size() > 1 && part[0] == '0')
            return refuse(why, shown + " begins with 0, which readers take for octal or hexadecimal");
        if (!std::all_of(part.begin(), part.end(), decimal_digit))
            return refuse(why, shown + " of a numeric address is no number");
        // Each part but the last is one byte; the last fills the rest.
        const std::uint64_t limit = i + 1 == parts.size() ? 0xFFFFFFFFull >> (8 * i) : 0xFFull;
        std::uint64_t number = 0;
        for (const char digit : part) {
            number = number * 10 + static_cast<std::uint64_t>(digit - '0');
            if (number > limit) return refuse(why, shown + " is out of range");
        }
        if (number != 0) unspecified = false;
    }
    if (unspecified) return refuse(why, "the unspecified address, which names no controller");
    return true;
}

}  // namespace

bool url_host(const std::string& address, std::string& host, std::string* why) {
    if (address.empty()) return refuse(why, "empty");
    if (address.front() == '[') {
        const char* const notOne = "brackets around something that is not an IPv6 address alone";
        if (address.size() < 2 || address.back() != ']') return refuse(why, notOne);
        if (!ipv6_address(address.substr(1, address.size() - 2), why, notOne)) return false;
        host = address;
        return true;
    }
    if (address.find(':') != std::string::npos) {
        if (!ipv6_address(address, why, "holds \":\" but is no IPv6 address (a port goes in the port argument)"))
            return false;
        host = "[" + address + "]";
        return true;
    }
    if (!host_name(address, why)) return false;
    if (numeric(address) && !ipv4_address(address, why)) return false;
    host = address;
    return true;
}

std::string bare_address(const std::string& address) {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']' &&
        address.find(':') != std::string::npos)
        return address.substr(1, address.size() - 2);
    return address;
}

std::string refused_address(const std::string& where, const std::string& address, const std::string& why) {
    // The caller's text as far as it tells what it was, not megabytes of it.
    std::string shown(address);
    if (shown.size() > 64) shown = shown.substr(0, 64) + "...";
    return where + ": the address \"" + shown + "\" is refused (" + why + ")";
}

}  // namespace sl
