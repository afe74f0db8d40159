// The controller emulator's HTTP side: request log, scripting, sessions and
// the JSON remote-function endpoint. The catalogue of remote functions is in
// emu_catalogue.cpp.
#include "emulator/emulator.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <random>
#include <stdexcept>
#include <thread>

namespace emu {

// The message Script::async_refusal puts in its error reply, so tests can compare a refusal with
// the exact text the controller sends.
const char* const kAsyncRefusalText = "Asynchronous program is invalid on Synchronous mode.";

// Both are called from the constructor before init_files(), so whatever they register is in place
// before start() can serve a request.
void register_catalogue(Controller& c);  // emu_catalogue.cpp
void register_media_catalogue(Controller& c);  // emu_catalogue_media.cpp

namespace {

// Compares byte by byte after tolower, with a length check first, so header names match whatever
// their case. The cast to unsigned char keeps tolower defined for bytes above 0x7F.
bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The page a reverse proxy sends with a status of its own.
// The remote function a request names: the JSON envelope's, or that of the
// "command" part of a multipart post; "" when none.
std::string named_function(const LoggedRequest& e) {
    // The function named in the JSON envelope wins. Otherwise each part named "command" is parsed
    // in turn, and the first one that yields a string name is used.
    if (!e.function.empty()) return e.function;
    for (const auto& p : e.parts) {
        if (p.name != "command") continue;
        try {
            // A part that is not JSON, lacks one of the keys, or has a non-string name throws
            // here; the catch skips it and the next part is tried.
            return Json::parse(p.content).at("protocol").at("remotefunction").at("name").get<std::string>();
        } catch (const std::exception&) {
        }
    }
    return std::string();
}

// The page a reverse proxy sends with a status of its own. It is built from the status and its
// reason phrase, and a status missing from the table is titled "Error" (418 gives "418 Error").
// Script::Body::Html replies use it.
std::string html_page(int status) {
    static const std::map<int, const char*> reasons = {
        {200, "OK"},           {400, "Bad Request"},        {401, "Unauthorized"},
        {403, "Forbidden"},    {404, "Not Found"},          {408, "Request Timeout"},
        {413, "Request Entity Too Large"},                  {429, "Too Many Requests"},
        {500, "Internal Server Error"},                     {502, "Bad Gateway"},
        {503, "Service Temporarily Unavailable"},           {504, "Gateway Time-out"}};
    auto it = reasons.find(status);
    const std::string title = std::to_string(status) + " " + (it == reasons.end() ? "Error" : it->second);
    return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head>\n<body>\n<center><h1>" + title +
           "</h1></center>\n<hr><center>proxy</center>\n</body></html>\n";
}

// Address and port of one end of a socket, as text.
bool socket_end(int fd, bool peer, std::string& addr, int& port) {
    // Fills addr and port from getsockname (peer false) or getpeername (peer true). It returns
    // false when the call fails or the family is neither IPv4 nor IPv6, so a descriptor that is
    // not an IP socket is never reported as a match.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (r != 0) return false;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        auto* s = reinterpret_cast<sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
        port = ntohs(s->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
        port = ntohs(s->sin6_port);
    } else {
        return false;
    }
    addr = buf;
    return true;
}

int fd_limit() {
    rlimit rl{};
    // Falls back to 4096 when the limit cannot be read or is unlimited, and caps it at 65536 so
    // the fallback scan stays bounded.
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
    return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 65536));
}

// The process's open descriptors (from /proc/self/fd; every number below the
// limit where /proc cannot be read): a scan of the whole limit costs a system
// call per number, tens of milliseconds at every stop.
std::vector<int> open_descriptors() {
    // Only entries whose whole name parses as a number are kept, so "." and ".." drop out because
    // strtol consumes nothing. The directory's own descriptor is skipped because closedir() closes
    // it before the caller would use it.
    std::vector<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd != own) fds.push_back(static_cast<int>(fd));
        }
        ::closedir(dir);
        return fds;
    }
    // Without /proc every number below the limit is returned. Numbers that are not open simply
    // fail getsockname in socket_end and are skipped by the caller.
    for (int fd = 0, limit = fd_limit(); fd < limit; ++fd) fds.push_back(fd);
    return fds;
}

// The server's accepted connections are not handed to the handlers, so they
// are found by their two ends. Used to drop a connection without a reply and
// to end idle keep-alive connections at stop.
std::vector<int> server_connections(const std::string& local_addr, int local_port, const std::string* peer_addr,
                                    int peer_port) {
    // Keeps sockets whose local end equals local_addr:local_port. The listening socket is excluded
    // because it has no peer, and with peer_addr set only the one connection from that client end
    // is kept. Addresses are compared as text, so callers pass them in inet_ntop form.
    std::vector<int> found;
    for (int fd : open_descriptors()) {
        std::string la, pa;
        int lp = -1, pp = -1;
        if (!socket_end(fd, false, la, lp) || lp != local_port || la != local_addr) continue;
        if (!socket_end(fd, true, pa, pp)) continue;  // the listening socket
        if (peer_addr && (pa != *peer_addr || pp != peer_port)) continue;
        found.push_back(fd);
    }
    return found;
}

// The address as inet_ntop writes it (e.g. "::1" for "0:0::1").
std::string canonical_address(const std::string& address) {
    // Parses as IPv4, then IPv6, and prints the result back. Text that is neither, such as a host
    // name, comes back unchanged. The result is compared with the text socket_end produces.
    char buf[INET6_ADDRSTRLEN] = {0};
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, address.c_str(), &a4) == 1 && inet_ntop(AF_INET, &a4, buf, sizeof buf)) return buf;
    if (inet_pton(AF_INET6, address.c_str(), &a6) == 1 && inet_ntop(AF_INET6, &a6, buf, sizeof buf)) return buf;
    return address;
}

// Each character takes the low four bits of one 64-bit draw from a generator seeded once per
// process. The mutex serialises handler threads sharing it. Verification codes take 16 characters
// and session ids 32.
std::string random_hex(std::size_t n) {
    static std::mutex m;
    static std::mt19937_64 gen{std::random_device{}()};
    static const char hex[] = "0123456789abcdef";
    std::lock_guard<std::mutex> lk(m);
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += hex[gen() & 15];
    return s;
}

