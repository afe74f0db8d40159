// The program build (play_list::Make): the media walk that numbers panels
// and units and gives every media file its content name on the controller,
// and the writer of the program and playlist files. Internal to programs/.
#pragma once

#include "programs/HostFiles.h"
#include "programs/play_list.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace sl {

using ptree = boost::property_tree::ptree;

// Bytes of one read of a video being hashed, through one buffer per video.
constexpr std::size_t kVideoPiece = 4u * 1024u * 1024u;

// The version text every playlist entry carries; the controller reads it.
extern const char* const kPlaylistDllVersion;

// The host's work folder as the build and the export use it: the folders
// and files are named by appending to it, so a missing trailing "/" is
// added (an empty text stays empty).
std::string work_folder(const std::string& dir);

// The local time of `when` as 20240131T235959.
std::string compact_stamp(std::time_t when);

// A time of day (seconds since midnight, hours may pass 23) as HH:MM:SS.
std::string schedule_clock(long long seconds);

// The timed schedule between two times of day (seconds since midnight):
// rounds over all entries, each appending one "start end," slot to its
// "times", until the cursor reaches `end`. Negative play times count as 0.
// Nothing is made when `start` is not before `end` or there is no entry.
// Raises, before any "times" changes, when an entry lacks "times" or
// "playTime" or its "playTime" is not an integer, and (std::length_error)
// when the schedule would hold more than tunables().schedule_slot_limit
// slots, which includes entries that all take no time (it would never end).
void make_timed_schedule(std::vector<ptree>& entries, long long start, long long end);

// The timed schedule of the playlist's style on (copies of) its entries:
// nothing unless the style mode is 1. Raises as make_timed_schedule.
void schedule_playlist(const play_list& list, std::vector<ptree>& entries);

// Writes program `index`'s file into "program_<index>" of the build's
// `programs` folder (made there when missing, logging "programIndexPath")
// and hands it to `batch`, which names it by its MD5; appends it to the
// upload list and puts "programFile", "order" and "dllVersion" on its
// playlist entry.
void write_program_file(play_list& list, const Folder& programs, std::size_t index,
                        const ptree& program, ptree& entry, PlacementBatch& batch);

// Writes the playlist file from the entries into the build's `lists`
// folder and hands it to `batch`, which names it by its MD5; appends it to
// the upload list as the last file.
void write_playlist_file(play_list& list, const Folder& lists, const std::vector<ptree>& entries,
                         PlacementBatch& batch);

// Publishes the counters of a build whose files are all placed.
void publish_build(play_list& list);

// Removes what killed builds left under their stamped names in `lists` and
// in every "program_<n>" folder of `programs`; files a running build holds
// stay. Never raises.
void remove_abandoned_build_files(const Folder& programs, const Folder& lists) noexcept;

// Raised by play_list::Make when it finds the playlist cancelled
// (cancel_send_program): a cancelled build fails, with -10.
class BuildCancelled : public std::runtime_error {
public:
    BuildCancelled() : std::runtime_error("the build was cancelled") {}
};

}  // namespace sl
