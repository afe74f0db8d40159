// Self-tests of what the emulator holds for the tests of failure paths: a
// proxy's refusals on every route, slow reading of upload bodies, the
// restart, the two switches, the placement record, the conforming reading
// of stored XML files, and the watch that checks what a call left
// (tests/support/controller_watch.h). Driven by plain libcurl and httplib,
// never by the library, which the emulator exists to check.
#include "emulator/emulator.h"
#include "support/controller_watch.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using emu::Json;
using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;

std::string envelope(const std::string& function, const Json& input) {
    Json j;
    j["protocol"]["name"] = "QZ-COM2";
    j["protocol"]["version"] = "1.0";
    j["protocol"]["remotefunction"]["name"] = function;
    j["protocol"]["remotefunction"]["tracecode"] = "100001";
    j["protocol"]["remotefunction"]["input"] = input;
    return j.dump();
}

// What a plain libcurl request got.
struct Got {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    Json rf() const {
        try {
            Json j = Json::parse(body);
            if (j.contains("remotefunction")) return j["remotefunction"];
        } catch (const std::exception&) {
        }
        return Json::object();
    }
    int error_code() const {
        Json r = rf();
        return r.contains("error") ? r["error"]["code"].get<int>() : 0;
    }
};

size_t collect(char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
}

// One request with libcurl. `abort_after`: the client gives up (closes the
// connection) once it has sent that many body bytes.
Got request(const std::string& url, const std::string* body, const std::vector<std::string>& headers = {},
            curl_off_t abort_after = -1) {
    Got g;
    CURL* h = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& x : headers) list = curl_slist_append(list, x.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &g.body);
    if (body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    if (abort_after >= 0) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &abort_after);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION,
                         +[](void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) -> int {
                             return sent >= *static_cast<curl_off_t*>(u) ? 1 : 0;
                         });
        // The controller sees the client leave once the connection's end
        // reaches it, behind every byte still queued in this socket: a small
        // send buffer keeps that queue to a few kilobytes, whatever the
        // kernel would grow it to on a busy machine.
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION,
                         +[](void*, curl_socket_t fd, curlsocktype) -> int {
                             const int small = 4096;
                             ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
                             return CURL_SOCKOPT_OK;
                         });
    }
    g.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &g.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return g;
}

class EmulatorAbilities : public ::testing::Test {
protected:
    emu::Controller ctl;
    std::string sid;

    void SetUp() override {
        ctl.start();
        sid = login();
        ASSERT_FALSE(sid.empty());
    }

    Got call(const std::string& function, const Json& input, const std::string& session) {
        const std::string body = envelope(function, input);
        return request(ctl.base_url() + (session.empty() ? "" : ";stok=" + session + "/"), &body,
                       {"Content-Type: application/json;charset=UTF-8"});
    }
    Got call(const std::string& function, const Json& input = Json::object()) { return call(function, input, sid); }

    std::string login() {
        const std::string code = call("GetVerificationCode", Json::object(), "").rf().value("verificationcode", "");
        Got g = call("UserLogin",
                     Json{{"password", emu::sha1_hex(code + emu::sha1_hex("mirel"))},
                          {"username", "mirel"},
                          {"verificationcode", code}},
                     "");
        return g.rf().contains("output") ? g.rf()["output"].value("sessionid", "") : std::string();
    }

    // One upload chunk of `bytes` at `first`, of an upload of `total` bytes.
    Got chunk(const std::string& id, std::int64_t first, const std::string& bytes, std::int64_t total,
              curl_off_t abort_after = -1) {
        return request(ctl.base_url() + "upload", &bytes,
                       {"Content-Type: application/octet-stream",
                        "Content-Disposition: attachment;filename=\"" + id + "\"", "X-Session-ID: " + id,
                        "X-Content-Range: bytes " + std::to_string(first) + "-" +
                            std::to_string(first + static_cast<std::int64_t>(bytes.size()) - 1) + "/" +
                            std::to_string(total)},
                       abort_after);
    }

