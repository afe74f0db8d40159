// What a hostile or failing peer can make of the transport: endless and
// oversized replies, replies and downloads trickled below any working
// speed, records that say nothing readable, refusals without end, and range
// workers that fail by exception. Each test talks to a small peer inside the
// test (sltest::HostilePeer) or to the emulator, and checks the status, how
// much the peer got in before the library closed the connection, how much
// was logged, and that nothing was placed.
#include "protocol/upload_fixture.h"

#include <future>

#include "screenlink.h"
#include "support/controller_watch.h"
#include "support/hostile_peer.h"
#include "support/log_capture.h"

namespace sltest {
namespace {

using namespace std::chrono_literals;

// Runs fn on a thread of its own and waits for it, with a deadline. A call
// still running then is a failure; stopping the peer ends whatever request
// it holds, so the test never hangs. Every call here ends within seconds
// (a limit, a low-speed floor of one second); once one has missed its
// deadline, the test's later calls get none, so that a fault that comes
// back costs one deadline and not one per call.
template <class F>
auto ends(HostilePeer& peer, F fn) -> decltype(fn()) {
    static const ::testing::TestInfo* missedIn = nullptr;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto done = std::async(std::launch::async, fn);
    const auto deadline = missedIn == test ? 0s : 30s;
    if (done.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << (missedIn == test ? "cut at once: an earlier call missed its deadline"
                                           : "the call did not end on its own");
        missedIn = test;
        peer.stop();
    }
    return done.get();
}

// A peer that reads the request and never answers.
HostilePeer::Behaviour silent() {
    return [](HostilePeer::Conn& c) { c.pause(10min); };
}

// What any kernel may buffer between the peer and the library on loopback,
// over the bound itself: generous, and still far below what an unbounded
// reader takes in before a 10 s limit.
constexpr long long kSlack = 48LL << 20;

// ---------------------------------------------------------------------------
// Replies kept in memory
// ---------------------------------------------------------------------------

TEST(HostileReplies, AnEndlessJsonReplyEndsAtItsLimitWithABoundedLog) {
    HostilePeer peer(HostilePeer::endless());
    sltest::capture_log();
    std::string reply;
    const int r = ends(peer, [&] {
        CHttpClient http;
        http.InitJson(peer.url());
        return http.PostJson(peer.url(), "{\"password\":\"s3cret\"}", reply);
    });
    // The exported check of a controller, against the same peer.
    const int code = ends(peer, [&] { return net_getcode(peer.address().c_str(), peer.port()); });
    const std::string logged = sltest::captured_log();

    EXPECT_EQ(CURLE_WRITE_ERROR, r);
    EXPECT_LE(reply.size(), sl::tunables().json_reply_limit);
    EXPECT_EQ(-1, code);
    EXPECT_TRUE(peer.wait_closed(2, 30s));
    EXPECT_LT(peer.body_bytes(), 2 * (static_cast<long long>(sl::tunables().json_reply_limit) + kSlack));
    // Two requests, two replies: a bounded prefix each, with the length.
    EXPECT_LT(logged.size(), 32u << 10);
    EXPECT_NE(std::string::npos, logged.find(" bytes)"));
    EXPECT_EQ(std::string::npos, logged.find("s3cret"));
}

TEST(HostileReplies, EveryKeptReplyHoldsItsLimitAndNotAByteMore) {
    const sl::Tunables saved = sl::tunables();
    const std::size_t limit = 256 << 10;
    sl::tunables().json_reply_limit = limit;
    // The three carriers of replies kept in memory: JSON posts on the kept
    // handle, multipart posts, and self-contained requests.
    using Carrier = std::function<int(CHttpClient&, const std::string&, std::string&)>;
    const std::vector<std::pair<const char*, Carrier>> carriers = {
        {"PostJson", [](CHttpClient& h, const std::string& url, std::string& reply) {
             h.InitJson(url);
             return h.PostJson(url, "{}", reply);
         }},
        {"PostMultiFiles", [](CHttpClient& h, const std::string& url, std::string& reply) {
             h.InitJson(url);
             std::vector<std::string> files, names;
             return h.PostMultiFiles(url, files, names, "{}", &reply);
         }},
        {"Post", [](CHttpClient& h, const std::string& url, std::string& reply) {
             return h.Post(url, "{}", reply);
         }},
    };
    for (const auto& carrier : carriers) {
        for (std::size_t size : {limit, limit + 1}) {
            SCOPED_TRACE(std::string(carrier.first) + " of " + std::to_string(size));
            HostilePeer peer(HostilePeer::sized(static_cast<long long>(size)));
            std::string reply;
            sltest::capture_log();
            const int r = ends(peer, [&] {
                CHttpClient http;
                return carrier.second(http, peer.url(), reply);
            });
            sltest::captured_log();
            if (size <= limit) {
                EXPECT_EQ(0, r);
                EXPECT_EQ(size, reply.size());
            } else {
                EXPECT_EQ(CURLE_WRITE_ERROR, r);
                EXPECT_LE(reply.size(), limit);
            }
        }
    }
    sl::tunables() = saved;
}

TEST(HostileReplies, MaskingIsOnePassAndLoggedBodiesAreBounded) {
    // Many tokens in one text: every one masked, nothing else changed.
    std::string text, expected;
    for (int i = 0; i < 200000; ++i) {
        text += ";stok=t" + std::to_string(i) + "/";
        expected += ";stok=***/";
    }
    EXPECT_EQ(expected, sl::mask_secrets(text));
    const std::vector<std::pair<std::string, std::string>> rows = {
        {";stok=;stok=abc", ";stok=***"},
        {"x;stok=abc", "x;stok=***"},
        {";stok=a b;stok=c\"", ";stok=*** b;stok=***\""},
    };
    for (const auto& row : rows) EXPECT_EQ(row.second, sl::mask_secrets(row.first)) << row.first;

    // A long body goes to the log as its masked prefix and its length; a
    // secret cut by the prefix is masked all the same.
    const std::size_t prefix = sl::tunables().log_body_prefix;
    std::string body(prefix - 14, 'a');
    body += "\"password\":\"s3cret-and-more\"";
    body += std::string(1 << 20, 'b');
    const std::string line = sl::log_body(body);
    EXPECT_LT(line.size(), prefix + 64);
    EXPECT_EQ(std::string::npos, line.find("s3cret"));
    EXPECT_NE(std::string::npos, line.find("(" + std::to_string(body.size()) + " bytes)"));
    EXPECT_EQ("short", sl::log_body("short"));
}

// ---------------------------------------------------------------------------
// The kept handle's limits
// ---------------------------------------------------------------------------

class KeptLimits : public UploadTest {};

TEST_F(KeptLimits, AJsonPostAfterADownloadHasItsOwnLimitsAgain) {
    sl::tunables().json_timeout_ms = 1000;
    ASSERT_TRUE(controller->put_file("share/a.bin", "content"));
    HostilePeer peer(silent());
    sltest::capture_log();
    const int r = ends(peer, [&] {
        CHttpClient http;
        http.InitJson(base());
        // A download sets no whole limit of its own; the next JSON post
        // must not inherit that.
        if (http.GetFile(base() + "download/share/a.bin", path("a.bin")) != 0) return -100;
        http.ResetUrl(peer.url());
        std::string reply;
        return http.PostJson(peer.url(), "{}", reply);
    });
    sltest::captured_log();
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, r);
    EXPECT_EQ("content", read_file(path("a.bin")));
}

// ---------------------------------------------------------------------------
// Uploads and downloads
// ---------------------------------------------------------------------------

class HostileTransfers : public UploadTest {
protected:
    void SetUp() override {
        UploadTest::SetUp();
        login(session);
        controller->clear_log();
    }
    void TearDown() override {
        session.CleanHttp();
        UploadTest::TearDown();
    }
    QZPostFunc session;
    CHttpClient progress;
};

TEST_F(HostileTransfers, ATrickledChunkReplyEndsTheUploadAndNothingIsPlaced) {
    // Half a minute below 1 KiB/s ends a chunk; the test shortens the half
    // minute, not the speed.
    sl::tunables().low_speed_seconds = 1;
    const std::string local = make_file("trickle.bin", 5000);
    const std::string md5 = FileGenerateMD5(local);
    HostilePeer peer(HostilePeer::trickle(100ms));
    session.uploadUrl = peer.url() + "upload";
    ControllerWatch watch(*controller);
    sltest::capture_log();
    const int r = ends(peer, [&] {
        return session.UploadFile(local, "share/" + md5 + ".bin", md5, nullptr, &progress);
    });
    sltest::captured_log();
    EXPECT_EQ(1000 + CURLE_OPERATION_TIMEDOUT, r);
    EXPECT_TRUE(peer.wait_closed(1, 30s));
    EXPECT_TRUE(watch.clean(Form::Handle));
    EXPECT_EQ(0u, controller->count("MoveFile"));
    EXPECT_FALSE(controller->has_file("share/" + md5 + ".bin"));
}

TEST_F(HostileTransfers, EndlessChunkRepliesFailEveryRangeAndNothingIsPlaced) {
    // One stream, and four ranges, whose first chunk goes alone (its reply
    // tells what the controller holds) and whose failure ends the upload.
    for (int64_t size : {int64_t{5000}, int64_t{16777216}}) {
        SCOPED_TRACE(size);
        const std::string local = make_file("endless" + std::to_string(size) + ".bin", size);
        const std::string md5 = FileGenerateMD5(local);
        HostilePeer peer(HostilePeer::endless());
        session.uploadUrl = peer.url() + "upload";
        ControllerWatch watch(*controller);
        sltest::capture_log();
        const int r = ends(peer, [&] {
            return session.UploadFile(local, "share/" + md5 + ".bin", md5, nullptr, &progress);
        });
        const std::string logged = sltest::captured_log();
        EXPECT_EQ(1000 + CURLE_WRITE_ERROR, r);
        EXPECT_TRUE(peer.wait_closed(1, 30s));
        EXPECT_LT(peer.body_bytes(), static_cast<long long>(sl::tunables().chunk_reply_limit) + kSlack);
        EXPECT_LT(logged.size(), 64u << 10);
        EXPECT_TRUE(watch.clean(Form::Handle));
        EXPECT_EQ(0u, controller->count("MoveFile"));
    }
}

TEST_F(HostileTransfers, ARangeWorkerThatThrowsFailsItsRangeNotTheHost) {
    const std::string local = make_file("ranges.bin", 16777216);
    const std::string md5 = FileGenerateMD5(local);
    const std::string remote = "share/" + md5 + ".bin";
    // The first chunk goes alone on the calling thread; the fault meets the
    // first range worker after it.
    sl::tunables().upload_buffer_fault_skip = 1;
    sl::tunables().upload_buffer_faults = 1;
    ControllerWatch watch(*controller);
    sltest::capture_log();
    EXPECT_EQ(999, session.UploadFile(local, remote, md5, nullptr, &progress));
    sltest::captured_log();
    EXPECT_TRUE(watch.clean(Form::Handle));
    EXPECT_EQ(0, sl::tunables().upload_buffer_fault_skip);
    EXPECT_EQ(0, sl::tunables().upload_buffer_faults);
    EXPECT_EQ(0u, controller->count("MoveFile"));
    EXPECT_FALSE(controller->has_file(remote));
    // The next attempt resumes and places the file.
    sltest::capture_log();
    EXPECT_EQ(0, session.UploadFile(local, remote, md5, nullptr, &progress));
    sltest::captured_log();
    EXPECT_EQ(md5, controller->file_md5(remote));
}

TEST_F(HostileTransfers, DownloadsEndPastTheirSizeOrBelowAWorkingSpeed) {
    sl::tunables().download_limit = 1 << 20;
    sl::tunables().low_speed_seconds = 1;
    struct Row {
        const char* what;
        HostilePeer::Behaviour behaviour;
        int code;
    };
    const std::vector<Row> rows = {
        {"endless", HostilePeer::endless(), CURLE_WRITE_ERROR},
        {"past the limit", HostilePeer::sized((1 << 20) + 1), CURLE_WRITE_ERROR},
        {"trickled", HostilePeer::trickle(100ms), CURLE_OPERATION_TIMEDOUT},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string kept = "kept as it was";
        const std::string target = write_file("target.bin", kept);
        HostilePeer peer(row.behaviour);
        // Were the download's bound gone, the peer stops past it rather
        // than fill the disk for a minute.
        peer.limit_body((1LL << 20) + kSlack);
        const int r = ends(peer, [&] {
            CHttpClient http;
            http.InitJson(peer.url());
            return http.GetFile(peer.url() + "download/x", target);
        });
        EXPECT_EQ(row.code, r);
        EXPECT_TRUE(peer.wait_closed(1, 30s));
        EXPECT_LT(peer.body_bytes(), (1LL << 20) + kSlack);
        // The size first: a file of many megabytes is not read to be compared.
        const auto size = boost::filesystem::file_size(target);
        EXPECT_EQ(kept.size(), size);
        if (size == kept.size()) {
            EXPECT_EQ(kept, read_file(target));
        }
        EXPECT_EQ(std::vector<std::string>{"target.bin"}, folder_files());
    }
    // Exactly the limit is a whole download.
    const std::string target = path("whole.bin");
    HostilePeer peer(HostilePeer::sized(1 << 20));
    CHttpClient http;
    http.InitJson(peer.url());
    EXPECT_EQ(0, http.GetFile(peer.url() + "download/x", target));
    EXPECT_EQ(static_cast<std::size_t>(1 << 20), read_file(target).size());
}

// ---------------------------------------------------------------------------
// Records that say nothing readable
// ---------------------------------------------------------------------------

TEST_F(HostileTransfers, AnUnreadableOrNegativeSizeMeansNotHeld) {
    const std::string local = make_file("sizes.bin", 3000);
    const std::string md5 = FileGenerateMD5(local);
    const std::string remote = "share/" + md5 + ".bin";
    const std::string record = R"({"remotefunction":{"name":"FindFile","output":{"items":[{"filename":")" +
                               remote + "\"";
    for (const char* size : {R"(,"size":"-1")", R"(,"size":"")", R"(,"size":"abc")", "",
                             R"(,"size":"12x")", R"(,"size":"99999999999999999999")"}) {
        SCOPED_TRACE(size);
        controller->clear_log();
        controller->script("FindFile", emu::Script::raw(record + size + "}]}}}").limit(1));
        // The temporary size says nothing readable either: start from 0.
        controller->script("FindTempFile",
                           emu::Script::raw(R"({"remotefunction":{"name":"FindTempFile","output":{"size":"-5"}}})")
                               .limit(1));
        EXPECT_EQ(0, session.UploadFile(local, remote, md5, nullptr, &progress));
        EXPECT_EQ(0u, controller->count("deleteFile"));
        EXPECT_EQ(1u, controller->count("MoveFile"));
        EXPECT_EQ(md5, controller->file_md5(remote));
        EXPECT_EQ("0-2999/3000", chunk_ranges(controller->requests()).at(0));
        controller->delete_file(remote);
    }
}

// ---------------------------------------------------------------------------
// Refusals without end
// ---------------------------------------------------------------------------

class Refusals : public EmulatorTest {};

TEST_F(Refusals, ASessionKeepsOnlyTheLastErrorMessages) {
    QZPostFunc s;
    login(s);
    const std::size_t kept = sl::tunables().error_messages_kept;
    sltest::capture_log();
    for (std::size_t i = 0; i < kept + 36; ++i) {
        controller->script("StopBulletin", emu::Script::error(7, "refusal " + std::to_string(i)).limit(1));
        ASSERT_EQ(7, s.StopBulletin());
    }
    sltest::captured_log();
    ASSERT_EQ(kept, s.errors.size());
    EXPECT_EQ("refusal 36", s.errors.front());
    EXPECT_EQ("refusal " + std::to_string(kept + 35), s.errors.back());
    s.CleanHttp();
}

}  // namespace
}  // namespace sltest
