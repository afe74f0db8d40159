// The channel bridge: joins one card connection to at most one client at a
// time and copies bytes both ways, until the relay's run ends, its channel
// is closed or the card goes.
//
// Design. A bridge is one poll loop on the thread that calls Server2Server,
// over three non-blocking descriptors: the channel listener, the card
// connection and the current client (if any). There is no accept thread and
// no blocking call anywhere:
//
//     listener --accept--> current client  (a newer client replaces it;
//                                           several in one turn: the last wins)
//     client  --splice--> [ to-card pipe  ] --splice--> card
//     card    --splice--> [ to-client pipe] --splice--> client
//
// * Each direction's queue is a pipe of tunables().relay_queue_bytes, filled
//   from one socket and emptied into the other with splice: the bytes never
//   pass through the process, which halves the bridge's work next to
//   receiving and sending them. The two pipes are opened when a client comes
//   and closed once they are empty and no client is left, so an idle card
//   holds no pipe (a bridging card holds four descriptors more); a client
//   for whom no pipe can be had is closed, as if it had failed. While a
//   client is current, a side is read only while its queue has room, so a
//   slow reader slows its writer through TCP flow control and nothing
//   grows. Bytes taken from one side are offered to the other in the same
//   turn; a splice takes what the socket accepts, and the rest stays queued
//   for a later turn (POLLOUT). splice cannot be told not to raise SIGPIPE,
//   so the relay's threads keep SIGPIPE blocked. Both sockets send at once
//   (TCP_NODELAY): a request that arrives in two pieces must not wait for a
//   delayed acknowledgement between them.
// * The card is always watched. With no client current its bytes are read
//   and dropped, whatever its queue holds, so a card that leaves while no
//   client is there is seen at once, and a later client never receives what
//   the card sent between two clients.
// * Queued bytes survive a change of client: card bytes the old client did
//   not take (at most one queue) go to the next one, and a client's bytes
//   reach the card even after that client left.
// * One poll per turn, at most tunables().relay_turn_ms (100 ms): a stop or
//   a closed channel is seen within one turn. A signal that interrupts
//   poll, send or recv is "nothing happened this turn".
// * A client's failure (error, end of stream, failed send) costs only that
//   client; what it sent before it failed (a client that resets its
//   connection right after a request) is still read and reaches the card,
//   as far as the to-card queue has room. The card's failure ends the bridge; when the card ends its
//   stream, the bytes it sent before are still handed to the current client
//   for up to tunables().relay_flush_ms.
// * What ends a bridge besides its card, checked every turn: the run of the
//   relay it belongs to (`run`, cleared by Stop_Server and never set again,
//   so a quick stop and start cannot revive it) and, when given, its
//   channel's own flag (`channel`: the per-card thread clears it when an
//   identification is over or when the same card has dialled in again).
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
//     Server2Server(listener, card, &run->flag);              // until stop or card gone
//
// and proxy mode's identification channel
//
//     std::atomic<int> idOpen{1};
//     Server2Server(listener, card, &run->flag, &idOpen, true);  // card left open
#pragma once

#include <atomic>

void Server2Server(int listener, int card, const std::atomic<int>* run,
                   const std::atomic<int>* channel = nullptr, bool identification = false);

// Keep-alive on a card connection (idle, interval and probe count from
// tunables()), and the limit on unacknowledged data
// (tunables().relay_user_timeout_ms), so that a card that dies with bytes
// in flight is dropped like an idle one: 0, or -1 when a setting fails.
int socket_tcp_alive(int connection);
