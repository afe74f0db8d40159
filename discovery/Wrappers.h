// The search as the library's own code uses it: every controller found, in a
// list that grows, rather than into a caller's array of unknown size.
#pragma once

#include <string>
#include <vector>

#include "screenlink.h"

namespace sl {

// Runs the one-call search (the controller whose reply came last first) and
// keeps every record it yields. Returns the search's code; `found` is empty
// on failure.
int search_all(std::vector<ControllerData>& found);

}  // namespace sl
