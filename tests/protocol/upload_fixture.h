// Shared pieces of the upload, file transfer and download tests: the
// emulator with uploads switched on, a logged-in session, local files made
// in a temporary folder, and a helper that reads the chunk requests.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "protocol/HttpClient.h"
#include "protocol/QZPostFunc.h"
#include "protocol/Tunables.h"
#include "protocol/md5.h"
#include "protocol/session_fixture.h"

namespace sltest {

// Deterministic, position-dependent bytes: a misplaced or repeated block
// changes the content's MD5.
inline std::string pattern(int64_t offset, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        uint64_t x = static_cast<uint64_t>(offset) + i;
        s[i] = static_cast<char>((x * 2654435761u) >> 13);
    }
    return s;
}

// The chunk ranges ("first-last/total") of the logged upload requests, in
// arrival order.
inline std::vector<std::string> chunk_ranges(const std::vector<emu::LoggedRequest>& log) {
    std::vector<std::string> out;
    for (const auto& r : log)
        if (r.path == "/upload") {
            std::string h = r.header("X-Content-Range");
            out.push_back(h.compare(0, 6, "bytes ") == 0 ? h.substr(6) : h);
        }
    return out;
}

inline int64_t chunk_bytes(const std::vector<emu::LoggedRequest>& log) {
    int64_t total = 0;
    for (const auto& r : log)
        if (r.path == "/upload") total += r.body_size;
    return total;
}

class UploadTest : public EmulatorTest {
protected:
    void SetUp() override {
        saved_ = sl::tunables();
        savedRelay_ = g_sServiceIp;
        EmulatorTest::SetUp();
        controller->set_uploads_enabled(true);
        dir_ = boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("sl-upload-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        EmulatorTest::TearDown();
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir_, ec);
        g_sServiceIp = savedRelay_;
        sl::tunables() = saved_;
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // A local file of `size` pattern bytes, written block by block.
    std::string make_file(const std::string& name, int64_t size) {
        std::string p = path(name);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        const int64_t block = 1 << 20;
        for (int64_t at = 0; at < size; at += block) {
            std::string b = pattern(at, static_cast<std::size_t>(std::min(block, size - at)));
            out.write(b.data(), static_cast<std::streamsize>(b.size()));
        }
        return p;
    }

    std::string write_file(const std::string& name, const std::string& content) {
        std::string p = path(name);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        return p;
    }

    static std::string read_file(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string upload_url() const { return base() + "upload"; }

    // Files in the temporary folder, for checks that nothing was left over.
    std::vector<std::string> folder_files() const {
        std::vector<std::string> out;
        for (auto& e : boost::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    sl::Tunables saved_;
    std::string savedRelay_;
    boost::filesystem::path dir_;
};

}  // namespace sltest
