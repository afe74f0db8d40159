// The controller's address as a caller gives it, checked where it enters:
// the one place where an address text becomes the host of a URL.
//
// Why. The base URL of a session is "http://" + address + ":" + port + "/".
// Written there as it came, an address text can say more than which host:
// "198.51.100.2:8080/#" would log in on port 8080 whatever port the caller
// gave, "a@b" would send the rest as a user name, a space or a line feed
// would end up in the request line. So the text must be one host and
// nothing else, and that is decided before any request is made.
//
// Taken, as one host each:
//   * an IPv4 address, in dotted decimal or any other numeric form a URL
//     reader takes for one ("198.51.100.2", "3325256706", "198.51.100.02");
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

}  // namespace sl