    // The last logged request whose path starts with `prefix`.
    emu::LoggedRequest last_on(const std::string& prefix) {
        auto log = ctl.requests();
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->path.compare(0, prefix.size(), prefix) == 0) return *it;
        return emu::LoggedRequest();
    }
};

// ---------------------------------------------------------------------------
// A proxy's refusals
// ---------------------------------------------------------------------------

// One script for every route: the status and an HTML page naming it, for
// the next n requests; the request never reaches the controller, so a
// refused function changes nothing, a refused chunk writes nothing, a
// refused download sends nothing of the file.
TEST_F(EmulatorAbilities, AProxyRefusesTheNextRequestsOfAnyRoute) {
    ctl.set_uploads_enabled(true);
    ASSERT_TRUE(ctl.put_file("share/a.bin", "stored bytes"));
    ASSERT_TRUE(ctl.put_temp_file("t1", "held", 8));
    const std::string upload_id = "c4ca4238a0b923820dcc509a6f75849b";
    const std::string dynamic_body = "--xx\r\nContent-Disposition: form-data; name=\"command\"\r\n\r\n" +
                                     envelope("UpdateDynamic", Json::object()) + "\r\n--xx--\r\n";
    struct Route {
        const char* what;
        std::function<void(emu::Script)> script;
        std::function<Got()> send;
        std::function<bool()> untouched;  // the controller saw nothing of it
        std::string prefix;               // of the logged request
    };
    const std::vector<Route> routes = {
        {"remote function",
         [&](emu::Script s) { ctl.script("MoveFile", s); },
         [&] { return call("MoveFile", Json{{"dst", "share/t1.bin"}, {"src", "t1"}}); },
         [&] { return !ctl.has_file("share/t1.bin") && ctl.temp_file_size("t1") == 4; }, "/;stok="},
        {"upload chunk",
         [&](emu::Script s) { ctl.script_path("/upload", s); },
         [&] { return chunk(upload_id, 0, std::string(5000, 'u'), 5000); },
         [&] {
             std::string held;
             return ctl.temp_file_size(upload_id) <= 0 &&
                    (!ctl.read_temp_file(upload_id, held) || held.empty());
         },
         "/upload"},
        {"download",
         [&](emu::Script s) { ctl.script_path("/download/", s); },
         [&] { return request(ctl.base_url() + "download/share/a.bin", nullptr); },
         [] { return true; }, "/download/"},
        {"dynamic post",
         [&](emu::Script s) { ctl.script_path("/dynamic/", s); },
         [&] {
             return request(ctl.base_url() + "dynamic/;stok=" + sid + "/", &dynamic_body,
                            {"Content-Type: multipart/form-data; boundary=xx"});
         },
         [] { return true; }, "/dynamic/"},
    };
    for (int status : {413, 502, 503}) {
        for (const auto& r : routes) {
            SCOPED_TRACE(std::string(r.what) + " " + std::to_string(status));
            r.script(emu::Script::refusal(status).limit(2));
            for (int i = 0; i < 2; ++i) {
                Got g = r.send();
                EXPECT_EQ(CURLE_OK, g.code);
                EXPECT_EQ(status, g.status);
                EXPECT_NE(std::string::npos, g.body.find("<html>")) << g.body;
                EXPECT_NE(std::string::npos, g.body.find(std::to_string(status))) << g.body;
                EXPECT_EQ(std::string::npos, g.body.find("stored bytes"));
                EXPECT_TRUE(r.untouched());
                emu::LoggedRequest logged = last_on(r.prefix);
                EXPECT_EQ(status, logged.status);
                EXPECT_FALSE(logged.cut);
            }
            // The third request reaches the controller again.
            Got g = r.send();
            EXPECT_EQ(200, g.status) << g.body;
        }
        // What got through is undone, for the next status.
        ASSERT_TRUE(ctl.put_temp_file("t1", "held", 8));
        ctl.delete_file("share/t1.bin");
        ctl.remove_temp_file(upload_id);
        ASSERT_TRUE(ctl.put_temp_file(upload_id, "", 5000));
    }
    // A refused chunk is logged whole, with its size.
    ctl.script_path("/upload", emu::Script::refusal(413).limit(1));
    chunk(upload_id, 0, std::string(5000, 'u'), 5000);
    EXPECT_EQ(5000, last_on("/upload").body_size);
}

