// Helpers for the build tests: a scratch folder with media files, programs
// composed straight as trees (the shapes the composition functions make),
// and readers of what the build wrote.
#pragma once

#include "screenlink.h"
#include "support/log_capture.h"

#include "programs/Build.h"
#include "programs/play_list.h"
#include "protocol/md5.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace sltest {

using ptree = boost::property_tree::ptree;
using Attrs = std::initializer_list<std::pair<const char*, std::string>>;

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string md5_of(const std::string& content) {
    MD5 md5(content.data(), content.size());
    return md5.toString();
}

// Everything under `folder` but folders, by path relative to it: a file's
// content, a link as "-> " and its target. Empty when the folder is absent.
inline std::map<std::string, std::string> files_under(const std::string& folder) {
    namespace fs = boost::filesystem;
    std::map<std::string, std::string> found;
    boost::system::error_code ec;
    if (!fs::is_directory(folder, ec)) return found;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_status status = it->symlink_status();
        const std::string relative = it->path().string().substr(folder.size());
        if (fs::is_symlink(status)) {
            found[relative] = "-> " + fs::read_symlink(it->path()).string();
        } else if (!fs::is_directory(status)) {
            found[relative] = read_file(it->path().string());
        }
    }
    return found;
}

// An element's attribute, if it has it.
inline std::optional<std::string> attr(const ptree& node, const std::string& name) {
    const auto attrs = node.find("<xmlattr>");
    if (attrs == node.not_found()) return std::nullopt;
    const auto it = attrs->second.find(name);
    if (it == attrs->second.not_found()) return std::nullopt;
    return it->second.data();
}

// The attribute set of a node as "name=value;" in its order.
inline std::string attr_list(const ptree& node) {
    std::string text;
    const auto attrs = node.find("<xmlattr>");
    if (attrs == node.not_found()) return text;
    for (const auto& a : attrs->second) text += a.first + "=" + a.second.data() + ";";
    return text;
}

// The children of a node other than its attribute set, in order.
inline std::vector<const ptree*> children(const ptree& node) {
    std::vector<const ptree*> out;
    for (const auto& child : node) {
        if (child.first != "<xmlattr>") out.push_back(&child.second);
    }
    return out;
}

inline ptree& add_child(ptree& parent, const std::string& tag, Attrs attrs) {
    ptree& child = parent.push_back(ptree::value_type(tag, ptree()))->second;
    for (const auto& a : attrs) child.put("<xmlattr>." + std::string(a.first), a.second);
    return child;
}

// Holds descriptor 0 open (on /dev/null) where the test was started without
// it: a call that closes it by mistake then shows in open_descriptors().
inline void hold_descriptor_zero() {
    if (::fcntl(0, F_GETFD) < 0) ::open("/dev/null", O_RDONLY);
}

// The descriptors this process holds open, each with what it names (a path,
// "socket:[...]", "pipe:[...]"; a removed file's path ends in " (deleted)").
inline std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> open;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return open;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == ::dirfd(dir)) continue;
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target,
                                     sizeof target);
        open[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?");
    }
    ::closedir(dir);
    return open;
}

// The open descriptors that name something under `folder`.
inline std::map<int, std::string> descriptors_under(const std::string& folder) {
    boost::system::error_code ec;
    const boost::filesystem::path real = boost::filesystem::canonical(folder, ec);
    const std::string prefix = (ec ? boost::filesystem::path(folder) : real).string() + "/";
    std::map<int, std::string> under;
    for (const auto& fd : open_descriptors())
        if (fd.second.compare(0, prefix.size(), prefix) == 0) under.insert(fd);
    return under;
}

// A folder in memory (/dev/shm) when there is one to write to, for tests
// that place many files: syncing them costs nothing there. Null otherwise.
inline const char* memory_folder() {
    return access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : nullptr;
}

// Keeps the threads of a race on processors of their own, where the test
// may use two: on one, they would take turns and seldom meet. The thread
// that made it gets its processors back at the end.
class TwoProcessors {
public:
    TwoProcessors() {
        CPU_ZERO(&allowed_);
        if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
        for (int cpu = 0; cpu < CPU_SETSIZE && count_ < 2; ++cpu)
            if (CPU_ISSET(cpu, &allowed_)) cpus_[count_++] = cpu;
    }
    ~TwoProcessors() {
        if (count_ == 2) pthread_setaffinity_np(pthread_self(), sizeof allowed_, &allowed_);
    }
    TwoProcessors(const TwoProcessors&) = delete;
    TwoProcessors& operator=(const TwoProcessors&) = delete;
    // The calling thread keeps to the first (0) or the second (1) processor.
    void keep_to(int which) const {
        if (count_ < 2) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus_[which], &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }

private:
    cpu_set_t allowed_;
    int cpus_[2] = {0, 0};
    int count_ = 0;
};

