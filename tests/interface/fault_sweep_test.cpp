// The fault sweep: every exported function that talks to a controller over
// HTTP (administration, programs, dynamic updates, bulletins, clock,
// sessions), one-shot and handle form, against a controller that fails at
// one request of the call at a time, in each way a controller or a proxy in
// front of it fails; and, shorter, two calls at once on one controller.
//
// The table. A row is an exported function with valid arguments (one row
// per function, below in build_rows). A column is a fault:
//   - applied to the n-th request the call makes after its login (a step),
//     for every n: HTTP 500 (the request ran), a proxy's 413 page (it did
//     not), a 200 HTML page, the connection reset in the middle of the
//     reply (it ran), an empty body, garbage JSON, a JSON refusal, a JSON
//     refusal with code 0, and a reply that comes after the call's timeout
//     (it ran);
//   - at the n-th request too: a controller that restarts as the request
//     arrives (it forgets every session: the request is refused unless it
//     needs none); the call must still leave both switches off, and a
//     handle must still end;
//   - twins: a JSON refusal that names no function, and a restart after
//     which every refusal names none (at the steps where a lost session is
//     won back by a new login). A refusal needs no name to be one: each
//     cell must return what its twin (the named form, at the same step)
//     returned;
//   - for a row with a transfer to cancel (send_program), a cancel from
//     another thread while the n-th request hangs (the controller neither
//     answers nor carries it out, as over a link that went down): the call
//     returns -10 before that request's own timeout, sends nothing after
//     the cancel but the switch-off and the logout, and once the link is
//     back leaves the controller as the watch wants it;
//   - before the steps: every login refused; and a controller holding its
//     last session for another client.
// The columns of replies that answer another request (a member repeated,
// another function's reply, a session id unusable in a URL or past its
// bound, a reply text that is not UTF-8, a dynamic area's post refused in a
// shape the reader cannot read) have a block of their own below; so has the
// UDP side's table (every UDP call against every datagram that answers no
// request, and a refusal naming no function, which answers a command and is
// skipped by a search), at the end.
// Every cell runs on a controller that allows the call no session beyond
// the one it needs (one-shot: its own; handle form: the handle's), so a
// re-login that opens its new session before ending the old one shows.
// A clean run of the row first (the probe) counts its steps.
//
// After each cell the watch (tests/support/controller_watch.h) checks what
// the call left: no session of a one-shot call open, no session of another
// ended, a handle's session still working (or, after a failed net_logout,
// still endable); both switches off and no chunk sent while uploads were
// off; nothing placed that was not uploaded whole; every controller file
// of the fixture still there with its old content or the whole new one;
// the host's files unchanged or whole. And the result: non-zero, unless the
// failed step is one the header says the call goes past: the closing
// logout of a one-shot call, a request the call sent again at once that
// then succeeded (the switch-off, the retried settings, a placement retried
// in a new session), or a row's own (send_program's look at the player).
//
// Speed. Cells run in forked child processes (a crash or a hang fails its
// cell, and the rest of the row runs in a new child), several at once, each
// on an emulator of its own with a small fixture; the library's waits go
// through a sleep hook that does not sleep, and the cells of the late-reply
// column run with the request timeouts shortened. Builds with sanitizers or
// under an emulated CPU (SL_SWEEP_SUBSET) run a deterministic part: step n
// of column c runs when (n + c) % 4 == 0, so every column of every row with
// four steps or more runs, and a column before the steps in every other
// row (row r, column c: (r + c) % 2 == 0); a twin runs where its twin does,
// and a column of few cells (the posts' refusals) whole; the environment
// variable SL_SWEEP_FULL=1 runs them all there too. SL_SWEEP_ROWS, a shell
// pattern, runs only the rows (and pairs) it matches, for a look at one
// function; SL_SWEEP_TRACE=1 adds to a failed cell's message the requests
// the call made, each with its reply's status.
//
// Cells that wait for a mend are listed in kKnownBroken with the
// fault each shows, and cells no client can tell from a sound run in
// kNotDetectable; both are reported as expected failures, and one that
// passes fails the run, so that its entry goes with its mend.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fnmatch.h>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "protocol/LogWriter.h"
#include "protocol/Sleep.h"
#include "protocol/Tunables.h"
#include "screenlink.h"
#include "support/controller_watch.h"
#include "support/progress.h"
#include "support/udp_rig.h"

// Under AddressSanitizer each of the sixteen children runs hundreds of
// cells, and with the default quarantine of freed memory (256 MB a process)
// nearly every allocation lands on memory never touched before: on two
// cores the sweep took 74 s of processor time and 1.1 million page faults,
// against 58 s and 0.54 million with 16 MB. A cell frees at most 7 MB (half of them
// about 1 MB), so 16 MB still holds the blocks of the cell that freed them
// until it has ended: a use after free within a cell is still caught. An
// ASAN_OPTIONS naming quarantine_size_mb overrides it.
#if defined(__SANITIZE_ADDRESS__)
#define SL_SWEEP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SL_SWEEP_ASAN 1
#endif
#endif
#if defined(SL_SWEEP_ASAN)
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kIp = "127.0.0.2";
const char* const kUser = "mirel";
const char* const kPass = "mirel";
const char* const kPid = "emu-pid-0001";

// A request's timeout in the late-reply column: every request of the call
// has it, not only the late one, so it holds a busy machine's margin (a
// login on loopback held up for half a second is no fault). Late cells
// wait it out, side by side in the children.
constexpr long kLateTimeoutMs = 2000;
#if defined(SL_SWEEP_SUBSET)
constexpr bool kSubsetBuild = true;
// The most one cell may take before its child is taken for hung.
constexpr auto kCellDeadline = 240s;
#else
constexpr bool kSubsetBuild = false;
constexpr auto kCellDeadline = 60s;
#endif

// ---- What the host and the controller hold before each cell -----------------

const std::string kOld = "what the host's file held\n";
const std::string kRemotePicture = "the controller's picture a.png";
const std::string kLogOne = "the controller's first log\n";
const std::string kLogTwo = "the controller's second log\n";
const std::string kCapture = "a captured screen";
const std::string kListingRoot = "capture/ fonts/ lists/ log/ programs/ share/\n";
const std::string kListingShare = "a.png serial_n.png\n";
const std::string kOldSerial = "the old copy of serial_n";
const std::string kOldFont = "the old copy of font f";

// The host's own files, shared read-only by every child (sources), and the
// files a child's calls write (outputs, one set per child).
struct HostFiles {
    std::string root;
    std::string media, firmware, font, certificate, sound, news;
    std::string bulletins;  // the folder add_bulletin wrote into
    // Per child:
    std::string work, out, log1, log2, capture, listing;

