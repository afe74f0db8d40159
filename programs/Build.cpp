// The program build: walks a copy of every composed program, numbers its
// panels ("zOrder") and units ("order"), names every media file by the MD5 of
// its content under "/share/", lists it for upload, and has each program's
// file and then the playlist file written (ProgramFiles.cpp).
//
// The walk never touches the playlist's own trees: a build can be repeated
// (a separate make_program, a second transfer) and finds the host's local
// paths and its "source" 10 videos again every time.
//
// A build that fails, or finds the playlist cancelled, removes the program
// and playlist files it wrote and leaves every file that was there before.
//
// Every media file is read once per build, from one descriptor, for its
// name and its size together (sl::digest_file): a file that several units or
// programs name is read for the first and, while its identity (device,
// inode, size and times) holds, named from that reading for the others.
// What was read is kept by upload-list index, so that a transfer sends the
// file only while it is still the file the name was made from.
//
// The program and playlist files are written whole, then made durable and
// placed under their MD5 names together (sl::PlacementBatch), and the
// folders are synced once at the end.
#include "programs/Build.h"

#include "programs/Composition.h"
#include "protocol/Boundary.h"
#include "protocol/FileName.h"

#include <boost/lexical_cast.hpp>

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

namespace {

using sl::ptree;
using sl::put_attr;
using sl::put_int;

// What became of one media attribute.
enum class Placed {
    placed,      // listed for upload and renamed to its "/share/" name
    nothing,     // the attribute is absent or empty
    unreadable,  // the file cannot be opened: the element keeps its path
    cancelled,   // a cancel came while it was read: the walk ends
};

// The value node of an attribute, or null when the element lacks it.
ptree* find_attr(ptree& element, const std::string& name) {
    const auto attrs = element.find(sl::kAttributes);
    if (attrs == element.not_found()) return nullptr;
    const auto it = attrs->second.find(name);
    return it == attrs->second.not_found() ? nullptr : &it->second;
}

bool has_attr(ptree& element, const std::string& name) {
    return find_attr(element, name) != nullptr;
}

std::string required_attr(ptree& element, const std::string& name, const std::string& tag) {
    const ptree* value = find_attr(element, name);
    if (value == nullptr) {
        throw std::runtime_error("\"" + tag + "\" has no \"" + name + "\" attribute");
    }
    return value->data();
}

// The extension of a media file, "." included, from its file name alone.
std::string media_extension(const std::string& path) {
    std::optional<std::string> ext = sl::dotted_extension(path);
    if (!ext) throw std::invalid_argument("media file without an extension: " + path);
    return *ext;
}

class BuildWalk {
public:
    explicit BuildWalk(play_list& list) : list_(list) {}

    void program(ptree& tree) {
        ptree& program = tree.get_child("program");
        int layer = 0;
        for (auto& child : program) {
            if (cancelled()) return;
            const std::string& tag = child.first;
            ptree& panel = child.second;
            if (tag == "muzak") {
                audio(panel);
            } else if (tag == "videopanel") {
                put_int(panel, "zOrder", layer++);
                video(panel);
            } else if (tag == "picturepanel") {
                put_int(panel, "zOrder", layer++);
                audio(panel);  // the same rules as the audio units
            } else if (tag == "textpanel") {
                put_int(panel, "zOrder", layer++);
                text(panel);
            } else if (tag == "timepanel" || tag == "countpanel" || tag == "calendarpanel" ||
                       tag == "sensorpanel" || tag == "weatherpanel") {
                put_int(panel, "zOrder", layer++);
            } else if (tag == "richtextpanel") {
                put_int(panel, "zOrder", layer++);
                rich_text(panel);
            } else if (tag == "colortextpanel") {
                // Keeps the stacking its composition gave it.
                colour_text(panel);
            } else if (tag == "borderpanel") {
                put_int(panel, "zOrder", layer++);
                border(panel);
            } else if (tag == "databasepanel") {
                put_int(panel, "zOrder", layer++);
                database(panel);
            } else if (tag == "clockpanel") {
                if (cancelled()) return;
                put_int(panel, "zOrder", layer++);
                clock(panel, tag);
            } else if (tag == "animationbg") {
                if (cancelled()) return;
                put_int(panel, "zOrder", layer++);
                place(panel, "file", tag, true);
            }
            // Any other child (the attribute node, "nvrpanel", "dynamic") has
            // no media of the build's.
        }
    }

private:
    bool cancelled() const { return !list_.transferClient.GetUpload(); }

