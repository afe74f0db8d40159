// A 256 MiB upload on loopback, through the library and with the curl
// command-line tool doing the same work, in one run:
//
// - To the standalone controller emulator (its own process, so the memory
//   figure is the library's): the library's UploadFile asks "FindFile" and
//   "FindTempFile", posts four ranges of 8 MiB chunks on four workers, asks
//   "FindTempFile" again and places the file with "MoveFile", checking the
//   bytes it sends against the MD5 that names the file (as every media file
//   of a program is named). curl sends the same requests: the two queries,
//   the same chunk requests as four streams at once, then the query and the
//   placement on the library's session, under the same digest name. The
//   wall times give the upload ratio; curl's CPU seconds (user + system, its
//   processes) over the library's (this process during its upload) give the
//   upload cpu ratio: on the 32-bit ARM target the CPU, not the link, is
//   the limit. curl checks nothing it sends; with md5sum's CPU seconds over
//   the same file added to curl's, the reference does the library's work
//   (sending and hashing once), which gives the upload cpu ratio with md5sum.
// - To a sink that only counts bytes (a small HTTP server in a process of
//   its own): the library's four range workers and curl's four streams of
//   the same chunk requests, so the figures above can be set against what
//   the machine's loopback carries when nothing is stored.
#include "protocol/QZPostFunc.h"
#include "protocol/md5.h"

#include "bench_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace sl::bench;

namespace {

const std::int64_t kSize = 256LL * 1024 * 1024;
const std::int64_t kChunk = 8LL * 1024 * 1024;
const int kStreams = 4;
const int kRounds = 3;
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

// ---------------------------------------------------------------------------
// The sink: HTTP/1.1 with keep-alive; each request's body is read and
// counted, "Expect: 100-continue" answered, and a chunk answered with its own
// range ("first-last/total"), so the library's resume rule moves on to the
// next chunk. "GET /count" answers the bytes counted so far.
// ---------------------------------------------------------------------------
std::atomic<long long> g_sinkBytes{0};

std::string header_value(const std::string& head, const char* name) {
    const std::string key = std::string("\r\n") + name + ":";
    std::size_t at = 0;
    for (;;) {
        at = head.find("\r\n", at);
        if (at == std::string::npos) return std::string();
        if (strncasecmp(head.c_str() + at, key.c_str(), key.size()) == 0) break;
        at += 2;
    }
    std::size_t begin = at + key.size();
    while (begin < head.size() && head[begin] == ' ') ++begin;
    const std::size_t end = head.find("\r\n", begin);
    return head.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

bool send_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void sink_connection(int fd) {
    std::vector<char> buffer(1 << 20);
    std::string pending;
    for (;;) {
        std::size_t headEnd;
        while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            pending.append(buffer.data(), static_cast<std::size_t>(n));
        }
        const std::string head = "\r\n" + pending.substr(0, headEnd + 2);
        pending.erase(0, headEnd + 4);
        if (head.compare(2, 11, "GET /count ") == 0) {
            const std::string body = std::to_string(g_sinkBytes.load());
            if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body))
                break;
            continue;
        }
        long long length = std::atoll(header_value(head, "Content-Length").c_str());
        if (strcasecmp(header_value(head, "Expect").c_str(), "100-continue") == 0 &&
            !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
            break;
        const long long early = std::min<long long>(length, static_cast<long long>(pending.size()));
        pending.erase(0, static_cast<std::size_t>(early));
        long long left = length - early;
        while (left > 0) {
            const ssize_t n = ::recv(fd, buffer.data(),
                                     static_cast<std::size_t>(std::min<long long>(left, buffer.size())), 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            left -= n;
        }
        g_sinkBytes += length;
        std::string range = header_value(head, "X-Content-Range");
        if (range.compare(0, 6, "bytes ") == 0) range.erase(0, 6);
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(range.size()) + "\r\n\r\n" + range))
            break;
    }
    ::close(fd);
}

