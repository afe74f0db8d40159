// Throughput of the library's file MD5 and SHA-1 against the system's md5sum
// and sha1sum, measured in the same run on the same 256 MiB file.
//
// MD5: FileGenerateMD5 on the file (reading included), against `md5sum file`.
// SHA-1: the library has only the one-buffer form, so the file is mapped into
// memory (pages populated before the clock starts) and only the hashing is
// timed, against `sha1sum file` (reading included).
// The file is written once and then sits in the page cache for every tool.
// Each figure is the best of five runs, library and tool taking turns.
#include "protocol/md5.h"
#include "protocol/sha1_md5.h"

#include "bench_common.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using sl::bench::now;

namespace {

const std::int64_t kSize = 256LL * 1024 * 1024;
const int kRuns = 5;

bool write_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<std::uint32_t> chunk(1 << 18);  // 1 MiB
    std::uint32_t x = 2463534242u;
    for (std::int64_t done = 0; done < kSize;
         done += static_cast<std::int64_t>(chunk.size() * 4)) {
        for (auto& w : chunk) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            w = x;
        }
        if (std::fwrite(chunk.data(), 4, chunk.size(), f) != chunk.size()) {
            std::fclose(f);
            return false;
        }
    }
    return std::fclose(f) == 0;
}

// Runs a digest tool on the file; returns the seconds taken and its digest.
double run_tool(const std::string& tool, const std::string& path, std::string& digest) {
    const std::string cmd = tool + " '" + path + "'";
    const double t0 = now();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char line[256] = {0};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    const int rc = pclose(p);
    const double t = now() - t0;
    if (!got || rc != 0) return -1;
    digest = std::string(line, std::strcspn(line, " "));
    return t;
}

double mib_per_s(double seconds) { return kSize / (1024.0 * 1024.0) / seconds; }

}  // namespace

int main() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/screenlink-bench-XXXXXX";
    std::vector<char> dirbuf(tmpl.begin(), tmpl.end());
    dirbuf.push_back('\0');
    if (!mkdtemp(dirbuf.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dirbuf.data();
    const std::string path = dir + "/data.bin";
    int status = 0;

    do {
        if (!write_file(path)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            status = 1;
            break;
        }

        // MD5: library (file read included) vs md5sum.
        double lib_md5 = 1e30, sys_md5 = 1e30;
        std::string lib_md5_digest, sys_md5_digest;
        for (int i = 0; i < kRuns; ++i) {
            const double t0 = now();
            lib_md5_digest = FileGenerateMD5(path);
            lib_md5 = std::min(lib_md5, now() - t0);
            const double t = run_tool("md5sum", path, sys_md5_digest);
            if (t < 0) {
                std::fprintf(stderr, "md5sum failed\n");
                status = 1;
                break;
            }
            sys_md5 = std::min(sys_md5, t);
        }
        if (status) break;

        // SHA-1: library over the mapped file (hashing only) vs sha1sum.
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            std::perror("open");
            status = 1;
            break;
        }
        void* map = mmap(nullptr, static_cast<std::size_t>(kSize), PROT_READ,
                         MAP_PRIVATE | MAP_POPULATE, fd, 0);
        close(fd);
        if (map == MAP_FAILED) {
            std::perror("mmap");
            status = 1;
            break;
        }
        double lib_sha1 = 1e30, sys_sha1 = 1e30;
        unsigned char out[20];
        std::string sys_sha1_digest;
        for (int i = 0; i < kRuns; ++i) {
            const double t0 = now();
            sha1(static_cast<const unsigned char*>(map), static_cast<std::size_t>(kSize), out);
            lib_sha1 = std::min(lib_sha1, now() - t0);
            const double t = run_tool("sha1sum", path, sys_sha1_digest);
            if (t < 0) {
                std::fprintf(stderr, "sha1sum failed\n");
                status = 1;
                break;
            }
            sys_sha1 = std::min(sys_sha1, t);
        }
        munmap(map, static_cast<std::size_t>(kSize));
        if (status) break;
        const std::string lib_sha1_digest = MD5::bytesToHexString(out, 20);

        const bool md5_same = lib_md5_digest == sys_md5_digest;
        const bool sha1_same = lib_sha1_digest == sys_sha1_digest;
        const double md5_ratio = mib_per_s(lib_md5) / mib_per_s(sys_md5);
        const double sha1_ratio = mib_per_s(lib_sha1) / mib_per_s(sys_sha1);

        std::printf("file: 256 MiB in %s (page cache warm), best of %d runs\n", dir.c_str(), kRuns);
        std::printf("FileGenerateMD5 (reads the file)        %8.1f MiB/s  %s\n", mib_per_s(lib_md5),
                    lib_md5_digest.c_str());
        std::printf("md5sum (reads the file)                 %8.1f MiB/s  %s%s\n",
                    mib_per_s(sys_md5), sys_md5_digest.c_str(), md5_same ? "" : "  MISMATCH");
        std::printf("sha1 (hashing only, file mmapped)       %8.1f MiB/s  %s\n", mib_per_s(lib_sha1),
                    lib_sha1_digest.c_str());
        std::printf("sha1sum (reads the file)                %8.1f MiB/s  %s%s\n",
                    mib_per_s(sys_sha1), sys_sha1_digest.c_str(), sha1_same ? "" : "  MISMATCH");
        if (!md5_same || !sha1_same) status = 1;
        std::printf("md5 ratio %.2f target 0.8\n", md5_ratio);
        std::printf("sha1 ratio %.2f target 0.8\n", sha1_ratio);
    } while (false);

    unlink(path.c_str());
    rmdir(dir.c_str());
    return status;
}
