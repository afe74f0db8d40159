// The controller search of the exported interface, in its one-call form with
// a bound on the records written, for callers inside the library whose
// buffers hold fewer records than a search can yield; and the lookup of a
// controller's pid by its barcode.
#pragma once

#include <string>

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

}  // namespace sl