    std::vector<std::string> sources() const { return {media, firmware, font, certificate, sound, news}; }
};

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_text(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The host's lists and playlists, made once before the children start.
struct HostObjects {
    void* program_list = nullptr;   // a picture, for send_program
    void* dynamic_list = nullptr;   // a dynamic area with a text unit
    void* bulletin_list = nullptr;  // one bulletin
    void* schedule = nullptr;
    void* audio = nullptr;
    void* fonts = nullptr;
    void* font_records = nullptr;
    void* sensors = nullptr;
    TLSInfo tls{0, 4, "fp", "sig", "dg"};
};

// The playlist send_program sends: one program showing the host's
// picture. Null when it cannot be made.
void* make_program_list(const HostFiles& f) {
    void* list = create_playlist(64, 32, 1);
    void* program = create_program("p", "#000000");
    void* pic = create_pic();
    const bool made = add_pic_unit(pic, 5, 0, 1, f.media.c_str()) == 0 &&
                      add_pic(program, pic, 0, 0, 64, 32, 0) != SL_FAILED_HANDLE &&
                      add_program_in_playlist(list, program, 0, 10, "", "", "", "", 127) == 0;
    delete_pic(pic);
    if (made) return list;
    delete_playlist(list);
    return nullptr;
}

// The controller of one cell: the sweep's fixture on an emulator of its own.
void stock(emu::Controller& c) {
    c.put_file("share/serial_n.png", kOldSerial);  // upload_file replaces it
    c.put_file("fonts/f.ttf", kOldFont);           // install_font replaces it
    c.put_file("share/a.png", kRemotePicture);     // download_file fetches it
    c.put_file("log/RPCLog", kLogOne);
    c.put_file("log/RPCLog.1", kLogTwo);
    c.put_file("capture/screen.png", kCapture);
    c.put_file("capture/screen.jpg", kCapture);
    c.put_playlist("lists/a.xml");
    c.put_temp_file("moving", "a file to move", 14);  // copy_file_dwhand1 moves it
    c.set_property("controllertype", "18");
    c.set_output("ScreenCapture", emu::Json{{"filepath", "capture/screen.png"}, {"minwaittime", "0"}, {"maxwaittime", "1"}});
    c.set_output("InstallFont", emu::Json{{"minwaittime", "1"}, {"maxwaittime", "2"}});
    c.set_output("SearchSensor", emu::Json{{"minwaittime", "1"}, {"maxwaittime", "2"}});
    // The folder listings the controller serves as downloads ("/" and "share").
    c.register_path("GET", "/download//", [](emu::Controller& ctl, const emu::LoggedRequest&, emu::HttpReply& reply) {
        reply.content_type = "text/plain";
        if (ctl.state("downloadswitch") == "checked" && !ctl.downloads_enabled()) {
            reply.status = 403;
            reply.body = "Download disabled";
            return;
        }
        reply.body = kListingRoot;
    });
    c.register_path("GET", "/download/share", [](emu::Controller& ctl, const emu::LoggedRequest& r, emu::HttpReply& reply) {
        reply.content_type = "text/plain";
        if (ctl.state("downloadswitch") == "checked" && !ctl.downloads_enabled()) {
            reply.status = 403;
            reply.body = "Download disabled";
            return;
        }
        if (r.path == "/download/share") {
            reply.body = kListingShare;
            return;
        }
        std::string content;
        if (!ctl.read_file(r.path.substr(std::string("/download/").size()), content)) {
            reply.status = 404;
            reply.body = "not found";
            return;
        }
        reply.content_type = "application/octet-stream";
        reply.body = content;
    });
}

// The controller files of the fixture, with their content.
std::map<std::string, std::string> stocked_files(const emu::Controller& c) {
    std::map<std::string, std::string> files;
    for (const auto& name : c.file_names()) {
        std::string content;
        if (c.read_file(name, content)) files[name] = content;
    }
    return files;
}

// ---- One cell ---------------------------------------------------------------------

// The buffer the calls' outputs go to: one for all the cells a child runs
// (they run one at a time), zeroed for each. A new one per cell cost an
// allocation of half a megabyte, under ASan a mapping of its own.
char* zeroed_outputs() {
    static std::vector<char> buffer(8 * 65536);
    std::fill(buffer.begin(), buffer.end(), '\0');
    return buffer.data();
}

struct Cell {
    emu::Controller* ctl = nullptr;
    unsigned short port = 0;
    unsigned long handle = 0;
    void* h = nullptr;
    const HostFiles* files = nullptr;
    HostObjects* objects = nullptr;
    // Outputs of the calls (large enough for every capacity).
    char* text = zeroed_outputs();
    char* t(int i) { return text + i * 65536; }
    int ints[8] = {};
    long long sizes[3] = {};
    unsigned short shorts[2] = {};
    ScreenParameters parameters{};
    SensorInfo sensors[SL_SENSOR_CAPACITY]{};
};

enum class Kind { OneShot, Handle, Login, Logout, Code };

struct Row {
    std::string name;
    Kind kind = Kind::OneShot;
    std::function<int(Cell&)> call;
    // Steps whose failure the call goes past, as the header says: a step
    // pattern and a column pattern (shell patterns) each.
    std::vector<std::pair<std::string, std::string>> forgiven;
    bool deletes = false;            // asked to delete controller files
    // Controller files the call may replace, with the whole new content.
    std::map<std::string, std::string> replaces;
    // Cancels the call's transfer from another thread (rows that have one).
    std::function<void(Cell&)> cancel;
};

bool one_shot(const Row& row) { return row.kind == Kind::OneShot; }
bool on_handle(const Row& row) { return row.kind == Kind::Handle || row.kind == Kind::Logout; }
// Requests of the call before its steps: its own login.
int login_requests(const Row& row) { return one_shot(row) ? 2 : 0; }

// ---- The columns --------------------------------------------------------------------

// Columns that are more than a scripted reply.
enum class Special {
    None,
    Cancel,     // the row's transfer cancelled while the step's request hangs
    Forgotten,  // the controller forgets every session as the step arrives
};

struct Column {
    using Applies = std::function<bool(const Row&, const std::string& step)>;
    Column(const char* name, bool before, bool runs, std::function<emu::Script()> script, Applies applies = nullptr,
           Special special = Special::None, const char* twin = nullptr, std::function<emu::Script()> then = nullptr)
        : name(name), before(before), runs(runs), script(std::move(script)), special(special),
          applies(std::move(applies)), twin(twin), then(std::move(then)) {}
    const char* name;
    bool before = false;  // before the steps
    bool runs = false;    // the controller carries the request out
    std::function<emu::Script()> script;
    Special special = Special::None;
    // The rows and steps (by label; "" before the steps) the column has
    // cells for; none given: every one.
    Applies applies;
    // A column whose fault must look to the call exactly as its twin's
    // does (a refusal without a name as one with it): at each step the
    // call returns what it returned under the twin's fault. Its cells run
    // where the twin's do.
    const char* twin = nullptr;
    // Queued after the step's script, for the rest of the call: the same
    // fault at every later request.
    std::function<emu::Script()> then;
    // So few cells (a step only some rows have) that the subset builds run
    // them all.
    bool few = false;
};

const std::vector<Column>& answer_columns();

// ---- Steps and replies the columns name ----------------------------------------------

// A step that is a remote function's JSON request (its label is the
// function's name; the switch's label adds its type and flag).
bool function_step(const Row&, const std::string& step) {
    return !step.empty() && (step.find(' ') == std::string::npos || step.rfind("EnableUploadDownload ", 0) == 0);
}

// A multipart post of a dynamic area's files (its label names the function
// its command part carries).
bool post_step(const Row&, const std::string& step) { return step.rfind("post", 0) == 0; }

// A step answered in JSON: a remote function or a post.
bool json_step(const Row& row, const std::string& step) { return function_step(row, step) || post_step(row, step); }

// A step whose lost session the call wins back by logging in again, or
// could: a handle's logout, a switch, a placement and its look-ups.
bool relogin_step(const Row& row, const std::string& step) {
    return (row.kind == Kind::Logout && step == "UserLogout") || step.rfind("EnableUploadDownload ", 0) == 0 ||
           step == "MoveFile" || step == "FindFile" || step == "FindTempFile";
}

const char* const kNamelessRefusalColumn = "JSON refusal naming no function";
const char* const kNamelessRefusal = R"({"remotefunction":{"error":{"code":4099,"mesg":"refused without a name"}}})";

// A reply as a controller that names no function in its refusals sends it:
// a refusal loses its "name"; anything else goes as it was.
std::string nameless(const emu::LoggedRequest&, const std::string& body) {
    try {
        emu::Json reply = emu::Json::parse(body);
        if (!reply.contains("remotefunction") || !reply["remotefunction"].contains("error")) return body;
        reply["remotefunction"].erase("name");
        return reply.dump();
    } catch (const std::exception&) {
        return body;
    }
}

const std::vector<Column>& columns() {
    static const std::vector<Column> all = {
        {"HTTP 500", false, true, [] { return emu::Script::http_status(500); }},
        {"413 page", false, false, [] { return emu::Script::refusal(413); }},
        {"200 HTML page", false, false, [] { return emu::Script::html(200); }},
        {"reset in the reply", false, true, [] { return emu::Script::cut_reply(8); }},
        {"empty body", false, false, [] { return emu::Script::empty(); }},
        {"garbage JSON", false, false,
         [] { return emu::Script::raw("{\"remotefunction\":{\"name\":\"x\",\"output\":{[}}"); }},
        {"JSON refusal", false, false, [] { return emu::Script::error(4099, "refused by the sweep"); }},
        {"JSON refusal code 0", false, false, [] { return emu::Script::error(0, "refused with code 0"); }},
        // Far past every timeout of the late cells; stopping the emulator
        // after the cell cuts it short.
        {"late reply", false, true, [] { return emu::Script::late_reply(60s); }},
        // A cancel and a lost session at every step (their checks: Runner::run_cancel, Runner::run).
        // Only rows with a transfer to cancel have cancel cells.
        {"cancel while held", false, false, nullptr,
         [](const Row& row, const std::string&) { return static_cast<bool>(row.cancel); }, Special::Cancel},
        {"session forgotten", false, false, [] { return emu::Script::restart(); }, nullptr, Special::Forgotten},
        // The same two faults, with every refusal from the step on naming
        // no function (as a controller's refusals need not): they must do
        // what the named ones do. The forget only where a lost session is
        // won back by a new login: the logout of a handle, the switches,
        // the placement and its look-ups.
        {kNamelessRefusalColumn, false, false, [] { return emu::Script::raw(kNamelessRefusal); }, json_step,
         Special::None, "JSON refusal"},
        {"session forgotten, refusals nameless", false, false,
         [] {
             emu::Script forget = emu::Script::restart();
             forget.rewrite = nameless;
             return forget;
         },
         relogin_step, Special::Forgotten, "session forgotten", [] { return emu::Script::rewritten(nameless); }},
        {"login refused", true, false, nullptr},
        {"session cap", true, false, nullptr},
    };
    static const std::vector<Column> with_answers = [] {
        std::vector<Column> c = all;
        c.insert(c.end(), answer_columns().begin(), answer_columns().end());
        return c;
    }();
    return with_answers;
}
constexpr std::size_t kLateColumn = 8;

std::size_t step_columns() {
    std::size_t n = 0;
    for (const auto& c : columns()) n += c.before ? 0 : 1;
    return n;
}

// ---- Columns: replies that answer another request, or none --------------------------
// A reply whose "remotefunction" is repeated, once a success and once a
// refusal of the same function, in each order; and a success of another
// function (the step not carried out). None is an answer, so the
// call fails there as on any unreadable reply, with the same after-effects.
// A reader that took one half would be wrong either way, and each order
// shows one way: refusal last, the controller refused (nothing carried
// out), so taking the success would lose the file a placement set aside;
// refusal first, it carried the step out, so taking the refusal would leave
// a switch on without its switch-off.
// They have cells only at steps that are remote functions (not at chunks,
// downloads or multipart posts). Before the steps: the login's reply names
// a session id that cannot stand in a URL as it is (each row one id of the
// list); the login fails, the session the controller opened is one nobody
// can name, and no request of the call goes anywhere but "/". Only the
// rows that log in have such cells; a session id one character past the
// bound has a column of its own, alike.
// At the steps that are remote functions, the usual reply (the step carried
// out) with a text in it that is not UTF-8: unreadable, as Latin-1 is.
// At a dynamic area's post, refusals in each shape the reader cannot read:
// each fails the post, never reads as the post gone through.

const char* const kUnsafeSessionColumn = "unsafe session id";

// The session ids that must fail a login: each would take the session's
// requests to another path or break its header.
const std::vector<std::string>& unsafe_session_ids() {
    static const std::vector<std::string> ids = {
        "../../x", "a?b#c", "a/b", "a b", "a\r\nX-Injected: 1", "..", ".", "", "%2e%2e", "a\\b", "\xC3\xA4",
        std::string("a\0b", 3)};
    return ids;
}

std::string unsafe_session_id(const Row& row) {
    unsigned sum = 0;
    for (unsigned char c : row.name) sum += c;
    return unsafe_session_ids()[sum % unsafe_session_ids().size()];
}

// A reply with its "remotefunction" repeated: `success` (the usual one's
// object, or an empty success), and a refusal of the same function.
std::string repeated_reply(const std::string& function, const std::string& success, bool refusal_first) {
    const std::string refusal =
        emu::Json{{"name", function}, {"error", {{"code", 4097}, {"mesg", "refused by the repeated member"}}}}.dump();
    return "{\"remotefunction\":" + (refusal_first ? refusal : success) + ",\"remotefunction\":" +
           (refusal_first ? success : refusal) + "}";
}

// Refusal first: the step carried out, its usual reply after the refusal.
std::string refusal_then_usual(const emu::LoggedRequest& r, const std::string& body) {
    try {
        return repeated_reply(r.function, emu::Json::parse(body).at("remotefunction").dump(), true);
    } catch (const std::exception&) {
        return body;
    }
}

// Refusal last: the step not carried out, a success before the refusal.
std::string success_then_refusal(const emu::LoggedRequest& r) {
    return repeated_reply(r.function, emu::Json{{"name", r.function}, {"output", emu::Json::object()}}.dump(), false);
}

// A success of another function (the step not carried out): say, the
// reply to a logout that a proxy or a stale connection hands back.
std::string other_function_reply(const emu::LoggedRequest& r) {
    std::string mine = r.function;
    std::transform(mine.begin(), mine.end(), mine.begin(), [](unsigned char c) { return std::tolower(c); });
    const char* other = mine == "userlogout" ? "GetProperty" : "UserLogout";
    return emu::Json{{"remotefunction", {{"name", other}, {"output", emu::Json::object()}}}}.dump();
}

// A session id one character past the longest a login takes: the login
// fails as for an unusable one (below).
const char* const kLongSessionColumn = "session id past the bound";
const std::string kLongSessionId(257, 's');

// The texts that are not UTF-8 although each byte sequence has the shape
// of a character: an overlong "/", an encoded surrogate, a code point past
// U+10FFFF.
const std::vector<std::pair<const char*, std::string>>& not_utf8_texts() {
    static const std::vector<std::pair<const char*, std::string>> texts = {
        {"overlong", "a\xC0\xAF" "b"}, {"surrogate", "a\xED\xA0\x80" "b"}, {"past U+10FFFF", "a\xF4\x90\x80\x80" "b"}};
    return texts;
}

// The step's usual reply with one of those texts in it: a member of its
// "output" (where a reader would take it into the host's records), else
// of its "remotefunction". Which text goes by the request's place in the
// emulator's log, so that every form has cells.
std::string with_text_not_utf8(const emu::LoggedRequest& r, const std::string& body) {
    const std::string placeholder = "@@sweep-not-utf8@@";
    try {
        emu::Json reply = emu::Json::parse(body);
        emu::Json& rf = reply.at("remotefunction");
        emu::Json& into = rf.contains("output") && rf["output"].is_object() ? rf["output"] : rf;
        into["sweepnote"] = placeholder;
        std::string text = reply.dump();
        const std::string& bad = not_utf8_texts()[r.seq % not_utf8_texts().size()].second;
        text.replace(text.find(placeholder), placeholder.size(), bad);
        return text;
    } catch (const std::exception&) {
        return body;
    }
}

// The remote function a dynamic area's post carries in its command part.
std::string post_function(const emu::LoggedRequest& r) {
    for (const auto& p : r.parts) {
        if (p.name != "command") continue;
        try {
            return emu::Json::parse(p.content).at("protocol").at("remotefunction").at("name").get<std::string>();
        } catch (const std::exception&) {
        }
    }
    return "UpdateDynamic";
}

// Refusals of a post in shapes the reader cannot read: each must fail the
// post (a reply may always make a call fail), never read as the post gone
// through.
std::string post_refusal(const emu::LoggedRequest& r, int shape) {
    const std::string f = post_function(r);
    const std::string other = f == "UpdateDynamic" ? "UpdateDynamicUnits" : "UpdateDynamic";
    const std::string error = R"("error":{"code":4099,"mesg":"refused by the sweep"})";
    switch (shape) {
        case 0:  // another function's refusal
            return R"({"remotefunction":{"name":")" + other + R"(",)" + error + "}}";
        case 1:  // "error" repeated
            return R"({"remotefunction":{"name":")" + f + R"(",)" + error + "," + error + "}}";
        case 2:  // a refusal, then a success
            return R"({"remotefunction":{"name":")" + f + R"(",)" + error + R"(},"remotefunction":{"name":")" + f +
                   R"(","output":{}}})";
        case 3:  // its message in Latin-1
            return R"({"remotefunction":{"name":")" + f + "\",\"error\":{\"code\":4099,\"mesg\":\"refus\xE9\"}}}";
        default:  // a code that is no integer
            return R"({"remotefunction":{"name":")" + f + R"(","error":{"code":40061.0,"mesg":"refused"}}})";
    }
}

Column post_refusal_column(const char* name, int shape) {
    Column c(name, false, false,
             [shape] { return emu::Script::raw_from([shape](const emu::LoggedRequest& r) { return post_refusal(r, shape); }); },
             post_step);
    c.few = true;
    return c;
}

const std::vector<Column>& answer_columns() {
    static const std::vector<Column> all = {
        {"remotefunction repeated, refusal last", false, false,
         [] { return emu::Script::raw_from(success_then_refusal); }, function_step},
        {"remotefunction repeated, refusal first", false, true,
         [] { return emu::Script::rewritten(refusal_then_usual); }, function_step},
        {"another function's reply", false, false, [] { return emu::Script::raw_from(other_function_reply); },
         function_step},
        {kUnsafeSessionColumn, true, false, nullptr,
         [](const Row& row, const std::string&) { return one_shot(row) || row.kind == Kind::Login; }},
        {kLongSessionColumn, true, false, nullptr,
         [](const Row& row, const std::string&) { return one_shot(row) || row.kind == Kind::Login; }},
        {"a reply text not UTF-8", false, true, [] { return emu::Script::rewritten(with_text_not_utf8); },
         function_step},
        post_refusal_column("post refused by another function", 0),
        post_refusal_column("post refusal with error repeated", 1),
        post_refusal_column("post refusal, then a success", 2),
        post_refusal_column("post refusal in Latin-1", 3),
        post_refusal_column("post refusal with code 40061.0", 4),
    };
    return all;
}

// ---- Cells that fail for a known reason ------------------------------------------------
// Row, step (the request's name) and column, each shell patterns separated
// by "|"; the reason names the fault; the step's number where one request
// of that name has the fault and others do not (0: any). A listed cell that
// fails is an expected failure; one that passes fails the run, so that its
// entry goes.
struct KnownBroken {
    const char* row;
    const char* step;
    const char* column;
    const char* reason;
    std::size_t at = 0;
};

const char* const kUnreadReplies = "200 HTML page|empty body|garbage JSON|JSON refusal|JSON refusal code 0";

// Broken by a fault whose mend is in flight.
const std::vector<KnownBroken> kKnownBroken = {};

// Faults no client can see: a download without a size to check it against
// takes a proxy's 200 page, a refusal or an empty reply as the file's
// content. The controller writes its log while it serves it, so a size
// asked first need not match, and it makes a folder listing on the fly;
// either may be empty or hold any text, a page or a JSON refusal included.
const KnownBroken kNotDetectable[] = {
    {"get_screen_log|get_screen_log_dwhand|get_screen_folder_files_dwhand1", "download *", kUnreadReplies,
     "a download without a size to check takes a page, a refusal or an empty reply as the file"},
};

bool matches(const char* patterns, const std::string& text) {
    std::stringstream list(patterns);
    for (std::string one; std::getline(list, one, '|');)
        if (fnmatch(one.c_str(), text.c_str(), 0) == 0) return true;
    return patterns[0] == '\0' && text.empty();
}

const KnownBroken* known_broken(const std::string& row, const std::string& step, const std::string& column,
                                std::size_t at = 0) {
    const auto listed = [&](const KnownBroken& k) {
        return matches(k.row, row) && matches(k.step, step) && matches(k.column, column) && (k.at == 0 || k.at == at);
    };
    for (const auto& k : kKnownBroken)
        if (listed(k)) return &k;
    for (const auto& k : kNotDetectable)
        if (listed(k)) return &k;
    return nullptr;
}

// ---- Requests as the sweep names them ----------------------------------------------

bool is_chunk(const emu::LoggedRequest& r) { return r.path == "/upload"; }

std::string label(const emu::LoggedRequest& r) {
    if (r.function == "EnableUploadDownload" && r.input.is_object()) {
        const std::string type = r.input.value("type", "?");
        return r.function + " " + type + (r.input.value("flag", "") == "0" ? " off" : " on");
    }
    if (!r.function.empty()) return r.function;
    if (is_chunk(r)) return "chunk " + r.header("X-Content-Range");
    if (r.method == "GET" && r.path.rfind("/download/", 0) == 0) return "download " + r.path.substr(10);
    if (r.path.rfind("/dynamic/", 0) == 0) {
        for (const auto& p : r.parts) {
            if (p.name != "command") continue;
            try {
                return "post " + emu::Json::parse(p.content).at("protocol").at("remotefunction").at("name").get<std::string>();
            } catch (const std::exception&) {
            }
        }
        return "post";
    }
    return r.method + " " + r.path;
}

// What makes two requests the same request: a retry sends it again.
std::string identity(const emu::LoggedRequest& r) {
    std::string id = r.method + " " + (r.session.empty() ? r.path : std::string("session"));
    if (r.path.rfind("/dynamic/", 0) == 0) id = "dynamic";
    if (!r.function.empty()) id += " " + r.function + " " + (r.has_input ? r.input.dump() : std::string());
    if (is_chunk(r)) id += " " + r.header("X-Session-ID") + " " + r.header("X-Content-Range");
    for (const auto& p : r.parts) id += " " + p.name + "=" + std::to_string(p.content.size());
    return id;
}

bool answered_well(const emu::LoggedRequest& r) {
    if (!r.answered || r.cut || r.status < 200 || r.status > 299) return false;
    if (r.function.empty()) return true;
    try {
        const emu::Json reply = emu::Json::parse(r.reply);
        return reply.contains("remotefunction") && !reply["remotefunction"].contains("error");
    } catch (const std::exception&) {
        return false;
    }
}

// ---- Running one row's cells (in a child process) ------------------------------------

struct Outcome {
    bool passed = true;
    int result = 0;  // what the call returned
    std::vector<std::string> found;
    void fail(const std::string& what) {
        passed = false;
        found.push_back(what);
    }
    void check(const ::testing::AssertionResult& r) {
        if (!r) fail(r.message());
    }
};