// ---------------------------------------------------------------------------
// Slow reading
// ---------------------------------------------------------------------------

// A chunk read at a scripted rate stays in flight: its first bytes arrive,
// the rest wait, the reply waits for the last one, and the reading ends at
// once when the client goes away or the controller stops (at this rate the
// chunk would take ten minutes).
TEST_F(EmulatorAbilities, SlowReadingHoldsAChunkInFlightUntilTheClientOrTheControllerEnds) {
    ctl.set_uploads_enabled(true);
    const std::string body(600 * 1024, 's');
    const auto total = static_cast<std::int64_t>(body.size());
    ctl.set_upload_rate(1024);                // every upload...
    ctl.set_upload_rate(1LL << 40, "fast");   // ...but one with a rate of its own

    Got fast = chunk("fast", 0, body, total);
   
    EXPECT_EQ(200, fast.status);
    EXPECT_EQ("Upload OK", fast.body);

    // The client gives up mid-chunk: the request ends, cut, without a reply.
    // Read a little faster (the chunk would still take over half a minute),
    // so that what the kernel already queued before the client left is read
    // soon, and the leaving is seen.
    ctl.set_upload_rate(16 * 1024, "gone");
    auto gone = std::async(std::launch::async, [&] { return chunk("gone", 0, body, total, 1); });
    ASSERT_EQ(std::future_status::ready, gone.wait_for(kDeadline));
    EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, gone.get().code);
    EXPECT_TRUE(ctl.wait_until(
        [](const std::vector<emu::LoggedRequest>& log) {
            return !log.empty() && log.back().header("X-Session-ID") == "gone" && log.back().answered;
        },
        kDeadline));
    EXPECT_TRUE(last_on("/upload").cut);
    EXPECT_EQ(0, last_on("/upload").status);
    EXPECT_LT(ctl.temp_file_size("gone"), total);

    // Held mid-chunk: some bytes are in, not all, and no reply; stop() ends it.
    auto held = std::async(std::launch::async, [&] { return chunk("held", 0, body, total); });
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (ctl.temp_file_size("held") <= 0 && std::chrono::steady_clock::now() < until)
        held.wait_for(10ms);
    EXPECT_GT(ctl.temp_file_size("held"), 0);
    EXPECT_LT(ctl.temp_file_size("held"), total);
    EXPECT_NE(std::future_status::ready, held.wait_for(0s));
    auto stopping = std::async(std::launch::async, [&] { ctl.stop(); });
    ASSERT_EQ(std::future_status::ready, stopping.wait_for(kDeadline));
    ASSERT_EQ(std::future_status::ready, held.wait_for(kDeadline));
    EXPECT_NE(CURLE_OK, held.get().code);
}

// ---------------------------------------------------------------------------
// Restart and the switches
// ---------------------------------------------------------------------------

