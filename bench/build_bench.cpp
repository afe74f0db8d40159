// The program build (make_program) on a generated playlist of 50 programs x
// 10 panels x 5 units over 500 small pictures and 2 videos of 128 MiB,
// against md5sum over the same files in the same run; then the local export
// of that build. Both in memory and on the disk the host writes to.
//
// The first panel of the first program is a video panel with both videos
// (and three units played from their source, which are not hashed); every
// other panel is a picture panel whose units take the pictures in turn, so
// each picture is named by five units. The build reads every distinct file
// once, as md5sum does, so both rates are over the distinct bytes. The
// files sit in the page cache for both sides; each figure is the best of
// three runs.
//
// Then the local export of that build (send_program in mode 1 with made 1)
// into a fresh folder each run, against cp of the same distinct files: it
// copies every file once, makes them durable and places them. On the disk,
// also against dd with conv=fsync over the same files (what the disk takes
// to hold those bytes durably).
//
// The folders: BENCH_MEMORY_DIR (a file system in memory; bench/run.sh
// gives /dev/shm) and BENCH_DISK_DIR (a folder on the machine's disk;
// bench/run.sh gives one), each run when set; TMPDIR (or /tmp) alone when
// neither is.
//
// Summary lines: "build ratio <md5sum time / build time, in memory> target
// 0.8", "build disk ratio <the same on the disk> target 0.8" and "export
// disk ratio <export time on the disk / the larger of 1.3 x the export time
// in memory and dd's time> target 1.0" (lower is better).
#include "screenlink.h"

#include "programs/play_list.h"

#include "bench_common.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace sl::bench;

namespace {

const int kRuns = 3;

struct Figures {
    double build = 1e30;       // make_program, seconds
    double md5sum = 1e30;      // md5sum over the distinct media
    double exportTime = 1e30;  // the local export
    double copy = 1e30;        // cp of the exported files
    double dd = 0;             // dd conv=fsync of the exported files (on the disk)
    long long mediaBytes = 0;  // distinct media bytes
    long long exported = 0;    // distinct bytes exported
    std::size_t listed = 0;    // upload-list entries
};

// Makes the files durable: a host's media were written long before, and
// their write-back is no part of the build's or the export's work.
void settle(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
}

// The build, md5sum and the export in a folder under `base`; `disk` adds dd.
bool measure(const std::string& base, bool disk, Figures& f) {
    const std::string dir = base + "/screenlink-build-bench-" + std::to_string(::getpid());
    if (::mkdir(dir.c_str(), 0777) != 0) {
        std::perror(dir.c_str());
        return false;
    }
    const std::string mediaDir = dir + "/media/";
    ::mkdir(mediaDir.c_str(), 0777);
    bool ok = true;
    do {
        std::vector<std::string> pictures, videos;
        std::int64_t distinctBytes = 0;
        if (!make_media(mediaDir, pictures, videos, distinctBytes)) {
            std::fprintf(stderr, "cannot write the media files in %s\n", dir.c_str());
            ok = false;
            break;
        }
        settle(pictures);
        settle(videos);
        f.mediaBytes = distinctBytes;
        // md5sum reads its file list from a file, so no command line limit applies.
        const std::string listing = dir + "/files.txt";
        {
            FILE* out = std::fopen(listing.c_str(), "w");
            for (const auto& v : videos) std::fprintf(out, "%s\n", v.c_str());
            for (const auto& p : pictures) std::fprintf(out, "%s\n", p.c_str());
            std::fclose(out);
        }
        const std::string tool = "xargs -d '\\n' md5sum < '" + listing + "' > /dev/null";

        void* playlist = compose(pictures, videos);
        play_list* list = static_cast<play_list*>(playlist);
        const std::string work = dir + "/work/";
        // The build's folders made beforehand: it then prints no line of its own.
        ::mkdir(work.c_str(), 0777);
        ::mkdir((work + "programs").c_str(), 0777);
        ::mkdir((work + "lists").c_str(), 0777);
        for (int p = 0; p < kPrograms; ++p)
            ::mkdir((work + "programs/program_" + std::to_string(p)).c_str(), 0777);
        for (int run = 0; run < kRuns && ok; ++run) {
            list->status = 0;
            std::fflush(stdout);
            const double t0 = now();
            make_program(playlist, work.c_str());
            const double t = now() - t0;
            if (list->status != 0) {
                std::fprintf(stderr, "make_program failed\n");
                ok = false;
                break;
            }
            f.build = std::min(f.build, t);
            f.listed = list->uploadList.size();

            const double s0 = now();
            if (std::system(tool.c_str()) != 0) {
                std::fprintf(stderr, "md5sum failed\n");
                ok = false;
                break;
            }
            f.md5sum = std::min(f.md5sum, now() - s0);
        }
        // The export, into a fresh folder each run; cp (and on the disk dd
        // with conv=fsync) of the distinct files it copies (media, program
        // and playlist files) as references.
        if (ok) {
            const std::string copied = dir + "/copied.txt";
            FILE* out = std::fopen(copied.c_str(), "w");
            std::set<std::string> distinct;
            f.exported = 0;
            for (const auto& entry : list->uploadList) {
                if (!distinct.insert(entry.second.first).second) continue;
                std::fprintf(out, "%s\n", entry.first.c_str());
                f.exported += entry.second.second;
            }
            std::fclose(out);
            const std::string into = dir + "/cp/";
            const std::string cp = "xargs -d '\\n' cp -t '" + into + "' < '" + copied + "'";
            // One dd a file, each synced as dd syncs, then their folder: the
            // disk's own time for these bytes, files and names. One shell
            // runs them all.
            const std::string script = dir + "/dd.sh";
            out = std::fopen(script.c_str(), "w");
            std::fprintf(out, "set -e\ncd '%s'\n", into.c_str());
            for (const auto& entry : list->uploadList) {
                if (distinct.erase(entry.second.first) == 0) continue;
                const std::string& from = entry.first;
                std::fprintf(out, "dd if='%s' of='%s' bs=1M conv=fsync status=none\n", from.c_str(),
                             from.substr(from.rfind('/') + 1).c_str());
            }
            std::fprintf(out, "sync -f .\n");
            std::fclose(out);
            const std::string dd = "sh '" + script + "'";
            double ddBest = 1e30;
            for (int run = 0; run < kRuns && ok; ++run) {
                const std::string target = dir + "/export/";
                ::mkdir(target.c_str(), 0777);
                long long freeSize = 0, totalSize = 0;
                std::fflush(stdout);
                const double t0 = now();
                const int exportStatus = send_program("127.0.0.1", 1, "u", "p", target.c_str(),
                                                      playlist, 1, &freeSize, &totalSize, 1, 0);
                f.exportTime = std::min(f.exportTime, now() - t0);
                remove_dir(target);
                if (exportStatus != 0) {
                    std::fprintf(stderr, "the export failed: %d\n", exportStatus);
                    ok = false;
                    break;
                }
                ::mkdir(into.c_str(), 0777);
                const double c0 = now();
                if (std::system(cp.c_str()) != 0) {
                    std::fprintf(stderr, "cp failed\n");
                    ok = false;
                    break;
                }
                f.copy = std::min(f.copy, now() - c0);
                remove_dir(into);
                if (!disk) continue;
                ::mkdir(into.c_str(), 0777);
                const double d0 = now();
                if (std::system(dd.c_str()) != 0) {
                    std::fprintf(stderr, "dd failed\n");
                    ok = false;
                    break;
                }
                ddBest = std::min(ddBest, now() - d0);
                remove_dir(into);
            }
            if (disk) f.dd = ddBest;
        }
        delete_playlist(playlist);
    } while (false);
    remove_dir(dir);
    return ok;
}

void report(const char* where, const Figures& f) {
    const double mib = 1024.0 * 1024.0;
    std::printf("-- %s\n", where);
    std::printf("make_program wall time (best of %d)     %8.3f s (%zu files listed)\n", kRuns,
                f.build, f.listed);
    std::printf("build hashing                          %8.1f MiB/s (%lld distinct bytes)\n",
                f.mediaBytes / f.build / mib, f.mediaBytes);
    std::printf("md5sum over the same files             %8.1f MiB/s (%.3f s)\n",
                f.mediaBytes / f.md5sum / mib, f.md5sum);
    std::printf("local export wall time (best of %d)    %8.3f s (%lld distinct bytes)\n", kRuns,
                f.exportTime, f.exported);
    std::printf("export rate                            %8.1f MiB/s\n", f.exported / f.exportTime / mib);
    std::printf("cp over the same files                 %8.1f MiB/s (%.3f s)\n",
                f.exported / f.copy / mib, f.copy);
    if (f.dd > 0)
        std::printf("dd conv=fsync over the same files      %8.1f MiB/s (%.3f s)\n",
                    f.exported / f.dd / mib, f.dd);
}

// The folder a variable names, when it is set and not empty.
// The folder a variable names, made absolute: the dd script runs from the
// copy's folder and names the exported files by their full paths.
const char* folder_of(const char* variable) {
    static std::map<std::string, std::string> held;
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return nullptr;
    char* resolved = ::realpath(value, nullptr);
    if (resolved == nullptr) return value;
    held[variable] = resolved;
    std::free(resolved);
    return held[variable].c_str();
}

}  // namespace

