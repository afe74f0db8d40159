#include "programs/HostFiles.h"

#include "programs/Build.h"
#include "protocol/Clock.h"
#include "protocol/WriteAll.h"
#include "protocol/md5.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sl {

namespace {

// Names tried after the first one is found taken, before the create fails.
constexpr int kTakenNameRetries = 100;

std::runtime_error file_error(const std::string& what, const std::string& path, int error) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(error));
}

// Creates `path` as a new file for writing; never opens an existing name,
// nor follows a link standing there. -1 with errno set on failure.
int create_exclusive(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int open_for_reading(const std::string& path, int extra) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra);
    } while (fd < 0 && errno == EINTR);
    return fd;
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
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The folder part of a path: up to its last "/" (excluded); "." for none.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

NewFile create_new_file(const std::string& folder, const std::string& stem,
                        const std::string& extension) {
    // An empty folder would put the file at the root of the file system.
    if (folder.empty()) throw std::invalid_argument("no folder to write " + stem + extension + " into");
    NewFile file;
    file.path = folder + "/" + stem + extension;
    file.fd = create_exclusive(file.path);
    for (int n = 1; file.fd < 0 && errno == EEXIST && n <= kTakenNameRetries; ++n) {
        file.path = folder + "/" + stem + "_" + std::to_string(n) + extension;
        file.fd = create_exclusive(file.path);
    }
    if (file.fd < 0) throw file_error("cannot create", file.path, errno);
    return file;
}

PlacedFile place_new_file(NewFile& file, int writeError, const std::string& finalPath, bool sync) {
    int error = writeError;
    struct stat identity {};
    if (error == 0 && sync && ::fsync(file.fd) != 0) error = errno;
    if (error == 0 && ::fstat(file.fd, &identity) != 0) error = errno;
    if (::close(file.fd) != 0 && error == 0) error = errno;
    file.fd = -1;
    if (error != 0) {
        ::unlink(file.path.c_str());
        throw file_error("cannot write", file.path, error);
    }

    PlacedFile placed;
    placed.path = finalPath;
    placed.device = identity.st_dev;
    placed.inode = identity.st_ino;
    struct stat before {};
    placed.fresh = ::lstat(finalPath.c_str(), &before) != 0 && errno == ENOENT;
    if (std::rename(file.path.c_str(), finalPath.c_str()) != 0) {
        error = errno;
        ::unlink(file.path.c_str());
        throw file_error("cannot rename", file.path, error);
    }
    return placed;
}

void take_back(const PlacedFile& file) noexcept {
    if (!file.fresh) return;
    struct stat now {};
    if (::lstat(file.path.c_str(), &now) != 0) return;
    const bool same = static_cast<std::uint64_t>(now.st_dev) == file.device &&
                      static_cast<std::uint64_t>(now.st_ino) == file.inode;
    if (same) ::unlink(file.path.c_str());
}

bool holds_exactly(const std::string& path, long long size, const std::string& md5) {
    Descriptor in{open_for_reading(path, O_NOFOLLOW | O_NONBLOCK)};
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

bool copy_into_place(const std::string& source, const std::string& destination,
                     const std::function<bool()>& go_on) {
    Descriptor in{open_for_reading(source, 0)};
    if (in.fd < 0) throw file_error("cannot read", source, errno);

    NewFile copy = create_new_file(folder_of(destination), "x_" + compact_stamp(calendar_now()), ".part");
    std::unique_ptr<unsigned char[]> buffer;
    int writeError = 0;
    try {
        buffer.reset(new unsigned char[kCopyPiece]);
    } catch (...) {
        ::close(copy.fd);
        ::unlink(copy.path.c_str());
        throw;
    }
    for (;;) {
        if (!go_on()) {
            ::close(copy.fd);
            ::unlink(copy.path.c_str());
            return false;
        }
        const ssize_t n = read_some(in.fd, buffer.get(), kCopyPiece);
        if (n < 0) {
            const int error = errno;
            ::close(copy.fd);
            ::unlink(copy.path.c_str());
            throw file_error("cannot read", source, error);
        }
        if (n == 0) break;
        if (!write_all(copy.fd, std::string_view(reinterpret_cast<const char*>(buffer.get()),
                                                 static_cast<std::size_t>(n)))) {
            writeError = errno != 0 ? errno : EIO;
            break;
        }
    }
    place_new_file(copy, writeError, destination, true);
    return true;
}

}  // namespace sl
