// The HTTP transport against the controller emulator, and the log line:
// its format, whole lines under concurrent writers, and the masking of
// secrets in logged requests and replies.
#include "protocol/session_fixture.h"
#include "protocol/LogWriter.h"
#include "protocol/Utf8.h"
#include "support/controller_watch.h"
#include "support/log_capture.h"

#include <curl/curl.h>
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

using sltest::EmulatorTest;
using namespace std::chrono_literals;

namespace {

const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:)");

std::string json_body(const std::string& name) {
    return "{\"protocol\":{\"name\":\"QZ-COM2\",\"version\":\"1.0\",\"remotefunction\":{\"name\":\"" +
           name + "\",\"tracecode\":\"123456\"}}}\n";
}

// ---------------------------------------------------------------------------
// Log line
// ---------------------------------------------------------------------------

TEST(LogLine, TimeColonMessage) {
    sltest::capture_log();
    log("seek");
    log("");
    std::string out = sltest::captured_log();
    std::regex two(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:seek\n\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\n)");
    EXPECT_TRUE(std::regex_match(out, two)) << out;
    // The time text itself: 19 characters, zero-padded, month counted from 1.
    std::string t = curtimeTostring();
    ASSERT_EQ(19u, t.size());
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    EXPECT_EQ(std::to_string(local.tm_year + 1900), t.substr(0, 4));
}

// One log text is one line, whatever it holds: a reply's line breaks are
// written as "\n" and "\r", and a text's own line end makes no empty line.
// The relay's queued lines and file lines are formed alike.
TEST(LogLine, EveryTextIsOneLine) {
    sltest::capture_log();
    log("reply:{\"a\":\"x\r\ny\"}\n");
    log("\n\nstarts a line\n\r");
    log("a request text\n");
    std::string out = sltest::captured_log();
    std::regex three(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:reply:\{"a":"x\\r\\ny"\}\n)"
                     R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\\n\\nstarts a line\n)"
                     R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:a request text\n)");
    EXPECT_TRUE(std::regex_match(out, three)) << out;

    const struct {
        const char *line, *written;
    } lines[] = {
        {"plain\n", "plain\n"},
        {"no end", "no end\n"},
        {"", "\n"},
        {"a\rb\nc\r\n", "a\\rb\\nc\n"},
        // A lone carriage return is no line end: the line still gets its own.
        {"ends in a return\r", "ends in a return\n"},
        {"a\rb\n", "a\\rb\n"},
    };
    for (const auto& l : lines) EXPECT_EQ(l.written, sl::one_line(l.line)) << l.line;
}

