// In-process controller emulator: a display controller's HTTP remote-function
// service on a loopback address, for tests and for the standalone
// screenlink-emulator program.
//
// It speaks what a controller speaks on the wire:
//   * JSON requests posted to "/" (before a login) or "/;stok=<sid>/" (inside
//     a session), each an envelope {"protocol":{"name","version",
//     "remotefunction":{"name","tracecode","input"}}};
//   * replies {"remotefunction":{"name":..,"output":{..}}}, or
//     {"remotefunction":{"name":..,"error":{"code":N,"mesg":".."}}} for a
//     refusal; "GetVerificationCode" answers with
//     {"remotefunction":{"name":..,"verificationcode":".."}};
//   * the verification code (a fresh random challenge for every request of
//     it, each usable for one login), "UserLogin" in both forms: the password
//     field is sha1hex(code + sha1hex(password)) or code + password;
//     "UserLogout", "ChangePassword", "ResetPassword";
//   * session ids: a login's output carries "sessionid"; a request whose URL
//     names an unknown or ended session, or a request without a session for a
//     function that needs one, gets an error reply (session_error_code);
//   * a property table ("GetProperty"/"SetProperty") and every remote function
//     of the system/settings/playback/storage catalogue with a default reply
//     that tests can replace.
//
// It shares no code with the library on purpose: its JSON is nlohmann's, its
// SHA-1 and Base64 are its own, so the two cannot share a bug.
//
// Everything is thread-safe: the HTTP workers and the test thread may call
// any method at any time. Handlers registered by other files run on the HTTP
// worker threads without any emulator lock held, so they may call back into
// the Controller.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace emu {

// Member order is kept as received / as built, so tests can assert on it.
using Json = nlohmann::ordered_json;

// The error message a controller in synchronous mode gives when it is sent an
// asynchronous program.
extern const char* const kAsyncRefusalText;  // "Asynchronous program is invalid on Synchronous mode."

// ---------------------------------------------------------------------------
// Configuration, fixed at construction.
// ---------------------------------------------------------------------------
struct Config {
    std::string address = "127.0.0.2";  // must be a loopback address (127.0.0.0/8 or ::1)
    int port = 0;                       // 0: an ephemeral port, see Controller::port()
    std::string user = "mirel";         // the account
    std::string password = "mirel";
    std::string storage_dir;            // file store folder (empty: none); used by the file side
    int worker_threads = 32;            // HTTP workers; each kept-alive connection holds one
    int outstanding_codes = 64;         // verification codes valid at once; the oldest lapses first

    // Error codes of the refusals the emulator makes by itself.
    int login_error_code = 4001;         // wrong user, password or verification code
    int session_error_code = 4002;       // unknown/ended session, or none where one is needed
    int unknown_function_code = 4003;    // no handler for the remote function
    int bad_request_code = 4004;         // body is not a JSON envelope
    int password_error_code = 4005;      // password change/reset refused
    int file_error_code = 4006;          // "MoveFile"/"copyFile" refused: no such file, MD5 mismatch
    int play_error_code = 4007;          // "Play"/"insertList" refused: the list, a program or a medium not stored
    int session_limit_code = 4008;       // "UserLogin" refused: the cap on open sessions is reached
    int disk_error_code = 4009;          // "QueryDisk" refused: no such storage medium

    // Upload chunks (bodies taken by a body tap) longer than this are
    // logged by their size only (LoggedRequest::body_size): they go straight
    // to their temporary file. Other bodies are always logged whole.
    std::size_t log_body_limit = 1 << 20;
};

// ---------------------------------------------------------------------------
// The request log: one entry per HTTP request, in arrival order.
// ---------------------------------------------------------------------------
struct LoggedRequest {
    std::uint64_t seq = 0;       // 0, 1, 2 ... in the order the requests arrived
    std::string method;          // "POST", "GET", ...
    std::string path;            // decoded path without query, e.g. "/;stok=ab12/"
    std::string target;          // the raw request target as sent
    std::vector<std::pair<std::string, std::string>> headers;  // name, value
    std::string body;            // the raw body bytes, exactly as received (empty for
                                 // multipart/form-data: see parts)
    struct Part {
        std::string name, filename, content_type, content;
    };
    std::vector<Part> parts;     // multipart/form-data: the parts, in order
    std::string remote_addr;
    int remote_port = -1;
    std::int64_t body_size = 0;  // bytes of the body received (also when `body` is not kept)
    bool cut = false;            // reading stopped by a fault: the connection was closed, no reply

