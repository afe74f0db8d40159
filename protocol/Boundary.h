// The one exception boundary of the exported interface. A C host cannot catch
// a C++ exception, so every exported function runs its body through guard():
// an exception becomes the fallback result and a log line, never an unwinding
// into the host.
#pragma once

#include <exception>
#include <utility>

namespace sl {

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