// A log line holds no byte a terminal would act on and nothing that is not
// UTF-8, whoever wrote the text (a reply logged, a controller's name): the
// other controls, DEL and every byte of an ill-formed sequence are written
// as "\x" and two hexadecimal digits, tabs as "\t". Well-formed characters
// of every length stay as they are.
TEST(LogLine, ControlsAndTextsNotUtf8AreEscaped) {
    const struct {
        std::string line, written;
    } lines[] = {
        {"\x1b[31mRED\x1b[0m\n", "\\x1b[31mRED\\x1b[0m\n"},
        {"a\tb\x7f\x07\x01z", "a\\tb\\x7f\\x07\\x01z\n"},
        {std::string("nul\0inside\n", 11), "nul\\x00inside\n"},
        {"caf\xE9!", "caf\\xe9!\n"},
        {"overlong \xC0\xAF, surrogate \xED\xA0\x80, past U+10FFFF \xF4\x90\x80\x80",
         "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80, past U+10FFFF \\xf4\\x90\\x80\\x80\n"},
        {"cut \xE2\x82", "cut \\xe2\\x82\n"},
        {"\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\n", "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\n"},
        {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC\\xe2\n"},
        // The bounds of what goes out as it stands.
        {"a b ~\n", "a b ~\n"},
        {"del\x7f\n", "del\\x7f\n"},
        {"unit\x1f\n", "unit\\x1f\n"},
    };
    for (const auto& l : lines) EXPECT_EQ(l.written, sl::one_line(l.line)) << l.line;
}

// Characters past ASCII that a reader acts on rather than shows are
// escaped as "\u" and four hexadecimal digits: the C1 controls, the line
// and paragraph separators (a reader splitting on Unicode's line breaks
// sees one line per log line) and the controls of bidirectional text (a
// line shows in the order it was written). Their neighbours, and every
// other character, stay as they are. A line made of nothing else is
// escaped whole too.
TEST(LogLine, CharactersAReaderActsOnAreEscaped) {
    const struct {
        std::string line, written;
    } lines[] = {
        // C1: U+0080 to U+009F, NEL and CSI among them.
        {"a\xC2\x80" "b\xC2\x85" "c\xC2\x9B" "31m\xC2\x9F", "a\\u0080b\\u0085c\\u009b31m\\u009f\n"},
        {"\xC2\x85\x1b\xE2\x80\xA8\n", "\\u0085\\x1b\\u2028\n"},
        {"\xC2\x9B", "\\u009b\n"},
        // Line and paragraph separators.
        {"one\xE2\x80\xA8two\xE2\x80\xA9three", "one\\u2028two\\u2029three\n"},
        // Bidirectional controls: embeddings, overrides, isolates, marks.
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
         "\\u202a\\u202b\\u202c\\u202d\\u202e\n"},
        {"file\xE2\x80\xAEtxt.exe", "file\\u202etxt.exe\n"},
        {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069\n"},
        {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u200e\\u200f\\u061c\n"},
        // The neighbours of each range are shown: U+007E, U+00A0, U+061B,
        // U+200D, U+2010, U+2027, U+202F, U+2065, U+206A, and a character
        // of four bytes.
        {"~\xC2\xA0\xD8\x9B\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xF0\x9F\x98\x80",
         "~\xC2\xA0\xD8\x9B\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xF0\x9F\x98\x80\n"},
        // A C1 byte alone is no character: its byte is escaped.
        {"\x85", "\\x85\n"},
    };
    for (const auto& l : lines) EXPECT_EQ(l.written, sl::one_line(l.line)) << l.line;

    // Through the log: a reader that ends lines at U+0085, U+2028 and
    // U+2029 as well counts the lines written.
    sltest::capture_log();
    log("a\xC2\x85" "b");
    log("c\xE2\x80\xA8" "d\xE2\x80\xA9" "e");
    std::string out = sltest::captured_log();
    for (const char* breaker : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        EXPECT_EQ(std::string::npos, out.find(breaker)) << out;
    EXPECT_EQ(2, std::count(out.begin(), out.end(), '\n'));
}

TEST(LogLine, ConcurrentWritersNeverInterleaveInsideALine) {
    // Lines longer than a stdio buffer, from several threads at once; a
    // queue that holds them all, so that every one is written.
    const int threads = 6, lines = 60;
    const std::size_t queue = sl::tunables().log_queue_bytes;
    sl::tunables().log_queue_bytes = 8u << 20;
    sltest::capture_log();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t] {
            std::string body(9000, static_cast<char>('a' + t));
            for (int i = 0; i < lines; ++i) log("T" + std::to_string(t) + ":" + body + ":end");
        });
    }
    for (auto& th : pool) th.join();
    std::string out = sltest::captured_log();
    sl::tunables().log_queue_bytes = queue;
    std::size_t count = 0, pos = 0;
    while (pos < out.size()) {
        std::size_t nl = out.find('\n', pos);
        ASSERT_NE(std::string::npos, nl);
        std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, kLine) && m.position(0) == 0) << line.substr(0, 60);
        std::string msg = line.substr(20);
        ASSERT_EQ('T', msg[0]);
        char c = static_cast<char>('a' + (msg[1] - '0'));
        EXPECT_EQ(std::string(9000, c), msg.substr(3, 9000));
        EXPECT_EQ(":end", msg.substr(msg.size() - 4));
        ++count;
    }
    EXPECT_EQ(static_cast<std::size_t>(threads * lines), count);
}

// The /proc folder of the log writer's thread ("sl-log"), or "" where no
// thread of that name is seen.
std::string log_writer_task() {
    std::string found;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(tasks)) {
            if (e->d_name[0] == '.') continue;
            const std::string task = std::string("/proc/self/task/") + e->d_name;
            std::string name;
            std::getline(std::ifstream(task + "/comm"), name);
            if (name == "sl-log") found = task;
        }
        ::closedir(tasks);
    }
    return found;
}