TEST_F(EmulatorAbilities, ARestartForgetsSessionsAndCodesAndKeepsFilesAndSwitches) {
    const std::string code = call("GetVerificationCode", Json::object(), "").rf().value("verificationcode", "");
    ASSERT_EQ(0, call("EnableUploadDownload", Json{{"flag", "1"}, {"type", "upload"}}).error_code());
    ASSERT_TRUE(ctl.put_file("lists/kept.xml", "<list/>"));
    ASSERT_TRUE(ctl.put_temp_file("half", "abc", 6));

    ctl.restart();
    EXPECT_TRUE(ctl.sessions().empty());
    EXPECT_EQ(ctl.config().session_error_code, call("GetProperty", Json{{"width", ""}}).error_code());
    Got late = call("UserLogin",
                    Json{{"password", emu::sha1_hex(code + emu::sha1_hex("mirel"))},
                         {"username", "mirel"},
                         {"verificationcode", code}},
                    "");
    EXPECT_EQ(ctl.config().login_error_code, late.error_code());
    EXPECT_TRUE(ctl.has_file("lists/kept.xml"));
    EXPECT_EQ(3, ctl.temp_file_size("half"));
    EXPECT_TRUE(ctl.uploads_enabled());
    sid = login();
    EXPECT_FALSE(sid.empty());

    // A restart as a request arrives: that request already meets a
    // controller that forgot its session.
    ctl.script_any(emu::Script::restart().limit(1));
    EXPECT_EQ(ctl.config().session_error_code, call("GetProperty", Json{{"width", ""}}).error_code());
    EXPECT_TRUE(ctl.sessions().empty());
    EXPECT_TRUE(ctl.uploads_enabled());
}

// One switch per type: a download switched on and off leaves uploads as
// they were; only uploads decide whether the upload route takes a chunk.
TEST_F(EmulatorAbilities, UploadAndDownloadSwitchesAreSeparate) {
    auto enable = [&](const char* flag, const char* type) {
        return call("EnableUploadDownload", Json{{"flag", flag}, {"type", type}}).error_code();
    };
    EXPECT_FALSE(ctl.uploads_enabled());
    EXPECT_FALSE(ctl.downloads_enabled());
    EXPECT_EQ(403, chunk("x", 0, "abc", 3).status);

    struct Step {
        const char* flag;
        const char* type;
        bool uploads, downloads;
    };
    for (const Step& s : {Step{"1", "upload", true, false}, Step{"1", "download", true, true},
                          Step{"0", "download", true, false}, Step{"-1", "download", true, true},
                          Step{"0", "upload", false, true}}) {
        SCOPED_TRACE(std::string(s.flag) + " " + s.type);
        EXPECT_EQ(0, enable(s.flag, s.type));
        EXPECT_EQ(s.uploads, ctl.uploads_enabled());
        EXPECT_EQ(s.downloads, ctl.downloads_enabled());
        EXPECT_EQ(s.flag, ctl.state("uploadenabled"));
        EXPECT_EQ(s.type, ctl.state("uploadtype"));
    }
    EXPECT_EQ(403, chunk("x", 0, "abc", 3).status);
    EXPECT_EQ(0, enable("1", "upload"));
    EXPECT_EQ("Upload OK", chunk("x", 0, "abc", 3).body);

    // What is not a switch is refused and changes nothing.
    for (const auto& bad : {Json{{"flag", "on"}, {"type", "upload"}}, Json{{"flag", "0"}, {"type", "both"}},
                            Json{{"type", "upload"}}, Json{{"flag", "0"}}}) {
        EXPECT_EQ(ctl.config().bad_request_code, call("EnableUploadDownload", bad).error_code()) << bad.dump();
        EXPECT_TRUE(ctl.uploads_enabled());
    }
}

// ---------------------------------------------------------------------------
// The placement record
// ---------------------------------------------------------------------------

