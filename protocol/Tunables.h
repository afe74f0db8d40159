// The one place of the library's timeouts, waits and built-in settings.
// The defaults are the controller protocol's own; tests shorten the waits
// through tunables() without changing any other behaviour.
#pragma once

#include <cstddef>
#include <string>

#include "screenlink.h"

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
    // Chunk sizes: the direct form sends 8 MiB a request (one buffer of that
    // size per upload, four for a large file), the relay form 1 MiB.
    // Files above upload_range_threshold bytes (from 16 MiB on) go up as
    // four ranges on four connections. Tests lower all three so that a
    // small file shows the large-file paths.
    long long upload_chunk_bytes = 8LL << 20;
    long long relay_chunk_bytes = 1LL << 20;
    long long upload_range_threshold = 0xFFFFFF;
    // The check of an upload's bytes (protocol/UploadCheck.h) reads the file
    // for its MD5 on a thread of its own, beside the chunks as they go out,
    // when the file is larger than this; a smaller one is read after its
    // chunks, on the sending thread: for a file of 1 MiB that takes a few
    // milliseconds, about what starting a thread costs on the target.
    long long upload_check_beside_bytes = 1LL << 20;
    // An upload that ends early checks what went out all the same, before it
    // returns: a cancelled one may go on reading its file for this long
    // after the cancel (a cancelled send must still end within about two
    // seconds). What it could not check in that time is not trusted: its
    // temporary file is deleted on the controller, and the next send sends
    // it whole. Half a second reads some hundreds of MiB on the target, so
    // a file cancelled late in its upload, whose rest is short and already
    // read beside the chunks, keeps what went out.
    long upload_cancel_check_ms = 500;
    // Temporary files whose bytes an upload refused (they are not the named
    // file) are deleted on the controller and also remembered by the
    // process (by controller and upload id), so that the next upload of the
    // id sends every byte again even where the controller kept the file;
    // this many at most, the oldest forgotten first. A refusal means a host
    // file changed while it was sent: rare.
    std::size_t spoiled_uploads_kept = 256;
    // Downloads (GetFile): connect limit; the transfer itself has no total
    // limit, only the low-speed limit below.
    long download_connect_ms = 3000;
    // Chunk uploads and downloads abort when fewer than low_speed_bytes per
    // second pass for low_speed_seconds, so that a controller that stops
    // reading or sending, or trickles, cannot hang the host. This covers the
    // wait for a chunk's reply too. A link slower than 1 KiB/s for half a
    // minute is no working link.
    long low_speed_bytes = 1024;
    long low_speed_seconds = 30;
    // The switch-off of uploads or downloads (TransferSwitch): a failed one
    // is sent again after a pause of switch_off_retry_ms, then of twice as
    // long each time, for as long as switch_off_budget_ms lasts. The
    // attempts' own waits count against the budget as well: each request
    // waits for its reply at most what is left of it. A switch left on lets
    // the controller take chunks without a login, and a reset or a proxy's
    // 502 at the end of a long transfer is usually over within a few
    // seconds; a link that is down must not hold the call for the JSON
    // timeout twice over either.
    long switch_off_retry_ms = 250;
    long switch_off_budget_ms = 5000;
    // After a cancel, the most a program transfer still waits for the
    // controller: every request it sends from then on (the switch-off with
    // all its retries, the logout of the one-shot form) is bounded by it.
    // The request in flight when the cancel comes ends within
    // cancel_poll_ms (a JSON request) or within a second (a chunk), so a
    // cancelled send returns within about two seconds even when the link
    // is down.
    long cancel_wait_ms = 500;
    // How often a JSON request of a transfer looks at the transfer's cancel
    // while it waits for its reply.
    long cancel_poll_ms = 50;
    // The pause before the one retry of a failed closing logout of a
    // one-shot call: a session left open holds one of the controller's few
    // sessions until it restarts, and a connection reset is usually over a
    // second later.
    long logout_retry_ms = 1000;
    // InitHttp: attempts at creating the kept handle, and the wait between two.
    int init_http_attempts = 3;
    long init_http_retry_ms = 100000;
    // Fault injection for tests: this many of the next libcurl handle
    // creations fail as if libcurl had none to give. Always 0 in use.
    int curl_handle_faults = 0;

    // ---- What a peer can make the library hold (protocol/) ----------------
    // Anything that answers at a controller's address decides what the
    // library reads; every reply kept in memory has a bound. Past it the
    // request fails with libcurl's write error (23) and nothing more is read.
    // JSON replies (and the replies of multipart posts and self-contained
    // requests): folder listings have no bound of their own, and 8 MiB holds
    // tens of thousands of entries.
    std::size_t json_reply_limit = 8u << 20;
    // The most values one JSON reply may hold (its members and elements,
    // the root included), HTTP or UDP. A reply's tree costs a few hundred
    // bytes a value, tens of times its text, so the byte limit alone lets a
    // reply of small values take hundreds of MiB. A reply past it is refused
    // before its tree is built, with kReplyLimitCode. The largest listing a
    // controller gives is its sensor list (SL_SENSOR_CAPACITY records, each
    // of about a dozen members); font lists fill SL_FONT_TEXT_CAPACITY with
    // fewer, and folder listings and logs come as one text or a file. This
    // holds twice the sensor list.
    std::size_t json_value_limit = 32768;
    // The reply to one upload chunk: a list of ranges or "Upload OK".
    std::size_t chunk_reply_limit = 64u << 10;
    // A download stops with a write error past this many bytes and leaves
    // the host's file as it was.
    long long download_limit = 4LL << 30;
    // Request and reply bodies are logged up to this many bytes, then their
    // full length.
    std::size_t log_body_prefix = 4096;
    // Queued log lines waiting for standard output or a relay log file, in
    // bytes: past it lines are dropped and counted, so that a stalled
    // standard output never holds up a call (protocol/LogWriter.h).
    std::size_t log_queue_bytes = 1u << 20;
    // How long the process's exit waits for lines still queued.
    long log_exit_drain_ms = 2000;
    // Queued lines come in runs (a relay bridge logs every transfer it
    // makes): once it has written some, the log writer lets the next ones
    // gather this long (or until they fill a quarter of the queue) and
    // writes them together, instead of being woken for each line; the
    // thread that logs them is then never held up by those wake-ups.
    // Queued lines reach their destination this much later at most.
    long log_gather_ms = 10;
    // The longest session id a login takes, in characters. The id goes
    // into every URL of the session and every upload's header: a
    // controller's ids are a few dozen characters, and one of megabytes
    // would cost as much again with every request. A login whose id is
    // longer fails with -1 and sends nothing under it.
    std::size_t session_id_limit = 256;
    // A session keeps the last this many controller error messages.
    std::size_t error_messages_kept = 64;
    // Fault injection for tests: this many of the next chunk-buffer
    // allocations of direct uploads throw std::bad_alloc, once
    // upload_buffer_fault_skip more have gone through (a range worker's,
    // after the first chunk that goes alone). Always 0 in use.
    int upload_buffer_faults = 0;
    int upload_buffer_fault_skip = 0;
    // Fault injection for tests: this many of the next range worker starts
    // of a large upload fail as if the system had no thread to give (the
    // upload then ends by that exception). Always 0 in use.
    int upload_worker_start_faults = 0;

    // ---- Program build (programs/) -----------------------------------------
    // The most slots a playlist's timed schedule may hold (each about 18
    // bytes of the list file). A build whose schedule would hold more fails
    // before it writes anything. 100,000 covers a whole day of programs that
    // play one second each.
    long long schedule_slot_limit = 100000;
    // The files a build or a local export writes before it makes them
    // durable and places them (programs/HostFiles.h, PlacementBatch): each
    // such round costs one sync of the file system, and each file held
    // meanwhile holds a descriptor (a build's two, with its program's
    // folder). 64 makes a build of up to 63 programs durable with one sync
    // and keeps the descriptors far below the 1024 a host may have.
    std::size_t placement_batch_files = 64;
    // The unit files of one dynamic-area update with files (update_dynamic,
    // update_dynamic_unit) are each read once, into memory: the MD5 in a
    // part's name and the bytes its post sends come from that one reading,
    // so a file rewritten meanwhile never goes out under a name that is not
    // its content. The most they may hold in all, each distinct file once;
    // a call whose files hold more fails before anything is sent. A unit's
    // picture or clip is a few MiB, and a post of 64 MiB takes some 6 s on
    // a 100 Mbit/s link, well inside the multipart post's 30 s; the host's
    // memory pays it only for the call. (The public header states it.)
    long long dynamic_files_limit = 64LL << 20;

    // ---- UDP discovery and commands (discovery/) ---------------------------
    // The timeout every UDP channel is built with: a search takes at most
    // timeout x 10 replies per local address (30) and listens for as many
    // rounds, a command waits at most timeout seconds for its reply.
    int udp_timeout = 3;
    // The length of one round of a search's window, in microseconds: the
    // search listens for timeout x 10 of them (1.5 s), held to one deadline.
    long udp_round_us = 50000;
    // The length of one second of a command's wait, in microseconds.
    long udp_second_us = 1000000;
    // The pause before a refused MAC address setting is sent once more, in
    // milliseconds (taken through the one sleep hook).
    long udp_mac_retry_ms = 300;
    // The receive buffer a search's socket asks for, in bytes per reply of
    // the share it reads for (each address's socket its own share, the
    // wildcard socket every link's): the replies of a search queue while it
    // reads them one by one, and a reply may be as large as a datagram. The
    // system doubles what is asked for, for what a datagram's buffers cost
    // beside its bytes (a 64 KiB datagram in 1500-byte frames takes some
    // 100 KiB), and grants at most its own limit (net.core.rmem_max). 0:
    // the system's default buffers.
    int udp_buffer_per_reply = 64 << 10;

    // ---- Relay (relay/) ------------------------------------------------------
    // The card listener's bind: retries after a failed bind (a bind that
    // succeeds on the last retry counts) and the wait before each.
    int relay_bind_retries = 5;
    long relay_bind_retry_ms = 200;
    // A channel listener's bind: attempts, and the wait between two.
    int relay_channel_bind_attempts = 20;
    long relay_channel_bind_retry_ms = 1000;
    // The pause between opening a card's channel and identifying the card.
    long relay_identify_delay_ms = 200;
    // The longest a card's identification may take in all, from its
    // channel's opening: a card not identified by then is closed (a real
    // card dials again), and the identification's requests fail at once, so
    // that no peer holds one of the relay's slots for long, whatever it
    // answers and however slowly (under the session's own limits,
    // json_timeout_ms, a peer that answered the login and then nothing held
    // its slot for that twice over). An identification is four requests
    // (the login's two, the properties, the logout), each answered by a
    // card in well under a second. (The public header states this bound:
    // eight seconds.)
    long relay_identify_timeout_ms = 8000;
    // An identification not done this long after the card answered its
    // login has stalled (a quarter of the bound above: a card answers the
    // two requests left in well under a second each): when every slot is
    // taken, a newcomer may take its place (see
    // relay_address_share_percent). (The public header states it: two
    // seconds.)
    long relay_identify_stall_ms = 2000;
    // Every connection's own time to answer its identification's login,
    // from its accept: the pause before the identification and its first
    // two requests, which a card answers in well under a second each. Until
    // then only a newcomer that evens the holdings out may take its place,
    // and not even one from an address that failed lately; past it, any
    // newcomer from an address that has not (see
    // relay_address_share_percent). So a card dialling in while silent
    // peers hold every slot waits this long at most before a place is its,
    // and once placed no peer that failed lately takes its place before it
    // answers. (The public header states it: two seconds.)
    long relay_identify_grace_ms = 2000;
    // An address has failed lately while one of its connections was closed
    // without being identified (its place taken, or its identification
    // refused, failed or out of time) less than this long ago: as long as
    // the identification's bound, so that a peer that holds a slot until it
    // is closed at that bound, and dials again at once, still counts as
    // having failed when it next dials. (The public header states it: eight
    // seconds.) At most relay_failed_addresses_kept addresses are
    // remembered (the longest-ago forgotten first): every slot changing
    // hands once a grace, over this time, is 4 x SL_RELAY_MAX_CARDS of them.
    long relay_failed_address_ms = 8000;
    std::size_t relay_failed_addresses_kept = 4 * SL_RELAY_MAX_CARDS;
    // Dials the relay refuses (every slot taken, an address's share
    // reached, no thread, no keep-alive) are summed up: one line per cause
    // at most this often, naming the latest refusal and how many cards were
    // closed for that cause since the cause's last line. A flood refused
    // tens of thousands of times a second writes a few lines, not one each.
    long relay_refused_line_ms = 1000;
    // The pause after an accept failure other than an interruption or an
    // aborted connection (descriptors or memory exhausted), so that neither
    // the card accept loop nor a bridge taking clients spins on a listener
    // that stays readable.
    long relay_accept_error_ms = 100;
    // The longest wait of one turn of the card accept loop (a stop is seen
    // within this time, and ended card threads are joined). Bridges sleep
    // until there is work or a stop; they fall back to this turn only when
    // the run's stop signal has no descriptor.
    long relay_turn_ms = 100;
    // Bytes a bridge holds per direction (the size of its pipe); the
    // reading side waits while its queue is full. Large enough that one turn
    // moves what a socket holds (the protocol's 20480 held a bridge to a
    // third of the link's speed), small enough that a host's pipe allowance
    // (pipe-user-pages-soft) lasts for a hundred bridging cards. The card's
    // bytes are read into a buffer of this size (at least 64 KiB) and judged
    // before they move; its pages cost memory once a read reaches them (with
    // 64 KiB reads, answers in 4 KiB chunks went three quarters as fast).
    int relay_queue_bytes = 256 * 1024;
    // How long a bridge whose card has gone (closed, reset or failed) waits
    // for the current client to take more of the card's last bytes: the
    // hand-over goes on while the client keeps taking them, and ends once
    // it has taken nothing for this long.
    long relay_flush_ms = 1000;
    // The other way round: what a client sent before it left (reset, failed,
    // or was replaced by a newer client) is still read into the card's
    // queue, then the card's answer to it is waited for (and dropped), and
    // the next client is not read until the card owes the one before
    // nothing. Reading its rest goes on while its bytes keep moving (into
    // the queue, from it to the card, or on into the card, however slowly
    // the card reads): it ends once its connection holds bytes and nothing
    // has moved for relay_flush_ms. Reading and the wait for the answer end
    // in any case relay_handover_ms after the client left (a client that
    // trickles a byte now and then, a card that does not answer never hold
    // the next one for longer). When the card then holds part of a request
    // of that client, or still owes it an answer, or the exchange cannot be
    // followed (no HTTP), the card's connection is ended (the card dials
    // again) and the clients waiting are closed: a card never receives a
    // request cut short followed by another client's, and a client never
    // reads another's answer. (The public header states this bound: five
    // seconds.)
    long relay_handover_ms = 5000;
    // A replaced client that stays connected with a request unfinished (or
    // over an exchange that cannot be followed) has said all once its
    // connection has held nothing for relay_quiet_ms: bytes it sent before
    // it was replaced, held back while the relay's window was closed, come
    // within a round trip of the window opening, or, when a segment was
    // lost, with its retransmission: at least 200 ms later (the system's
    // least retransmission time), 600 ms for a second loss in a row. So the
    // quiet time is well above that; the newer client waits that long. (One
    // whose requests have all ended is done at once.)
    long relay_quiet_ms = 1000;
    // Keep-alive of card connections: idle seconds before the first probe,
    // seconds between probes, probes before the card counts as gone.
    int relay_keepalive_idle_s = 15;
    int relay_keepalive_interval_s = 2;
    int relay_keepalive_count = 5;
    // A card connection whose sent bytes stay unacknowledged this long is
    // dropped (keep-alive does not probe while data is in flight, and TCP
    // alone retries for a quarter of an hour); as long as keep-alive takes.
    long relay_user_timeout_ms = 25000;
    // The most Stop_Server waits for the relay's per-card threads to end
    // (they end within a turn or two; a thread still running after this is
    // left to end on its own).
    long relay_stop_wait_ms = 5000;
    // The most a card's identification reads of one reply: its records are
    // a few hundred bytes, and anyone can dial the card port.
    std::size_t relay_identify_reply_limit = 64u << 10;
    // Cards connected at once; never above SL_RELAY_MAX_CARDS (the size of
    // Get_CardList's buffer), which is the default. Tests lower it.
    int relay_max_cards = SL_RELAY_MAX_CARDS;
    // Anyone can dial the card port, and a connection holds a slot until it
    // is identified (or its identification times out). So that peers that
    // dial again and again cannot keep real cards out, connections not yet
    // identified share the slots: those from one source address hold at
    // most this share of relay_max_cards, in percent (a newer one from that
    // address is closed at once). When every slot is taken, a newcomer
    // takes the place of the oldest silent connection (one that has not
    // answered its login) of the address holding the most, or else of the
    // oldest stalled one (relay_identify_stall_ms) of the address holding
    // the most, among those whose place it may take: where that evens the
    // holdings out (that address still holds as many as the newcomer's once
    // it is in), and those past their grace (relay_identify_grace_ms); a
    // newcomer from an address that failed lately (relay_failed_address_ms)
    // only those that are both. Evening out keeps a flood from a few
    // addresses from passing places around and off real cards; the grace
    // and the failed addresses do the same for a flood from as many
    // addresses as there are slots, one each: its peers, closed at the
    // identification's bound or replaced, have failed and take no place
    // from anyone, while a card from elsewhere takes one that had its time.
    // Identified cards never count, so any number of cards may sit behind
    // one address (a site's router); a quarter leaves them room to be
    // identified a quarter of the slots at a time when all dial at once.
    int relay_address_share_percent = 25;
    // Fault injection for tests: this many of the relay's next thread
    // starts fail as if the system had no thread to give. Always 0 in use.
    int relay_thread_start_faults = 0;
    // Fault injection for tests: this many of the next native
    // identifications throw std::bad_alloc once the card's properties have
    // come, as an allocation failing while its record is filled. Always 0
    // in use.
    int relay_identify_faults = 0;
};

// The result of a request whose reply went past one of the limits above:
// libcurl's write error, which ends a reply past its byte limit.
constexpr int kReplyLimitCode = 23;

// The process-wide settings. Not guarded: set them before any call runs.
Tunables& tunables() noexcept;

}  // namespace sl