// Whether the log writer's thread sleeps, waited for up to `limit`: with
// nobody else posting, that is its wait for lines.
bool log_writer_sleeps(const std::string& task, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        std::string stat;
        std::getline(std::ifstream(task + "/stat"), stat);
        const std::size_t close = stat.rfind(") ");
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return true;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// A queued line that does not fit is dropped, and so is every line after
// it until the writer takes the queue: a writer letting lines gather comes
// for the queue at once then, rather than when its gathering time is up,
// also with lines gathered already, and the lines dropped are accounted for
// at once. The writer reads its gathering time when it starts, with the
// first queued line of the process: this program queues no other line.
TEST(LogLine, ALineDroppedWhileTheWriterGathersBringsTheWriterAtOnce) {
    sl::Tunables& t = sl::tunables();
    const long savedGather = t.log_gather_ms;
    const std::size_t savedQueue = t.log_queue_bytes;
    t.log_gather_ms = 600000;
    t.log_queue_bytes = 4096;
    const std::string oversize(t.log_queue_bytes, 'x');
    sltest::capture_log();
    sl::post_stdout_line("queued first\n");
    // Written: the writer now lets the next lines gather, and waits for
    // them once it sleeps.
    const bool first = sl::drain_log_lines(10s);
    const std::string task = log_writer_task();
    if (first && task.empty()) {
        sltest::captured_log();
        t.log_gather_ms = savedGather;
        t.log_queue_bytes = savedQueue;
        GTEST_SKIP() << "no thread of the log writer's name is seen here";
    }
    const bool gathering = first && log_writer_sleeps(task, 10s);
    sl::post_stdout_line(oversize + "\n");
    const bool accounted = gathering && sl::drain_log_lines(10s);
    sl::post_stdout_line("queued after the gap\n");
    const bool after = accounted && sl::drain_log_lines(10s);
    // Gathering again, with a line gathered already.
    const bool again = after && log_writer_sleeps(task, 10s);
    sl::post_stdout_line("gathered\n");
    // Asleep again, had the line woken it.
    const bool gatheredOne = again && log_writer_sleeps(task, 10s);
    sl::post_stdout_line(oversize + "\n");
    const bool accountedAgain = gatheredOne && sl::drain_log_lines(10s);
    const std::string out = sltest::captured_log();
    t.log_gather_ms = savedGather;
    t.log_queue_bytes = savedQueue;
    ASSERT_TRUE(first);
    ASSERT_TRUE(gathering) << "the log writer never waited";
    EXPECT_TRUE(accounted) << "the writer waited out its gathering time after a dropped line";
    EXPECT_TRUE(after);
    ASSERT_TRUE(again && gatheredOne) << "the log writer never waited";
    EXPECT_TRUE(accountedAgain) << "the writer waited out its gathering time after a dropped line";
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:)";
    const std::regex all("queued first\n" + stamp + "1 log lines dropped\nqueued after the gap\n"
                         "gathered\n" + stamp + "1 log lines dropped\n");
    EXPECT_TRUE(std::regex_match(out, all)) << out;
}

TEST(LogMask, SecretValuesAndSessionTokens) {
    struct Row {
        std::string in, out;
    };
    std::vector<Row> rows = {
        {R"({"username":"mirel","password":"s3cret"})", R"({"username":"mirel","password":"***"})"},
        {R"({"Password1":"a","password2":"b\"c","pass":"","ppp_password":"x"})",
         R"({"Password1":"***","password2":"***","pass":"***","ppp_password":"***"})"},
        {R"({"remotefunction":{"verificationcode":"918273","output":{"sessionid":"ab12"}}})",
         R"({"remotefunction":{"verificationcode":"***","output":{"sessionid":"***"}}})"},
        {R"({"sessionid" : 42, "n":1})", R"({"sessionid" : ***, "n":1})"},
        // A secret's name as a value is no key; "passwords" is no secret.
        {R"({"k":"password","passwords":"v"})", R"({"k":"password","passwords":"v"})"},
        {"http://127.0.0.2:80/;stok=abc123/post:{}", "http://127.0.0.2:80/;stok=***/post:{}"},
        {R"({"url":"http:\/\/h\/dynamic\/;stok=zz9\/"})", R"({"url":"http:\/\/h\/dynamic\/;stok=***\/"})"},
        {"", ""},
        {"<html>password</html>", "<html>password</html>"},
        {R"({"password":"cut)", R"({"password":"***")"},
        // A key is a secret's as a JSON reader decodes it, however it is
        // spelled.
        {R"({"output":{"\u0073essionid":"abc123"}})", R"({"output":{"\u0073essionid":"***"}})"},
        {R"({"PASS\u0057ORD":"x","\u0070\u0061ss":1,"pass\/":"y"})", R"({"PASS\u0057ORD":"***","\u0070\u0061ss":***,"pass\/":"y"})"},
        {R"({"\u00e9":"v","pass\\":"v","sessio\nid":"v","\u00":"v"})", R"({"\u00e9":"v","pass\\":"v","sessio\nid":"v","\u00":"v"})"},
        // A secret whose value is an object or an array: the whole of it,
        // brackets inside its texts or not, also when the text is cut.
        {R"({"proxyproperty":{"host":"h","passwd":"p4ss"},"n":1})", R"({"proxyproperty":***,"n":1})"},
        {R"({"SessionId":["s1","s2"]})", R"({"SessionId":***})"},
        {R"({"password" : {"a":["}]","{\"x"],"b":{"c":"]"}} , "n":[1]})", R"({"password" : *** , "n":[1]})"},
        {R"({"pass":[],"ppp_password":{},"verificationcode":[[["v"]]]})", R"({"pass":***,"ppp_password":***,"verificationcode":***})"},
        {R"({"output":{"sessionid":{"id":"abc","more":[1,2)", R"({"output":{"sessionid":***)"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.out, sl::mask_secrets(r.in)) << r.in;
}

// ---------------------------------------------------------------------------
// Transport against the emulator
// ---------------------------------------------------------------------------

class Transport : public EmulatorTest {};

