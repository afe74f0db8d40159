// The controller search of the exported interface, in its one-call form with
// a bound on the records written, for callers inside the library whose
// buffers hold fewer records than a search can yield.
#pragma once

#include "screenlink.h"

namespace sl {

// search_card that writes at most `capacity` records (the ones whose replies
// came last); a negative capacity means no bound beyond the search's own (30
// per local address).
int search_card_bounded(ControllerData* out, int capacity, int* count);

}  // namespace sl
