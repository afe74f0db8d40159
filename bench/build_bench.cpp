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

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kPrograms = 50;
const int kPanels = 10;
const int kUnits = 5;
const int kPictures = 500;
const std::int64_t kVideoSize = 128LL * 1024 * 1024;
const int kRuns = 3;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool write_file(const std::string& path, std::int64_t size, std::uint32_t seed) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<std::uint32_t> chunk(1 << 18);  // 1 MiB
    std::uint32_t x = seed | 1u;
    for (std::int64_t done = 0; done < size;) {
        for (auto& w : chunk) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            w = x;
        }
        const std::int64_t want = size - done < static_cast<std::int64_t>(chunk.size() * 4)
                                      ? size - done
                                      : static_cast<std::int64_t>(chunk.size() * 4);
        if (std::fwrite(chunk.data(), 1, static_cast<std::size_t>(want), f) !=
            static_cast<std::size_t>(want)) {
            std::fclose(f);
            return false;
        }
        done += want;
    }
    return std::fclose(f) == 0;
}

void* compose(const std::vector<std::string>& pictures, const std::vector<std::string>& videos) {
    void* playlist = create_playlist(1920, 1080, 3);
    int next = 0;
    for (int p = 0; p < kPrograms; ++p) {
        void* program = create_program(("program" + std::to_string(p)).c_str(), "#000000");
        for (int a = 0; a < kPanels; ++a) {
            if (p == 0 && a == 0) {
                void* panel = create_video();
                add_video_unit(panel, 50, 0, 0, 0, videos[0].c_str(), "");
                add_video_unit(panel, 50, 0, 0, 0, videos[1].c_str(), "");
                for (int u = 2; u < kUnits; ++u) add_video_unit(panel, 50, 0, 10, 0, "cam", "");
                add_video(program, panel, 0, 0, 1920, 540, 0, 0, 0, "", "");
                delete_video(panel);
                continue;
            }
            void* panel = create_pic();
            for (int u = 0; u < kUnits; ++u) {
                add_pic_unit(panel, 5, 1, 1, pictures[next++ % kPictures].c_str());
            }
            add_pic(program, panel, a * 10, a * 10, 320, 240, 0);
            delete_pic(panel);
        }
        add_program_in_playlist(playlist, program, 0, 30, "", "", "", "", 127);
    }
    return playlist;
}

}  // namespace

int main() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/screenlink-build-bench-XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string mediaDir = dir + "/media/";
    mkdir(mediaDir.c_str(), 0777);
    int status = 0;

    do {
        std::vector<std::string> pictures, videos, all;
        std::int64_t distinctBytes = 0;
        for (int i = 0; i < kPictures; ++i) {
            const std::int64_t size = 2048 + (i * 37) % 6144;  // 2 to 8 KiB
            pictures.push_back(mediaDir + "pic" + std::to_string(i) + ".png");
            if (!write_file(pictures.back(), size, 7u * i + 3u)) status = 1;
            distinctBytes += size;
        }
        for (int i = 0; i < 2; ++i) {
            videos.push_back(mediaDir + "video" + std::to_string(i) + ".mp4");
            if (!write_file(videos.back(), kVideoSize, 1000u + i)) status = 1;
            distinctBytes += kVideoSize;
        }
        if (status) {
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

    const std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
    return status;
}
