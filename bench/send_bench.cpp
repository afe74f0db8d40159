// send_program of the build benchmark's playlist (50 programs x 10 panels x
// 5 units over 500 small pictures and 2 videos of 128 MiB) to the standalone
// controller emulator on loopback: the build's time, the transfer's time and
// the requests per file, against the sum, in the same run, of md5sum over the
// media and a curl upload of the same bytes (one request per file, one
// stream, through the same upload endpoint).
#include "screenlink.h"

#include "programs/play_list.h"
#include "protocol/QZPostFunc.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const int kPrograms = 50;
const int kPanels = 10;
const int kUnits = 5;
const int kPictures = 500;
const std::int64_t kVideoSize = 128LL * 1024 * 1024;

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

pid_t spawn(const std::vector<std::string>& args, int stdoutFd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    pid_t pid = -1;
    const int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return r == 0 ? pid : -1;
}

bool wait_ok(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Standard output (the library's request log) goes to `path` until restored.
struct Redirect {
    explicit Redirect(const std::string& path) {
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~Redirect() {
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    int saved;
};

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
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/screenlink-send-bench-XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string mediaDir = dir + "/media/";
    const std::string store = dir + "/store";
    mkdir(mediaDir.c_str(), 0777);
    mkdir(store.c_str(), 0700);
    int status = 0;
    pid_t emulator = -1;
    int emulatorOut = -1;

    do {
        std::vector<std::string> pictures, videos;
        for (int i = 0; i < kPictures; ++i) {
            pictures.push_back(mediaDir + "pic" + std::to_string(i) + ".png");
            if (!write_file(pictures.back(), 2048 + (i * 37) % 6144, 7u * i + 3u)) status = 1;
        }
        for (int i = 0; i < 2; ++i) {
            videos.push_back(mediaDir + "video" + std::to_string(i) + ".mp4");
            if (!write_file(videos.back(), kVideoSize, 1000u + i)) status = 1;
        }
        if (status) {
            std::fprintf(stderr, "cannot write the media files\n");
            break;
        }

        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            status = 1;
            break;
        }
        emulator = spawn({SL_EMULATOR_PATH, "--address", "127.0.0.2", "--port", "0", "--storage",
                          store},
                         pipeFds[1]);
        close(pipeFds[1]);
        std::string line;
        char c;
        while (read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
        emulatorOut = pipeFds[0];
        const std::string prefix = "listening 127.0.0.2:";
        if (emulator < 0 || line.compare(0, prefix.size(), prefix) != 0) {
            std::fprintf(stderr, "emulator did not start: %s\n", line.c_str());
            status = 1;
            break;
        }
        const std::string port = line.substr(prefix.size());
        const std::string base = "http://127.0.0.2:" + port + "/";

        // --- md5sum over the media ----------------------------------------
        const std::string listing = dir + "/files.txt";
        std::int64_t mediaBytes = 0;
        {
            std::ofstream f(listing);
            for (const auto& v : videos) f << v << "\n";
            for (const auto& p : pictures) f << p << "\n";
        }
        for (int i = 0; i < kPictures; ++i) mediaBytes += 2048 + (i * 37) % 6144;
        mediaBytes += 2 * kVideoSize;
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

    if (emulator > 0) {
        kill(emulator, SIGTERM);
        waitpid(emulator, nullptr, 0);
    }
    if (emulatorOut >= 0) close(emulatorOut);
    const std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
    return status;
}
