// The channel bridge: joins one card connection to at most one client at a
// time and copies bytes both ways, until the relay's run ends, its channel
// is closed or the card goes.
//
// Design. A bridge is one poll loop on the thread that calls Server2Server,
// over non-blocking descriptors: the channel listener, the card connection,
// the current client (if any) and the run's stop signal. There is no accept
// thread and no blocking call anywhere:
//
//     listener --accept--> current client  (a newer client replaces it;
//                                           several in one turn: the last wins)
//     client  --splice--> [ to-card pipe  ] --splice--> card
//     card    --recv, judged--> [ to-client pipe] --splice--> client
//             (long bodies: splice)   (or send, while that pipe is empty)
//
// * Each direction's queue is a pipe of tunables().relay_queue_bytes, filled
//   from one socket and emptied into the other with splice: the bytes never
//   pass through the process, which halves the bridge's work next to
//   receiving and sending them. The card's bytes are the exception: each is
//   judged before it moves (below), so they are read (as much as the
//   client's queue has room for, at once), and what is judged part of an
//   answer owed goes on, straight to the client while its queue is empty,
//   else into the queue; only the rest of a long body (64 KiB and more,
//   known by its length or its chunk's size) is spliced unseen. A pipe is
//   open only while it may be needed:
//   both are opened when a client comes, and each is closed once it is empty
//   and nothing can fill it any more (no client, or a client that will send
//   no more), so an idle card holds no pipe (a bridging card holds four
//   descriptors more); a client for whom no pipe can be had is closed, as if
//   it had failed. While a client is current, a side is read only while its
//   queue has room, so a slow reader slows its writer through TCP flow
//   control and nothing grows. Bytes taken from one side are offered to the
//   other in the same turn; a splice takes what the socket accepts, and the
//   rest stays queued for a later turn (POLLOUT). splice cannot be told not
//   to raise SIGPIPE, so the relay's threads keep SIGPIPE blocked. Both
//   sockets send at once (TCP_NODELAY): a request that arrives in two pieces
//   must not wait for a delayed acknowledgement between them.
// * The card is always watched. With no client current its bytes are read,
//   judged and dropped, so a card that leaves while no client is there is
//   seen at once, and a later client never receives what the card sent
//   between two clients.
// * A client's answer is its own: when a client leaves or a newer one
//   replaces it, what was queued for it is dropped, and the next client
//   starts with an empty queue.
// * The bridge follows the card's HTTP exchange as it moves it
//   (relay/HttpExchange.h: where each request and each answer ends; heads
//   are looked at, bodies of known length pass unseen), so that it knows,
//   when a client leaves, whether the card still owes it an answer or holds
//   part of its request. Time alone cannot tell: a card may answer seconds
//   late, a segment may come a second late.
// * Every byte from the card is shown to the follower before any of it
//   moves to a client: a line (of a head, a chunk) once it has ended, the
//   bytes of one not ended yet held until then. When the card breaks its
//   framing (bytes no request owes: a second answer, a body after a bodiless
//   answer or past its length, anything after a chunked end, anything
//   nobody asked for; or no HTTP/1.x answer where one is due) the bridge
//   ends the card's connection at once, logging "[channel] card closed: "
//   and the reason: the current client is still handed what came before
//   (its own answer, as far as it came), and nothing of what broke it or
//   followed reaches any client.
// * What a client sent before it left (reset, failed, or was replaced)
//   reaches the card whole, and before any byte of the next client: the
//   departed client's connection is read to its end into the card's queue
//   as room frees, and the next client is neither read nor handed the
//   card's bytes until then. Then the card's answer to it is waited for,
//   read as it comes and dropped. Only once the card owes the departed
//   client nothing (every request of it has ended and had its whole
//   answer) is the next departed client, or the current one, served, on the
//   same card connection. Departed clients are handed over one after the
//   other, oldest first; a bridge holds eight at most, and a client that
//   departs beyond them (a burst of clients, each replacing the one before)
//   is closed at once, its bytes dropped (and logged as below); none of
//   them has reached the card.
//   A replaced client that stays connected has said all at once when its
//   connection holds nothing and no request of it is unfinished (what it
//   may send later never reaches the card), and else once its connection
//   has held nothing for tunables().relay_quiet_ms (longer than a lost
//   segment takes to come again). Its rest is dropped ("[channel] departed
//   client's last bytes dropped.") once its connection holds bytes and
//   nothing has moved for tunables().relay_flush_ms (moved: into the card's
//   queue, on to the card, or on from there into the card, which reads
//   however slowly), and in any case tunables().relay_handover_ms after the
//   client left (a client that trickles a byte now and then). The card's
//   answer is waited for until that bound too.
//   When the card then holds part of a request ("a request reached it cut
//   short."), still owes an answer past the bound ("an answer owed to a
//   client that left did not come in time."), or got bytes of an exchange
//   the bridge cannot follow (a request that is no HTTP, an answer with no
//   length or with a line after its status line that cannot be read: "the
//   exchange of a client that left cannot be followed."), the bridge ends
//   the card's connection, logging "[channel] card closed: " and the reason
//   (the card dials again), and closes the clients waiting (they get no
//   answer, and can tell): nothing else is ever read as that request's
//   rest, and no client ever reads an answer to another. So a client waits
//   for the one before it at most relay_handover_ms from its own arrival.
// * A client that ends its sending side (a half-close: shutdown(SHUT_WR)
//   after its request) stays current and still receives the card's answer,
//   until its connection fails (a send it no longer takes: it has closed for
//   good) or a newer client replaces it. TCP cannot tell a half-close from a
//   full close until bytes are sent, so a client that closed keeps its socket
//   (but no pipe) until then. Identification bridges are the exception:
//   their only client is the relay's own session, whose end is its leaving.
// * A client's failure (error, reset, failed send) costs only that client;
//   what it sent before it failed (a client that resets its connection right
//   after a request) is still read and reaches the card, as above.
// * The card's end ends the bridge, whether the card closes its connection,
//   resets it or fails: what the card sent before is still read from its
//   connection (a reset leaves the bytes that arrived before it readable)
//   and handed to the current client, for as long as the client keeps taking
//   them, with at most tunables().relay_flush_ms between two of its takes.
// * The bridge sleeps in poll until there is work: a stop (the run's
//   RunSignal below turns readable), a closed channel (its listener hangs
//   up) or an identification deadline wakes it; an idle bridge costs no CPU.
//   A signal that interrupts poll, send or recv is "nothing happened".
// * What ends a bridge besides its card: the run of the relay it belongs to
//   (`run`, cleared by Stop_Server and never set again, so a quick stop and
//   start cannot revive it); its channel being closed: its owner shuts the
//   channel listener down (the per-card thread does when an identification
//   is over or failed, or when the same card has dialled in again); and,
//   when set, the identification deadline (`identify_by`): a card whose
//   identification has not succeeded by then (`identified` still false) is
//   dropped, so that a silent or hostile peer never holds a slot for long.
// * Only the card's own connection and the relay's identification take part
//   in an identification: native mode identifies the card through a
//   loopback listener of its own (`identify_listener`), and the channel's
//   clients wait on the channel listener until the card is identified. A
//   client that dials the channel meanwhile can neither replace the
//   identification's session nor read the card's answers to it. Any local
//   process can dial a loopback listener too, so the listener the
//   identification dials (that one, or proxy mode's temporary channel)
//   yields only the connection from the session's own port
//   (`identify_peer`): any other is closed at once, unread and unanswered.
// * Listener failures: when descriptors run out (accept fails with EMFILE
//   and the like), the listener stays readable; the bridge then stops
//   polling it for tunables().relay_accept_error_ms instead of spinning, and
//   takes the waiting client once descriptors are free again.
// * Identification bridge (proxy mode's temporary channel): it also ends by
//   itself as soon as a client has come and gone and none is current, and
//   however it ends it leaves the card connection open for the per-card
//   thread to move on. Every other bridge closes the card connection when
//   it ends.
// * The bridge never closes the channel listener (its owner does) and
//   closes every client it accepted exactly once.
//
// Every step of interest is logged through output() with the lines below
// ("[channel] ..."); the addresses are the relay's own ends of the two
// connections. Logging never waits for standard output (protocol/LogWriter.h).
//
// Example: the per-card thread of native mode runs
//
//     std::atomic<bool> identified{false};
//     std::atomic<int> ownPort{0};                          // the session's source port
//     sl::BridgeSetup setup;
//     setup.run = &run->flag;                               // Stop_Server clears it
//     setup.identify_by = std::chrono::steady_clock::now() + std::chrono::seconds(8);
//     setup.identified = &identified;                       // set once the card is identified
//     setup.identify_listener = loopback;                   // shut down once that is over
//     setup.identify_peer = &ownPort;                       // its one client meanwhile
//     Server2Server(listener, card, setup);                 // until stop, card gone or channel closed
//
// and proxy mode's identification channel
//
//     setup.identification = true;                          // card left open
//     Server2Server(listener, card, setup);                 // ends when ::shutdown(listener) or its client left
#pragma once

