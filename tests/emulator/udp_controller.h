// The UDP side of the controller emulator: one or many controllers answering
// the broadcast datagram protocol on port 10001, as the HTTP side answers the
// remote-function service. Start it beside an emu::Controller to get a whole
// controller; start it alone to stand for a room full of them.
//
// It answers what a controller answers on the wire:
//   * "SearchController" (no target): every card answers with the requested
//     properties it knows, under "output", from its own address;
//   * addressed commands: a card answers when the request's "targetpid"
//     (compared without regard to case) and "targetbarcode" name it (an
//     absent or empty member names every card), with the function's default
//     output or a scripted one;
//   * replies {"remotefunction":{"name":..,"verificationcode":..,
//     "networkdevice":..,"output":{..}}}, every value a text; refusals carry
//     "error":{"code":N,"mesg":".."} instead of "output".
// On demand a card stays silent, answers with an error, answers under another
// remote-function name or none, sends a datagram that is not JSON or holds a
// NUL byte, answers twice, sends raw bytes, or sends datagrams a test makes
// from the request and its reply (UdpScript); any reply may be delayed
// (UdpScript::after), while other requests are answered meanwhile.
//
// A card may hold a shadow address beside its own (answering each sender
// from its address in the sender's network), hear only senders of its own
// networks, or answer every addressed command whatever card it names (a
// peer answering for another); acted_on() counts the requests a card acted
// on.
//
// Sockets are made in the network namespace of the thread that calls
// start(); run that inside a test namespace (tests/support/netns.h). The
// emulator only ever answers the sender of a datagram; it never broadcasts.
// Thread-safe: the worker thread and the test thread may call any method.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace emu {

using UdpJson = nlohmann::ordered_json;

// One emulated controller of the UDP side.
struct UdpCard {
    std::string address;   // its IPv4 address on the emulator's side; its replies come from there
                           // ("0.0.0.0": from the address the system picks for each reply)
    std::string pid;       // as the controller reports it
    std::string barcode;
    // Property name -> text: the answers to "SearchController". "ip", "pid"
    // and "barcode" default to the fields above, "mac" to a locally
    // administered address told apart by the card's place among its
    // emulator's cards (02:5e:00:00:00:00 for the first).
    UdpJson properties = UdpJson::object();
    // "SearchController" answers every property, not only those asked for.
    bool answer_unasked = false;
    // Sent beside "output" as "networkdevice" when not empty.
    std::string network_device;
    // Replies carry "verificationcode" = prefix + a counter; empty: no code.
    std::string code_prefix = "vc";
    // The prefix length of `address`'s network.
    int prefix = 24;
    // Further addresses the card holds, "a.b.c.d/len" each (a shadow
    // network, as setShadowNet sets one; the test puts them on the
    // emulator's side too). A sender in one of their networks is answered
    // from that address, any other from `address`.
    std::vector<std::string> shadow_addresses;
    // Hears only senders of its own networks (`address`/`prefix` and the
    // shadows'), as a controller with no route beyond them: another
    // sender's request is logged and left alone, search and command alike.
    bool own_network_only = false;
    // Answers every addressed command at once, whatever controller it names
    // (a peer answering for others); its search answers as scripted.
    bool answers_any_target = false;
};

// How a card answers a function (scripted per card and function).
struct UdpScript {
    enum class Kind {
        Normal,     // the usual reply (output replaced when `output` is set)
        Silent,     // no reply
        Error,      // "error":{"code":error_code,"mesg":error_mesg}
        OtherName,  // the usual reply under `name`
        NoName,     // the usual reply without "name"
        NotJson,    // a text that is not JSON
        NulInside,  // the usual reply with a NUL byte inserted at `nul_at`
        Twice,      // the usual reply, then a second datagram: the same reply
                    // as a refusal (error 4999 "second copy"), so a reader
                    // that takes the last one shows
        Raw,        // `raw` as given (may hold NUL bytes)
    };
    Kind kind = Kind::Normal;
    int error_code = 0;
    std::string error_mesg;
    std::string name;
    std::string raw;
    std::size_t nul_at = std::string::npos;  // npos: after the whole JSON text
    bool has_output = false;
    UdpJson output;
    int times = -1;  // the next `times` matching requests; -1: until cleared
    // The reply (every copy of it) leaves this long after the request came
    // in; other requests are answered meanwhile. 0: at once.
    std::chrono::milliseconds delay{0};
    // What the card sends in place of its reply: these datagrams, in order,
    // made from the request as received and the reply the script would have
    // sent (say, a stray datagram first, then that reply).
    std::function<std::vector<std::string>(const std::string& request, const std::string& reply)> datagrams;

