// The files the library puts on the host's disk (program, playlist and
// bulletin files, and the copies of a local export), and how they get there
// without ever harming a file of the host's.
//
// Three rules:
//
//   * Nothing half-written is ever under a final name. A file is created new
//     under a temporary name in its own folder (O_EXCL and O_NOFOLLOW: never
//     through an existing name, a planted link included), written whole, and
//     only then renamed to its final name, which replaces what stood there.
//   * The library takes back only what it made. Each file it puts under a
//     final name is recorded with its identity (device and inode) and with
//     whether that name was free before; work that fails removes the names
//     that were free before and still hold the very file it wrote, nothing
//     else (a file another build put there since stays).
//   * A file already under a final name is trusted only when it is a regular
//     file of the expected size and MD5 (a name is the MD5 of its content).
//
// Worked example, a local export of "/share/<md5>.png":
//
//     if (!sl::holds_exactly(dir + "share/<md5>.png", size, "<md5>"))
//         sl::copy_into_place(source, dir + "share/<md5>.png", go_on);
//
// copies through dir + "share/x_<stamp>.part" (or x_<stamp>_<n>.part) with
// read(2) and sl::write_all, syncs it, and renames it over the final name;
// a full disk or a cancel (go_on() false) leaves no temporary file behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

namespace sl {

// Bytes of one read of a local copy, through one buffer per copy.
constexpr std::size_t kCopyPiece = 1024u * 1024u;

// A file created new by create_new_file, open for writing.
struct NewFile {
    int fd = -1;
    std::string path;
};

// Creates a new file in `folder` (no trailing "/"; an empty folder is
// refused): `stem` + `extension`, or `stem` + "_<n>" + `extension` when that
// name is taken. Never opens an existing name nor follows a link standing
// there. Raises std::runtime_error when no name can be had.
NewFile create_new_file(const std::string& folder, const std::string& stem,
                        const std::string& extension);

// A file the library put under its final name.
struct PlacedFile {
    std::string path;
    // Fixed widths: the library builds with 64-bit file offsets, a 32-bit
    // includer may not, and dev_t and ino_t change size with that choice.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // True when nothing stood under `path` before: the file is the work's
    // own, and failed work takes it back.
    bool fresh = false;
};

// Closes `file` after its write (`writeError`: 0, or the errno of a write
// that failed), syncs it first when `sync`, and renames it to `finalPath` in
// the same folder, replacing what stood there. Raises, with the temporary
// name removed, when the write, the sync, the close or the rename failed.
PlacedFile place_new_file(NewFile& file, int writeError, const std::string& finalPath, bool sync);

// Removes `file.path` when the work that placed it made the name (fresh)
// and it still holds the very file placed. Never raises.
void take_back(const PlacedFile& file) noexcept;

// True when `path` is a regular file (not a link) of `size` bytes whose
// content has the lower-case hexadecimal MD5 `md5`.
bool holds_exactly(const std::string& path, long long size, const std::string& md5);

// Copies the file `source` to `destination` through a new temporary file in
// the destination's folder, synced, then renamed over `destination`; works
// across file systems. `go_on` is asked before each piece: false stops the
// copy, removes the temporary file and returns false. Raises, with nothing
// left but what stood under `destination` before, when the source cannot
// be read or the copy cannot be written (a full disk).
bool copy_into_place(const std::string& source, const std::string& destination,
                     const std::function<bool()>& go_on);

}  // namespace sl
