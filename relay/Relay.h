// The relay's internal interface: its process-wide state, the accept loop
// and per-card thread (Server.cpp), card identification and the registry
// (Registry.cpp), "proxy.xml" and the log (Config.cpp, Log.cpp). The channel
// bridge has a header of its own (Bridge.h).
//
// One relay per process. A card connects to the card listener; the accept
// loop hands it to a per-card thread, which opens the card's channel
// listener and runs a bridge between the two. Native mode identifies the card
// through its own bridge, from a loopback listener of the identification's
// own (the channel's clients wait meanwhile), and lists it in the registry
// under the channel port; proxy mode identifies it through a temporary
// loopback channel and then serves it on the fixed port that "proxy.xml"
// gives its barcode.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <istream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "relay/Bridge.h"
#include "screenlink.h"

// ---- Process-wide state -------------------------------------------------
// 1 in native mode, 0 in proxy mode; written by the start functions before
// any per-card thread runs.
extern bool g_bNative;
// The relay's run flag: 0 stopped. The start functions set 1 before they
// open the card listener, the accept loop moves 1 to 100 when it starts (it
// never moves 0 forward), Stop_Server sets 0. The loops of a run test the
// flag of their own run (sl::RelayRun) as well, which is never set again.
extern std::atomic<int> g_bServerRun;
// The card listener while one is open, else -1. Read and written under
// relay_listener_lock() so that Stop_Server never shuts down a closed one.
extern int g_sockServer;
// Registry of identified cards (native mode): channel port -> record. Both
// live as long as the process (never destroyed, not even at exit), so no
// thread of the relay can outlive them.
extern std::map<int, ControllerData>& g_mCardList;
extern std::mutex& g_mPortListlock;
// Log destination: 0 console, 1 daily file, 2 both, other nothing.
extern std::atomic<int> g_iWriteFile;

namespace sl {
std::mutex& relay_listener_lock();
// Per-card threads running now: at most the card cap, and as many again of
// cards whose slots newer connections took, which are still ending.
std::atomic<int>& relay_cards_running();

// One run of the relay, from a start to its stop. The accept loop and every
// per-card thread of the run hold it, so it outlives them all; a new start
// makes a new one, so a stop followed at once by a start never revives a
// bridge of the earlier run (they watch `flag`, which is never set again).
struct RelayRun {
    // A proxy-mode card's fixed channel, by barcode. A card that dials in
    // again closes it (shuts its listener down, or marks it `cut` when its
    // listener is not open yet) and waits until it is `closed`.
    struct Fixed {
        int listener = -1;    // its fixed listener while its bridge runs (under m)
        bool cut = false;     // replaced before its bridge began (under m)
        bool closed = false;  // under m
    };
    // A card connection's place among the relay's card slots, from its
    // accept until its thread ends (all of it under m). While it is silent
    // (it has not answered its identification's login), or once its
    // identification has stalled (not identified
    // tunables().relay_identify_stall_ms after its login's answer), a newer
    // connection may take its place (take_slot in Server.cpp says which): it
    // is then `evicted`, and its channel listener, once open, is shut down.
    // Once identified it is never evicted.
    struct Slot {
        in_addr_t address = 0;    // the card's source address (network order)
        std::chrono::steady_clock::time_point acceptedAt{};  // when it took its place
        bool answered = false;    // its card answered the login
        std::chrono::steady_clock::time_point answeredAt{};  // when it did
        bool identified = false;  // set after answered
        bool evicted = false;
        int listener = -1;        // its channel listener while open
    };

    RunSignal flag;  // cleared once Stop_Server stopped the run
    std::mutex m;
    std::condition_variable changed;  // a card thread ended; a fixed channel closed
    std::vector<pthread_t> live;      // card threads running
    std::vector<pthread_t> ended;     // card threads that ended, not yet joined
    bool abandoned = false;           // Stop_Server stopped waiting: late threads detach
    std::map<std::string, std::shared_ptr<Fixed>> fixed;
    std::list<std::shared_ptr<Slot>> slots;  // oldest first
    // Source addresses whose connection was last closed unidentified (its
    // place taken, or its thread ended before it was identified), and
    // when; at most tunables().relay_failed_addresses_kept of them.
    std::map<in_addr_t, std::chrono::steady_clock::time_point> failed;
};
}  // namespace sl

