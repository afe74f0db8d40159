// The files the library puts on the host's disk (program, playlist and
// bulletin files, and the copies of a local export), and how they get there
// without ever harming a file of the host's.
//
// Five rules:
//
//   * Nothing is written outside the folder the host gave. That folder is
//     opened once (it may itself be a link: the host chose it); every folder
//     below it is made and entered relative to it without following a link
//     (Folder::enter), so a link planted at "programs" or "share" is refused
//     and nothing is written through it.
//   * Nothing half-written is ever under a final name. A file is created new
//     under a temporary name in its own folder (O_EXCL and O_NOFOLLOW: never
//     through an existing name, a planted link included), written whole,
//     synced, and only then renamed to its final name; the folder is synced
//     after the rename, so a power cut leaves the old name or the whole file.
//   * The library takes back only what it made. A final name is first taken
//     without replacing anything (renameat2 with RENAME_NOREPLACE, or link
//     and unlink where that is missing): only then is the file the work's
//     own ("fresh"). A name that holds something already is replaced, and
//     the file is not fresh. Each placed file is recorded with its identity
//     (device and inode); a name is removed only while it holds that very
//     file (remove_placed), under a lock of its folder that every placement
//     which replaces a name takes too, so a file another build put there
//     since is never removed.
//   * A file is read once for its name: digest_file counts and hashes the
//     same bytes from one descriptor, reads a file that moved while it was
//     read once more, and refuses it when it moves again. What it read is
//     kept as the file's identity (device, inode, size, modification and
//     change times), which a later reader compares before trusting the name.
//   * A file already under a final name is trusted only when it is a regular
//     file of the expected size and MD5 (a name is the MD5 of its content),
//     and a copy is placed only when the bytes it read are those its name
//     says.
//
// Worked example, a local export of "/share/<md5>.png" into the host's "out/":
//
//     sl::Folder root = sl::Folder::open("out/", true);
//     sl::Folder share = root.enter("share");
//     sl::remove_abandoned_copies(share);
//     if (!sl::holds_exactly(share, "<md5>.png", size, "<md5>"))
//         sl::copy_into_place(source, share, "<md5>.png", size, "<md5>", go_on);
//
//     ...                                      // every other file
//     share.sync();
//
// copies through out/share/x_<stamp>.part (or x_<stamp>_<n>.part), held
// under an exclusive lock (flock) while it exists, hashing what it copies;
// it is renamed to <md5>.png only when its bytes are `size` bytes of that
// MD5. A full disk, a cancel (go_on() false) or other bytes leave no
// temporary file behind. remove_abandoned_copies removes the x_<stamp>.part
// files whose lock it can take: those of an export that was killed; a
// running export holds its lock, and its file is never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sl {

// Bytes of one read of a local copy or of a media file being hashed.
constexpr std::size_t kCopyPiece = 1024u * 1024u;

// What tells one state of a file's bytes from another without reading them.
// Fixed widths: the library builds with 64-bit file offsets, a 32-bit
// includer may not, and dev_t, ino_t and off_t change size with that choice.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    long long size = 0;
    long long modified = 0;  // nanoseconds since the epoch
    long long changed = 0;   // nanoseconds since the epoch (status change)
    bool operator==(const FileIdentity& other) const;
};

// The identity of the file that `path` names now (a link followed), or none
// when nothing can be found there.
std::optional<FileIdentity> identity_at(const std::string& path);

// A file that changed while it was read, twice in a row.
class FileChanged : public std::runtime_error {
public:
    explicit FileChanged(const std::string& path);
};

// A file read for its name.
struct FileDigest {
    enum Outcome { done, unreadable, cancelled } outcome = unreadable;
    std::string md5;  // of exactly `size` bytes
    long long size = 0;
    FileIdentity identity;  // the file as it was while those bytes were read
};

// Opens `path` (a link followed), then asks `go_on` (false: cancelled) and
// hashes the file in pieces of `piece` bytes, asking `go_on` before each.
// Unreadable: it does not open, is not a regular file, or a read fails.
// Raises FileChanged when its size or times moved while it was read, twice.
FileDigest digest_file(const std::string& path, std::size_t piece,
                       const std::function<bool()>& go_on);