class Runner {
public:
    Runner(const HostFiles& files, HostObjects& objects) : files_(files), objects_(objects) {}

    // The steps of a row: the labels of the requests its clean run sends
    // after the login. Fails (empty, with the reason) when the clean run
    // does not succeed or leaves anything behind.
    bool probe(const Row& row, std::vector<std::string>& steps, std::string& why) {
        apply_tunables(false);
        Fixture f(*this, row);
        if (!f.ready(why)) return false;
        const std::uint64_t from = f.next_seq();
        const int result = row.call(f.cell);
        for (const auto& r : f.ctl.requests())
            if (r.seq >= from) steps.push_back(label(r));
        steps.erase(steps.begin(), steps.begin() + std::min<std::size_t>(steps.size(), login_requests(row)));
        Outcome o;
        f.check_after(row, o);
        if (result != 0 || !o.passed) {
            why = "the clean run returned " + std::to_string(result) + (o.found.empty() ? "" : ": " + join(o.found));
            return false;
        }
        return true;
    }

    // One cell: the fault of `column` at step `step` (1-based; 0 for a
    // column before the steps). `twin`: what the call returned in the cell
    // of the column's twin at the same step, when that cell ran.
    Outcome run(const Row& row, std::size_t column, std::size_t step, const int* twin = nullptr) {
        const Column& col = columns()[column];
        if (col.special == Special::Cancel) return run_cancel(row, step);
        Outcome o;
        apply_tunables(column == kLateColumn);
        Fixture f(*this, row);
        std::string why;
        if (!f.ready(why)) {
            o.fail("fixture: " + why);
            return o;
        }
        if (col.before) {
            if (std::string(col.name) == "login refused") {
                f.ctl.script("UserLogin", emu::Script::error(4001, "login refused by the sweep"));
            } else if (std::string(col.name) == kUnsafeSessionColumn) {
                f.ctl.set_output("UserLogin", emu::Json{{"sessionid", unsafe_session_id(row)}});
            } else if (std::string(col.name) == kLongSessionColumn) {
                f.ctl.set_output("UserLogin", emu::Json{{"sessionid", kLongSessionId}});
            } else {
                // Another client holds the controller's last session.
                f.ctl.set_session_cap(0);
                const std::string code = f.ctl.issue_code();
                f.foreign = f.ctl.login(kUser, code + kPass, code);
                if (f.foreign.empty()) o.fail("fixture: no session for another client");
                f.ctl.set_session_cap(f.ctl.sessions().size());
                f.watch->reset();
            }
        } else {
            f.ctl.script_any(col.script().skip_first(login_requests(row) + static_cast<int>(step) - 1).limit(1));
            if (col.then) f.ctl.script_any(col.then());
        }
        const std::uint64_t from = f.next_seq();
        const int result = row.call(f.cell);
        o.result = result;
        f.ctl.clear_scripts();

        // The faulted request, and whether the call goes past its failure.
        const auto log = f.ctl.requests();
        std::vector<const emu::LoggedRequest*> sent;
        for (const auto& r : log)
            if (r.seq >= from) sent.push_back(&r);
        bool forgiven = false;
        bool unnamed_session = false;
        if (std::string(col.name) == kUnsafeSessionColumn || std::string(col.name) == kLongSessionColumn) {
            // The login failed: the session the controller opened is one
            // nobody can name, and nothing went to a path of its id.
            f.ctl.clear_output("UserLogin");
            unnamed_session = true;
            std::set<std::string> elsewhere;
            for (const auto* r : sent)
                if (r->path != "/") elsewhere.insert(r->target);
            for (const auto& target : elsewhere)
                o.fail("a request went to " + target + " after the login's unusable session id");
        }
        if (!col.before) {
            const std::size_t at = login_requests(row) + step - 1;
            if (at >= sent.size()) {
                o.fail("the call made " + std::to_string(sent.size()) + " requests, the fault was for request " +
                       std::to_string(at + 1));
            } else {
                const emu::LoggedRequest& faulted = *sent[at];
                // The closing logout of a one-shot call (and the logout of a
                // session a re-login replaced) is not the caller's business.
                forgiven = one_shot(row) && faulted.function == "UserLogout";
                for (const auto& f : row.forgiven)
                    forgiven = forgiven || (matches(f.first.c_str(), label(faulted)) && matches(f.second.c_str(), col.name));
                const std::string id = identity(faulted);
                for (std::size_t i = at + 1; i < sent.size() && !forgiven; ++i)
                    forgiven = identity(*sent[i]) == id && answered_well(*sent[i]);
                // A placement's move that the controller carried out before
                // its reply was lost counts as done once the call has looked
                // and found the file there.
                if (faulted.function == "MoveFile" && col.runs)
                    for (std::size_t i = at + 1; i < sent.size() && !forgiven; ++i)
                        forgiven = sent[i]->function == "FindFile" && answered_well(*sent[i]);
                // The removal of an old copy set aside, once the new file is
                // in place, is no step of the call: the old copy stays under
                // its set-aside name (and the watch sees nothing lost).
                forgiven = forgiven || (faulted.function == "deleteFile" && faulted.input.dump().find("aside-") != std::string::npos);
                // A login the controller took whose reply never reached the
                // library leaves a session nobody can name.
                unnamed_session = faulted.function == "UserLogin" && col.runs;
                // A request that needs no session (a chunk, a download, a
                // login) goes through a restart; what follows is the call's
                // to come through, as the watch checks.
                forgiven = forgiven || (col.special == Special::Forgotten && answered_well(faulted));
                // A look-up before an upload that meets a forgotten session
                // logs in again, as every other step of a transfer does.
                if (col.special == Special::Forgotten && col.twin != nullptr &&
                    (label(faulted) == "FindFile" || label(faulted) == "FindTempFile") &&
                    std::none_of(sent.begin() + static_cast<long>(at) + 1, sent.end(),
                                 [](const emu::LoggedRequest* r) { return r->function == "UserLogin"; }))
                    o.fail("no new login after the session was forgotten at " + label(faulted));
            }
        }
        if (col.twin != nullptr && twin != nullptr && result != *twin)
            o.fail("returned " + std::to_string(result) + " where under \"" + col.twin + "\" it returned " +
                   std::to_string(*twin));
        bool expect_success = false;
        if (col.before) expect_success = !(one_shot(row) || row.kind == Kind::Login);
        if (expect_success && result != 0) o.fail("returned " + std::to_string(result) + " where nothing failed for it");
        if (!expect_success && !forgiven && result == 0) o.fail("returned 0 although the step failed");
        f.check_after(row, o, unnamed_session, col.special == Special::Forgotten);
        trace(o, sent);
        return o;
    }

    // A cell of the cancel column: the step's request hangs (it reaches the
    // controller, which neither answers nor carries it out, as over a link
    // that went down), the row's transfer is cancelled from another thread,
    // and the call must return -10 well before that request's own timeout,
    // sending nothing after the cancel but the switch-off and the logout.
    // Then the link is back: the hung request is dropped unanswered, and the
    // watch checks what the call left.
    Outcome run_cancel(const Row& row, std::size_t step) {
        Outcome o;
        apply_tunables(false);
        // A fresh playlist of the row's program: a cancelled one stays so.
        struct FreshList {
            HostObjects& objects;
            void* before = objects.program_list;
            void* fresh;
            ~FreshList() {
                objects.program_list = before;
                delete_playlist(fresh);
            }
        } list{objects_, objects_.program_list, make_program_list(files_)};
        objects_.program_list = list.fresh;
        Fixture f(*this, row);
        std::string why;
        if (!f.ready(why) || list.fresh == nullptr) {
            o.fail("fixture: " + (why.empty() ? std::string("no playlist") : why));
            return o;
        }
        auto link = std::make_shared<emu::Gate>();
        const std::size_t at = login_requests(row) + step - 1;
        f.ctl.script_any(emu::Script::close().hold(link).skip_first(static_cast<int>(at)).limit(1));
        const std::uint64_t from = f.next_seq();
        auto call = std::async(std::launch::async, [&] { return row.call(f.cell); });
        const bool held = sltest::arrivals(*link, 1, f.ctl).reached;
        const auto hung_at = std::chrono::steady_clock::now();  // about when the request went out
        row.cancel(f.cell);
        if (call.wait_for(kCellDeadline / 2) != std::future_status::ready) {
            o.fail("no result within " + std::to_string((kCellDeadline / 2).count()) + " s of the cancel");
            f.ctl.stop();  // opens the gate: the call ends now
            call.wait();
            return o;
        }
        const int result = call.get();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hung_at);
        link->open();
        if (!held) {
            o.fail("the step's request never came");
            return o;
        }
        // The hung request ends, dropped unanswered, before the watch looks.
        // (A chunk held at its head is logged only then: last.)
        const auto dropped = [from](const emu::LoggedRequest& r) {
            return r.seq >= from && r.answered && r.status == 0;
        };
        if (!f.ctl.wait_until([&](const std::vector<emu::LoggedRequest>& all) {
                return std::any_of(all.begin(), all.end(), dropped);
            }, kCellDeadline / 2))
            o.fail("the hung request never ended");
        f.ctl.clear_scripts();
        const auto log = f.ctl.requests();
        std::vector<const emu::LoggedRequest*> sent;
        const emu::LoggedRequest* hung = nullptr;
        for (const auto& r : log) {
            if (r.seq < from) continue;
            sent.push_back(&r);
            if (hung == nullptr && dropped(r)) hung = &r;
        }
        if (hung == nullptr || at >= sent.size()) {
            o.fail("the step's request is not in the log");
            return o;
        }

        // A cancel during the closing logout of a one-shot call comes after
        // the call did all it was asked to: it keeps its 0.
        const bool done_before = one_shot(row) && hung->function == "UserLogout";
        const int expected = done_before ? 0 : -10;
        if (result != expected)
            o.fail("returned " + std::to_string(result) + " after a cancel, not " + std::to_string(expected));
        const long own_timeout = sl::tunables().json_timeout_ms;
        if (took.count() >= own_timeout)
            o.fail("returned " + std::to_string(took.count()) + " ms after the request went out, past its own " +
                   "timeout of " + std::to_string(own_timeout) + " ms");
        for (std::size_t i = at; i < sent.size(); ++i) {
            if (sent[i] == hung) continue;
            const std::string what = label(*sent[i]);
            if (what != "EnableUploadDownload upload off" && what != "EnableUploadDownload download off" &&
                what != "UserLogout")
                o.fail("sent " + what + " after the cancel");
        }
        f.check_after(row, o);
        trace(o, sent);
        return o;
    }

private:
    // A fresh controller with the fixture, the host's outputs reset, a
    // handle where the row takes one, and the watch made.
    struct Fixture {
        Fixture(Runner& r, const Row& row) : runner(r), row(row), store(r.new_store()), ctl(config(store)) {
            ctl.start();
            stock(ctl);
            cell.ctl = &ctl;
            cell.port = static_cast<unsigned short>(ctl.port());
            cell.files = &r.files_;
            cell.objects = &r.objects_;
            for (const auto& path : {r.files_.out, r.files_.log1, r.files_.log2, r.files_.capture, r.files_.listing})
                write_text(path, kOld);
            if (on_handle(row)) {
                cell.handle = net_login(kIp, cell.port, kUser, kPass, 0);
                cell.h = reinterpret_cast<void*>(cell.handle);
                const auto open = ctl.sessions();
                if (open.size() == 1) own = open.front().id;
            }
            for (const auto& session : ctl.sessions()) sessions_before.insert(session.id);
            // No session beyond the ones the call needs: a one-shot call its
            // own, a handle-form call the handle's.
            ctl.set_session_cap(ctl.sessions().size() + (one_shot(row) ? 1 : 0));
            files_before = stocked_files(ctl);
            watch.reset(new sltest::ControllerWatch(ctl));
            watch->own(own);
            for (const auto& path : r.files_.sources()) watch->watch_local(path);
            watch->watch_local(r.files_.out, {kOld + kRemotePicture});
            watch->watch_local(r.files_.log1, {kOld + kLogOne});
            watch->watch_local(r.files_.log2, {kOld + kLogTwo});
            watch->watch_local(r.files_.capture, {kOld + kCapture});
            watch->watch_local(r.files_.listing, {kOld + kListingRoot, kOld + kListingShare, kOld + kListingRoot + kListingShare});
        }
        ~Fixture() {
            ctl.clear_scripts();
            ctl.set_session_cap(0);
            if (cell.handle != 0) net_logout(cell.handle);
            ctl.stop();
            std::error_code ec;
            fs::remove_all(store, ec);
        }
        static emu::Config config(const std::string& store) {
            emu::Config c;
            c.address = kIp;
            c.worker_threads = 4;
            c.storage_dir = store;
            return c;
        }
        bool ready(std::string& why) const {
            if (on_handle(row) && cell.handle == 0) {
                why = "no handle";
                return false;
            }
            return true;
        }
        std::uint64_t next_seq() const {
            try {
                return ctl.last().seq + 1;
            } catch (const std::out_of_range&) {
                return 0;
            }
        }

        // What the call left.
        // `forgotten`: the controller forgot the handle's session during
        // the call, which need not have opened one in its place; the handle
        // must still end.
        void check_after(const Row& row, Outcome& o, bool unnamed_session = false, bool forgotten = false) {
            ctl.clear_scripts();
            if (row.kind == Kind::Login && cell.handle != 0) {
                // The handle is the call's product: it must end.
                if (net_logout(cell.handle) != 0) o.fail("the handle it returned cannot be ended");
                cell.handle = 0;
            }
            if (row.kind == Kind::Logout && cell.handle != 0) {
                // A logout that failed leaves a handle that can still be ended.
                if (net_logout(cell.handle) != 0) o.fail("after the failed logout the handle cannot be ended");
                cell.handle = 0;
            }
            if (unnamed_session) {
                // A login the controller took whose reply never reached the
                // library leaves a session nobody can name (at most one).
                std::vector<std::string> opened;
                for (const auto& session : ctl.sessions())
                    if (!sessions_before.count(session.id) && session.id != foreign) opened.push_back(session.id);
                if (opened.size() == 1) ctl.end_session(opened.front());
            }
            if (row.kind == Kind::Handle) {
                o.check(watch->clean(sltest::Form::Handle));
            } else {
                o.check(watch->clean());
                if (row.kind == Kind::Logout && !own.empty() && ctl.session_alive(own))
                    o.fail("the handle's session is still open after its logout");
            }
            o.check(watch->no_chunks_while_off());
            o.check(watch->sessions_kept());
            if (!row.deletes) o.check(watch->kept());
            o.check(watch->local_kept());
            // The fixture's files: the old content, or the whole new one.
            for (const auto& before : files_before) {
                std::string now;
                if (!ctl.read_file(before.first, now)) continue;  // kept() tells
                if (now == before.second) continue;
                auto it = row.replaces.find(before.first);
                if (it != row.replaces.end() && now == it->second) continue;
                o.fail(before.first + " holds " + std::to_string(now.size()) +
                       " bytes, neither its old content nor the whole new one");
            }
            check_work_folder(o);
            if (row.kind == Kind::Handle && forgotten) {
                if (net_logout(cell.handle) != 0) o.fail("the handle cannot be ended after its session was forgotten");
                cell.handle = 0;
            } else if (row.kind == Kind::Handle) {
                // Whether the session still works, not how fast: the probe
                // gets the library's own request timeouts, not the short ones
                // a late-reply cell runs its call with.
                apply_tunables(false);
                o.check(watch->session_works([&] { return get_barcode_dwhand(cell.h, cell.t(7)); }));
            }
        }

        // The program files of a build are whole: each holds the content its
        // digest name says.
        void check_work_folder(Outcome& o) const {
            std::error_code ec;
            if (!fs::exists(runner.files_.work, ec)) return;
            for (auto it = fs::recursive_directory_iterator(runner.files_.work, ec); !ec && it != fs::end(it);
                 it.increment(ec)) {
                if (!it->is_regular_file()) continue;
                const std::string stem = it->path().stem().string();
                if (stem.size() != 32 || stem.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
                if (emu::md5_hex(read_text(it->path().string())) != stem)
                    o.fail("the host's " + it->path().string() + " is not the whole file its name says");
            }
        }

        Runner& runner;
        const Row& row;
        std::string store;  // the emulator's file store
        emu::Controller ctl;
        Cell cell;
        std::string own, foreign;
        std::set<std::string> sessions_before;
        std::map<std::string, std::string> files_before;
        std::unique_ptr<sltest::ControllerWatch> watch;
    };

    // A new folder for an emulator's file store, beside the host's files.
    std::string new_store() {
        const std::string dir = files_.work.substr(0, files_.work.size() - 5) + "store" + std::to_string(stores_++);
        fs::create_directories(dir);
        return dir;
    }

    static void apply_tunables(bool late) {
        sl::Tunables& t = sl::tunables();
        static const sl::Tunables defaults = t;
        t = defaults;
        t.switch_off_retry_ms = 0;
        t.init_http_retry_ms = 0;
        if (late) {
            t.json_timeout_ms = t.posthead_timeout_ms = t.plain_timeout_ms = t.multipart_timeout_ms =
                t.service_timeout_ms = kLateTimeoutMs;
            t.low_speed_seconds = 1;
        }
    }

    // SL_SWEEP_TRACE=1: a failed cell names the requests the call made.
    static void trace(Outcome& o, const std::vector<const emu::LoggedRequest*>& sent) {
        const char* trace = std::getenv("SL_SWEEP_TRACE");
        if (o.passed || trace == nullptr || std::string(trace) != "1") return;
        std::string requests = "requests:";
        for (const auto* r : sent)
            requests += " [" + label(*r) + " " + std::to_string(r->status) + (r->cut ? " cut" : "") + "]";
        o.found.push_back(requests);
    }

    static std::string join(const std::vector<std::string>& items) {
        std::string text;
        for (const auto& item : items) text += (text.empty() ? "" : "; ") + item;
        return text;
    }

    const HostFiles& files_;
    HostObjects& objects_;
    int stores_ = 0;
};

