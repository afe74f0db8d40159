// The check of a caller's address text (design in Address.h).
#include "protocol/Address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace sl {

namespace {

bool ipv6_literal(const std::string& text) {
    in6_addr address{};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Why `c` cannot stand in an address.
std::string why_not(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) return "a byte outside ASCII (give a name in its ASCII form)";
    if (u <= 0x20 || u == 0x7F) return "white space or a control byte";
    return std::string("\"") + c + "\", which is no part of an address";
}

bool refuse(std::string* why, const std::string& reason) {
    if (why != nullptr) *why = reason;
    return false;
}

// A host name or a numeric IPv4 form: dot-separated labels of name bytes.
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

}  // namespace

bool url_host(const std::string& address, std::string& host, std::string* why) {
    if (address.empty()) return refuse(why, "empty");
    if (address.front() == '[') {
        if (address.size() < 2 || address.back() != ']' || !ipv6_literal(address.substr(1, address.size() - 2)))
            return refuse(why, "brackets around something that is not an IPv6 address alone");
        host = address;
        return true;
    }
    if (address.find(':') != std::string::npos) {
        if (!ipv6_literal(address))
            return refuse(why, "holds \":\" but is no IPv6 address (a port goes in the port argument)");
        host = "[" + address + "]";
        return true;
    }
    if (!host_name(address, why)) return false;
    host = address;
    return true;
}

std::string bare_address(const std::string& address) {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']' &&
        address.find(':') != std::string::npos)
        return address.substr(1, address.size() - 2);
    return address;
}

}  // namespace sl
