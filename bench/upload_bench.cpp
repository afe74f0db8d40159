// A 256 MiB upload on loopback to the standalone controller emulator (its
// own process, so the memory figure is the library's): through the library
// (UploadFile: four range workers of 8 MiB chunks), and in the same run the
// same bytes as the same 8 MiB chunk requests, four streams at once, with
// the curl command-line tool. Prints both throughputs, their ratio and the
// library's peak resident memory above its size before the upload.
#include "protocol/QZPostFunc.h"

#include "bench_common.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace sl::bench;

namespace {

const std::int64_t kSize = 256LL * 1024 * 1024;
const std::int64_t kChunk = 8LL * 1024 * 1024;
const double kMiB = 1024.0 * 1024.0;

// Resident memory figures of this process from /proc, in bytes.
long long proc_status(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::atoll(line.c_str() + n + 1) * 1024LL;
    return -1;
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
    Emulator emulator;

    do {
        if (!write_file(file, kSize, 0x9e3779b9u)) {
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
        if (!emulator.start(store)) {
            status = 1;
            break;
        }
        const std::string& base = emulator.base;

        // --- the library -------------------------------------------------
        QZPostFunc session;
        session.InitHttp(base);
        FieldMap login{{"username", "mirel"}, {"password", "mirel"}};
        CHttpClient progress;
        double libSeconds = 0;
        long long before = 0, peak = 0;
        FieldMapList found;
        int r = 0, f = 0;
        {
            // The transport logs every request and chunk: keep it out of the figures.
            Redirect quiet("/dev/null");
            r = session.UserLogin(login);
            if (r == 0) r = session.EnableUploadDownload(1, 0);
            if (r == 0) {
                before = proc_status("VmRSS:");
                // Reset the peak to the current size, so that it tells the upload's.
                std::ofstream("/proc/self/clear_refs") << "5";
                const double t0 = now();
                r = session.UploadFile(file, "bench/upload.bin", "benchupload", nullptr, &progress);
                libSeconds = now() - t0;
                peak = proc_status("VmHWM:");
            }
            f = session.FindFile(FieldMapList{FieldMap{{"filename", "bench/upload.bin"}}}, found);
        }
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

    emulator.stop();
    remove_dir(dir);
    return status;
}
