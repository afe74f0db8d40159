// The playlist object: registrations, ownership and the progress report.
#include "programs/play_list.h"
#include "protocol/Clock.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>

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

// Puts the playlist where a build that ended at `start` would leave it.
void built(play_list& list, long long total, int files, std::time_t start) {
    list.totalBytes = total;
    list.fileCount = files;
    list.transferStart = start;
    list.transferClient.ResetUploadBytes();
}

TEST(PlayList, NewPlaylistIsEmptyWithUploadsEnabledAndNoSchedule) {
    play_list list(640, 480, 2);
    const Rate r = rate_of(list);
    EXPECT_EQ(r.total, 0);
    EXPECT_EQ(r.sent, 0);
    EXPECT_EQ(r.rate, 0);
    EXPECT_EQ(r.remaining, 0);
    EXPECT_EQ(r.files, 0);
    EXPECT_EQ(r.done, 0);
    EXPECT_TRUE(list.transferClient.GetUpload());
    EXPECT_EQ(list.styleMode, 0);
    EXPECT_TRUE(list.programs.empty());
    EXPECT_TRUE(list.entries.empty());
    EXPECT_TRUE(list.uploadList.empty());
    EXPECT_TRUE(list.remoteListPath.empty());
    EXPECT_FALSE(list.videoMd5Given);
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
    testing::internal::CaptureStdout();
    for (const std::string& text : {std::string("../../escaped"), std::string(31, 'a'),
                                    std::string(33, 'a'), std::string(31, 'a') + "g",
                                    std::string(31, 'a') + "\n", std::string()})
        list.AddVideoFileMD5(text, "/v/other.mp4");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, list.videoMd5s.count("/v/other.mp4"));
    list.AddVideoFileMD5("0123456789ABCDEF0123456789abcdef", "/v/upper.mp4");
    EXPECT_EQ("0123456789abcdef0123456789abcdef", list.videoMd5s.at("/v/upper.mp4"));

    // The signing records are the host's: only their addresses are kept.
    alignas(8) unsigned char first[64] = {}, second[64] = {};
    list.AddTLS("md5", reinterpret_cast<TLSInfo*>(first));
    list.AddTLS("md5", reinterpret_cast<TLSInfo*>(second));
    ASSERT_EQ(list.tlsMap.size(), 1u);
    EXPECT_EQ(list.tlsMap.at("md5"), reinterpret_cast<TLSInfo*>(second));

    list.AddBulletin("bulletin1_x", "/tmp/a.xml");
    list.AddBulletin("bulletin1_x", "/tmp/b.xml");
    list.AddBulletin("bulletin2_y", "/tmp/c.xml");
    EXPECT_EQ(list.bulletins.size(), 2u);
    EXPECT_EQ(list.bulletins.at("bulletin1_x"), "/tmp/b.xml");

    list.AddInsertListProperty("3", "60");
    EXPECT_EQ(list.insertCount, "3");
    EXPECT_EQ(list.insertDuration, "60");
}

TEST(PlayList, OwnsAddedProgramsAndEntries) {
    // Freed by the destructor; the sanitizer build reports a leak otherwise.
    auto* list = new play_list(1, 1, 1);
    for (int i = 0; i < 3; ++i) {
        auto* program = new boost::property_tree::ptree();
        program->put("program.<xmlattr>.name", std::to_string(i));
        list->AddProgram(new boost::property_tree::ptree(), program);
    }
    list->AddProgram(nullptr, nullptr);  // null pointers are skipped
    EXPECT_EQ(list->programs.size(), 4u);
    EXPECT_EQ(list->entries.size(), 4u);
    EXPECT_EQ(list->programs[2]->get<std::string>("program.<xmlattr>.name"), "2");
    delete list;
}

TEST(PlayListRate, FinishedTransferReportsNoRateAndNoRemainingTime) {
    play_list list(1, 1, 1);
    built(list, 1000, 2, std::time(nullptr) - 10);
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

TEST(PlayListRate, StalledTransferCountsDownOncePerCallAndKeepsTheRate) {
    play_list list(1, 1, 1);
    // Far in the past, so the rate is small and the estimate long.
    built(list, 1000000, 1, std::time(nullptr) - 100000);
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

TEST(PlayListRate, NewBuildReportsNoRateAndCountsDownThePreviousEstimate) {
    play_list list(1, 1, 1);
    built(list, 5000, 1, std::time(nullptr) - 100);
    list.transferClient.AddUploadBytes(1000);
    const int estimate = rate_of(list).remaining;
    ASSERT_GT(estimate, 1);
    // The next build zeroes the counter; no byte is sent yet.
    built(list, 6000, 1, std::time(nullptr));
    Rate r = rate_of(list);
    EXPECT_EQ(r.rate, 0);
    EXPECT_EQ(r.remaining, estimate);
    r = rate_of(list);
    EXPECT_EQ(r.remaining, estimate - 1);
}

TEST(PlayListRate, RateSaturatesAtTheIntRange) {
    play_list list(1, 1, 1);
    // Bytes sent in the very second the build ended: an infinite rate is the
    // largest int and the estimate 0 + 3. The clock stands still for it.
    sl::set_calendar_clock([] { return std::time_t(1700000000); });
    built(list, 10000, 1, 1700000000);
    list.lastSentBytes = 0;
    list.transferClient.AddUploadBytes(100);
    const Rate r = rate_of(list);
    sl::set_calendar_clock(nullptr);
    EXPECT_EQ(r.rate, INT_MAX);
    EXPECT_EQ(r.remaining, 3);

    // A quotient beyond the range either way (5e9 bytes over 1 or 2 seconds,
    // or over -1 or -2 seconds after a clock step back).
    built(list, 20000000000LL, 1, std::time(nullptr) - 1);
    list.transferClient.AddUploadBytes(5000000000LL);
    EXPECT_EQ(rate_of(list).rate, INT_MAX);
    built(list, 20000000000LL, 1, std::time(nullptr) + 2);
    list.transferClient.AddUploadBytes(5000000000LL);
    list.lastSentBytes = 0;
    EXPECT_EQ(rate_of(list).rate, INT_MIN);
}

TEST(PlayListRate, CountAboveTwoGigabytesThatStallsStillCountsDown) {
    play_list list(1, 1, 1);
    built(list, 6000000000LL, 3, std::time(nullptr) - 1000);
    list.transferClient.AddUploadBytes(3000000000LL);
    const Rate first = rate_of(list);
    EXPECT_EQ(first.sent, 3000000000LL);
    ASSERT_GT(first.remaining, 0);
    const Rate second = rate_of(list);
    EXPECT_EQ(second.sent, 3000000000LL);
    EXPECT_EQ(second.rate, first.rate);
    EXPECT_EQ(second.remaining, first.remaining - 1);
}

TEST(PlayListRate, PartlyPresentFilesLeaveTheCountBelowTheTotal) {
    // Files already on the controller send nothing: the count stays below the
    // total, and every later call lowers the estimate by one down to 0.
    play_list list(1, 1, 1);
    built(list, 3000, 3, std::time(nullptr) - 100);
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

TEST(PlayListRate, HugeBacklogAtACrawlDoesNotWrapNegative) {
    play_list list(1, 1, 1);
    // One byte a second (150000 bytes in 100000 s) with 100 GB to go: the
    // estimate is beyond an int and stays the largest one.
    built(list, 100000000000LL, 1, std::time(nullptr) - 100000);
    list.transferClient.AddUploadBytes(150000);
    const Rate r = rate_of(list);
    EXPECT_EQ(r.rate, 1);
    EXPECT_EQ(r.remaining, INT_MAX);
}

}  // namespace
