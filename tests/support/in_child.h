// A test case whose likely failure is a crash, run in a child process.
//
// A call given a null pointer that it no longer refuses, a bound that is
// gone: the failure such a case guards against ends the process. Run in
// the test program itself, it would end the program too and hide every
// case after it. Run through in_child(), it fails that case only:
//
//     EXPECT_EQ("", sltest::in_child([&] {
//         EXPECT_EQ(-1, set_screen_name_dwhand(h, nullptr));   // may crash
//         EXPECT_TRUE(untouched());                             // memory: checked here
//     }));
//
// The body runs in a forked child. Its EXPECT_* checks work as usual and
// print their failures from the child; what the child changes in memory
// stays there, so checks of memory belong in the body. Requests it sends
// reach the emulator in the parent as any other request, and checks of what
// the controller received can stay after the call. The result is "" when
// the body ran through without a failed check, else how the child ended: "a
// check failed", "crashed: Segmentation fault", "no end within 20 s" (the
// child is then killed). Keep the body to calls that start no thread: a
// child of a threaded program cannot start one under qemu-arm (it aborts).
// So the library's log lines are written in the child by the thread that
// logs them, at once, as no writer thread of the library's is started there
// (sl::write_lines_on_calling_threads): a capture inside the body sees
// them as usual.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace sltest {

std::string in_child(const std::function<void()>& body,
                     std::chrono::seconds deadline = std::chrono::seconds(20));

}  // namespace sltest