    // The remote-function view of a JSON request (empty/null otherwise).
    bool is_json = false;        // body parsed as JSON
    Json json;                   // the whole parsed body (null when not JSON)
    std::string function;        // "protocol.remotefunction.name" ("" when none)
    bool has_input = false;      // the envelope carried "input"
    Json input;                  // "protocol.remotefunction.input" as received (null when none)
    std::string session;         // the session id named in the URL (";stok=<sid>"), "" when none

    // The answer, filled in once it is decided (before it is written).
    bool answered = false;
    int status = 0;              // HTTP status sent (0: connection closed without reply)
    std::string reply;           // the reply body sent

    // First header of that name (case-insensitive); "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// ---------------------------------------------------------------------------
// Scripting faults and replies, per remote function or per path.
// ---------------------------------------------------------------------------

// A gate holds replies until the test opens it: the request is logged and its
// worker waits; the test waits for held() to reach a count (no sleeping), then
// opens the gate. Once open it stays open. Controller::stop() opens all gates.
class Gate {
public:
    void open();
    bool is_open() const;
    // Number of requests that have reached this gate (held or passed).
    std::size_t arrived() const;
    // Waits until at least n requests have reached the gate; false on timeout.
    bool wait_arrived(std::size_t n, std::chrono::milliseconds timeout) const;

    // Used by the emulator: blocks until open. Returns at once when open.
    void pass();

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool open_ = false;
    std::size_t arrived_ = 0;
};

struct Script {
    enum class Body {
        Normal,   // the function's usual reply (or the path handler's)
        Error,    // {"remotefunction":{"name":..,"error":{"code":error_code,"mesg":error_mesg}}}
        Empty,    // an empty body
        Html,     // an HTML page (not JSON)
        Raw,      // raw_body as given
        Close,    // the connection is closed without any reply. Note: when a
                  // reused keep-alive connection closes without a reply,
                  // libcurl retries the request once on a fresh connection;
                  // leave the script unlimited (or limit(2)) for the client
                  // to see the failure (CURLE_GOT_NOTHING, 52).
    };
    Body body = Body::Normal;
    int status = 200;                        // HTTP status of the reply
    int error_code = 0;
    std::string error_mesg;
    std::string raw_body;
    // Body::Raw made from the request instead (see raw_from).
    std::function<std::string(const LoggedRequest&)> raw_maker;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};      // wait before replying (cut short by stop())
    std::shared_ptr<Gate> gate;              // hold the reply until the gate opens
    int times = -1;                          // applies to the next `times` matching requests; -1: until cleared
    bool refused = false;                    // a proxy answered: see refusal()
    // Forms of the normal reply that a handler knows (e.g. "FindFile"'s
    // "absent-left-out"); the handler reads them from Call::forms. See the
    // README for the forms each function answers.
    std::vector<std::string> forms;
    // Which requests the script takes (empty: every request offered to it).
    // A request it does not take passes untouched and is not counted. It
    // runs under the emulator's lock (read the request only); on an upload
    // chunk it sees the head (method, path, headers), the body not yet read.
    std::function<bool(const LoggedRequest&)> when;
    int skip = 0;                            // the first `skip` requests it takes pass untouched
    // The reply is cut: its whole length is announced, only this many bytes
    // of its body go out (never all of them), then the connection closes.
    // The function runs as usual. -1: no cut.
    std::int64_t reply_cut_after = -1;
    // The function runs at once; its reply goes out this long after.
    std::chrono::milliseconds reply_delay{0};
    // The controller restarts as the request arrives (after a gate or
    // delay): it forgets every session and challenge, as restart() does,
    // then answers the request as usual, so a request in a session is
    // refused as one the controller no longer knows.
    bool restarts = false;
    // The function (or path handler) runs as usual; its reply body goes out
    // as this returns it, from the request and the body it would have had
    // (say, that reply under another function's name, or with a member
    // repeated: texts nlohmann's JSON cannot hold).
    std::function<std::string(const LoggedRequest&, const std::string& body)> rewrite;

