// File transfer within a session, against the emulated controller: files
// already there, replaced, resumed, sent as four ranges, cancelled, placed
// with or without a signing record, the re-login paths, the check of the
// bytes that went out against their name, the relay path, downloads and
// multipart posts.
#include "protocol/upload_fixture.h"
#include "support/controller_watch.h"
#include "support/in_child.h"
#include "support/log_capture.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "screenlink.h"

// Runs once, before the next positioned read of the file at g_readOf: what
// a host may do at the moment the check of an upload's bytes begins to read
// its file (the senders read theirs with stdio, never so). Every positioned
// read of the program passes here; the library's are the 64-bit form, also
// on 32-bit ARM.
std::mutex g_readHookLock;
std::string g_readOf;
std::function<void()> g_beforeRead;
std::atomic<bool> g_readHooked{false};

extern "C" ssize_t pread64(int fd, void* buffer, size_t n, off64_t offset) {
    if (g_readHooked.load()) {
        std::function<void()> before;
        {
            std::lock_guard<std::mutex> lock(g_readHookLock);
            char target[4096];
            const ssize_t got =
                ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
            if (g_beforeRead && got > 0 && std::string(target, static_cast<std::size_t>(got)) == g_readOf) {
                before = std::move(g_beforeRead);
                g_beforeRead = nullptr;
                g_readHooked = false;
            }
        }
        if (before) before();
    }
    using Read = ssize_t (*)(int, void*, size_t, off64_t);
    static const Read next = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "pread64"));
    return next(fd, buffer, n, offset);
}

namespace sltest {
namespace {

using Kind = emu::UploadFault::Kind;

// The ways a file goes up: one stream, four ranges on four threads, or one
// stream on the session's own connection to the relay address.
enum class Route { OneStream, FourRanges, Relay };

class FileTransfer : public UploadTest {
protected:
    void SetUp() override {
        UploadTest::SetUp();
        login(session);
        controller->clear_log();
        watch = std::make_unique<ControllerWatch>(*controller);
    }
    void TearDown() override {
        session.CleanHttp();
        UploadTest::TearDown();
    }

    // A local file with its content-named destination, as the program
    // transfer names them: "share/<md5>.bin" and the temporary name <md5>.
    struct Media {
        std::string local, remote, temp;
    };
    Media media(const std::string& name, int64_t size) {
        Media m;
        m.local = make_file(name, size);
        m.temp = FileGenerateMD5(m.local);
        m.remote = "share/" + m.temp + ".bin";
        return m;
    }
    // The same with content of its own.
    Media media_of(const std::string& name, const std::string& content) {
        Media m;
        m.local = write_file(name, content);
        m.temp = FileGenerateMD5(m.local);
        m.remote = "share/" + m.temp + ".bin";
        return m;
    }

    std::size_t count(const std::string& function) const { return controller->count(function); }

    // Uploads m on the route (four ranges above 16 KiB, else one stream).
    int upload_on(Route route, const Media& m) {
        sl::tunables().upload_range_threshold = route == Route::FourRanges ? 16383 : 1LL << 30;
        if (route != Route::Relay) return session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress);
        g_sServiceIp = "127.0.0.2";
        session.http.SetPostHead(session.url);
        const int r = session.UploadFileService(m.local, m.remote, m.temp, nullptr, &progress);
        g_sServiceIp = savedRelay_;
        return r;
    }

    // What the calls since SetUp (or watch->reset()) left on the controller:
    // no session but the test's own, no switch on, nothing placed that was
    // not whole.
    ::testing::AssertionResult left_clean() const { return watch->clean(Form::Handle); }

    // The large-file paths with small files: four ranges above 16 KiB, in
    // chunks of 4 KiB.
    static void small_ranges() {
        sl::tunables().upload_chunk_bytes = 4096;
        sl::tunables().upload_range_threshold = 16383;
    }

