// The one place of the library's timeouts, waits and built-in settings.
// The defaults are the controller protocol's own; tests shorten the waits
// through tunables() without changing any other behaviour.
#pragma once

#include <string>

namespace sl {

// The built-in account's default: the SCREENLINK_ACCOUNT environment variable
// when it is set and not empty, else "mirel".
std::string default_builtin_account();

struct Tunables {
    // Each subsystem adds its own fields here, with the protocol's default.

    // ---- HTTP transport and sessions (protocol/) --------------------------
    // The account name of password changes and of the relay's identification
    // logins. Never stands in for a missing password.
    std::string builtin_account = default_builtin_account();
    // JSON posts on a session's kept handle (InitJson): connect and whole
    // request, in milliseconds.
    long json_connect_ms = 4000;
    long json_timeout_ms = 10000;
    // The kept handle armed again after an upload or download (SetPostHead).
    long posthead_connect_ms = 20000;
    long posthead_timeout_ms = 20000;
    // Self-contained requests (Post, Get, Posts, Gets, GetJson).
    long plain_connect_ms = 3000;
    long plain_timeout_ms = 3000;
    // Multipart posts (PostFile, MultiPostFile).
    long multipart_connect_ms = 30000;
    long multipart_timeout_ms = 30000;
    // Chunked uploads: connect limit of a direct upload (its whole limit is
    // the range end in bytes taken as seconds), and both limits of a relay
    // upload on the kept handle.
    long upload_connect_ms = 3000;
    long service_connect_ms = 10000;
    long service_timeout_ms = 20000;
    // Downloads (GetFile): connect limit; the transfer itself has no total
    // limit, only the low-speed limit below.
    long download_connect_ms = 3000;
    // Chunk uploads and downloads abort when fewer than low_speed_bytes per
    // second pass for low_speed_seconds, so that a controller that stops
    // reading or sending cannot hang the host.
    long low_speed_bytes = 1;
    long low_speed_seconds = 30;
    // InitHttp: attempts at creating the kept handle, and the wait between two.
    int init_http_attempts = 3;
    long init_http_retry_ms = 100000;
    // Fault injection for tests: this many of the next libcurl handle
    // creations fail as if libcurl had none to give. Always 0 in use.
    int curl_handle_faults = 0;

    // ---- UDP discovery and commands (discovery/) ---------------------------
    // The timeout every UDP channel is built with: a search collects for
    // timeout x 10 rounds (so at most 30 datagrams per local address), a
    // command waits at most timeout seconds for its reply.
    int udp_timeout = 3;
    // The longest wait of one collecting round of a search, in microseconds.
    long udp_round_us = 50000;
    // The length of one second of a command's wait, in microseconds.
    long udp_second_us = 1000000;
};

// The process-wide settings. Not guarded: set them before any call runs.
Tunables& tunables() noexcept;

}  // namespace sl
