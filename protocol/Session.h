// The session handles that net_login hands to the host. The library keeps
// the set of live handles so that a handle of 0, or one that a successful
// net_logout already ended, is refused instead of being followed.
#pragma once

#include "protocol/QZPostFunc.h"

namespace sl {

// The session behind a live handle, or null for 0 and unknown handles.
QZPostFunc* session_from_handle(unsigned long handle);

}  // namespace sl
