// The playlist object: registrations, ownership and the progress report.
#include "admin/admin_fixture.h"
#include "programs/build_fixture.h"
#include "programs/play_list.h"
#include "protocol/Clock.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>

using namespace sltest;

namespace {

struct Rate {
    long long total = -1, sent = -1;
    int rate = -1, remaining = -1, files = -1, done = -1;
};

Rate rate_of(play_list& list) {
    Rate r;
    list.GetRate(&r.total, &r.sent, &r.rate, &r.remaining, &r.files, &r.done);
    return r;
}

// The monotonic clock of the rate tests: it stands still unless a test
// moves it.
constexpr long long kSecond = 1000000000;
long long g_monotonic = 1000000 * kSecond;
long long test_monotonic() { return g_monotonic; }

// Puts the playlist where a build that ended `secondsAgo` would leave it.
void built(play_list& list, long long total, int files, double secondsAgo) {
    list.totalBytes = total;
    list.fileCount = files;
    list.transferStart = g_monotonic - static_cast<long long>(secondsAgo * kSecond);
    list.transferClient.ResetUploadBytes();
}

class PlayListRate : public ::testing::Test {
protected:
    void SetUp() override { sl::set_monotonic_clock(&test_monotonic); }
    void TearDown() override {
        sl::set_monotonic_clock(nullptr);
        sl::set_calendar_clock(nullptr);
    }
};

// A new playlist, seen through the interface: no progress, and a first
// build that places its media (uploads enabled, so nothing is cancelled),
// hashes them (no video digest recorded) and makes no timed schedule.
TEST_F(Build, ANewPlaylistReportsNoProgressAndBuildsWithoutScheduleOrCancel) {
    list.reset(static_cast<play_list*>(create_playlist(640, 480, 2)));
    ASSERT_NE(list, nullptr);
    Rate r = rate_of(*list);
    EXPECT_EQ((std::vector<long long>{0, 0, 0, 0, 0, 0}),
              (std::vector<long long>{r.total, r.sent, r.rate, r.remaining, r.files, r.done}));

    const std::string video = media_file("clip.mp4", "video bytes");
    ptree& program = add_program("p", 30);
    add_child(add_child(program, "videopanel", {}), "videoUnit", {{"file", video}, {"source", "0"}});
    make_program(list.get(), work.c_str());
    ASSERT_EQ(list->status, 0);
    EXPECT_EQ(attr(built_program(0).get_child("videopanel.videoUnit"), "file"),
              "/share/" + md5_of("video bytes") + ".mp4");
    const ptree built = built_list();
    EXPECT_EQ(attr_list(built), "deviceType=2;screenWidth=640;screenHeight=480;");
    EXPECT_EQ(attr(*children(built)[0], "times"), "");
    r = rate_of(*list);
    EXPECT_EQ(r.files, 3);
    EXPECT_EQ(r.total, list->totalBytes.load());
    EXPECT_EQ(r.done, 0);
}

TEST(PlayList, RegistrationsReplaceEqualKeys) {
    play_list list(1, 1, 1);
    const std::string a(32, 'a'), b(32, 'b');
    list.AddVideoFileMD5(a, "/v/clip.mp4");
    list.AddVideoFileMD5(b, "/v/clip.mp4");
    EXPECT_TRUE(list.videoMd5Given);
    ASSERT_EQ(list.videoMd5s.size(), 1u);
    EXPECT_EQ(list.videoMd5s.at("/v/clip.mp4"), b);
    // Only a digest text is recorded, in lower case: anything else could put
    // a folder, ".." or a line break into a name or a header.
    sltest::capture_log();
    for (const std::string& text : {std::string("../../escaped"), std::string(31, 'a'),
                                    std::string(33, 'a'), std::string(31, 'a') + "g",
                                    std::string(31, 'a') + "\n", std::string()})
        list.AddVideoFileMD5(text, "/v/other.mp4");
    sltest::captured_log();
    EXPECT_EQ(0u, list.videoMd5s.count("/v/other.mp4"));
    list.AddVideoFileMD5("0123456789ABCDEF0123456789abcdef", "/v/upper.mp4");
    EXPECT_EQ("0123456789abcdef0123456789abcdef", list.videoMd5s.at("/v/upper.mp4"));
}

// The signing records registered for a file, seen where they are used: the
// placement of that file carries the latest one.
class PlayListSigning : public sltest::FrameTest {
protected:
    ScratchFolder scratch{"sl-signing"};
};

TEST_F(PlayListSigning, TheLatestRecordOfAFileIsTheOneSent) {
    void* playlist = create_playlist(64, 32, 1);
    const std::string picture = scratch.path + "/a.png";
    sltest::write_file(picture, "picture");
    void* program = create_program("p", "#000000");
    void* panel = create_pic();
    ASSERT_EQ(0, add_pic_unit(panel, 5, 0, 0, picture.c_str()));
    ASSERT_TRUE(add_pic(program, panel, 0, 0, 8, 8, 0) != SL_FAILED_HANDLE);
    delete_pic(panel);
    ASSERT_EQ(0, add_program_in_playlist(playlist, program, 0, 10, "", "", "", "", 127));

    std::string md5 = sltest::md5_of("picture");
    TLSInfo first{1, 2, "fp1", "sig1", "dg1"};
    TLSInfo second{3, 4, "fp2", "sig2", "dg2"};
    add_tls_md5(reinterpret_cast<unsigned long>(playlist), &md5[0], &first);
    add_tls_md5(reinterpret_cast<unsigned long>(playlist), &md5[0], &second);
    long long freeSize = 0, totalSize = 0;
    EXPECT_EQ(0, send_program(kIp, port(), "mirel", "mirel", (scratch.path + "/work/").c_str(),
                              playlist, 0, &freeSize, &totalSize, 0, 1));
    const auto moves = controller->requests_for("MoveFile");
    ASSERT_EQ(3u, moves.size());
    EXPECT_EQ("sig2", moves[0].input.value("signature", ""));
    EXPECT_EQ("fp2", moves[0].input.value("fingerprint", ""));
    EXPECT_EQ("3", moves[0].input.value("offset", ""));
    delete_playlist(playlist);
}

TEST(PlayList, OwnsAddedProgramsAndEntries) {
    // Freed by the destructor; the sanitizer build reports a leak otherwise.
    auto* list = new play_list(1, 1, 1);
    for (int i = 0; i < 3; ++i) {
        auto* program = new boost::property_tree::ptree();
        program->put("program.<xmlattr>.name", std::to_string(i));
        list->AddProgram(new boost::property_tree::ptree(), program);
    }
    // A null program or entry is refused: every build and dynamic update
    // reads each stored program.
    boost::property_tree::ptree entry, program;
    EXPECT_FALSE(list->AddProgram(&entry, nullptr));
    EXPECT_FALSE(list->AddProgram(nullptr, &program));
    EXPECT_EQ(list->programs.size(), 3u);
    EXPECT_EQ(list->entries.size(), 3u);
    EXPECT_EQ(list->programs[2]->get<std::string>("program.<xmlattr>.name"), "2");
    delete list;
}

TEST_F(PlayListRate, FinishedTransferReportsNoRateAndNoRemainingTime) {
    play_list list(1, 1, 1);
    built(list, 1000, 2, 10);
    list.transferClient.AddUploadBytes(1000);
    list.filesDone = 2;
    const Rate r = rate_of(list);
    EXPECT_EQ(r.total, 1000);
    EXPECT_EQ(r.sent, 1000);
    EXPECT_EQ(r.rate, 0);
    EXPECT_EQ(r.remaining, 0);
    EXPECT_EQ(r.files, 2);
    EXPECT_EQ(r.done, 2);
}

TEST_F(PlayListRate, StalledTransferCountsDownOncePerCallAndKeepsTheRate) {
    play_list list(1, 1, 1);
    // Far in the past, so the rate is small and the estimate long.
    built(list, 1000000, 1, 100000);
    list.transferClient.AddUploadBytes(400000);  // 4 bytes a second, give or take
    const Rate first = rate_of(list);
    ASSERT_GT(first.rate, 0);
    EXPECT_EQ(first.remaining, static_cast<int>((1000000 - 400000) / first.rate + 3));
    const Rate second = rate_of(list);
    EXPECT_EQ(second.rate, first.rate);
    EXPECT_EQ(second.remaining, first.remaining - 1);

    // Down to 0 and no lower.
    list.remainingSeconds = 2;
    EXPECT_EQ(rate_of(list).remaining, 1);
    EXPECT_EQ(rate_of(list).remaining, 0);
    EXPECT_EQ(rate_of(list).remaining, 0);
    EXPECT_EQ(rate_of(list).rate, first.rate);
}

TEST_F(PlayListRate, NewBuildReportsNoRateAndCountsDownThePreviousEstimate) {
    play_list list(1, 1, 1);
    built(list, 5000, 1, 100);
    list.transferClient.AddUploadBytes(1000);
    const int estimate = rate_of(list).remaining;
    ASSERT_GT(estimate, 1);
    // The next build zeroes the counter; no byte is sent yet.
    built(list, 6000, 1, 0);
    Rate r = rate_of(list);
    EXPECT_EQ(r.rate, 0);
    EXPECT_EQ(r.remaining, estimate);
    r = rate_of(list);
    EXPECT_EQ(r.remaining, estimate - 1);
}

// The rate is the bytes sent over the seconds since the time base, on the
// monotonic clock: none before time has passed, and never more than the
// bytes sent (over less than a second they are the rate). The calendar
// says nothing about it.
TEST_F(PlayListRate, TheRateWaitsForTimeToPassAndNeverExceedsTheBytesSent) {
    struct Case {
        const char* what;
        double secondsAgo;
        long long sent;
        int rate;
        int remaining;  // -1: kept from before (7)
    };
    const Case cases[] = {
        {"no time passed", 0, 100, 0, -1},
        {"a time base ahead of the clock", -1, 100, 0, -1},
        {"a millisecond", 0.001, 100, 100, (10000 - 100) / 100 + 3},
        {"a quarter of a second", 0.25, 100, 100, (10000 - 100) / 100 + 3},
        {"one second", 1, 100, 100, (10000 - 100) / 100 + 3},
        {"a second and a half", 1.5, 300, 200, (10000 - 300) / 200 + 3},
        {"beyond an int in one second", 1, 5000000000LL, INT_MAX, 0 + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        play_list list(1, 1, 1);
        built(list, c.sent > 10000 ? c.sent + 1 : 10000, 1, c.secondsAgo);
        list.remainingSeconds = 7;
        list.transferClient.AddUploadBytes(c.sent);
        sl::set_calendar_clock([] { return std::time_t(1700000000); });
        const Rate r = rate_of(list);
        sl::set_calendar_clock(nullptr);
        EXPECT_EQ(c.rate, r.rate);
        EXPECT_LE(r.rate, r.sent);
        EXPECT_EQ(c.remaining < 0 ? 7 : c.remaining, r.remaining);
    }
}

TEST_F(PlayListRate, CountAboveTwoGigabytesThatStallsStillCountsDown) {
    play_list list(1, 1, 1);
    built(list, 6000000000LL, 3, 1000);
    list.transferClient.AddUploadBytes(3000000000LL);
    const Rate first = rate_of(list);
    EXPECT_EQ(first.sent, 3000000000LL);
    ASSERT_GT(first.remaining, 0);
    const Rate second = rate_of(list);
    EXPECT_EQ(second.sent, 3000000000LL);
    EXPECT_EQ(second.rate, first.rate);
    EXPECT_EQ(second.remaining, first.remaining - 1);
}

TEST_F(PlayListRate, PartlyPresentFilesLeaveTheCountBelowTheTotal) {
    // Files already on the controller send nothing: the count stays below the
    // total, and every later call lowers the estimate by one down to 0.
    play_list list(1, 1, 1);
    built(list, 3000, 3, 100);
    list.transferClient.AddUploadBytes(1000);
    list.filesDone = 3;
    Rate r = rate_of(list);
    const int rate = r.rate;
    for (int i = r.remaining; i > 0; --i) r = rate_of(list);
    EXPECT_EQ(r.remaining, 0);
    r = rate_of(list);
    EXPECT_EQ(r.remaining, 0);
    EXPECT_EQ(r.rate, rate);
    EXPECT_EQ(r.done, 3);
}

TEST_F(PlayListRate, HugeBacklogAtACrawlDoesNotWrapNegative) {
    play_list list(1, 1, 1);
    // One byte a second (150000 bytes in 100000 s) with 100 GB to go: the
    // estimate is beyond an int and stays the largest one.
    built(list, 100000000000LL, 1, 100000);
    list.transferClient.AddUploadBytes(150000);
    const Rate r = rate_of(list);
    EXPECT_EQ(r.rate, 1);
    EXPECT_EQ(r.remaining, INT_MAX);
}

}  // namespace
