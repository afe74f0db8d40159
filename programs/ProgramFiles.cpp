// The program and playlist files of a build: each written under a stamped
// name, named again by the MD5 of its content, and added to the upload list.
#include "programs/Build.h"

#include "programs/Composition.h"
#include "protocol/md5.h"

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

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

// The MD5 name of a file just written; an empty digest means the file could
// not be read back, and such a file must not be named by its extension alone.
std::string generated_md5(const std::string& path) {
    std::string md5 = FileGenerateMD5(path);
    if (md5.empty()) throw std::runtime_error("cannot read back the written file " + path);
    return md5;
}

long long size_of(const std::string& path) {
    return static_cast<long long>(boost::filesystem::file_size(path));
}

}  // namespace

std::string compact_stamp(std::time_t when) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) throw std::runtime_error("no local time");
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &local);
    return std::string(text, n);
}

void ensure_directory(const std::string& path, const char* label) {
    if (access(path.c_str(), F_OK) == 0) return;
    if (mkdir(path.c_str(), 0777) == 0) {
        std::printf("%s %s\n", label, path.c_str());
    } else {
        std::printf("%s errer\n", label);
    }
    std::fflush(stdout);
}

void write_xml_file(const std::string& path, const ptree& tree) {
    std::ostringstream text;
    boost::property_tree::write_xml(
        text, tree, boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw std::runtime_error("cannot create " + path);
    const std::string bytes = text.str();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (out.fail()) throw std::runtime_error("cannot write " + path);
}

std::string schedule_clock(long long seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", seconds / 3600, seconds % 3600 / 60,
                  seconds % 60);
    return text;
}

void make_timed_schedule(std::vector<ptree>& entries, long long start, long long end) {
    if (!(start < end)) return;
    // Read and check every entry first; a schedule in which no program takes
    // any time would never reach its end.
    std::vector<std::string> times;
    std::vector<long long> plays;
    bool advances = false;
    for (const ptree& entry : entries) {
        times.push_back(required_entry_attr(entry, "times"));
        const long long play = boost::lexical_cast<int>(required_entry_attr(entry, "playTime"));
        plays.push_back(play < 0 ? 0 : play);
        if (play > 0) advances = true;
    }
    if (!advances) return;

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

void write_program_file(play_list& list, const std::string& dir, std::size_t index,
                        const ptree& program, ptree& entry) {
    const std::string number = std::to_string(index);
    const std::string programDir = dir + "programs" + "/program_" + number;
    ensure_directory(programDir, "programIndexPath");

    const std::string written = programDir + "/p_" + compact_stamp(calendar_now()) + number + ".xml";
    write_xml_file(written, program);
    const std::string md5 = generated_md5(written);
    const std::string local = programDir + "/" + md5 + ".xml";
    boost::filesystem::rename(written, local);  // replaces an earlier build's file
    const std::string remote = "/programs/" + md5 + ".xml";

    put_attr(entry, "programFile", remote);
    put_attr(entry, "order", number);
    put_attr(entry, "dllVersion", kPlaylistDllVersion);

    const long long size = size_of(local);
    list.uploadList.push_back({local, {remote, size}});
    list.totalBytes += size;
}

void write_playlist_file(play_list& list, const std::string& dir, std::vector<ptree>& entries) {
    ptree document;
    ptree& root = document.push_back(ptree::value_type("list", ptree()))->second;
    put_int(root, "deviceType", list.deviceType);
    put_int(root, "screenWidth", list.screenWidth);
    put_int(root, "screenHeight", list.screenHeight);

    if (list.styleMode == 1) {
        const long long start = list.startHour * 3600LL + list.startMinute * 60LL + list.startSecond;
        const long long end = list.endHour * 3600LL + list.endMinute * 60LL + list.endSecond;
        make_timed_schedule(entries, start, end);
    }
    for (const ptree& entry : entries) root.push_back(ptree::value_type("program", entry));

    const std::string listDir = dir + "lists";
    const std::string written = listDir + "/list_" + compact_stamp(calendar_now()) + ".xml";
    write_xml_file(written, document);
    const std::string md5 = generated_md5(written);
    const std::string local = listDir + "/" + md5 + ".xml";
    boost::filesystem::rename(written, local);
    list.remoteListPath = "/lists/" + md5 + ".xml";

    const long long size = size_of(local);
    list.uploadList.push_back({local, {list.remoteListPath, size}});
    list.totalBytes += size;

    // Published last: a polling thread reads these while a transfer runs.
    list.fileCount = static_cast<int>(list.uploadList.size());
    list.transferClient.ResetUploadBytes();
    list.transferStart = calendar_now();
}

}  // namespace sl