TEST_F(Transport, LoggedLoginShowsNoSecretButTheWireCarriesThem) {
    sltest::capture_log();
    QZPostFunc s;
    login(s);
    FieldMap out;
    s.GetProperty({{"width", ""}}, out);
    s.ChangePassword({{"password1", "mirel"}, {"password2", "mirel"}});
    std::string logged = sltest::captured_log();

    const std::string code = controller->last_verification_code();
    const std::string hashed = emu::sha1_hex(code + emu::sha1_hex("mirel"));
    for (const std::string& secret : {code, hashed, s.sessionId, emu::sha1_hex("mirel")})
        EXPECT_EQ(std::string::npos, logged.find(secret)) << secret;
    EXPECT_NE(std::string::npos, logged.find("\"password\":\"***\""));
    EXPECT_NE(std::string::npos, logged.find(";stok=***/post:"));
    EXPECT_NE(std::string::npos, logged.find("\"verificationcode\":\"***\""));
    // The wire is unchanged.
    EXPECT_EQ(hashed, controller->last("UserLogin").input["password"]);
    // Request line then reply line, each a whole log line.
    EXPECT_NE(std::string::npos, logged.find(base() + "post:{\"protocol\""));
}

// A login reply whose session key is spelled with an escape is read as the
// session (a JSON reader decodes it), and its id is masked all the same.
TEST_F(Transport, ASessionIdUnderAnEscapedKeyIsNotLogged) {
    controller->script("UserLogin", emu::Script::rewritten([](const emu::LoggedRequest&, const std::string& body) {
        std::string escaped = body;
        const std::size_t at = escaped.find("\"sessionid\"");
        if (at != std::string::npos) escaped.replace(at, 11, "\"\\u0073essionid\"");
        return escaped;
    }).limit(1));
    sltest::capture_log();
    QZPostFunc s;
    login(s);
    const std::string logged = sltest::captured_log();
    EXPECT_NE(std::string::npos, controller->last("UserLogin").reply.find("\\u0073essionid"));
    EXPECT_EQ(std::string::npos, logged.find(s.sessionId)) << logged;
    EXPECT_NE(std::string::npos, logged.find("\"\\u0073essionid\":\"***\"")) << logged;
}

// What a peer sends reaches the log escaped: a reply body with raw control
// bytes and Latin-1, and a name decoded from a JSON escape in the reason a
// reply was not read.
TEST_F(Transport, ALoggedReplyCarriesNoRawControlsAndNothingButUtf8) {
    controller->script("GetVerificationCode",
                       emu::Script::raw(R"({"remotefunction":{"name":"\u001b[31mRED\u0007","output":{}}})").limit(1));
    controller->script("Heartbeat", emu::Script::raw("\x1b[2J\x1b[H caf\xE9 \xC0\xAF\x7f").limit(1));
    sltest::capture_log();
    QZPostFunc s;
    s.InitHttp(base());
    EXPECT_EQ(-1, s.GetVerificationCode());
    EXPECT_EQ(-1, s.Heartbeat());
    const std::string logged = sltest::captured_log();
    EXPECT_TRUE(sl::utf8_ok(logged)) << logged;
    for (const char c : logged) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7F)) << "a raw byte " << static_cast<int>(byte);
    }
    EXPECT_NE(std::string::npos, logged.find("answers \"\\x1b[31mRED\\x07\"")) << logged;
    EXPECT_NE(std::string::npos, logged.find("\\x1b[2J\\x1b[H caf\\xe9 \\xc0\\xaf\\x7f")) << logged;
}

TEST_F(Transport, KeptHandlePostsWhereItPointsAndRefusesHttpErrorStatuses) {
    CHttpClient c;
    ASSERT_EQ(0, c.InitJson(base()));
    ASSERT_EQ(0, c.InitJson(base()));  // the first handle and list are released
    sltest::capture_log();
    std::string reply;
    const std::string other = "http://127.0.0.2:1/elsewhere/";
    int r = c.PostJson(other, json_body("GetVerificationCode"), reply);
    std::string logged = sltest::captured_log();
    EXPECT_EQ(0, r);
    EXPECT_NE(std::string::npos, reply.find("verificationcode"));
    EXPECT_NE(std::string::npos, logged.find(":" + other + "post:{"));
    auto req = controller->last();
    EXPECT_EQ("/", req.path);
    EXPECT_EQ("text/json", req.header("Accept"));
    EXPECT_EQ("application/json;charset=UTF-8", req.header("Content-Type"));

    // An HTTP error status is a refusal, its status in the log; the body is
    // still handed over.
    sltest::ControllerWatch watch(*controller);
    controller->script_path("/", emu::Script::html(500));
    reply.clear();
    sltest::capture_log();
    EXPECT_EQ(SL_HTTP_REFUSED, c.PostJson(base(), json_body("Heartbeat"), reply));
    logged = sltest::captured_log();
    EXPECT_NE(std::string::npos, reply.find("<html"));
    EXPECT_NE(std::string::npos, logged.find("http status 500 refused " + base())) << logged;
    controller->clear_scripts();
    EXPECT_TRUE(watch.clean());

    // Released, then created again at the URL it is given.
    c.CleanJson();
    EXPECT_FALSE(c.HasKeptHandle());
    reply.clear();
    EXPECT_EQ(0, c.PostJson(base(), json_body("GetVerificationCode"), reply));
    EXPECT_TRUE(c.HasKeptHandle());
    c.CleanJson();
}

