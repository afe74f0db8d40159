// The program and playlist files of a build: each written under a stamped
// name, named again by the MD5 of its content, and added to the upload list.
#include "programs/Build.h"

#include "programs/Composition.h"
#include "programs/XmlFiles.h"
#include "protocol/Tunables.h"

#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>


namespace sl {

const char* const kPlaylistDllVersion = "21.11.11.001";

namespace {

// The value node of an attribute, or null when the element lacks it.
const ptree* find_attr(const ptree& element, const std::string& name) {
    const auto attrs = element.find(kAttributes);
    if (attrs == element.not_found()) return nullptr;
    const auto it = attrs->second.find(name);
    return it == attrs->second.not_found() ? nullptr : &it->second;
}

const std::string& required_entry_attr(const ptree& entry, const std::string& name) {
    const ptree* value = find_attr(entry, name);
    if (value == nullptr) {
        throw std::runtime_error("playlist entry has no \"" + name + "\" attribute");
    }
    return value->data();
}

}  // namespace

std::string work_folder(const std::string& dir) {
    return dir.empty() || dir.back() == '/' ? dir : dir + "/";
}

std::string compact_stamp(std::time_t when) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) throw std::runtime_error("no local time");
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &local);
    return std::string(text, n);
}

std::string schedule_clock(long long seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", seconds / 3600, seconds % 3600 / 60,
                  seconds % 60);
    return text;
}

void make_timed_schedule(std::vector<ptree>& entries, long long start, long long end) {
    if (!(start < end)) return;
    std::vector<std::string> times;
    std::vector<long long> plays;
    const long long span = end - start;
    long long round = 0;  // the time one round takes, counted up to the span
    for (const ptree& entry : entries) {
        times.push_back(required_entry_attr(entry, "times"));
        const long long play = boost::lexical_cast<int>(required_entry_attr(entry, "playTime"));
        plays.push_back(play < 0 ? 0 : play);
        if (round < span) round += plays.back();
    }
    if (entries.empty()) return;

    // Bounded before a slot is made: programs that take (almost) no time
    // would otherwise fill memory and the list file with slots, or never
    // reach the end at all.
    const long long limit = tunables().schedule_slot_limit;
    const long long count = static_cast<long long>(entries.size());
    if (round == 0) throw std::length_error("timed schedule: no program takes any time");
    const long long rounds = round >= span ? 1 : (span + round - 1) / round;
    if (rounds > limit / count) {
        throw std::length_error("timed schedule of more than " + std::to_string(limit) + " slots");
    }

    long long cursor = start;
    while (cursor < end) {
        for (std::size_t k = 0; k < entries.size(); ++k) {
            times[k] += schedule_clock(cursor);
            times[k] += ' ';
            cursor = cursor + plays[k] > end ? end : cursor + plays[k];
            times[k] += schedule_clock(cursor);
            times[k] += ',';
        }
    }
    for (std::size_t k = 0; k < entries.size(); ++k) put_attr(entries[k], "times", times[k]);
}

void schedule_playlist(const play_list& list, std::vector<ptree>& entries) {
    if (list.styleMode != 1) return;
    const long long start = list.startHour * 3600LL + list.startMinute * 60LL + list.startSecond;
    const long long end = list.endHour * 3600LL + list.endMinute * 60LL + list.endSecond;
    make_timed_schedule(entries, start, end);
}

namespace {

// The stamped names a build writes its files under before their MD5 names.
const char* const kProgramStem = "p_";
const char* const kListStem = "list_";
const char* const kProgramFolder = "program_";

}  // namespace

void remove_abandoned_build_files(const Folder& programs, const Folder& lists) noexcept {
    remove_abandoned(lists, StampedNames{kListStem, "", ".xml"});
    if (!programs.usable()) return;
    try {
        for (const std::string& name : programs.names()) {
            const std::size_t prefix = std::strlen(kProgramFolder);
            const std::string index = name.substr(std::min(prefix, name.size()));
            if (name.compare(0, prefix, kProgramFolder) != 0 || index.empty() ||
                index.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // A folder that went in the meantime is made again, empty.
            remove_abandoned(programs.enter(name), StampedNames{kProgramStem, index, ".xml"});
        }
    } catch (...) {
        // Leftovers stay for a later build.
    }
}

void write_program_file(play_list& list, const Folder& programs, std::size_t index,
                        const ptree& program, ptree& entry, PlacementBatch& batch) {
    const std::string number = std::to_string(index);
    Folder programDir = programs.enter(kProgramFolder + number, "programIndexPath");

    const std::string stem = kProgramStem + compact_stamp(calendar_now()) + number;
    const WrittenFile file = write_by_digest(std::move(programDir), stem, program, batch);
    const std::string remote = "/programs/" + file.md5 + ".xml";

    put_attr(entry, "programFile", remote);
    put_attr(entry, "order", number);
    put_attr(entry, "dllVersion", kPlaylistDllVersion);

    list.uploadList.push_back({file.path, {remote, file.size}});
    list.totalBytes += file.size;
}

void write_playlist_file(play_list& list, const Folder& lists, const std::vector<ptree>& entries,
                         PlacementBatch& batch) {
    ptree document;
    ptree& root = document.push_back(ptree::value_type("list", ptree()))->second;
    put_int(root, "deviceType", list.deviceType);
    put_int(root, "screenWidth", list.screenWidth);
    put_int(root, "screenHeight", list.screenHeight);
    for (const ptree& entry : entries) root.push_back(ptree::value_type("program", entry));

    const WrittenFile file =
        write_by_digest(lists, kListStem + compact_stamp(calendar_now()), document, batch);
    list.remoteListPath = "/lists/" + file.md5 + ".xml";
    list.uploadList.push_back({file.path, {list.remoteListPath, file.size}});
    list.totalBytes += file.size;
}

void publish_build(play_list& list) {
    // Published last: a polling thread reads these while a transfer runs.
    list.fileCount = static_cast<int>(list.uploadList.size());
    list.transferClient.ResetUploadBytes();
    list.transferStart = monotonic_ns();
}

}  // namespace sl