// The session id named in a path ("/;stok=<sid>/..."), and whether the path
// is a JSON endpoint ("/" or "/;stok=<sid>/").
void split_session(const std::string& path, std::string& sid, bool& json_endpoint) {
    // Worked example: "/;stok=abc/ds" gives sid "abc" and rest "/ds", so it is not a JSON
    // endpoint. "/;stok=abc/" and "/;stok=abc" both leave rest "/", so both are. An empty path
    // also counts as a JSON endpoint.
    sid.clear();
    std::string rest = path;
    auto pos = path.find(";stok=");
    if (pos != std::string::npos) {
        auto end = path.find('/', pos);
        sid = path.substr(pos + 6, end == std::string::npos ? std::string::npos : end - pos - 6);
        rest = path.substr(0, pos) + (end == std::string::npos ? std::string() : path.substr(end + 1));
    }
    json_endpoint = (rest == "/" || rest.empty());
}

}  // namespace

// ---------------------------------------------------------------------------
std::string LoggedRequest::header(const std::string& name) const {
    // Returns the first header matching the name in any case. Absent and empty both give "", which
    // is why has_header exists.
    for (const auto& h : headers)
        if (iequals(h.first, name)) return h.second;
    return std::string();
}

bool LoggedRequest::has_header(const std::string& name) const {
    for (const auto& h : headers)
        if (iequals(h.first, name)) return true;
    return false;
}

// ---------------------------------------------------------------------------
void Gate::open() {
    // Once open, the gate stays open: every later pass() returns at once, and stop() relies on
    // this to free held handlers.
    std::lock_guard<std::mutex> lk(m_);
    open_ = true;
    cv_.notify_all();
}

bool Gate::is_open() const {
    std::lock_guard<std::mutex> lk(m_);
    return open_;
}

// Counts every pass() ever made, including those that went through an open gate.
std::size_t Gate::arrived() const {
    std::lock_guard<std::mutex> lk(m_);
    return arrived_;
}

// Returns false on timeout. Because arrived_ only grows, n counts arrivals since the gate was
// made, not since this call.
bool Gate::wait_arrived(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return arrived_ >= n; });
}

