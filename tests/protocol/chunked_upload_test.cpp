// The chunked upload protocol against the emulated controller: chunk
// headers and ranges, the controller's range replies, "Upload OK", the
// relay form, cancel, a file that shrinks, and a controller that stops
// reading.
#include "protocol/upload_fixture.h"
#include "support/controller_watch.h"
#include "support/log_capture.h"

#include <atomic>
#include <future>
#include <thread>

#include "screenlink.h"

namespace sltest {
namespace {

using Kind = emu::UploadFault::Kind;

TEST(ResumeRule, ReadsGroupsOfThreeAndMatchesTheRangeHoldingTheOffset) {
    struct Case {
        const char* reply;
        int64_t offset, end;
        bool moves;
        int64_t next;
    } cases[] = {
        {"0-1023/4096", 0, 4096, true, 1024},
        {"0-1023/4096,2048-3071/4096", 2048, 4096, true, 3072},
        {"0-4095/4096", 0, 4096, false, 0},          // the range reaches the end
        {"100-199/1000", 0, 1000, false, 0},         // does not hold the offset
        {"0-8388707/8388709", 0, 8388709, true, 8388708},  // jumps past the chunk
        {"", 0, 10, false, 0},
        {"Upload failed", 0, 10, false, 0},
        {"<html>500</html>", 0, 10, false, 0},
        {"a-b/c,0-4/10", 0, 10, true, 5},             // a group of words matches nothing
        {"0-9223372036854775807/1", 0, 10, false, 0},  // no overflow at the top
    };
    for (const Case& c : cases) {
        int64_t next = 0;
        EXPECT_EQ(c.moves, sl::next_upload_offset(c.reply, c.offset, c.end, next)) << c.reply;
        if (c.moves) {
            EXPECT_EQ(c.next, next) << c.reply;
        }
    }
}

class ChunkedUpload : public UploadTest {};

TEST_F(ChunkedUpload, OneChunkCarriesTheHeadersAndIsLogged) {
    std::string file = make_file("small.bin", 100);
    CHttpClient client;
    sltest::capture_log();
    bool ok = false;
    int r = client.Upload(upload_url(), file, "tmp100", 0, 0, &ok);
    std::string out = sltest::captured_log();
    ASSERT_EQ(0, r);
    EXPECT_TRUE(ok);
    EXPECT_EQ(100, client.GetUploadBytes());

    auto log = controller->requests();
    ASSERT_EQ(1u, log.size());
    const auto& chunk = log[0];
    EXPECT_EQ("POST", chunk.method);
    EXPECT_EQ("attachment;filename=\"tmp100\"", chunk.header("Content-Disposition"));
    EXPECT_EQ("bytes 0-99/100", chunk.header("X-Content-Range"));
    EXPECT_EQ("tmp100", chunk.header("X-Session-ID"));
    EXPECT_EQ("application/x-www-form-urlencoded", chunk.header("Content-Type"));
    EXPECT_EQ(pattern(0, 100), chunk.body);
    EXPECT_EQ("Upload OK", chunk.reply);
    std::string temp;
    ASSERT_TRUE(controller->read_temp_file("tmp100", temp));
    EXPECT_EQ(pattern(0, 100), temp);

    // The log: the id, the range header, the reply, the end.
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
    ASSERT_EQ(4u, lines.size()) << out;
    EXPECT_EQ("tmp100", lines[0]);
    EXPECT_EQ("X-Content-Range:bytes 0-99/100", lines[1]);
    EXPECT_EQ("Upload OK", lines[2]);
    EXPECT_EQ("100 out", lines[3]);
}

TEST_F(ChunkedUpload, SeveralChunksFollowTheControllersRanges) {
    const int64_t size = 8388609;
    std::string file = make_file("two.bin", size);
    CHttpClient client;
    ASSERT_EQ(0, client.Upload(upload_url(), file, "two", 0, 0));
    EXPECT_EQ((std::vector<std::string>{"0-8388607/8388609", "8388608-8388608/8388609"}),
              chunk_ranges(controller->requests()));
    auto log = controller->requests();
    EXPECT_EQ("0-8388607/8388609", log[0].reply);
    EXPECT_EQ("Upload OK", log[1].reply);
    EXPECT_EQ(size, client.GetUploadBytes());
    std::string temp;
    ASSERT_TRUE(controller->read_temp_file("two", temp));
    EXPECT_EQ(FileGenerateMD5(file), emu::md5_hex(temp));
}

TEST_F(ChunkedUpload, RepliesDecideWhereTheNextChunkStarts) {
    const int64_t size = 8388709;
    std::string file = make_file("jump.bin", size);
    struct Case {
        const char* name;
        emu::Script script;
        std::vector<std::string> ranges;
        bool uploadOk;
        int code;
        int64_t counted;  // on the client afterwards
    };
    std::vector<Case> cases = {
        // "Upload OK" after the first chunk ends the upload there.
        {"upload ok early", emu::Script::raw("Upload OK").limit(1), {"0-8388607/8388709"}, true, 0,
         8388608},
        // A 2xx reply that does not list the chunk's bytes as held fails
        // the chunk, and its bytes count for nothing: a range elsewhere, a
        // range holding only part of it, a page (a proxy's, in place of the
        // controller's reply), an empty body.
        {"matches nothing", emu::Script::raw("9000000-9000001/8388709").limit(1),
         {"0-8388607/8388709"}, false, sl::kChunkNotConfirmed, 0},
        {"holds part of it", emu::Script::raw("0-8388606/8388709").limit(1),
         {"0-8388607/8388709"}, false, sl::kChunkNotConfirmed, 0},
        {"page", emu::Script::html(200).limit(1), {"0-8388607/8388709"}, false,
         sl::kChunkNotConfirmed, 0},
        {"proxy page", emu::Script::refusal(200).limit(1), {"0-8388607/8388709"}, false,
         sl::kChunkNotConfirmed, 0},
        {"empty", emu::Script::raw("").limit(1), {"0-8388607/8388709"}, false,
         sl::kChunkNotConfirmed, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->clear_log();
        controller->script_path("/upload", c.script);
        CHttpClient client;
        bool ok = false;
        sltest::capture_log();
        const int code = client.Upload(upload_url(), file, std::string("jump-") + c.name, 0, 0, &ok);
        sltest::captured_log();
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(c.ranges, chunk_ranges(controller->requests()));
        EXPECT_EQ(c.uploadOk, ok);
        EXPECT_EQ(c.counted, client.GetUploadBytes());
        controller->clear_scripts();
    }
    // The jump: the second chunk starts after the controller's range, not
    // after the chunk just sent.
    controller->clear_log();
    controller->script_path("/upload", emu::Script::raw("0-8388658/8388709").limit(1));
    CHttpClient client;
    EXPECT_EQ(0, client.Upload(upload_url(), file, "jump-far", 0, 0));
    EXPECT_EQ((std::vector<std::string>{"0-8388607/8388709", "8388659-8388708/8388709"}),
              chunk_ranges(controller->requests()));
}

TEST_F(ChunkedUpload, ARangeOfTheFileCarriesTheWholeSizeAndStopsAtItsEnd) {
    std::string file = make_file("range.bin", 1000);
    CHttpClient client;
    ASSERT_EQ(0, client.Upload(upload_url(), file, "range", 100, 200));
    auto log = controller->requests();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ("bytes 100-199/1000", log[0].header("X-Content-Range"));
    EXPECT_EQ(pattern(100, 100), log[0].body);
    EXPECT_EQ("100-199/1000", log[0].reply);
    EXPECT_EQ(100, client.GetUploadBytes());
}

TEST_F(ChunkedUpload, NothingToSendAndRefusalsSendNoRequest) {
    ControllerWatch watch(*controller);
    std::string file = make_file("f.bin", 100);
    std::string empty = make_file("empty.bin", 0);
    CHttpClient client;
    EXPECT_EQ(0, client.Upload(upload_url(), file, "x", 100, 0));   // offset at the end
    EXPECT_EQ(0, client.Upload(upload_url(), empty, "x", 0, 0));    // an empty file
    EXPECT_EQ(-1, client.Upload(upload_url(), path("missing.bin"), "x", 0, 0));
    EXPECT_EQ(-1, client.Upload(upload_url(), dir_.string(), "x", 0, 0));  // a folder
    EXPECT_EQ(-1, client.Upload(upload_url(), file, "x", 50, 500));  // past the end
    EXPECT_EQ(-1, client.UploadService(upload_url(), path("missing.bin"), "x", 0, 1, nullptr));
    client.SetUpload(false);
    EXPECT_EQ(-10, client.Upload(upload_url(), file, "x", 0, 0));
    EXPECT_EQ(-10, client.UploadService(upload_url(), file, "x", 0, 1, nullptr));
    EXPECT_EQ(0, client.GetUploadBytes());
    EXPECT_EQ(0u, controller->request_count());

    CHttpClient refused;
    EXPECT_EQ(CURLE_COULDNT_CONNECT,
              refused.Upload("http://127.0.0.2:" + std::to_string(closed_port()) + "/upload", file,
                             "x", 0, 0));
    EXPECT_TRUE(watch.clean());
}

TEST_F(ChunkedUpload, AFileThatShrinksStopsTheUploadWithoutStaleBytes) {
    const int64_t size = 8388608 + 4096;
    std::string file = make_file("shrink.bin", size);
    ControllerWatch watch(*controller);
    auto gate = std::make_shared<emu::Gate>();
    controller->script_path("/upload", emu::Script::held(gate).limit(1));
    CHttpClient client;
    std::atomic<int> result{12345};
    std::thread upload([&] { result = client.Upload(upload_url(), file, "shrink", 0, 0); });
    ASSERT_TRUE(gate->wait_arrived(1, 20s));
    ASSERT_EQ(0, ::truncate(file.c_str(), 8388608 + 10));
    gate->open();
    upload.join();
    EXPECT_EQ(-1, result.load());
    EXPECT_EQ(1u, chunk_ranges(controller->requests()).size());
    EXPECT_EQ(8388608, client.GetUploadBytes());
    EXPECT_TRUE(watch.clean());
}

TEST_F(ChunkedUpload, AControllerThatStopsReadingCannotHangTheUpload) {
    // libcurl measures the speed over its last few seconds: a floor above
    // what the socket buffers took in before the stall ends it after about
    // a second instead of waiting for that burst to leave the window.
    sl::tunables().low_speed_bytes = 64L << 20;
    sl::tunables().low_speed_seconds = 1;
    std::string file = make_file("stall.bin", 8388608);
    emu::UploadFault fault;
    fault.kind = Kind::Stall;
    fault.after_bytes = 65536;
    controller->set_upload_fault(fault);
    ControllerWatch watch(*controller);
    CHttpClient client;
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, client.Upload(upload_url(), file, "stall", 0, 0));
    EXPECT_EQ(0, client.GetUploadBytes());
    // What arrived before the stall stays for a later resume.
    EXPECT_EQ(65536, controller->temp_file_size("stall"));
    EXPECT_TRUE(watch.clean());
}

TEST_F(ChunkedUpload, ACutChunkFailsAndKeepsWhatArrived) {
    std::string file = make_file("cut.bin", 4 << 20);
    emu::UploadFault fault;
    fault.kind = Kind::Cut;
    fault.after_bytes = 1 << 20;
    controller->set_upload_fault(fault);
    ControllerWatch watch(*controller);
    CHttpClient client;
    EXPECT_EQ(CURLE_GOT_NOTHING, client.Upload(upload_url(), file, "cut", 0, 0));
    EXPECT_EQ(0, client.GetUploadBytes());
    EXPECT_EQ(1 << 20, controller->temp_file_size("cut"));
    EXPECT_TRUE(watch.clean());
    // The next call resumes at the controller's count and completes.
    controller->clear_upload_fault();
    ASSERT_EQ(0, client.Upload(upload_url(), file, "cut", 1 << 20, 0));
    std::string temp;
    ASSERT_TRUE(controller->read_temp_file("cut", temp));
    EXPECT_EQ(FileGenerateMD5(file), emu::md5_hex(temp));
}

// ---------------------------------------------------------------------------
// A chunk in flight: progress, cancel and refusals, on both forms.
// ---------------------------------------------------------------------------

// The two routes of a chunked upload of `file` under `id`, counted on
// `progress`: the direct one on a handle of its own, the relay one on a
// session's kept handle with `progress` as its second counter.
struct Route {
    const char* name;
    bool relay;
};
const Route kRoutes[] = {{"direct", false}, {"relay", true}};

class ChunkInFlight : public ChunkedUpload {
protected:
    void SetUp() override {
        ChunkedUpload::SetUp();
        login(session);
        controller->clear_log();
    }
    void TearDown() override {
        session.CleanHttp();
        ChunkedUpload::TearDown();
    }
    int upload(const Route& form, const std::string& file, const std::string& id,
               CHttpClient& progress) {
        if (!form.relay) return progress.Upload(upload_url(), file, id, 0, 0);
        const int r = session.http.UploadService(session.uploadUrl, file, id, 0, 1, &progress);
        session.http.SetPostHead(session.url);
        return r;
    }
    QZPostFunc session;
};

// The controller reads an 8 MiB chunk at 64 KiB a second: the chunk stays
// in flight. What left counts while it is in flight; a cancel ends the
// chunk within a second with -10, takes its bytes back out, and leaves what
// the controller read for a later resume.
TEST_F(ChunkInFlight, ACancelEndsTheChunkAndTakesItsBytesBack) {
    std::string file = make_file("inflight.bin", 8388608);
    for (const Route& form : kRoutes) {
        SCOPED_TRACE(form.name);
        const std::string id = std::string("inflight-") + form.name;
        controller->set_upload_rate(65536, id);
        ControllerWatch watch(*controller);
        CHttpClient progress;
        auto result = std::async(std::launch::async, [&] { return upload(form, file, id, progress); });
        // Bytes on both sides, however long the chunk takes to start.
        const bool moving = sltest::while_moving(
            [&] { return controller->temp_file_size(id) > 0 && progress.GetUploadBytes() > 0; },
            [&] { return std::make_pair(controller->request_count(), controller->temp_file_size(id)); }).reached;
        const bool inFlight = result.wait_for(0s) != std::future_status::ready;
        progress.SetUpload(false);
        // A time bound of the library: a chunk looks at the cancel once a
        // second (libcurl's progress callback), plus a busy machine's margin.
        // Without the cancel the chunk goes on for two minutes.
        const std::future_status ended = result.wait_for(1s + sltest::kBusyMargin);
        // Past either deadline the chunk would go on at the emulator's pace
        // for two minutes: stopping the emulator ends it now.
        if (!moving || ended != std::future_status::ready) controller->stop();
        ASSERT_TRUE(moving);
        EXPECT_TRUE(inFlight);
        ASSERT_EQ(std::future_status::ready, ended);
        EXPECT_EQ(-10, result.get());
        EXPECT_EQ(0, progress.GetUploadBytes());
        // What the controller read stays for a resume (bytes still on their
        // way when the client went may follow).
        const int64_t kept = controller->temp_file_size(id);
        EXPECT_GT(kept, 0);
        EXPECT_LT(kept, 8388608);
        EXPECT_TRUE(watch.clean(Form::Handle));
        controller->clear_upload_rates();
    }
    // The session's connection serves JSON requests again.
    FieldMap out;
    EXPECT_EQ(0, session.QueryDisk("emmc", out));
}

// A proxy refuses a chunk (it never reaches the controller): the chunk
// counts for nothing, the upload stops there, and the status is in the log.
TEST_F(ChunkInFlight, ARefusedChunkCountsNothing) {
    sl::tunables().upload_chunk_bytes = 65536;
    sl::tunables().relay_chunk_bytes = 65536;
    std::string file = make_file("refused.bin", 100000);
    for (const Route& form : kRoutes) {
        for (int status : {413, 502}) {
            SCOPED_TRACE(std::string(form.name) + " " + std::to_string(status));
            const std::string id = std::string("refused-") + form.name + std::to_string(status);
            controller->clear_log();
            controller->script_path("/upload", emu::Script::refusal(status).limit(1));
            ControllerWatch watch(*controller);
            CHttpClient progress;
            sltest::capture_log();
            const int r = upload(form, file, id, progress);
            const std::string logged = sltest::captured_log();
            EXPECT_EQ(SL_HTTP_REFUSED, r);
            EXPECT_EQ(0, progress.GetUploadBytes());
            EXPECT_EQ(0, session.http.GetUploadBytes());
            EXPECT_EQ(1u, chunk_ranges(controller->requests()).size());
            EXPECT_NE(std::string::npos, logged.find("http status " + std::to_string(status)))
                << logged;
            EXPECT_LE(controller->temp_file_size(id), 0);
            EXPECT_TRUE(watch.clean(Form::Handle));
            controller->clear_scripts();
        }
    }
}

// A reply of 2xx that confirms none of a chunk's bytes (a proxy's page, a
// range elsewhere, nothing at all) fails the chunk on either route: it
// counts for nothing, on the progress client and on the session's, and the
// upload stops there.
TEST_F(ChunkInFlight, AReplyThatConfirmsNoneOfTheChunkFailsIt) {
    sl::tunables().upload_chunk_bytes = 65536;
    sl::tunables().relay_chunk_bytes = 65536;
    std::string file = make_file("unconfirmed.bin", 100000);
    const struct {
        const char* what;
        emu::Script reply;
    } replies[] = {
        {"a page", emu::Script::html(200)},
        {"a range elsewhere", emu::Script::raw("70000-99999/100000")},
        {"an empty body", emu::Script::raw("")},
    };
    for (const Route& form : kRoutes) {
        for (const auto& r : replies) {
            SCOPED_TRACE(std::string(form.name) + ", " + r.what);
            const std::string id = std::string("unconfirmed-") + form.name + "-" + r.what;
            controller->clear_log();
            controller->script_path("/upload", emu::Script(r.reply).limit(1));
            session.http.ResetUploadBytes();
            CHttpClient progress;
            sltest::capture_log();
            const int code = upload(form, file, id, progress);
            const std::string logged = sltest::captured_log();
            controller->clear_scripts();
            EXPECT_EQ(sl::kChunkNotConfirmed, code);
            EXPECT_EQ(0, progress.GetUploadBytes());
            EXPECT_EQ(0, session.http.GetUploadBytes());
            EXPECT_EQ((std::vector<std::string>{"0-65535/100000"}), chunk_ranges(controller->requests()));
            EXPECT_NE(std::string::npos, logged.find("chunk not confirmed")) << logged;
        }
    }
}

// ---------------------------------------------------------------------------
// The relay form on the session's kept handle.
// ---------------------------------------------------------------------------

TEST_F(ChunkedUpload, RelayFormSendsMiBChunksWithTheRelayHost) {
    g_sServiceIp = "127.0.0.2";
    const int64_t size = 2 * 1048576 + 10;
    std::string file = make_file("relay.bin", size);
    QZPostFunc s;
    login(s);
    controller->clear_log();
    CHttpClient other;
    ASSERT_EQ(0, s.http.UploadService(s.uploadUrl, file, "relay", 0, 1, &other));
    s.http.SetPostHead(s.url);
    auto log = controller->requests();
    EXPECT_EQ((std::vector<std::string>{"0-1048575/2097162", "1048576-2097151/2097162",
                                        "2097152-2097161/2097162"}),
              chunk_ranges(log));
    for (const auto& r : log) {
        EXPECT_EQ("127.0.0.2", r.header("Host"));
        EXPECT_EQ("relay", r.header("X-Session-ID"));
    }
    EXPECT_EQ(size, s.http.GetUploadBytes());
    EXPECT_EQ(size, other.GetUploadBytes());
    std::string temp;
    ASSERT_TRUE(controller->read_temp_file("relay", temp));
    EXPECT_EQ(FileGenerateMD5(file), emu::md5_hex(temp));

    // The kept handle serves JSON requests again.
    FieldMap out;
    EXPECT_EQ(0, s.QueryDisk("emmc", out));

    // With the client as its own counter, every chunk counts twice.
    s.http.ResetUploadBytes();
    ASSERT_EQ(0, s.http.UploadService(s.uploadUrl, file, "relay2", 2097152, 1, &s.http));
    EXPECT_EQ(20, s.http.GetUploadBytes());
    s.http.SetPostHead(s.url);
}

TEST_F(ChunkedUpload, RelayFormWithoutKeptHandleOrToAnotherAddress) {
    std::string file = make_file("relay.bin", 100);
    ControllerWatch watch(*controller);
    CHttpClient none;
    EXPECT_EQ(CURLE_FAILED_INIT, none.UploadService(upload_url(), file, "x", 0, 1, nullptr));
    EXPECT_EQ(0u, controller->request_count());
    EXPECT_TRUE(watch.clean());

    // The URL does not hold the relay address: libcurl's own Host header.
    QZPostFunc s;
    login(s);
    controller->clear_log();
    ASSERT_EQ(0, s.http.UploadService(s.uploadUrl, file, "plain", 0, 1, nullptr));
    s.http.SetPostHead(s.url);
    EXPECT_EQ("127.0.0.2:" + std::to_string(controller->port()), controller->last().header("Host"));
}

}  // namespace
}  // namespace sltest
