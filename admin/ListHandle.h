// The host's local list handles of the administrative operations (on/off
// schedules, audio, font and sensor lists): plain heap objects behind a
// void*, made by a create function and freed by their own delete function.
#pragma once

#include <new>

namespace sl {

// A new empty list as a handle; null when memory is exhausted (the host gets
// null rather than an exception it cannot catch).
template <class List>
void* new_list_handle() noexcept {
    return new (std::nothrow) List();
}

}  // namespace sl