// The arrival is counted and announced before blocking, so a test can wait_arrived() and then
// open() to release a request it knows is held.
void Gate::pass() {
    std::unique_lock<std::mutex> lk(m_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
}

// ---------------------------------------------------------------------------
Script Script::error(int code, std::string mesg) {
    // A JSON refusal: serve() wraps the code and message in a remotefunction error object named
    // after the requested function.
    Script s;
    s.body = Body::Error;
    s.error_code = code;
    s.error_mesg = std::move(mesg);
    return s;
}
// An error script whose message is kAsyncRefusalText.
Script Script::async_refusal(int code) { return error(code, kAsyncRefusalText); }
Script Script::empty() { Script s; s.body = Body::Empty; return s; }
// The page itself is built by html_page from status at reply time.
Script Script::html(int status) {
    Script s;
    s.body = Body::Html;
    s.status = status;
    s.content_type = "text/html";
    return s;
}
// refused marks the script as a proxy's refusal. take_path_script's only_refusals mode and the
// upload path look at it, so the body is read but never handed to a tap.
Script Script::refusal(int status) {
    Script s = html(status);
    s.refused = true;
    return s;
}
// The body is sent verbatim; the content type is whatever the Script default holds.
Script Script::raw(std::string body, int status) {
    Script s;
    s.body = Body::Raw;
    s.raw_body = std::move(body);
    s.status = status;
    return s;
}
// When raw_maker is set, serve() calls it with the logged request and it takes precedence over
// raw_body.
Script Script::raw_from(std::function<std::string(const LoggedRequest&)> f) {
    Script s;
    s.body = Body::Raw;
    s.raw_maker = std::move(f);
    return s;
}
// Keeps the Body::Normal reply and only replaces its status, which serve() applies after the
// handler has run.
Script Script::http_status(int status) { Script s; s.status = status; return s; }
Script Script::close() { Script s; s.body = Body::Close; return s; }
Script Script::delayed(std::chrono::milliseconds d) { Script s; s.delay = d; return s; }
Script Script::held(std::shared_ptr<Gate> g) { Script s; s.gate = std::move(g); return s; }
Script Script::form(std::string name) { Script s; s.forms.push_back(std::move(name)); return s; }
// A negative count is clamped to 0. serve() further limits the count to one byte less than the
// body, so the client never receives the whole reply.
Script Script::cut_reply(std::int64_t after_bytes) {
    Script s;
    s.reply_cut_after = after_bytes < 0 ? 0 : after_bytes;
    return s;
}
Script Script::late_reply(std::chrono::milliseconds d) { Script s; s.reply_delay = d; return s; }
// The restart happens after any gate and delay but before the reply is built, so the request
// itself already sees no sessions.
Script Script::restart() { Script s; s.restarts = true; return s; }
// The function gets the logged request and the finished body, and returns the body to send.
Script Script::rewritten(std::function<std::string(const LoggedRequest&, const std::string&)> f) {
    Script s;
    s.rewrite = std::move(f);
    return s;
}

bool Call::has_form(const std::string& name) const {
    return std::find(forms.begin(), forms.end(), name) != forms.end();
}

// with_output keeps its default here, so output is sent unless set_output overrides it.
Reply Reply::ok(Json output) {
    Reply r;
    r.output = std::move(output);
    return r;
}
// with_output is cleared, so only the error object is sent.
Reply Reply::fail(int code, std::string mesg) {
    Reply r;
    r.error_code = code;
    r.error_mesg = std::move(mesg);
    r.with_output = false;
    return r;
}

// ---------------------------------------------------------------------------
struct Controller::Impl {
    // A registered remote function; needs_session is ignored when the name is in open_functions.
    struct FunctionEntry {
        FunctionHandler handler;
        bool needs_session = true;
    };
    // A handler for plain HTTP paths. The method must match exactly, and the longest matching
    // prefix wins.
    struct PathEntry {
        std::string method, prefix;
        PathHandler handler;
    };

    std::unique_ptr<httplib::Server> server;  // a new one for every start()
    std::thread thread;
    // Kept across stop(), so the next start() binds the same port.
    int bound_port = 0;
    std::atomic<bool> running{false};
    // Set when listen_after_bind returns; start() checks it so its wait cannot spin forever when
    // listening ends at once.
    std::atomic<bool> listen_done{false};

    mutable std::mutex m;                  // guards everything below
    // Notified after each request is logged and after its answer is recorded; wait_until waits on
    // it.
    mutable std::condition_variable log_cv;
    // Wakes sleep_for and pacer waits when stopping is set.
    mutable std::condition_variable stop_cv;
    bool stopping = false;

    std::vector<LoggedRequest> log;
    std::uint64_t next_seq = 0;
    // clear_log sets this to next_seq, so a request's slot is log[seq - first_seq], and requests
    // begun before the clear have no slot.
    std::uint64_t first_seq = 0;           // seq of log[0]

    std::map<std::string, FunctionEntry> functions;
    std::vector<PathEntry> paths;
    // Matched by longest prefix against the path of POST, PUT and PATCH bodies that are not
    // multipart.
    std::vector<std::pair<std::string, BodyTapFactory>> taps;  // prefix, factory
    // Per function, a fixed output that replaces the handler's output in successful replies.
    std::map<std::string, Json> outputs;
    // Script queues keyed by function name; a queue that empties stays as an empty deque.
    std::map<std::string, std::deque<Script>> function_scripts;
    // Keyed by path prefix; take_path_script passes over empty queues.
    std::map<std::string, std::deque<Script>> path_scripts;
    std::deque<Script> any_scripts;        // every route, in arrival order
    // Every gate ever scripted. clear_scripts does not empty it, so stop() can still open gates of
    // scripts already taken or cleared.
    std::vector<std::shared_ptr<Gate>> gates;

    std::string user;
    std::string password_hash;             // sha1_hex of the password
    // Stored as text so reset_password can hash it again.
    std::string factory_password;
    // Bounded by config_.outstanding_codes; login removes the code it uses.
    std::deque<std::string> codes;         // outstanding verification codes
    std::string last_code;
    std::map<std::string, SessionInfo> sessions;
    // Reused by login with same_id. restart() clears sessions but not this, so the same id can
    // come back after a restart.
    std::string last_session;              // the id of the latest right login (kept by restart())
    // A limit on live sessions; once reached, logins that would open a new session fail with
    // *at_cap set.
    std::size_t session_cap = 0;           // 0: no cap
    // Functions callable without a session, whatever their registration says.
    std::set<std::string> open_functions{"GetVerificationCode", "UserLogin"};

    std::map<std::string, std::string> properties;
    std::map<std::string, std::string> state;
    bool uploads_on = false, downloads_on = false;  // "EnableUploadDownload"
    // Name to size; a missing name reads as -1.
    std::map<std::string, std::int64_t> files, temp_files;

    // The first script of the queue, when it takes the request (its `when`
    // accepts it and its `skip` is used up).
    static bool take_from(std::deque<Script>& queue, const LoggedRequest& r, Script& out) {
        // Only the front script is offered. If its `when` rejects the request, nothing behind it
        // is tried and its skip is not spent, so skip counts matching requests only. Example: skip
        // 2, times 1 lets two matching requests through, takes the third and leaves the queue.
        if (queue.empty()) return false;
        Script& s = queue.front();
        if (s.when && !s.when(r)) return false;
        if (s.skip > 0) {
            --s.skip;
            return false;
        }
        // out is a copy, so a gate stays shared with the queued script and with impl->gates.
        out = s;
        // A script whose times is zero or less is never popped and takes every matching request
        // from then on.
        if (s.times > 0 && --s.times == 0) queue.pop_front();
        return true;
    }

    // A key with no queue takes nothing.
    bool take_script(std::map<std::string, std::deque<Script>>& table, const std::string& key,
                     const LoggedRequest& r, Script& out) {
        auto it = table.find(key);
        if (it == table.end()) return false;
        return take_from(it->second, r, out);
    }

    // The script of the longest prefix of `path`; with only_refusals, only
    // when that script keeps the request from the controller (a proxy's
    // refusal): *offered then tells whether it was offered the request.
    bool take_path_script(const LoggedRequest& r, Script& out, bool only_refusals = false,
                          bool* offered = nullptr) {
        // Among non-empty queues, the longest prefix of the path is chosen. If its front script
        // declines, shorter prefixes are not tried.
        std::string best;
        bool found = false;
        for (auto& kv : path_scripts) {
            if (kv.second.empty() || r.path.compare(0, kv.first.size(), kv.first) != 0) continue;
            if (!found || kv.first.size() > best.size()) { best = kv.first; found = true; }
        }
        if (!found) return false;
        // In refusals-only mode a non-refusing front leaves *offered false, so serve() can still
        // offer the request to it with the body.
        if (only_refusals && !path_scripts[best].front().refused) return false;
        // Set before taking, so serve() does not offer the same request a second time and spend a
        // skip twice.
        if (offered) *offered = true;
        return take_script(path_scripts, best, r, out);
    }
};

// ---------------------------------------------------------------------------
Controller::Controller(Config config) : config_(std::move(config)), impl_(new Impl) {
    // The account starts from the configuration. The password is kept hashed for logins and as
    // text for reset_password.
    impl_->user = config_.user;
    impl_->password_hash = sha1_hex(config_.password);
    impl_->factory_password = config_.password;
    register_catalogue(*this);
    register_media_catalogue(*this);
    init_files();
}

// Stopping here joins the listen thread before impl_ and its state are destroyed under the
// handlers.
Controller::~Controller() { stop(); }

void Controller::start() {
    // A running controller is left as it is.
    if (impl_->running) return;
    if (!is_loopback_address(config_.address))
        throw std::runtime_error("emulator: refusing to bind a non-loopback address: " + config_.address);
    impl_->server.reset(new httplib::Server);
    auto& svr = *impl_->server;
    // The worker pool has at least four threads, whatever the configuration asks.
    int threads = std::max(4, config_.worker_threads);
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    svr.set_tcp_nodelay(true);
    // Keep-alive connections are not closed after a handful of requests, so a client can reuse one
    // connection throughout a test; idle ones close after five seconds.
    svr.set_keep_alive_max_count(1000000);
    svr.set_keep_alive_timeout(5);
    // A restarted controller comes back on its old port, which may still have
    // connections in TIME_WAIT.
    auto listening = std::make_shared<std::atomic<int>>(-1);
    svr.set_socket_options([listening](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening->store(static_cast<int>(sock));
    });
    // httplib answers "Expect: 100-continue" with an immediate "100 Continue"
    // unless a handler says otherwise; say so explicitly.
    svr.set_expect_100_continue_handler([](const httplib::Request&, httplib::Response&) { return 100; });

    // GET, DELETE and OPTIONS use httplib's own reading of the body: there are no taps and no
    // early scripts.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        serve(req, res, req.body, {}, static_cast<std::int64_t>(req.body.size()), false, nullptr);
    };
    // Bodies are read by the emulator itself: httplib's own reading refuses
    // form-urlencoded bodies above 8 KiB, and libcurl posts upload chunks
    // under that default content type.
    auto reading_handler = [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
        std::string body;
        std::vector<LoggedRequest::Part> parts;
        std::int64_t size = 0;
        bool cut = false;
        // When set, serve() uses this script and does not take another one.
        std::unique_ptr<Script> early;    // a script taken before the body was read
        bool any_checked = false, path_checked = false;  // scripts offered the head
        // Each multipart header opens a new part, and the data callbacks append to the latest
        // part.
        if (req.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& h) {
                    parts.push_back(LoggedRequest::Part{h.name, h.filename, h.content_type, std::string()});
                    return true;
                },
                [&](const char* data, std::size_t n) {
                    if (!parts.empty()) parts.back().content.append(data, n);
                    return true;
                });
        } else {
            // A tap (the upload side) may take the body as it arrives, unless
            // a script refuses the request first (a proxy in front of the
            // controller): then the body never reaches the controller.
            BodyTap tap;
            {
                // The tap with the longest matching prefix is chosen, looked up under the lock.
                BodyTapFactory factory;
                std::size_t best = 0;
                {
                    std::lock_guard<std::mutex> lk(impl_->m);
                    for (const auto& t : impl_->taps)
                        if (req.path.compare(0, t.first.size(), t.first) == 0 && (!factory || t.first.size() > best)) {
                            factory = t.second;
                            best = t.first.size();
                        }
                    // Scripts are consulted before the body only when a tap exists. Their `when`
                    // sees just the method, path, target and headers: no body, function or client
                    // address yet.
                    if (factory) {
                        LoggedRequest head;
                        head.method = req.method;
                        head.path = req.path;
                        head.target = req.target;
                        for (const auto& h : req.headers) head.headers.emplace_back(h.first, h.second);
                        // A route script is taken now, whatever it does; a
                        // path script only when it refuses the body.
                        Script s;
                        // Set even when nothing is taken, so serve() does not offer the request to
                        // the route scripts again.
                        any_checked = true;
                        if (Impl::take_from(impl_->any_scripts, head, s)) {
                            early.reset(new Script(std::move(s)));
                        } else if (impl_->take_path_script(head, s, true, &path_checked)) {
                            early.reset(new Script(std::move(s)));
                        }
                    }
                }
                // A script taken here holds the chunk when its head comes,
                // before the body is taken (so that what the controller does
                // with the chunk is decided once the gate opens).
                if (early && early->gate) {
                    early->gate->pass();
                    early->gate.reset();
                }
                // With a refusal no tap is made, so the body goes only to the log, as if a proxy
                // had kept it.
                if (factory && !(early && early->refused)) {
                    LoggedRequest head;
                    head.method = req.method;
                    head.path = req.path;
                    head.target = req.target;
                    head.remote_addr = req.remote_addr;
                    head.remote_port = req.remote_port;
                    for (const auto& h : req.headers) head.headers.emplace_back(h.first, h.second);
                    // The factory runs outside the lock, so it may call Controller methods that
                    // take impl_->m.
                    tap = factory(*this, head);
                }
            }
            // A tapped body is kept for the log only when it is small.
            bool keep = !tap || std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) <=
                                            config_.log_body_limit;
            const bool whole = reader([&](const char* data, std::size_t n) {
                // size counts every byte read, whether or not it is kept.
                size += static_cast<std::int64_t>(n);
                if (keep) body.append(data, n);
                // Once the tap cuts, the rest is read and dropped, and the
                // connection closes without a reply. (A connection that is
                // simply no longer read stalls the client instead.)
                if (tap && !cut && !tap(data, n)) cut = true;
                return true;
            });
            // A body that stopped coming (the client went away) is cut too.
            if (!whole) cut = true;
        }
        // For multipart, body_size is the sum of the part contents, not the raw bytes on the wire.
        if (req.is_multipart_form_data())
            for (const auto& p : parts) size += static_cast<std::int64_t>(p.content.size());
        // early lives until serve() returns, so the pointer stays valid while serve uses it.
        serve(req, res, std::move(body), std::move(parts), size, cut, early.get(), any_checked, path_checked);
    };
    // The pattern matches every path; routing happens in serve().
    svr.Get(".*", handler);
    svr.Post(".*", reading_handler);
    svr.Put(".*", reading_handler);
    svr.Patch(".*", reading_handler);
    svr.Delete(".*", handler);
    svr.Options(".*", handler);

    // After a stop(), start() binds the port it had before.
    int port = config_.port != 0 ? config_.port : impl_->bound_port;
    if (port == 0) {
        port = svr.bind_to_any_port(config_.address);
        if (port <= 0) throw std::runtime_error("emulator: cannot bind " + config_.address);
    } else if (!svr.bind_to_port(config_.address, port)) {
        throw std::runtime_error("emulator: cannot bind " + config_.address + ":" + std::to_string(port));
    }
    impl_->bound_port = port;
    // httplib listens with a backlog of 5: dozens of clients connecting at
    // once (a host's many sessions and uploads) overflow it, and the kernel
    // then drops or resets some of their connections. A controller takes
    // them all; listening again widens the backlog of the bound socket.
    if (listening->load() >= 0) ::listen(listening->load(), SOMAXCONN);
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        // Cleared so sleep_for and pacers of the new run wait their full time again.
        impl_->stopping = false;
    }
    impl_->running = true;
    // The socket listens from the bind on: clients may connect at once.
    impl_->listen_done = false;
    // listen_after_bind blocks in the accept loop until server->stop().
    impl_->thread = std::thread([this] {
        impl_->server->listen_after_bind();
        impl_->listen_done = true;
    });
    // httplib's stop() does nothing until its accept loop runs; wait for the
    // loop (a few instructions away) so that an immediate stop() cannot be lost.
    while (!impl_->server->is_running() && !impl_->listen_done) std::this_thread::yield();
}

