#include "programs/HostFiles.h"

#include "programs/Build.h"
#include "protocol/Clock.h"
#include "protocol/HttpClient.h"
#include "protocol/WriteAll.h"
#include "protocol/md5.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sl {

namespace {

// Names tried after the first one is found taken, before the create fails.
constexpr int kTakenNameRetries = 100;

std::runtime_error file_error(const std::string& what, const std::string& path, int error) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(error));
}

// `call` made again for as long as a signal interrupts it; its result.
template <class Call>
auto restarted(Call call) -> decltype(call()) {
    decltype(call()) r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

int open_for_reading(const std::string& path, int extra) {
    return restarted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra); });
}

// A folder below the host's: never entered through a link.
int enter_folder(int parent, const std::string& name) {
    return restarted([&] {
        return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads up to `size` bytes, going on after interruptions; the bytes read
// (0 at the end of the file), or -1 with errno set.
ssize_t read_some(int fd, unsigned char* buffer, std::size_t size) {
    return restarted([&] { return ::read(fd, buffer, size); });
}

int lock_file(int fd, int how) {
    return restarted([&] { return ::flock(fd, how); });
}

// The exclusive lock of a folder, held while a name in it is replaced or
// checked and removed: the check and the removal are then one step for
// every placement of the library. Where the file system has no such lock,
// the work goes on without.
class FolderLock {
public:
    explicit FolderLock(int folder) : fd_(folder), held_(lock_file(folder, LOCK_EX) == 0) {}
    ~FolderLock() {
        if (held_) lock_file(fd_, LOCK_UN);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
    bool held_;
};

long long nanoseconds(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + static_cast<long long>(t.tv_nsec);
}

FileIdentity identity_of(const struct stat& info) {
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<long long>(info.st_size);
    identity.modified = nanoseconds(info.st_mtim);
    identity.changed = nanoseconds(info.st_ctim);
    return identity;
}

bool same_file(const struct stat& info, std::uint64_t device, std::uint64_t inode) {
    return static_cast<std::uint64_t>(info.st_dev) == device &&
           static_cast<std::uint64_t>(info.st_ino) == inode;
}

// Removes `name` in the folder `dir` while it holds the file (device,
// inode); the folder's lock makes the check and the removal one step.
bool remove_if_same(int dir, const std::string& name, std::uint64_t device, std::uint64_t inode) {
    FolderLock lock(dir);
    struct stat now {};
    if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return same_file(now, device, inode) && ::unlinkat(dir, name.c_str(), 0) == 0;
}

// Renames `from` to `to` in the folder `dir`: a free name is taken without
// replacing anything (`fresh`), a name that holds something is replaced
// under the folder's lock. 0, or the errno of the failure.
int take_name(int dir, const std::string& from, const std::string& to, bool& fresh) {
    fresh = false;
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) {
        fresh = true;
        return 0;
    }
    int error = errno;
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        // No such rename here: a hard link takes a free name as surely.
        if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
            ::unlinkat(dir, from.c_str(), 0);
            fresh = true;
            return 0;
        }
        error = errno;
        if (error != EEXIST) {
            // No hard links either (a FAT stick): a name found free under
            // the folder's lock is free for every placement of the library.
            FolderLock lock(dir);
            struct stat there {};
            const bool free = ::fstatat(dir, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 &&
                              errno == ENOENT;
            if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return errno;
            fresh = free;
            return 0;
        }
    }
    if (error != EEXIST) return error;
    FolderLock lock(dir);
    return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

// Syncs a folder after a name in it changed. A file system that cannot sync
// a folder (EINVAL) keeps its names as it can.
int sync_folder(int dir) {
    if (::fsync(dir) == 0 || errno == EINVAL || errno == EROFS) return 0;
    return errno;
}

// "x_" 8 digits "T" 6 digits, then "_<n>" or nothing, then ".part": the
// temporary names of copy_into_place.
bool copy_temporary_name(const char* name) {
    auto digits = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++name)
            if (*name < '0' || *name > '9') return false;
        return true;
    };
    if (std::strncmp(name, "x_", 2) != 0) return false;
    name += 2;
    if (!digits(8) || *name++ != 'T' || !digits(6)) return false;
    if (*name == '_') {
        ++name;
        if (*name < '0' || *name > '9') return false;
        while (*name >= '0' && *name <= '9') ++name;
    }
    return std::strcmp(name, ".part") == 0;
}

// A new temporary file for a copy, held under its exclusive lock until it
// is renamed or removed: remove_abandoned_copies never takes it then. One
// that such a sweep removed before it was held is given up for another.
NewFile held_copy(const Folder& folder) {
    for (int attempt = 0; attempt <= kTakenNameRetries; ++attempt) {
        NewFile copy = create_new_file(folder, "x_" + compact_stamp(calendar_now()), ".part");
        lock_file(copy.fd, LOCK_EX);  // where there are no locks, no sweep takes it either
        struct stat info {};
        if (::fstat(copy.fd, &info) == 0 && info.st_nlink > 0) return copy;
        ::close(copy.fd);
    }
    throw std::runtime_error("no temporary file can be held in " + folder.base());
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified == other.modified && changed == other.changed;
}

std::optional<FileIdentity> identity_at(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return identity_of(info);
}

FileChanged::FileChanged(const std::string& path)
    : std::runtime_error(path + " changed while it was read, twice: build again once it stays as it is") {}

FileDigest digest_file(const std::string& path, std::size_t piece,
                       const std::function<bool()>& go_on) {
    FileDigest result;
    // Not blocking: a named pipe in place of a file is refused, not waited on.
    Descriptor in{open_for_reading(path, O_NONBLOCK)};
    if (!go_on()) {
        result.outcome = FileDigest::cancelled;
        return result;
    }
    if (in.fd < 0) return result;
    struct stat before {};
    if (::fstat(in.fd, &before) != 0 || !S_ISREG(before.st_mode)) return result;

    std::unique_ptr<unsigned char[]> buffer;
    std::size_t capacity = 0;
    for (int reading = 0; reading < 2; ++reading) {
        if (reading > 0 && (::lseek(in.fd, 0, SEEK_SET) != 0 || ::fstat(in.fd, &before) != 0))
            return result;
        // One byte past the size: a file that grew is found without reading on.
        const long long expected = static_cast<long long>(before.st_size);
        const std::size_t want = static_cast<std::size_t>(
            std::min<long long>(static_cast<long long>(piece), expected + 1));
        if (capacity < want) {
            buffer.reset(new unsigned char[want]);
            capacity = want;
        }
        MD5 md5;
        long long seen = 0;
        for (;;) {
            if (seen < expected && !go_on()) {
                result.outcome = FileDigest::cancelled;
                return result;
            }
            const std::size_t ask =
                static_cast<std::size_t>(std::min<long long>(static_cast<long long>(capacity),
                                                             expected + 1 - seen));
            const ssize_t n = read_some(in.fd, buffer.get(), ask);
            if (n < 0) return result;
            if (n == 0) break;
            md5.update(buffer.get(), static_cast<std::size_t>(n));
            seen += n;
            if (seen > expected) break;
        }
        struct stat after {};
        if (::fstat(in.fd, &after) != 0) return result;
        if (seen == expected && identity_of(after) == identity_of(before)) {
            result.outcome = FileDigest::done;
            result.md5 = md5.toString();
            result.size = seen;
            result.identity = identity_of(after);
            return result;
        }
    }
    throw FileChanged(path);
}

Folder Folder::open(const std::string& path, bool make) {
    // An empty folder would put the files at the root of the file system.
    if (path.empty()) throw std::invalid_argument("no folder to write into");
    if (make) boost::filesystem::create_directories(path);
    Folder folder;
    folder.base_ = work_folder(path);
    folder.root_ = folder.base_;
    folder.fd_ = open_for_reading(path, O_DIRECTORY);
    if (folder.fd_ < 0) throw file_error("cannot open the folder", path, errno);
    return folder;
}

Folder Folder::enter(const std::string& name, const char* label) const {
    Folder folder;
    folder.base_ = base_ + name + "/";
    folder.root_ = root_;
    folder.below_ = below_;
    folder.below_.push_back(name);
    const std::string shown = base_ + name;
    const auto say = [&](const std::string& line) {
        if (label == nullptr) return;
        try {
            log(std::string(label) + " " + line);
        } catch (...) {
            // A line that cannot be formed is lost.
        }
    };
    if (fd_ < 0) {
        folder.error_ = error_;
        say("errer");
        return folder;
    }
    int unmade = 0;  // why the folder could not be made, when it could not
    if (::mkdirat(fd_, name.c_str(), 0777) == 0) {
        say(shown);
        sync_folder(fd_);  // the new folder's name lasts as its files do
    } else {
        if (errno != EEXIST) unmade = errno;
        if (unmade != 0 || ::faccessat(fd_, name.c_str(), F_OK, 0) != 0)
            say("errer");  // a dangling link stands there, or the folder cannot be made
    }
    folder.fd_ = enter_folder(fd_, name);
    // Where nothing could be made, that is the reason; not the absence it left.
    if (folder.fd_ < 0) folder.error_ = unmade != 0 && errno == ENOENT ? unmade : errno;
    return folder;
}

Folder::Folder(Folder&& other) noexcept
    : fd_(other.fd_),
      error_(other.error_),
      base_(std::move(other.base_)),
      root_(std::move(other.root_)),
      below_(std::move(other.below_)) {
    other.fd_ = -1;
}

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

int Folder::fd() const {
    if (fd_ >= 0) return fd_;
    if (error_ == ELOOP || error_ == ENOTDIR)
        throw std::runtime_error(base_ + " is a link or not a folder: nothing is written through it");
    throw file_error("cannot use the folder", base_, error_ != 0 ? error_ : EBADF);
}

void Folder::sync() const {
    const int error = sync_folder(fd());
    if (error != 0) throw file_error("cannot sync the folder", base_, error);
}

NewFile create_new_file(const Folder& folder, const std::string& stem,
                        const std::string& extension) {
    const int dir = folder.fd();
    const auto create = [dir](const std::string& name) {
        return restarted([&] {
            return ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        });
    };
    NewFile file;
    file.name = stem + extension;
    file.fd = create(file.name);
    for (int n = 1; file.fd < 0 && errno == EEXIST && n <= kTakenNameRetries; ++n) {
        file.name = stem + "_" + std::to_string(n) + extension;
        file.fd = create(file.name);
    }
    if (file.fd < 0) throw file_error("cannot create", folder.path_of(file.name), errno);
    return file;
}

PlacedFile place_new_file(const Folder& folder, NewFile& file, int writeError,
                          const std::string& finalName, bool syncFolder) {
    const int dir = folder.fd();
    // Removes the temporary name, then lets go of the file (and of its lock).
    const auto give_up = [&](const char* what, const std::string& shown, int error) {
        ::unlinkat(dir, file.name.c_str(), 0);
        ::close(file.fd);
        file.fd = -1;
        return file_error(what, shown, error);
    };
    int error = writeError;
    struct stat identity {};
    if (error == 0 && ::fsync(file.fd) != 0) error = errno;
    if (error == 0 && ::fstat(file.fd, &identity) != 0) error = errno;
    if (error != 0) throw give_up("cannot write", folder.path_of(file.name), error);

    PlacedFile placed;
    placed.path = folder.path_of(finalName);
    placed.root = folder.root();
    placed.below = folder.below();
    placed.name = finalName;
    placed.device = static_cast<std::uint64_t>(identity.st_dev);
    placed.inode = static_cast<std::uint64_t>(identity.st_ino);
    error = take_name(dir, file.name, finalName, placed.fresh);
    if (error != 0) throw give_up("cannot rename", folder.path_of(file.name), error);

    // Closed only now: a copy's lock holds until its file has its name.
    error = syncFolder ? sync_folder(dir) : 0;
    if (::close(file.fd) != 0 && error == 0) error = errno;
    file.fd = -1;
    if (error != 0) {
        if (placed.fresh) remove_if_same(dir, finalName, placed.device, placed.inode);
        throw file_error("cannot sync", placed.path, error);
    }
    return placed;
}

bool remove_placed(const PlacedFile& file) noexcept {
    int dir = open_for_reading(file.root, O_DIRECTORY);
    for (const std::string& name : file.below) {
        if (dir < 0) return false;
        const int next = enter_folder(dir, name);
        ::close(dir);
        dir = next;
    }
    if (dir < 0) return false;
    const bool removed = remove_if_same(dir, file.name, file.device, file.inode);
    ::close(dir);
    return removed;
}

void take_back(const PlacedFile& file) noexcept {
    if (file.fresh) remove_placed(file);
}

bool holds_exactly(const Folder& folder, const std::string& name, long long size,
                   const std::string& md5) {
    Descriptor in{::openat(folder.fd(), name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (in.fd < 0) return false;
    struct stat info {};
    if (::fstat(in.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (static_cast<long long>(info.st_size) != size) return false;

    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kCopyPiece]);
    MD5 digest;
    long long seen = 0;
    for (;;) {
        const ssize_t n = read_some(in.fd, buffer.get(), kCopyPiece);
        if (n < 0) return false;
        if (n == 0) break;
        digest.update(buffer.get(), static_cast<std::size_t>(n));
        seen += n;
    }
    return seen == size && digest.toString() == md5;
}

bool copy_into_place(const std::string& source, const Folder& folder, const std::string& name,
                     long long size, const std::string& md5, const std::function<bool()>& go_on) {
    Descriptor in{open_for_reading(source, 0)};
    if (in.fd < 0) throw file_error("cannot read", source, errno);

    // The buffer before the copy's file: a failed allocation leaves no file.
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kCopyPiece]);
    const int dir = folder.fd();
    NewFile copy = held_copy(folder);
    const auto drop = [&] {
        ::unlinkat(dir, copy.name.c_str(), 0);
        ::close(copy.fd);
        copy.fd = -1;
    };
    // The bytes are hashed as they are copied: a file placed under a name is
    // the file the name says, whatever its source became since the build.
    MD5 digest;
    long long seen = 0;
    int writeError = 0;
    for (;;) {
        if (!go_on()) {
            drop();
            return false;
        }
        const ssize_t n = read_some(in.fd, buffer.get(), kCopyPiece);
        if (n < 0) {
            const int error = errno;
            drop();
            throw file_error("cannot read", source, error);
        }
        if (n == 0) break;
        seen += n;
        if (seen > size) break;  // more than its name's bytes: refused below
        digest.update(buffer.get(), static_cast<std::size_t>(n));
        if (!write_all(copy.fd, std::string_view(reinterpret_cast<const char*>(buffer.get()),
                                                 static_cast<std::size_t>(n)))) {
            writeError = errno != 0 ? errno : EIO;
            break;
        }
    }
    if (writeError == 0 && (seen != size || digest.toString() != md5)) {
        drop();
        throw std::runtime_error(source + " no longer holds the bytes named " +
                                 folder.path_of(name) + ": build the playlist again");
    }
    place_new_file(folder, copy, writeError, name, false);
    return true;
}

void remove_abandoned_copies(const Folder& folder) noexcept {
    if (!folder.usable()) return;
    try {
        const int dir = folder.fd();
        const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) return;
        DIR* entries = ::fdopendir(listing);
        if (entries == nullptr) {
            ::close(listing);
            return;
        }
        while (const dirent* entry = ::readdir(entries)) {
            if (!copy_temporary_name(entry->d_name)) continue;
            Descriptor copy{::openat(dir, entry->d_name,
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
            if (copy.fd < 0) continue;
            struct stat held {};
            if (::fstat(copy.fd, &held) != 0 || !S_ISREG(held.st_mode)) continue;
            // Its copy runs while it holds the lock; a killed one holds none.
            if (lock_file(copy.fd, LOCK_EX | LOCK_NB) != 0) continue;
            struct stat now {};
            if (::fstatat(dir, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                same_file(now, static_cast<std::uint64_t>(held.st_dev),
                          static_cast<std::uint64_t>(held.st_ino)))
                ::unlinkat(dir, entry->d_name, 0);
        }
        ::closedir(entries);
    } catch (...) {
        // Leftovers stay for a later export.
    }
}

}  // namespace sl