    // Builders.
    static Script error(int code, std::string mesg);
    static Script async_refusal(int code = 7);   // message holds kAsyncRefusalText
    static Script empty();
    static Script html(int status = 200);        // the controller answers an HTML page
    // A refusal by a reverse proxy in front of the controller: an HTML page
    // naming the status (413, 502, 503 ...), and the request never reaches
    // the controller: no remote function runs, an upload chunk's bytes are
    // not written, a download sends nothing of the file. Any route: per
    // remote function with script(), per path with script_path().
    static Script refusal(int status);
    static Script raw(std::string body, int status = 200);
    // A raw body made from the request (say, naming its function); the
    // request is not carried out, as with raw().
    static Script raw_from(std::function<std::string(const LoggedRequest&)> f);
    static Script http_status(int status);       // normal reply body with another HTTP status
    static Script close();
    static Script delayed(std::chrono::milliseconds d);
    static Script held(std::shared_ptr<Gate> g);
    static Script form(std::string name);        // the normal reply in another form
    // The connection reset in the middle of the reply: the function runs, the
    // first after_bytes bytes of its reply go out, then the connection closes.
    static Script cut_reply(std::int64_t after_bytes);
    // The function runs at once, its reply comes `d` later (say, after the
    // client's timeout).
    static Script late_reply(std::chrono::milliseconds d);
    // The controller restarts just before it takes the request (restarts).
    static Script restart();
    // The function runs; its reply body is rewritten (see `rewrite`).
    static Script rewritten(std::function<std::string(const LoggedRequest&, const std::string&)> f);
    Script& with(std::string name) { forms.push_back(std::move(name)); return *this; }
    Script& limit(int n) { times = n; return *this; }
    Script& after(std::chrono::milliseconds d) { delay = d; return *this; }
    Script& hold(std::shared_ptr<Gate> g) { gate = std::move(g); return *this; }
    Script& only(std::function<bool(const LoggedRequest&)> f) { when = std::move(f); return *this; }
    Script& skip_first(int n) { skip = n; return *this; }
};

// ---------------------------------------------------------------------------
// Extension points: remote-function handlers and path handlers.
// ---------------------------------------------------------------------------
class Controller;

struct Call {
    Controller& controller;
    const LoggedRequest& request;
    const std::string& function;
    const Json& input;           // the request's input (null when none)
    const std::string& session;  // the live session id, "" when called without one
    const std::vector<std::string>& forms;  // the forms a script asked for (usually none)

    bool has_form(const std::string& name) const;
};

struct Reply {
    Json output = Json::object();   // "output" of a good reply
    bool with_output = true;        // false: no "output" member at all
    int error_code = 0;             // non-zero: an error reply with this code...
    std::string error_mesg;         // ...and this message
    Json extra = Json::object();    // further members of "remotefunction" (e.g. "verificationcode")

    static Reply ok(Json output = Json::object());
    static Reply fail(int code, std::string mesg);
};

using FunctionHandler = std::function<Reply(Call&)>;

// A raw HTTP request on a path other than the JSON endpoints ("/" and
// "/;stok=<sid>/"): uploads, downloads, dynamic posts.
struct HttpReply {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
    // A fault: the whole length is announced but only the first cut_after
    // bytes of the body are sent before the connection is closed (-1: the
    // whole body). With `stall` the connection is held first, until stop().
    std::int64_t cut_after = -1;
    bool stall = false;
};

// A tap on request bodies under a path prefix, made per request from the
// request's head (method, path, headers, the client's address and port)
// before its body is read; not made when a script refuses the request. It sees
// each block as it arrives; returning false cuts the request: the rest of
// the body is read and dropped, the connection is closed without a reply
// and the request logged as cut. An empty tap leaves the body to the path
// handler.
using BodyTap = std::function<bool(const char* data, std::size_t n)>;
using BodyTapFactory = std::function<BodyTap(Controller&, const LoggedRequest& head)>;

// Faults of the upload endpoint, for chunks of one upload id ("" any) whose
// first byte is at from_offset or beyond, for `times` chunks (-1: until
// cleared).
struct UploadFault {
    enum class Kind {
        None,
        Cut,        // keep after_bytes of the chunk, drop the rest, close without reply
                    // (libcurl sends a request again once when a reused
                    // connection closes without reply: cut with times > 1)
        Stall,      // keep after_bytes, then stop reading (until stall_ms or stop())
        Mismatch,   // lose the chunk, answer a range that holds no offset of it
        ErrorPage,  // keep the chunk, answer an HTML error page (500)
    };
    Kind kind = Kind::None;
    std::int64_t after_bytes = 0;
    std::int64_t from_offset = 0;
    std::string id;
    int times = -1;
    long stall_ms = 120000;
};

// Faults of downloads: send after_bytes of the body, then close the
// connection (or, with stall, hold it until stop()); for `times` downloads
// (-1: until cleared). after_bytes -1: no fault.
struct DownloadFault {
    std::int64_t after_bytes = -1;
    bool stall = false;
    int times = -1;
};
using PathHandler = std::function<void(Controller&, const LoggedRequest&, HttpReply&)>;