void Controller::stop() {
    // exchange lets only the first of stop() and the destructor do the work.
    if (!impl_->running.exchange(false)) return;
    // Gates are collected under the lock and opened after it is released. Opening the same gate
    // twice is harmless.
    std::vector<std::shared_ptr<Gate>> gates;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        // With stopping set, sleep_for returns early and pacers return false, so delayed or paced
        // handlers finish.
        impl_->stopping = true;
        gates = impl_->gates;
        for (auto& kv : impl_->function_scripts)
            for (auto& s : kv.second)
                if (s.gate) gates.push_back(s.gate);
        for (auto& kv : impl_->path_scripts)
            for (auto& s : kv.second)
                if (s.gate) gates.push_back(s.gate);
        for (auto& s : impl_->any_scripts)
            if (s.gate) gates.push_back(s.gate);
    }
    impl_->stop_cv.notify_all();
    // A handler blocked in Gate::pass() would otherwise never return, and its worker would keep
    // the server from finishing.
    for (auto& g : gates) g->open();
    impl_->server->stop();
    // Idle keep-alive connections would hold their workers until the
    // keep-alive timeout; end them so the join is prompt.
    for (int fd : server_connections(canonical_address(config_.address), impl_->bound_port, nullptr, 0)) ::shutdown(fd, SHUT_RDWR);
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool Controller::running() const { return impl_->running; }
// 0 until the first start() binds.
int Controller::port() const { return impl_->bound_port; }

