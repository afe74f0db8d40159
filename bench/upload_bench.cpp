// A 256 MiB upload on loopback to the standalone controller emulator (its
// own process, so the memory figure is the library's): through the library
// (UploadFile: four range workers of 8 MiB chunks), and in the same run the
// same bytes as the same 8 MiB chunk requests, four streams at once, with
// the curl command-line tool. Prints both throughputs, their ratio and the
// library's peak resident memory above its size before the upload.
#include "protocol/QZPostFunc.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

const std::int64_t kSize = 256LL * 1024 * 1024;
const std::int64_t kChunk = 8LL * 1024 * 1024;
const double kMiB = 1024.0 * 1024.0;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool write_file(const std::string& path, std::int64_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<std::uint32_t> block(1 << 18);  // 1 MiB
    std::uint32_t x = 0x9e3779b9u;
    for (std::int64_t done = 0; done < size;) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            w = x;
        }
        std::int64_t want = std::min<std::int64_t>(size - done, static_cast<std::int64_t>(block.size() * 4));
        if (std::fwrite(block.data(), 1, static_cast<std::size_t>(want), f) != static_cast<std::size_t>(want)) {
            std::fclose(f);
            return false;
        }
        done += want;
    }
    return std::fclose(f) == 0;
}

// Resident memory figures of this process from /proc, in bytes.
long long proc_status(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::atoll(line.c_str() + n + 1) * 1024LL;
    return -1;
}

pid_t spawn(const std::vector<std::string>& args, int stdoutFd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    pid_t pid = -1;
    int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return r == 0 ? pid : -1;
}

bool wait_ok(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/sl-upload-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string store = dir + "/store";
    const std::string chunks = dir + "/chunks";
    mkdir(store.c_str(), 0700);
    mkdir(chunks.c_str(), 0700);
    const std::string file = dir + "/upload.bin";
    int status = 0;
    pid_t emulator = -1;
    int emulatorOut = -1;

    do {
        if (!write_file(file, kSize)) {
            std::fprintf(stderr, "cannot write %s\n", file.c_str());
            status = 1;
            break;
        }
        // The same chunks for curl, as files (it posts a file's bytes).
        {
            std::ifstream in(file, std::ios::binary);
            std::vector<char> buf(static_cast<std::size_t>(kChunk));
            for (std::int64_t at = 0; at < kSize; at += kChunk) {
                in.read(buf.data(), static_cast<std::streamsize>(kChunk));
                std::ofstream out(chunks + "/" + std::to_string(at), std::ios::binary);
                out.write(buf.data(), in.gcount());
            }
        }

        // The emulator, on its own loopback address and a free port.
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            status = 1;
            break;
        }
        emulator = spawn({SL_EMULATOR_PATH, "--address", "127.0.0.2", "--port", "0", "--storage", store}, pipeFds[1]);
        close(pipeFds[1]);
        std::string line;
        char c;
        while (read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
        emulatorOut = pipeFds[0];  // kept open: it prints once more when it stops
        const std::string prefix = "listening 127.0.0.2:";
        if (emulator < 0 || line.compare(0, prefix.size(), prefix) != 0) {
            std::fprintf(stderr, "emulator did not start: %s\n", line.c_str());
            status = 1;
            break;
        }
        const std::string port = line.substr(prefix.size());
        const std::string base = "http://127.0.0.2:" + port + "/";

        // --- the library -------------------------------------------------
        QZPostFunc session;
        session.InitHttp(base);
        FieldMap login{{"username", "mirel"}, {"password", "mirel"}};
        std::fflush(stdout);
        // The transport logs every request and chunk: keep it out of the figures.
        int savedOut = dup(STDOUT_FILENO);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        int r = session.UserLogin(login);
        if (r == 0) r = session.EnableUploadDownload(1, 0);
        CHttpClient progress;
        double libSeconds = 0;
        long long before = 0, peak = 0;
        if (r == 0) {
            before = proc_status("VmRSS:");
            // Reset the peak to the current size, so that it tells the upload's.
            std::ofstream("/proc/self/clear_refs") << "5";
            const double t0 = now();
            r = session.UploadFile(file, "bench/upload.bin", "benchupload", nullptr, &progress);
            libSeconds = now() - t0;
            peak = proc_status("VmHWM:");
        }
        FieldMapList found;
        int f = session.FindFile(FieldMapList{FieldMap{{"filename", "bench/upload.bin"}}}, found);
        std::fflush(stdout);
        dup2(savedOut, STDOUT_FILENO);
        close(savedOut);
        close(devnull);
        if (r != 0 || f != 0 || found.empty() || found[0]["size"] != std::to_string(kSize)) {
            std::fprintf(stderr, "library upload failed: %d\n", r);
            status = 1;
            break;
        }

        // --- curl: the same chunk requests, four streams --------------------
        const std::int64_t range = kSize / 4;
        std::vector<pid_t> curls;
        const double c0 = now();
        for (int w = 0; w < 4; ++w) {
            std::vector<std::string> args{"curl", "-s", "-o", "/dev/null"};
            for (std::int64_t at = w * range; at < (w + 1) * range; at += kChunk) {
                if (at != w * range) args.push_back("--next");
                args.insert(args.end(),
                            {"-s", "-o", "/dev/null", "--data-binary", "@" + chunks + "/" + std::to_string(at),
                             "-H", "Content-Disposition:attachment;filename=\"curlupload\"", "-H",
                             "X-Content-Range:bytes " + std::to_string(at) + "-" + std::to_string(at + kChunk - 1) +
                                 "/" + std::to_string(kSize),
                             "-H", "X-Session-ID:curlupload", base + "upload"});
            }
            curls.push_back(spawn(args, -1));
        }
        bool curlOk = true;
        for (pid_t p : curls) curlOk = wait_ok(p) && curlOk;
        const double curlSeconds = now() - c0;
        if (!curlOk) {
            std::fprintf(stderr, "curl failed\n");
            status = 1;
            break;
        }

        const double libRate = kSize / libSeconds;
        const double curlRate = kSize / curlSeconds;
        const double grown = (peak - before) / kMiB;
        std::printf("file: %lld MiB, chunks of %lld MiB, four streams, loopback\n",
                    static_cast<long long>(kSize / (1024 * 1024)), static_cast<long long>(kChunk / (1024 * 1024)));
        std::printf("library (UploadFile, four range workers) %8.1f MiB/s (%.3f s)\n", libRate / kMiB, libSeconds);
        std::printf("curl, same chunk requests                %8.1f MiB/s (%.3f s)\n", curlRate / kMiB, curlSeconds);
        std::printf("library peak resident memory             %8.1f MiB above %.1f MiB before the upload (target 64)\n",
                    grown, before / kMiB);
        std::printf("upload ratio %.2f target 0.8\n", libRate / curlRate);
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
