// The emulated controller's file side: the chunked upload endpoint with its
// temporary files and range bookkeeping, the file store on disk
// ("FindFile" lists it, "MoveFile" places into it, "deleteFile" removes from
// it), downloads, and the multipart posts of dynamic areas. Faults on
// demand: a chunk cut after some bytes, a chunk that stops being read, a
// range reply that matches nothing, an error page; a download cut or held
// after some bytes.
#include "emulator/emulator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace emu {

namespace {

// ---------------------------------------------------------------------------
// MD5 (RFC 1321), the emulator's own.
// ---------------------------------------------------------------------------
class Md5 {
public:
    Md5() { reset(); }
    void update(const unsigned char* p, std::size_t n) {
        std::size_t fill = static_cast<std::size_t>(length_ % 64);
        length_ += n;
        if (fill != 0) {
            std::size_t take = std::min(n, 64 - fill);
            std::memcpy(block_ + fill, p, take);
            p += take;
            n -= take;
            if (fill + take < 64) return;
            transform(block_);
        }
        while (n >= 64) {
            transform(p);
            p += 64;
            n -= 64;
        }
        if (n > 0) std::memcpy(block_, p, n);
    }
    std::string hex() {
        unsigned char pad[72] = {0x80};
        std::uint64_t bits = length_ * 8;
        std::size_t fill = static_cast<std::size_t>(length_ % 64);
        std::size_t padLen = fill < 56 ? 56 - fill : 120 - fill;
        unsigned char len[8];
        for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (8 * i));
        update(pad, padLen);
        update(len, 8);
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (std::uint32_t v : {a_, b_, c_, d_})
            for (int i = 0; i < 4; ++i) {
                unsigned char byte = static_cast<unsigned char>(v >> (8 * i));
                out += digits[byte >> 4];
                out += digits[byte & 15];
            }
        return out;
    }

private:
    void reset() {
        a_ = 0x67452301u;
        b_ = 0xefcdab89u;
        c_ = 0x98badcfeu;
        d_ = 0x10325476u;
        length_ = 0;
    }
    static std::uint32_t rol(std::uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }
    void transform(const unsigned char* p) {
        static const std::uint32_t k[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
            0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
            0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
            0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
            0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
            0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
            0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
            0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
            0xeb86d391};
        static const int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = std::uint32_t(p[4 * i]) | (std::uint32_t(p[4 * i + 1]) << 8) |
                   (std::uint32_t(p[4 * i + 2]) << 16) | (std::uint32_t(p[4 * i + 3]) << 24);
        std::uint32_t a = a_, b = b_, c = c_, d = d_;
        for (int i = 0; i < 64; ++i) {
            std::uint32_t f;
            int g;
            if (i < 16) { f = (b & c) | (~b & d); g = i; }
            else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
            else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
            else { f = c ^ (b | ~d); g = (7 * i) % 16; }
            std::uint32_t t = d;
            d = c;
            c = b;
            b = b + rol(a + f + k[i] + w[g], r[i]);
            a = t;
        }
        a_ += a;
        b_ += b;
        c_ += c;
        d_ += d;
    }
    std::uint32_t a_, b_, c_, d_;
    std::uint64_t length_;
    unsigned char block_[64];
};

std::string file_md5_hex(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    Md5 md5;
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::streamsize n = in.gcount();
        if (n > 0) md5.update(reinterpret_cast<const unsigned char*>(buf.data()), static_cast<std::size_t>(n));
    }
    return md5.hex();
}

// A text member of a JSON object ("" otherwise).
std::string text(const Json& input, const char* key) {
    if (!input.is_object()) return std::string();
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::string();
    return it->get<std::string>();
}

// A flat file name for any remote path: every byte outside [A-Za-z0-9._-]
// becomes %XX, so no name can leave the store's folders.
std::string flat_name(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out == "." || out == "..") out = "%2E" + out.substr(1);
    return out.empty() ? std::string("%00") : out;
}

bool is_md5_name(const std::string& s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The name without folders and extension: "/share/ab12.png" -> "ab12".
std::string stem(const std::string& path) {
    std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    auto dot = base.find('.');
    return dot == std::string::npos ? base : base.substr(0, dot);
}

bool parse_i64(const std::string& s, std::int64_t& v) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    errno = 0;
    char* end = nullptr;
    long long x = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    v = x;
    return true;
}