std::string Controller::base_url() const {
    std::string host = config_.address;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(impl_->bound_port) + "/";
}

// Returns true when the whole time passed, and false when stop() cut it short.
bool Controller::sleep_for(std::chrono::milliseconds d) const {
    std::unique_lock<std::mutex> lk(impl_->m);
    return !impl_->stop_cv.wait_for(lk, d, [&] { return impl_->stopping; });
}

// Returns a callback the caller invokes with each count of bytes read; it blocks until the running
// total is due at the given rate. Example: at 1000 bytes/s, after 500 bytes in total it returns no
// sooner than half a second after the pacer was made.
Controller::Pacer Controller::pacer(const LoggedRequest& head, std::int64_t bytes_per_second) {
    // A rate of zero or less means no pacing: every call returns true at once.
    if (bytes_per_second <= 0) return [](std::size_t) { return true; };
    // The connection, found by its two ends, is watched for the client's
    // leaving. At a slow rate its receive buffer is made small, so that what
    // the client counts as sent stays close to what was read (a small buffer
    // would slow a fast rate down by itself).
    int fd = -1;
    // The connection is found by the client's end as logged in the head; when it cannot be found,
    // pacing still works but departures go unseen.
    auto found = server_connections(canonical_address(config_.address), impl_->bound_port, &head.remote_addr,
                                    head.remote_port);
    if (!found.empty()) {
        fd = found.front();
        // Below 1 MiB/s the buffer is set to a quarter of a second's bytes, at least 4096: 64
        // KiB/s gives 16384.
        if (bytes_per_second < (1 << 20)) {
            int small = static_cast<int>(std::max<std::int64_t>(4096, bytes_per_second / 4));
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
    }
    struct Paced {
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        std::int64_t taken = 0;
    };
    auto paced = std::make_shared<Paced>();
    Impl* impl = impl_.get();
    return [impl, fd, paced, bytes_per_second](std::size_t n) {
        paced->taken += static_cast<std::int64_t>(n);
        // The due time derives from the cumulative total, so pacing does not drift with the sizes
        // of the chunks.
        const auto due = paced->start + std::chrono::microseconds(paced->taken * 1000000 / bytes_per_second);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= due) return true;
            // Waits come in slices of at most 20 ms, so a stop or a departed client is noticed
            // within about that long.
            const auto slice = std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(20));
            {
                std::unique_lock<std::mutex> lk(impl->m);
                // A stop makes the callback return false, telling the caller to give up on the
                // body.
                if (impl->stop_cv.wait_for(lk, slice, [&] { return impl->stopping; })) return false;
            }
            if (fd >= 0) {
                pollfd p{fd, POLLRDHUP, 0};
                // A poll with zero timeout only samples the state. POLLRDHUP reports the client
                // shutting its sending side.
                if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
            }
        }
    };
}

