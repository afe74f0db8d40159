// The files the library puts on the host's disk (program, playlist and
// bulletin files, and the copies of a local export), and how they get there
// without ever harming a file of the host's.
//
// Six rules:
//
//   * Nothing is written outside the folder the host gave. That folder is
//     opened once (it may itself be a link: the host chose it); every folder
//     below it is made and entered relative to it without following a link
//     (Folder::enter), so a link planted at "programs" or "share" is refused
//     and nothing is written through it.
//   * Nothing half-written is ever under a final name. A file is created new
//     under a temporary name in its own folder (O_EXCL and O_NOFOLLOW: never
//     through an existing name, a planted link included), written whole,
//     made durable, and only then renamed to its final name; the folder is
//     synced after the rename, so a power cut leaves the old name or the
//     whole file. A folder the library makes is synced into its parent.
//   * Durability is paid once per batch, not once per file (PlacementBatch):
//     a build or an export writes its files under their temporary names,
//     then makes them all durable, then renames them all, then syncs the
//     folders that got names once, at its end.
//   * The library takes back only what it made. A final name is first taken
//     without replacing anything (renameat2 with RENAME_NOREPLACE, or link
//     and unlink where that is missing): only then is the file the work's
//     own ("fresh"). A name that holds something already is replaced, and
//     the file is not fresh. Each placed file is recorded with an identity
//     that a later file cannot have (PlacedFile): device and inode, which a
//     file system hands out again once a file is gone, together with the
//     change time the file had once placed and, where the file system tells
//     one, its inode generation. A name is removed only while it holds that
//     very file (remove_placed), under a lock of its folder that every
//     placement which replaces a name takes too, so a file another build put
//     there since is never removed.
//   * A file is read once for its name: digest_file counts and hashes the
//     same bytes from one descriptor, reads a file that moved while it was
//     read once more, and refuses it when it moves again. What it read is
//     kept as the file's identity (device, inode, size, modification and
//     change times); a build that meets the same file again while its
//     identity holds takes the name it read, without reading it again.
//     Wherever the bytes are used under that name (an upload, an export's
//     copy), they are hashed again as they go: a file system whose times
//     cannot tell a change within one second never gets a wrong name out.
//   * A file already under a final name is trusted only when it is a regular
//     file of the expected size and MD5 (a name is the MD5 of its content),
//     and a copy is placed only when the bytes it read are those its name
//     says.
//
// Temporary files are held under an exclusive lock (flock) from their
// creation until they are placed or removed. What work that was killed
// left (its lock went with it) is removed by the next work into the same
// folder (remove_abandoned); a running work's files are never touched.
//
// Worked example, a local export of "/share/<md5>.png" into the host's "out/":
//
//     sl::Folder root = sl::Folder::open("out/", true);
//     sl::Folder share = root.enter("share");
//     sl::remove_abandoned(share, sl::kCopyNames);
//     sl::PlacementBatch batch;
//     if (!sl::holds_exactly(share, "<md5>.png", size, "<md5>"))
//         sl::copy_into_place(source, share, "<md5>.png", size, "<md5>", go_on, batch);
//
//     ...                                      // every other file
//     batch.finish({&root, &share});
//
// copies through out/share/x_<stamp>.part (or x_<stamp>_<n>.part), hashing
// what it copies; the copy joins the batch only when its bytes are `size`
// bytes of that MD5. finish() makes every copy durable, renames each to its
// name and syncs the folders. A full disk, a cancel (go_on() false) or other
// bytes leave no temporary file behind, nor does a batch that is destroyed
// before it placed its files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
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
    // tooLarge: the file holds more bytes than the caller may keep.
    enum Outcome { done, unreadable, cancelled, tooLarge } outcome = unreadable;
    std::string md5;  // of exactly `size` bytes
    long long size = 0;
    FileIdentity identity;  // the file as it was while those bytes were read
};

// Where digest_file keeps the bytes it hashes, for a caller that sends what
// it named (the parts of a dynamic-area post): `bytes` receives exactly the
// bytes the MD5 is made of; a file of more than `limit` bytes is not read.
struct KeptBytes {
    std::string bytes;
    long long limit = 0;
};