// A stored file made by a remote function ("MoveFile" from a temporary
// upload, "copyFile" from a stored file), in the order they were made.
struct Placement {
    std::uint64_t seq = 0;         // the request that made it (LoggedRequest::seq)
    std::string function;          // "MoveFile", "copyFile"
    std::string source;            // the upload id or the stored file it came from
    std::string name;              // the stored file it made (or replaced)
    std::int64_t size = 0;         // bytes placed
    std::int64_t total = -1;       // bytes the upload announced (-1: not an upload)
    // The source held every byte of its announced total (a copy: the file
    // copied was itself whole when it was placed or stored).
    bool whole = false;
    bool digest_named = false;     // the stem of `name` is an MD5 (32 lower-case hex digits)
    bool digest_matches = true;    // ...and it is the MD5 of the content (true when not digest-named)
};

// A stored file removed: by "deleteFile" (function), or by a test's
// delete_file (function "").
struct Removal {
    std::uint64_t seq = 0;         // the request that removed it (0 for a test's own call)
    std::string function;
    std::string name;
};

// A conforming XML parser's view of a document (the emulator reads stored
// program, list and bulletin files with expat): element names as written,
// attributes in document order with their values as the parser decoded
// them (references resolved, attribute-value normalisation applied), and
// the character data directly inside each element, concatenated (line ends
// normalised to "\n", references resolved, CDATA sections included).
struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;
    std::vector<XmlElement> children;

    bool has(const std::string& attribute) const;
    // The attribute's value; "" when absent.
    std::string attr(const std::string& attribute) const;
    // Every element named `name` below this one (not itself), in document order.
    std::vector<const XmlElement*> find_all(const std::string& name) const;
};
struct XmlDoc {
    XmlElement root;
};
// Parses `bytes` as an XML 1.0 document. false (with the parser's message,
// line and column in *error) when it is not well-formed.
bool parse_xml_text(const std::string& bytes, XmlDoc& out, std::string* error = nullptr);

struct SessionInfo {
    std::string id;
    std::string user;
    bool plain_login = false;    // logged in with code + password rather than the hash
};

// ---------------------------------------------------------------------------
// The controller.
// ---------------------------------------------------------------------------
class Controller {
public:
    explicit Controller(Config config = Config());
    ~Controller();                       // stop()s
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Binds and starts serving; throws std::runtime_error when the address is
    // not loopback or the bind fails. Returns when the server accepts.
    // May be called again after stop(): the controller comes back on the same
    // port with its sessions, properties, scripts and log as they were (a
    // controller that went away and came back).
    void start();
    // Opens every gate, cuts delays short, closes live connections, joins the
    // server thread. Safe to call twice.
    void stop();
    bool running() const;

    const Config& config() const { return config_; }
    int port() const;                    // the bound port (after start())
    std::string address() const { return config_.address; }
    std::string base_url() const;        // "http://<address>:<port>/"

    // --- account and sessions -------------------------------------------
    void set_account(const std::string& user, const std::string& password);
    std::string user() const;
    // Whether `password` is the account's current password.
    bool password_is(const std::string& password) const;
    // The password "ResetPassword" restores (default: the configured password).
    void set_factory_password(const std::string& password);
    std::string last_verification_code() const;   // "" before any
    std::vector<SessionInfo> sessions() const;
    bool session_alive(const std::string& id) const;
    void end_session(const std::string& id);
    // A controller restart: forgets every session and every outstanding
    // verification code at once, and keeps everything else (stored and
    // temporary files, the switches, properties, scripts, the log). The
    // server keeps running; stop() and start() model a controller that is
    // away for a while.
    void restart();
    void forget_sessions() { restart(); }
    void end_all_sessions() { restart(); }
    // A cap on open sessions (0, the default: none). A login beyond it is
    // refused (Config::session_limit_code), so a leaked session shows.
    void set_session_cap(std::size_t cap);
    // Remote functions allowed without a session (default: GetVerificationCode,
    // UserLogin).
    void allow_without_session(const std::string& function, bool allowed = true);

    // --- the upload and download switches ("EnableUploadDownload") -------
    // Two switches, one per "type": "upload" and "download". A request sets
    // its type's switch: "flag" "0" turns it off, any other decimal integer
    // on. The upload route takes chunks only while uploads are on. Both
    // start off. state("uploadenabled") and state("uploadtype") keep the
    // last request's flag and type as sent.
    bool uploads_enabled() const;
    bool downloads_enabled() const;
    void set_uploads_enabled(bool on);
    void set_downloads_enabled(bool on);

