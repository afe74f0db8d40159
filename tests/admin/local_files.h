// A folder of local files for the tests of operations that place host files
// on a controller (fonts, audio): made per test, removed afterwards.
#pragma once

#include <boost/filesystem.hpp>

#include <fstream>
#include <string>

namespace sltest {

class LocalFiles {
public:
    LocalFiles()
        : dir_(boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("sl-admin-%%%%-%%%%-%%%%")) {
        boost::filesystem::create_directories(dir_);
    }
    ~LocalFiles() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir_, ec);
    }
    LocalFiles(const LocalFiles&) = delete;
    LocalFiles& operator=(const LocalFiles&) = delete;

    // The path of `name` inside the folder (the file need not exist).
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Writes `content` to `name` (folders made as needed); returns its path.
    std::string write(const std::string& name, const std::string& content) const {
        const boost::filesystem::path p = dir_ / name;
        boost::filesystem::create_directories(p.parent_path());
        std::ofstream(p.string(), std::ios::binary) << content;
        return p.string();
    }

private:
    boost::filesystem::path dir_;
};

}  // namespace sltest