// ---- Lifecycle (Server.cpp) ----------------------------------------------
int CreateServer(int port);
void ListenProc(int listener, const std::shared_ptr<sl::RelayRun>& run);
void Client2Server(int card, const std::shared_ptr<sl::RelayRun>& run,
                   const std::shared_ptr<sl::RelayRun::Slot>& slot);

// ---- Identification and registry (Registry.cpp) --------------------------
namespace sl {
// What the per-card thread asks of an identification besides its result.
struct IdentifyHooks {
    // Called once the card has answered the login.
    std::function<void()> answered;
    // Where the identification's own connection comes from: the session
    // connects from a socket bound to 127.0.0.1 whose port it stores here
    // before it connects (null: the system's choice, unrecorded). The
    // bridge takes no other client while the card is identified
    // (BridgeSetup::identify_peer), so no other local process reaches the
    // card's answers.
    std::atomic<int>* own_port = nullptr;
};
}  // namespace sl

// Identifies the card behind channel port `port` through a session on
// 127.0.0.1:port. 0 and the record filled, or the failing step's code with
// the record untouched.
int Get_CardInfo(int port, ControllerData& record, const sl::IdentifyHooks& hooks = sl::IdentifyHooks());
// 0 when the property request succeeded (barcode and pid set, possibly
// empty), else the failing step's code with the outputs untouched.
int Get_CardIndenter(int port, std::string& barcode, std::string& pid,
                     const sl::IdentifyHooks& hooks = sl::IdentifyHooks());
void registry_insert(int port, const ControllerData& record);
void registry_remove(int port);

// ---- "proxy.xml" (Config.cpp) ------------------------------------------
namespace sl {

// What "proxy.xml" says. Absent elements leave their `has_` flag false.
struct ProxyConfig {
    bool has_log = false;
    int log = 0;
    bool has_serverip = false;
    std::string serverip;
    int serverport = 0;                               // 0 when absent
    std::vector<std::pair<std::string, int>> devices;  // barcode, port, file order
};

// Reads a whole configuration from `in`. Stops at the first fault and
// returns false with the reader's text in *error; what was read before the
// fault is in `config` (so a good "log" and "serverip" still apply).
bool parse_proxy_config(std::istream& in, ProxyConfig& config, std::string* error);

// The port of the first entry whose barcode is `barcode`, reading entries
// in order only up to that match: -1 when none matches, or on a fault before
// or at the match (with the reader's text in *error).
int find_config_port(std::istream& in, const std::string& barcode, std::string* error);

// Makes `address` the relay address (g_sServiceIp) when sl::url_host takes
// it, as it takes a controller's; otherwise logs (output) why, with
// `where` (the call or the file that gave it), and keeps the one before.
// True when it was taken.
bool set_relay_address(const std::string& where, const std::string& address);

}  // namespace sl

// Applies "log" and "serverip" of "proxy.xml" in the current folder (a
// "serverip" only as set_relay_address takes it) and returns "serverport"
// (0 when absent), or -1 when the file cannot be read as required (the
// reader's text is logged).
int Read_Config();
// The fixed port of the card with this barcode, -1 when none (or on a
// reading failure, logged). Reads the file anew on every call.
int Get_Config_Port(const std::string& barcode);

// ---- Log (Log.cpp) ---------------------------------------------------------
// One log line of the relay, to the destinations g_iWriteFile names:
// console "HH:MM:SS message", daily file "YYYY-MM-DD.txt" in the current
// folder "HH:MM:SS:message". Never throws, never reports.
void output(const std::string& message) noexcept;

namespace sl {
// For tests: a function that sees every line output() forms, whatever the
// destination (null: none). Set it while no relay runs.
using RelayLogObserver = void (*)(const std::string& message);
void set_relay_log_observer(RelayLogObserver observer) noexcept;
}  // namespace sl