// Every kind of request reads the reply's status: outside 2xx it is a
// refusal, logged with the status, and a download then writes nothing; a
// 2xx status is a success whatever the body.
TEST_F(Transport, EveryRequestReadsItsStatus) {
    const std::string file = ::testing::TempDir() + "/sl_status_part.bin";
    const std::string target = ::testing::TempDir() + "/sl_status_download.bin";
    {
        std::ofstream f(file, std::ios::binary);
        f << "part";
    }
    std::remove(target.c_str());
    const std::string url = base() + "any";
    std::vector<std::string> files{file}, names{"f"};
    struct Kind {
        const char* name;
        std::function<int(CHttpClient&)> call;
    };
    const std::vector<Kind> kinds{
        {"JSON post", [&](CHttpClient& c) { std::string r; return c.PostJson(url, json_body("Heartbeat"), r); }},
        {"post", [&](CHttpClient& c) { std::string r; return c.Post(url, "x=1", r); }},
        {"get", [&](CHttpClient& c) { std::string r; return c.Get(url, r); }},
        {"JSON get", [&](CHttpClient& c) { std::string r; return c.GetJson(url, r); }},
        {"file post", [&](CHttpClient& c) { return c.PostFile(url, file, "f"); }},
        {"multipart post", [&](CHttpClient& c) { return c.PostMultiFiles(url, files, names, "{}"); }},
        {"multi-interface post", [&](CHttpClient& c) { return c.MultiPostFile(url, file, "f"); }},
        {"download", [&](CHttpClient& c) { return c.GetFile(url, target); }},
    };
    sltest::ControllerWatch watch(*controller);
    for (int status : {204, 302, 413, 502}) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(status));
            CHttpClient c;
            ASSERT_EQ(0, c.InitJson(url));
            controller->script_path("/any", emu::Script::raw("", status).limit(1));
            sltest::capture_log();
            const int r = kind.call(c);
            const std::string logged = sltest::captured_log();
            controller->clear_scripts();
            c.CleanJson();
            EXPECT_EQ(1u, controller->request_count());
            controller->clear_log();
            if (status < 300) {
                EXPECT_EQ(0, r);
            } else {
                EXPECT_EQ(SL_HTTP_REFUSED, r);
                EXPECT_NE(std::string::npos, logged.find("http status " + std::to_string(status) + " refused " + url))
                    << logged;
            }
            EXPECT_FALSE(std::ifstream(target).good()) << "nothing downloaded";
        }
    }
    EXPECT_TRUE(watch.clean());
    std::remove(file.c_str());
}