#include <atomic>
#include <chrono>

namespace sl {

// The run of a relay, as its bridges watch it: on at first, cleared once
// (never set again). Clearing it also makes its descriptor (an eventfd)
// readable for good, so that every bridge sleeping in poll wakes at once.
// When no descriptor could be had, bridges look at the flag every
// tunables().relay_turn_ms instead.
class RunSignal {
public:
    RunSignal();
    ~RunSignal();
    RunSignal(const RunSignal&) = delete;
    RunSignal& operator=(const RunSignal&) = delete;

    bool on() const { return on_.load(); }
    void clear();
    int fd() const { return fd_; }

private:
    std::atomic<bool> on_{true};
    int fd_ = -1;
};

// What a bridge is, and what ends it besides its card (see above).
struct BridgeSetup {
    const RunSignal* run = nullptr;  // required
    // Proxy mode's temporary identification channel: it ends once its client
    // has come and gone, and leaves the card connection open.
    bool identification = false;
    // Unless *identified (null: never) is true by then, the bridge ends at
    // this time. time_point::max(): no deadline.
    std::chrono::steady_clock::time_point identify_by = std::chrono::steady_clock::time_point::max();
    const std::atomic<bool>* identified = nullptr;
    // A listener of the relay's own (on loopback) through which the card is
    // identified: while it is open the bridge takes clients from it alone,
    // and none from the channel listener (they wait there). Its owner shuts
    // it down once the identification is over: the bridge then goes on with
    // the channel's clients if *identified is true, and ends otherwise.
    // -1: none.
    int identify_listener = -1;
    // The identification's own connection: while set, the clients of the
    // listener the identification dials (identify_listener, or an
    // identification bridge's own channel) are taken only from 127.0.0.1 at
    // this port (0: none yet), which the session stores before it connects;
    // any other is closed at once. Null: every client is taken.
    const std::atomic<int>* identify_peer = nullptr;
};

}  // namespace sl

void Server2Server(int listener, int card, const sl::BridgeSetup& setup);

// Keep-alive on a card connection (idle, interval and probe count from
// tunables()), and the limit on unacknowledged data
// (tunables().relay_user_timeout_ms), so that a card that dies with bytes
// in flight is dropped like an idle one: 0, or -1 when a setting fails.
int socket_tcp_alive(int connection);
