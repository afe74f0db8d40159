// A stand-in for libFuzzer's driver where the build has no libFuzzer (gcc,
// the armhf cross build): it runs the target once over every file named on
// the command line, or every file of a named folder, so the targets are
// compiled and their corpora replayed by the ordinary test run.

// On 32-bit ARM, stat() and readdir() fail with EOVERFLOW for a file whose
// inode number does not fit in 32 bits (common on a 64-bit host's disk that
// qemu-arm shows): the 64-bit forms read every folder.
#define _FILE_OFFSET_BITS 64
#include "fuzz_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

bool run_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    // An empty file still gets a valid pointer, as the fuzzer gives one.
    static const char none = 0;
    const char* data = bytes.empty() ? &none : bytes.data();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data), bytes.size());
    return true;
}

// The regular files of a folder, sorted so that runs are alike.
std::vector<std::string> files_of(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string path = dir + "/" + e->d_name;
            struct stat st {};
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!arg.empty() && arg[0] == '-') continue;  // libFuzzer options: not ours
        struct stat st {};
        if (stat(arg.c_str(), &st) != 0) {
            std::fprintf(stderr, "no such input: %s\n", arg.c_str());
            ok = false;
            continue;
        }
        const std::vector<std::string> files = S_ISDIR(st.st_mode) ? files_of(arg)
                                                                    : std::vector<std::string>{arg};
        for (const std::string& f : files) {
            ok = run_file(f) && ok;
            ++runs;
        }
    }
    std::fprintf(stderr, "replayed %d inputs\n", runs);
    // An empty or unreadable corpus replays nothing: that is a failure too.
    return ok && runs > 0 ? 0 : 1;
}