// ---- The rows ---------------------------------------------------------------------------

std::vector<Row> build_rows(const HostFiles& files) {
    std::vector<Row> rows;
    auto add = [&](std::string name, Kind kind, std::function<int(Cell&)> call) -> Row& {
        rows.push_back(Row{std::move(name), kind, std::move(call), {}, false, {}, {}});
        return rows.back();
    };
    const auto O = Kind::OneShot;
    const auto H = Kind::Handle;
#define ONE kIp, c.port, kUser, kPass
    const std::string serial = read_text(files.media);
    const std::string font = read_text(files.font);

    // Sessions.
    add("net_getcode", Kind::Code, [](Cell& c) { return net_getcode(kIp, c.port); });
    add("net_login", Kind::Login, [](Cell& c) {
        c.handle = net_login(ONE, 0);
        return c.handle != 0 ? 0 : -1;
    });
    add("net_logout", Kind::Logout, [](Cell& c) {
        const int r = net_logout(c.handle);
        if (r == 0) c.handle = 0;
        return r;
    });

    // Program transfer and dynamic areas.
    auto send = [](Cell& c) {
        return send_program(ONE, c.files->work.c_str(), c.objects->program_list, 0, &c.sizes[0], &c.sizes[1], 0, 1);
    };
    // A look at the player that fails counts as "not playing it": the list
    // is played.
    add("send_program", O, send).forgiven = {{"checkPlayer", "*"}};
    add("send_program_dwhand", H, [](Cell& c) {
        return send_program_dwhand(c.handle, kIp, c.files->work.c_str(), c.objects->program_list, 0, &c.sizes[0],
                                   &c.sizes[1], 0, 1);
    }).forgiven = {{"checkPlayer", "*"}};
    for (auto it = rows.end() - 2; it != rows.end(); ++it)
        it->cancel = [](Cell& c) { cancel_send_program(c.objects->program_list); };
    // The forms with files take an empty reply to their posts as the post
    // gone through (any other reply but the post's own success fails it).
    const std::vector<std::pair<std::string, std::string>> unread = {{"post *", "empty body"}};
    add("update_dynamic", O, [](Cell& c) { return update_dynamic(ONE, c.objects->dynamic_list, "yes", 0, 0); })
        .forgiven = unread;
    add("update_dynamic_dwhand", H, [](Cell& c) {
        return update_dynamic_dwhand(c.h, c.objects->dynamic_list, "yes", 0, 0);
    }).forgiven = unread;
    add("update_dynamic_small", O, [](Cell& c) { return update_dynamic_small(ONE, c.objects->dynamic_list, "yes", 0, 1); });
    add("update_dynamic_small_dwhand", H,
        [](Cell& c) { return update_dynamic_small_dwhand(c.h, c.objects->dynamic_list, "yes", 0, 1); });
    add("update_dynamic_unit", O, [](Cell& c) { return update_dynamic_unit(ONE, c.objects->dynamic_list); }).forgiven =
        unread;
    add("update_dynamic_unit_dwhand", H, [](Cell& c) {
        return update_dynamic_unit_dwhand(c.h, c.objects->dynamic_list);
    }).forgiven = unread;
    add("update_dynamic_unit_small", O, [](Cell& c) { return update_dynamic_unit_small(ONE, c.objects->dynamic_list); });
    add("update_dynamic_unit_small_dwhand", H,
        [](Cell& c) { return update_dynamic_unit_small_dwhand(c.h, c.objects->dynamic_list); });
    add("save_dynamic", O, [](Cell& c) { return save_dynamic(ONE, c.objects->dynamic_list); });
    add("save_dynamic_dwhand", H, [](Cell& c) { return save_dynamic_dwhand(c.h, c.objects->dynamic_list); });
    add("save_dynamic_forid", O, [](Cell& c) { return save_dynamic_forid(ONE, "1;2"); });
    add("clear_dynamic", O, [](Cell& c) { return clear_dynamic(ONE); });
    add("clear_dynamic_dwhand", H, [](Cell& c) { return clear_dynamic_dwhand(c.h); });
    add("delete_input_dynamic", O, [](Cell& c) { return delete_input_dynamic(ONE, "1,2"); });
    add("delete_input_dynamic_dwhand", H, [](Cell& c) { return delete_input_dynamic_dwhand(c.h, "1,2"); });
    add("delete_save_dynamic", O, [](Cell& c) { return delete_save_dynamic(ONE); });
    add("delete_save_dynamic_dwhand", H, [](Cell& c) { return delete_save_dynamic_dwhand(c.h); });

    // Playback control.
    add("clear_material", O, [](Cell& c) { return clear_material(ONE); }).deletes = true;
    add("clear_material_dwhand", H, [](Cell& c) { return clear_material_dwhand(c.h); }).deletes = true;
    add("only_clear_material_dwhand", H, [](Cell& c) { return only_clear_material_dwhand(c.h); }).deletes = true;
    add("enable_uploaddownload", O, [](Cell& c) { return enable_uploaddownload(ONE, 0, 0); });
    add("enable_uploaddownload_dwhand", H, [](Cell& c) { return enable_uploaddownload_dwhand(c.h, 0, 1); });
    add("clear_all_program", O, [](Cell& c) { return clear_all_program(ONE); }).deletes = true;
    add("clear_all_program_dwhand", H, [](Cell& c) { return clear_all_program_dwhand(c.h); }).deletes = true;
    add("play_program", O, [](Cell& c) { return play_program(ONE, "lists/a.xml", 1); });
    add("play_program_dwhand", H, [](Cell& c) { return play_program_dwhand(c.h, "lists/a.xml", 0); });
    add("stop_play_program", O, [](Cell& c) { return stop_play_program(ONE); });
    add("stop_play_program_dwhand", H, [](Cell& c) { return stop_play_program_dwhand(c.h); });
    add("stop_play_insert_list", O, [](Cell& c) {
        char ip[] = "127.0.0.2", user[] = "mirel", pass[] = "mirel";
        return stop_play_insert_list(ip, c.port, user, pass);
    });
    add("stop_play_insert_list_dwhand", H, [](Cell& c) { return stop_play_insert_list_dwhand(c.handle); });

    // Control operations.
    add("restart_boot", O, [](Cell& c) { return restart_boot(ONE); });
    add("restart_boot_dwhand", H, [](Cell& c) { return restart_boot_dwhand(c.h); });
    add("restart_app", O, [](Cell& c) { return restart_app(ONE); });
    add("restart_app_dwhand", H, [](Cell& c) { return restart_app_dwhand(c.h); });
    add("lock_screen", O, [](Cell& c) { return lock_screen(ONE, 1); });
    add("lock_screen_dwhand", H, [](Cell& c) { return lock_screen_dwhand(c.h, 0); });
    add("lock_program", O, [](Cell& c) { return lock_program(ONE, 1, "p"); });
    add("lock_program_dwhand", H, [](Cell& c) { return lock_program_dwhand(c.h, 0, "p"); });
    add("set_apn", O, [](Cell& c) { return set_apn(ONE, "apn", "*99#", "u", "p"); });
    add("set_apn_dwhand", H, [](Cell& c) { return set_apn_dwhand(c.h, "apn", "*99#", "u", "p"); });
    add("set_xser_cmd", H, [](Cell& c) {
        return set_xser_cmd(c.h, 5, "ABC", 3, c.t(0), &c.ints[0], &c.ints[1], &c.ints[2]);
    });

    // Settings.
    static const unsigned short levels[2] = {10, 20};
    static const int folds[2] = {32, 64};
    add("set_screen_brightness", O, [](Cell& c) { return set_screen_brightness(ONE, 50); });
    add("set_screen_brightness_dwhand", H, [](Cell& c) { return set_screen_brightness_dwhand(c.h, 50); });
    add("set_screen_auto_brightness", O,
        [](Cell& c) { return set_screen_auto_brightness(ONE, levels, 2, levels, 2, "0x3000"); });
    add("set_screen_auto_brightness_dwhand", H,
        [](Cell& c) { return set_screen_auto_brightness_dwhand(c.h, levels, 2, levels, 2, "0x3000"); });
    add("set_screen_cus_brightness", O, [](Cell& c) { return set_screen_cus_brightness(ONE, levels, 2); });
    add("set_screen_cus_brightness_dwhand", H, [](Cell& c) { return set_screen_cus_brightness_dwhand(c.h, levels, 2); });
    add("set_screen_volumn", O, [](Cell& c) { return set_screen_volumn(ONE, 5); });
    add("set_screen_volumn_dwhand", H, [](Cell& c) { return set_screen_volumn_dwhand(c.h, 5); });
    add("set_screen_turnonoff", O, [](Cell& c) { return set_screen_turnonoff(ONE, 1); });
    add("set_screen_turnonoff_dwhand", H, [](Cell& c) { return set_screen_turnonoff_dwhand(c.h, 1); });
    add("set_screen_cus_turnonoff", O, [](Cell& c) { return set_screen_cus_turnonoff(ONE, c.objects->schedule); });
    add("set_screen_cus_turnonoff_dwhand", H,
        [](Cell& c) { return set_screen_cus_turnonoff_dwhand(c.h, c.objects->schedule); });
    add("cancel_screen_cus_turnonoff", O, [](Cell& c) { return cancel_screen_cus_turnonoff(ONE); });
    add("cancel_screen_cus_turnonoff_dwhand", H, [](Cell& c) { return cancel_screen_cus_turnonoff_dwhand(c.h); });
    add("set_screen_size", O, [](Cell& c) { return set_screen_size(ONE, 64, 32, 0); });
    add("set_screen_size_dwhand", H, [](Cell& c) { return set_screen_size_dwhand(c.h, 64, 32, 0); });
    add("set_fold_screen_size", O, [](Cell& c) { return set_fold_screen_size(ONE, 64, 32, 1, 2, folds, 2, folds, 2); });
    add("set_fold_screen_size_dwhand", H,
        [](Cell& c) { return set_fold_screen_size_dwhand(c.h, 64, 32, 1, 2, folds, 2, folds, 2); });
    add("set_screen_barcode", O, [](Cell& c) { return set_screen_barcode(ONE, "b"); });
    add("set_screen_barcode_dwhand", H, [](Cell& c) { return set_screen_barcode_dwhand(c.h, "b"); });
    add("set_screen_ip_flag", O, [](Cell& c) { return set_screen_ip_flag(ONE, 1); });
    add("set_screen_ip_flag_dwhand", H, [](Cell& c) { return set_screen_ip_flag_dwhand(c.h, 1); });
    add("set_screen_led_flag", O, [](Cell& c) { return set_screen_led_flag(ONE, 1); });
    add("set_screen_led_flag_dwhand", H, [](Cell& c) { return set_screen_led_flag_dwhand(c.h, 1); });
    add("set_screen_output_type", O, [](Cell& c) { return set_screen_output_type(ONE, 1); });
    add("set_screen_output_type_dwhand", H, [](Cell& c) { return set_screen_output_type_dwhand(c.h, 1); });
    add("set_screen_player_type", O, [](Cell& c) { return set_screen_player_type(ONE, 1); });
    add("set_screen_player_type_dwhand", H, [](Cell& c) { return set_screen_player_type_dwhand(c.h, 1); });
    add("set_screen_name", O, [](Cell& c) { return set_screen_name(ONE, "n"); });
    add("set_screen_name_dwhand", H, [](Cell& c) { return set_screen_name_dwhand(c.h, "n"); });
    add("set_screen_timezone", O, [](Cell& c) { return set_screen_timezone(ONE, 1, "UTC", "127.0.0.9", 60); });
    add("set_screen_timezone_dwhand", H,
        [](Cell& c) { return set_screen_timezone_dwhand(c.h, 1, "UTC", "127.0.0.9", 60); });
    add("set_screen_language", O, [](Cell& c) { return set_screen_language(ONE, "en"); });
    add("set_screen_language_dwhand", H, [](Cell& c) { return set_screen_language_dwhand(c.h, "en"); });
    add("set_serial", O, [](Cell& c) { return set_serial(ONE, "a", "b", 1, "c"); });
    add("set_serial_dwhand", H, [](Cell& c) { return set_serial_dwhand(c.h, "a", "b", 1, "c"); });
    add("set_screen_storage_media", O, [](Cell& c) { return set_screen_storage_media(ONE, "emmc"); });
    add("set_screen_storage_media_dwhand", H, [](Cell& c) { return set_screen_storage_media_dwhand(c.h, "emmc"); });

    // Bulletins, logo and firmware.
    add("play_bulletin", O, [](Cell& c) { return play_bulletin(ONE, c.objects->bulletin_list); });
    add("play_bulletin_dwhand", H,
        [](Cell& c) { return play_bulletin_dwhand(c.h, kIp, c.port, c.objects->bulletin_list); });
    add("create_bulletin", O, [](Cell& c) {
        return create_bulletin(ONE, 0, 0, 64, 32, "b", 0, 0, 12, "Sans", "#fff", "#000", 0, 1, 5, "2024-01-01",
                               "2024-12-31", "08:00:00", "18:00:00", "hello", "bold");
    });
    add("create_bulletin_dwhand", H, [](Cell& c) {
        return create_bulletin_dwhand(c.h, 0, 0, 64, 32, "b", 0, 0, 12, "Sans", "#fff", "#000", 0, 1, 5,
                                      "2024-01-01", "2024-12-31", "08:00:00", "18:00:00", "hello", "bold");
    });
    add("delete_bulletin", O, [](Cell& c) { return delete_bulletin(ONE, "b"); });
    add("delete_bulletin_dwhand", H, [](Cell& c) { return delete_bulletin_dwhand(c.h, "b"); });
    add("stop_play_bulletin", O, [](Cell& c) { return stop_play_bulletin(ONE); });
    add("stop_play_bulletin_dwhand", H, [](Cell& c) { return stop_play_bulletin_dwhand(c.h); });
    add("set_screen_logo", O, [](Cell& c) { return set_screen_logo(ONE, 1, "0,0", 64, 32, c.files->media.c_str()); });
    add("set_screen_logo_dwhand", H, [](Cell& c) {
        return set_screen_logo_dwhand(c.h, kIp, c.port, 1, "0,0", 64, 32, c.files->media.c_str());
    });
    add("update_firmware", O, [](Cell& c) { return update_firmware(ONE, c.files->firmware.c_str(), &c.objects->tls); });
    add("update_firmware_dwhand", H, [](Cell& c) {
        return update_firmware_dwhand(c.h, kIp, c.port, c.files->firmware.c_str(), &c.objects->tls);
    });

    // Controller files, capture, logs, player queries, certificates.
    add("upload_file", O, [](Cell& c) { return upload_file(ONE, c.files->media.c_str(), "n", &c.objects->tls); })
        .replaces = {{"share/serial_n.png", serial}};
    add("upload_file_dwhand", H, [](Cell& c) {
        return upload_file_dwhand(c.h, kIp, c.port, c.files->media.c_str(), "n", nullptr);
    }).replaces = {{"share/serial_n.png", serial}};
    add("download_file", O, [](Cell& c) { return download_file(ONE, "share/a.png", c.files->out.c_str()); });
    add("download_file_dwhand", H, [](Cell& c) { return download_file_dwhand(c.h, "share/a.png", c.files->out.c_str()); });
    add("delete_file", O, [](Cell& c) { return delete_file(ONE, "share/a.png;x"); }).deletes = true;
    add("copy_file_dwhand1", H, [](Cell& c) { return copy_file_dwhand1(c.h, "moving", "share/moved.bin"); });
    add("get_screen_capture", O,
        [](Cell& c) { return get_screen_capture(ONE, c.files->capture.c_str(), 64, 32); });
    add("get_screen_capture_dwhand", H,
        [](Cell& c) { return get_screen_capture_dwhand(c.h, c.files->capture.c_str(), 64, 32); });
    add("get_screen_capture_dwhand1", H, [](Cell& c) {
        return get_screen_capture_dwhand1(c.h, nullptr, 64, 32, &c.ints[0], &c.ints[1], c.t(0));
    });
    add("get_screen_log", O,
        [](Cell& c) { return get_screen_log(ONE, c.files->log1.c_str(), c.files->log2.c_str()); });
    add("get_screen_log_dwhand", H,
        [](Cell& c) { return get_screen_log_dwhand(c.h, c.files->log1.c_str(), c.files->log2.c_str()); });
    add("get_screen_folder_files", O, [](Cell& c) { return get_screen_folder_files(ONE, "share", c.t(0)); });
    add("get_screen_folder_files_dwhand", H,
        [](Cell& c) { return get_screen_folder_files_dwhand(c.h, "share", c.t(0)); });
    add("get_screen_folder_files_dwhand1", H,
        [](Cell& c) { return get_screen_folder_files_dwhand1(c.h, c.files->listing.c_str()); });
    add("get_screen_output_type", O, [](Cell& c) { return get_screen_output_type(ONE, &c.ints[0]); });
    add("get_screen_output_type_dwhand", H, [](Cell& c) { return get_screen_output_type_dwhand(c.h, &c.ints[0]); });
    add("get_screen_player_mode", O, [](Cell& c) { return get_screen_player_mode(ONE, &c.ints[0]); });
    add("get_screen_player_mode_dwhand", H, [](Cell& c) { return get_screen_player_mode_dwhand(c.h, &c.ints[0]); });
    add("get_screen_player_file", O, [](Cell& c) { return get_screen_player_file(ONE, c.t(0), c.t(1)); });
    add("get_screen_player_file_dwhand", H,
        [](Cell& c) { return get_screen_player_file_dwhand(c.h, c.t(0), c.t(1)); });
    add("set_screen_prompt_flag", O, [](Cell& c) { return set_screen_prompt_flag(ONE, "on"); });
    add("set_screen_prompt_flag_dwhand", H, [](Cell& c) { return set_screen_prompt_flag_dwhand(c.h, "on"); });
    add("check_db_info", O, [](Cell& c) {
        return check_db_info(ONE, "127.0.0.9", "3306", "u", "p", "mysql", "db", "select 1");
    });
    add("set_tls", O, [](Cell& c) {
        return set_tls(ONE, c.files->certificate.c_str(), &c.objects->tls, "fp", "sig", "ca");
    });
    add("set_tls_dwhand", H, [](Cell& c) {
        return set_tls_dwhand(c.h, kIp, c.port, c.files->certificate.c_str(), &c.objects->tls, "fp", "sig", "ca");
    });
    add("delete_tls", O, [](Cell& c) { return delete_tls(ONE, "sig", "fp", "ca"); });
    add("delete_tls_dwhand", H, [](Cell& c) { return delete_tls_dwhand(c.h, "sig", "fp", "ca"); });
    add("verify_switch", O, [](Cell& c) { return verify_switch(ONE, 1, "sig", "fp"); });
    add("verify_switch_dwhand", H, [](Cell& c) { return verify_switch_dwhand(c.h, 0, "sig", "fp"); });
    add("get_tls_param_dwhand", H, [](Cell& c) { return get_tls_param_dwhand(c.h, c.t(0)); });

    // Proxy, GPIO, speech, audio, sensors, fonts and relays.
    add("set_vnk_mode", O, [](Cell& c) { return set_vnk_mode(ONE, 1, "a", "b", "127.0.0.9", 9000, "c", 1); });
    add("set_vnk_mode_dwhand", H,
        [](Cell& c) { return set_vnk_mode_dwhand(c.h, 1, "a", "b", "127.0.0.9", 9000, "c", 1); });
    add("set_proxy", O, [](Cell& c) { return set_proxy(ONE, "127.0.0.9:3128"); });
    add("set_proxy_dwhand", H, [](Cell& c) { return set_proxy_dwhand(c.h, "127.0.0.9:3128"); });
    add("active_tts", O, [](Cell& c) { return active_tts(ONE); });
    add("active_tts_dwhand", H, [](Cell& c) { return active_tts_dwhand(c.h); });
    add("add_tts_voice", O, [](Cell& c) { return add_tts_voice(ONE, "hello", 1, 0, 0, 50, 5, 5, 1, 0); });
    add("add_tts_voice_dwhand", H, [](Cell& c) { return add_tts_voice_dwhand(c.h, "hello", 1, 0, 0, 50, 5, 5, 1, 0); });
    add("set_gp_mode", O, [](Cell& c) { return set_gp_mode(ONE, 1); });
    add("set_gp_mode_dwhand", H, [](Cell& c) { return set_gp_mode_dwhand(c.h, 1); });
    add("upload_audio_file", O, [](Cell& c) { return upload_audio_file(ONE, c.objects->audio); });
    add("play_audio", O, [](Cell& c) { return play_audio(ONE, c.objects->audio, 1); });
    add("stop_play_audio", O, [](Cell& c) { return stop_play_audio(ONE); });
    add("get_sensor_bus", O, [](Cell& c) { return get_sensor_bus(ONE, c.t(0)); });
    add("query_seeksensor", O, [](Cell& c) { return query_seeksensor(ONE, "A;B", &c.ints[0], &c.ints[1]); });
    add("get_sensor", O, [](Cell& c) { return get_sensor(ONE, c.sensors, &c.ints[0]); });
    add("get_gensor_state", O, [](Cell& c) {
        char ip[] = "127.0.0.2", user[] = "mirel", pass[] = "mirel";
        return get_gensor_state(ip, c.port, user, pass);
    });
    add("query_font", O, [](Cell& c) { return query_font(ONE, c.t(0), c.t(1)); });
    add("install_font", O, [](Cell& c) {
        return install_font(ONE, c.objects->fonts, c.objects->font_records, &c.ints[0], &c.ints[1]);
    }).replaces = {{"fonts/f.ttf", font}};
    add("delete_font", O, [](Cell& c) { return delete_font(ONE, c.objects->fonts); });
    add("set_relay_switch", O, [](Cell& c) { return set_relay_switch(ONE, 1, 5, c.objects->sensors); });
    add("set_relay_switch_dwhand", H, [](Cell& c) { return set_relay_switch_dwhand(c.h, 0, 5, nullptr); });
    add("set_screenonoff_switch", O, [](Cell& c) { return set_screenonoff_switch(ONE, "0x3000", 1, 1); });
    add("set_screenonoff_switch_dwhand", H, [](Cell& c) { return set_screenonoff_switch_dwhand(c.h, "0x3000", 1, 1); });

    // Queries and accounts, clock correction.
    add("get_screen_parameters", O, [](Cell& c) { return get_screen_parameters(ONE, &c.parameters); });
    add("get_screen_parameters_dwhand", H, [](Cell& c) { return get_screen_parameters_dwhand(c.h, &c.parameters); });
    add("get_screen_status", O, [](Cell& c) {
        return get_screen_status(ONE, &c.ints[0], &c.ints[1], &c.ints[2], &c.ints[3], &c.ints[4], &c.ints[5],
                                 &c.ints[6], &c.ints[7], c.t(0), c.t(1), c.t(2), c.t(3), c.t(4));
    });
    add("get_screen_status_dwhand", H, [](Cell& c) {
        return get_screen_status_dwhand(c.h, &c.ints[0], &c.ints[1], &c.ints[2], &c.ints[3], &c.ints[4], &c.ints[5],
                                        &c.ints[6], &c.ints[7], c.t(0), c.t(1), c.t(2), c.t(3), c.t(4));
    });
    add("get_screen_disk_list", O, [](Cell& c) { return get_screen_disk_list(ONE, c.t(0)); });
    add("get_screen_disk_list_dwhand", H, [](Cell& c) { return get_screen_disk_list_dwhand(c.h, c.t(0)); });
    add("get_screen_cur_disk", O, [](Cell& c) { return get_screen_cur_disk(ONE, c.t(0)); });
    add("get_screen_cur_disk_dwhand", H, [](Cell& c) { return get_screen_cur_disk_dwhand(c.h, c.t(0)); });
    add("get_screen_disk_info", O,
        [](Cell& c) { return get_screen_disk_info(ONE, "emmc", &c.sizes[0], &c.sizes[1], &c.sizes[2]); });
    add("get_screen_disk_info_dwhand", H,
        [](Cell& c) { return get_screen_disk_info_dwhand(c.h, "emmc", &c.sizes[0], &c.sizes[1], &c.sizes[2]); });
    add("get_firmware_version", O, [](Cell& c) { return get_firmware_version(ONE, c.t(0), c.t(1), c.t(2)); });
    add("get_firmware_version_dwhand", H,
        [](Cell& c) { return get_firmware_version_dwhand(c.h, c.t(0), c.t(1), c.t(2)); });
    add("get_ap_wifi_status", O, [](Cell& c) { return get_ap_wifi_status(ONE, &c.ints[0]); });
    add("get_ap_wifi_status_dwhand", H, [](Cell& c) { return get_ap_wifi_status_dwhand(c.h, &c.ints[0]); });
    add("get_screen_send_program_info", O, [](Cell& c) {
        return get_screen_send_program_info(ONE, &c.ints[0], &c.ints[1], &c.ints[2], &c.shorts[0]);
    });
    add("get_screen_send_program_info_dwhand", H, [](Cell& c) {
        return get_screen_send_program_info_dwhand(c.h, &c.ints[0], &c.ints[1], &c.ints[2], &c.shorts[0]);
    });
    add("get_barcode", O, [](Cell& c) { return get_barcode(ONE, c.t(0)); });
    add("get_barcode_dwhand", H, [](Cell& c) { return get_barcode_dwhand(c.h, c.t(0)); });
    add("get_screen_mac", O, [](Cell& c) { return get_screen_mac(ONE, c.t(0)); });
    add("get_screen_mac_dwhand", H, [](Cell& c) { return get_screen_mac_dwhand(c.h, c.t(0)); });
    add("change_password", O, [](Cell& c) { return change_password(ONE, kPass, 0); });
    add("change_password_dwhand", H, [](Cell& c) { return change_password_dwhand(c.h, kPass, 0); });
    add("reset_password", O, [](Cell& c) { return reset_password(ONE); });
    add("reset_password_dwhand", H, [](Cell& c) { return reset_password_dwhand(c.h, kUser); });
    add("check_screen_info", O, [](Cell& c) { return check_screen_info(ONE, kPid, 18); });
    add("check_screen_info_dwhand", H, [](Cell& c) { return check_screen_info_dwhand(c.h, kPid, 18); });
    add("check_time", O, [](Cell& c) { return check_time(ONE); });
    add("check_time_dwhand", H, [](Cell& c) { return check_time_dwhand(c.h); });
    add("check_time_str", O, [](Cell& c) { return check_time_str(ONE, "2024-01-01 00:00:00", 1); });

    // Server modes and the network in a session; the simplified wrappers.
    add("set_screen_ip_dwhand", H, [](Cell& c) {
        return set_screen_ip_dwhand(c.h, "198.51.100.20", "255.255.255.0", "198.51.100.1", "198.51.100.254",
                                    &c.ints[0], &c.ints[1]);
    });
    add("set_screen_server_dwhand", H, [](Cell& c) { return set_screen_server_dwhand(c.h, "127.0.0.9", 9000, 1); });
    add("enable_screen_server_dwhand", H, [](Cell& c) { return enable_screen_server_dwhand(c.h, 1); });
    add("set_screen_server_info_dwhand", H,
        [](Cell& c) { return set_screen_server_info_dwhand(c.h, "127.0.0.9", "9000"); });
    add("get_screen_server_info_dwhand", H, [](Cell& c) { return get_screen_server_info_dwhand(c.h, c.t(0), c.t(1)); });
    add("set_qf_param", H, [](Cell& c) { return set_qf_param(c.h, "q"); });
    add("get_qf_param", H, [](Cell& c) { return get_qf_param(c.h, c.t(0)); });
    add("get_screeninfo", O,
        [](Cell& c) { return get_screeninfo(ONE, &c.ints[0], &c.ints[1], c.t(0), &c.shorts[0]); });
    add("get_screen_volumn", O, [](Cell& c) { return get_screen_volumn(ONE, &c.ints[0]); });
    add("get_screen_brightness", O, [](Cell& c) { return get_screen_brightness(ONE, &c.shorts[0]); });
    add("get_screen_onoff", O, [](Cell& c) { return get_screen_onoff(ONE, &c.ints[0]); });
#undef ONE
    return rows;
}