    // Runs `unit(tag, node)` over the panel's units in order, with a cancel
    // check before each; `unit` returns false to end the loop.
    template <class F>
    void each_unit(ptree& panel, F&& unit) {
        for (auto& child : panel) {
            if (child.first == sl::kAttributes) continue;
            if (cancelled()) return;
            if (!unit(child.first, child.second)) return;
        }
    }

    static void number(ptree& unit, int& counter) { put_int(unit, "order", counter++); }

    // The name of the file at `path`: read (in pieces of `piece` bytes,
    // asking `go_on` before each) the first time the build meets it, and
    // again only when it is no longer the file that was read. A file of one
    // second's time stamps rewritten within that second is named from the
    // first reading: every use of the name hashes the bytes it takes.
    sl::FileDigest digest(const std::string& path, std::size_t piece,
                          const std::function<bool()>& go_on) {
        const auto known = read_.find(path);
        if (known != read_.end()) {
            const std::optional<sl::FileIdentity> now = sl::identity_at(path);
            if (now && *now == known->second.identity) return known->second;
        }
        sl::FileDigest digest = sl::digest_file(path, piece, go_on);
        if (digest.outcome == sl::FileDigest::done) read_[path] = digest;
        return digest;
    }

    void list_file(const std::string& local, const std::string& remote, long long size,
                   const sl::FileIdentity& identity) {
        list_.mediaRead[list_.uploadList.size()] = identity;
        list_.uploadList.push_back({local, {remote, size}});
        list_.totalBytes += size;
    }

    // A media file that cannot be read is left out, as is what names it; the
    // host hears of it once per build, whatever the number of units that
    // name it.
    void left_out(const std::string& path) {
        if (unreadable_.insert(path).second)
            log("build: the media file " + path + " cannot be read and is left out");
    }

    // Places the media file that attribute `name` of `element` names. A
    // required attribute that is missing raises; an optional one counts as
    // nothing to place. Read in pieces with a cancel check before each, as
    // a video is: a picture or a sound may be as large.
    Placed place(ptree& element, const char* name, const std::string& tag, bool required) {
        const ptree* value = find_attr(element, name);
        if (value == nullptr) {
            if (required) required_attr(element, name, tag);  // raises
            return Placed::nothing;
        }
        const std::string path = value->data();
        if (path.empty()) return Placed::nothing;
        const std::string ext = media_extension(path);
        const sl::FileDigest digest =
            this->digest(path, sl::kCopyPiece, [this] { return !cancelled(); });
        if (digest.outcome == sl::FileDigest::cancelled) return Placed::cancelled;
        if (digest.outcome != sl::FileDigest::done) {
            left_out(path);
            return Placed::unreadable;
        }
        const std::string remote = "/share/" + digest.md5 + ext;
        list_file(path, remote, digest.size, digest.identity);
        put_attr(element, name, remote);
        return Placed::placed;
    }

    // Places the unit's media file and numbers the unit when it was placed;
    // false (the unit loop ends) when a cancel came while it was read.
    bool place_and_number(ptree& unit, const char* name, const std::string& unitTag,
                          bool required, int& order) {
        const Placed placed = place(unit, name, unitTag, required);
        if (placed == Placed::placed) number(unit, order);
        return placed != Placed::cancelled;
    }

    void audio(ptree& panel) {
        int order = 0;
        each_unit(panel, [&](const std::string& unitTag, ptree& unit) {
            return place_and_number(unit, "file", unitTag, true, order);
        });
    }

    void text(ptree& panel) {
        int order = 0;
        each_unit(panel, [&](const std::string& unitTag, ptree& unit) {
            if (has_attr(unit, "file")) return place_and_number(unit, "file", unitTag, false, order);
            if (has_attr(unit, "content")) number(unit, order);
            return true;
        });
    }