// A folder the library writes into, held open: every file in it is created,
// renamed and removed relative to it. An unusable folder (one that could not
// be made or entered) is kept with its reason, so that a build goes on to
// log its other folders; writing into it raises.
class Folder {
public:
    // The host's folder `path` (a missing trailing "/" is added to its
    // text), made with its parents when `make` and it is missing. It may be a
    // link. Raises when it cannot be made or opened.
    static Folder open(const std::string& path, bool make);

    // The folder `name` inside this one, made (mode 0777 less the umask) when
    // nothing stands there, and entered without following a link. With a
    // label, a folder made logs "<label> <path>", one that cannot be made
    // "<label> errer"; one that stood there already logs nothing.
    Folder enter(const std::string& name, const char* label = nullptr) const;

    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) = delete;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    bool usable() const { return fd_ >= 0; }
    // The descriptor; raises, with the reason, when the folder is unusable.
    int fd() const;
    // The path of `name` inside this folder, as texts show it.
    std::string path_of(const std::string& name) const { return base_ + name; }
    // Folder path, with its trailing "/".
    const std::string& base() const { return base_; }
    // Syncs the folder: the names placed in it last. Raises when it fails.
    void sync() const;
    // The host's folder this one lies in, and the folders from there to it.
    const std::string& root() const { return root_; }
    const std::vector<std::string>& below() const { return below_; }

private:
    Folder() = default;
    int fd_ = -1;
    int error_ = 0;  // why it is unusable
    std::string base_;
    std::string root_;                // the host's folder it lies in
    std::vector<std::string> below_;  // the folders from there to it
};

// A file created new by create_new_file, open for writing.
struct NewFile {
    int fd = -1;
    std::string name;  // in its folder
};

// Creates a new file in `folder`: `stem` + `extension`, or `stem` + "_<n>" +
// `extension` when that name is taken. Never opens an existing name nor
// follows a link standing there. Raises std::runtime_error when no name can
// be had or the folder is unusable.
NewFile create_new_file(const Folder& folder, const std::string& stem,
                        const std::string& extension);

// A file the library put under its final name.
struct PlacedFile {
    std::string path;                 // as the upload list names it
    std::string root;                 // the host's folder
    std::vector<std::string> below;   // folders from there, never links
    std::string name;                 // in the last of them
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // True when the name was taken without replacing anything: the file is
    // the work's own, and failed work takes it back.
    bool fresh = false;
};

// Syncs `file` after its write (`writeError`: 0, or the errno of a write
// that failed), renames it to `finalName` in the same folder (see above:
// free names are taken without replacing, others replaced), syncs the folder
// (unless `syncFolder` is false: the caller syncs it once after all its
// names, Folder::sync) and closes the file. Raises, with the temporary name
// removed (and the final name too when this call took it fresh), when the
// write, a sync, the rename or the close failed.
PlacedFile place_new_file(const Folder& folder, NewFile& file, int writeError,
                          const std::string& finalName, bool syncFolder = true);

// Removes the name of `file` while it holds the very file placed, whether
// fresh or not (a build's own files, once the controller holds them). True
// when it was removed. Never raises.
bool remove_placed(const PlacedFile& file) noexcept;

// Removes `file` when the work that placed it took the name fresh, and it
// still holds that file (remove_placed). Never raises.
void take_back(const PlacedFile& file) noexcept;

// True when `name` in `folder` is a regular file (not a link) of `size`
// bytes whose content has the lower-case hexadecimal MD5 `md5`.
bool holds_exactly(const Folder& folder, const std::string& name, long long size,
                   const std::string& md5);

// Copies the file `source` to `name` in `folder` through a new temporary
// file there (see above), hashing what it copies; works across file
// systems. The folder is not synced: the caller syncs it (Folder::sync)
// once all its copies are placed. `go_on` is asked before each piece: false stops the copy, removes
// the temporary file and returns false. Raises, with nothing left but what
// stood under `name` before, when the source cannot be read, does not hold
// `size` bytes of MD5 `md5`, or the copy cannot be written (a full disk).
bool copy_into_place(const std::string& source, const Folder& folder, const std::string& name,
                     long long size, const std::string& md5, const std::function<bool()>& go_on);

// Removes the temporary files ("x_<stamp>.part", "x_<stamp>_<n>.part") of
// copies into `folder` that no running copy holds: what an export that was
// killed left. Never raises.
void remove_abandoned_copies(const Folder& folder) noexcept;

}  // namespace sl