// ---------------------------------------------------------------------------
// One HTTP request.
void Controller::serve(const httplib::Request& req, httplib::Response& res, std::string body_in,
                       std::vector<LoggedRequest::Part> parts, std::int64_t body_size, bool cut,
                       const Script* taken, bool any_checked, bool path_checked) {
    // Builds the log entry from the request; the body may already be cut or, for a tapped upload,
    // left out.
    LoggedRequest e;
    e.method = req.method;
    e.path = req.path;
    e.target = req.target;
    for (const auto& h : req.headers) {
        // httplib adds the connection's ends as pseudo headers.
        if (h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" || h.first == "LOCAL_ADDR" ||
            h.first == "LOCAL_PORT")
            continue;
        e.headers.emplace_back(h.first, h.second);
    }
    e.body = std::move(body_in);
    e.parts = std::move(parts);
    e.body_size = body_size;
    e.cut = cut;
    e.remote_addr = req.remote_addr;
    e.remote_port = req.remote_port;
    bool json_endpoint = false;
    split_session(req.path, e.session, json_endpoint);
    // Parsing is attempted only when the first non-blank character is '{'. A failed parse leaves
    // is_json false and function empty, so json_reply refuses the request as invalid.
    auto first = e.body.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && e.body[first] == '{') {
        try {
            e.json = Json::parse(e.body);
            e.is_json = true;
        } catch (const std::exception&) {
            e.is_json = false;
        }
    }
    // Each level must be an object and the name a string; has_input tells an absent input from a
    // null one.
    if (e.is_json && e.json.is_object()) {
        auto p = e.json.find("protocol");
        if (p != e.json.end() && p->is_object()) {
            auto rf = p->find("remotefunction");
            if (rf != p->end() && rf->is_object()) {
                auto n = rf->find("name");
                if (n != rf->end() && n->is_string()) e.function = n->get<std::string>();
                auto in = rf->find("input");
                if (in != rf->end()) {
                    e.has_input = true;
                    e.input = *in;
                }
            }
        }
    }

    Script script;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        // Sequence numbers are given under the same lock as the push, so the log stays in seq
        // order.
        e.seq = impl_->next_seq++;
        if (taken) {
            script = *taken;
            scripted = true;
        }
        // The precedence is route scripts, then function scripts, then path scripts. A request
        // offered to one kind before its body was read is not offered to it again.
        if (!scripted && !any_checked) scripted = Impl::take_from(impl_->any_scripts, e, script);
        if (!scripted && !e.function.empty()) scripted = impl_->take_script(impl_->function_scripts, e.function, e, script);
        // A cut request takes no path script, since it gets no reply.
        if (!scripted && !cut && !path_checked) scripted = impl_->take_path_script(e, script);
        // The request is logged before its gate, delay or restart, so a test can see a held
        // request.
        impl_->log.push_back(e);
    }
    impl_->log_cv.notify_all();

    if (scripted) {
        // These run outside the lock, so other requests are served while this one is held or
        // delayed; the delay ends early at stop().
        if (script.gate) script.gate->pass();
        if (script.delay.count() > 0) sleep_for(script.delay);
        if (script.restarts) restart();
    }

    int status = 200;
    std::string body;
    std::string content_type = "application/json;charset=UTF-8";
    std::vector<std::pair<std::string, std::string>> extra_headers;
    bool close = false;
    std::int64_t cut_after = -1;
    bool stall = false;

    // A cut body gets no reply, whatever the script says.
    if (cut) {
        close = true;
    } else if (scripted && script.body != Script::Body::Normal) {
        status = script.status;
        content_type = script.content_type;
        switch (script.body) {
        case Script::Body::Error: {
            // A controller's refusal names the function it refuses.
            Json reply;
            // named_function also finds the name in a multipart "command" part.
            reply["remotefunction"]["name"] = named_function(e);
            reply["remotefunction"]["error"]["code"] = script.error_code;
            reply["remotefunction"]["error"]["mesg"] = script.error_mesg;
            body = reply.dump();
            break;
        }
        case Script::Body::Empty: body.clear(); break;
        // The content type is forced to HTML whatever the script holds.
        case Script::Body::Html: body = html_page(script.status); content_type = "text/html"; break;
        case Script::Body::Raw: body = script.raw_maker ? script.raw_maker(e) : script.raw_body; break;
        case Script::Body::Close: close = true; break;
        case Script::Body::Normal: break;
        }
    } else {
        // Only POST to the JSON endpoint reaches the remote functions; the script's forms go to
        // the handler.
        if (json_endpoint && req.method == "POST") {
            body = json_reply(e, scripted ? script.forms : std::vector<std::string>());
        } else {
            // Without a matching path handler the reply is this 404 page.
            HttpReply hr;
            hr.status = 404;
            hr.content_type = "text/html";
            hr.body = "<html><body><h1>404 Not Found</h1></body></html>\n";
            PathHandler ph;
            {
                std::lock_guard<std::mutex> lk(impl_->m);
                std::size_t best = 0;
                // The method must match exactly, and the longest matching prefix wins.
                for (const auto& p : impl_->paths) {
                    if (p.method != req.method || req.path.compare(0, p.prefix.size(), p.prefix) != 0) continue;
                    if (!ph || p.prefix.size() > best) { ph = p.handler; best = p.prefix.size(); }
                }
            }
            if (ph) {
                // The handler starts from a default reply, not from the 404.
                hr = HttpReply();
                try {
                    ph(*this, e, hr);
                } catch (const std::exception& ex) {
                    // A throwing handler gives a 500 whose body names the exception; the content
                    // type stays as the handler left it.
                    hr.status = 500;
                    hr.body = std::string("emulator handler failed: ") + ex.what();
                }
            }
            status = hr.status;
            body = std::move(hr.body);
            content_type = hr.content_type;
            extra_headers = hr.headers;
            cut_after = hr.cut_after;
            stall = hr.stall;
        }
        // A script that keeps the usual body keeps its status too, unless
        // it names another one (http_status).
        if (scripted && script.status != 200) status = script.status;
        // The rewrite sees the final body, whether from json_reply or a path handler.
        if (scripted && script.rewrite) body = script.rewrite(e, body);
    }

    // A reply cut in the middle: never the whole body (no body at all is
    // no reply).
    if (scripted && script.reply_cut_after >= 0 && !close) {
        if (body.empty()) {
            close = true;
        } else {
            cut_after = std::min<std::int64_t>(script.reply_cut_after, static_cast<std::int64_t>(body.size()) - 1);
            stall = false;
        }
    }
    // A status of 0 in the log means the client got no reply.
    if (close) status = 0;
    // The log shows the answer before the client can see it.
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        // clear_log() may have run since the request was logged; its slot is then gone and the
        // answer is not recorded.
        if (e.seq >= impl_->first_seq && e.seq - impl_->first_seq < impl_->log.size()) {
            auto& slot = impl_->log[static_cast<std::size_t>(e.seq - impl_->first_seq)];
            slot.answered = true;
            slot.status = status;
            slot.reply = body;
        }
    }
    impl_->log_cv.notify_all();
    // Delaying after the log update lets a test see the answer before the client does.
    if (scripted && script.reply_delay.count() > 0) sleep_for(script.reply_delay);

    if (close) {
        // The connection is found by its four ends and shut down, so httplib cannot write anything
        // on it.
        for (int fd : server_connections(req.local_addr, req.local_port, &req.remote_addr, req.remote_port))
            ::shutdown(fd, SHUT_RDWR);
        res.status = 500;  // never written: the connection is gone
    } else {
        res.status = status;
        for (const auto& h : extra_headers) res.set_header(h.first.c_str(), h.second);
        if (cut_after < 0) {
            res.set_content(body, content_type.c_str());
        } else {
            // The whole length is announced; the body stops after cut_after
            // bytes (held first when stalling), and the connection closes.
            auto shared = std::make_shared<std::string>(std::move(body));
            std::size_t limit = static_cast<std::size_t>(std::min<std::int64_t>(cut_after, static_cast<std::int64_t>(shared->size())));
            res.set_content_provider(shared->size(), content_type.c_str(),
                                     [this, shared, limit, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset < limit) {
                                             sink.write(shared->data() + offset, limit - offset);
                                             return true;
                                         }
                                         if (stall) sleep_for(std::chrono::minutes(2));
                                         return false;
                                     });
        }
    }
}