    // --- properties ------------------------------------------------------
    std::string property(const std::string& name) const;     // "" when absent
    bool has_property(const std::string& name) const;
    void set_property(const std::string& name, const std::string& value);
    void remove_property(const std::string& name);
    std::map<std::string, std::string> properties() const;

    // --- replies ---------------------------------------------------------
    // Replace the "output" of a function's good reply (the handler still runs
    // for its side effects, e.g. a login still opens a session, but the
    // "sessionid" then comes from this output). Cleared by clear_outputs().
    void set_output(const std::string& function, Json output);
    void clear_output(const std::string& function);
    void clear_outputs();
    // Add or replace a remote-function handler (other files extend the
    // catalogue this way). needs_session: refused without a live session.
    void register_function(const std::string& name, FunctionHandler handler,
                           bool needs_session = true);
    bool has_function(const std::string& name) const;
    std::vector<std::string> functions() const;
    // Handle requests whose path starts with `prefix` (longest prefix wins)
    // for the given method ("POST", "GET", ...).
    void register_path(const std::string& method, const std::string& prefix,
                       PathHandler handler);

    // --- scripting -------------------------------------------------------
    void script(const std::string& function, Script s);        // per remote function
    void script_path(const std::string& prefix, Script s);     // per path prefix ("/" = all)
    // Whatever the route (a remote function, an upload chunk, a download, a
    // multipart post), in arrival order; taken before the function and path
    // scripts. With skip_first(n).limit(1), the (n + 1)-th request from now.
    void script_any(Script s);
    void clear_scripts();

    // --- request log -----------------------------------------------------
    std::vector<LoggedRequest> requests() const;               // a snapshot, in order
    std::vector<LoggedRequest> requests_for(const std::string& function) const;
    std::size_t request_count() const;
    std::size_t count(const std::string& function) const;
    // The last request of that function; throws std::out_of_range when none.
    LoggedRequest last(const std::string& function) const;
    LoggedRequest last() const;
    void clear_log();
    // Wait (with a deadline, no sleeping) until the log holds n requests /
    // n requests of a function / the predicate holds. false on timeout.
    // The predicate runs under the emulator's lock: it must only read the
    // log it is given, not call the Controller.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
    bool wait_for_function(const std::string& function, std::size_t n,
                           std::chrono::milliseconds timeout) const;
    bool wait_until(const std::function<bool(const std::vector<LoggedRequest>&)>& pred,
                    std::chrono::milliseconds timeout) const;

    // --- file store (filled by the upload side) --------------------------
    // Remote path -> size in bytes, as "FindFile" and "FindTempFile" report.
    void set_file(const std::string& name, std::int64_t size);
    void remove_file(const std::string& name);
    bool has_file(const std::string& name) const;
    std::int64_t file_size(const std::string& name) const;   // -1 when absent
    void set_temp_file(const std::string& name, std::int64_t size);
    std::int64_t temp_file_size(const std::string& name) const;  // -1 when absent

    std::vector<std::string> file_names() const;
    void remove_temp_file(const std::string& name);