int main() {
    const char* memory = folder_of("BENCH_MEMORY_DIR");
    const char* disk = folder_of("BENCH_DISK_DIR");
    if (memory == nullptr && disk == nullptr) memory = folder_of("TMPDIR") ? folder_of("TMPDIR") : "/tmp";
    std::printf("playlist: %d programs x %d panels x %d units, %d pictures, 2 videos of %lld MiB\n",
                kPrograms, kPanels, kUnits, kPictures,
                static_cast<long long>(kVideoSize / (1024 * 1024)));
    Figures inMemory, onDisk;
    if (memory != nullptr) {
        if (!measure(memory, false, inMemory)) return 1;
        report((std::string("in ") + memory).c_str(), inMemory);
    }
    if (disk != nullptr) {
        if (!measure(disk, true, onDisk)) return 1;
        report((std::string("on the disk, in ") + disk).c_str(), onDisk);
    }
    if (memory != nullptr) std::printf("build ratio %.2f target 0.8\n", inMemory.md5sum / inMemory.build);
    if (disk != nullptr) std::printf("build disk ratio %.2f target 0.8\n", onDisk.md5sum / onDisk.build);
    if (memory != nullptr && disk != nullptr) {
        const double bound = std::max(1.3 * inMemory.exportTime, onDisk.dd);
        std::printf("export disk ratio %.2f target 1.0 (%.3f s on the disk; bound %.3f s: the larger "
                    "of 1.3 x %.3f s in memory and %.3f s of dd)\n",
                    onDisk.exportTime / bound, onDisk.exportTime, bound, inMemory.exportTime, onDisk.dd);
    }
    return 0;
}