// Opens `path` (a link followed), then asks `go_on` (false: cancelled) and
// hashes the file in pieces of `piece` bytes, asking `go_on` before each.
// Unreadable: it does not open, is not a regular file, or a read fails.
// Raises FileChanged when its size or times moved while it was read, twice.
// With `keep`, the bytes hashed are kept there as well (tooLarge, nothing
// read, for a file above its limit).
FileDigest digest_file(const std::string& path, std::size_t piece,
                       const std::function<bool()>& go_on, KeptBytes* keep = nullptr);

// A folder the library writes into, held open: every file in it is created,
// renamed and removed relative to it. An unusable folder (one that could not
// be made or entered) is kept with its reason, so that a build goes on to
// log its other folders; writing into it raises.
class Folder {
public:
    // The host's folder `path` (a missing trailing "/" is added to its
    // text), made with its parents when `make` and it is missing; each
    // folder made is synced into its parent. It may be a link. Raises when
    // it cannot be made, synced or opened.
    static Folder open(const std::string& path, bool make);

    // The folder `name` inside this one, made (mode 0777 less the umask) when
    // nothing stands there, and entered without following a link. With a
    // label, a folder made logs "<label> <path>", one that cannot be made
    // "<label> errer"; one that stood there already logs nothing. A folder
    // made here is synced into this one by the work's batch
    // (PlacementBatch::finish names this folder among those it syncs).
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
    // The names of what the folder holds now ("." and ".." left out); none
    // when it cannot be listed.
    std::vector<std::string> names() const;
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

// The same, held under its exclusive lock (flock) until it is placed or
// removed: remove_abandoned never takes it then. One that such a sweep
// removed before it was held is given up for another.
NewFile create_held_file(const Folder& folder, const std::string& stem,
                         const std::string& extension);

// The temporary names of one kind of work: `prefix`, the stamp (8 digits,
// "T", 6 digits), `tail`, then "_<n>" or nothing, then `extension` (as
// create_new_file makes them from prefix + stamp + tail).
struct StampedNames {
    std::string prefix;
    std::string tail;
    std::string extension;
    bool match(const char* name) const;
};

// The temporary names of the copies of copy_into_place: "x_<stamp>.part".
extern const StampedNames kCopyNames;

// Removes the files of `folder` named as `names` that no running work holds
// (its lock): what work that was killed left. Never raises.
void remove_abandoned(const Folder& folder, const StampedNames& names) noexcept;

// A file the library put under its final name.
struct PlacedFile {
    std::string path;                 // as the upload list names it
    std::string root;                 // the host's folder
    std::vector<std::string> below;   // folders from there, never links
    std::string name;                 // in the last of them
    // The very file placed, as no later file can be: device and inode
    // (handed out again once the file is gone), with what a new file never
    // inherits: its change time once placed, in nanoseconds, and its inode
    // generation where the file system tells one.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    long long changed = 0;
    bool hasGeneration = false;
    std::uint32_t generation = 0;
    // True when the name was taken without replacing anything: the file is
    // the work's own, and failed work takes it back.
    bool fresh = false;
};

// Syncs `file` after its write (`writeError`: 0, or the errno of a write
// that failed), renames it to `finalName` in the same folder (see above:
// free names are taken without replacing, others replaced), syncs the folder
// and closes the file. Raises, with the temporary name removed (and the
// final name too when this call took it fresh), when the write, a sync, the
// rename or the close failed. For one file alone (a bulletin); work of many
// files places them through a PlacementBatch.
PlacedFile place_new_file(const Folder& folder, NewFile& file, int writeError,
                          const std::string& finalName);

// Files written whole under their temporary names, placed together.
//
// A sync costs a write of the disk's cache whatever it carries, so one per
// file makes a build or an export of many small files as slow as that many
// cache writes. A batch pays it once for all its files:
//
//   1. add(): the file is written whole (its writeback begun, so that the
//      disk works while the next file is written); the batch holds it open
//      and under its lock.
//   2. Once `limit` files are held (a bound on the descriptors held), or at
//      finish(): every held file's writeback is waited for (which reports a
//      write that failed on that very file), then each file system they lie
//      on is synced once (syncfs: one cache write for all of them, together
//      with what else waits to be written there), then each file is renamed
//      to its final name and closed.
//   3. finish(): every file system of the folders that got names, and of the
//      folders named (those the work made folders in), is synced once more
//      (syncfs), then one folder of each is synced alone, which reports a
//      failure that syncfs may keep to itself.
//
// Where a file system has no syncfs, each file and each folder is synced
// alone instead. A batch destroyed before its files are placed removes
// their temporary names: failed or cancelled work leaves none. Files placed
// stay placed (placed() names them, so that failed work can take back those
// it took fresh).
//
//     sl::PlacementBatch batch;
//     for (...) {
//         sl::NewFile file = sl::create_held_file(folder, stem, ".xml");
//         ...                                       // write it whole
//         batch.add(folder, std::move(file), md5 + ".xml");
//     }
//     batch.finish({&root, &folder});
//     for (const sl::PlacedFile& f : batch.placed()) ...
class PlacementBatch {
public:
    PlacementBatch();
    explicit PlacementBatch(std::size_t limit);
    ~PlacementBatch();
    PlacementBatch(const PlacementBatch&) = delete;
    PlacementBatch& operator=(const PlacementBatch&) = delete;