    static UdpScript silent();
    static UdpScript error(int code, std::string mesg);
    static UdpScript other_name(std::string name);
    static UdpScript no_name();
    static UdpScript not_json();
    static UdpScript nul_inside(std::size_t at = std::string::npos);
    static UdpScript twice();
    static UdpScript raw_bytes(std::string bytes);
    static UdpScript with_output(UdpJson output);
    UdpScript& limit(int n) { times = n; return *this; }
    UdpScript& after(std::chrono::milliseconds d) { delay = d; return *this; }
    UdpScript& sending(std::function<std::vector<std::string>(const std::string&, const std::string&)> f) {
        datagrams = std::move(f);
        return *this;
    }
    static UdpScript delayed(std::chrono::milliseconds d);
};

// One datagram received, with what was answered.
struct UdpLogEntry {
    std::uint64_t seq = 0;
    std::string from_ip;
    int from_port = 0;
    std::string text;          // the datagram's bytes
    bool is_json = false;
    UdpJson json;              // the parsed request (null when not JSON)
    std::string function;      // "protocol.remotefunction.name"
    std::vector<std::string> answered_by;  // barcodes of the cards that sent a reply
    // Barcodes of the cards that acted on it: named by it (or answering
    // every command) and hearing its sender, whether they replied or not.
    std::vector<std::string> acted_by;
};

class UdpController {
public:
    explicit UdpController(std::vector<UdpCard> cards, unsigned short port = 10001);
    ~UdpController();  // stop()s
    UdpController(const UdpController&) = delete;
    UdpController& operator=(const UdpController&) = delete;

    // Opens the listening socket (0.0.0.0:port) and one reply socket per card
    // in the calling thread's network namespace and starts serving; throws
    // std::runtime_error when a socket cannot be made or bound.
    void start();
    void stop();

    // Scripts a card's answers (by barcode; "" = every card) to a function
    // (compared without regard to case; "" = every function).
    void script(const std::string& barcode, const std::string& function, UdpScript s);
    void clear_scripts();

    std::vector<UdpLogEntry> log() const;
    void clear_log();
    // Waits (with a deadline, no sleeping) until the log holds n datagrams /
    // n replies were sent in all.
    bool wait_log(std::size_t n, std::chrono::milliseconds timeout) const;
    bool wait_replies(std::size_t n, std::chrono::milliseconds timeout) const;
    std::size_t replies_sent() const;
    // How many requests of `function` (compared without regard to case) the
    // card `barcode` has acted on (UdpLogEntry::acted_by) since the log was
    // last cleared.
    std::size_t acted_on(const std::string& barcode, const std::string& function) const;

    const std::vector<UdpCard>& cards() const { return cards_; }
    unsigned short port() const { return port_; }

private:
    struct Rule {
        std::string barcode;
        std::string function;
        UdpScript script;
    };
    // A reply waiting for its time (UdpScript::delay), and the socket it
    // leaves from.
    struct Pending {
        std::chrono::steady_clock::time_point due;
        int fd;
        std::string text;
        std::string to_ip;
        int to_port;
    };
    // One address of a card: its network and the socket its replies leave
    // from.
    struct Address {
        std::uint32_t network = 0;  // host order, masked
        std::uint32_t mask = 0;     // host order
        int fd = -1;
    };
    void serve();
    void send_reply(int fd, const std::string& text, const std::string& to_ip, int to_port);
    // The card's address that answers `from_ip`: the first whose network
    // holds it, else its first; null when the card hears only its own
    // networks and none holds it.
    const Address* answering(std::size_t card, const std::string& from_ip) const;
    void send_due();
    void handle(const std::string& text, const std::string& from_ip, int from_port);
    bool addressed_to(const UdpCard& card, const UdpJson& request) const;
    UdpScript script_for(const UdpCard& card, const std::string& function);
    std::string reply_text(std::size_t card, const std::string& function, const UdpJson& request,
                           const UdpScript& s);
    UdpJson default_output(const UdpCard& card, const std::string& function,
                           const UdpJson& request) const;

    std::vector<UdpCard> cards_;
    std::vector<std::uint64_t> codes_;  // per card: verification code counter
    unsigned short port_;
    int listen_fd_ = -1;
    std::vector<std::vector<Address>> card_addresses_;  // per card: its address, then its shadows
    int wake_fd_ = -1;
    std::thread worker_;
    std::atomic<bool> running_{false};

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Rule> rules_;
    std::vector<UdpLogEntry> log_;
    std::size_t replies_ = 0;
    std::uint64_t seq_ = 0;
    std::vector<Pending> pending_;  // used by the worker thread only
};

}  // namespace emu
