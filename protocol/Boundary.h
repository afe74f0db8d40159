// The entry of every exported function: the one rule for null pointers and
// the one exception boundary.
//
// Null pointers. A call given a null pointer (a text, an output, a record, an
// array, a handle or list) returns its failure value before it sends or
// changes anything: -1, a null handle (SL_FAILED_HANDLE for a panel builder),
// or, for a function without a result, nothing done at all. The exceptions
// are the arguments whose declaration in the public header gives null a
// meaning (an optional signing record, a count-only query, a delete that
// ignores null, an argument that is not read). Each function checks its
// pointers first thing, with given():
//
//     if (!sl::given(medium, total, freeSize, used)) return sl::kLocalFailure;
//
// The call frames check what they take themselves: sl::one_shot its ip, user
// and password, sl::with_handle its handle, the composition frame its program,
// panel and unit handles.
//
// Exceptions. A C host cannot catch a C++ exception, so every exported
// function runs its body through guard(): an exception becomes the fallback
// result and a log line, never an unwinding into the host.
#pragma once

#include <exception>
#include <utility>

namespace sl {

// True when none of the pointers is null.
template <class... P>
constexpr bool given(const P*... pointers) noexcept {
    return ((pointers != nullptr) && ...);
}

// Writes one log line naming the exported function and the reason.
void report_exception(const char* where, const char* what) noexcept;

template <class R, class F>
R guard(const char* where, R fallback, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        report_exception(where, e.what());
    } catch (...) {
        report_exception(where, "unknown exception");
    }
    return fallback;
}

template <class F>
void guard_void(const char* where, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        report_exception(where, e.what());
    } catch (...) {
        report_exception(where, "unknown exception");
    }
}

}  // namespace sl
