// send_program of the build benchmark's playlist (50 programs x 10 panels x
// 5 units over 500 small pictures and 2 videos of 128 MiB) to the standalone
// controller emulator on loopback: the build's time, the transfer's time and
// the requests per file, against the sum, in the same run, of md5sum over the
// media and a curl upload of the same bytes (one request per file, one
// stream, through the same upload endpoint).
#include "screenlink.h"

#include "programs/play_list.h"
#include "protocol/QZPostFunc.h"

#include "bench_common.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace sl::bench;

namespace {

// Lines of the library's log that start a request: JSON posts and chunks.
long long count_requests(const std::string& logPath) {
    std::ifstream in(logPath);
    std::string line;
    long long n = 0;
    while (std::getline(in, line)) {
        if (line.find("/post:{") != std::string::npos) ++n;
        if (line.find("X-Content-Range:bytes") != std::string::npos) ++n;
    }
    return n;
}

}  // namespace

int main() {
    const std::string dir = make_temp_dir("screenlink-send-bench");
    if (dir.empty()) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string mediaDir = dir + "/media/";
    const std::string store = dir + "/store";
    mkdir(mediaDir.c_str(), 0777);
    mkdir(store.c_str(), 0700);
    int status = 0;
    Emulator emulator;

    do {
        std::vector<std::string> pictures, videos;
        std::int64_t mediaBytes = 0;
        if (!make_media(mediaDir, pictures, videos, mediaBytes)) {
            status = 1;
            std::fprintf(stderr, "cannot write the media files\n");
            break;
        }

        if (!emulator.start(store)) {
            status = 1;
            break;
        }
        const std::string& port = emulator.port;
        const std::string& base = emulator.base;

        // --- md5sum over the media ----------------------------------------
        const std::string listing = dir + "/files.txt";
        {
            std::ofstream f(listing);
            for (const auto& v : videos) f << v << "\n";
            for (const auto& p : pictures) f << p << "\n";
        }
        const double m0 = now();
        if (std::system(("xargs -d '\\n' md5sum < '" + listing + "' > /dev/null").c_str()) != 0) {
            std::fprintf(stderr, "md5sum failed\n");
            status = 1;
            break;
        }
        const double md5Seconds = now() - m0;

        // --- curl: every media file as one upload request -----------------
        // Uploads need the controller's switch on: a session of our own.
        QZPostFunc session;
        int r = 0;
        {
            Redirect quiet("/dev/null");
            session.InitHttp(base);
            r = session.UserLogin(FieldMap{{"username", "mirel"}, {"password", "mirel"}});
            if (r == 0) r = session.EnableUploadDownload(1, 0);
        }
        if (r != 0) {
            std::fprintf(stderr, "cannot switch uploads on: %d\n", r);
            status = 1;
            break;
        }
        const std::string config = dir + "/curl.cfg";
        {
            std::ofstream f(config);
            std::vector<std::string> all(videos);
            all.insert(all.end(), pictures.begin(), pictures.end());
            for (std::size_t i = 0; i < all.size(); ++i) {
                struct stat st {};
                stat(all[i].c_str(), &st);
                const long long size = static_cast<long long>(st.st_size);
                if (i != 0) f << "next\n";
                f << "silent\noutput = \"/dev/null\"\n";
                f << "data-binary = \"@" << all[i] << "\"\n";
                f << "header = \"Content-Disposition:attachment;filename=\\\"curl" << i << "\\\"\"\n";
                f << "header = \"X-Content-Range:bytes 0-" << size - 1 << "/" << size << "\"\n";
                f << "header = \"X-Session-ID:curl" << i << "\"\n";
                f << "url = \"" << base << "upload\"\n";
            }
        }
        const double c0 = now();
        if (!wait_ok(spawn({"curl", "-K", config}, -1))) {
            std::fprintf(stderr, "curl failed\n");
            status = 1;
            break;
        }
        const double curlSeconds = now() - c0;

        // --- the library: build, then send -----------------------------------
        void* playlist = compose(pictures, videos);
        play_list* list = static_cast<play_list*>(playlist);
        const std::string work = dir + "/work/";
        const std::string logPath = dir + "/library.log";
        double buildSeconds = 0, sendSeconds = 0;
        long long freeSize = 0, totalSize = 0;
        int sent = -1;
        {
            Redirect quiet(logPath);
            const double b0 = now();
            make_program(playlist, work.c_str());
            buildSeconds = now() - b0;
        }
        {
            Redirect quiet(logPath);
            const double s0 = now();
            sent = send_program("127.0.0.2", static_cast<unsigned short>(std::atoi(port.c_str())),
                                "mirel", "mirel", work.c_str(), playlist, 0, &freeSize,
                                &totalSize, 1, 1);
            sendSeconds = now() - s0;
        }
        const std::size_t files = list->uploadList.size();
        const long long bytes = list->totalBytes;
        delete_playlist(playlist);
        if (sent != 0) {
            std::fprintf(stderr, "send_program failed: %d\n", sent);
            status = 1;
            break;
        }
        const long long requests = count_requests(logPath);

        const double whole = buildSeconds + sendSeconds;
        const double reference = md5Seconds + curlSeconds;
        std::printf("playlist: %d programs x %d panels x %d units, %d pictures, 2 videos of %lld MiB\n",
                    kPrograms, kPanels, kUnits, kPictures,
                    static_cast<long long>(kVideoSize / (1024 * 1024)));
        std::printf("build (make_program)                  %8.3f s\n", buildSeconds);
        std::printf("transfer (send_program, made 1)       %8.3f s (%zu files, %lld bytes)\n",
                    sendSeconds, files, bytes);
        std::printf("requests per file                     %8.2f (%lld requests)\n",
                    files ? static_cast<double>(requests) / files : 0.0, requests);
        std::printf("md5sum over the media                 %8.3f s (%lld bytes)\n", md5Seconds,
                    static_cast<long long>(mediaBytes));
        std::printf("curl upload of the same bytes         %8.3f s\n", curlSeconds);
        std::printf("send ratio %.2f target 1.25\n", whole / reference);
    } while (false);

    emulator.stop();
    remove_dir(dir);
    return status;
}