// The JSON remote-function endpoint.
std::string Controller::json_reply(const LoggedRequest& e, const std::vector<std::string>& forms) {
    // Every refusal names the requested function and carries the code and message.
    Json reply;
    auto refuse = [&](int code, const std::string& mesg) {
        reply["remotefunction"]["name"] = e.function;
        reply["remotefunction"]["error"]["code"] = code;
        reply["remotefunction"]["error"]["mesg"] = mesg;
        return reply.dump();
    };
    // A body that is not JSON, or names no function, gets the bad-request code.
    if (!e.is_json || e.function.empty()) return refuse(config_.bad_request_code, "invalid request");
    // A controller serves only its own protocol: the envelope's name and
    // version, and a trace code of decimal digits. The form "any-envelope"
    // lets a test through with another.
    if (std::find(forms.begin(), forms.end(), "any-envelope") == forms.end()) {
        // A non-empty function implies protocol and remotefunction are objects, so at() does not
        // throw here.
        const Json& p = e.json.at("protocol");
        auto member = [](const Json& o, const char* key) {
            auto it = o.find(key);
            // A missing or non-string member yields a one-character value that fails every
            // comparison below.
            return it != o.end() && it->is_string() ? it->get<std::string>() : std::string("\x01");
        };
        const std::string trace = member(p.at("remotefunction"), "tracecode");
        // The trace code must be 1 to 10 decimal digits: "0123" passes, while "" and "12345678901"
        // fail.
        bool digits = !trace.empty() && trace.size() <= 10 &&
                      std::all_of(trace.begin(), trace.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (member(p, "name") != "QZ-COM2" || member(p, "version") != "1.0" || !digits)
            return refuse(config_.bad_request_code, "invalid envelope");
    }

    FunctionHandler handler;
    bool needs_session = true;
    std::string live_session;
    bool override_output = false;
    Json output_override;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        // An open function never needs a session, even one registered with needs_session set.
        auto it = impl_->functions.find(e.function);
        if (it != impl_->functions.end()) {
            handler = it->second.handler;
            needs_session = it->second.needs_session && !impl_->open_functions.count(e.function);
        }
        // A session that is named but unknown is refused even for open functions such as
        // UserLogin.
        if (!e.session.empty()) {
            if (!impl_->sessions.count(e.session)) return refuse(config_.session_error_code, "invalid session");
            live_session = e.session;
        }
        // Without a session, an unknown function gets the same "no session" refusal as a known
        // one, so the function list is not revealed before login.
        if (!handler) {
            if (live_session.empty()) return refuse(config_.session_error_code, "no session");
            return refuse(config_.unknown_function_code, "unknown remote function " + e.function);
        }
        if (needs_session && live_session.empty()) return refuse(config_.session_error_code, "no session");
        // The override is copied under the lock, so the handler and reply building run without
        // holding it.
        auto o = impl_->outputs.find(e.function);
        if (o != impl_->outputs.end()) {
            override_output = true;
            output_override = o->second;
        }
    }

    // An absent input is handed to handlers as a null Json value.
    static const Json null_input;
    // The handler runs outside the lock, so it may call any Controller method.
    Call call{*this, e, e.function, e.has_input ? e.input : null_input, live_session, forms};
    Reply r;
    try {
        r = handler(call);
    } catch (const std::exception& ex) {
        // A handler that throws, for example on a missing input member, gets a bad-request refusal
        // with the exception's text.
        r = Reply::fail(config_.bad_request_code, std::string("bad input: ") + ex.what());
    }
    auto& rf = reply["remotefunction"];
    rf["name"] = e.function;
    // Extra members are copied after the name, so an extra named "name" replaces it.
    for (auto it = r.extra.begin(); it != r.extra.end(); ++it) rf[it.key()] = it.value();
    // An error wins over any output. An override is sent even when the handler asked for no
    // output.
    if (r.error_code != 0) {
        rf["error"]["code"] = r.error_code;
        rf["error"]["mesg"] = r.error_mesg;
    } else if (override_output) {
        rf["output"] = output_override;
    } else if (r.with_output) {
        rf["output"] = r.output;
    }
    return reply.dump();
}

// ---------------------------------------------------------------------------
// Account and sessions.
void Controller::set_account(const std::string& user, const std::string& password) {
    // The factory password is unchanged, so reset_password still restores the configured one.
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->user = user;
    impl_->password_hash = sha1_hex(password);
}

std::string Controller::user() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->user;
}

bool Controller::password_is(const std::string& password) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->password_hash == sha1_hex(password);
}

void Controller::set_factory_password(const std::string& password) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->factory_password = password;
}

// Stays readable after the code is used or dropped; only a new issue_code changes it.
std::string Controller::last_verification_code() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->last_code;
}

// Sessions come back ordered by id.
std::vector<SessionInfo> Controller::sessions() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    std::vector<SessionInfo> out;
    for (const auto& kv : impl_->sessions) out.push_back(kv.second);
    return out;
}

bool Controller::session_alive(const std::string& id) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->sessions.count(id) != 0;
}

void Controller::end_session(const std::string& id) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->sessions.erase(id);
}

// Sessions and outstanding codes go, but last_session is kept, so a same-id login can bring the
// same id back.
void Controller::restart() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->sessions.clear();
    impl_->codes.clear();
}

bool Controller::uploads_enabled() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->uploads_on;
}

bool Controller::downloads_enabled() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->downloads_on;
}

void Controller::set_uploads_enabled(bool on) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->uploads_on = on;
}

void Controller::set_downloads_enabled(bool on) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->downloads_on = on;
}

void Controller::set_session_cap(std::size_t cap) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->session_cap = cap;
}

void Controller::allow_without_session(const std::string& function, bool allowed) {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (allowed) impl_->open_functions.insert(function);
    else impl_->open_functions.erase(function);
}

// Used by the catalogue: issue a challenge, check a login, change the password.
std::string Controller::issue_code() {
    // The code is drawn before locking, and only the newest max(1, outstanding_codes) are kept.
    // With a limit of 2, codes A and B followed by C leave B and C.
    std::string code = random_hex(16);
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->codes.push_back(code);
    while (impl_->codes.size() > static_cast<std::size_t>(std::max(1, config_.outstanding_codes)))
        impl_->codes.pop_front();
    impl_->last_code = code;
    return code;
}

// Returns the session id, or "" on any failure. *at_cap is set only when the session cap blocked
// an otherwise valid login.
std::string Controller::login(const std::string& user, const std::string& password,
                              const std::string& code, bool* at_cap, bool same_id) {
    if (at_cap) *at_cap = false;
    std::lock_guard<std::mutex> lk(impl_->m);
    // A challenge serves one login attempt, whatever its outcome.
    auto it = std::find(impl_->codes.begin(), impl_->codes.end(), code);
    // The code is consumed before user and password are checked, so a failed attempt also spends
    // it.
    if (code.empty() || it == impl_->codes.end()) return std::string();
    impl_->codes.erase(it);
    if (user != impl_->user) return std::string();
    // Two forms are accepted: sha1_hex of the code followed by the stored hash, or the code
    // followed by the plain password, whose hash must match. The session records which form was
    // used.
    bool hashed = password == sha1_hex(code + impl_->password_hash);
    bool plain = !hashed && password.size() >= code.size() &&
                 password.compare(0, code.size(), code) == 0 &&
                 sha1_hex(password.substr(code.size())) == impl_->password_hash;
    if (!hashed && !plain) return std::string();
    const bool again = same_id && !impl_->last_session.empty();
    // Re-logging into a live last session opens nothing, so the cap is not checked for it.
    const bool opens = !again || impl_->sessions.count(impl_->last_session) == 0;
    if (opens && impl_->session_cap != 0 && impl_->sessions.size() >= impl_->session_cap) {
        if (at_cap) *at_cap = true;
        return std::string();
    }
    // A new session gets 32 random hex characters; a same-id login reuses the last id and replaces
    // its info.
    std::string sid = again ? impl_->last_session : random_hex(32);
    impl_->sessions[sid] = SessionInfo{sid, user, plain};
    impl_->last_session = sid;
    return sid;
}

// The new hash is stored as given. Live sessions are kept and the factory password is unchanged.
bool Controller::change_password(const std::string& user, const std::string& new_hash) {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (user != impl_->user) return false;
    impl_->password_hash = new_hash;
    return true;
}