    // Takes `file`, written whole, for `finalName` in `folder`, which must
    // stay open until the batch has placed it; or takes the folder along
    // (the batch keeps it open until then). Raises (the file's temporary
    // name removed) when the batch then places what it holds and that fails.
    void add(const Folder& folder, NewFile file, const std::string& finalName);
    void add(Folder&& folder, NewFile file, const std::string& finalName);

    // Places what is held (above), then syncs the folders. Raises when a
    // sync or a rename fails; what was placed stays in placed().
    void finish(std::initializer_list<const Folder*> synced);

    // Every file the batch placed, in the order added.
    const std::vector<PlacedFile>& placed() const { return placed_; }

private:
    struct Held;
    void place_held();
    void note_file_system(int fd);
    void drop_held() noexcept;

    std::size_t limit_;
    std::vector<Held> held_;
    std::vector<std::unique_ptr<Folder>> folders_;  // taken along by add()
    std::vector<PlacedFile> placed_;
    // One descriptor per file system that got names, for the last sync.
    std::vector<std::pair<std::uint64_t, int>> fileSystems_;
    bool noSyncfs_ = false;  // each file and folder is synced alone
};

// Removes the name of `file` while it holds the very file placed, whether
// fresh or not (a build's own files, once the controller holds them). True
// when it was removed. Never raises.
bool remove_placed(const PlacedFile& file) noexcept;

// True while the name of `file` holds the very file placed (the test of
// remove_placed, without the removal): a build's own file, before it is
// sent as that build's. Never raises.
bool still_placed(const PlacedFile& file) noexcept;

// Removes `file` when the work that placed it took the name fresh, and it
// still holds that file (remove_placed). Never raises.
void take_back(const PlacedFile& file) noexcept;

// True when `name` in `folder` is a regular file (not a link) of `size`
// bytes whose content has the lower-case hexadecimal MD5 `md5`.
bool holds_exactly(const Folder& folder, const std::string& name, long long size,
                   const std::string& md5);

// Copies the file `source` to `name` in `folder` through a new temporary
// file there (see above), hashing what it copies, and hands the copy to
// `batch`, which places it; works across file systems. `go_on` is asked
// before each piece: false stops the copy, removes the temporary file and
// returns false. Raises, with nothing left but what stood under `name`
// before, when the source cannot be read, does not hold `size` bytes of MD5
// `md5`, or the copy cannot be written (a full disk).
bool copy_into_place(const std::string& source, const Folder& folder, const std::string& name,
                     long long size, const std::string& md5, const std::function<bool()>& go_on,
                     PlacementBatch& batch);

}  // namespace sl