TEST_F(Transport, LargeMultipartPostsDoNotWaitForContinue) {
    // Above 1 MiB libcurl asks "Expect: 100-continue" unless told not to; a
    // controller that never answers it would cost a second per post. The
    // multipart posts switch the handshake off.
    const std::string path = ::testing::TempDir() + "/sl_large_part.bin";
    const std::string content(1536 * 1024, 'p');
    {
        std::ofstream f(path, std::ios::binary);
        f << content;
    }
    controller->register_path("POST", "/mp", [](emu::Controller&, const emu::LoggedRequest&,
                                                emu::HttpReply& r) { r.body = "ok"; });
    auto expect_header = [](const emu::LoggedRequest& r) { return r.header("Expect"); };

    // The size is one at which libcurl does ask, left to itself.
    CURL* plain = curl_easy_init();
    ASSERT_NE(nullptr, plain);
    curl_mime* form = curl_mime_init(plain);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "f");
    curl_mime_filedata(part, path.c_str());
    const std::string url = base() + "mp";
    curl_easy_setopt(plain, CURLOPT_URL, url.c_str());
    curl_easy_setopt(plain, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(plain, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    EXPECT_EQ(CURLE_OK, curl_easy_perform(plain));
    curl_mime_free(form);
    curl_easy_cleanup(plain);
    EXPECT_EQ("100-continue", expect_header(controller->last()));

    QZPostFunc s;
    login(s);
    EXPECT_EQ(0, s.http.PostFile(base() + "mp", path, "image"));
    emu::LoggedRequest kept = controller->last();
    EXPECT_FALSE(kept.has_header("Expect")) << expect_header(kept);
    ASSERT_EQ(1u, kept.parts.size());
    EXPECT_EQ(content.size(), kept.parts[0].content.size());

    CHttpClient c;
    EXPECT_EQ(0, c.MultiPostFile(base() + "mp", path, "f"));
    emu::LoggedRequest own = controller->last();
    EXPECT_FALSE(own.has_header("Expect")) << expect_header(own);
    ASSERT_EQ(1u, own.parts.size());
    EXPECT_EQ(content.size(), own.parts[0].content.size());
    std::remove(path.c_str());
}

TEST_F(Transport, HandleCreationFailureGivesTwoAndKeepsTheClient) {
    CHttpClient c;
    sl::tunables().curl_handle_faults = 1;
    EXPECT_EQ(2, c.InitJson(base()));
    EXPECT_FALSE(c.HasKeptHandle());
    ASSERT_EQ(0, c.InitJson(base()));
    sl::tunables().curl_handle_faults = 1;
    EXPECT_EQ(2, c.InitJson("http://127.0.0.2:1/"));
    // The old handle is still in place and still points at the emulator.
    std::string reply;
    sltest::capture_log();
    int r = c.PostJson(base(), json_body("GetVerificationCode"), reply);
    sltest::captured_log();
    EXPECT_EQ(0, r);
    sl::tunables().curl_handle_faults = 1;
    std::string r2;
    EXPECT_EQ(2, c.Get(base(), r2));
    c.CleanJson();
}

TEST_F(Transport, RelayHostHeaderOnlyWhenTheUrlHoldsTheRelayAddress) {
    const std::string saved = g_sServiceIp;
    CHttpClient c;
    ASSERT_EQ(0, c.InitJson(base()));
    std::string reply;
    // Default relay address: not in this URL, libcurl's own Host header.
    c.SetPostHead(base());
    c.PostJson(base(), json_body("GetVerificationCode"), reply);
    EXPECT_EQ("127.0.0.2:" + std::to_string(controller->port()), controller->last().header("Host"));
    // The URL holds the relay address: "Host:" + the address, no port.
    g_sServiceIp = "127.0.0.2";
    c.SetPostHead(base());
    c.PostJson(base(), json_body("GetVerificationCode"), reply);
    EXPECT_EQ("127.0.0.2", controller->last().header("Host"));
    EXPECT_EQ("text/json", controller->last().header("Accept"));
    g_sServiceIp = saved;
    c.CleanJson();
    // Without a kept handle SetPostHead and ResetUrl change nothing.
    c.SetPostHead(base());
    EXPECT_EQ(0, c.ResetUrl(base()));
    EXPECT_FALSE(c.HasKeptHandle());
}

// A relay at an IPv6 address is named in brackets in "Host:", as HTTP
// writes such a host, whether the address was given bare or bracketed.
TEST_F(Transport, AnIpv6RelayAddressIsBracketedInTheHostHeader) {
    std::string why;
    const auto six = sltest::started_on("::1", why);
    if (!six) GTEST_SKIP() << "no IPv6 loopback here: " << why;
    const std::string saved = g_sServiceIp;
    const std::string url = "http://[::1]:" + std::to_string(six->port()) + "/";
    for (const char* relay : {"::1", "[::1]"}) {
        SCOPED_TRACE(relay);
        g_sServiceIp = relay;
        CHttpClient c;
        ASSERT_EQ(0, c.InitJson(url));
        c.SetPostHead(url);
        std::string reply;
        sltest::capture_log();
        EXPECT_EQ(0, c.PostJson(url, json_body("GetVerificationCode"), reply));
        sltest::captured_log();
        EXPECT_EQ("[::1]", six->last().header("Host"));
        c.CleanJson();
    }
    g_sServiceIp = saved;
    six->stop();
}

TEST_F(Transport, JsonPostAfterAMultipartPostIsPlainJsonAgain) {
    // A multipart post leaves the kept handle set up for a form that no
    // longer exists; the next JSON post must not send it again.
    std::string dir = ::testing::TempDir();
    std::string path = dir + "/sl_part.bin";
    {
        std::ofstream f(path, std::ios::binary);
        f << "part-content";
    }
    controller->register_path("POST", "/dynamic/", [](emu::Controller&, const emu::LoggedRequest&,
                                                      emu::HttpReply& r) { r.body = "ok"; });
    QZPostFunc s;
    login(s);
    EXPECT_EQ(0, s.http.PostFile(s.dynamicUrl, path, "image"));
    auto part = controller->last();
    EXPECT_EQ("POST", part.method);
    EXPECT_NE(std::string::npos, part.header("Content-Type").find("multipart/form-data"));
    ASSERT_EQ(1u, part.parts.size());
    EXPECT_EQ("image", part.parts[0].name);
    EXPECT_EQ("file", part.parts[0].filename);
    EXPECT_EQ("part-content", part.parts[0].content);

    // Without SetPostHead: the JSON post is re-armed by itself.
    s.http.ResetUrl(s.url);
    FieldMap out;
    sltest::capture_log();
    int r = s.GetProperty({{"width", ""}}, out);
    sltest::captured_log();
    EXPECT_EQ(0, r);
    auto req = controller->last();
    EXPECT_EQ("GetProperty", req.function);
    EXPECT_EQ("application/json;charset=UTF-8", req.header("Content-Type"));
    EXPECT_TRUE(req.parts.empty());
    EXPECT_TRUE(req.is_json);
    std::remove(path.c_str());
}

TEST_F(Transport, SelfContainedRequests) {
    controller->register_path("GET", "/plain", [](emu::Controller&, const emu::LoggedRequest& q,
                                                  emu::HttpReply& r) { r.body = "got:" + q.header("Accept"); });
    controller->register_path("POST", "/plain", [](emu::Controller&, const emu::LoggedRequest& q,
                                                   emu::HttpReply& r) { r.body = "posted:" + q.body; });
    CHttpClient c;
    std::string reply;
    EXPECT_EQ(0, c.Get(base() + "plain", reply));
    EXPECT_EQ("got:*/*", reply);
    reply.clear();
    EXPECT_EQ(0, c.GetJson(base() + "plain", reply));
    EXPECT_EQ("got:text/json", reply);
    reply.clear();
    EXPECT_EQ(0, c.Post(base() + "plain", "x=1", reply));
    EXPECT_EQ("posted:x=1", reply);
    // TLS requests verify the peer: a plain HTTP server is no TLS peer.
    reply.clear();
    EXPECT_NE(0, c.Gets("https://127.0.0.2:" + std::to_string(controller->port()) + "/plain", reply));
    EXPECT_NE(0, c.Posts("https://127.0.0.2:" + std::to_string(controller->port()) + "/plain", "x", reply,
                         "/nonexistent-ca.pem"));
    EXPECT_EQ(-1, c.Download(base() + "plain", "/tmp/never"));
    EXPECT_FALSE(c.HasKeptHandle());
}

TEST_F(Transport, MultiPostFileReportsTheTransfersResult) {
    std::string path = ::testing::TempDir() + "/sl_multi.bin";
    {
        std::ofstream f(path, std::ios::binary);
        f << "multi-content";
    }
    controller->register_path("POST", "/mp", [](emu::Controller&, const emu::LoggedRequest&,
                                                emu::HttpReply& r) { r.body = "ok"; });
    CHttpClient c;
    double seen = -1;
    c.SetProgressFunc([&seen](double total, double) {
        seen = total;
        return 0;
    });
    EXPECT_EQ(0, c.MultiPostFile(base() + "mp", path, "f"));
    auto req = controller->last();
    ASSERT_EQ(1u, req.parts.size());
    EXPECT_EQ("f", req.parts[0].name);
    EXPECT_EQ("multi-content", req.parts[0].content);
    EXPECT_GT(seen, 0);
    // A refused connection is a failure, not a finished loop.
    EXPECT_EQ(CURLE_COULDNT_CONNECT,
              c.MultiPostFile("http://127.0.0.2:" + std::to_string(sltest::closed_port()) + "/mp", path, "f"));
    // A progress function that says stop aborts the transfer.
    c.SetProgressFunc([](double, double) { return 1; });
    EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, c.MultiPostFile(base() + "mp", path, "f"));
    std::remove(path.c_str());
}

