// The program build (make_program) on a generated playlist of 50 programs x
// 10 panels x 5 units over 500 small pictures and 2 videos of 128 MiB,
// against md5sum over the same files in the same run.
//
// The first panel of the first program is a video panel with both videos
// (and three units played from their source, which are not hashed); every
// other panel is a picture panel whose units take the pictures in turn, so
// each picture is named by five units. Every file the build lists is hashed
// once, so the build's hashed bytes are its upload total. The files sit in
// the page cache for both sides; each figure is the best of three runs.
//
// Then the local export of that build (send_program in mode 1 with made 1)
// into a fresh folder each run, against cp of the same distinct files: it
// copies every file once and checks each later listing of it in place.
#include "screenlink.h"

#include "programs/play_list.h"

#include "bench_common.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace sl::bench;

namespace {

const int kRuns = 3;

}  // namespace

int main() {
    const std::string dir = make_temp_dir("screenlink-build-bench");
    if (dir.empty()) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string mediaDir = dir + "/media/";
    mkdir(mediaDir.c_str(), 0777);
    int status = 0;

    do {
        std::vector<std::string> pictures, videos;
        std::int64_t distinctBytes = 0;
        if (!make_media(mediaDir, pictures, videos, distinctBytes)) {
            status = 1;
            std::fprintf(stderr, "cannot write the media files\n");
            break;
        }
        // md5sum reads its file list from a file, so no command line limit applies.
        const std::string listing = dir + "/files.txt";
        {
            FILE* f = std::fopen(listing.c_str(), "w");
            for (const auto& v : videos) std::fprintf(f, "%s\n", v.c_str());
            for (const auto& p : pictures) std::fprintf(f, "%s\n", p.c_str());
            std::fclose(f);
        }
        const std::string tool = "xargs -d '\\n' md5sum < '" + listing + "' > /dev/null";

        void* playlist = compose(pictures, videos);
        play_list* list = static_cast<play_list*>(playlist);
        const std::string work = dir + "/work/";
        // The build's folders made beforehand: it then prints no line of its own.
        mkdir(work.c_str(), 0777);
        mkdir((work + "programs").c_str(), 0777);
        mkdir((work + "lists").c_str(), 0777);
        for (int p = 0; p < kPrograms; ++p) {
            mkdir((work + "programs/program_" + std::to_string(p)).c_str(), 0777);
        }
        double build = 1e30, sys = 1e30;
        long long hashed = 0;
        std::size_t files = 0;
        for (int run = 0; run < kRuns; ++run) {
            list->status = 0;
            std::fflush(stdout);
            const double t0 = now();
            make_program(playlist, work.c_str());
            const double t = now() - t0;
            if (list->status != 0) {
                std::fprintf(stderr, "make_program failed\n");
                status = 1;
                break;
            }
            build = std::min(build, t);
            hashed = list->totalBytes;
            files = list->uploadList.size();

            const double s0 = now();
            if (std::system(tool.c_str()) != 0) {
                std::fprintf(stderr, "md5sum failed\n");
                status = 1;
                break;
            }
            sys = std::min(sys, now() - s0);
        }
        // The export, into a fresh folder each run; cp of the distinct
        // files it copies (media, program and playlist files) as reference.
        double exportTime = 1e30, copyTime = 1e30;
        long long exported = 0;
        if (status == 0) {
            const std::string copied = dir + "/copied.txt";
            FILE* f = std::fopen(copied.c_str(), "w");
            std::set<std::string> distinct;
            for (const auto& entry : list->uploadList) {
                if (!distinct.insert(entry.second.first).second) continue;
                std::fprintf(f, "%s\n", entry.first.c_str());
                exported += entry.second.second;
            }
            std::fclose(f);
            for (int run = 0; run < kRuns && status == 0; ++run) {
                const std::string target = dir + "/export/";
                mkdir(target.c_str(), 0777);
                long long freeSize = 0, totalSize = 0;
                std::fflush(stdout);
                const double t0 = now();
                const int exportStatus = send_program("127.0.0.1", 1, "u", "p", target.c_str(),
                                                      playlist, 1, &freeSize, &totalSize, 1, 0);
                exportTime = std::min(exportTime, now() - t0);
                remove_dir(target);
                if (exportStatus != 0) {
                    std::fprintf(stderr, "the export failed: %d\n", exportStatus);
                    status = 1;
                    break;
                }
                const std::string into = dir + "/cp/";
                mkdir(into.c_str(), 0777);
                const std::string cp = "xargs -d '\\n' cp -t '" + into + "' < '" + copied + "'";
                const double c0 = now();
                if (std::system(cp.c_str()) != 0) {
                    std::fprintf(stderr, "cp failed\n");
                    status = 1;
                    break;
                }
                copyTime = std::min(copyTime, now() - c0);
                remove_dir(into);
            }
        }
        delete_playlist(playlist);
        if (status) break;

        const double mib = 1024.0 * 1024.0;
        const double buildRate = hashed / build;
        const double sysRate = distinctBytes / sys;
        std::printf("playlist: %d programs x %d panels x %d units, %d pictures, 2 videos of %lld MiB\n",
                    kPrograms, kPanels, kUnits, kPictures,
                    static_cast<long long>(kVideoSize / (1024 * 1024)));
        std::printf("make_program wall time (best of %d)     %8.3f s\n", kRuns, build);
        std::printf("bytes hashed by the build              %lld (%zu files listed)\n", hashed,
                    files);
        std::printf("build hashing                          %8.1f MiB/s\n", buildRate / mib);
        std::printf("md5sum over the same files             %8.1f MiB/s (%lld bytes, %.3f s)\n",
                    sysRate / mib, static_cast<long long>(distinctBytes), sys);
        std::printf("local export wall time (best of %d)    %8.3f s (%lld distinct bytes)\n",
                    kRuns, exportTime, exported);
        std::printf("export rate                            %8.1f MiB/s\n",
                    exported / exportTime / mib);
        std::printf("cp over the same files                 %8.1f MiB/s (%.3f s)\n",
                    exported / copyTime / mib, copyTime);
        std::printf("build ratio %.2f target 0.8\n", buildRate / sysRate);
    } while (false);

    remove_dir(dir);
    return status;
}
