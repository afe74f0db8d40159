// What the library logs to standard output, captured by a test.
//
// The library never writes a line on the thread that logs it: lines are
// queued and written by its writer thread a moment later. A capture begins
// and ends only once every line logged so far is out, so that it holds
// exactly the lines of the calls made in between:
//
//     sltest::capture_log();
//     EXPECT_EQ(-1, make_program(list, work.c_str()));
//     const std::string logged = sltest::captured_log();
//
// Always capture through these two, never through GoogleTest's own calls
// alone: a line still queued would be missing from one capture and turn up
// in the next.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "protocol/LogWriter.h"

namespace sltest {

// Long enough for a loaded machine under a sanitizer or an emulator; the
// writer writes to a file here, which never stalls.
constexpr std::chrono::seconds kLogDrain{60};

// Starts capturing standard output once the lines logged so far are out.
inline void capture_log() {
    EXPECT_TRUE(sl::drain_log_lines(kLogDrain)) << "the log lines were not written";
    ::testing::internal::CaptureStdout();
}

// What the library logged since capture_log(), once every line queued so
// far has been written; ends the capture.
inline std::string captured_log() {
    EXPECT_TRUE(sl::drain_log_lines(kLogDrain)) << "the log lines were not written";
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace sltest
