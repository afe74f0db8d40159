#include "support/private_mount.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sltest {

namespace {

bool failed(const std::string& what, std::string* why) {
    if (why != nullptr) *why = what + ": " + std::strerror(errno);
    return false;
}

}  // namespace

bool enter_private_mount(const PrivateMount& mount, std::string* why) {
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)", why);
    // The copy of the mounts is still joined to the machine's where those
    // are shared: made private first, so the tmpfs never shows outside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("making the mounts private", why);
    const std::string options = "size=" + mount.size + ",mode=0755";
    if (::mount("sltest", mount.folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return failed("mounting a tmpfs on " + mount.folder, why);
    if (mount.as_root && (::chroot(mount.folder.c_str()) != 0 || ::chdir("/") != 0))
        return failed("chroot into " + mount.folder, why);
    return true;
}

std::string mounts_unavailable(const std::string& why) {
    return "this test needs a tmpfs in a mount namespace of its own (run as root): " + why;
}

}  // namespace sltest