    // --- file contents, uploads, downloads (emu_files.cpp) ----------------
    // Uploads: POST /upload, one chunk per request with
    // "Content-Disposition:attachment;filename=\"<id>\"",
    // "X-Content-Range:bytes <first>-<last>/<total>" and "X-Session-ID:<id>".
    // The chunk goes to the temporary file <id> at its offset while it
    // arrives (so a cut keeps what came); the reply lists the ranges held
    // ("a-b/total,c-d/total") or is "Upload OK" once all bytes are there.
    // "FindTempFile" reports the bytes held from 0 on. Refused (403 "Upload
    // disabled") unless "EnableUploadDownload" switched uploads on.
    // "MoveFile" {src, dst} places the temporary file (refused when a name
    // made of an MD5 is not the content's MD5); "deleteFile" {items}
    // removes; "copyFile" {src, dst} copies. GET /download/<name> serves a
    // stored file (404 page when absent). POST /dynamic/;stok=<sid>/ takes a
    // multipart form whose "command" part names the remote function.
    std::string storage_dir() const;      // a temporary folder, removed at destruction, unless configured
    void set_upload_fault(UploadFault fault);
    void clear_upload_fault();
    void set_download_fault(DownloadFault fault);
    void clear_download_fault();
    // Slow reading: the upload route reads chunk bodies at `bytes_per_second`
    // (of upload `id` only; "" every upload without a rate of its own; 0
    // removes the rate). The reply waits for the whole body, so a chunk stays
    // in flight; the reading ends at once on stop() or when the client goes
    // away. Kept until cleared.
    void set_upload_rate(std::int64_t bytes_per_second, const std::string& id = "");
    void clear_upload_rates();
    // Every stored file made by a remote function, in order (never cleared),
    // and every stored file removed.
    std::vector<Placement> placements() const;
    std::vector<Removal> removals() const;
    // A stored file read by a conforming XML parser; false (and *error)
    // when it is not stored or not well-formed.
    bool parse_xml(const std::string& name, XmlDoc& out, std::string* error = nullptr) const;
    bool put_file(const std::string& name, const std::string& content);   // stored with its size
    bool read_file(const std::string& name, std::string& content) const;  // false: no content
    std::string file_md5(const std::string& name) const;                  // "" when no content
    void delete_file(const std::string& name);
    // Stores a playable list under `name` (e.g. "lists/0a1b.xml"): one
    // program file under "programs/" naming one medium under "share/", each
    // stored, so "Play" and "insertList" accept it. Deleting any of them
    // (file_names() lists them) makes the list unplayable again.
    bool put_playlist(const std::string& name);
    // A temporary file holding `content` from byte 0, of an upload of `total` bytes.
    bool put_temp_file(const std::string& id, const std::string& content, std::int64_t total);
    bool read_temp_file(const std::string& id, std::string& content) const;
    void register_body_tap(const std::string& prefix, BodyTapFactory factory);

    struct FileStore;  // emu_files.cpp

    // --- controller state beyond the property table ----------------------
    // Player and transfer state that remote functions keep and report:
    // "programlist", "programname", "playstatus" (checkPlayer), "uploadenabled"
    // and "uploadtype" (EnableUploadDownload). "" when unset.
    std::string state(const std::string& key) const;
    void set_state(const std::string& key, const std::string& value);

    // --- building blocks for remote-function handlers ---------------------
    // A fresh verification code, valid for one login attempt.
    std::string issue_code();
    // Checks a "UserLogin" (password either sha1hex(code + sha1hex(pw)) or
    // code + pw); on success opens and returns a session id, else "".
    // The code is used up either way. With the session cap reached a right
    // login opens nothing and sets *at_cap. With same_id, a right login
    // answers the id of the latest right login again (open or ended, also
    // across restart()), and opens it again when it had ended; a first
    // login gets a fresh id.
    std::string login(const std::string& user, const std::string& password, const std::string& code,
                      bool* at_cap = nullptr, bool same_id = false);
    // Sets the password from its sha1hex; false when the user is not the account's.
    bool change_password(const std::string& user, const std::string& new_sha1_hex);
    // Restores the factory password; false when the user is not the account's.
    bool reset_password(const std::string& user);

    // Waits on the controller's stop signal; used by delays.
    // Returns false when stop() interrupted the wait.
    bool sleep_for(std::chrono::milliseconds d) const;

    // Paces the reading of a request body at `bytes_per_second`: call it
    // with each block's size as the block is taken; it waits until the
    // body's average rate is back down to the rate. It returns false at once
    // when stop() is called or the client has gone away (closed its end),
    // and the tap then cuts the request. `head` is the head a body tap gets.
    using Pacer = std::function<bool(std::size_t n)>;
    Pacer pacer(const LoggedRequest& head, std::int64_t bytes_per_second);

private:
    // `taken`: the script taken when the head came (a tapped body); the
    // flags say which scripts were offered the request then.
    void serve(const httplib::Request& req, httplib::Response& res, std::string body,
               std::vector<LoggedRequest::Part> parts, std::int64_t body_size, bool cut,
               const Script* taken, bool any_checked = false, bool path_checked = false);
    void init_files();                    // emu_files.cpp
    std::string json_reply(const LoggedRequest& e, const std::vector<std::string>& forms);


    struct Impl;
    Config config_;
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<FileStore> store_;
};

// Helpers a test may use to compute what a client must send.
std::string sha1_hex(const std::string& data);       // 40 lower-case hex digits
std::string base64_encode(const std::string& data);
bool base64_decode(const std::string& text, std::string& out);
bool is_loopback_address(const std::string& address);
std::string md5_hex(const std::string& data);        // 32 lower-case hex digits

}  // namespace emu