    void rich_text(ptree& panel) {
        int order = 0;
        each_unit(panel, [&](const std::string& unitTag, ptree& unit) {
            return place_and_number(unit, "bgImagePath", unitTag, true, order);
        });
    }

    void colour_text(ptree& panel) {
        int masks = 0;
        int texts = 0;
        each_unit(panel, [&](const std::string& unitTag, ptree& unit) {
            if (has_attr(unit, "file")) {
                const Placed placed = place(unit, "file", unitTag, false);
                if (placed == Placed::placed) {
                    if (unitTag == "maskUnit") number(unit, masks);
                    if (unitTag == "hollowUnit") number(unit, texts);
                }
                return placed != Placed::cancelled;
            }
            number(unit, texts);
            int inner = 0;
            each_unit(unit, [&](const std::string&, ptree& part) {
                number(part, inner);
                return true;
            });
            return true;
        });
    }

    void border(ptree& panel) {
        int order = 0;
        each_unit(panel, [&](const std::string& unitTag, ptree& unit) {
            const Placed first = place(unit, "file1", unitTag, false);
            if (first == Placed::cancelled) return false;
            if (first == Placed::unreadable) return true;  // the unit is skipped whole
            if (place(unit, "file2", unitTag, false) == Placed::cancelled) return false;
            if (first == Placed::placed) number(unit, order);
            return true;
        });
    }

    void database(ptree& panel) {
        int order = 0;
        each_unit(panel, [&](const std::string& unitTag, ptree& unit) {
            if (place(unit, "bgImage", unitTag, true) == Placed::cancelled) return false;
            number(unit, order);
            return true;
        });
    }

    void clock(ptree& panel, const std::string& tag) {
        each_unit(panel, [&](const std::string& unitTag, ptree& hand) {
            return place(hand, "image", unitTag, false) != Placed::cancelled;
        });
        // Placed also when a cancel ended the hands' loop.
        place(panel, "bgImage", tag, true);
    }

    void video(ptree& panel) {
        int order = 0;
        each_unit(panel, [&](const std::string& unitTag, ptree& unit) {
            const std::string file = required_attr(unit, "file", unitTag);
            const int source = boost::lexical_cast<int>(required_attr(unit, "source", unitTag));
            if (source == 10) {
                // Played from where the host says: nothing is uploaded.
                put_attr(unit, "source", "0");
                number(unit, order);
                return true;
            }
            if (file.empty()) return true;
            const std::string ext = media_extension(file);

            sl::FileDigest digest;
            const auto recorded = list_.videoMd5Given ? list_.videoMd5s.find(file)
                                                      : list_.videoMd5s.end();
            if (recorded != list_.videoMd5s.end() && !recorded->second.empty()) {
                // The host's digest names it; an export's copy checks it.
                const std::optional<sl::FileIdentity> found = sl::identity_at(file);
                if (!found) throw std::runtime_error("cannot read the size of " + file);
                digest.outcome = sl::FileDigest::done;
                digest.md5 = recorded->second;
                digest.size = found->size;
                digest.identity = *found;
            } else {
                // Hashed in pieces, with a cancel check before each. A
                // cancelled or failed read names nothing: the digest of a
                // part must never name the whole file.
                digest = this->digest(file, sl::kVideoPiece, [this] { return !cancelled(); });
            }
            if (digest.outcome == sl::FileDigest::cancelled) return false;
            if (digest.outcome != sl::FileDigest::done) {
                left_out(file);
                return true;
            }

            const std::string remote = "/share/" + digest.md5 + ext;
            list_file(file, remote, digest.size, digest.identity);
            put_attr(unit, "file", remote);
            number(unit, order);
            return true;
        });
    }