TEST_F(EmulatorAbilities, EveryPlacementIsRecordedWithWhetherItsSourceWasWhole) {
    const std::string content = "the whole content";
    const std::string digest = emu::md5_hex(content);
    ASSERT_TRUE(ctl.put_temp_file("whole", content, static_cast<std::int64_t>(content.size())));
    ASSERT_TRUE(ctl.put_temp_file("half", "the whole", static_cast<std::int64_t>(content.size())));
    ASSERT_EQ(0, call("MoveFile", Json{{"src", "whole"}, {"dst", "share/" + digest + ".txt"}}).error_code());
    // A controller places what it holds; the record tells it was not whole.
    ASSERT_EQ(0, call("MoveFile", Json{{"src", "half"}, {"dst", "bulletins/b.xml"}}).error_code());
    // Copies: of a whole file to a wrong digest name, of the partial file.
    ASSERT_EQ(0, call("copyFile", Json{{"src", "share/" + digest + ".txt"},
                                       {"dst", "share/00000000000000000000000000000000.txt"}})
                     .error_code());
    ASSERT_EQ(0, call("copyFile", Json{{"src", "bulletins/b.xml"}, {"dst", "bulletins/c.xml"}}).error_code());
    // A refused placement makes no record.
    EXPECT_EQ(ctl.config().file_error_code,
              call("MoveFile", Json{{"src", "none"}, {"dst", "share/x.bin"}}).error_code());
    ASSERT_EQ(0, call("deleteFile", Json{{"items", Json::array({"bulletins/c.xml", "not/there"})}}).error_code());

    struct Want {
        const char* function;
        std::string name;
        bool whole, digest_named, digest_matches;
        std::int64_t size, total;
    };
    const std::vector<Want> want = {
        {"MoveFile", "share/" + digest + ".txt", true, true, true, 17, 17},
        {"MoveFile", "bulletins/b.xml", false, false, true, 9, 17},
        {"copyFile", "share/00000000000000000000000000000000.txt", true, true, false, 17, -1},
        {"copyFile", "bulletins/c.xml", false, false, true, 9, -1},
    };
    const auto got = ctl.placements();
    ASSERT_EQ(want.size(), got.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(want[i].function, got[i].function);
        EXPECT_EQ(want[i].name, got[i].name);
        EXPECT_EQ(want[i].whole, got[i].whole);
        EXPECT_EQ(want[i].digest_named, got[i].digest_named);
        EXPECT_EQ(want[i].digest_matches, got[i].digest_matches);
        EXPECT_EQ(want[i].size, got[i].size);
        EXPECT_EQ(want[i].total, got[i].total);
        EXPECT_EQ(got[i].function, ctl.requests()[got[i].seq - ctl.requests().front().seq].function);
    }
    const auto removed = ctl.removals();
    ASSERT_EQ(1u, removed.size());
    EXPECT_EQ("bulletins/c.xml", removed[0].name);
    EXPECT_EQ("deleteFile", removed[0].function);
}

// ---------------------------------------------------------------------------
// Stored XML read by a conforming parser
// ---------------------------------------------------------------------------

TEST(EmulatorXml, AConformingParserDecodesReferencesAndNormalisesAttributes) {
    emu::XmlDoc doc;
    std::string error;
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<list a=\"x&#10;y\tz\r\nw\" b='&lt;&amp;&quot;&#x263A;' c=\"\">"
        "<program order=\"0\">t&#233;xt &amp; <![CDATA[<b>]]>\r\nend</program><program order=\"1\"/></list>";
    ASSERT_TRUE(emu::parse_xml_text(text, doc, &error)) << error;
    EXPECT_EQ("list", doc.root.name);
    ASSERT_EQ(3u, doc.root.attributes.size());
    EXPECT_EQ("a", doc.root.attributes[0].first);
    EXPECT_EQ("b", doc.root.attributes[1].first);
    EXPECT_EQ("c", doc.root.attributes[2].first);
    // A referenced line end stays; literal white space becomes a space.
    EXPECT_EQ("x\ny z w", doc.root.attr("a"));
    EXPECT_EQ("<&\"\xE2\x98\xBA", doc.root.attr("b"));
    EXPECT_TRUE(doc.root.has("c"));
    EXPECT_FALSE(doc.root.has("d"));
    auto programs = doc.root.find_all("program");
    ASSERT_EQ(2u, programs.size());
    EXPECT_EQ("t\xC3\xA9xt & <b>\nend", programs[0]->text);
    EXPECT_EQ("1", programs[1]->attr("order"));

    const char* broken[] = {
        "",
        "<list>",
        "<list></program>",
        "<a/><b/>",
        "<a/>trailing",
        "<a x=\"<\"/>",
        "<a x=\"1\" x=\"2\"/>",
        "<a>&nbsp;</a>",
        "<a>&#1;</a>",
        "<a>\x01</a>",
        "<a>\xC3\x28</a>",
        "<a>&#xD800;</a>",
    };
    for (const char* b : broken) {
        std::string why;
        EXPECT_FALSE(emu::parse_xml_text(b, doc, &why)) << b;
        EXPECT_FALSE(why.empty()) << b;
    }
    // A NUL byte is no character of XML.
    EXPECT_FALSE(emu::parse_xml_text(std::string("<a>\0</a>", 8), doc, nullptr));
}