// ---- The host's files and objects -----------------------------------------------------

HostFiles make_files(const std::string& root) {
    HostFiles f;
    f.root = root;
    fs::create_directories(root + "/src");
    fs::create_directories(root + "/bulletins");
    auto put = [&](const std::string& name, const std::string& content) {
        const std::string path = root + "/src/" + name;
        write_text(path, content);
        return path;
    };
    f.media = put("m.png", "a picture for the sweep");
    f.firmware = put("fw.bin", "a firmware for the sweep");
    f.font = put("f.ttf", "a font for the sweep");
    f.certificate = put("c.pem", "a certificate for the sweep");
    f.sound = put("a.mp3", "a sound for the sweep");
    f.news = put("news.txt", "news for a dynamic area");
    f.bulletins = root + "/bulletins";
    return f;
}

// The outputs of one child.
void child_outputs(HostFiles& f, int child) {
    const std::string dir = f.root + "/child" + std::to_string(child);
    fs::create_directories(dir);
    f.work = dir + "/work/";
    f.out = dir + "/out.bin";
    f.log1 = dir + "/log1.txt";
    f.log2 = dir + "/log2.txt";
    f.capture = dir + "/capture.png";
    f.listing = dir + "/listing.txt";
}

bool make_objects(const HostFiles& f, HostObjects& o) {
    o.program_list = make_program_list(f);
    if (o.program_list == nullptr) return false;

    o.dynamic_list = create_playlist(64, 32, 1);
    void* dprogram = create_program("d", "#000000");
    void* area = create_dynamic();
    if (add_dynamic_unit(area, 1, 1, 2, 3, f.news.c_str(), 0, "#000", 12, "Sans", "#fff", "", "left", "top", 0, 0,
                         0, "k", "svc") != 0)
        return false;
    if (add_dynamic(dprogram, area, 7, 0, 0, 8, 8, "", 0, "5", 0) == SL_FAILED_HANDLE) return false;
    delete_dynamic(area);
    if (add_program_in_playlist(o.dynamic_list, dprogram, 0, 10, "", "", "", "", 127) != 0) return false;

    o.bulletin_list = create_playlist(64, 32, 1);
    if (add_bulletin(f.bulletins.c_str(), o.bulletin_list, 0, 0, 64, 32, "b", 0, 0, 12, "Sans", "#fff", "#000", 0,
                     1, 5, "2024-01-01", "2024-12-31", "08:00:00", "18:00:00", "hello", "bold") != 0)
        return false;

    o.schedule = create_turnonoff();
    add_turnonoff(o.schedule, 1, "08:00");
    o.audio = create_manage_audio();
    add_manage_audio(o.audio, "k", f.sound.c_str());
    o.fonts = create_font();
    o.font_records = create_font_tls();
    add_font(o.fonts, o.font_records, f.font.c_str(), "f", &o.tls);
    o.sensors = create_manage_sensor();
    add_manage_sensor(o.sensors, 1, 1, 1.0f, 0.0f, ">", 30, "0x3000", "1", 1, 1);
    return true;
}

