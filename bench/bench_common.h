// What the benchmarks share: the clock, generated media files, the playlist
// that the build and send benchmarks compose over them, and the standalone
// controller emulator run as a child process on loopback.
#pragma once

#include "screenlink.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sl {
namespace bench {

// The generated playlist: 50 programs x 10 panels x 5 units over 500 small
// pictures and 2 videos of 128 MiB.
const int kPrograms = 50;
const int kPanels = 10;
const int kUnits = 5;
const int kPictures = 500;
const std::int64_t kVideoSize = 128LL * 1024 * 1024;

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when absent.
inline long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
    return -1;
}

// CPU seconds (user + system) of this process (RUSAGE_SELF) or of its
// children waited for so far (RUSAGE_CHILDREN).
inline double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

// `size` bytes of xorshift noise from `seed`, written in blocks of 1 MiB.
inline bool write_file(const std::string& path, std::int64_t size, std::uint32_t seed) {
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

// A fresh folder under $TMPDIR (or /tmp) named `name`-XXXXXX; empty on a
// failure.
inline std::string make_temp_dir(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (!mkdtemp(&tmpl[0])) return std::string();
    return tmpl;
}

inline void remove_dir(const std::string& dir) {
    const std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
}

inline std::int64_t picture_size(int i) { return 2048 + (i * 37) % 6144; }  // 2 to 8 KiB

// The playlist's media in mediaDir: kPictures pictures and two videos.
// `bytes` gets their total size. False when a file cannot be written.
inline bool make_media(const std::string& mediaDir, std::vector<std::string>& pictures,
                       std::vector<std::string>& videos, std::int64_t& bytes) {
    bool ok = true;
    bytes = 0;
    for (int i = 0; i < kPictures; ++i) {
        pictures.push_back(mediaDir + "pic" + std::to_string(i) + ".png");
        if (!write_file(pictures.back(), picture_size(i), 7u * i + 3u)) ok = false;
        bytes += picture_size(i);
    }
    for (int i = 0; i < 2; ++i) {
        videos.push_back(mediaDir + "video" + std::to_string(i) + ".mp4");
        if (!write_file(videos.back(), kVideoSize, 1000u + i)) ok = false;
        bytes += kVideoSize;
    }
    return ok;
}

// The first panel of the first program is a video panel with both videos
// (and three units played from their source); every other panel is a
// picture panel whose units take the pictures in turn.
inline void* compose(const std::vector<std::string>& pictures,
                     const std::vector<std::string>& videos) {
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

// Starts args[0] (searched in PATH), its standard output on stdoutFd when
// that is not -1; the child's id, or -1.
inline pid_t spawn(const std::vector<std::string>& args, int stdoutFd) {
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

inline bool wait_ok(pid_t pid) {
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
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;
    int saved;
};

#ifdef SL_EMULATOR_PATH
// The standalone controller emulator, on its own loopback address and a
// free port, storing under `store`.
struct Emulator {
    pid_t pid = -1;
    int out = -1;  // kept open: it prints once more when it stops
    std::string port;
    std::string base;  // "http://127.0.0.2:<port>/"

    // False, with a message on standard error, when it did not come up.
    bool start(const std::string& store) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return false;
        pid = spawn({SL_EMULATOR_PATH, "--address", "127.0.0.2", "--port", "0", "--storage", store},
                    pipeFds[1]);
        close(pipeFds[1]);
        std::string line;
        char c;
        while (read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
        out = pipeFds[0];
        const std::string prefix = "listening 127.0.0.2:";
        if (pid < 0 || line.compare(0, prefix.size(), prefix) != 0) {
            std::fprintf(stderr, "emulator did not start: %s\n", line.c_str());
            return false;
        }
        port = line.substr(prefix.size());
        base = "http://127.0.0.2:" + port + "/";
        return true;
    }

    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (out >= 0) {
            close(out);
            out = -1;
        }
    }
};
#endif

}  // namespace bench
}  // namespace sl
