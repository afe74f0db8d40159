// send_program of the build benchmark's playlist (50 programs x 10 panels x
// 5 units over 500 small pictures and 2 videos of 128 MiB) to the standalone
// controller emulator on loopback: the build's time, the transfer's time and
// the requests per file, against the sum, in the same run, of md5sum over the
// media (the build's hashing) and curl sending the same requests as the
// transfer: the presence queries, per listed file the upload's own presence
// query, and per file sent
// the temporary-size query, the same chunk requests (four streams at once
// for a file past 16 MiB, then the query again) and the placement
// ("MoveFile"), on a session of the same emulator, under names of its own.
#include "screenlink.h"

#include "programs/play_list.h"
#include "protocol/QZPostFunc.h"

#include "bench_common.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace sl::bench;

namespace {

// The remote path without its leading "/", and its last component without
// the extension (the file's MD5): the names the transfer uses.
std::string remote_name(const std::string& remotePath) {
    return !remotePath.empty() && remotePath[0] == '/' ? remotePath.substr(1) : remotePath;
}

std::string upload_key(const std::string& remotePath) {
    const std::size_t slash = remotePath.rfind('/');
    std::string last = slash == std::string::npos ? remotePath : remotePath.substr(slash + 1);
    const std::size_t dot = last.rfind('.');
    if (dot != std::string::npos) last.erase(dot);
    return last;
}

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

const std::int64_t kChunk = 8LL * 1024 * 1024;    // the upload's chunk
const std::int64_t kRanges = 0xFFFFFF;            // from 16 MiB on: four ranges

std::string config_line(const std::string& key, const std::string& value) {
    std::string quoted;
    for (char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return key + " = \"" + quoted + "\"\n";
}

// One request of a curl config, after the "next" that separates it from the
// one before.
void add_request(std::string& config, const std::string& text) {
    if (!config.empty()) config += "next\n";
    config += "silent\noutput = \"/dev/null\"\n" + text;
}

std::string json_request(const std::string& url, const std::string& name, const ptree& input) {
    std::string body;
    GenerateJson(GenerateProtocol(name, input, "", ""), body);
    return config_line("data-binary", body) + config_line("header", "Accept:text/json") +
           config_line("header", "Content-Type: application/json;charset=UTF-8") +
           config_line("url", url);
}

std::string chunk_request(const std::string& bytesFile, const std::string& id, std::int64_t at,
                          std::int64_t n, std::int64_t total, const std::string& url) {
    return config_line("data-binary", "@" + bytesFile) +
           config_line("header", "Content-Disposition:attachment;filename=\"" + id + "\"") +
           config_line("header", "X-Content-Range:bytes " + std::to_string(at) + "-" +
                                     std::to_string(at + n - 1) + "/" + std::to_string(total)) +
           config_line("header", "X-Session-ID:" + id) + config_line("url", url);
}

// Bytes [at, at + n) of a file as a file of their own (curl posts a file's
// bytes whole).
bool cut(const std::string& from, std::int64_t at, std::int64_t n, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    in.seekg(at);
    std::vector<char> buf(static_cast<std::size_t>(n));
    in.read(buf.data(), n);
    std::ofstream out(to, std::ios::binary);
    out.write(buf.data(), in.gcount());
    return in.gcount() == n && static_cast<bool>(out);
}

// curl's side of the transfer as groups of configs: the configs of a group
// run at once, the groups one after another. The presence queries; per
// listed file the presence query of its upload; for a file not sent before, the temporary-size query, its chunks,
// and its placement under "curl/" + its name.
bool curl_plan(const std::vector<std::pair<std::string, std::pair<std::string, long long>>>& files,
               const std::string& url, const std::string& uploadUrl, const std::string& dir,
               std::vector<std::vector<std::string>>& groups) {
    std::set<std::string> sent;
    std::string config;
    int written = 0;
    auto file_of = [&](const std::string& text) {
        const std::string path = dir + "/curl" + std::to_string(written++) + ".cfg";
        std::ofstream out(path, std::ios::binary);
        out << text;
        return path;
    };
    // The presence check before the uploads: 30 names a query.
    for (std::size_t first = 0; first < files.size(); first += 30) {
        FieldMapList asked;
        for (std::size_t i = first; i < std::min(files.size(), first + 30); ++i)
            asked.push_back(FieldMap{{"filename", "curl/" + remote_name(files[i].second.first)}});
        add_request(config, json_request(url, "FindFile", GenerateInput(asked, "items")));
    }
    for (const auto& entry : files) {
        const std::string& local = entry.first;
        const std::string name = "curl/" + remote_name(entry.second.first);
        const std::string id = "curl-" + upload_key(entry.second.first);
        const std::int64_t size = entry.second.second;
        add_request(config, json_request(url, "FindFile",
                                         GenerateInput(FieldMapList{FieldMap{{"filename", name}}}, "items")));
        if (!sent.insert(name).second) continue;
        const std::string temp = json_request(url, "FindTempFile", GenerateInput(FieldMap{{"filename", id}}));
        add_request(config, temp);
        if (size > kRanges) {
            groups.push_back({file_of(config)});
            config.clear();
            std::vector<std::string> streams;
            const std::int64_t q = size / 4;
            for (int i = 0; i < 4; ++i) {
                const std::int64_t from = i * q, to = i == 3 ? size : (i + 1) * q;
                std::string stream;
                for (std::int64_t at = from; at < to; at += kChunk) {
                    const std::int64_t n = std::min(kChunk, to - at);
                    const std::string bytes = dir + "/" + id + "-" + std::to_string(at);
                    if (!cut(local, at, n, bytes)) return false;
                    add_request(stream, chunk_request(bytes, id, at, n, size, uploadUrl));
                }
                streams.push_back(file_of(stream));
            }
            groups.push_back(streams);
            add_request(config, temp);
        } else {
            for (std::int64_t at = 0; at < size; at += kChunk) {
                const std::int64_t n = std::min(kChunk, size - at);
                std::string bytes = local;
                if (n != size) {
                    bytes = dir + "/" + id + "-" + std::to_string(at);
                    if (!cut(local, at, n, bytes)) return false;
                }
                add_request(config, chunk_request(bytes, id, at, n, size, uploadUrl));
            }
        }
        add_request(config, json_request(url, "MoveFile",
                                         GenerateInput(QZPostFunc::PlacementRecord(id, name, nullptr))));
    }
    if (!config.empty()) groups.push_back({file_of(config)});
    return true;
}

// The best figures of the rounds, each side's own.
struct Best {
    double build = 1e9, send = 1e9, sendCpu = 1e9, md5 = 1e9, curl = 1e9, curlCpu = 1e9;
};

// One round on a fresh emulator store: md5sum over the media, the build, curl
// sending the transfer's requests, then the library's transfer. 0, or 1 with
// the reason on standard error.
int round_of(const std::string& dir, int round, const std::vector<std::string>& pictures,
             const std::vector<std::string>& videos, Best& best, std::size_t& files,
             long long& bytes, long long& requests) {
    const std::string n = std::to_string(round);
    const std::string store = dir + "/store" + n;
    const std::string curlDir = dir + "/curl" + n;
    mkdir(store.c_str(), 0700);
    mkdir(curlDir.c_str(), 0700);

    // --- md5sum over the media --------------------------------------------
    const std::string listing = dir + "/files.txt";
    {
        std::ofstream f(listing);
        for (const auto& v : videos) f << v << "\n";
        for (const auto& p : pictures) f << p << "\n";
    }
    const double m0 = now();
    if (std::system(("xargs -d '\\n' md5sum < '" + listing + "' > /dev/null").c_str()) != 0) {
        std::fprintf(stderr, "md5sum failed\n");
        return 1;
    }
    best.md5 = std::min(best.md5, now() - m0);

    // --- the library: build ------------------------------------------------
    void* playlist = compose(pictures, videos);
    play_list* list = static_cast<play_list*>(playlist);
    const std::string work = dir + "/work" + n + "/";
    const std::string logPath = dir + "/library" + n + ".log";
    {
        Redirect quiet(logPath);
        const double b0 = now();
        make_program(playlist, work.c_str());
        best.build = std::min(best.build, now() - b0);
    }

    Emulator emulator;
    int status = 0;
    do {
        if (!emulator.start(store)) {
            status = 1;
            break;
        }
        // --- curl: the transfer's requests --------------------------------
        // Uploads need the controller's switch on: a session of our own.
        QZPostFunc session;
        int r = 0;
        {
            Redirect quiet("/dev/null");
            session.InitHttp(emulator.base);
            r = session.UserLogin(FieldMap{{"username", "mirel"}, {"password", "mirel"}});
            if (r == 0) r = session.EnableUploadDownload(1, 0);
        }
        if (r != 0) {
            std::fprintf(stderr, "cannot switch uploads on: %d\n", r);
            status = 1;
            break;
        }
        std::vector<std::vector<std::string>> groups;
        if (!curl_plan(list->uploadList, session.GetUrl(), emulator.base + "upload", curlDir, groups)) {
            std::fprintf(stderr, "cannot write curl's requests\n");
            status = 1;
            break;
        }
        const double cc0 = cpu_seconds(RUSAGE_CHILDREN);
        const double c0 = now();
        bool curlOk = true;
        for (const auto& group : groups) {
            std::vector<pid_t> pids;
            for (const auto& config : group) pids.push_back(spawn({"curl", "-K", config}, -1));
            for (pid_t p : pids) curlOk = wait_ok(p) && curlOk;
        }
        best.curl = std::min(best.curl, now() - c0);
        best.curlCpu = std::min(best.curlCpu, cpu_seconds(RUSAGE_CHILDREN) - cc0);
        if (!curlOk) {
            std::fprintf(stderr, "curl failed\n");
            status = 1;
            break;
        }

        // --- the library: send --------------------------------------------
        long long freeSize = 0, totalSize = 0;
        int sent = -1;
        {
            Redirect quiet(logPath);
            const double u0 = cpu_seconds(RUSAGE_SELF);
            const double s0 = now();
            sent = send_program("127.0.0.2",
                                static_cast<unsigned short>(std::atoi(emulator.port.c_str())),
                                "mirel", "mirel", work.c_str(), playlist, 0, &freeSize,
                                &totalSize, 1, 1);
            best.send = std::min(best.send, now() - s0);
            best.sendCpu = std::min(best.sendCpu, cpu_seconds(RUSAGE_SELF) - u0);
        }
        if (sent != 0) {
            std::fprintf(stderr, "send_program failed: %d\n", sent);
            status = 1;
            break;
        }
        files = list->uploadList.size();
        bytes = list->totalBytes;
        requests = count_requests(logPath);
    } while (false);
    emulator.stop();
    delete_playlist(playlist);
    // Only the media stay from round to round.
    remove_dir(store);
    remove_dir(curlDir);
    remove_dir(work);
    return status;
}

const int kRounds = 3;

}  // namespace

int main() {
    const std::string dir = make_temp_dir("screenlink-send-bench");
    if (dir.empty()) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string mediaDir = dir + "/media/";
    mkdir(mediaDir.c_str(), 0777);
    int status = 0;
    std::vector<std::string> pictures, videos;
    std::int64_t mediaBytes = 0;
    Best best;
    std::size_t files = 0;
    long long bytes = 0, requests = 0;
    if (!make_media(mediaDir, pictures, videos, mediaBytes)) {
        status = 1;
        std::fprintf(stderr, "cannot write the media files\n");
    }
    for (int round = 0; round < kRounds && status == 0; ++round)
        status = round_of(dir, round, pictures, videos, best, files, bytes, requests);
    remove_dir(dir);
    if (status != 0) return status;

    const double whole = best.build + best.send;
    const double reference = best.md5 + best.curl;
    std::printf("playlist: %d programs x %d panels x %d units, %d pictures, 2 videos of %lld MiB; best of %d rounds\n",
                kPrograms, kPanels, kUnits, kPictures,
                static_cast<long long>(kVideoSize / (1024 * 1024)), kRounds);
    std::printf("build (make_program)                  %8.3f s\n", best.build);
    std::printf("transfer (send_program, made 1)       %8.3f s (%zu files, %lld bytes, cpu %.3f s)\n",
                best.send, files, bytes, best.sendCpu);
    std::printf("requests per file                     %8.2f (%lld requests)\n",
                files ? static_cast<double>(requests) / files : 0.0, requests);
    std::printf("md5sum over the media                 %8.3f s (%lld bytes)\n", best.md5,
                static_cast<long long>(mediaBytes));
    std::printf("curl, the transfer's requests         %8.3f s (cpu %.3f s)\n", best.curl, best.curlCpu);
    std::printf("send ratio %.2f target 1.25\n", whole / reference);
    return 0;
}
