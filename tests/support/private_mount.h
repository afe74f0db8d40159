// A file system of the test's own, seen by one thread only.
//
// Some faults show only on another file system (a copy across devices) or a
// full one, and some only where a path should never be written (the root of
// the file system, the working folder). A test gets all of these without
// touching the machine: a fresh thread leaves the process's mount namespace
// (unshare(CLONE_NEWNS), which also gives the thread its own root and
// working folder), makes every mount of its copy private (nothing it mounts
// is seen outside), mounts a tmpfs of the size asked on an existing folder
// and runs the test's code there. When the thread ends, its namespace and
// the tmpfs go with it: nothing to unmount and nothing left behind, on any
// way out.
//
// Only that thread (and threads it starts) sees the tmpfs: the test checks
// what is on it inside the function it runs there.
//
//     sltest::PrivateMount mount{root + "/export", "64k"};
//     std::string why;
//     const bool ran = sltest::in_private_mount(mount, [&] {
//         EXPECT_EQ(-1, send_program(..., (root + "/export/").c_str(), ...));
//     }, &why);
//     if (!ran) SLTEST_SKIP_WITHOUT_MOUNTS(why);
//
// With `as_root`, the thread also makes the tmpfs its root and working
// folder (chroot): a file that code under test puts at "/<name>" or at a
// relative name lands on the tmpfs, where the test sees it, and never on the
// machine's own root.
#pragma once

#include "support/netns.h"  // in_ci

#include <gtest/gtest.h>

#include <exception>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace sltest {

struct PrivateMount {
    std::string folder;     // an existing folder to mount the tmpfs on
    std::string size = "1m";  // the tmpfs's size, as mount(8) takes it
    bool as_root = false;   // chroot into it (and work in it)
};

// Moves the calling thread into a mount namespace of its own and mounts the
// tmpfs as asked. False with the reason in *why when that cannot be had here
// (not root, no mount namespaces); the thread should end then.
bool enter_private_mount(const PrivateMount& mount, std::string* why);

// Runs fn() on a fresh thread inside a private mount as above. True once fn
// ran (its exceptions reach the caller); false, without running it, when the
// mount cannot be had here, with the reason in *why.
template <class F>
bool in_private_mount(const PrivateMount& mount, F&& fn, std::string* why) {
    std::packaged_task<bool()> task([&]() -> bool {
        if (!enter_private_mount(mount, why)) return false;
        fn();
        return true;
    });
    std::future<bool> result = task.get_future();
    std::thread worker(std::move(task));
    worker.join();
    return result.get();
}

// The message a test gives when it cannot have a private mount here.
std::string mounts_unavailable(const std::string& why);

}  // namespace sltest

// Ends the test when no private mount can be had: failing in CI (which runs
// as root, where one always can), skipped elsewhere, with the reason.
#define SLTEST_SKIP_WITHOUT_MOUNTS(why)                                     \
    do {                                                                   \
        if (::sltest::in_ci()) FAIL() << ::sltest::mounts_unavailable(why); \
        GTEST_SKIP() << ::sltest::mounts_unavailable(why);                 \
    } while (0)
