// The channel bridge: joins one card connection to at most one client at a
// time and copies bytes both ways, until its run flag is 0 or the card goes.
//
// Design. A bridge is one poll loop on the thread that calls Server2Server,
// over three non-blocking descriptors: the channel listener, the card
// connection and the current client (if any). There is no accept thread and
// no blocking call anywhere:
//
//     listener --accept--> current client  (a newer client replaces it;
//                                           several in one turn: the last wins)
//     client  --recv--> [ to-card queue  ] --send--> card
//     card    --recv--> [ to-client queue] --send--> client
//
// * Each direction has one bounded queue (tunables().relay_queue_bytes,
//   20480 bytes), allocated once per bridge. A side is read only while its
//   queue has room, so a slow reader slows its writer through TCP flow
//   control and nothing grows. A send takes what the socket accepts; the
//   rest stays queued for the next turn (POLLOUT). Sends never raise
//   SIGPIPE (MSG_NOSIGNAL). Both sockets send at once (TCP_NODELAY): a
//   request that arrives in two pieces must not wait for a delayed
//   acknowledgement between them.
// * One poll per turn, at most tunables().relay_turn_ms (100 ms): a cleared
//   run flag is seen within one turn. A signal that interrupts poll, send or
//   recv is "nothing happened this turn".
// * Queued bytes survive a change of client: card bytes the old client did
//   not take go to the next one, and a client's bytes reach the card even
//   after that client left. Card bytes that arrive while no client is
//   current are read and dropped, so a card can never stall the bridge.
// * A client's failure (error, end of stream, failed send) costs only that
//   client. The card's failure ends the bridge; when the card ends its
//   stream, the bytes it sent before are still handed to the current client
//   for up to tunables().relay_flush_ms.
// * Identification bridge (proxy mode's temporary channel, run flag -1): it ends by itself as soon as a client has come and
//   gone and none is current, when its run flag becomes 0 (the per-card
//   thread sets it once the identification is over, so the bridge never
//   outlives the identification's own time limits), or when the relay
//   stops; and however it ends it leaves the card connection open for the
//   per-card thread to move on. Every other bridge closes the card
//   connection when it ends.
// * The bridge never closes the channel listener (its owner does) and
//   closes every client it accepted exactly once.
//
// Every step of interest is logged through output() with the lines below
// ("[channel] ..."); the addresses are the relay's own ends of the two
// connections.
#pragma once

#include <atomic>

// Runs a bridge on the calling thread and returns when it has ended.
// `run` is g_bServerRun, or for an identification bridge (`identification`
// true) a flag of the per-card thread holding -1 until the identification
// is over.
void Server2Server(int listener, int card, const std::atomic<int>* run,
                   bool identification = false);

// Keep-alive on a card connection (idle, interval and probe count from
// tunables()): 0, or -1 when a setting fails.
int socket_tcp_alive(int connection);