// A list, a program or a bulletin file that is not well-formed cannot play,
// as if it were missing: the play refusal, naming the file.
TEST_F(EmulatorAbilities, PlayRefusesStoredFilesThatAreNotWellFormed) {
    ASSERT_TRUE(ctl.put_playlist("lists/good.xml"));
    std::string list;
    ASSERT_TRUE(ctl.read_file("lists/good.xml", list));
    emu::XmlDoc doc;
    ASSERT_TRUE(ctl.parse_xml("/lists/good.xml", doc));
    const std::string program = doc.root.find_all("program").at(0)->attr("programFile");
    ASSERT_TRUE(ctl.put_file("lists/badlist.xml", list.substr(0, list.size() - 3)));
    // A program whose medium is named right but which is cut short.
    std::string program_text;
    ASSERT_TRUE(ctl.read_file(program.substr(1), program_text));
    ASSERT_TRUE(ctl.put_file("programs/cut.xml", program_text.substr(0, program_text.size() - 4)));
    ASSERT_TRUE(ctl.put_file("lists/badprogram.xml",
                             "<playlist><program programFile=\"/programs/cut.xml\" order=\"0\"/></playlist>"));
    // A media path in an attribute is read as the parser decodes it.
    ASSERT_TRUE(ctl.put_file("programs/ref.xml", "<program><unit file=\"&#47;share/absent.png\"/></program>"));
    ASSERT_TRUE(ctl.put_file("lists/ref.xml", "<playlist><program programFile=\"/programs/ref.xml\"/></playlist>"));

    const int refused = ctl.config().play_error_code;
    struct Case {
        const char* list;
        int code;
        const char* named;
    };
    for (const Case& c : {Case{"lists/good.xml", 0, ""}, Case{"lists/badlist.xml", refused, "lists/badlist.xml"},
                          Case{"lists/badprogram.xml", refused, "/programs/cut.xml"},
                          Case{"lists/ref.xml", refused, "/share/absent.png"},
                          Case{"lists/none.xml", refused, "lists/none.xml"}}) {
        SCOPED_TRACE(c.list);
        for (const char* function : {"Play", "insertList"}) {
            Got g = call(function, Json{{"playlist", c.list}, {"type", "program"}, {"count", "1"}, {"duration", "5"}});
            EXPECT_EQ(c.code, g.error_code()) << function << ": " << g.body;
            if (c.code != 0) {
                EXPECT_NE(std::string::npos, g.rf()["error"].value("mesg", "").find(c.named)) << g.body;
            }
        }
    }

    // Bulletins: every stored bulletin file must be well-formed.
    auto bulletins = [&] { return call("Play", Json{{"playlist", ""}, {"type", "bulletin"}}); };
    ASSERT_TRUE(ctl.put_file("/bulletins/one.xml", "<bulletin text=\"a &amp; b\"/>"));
    EXPECT_EQ(0, bulletins().error_code());
    ASSERT_TRUE(ctl.put_file("/bulletins/two.xml", "<bulletin text=\"a & b\"/>"));
    Got g = bulletins();
    EXPECT_EQ(refused, g.error_code());
    EXPECT_NE(std::string::npos, g.rf()["error"].value("mesg", "").find("/bulletins/two.xml")) << g.body;
    ctl.script("Play", emu::Script::form("any-list").limit(1));
    EXPECT_EQ(0, bulletins().error_code());
}