TEST(TransportCallbacks, WriteRefusesNullAndCountersAreWhole) {
    std::string sink;
    char data[] = "abc";
    EXPECT_EQ(static_cast<size_t>(-1), CHttpClient::OnWriteData(nullptr, 1, 3, &sink));
    EXPECT_EQ(static_cast<size_t>(-1), CHttpClient::OnWriteData(data, 1, 3, nullptr));
    EXPECT_EQ(3u, CHttpClient::OnWriteData(data, 1, 3, &sink));
    EXPECT_EQ("abc", sink);
    EXPECT_EQ(0, CHttpClient::progresscallback(nullptr, 0, 0, 10, 5));

    CHttpClient c;
    EXPECT_TRUE(c.GetUpload());
    c.SetUpload(false);
    EXPECT_FALSE(c.GetUpload());
    // The counter is 64-bit on every target.
    c.AddUploadBytes(INT64_C(5000000000));
    c.AddUploadBytes(7);
    EXPECT_EQ(INT64_C(5000000007), c.GetUploadBytes());
    c.ResetUploadBytes();
    EXPECT_EQ(0, c.GetUploadBytes());
}

// While a bound lives, a JSON post has its reply within it or fails with
// libcurl's timeout; of two nested bounds the nearer end holds; a post
// made once the time is up is not sent at all; and the client's own limits
// are back once the bound ends.
TEST_F(Transport, AJsonWaitBoundCapsThePostsMadeWhileItLives) {
    CHttpClient c;
    ASSERT_EQ(0, c.InitJson(base()));
    std::string reply;
    controller->script("Heartbeat", emu::Script::delayed(1500ms));
    sltest::capture_log();
    int nested = 0, spent = 0;
    std::size_t sent = 0;
    {
        sl::JsonWaitBound outer(c, 200ms);
        sl::JsonWaitBound inner(c, std::chrono::hours(1));
        nested = c.PostJson(base(), json_body("Heartbeat"), reply);
    }
    {
        sl::JsonWaitBound up(c, 0ms);
        sent = controller->count("Heartbeat");
        spent = c.PostJson(base(), json_body("Heartbeat"), reply);
        sent = controller->count("Heartbeat") - sent;
    }
    controller->clear_scripts();
    const int after = c.PostJson(base(), json_body("Heartbeat"), reply);
    sltest::captured_log();
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, nested) << "the farther inner bound lifted the nearer one";
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, spent);
    EXPECT_EQ(0u, sent) << "a post with no time left went out";
    EXPECT_EQ(0, after);
    c.CleanJson();
}