// A fresh folder under `base`, else $TMPDIR (or /tmp), removed with all it
// holds.
struct ScratchFolder {
    explicit ScratchFolder(const std::string& name, const char* base = nullptr) {
        const char* tmp = base != nullptr ? base : std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) path = pattern;
        EXPECT_FALSE(path.empty()) << "no scratch folder";
    }
    ~ScratchFolder() {
        boost::system::error_code ec;
        if (!path.empty()) boost::filesystem::remove_all(path, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::string path;
};

class Build : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        root = scratch.path;
        work = root + "/work/";
        media = root + "/media/";
        boost::filesystem::create_directories(media);
        list = std::make_unique<play_list>(1920, 1080, 3);
    }
    void TearDown() override {
        sl::set_calendar_clock(nullptr);
        sl::set_monotonic_clock(nullptr);
        list.reset();
    }

    // A media file with the given content; returns its path.
    std::string media_file(const std::string& name, const std::string& content) {
        const std::string path = media + name;
        boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
        write_file(path, content);
        return path;
    }

    // A new program of the playlist (its "program" element) with its entry.
    ptree& add_program(const std::string& name = "p", int playTime = 10) {
        void* program = create_program(name.c_str(), "#000000");
        EXPECT_EQ(add_program_in_playlist(list.get(), program, 1, playTime, "2024-01-01",
                                          "2024-12-31", "08:00:00", "20:00:00", 127),
                  0);
        return static_cast<ptree*>(program)->get_child("program");
    }

    // Builds, capturing the lines it logs (each without its date and time).
    void make() {
        sltest::capture_log();
        try {
            list->Make(work.c_str());
        } catch (...) {
            printed = without_stamps(sltest::captured_log());
            throw;
        }
        printed = without_stamps(sltest::captured_log());
    }

    // Log lines without the "YYYY-MM-DD HH:MM:SS:" each begins with.
    static std::string without_stamps(const std::string& lines) {
        std::string out;
        std::size_t at = 0;
        while (at < lines.size()) {
            std::size_t end = lines.find('\n', at);
            end = end == std::string::npos ? lines.size() : end + 1;
            const std::string line = lines.substr(at, end - at);
            out += line.size() > 20 && line[19] == ':' ? line.substr(20) : line;
            at = end;
        }
        return out;
    }

    // The upload-list entries whose remote path starts with `prefix`.
    std::vector<std::pair<std::string, std::pair<std::string, long long>>> listed(
        const std::string& prefix) const {
        std::vector<std::pair<std::string, std::pair<std::string, long long>>> out;
        for (const auto& e : list->uploadList) {
            if (e.second.first.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
        }
        return out;
    }

    // The "program" element of the i-th program file of the last build.
    ptree built_program(std::size_t i) const {
        const auto files = listed("/programs/");
        EXPECT_LT(i, files.size());
        ptree doc;
        if (i < files.size()) boost::property_tree::read_xml(files[i].first, doc);
        return doc.get_child("program", ptree());
    }

    // One program showing one picture ("picture" its content) built into
    // the work folder, the build's output captured: its files by the names
    // an export gives them.
    std::map<std::string, std::string> built_picture_list() {
        const std::string png = media_file("a.png", "picture");
        add_child(add_child(add_program(), "picturepanel", {}), "picUnit", {{"file", png}});
        sltest::capture_log();
        EXPECT_EQ(0, make_program(list.get(), work.c_str()));
        sltest::captured_log();
        std::map<std::string, std::string> files;
        for (const auto& file : list->uploadList) files[file.second.first.substr(1)] = read_file(file.first);
        return files;
    }

    // The "list" element of the last build's playlist file.
    ptree built_list() const {
        ptree doc;
        boost::property_tree::read_xml(list->uploadList.back().first, doc);
        return doc.get_child("list", ptree());
    }

    ScratchFolder scratch{"sl-build"};
    std::string root, work, media, printed;
    std::unique_ptr<play_list> list;
};

}  // namespace sltest