// ---------------------------------------------------------------------------
// The watch of what a call left
// ---------------------------------------------------------------------------

TEST_F(EmulatorAbilities, TheWatchNamesWhatACallLeftOnTheController) {
    ctl.set_uploads_enabled(true);
    ASSERT_TRUE(ctl.put_file("share/old.bin", "old"));
    {
        // Nothing left: a session opened and closed, a switch turned on and off.
        sltest::ControllerWatch watch(ctl);
        const std::string s = login();
        ASSERT_EQ(0, call("EnableUploadDownload", Json{{"flag", "1"}, {"type", "download"}}, s).error_code());
        ASSERT_EQ(0, call("EnableUploadDownload", Json{{"flag", "0"}, {"type", "download"}}, s).error_code());
        ASSERT_EQ(0, call("UserLogout", Json::object(), s).error_code());
        EXPECT_TRUE(watch.clean());
        EXPECT_TRUE(watch.kept());
    }
    {
        // A session left open, downloads left on, an incomplete upload
        // placed, a wrong digest name, an old file deleted.
        ctl.set_uploads_enabled(false);
        sltest::ControllerWatch watch(ctl);
        const std::string s = login();
        ASSERT_EQ(0, call("EnableUploadDownload", Json{{"flag", "1"}, {"type", "download"}}, s).error_code());
        ASSERT_EQ(0, call("EnableUploadDownload", Json{{"flag", "1"}, {"type", "upload"}}, s).error_code());
        ASSERT_EQ(200, chunk("part", 0, "12345", 10).status);
        ASSERT_EQ(0, call("MoveFile", Json{{"src", "part"}, {"dst", "bulletins/p.xml"}}, s).error_code());
        ASSERT_EQ(0, call("copyFile", Json{{"src", "share/old.bin"}, {"dst", "share/" + emu::md5_hex("new") + ".bin"}}, s)
                         .error_code());
        ASSERT_EQ(0, call("deleteFile", Json{{"items", Json::array({"share/old.bin"})}}, s).error_code());
        const auto result = watch.clean();
        EXPECT_FALSE(result);
        const std::string why = result.message();
        for (const std::string& named :
             {"session " + s + " opened by the call is still open", std::string("uploads switched on by the call"),
              std::string("downloads switched on by the call"),
              std::string("bulletins/p.xml placed by MoveFile"), std::string("incomplete upload (5 of 10 bytes)"),
              "share/" + emu::md5_hex("new") + ".bin placed by copyFile"})
            EXPECT_NE(std::string::npos, why.find(named)) << named << "\n" << why;
        const auto kept = watch.kept();
        EXPECT_FALSE(kept);
        EXPECT_NE(std::string::npos, std::string(kept.message()).find("share/old.bin deleted by deleteFile"))
            << kept.message();
        ASSERT_EQ(0, call("UserLogout", Json::object(), s).error_code());
    }
    {
        // Handle form: the handle's session stays; another one may not,
        // unless it took the place of the handle's after a restart.
        ctl.set_uploads_enabled(false);
        ctl.set_downloads_enabled(false);
        sltest::ControllerWatch watch(ctl);
        EXPECT_TRUE(watch.clean(sltest::Form::Handle));
        const std::string extra = login();
        EXPECT_FALSE(watch.clean(sltest::Form::Handle));
        ctl.restart();
        const std::string relogin = login();
        EXPECT_TRUE(watch.clean(sltest::Form::Handle)) << watch.clean(sltest::Form::Handle).message();
        EXPECT_FALSE(watch.clean(sltest::Form::OneShot));
        const std::string second = login();
        EXPECT_FALSE(watch.clean(sltest::Form::Handle));
        watch.reset();
        EXPECT_TRUE(watch.clean());
    }
}

}  // namespace