// Starts the sink in a child process on 127.0.0.3 and a free port; the
// child's id, or -1.
pid_t start_sink(std::string& base) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7F000003);
    socklen_t len = sizeof(addr);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    base = "http://127.0.0.3:" + std::to_string(ntohs(addr.sin_port)) + "/";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd >= 0) std::thread(sink_connection, fd).detach();
        }
    }
    ::close(listener);
    return pid;
}

// ---------------------------------------------------------------------------
// curl's side
// ---------------------------------------------------------------------------

// A curl config file line: `key = "value"`, quoted as curl reads it.
std::string config_line(const std::string& key, const std::string& value) {
    std::string quoted;
    for (char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return key + " = \"" + quoted + "\"\n";
}

// One JSON request of the session, as the library posts it.
std::string json_request(const std::string& url, const std::string& bodyFile) {
    return "silent\noutput = \"/dev/null\"\n" + config_line("data-binary", "@" + bodyFile) +
           config_line("header", "Accept:text/json") +
           config_line("header", "Content-Type: application/json;charset=UTF-8") +
           config_line("url", url);
}

// The chunk requests of one stream: bytes [from, to) of the file, whose
// chunks lie in `chunks` named by their offsets. curl at its best: each
// chunk is streamed from its file as it is sent ("upload-file" with the
// method set to POST), where "data-binary @file" would read the whole chunk
// into memory first.
std::string chunk_requests(const std::string& chunks, const std::string& id, std::int64_t from,
                           std::int64_t to, const std::string& url) {
    std::string text;
    for (std::int64_t at = from; at < to; at += kChunk) {
        if (!text.empty()) text += "next\n";
        text += "silent\noutput = \"/dev/null\"\n";
        text += config_line("upload-file", chunks + "/" + std::to_string(at));
        text += config_line("request", "POST");
        text += config_line("header", "Content-Disposition:attachment;filename=\"" + id + "\"");
        text += config_line("header", "X-Content-Range:bytes " + std::to_string(at) + "-" +
                                          std::to_string(at + kChunk - 1) + "/" +
                                          std::to_string(kSize));
        text += config_line("header", "X-Session-ID:" + id);
        text += config_line("url", url);
    }
    return text;
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// Runs the configs in order; those of one group at once (one curl process
// each). False when a curl fails.
bool run_curls(const std::vector<std::vector<std::string>>& groups) {
    bool ok = true;
    for (const auto& group : groups) {
        std::vector<pid_t> pids;
        for (const auto& config : group) pids.push_back(spawn({"curl", "-K", config}, -1));
        for (pid_t p : pids) ok = wait_ok(p) && ok;
    }
    return ok;
}

// The library's chunk transport alone: four range workers of UploadFile.
bool library_ranges(CHttpClient& client, const std::string& url, const std::string& file,
                    const std::string& id) {
    int results[kStreams];
    std::vector<std::thread> workers;
    const std::int64_t range = kSize / kStreams;
    for (int w = 0; w < kStreams; ++w)
        workers.emplace_back([&, w] {
            results[w] = client.Upload(url, file, id, w * range, (w + 1) * range);
        });
    for (auto& t : workers) t.join();
    for (int r : results)
        if (r != 0) return false;
    return true;
}

struct Figures {
    double seconds = 0;
    double cpu = 0;
};

}  // namespace

int main() {
    // The sink is forked before any thread of this process starts.
    std::string sinkBase;
    const pid_t sink = start_sink(sinkBase);
    if (sink < 0) {
        std::perror("sink");
        return 1;
    }
    const std::string dir = make_temp_dir("sl-upload-bench");
    if (dir.empty()) {
        std::perror("mkdtemp");
        return 1;
    }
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
        if (!emulator.start(store)) {
            status = 1;
            break;
        }
        const std::string& base = emulator.base;

        QZPostFunc session;
        session.InitHttp(base);
        int r = 0;
        {
            // The transport logs every request and chunk: keep it out of the figures.
            Redirect quiet("/dev/null");
            r = session.UserLogin(FieldMap{{"username", "mirel"}, {"password", "mirel"}});
            if (r == 0) r = session.EnableUploadDownload(1, 0);
        }
        if (r != 0) {
            std::fprintf(stderr, "cannot log in and switch uploads on: %d\n", r);
            status = 1;
            break;
        }

        // Rounds alternate the library and curl, each on names of its own
        // (a folder each, the file under its digest name); the best figure
        // of each side counts (the machine is shared).
        const std::string md5 = FileGenerateMD5(file);
        Figures lib{1e9, 1e9}, curl{1e9, 1e9}, libSink{1e9, 1e9}, curlSink{1e9, 1e9};
        double md5sumCpu = 1e9;
        long long before = 0, peak = 0;
        const std::string url = session.GetUrl();
        for (int round = 0; round < kRounds && status == 0; ++round) {
            const std::string n = std::to_string(round);
            const std::string libPath = "bench/lib" + n + "/" + md5 + ".bin", libId = md5;
            const std::string curlPath = "bench/curl" + n + "/" + md5 + ".bin", curlId = md5;

            // curl's requests, written before anything is timed: the queries
            // and the placement as the library words them, on its session.
            auto body = [&](const std::string& name, const ptree& input) {
                std::string text;
                GenerateJson(GenerateProtocol(name, input, "", ""), text);
                const std::string path = dir + "/" + name + n + ".json";
                write_text(path, text);
                return path;
            };
            const std::string findFile = body(
                "FindFile", GenerateInput(FieldMapList{FieldMap{{"filename", curlPath}}}, "items"));
            const std::string findTemp =
                body("FindTempFile", GenerateInput(FieldMap{{"filename", curlId}}));
            const std::string move = body(
                "MoveFile", GenerateInput(QZPostFunc::PlacementRecord(curlId, curlPath, nullptr)));
            std::vector<std::vector<std::string>> emuConfigs(3), sinkConfigs(1);
            const std::string cfg = dir + "/round" + n;
            write_text(cfg + "-before.cfg",
                       json_request(url, findFile) + "next\n" + json_request(url, findTemp));
            emuConfigs[0].push_back(cfg + "-before.cfg");
            for (int w = 0; w < kStreams; ++w) {
                const std::int64_t from = w * (kSize / kStreams), to = (w + 1) * (kSize / kStreams);
                const std::string emu = cfg + "-emu" + std::to_string(w) + ".cfg";
                const std::string snk = cfg + "-sink" + std::to_string(w) + ".cfg";
                write_text(emu, chunk_requests(chunks, curlId, from, to, base + "upload"));
                write_text(snk, chunk_requests(chunks, curlId, from, to, sinkBase + "upload"));
                emuConfigs[1].push_back(emu);
                sinkConfigs[0].push_back(snk);
            }
            write_text(cfg + "-after.cfg",
                       json_request(url, findTemp) + "next\n" + json_request(url, move));
            emuConfigs[2].push_back(cfg + "-after.cfg");

            // --- to the emulator --------------------------------------------
            {
                Redirect quiet("/dev/null");
                if (round == 0) {
                    before = proc_status("VmRSS:");
                    // Reset the peak to the current size, so that it tells the upload's.
                    std::ofstream("/proc/self/clear_refs") << "5";
                }
                const double c0 = cpu_seconds(RUSAGE_SELF);
                const double t0 = now();
                r = session.UploadFile(file, libPath, libId, nullptr, nullptr);
                lib.seconds = std::min(lib.seconds, now() - t0);
                lib.cpu = std::min(lib.cpu, cpu_seconds(RUSAGE_SELF) - c0);
                if (round == 0) peak = proc_status("VmHWM:");
            }
            {
                const double c0 = cpu_seconds(RUSAGE_CHILDREN);
                const double t0 = now();
                const bool ok = run_curls(emuConfigs);
                curl.seconds = std::min(curl.seconds, now() - t0);
                curl.cpu = std::min(curl.cpu, cpu_seconds(RUSAGE_CHILDREN) - c0);
                if (!ok && r == 0) r = -2;
            }
            FieldMapList found;
            int f = 0;
            {
                Redirect quiet("/dev/null");
                f = session.FindFile(FieldMapList{FieldMap{{"filename", libPath}},
                                                  FieldMap{{"filename", curlPath}}},
                                     found);
                // The store holds one round's files at a time.
                session.DelFile({libPath, curlPath});
            }
            int whole = 0;
            for (auto& rec : found)
                if (rec["size"] == std::to_string(kSize)) ++whole;
            if (r != 0 || f != 0 || whole != 2) {
                std::fprintf(stderr, "upload to the emulator failed: %d (%d of 2 files placed whole)\n",
                             r, whole);
                status = 1;
                break;
            }

            {
                const int devnull = ::open("/dev/null", O_WRONLY);
                const double c0 = cpu_seconds(RUSAGE_CHILDREN);
                const bool ok = wait_ok(spawn({"md5sum", file}, devnull));
                md5sumCpu = std::min(md5sumCpu, cpu_seconds(RUSAGE_CHILDREN) - c0);
                if (devnull >= 0) ::close(devnull);
                if (!ok) {
                    std::fprintf(stderr, "md5sum failed\n");
                    status = 1;
                    break;
                }
            }

            // --- to the sink --------------------------------------------------
            {
                Redirect quiet("/dev/null");
                CHttpClient client;
                const double t0 = now();
                const bool ok = library_ranges(client, sinkBase + "upload", file, "sinkupload");
                libSink.seconds = std::min(libSink.seconds, now() - t0);
                if (!ok) r = -3;
            }
            {
                const double t0 = now();
                if (!run_curls(sinkConfigs)) r = -4;
                curlSink.seconds = std::min(curlSink.seconds, now() - t0);
            }
            std::string counted;
            CHttpClient counter;
            const int g = counter.Get(sinkBase + "count", counted);
            if (r != 0 || g != 0 || counted != std::to_string(2 * kSize * (round + 1))) {
                std::fprintf(stderr, "upload to the sink failed: %d, %s bytes counted\n", r,
                             counted.c_str());
                status = 1;
                break;
            }
        }
        if (status != 0) break;

        auto rate = [](double seconds) { return kSize / seconds / kMiB; };
        std::printf("file: %lld MiB, chunks of %lld MiB, %d streams, loopback, best of %d rounds\n",
                    static_cast<long long>(kSize / (1024 * 1024)),
                    static_cast<long long>(kChunk / (1024 * 1024)), kStreams, kRounds);
        std::printf("to the emulator, with queries and placement:\n");
        std::printf("  library (UploadFile)          %8.1f MiB/s (%.3f s, cpu %.3f s)\n",
                    rate(lib.seconds), lib.seconds, lib.cpu);
        std::printf("  curl, same requests           %8.1f MiB/s (%.3f s, cpu %.3f s)\n",
                    rate(curl.seconds), curl.seconds, curl.cpu);
        std::printf("to a sink that only counts bytes, chunks only:\n");
        std::printf("  library (four range workers)  %8.1f MiB/s (%.3f s)\n", rate(libSink.seconds),
                    libSink.seconds);
        std::printf("  curl, same chunk requests     %8.1f MiB/s (%.3f s)\n", rate(curlSink.seconds),
                    curlSink.seconds);
        std::printf("library peak resident memory    %8.1f MiB above %.1f MiB before the upload (target 64)\n",
                    (peak - before) / kMiB, before / kMiB);
        std::printf("upload sink ratio %.2f\n", curlSink.seconds / libSink.seconds);
        std::printf("upload ratio %.2f target 0.8\n", curl.seconds / lib.seconds);
        // The library hashes every byte it sends and curl hashes none: the
        // target is on the ratio where the reference does that work too.
        std::printf("upload cpu ratio %.2f (curl alone, hashing nothing)\n", curl.cpu / lib.cpu);
        std::printf("upload cpu ratio with md5sum %.2f target 0.8\n", (curl.cpu + md5sumCpu) / lib.cpu);
    } while (false);

    emulator.stop();
    kill(sink, SIGKILL);
    waitpid(sink, nullptr, 0);
    remove_dir(dir);
    return status;
}