    QZPostFunc session;
    CHttpClient progress;
    std::unique_ptr<ControllerWatch> watch;
};

// Also from a controller that puts a leading "/" before the names it
// answers ("/share/<md5>.bin" for "share/<md5>.bin").
TEST_F(FileTransfer, AFileAlreadyThereIsNotSentAgain) {
    Media m = media("there.bin", 1000);
    ASSERT_TRUE(controller->put_file(m.remote, pattern(0, 1000)));
    for (const char* form : {"", "leading-slash"}) {
        SCOPED_TRACE(form);
        controller->clear_log();
        if (*form != '\0') controller->script("FindFile", emu::Script::form(form));
        EXPECT_EQ(9999, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
        bool held = false;
        EXPECT_EQ(0, session.UploadFileService(m.local, m.remote, m.temp, nullptr, &progress, &held));
        EXPECT_TRUE(held);
        auto log = controller->requests();
        ASSERT_EQ(2u, log.size());
        EXPECT_EQ("FindFile", log[0].function);
        EXPECT_EQ("{\"items\":[{\"filename\":\"" + m.remote + "\"}]}", input_of(log[0]));
        EXPECT_EQ("FindFile", log[1].function);
        const std::string named = (*form != '\0' ? "\"/" : "\"") + m.remote + "\"";
        EXPECT_NE(std::string::npos, log[0].reply.find(named)) << log[0].reply;
        controller->clear_scripts();
    }
}

TEST_F(FileTransfer, AFileOfAnotherSizeIsReplaced) {
    Media m = media("replace.bin", 5000);
    ASSERT_TRUE(controller->put_file(m.remote, "stale"));
    ASSERT_EQ(0, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
    std::vector<std::string> functions;
    for (const auto& r : controller->requests()) functions.push_back(r.function.empty() ? r.path : r.function);
    // The old copy is set aside once the new file is whole, and deleted
    // once the new one is in place.
    EXPECT_EQ((std::vector<std::string>{"FindFile", "FindTempFile", "/upload", "MoveFile", "MoveFile", "deleteFile"}),
              functions);
    const std::string aside = controller->requests_for("MoveFile")[0].input.value("dst", "");
    EXPECT_EQ("{\"dst\":\"" + aside + "\",\"src\":\"" + m.remote + "\"}",
              input_of(controller->requests_for("MoveFile")[0]));
    EXPECT_EQ("{\"items\":[\"" + aside + "\"]}", input_of(controller->last("deleteFile")));
    EXPECT_FALSE(controller->has_file(aside));
    EXPECT_EQ(m.temp, controller->file_md5(m.remote));
    EXPECT_EQ(5000, progress.GetUploadBytes());
    EXPECT_EQ(0, session.http.GetUploadBytes());
}

TEST_F(FileTransfer, FindFileRepliesAreMatchedByName) {
    Media m = media("match.bin", 300);
    // Replies without a record of this name: the file is not there, and
    // nothing is deleted.
    const char* replies[] = {
        R"({"remotefunction":{"name":"FindFile","output":{"items":""}}})",
        R"({"remotefunction":{"name":"FindFile","output":{"items":[{"filename":"share/other.bin","size":"7"}]}}})",
    };
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        controller->clear_log();
        controller->script("FindFile", emu::Script::raw(reply).limit(1));
        ASSERT_EQ(0, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
        EXPECT_EQ(0u, count("deleteFile"));
        EXPECT_EQ(1u, count("MoveFile"));
        controller->delete_file(m.remote);
    }
    // A record of this name among others is the one read.
    controller->clear_log();
    controller->script("FindFile",
                       emu::Script::raw(R"({"remotefunction":{"name":"FindFile","output":{"items":[)"
                                        R"({"filename":"share/other.bin","size":"7"},)"
                                        R"({"filename":")" + m.remote + R"(","size":"300"}]}}})")
                           .limit(1));
    EXPECT_EQ(9999, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
}

TEST_F(FileTransfer, AnUnreadableLocalFileCostsTheControllerNothing) {
    ASSERT_TRUE(controller->put_file("share/keep.bin", "remote copy"));
    watch->reset();
    for (const std::string& local : {path("missing.bin"), dir_.string()}) {
        EXPECT_EQ(999, session.UploadFile(local, "share/keep.bin", "keep", nullptr, &progress));
        EXPECT_EQ(999, session.UploadFileService(local, "share/keep.bin", "keep", nullptr, &progress));
    }
    EXPECT_EQ(0u, controller->request_count());
    EXPECT_TRUE(controller->has_file("share/keep.bin"));
    EXPECT_TRUE(left_clean());

    // A file that goes after its size was read, as the controller is asked
    // for its temporary file: refused the same, before any byte goes, on
    // either route.
    for (Route route : {Route::OneStream, Route::Relay}) {
        SCOPED_TRACE(route == Route::Relay ? "relay" : "direct");
        const Media m = media(route == Route::Relay ? "goes-relay.bin" : "goes.bin", 3000);
        controller->clear_log();
        controller->script("FindTempFile",
                           emu::Script::rewritten([&](const emu::LoggedRequest&, const std::string& body) {
                               boost::filesystem::remove(m.local);
                               return body;
                           }).limit(1));
        EXPECT_EQ(999, upload_on(route, m));
        EXPECT_EQ(1u, count("FindTempFile"));
        EXPECT_TRUE(chunk_ranges(controller->requests()).empty());
        EXPECT_EQ(0u, count("deleteFile"));
        EXPECT_TRUE(left_clean());
    }
}

TEST_F(FileTransfer, AnUploadResumesFromTheTemporarySize) {
    Media m = media("resume.bin", 3000);
    ASSERT_TRUE(controller->put_temp_file(m.temp, pattern(0, 1000), 3000));
    ASSERT_EQ(0, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
    EXPECT_EQ((std::vector<std::string>{"1000-2999/3000"}), chunk_ranges(controller->requests()));
    EXPECT_EQ(m.temp, controller->file_md5(m.remote));

    // A temporary file that already holds everything, never placed: no one
    // can say why it was not (a refusal, in another process too), so it is
    // sent again whole.
    Media whole = media("whole.bin", 500);
    ASSERT_TRUE(controller->put_temp_file(whole.temp, pattern(0, 500), 500));
    controller->clear_log();
    ASSERT_EQ(0, session.UploadFile(whole.local, whole.remote, whole.temp, nullptr, &progress));
    EXPECT_EQ((std::vector<std::string>{"0-499/500"}), chunk_ranges(controller->requests()));
    EXPECT_EQ(whole.temp, controller->file_md5(whole.remote));

    // A temporary size larger than the file: sent again from 0.
    Media small = media("small.bin", 200);
    controller->set_temp_file(small.temp, 999999);
    controller->clear_log();
    ASSERT_EQ(0, session.UploadFile(small.local, small.remote, small.temp, nullptr, &progress));
    EXPECT_EQ((std::vector<std::string>{"0-199/200"}), chunk_ranges(controller->requests()));
    EXPECT_EQ(small.temp, controller->file_md5(small.remote));
}

TEST_F(FileTransfer, FourRangesFromSixteenMiB) {
    struct Case {
        int64_t size;
        std::vector<std::string> firstChunks;  // the chunks, in any order
    } cases[] = {
        {16777215, {"0-8388607/16777215", "8388608-16777214/16777215"}},
        {16777216,
         {"0-4194303/16777216", "4194304-8388607/16777216", "8388608-12582911/16777216",
          "12582912-16777215/16777216"}},
        {16777219,
         {"0-4194303/16777219", "4194304-8388607/16777219", "8388608-12582911/16777219",
          "12582912-16777218/16777219"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        controller->clear_log();
        progress.ResetUploadBytes();
        Media m = media("big" + std::to_string(c.size) + ".bin", c.size);
        ASSERT_EQ(0, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
        auto ranges = chunk_ranges(controller->requests());
        std::sort(ranges.begin(), ranges.end());
        std::vector<std::string> expected = c.firstChunks;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, ranges);
        EXPECT_EQ(c.size, progress.GetUploadBytes());
        // Byte-exact: the controller checked the MD5 that names the file.
        EXPECT_EQ(m.temp, controller->file_md5(m.remote));
        EXPECT_EQ(c.size, controller->file_size(m.remote));
        ::unlink(m.local.c_str());
    }
}

TEST_F(FileTransfer, FourRangesArePlacedOnlyWhenAllArrived) {
    small_ranges();
    Media m = media("ranges.bin", 65536);  // four ranges of four chunks
    // The last range's reply matches nothing: the controller did not
    // confirm its chunk, so that range failed and the file is not whole.
    emu::UploadFault fault;
    fault.kind = Kind::Mismatch;
    fault.from_offset = 49152;
    controller->set_upload_fault(fault);
    EXPECT_EQ(-1, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
    EXPECT_EQ(0u, count("MoveFile"));
    EXPECT_FALSE(controller->has_file(m.remote));
    EXPECT_TRUE(left_clean());

    // Ranges that fail: their code + 1000, nothing placed.
    controller->clear_upload_fault();
    fault.kind = Kind::Cut;
    fault.after_bytes = 1000;
    fault.from_offset = 32768;
    fault.times = 4;  // the first chunks of two ranges and libcurl's one retry of each
    controller->set_upload_fault(fault);
    int r = session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress);
    EXPECT_EQ(1000 + CURLE_GOT_NOTHING, r);
    EXPECT_EQ(0u, count("MoveFile"));
    EXPECT_TRUE(left_clean());

    // Resumed: each range skips what the controller holds.
    controller->clear_upload_fault();
    controller->clear_log();
    ASSERT_EQ(0, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
    EXPECT_EQ(m.temp, controller->file_md5(m.remote));
}

TEST_F(FileTransfer, ACutFourRangeUploadIsResumedByteExact) {
    small_ranges();
    const int64_t size = 65536;
    Media m = media("large.bin", size);
    emu::UploadFault fault;
    fault.kind = Kind::Cut;
    fault.after_bytes = 1024;
    fault.from_offset = 40960;  // the middle of the third range
    controller->set_upload_fault(fault);
    EXPECT_EQ(1000 + CURLE_GOT_NOTHING, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
    EXPECT_EQ(0u, count("MoveFile"));
    EXPECT_GT(controller->temp_file_size(m.temp), 0);
    EXPECT_TRUE(left_clean());

    controller->clear_upload_fault();
    controller->clear_log();
    ASSERT_EQ(0, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
    EXPECT_LT(chunk_bytes(controller->requests()), size);  // what had arrived was not sent again
    EXPECT_EQ(m.temp, controller->file_md5(m.remote));
    EXPECT_EQ(size, controller->file_size(m.remote));
}

TEST_F(FileTransfer, ACancelStopsTheUploadAndLeavesTheTemporaryFile) {
    Media m = media("cancel.bin", 8388608 + 100);
    auto gate = std::make_shared<emu::Gate>();
    controller->script_path("/upload", emu::Script::held(gate).limit(1));
    std::atomic<int> result{12345};
    std::thread upload([&] { result = session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress); });
    ASSERT_TRUE(gate->wait_arrived(1, 20s));
    progress.SetUpload(false);
    gate->open();
    upload.join();
    EXPECT_EQ(-10, result.load());
    EXPECT_EQ(1u, chunk_ranges(controller->requests()).size());
    EXPECT_EQ(0u, count("MoveFile"));
    EXPECT_EQ(8388608, controller->temp_file_size(m.temp));
    // A cancelled client stays cancelled.
    EXPECT_EQ(-10, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
    EXPECT_TRUE(left_clean());
}

// A cancel that comes while the controller is asked, after the upload,
// how much of the file it holds ("FindTempFile") places nothing, even when
// the answer says the file is whole: on the four-range route and on the
// relay route (which always asks). The file stays the temporary one.
TEST_F(FileTransfer, ACancelSeenBeforeThePlacementPlacesNothing) {
    small_ranges();
    const struct {
        const char* what;
        bool relay;
        int64_t size;
    } cases[] = {{"four ranges", false, 40960}, {"relay", true, 3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Media m = media(std::string("placed-") + (c.relay ? "relay" : "ranges") + ".bin", c.size);
        if (c.relay) {
            g_sServiceIp = "127.0.0.2";
            session.http.SetPostHead(session.url);
        }
        // The first "FindTempFile" is the one before the upload.
        auto gate = std::make_shared<emu::Gate>();
        controller->script("FindTempFile", emu::Script::held(gate).skip_first(1).limit(1));
        CHttpClient own;
        std::atomic<int> result{12345};
        std::thread upload([&] {
            result = c.relay ? session.UploadFileService(m.local, m.remote, m.temp, nullptr, &own)
                             : session.UploadFile(m.local, m.remote, m.temp, nullptr, &own);
        });
        const bool held = sltest::arrivals(*gate, 1, *controller).reached;
        own.SetUpload(false);
        gate->open();
        upload.join();
        controller->clear_scripts();
        g_sServiceIp = savedRelay_;
        ASSERT_TRUE(held);
        EXPECT_EQ(-10, result.load());
        EXPECT_EQ(c.size, controller->temp_file_size(m.temp)) << "the whole file arrived";
        EXPECT_EQ(0u, count("MoveFile"));
        EXPECT_FALSE(controller->has_file(m.remote));
        EXPECT_TRUE(left_clean());
    }
}

// The first chunk goes alone, then the first chunk of every range arrives
// and is held; the upload is then cut (a cancel). Sent again, the four
// ranges resume where the controller's copy of each ends: no chunk the
// controller holds goes again.
TEST_F(FileTransfer, FourRangesResumeWithoutSendingAHeldChunkAgain) {
    small_ranges();
    sl::tunables().upload_chunk_bytes = 8192;
    Media m = media("ranges-resume.bin", 40960);  // four ranges of 10240
    auto gate = std::make_shared<emu::Gate>();
    controller->script_path("/upload", emu::Script::http_status(200).limit(1));
    controller->script_path("/upload", emu::Script::held(gate).limit(4));
    CHttpClient first;
    auto cut = std::async(std::launch::async,
                          [&] { return session.UploadFile(m.local, m.remote, m.temp, nullptr, &first); });
    const bool arrived = sltest::arrivals(*gate, 4, *controller).reached;
    first.SetUpload(false);
    gate->open();
    EXPECT_EQ(-10, cut.get());
    ASSERT_TRUE(arrived);
    EXPECT_EQ((std::vector<std::string>{"0-8191/40960", "10240-18431/40960", "20480-28671/40960",
                                        "30720-38911/40960", "8192-10239/40960"}),
              [&] {
                  auto ranges = chunk_ranges(controller->requests());
                  std::sort(ranges.begin(), ranges.end());
                  return ranges;
              }());
    EXPECT_EQ(0u, count("MoveFile"));
    EXPECT_EQ(18432, controller->temp_file_size(m.temp));
    EXPECT_TRUE(left_clean());

    controller->clear_log();
    ASSERT_EQ(0, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
    auto again = chunk_ranges(controller->requests());
    std::sort(again.begin(), again.end());
    EXPECT_EQ((std::vector<std::string>{"18432-20479/40960", "28672-30719/40960",
                                        "38912-40959/40960"}),
              again);
    EXPECT_EQ(3 * 2048, progress.GetUploadBytes());
    EXPECT_EQ(m.temp, controller->file_md5(m.remote));
}

// A cut upload that left the controller holding later ranges but nothing
// at byte 0 (its temporary size is 0): sent again, each range starts past
// what the controller holds of it, whole ranges or parts. Not one byte the
// controller holds goes again, and the file is placed byte-exact.
TEST_F(FileTransfer, FourRangesResumeWhatIsHeldWithNothingAtByteZero) {
    small_ranges();
    sl::tunables().upload_chunk_bytes = 8192;
    const int64_t size = 40960;  // four ranges of 10240
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, int64_t>> held;  // [first, end) the controller holds
    };
    const Case cases[] = {
        {"the last three ranges whole", {{10240, 40960}}},
        {"the first chunk of the last three ranges", {{10240, 18432}, {20480, 28672}, {30720, 38912}}},
        {"bytes inside the first range, past its first chunk", {{8192, 10240}, {20480, 30720}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Media m = media("hole-at-zero" + std::to_string(n++) + ".bin", size);
        // The held parts arrive as chunks of an earlier upload would.
        CHttpClient earlier;
        for (const auto& part : c.held)
            ASSERT_EQ(0, earlier.Upload(upload_url(), m.local, m.temp, part.first, part.second));
        ASSERT_EQ(0, controller->temp_file_size(m.temp));
        controller->clear_log();
        progress.ResetUploadBytes();

        ASSERT_EQ(0, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
        int64_t sentAgain = 0, sent = 0;
        for (const auto& r : controller->requests()) {
            if (r.path != "/upload") continue;
            const std::string range = r.header("X-Content-Range").substr(6);  // "bytes "
            const int64_t first = std::stoll(range.substr(0, range.find('-')));
            const int64_t last = std::stoll(range.substr(range.find('-') + 1));
            sent += last - first + 1;
            for (const auto& part : c.held)
                sentAgain += std::max<int64_t>(0, std::min(last + 1, part.second) - std::max(first, part.first));
        }
        int64_t held = 0;
        for (const auto& part : c.held) held += part.second - part.first;
        EXPECT_EQ(0, sentAgain);
        EXPECT_EQ(size - held, sent);
        EXPECT_EQ(size - held, progress.GetUploadBytes());
        EXPECT_EQ(m.temp, controller->file_md5(m.remote));
        EXPECT_TRUE(left_clean());
        controller->delete_file(m.remote);  // the next case's file has the same content
    }
}

// What the controller holds of a four-range upload before it is sent again:
// a prefix that ends inside a range or on a boundary between two ranges,
// with or without parts of the ranges above. Every byte reaches the
// controller exactly once, counting what it held.
TEST_F(FileTransfer, FourRangesResumeSendingEachMissingByteOnce) {
    small_ranges();
    const int64_t size = 65536;  // ranges of 16384, chunks of 4096
    using Span = std::pair<int64_t, int64_t>;
    const struct Case {
        const char* name;
        std::vector<Span> held;
    } cases[] = {
        {"to the end of the first range, the upper ranges begun", {{0, 16384}, {32768, 36864}, {49152, 53248}}},
        {"to the end of the second range, the last begun", {{0, 32768}, {49152, 53248}}},
        {"to the start of the last range", {{0, 49152}}},
        {"into the second range, the third begun", {{0, 20480}, {32768, 40960}}},
        {"all but the last chunk", {{0, size - 4096}}},
    };
    int seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++seed;
        const std::string local = write_file("held" + std::to_string(seed) + ".bin", pattern(seed * 7919, size));
        const std::string temp = FileGenerateMD5(local);
        const std::string remote = "share/" + temp + ".bin";
        std::vector<int> times(static_cast<std::size_t>(size), 0);  // per byte: held or sent
        int64_t missing = size;
        CHttpClient before;
        for (const Span& span : c.held) {
            ASSERT_EQ(0, before.Upload(upload_url(), local, temp, span.first, span.second));
            for (int64_t at = span.first; at < span.second; ++at) ++times[static_cast<std::size_t>(at)];
            missing -= span.second - span.first;
        }
        controller->clear_log();
        progress.ResetUploadBytes();
        ASSERT_EQ(0, session.UploadFile(local, remote, temp, nullptr, &progress));
        for (const std::string& range : chunk_ranges(controller->requests())) {
            long long first = -1, last = -1;
            ASSERT_EQ(2, std::sscanf(range.c_str(), "%lld-%lld/", &first, &last)) << range;
            for (long long at = first; at <= last; ++at) ++times[static_cast<std::size_t>(at)];
        }
        const auto wrong = std::find_if(times.begin(), times.end(), [](int n) { return n != 1; });
        EXPECT_EQ(times.end(), wrong) << "byte " << (wrong - times.begin()) << " reached the controller "
                                      << (wrong == times.end() ? 1 : *wrong) << " times; chunks sent: "
                                      << show(chunk_ranges(controller->requests()));
        EXPECT_EQ(missing, progress.GetUploadBytes());
        EXPECT_EQ(1u, count("MoveFile"));
        EXPECT_EQ(temp, controller->file_md5(remote));
    }
    EXPECT_TRUE(left_clean());
}

// A resumed four-range upload sends the first missing chunk alone (its reply
// tells what the controller holds above it), then runs the four ranges at
// once: with each range's next chunk held by the controller, all four are
// in flight together.
TEST_F(FileTransfer, AResumedUploadRunsItsFourRangesAtOnce) {
    small_ranges();
    const int64_t size = 65536;
    Media m = media("together.bin", size);
    ASSERT_TRUE(controller->put_temp_file(m.temp, pattern(0, 4096), size));
    controller->clear_log();
    auto gate = std::make_shared<emu::Gate>();
    controller->script_path("/upload", emu::Script::http_status(200).limit(1));
    controller->script_path("/upload", emu::Script::held(gate).limit(4));
    auto sent = std::async(std::launch::async,
                           [&] { return session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress); });
    const bool together = sltest::arrivals(*gate, 4, *controller).reached;
    const std::size_t inFlight = gate->arrived();
    gate->open();
    EXPECT_EQ(0, sent.get());
    EXPECT_TRUE(together) << "chunks in flight at once: " << inFlight;
    const auto ranges = chunk_ranges(controller->requests());
    ASSERT_GE(ranges.size(), 5u);
    EXPECT_EQ("4096-8191/65536", ranges[0]);
    std::set<long long> quarters;
    for (std::size_t i = 1; i < 5; ++i) quarters.insert(std::atoll(ranges[i].c_str()) / (size / 4));
    EXPECT_EQ((std::set<long long>{0, 1, 2, 3}), quarters) << show(ranges);
    EXPECT_EQ(m.temp, controller->file_md5(m.remote));
}

// A refusal at the HTTP level (a proxy's 413 or 502 page) on any request
// of a placement: its own code, nothing counted for the refused request,
// nothing placed, and the status in the log.
TEST_F(FileTransfer, RefusalsPlaceNothing) {
    struct Route {
        const char* what;
        bool relay;
        const char* function;  // "" : the upload path
    };
    const Route routes[] = {{"direct chunk", false, ""},
                            {"relay chunk", true, ""},
                            {"temporary size", false, "FindTempFile"},
                            {"placement", false, "MoveFile"},
                            {"relay placement", true, "MoveFile"}};
    int64_t size = 3000;
    for (const Route& route : routes) {
        for (int status : {413, 502}) {
            SCOPED_TRACE(std::string(route.what) + " " + std::to_string(status));
            g_sServiceIp = route.relay ? "127.0.0.2" : savedRelay_;
            session.http.SetPostHead(session.url);
            Media m = media("refused" + std::to_string(size) + ".bin", size);
            ++size;
            controller->clear_log();
            watch->reset();
            if (*route.function == '\0') {
                controller->script_path("/upload", emu::Script::refusal(status));
            } else {
                controller->script(route.function, emu::Script::refusal(status));
            }
            CHttpClient counter;
            sltest::capture_log();
            const int r = route.relay
                              ? session.UploadFileService(m.local, m.remote, m.temp, nullptr, &counter)
                              : session.UploadFile(m.local, m.remote, m.temp, nullptr, &counter);
            const std::string logged = sltest::captured_log();
            controller->clear_scripts();
            EXPECT_EQ(SL_HTTP_REFUSED, r);
            EXPECT_FALSE(controller->has_file(m.remote));
            if (*route.function == '\0') {
                EXPECT_EQ(0, counter.GetUploadBytes());
            }
            EXPECT_NE(std::string::npos, logged.find("http status " + std::to_string(status)))
                << logged;
            EXPECT_TRUE(left_clean());
            EXPECT_TRUE(watch->kept());
        }
    }
}

TEST_F(FileTransfer, ASingleStreamIsPlacedOnlyWhenWhole) {
    Media m = media("partial.bin", 8388608 + 100);
    struct Case {
        const char* name;
        emu::UploadFault fault;
        int result;
    };
    emu::UploadFault mismatch;
    mismatch.kind = Kind::Mismatch;
    mismatch.times = 1;
    Case cases[] = {{"reply matches nothing", mismatch, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller->set_upload_fault(c.fault);
        EXPECT_EQ(c.result, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
        EXPECT_EQ(0u, count("MoveFile"));
    }
    // Uploads switched off on the controller: its 403 is a refusal, and
    // nothing is placed.
    controller->set_uploads_enabled(false);
    Media off = media("off.bin", 100);
    EXPECT_EQ(SL_HTTP_REFUSED, session.UploadFile(off.local, off.remote, off.temp, nullptr, &progress));
    EXPECT_EQ(403, controller->requests_for("").back().status);
    EXPECT_EQ(0u, count("MoveFile"));
    EXPECT_TRUE(left_clean());
}

TEST_F(FileTransfer, ThePlacementRecordCarriesTheSigningRecord) {
    Media m = media("signed.bin", 64);
    TLSInfo full{12, 34, "fp", "sig", "dig"};
    TLSInfo empty{0, 0, nullptr, nullptr, nullptr};
    struct Case {
        const char* name;
        TLSInfo* tls;
        std::string input;
    } cases[] = {
        {"none", nullptr, R"({"dst":")" + m.remote + R"(","src":")" + m.temp + R"("})"},
        {"full", &full,
         R"({"digest":"dig","dst":")" + m.remote +
             R"(","fingerprint":"fp","length":"34","offset":"12","signature":"sig","src":")" + m.temp + R"("})"},
        {"null texts", &empty,
         R"({"digest":"","dst":")" + m.remote +
             R"(","fingerprint":"","length":"0","offset":"0","signature":"","src":")" + m.temp + R"("})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller->delete_file(m.remote);
        ASSERT_EQ(0, session.UploadFile(m.local, m.remote, m.temp, c.tls, &progress));
        EXPECT_EQ(c.input, input_of(controller->last("MoveFile")));
    }
    static_assert(sizeof(TLSInfo) == 2 * sizeof(int) + 3 * sizeof(char*), "packed");
}

TEST_F(FileTransfer, AFailedPlacementIsLookedAtAndSentOnceMore) {
    Media m = media("retry.bin", 100);
    // The move is refused once in a sound session: a heartbeat shows the
    // session sound, a look, a second move; no new login.
    controller->script("MoveFile", emu::Script::error(4100, "busy").limit(1));
    ASSERT_EQ(0, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
    EXPECT_EQ(2u, count("MoveFile"));
    EXPECT_EQ(1u, count("Heartbeat"));
    EXPECT_EQ(0u, count("UserLogin"));
    EXPECT_EQ(2u, count("FindFile"));
    EXPECT_EQ(m.temp, controller->file_md5(m.remote));
    EXPECT_TRUE(controller->session_alive(session.sessionId));

    // The look shows the file in place with the local size: no second move.
    Media n = media("there.bin", 120);
    controller->clear_log();
    controller->script("MoveFile", emu::Script::error(4100, "busy").limit(1));
    controller->script("FindFile", emu::Script::http_status(200).limit(1));
    controller->script("FindFile",
                       emu::Script::raw(R"({"remotefunction":{"name":"FindFile","output":{"items":[{"filename":")" +
                                        n.remote + R"(","size":"120"}]}}})")
                           .limit(1));
    ASSERT_EQ(0, session.UploadFile(n.local, n.remote, n.temp, nullptr, &progress));
    EXPECT_EQ(1u, count("MoveFile"));

    // A session the controller forgot (its heartbeat refused alike) logs in
    // again; a failing re-login ends the operation with its code.
    Media o = media("nologin.bin", 130);
    controller->clear_log();
    controller->script("MoveFile", emu::Script::error(4002, "invalid session").limit(1));
    controller->script("Heartbeat", emu::Script::error(4002, "invalid session").limit(1));
    controller->script("UserLogin", emu::Script::error(4001, "no").limit(1));
    EXPECT_EQ(4001, session.UploadFile(o.local, o.remote, o.temp, nullptr, &progress));
    EXPECT_EQ(1u, count("MoveFile"));
    EXPECT_EQ(1u, count("UserLogin"));
    EXPECT_TRUE(left_clean());
}

// An empty file: the controller's look answers "0" for a file it holds
// empty and for one it does not hold at all, so after a move that failed
// (the controller restarted meanwhile) the look proves nothing, and the file
// is moved in again.
TEST_F(FileTransfer, AnEmptyFileIsReportedPlacedOnlyOnceItIsThere) {
    Media m = media("empty.bin", 0);
    ASSERT_TRUE(controller->put_temp_file(m.temp, "", 0));
    auto gate = std::make_shared<emu::Gate>();
    controller->script("MoveFile", emu::Script::held(gate).limit(1));
    auto placed = std::async(std::launch::async,
                             [&] { return session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress); });
    const bool arrived = sltest::arrivals(*gate, 1, *controller).reached;
    controller->restart();
    gate->open();
    const int r = placed.get();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(0, r);
    EXPECT_TRUE(controller->has_file(m.remote));
    EXPECT_EQ(0, controller->file_size(m.remote));
    EXPECT_TRUE(left_clean());
}

TEST_F(FileTransfer, AFailedTemporarySizeIsAskedAgain) {
    // The chunk's reply lists its range rather than saying "Upload OK", so
    // the controller's count decides; its first answer after the upload
    // fails.
    struct Case {
        const char* what;
        bool forgotten;  // the controller no longer knows the session
    };
    for (const Case& c : {Case{"sound session", false}, Case{"forgotten session", true}}) {
        SCOPED_TRACE(c.what);
        const int size = c.forgotten ? 401 : 400;
        Media m = media(std::string("tempsize-") + (c.forgotten ? "1" : "0") + ".bin", size);
        controller->clear_log();
        controller->script_path("/upload", emu::Script::raw("0-" + std::to_string(size - 1) + "/" +
                                                            std::to_string(size)).limit(1));
        controller->script("FindTempFile", emu::Script::http_status(200).limit(1));
        controller->script("FindTempFile", emu::Script::error(4002, "invalid session").limit(1));
        if (c.forgotten) controller->script("Heartbeat", emu::Script::error(4002, "invalid session").limit(1));
        ASSERT_EQ(0, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
        EXPECT_EQ(3u, count("FindTempFile"));
        EXPECT_EQ(c.forgotten ? 1u : 0u, count("UserLogin"));
        EXPECT_EQ(m.temp, controller->file_md5(m.remote));
        EXPECT_TRUE(left_clean());
    }
}

// A controller that forgets the session as the request before the upload
// ("FindFile", "FindTempFile") arrives: on either route, the session is
// opened once more and the request asked again in it; the file is placed.
// When the new login is refused, its code is the result, with nothing
// asked again and nothing sent. A refusal in a sound session is the result
// as it is, with no re-login and nothing sent.
TEST_F(FileTransfer, ASessionForgottenBeforeTheUploadIsOpenedAgainOnce) {
    enum class Answer { Forgotten, ForgottenLoginRefused, Refused };
    int n = 0;
    for (Route route : {Route::OneStream, Route::Relay}) {
        for (const char* step : {"FindFile", "FindTempFile"}) {
            for (Answer answer : {Answer::Forgotten, Answer::ForgottenLoginRefused, Answer::Refused}) {
                const bool forgotten = answer != Answer::Refused;
                SCOPED_TRACE(std::string(route == Route::Relay ? "relay, " : "direct, ") + step +
                             (answer == Answer::Forgotten               ? ", forgotten"
                              : answer == Answer::ForgottenLoginRefused ? ", forgotten, login refused"
                                                                        : ", refused"));
                ++n;
                Media m = media("forgotten-" + std::to_string(n) + ".bin", 3000 + n);
                const std::string old = session.sessionId;
                controller->clear_log();
                watch->reset();
                controller->script(step, forgotten ? emu::Script::restart().limit(1)
                                                   : emu::Script::error(4099, "refused").limit(1));
                if (answer == Answer::ForgottenLoginRefused)
                    controller->script("UserLogin", emu::Script::error(4001, "no").limit(1));
                const int r = upload_on(route, m);
                controller->clear_scripts();
                if (answer == Answer::ForgottenLoginRefused) {
                    EXPECT_EQ(4001, r) << "the refused login's own code";
                    EXPECT_EQ(1u, count("UserLogin"));
                    EXPECT_EQ(1u, count(step));
                    EXPECT_TRUE(chunk_ranges(controller->requests()).empty());
                    EXPECT_FALSE(controller->has_file(m.remote));
                    EXPECT_TRUE(left_clean());
                    login(session);  // for the cases after it
                    continue;
                }
                if (forgotten) {
                    EXPECT_EQ(0, r);
                    EXPECT_EQ(1u, count("UserLogin"));
                    EXPECT_NE(old, session.sessionId);
                    EXPECT_TRUE(controller->session_alive(session.sessionId));
                    EXPECT_EQ(m.temp, controller->file_md5(m.remote));
                    // Refused once in the old session, asked again in the new one.
                    std::size_t before = 0, after = 0;
                    bool loggedIn = false;
                    for (const auto& q : controller->requests()) {
                        loggedIn = loggedIn || q.function == "UserLogin";
                        if (q.function == step) ++(loggedIn ? after : before);
                    }
                    EXPECT_EQ(1u, before);
                    EXPECT_LE(1u, after);
                } else {
                    EXPECT_EQ(4099, r);
                    EXPECT_EQ(0u, count("UserLogin"));
                    EXPECT_EQ(1u, count(step));
                    EXPECT_TRUE(chunk_ranges(controller->requests()).empty());
                    EXPECT_EQ(old, session.sessionId);
                }
                EXPECT_TRUE(left_clean());
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The bytes that went out, checked against the digest their name claims.
// ---------------------------------------------------------------------------

// A controller that places a temporary file under a digest name whatever it
// holds: the library must not count on one that checks.
void trusting(emu::Controller& controller) {
    controller.script("MoveFile", emu::Script::form("unchecked-digest"));
}

// Writes `bytes` over the start of the file, in place, as a host writing into
// a file it holds open; or through a shared mapping of it, which moves none
// of the file's times.
void overwrite(const std::string& path, const std::string& bytes, bool mapped = false) {
    const int fd = ::open(path.c_str(), mapped ? O_RDWR : O_WRONLY);
    ASSERT_GE(fd, 0);
    if (mapped) {
        void* at = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(MAP_FAILED, at);
        std::memcpy(at, bytes.data(), bytes.size());
        ::munmap(at, bytes.size());
    } else {
        EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::pwrite(fd, bytes.data(), bytes.size(), 0));
    }
    ::close(fd);
}

// The upload chunk of `id` that starts at byte `first`.
std::function<bool(const emu::LoggedRequest&)> chunk_at(const std::string& id, int64_t first) {
    const std::string head = "bytes " + std::to_string(first) + "-";
    return [id, head](const emu::LoggedRequest& r) {
        return r.path == "/upload" && r.header("X-Session-ID") == id &&
               r.header("X-Content-Range").compare(0, head.size(), head) == 0;
    };
}

struct RouteCase {
    const char* what;
    Route route;
    int64_t size;  // chunks of 4096: one stream of four, or four ranges of four each
};

const RouteCase kRoutes[] = {
    {"one stream", Route::OneStream, 16384},
    {"four ranges", Route::FourRanges, 65536},
    {"relay", Route::Relay, 16384},
};

// The file is rewritten while its second chunk is held: the chunks after it
// carry the new bytes under the old name. Left so, or put back as it was
// (while a later chunk is held) so that the file read at the end is the
// named one again: either way what went out is not the named file, and
// nothing is placed. The file is read for its digest after its chunks, or
// on a thread of its own beside them; it is written in place, or through a
// shared mapping. Sent again as the named file, it is sent whole (not
// resumed over the bytes the refused upload left) and placed.
TEST_F(FileTransfer, BytesThatChangedWhileTheyWentOutAreNotPlaced) {
    sl::tunables().upload_chunk_bytes = 4096;
    sl::tunables().relay_chunk_bytes = 4096;
    int n = 0;
    for (const RouteCase& c : kRoutes) {
        for (bool putBack : {false, true}) {
            for (int variant = 0; variant < 4; ++variant) {
                const bool beside = variant & 1, mapped = variant & 2;
                SCOPED_TRACE(std::string(c.what) + (putBack ? ", put back" : ", left rewritten") +
                             (beside ? ", read beside" : ", read after") + (mapped ? ", mapped" : ""));
                sl::tunables().upload_check_beside_bytes = beside ? 0 : 1LL << 30;
                ++n;
                const std::string original = pattern(n * 1000003, static_cast<std::size_t>(c.size));
                Media m = media_of("rewritten-" + std::to_string(n) + ".bin", original);
                controller->clear_log();
                watch->reset();
                trusting(*controller);
                auto rewriting = std::make_shared<emu::Gate>();
                auto restoring = std::make_shared<emu::Gate>();
                controller->script_any(emu::Script::held(rewriting).only(chunk_at(m.temp, 4096)).limit(1));
                if (putBack)
                    controller->script_any(emu::Script::held(restoring).only(chunk_at(m.temp, 12288)).limit(1));
                std::atomic<int> result{12345};
                std::thread upload([&] { result = upload_on(c.route, m); });
                const bool rewrote = rewriting->wait_arrived(1, 20s);
                if (rewrote) overwrite(m.local, pattern(c.size * 7, static_cast<std::size_t>(c.size)), mapped);
                rewriting->open();
                const bool restored = !putBack || restoring->wait_arrived(1, 20s);
                if (putBack && restored) overwrite(m.local, original, mapped);
                restoring->open();
                upload.join();
                controller->clear_scripts();
                ASSERT_TRUE(rewrote && restored);
                EXPECT_EQ(-1, result.load());
                EXPECT_EQ(0u, count("MoveFile"));
                EXPECT_FALSE(controller->has_file(m.remote));
                EXPECT_TRUE(left_clean());

                overwrite(m.local, original);
                controller->clear_log();
                trusting(*controller);
                EXPECT_EQ(0, upload_on(c.route, m));
                controller->clear_scripts();
                EXPECT_EQ(c.size, chunk_bytes(controller->requests()));
                EXPECT_EQ(m.temp, controller->file_md5(m.remote));
            }
        }
    }
}

// A cancel that comes once every chunk went out, as the check reads the
// file to compare: the upload ends cancelled (-10), not as a file that is
// not its name, and nothing is placed. The check goes on for a while after
// the cancel: read in that time, the temporary file is kept as one that
// holds the named bytes; with no time for it, it is not trusted and is
// deleted (a log line says so). The file is read after its chunks, in
// several of the check's blocks, so the cancel is seen before the last.
TEST_F(FileTransfer, ACancelWhileTheBytesAreCheckedIsACancel) {
    sl::tunables().upload_check_beside_bytes = 1LL << 30;
    int n = 0;
    for (const RouteCase& c : kRoutes) {
        for (long bound : {60000L, 0L}) {
            SCOPED_TRACE(std::string(c.what) + (bound > 0 ? ", time to check" : ", no time to check"));
            sl::tunables().upload_cancel_check_ms = bound;
            ++n;
            const int64_t size = 3 * 1048576 + 100 + n;
            Media m = media("cancel-checked-" + std::to_string(n) + ".bin", size);
            controller->clear_log();
            watch->reset();
            {
                std::lock_guard<std::mutex> lock(g_readHookLock);
                g_readOf = boost::filesystem::canonical(m.local).string();
                g_beforeRead = [this] { progress.SetUpload(false); };
                g_readHooked = true;
            }
            sltest::capture_log();
            const int r = upload_on(c.route, m);
            const std::string logged = sltest::captured_log();
            const bool read = !g_readHooked.load();
            {
                std::lock_guard<std::mutex> lock(g_readHookLock);
                g_beforeRead = nullptr;
                g_readHooked = false;
            }
            progress.SetUpload(true);
            ASSERT_TRUE(read) << "the check never read the file";
            EXPECT_EQ(-10, r);
            EXPECT_EQ(size, chunk_bytes(controller->requests()));
            EXPECT_EQ(0u, count("MoveFile"));
            EXPECT_FALSE(controller->has_file(m.remote));
            EXPECT_EQ(bound > 0 ? size : -1, controller->temp_file_size(m.temp));
            EXPECT_EQ(bound > 0, logged.find("upload check: cancelled before what went out of " + m.local) ==
                                     std::string::npos)
                << logged;
            EXPECT_TRUE(left_clean());

            // Whole but never placed, or deleted: sent whole, and placed.
            controller->clear_log();
            EXPECT_EQ(0, upload_on(c.route, m));
            EXPECT_EQ(size, chunk_bytes(controller->requests()));
            EXPECT_EQ(m.temp, controller->file_md5(m.remote));
        }
    }
}

// An earlier upload left the first part of the file on the controller; the
// local file has changed in that part since. Resumed, the upload sends only
// what lies past it, all unchanged, but the part it skips is read from the
// local file for the digest: not the named file, nothing placed. Put back
// as it was, it is sent whole (nothing of the refused upload is trusted)
// and placed.
TEST_F(FileTransfer, AResumedUploadChecksThePartItSkips) {
    sl::tunables().upload_chunk_bytes = 4096;
    sl::tunables().relay_chunk_bytes = 4096;
    int n = 0;
    for (const RouteCase& c : kRoutes) {
        SCOPED_TRACE(c.what);
        ++n;
        const std::string original = pattern(n * 2000003, static_cast<std::size_t>(c.size));
        Media m = media_of("resumed-" + std::to_string(n) + ".bin", original);
        const int64_t held = c.size / 4 + 1000;  // into the second range of a four-range file
        ASSERT_TRUE(controller->put_temp_file(m.temp, original.substr(0, static_cast<std::size_t>(held)), c.size));
        overwrite(m.local, "changed since");
        controller->clear_log();
        watch->reset();
        trusting(*controller);
        EXPECT_EQ(-1, upload_on(c.route, m));
        EXPECT_EQ(c.size - held, chunk_bytes(controller->requests()));
        EXPECT_EQ(0u, count("MoveFile"));
        EXPECT_FALSE(controller->has_file(m.remote));
        EXPECT_TRUE(left_clean());

        overwrite(m.local, original.substr(0, 13));
        controller->clear_log();
        EXPECT_EQ(0, upload_on(c.route, m));
        EXPECT_EQ(c.size, chunk_bytes(controller->requests()));
        EXPECT_EQ(m.temp, controller->file_md5(m.remote));
        controller->clear_scripts();
    }
}

// ---------------------------------------------------------------------------
// What an earlier upload left on the controller.
// ---------------------------------------------------------------------------

// Writes `bytes` over the start of the file at `path`; for the controller's
// scripts, which run on its own threads (and serve uploads that another
// process sends).
void write_over(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    const ssize_t wrote = ::pwrite(fd, bytes.data(), bytes.size(), 0);
    (void)wrote;
    ::close(fd);
}

// A script under which the controller answers as usual, once `f` ran.
emu::Script on_reply(std::function<void()> f) {
    return emu::Script::rewritten([f](const emu::LoggedRequest&, const std::string& body) {
        f();
        return body;
    });
}

// While the file at `path` goes up under `id` in chunks of 4096 bytes: as
// the controller answers the chunk at 4096, the file is rewritten in place,
// so the chunk at 8192 carries other bytes under the same name; as it
// answers that chunk, the file is put back as it was, so the chunk at 12288
// and the file as it reads from then on are the named file again. As the
// controller answers the chunk at 12288, `then` runs (a cancel).
void rewrite_and_put_back(emu::Controller& controller, const std::string& path, const std::string& id,
                          const std::string& original, std::function<void()> then = nullptr) {
    const std::string other = pattern(static_cast<int64_t>(original.size()) * 7 + 1, original.size());
    controller.script_any(on_reply([path, other] { write_over(path, other); }).only(chunk_at(id, 4096)).limit(1));
    controller.script_any(
        on_reply([path, original] { write_over(path, original); }).only(chunk_at(id, 8192)).limit(1));
    if (then) controller.script_any(on_reply(then).only(chunk_at(id, 12288)).limit(1));
}

// The upload is cut in the middle of its chunk at 12288: the connection
// closes after 1000 of its bytes, with no reply (and so does libcurl's one
// retry of it).
void cut_at_12288(emu::Controller& controller, const std::string& id) {
    emu::UploadFault fault;
    fault.kind = Kind::Cut;
    fault.after_bytes = 1000;
    fault.from_offset = 12288;
    fault.id = id;
    fault.times = 2;
    controller.set_upload_fault(fault);
}

// Five chunks of 4096 on one stream or the relay's; five to a range of four.
constexpr int64_t kSmallFile = 20480;
int64_t size_on(Route route) { return route == Route::FourRanges ? 4 * kSmallFile : kSmallFile; }

// An upload that ends early is judged before it returns. The file is
// rewritten while it goes up and put back before the end, then the upload
// is cancelled, or cut by a connection reset in the middle of a chunk: what
// went out is not the named file although the file now reads as it, so the
// temporary file is not trusted. Sent again in the same process, the file
// goes whole (nothing of the earlier upload is resumed) and the named bytes
// are placed, by a controller that would place whatever its temporary file
// holds. A cancelled upload whose bytes were the file's keeps them, and so
// does one cancelled before its first chunk went out, with no time at all
// to read its file (nothing went out, nothing is judged): the next send
// resumes them.
TEST_F(FileTransfer, AnUploadThatEndsEarlyIsJudgedBeforeItReturns) {
    sl::tunables().upload_chunk_bytes = 4096;
    sl::tunables().relay_chunk_bytes = 4096;
    sl::tunables().upload_range_threshold = kSmallFile * 2;
    enum class End { Cancelled, Cut, CancelledUnchanged, CancelledBeforeItsFirstChunk };
    const struct {
        const char* what;
        End end;
    } ends[] = {
        {"rewritten, put back, cancelled", End::Cancelled},
        {"rewritten, put back, cut", End::Cut},
        {"cancelled, the file unchanged", End::CancelledUnchanged},
        {"cancelled before its first chunk", End::CancelledBeforeItsFirstChunk},
    };
    int n = 0;
    for (Route route : {Route::OneStream, Route::FourRanges, Route::Relay}) {
        for (const auto& e : ends) {
            // Four ranges run at once: a cut there need not come before the
            // rewrite (the cancel does, on the range it follows).
            if (e.end == End::Cut && route == Route::FourRanges) continue;
            SCOPED_TRACE(std::string(kRoutes[static_cast<int>(route)].what) + ", " + e.what);
            const bool kept = e.end == End::CancelledUnchanged || e.end == End::CancelledBeforeItsFirstChunk;
            sl::tunables().upload_cancel_check_ms = e.end == End::CancelledBeforeItsFirstChunk ? 0 : 60000;
            const int64_t size = size_on(route);
            const std::string original = pattern(++n * 3000017, static_cast<std::size_t>(size));
            Media m = media_of("early-" + std::to_string(n) + ".bin", original);
            controller->clear_log();
            watch->reset();
            trusting(*controller);
            const std::function<void()> cancel = [this] { progress.SetUpload(false); };
            int64_t before = 0;
            switch (e.end) {
            case End::Cancelled:
                rewrite_and_put_back(*controller, m.local, m.temp, original, cancel);
                break;
            case End::Cut:
                rewrite_and_put_back(*controller, m.local, m.temp, original);
                cut_at_12288(*controller, m.temp);
                break;
            case End::CancelledUnchanged:
                controller->script_any(on_reply(cancel).only(chunk_at(m.temp, 12288)).limit(1));
                break;
            case End::CancelledBeforeItsFirstChunk:
                before = 8192;
                ASSERT_TRUE(controller->put_temp_file(m.temp, original.substr(0, 8192), size));
                controller->script("FindTempFile", on_reply(cancel).limit(1));
                break;
            }
            const int r = upload_on(route, m);
            progress.SetUpload(true);
            controller->clear_upload_fault();
            controller->clear_scripts();
            EXPECT_EQ(e.end == End::Cut ? 1000 + CURLE_GOT_NOTHING : -10, r);
            EXPECT_EQ(0u, count("MoveFile"));
            EXPECT_FALSE(controller->has_file(m.remote));
            const auto requests = controller->requests();
            EXPECT_EQ(0, std::count_if(requests.begin(), requests.end(), chunk_at(m.temp, 16384)))
                << "the upload ended early";
            EXPECT_TRUE(left_clean());
            // The four ranges' other chunks may still be arriving as the
            // cancel ends them: their temporary file is not looked at.
            if (route != Route::FourRanges || e.end == End::CancelledBeforeItsFirstChunk) {
                const int64_t held = controller->temp_file_size(m.temp);
                if (kept) {
                    EXPECT_GT(held, 0) << "kept";
                    EXPECT_EQ(0u, count("deleteFile"));
                } else {
                    EXPECT_EQ(-1, held) << "deleted";
                    EXPECT_EQ(1u, count("deleteFile"));
                }
            }

            controller->clear_log();
            trusting(*controller);
            EXPECT_EQ(0, upload_on(route, m));
            controller->clear_scripts();
            if (before > 0) {
                EXPECT_EQ(size - before, chunk_bytes(controller->requests())) << "resumed";
            } else if (kept) {
                EXPECT_LT(chunk_bytes(controller->requests()), size) << "resumed";
            } else {
                EXPECT_EQ(size, chunk_bytes(controller->requests())) << "sent whole";
            }
            EXPECT_EQ(m.temp, controller->file_md5(m.remote));
        }
    }
}

// An upload that ends by an exception once bytes went out (a range worker
// that cannot start, after the first chunk went alone) is judged as the
// exception passes: the file is not the one its name claims, so what went
// out is deleted, and the named file, sent next, goes whole.
TEST_F(FileTransfer, AnUploadEndedByAnExceptionIsJudgedToo) {
    small_ranges();
    Media m = media_of("thrown-named.bin", pattern(8000009, 65536));
    const std::string other = write_file("thrown-other.bin", pattern(9000011, 65536));
    trusting(*controller);
    sl::tunables().upload_worker_start_faults = 1;
    EXPECT_THROW(session.UploadFile(other, m.remote, m.temp, nullptr, &progress), std::system_error);
    EXPECT_EQ(0, sl::tunables().upload_worker_start_faults);
    EXPECT_EQ(4096, chunk_bytes(controller->requests())) << "the first chunk went out alone";
    EXPECT_EQ(-1, controller->temp_file_size(m.temp)) << "deleted";
    EXPECT_TRUE(left_clean());

    controller->clear_log();
    EXPECT_EQ(0, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
    controller->clear_scripts();
    EXPECT_EQ(65536, chunk_bytes(controller->requests())) << "sent whole";
    EXPECT_EQ(m.temp, controller->file_md5(m.remote));
}

// A temporary file that an upload did not trust is not taken up by an upload
// of another process either. A child process sends the file and gives up on
// it: rewritten and put back while it went up, then cut (part of the file
// is left on the controller), or not the file its name claims at all (the
// whole file is left). The child ends; this process then sends the named
// file, to a controller that places whatever its temporary file holds: the
// file goes whole and the named bytes are placed. The part was deleted on
// the controller; the whole file is sent again whole even where the
// controller keeps temporary files that "deleteFile" names (the child's log
// says the controller keeps it).
TEST_F(FileTransfer, ARefusedTemporaryFileIsNotTakenUpByAnotherProcess) {
    sl::tunables().upload_chunk_bytes = 4096;
    int n = 0;
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "not its name, left whole, kept by the controller" : "rewritten, cut, left in part");
        const std::string original = pattern(++n * 4000037, static_cast<std::size_t>(kSmallFile));
        Media m = media_of("other-process-" + std::to_string(n) + ".bin", original);
        const std::string sent = whole ? write_file("not-its-name-" + std::to_string(n) + ".bin",
                                                    pattern(n * 17, static_cast<std::size_t>(kSmallFile)))
                                       : m.local;
        trusting(*controller);
        if (whole) {
            controller->script("deleteFile", emu::Script::form("stored-only"));
        } else {
            rewrite_and_put_back(*controller, m.local, m.temp, original);
            cut_at_12288(*controller, m.temp);
        }
        const std::string url = base();
        const std::string user = controller->user();
        const int expected = whole ? -1 : 1000 + CURLE_GOT_NOTHING;
        const std::string child = sltest::in_child([&] {
            QZPostFunc another;
            another.InitHttp(url);
            const int login = another.UserLogin(FieldMap{{"username", user}, {"password", "mirel"}});
            ASSERT_EQ(0, login);
            CHttpClient client;
            sltest::capture_log();
            const int r = another.UploadFile(sent, m.remote, m.temp, nullptr, &client);
            const std::string logged = sltest::captured_log();
            EXPECT_EQ(expected, r);
            // What the host reads of a temporary file the controller keeps.
            EXPECT_EQ(whole, logged.find("the controller keeps the untrusted temporary file " + m.temp) !=
                                 std::string::npos) << logged;
            another.UserLogout();
        });
        EXPECT_EQ("", child);
        controller->clear_upload_fault();
        controller->clear_scripts();
        ASSERT_FALSE(controller->has_file(m.remote));
        EXPECT_EQ(whole ? kSmallFile : -1, controller->temp_file_size(m.temp));

        controller->clear_log();
        trusting(*controller);
        EXPECT_EQ(0, session.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
        controller->clear_scripts();
        EXPECT_EQ(kSmallFile, chunk_bytes(controller->requests())) << "sent whole";
        EXPECT_EQ(m.temp, controller->file_md5(m.remote));
    }
}

// A temporary file left with bytes that are not the named file's (by a
// process that died while its file changed): resumed over, it is refused by
// a controller that checks the digest of what it places. The refusal counts
// as one of the bytes: the temporary file is deleted, and the next send,
// in this process or another, sends the file whole and places it. On every
// route.
TEST_F(FileTransfer, AMoveRefusedForItsDigestIsSentWholeNextTime) {
    sl::tunables().upload_chunk_bytes = 4096;
    sl::tunables().relay_chunk_bytes = 4096;
    sl::tunables().upload_range_threshold = kSmallFile * 2;
    const int refused = controller->config().file_error_code;
    int n = 0;
    for (Route route : {Route::OneStream, Route::FourRanges, Route::Relay}) {
        SCOPED_TRACE(kRoutes[static_cast<int>(route)].what);
        const int64_t size = size_on(route);
        ++n;
        Media m = media_of("refused-move-" + std::to_string(n) + ".bin",
                           pattern(n * 7000003, static_cast<std::size_t>(size)));
        const std::string left = pattern(n * 5000011, static_cast<std::size_t>(size / 2));
        ASSERT_TRUE(controller->put_temp_file(m.temp, left, size));
        controller->clear_log();
        watch->reset();
        EXPECT_EQ(refused, upload_on(route, m));
        EXPECT_EQ(size - size / 2, chunk_bytes(controller->requests())) << "resumed";
        EXPECT_FALSE(controller->has_file(m.remote));
        EXPECT_EQ(-1, controller->temp_file_size(m.temp)) << "deleted";
        EXPECT_TRUE(left_clean());

        controller->clear_log();
        EXPECT_EQ(0, upload_on(route, m));
        EXPECT_EQ(size, chunk_bytes(controller->requests())) << "sent whole";
        EXPECT_EQ(m.temp, controller->file_md5(m.remote));
    }
}

// The process remembers the temporary files it did not trust by their
// controller, however its address is written and whichever route reaches
// it: refused through the relay route or at one spelling of the address,
// with the temporary file kept by the controller, the file is sent whole
// at another spelling.
TEST_F(FileTransfer, ARefusedTemporaryFileIsKnownUnderEverySpellingOfItsController) {
    sl::tunables().upload_chunk_bytes = 4096;
    sl::tunables().relay_chunk_bytes = 4096;
    const struct {
        Route first;
        const char* then;
    } cases[] = {
        {Route::Relay, "2130706434"},
        {Route::OneStream, "127.2"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(kRoutes[static_cast<int>(c.first)].what) + ", then " + c.then);
        const std::string original = pattern(++n * 6000023, static_cast<std::size_t>(kSmallFile));
        Media m = media_of("spelled-" + std::to_string(n) + ".bin", original);
        trusting(*controller);
        controller->script("deleteFile", emu::Script::form("stored-only"));
        rewrite_and_put_back(*controller, m.local, m.temp, original);
        cut_at_12288(*controller, m.temp);
        EXPECT_EQ(1000 + CURLE_GOT_NOTHING, upload_on(c.first, m));
        controller->clear_upload_fault();
        controller->clear_scripts();
        ASSERT_GT(controller->temp_file_size(m.temp), 0) << "kept by the controller";

        QZPostFunc other;
        other.InitHttp("http://" + std::string(c.then) + ":" + std::to_string(controller->port()) + "/");
        ASSERT_EQ(0, other.UserLogin(FieldMap{{"username", controller->user()}, {"password", "mirel"}}));
        controller->clear_log();
        trusting(*controller);
        EXPECT_EQ(0, other.UploadFile(m.local, m.remote, m.temp, nullptr, &progress));
        controller->clear_scripts();
        EXPECT_EQ(kSmallFile, chunk_bytes(controller->requests())) << "sent whole";
        EXPECT_EQ(m.temp, controller->file_md5(m.remote));
        other.UserLogout();
    }
}

// ---------------------------------------------------------------------------
// The relay path.
// ---------------------------------------------------------------------------

TEST_F(FileTransfer, TheRelayPathSendsOneStreamAndPlacesTheFile) {
    g_sServiceIp = "127.0.0.2";
    session.http.SetPostHead(session.url);
    Media m = media("relay.bin", 2 * 1048576 + 7);
    ASSERT_EQ(0, session.UploadFileService(m.local, m.remote, m.temp, nullptr, &progress));
    EXPECT_EQ((std::vector<std::string>{"0-1048575/2097159", "1048576-2097151/2097159",
                                        "2097152-2097158/2097159"}),
              chunk_ranges(controller->requests()));
    for (const auto& r : controller->requests()) EXPECT_EQ("127.0.0.2", r.header("Host")) << r.path;
    // Not there before: nothing to set aside or delete.
    EXPECT_EQ(0u, count("deleteFile"));
    EXPECT_EQ(1u, count("MoveFile"));
    EXPECT_EQ(m.temp, controller->file_md5(m.remote));
    EXPECT_EQ(2 * 1048576 + 7, progress.GetUploadBytes());

    // A temporary file larger than the local one: sent from the start.
    Media small = media("relay-small.bin", 300);
    controller->set_temp_file(small.temp, 5000);
    controller->clear_log();
    ASSERT_EQ(0, session.UploadFileService(small.local, small.remote, small.temp, nullptr, &progress));
    EXPECT_EQ((std::vector<std::string>{"0-299/300"}), chunk_ranges(controller->requests()));
    EXPECT_EQ(small.temp, controller->file_md5(small.remote));
}

// The controller forgets its sessions (a restart) while a relay upload asks
// for the temporary size or places the file: the operation logs in again on
// its kept connection, with the relay's "Host:", and goes on in the new
// session.
TEST_F(FileTransfer, TheRelayPathLogsInAgainOnItsOwnConnection) {
    g_sServiceIp = "127.0.0.2";
    session.http.SetPostHead(session.url);
    int64_t size = 5000;
    for (const char* failing : {"FindTempFile", "MoveFile"}) {
        SCOPED_TRACE(failing);
        Media m = media(std::string("relay-again-") + failing + ".bin", ++size);
        const std::string old = session.sessionId;
        controller->clear_log();
        watch->reset();
        auto gate = std::make_shared<emu::Gate>();
        // The size asked after the upload is the one with a re-login.
        if (std::string(failing) == "FindTempFile") controller->script(failing, emu::Script::http_status(200).limit(1));
        controller->script(failing, emu::Script::held(gate).limit(1));
        std::atomic<int> result{12345};
        std::thread upload([&] { result = session.UploadFileService(m.local, m.remote, m.temp, nullptr, &progress); });
        const bool arrived = sltest::arrivals(*gate, 1, *controller).reached;
        if (arrived) controller->forget_sessions();
        gate->open();
        upload.join();
        ASSERT_TRUE(arrived);
        ASSERT_EQ(0, result.load());
        EXPECT_EQ(m.temp, controller->file_md5(m.remote));
        EXPECT_EQ(1u, count("UserLogin"));
        EXPECT_NE(old, session.sessionId);
        EXPECT_TRUE(controller->session_alive(session.sessionId));
        // The failed request before the login, the same one again after it.
        bool after = false, failed = false, again = false;
        for (const auto& r : controller->requests()) {
            EXPECT_EQ("127.0.0.2", r.header("Host")) << r.function << r.path;
            if (r.function == "UserLogin") {
                after = true;
                EXPECT_EQ("/", r.path);
                continue;
            }
            if (!after && r.function == failing)
                failed = failed || r.reply.find("\"code\":4002") != std::string::npos;
            if (after && r.function == failing) again = true;
            // After the login every request is the new session's, but the
            // logout of the session it replaced.
            if (after && r.function == "UserLogout") {
                EXPECT_EQ(old, r.session);
            } else if (after && r.function != "GetVerificationCode" && r.is_json) {
                EXPECT_EQ(session.sessionId, r.session) << r.function;
            }
        }
        EXPECT_TRUE(failed);
        EXPECT_TRUE(again);
        EXPECT_TRUE(left_clean());
    }
}

TEST_F(FileTransfer, TheRelayPathStopsOnCancel) {
    g_sServiceIp = "127.0.0.2";
    session.http.SetPostHead(session.url);
    Media m = media("relay-cancel.bin", 3 * 1048576);
    auto gate = std::make_shared<emu::Gate>();
    controller->script_path("/upload", emu::Script::held(gate).limit(1));
    std::atomic<int> result{12345};
    std::thread upload([&] { result = session.UploadFileService(m.local, m.remote, m.temp, nullptr, &progress); });
    ASSERT_TRUE(gate->wait_arrived(1, 20s));
    progress.SetUpload(false);
    gate->open();
    upload.join();
    EXPECT_EQ(-10, result.load());
    EXPECT_EQ(1u, chunk_ranges(controller->requests()).size());
    EXPECT_EQ(0u, count("MoveFile"));
    EXPECT_TRUE(left_clean());
    // The session still serves requests.
    FieldMap out;
    EXPECT_EQ(0, session.QueryDisk("emmc", out));
}

TEST_F(FileTransfer, TheRelayPathPlacesOnlyAWholeFile) {
    g_sServiceIp = "127.0.0.2";
    session.http.SetPostHead(session.url);
    Media m = media("relay-short.bin", 1000);
    // The controller keeps less than was sent (its count says so).
    controller->script("FindTempFile", emu::Script::http_status(200).limit(1));
    controller->script("FindTempFile",
                       emu::Script::raw(R"({"remotefunction":{"name":"FindTempFile","output":{"size":"10"}}})").limit(1));
    EXPECT_EQ(-1, session.UploadFileService(m.local, m.remote, m.temp, nullptr, &progress));
    EXPECT_EQ(0u, count("MoveFile"));
    EXPECT_TRUE(left_clean());
}

// ---------------------------------------------------------------------------
// Remote file functions, downloads.
// ---------------------------------------------------------------------------

TEST_F(FileTransfer, DeleteMoveAndCopySendTheirRecords) {
    ASSERT_TRUE(controller->put_file("/logs/a.txt", "A"));
    EXPECT_EQ(0, session.CopyFileToRemote(FieldMap{{"src", "/logs/a.txt"}, {"dst", "/logs/b.txt"}}));
    EXPECT_EQ(R"({"dst":"/logs/b.txt","src":"/logs/a.txt"})", input_of(controller->last("copyFile")));
    EXPECT_TRUE(controller->has_file("/logs/b.txt"));
    EXPECT_EQ(0, session.DelFile({"/logs/a.txt", "/logs/b.txt"}));
    EXPECT_EQ(R"({"items":["/logs/a.txt","/logs/b.txt"]})", input_of(controller->last("deleteFile")));
    EXPECT_FALSE(controller->has_file("/logs/a.txt"));
    EXPECT_FALSE(controller->has_file("/logs/b.txt"));
    EXPECT_EQ(4006, session.MoveFileToRemote(FieldMap{{"src", "nothing"}, {"dst", "/x"}}));
}

TEST_F(FileTransfer, DownloadsAppendWholeBodiesOnly) {
    const std::string content = pattern(7, 200000);
    ASSERT_TRUE(controller->put_file("/logs/play.log", content));
    std::string target = write_file("play.log", "old|");

    // Two downloads append both bodies in order.
    ASSERT_EQ(0, session.DownloadFile("logs/play.log", target));
    ASSERT_EQ(0, session.DownloadFile("logs/play.log", target));
    EXPECT_EQ("old|" + content + content, read_file(target));
    EXPECT_EQ("GET", controller->last().method);
    EXPECT_EQ("/download/logs/play.log", controller->last().path);

    // A cut download leaves the target exactly as it was, and no leftovers.
    write_file("play.log", "old|");
    emu::DownloadFault cut;
    cut.after_bytes = 1000;
    controller->set_download_fault(cut);
    EXPECT_EQ(CURLE_PARTIAL_FILE, session.DownloadFile("logs/play.log", target));
    EXPECT_EQ("old|", read_file(target));
    EXPECT_EQ((std::vector<std::string>{"play.log"}), folder_files());

    // A controller that stops sending: the low-speed limit ends it.
    sl::tunables().low_speed_seconds = 1;
    cut.stall = true;
    controller->set_download_fault(cut);
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, session.DownloadFile("logs/play.log", target));
    EXPECT_EQ("old|", read_file(target));
    EXPECT_EQ((std::vector<std::string>{"play.log"}), folder_files());
    controller->clear_download_fault();
    EXPECT_TRUE(left_clean());

    // The kept handle serves JSON requests again.
    FieldMap out;
    EXPECT_EQ(0, session.QueryDisk("emmc", out));
}

TEST_F(FileTransfer, RefusedDownloadsAndMultipartPostsLeaveNothing) {
    ASSERT_TRUE(controller->put_file("/logs/a.log", "abc"));
    std::string target = write_file("a.log", "old|");
    std::string part = write_file("p.png", "PNG");
    for (int status : {413, 502}) {
        SCOPED_TRACE(status);
        controller->script_path("/download/", emu::Script::refusal(status).limit(1));
        EXPECT_EQ(SL_HTTP_REFUSED, session.DownloadFile("logs/a.log", target));
        EXPECT_EQ("old|", read_file(target));
        EXPECT_EQ((std::vector<std::string>{"a.log", "p.png"}), folder_files());
        controller->script_path("/dynamic/", emu::Script::refusal(status).limit(1));
        EXPECT_EQ(SL_HTTP_REFUSED, session.PostMultiFile({part}, {"pic"}, "{}"));
        session.http.SetPostHead(session.url);
    }
    EXPECT_TRUE(left_clean());
    // Without the refusal, the same requests go through.
    EXPECT_EQ(0, session.DownloadFile("logs/a.log", target));
    EXPECT_EQ("old|abc", read_file(target));
}

TEST_F(FileTransfer, ADownloadOfAMissingFileIsRefusedAndWritesNothing) {
    // A missing file: the controller's 404 page is no content of it.
    std::string target = path("missing.txt");
    EXPECT_EQ(SL_HTTP_REFUSED, session.DownloadFile("logs/none.log", target));
    EXPECT_FALSE(boost::filesystem::exists(target));
    EXPECT_EQ((std::vector<std::string>{}), folder_files());
    // A target that cannot be written: 23, nothing created.
    ASSERT_TRUE(controller->put_file("/logs/a.log", "abc"));
    EXPECT_EQ(CURLE_WRITE_ERROR, session.DownloadFile("logs/a.log", path("no/such/folder/a.log")));
    // Unreachable: the connection code, no file.
    QZPostFunc gone;
    gone.InitHttp("http://127.0.0.2:" + std::to_string(closed_port()) + "/");
    gone.downloadUrl = gone.url + "download/";
    EXPECT_EQ(CURLE_COULDNT_CONNECT, gone.DownloadFile("x", path("never.txt")));
    EXPECT_FALSE(boost::filesystem::exists(path("never.txt")));
    CHttpClient none;
    EXPECT_EQ(CURLE_BAD_FUNCTION_ARGUMENT, none.GetFile(base() + "download/x", path("never.txt")));
    EXPECT_TRUE(left_clean());
}

// ---------------------------------------------------------------------------
// Multipart posts.
// ---------------------------------------------------------------------------

TEST_F(FileTransfer, MultipartPostsCarryFilesAndTheCommand) {
    std::string a = write_file("a.png", "AAAA");
    std::string b = write_file("b.txt", "BB");
    std::string reply;
    ASSERT_EQ(0, session.PostMultiFile({a, b}, {"pic", "text"}, "{\"cmd\":1}", &reply));
    session.http.SetPostHead(session.url);
    emu::LoggedRequest r = controller->last();
    EXPECT_EQ(session.dynamicUrl.substr(base().size() - 1), r.path);
    ASSERT_EQ(3u, r.parts.size());
    EXPECT_EQ("pic", r.parts[0].name);
    EXPECT_EQ("file0", r.parts[0].filename);
    EXPECT_EQ("AAAA", r.parts[0].content);
    EXPECT_EQ("text", r.parts[1].name);
    EXPECT_EQ("file1", r.parts[1].filename);
    EXPECT_EQ("BB", r.parts[1].content);
    EXPECT_EQ("command", r.parts[2].name);
    EXPECT_EQ("text/json", r.parts[2].content_type);
    EXPECT_EQ("{\"cmd\":1}", r.parts[2].content);
    EXPECT_EQ("00000000-1111-2222-3333-444444444444", r.header("Postman-Token"));
    EXPECT_EQ("no-cache", r.header("cache-control"));
    EXPECT_EQ(0u, r.header("Content-Type").find("multipart/form-data; boundary="));
    EXPECT_FALSE(r.has_header("Expect"));

    // No command: the file parts alone; no files: the command alone.
    ASSERT_EQ(0, session.PostMultiFile({a}, {"pic"}, ""));
    EXPECT_EQ(1u, controller->last().parts.size());
    ASSERT_EQ(0, session.PostMultiFile({}, {}, "{}"));
    ASSERT_EQ(1u, controller->last().parts.size());
    EXPECT_EQ("command", controller->last().parts[0].name);

    // Fewer names than files: nothing is sent.
    std::size_t before = controller->request_count();
    EXPECT_EQ(-1, session.PostMultiFile({a, b}, {"pic"}, "{}"));
    EXPECT_EQ(before, controller->request_count());
    session.http.SetPostHead(session.url);
    FieldMap out;
    EXPECT_EQ(0, session.QueryDisk("emmc", out));
}

}  // namespace
}  // namespace sltest