void free_objects(HostObjects& o) {
    delete_playlist(o.program_list);
    delete_playlist(o.dynamic_list);
    delete_playlist(o.bulletin_list);
    delete_turnonoff(o.schedule);
    delete_create_audio(o.audio);
    delete_create_font(o.fonts);
    delete_font_tls(o.font_records);
    delete_create_sensor(o.sensors);
    o = HostObjects();
}

// ---- Child processes -------------------------------------------------------------------

// A shared counter from which the children take rows.
struct Shared {
    std::atomic<int> next_row{0};
};

// One line per event, tab-separated:
//   "S row"                a row begins (its probe runs);
//   "P row steps label..." after a row's probe (steps -1: the probe failed,
//                            the reason as the one label);
//   "C row cell ok what"   one cell (ok 1 or 0; what: the findings);
//   "E row"                the row is done.
void emit(int fd, const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) ::_exit(3);
        done += static_cast<std::size_t>(n);
    }
}

std::string clean_text(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return text;
}

std::size_t column_named(const char* name) {
    for (std::size_t c = 0; c < columns().size(); ++c)
        if (std::string(columns()[c].name) == name) return c;
    return columns().size();
}

// Which cells of row `row` run: every one natively; in the subset builds a
// quarter of the step cells and half of those before the steps (a twin's
// where its twin's run, and every one of a column of few cells).
bool cell_runs(std::size_t row, std::size_t step, std::size_t column, bool subset) {
    if (!subset || columns()[column].few) return true;
    if (columns()[column].twin != nullptr) column = column_named(columns()[column].twin);
    return columns()[column].before ? (row + column) % 2 == 0 : (step + column) % 4 == 0;
}

struct CellRef {
    std::size_t step;    // 1-based; 0 before the steps
    std::size_t column;
};

bool column_applies(std::size_t column, const Row& row, const std::string& step) {
    const Column& c = columns()[column];
    return !c.applies || c.applies(row, step);
}

// The cells of row `r` (rows[r] is `row`) with these steps.
std::vector<CellRef> cells_of(const Row& row, std::size_t r, const std::vector<std::string>& steps, bool subset) {
    std::vector<CellRef> cells;
    for (std::size_t s = 1; s <= steps.size(); ++s)
        for (std::size_t c = 0; c < columns().size(); ++c)
            if (!columns()[c].before && column_applies(c, row, steps[s - 1]) && cell_runs(r, s, c, subset))
                cells.push_back({s, c});
    for (std::size_t c = 0; c < columns().size(); ++c)
        if (columns()[c].before && column_applies(c, row, "") && cell_runs(r, 0, c, subset)) cells.push_back({0, c});
    return cells;
}

// SL_SWEEP_ROWS, shell patterns separated by "|", limits the sweep to the rows it matches
// (for a look at one function; the run then checks only those).
bool row_selected(const std::string& name) {
    const char* only = std::getenv("SL_SWEEP_ROWS");
    return only == nullptr || *only == '\0' || matches(only, name);
}

bool subset_run() {
    const char* full = std::getenv("SL_SWEEP_FULL");
    return kSubsetBuild && !(full != nullptr && std::string(full) == "1");
}

// The body of a child: the row `first` from cell `from` on, then rows taken
// from the shared counter until none is left.
[[noreturn]] void child_main(int fd, Shared* shared, const std::vector<Row>& rows, HostFiles files,
                             HostObjects& objects, int child, int first, std::size_t from) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 1);  // the library's log lines
    // Written at once, by no thread of the library's: under qemu-arm a
    // child of this threaded program aborts when it starts a thread.
    sl::write_lines_on_calling_threads();
    sl::set_sleep_hook([](std::chrono::milliseconds) {});
    child_outputs(files, child);
    Runner runner(files, objects);
    const bool subset = subset_run();
    for (int r = first; r >= 0 && r < static_cast<int>(rows.size());) {
        const Row& row = rows[static_cast<std::size_t>(r)];
        emit(fd, "S\t" + std::to_string(r));
        std::vector<std::string> steps;
        std::string why;
        if (!runner.probe(row, steps, why)) {
            emit(fd, "P\t" + std::to_string(r) + "\t-1\t" + clean_text(why));
        } else {
            std::string line = "P\t" + std::to_string(r) + "\t" + std::to_string(steps.size());
            for (const auto& s : steps) line += "\t" + clean_text(s);
            emit(fd, line);
            const auto cells = cells_of(row, static_cast<std::size_t>(r), steps, subset);
            // What each cell's call returned, for the twins of its column.
            std::map<std::pair<std::size_t, std::size_t>, int> results;
            for (std::size_t i = from; i < cells.size(); ++i) {
                const CellRef& cell = cells[i];
                const char* twin_name = columns()[cell.column].twin;
                const auto twin = twin_name == nullptr ? results.end()
                                                       : results.find({column_named(twin_name), cell.step});
                const Outcome o = runner.run(row, cell.column, cell.step, twin == results.end() ? nullptr : &twin->second);
                results[{cell.column, cell.step}] = o.result;
                std::string what;
                for (const auto& f : o.found) what += (what.empty() ? "" : "; ") + f;
                emit(fd, "C\t" + std::to_string(r) + "\t" + std::to_string(i) + "\t" + (o.passed ? "1" : "0") + "\t" +
                             clean_text(what));
            }
        }
        emit(fd, "E\t" + std::to_string(r));
        from = 0;
        r = shared->next_row.fetch_add(1);
    }
    ::_exit(0);
}

struct Child {
    pid_t pid = -1;
    int fd = -1;
    int id = 0;
    std::string buffer;
    int row = -1;            // the row it works on
    std::size_t next_cell = 0;  // the next cell of that row it will report
    std::chrono::steady_clock::time_point last;
};

// What the parent learns of each row.
struct RowReport {
    bool probed = false;
    long steps = -1;
    std::vector<std::string> labels;  // the steps, or the probe's failure
    std::map<std::size_t, std::pair<bool, std::string>> cells;
};

std::string cell_name(const Row& row, const RowReport& report, const CellRef& cell) {
    std::string name = row.name + " (" + (one_shot(row) ? "one-shot" : row.kind == Kind::Handle ? "handle" : "session") +
                       ")";
    if (cell.step > 0) {
        const std::string step = cell.step - 1 < report.labels.size() ? report.labels[cell.step - 1] : "?";
        name += ", step " + std::to_string(cell.step) + " " + step;
    } else {
        name += ", before the steps";
    }
    return name + ", " + columns()[cell.column].name;
}

std::string step_label(const RowReport& report, const CellRef& cell) {
    if (cell.step == 0) return "";
    return cell.step - 1 < report.labels.size() ? report.labels[cell.step - 1] : "?";
}

class SweepTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Thousands of small files come and go: in memory where the system
        // offers it.
        std::string dir = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/sl-sweep-XXXXXX");
        ASSERT_NE(nullptr, ::mkdtemp(&dir[0]));
        root_ = dir;
    }
    void TearDown() override {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    std::string root_;
};

