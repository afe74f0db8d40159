// The command channel to controllers over UDP broadcast. Each method builds
// one request of the controller protocol, broadcasts it (once per network of
// each link, 255.255.255.255:10001) and reads the reply. No session and no login: a
// request names its controller by pid and barcode inside the message and may
// carry the UDP authentication stamp (fingerprint, signature, code).
//
// A request that would name no controller (neither pid nor barcode in the
// device envelope, no pid in the short one) is not sent: -1.
//
// Results: 0 success; -1 local failure (request not writable, no socket,
// not sent on any link, list reply without "items"); 256 no answer where
// one is required; otherwise the controller's error code.
//
// Only an answer counts (ParseJson judges it: a reply naming the request's
// function, nothing it reads repeated), and once the call has located its
// target (`via`), only one from the target's address on its link. A
// command skips every other datagram (not JSON, another function's reply,
// the request itself sent back, another sender's) and goes on waiting for
// its answer until its one deadline; the skipped ones are counted and
// logged in one line per exchange. The search
// reads every datagram that arrives in its window, as it arrives, and skips
// those alike, and refusals too (one peer's answer, not the search's), at
// no cost to its share of the replies, so that one misconfigured or
// spoofing device hides no other controller; it logs their count once per
// link. A search that found no controller but was refused gives the first
// refusal's code. Of a reply, only what a ControllerData holds is kept.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "discovery/Broadcast.h"
#include "protocol/JsonParse.h"

class QZUdpFunc {
public:
    QZUdpFunc(unsigned short port, int timeout);

    // Target and stamp; the callers set them before a method and read
    // `signaturecode` back afterwards (each reply read replaces it with the
    // reply's verification code).
    std::string barcode;
    std::string pid;
    std::string signature;
    std::string fingerprint;
    std::string signaturecode;
    // Set by each exchange: a reply was read and `signaturecode` took its
    // code (silence, and a refused code, leave this false).
    bool code_taken = false;
    // Set by each exchange: the reply carried a code too long for a signed
    // request to hold in one datagram, so `signaturecode` kept its value.
    bool code_refused = false;
    std::vector<std::string> errors;  // messages of error replies, in order
    std::string ip;                   // "255.255.255.255"
    unsigned short port;
    int timeout;  // search: timeout x 10 replies per address; commands: timeout seconds
    // Where commands go: every network of every link (as built), or the one
    // local address of one link that the target answered a search on, and
    // then who answers them: the target alone. Searches always go out on
    // every network of every link.
    sl::Via via;

    int SearchController(FieldMap& input, FieldMapList& controllers);
    int SetNetworkOption(FieldMap& input);
    int SetNetworkOptionOld(FieldMap& input);
    int EnableServerMode(int mode);
    int RestartNetwork(FieldMap& output);
    int RestartNetworkOld(FieldMap& output);
    int WifiGetList(FieldMapList& networks);
    int SetProperty(FieldMap& input);
    int SetApProperty(FieldMap& input);
    int SetShadowNet(FieldMap& input);
    int WifiConnect(FieldMap& input, FieldMap& output);
    int WifiDisconnect();
    int QueryWifiStatus(FieldMap& output);
    int PingState();

private:
    enum class Envelope { Device, Short, ShortWithPid };
    // How one exchange is sent and what it does with the reply.
    struct Request {
        const char* name;
        Envelope envelope;
        const FieldMap* input;     // device envelope only; null: empty input
        unsigned short localport;  // 0: the system chooses
        bool silence_is_success;   // no reply reads as 0 instead of 256
    };
    // The reply of one exchange, read.
    struct Reply {
        bool received = false;
        int status = 0;
        ptree remotefunction;
    };
    // Steps shared by every command: build, write, broadcast, read, renew
    // `signaturecode`, keep the error message. Returns the status to give
    // back, or 0 when the caller should go on reading the reply.
    int exchange(const Request& request, Reply& reply);
    // True when this request, signed and carrying `code` (as its signature
    // code, and as the "verificationcode" of a setting's retry), still fits
    // in one datagram.
    bool fits_signed(const Request& request, const std::string& code) const;
};

namespace sl {

// What one datagram of a search holds.
enum class SearchReply {
    Read,        // a reply to the search: the record's fields are filled
    Refused,     // an error reply to it: `status` is its code, `message` its text
    Unreadable,  // skipped (and counted): no answer to a search
};

// Reads the "data" of one search record as an answer to "SearchController",
// keeping of it only what a record is filled from (record_key), without a
// tree of the rest (ParseJsonFields). Of one that is Unreadable or Refused,
// `unreadable` tells its size, its "source_ip" and "local_ip" (when
// present) and why (a refusal's code and message), for the search's log
// line; nothing is logged here.
SearchReply read_search_reply(const FieldMap& datagram, FieldMap& fields, std::string& message,
                              int& status, std::string& unreadable);

// The controllers that have answered a search already: one device is one
// record, however many of its answers come in. A controller hears every
// copy of the request that reaches it (one per network of each link) and
// answers each: a controller of two overlapping networks answers twice from
// one address, one with a shadow address from each of its addresses, the
// host's own from every address a copy went to. Answers are one device's
// when its barcode, pid and MAC address agree on one link, whatever address
// they come from; without a MAC address, when barcode and pid agree and
// they come from one address on one link; from the host itself, when
// barcode and pid agree, wherever they came in. Identities compare as a
// request names them: the barcode byte for byte, the pid without regard to
// case. A controller heard on two links of one LAN is a record on each: the
// host reaches it through either.
class SeenDevices {
public:
    // True when `fields` (a reply's barcode, pid and MAC address) are a
    // device answering once more.
    bool again(const UdpDatagram& datagram, const FieldMap& fields);

private:
    std::set<std::string> seen_;
};

}  // namespace sl