// The address and port a client reached, numeric whatever spelling of the
// address its URL used: one controller under every spelling. Nothing before
// the kept handle has connected, nor once it is released.
TEST_F(Transport, PeerAddressIsTheNumericAddressReachedWhateverItsSpelling) {
    const std::string port = std::to_string(controller->port());
    for (const char* host : {"127.0.0.2", "2130706434", "127.2", "[::ffff:127.0.0.2]", "[::FFFF:7f00:2]"}) {
        SCOPED_TRACE(host);
        CHttpClient c;
        EXPECT_EQ("", c.PeerAddress());
        const std::string url = std::string("http://") + host + ":" + port + "/";
        ASSERT_EQ(0, c.InitJson(url));
        EXPECT_EQ("", c.PeerAddress());
        std::string reply;
        sltest::capture_log();
        const int r = c.PostJson(url, json_body("GetVerificationCode"), reply);
        sltest::captured_log();
        EXPECT_EQ(0, r);
        EXPECT_EQ("127.0.0.2:" + port, c.PeerAddress());
        c.CleanJson();
        EXPECT_EQ("", c.PeerAddress());
    }
}

// A post watched by a transfer's cancel ends within cancel_poll_ms of the
// cancel, with -10: its reply, however long it takes, is not waited for.
TEST_F(Transport, AWatchedPostEndsSoonAfterTheCancelWithoutItsReply) {
    sl::tunables().json_timeout_ms = 120000;  // the reply's own limit is far off
    CHttpClient c;
    ASSERT_EQ(0, c.InitJson(base()));
    CHttpClient playlist;  // the transfer's cancel switch
    auto gate = std::make_shared<emu::Gate>();
    controller->script("Heartbeat", emu::Script::held(gate).limit(1));
    std::string reply;
    bool arrived = false, ended = false;
    int code = 0;
    sltest::capture_log();
    {
        sl::CancelWatch watch(c, playlist);
        auto post = std::async(std::launch::async, [&] { return c.PostJson(base(), json_body("Heartbeat"), reply); });
        arrived = gate->wait_arrived(1, 10s);
        playlist.SetUpload(false);
        // A time bound of the library: cancel_poll_ms, plus a busy machine's
        // margin (the reply's own limit is two minutes off).
        ended = post.wait_for(std::chrono::milliseconds(sl::tunables().cancel_poll_ms) + sltest::kBusyMargin) ==
                std::future_status::ready;
        gate->open();
        code = post.get();
    }
    sltest::captured_log();
    c.CleanJson();
    EXPECT_TRUE(arrived);
    EXPECT_TRUE(ended) << "the cancelled post waited for its reply";
    EXPECT_EQ(-10, code);
}

// True when a socket of this process has `port` as its own port: the
// client's end of a connection to the emulator.
bool own_socket_on(int port) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getsockname(std::atoi(entry->d_name), reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == port)
            found = true;
    }
    ::closedir(dir);
    return found;
}

// While a cancel source is set, the JSON posts go through a connection of
// their own, kept from one post to the next. It is closed when the source
// is taken away (the transfer's watch ends), or with the client when that
// goes first.
TEST_F(Transport, TheWatchedPostsConnectionGoesWithTheSourceOrWithTheClient) {
    CHttpClient source;  // a transfer's cancel switch, never pulled here
    std::string reply;
    int failed = 0;
    std::vector<emu::LoggedRequest> watched;
    bool openAfterWatch = true, openBeforeEnd = false;
    int last = -1;
    sltest::capture_log();
    {
        CHttpClient c;
        failed |= c.InitJson(base());
        {
            sl::CancelWatch watch(c, source);
            failed |= c.PostJson(base(), json_body("Heartbeat"), reply);
            failed |= c.PostJson(base(), json_body("Heartbeat"), reply);
        }
        watched = controller->requests_for("Heartbeat");
        if (!watched.empty()) openAfterWatch = own_socket_on(watched.back().remote_port);
        // Set again and never taken away: the client's owner releases the
        // kept handle, then the client goes.
        c.SetCancelSource(&source);
        failed |= c.PostJson(base(), json_body("Heartbeat"), reply);
        last = controller->last().remote_port;
        openBeforeEnd = own_socket_on(last);
        c.CleanJson();
    }
    const bool openAfterClient = own_socket_on(last);
    sltest::captured_log();
    EXPECT_EQ(0, failed);
    ASSERT_EQ(2u, watched.size());
    EXPECT_EQ(watched[0].remote_port, watched[1].remote_port) << "not kept between the watched posts";
    EXPECT_FALSE(openAfterWatch) << "the connection outlived the watch";
    EXPECT_TRUE(openBeforeEnd);
    EXPECT_FALSE(openAfterClient) << "the connection outlived the client";
}

}  // namespace
