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
#include "screenlink.h"

#include "programs/play_list.h"

#include "bench_common.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
        std::printf("build ratio %.2f target 0.8\n", buildRate / sysRate);
    } while (false);

    remove_dir(dir);
    return status;
}
