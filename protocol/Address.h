// The controller's address as a caller gives it, checked where it enters:
// the one place where an address text becomes the host of a URL.
//
// Why. The base URL of a session is "http://" + address + ":" + port + "/".
// Written there as it came, an address text can say more than which host:
// "198.51.100.2:8080/#" would log in on port 8080 whatever port the caller
// gave, "a@b" would send the rest as a user name, a space or a line feed
// would end up in the request line. So the text must be one host and
// nothing else, and that is decided before any request is made. It is the
// one check of an address text the library is given: a controller's, for
// every call that opens a session (sl::base_url), and the relay's
// (Set_server, "proxy.xml"), which becomes the "Host:" of a relay upload.
//
// Taken, as one host each:
//   * an IPv4 address in decimal: dotted ("198.51.100.2", also the short
//     forms a URL reader completes, "127.1" for 127.0.0.1) or one number
//     ("3325256706");
//   * an IPv6 address, bare or in brackets ("fe80::1", "[::1]",
//     "::ffff:198.51.100.2"); it goes into the URL in brackets. A zone
//     ("fe80::1%eth0") is not taken;
//   * a host name: labels of ASCII letters, digits, "-" and "_" (1 to 63
//     characters each) joined by dots, at most 253 characters, one dot at
//     the end allowed ("card-7.example.", "localhost"). It is resolved by
//     the system's resolver (hosts file, DNS) when the request connects;
//     an internationalised name is given in its ASCII ("xn--") form.
// Refused, whatever else the text holds: the empty text, a port, a path, a
// query or fragment, a user part, white space, a control byte, any byte
// outside ASCII, brackets around anything but an IPv6 address.
//
// One text, one host. A text whose last label is a number (digits, or "0x"
// and hex digits) is an IPv4 address to every reader of URLs and to the
// resolver, never a name (no top-level domain is numeric), so it is read
// here as one and must be one: at most four parts, each a decimal number
// within its range. Refused among those:
//   * a part that begins with 0 and has more characters ("010", "001",
//     "0177") or is hexadecimal ("0x7f"): a person reads "127.0.0.010" as
//     decimal, the resolver as octal (127.0.0.8), so the call would reach
//     another host than the one read;
//   * a part out of range ("256"), more than four parts, a part that is no
//     number ("card.7"), a dot at the end: the resolver would take such a
//     text for a name and ask DNS for it;
//   * the unspecified address ("0", "0.0.0.0", and "::", "[::]",
//     "::ffff:0.0.0.0" in IPv6): it names no controller, and a connection
//     to it reaches the host's own services.
//
//     std::string url;
//     if (!sl::base_url("net_login", ip, port, url)) return 0;  // logged, nothing sent
//     session->InitHttp(url);      // "http://[fe80::1]:80/" for ip "fe80::1"
//
// What it cannot know: whether a name resolves, or to what. A name that
// resolves to nothing fails when the request connects (libcurl's code 6,
// with the reason in the log line of the request).
#pragma once

#include <string>

namespace sl {

// The host part of a URL for the address text `address` (IPv6 in
// brackets), or false with the reason in *why (when given) for a text
// that is no address as taken above.
bool url_host(const std::string& address, std::string& host, std::string* why = nullptr);

// The address text without the brackets of an IPv6 address ("[::1]" ->
// "::1"); any other text as it is. For comparing two spellings of one
// address text, such as a target's and the relay's.
std::string bare_address(const std::string& address);

// The log line's text for an address text refused by url_host for `why`:
// `where` (the call), the text (its first 64 bytes, when longer) and the
// reason. The caller says what follows (nothing is sent; a setting kept).
std::string refused_address(const std::string& where, const std::string& address, const std::string& why);

}  // namespace sl
