#include "programs/HostFiles.h"

#include "programs/Build.h"
#include "protocol/Clock.h"
#include "protocol/HttpClient.h"
#include "protocol/WriteAll.h"
#include "protocol/Tunables.h"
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
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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

// The inode generation of the file open at `fd`, where its file system
// tells one (the kernel writes an int).
bool generation_of(int fd, std::uint32_t& generation) {
    int value = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &value) != 0) return false;
    generation = static_cast<std::uint32_t>(value);
    return true;
}

// Notes what makes the file open at `fd` the very file placed: its device
// and inode, its change time now that it is placed, and its generation.
bool note_placed(int fd, PlacedFile& placed) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    placed.device = static_cast<std::uint64_t>(info.st_dev);
    placed.inode = static_cast<std::uint64_t>(info.st_ino);
    placed.changed = nanoseconds(info.st_ctim);
    placed.hasGeneration = generation_of(fd, placed.generation);
    return true;
}

// True while `name` in the folder `dir` holds the very file placed. A new
// file given the placed file's inode number again has another change time
// and another generation. Nothing but a regular file of the placed inode
// is ever opened.
bool holds_placed(int dir, const std::string& name, const PlacedFile& placed) {
    struct stat there {};
    if (::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(there.st_mode) ||
        !same_file(there, placed.device, placed.inode) || nanoseconds(there.st_ctim) != placed.changed)
        return false;
    if (!placed.hasGeneration) return true;
    const Descriptor file{restarted([&] {
        return ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    })};
    PlacedFile now;
    return file.fd >= 0 && note_placed(file.fd, now) && now.device == placed.device &&
           now.inode == placed.inode && now.changed == placed.changed && now.hasGeneration &&
           now.generation == placed.generation;
}

// Removes `name` in the folder `dir` while it holds the very file placed;
// the folder's lock makes the check and the removal one step.
bool remove_if_same(int dir, const std::string& name, const PlacedFile& placed) {
    FolderLock lock(dir);
    return holds_placed(dir, name, placed) && ::unlinkat(dir, name.c_str(), 0) == 0;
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

// Waits until the bytes of the file open at `fd` are written out, which
// reports a write that failed on this very file; where that cannot be
// asked, syncs it. 0, or the errno of the failure.
int wait_written(int fd) {
    const unsigned all = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (restarted([&] { return ::sync_file_range(fd, 0, 0, all); }) == 0) return 0;
    if (errno != ENOSYS && errno != EINVAL && errno != ESPIPE && errno != EOPNOTSUPP) return errno;
    return ::fsync(fd) == 0 ? 0 : errno;
}

// The device of the file or folder open at `fd`.
bool device_of(int fd, std::uint64_t& device) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    device = static_cast<std::uint64_t>(info.st_dev);
    return true;
}

}  // namespace

const StampedNames kCopyNames{"x_", "", ".part"};

