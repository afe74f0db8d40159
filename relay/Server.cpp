// The relay's lifecycle: the exported start and stop functions, the card
// listener, the accept loop for cards and the per-card thread that opens the
// card's channel and drives it through identification and bridging.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/Boundary.h"
#include "protocol/HttpClient.h"
#include "protocol/Sleep.h"
#include "protocol/Tunables.h"
#include "relay/Bridge.h"
#include "relay/Relay.h"

bool g_bNative = false;
std::atomic<int> g_bServerRun{0};
int g_sockServer = -1;

namespace sl {

std::mutex& relay_listener_lock() {
    static std::mutex* lock = new std::mutex;  // never destroyed
    return *lock;
}

std::atomic<int>& relay_cards_running() {
    static std::atomic<int> running{0};
    return running;
}

namespace {

// An accept loop runs (or is about to): a second start is refused.
std::atomic<bool> g_loopActive{false};

// The run a start began and the stop has not yet taken (under
// relay_listener_lock()). Never destroyed.
std::shared_ptr<RelayRun>& current_run() {
    static auto* run = new std::shared_ptr<RelayRun>;
    return *run;
}

// AddressSanitizer's checks take stack (gcc names it one way, clang another).
#if defined(__SANITIZE_ADDRESS__)
#define SL_STACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SL_STACK_SANITIZED 1
#endif
#endif
#ifdef SL_STACK_SANITIZED
constexpr std::size_t kStackScale = 4;
#else
constexpr std::size_t kStackScale = 1;
#endif
// Stacks of the relay's many threads: small enough that SL_RELAY_MAX_CARDS
// cards fit in a 32-bit address space. A per-card thread runs an HTTP
// session; a bridge only its loop (its queues are on the heap).
constexpr std::size_t kCardStack = kStackScale * 1024 * 1024;
constexpr std::size_t kBridgeStack = kStackScale * 256 * 1024;

void pause_ms(long ms) { sleep_for(std::chrono::milliseconds(ms)); }

struct Task {
    const char* name;  // the thread's name (at most 15 characters)
    std::function<void()> body;
};

void* run_task(void* arg) {
    std::unique_ptr<Task> task(static_cast<Task*>(arg));
    pthread_setname_np(pthread_self(), task->name);
    // A bridge splices into sockets, and splice (unlike send) cannot be told
    // not to raise SIGPIPE when the peer has gone: the relay's threads keep
    // it blocked, so that it never reaches the host (the failed splice
    // reports the loss).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    guard_void(task->name, task->body);
    return nullptr;
}

// Starts `body` on a new thread, joinable (its id in *thread) or detached
// (thread null). No exception leaves the thread. False when no thread could
// be started (body not run).
bool start_thread(const char* name, std::function<void()> body, std::size_t stack,
                  pthread_t* thread) {
    int& faults = tunables().relay_thread_start_faults;
    if (faults > 0) {
        --faults;
        return false;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    if (stack > 0) pthread_attr_setstacksize(&attr, stack);
    if (thread == nullptr) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    std::unique_ptr<Task> task(new Task{name, std::move(body)});
    pthread_t id;
    const int rc = pthread_create(&id, &attr, &run_task, task.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    task.release();
    if (thread != nullptr) *thread = id;
    return true;
}

int new_stream_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool bind_to(int fd, in_addr_t address, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

int set_reuse(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void close_listener(int listener) {
    {
        std::lock_guard<std::mutex> hold(relay_listener_lock());
        if (g_sockServer == listener) g_sockServer = -1;
    }
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
}

// Ends a start that opened nothing: the run flag goes back to 0 unless a
// stop already cleared it.
void start_failed() {
    int running = 1;
    g_bServerRun.compare_exchange_strong(running, 0);
    {
        std::lock_guard<std::mutex> hold(relay_listener_lock());
        current_run().reset();
    }
    g_loopActive = false;
}

// The channel listener of a card: port 0 on `address`, bound with retries.
// -1 when it cannot be opened (nothing left open).
// Retries end early when the run stops.
int open_channel(in_addr_t address, const RelayRun& run) {
    const int fd = new_stream_socket();
    if (fd < 0) return -1;
    const Tunables& t = tunables();
    for (int failures = 0; !bind_to(fd, address, 0);) {
        if (++failures >= t.relay_channel_bind_attempts || !run.flag.on()) {
            ::close(fd);
            return -1;
        }
        output("channel client bind error!");
        pause_ms(t.relay_channel_bind_retry_ms);
    }
    // Clients may come in bursts (a host reconnecting everything at once):
    // a short backlog turns each overflow into a second's retry.
    if (::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

// Runs a bridge on a thread of its own; false (nothing started) when no
// thread can be had. Once the bridge has ended its listeners refuse
// connections at once (an identification still under way then fails now,
// not after its time limits); the per-card thread closes them.
bool start_bridge(int listener, int card, const BridgeSetup& setup, pthread_t& thread) {
    return start_thread(
        "sl-relay-bridge",
        [=] {
            Server2Server(listener, card, setup);
            ::shutdown(listener, SHUT_RDWR);
            ::shutdown(setup.identify_listener, SHUT_RDWR);  // none (-1) in proxy mode: EBADF, nothing shut
        },
        kBridgeStack, &thread);
}

// The pause before a card is identified, cut short when its channel
// listener is shut down (a newer connection took its place, or its bridge
// ended). False in that case.
bool pause_before_identifying(int listener) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(tunables().relay_identify_delay_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd p{listener, 0, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready > 0) return false;  // only a hang-up is reported
        if (ready == 0 || (ready < 0 && errno != EINTR)) return true;
    }
}

// The deadline of a card's identification, from now.
std::chrono::steady_clock::time_point identification_deadline() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(tunables().relay_identify_timeout_ms);
}

// Whether a connection from `address` failed lately: one of its
// connections was closed unidentified within relay_failed_address_ms.
// Under run.m.
bool failed_lately(const RelayRun& run, in_addr_t address, std::chrono::steady_clock::time_point now) {
    const auto it = run.failed.find(address);
    return it != run.failed.end() &&
           now - it->second < std::chrono::milliseconds(tunables().relay_failed_address_ms);
}

// Remembers that a connection from `address` was closed unidentified. Past
// relay_failed_addresses_kept addresses, those that no longer count are
// forgotten, then the longest-ago ones. Under run.m.
void mark_failed(RelayRun& run, in_addr_t address) {
    const auto now = std::chrono::steady_clock::now();
    run.failed[address] = now;
    const std::size_t kept = std::max<std::size_t>(1, tunables().relay_failed_addresses_kept);
    if (run.failed.size() <= kept) return;
    for (auto it = run.failed.begin(); it != run.failed.end();)
        it = failed_lately(run, it->first, now) ? std::next(it) : run.failed.erase(it);
    while (run.failed.size() > kept)
        run.failed.erase(std::min_element(run.failed.begin(), run.failed.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; }));
}

// The card of `slot` was not identified and is closed now: its address has
// failed (marked before the card sees its close, and dials again).
void mark_not_identified(RelayRun& run, const RelayRun::Slot& slot) {
    std::lock_guard<std::mutex> hold(run.m);
    mark_failed(run, slot.address);
}

// Marks the card of `slot` as having answered its identification's login:
// it is no longer silent, and its identification has not stalled before
// relay_identify_stall_ms from now.
void mark_answered(RelayRun& run, RelayRun::Slot& slot) {
    std::lock_guard<std::mutex> hold(run.m);
    if (slot.evicted) return;
    slot.answered = true;
    slot.answeredAt = std::chrono::steady_clock::now();
}

// What the identification of the card of `slot` reports to the slot; it
// connects from a port it stores in `ownPort` (the one connection its
// bridge takes meanwhile).
IdentifyHooks identify_hooks(RelayRun& run, RelayRun::Slot& slot, std::atomic<int>& ownPort) {
    IdentifyHooks hooks;
    hooks.answered = [&run, &slot] { mark_answered(run, slot); };
    hooks.own_port = &ownPort;
    return hooks;
}

// Marks the card of `slot` identified. False when a newer connection has
// taken its place.
bool mark_identified(RelayRun& run, RelayRun::Slot& slot) {
    std::lock_guard<std::mutex> hold(run.m);
    if (slot.evicted) return false;
    slot.identified = true;
    return true;
}

bool evicted(RelayRun& run, const RelayRun::Slot& slot) {
    std::lock_guard<std::mutex> hold(run.m);
    return slot.evicted;
}

// The channel listener of `slot` is about to close: nobody shuts it down
// any more.
void release_listener(RelayRun& run, RelayRun::Slot& slot) {
    std::lock_guard<std::mutex> hold(run.m);
    slot.listener = -1;
}

void native_channel(int card, int listener, int port, RelayRun& run, RelayRun::Slot& slot) {
    // The card is identified through a loopback listener of its own, which
    // only this thread's session dials: the channel's clients (it listens
    // on every address) wait until the card is identified, and none of them
    // can take the session's place or read the card's answers to it.
    const int identify = open_channel(INADDR_LOOPBACK, run);
    const int identifyPort = identify >= 0 ? local_port(identify) : -1;
    if (identifyPort < 0) {
        if (identify >= 0) ::close(identify);
        release_listener(run, slot);
        ::close(card);
        ::close(listener);
        output("close channel:0");
        return;
    }
    std::atomic<bool> identified{false};
    std::atomic<int> ownPort{0};
    BridgeSetup setup;
    setup.run = &run.flag;
    setup.identify_by = identification_deadline();
    setup.identified = &identified;
    setup.identify_listener = identify;
    setup.identify_peer = &ownPort;
    pthread_t bridge;
    if (!start_bridge(listener, card, setup, bridge)) {
        release_listener(run, slot);
        ::close(card);
        ::close(listener);
        ::close(identify);
        output("[channel] cannot start a bridge thread; card closed");
        output("close channel:0");
        return;
    }
    ControllerData record{};
    const bool paused = pause_before_identifying(listener);
    const bool listed = paused && !evicted(run, slot) &&
                        guard("relay identification", -1,
                              [&] {
                                  return Get_CardInfo(identifyPort, record,
                                                      identify_hooks(run, slot, ownPort));
                              }) == 0 &&
                        mark_identified(run, slot);
    if (listed) {
        registry_insert(port, record);
        identified = true;
    } else if (evicted(run, slot)) {
        // A newer connection took its place (before or during its
        // identification), and has shut the channel listener down.
        output("[card] a newer card took this one's place; card closed");
    } else if (paused) {
        // Silent, refusing or hostile: the card is closed (a real one dials
        // again) rather than holding a slot it cannot be listed in. Shutting
        // the channel listener down ends the bridge, which closes the card.
        output("[channel] card not identified; card closed.");
        mark_not_identified(run, slot);
        ::shutdown(listener, SHUT_RDWR);
    }
    // (Otherwise its bridge ended, the card gone or the relay stopping, and
    // has shut the channel listener down: there was nothing to identify.)
    // The identification is over: the bridge takes the channel's clients
    // from now on (or has ended).
    ::shutdown(identify, SHUT_RDWR);
    pthread_join(bridge, nullptr);
    registry_remove(port);
    release_listener(run, slot);
    ::close(listener);
    ::close(identify);
    output("close channel:0");
}

// Proxy mode: the fixed channel of `barcode` is this card's from now on. A
// channel the same card opened before (it died, or its connection is
// stale, and it dialled in again) is closed first, and its end awaited, so
// that its port is free again.
std::shared_ptr<RelayRun::Fixed> claim_fixed(RelayRun& run, const std::string& barcode) {
    std::unique_lock<std::mutex> hold(run.m);
    auto it = run.fixed.find(barcode);
    if (it != run.fixed.end()) {
        const std::shared_ptr<RelayRun::Fixed> earlier = it->second;
        // Its owner closes the listener only under run.m, after taking it
        // out of `earlier`: a listener named here is still open.
        if (earlier->listener >= 0)
            ::shutdown(earlier->listener, SHUT_RDWR);  // ends its bridge
        else
            earlier->cut = true;  // its bridge has not begun: it never will
        run.changed.wait_for(hold, std::chrono::milliseconds(tunables().relay_stop_wait_ms),
                             [&] { return earlier->closed || !run.flag.on(); });
    }
    auto mine = std::make_shared<RelayRun::Fixed>();
    run.fixed[barcode] = mine;
    return mine;
}

void release_fixed(RelayRun& run, const std::string& barcode,
                   const std::shared_ptr<RelayRun::Fixed>& mine) {
    std::lock_guard<std::mutex> hold(run.m);
    mine->closed = true;
    // A later claim may have stopped waiting for this channel and taken the
    // barcode over: its entry is not this channel's to erase.
    auto it = run.fixed.find(barcode);
    if (it != run.fixed.end() && it->second == mine) run.fixed.erase(it);
    run.changed.notify_all();
}

// The fixed channel listener of proxy mode on `port`; -1 (card closed,
// logged as the failing step asks) when it cannot be opened.
int open_fixed(int card, int port) {
    const int fixed = new_stream_socket();
    if (fixed < 0) {
        ::close(card);
        return -1;
    }
    if (set_reuse(fixed) != 0) {
        ::close(fixed);
        ::close(card);
        output("[channel] Socket bind error. ");
        return -1;
    }
    if (!bind_to(fixed, INADDR_ANY, port)) {
        output("[channel] Socket bind error. ");
        ::close(fixed);
        ::close(card);
        return -1;
    }
    if (::listen(fixed, SOMAXCONN) != 0) {
        ::close(fixed);
        ::close(card);
        return -1;
    }
    return fixed;
}

void proxy_channel(int card, int listener, int idPort, RelayRun& run, RelayRun::Slot& slot) {
    std::atomic<int> ownPort{0};
    BridgeSetup identifying;
    identifying.run = &run.flag;
    identifying.identification = true;
    identifying.identify_by = identification_deadline();
    identifying.identify_peer = &ownPort;
    pthread_t bridge;
    if (!start_bridge(listener, card, identifying, bridge)) {
        release_listener(run, slot);
        ::close(card);
        ::close(listener);
        output("[channel] cannot start a bridge thread; card closed");
        return;
    }
    int port = 0;
    std::string barcode;
    if (pause_before_identifying(listener) && !evicted(run, slot)) {
        guard_void("relay identification", [&] {
            std::string pid;
            if (Get_CardIndenter(idPort, barcode, pid,
                                 identify_hooks(run, slot, ownPort)) == 0)
                port = Get_Config_Port(barcode);
        });
    }
    // The identification is over: its bridge ends now if its client has
    // not already come and gone.
    ::shutdown(listener, SHUT_RDWR);
    pthread_join(bridge, nullptr);
    release_listener(run, slot);
    if (port > 0 && !mark_identified(run, slot)) port = 0;  // a newer connection took its place
    if (port <= 0) {
        mark_not_identified(run, slot);
        ::close(card);
        ::close(listener);
        output("match fail!");
        return;
    }
    ::close(listener);
    output("match " + std::to_string(port) + "ok!");

    const std::shared_ptr<RelayRun::Fixed> channel = claim_fixed(run, barcode);
    const int fixed = open_fixed(card, port);
    if (fixed < 0) {
        release_fixed(run, barcode, channel);
        return;
    }
    bool cut = false;
    {
        std::lock_guard<std::mutex> hold(run.m);
        cut = channel->cut;
        if (!cut) channel->listener = fixed;
    }
    if (cut) {
        // The same card dialled in again meanwhile: the newer connection wins.
        ::close(fixed);
        ::close(card);
        release_fixed(run, barcode, channel);
        return;
    }
    output("begin channel:" + std::to_string(port));
    BridgeSetup serving;
    serving.run = &run.flag;
    Server2Server(fixed, card, serving);
    {
        std::lock_guard<std::mutex> hold(run.m);
        channel->listener = -1;
    }
    ::close(fixed);
    output("close channel:" + std::to_string(port));
    release_fixed(run, barcode, channel);
}

// Joins the card threads of `run` that have ended.
void join_ended(RelayRun& run) {
    std::vector<pthread_t> ended;
    {
        std::lock_guard<std::mutex> hold(run.m);
        ended.swap(run.ended);
    }
    for (pthread_t id : ended) pthread_join(id, nullptr);
}

// The last act of a card thread: its slot freed, off the run's live list,
// onto its ended list to be joined (or detached, once a stop has stopped
// waiting).
void card_thread_ended(RelayRun& run, const std::shared_ptr<RelayRun::Slot>& slot) {
    std::lock_guard<std::mutex> hold(run.m);
    if (!slot->identified && !slot->evicted) mark_failed(run, slot->address);  // (an evicted one already is)
    run.slots.remove(slot);
    const pthread_t self = pthread_self();
    for (auto it = run.live.begin(); it != run.live.end(); ++it) {
        if (pthread_equal(*it, self)) {
            run.live.erase(it);
            break;
        }
    }
    if (run.abandoned)
        pthread_detach(self);
    else
        run.ended.push_back(self);
    run.changed.notify_all();
}

// Starts the per-card thread of `card` in `run`. False (nothing started)
// when the run has been stopped or no thread can be had.
bool start_card_thread(const std::shared_ptr<RelayRun>& run, int card,
                       const std::shared_ptr<RelayRun::Slot>& slot) {
    std::lock_guard<std::mutex> hold(run->m);
    if (!run->flag.on()) return false;
    pthread_t id;
    ++relay_cards_running();
    const bool started = start_thread(
        "sl-relay-card",
        [run, card, slot] {
            struct Ended {
                RelayRun& run;
                const std::shared_ptr<RelayRun::Slot>& slot;
                ~Ended() {
                    --relay_cards_running();
                    card_thread_ended(run, slot);
                }
            } ended{*run, slot};
            Client2Server(card, run, slot);
        },
        kCardStack, &id);
    if (!started) {
        --relay_cards_running();
        run->slots.remove(slot);
        return false;
    }
    run->live.push_back(id);
    return true;
}

std::string dotted(in_addr_t address) {
    char text[INET_ADDRSTRLEN] = "?";
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Of the slots of `run` not identified yet that pass `eligible`: the oldest
// one of the source address holding the most of them (of two addresses
// holding as many, the one whose oldest is older). Null when none passes.
template <class Eligible>
RelayRun::Slot* oldest_of_most(const RelayRun& run, Eligible eligible) {
    // Per source address: its eligible slots, and the oldest of them.
    std::map<in_addr_t, std::pair<int, RelayRun::Slot*>> held;
    for (const auto& s : run.slots) {
        if (s->evicted || s->identified || !eligible(*s)) continue;
        auto& h = held[s->address];
        ++h.first;
        if (h.second == nullptr) h.second = s.get();  // the slots go oldest first
    }
    RelayRun::Slot* oldest = nullptr;
    int most = 0;
    for (const auto& s : run.slots) {
        const auto it = held.find(s->address);
        if (it == held.end() || it->second.second != s.get() || it->second.first <= most) continue;
        most = it->second.first;
        oldest = s.get();
    }
    return oldest;
}

// Why a card was refused a slot: the cause (one line per cause sums its
// refusals up) and what the line says of the latest one.
struct Refusal {
    enum Cause { Full, Share, KeepAlive, NoThread, Causes } cause = Full;
    std::string reason;
};

// Gives a card that connected from `slot->address` a slot among the card
// slots of `run`, or says why not in `refused` (the card is then closed).
// Connections not yet identified share the slots: one source address holds
// at most relay_address_share_percent of them. When every slot is taken,
// the newcomer takes the place of a silent connection (one that has not
// answered its identification's login), the oldest one of the address
// holding the most silent ones; with none, of a stalled one (not identified
// relay_identify_stall_ms after its card answered the login), the oldest
// one of the address holding the most stalled ones. It may take a place
// where that evens the holdings out (the address it is made from still
// holds at least as many connections not yet identified as the newcomer's
// once the newcomer is in): so peers from a few addresses that dial again
// the moment they are replaced never pass the places around among
// themselves, nor take the place of a real card in the moments before it
// answers (its address holds a few, theirs their share). It may also take
// the place of one past its grace (relay_identify_grace_ms from its
// accept), wherever it comes from, unless the newcomer's own address
// failed lately (relay_failed_address_ms): then it takes only a place that
// is past its grace and evens the holdings out. So a flood of peers from as
// many addresses as there are slots, one each, cannot keep a real card out
// either: each peer that was replaced or closed has failed, and takes
// nobody's place; a real card's address has not, and it takes the place
// of one that had its time, once it is past its grace; and a card's own
// grace keeps it in place until it answers. A connection whose place is
// taken has failed, and has its channel shut down (`line` says so).
// Identified cards keep their places; with no place to take the newcomer is
// refused.
bool take_slot(RelayRun& run, const std::shared_ptr<RelayRun::Slot>& slot, Refusal& refused, std::string& line) {
    const Tunables& t = tunables();
    int cap = t.relay_max_cards;
    if (cap <= 0 || cap > SL_RELAY_MAX_CARDS) cap = SL_RELAY_MAX_CARDS;
    const int share = std::max(1, cap * std::min(100, t.relay_address_share_percent) / 100);
    const auto now = std::chrono::steady_clock::now();
    const auto stall = std::chrono::milliseconds(t.relay_identify_stall_ms);
    const auto grace = std::chrono::milliseconds(t.relay_identify_grace_ms);
    std::lock_guard<std::mutex> hold(run.m);
    int taken = 0;
    // Per source address: its connections not identified yet.
    std::map<in_addr_t, int> unidentified;
    for (const auto& s : run.slots) {
        if (s->evicted) continue;
        ++taken;
        if (!s->identified) ++unidentified[s->address];
    }
    const auto held = [&](in_addr_t address) {
        const auto it = unidentified.find(address);
        return it == unidentified.end() ? 0 : it->second;
    };
    const int fromAddress = held(slot->address);
    const bool failed = failed_lately(run, slot->address, now);
    const auto may_take = [&](const RelayRun::Slot& s) {
        const bool evens = held(s.address) - 1 >= fromAddress + 1;
        const bool pastGrace = now - s.acceptedAt >= grace;
        return failed ? evens && pastGrace : evens || pastGrace;
    };
    RelayRun::Slot* victim = oldest_of_most(run, [&](const RelayRun::Slot& s) { return !s.answered && may_take(s); });
    const bool silent = victim != nullptr;
    if (victim == nullptr)
        victim = oldest_of_most(
            run, [&](const RelayRun::Slot& s) { return s.answered && now - s.answeredAt >= stall && may_take(s); });
    // The threads of connections whose places newer ones took end at once,
    // and count against twice the cap meanwhile.
    if (taken >= cap && (victim == nullptr || relay_cards_running().load() >= 2 * cap)) {
        refused = {Refusal::Full, "[card] " + std::to_string(cap) + " cards already connected"};
        return false;
    }
    if (fromAddress >= share) {
        refused = {Refusal::Share,
                   "[card] " + std::to_string(fromAddress) + " cards from " + dotted(slot->address) + " not identified yet"};
        return false;
    }
    if (taken >= cap) {
        victim->evicted = true;
        mark_failed(run, victim->address);
        if (victim->listener >= 0) ::shutdown(victim->listener, SHUT_RDWR);  // ends its bridge
        line = std::string("[card] every slot taken: the oldest ") + (silent ? "silent" : "stalled") +
               " card from " + dotted(victim->address) + " makes room";
    }
    slot->acceptedAt = now;
    run.slots.push_back(slot);
    return true;
}

// Refused dials, summed up: the first refusal of a cause is logged at once,
// the next ones are counted, and the cause's next line (at most one each
// tunables().relay_refused_line_ms) names the latest and how many cards
// were closed for it since its last line:
//
//     [card] 256 cards already connected; card closed
//     [card] 256 cards already connected; 8312 cards closed
//
// Owned by the accept loop alone.
class RefusedDials {
public:
    void refused(Refusal refusal) {
        Held& h = held_[refusal.cause];
        ++h.count;
        h.reason = std::move(refusal.reason);
        write_due(h, Clock::now());
    }
    // Writes the counts whose line is due; with `all`, every count held.
    void flush(bool all = false) {
        const auto now = Clock::now();
        for (Held& h : held_) {
            if (all && h.count > 0) h.last = Clock::time_point();
            write_due(h, now);
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point last{};  // the cause's last line
        long count = 0;            // cards closed since
        std::string reason;        // the latest's
    };

    static void write_due(Held& h, Clock::time_point now) {
        if (h.count == 0) return;
        if (h.last != Clock::time_point() && now - h.last < std::chrono::milliseconds(tunables().relay_refused_line_ms))
            return;
        output(h.reason + (h.count == 1 ? std::string("; card closed") : "; " + std::to_string(h.count) + " cards closed"));
        h.last = now;
        h.count = 0;
    }

    Held held_[Refusal::Causes];
};

// Stops `run` and waits, at most tunables().relay_stop_wait_ms, until
// every card thread of it has ended; joins them.
void stop_run(RelayRun& run) {
    std::vector<pthread_t> ended;
    std::size_t left = 0;
    {
        std::unique_lock<std::mutex> hold(run.m);
        run.flag.clear();
        run.changed.notify_all();  // a claim of a fixed channel stops waiting
        run.changed.wait_for(hold, std::chrono::milliseconds(tunables().relay_stop_wait_ms),
                             [&] { return run.live.empty(); });
        ended.swap(run.ended);
        left = run.live.size();
        if (left > 0) run.abandoned = true;
    }
    for (pthread_t id : ended) pthread_join(id, nullptr);
    if (left > 0) output("[server] " + std::to_string(left) + " cards still closing");
}

// Waits until the listener has a card or the relay stops; false on stop.
// Card threads that ended meanwhile are joined, and refused dials whose
// line is due are logged.
bool wait_for_card(int listener, RelayRun& run, RefusedDials& refused) {
    const Tunables& t = tunables();
    while (g_bServerRun.load() != 0 && run.flag.on()) {
        join_ended(run);
        refused.flush();
        pollfd p{listener, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(t.relay_turn_ms));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) pause_ms(t.relay_accept_error_ms);
    }
    return false;
}

}  // namespace
}  // namespace sl

int CreateServer(int port) {
    const sl::Tunables& t = sl::tunables();
    const int fd = sl::new_stream_socket();
    if (fd < 0) return -1;
    if (sl::set_reuse(fd) != 0) {
        ::close(fd);
        return -1;
    }
    if (!sl::bind_to(fd, INADDR_ANY, port)) {
        bool bound = false;
        for (int retry = 1; retry <= t.relay_bind_retries && !bound; ++retry) {
            sl::pause_ms(t.relay_bind_retry_ms);
            bound = sl::bind_to(fd, INADDR_ANY, port);
            output("[server] Socket bind error. ");
        }
        if (!bound) {
            ::close(fd);
            return -1;
        }
    }
    // A relay restart makes every card dial at once: a short backlog would
    // leave most of them connected on their side and never accepted.
    if (::listen(fd, SOMAXCONN) != 0) {
        output("[server] Socket Listen error.");
        ::close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> hold(sl::relay_listener_lock());
    g_sockServer = fd;
    return fd;
}

void ListenProc(int listener, const std::shared_ptr<sl::RelayRun>& run) {
    const sl::Tunables& t = sl::tunables();
    int running = 1;
    g_bServerRun.compare_exchange_strong(running, 100);  // never moves a stop forward
    // A dial that is refused writes no line of its own: a flood of them
    // would write without bound.
    sl::RefusedDials refused;
    bool announce = true;  // the wait for the next card is logged once
    while (g_bServerRun.load() != 0 && run->flag.on()) {
        if (announce) output("waiting for card connecting ...");
        announce = false;
        if (!sl::wait_for_card(listener, *run, refused)) break;
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int card = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (card < 0) {
            const bool quiet = errno == EINTR || errno == ECONNABORTED || errno == EAGAIN;
            if (!quiet && g_bServerRun.load() != 0) sl::pause_ms(t.relay_accept_error_ms);
            continue;
        }
        if (socket_tcp_alive(card) != 0) {
            refused.refused({sl::Refusal::KeepAlive, "[card] set time keep alive error"});
            ::close(card);
            continue;
        }
        auto slot = std::make_shared<sl::RelayRun::Slot>();
        slot->address = peer.sin_addr.s_addr;
        sl::Refusal why;
        std::string line;
        if (!sl::take_slot(*run, slot, why, line)) {
            refused.refused(std::move(why));  // before the card sees its close
            ::close(card);
            continue;
        }
        output("a card connecting");
        if (!line.empty()) output(line);
        announce = true;
        if (!sl::start_card_thread(run, card, slot)) {
            ::close(card);
            if (run->flag.on()) refused.refused({sl::Refusal::NoThread, "[card] cannot start a thread for the card"});
        }
    }
    refused.flush(true);
    sl::close_listener(listener);
    sl::g_loopActive = false;
}

void Client2Server(int card, const std::shared_ptr<sl::RelayRun>& run,
                   const std::shared_ptr<sl::RelayRun::Slot>& slot) {
    output("card match port.");
    const in_addr_t address = g_bNative ? INADDR_ANY : INADDR_LOOPBACK;
    const int listener = sl::open_channel(address, *run);
    const int port = listener >= 0 ? sl::local_port(listener) : -1;
    bool evicted = false;
    if (port >= 0) {
        // From here on a newer connection that takes this one's place shuts
        // the channel down.
        std::lock_guard<std::mutex> hold(run->m);
        evicted = slot->evicted;
        if (!evicted) slot->listener = listener;
    }
    if (port < 0 || evicted) {
        if (listener >= 0) ::close(listener);
        ::close(card);
        if (evicted) output("[card] a newer card took this one's place; card closed");
        output("close channel:0");
        return;
    }
    if (g_bNative)
        sl::native_channel(card, listener, port, *run, *slot);
    else
        sl::proxy_channel(card, listener, port, *run, *slot);
}

namespace {

struct RelayHandle {
    pthread_t thread;
};

// Marks the relay running before its listener opens, so that a stop that
// comes meanwhile is not lost. False when a relay already runs.
bool begin_start() {
    bool idle = false;
    if (!sl::g_loopActive.compare_exchange_strong(idle, true)) {
        output("relay already running");
        return false;
    }
    g_bServerRun = 1;
    std::lock_guard<std::mutex> hold(sl::relay_listener_lock());
    sl::current_run() = std::make_shared<sl::RelayRun>();
    return true;
}

std::shared_ptr<sl::RelayRun> started_run() {
    std::lock_guard<std::mutex> hold(sl::relay_listener_lock());
    return sl::current_run();
}

}  // namespace

extern "C" SCREENLINK_API void* Start_Native_Server(int port) {
    return sl::guard("Start_Native_Server", static_cast<void*>(nullptr), [&]() -> void* {
        output("start native server!");
        if (port < 0 || port > 65535 || !begin_start()) {
            output("exit native server!");
            return nullptr;
        }
        g_bNative = true;
        const int listener = CreateServer(port);
        if (listener < 0) {
            sl::g_loopActive = false;  // the run flag stays as it is: Stop_Server tidies up
            output("exit native server!");
            return nullptr;
        }
        std::unique_ptr<RelayHandle> handle(new RelayHandle);
        const std::shared_ptr<sl::RelayRun> run = started_run();
        if (!run || !sl::start_thread("sl-relay-accept", [listener, run] { ListenProc(listener, run); },
                                      0, &handle->thread)) {
            sl::close_listener(listener);
            sl::g_loopActive = false;
            output("exit native server!");
            return nullptr;
        }
        return handle.release();
    });
}

extern "C" SCREENLINK_API void Stop_Server(void* handle) {
    sl::guard_void("Stop_Server", [&] {
        output("stop native server!");
        const int was = g_bServerRun.exchange(0);
        bool open = false;
        std::shared_ptr<sl::RelayRun> run;
        {
            std::lock_guard<std::mutex> hold(sl::relay_listener_lock());
            run.swap(sl::current_run());
            // From here on no bridge of the run goes on, and no card thread
            // of it starts.
            if (run) run->flag.clear();
            if (g_sockServer >= 0) {
                open = true;
                ::shutdown(g_sockServer, SHUT_RDWR);  // wakes the accept loop at once
            }
        }
        if (was == 0 && !open) return;
        std::unique_ptr<RelayHandle> relay(static_cast<RelayHandle*>(handle));
        if (relay) pthread_join(relay->thread, nullptr);
        // Every card thread of the run has ended when the stop returns: a
        // host may exit right after it.
        if (run) sl::stop_run(*run);
        output("server close!");
    });
}

extern "C" SCREENLINK_API int Start_Proxy(void) {
    return sl::guard("Start_Proxy", 0, [] {
        output("version 1.1 2019-10-31!");
        if (!begin_start()) return 0;
        g_bNative = false;
        const int port = Read_Config();
        output("already read config!");
        if (port <= 0) {
            sl::start_failed();
            return 0;
        }
        const int listener = CreateServer(port);
        if (listener < 0) {
            sl::start_failed();
            return 0;
        }
        output("server is listening!");
        const std::shared_ptr<sl::RelayRun> run = started_run();
        if (!run) {
            sl::close_listener(listener);
            sl::g_loopActive = false;
            return 0;
        }
        ListenProc(listener, run);
        return 0;
    });
}

SCREENLINK_API void Set_server(char* ip) {
    sl::guard_void("Set_server", [&] {
        if (ip != nullptr) sl::set_relay_address("Set_server", ip);
    });
}