// "bytes FIRST-LAST/TOTAL".
bool parse_range(const std::string& h, std::int64_t& first, std::int64_t& last, std::int64_t& total) {
    const std::string prefix = "bytes ";
    if (h.compare(0, prefix.size(), prefix) != 0) return false;
    std::string rest = h.substr(prefix.size());
    auto dash = rest.find('-');
    auto slash = rest.find('/');
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
    return parse_i64(rest.substr(0, dash), first) && parse_i64(rest.substr(dash + 1, slash - dash - 1), last) &&
           parse_i64(rest.substr(slash + 1), total) && first <= last && last < total;
}

// The upload a chunk names: its id, and its range.
struct ChunkHead {
    std::string id;
    std::int64_t first = 0, last = 0, total = 0;
    bool valid = false;
};

// A chunk names its upload twice, in "X-Session-ID" and in the file name of
// "Content-Disposition"; both must be there and agree.
ChunkHead chunk_head(const LoggedRequest& r) {
    ChunkHead c;
    c.id = r.header("X-Session-ID");
    std::string named;
    std::string d = r.header("Content-Disposition");
    auto pos = d.find("filename=\"");
    if (pos != std::string::npos) {
        auto end = d.find('"', pos + 10);
        if (end != std::string::npos) named = d.substr(pos + 10, end - pos - 10);
    }
    c.valid = !c.id.empty() && c.id == named && parse_range(r.header("X-Content-Range"), c.first, c.last, c.total);
    return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// The store.
// ---------------------------------------------------------------------------
struct Controller::FileStore {
    // The MD5 of a temporary file's first `pos` bytes, kept while chunks
    // arrive so that placing a large file needs no second pass over it.
    struct Digest {
        std::mutex m;
        Md5 md5;
        std::int64_t pos = 0;
        void reset() {
            md5 = Md5();
            pos = 0;
        }
    };
    struct Temp {
        std::int64_t total = -1;
        std::map<std::int64_t, std::int64_t> held;  // start -> end (exclusive), merged
        std::shared_ptr<Digest> digest = std::make_shared<Digest>();
    };
    std::string dir;
    bool owned = false;
    std::mutex m;  // guards everything below
    std::map<std::string, Temp> temps;
    std::set<std::pair<std::string, std::int64_t>> mismatched;  // chunks (id, first) to answer wrongly
    UploadFault upload_fault;
    DownloadFault download_fault;
    std::map<std::string, std::int64_t> rates;  // upload id ("" any) -> bytes per second
    std::vector<Placement> placements;
    std::vector<Removal> removals;
    std::set<std::string> partial;  // stored files placed from an incomplete source

    // The stored file `name` was made by `function` from `source`.
    void record(Placement p) {
        std::lock_guard<std::mutex> lk(m);
        if (p.whole) partial.erase(p.name);
        else partial.insert(p.name);
        placements.push_back(std::move(p));
    }
    bool is_whole(const std::string& name) {
        std::lock_guard<std::mutex> lk(m);
        return partial.count(name) == 0;
    }

    std::string temp_path(const std::string& id) const { return dir + "/temp/" + flat_name(id); }
    std::string file_path(const std::string& name) const { return dir + "/files/" + flat_name(name); }

    // The bytes held from 0 on (the size "FindTempFile" reports).
    static std::int64_t prefix(const Temp& t) {
        auto it = t.held.find(0);
        return it == t.held.end() ? 0 : it->second;
    }
    static void add(Temp& t, std::int64_t start, std::int64_t end) {
        if (end <= start) return;
        auto it = t.held.upper_bound(start);
        if (it != t.held.begin()) {
            auto prev = std::prev(it);
            if (prev->second >= start) {
                start = prev->first;
                end = std::max(end, prev->second);
                it = t.held.erase(prev);
            }
        }
        while (it != t.held.end() && it->first <= end) {
            end = std::max(end, it->second);
            it = t.held.erase(it);
        }
        t.held[start] = end;
    }
    // Whether a fault applies to this chunk; counts it when it does.
    static bool take(UploadFault& f, const ChunkHead& c, std::initializer_list<UploadFault::Kind> kinds) {
        bool kind = false;
        for (auto k : kinds) kind = kind || f.kind == k;
        if (!kind || f.times == 0) return false;
        if (!f.id.empty() && f.id != c.id) return false;
        if (c.first < f.from_offset) return false;
        if (f.times > 0) --f.times;
        return true;
    }

    ~FileStore() {
        if (owned) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
};

namespace {

// Brings a running digest forward by the block just written at `at`: fed
// from memory when it comes in order, then from the file for the bytes held
// beyond it (those that arrived ahead). A block that rewrites bytes already
// digested starts the digest again.
void feed_from_file(Controller::FileStore::Digest& d, const std::string& path, std::int64_t upto) {
    if (d.pos >= upto) return;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::vector<unsigned char> buf(1 << 20);
    while (d.pos < upto) {
        ssize_t n = ::pread(fd, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(upto - d.pos, static_cast<std::int64_t>(buf.size()))),
                            static_cast<off_t>(d.pos));
        if (n <= 0) break;
        d.md5.update(buf.data(), static_cast<std::size_t>(n));
        d.pos += n;
    }
    ::close(fd);
}

// Writes a chunk's blocks at their offsets as they arrive, so that what
// arrived before a cut stays in the temporary file.
struct ChunkWriter {
    Controller& controller;
    Controller::FileStore& store;
    ChunkHead head;
    int fd = -1;
    std::int64_t received = 0;
    std::int64_t stop_after = -1;  // a fault: stop reading after this many bytes
    bool stall = false;            // ... and hold the connection first
    long stall_ms = 0;
    Controller::Pacer pace;        // slow reading (empty: at full speed)

    ChunkWriter(Controller& c, Controller::FileStore& s, ChunkHead h) : controller(c), store(s), head(std::move(h)) {}
    ~ChunkWriter() {
        if (fd >= 0) ::close(fd);
    }

    // Writes a block at `at`. A block over bytes the digest has already seen
    // (a range sent again) leaves the digest as it is when the bytes are the
    // same, and starts it again when they differ.
    bool write_at(Controller::FileStore::Digest& d, std::int64_t at, const char* data, std::int64_t n) {
        // The lock is kept over the write of such a block, so that no
        // catching up reads it half written.
        std::unique_lock<std::mutex> lk(d.m);
        if (at < d.pos) {
            const std::int64_t seen = std::min(d.pos - at, n);
            std::vector<char> old(static_cast<std::size_t>(seen));
            if (::pread(fd, old.data(), old.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(seen) ||
                std::memcmp(old.data(), data, old.size()) != 0)
                d.reset();
        } else {
            lk.unlock();
        }
        std::int64_t done = 0;
        while (done < n) {
            ssize_t w = ::pwrite(fd, data + done, static_cast<std::size_t>(n - done), static_cast<off_t>(at + done));
            if (w <= 0) return false;
            done += w;
        }
        return true;
    }

    // Brings the digest forward once the block is held: from memory when it
    // came in order, then from the file over what arrived ahead of it.
    void feed(Controller::FileStore::Digest& d, std::int64_t at, const char* data, std::int64_t n, std::int64_t held) {
        std::lock_guard<std::mutex> lk(d.m);
        if (at == d.pos) {
            d.md5.update(reinterpret_cast<const unsigned char*>(data), static_cast<std::size_t>(n));
            d.pos += n;
        }
        feed_from_file(d, store.temp_path(head.id), held);
    }

    bool block(const char* data, std::size_t n) {
        std::int64_t take = static_cast<std::int64_t>(n);
        const std::int64_t room = head.last + 1 - head.first - received;  // bytes beyond the range are dropped
        if (take > room) take = room < 0 ? 0 : room;
        bool stop = false;
        if (stop_after >= 0 && received + take >= stop_after) {
            take = stop_after - received;
            stop = true;
        }
        if (take > 0 && fd >= 0) {
            std::int64_t at = head.first + received;
            std::shared_ptr<Controller::FileStore::Digest> digest;
            {
                std::lock_guard<std::mutex> lk(store.m);
                digest = store.temps[head.id].digest;
            }
            if (!write_at(*digest, at, data, take)) return false;
            std::int64_t size;
            {
                // The size "FindTempFile" reports is set under the store's
                // lock, so that a slower block cannot set an older one.
                std::lock_guard<std::mutex> lk(store.m);
                auto& t = store.temps[head.id];
                Controller::FileStore::add(t, at, at + take);
                size = Controller::FileStore::prefix(t);
                controller.set_temp_file(head.id, size);
            }
            feed(*digest, at, data, take, size);
        }
        received += take;
        if (pace && !pace(n)) return false;
        if (stop) {
            if (stall) controller.sleep_for(std::chrono::milliseconds(stall_ms));
            return false;
        }
        return true;
    }
};

// A stored file removed by `function` ("" for a test's own call).
void remove_stored(Controller& c, Controller::FileStore& s, const std::string& name, std::uint64_t seq,
                   const std::string& function) {
    for (const std::string& n : {name, name.empty() || name[0] == '/' ? name : "/" + name}) {
        if (!c.has_file(n)) continue;
        c.remove_file(n);
        ::unlink(s.file_path(n).c_str());
        std::lock_guard<std::mutex> lk(s.m);
        s.partial.erase(n);
        s.removals.push_back(Removal{seq, function, n});
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up: endpoints and remote functions.
// ---------------------------------------------------------------------------
void Controller::init_files() {
    store_ = std::make_shared<FileStore>();
    FileStore& store = *store_;
    if (config_.storage_dir.empty()) {
        char tmpl[] = "/tmp/slemu-store-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (made == nullptr) throw std::runtime_error("emulator: cannot make a store folder");
        store.dir = made;
        store.owned = true;
    } else {
        store.dir = config_.storage_dir;
    }
    std::filesystem::create_directories(store.dir + "/temp");
    std::filesystem::create_directories(store.dir + "/files");

    // The body of a chunk goes to its temporary file while it arrives.
    register_body_tap("/upload", [](Controller& c, const LoggedRequest& head) -> BodyTap {
        ChunkHead chunk = chunk_head(head);
        if (!chunk.valid || !c.uploads_enabled()) return BodyTap();
        FileStore& s = *c.store_;
        auto writer = std::make_shared<ChunkWriter>(c, s, chunk);
        std::int64_t rate_bps = 0;
        {
            std::lock_guard<std::mutex> lk(s.m);
            auto& t = s.temps[chunk.id];
            // Another total names another file: the old bytes are not its.
            bool restart = t.total != chunk.total;
            t.total = chunk.total;
            if (restart) {
                t.held.clear();
                t.digest = std::make_shared<FileStore::Digest>();
            }
            writer->fd = ::open(s.temp_path(chunk.id).c_str(), O_RDWR | O_CREAT | (restart ? O_TRUNC : 0), 0644);
            if (FileStore::take(s.upload_fault, chunk, {UploadFault::Kind::Mismatch})) {
                // The chunk is lost, and the reply names a range that does not hold it.
                s.mismatched.insert({chunk.id, chunk.first});
                ::close(writer->fd);
                writer->fd = -1;
            } else if (FileStore::take(s.upload_fault, chunk, {UploadFault::Kind::Cut, UploadFault::Kind::Stall})) {
                writer->stop_after = s.upload_fault.after_bytes;
                writer->stall = s.upload_fault.kind == UploadFault::Kind::Stall;
                writer->stall_ms = s.upload_fault.stall_ms;
            }
            auto rate = s.rates.find(chunk.id);
            if (rate == s.rates.end()) rate = s.rates.find("");
            if (rate != s.rates.end()) rate_bps = rate->second;
        }
        if (rate_bps > 0) writer->pace = c.pacer(head, rate_bps);
        return [writer](const char* data, std::size_t n) { return writer->block(data, n); };
    });

    // The reply to a chunk: the ranges the temporary file holds, or
    // "Upload OK" once it holds the whole file.
    register_path("POST", "/upload", [](Controller& c, const LoggedRequest& r, HttpReply& reply) {
        reply.content_type = "text/plain";
        ChunkHead chunk = chunk_head(r);
        if (!chunk.valid) {
            reply.status = 400;
            reply.body = "Bad upload request";
            return;
        }
        if (!c.uploads_enabled()) {
            reply.status = 403;
            reply.body = "Upload disabled";
            return;
        }
        FileStore& s = *c.store_;
        std::lock_guard<std::mutex> lk(s.m);
        if (s.mismatched.erase({chunk.id, chunk.first}) != 0) {
            reply.body = std::to_string(chunk.total) + "-" + std::to_string(chunk.total) + "/" + std::to_string(chunk.total);
            return;
        }
        if (FileStore::take(s.upload_fault, chunk, {UploadFault::Kind::ErrorPage})) {
            reply.status = 500;
            reply.content_type = "text/html";
            reply.body = "<html><body><h1>500 Internal Server Error</h1></body></html>\n";
            return;
        }
        auto& t = s.temps[chunk.id];
        if (FileStore::prefix(t) >= chunk.total) {
            reply.body = "Upload OK";
            return;
        }
        std::string ranges;
        for (const auto& kv : t.held) {
            if (!ranges.empty()) ranges += ",";
            ranges += std::to_string(kv.first) + "-" + std::to_string(kv.second - 1) + "/" + std::to_string(chunk.total);
        }
        reply.body = ranges;
    });

    // Downloads: the stored file under the path after "/download/".
    register_path("GET", "/download/", [](Controller& c, const LoggedRequest& r, HttpReply& reply) {
        if (c.state("downloadswitch") == "checked" && !c.downloads_enabled()) {
            reply.status = 403;
            reply.body = "Download disabled";
            return;
        }
        std::string name = r.path.substr(std::string("/download/").size());
        std::string content;
        if (!c.read_file(name, content) && !c.read_file("/" + name, content)) {
            reply.status = 404;
            reply.content_type = "text/html";
            reply.body = "<html><body><h1>404 Not Found</h1></body></html>\n";
            return;
        }
        reply.content_type = "application/octet-stream";
        reply.body = std::move(content);
        FileStore& s = *c.store_;
        std::lock_guard<std::mutex> lk(s.m);
        if (s.download_fault.times != 0 && s.download_fault.after_bytes >= 0) {
            if (s.download_fault.times > 0) --s.download_fault.times;
            reply.cut_after = s.download_fault.after_bytes;
            reply.stall = s.download_fault.stall;
        }
    });

    // Multipart posts of dynamic areas: files and a JSON "command" part.
    register_path("POST", "/dynamic/", [](Controller& c, const LoggedRequest& r, HttpReply& reply) {
        Json out;
        std::string function;
        for (const auto& p : r.parts) {
            if (p.name != "command") continue;
            try {
                Json cmd = Json::parse(p.content);
                function = cmd.at("protocol").at("remotefunction").at("name").get<std::string>();
            } catch (const std::exception&) {
                function.clear();
            }
        }
        reply.content_type = "application/json;charset=UTF-8";
        out["remotefunction"]["name"] = function;
        if (r.session.empty() || !c.session_alive(r.session)) {
            out["remotefunction"]["error"]["code"] = c.config().session_error_code;
            out["remotefunction"]["error"]["mesg"] = "invalid session";
        } else if (function.empty()) {
            out["remotefunction"]["error"]["code"] = c.config().bad_request_code;
            out["remotefunction"]["error"]["mesg"] = "no command";
        } else {
            out["remotefunction"]["output"] = Json::object();
        }
        reply.body = out.dump();
    });

    // "MoveFile" places a temporary file under its destination; a name
    // made of an MD5 must be the MD5 of the content (form
    // "unchecked-digest": placed whatever it holds, the record tells).
    register_function("MoveFile", [](Call& call) {
        Controller& c = call.controller;
        FileStore& s = *c.store_;
        const std::string src = text(call.input, "src");
        const std::string dst = text(call.input, "dst");
        const int refusal = c.config().file_error_code;
        if (src.empty() || dst.empty()) return Reply::fail(refusal, "src and dst are needed");
        std::string from = s.temp_path(src);
        std::shared_ptr<FileStore::Digest> digest;
        Placement placed;
        placed.seq = call.request.seq;
        placed.function = call.function;
        placed.source = src;
        placed.name = dst;
        std::int64_t held = 0;
        bool upload = false;
        {
            std::lock_guard<std::mutex> lk(s.m);
            upload = s.temps.count(src) && ::access(from.c_str(), F_OK) == 0;
        }
        if (!upload) {
            // No upload of that name: a stored file moved to another name,
            // as it is (no digest check: its content is what it was).
            if (!c.has_file(src)) return Reply::fail(refusal, "no temporary file or stored file " + src);
            std::error_code ec;
            if (std::filesystem::exists(s.file_path(src), ec)) {
                std::filesystem::rename(s.file_path(src), s.file_path(dst), ec);
                if (ec) return Reply::fail(refusal, "cannot move " + src);
            } else {
                // A file a test stored by its size only (set_file): the size moves.
                std::filesystem::remove(s.file_path(dst), ec);
            }
            const std::int64_t size = c.file_size(src);
            placed.size = size;
            placed.whole = s.is_whole(src);
            placed.digest_named = is_md5_name(stem(dst));
            placed.digest_matches = !placed.digest_named || file_md5_hex(s.file_path(dst)) == stem(dst);
            c.remove_file(src);
            {
                std::lock_guard<std::mutex> lk(s.m);
                s.partial.erase(src);
                s.removals.push_back(Removal{call.request.seq, call.function, src});
            }
            c.set_file(dst, size);
            s.record(std::move(placed));
            return Reply::ok();
        }
        {
            std::lock_guard<std::mutex> lk(s.m);
            if (!s.temps.count(src) || ::access(from.c_str(), F_OK) != 0)
                return Reply::fail(refusal, "no temporary file " + src);
            digest = s.temps[src].digest;
            placed.total = s.temps[src].total;
            held = FileStore::prefix(s.temps[src]);
        }
        // Only digest names are checked; the running digest has seen the
        // bytes that came in order, the rest are read now.
        bool matches = true;
        std::string md5;
        if (is_md5_name(stem(src)) || is_md5_name(stem(dst))) {
            struct stat st {};
            if (::stat(from.c_str(), &st) != 0) return Reply::fail(refusal, "no temporary file " + src);
            {
                std::lock_guard<std::mutex> lk(digest->m);
                feed_from_file(*digest, from, static_cast<std::int64_t>(st.st_size));
                if (digest->pos > static_cast<std::int64_t>(st.st_size)) {
                    digest->reset();  // the file shrank under it
                    feed_from_file(*digest, from, static_cast<std::int64_t>(st.st_size));
                }
                Md5 copy = digest->md5;
                md5 = copy.hex();
            }
            for (const std::string& name : {stem(src), stem(dst)})
                if (is_md5_name(name) && name != md5) matches = false;
            if (!matches && !call.has_form("unchecked-digest"))
                return Reply::fail(refusal, "md5 mismatch for " + dst);
        }
        std::string to = s.file_path(dst);
        std::error_code ec;
        std::filesystem::rename(from, to, ec);
        if (ec) return Reply::fail(refusal, "cannot place " + dst);
        auto size = static_cast<std::int64_t>(std::filesystem::file_size(to, ec));
        {
            std::lock_guard<std::mutex> lk(s.m);
            s.temps.erase(src);
        }
        c.remove_temp_file(src);
        c.set_file(dst, size);
        // A controller places what it holds, whole or not; the record tells.
        placed.size = size;
        placed.whole = placed.total >= 0 && held >= placed.total && size == placed.total;
        placed.digest_named = is_md5_name(stem(dst));
        placed.digest_matches = !placed.digest_named || stem(dst) == md5;
        s.record(std::move(placed));
        return Reply::ok();
    });

    // "deleteFile" removes the stored files it names, and the temporary file
    // of an upload it names by its id (form "stored-only": stored files
    // only, as a controller that keeps its temporary files out of reach).
    register_function("deleteFile", [](Call& call) {
        Controller& c = call.controller;
        FileStore& s = *c.store_;
        if (call.input.is_object() && call.input.contains("items") && call.input["items"].is_array())
            for (const auto& item : call.input["items"]) {
                if (!item.is_string()) continue;
                const std::string name = item.get<std::string>();
                remove_stored(c, s, name, call.request.seq, call.function);
                if (call.has_form("stored-only") || c.temp_file_size(name) < 0) continue;
                {
                    std::lock_guard<std::mutex> lk(s.m);
                    s.temps.erase(name);
                }
                ::unlink(s.temp_path(name).c_str());
                c.remove_temp_file(name);
            }
        return Reply::ok();
    });

    register_function("copyFile", [](Call& call) {
        Controller& c = call.controller;
        FileStore& s = *c.store_;
        const std::string src = text(call.input, "src");
        const std::string dst = text(call.input, "dst");
        std::string content;
        if (!c.read_file(src, content)) return Reply::fail(c.config().file_error_code, "no file " + src);
        Placement placed;
        placed.seq = call.request.seq;
        placed.function = call.function;
        placed.source = src;
        placed.name = dst;
        placed.whole = s.is_whole(src);
        if (!c.put_file(dst, content)) return Reply::fail(c.config().file_error_code, "cannot place " + dst);
        placed.size = static_cast<std::int64_t>(content.size());
        placed.digest_named = is_md5_name(stem(dst));
        placed.digest_matches = !placed.digest_named || md5_hex(content) == stem(dst);
        s.record(std::move(placed));
        return Reply::ok();
    });
}

// ---------------------------------------------------------------------------
// Store access for tests.
// ---------------------------------------------------------------------------
std::string Controller::storage_dir() const { return store_->dir; }

void Controller::set_upload_fault(UploadFault fault) {
    std::lock_guard<std::mutex> lk(store_->m);
    store_->upload_fault = fault;
}

void Controller::clear_upload_fault() { set_upload_fault(UploadFault()); }

void Controller::set_download_fault(DownloadFault fault) {
    std::lock_guard<std::mutex> lk(store_->m);
    store_->download_fault = fault;
}

void Controller::clear_download_fault() { set_download_fault(DownloadFault()); }

void Controller::set_upload_rate(std::int64_t bytes_per_second, const std::string& id) {
    std::lock_guard<std::mutex> lk(store_->m);
    if (bytes_per_second > 0) store_->rates[id] = bytes_per_second;
    else store_->rates.erase(id);
}

void Controller::clear_upload_rates() {
    std::lock_guard<std::mutex> lk(store_->m);
    store_->rates.clear();
}

std::vector<Placement> Controller::placements() const {
    std::lock_guard<std::mutex> lk(store_->m);
    return store_->placements;
}

std::vector<Removal> Controller::removals() const {
    std::lock_guard<std::mutex> lk(store_->m);
    return store_->removals;
}

bool Controller::parse_xml(const std::string& name, XmlDoc& out, std::string* error) const {
    std::string content;
    if (!read_file(name, content) && (name.empty() || !read_file(name[0] == '/' ? name.substr(1) : "/" + name, content))) {
        if (error) *error = "no stored file " + name;
        return false;
    }
    return parse_xml_text(content, out, error);
}

bool Controller::put_file(const std::string& name, const std::string& content) {
    {
        std::ofstream out(store_->file_path(name), std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) return false;
    }
    {
        std::lock_guard<std::mutex> lk(store_->m);
        store_->partial.erase(name);
    }
    set_file(name, static_cast<std::int64_t>(content.size()));
    return true;
}

bool Controller::read_file(const std::string& name, std::string& content) const {
    if (!has_file(name)) return false;
    std::ifstream in(store_->file_path(name), std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    content = s.str();
    return true;
}

std::string Controller::file_md5(const std::string& name) const {
    if (!has_file(name)) return std::string();
    return file_md5_hex(store_->file_path(name));
}

void Controller::delete_file(const std::string& name) { remove_stored(*this, *store_, name, 0, ""); }

bool Controller::put_playlist(const std::string& name) {
    const std::string medium = "media of " + name;
    const std::string media_name = "share/" + md5_hex(medium) + ".png";
    const std::string program = "<program><panel><unit file=\"/" + media_name + "\"/></panel></program>\n";
    const std::string program_name = "programs/" + md5_hex(program) + ".xml";
    const std::string list = "<playlist><program programFile=\"/" + program_name + "\" order=\"0\"/></playlist>\n";
    return put_file(media_name, medium) && put_file(program_name, program) && put_file(name, list);
}

bool Controller::put_temp_file(const std::string& id, const std::string& content, std::int64_t total) {
    {
        std::ofstream out(store_->temp_path(id), std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) return false;
    }
    {
        std::lock_guard<std::mutex> lk(store_->m);
        auto& t = store_->temps[id];
        t.total = total;
        t.held.clear();
        t.digest = std::make_shared<FileStore::Digest>();
        FileStore::add(t, 0, static_cast<std::int64_t>(content.size()));
    }
    set_temp_file(id, static_cast<std::int64_t>(content.size()));
    return true;
}

bool Controller::read_temp_file(const std::string& id, std::string& content) const {
    std::ifstream in(store_->temp_path(id), std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    content = s.str();
    return true;
}

std::string md5_hex(const std::string& data) {
    Md5 md5;
    md5.update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return md5.hex();
}

}  // namespace emu