TEST_F(SweepTest, EveryCallEveryStepEveryFault) {
    HostFiles files = make_files(root_);
    HostObjects objects;
    struct Free {
        HostObjects& o;
        ~Free() { free_objects(o); }
    } free_them{objects};
    ASSERT_TRUE(make_objects(files, objects));
    std::vector<Row> rows = build_rows(files);
    rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Row& r) { return !row_selected(r.name); }),
               rows.end());

    auto* shared = static_cast<Shared*>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(shared));
    new (shared) Shared();

    // Sixteen children whatever the processors: a child of the late-reply
    // column spends most of its time waiting out a timeout, so the number
    // that waits side by side sets how long the sweep takes. With four
    // children on a run pinned to two cores, the full sweep took 276-290 s
    // of its 300 s limit.
    const int children = 16;
    std::vector<RowReport> reports(rows.size());
    int next_id = 0;

    auto start = [&](int row, std::size_t from) {
        Child c;
        int fds[2];
        if (::pipe(fds) != 0) return c;
        std::fflush(nullptr);
        c.id = next_id++;
        c.pid = ::fork();
        if (c.pid == 0) {
            ::close(fds[0]);
            child_main(fds[1], shared, rows, files, objects, c.id, row, from);
        }
        ::close(fds[1]);
        c.fd = fds[0];
        c.row = row;
        c.next_cell = from;
        c.last = std::chrono::steady_clock::now();
        return c;
    };

    const auto began = std::chrono::steady_clock::now();
    std::vector<Child> running;
    for (int i = 0; i < children; ++i) {
        const int row = shared->next_row.fetch_add(1);
        if (row >= static_cast<int>(rows.size())) break;
        running.push_back(start(row, 0));
    }
    bool hung = false;
    const bool subset = subset_run();
    while (!running.empty()) {
        std::vector<pollfd> polls;
        for (const auto& c : running) polls.push_back(pollfd{c.fd, POLLIN, 0});
        ::poll(polls.data(), polls.size(), 1000);
        for (std::size_t i = 0; i < running.size();) {
            Child& c = running[i];
            bool ended = false;
            if (i < polls.size() && polls[i].revents != 0) {
                char buffer[4096];
                const ssize_t n = ::read(c.fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ended = true;
                } else {
                    c.buffer.append(buffer, static_cast<std::size_t>(n));
                    c.last = std::chrono::steady_clock::now();
                }
            }
            for (std::size_t end; (end = c.buffer.find('\n')) != std::string::npos; c.buffer.erase(0, end + 1)) {
                std::vector<std::string> f;
                std::stringstream line(c.buffer.substr(0, end));
                for (std::string piece; std::getline(line, piece, '\t');) f.push_back(piece);
                if (f.size() < 2) continue;
                const std::size_t row = std::stoul(f[1]);
                RowReport& report = reports[row];
                if (f[0] == "S") {
                    c.row = static_cast<int>(row);
                } else if (f[0] == "P") {
                    c.row = static_cast<int>(row);
                    report.probed = true;
                    report.steps = std::stol(f[2]);
                    report.labels.assign(f.begin() + 3, f.end());
                } else if (f[0] == "C" && f.size() >= 4) {
                    const std::size_t cell = std::stoul(f[2]);
                    report.cells[cell] = {f[3] == "1", f.size() > 4 ? f[4] : ""};
                    c.next_cell = cell + 1;
                } else if (f[0] == "E") {
                    c.row = -1;
                    c.next_cell = 0;
                }
            }
            const bool late = std::chrono::steady_clock::now() - c.last > kCellDeadline;
            if (!ended && !late) {
                ++i;
                continue;
            }
            if (late) {
                ::kill(c.pid, SIGKILL);
                hung = true;
            }
            ::close(c.fd);
            int status = 0;
            ::waitpid(c.pid, &status, 0);
            const bool clean_exit = !late && WIFEXITED(status) && WEXITSTATUS(status) == 0 && c.row < 0;
            int resume_row = -1;
            std::size_t resume_cell = 0;
            if (!clean_exit && c.row >= 0) {
                // The cell it was on failed with the way the child ended; the
                // rest of the row goes to a new child.
                RowReport& report = reports[static_cast<std::size_t>(c.row)];
                const std::string how = late ? "no result within " + std::to_string(kCellDeadline.count()) + " s"
                                      : WIFSIGNALED(status) ? std::string("crashed: ") + ::strsignal(WTERMSIG(status))
                                                            : "the child process failed";
                if (!report.probed) {
                    report.probed = true;
                    report.steps = -1;
                    report.labels = {"the probe " + how};
                } else {
                    report.cells[c.next_cell] = {false, how};
                    resume_row = c.row;
                    resume_cell = c.next_cell + 1;
                }
            }
            running.erase(running.begin() + static_cast<long>(i));
            if (i < polls.size()) polls.erase(polls.begin() + static_cast<long>(i));
            if (hung) continue;  // the first hang ends the sweep
            if (resume_row < 0) {
                resume_row = shared->next_row.fetch_add(1);
                resume_cell = 0;
            }
            if (resume_row < static_cast<int>(rows.size())) running.push_back(start(resume_row, resume_cell));
        }
        if (hung) {
            for (auto& c : running) {
                ::kill(c.pid, SIGKILL);
                ::close(c.fd);
                ::waitpid(c.pid, nullptr, 0);
            }
            running.clear();
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    ::munmap(shared, sizeof(Shared));
    if (hung) {
        // The first hang ends the sweep: name it and stop.
        for (std::size_t r = 0; r < rows.size(); ++r)
            for (const auto& cell : reports[r].cells)
                if (!cell.second.first && cell.second.second.rfind("no result within", 0) == 0) {
                    const auto cells = cells_of(rows[r], r,
                                                reports[r].steps >= 0 ? reports[r].labels : std::vector<std::string>(),
                                                subset);
                    ADD_FAILURE() << (cell.first < cells.size() ? cell_name(rows[r], reports[r], cells[cell.first])
                                                                : rows[r].name)
                                  << ": " << cell.second.second << "; the sweep stopped there";
                }
        FAIL() << "a cell hung";
    }

    // The verdicts.
    std::size_t cells_run = 0, expected_failures = 0, all_steps = 0;
    std::vector<std::size_t> per_column(columns().size());
    std::vector<std::string> xfails;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const RowReport& report = reports[r];
        const Row& row = rows[r];
        if (!report.probed || report.steps < 0) {
            ADD_FAILURE() << row.name << ": " << (report.labels.empty() ? "never probed" : report.labels.front());
            continue;
        }
        all_steps += static_cast<std::size_t>(report.steps);
        const auto cells = cells_of(row, r, report.labels, subset);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const CellRef& cell = cells[i];
            const auto it = report.cells.find(i);
            const std::string name = cell_name(row, report, cell);
            if (it == report.cells.end()) {
                ADD_FAILURE() << name << ": no result";
                continue;
            }
            ++cells_run;
            ++per_column[cell.column];
            const KnownBroken* known =
                known_broken(row.name, step_label(report, cell), columns()[cell.column].name, cell.step);
            if (known != nullptr) {
                if (it->second.first) {
                    ADD_FAILURE() << name << ": listed as known broken (" << known->reason
                                  << ") but passes now: remove its entry";
                } else {
                    ++expected_failures;
                    xfails.push_back(name + ": " + known->reason);
                }
                continue;
            }
            if (!it->second.first) ADD_FAILURE() << name << ": " << it->second.second;
        }
    }
    std::printf("fault sweep: %zu rows x %zu columns (%zu step columns over %zu steps, %zu before the steps), "
                "%zu cells run%s in %.1f s; %zu expected failures\n",
                rows.size(), columns().size(), step_columns(), all_steps, columns().size() - step_columns(), cells_run,
                subset ? " (the subset)" : "", took.count() / 1000.0, expected_failures);
    std::string sizes;
    for (std::size_t c = 0; c < columns().size(); ++c)
        sizes += std::string(c == 0 ? "" : ", ") + columns()[c].name + " " + std::to_string(per_column[c]);
    std::printf("  cells per column: %s\n", sizes.c_str());
    for (const auto& x : xfails) std::printf("  expected failure: %s\n", x.c_str());
}

// ---- Two calls at once on one controller ------------------------------------------------
// Each operation that switches the controller's uploads on (or its
// downloads), paired with each other one and with itself, both calls
// one-shot on one controller whose upload route takes chunks only while
// uploads are on and whose download route serves only while downloads are
// on; the first of each kind also with the other call's address written as
// IPv4-mapped IPv6 (one controller all the same, with one switch count).
// The calls are made to overlap for sure: the first transfer request
// (a chunk or a download) of each is held until both have reached theirs;
// then the first call runs to its end, and only then does the other go on.

struct PairFiles {
    std::string tag;  // "A" or "B"
    std::string media, firmware, font, certificate, sound, work, out, log1, log2;
    void* program_list = nullptr;
    void* fonts = nullptr;
    void* audio = nullptr;
    TLSInfo tls{0, 4, "fp", "sig", "dg"};
};

struct Op {
    const char* name;
    bool download;
    std::function<int(const char* ip, unsigned short port, PairFiles& f)> call;
};

const std::vector<Op>& pair_ops() {
    static const std::vector<Op> ops = {
        {"send_program", false,
         [](const char* ip, unsigned short port, PairFiles& f) {
             long long freeSize = 0, totalSize = 0;
             return send_program(ip, port, kUser, kPass, f.work.c_str(), f.program_list, 0, &freeSize, &totalSize,
                                 0, 1);
         }},
        {"upload_file", false,
         [](const char* ip, unsigned short port, PairFiles& f) {
             return upload_file(ip, port, kUser, kPass, f.media.c_str(), f.tag.c_str(), nullptr);
         }},
        {"install_font", false,
         [](const char* ip, unsigned short port, PairFiles& f) {
             int low = 0, high = 0;
             return install_font(ip, port, kUser, kPass, f.fonts, nullptr, &low, &high);
         }},
        {"set_screen_logo", false,
         [](const char* ip, unsigned short port, PairFiles& f) {
             return set_screen_logo(ip, port, kUser, kPass, 1, "0,0", 64, 32, f.media.c_str());
         }},
        {"update_firmware", false,
         [](const char* ip, unsigned short port, PairFiles& f) {
             return update_firmware(ip, port, kUser, kPass, f.firmware.c_str(), &f.tls);
         }},
        {"upload_audio_file", false,
         [](const char* ip, unsigned short port, PairFiles& f) { return upload_audio_file(ip, port, kUser, kPass, f.audio); }},
        {"set_tls", false,
         [](const char* ip, unsigned short port, PairFiles& f) {
             return set_tls(ip, port, kUser, kPass, f.certificate.c_str(), &f.tls, "fp", "sig", "ca");
         }},
        {"download_file", true,
         [](const char* ip, unsigned short port, PairFiles& f) {
             return download_file(ip, port, kUser, kPass, "share/a.png", f.out.c_str());
         }},
        {"get_screen_log", true,
         [](const char* ip, unsigned short port, PairFiles& f) {
             return get_screen_log(ip, port, kUser, kPass, f.log1.c_str(), f.log2.c_str());
         }},
    };
    return ops;
}

// The files of variant v (0 or 1): every upload of one variant differs
// from the other's, so two calls at once never share a temporary file.
PairFiles pair_files(const std::string& root, int v) {
    PairFiles f;
    const std::string dir = root + "/pair" + std::to_string(v);
    fs::create_directories(dir);
    const std::string tag = std::string(1, static_cast<char>('A' + v));
    f.tag = tag;
    auto put = [&](const std::string& name, const std::string& content) {
        write_text(dir + "/" + name, content + " " + tag);
        return dir + "/" + name;
    };
    f.media = put("m" + tag + ".png", "a picture of a pair");
    f.firmware = put("fw" + tag + ".bin", "a firmware of a pair");
    f.font = put("f" + tag + ".ttf", "a font of a pair");
    f.certificate = put("c" + tag + ".pem", "a certificate of a pair");
    f.sound = put("a" + tag + ".mp3", "a sound of a pair");
    f.work = dir + "/work" + tag + "/";
    f.out = dir + "/out.bin";
    f.log1 = dir + "/log1.txt";
    f.log2 = dir + "/log2.txt";
    f.program_list = create_playlist(64, 32, 1);
    void* program = create_program("p", "#000000");
    void* pic = create_pic();
    add_pic_unit(pic, 5, 0, 1, f.media.c_str());
    add_pic(program, pic, 0, 0, 64, 32, 0);
    delete_pic(pic);
    add_program_in_playlist(f.program_list, program, 0, 10, "", "", "", "", 127);
    f.fonts = create_font();
    add_font(f.fonts, nullptr, f.font.c_str(), ("f" + tag).c_str(), nullptr);
    f.audio = create_manage_audio();
    add_manage_audio(f.audio, "k", f.sound.c_str());
    return f;
}

bool is_transfer(const emu::LoggedRequest& r) {
    return r.path == "/upload" || (r.method == "GET" && r.path.rfind("/download/", 0) == 0);
}

// The controller's address as IPv4-mapped IPv6: the same controller, and
// the same switches, as kIp.
const char* const kMappedIp = "[::ffff:127.0.0.2]";

// Runs one pair in this (child) process; "" when both calls did their work
// and left the controller clean, else what went wrong. The second call
// reaches the controller as `b_ip`.
std::string run_pair(const Op& a, const Op& b, PairFiles files[2], const char* b_ip) {
    sl::set_sleep_hook([](std::chrono::milliseconds) {});
    emu::Config config;
    config.address = kIp;
    config.worker_threads = 8;
    emu::Controller ctl(config);
    ctl.start();
    stock(ctl);
    ctl.set_state("downloadswitch", "checked");
    const auto port = static_cast<unsigned short>(ctl.port());
    sltest::ControllerWatch watch(ctl);
    auto first = std::make_shared<emu::Gate>();
    auto second = std::make_shared<emu::Gate>();
    ctl.script_any(emu::Script::held(first).only(is_transfer).limit(1));
    ctl.script_any(emu::Script::held(second).only(is_transfer).limit(1));

    std::future<int> calls[2] = {std::async(std::launch::async, [&] { return a.call(kIp, port, files[0]); }),
                                 std::async(std::launch::async, [&] { return b.call(b_ip, port, files[1]); })};
    std::string problem;
    if (!sltest::arrivals(*first, 1, ctl) || !sltest::arrivals(*second, 1, ctl))
        problem = "the two calls never both reached a transfer at once";
    // The call held first runs to its end, then the other goes on.
    first->open();
    int done = -1;
    sltest::while_moving([&] {
        for (int i = 0; i < 2 && done < 0; ++i)
            if (calls[i].wait_for(0s) == std::future_status::ready) done = i;
        return done >= 0;
    }, [&] { return ctl.request_count(); });
    second->open();
    const int results[2] = {calls[0].get(), calls[1].get()};
    ctl.clear_scripts();
    std::vector<std::string> found;
    if (!problem.empty()) found.push_back(problem);
    if (done < 0) found.push_back("neither call ended while the other was held");
    for (int i = 0; i < 2; ++i)
        if (results[i] != 0)
            found.push_back(std::string(i == 0 ? a.name : b.name) + " returned " + std::to_string(results[i]));
    const auto left = watch.clean();
    if (!left) found.push_back(left.message());
    const auto chunks = watch.no_chunks_while_off();
    if (!chunks) found.push_back(chunks.message());
    const auto kept = watch.kept();
    if (!kept) found.push_back(kept.message());
    ctl.stop();
    std::string text;
    for (const auto& f : found) text += (text.empty() ? "" : "; ") + f;
    return text;
}

TEST_F(SweepTest, TwoCallsAtOnceOnOneController) {
    PairFiles files[2] = {pair_files(root_, 0), pair_files(root_, 1)};
    struct Free {
        PairFiles* f;
        ~Free() {
            for (int v = 0; v < 2; ++v) {
                delete_playlist(f[v].program_list);
                delete_create_font(f[v].fonts);
                delete_create_audio(f[v].audio);
            }
        }
    } free_them{files};
    const auto& ops = pair_ops();
    // Every pair with both addresses written alike; and each operation
    // beside the first of its kind (a program send, a file download) with
    // its own address written as IPv4-mapped IPv6, which must not give the
    // controller a second switch count.
    struct Pair {
        std::size_t i, j;
        const char* b_ip;
    };
    std::vector<Pair> planned;
    for (std::size_t i = 0; i < ops.size(); ++i)
        for (std::size_t j = i; j < ops.size(); ++j)
            if (ops[i].download == ops[j].download) planned.push_back({i, j, kIp});
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const bool first_of_kind = i == 0 || ops[i - 1].download != ops[i].download;
        if (!first_of_kind) continue;
        for (std::size_t j = i; j < ops.size() && ops[j].download == ops[i].download; ++j)
            planned.push_back({i, j, kMappedIp});
    }
    std::size_t pairs = 0, expected_failures = 0;
    for (const Pair& pair : planned) {
        const std::size_t i = pair.i, j = pair.j;
        {
            ++pairs;
            const std::string name = std::string("pair ") + ops[i].name + " + " + ops[j].name +
                                     (pair.b_ip == kIp ? "" : std::string(" at ") + pair.b_ip);
            if (!row_selected(name)) continue;
            int fds[2];
            ASSERT_EQ(0, ::pipe(fds));
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(fds[0]);
                const int devnull = ::open("/dev/null", O_WRONLY);
                if (devnull >= 0) ::dup2(devnull, 1);
                sl::write_lines_on_calling_threads();  // as in child_main
                emit(fds[1], clean_text(run_pair(ops[i], ops[j], files, pair.b_ip)));
                ::_exit(0);
            }
            ::close(fds[1]);
            std::string text;
            const auto deadline = std::chrono::steady_clock::now() + kCellDeadline;
            bool late = false;
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                pollfd p{fds[0], POLLIN, 0};
                if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
                    late = true;
                    break;
                }
                char buffer[1024];
                const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
                if (n <= 0) break;
                text.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fds[0]);
            if (late) ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            bool passed = false;
            if (late) {
                text = "no result within " + std::to_string(kCellDeadline.count()) + " s";
            } else if (WIFSIGNALED(status)) {
                text = std::string("crashed: ") + ::strsignal(WTERMSIG(status));
            } else if (text.empty()) {
                text = "the child process failed";
            } else {
                text.erase(text.find_last_not_of('\n') + 1);
                passed = text.empty();
            }
            const KnownBroken* known = known_broken(name, "", "");
            if (known != nullptr) {
                if (passed) {
                    ADD_FAILURE() << name << ": listed as known broken (" << known->reason
                                  << ") but passes now: remove its entry";
                } else {
                    ++expected_failures;
                    std::printf("  expected failure: %s: %s (%s)\n", name.c_str(), known->reason, text.c_str());
                }
                continue;
            }
            if (!passed) ADD_FAILURE() << name << ": " << text;
            if (late) return;  // the first hang ends the table
        }
    }
    std::printf("two calls at once: %zu pairs; %zu expected failures\n", pairs, expected_failures);
}