bool Controller::reset_password(const std::string& user) {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (user != impl_->user) return false;
    // The stored password becomes the factory one.
    impl_->password_hash = sha1_hex(impl_->factory_password);
    return true;
}

// ---------------------------------------------------------------------------
// Properties.
std::string Controller::property(const std::string& name) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    auto it = impl_->properties.find(name);
    // An absent property reads as ""; has_property tells it apart from an empty one.
    return it == impl_->properties.end() ? std::string() : it->second;
}

bool Controller::has_property(const std::string& name) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->properties.count(name) != 0;
}

void Controller::set_property(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->properties[name] = value;
}

void Controller::remove_property(const std::string& name) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->properties.erase(name);
}

std::map<std::string, std::string> Controller::properties() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->properties;
}

// ---------------------------------------------------------------------------
// Replies and handlers.
void Controller::set_output(const std::string& function, Json output) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // The stored output replaces the handler's output in every successful reply of that function
    // until cleared.
    impl_->outputs[function] = std::move(output);
}

void Controller::clear_output(const std::string& function) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->outputs.erase(function);
}

void Controller::clear_outputs() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->outputs.clear();
}

void Controller::register_function(const std::string& name, FunctionHandler handler, bool needs_session) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Registering a name again replaces its handler and session rule.
    impl_->functions[name] = Impl::FunctionEntry{std::move(handler), needs_session};
}

bool Controller::has_function(const std::string& name) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->functions.count(name) != 0;
}

std::vector<std::string> Controller::functions() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    std::vector<std::string> out;
    for (const auto& kv : impl_->functions) out.push_back(kv.first);
    return out;
}

void Controller::register_path(const std::string& method, const std::string& prefix, PathHandler handler) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Only an exact method-and-prefix pair is replaced; because lookup takes the longest prefix,
    // registration order does not matter.
    for (auto& p : impl_->paths)
        if (p.method == method && p.prefix == prefix) {
            p.handler = std::move(handler);
            return;
        }
    impl_->paths.push_back(Impl::PathEntry{method, prefix, std::move(handler)});
}

// ---------------------------------------------------------------------------
// Scripting.
void Controller::script(const std::string& function, Script s) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // The gate is recorded so stop() can open it even after the script leaves its queue.
    if (s.gate) impl_->gates.push_back(s.gate);
    impl_->function_scripts[function].push_back(std::move(s));
}

void Controller::script_path(const std::string& prefix, Script s) {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (s.gate) impl_->gates.push_back(s.gate);
    impl_->path_scripts[prefix].push_back(std::move(s));
}

void Controller::script_any(Script s) {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (s.gate) impl_->gates.push_back(s.gate);
    impl_->any_scripts.push_back(std::move(s));
}

// Queued scripts go, but their gates stay recorded, so stop() still opens any held request.
void Controller::clear_scripts() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->function_scripts.clear();
    impl_->path_scripts.clear();
    impl_->any_scripts.clear();
}

// ---------------------------------------------------------------------------
// Request log.
std::vector<LoggedRequest> Controller::requests() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Returns a copy, so callers can read it without holding the lock.
    return impl_->log;
}

std::vector<LoggedRequest> Controller::requests_for(const std::string& function) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    std::vector<LoggedRequest> out;
    for (const auto& r : impl_->log)
        if (r.function == function) out.push_back(r);
    return out;
}

std::size_t Controller::request_count() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->log.size();
}

std::size_t Controller::count(const std::string& function) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                                  [&](const LoggedRequest& r) { return r.function == function; }));
}

// The most recent request of the function; throws std::out_of_range when the log has none.
LoggedRequest Controller::last(const std::string& function) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    for (auto it = impl_->log.rbegin(); it != impl_->log.rend(); ++it)
        if (it->function == function) return *it;
    throw std::out_of_range("emulator: no request of " + function);
}

LoggedRequest Controller::last() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (impl_->log.empty()) throw std::out_of_range("emulator: no request");
    return impl_->log.back();
}

// first_seq moves to next_seq, so requests still in flight find no slot when they are answered.
void Controller::clear_log() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->log.clear();
    impl_->first_seq = impl_->next_seq;
}

// The predicate runs with impl_->m held, so it must not call Controller methods that lock it. It
// is rechecked on each arrival and each recorded answer.
bool Controller::wait_until(const std::function<bool(const std::vector<LoggedRequest>&)>& pred,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(impl_->m);
    return impl_->log_cv.wait_for(lk, timeout, [&] { return pred(impl_->log); });
}

bool Controller::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([n](const std::vector<LoggedRequest>& log) { return log.size() >= n; }, timeout);
}

// The function is captured by reference; that is safe because wait_until returns before this call
// does.
bool Controller::wait_for_function(const std::string& function, std::size_t n,
                                   std::chrono::milliseconds timeout) const {
    return wait_until(
        [&](const std::vector<LoggedRequest>& log) {
            return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const LoggedRequest& r) {
                       return r.function == function;
                   })) >= n;
        },
        timeout);
}

// ---------------------------------------------------------------------------
// File store.
void Controller::set_file(const std::string& name, std::int64_t size) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Sizes only; the store holds no contents. file_size reads -1 for an absent name.
    impl_->files[name] = size;
}

void Controller::remove_file(const std::string& name) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->files.erase(name);
}

bool Controller::has_file(const std::string& name) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->files.count(name) != 0;
}

std::int64_t Controller::file_size(const std::string& name) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    auto it = impl_->files.find(name);
    return it == impl_->files.end() ? -1 : it->second;
}

std::vector<std::string> Controller::file_names() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    std::vector<std::string> out;
    for (const auto& kv : impl_->files) out.push_back(kv.first);
    return out;
}

void Controller::remove_temp_file(const std::string& name) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->temp_files.erase(name);
}

// Registering a prefix again replaces its factory.
void Controller::register_body_tap(const std::string& prefix, BodyTapFactory factory) {
    std::lock_guard<std::mutex> lk(impl_->m);
    for (auto& t : impl_->taps)
        if (t.first == prefix) {
            t.second = std::move(factory);
            return;
        }
    impl_->taps.emplace_back(prefix, std::move(factory));
}

// A separate store from files, with the same -1 for an absent name.
void Controller::set_temp_file(const std::string& name, std::int64_t size) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->temp_files[name] = size;
}

std::int64_t Controller::temp_file_size(const std::string& name) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    auto it = impl_->temp_files.find(name);
    return it == impl_->temp_files.end() ? -1 : it->second;
}

std::string Controller::state(const std::string& key) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    // An absent key reads as "".
    auto it = impl_->state.find(key);
    return it == impl_->state.end() ? std::string() : it->second;
}

void Controller::set_state(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->state[key] = value;
}

}  // namespace emu
