// The controller search of the exported interface, in its one-call form with
// a bound on the records written, for callers inside the library whose
// buffers hold fewer records than a search can yield; and the lookup of a
// controller's pid by its barcode.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/JsonParse.h"
#include "screenlink.h"

namespace sl {

// The one-call search's reply records, every one in collection order (also
// those without an "ip"). Returns the search's code; `replies` is empty on
// failure.
int search_replies(FieldMapList& replies);

// search_card that writes at most `capacity` records (the ones whose replies
// came last); a negative capacity means no bound beyond the search's own (30
// per local address).
int search_card_bounded(ControllerData* out, int capacity, int* count);

// The pid that the search replies give for this barcode (compared byte for
// byte), taken from every reply whatever its "ip". Returns 0 with `pid` set;
// 256 when no reply names the barcode (or it is empty); -1 when replies name
// different pids for it (compared without regard to case); or the search's
// failure code. `pid` is written only on 0.
int pid_of_barcode(const std::string& barcode, std::string& pid);

// One controller's answer to a search, as far as telling controllers apart
// goes: its barcode, pid and MAC address as it gave them, who sent it, and
// where it belongs (the link, and the local address it was sent to).
struct Sighting {
    std::string barcode;
    std::string pid;
    std::string mac;
    unsigned link = 0;      // the link's interface index (0 when unknown)
    std::string link_name;  // its interface name
    std::string local_ip;   // the local address it is labelled with
    std::string source;     // the sender's address
    bool from_host = false; // the sender is the host itself
};

// The pid_of_barcode rule over sightings already made.
int pid_among(const std::vector<Sighting>& seen, const std::string& barcode, std::string& pid);

// A search for who answers where (only barcode, MAC and pid are asked for): one
// sighting per readable reply, whatever its "ip". Replies that name no one
// (an error reply, another function's reply, a datagram that cannot be
// read) are passed over rather than failing the search. Nothing when
// nothing could be sent.
std::optional<std::vector<Sighting>> find_sightings();

}  // namespace sl