    play_list& list_;
    std::map<std::string, sl::FileDigest> read_;  // by path, as the trees name it
    std::set<std::string> unreadable_;            // logged as left out
};

// The files one build places under their final names (through its batch).
// Unless the build is committed, those it placed are taken back (only those
// whose names were free before and that still hold the build's own file),
// and the batch removes those it had not placed yet: a failed or cancelled
// build leaves nothing of its own behind, and every file that stood there
// before. A committed build hands them to the playlist (builtFiles).
class PlacedByBuild {
public:
    PlacedByBuild() = default;
    PlacedByBuild(const PlacedByBuild&) = delete;
    PlacedByBuild& operator=(const PlacedByBuild&) = delete;
    ~PlacedByBuild() {
        if (committed_) return;
        for (const sl::PlacedFile& file : batch_.placed()) sl::take_back(file);
    }
    sl::PlacementBatch& batch() { return batch_; }
    // Places every file, syncs the folders and keeps the files placed.
    void commit(std::initializer_list<const sl::Folder*> folders, std::vector<sl::PlacedFile>& owner) {
        batch_.finish(folders);
        owner = batch_.placed();
        committed_ = true;
    }

private:
    sl::PlacementBatch batch_;
    bool committed_ = false;
};
}  // namespace

void play_list::Make(const char* dirText) {
    if (dirText == nullptr) throw std::invalid_argument("no work directory");
    // An empty text would put the files at the root of the file system.
    if (*dirText == '\0') throw std::invalid_argument("an empty work directory");
    const std::string dir = sl::work_folder(dirText);

    this->built = false;
    uploadList.clear();
    mediaRead.clear();
    builtFiles.clear();
    totalBytes = 0;
    const auto cancelled = [this] { return !transferClient.GetUpload(); };
    if (cancelled()) throw sl::BuildCancelled();

    // The playlist file is made from copies of the entries: the timed
    // schedule and the file names are this build's alone. The schedule comes
    // first, so that one too large for any file fails before anything is
    // written.
    std::vector<ptree> entryCopies;
    entryCopies.reserve(entries.size());
    for (const ptree* entry : entries) entryCopies.push_back(entry != nullptr ? *entry : ptree());
    sl::schedule_playlist(*this, entryCopies);

    // Folders below the host's are made and entered without following a
    // link: nothing is written outside the folder given.
    const sl::Folder work = sl::Folder::open(dir, true);
    const sl::Folder programFolders = work.enter("programs", "programPath");
    const sl::Folder lists = work.enter("lists", "listPath");
    sl::remove_abandoned_build_files(programFolders, lists);

    // A cancel found by the walk fails the build before the walked
    // program's file is written: its tree names media that were never
    // placed, and a list of it would be played without them.
    PlacedByBuild placed;
    BuildWalk walk(*this);
    for (std::size_t i = 0; i < programs.size(); ++i) {
        if (programs[i] == nullptr) throw std::invalid_argument("playlist holds no program tree");
        ptree program = *programs[i];
        walk.program(program);
        if (cancelled()) throw sl::BuildCancelled();
        sl::write_program_file(*this, programFolders, i, program, entryCopies[i], placed.batch());
    }
    if (cancelled()) throw sl::BuildCancelled();
    sl::write_playlist_file(*this, lists, entryCopies, placed.batch());
    // The folders the build made lie in these three: syncing them syncs
    // every name the build gave.
    placed.commit({&work, &programFolders, &lists}, builtFiles);
    sl::publish_build(*this);
    this->built = true;
}

extern "C" {

int make_program(void* playlist, const char* dir) {
    if (!sl::given(playlist, dir)) return -1;
    play_list* list = static_cast<play_list*>(playlist);
    const int made = sl::guard("make_program", -1, [&] {
        try {
            list->Make(dir);
        } catch (const sl::BuildCancelled&) {
            log("make_program: the playlist was cancelled, nothing is built");
            return -10;
        }
        return 0;
    });
    if (made != 0) list->status = made;
    return made;
}

void add_video_md5(void* playlist, const char* md5, const char* path) {
    if (!sl::given(playlist, md5, path)) return;
    sl::guard_void("add_video_md5", [&] {
        static_cast<play_list*>(playlist)->AddVideoFileMD5(md5, path);
    });
}

}  // extern "C"