// ---- The UDP side: datagrams that answer no request --------------------------------
// One table: every kind of datagram that is no answer (below, the columns)
// against every UDP call of the interface (the rows): the search, the split
// search, SearchCards, get_netinfo and every provisioning call. In each
// cell the controller sends the stray datagram first and its real answer
// right after it, to every request of the call: to a search its usual
// reply, to a command a refusal whose code (4321) the call returns. A call
// that took the stray datagram for its answer finds no controller, or
// another count, or returns another code (success among them); one that
// skips it finds exactly the one controller, or returns 4321, well before
// its own deadline. One datagram is an answer after all: a refusal that
// names no function is the call's answer, and its code the result (-1 for
// SearchCards, whose failures are all -1). Builds with sanitizers or under
// an emulated CPU run the cells with (row + column) % 2 == 0
// (SL_SWEEP_FULL=1: all), so every row and every column runs there too.

struct Stray {
    const char* name;
    // From the request as the controller received it and its real answer.
    std::function<std::string(const std::string& request, const std::string& answer)> make;
    // Not 0: the datagram is an answer after all, a refusal with this
    // code, which the call must take in place of the real one.
    int refusal = 0;
};

// The answer's function name, and one that is not it.
std::string answer_name(const std::string& answer) {
    const emu::UdpJson reply = emu::UdpJson::parse(answer, nullptr, false);
    if (reply.is_discarded()) return std::string();
    return reply.value("/remotefunction/name"_json_pointer, std::string());
}
std::string other_name(const std::string& answer) {
    std::string mine = answer_name(answer);
    std::transform(mine.begin(), mine.end(), mine.begin(), [](unsigned char c) { return std::tolower(c); });
    return mine == "ping" ? "SearchController" : "ping";
}

// The answer changed by `edit` on its "remotefunction" object.
std::string edited(const std::string& answer, const std::function<void(emu::UdpJson&)>& edit) {
    emu::UdpJson reply = emu::UdpJson::parse(answer, nullptr, false);
    if (reply.is_discarded() || !reply.contains("remotefunction")) return answer;
    edit(reply["remotefunction"]);
    return reply.dump();
}

constexpr int kNamelessAnswer = 4322;  // the code of the refusal that names no function
constexpr int kStrayCode = 4997;       // the code of a refusal that is no answer

// The answer with a text that is not UTF-8 in it (form `k` of
// not_utf8_texts): a refusal's message (its code then another), or a
// member of a success's output. Not an answer, whatever the rest holds.
std::string with_udp_text_not_utf8(const std::string& answer, std::size_t k) {
    const std::string placeholder = "@@sweep-not-utf8@@";
    std::string text = edited(answer, [&](emu::UdpJson& rf) {
        if (rf.contains("error")) {
            rf["error"]["code"] = kStrayCode;
            rf["error"]["mesg"] = placeholder;
        } else {
            if (!rf.contains("output") || !rf["output"].is_object()) rf["output"] = emu::UdpJson::object();
            rf["output"]["sweepnote"] = placeholder;
        }
    });
    const std::size_t at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), not_utf8_texts()[k].second);
    return text;
}

const std::vector<Stray>& strays() {
    static const std::vector<Stray> all = {
        {"not JSON", [](const std::string&, const std::string&) { return std::string("no JSON here"); }},
        {"an empty object", [](const std::string&, const std::string&) { return std::string("{}"); }},
        {"an array", [](const std::string&, const std::string&) { return std::string("[1,2]"); }},
        {"a text", [](const std::string&, const std::string&) { return std::string("\"x\""); }},
        {"remotefunction a text",
         [](const std::string&, const std::string&) { return std::string(R"({"remotefunction":"x"})"); }},
        {"a reply naming no function",
         [](const std::string&, const std::string& answer) {
             return edited(answer, [](emu::UdpJson& rf) {
                 rf.erase("name");
                 rf.erase("error");
                 rf["output"] = emu::UdpJson::object();
             });
         }},
        {"another function's reply",
         [](const std::string&, const std::string& answer) {
             const std::string other = other_name(answer);
             return edited(answer, [&](emu::UdpJson& rf) {
                 rf["name"] = other;
                 rf.erase("error");
                 if (!rf.contains("output")) rf["output"] = emu::UdpJson::object();
             });
         }},
        {"another function's refusal",
         [](const std::string&, const std::string& answer) {
             return emu::UdpJson{{"remotefunction",
                                  {{"name", other_name(answer)}, {"error", {{"code", 4998}, {"mesg", "not yours"}}}}}}
                 .dump();
         }},
        {"the request sent back", [](const std::string& request, const std::string&) { return request; }},
        // A refusal needs no name: this one is a command's answer (a
        // search skips it, as one peer's answer).
        {"a refusal naming no function",
         [](const std::string&, const std::string& answer) {
             return edited(answer, [](emu::UdpJson& rf) {
                 rf.erase("name");
                 rf.erase("output");
                 rf["error"] = {{"code", kNamelessAnswer}, {"mesg", "refused without a name"}};
             });
         },
         kNamelessAnswer},
        {"a text overlong", [](const std::string&, const std::string& answer) { return with_udp_text_not_utf8(answer, 0); }},
        {"a text with a surrogate",
         [](const std::string&, const std::string& answer) { return with_udp_text_not_utf8(answer, 1); }},
        {"a text past U+10FFFF",
         [](const std::string&, const std::string& answer) { return with_udp_text_not_utf8(answer, 2); }},
        {"remotefunction repeated",
         [](const std::string&, const std::string& answer) {
             // A success of the same function first, then the real answer.
             const emu::UdpJson reply = emu::UdpJson::parse(answer, nullptr, false);
             if (reply.is_discarded() || !reply.contains("remotefunction")) return answer;
             emu::UdpJson success = reply["remotefunction"];
             success.erase("error");
             if (!success.contains("output")) success["output"] = emu::UdpJson::object();
             return "{\"remotefunction\":" + success.dump() + ",\"remotefunction\":" + reply["remotefunction"].dump() +
                    "}";
         }},
    };
    return all;
}

constexpr int kRealAnswer = 4321;  // the refusal every command gets after its stray datagram

struct UdpCell {
    const emu::UdpCard& card;
    emu::UdpController& controller;
};

struct UdpRow {
    const char* name;
    bool search;  // answered by the usual search reply; else by the refusal
    // "" when the call took the real answer (with `refusal` not 0: the
    // refusal of that code that came first), else what it did instead.
    std::function<std::string(UdpCell&, int refusal)> run;
};

std::string result_text(const char* what, long got, long wanted) {
    return got == wanted ? std::string()
                         : std::string(what) + " " + std::to_string(got) + ", not " + std::to_string(wanted);
}

// A command: the real answer's code, and nothing else, is its result.
UdpRow command(const char* name, std::function<int(const char* barcode, const char* pid)> call) {
    return UdpRow{name, false, [call](UdpCell& c, int refusal) {
                      return result_text("returned", call(c.card.barcode.c_str(), c.card.pid.c_str()),
                                         refusal != 0 ? refusal : kRealAnswer);
                  }};
}

const std::vector<UdpRow>& udp_rows() {
    static int minWait = 0, maxWait = 0;
    static char out[SL_SSID_LIST_CAPACITY];
    static const std::vector<UdpRow> rows = {
        {"search_card", true,
         [](UdpCell& c, int refusal) {
             std::vector<ControllerData> found(64);
             int count = -1;
             const int rc = search_card(found.data(), &count);
             if (rc != 0 || refusal != 0) return result_text("returned", rc, refusal);
             if (count != 1 || c.card.address != found[0].ip) return result_text("found", count, 1);
             return std::string();
         }},
        {"split search", true,
         [](UdpCell& c, int refusal) {
             void* radio = create_radio();
             std::vector<ControllerData> found(64);
             int count = -1;
             const std::size_t before = c.controller.replies_sent();
             int rc = search_cardSend(radio);
             // Both datagrams are on their way before the rounds start,
             // which can then be short; not so short under the sanitizers
             // and qemu that one slow read of the stray closes the window
             // before the answer.
             if (rc == 0 && !c.controller.wait_replies(before + 2, 20s)) rc = -99;
             const long round = sl::tunables().udp_round_us;
             sl::tunables().udp_round_us = kSubsetBuild ? 50000 : 10000;
             if (rc == 0) rc = search_cardRecv(radio, found.data(), &count);
             sl::tunables().udp_round_us = round;
             destroy_radio(radio);
             if (rc != 0 || refusal != 0) return result_text("returned", rc, refusal);
             if (count != 1 || c.card.address != found[0].ip) return result_text("found", count, 1);
             return std::string();
         }},
        {"SearchCards", true,
         [](UdpCell& c, int refusal) {
             std::vector<ControllerBrief> found(SL_SEARCH_CARDS_MAX);
             const int count = SearchCards(found.data());
             // A failure is -1, whatever the code.
             if (refusal != 0) return result_text("returned", count, -1);
             if (count != 1 || c.card.address != found[0].ip) return result_text("returned", count, 1);
             return std::string();
         }},
        {"get_netinfo", true,
         [](UdpCell& c, int refusal) {
             char ip[20] = "", mask[20] = "", gateway[20] = "";
             int mode = -7;
             const int rc = get_netinfo(ip, c.card.barcode.c_str(), mask, gateway, &mode);
             if (rc != 0 || refusal != 0) return result_text("returned", rc, refusal);
             if (c.card.address != ip) return "wrote the address \"" + std::string(ip) + "\"";
             return std::string();
         }},
        command("set_screen_ip",
                [](const char* b, const char* p) {
                    return set_screen_ip(b, p, "198.51.100.60", "255.255.255.0", "198.51.100.1", "198.51.100.254",
                                         &minWait, &maxWait);
                }),
        command("set_screen_wifi_ip",
                [](const char* b, const char* p) {
                    return set_screen_wifi_ip(b, p, "203.0.113.60", "255.255.255.0", "203.0.113.1", "", &minWait,
                                              &maxWait);
                }),
        command("set_screen_auto_ip", [](const char* b, const char* p) { return set_screen_auto_ip(b, p, &minWait, &maxWait); }),
        command("set_screen_auto_wifi_ip",
                [](const char* b, const char* p) { return set_screen_auto_wifi_ip(b, p, &minWait, &maxWait); }),
        command("set_screen_mac",
                [](const char* b, const char* p) { return set_screen_mac(b, p, "02:00:00:00:00:99", &minWait, &maxWait); }),
        command("set_screen_wifi_mac",
                [](const char* b, const char* p) {
                    std::string barcode = b, pid = p, mac = "02:00:00:00:00:98";
                    return set_screen_wifi_mac(&barcode[0], &pid[0], &mac[0], &minWait, &maxWait);
                }),
        command("set_screen_shadow_net_ip",
                [](const char* b, const char* p) { return set_screen_shadow_net_ip(b, p, "192.0.2.5", "255.255.255.0"); }),
        command("restart_app_udp", [](const char* b, const char* p) { return restart_app_udp(b, p, &minWait, &maxWait); }),
        command("get_udp_stamp", [](const char* b, const char* p) { return get_udp_stamp(b, p, out, 1); }),
        command("set_screen_server",
                [](const char* b, const char* p) { return set_screen_server(b, p, "198.51.100.9", 9000, 1); }),
        command("enable_screen_server", [](const char* b, const char* p) { return enable_screen_server(b, p, 2); }),
        command("set_screen_install_address",
                [](const char* b, const char* p) { return set_screen_install_address(b, p, "hall 3"); }),
        command("set_web_user_id", [](const char* b, const char* p) { return set_web_user_id(b, p, "user-7"); }),
        command("get_ssid_list", [](const char* b, const char* p) { return get_ssid_list(b, p, out); }),
        command("set_ap_property",
                [](const char* b, const char* p) { return set_ap_property(b, p, "ap", "secret", "192.168.43.1"); }),
        command("connect_wifi",
                [](const char* b, const char* p) { return connect_wifi(b, p, "lobby", "psk", &minWait, &maxWait); }),
        command("disconnect_wifi", [](const char* b, const char* p) { return disconnect_wifi(b, p); }),
        command("query_wifi_status", [](const char* b, const char* p) { return query_wifi_status(b, p, out); }),
        command("set_static_ip",
                [](const char* b, const char*) { return set_static_ip(b, "198.51.100.61", "255.255.255.0", "198.51.100.1"); }),
        command("set_auto_ip", [](const char* b, const char*) { return set_auto_ip(b); }),
    };
    return rows;
}

class UdpSweep : public sltest::UdpRigTest {};

TEST_F(UdpSweep, EveryStrayDatagramAgainstEveryUdpCall) {
    start_rig(sltest::make_cards(1));
    if (HasFatalFailure() || IsSkipped()) return;
    sl::Tunables& t = sl::tunables();
    // One second of command wait is never waited out when the answer comes;
    // the searches' rounds are, after the two datagrams. A search's window
    // is a second: a search does not begin a datagram once its slowest read
    // so far would end past the window, and one read held up by a busy
    // machine (a fifth of a second is no fault there) must not lose the
    // answer. Under qemu, with other emulated tests beside it on two busy
    // cores, a search has been seen to read the stray and not yet the answer
    // when a second ran out: the window is three seconds there.
    t.udp_timeout = 1;
    t.udp_second_us = 5000000;
    t.udp_round_us = kSubsetBuild ? 300000 : 100000;
    t.udp_mac_retry_ms = 0;
    const emu::UdpCard& card = cards_.front();
    const bool subset = subset_run();
    const auto began = std::chrono::steady_clock::now();
    std::size_t cells = 0;
    const auto& rows = udp_rows();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!row_selected(std::string("udp ") + rows[r].name)) continue;
        for (std::size_t k = 0; k < strays().size(); ++k) {
            if (subset && (r + k) % 2 != 0) continue;
            const Stray& stray = strays()[k];
            const auto send = [&stray](const std::string& request, const std::string& answer) {
                return std::vector<std::string>{stray.make(request, answer), answer};
            };
            emulator_->clear_scripts();
            emulator_->script("", "", emu::UdpScript::error(kRealAnswer, "the real answer").sending(send));
            emulator_->script("", "SearchController", emu::UdpScript().sending(send));
            UdpCell cell{card, *emulator_};
            // A search takes a refusal for one peer's answer, not its own:
            // it costs that datagram only, and the controller is found.
            const int refusal = rows[r].search ? 0 : stray.refusal;
            const std::string found = net_->in_host([&] { return rows[r].run(cell, refusal); });
            ++cells;
            if (!found.empty()) ADD_FAILURE() << "udp " << rows[r].name << ", " << stray.name << ": " << found;
            // The next cell begins once the controller has handled every
            // request of this one: an answer a busy machine held up past
            // this cell's window then finds no socket, where it could
            // otherwise land in the next cell's search as a second record.
            sltest::settled_log(*net_, "198.51.100.1", *emulator_);
            emulator_->clear_log();
        }
    }
    emulator_->clear_scripts();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::printf("udp sweep: %zu rows x %zu columns, %zu cells run%s in %.1f s\n", rows.size(), strays().size(), cells,
                subset ? " (the subset)" : "", took.count() / 1000.0);
}

}  // namespace