bool StampedNames::match(const char* name) const {
    auto digits = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++name)
            if (*name < '0' || *name > '9') return false;
        return true;
    };
    auto text = [&](const std::string& expected) {
        if (std::strncmp(name, expected.c_str(), expected.size()) != 0) return false;
        name += expected.size();
        return true;
    };
    if (!text(prefix) || !digits(8) || *name++ != 'T' || !digits(6) || !text(tail)) return false;
    if (*name == '_') {
        ++name;
        if (*name < '0' || *name > '9') return false;
        while (*name >= '0' && *name <= '9') ++name;
    }
    return extension == name;
}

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
                       const std::function<bool()>& go_on, KeptBytes* keep) {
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
        if (keep != nullptr) {
            keep->bytes.clear();
            if (expected > keep->limit) {
                result.outcome = FileDigest::tooLarge;
                return result;
            }
            keep->bytes.reserve(static_cast<std::size_t>(expected) + 1);
        }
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
            if (keep != nullptr)
                keep->bytes.append(reinterpret_cast<const char*>(buffer.get()),
                                   static_cast<std::size_t>(n));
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
    if (make) {
        // The folders missing from the path, deepest first: each one made
        // is synced into its parent, so that its name lasts as its files do.
        namespace fs = boost::filesystem;
        std::string deepest = path;
        while (deepest.size() > 1 && deepest.back() == '/') deepest.pop_back();
        std::vector<fs::path> missing;
        for (fs::path p = deepest; !p.empty() && !fs::exists(p); p = p.parent_path())
            missing.push_back(p);
        fs::create_directories(path);
        for (const fs::path& made : missing) {
            const fs::path parent = made.has_parent_path() ? made.parent_path() : fs::path(".");
            const Descriptor above{open_for_reading(parent.string(), O_DIRECTORY)};
            const int error = above.fd < 0 ? errno : sync_folder(above.fd);
            if (error != 0) throw file_error("cannot sync the folder", parent.string(), error);
        }
    }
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
        say(shown);  // its name is synced with the work's last sync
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

std::vector<std::string> Folder::names() const {
    std::vector<std::string> found;
    if (fd_ < 0) return found;
    const int listing = restarted([&] { return ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (listing < 0) return found;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return found;
    }
    try {
        while (const dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") found.push_back(name);
        }
    } catch (...) {
        ::closedir(entries);
        throw;
    }
    ::closedir(entries);
    return found;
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

NewFile create_held_file(const Folder& folder, const std::string& stem,
                         const std::string& extension) {
    for (int attempt = 0; attempt <= kTakenNameRetries; ++attempt) {
        NewFile file = create_new_file(folder, stem, extension);
        lock_file(file.fd, LOCK_EX);  // where there are no locks, no sweep takes it either
        struct stat info {};
        if (::fstat(file.fd, &info) == 0 && info.st_nlink > 0) return file;
        ::close(file.fd);
    }
    throw std::runtime_error("no temporary file can be held in " + folder.base());
}

namespace {

// The record of a file about to take `finalName` in `folder`, made before
// its rename: nothing that can fail is left for after it.
PlacedFile placing(const Folder& folder, const std::string& finalName) {
    PlacedFile placed;
    placed.path = folder.path_of(finalName);
    placed.root = folder.root();
    placed.below = folder.below();
    placed.name = finalName;
    return placed;
}

}  // namespace

PlacedFile place_new_file(const Folder& folder, NewFile& file, int writeError,
                          const std::string& finalName) {
    const int dir = folder.fd();
    // Removes the temporary name, then lets go of the file (and of its lock).
    const auto give_up = [&](const char* what, const std::string& shown, int error) {
        ::unlinkat(dir, file.name.c_str(), 0);
        ::close(file.fd);
        file.fd = -1;
        return file_error(what, shown, error);
    };
    int error = writeError;
    if (error == 0 && ::fsync(file.fd) != 0) error = errno;
    if (error != 0) throw give_up("cannot write", folder.path_of(file.name), error);

    PlacedFile placed = placing(folder, finalName);
    error = take_name(dir, file.name, finalName, placed.fresh);
    if (error != 0) throw give_up("cannot rename", folder.path_of(file.name), error);

    // Closed only now: a held file's lock holds until its file has its name.
    error = note_placed(file.fd, placed) ? sync_folder(dir) : errno;
    if (::close(file.fd) != 0 && error == 0) error = errno;
    file.fd = -1;
    if (error != 0) {
        if (placed.fresh) remove_if_same(dir, finalName, placed);
        throw file_error("cannot sync", placed.path, error);
    }
    return placed;
}

struct PlacementBatch::Held {
    const Folder* folder;
    NewFile file;
    std::string finalName;
};

PlacementBatch::PlacementBatch() : PlacementBatch(tunables().placement_batch_files) {}

PlacementBatch::PlacementBatch(std::size_t limit) : limit_(limit > 0 ? limit : 1) {}

PlacementBatch::~PlacementBatch() {
    drop_held();
    for (const auto& system : fileSystems_) ::close(system.second);
}

void PlacementBatch::drop_held() noexcept {
    for (Held& held : held_) {
        if (held.file.fd < 0) continue;
        if (held.folder->usable()) ::unlinkat(held.folder->fd(), held.file.name.c_str(), 0);
        ::close(held.file.fd);
        held.file.fd = -1;
    }
    held_.clear();
    folders_.clear();
}

void PlacementBatch::add(const Folder& folder, NewFile file, const std::string& finalName) {
    try {
        held_.reserve(held_.size() + 1);
        held_.push_back(Held{&folder, file, finalName});
    } catch (...) {
        ::unlinkat(folder.fd(), file.name.c_str(), 0);
        ::close(file.fd);
        throw;
    }
    // Its bytes start for the disk now: they are written out while the
    // next file is, and are all there when the batch waits for them.
    ::sync_file_range(held_.back().file.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (held_.size() >= limit_) place_held();
}

void PlacementBatch::add(Folder&& folder, NewFile file, const std::string& finalName) {
    std::unique_ptr<Folder> kept;
    try {
        folders_.reserve(folders_.size() + 1);
        kept = std::make_unique<Folder>(std::move(folder));
    } catch (...) {
        ::unlinkat(folder.fd(), file.name.c_str(), 0);
        ::close(file.fd);
        throw;
    }
    const Folder& held = *kept;
    folders_.push_back(std::move(kept));
    add(held, std::move(file), finalName);
}

void PlacementBatch::note_file_system(int fd) {
    std::uint64_t device = 0;
    if (!device_of(fd, device)) {
        const int error = errno;
        throw file_error("cannot use the folder of", "a placed file", error);
    }
    for (const auto& system : fileSystems_)
        if (system.first == device) return;
    fileSystems_.reserve(fileSystems_.size() + 1);
    const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) {
        const int error = errno;
        throw file_error("cannot keep the folder of", "a placed file", error);
    }
    fileSystems_.emplace_back(device, kept);
}

void PlacementBatch::place_held() {
    // Every way out but the end removes the temporary names of the files
    // not placed.
    const auto fail = [&](const char* what, const std::string& shown, int error) {
        drop_held();
        return file_error(what, shown, error);
    };
    // Their bytes out, each file's failure reported on it; then each file
    // system synced once.
    std::vector<std::pair<std::uint64_t, int>> systems;
    for (const Held& held : held_) {
        int error = wait_written(held.file.fd);
        std::uint64_t device = 0;
        if (error == 0 && !device_of(held.file.fd, device)) error = errno;
        if (error != 0) throw fail("cannot write", held.folder->path_of(held.file.name), error);
        const bool known = std::any_of(systems.begin(), systems.end(),
                                       [&](const auto& system) { return system.first == device; });
        if (!known) systems.emplace_back(device, held.file.fd);
    }
    for (const auto& system : systems) {
        if (noSyncfs_) break;
        if (::syncfs(system.second) == 0) continue;
        const int error = errno;
        if (error != ENOSYS) throw fail("cannot sync", held_.front().folder->base(), error);
        noSyncfs_ = true;  // each file alone, then
    }
    if (noSyncfs_) {
        for (const Held& held : held_) {
            const int error = ::fsync(held.file.fd) == 0 ? 0 : errno;
            if (error != 0) throw fail("cannot sync", held.folder->path_of(held.file.name), error);
        }
    }

    // Durable: now each takes its name.
    placed_.reserve(placed_.size() + held_.size());
    std::vector<const Folder*> named;
    named.reserve(held_.size());
    for (Held& held : held_) {
        PlacedFile placed = placing(*held.folder, held.finalName);
        const int dir = held.folder->fd();
        const int error = take_name(dir, held.file.name, held.finalName, placed.fresh);
        if (error != 0) throw fail("cannot rename", held.folder->path_of(held.file.name), error);
        const bool noted = note_placed(held.file.fd, placed);
        const int noteError = errno;
        ::close(held.file.fd);  // its lock goes: it has its name
        held.file.fd = -1;
        placed_.push_back(std::move(placed));
        if (!noted) throw fail("cannot read back", placed_.back().path, noteError);
        if (std::find(named.begin(), named.end(), held.folder) == named.end()) named.push_back(held.folder);
    }
    for (const Folder* folder : named) {
        note_file_system(folder->fd());
        if (noSyncfs_) folder->sync();
    }
    held_.clear();
    folders_.clear();
}

void PlacementBatch::finish(std::initializer_list<const Folder*> synced) {
    place_held();
    for (const Folder* folder : synced) note_file_system(folder->fd());
    const std::string shown = synced.size() > 0 ? (*synced.begin())->base() : "the work's folders";
    for (const auto& system : fileSystems_) {
        if (noSyncfs_) break;
        if (::syncfs(system.second) == 0) continue;
        const int error = errno;
        if (error != ENOSYS) throw file_error("cannot sync", shown, error);
        noSyncfs_ = true;
    }
    if (noSyncfs_) {
        for (const Folder* folder : synced) folder->sync();
        return;
    }
    // A folder of each file system synced alone: where syncfs keeps a
    // failure to itself (kernels before 5.8), this reports it. Nothing is
    // left to write by now: it costs one write of the disk's cache.
    for (const auto& system : fileSystems_) {
        const int error = sync_folder(system.second);
        if (error != 0) throw file_error("cannot sync", shown, error);
    }
}

namespace {

// The folder `file` was placed in, entered from the host's folder as it was
// (never through a link), open; -1 when it cannot be.
int placed_folder(const PlacedFile& file) noexcept {
    int dir = open_for_reading(file.root, O_DIRECTORY);
    for (const std::string& name : file.below) {
        if (dir < 0) return -1;
        const int next = enter_folder(dir, name);
        ::close(dir);
        dir = next;
    }
    return dir;
}

}  // namespace

bool remove_placed(const PlacedFile& file) noexcept {
    const Descriptor dir{placed_folder(file)};
    return dir.fd >= 0 && remove_if_same(dir.fd, file.name, file);
}

bool still_placed(const PlacedFile& file) noexcept {
    const Descriptor dir{placed_folder(file)};
    return dir.fd >= 0 && holds_placed(dir.fd, file.name, file);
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
                     long long size, const std::string& md5, const std::function<bool()>& go_on,
                     PlacementBatch& batch) {
    Descriptor in{open_for_reading(source, 0)};
    if (in.fd < 0) throw file_error("cannot read", source, errno);

    // The buffer before the copy's file: a failed allocation leaves no file.
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kCopyPiece]);
    const int dir = folder.fd();
    NewFile copy = create_held_file(folder, kCopyNames.prefix + compact_stamp(calendar_now()),
                                    kCopyNames.extension);
    const auto drop = [&] {
        ::unlinkat(dir, copy.name.c_str(), 0);
        ::close(copy.fd);
        copy.fd = -1;
    };
    // The bytes are hashed as they are copied: a file placed under a name is
    // the file the name says, whatever its source became since the build.
    MD5 digest;
    long long seen = 0;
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
            const int error = errno != 0 ? errno : EIO;
            drop();
            throw file_error("cannot write", folder.path_of(name), error);
        }
    }
    if (seen != size || digest.toString() != md5) {
        drop();
        throw std::runtime_error(source + " no longer holds the bytes named " +
                                 folder.path_of(name) + ": build the playlist again");
    }
    batch.add(folder, std::move(copy), name);
    return true;
}

void remove_abandoned(const Folder& folder, const StampedNames& names) noexcept {
    if (!folder.usable()) return;
    try {
        const int dir = folder.fd();
        for (const std::string& name : folder.names()) {
            if (!names.match(name.c_str())) continue;
            Descriptor left{::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
            if (left.fd < 0) continue;
            struct stat held {};
            if (::fstat(left.fd, &held) != 0 || !S_ISREG(held.st_mode)) continue;
            // Its work runs while it holds the lock; killed work holds none.
            if (lock_file(left.fd, LOCK_EX | LOCK_NB) != 0) continue;
            struct stat now {};
            if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                same_file(now, static_cast<std::uint64_t>(held.st_dev),
                          static_cast<std::uint64_t>(held.st_ino)))
                ::unlinkat(dir, name.c_str(), 0);
        }
    } catch (...) {
        // Leftovers stay for later work.
    }
}

}  // namespace sl
