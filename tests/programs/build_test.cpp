// The program build's media walk: panel and unit numbering, media names on
// the controller, the upload list, video hashing and recorded digests,
// cancellation, and the failures that stop a build.
#include "build_fixture.h"
#include "programs/HostFiles.h"
#include "protocol/Clock.h"
#include "protocol/Tunables.h"
#include "protocol/WriteAll.h"
#include "support/in_child.h"
#include "support/log_capture.h"
#include "support/private_mount.h"
#include "support/progress.h"

#include <atomic>
#include <functional>
#include <set>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sltest {
namespace {

const std::string kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

TEST_F(Build, PanelsAreStackedPerProgramAndUnitsNumberedPerPanel) {
    const std::string png = media_file("a.png", "picture");
    const std::string mp3 = media_file("a.mp3", "audio");
    ptree& p0 = add_program("first");
    add_child(add_child(p0, "videopanel", {{"zOrder", "5"}}), "videoUnit",
              {{"source", "10"}, {"file", "/nowhere/clip.mp4"}});
    add_child(add_child(p0, "muzak", {}), "unit", {{"volume", "3"}, {"file", mp3}});
    add_child(add_child(p0, "picturepanel", {{"zOrder", "6"}}), "picUnit", {{"file", png}});
    add_child(p0, "colortextpanel", {{"zOrder", "7"}});
    ptree& clock = add_child(p0, "clockpanel", {{"zOrder", "8"}, {"bgImage", ""}});
    add_child(clock, "hour", {{"image", png}});
    for (const char* tag : {"timepanel", "countpanel", "calendarpanel", "sensorpanel",
                            "weatherpanel", "textpanel", "richtextpanel", "borderpanel",
                            "databasepanel"}) {
        add_child(p0, tag, {{"zOrder", "50"}});
    }
    add_child(p0, "animationbg", {{"zOrder", "60"}, {"file", png}});
    add_child(p0, "nvrpanel", {{"zOrder", "70"}});
    add_child(p0, "dynamic", {{"id", "1"}});
    ptree& p1 = add_program("second");
    add_child(p1, "timepanel", {{"zOrder", "9"}});

    make();
    const ptree b0 = built_program(0);
    std::vector<std::string> z;
    for (const auto& child : b0) {
        if (child.first != "<xmlattr>") z.push_back(attr(child.second, "zOrder").value_or("-"));
    }
    EXPECT_EQ(z, (std::vector<std::string>{"0", "-", "1", "7", "2", "3", "4", "5", "6", "7", "8",
                                           "9", "10", "11", "12", "70", "-"}));
    EXPECT_EQ(attr(built_program(1).get_child("timepanel"), "zOrder"), "0");

    // The audio unit and the clock's hand are numbered or not by their rules;
    // the clock's empty face places nothing.
    EXPECT_EQ(attr(b0.get_child("muzak.unit"), "order"), "0");
    EXPECT_EQ(attr(b0.get_child("clockpanel.hour"), "order"), std::nullopt);
    EXPECT_EQ(attr(b0.get_child("clockpanel.hour"), "image"), "/share/" + md5_of("picture") + ".png");
    EXPECT_EQ(attr(b0.get_child("clockpanel"), "bgImage"), "");
    EXPECT_EQ(attr(b0.get_child("animationbg"), "file"), "/share/" + md5_of("picture") + ".png");
}

TEST_F(Build, MediaAreListedInWalkOrderWithDuplicatesAndTheirTotal) {
    const std::string png = media_file("a.png", "1234567");        // 7 bytes
    const std::string jpg = media_file("b.JPG", "abc");            // 3 bytes
    const std::string face = media_file("face.bmp", "12345");      // 5 bytes
    const std::string song = media_file("dir.v2/song.mp3", "xy");  // 2 bytes
    ptree& program = add_program();
    ptree& pics = add_child(program, "picturepanel", {});
    add_child(pics, "picUnit", {{"file", png}, {"fileType", "png"}});
    add_child(pics, "picUnit", {{"file", jpg}});
    add_child(pics, "picUnit", {{"file", png}});
    ptree& clock = add_child(program, "clockpanel", {{"bgImage", face}});
    add_child(clock, "hour", {{"image", jpg}});
    add_child(clock, "minute", {{"image", ""}});
    add_child(add_child(program, "muzak", {}), "unit", {{"file", song}});
    ptree& border = add_child(program, "borderpanel", {});
    add_child(border, "unit", {{"file1", jpg}, {"file2", png}});

    make();
    std::vector<std::string> order;
    for (const auto& e : list->uploadList) order.push_back(e.first + " " + e.second.first);
    const std::string sPng = "/share/" + md5_of("1234567") + ".png";
    const std::string sJpg = "/share/" + md5_of("abc") + ".JPG";
    ASSERT_EQ(order.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 8),
              (std::vector<std::string>{png + " " + sPng, jpg + " " + sJpg, png + " " + sPng,
                                        jpg + " " + sJpg,
                                        face + " /share/" + md5_of("12345") + ".bmp",
                                        song + " /share/" + md5_of("xy") + ".mp3",
                                        jpg + " " + sJpg, png + " " + sPng}));
    long long media = 0;
    for (std::size_t i = 0; i < 8; ++i) media += list->uploadList[i].second.second;
    EXPECT_EQ(media, 7 + 3 + 7 + 3 + 5 + 2 + 3 + 7);
    EXPECT_EQ(list->totalBytes.load(),
              media + list->uploadList[8].second.second + list->uploadList[9].second.second);

    // Attributes keep their place when rewritten; "order" comes last.
    const ptree built = built_program(0);
    EXPECT_EQ(attr_list(*children(built.get_child("picturepanel"))[0]),
              "file=" + sPng + ";fileType=png;order=0;");
    EXPECT_EQ(attr_list(built.get_child("borderpanel.unit")),
              "file1=" + sJpg + ";file2=" + sPng + ";order=0;");
}

TEST_F(Build, UnreadableMediaKeepTheirPathsAndGetNoNumber) {
    const std::string png = media_file("a.png", "pic");
    const std::string missing = media + "missing.png";
    ptree& program = add_program();
    ptree& pics = add_child(program, "picturepanel", {});
    add_child(pics, "picUnit", {{"file", png}});
    add_child(pics, "picUnit", {{"file", missing}});
    add_child(pics, "picUnit", {{"file", png}});
    ptree& text = add_child(program, "textpanel", {});
    add_child(text, "imageUnit", {{"file", missing}, {"content", "never by content"}});
    add_child(text, "textUnit", {{"content", "hello"}});
    add_child(text, "imageUnit", {{"file", ""}});
    add_child(text, "imageUnit", {{"file", png}});
    add_child(text, "other", {});
    ptree& rich = add_child(program, "richtextpanel", {});
    add_child(rich, "textUnit", {{"content", "x"}, {"bgImagePath", ""}});
    add_child(rich, "textUnit", {{"content", "y"}, {"bgImagePath", png}});
    ptree& db = add_child(program, "databasepanel", {});
    add_child(db, "dbUnit", {{"bgImage", ""}});
    add_child(db, "dbUnit", {{"bgImage", missing}});
    add_child(db, "dbUnit", {{"bgImage", png}});
    ptree& border = add_child(program, "borderpanel", {});
    add_child(border, "unit", {{"file1", missing}, {"file2", png}});  // skipped whole
    add_child(border, "unit", {{"file1", ""}, {"file2", png}});       // file2 only, no number
    add_child(border, "unit", {{"file2", png}});
    add_child(border, "unit", {{"file1", png}});

    make();
    const std::string s = "/share/" + md5_of("pic") + ".png";
    const ptree built = built_program(0);
    struct Row {
        const char* panel;
        std::vector<std::string> expected;  // per unit: "<media>|<order>"
        const char* media;
    };
    const Row rows[] = {
        {"picturepanel", {s + "|0", missing + "|-", s + "|1"}, "file"},
        {"textpanel", {missing + "|-", "-|0", "|-", s + "|1", "-|-"}, "file"},
        {"richtextpanel", {"|-", s + "|0"}, "bgImagePath"},
        {"databasepanel", {"|0", missing + "|1", s + "|2"}, "bgImage"},
        {"borderpanel", {missing + "|-", s + "|-", s + "|-", s + "|0"}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.panel);
        std::vector<std::string> got;
        for (const ptree* unit : children(built.get_child(row.panel))) {
            // A border unit shows its first file, or its second when the first is empty.
            std::string media;
            if (row.media) {
                media = attr(*unit, row.media).value_or("-");
            } else {
                media = attr(*unit, "file1").value_or("");
                if (media.empty()) media = attr(*unit, "file2").value_or("-");
            }
            got.push_back(media + "|" + attr(*unit, "order").value_or("-"));
        }
        EXPECT_EQ(got, row.expected);
    }
    // The skipped border unit's second file stays local.
    EXPECT_EQ(attr(*children(built.get_child("borderpanel"))[0], "file2"), png);
}

TEST_F(Build, ColourTextUnitsCountMasksAndTextsApart) {
    const std::string png = media_file("m.png", "mask");
    ptree& program = add_program();
    add_child(program, "picturepanel", {});
    ptree& panel = add_child(program, "colortextpanel", {{"zOrder", "4"}, {"x", "0"}});
    add_child(panel, "maskUnit", {{"file", png}});
    add_child(panel, "hollowUnit", {{"file", png}});
    add_child(panel, "maskUnit", {{"file", media + "gone.png"}});
    ptree& plain = add_child(panel, "textUnit", {{"content", "a"}});
    add_child(plain, "line", {});
    add_child(plain, "line", {});
    add_child(panel, "maskUnit", {{"file", png}});
    add_child(panel, "otherUnit", {{"file", png}});
    add_child(panel, "hollowUnit", {});

    make();
    const ptree built = built_program(0);
    EXPECT_EQ(attr(built.get_child("colortextpanel"), "zOrder"), "4");
    std::vector<std::string> orders;
    for (const ptree* unit : children(built.get_child("colortextpanel"))) {
        orders.push_back(attr(*unit, "order").value_or("-"));
    }
    EXPECT_EQ(orders, (std::vector<std::string>{"0", "0", "-", "1", "1", "-", "2"}));
    std::vector<std::string> lines;
    for (const ptree* line : children(*children(built.get_child("colortextpanel"))[3])) {
        lines.push_back(attr(*line, "order").value_or("-"));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"0", "1"}));
    // The picture panel before it took layer 0 and the layer counter did not move.
    EXPECT_EQ(attr(built.get_child("picturepanel"), "zOrder"), "0");
}

TEST_F(Build, VideosAreHashedInPiecesOrNamedByTheirRecordedDigests) {
    // Larger than two pieces, and not a multiple of the piece.
    std::string big(2 * sl::kVideoPiece + 12345, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string large = media_file("large.MP4", big);
    const std::string empty = media_file("empty.mkv", "");
    const std::string known = media_file("known.avi", "content the build must not read");
    const std::string near = media_file("known.avi2", "near");
    ptree& program = add_program();
    ptree& panel = add_child(program, "videopanel", {});
    add_child(panel, "videoUnit", {{"source", "0"}, {"file", large}, {"crop", ""}});
    add_child(panel, "videoUnit", {{"source", "0"}, {"file", ""}});
    add_child(panel, "videoUnit", {{"source", "1"}, {"file", empty}});
    add_child(panel, "videoUnit", {{"source", "0"}, {"file", media + "missing.mp4"}});
    add_child(panel, "videoUnit", {{"source", "10"}, {"file", "rtsp://camera/stream"}});
    add_child(panel, "videoUnit", {{"source", "0"}, {"file", known}});
    add_child(panel, "videoUnit", {{"source", "0"}, {"file", near}});

    const std::string recorded = "0123456789abcdef0123456789abcdef";
    add_video_md5(list.get(), recorded.c_str(), known.c_str());
    add_video_md5(list.get(), "ffffffffffffffffffffffffffffffff", (known + " ").c_str());

    make();
    const std::vector<std::string> expected_files = {
        "/share/" + md5_of(big) + ".MP4", "", "/share/" + kEmptyMd5 + ".mkv",
        media + "missing.mp4", "rtsp://camera/stream", "/share/" + recorded + ".avi",
        "/share/" + md5_of("near") + ".avi2"};
    const std::vector<std::string> expected_orders = {"0", "-", "1", "-", "2", "3", "4"};
    const std::vector<std::string> expected_sources = {"0", "0", "1", "0", "0", "0", "0"};
    std::vector<std::string> files, orders, sources;
    const ptree built = built_program(0);
    for (const ptree* unit : children(built.get_child("videopanel"))) {
        files.push_back(attr(*unit, "file").value_or("-"));
        orders.push_back(attr(*unit, "order").value_or("-"));
        sources.push_back(attr(*unit, "source").value_or("-"));
    }
    EXPECT_EQ(files, expected_files);
    EXPECT_EQ(orders, expected_orders);
    EXPECT_EQ(sources, expected_sources);

    const auto shared = listed("/share/");
    ASSERT_EQ(shared.size(), 4u);
    EXPECT_EQ(shared[0].second.second, static_cast<long long>(big.size()));
    EXPECT_EQ(shared[1].second.second, 0);
    EXPECT_EQ(shared[2].first, known);
    EXPECT_EQ(shared[2].second.second, 31);
}

TEST_F(Build, RecordedDigestOfAMissingVideoStopsTheBuild) {
    ptree& program = add_program();
    add_child(add_child(program, "videopanel", {}), "videoUnit",
              {{"source", "0"}, {"file", media + "gone.mp4"}});
    add_video_md5(list.get(), "0123456789abcdef0123456789abcdef", (media + "gone.mp4").c_str());
    EXPECT_ANY_THROW(make());
    EXPECT_TRUE(listed("/programs/").empty());
}

TEST_F(Build, ARepeatedBuildGivesTheSameFilesAndLeavesTheProgramsAsComposed) {
    const std::string png = media_file("a.png", "pic");
    const std::string mp4 = media_file("v.mp4", "video");
    ptree& program = add_program();
    add_child(add_child(program, "picturepanel", {{"zOrder", "3"}}), "picUnit", {{"file", png}});
    ptree& videos = add_child(program, "videopanel", {});
    add_child(videos, "videoUnit", {{"source", "10"}, {"file", "/cam/live.mp4"}});
    add_child(videos, "videoUnit", {{"source", "0"}, {"file", mp4}});
    list->SetPlayListStyle(1, 8, 0, 0, 8, 0, 25);
    ASSERT_FALSE(list->programs.empty());
    ASSERT_FALSE(list->entries.empty());
    const ptree composed = *list->programs[0];
    const ptree composedEntry = *list->entries[0];

    make();
    const auto first = list->uploadList;
    ASSERT_FALSE(first.empty());
    const long long firstTotal = list->totalBytes;
    const std::string firstList = read_file(first.back().first);
    make();
    ASSERT_EQ(list->uploadList, first);
    EXPECT_EQ(list->totalBytes.load(), firstTotal);
    EXPECT_EQ(read_file(list->uploadList.back().first), firstList);
    EXPECT_EQ(attr(built_list().get_child("program"), "times"),
              "08:00:00 08:00:10,08:00:10 08:00:20,08:00:20 08:00:25,");
    EXPECT_EQ(*list->programs[0], composed);
    EXPECT_EQ(*list->entries[0], composedEntry);
    EXPECT_EQ(printed, "");  // every folder exists by now
}

TEST_F(Build, ACancelledBuildFailsAndLeavesOnlyWhatWasThereBefore) {
    const std::string png = media_file("a.png", "pic");
    ptree& program = add_program();
    add_child(add_child(program, "picturepanel", {{"zOrder", "9"}}), "picUnit", {{"file", png}});
    add_child(program, "clockpanel", {{"bgImage", png}});

    // Cancelled before it starts: nothing at all is made.
    list->transferClient.SetUpload(false);
    EXPECT_THROW(make(), sl::BuildCancelled);
    EXPECT_FALSE(boost::filesystem::exists(work));
    sltest::capture_log();
    EXPECT_EQ(make_program(list.get(), work.c_str()), -10);
    sltest::captured_log();
    EXPECT_EQ(list->status, -10);
    EXPECT_FALSE(list->built);
    EXPECT_FALSE(boost::filesystem::exists(work));
    EXPECT_FALSE(list->transferClient.GetUpload());  // the build never sets it again

    // Cancelled after a build completed: that build's files stay as they were.
    list = std::make_unique<play_list>(1920, 1080, 3);
    ptree& again = add_program();
    add_child(add_child(again, "picturepanel", {}), "picUnit", {{"file", png}});
    make();
    const auto before = files_under(work);
    ASSERT_EQ(before.size(), 2u);
    list->transferClient.SetUpload(false);
    EXPECT_THROW(make(), sl::BuildCancelled);
    EXPECT_EQ(files_under(work), before);
    EXPECT_FALSE(list->built);
}

// A cancel that comes while a program's file is written: the build fails
// once that file is written, before its playlist file, and takes back what
// it wrote. The calendar clock is read once for each file the build writes,
// so the cancel comes from there, as the i-th file is named.
play_list* g_cancelled_list = nullptr;
int g_cancel_at = 0;
std::atomic<int> g_stamps{0};
std::time_t cancelling_clock() {
    if (++g_stamps == g_cancel_at && g_cancelled_list != nullptr) g_cancelled_list->transferClient.SetUpload(false);
    return 1700000000;
}

TEST_F(Build, ACancelWhileAProgramFileIsWrittenFailsTheBuildBeforeItsPlaylistFile) {
    const std::string png = media_file("a.png", "pic");
    for (int i = 0; i < 2; ++i) add_child(add_child(add_program(), "picturepanel", {}), "picUnit", {{"file", png}});
    g_cancelled_list = list.get();
    sl::set_calendar_clock(cancelling_clock);
    // The first program's file, then the last one's.
    for (int at : {1, 2}) {
        SCOPED_TRACE(at);
        list->transferClient.SetUpload(true);
        g_stamps = 0;
        g_cancel_at = at;
        EXPECT_THROW(make(), sl::BuildCancelled);
        EXPECT_EQ(g_stamps.load(), at) << "no file is named after the cancel";
        EXPECT_FALSE(list->built);
        for (const auto& file : files_under(work)) ADD_FAILURE() << file.first << " left";
    }
    g_cancelled_list = nullptr;
}

// The read position of this process's open descriptor of `path`, or -1.
long long read_position(const std::string& path) {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    long long position = -1;
    while (dirent* d = readdir(fds)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + d->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != path) continue;
        const std::string info = read_file(std::string("/proc/self/fdinfo/") + d->d_name);
        position = std::atoll(info.c_str() + info.find("pos:") + 4);
    }
    closedir(fds);
    return position;
}

TEST_F(Build, ACancelWhileAVideoIsHashedStopsTheHashingAndFailsTheBuild) {
    // A sparse video that takes seconds to hash: the cancel comes as soon as
    // the first pieces have been read.
    const std::string video = media + "long.mp4";
    {
        const int fd = open(video.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Just under 2 GiB: a size every file system and emulator takes.
        ASSERT_EQ(ftruncate(fd, 2047LL * 1024 * 1024), 0) << std::strerror(errno);
        close(fd);
    }
    const std::string png = media_file("a.png", "pic");
    ptree& program = add_program();
    ptree& videos = add_child(program, "videopanel", {});
    add_child(videos, "videoUnit", {{"source", "0"}, {"file", video}});
    add_child(videos, "videoUnit", {{"source", "10"}, {"file", "/cam"}});
    add_child(add_child(program, "picturepanel", {}), "picUnit", {{"file", png}});
    ptree& next = add_program();
    add_child(add_child(next, "picturepanel", {}), "picUnit", {{"file", png}});

    // The canceller gives up once the build has ended without reading the
    // video, rather than at its deadline.
    std::atomic<bool> cancelled{false}, made{false};
    std::thread canceller([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!made && std::chrono::steady_clock::now() < deadline) {
            if (read_position(video) > 0) {
                list->transferClient.SetUpload(false);
                cancelled = true;
                return;
            }
            std::this_thread::yield();
        }
    });
    EXPECT_THROW(make(), sl::BuildCancelled);
    made = true;
    canceller.join();
    ASSERT_TRUE(cancelled);

    // The video was never named by the digest of a part, and no program
    // file names media that were not placed.
    EXPECT_TRUE(list->uploadList.empty());
    EXPECT_TRUE(files_under(work).empty());
    EXPECT_FALSE(list->built);
}

// A cancel that comes while a large picture or sound is hashed: the
// hashing stops within a piece, the build fails as cancelled within the
// bound a transfer's cancel has, nothing is named by the digest of a part,
// and the log does not call the file unreadable. (Sparse files: cheap to
// make, seconds to hash whole.)
TEST_F(Build, ACancelWhileAnyMediaFileIsHashedStopsTheHashingAndFailsTheBuild) {
    struct Case {
        const char* panel;
        const char* unit;
        const char* attribute;
        const char* name;
    };
    for (const Case& c : {Case{"picturepanel", "picUnit", "file", "large.bmp"},
                          Case{"muzak", "unit", "file", "large.wav"},
                          Case{"richtextpanel", "textUnit", "bgImagePath", "large.jpg"}}) {
        SCOPED_TRACE(c.panel);
        list = std::make_unique<play_list>(1920, 1080, 3);
        const std::string path = media + c.name;
        constexpr long long kSize = 2047LL * 1024 * 1024;
        {
            const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, kSize), 0) << std::strerror(errno);
            close(fd);
        }
        add_child(add_child(add_program(), c.panel, {}), c.unit, {{c.attribute, path}});

        std::atomic<bool> made{false};
        std::atomic<long long> cancelledAt{0};
        std::thread canceller([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!made && std::chrono::steady_clock::now() < deadline) {
                if (read_position(path) > 0) {
                    cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
                    list->transferClient.SetUpload(false);
                    return;
                }
                std::this_thread::yield();
            }
        });
        EXPECT_THROW(make(), sl::BuildCancelled);
        const auto ended = std::chrono::steady_clock::now();
        made = true;
        canceller.join();
        ASSERT_NE(0, cancelledAt.load()) << "the file was never read";
        // The bound of a transfer's cancel (two seconds), with what a busy
        // machine may add.
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            ended - std::chrono::steady_clock::time_point(
                        std::chrono::steady_clock::duration(cancelledAt.load())));
        const std::chrono::milliseconds bound = std::chrono::seconds(2) + kBusyMargin;
        EXPECT_LT(took.count(), bound.count()) << "ms from the cancel to the build's end";
        EXPECT_TRUE(list->uploadList.empty());
        EXPECT_TRUE(files_under(work).empty());
        // The host reads of a cancel, not of a file that could not be read.
        EXPECT_EQ(std::string::npos, printed.find("cannot be read")) << printed;
        ::unlink(path.c_str());
    }
}

// A media file that cannot be read (gone, a folder by that name) is left
// out of the build, as is what names it, and the host is told: one log
// line naming it, however many units name it.
TEST_F(Build, AnUnreadableMediaFileIsLeftOutWithOneLogLineNamingIt) {
    const std::string png = media_file("a.png", "picture");
    const std::string gone = media + "gone.png";
    const std::string folder = media + "folder.jpg";
    const std::string clip = media + "gone.mp4";
    boost::filesystem::create_directories(folder);
    ptree& program = add_program();
    ptree& pictures = add_child(program, "picturepanel", {});
    for (const std::string& file : {gone, png, folder, gone})
        add_child(pictures, "picUnit", {{"file", file}});
    add_child(add_child(program, "videopanel", {}), "videoUnit", {{"source", "0"}, {"file", clip}});
    add_child(add_child(add_program("q"), "muzak", {}), "unit", {{"file", gone}});

    make();
    ASSERT_EQ(1u, listed("/share/").size());
    EXPECT_EQ(png, listed("/share/")[0].first);
    for (const std::string& file : {gone, folder, clip}) {
        SCOPED_TRACE(file);
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = printed.find(file, at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(1u, lines) << printed;
    }
    EXPECT_NE(std::string::npos, printed.find("build: the media file " + gone + " cannot be read and is left out")) << printed;
}

// A picture that grows while the build reads it (the host still writes
// it): it is never named by the digest of a part of it. The build reads it
// once more and then refuses it, or names exactly the bytes it lists.
TEST_F(Build, AFileThatGrowsWhileItIsReadIsNeverNamedByAPart) {
    // In memory where it can be: a disk would write out what it grows by.
    ScratchFolder fast("sl-growing", memory_folder());
    ASSERT_FALSE(fast.path.empty());
    const std::string png = fast.path + "/growing.png";
    const TwoProcessors processors;
    processors.keep_to(0);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_file(png, std::string(256 * 1024, 'a'));
        list = std::make_unique<play_list>(1920, 1080, 3);
        add_child(add_child(add_program(), "picturepanel", {}), "picUnit", {{"file", png}});
        std::atomic<bool> built{false};
        std::atomic<long long> grown{0};
        // It grows in small steps until the build has ended: slowly enough
        // that the build can read it, without a pause it could fall into.
        std::thread writer([&] {
            processors.keep_to(1);
            const int fd = ::open(png.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            const std::string piece(64, 'b');
            while (fd >= 0 && !built && grown < 64LL * 1024 * 1024) {
                if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
                    break;
                grown += static_cast<long long>(piece.size());
                std::this_thread::yield();
            }
            if (fd >= 0) ::close(fd);
            built = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (grown.load() == 0 && !built && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        sltest::capture_log();
        const int status = make_program(list.get(), work.c_str());
        const std::string logged = sltest::captured_log();
        built = true;
        writer.join();
        ASSERT_GT(grown.load(), 0) << "the file never grew";

        const auto shared = listed("/share/");
        if (status == 0) {
            ASSERT_EQ(shared.size(), 1u);
            const std::string content = read_file(png);
            const auto size = static_cast<std::size_t>(shared[0].second.second);
            EXPECT_EQ(shared[0].second.first, "/share/" + md5_of(content.substr(0, size)) + ".png");
        } else {
            EXPECT_EQ(status, -1);
            EXPECT_NE(logged.find("changed while it was read"), std::string::npos) << logged;
            EXPECT_TRUE(shared.empty());
            EXPECT_TRUE(listed("/programs/").empty());
            EXPECT_FALSE(list->built);
        }
    }
}

TEST_F(Build, BrokenTreesStopTheBuildBeforeTheirProgramFile) {
    const std::string png = media_file("a.png", "pic");
    struct Case {
        const char* name;
        const char* tag;
        const char* unit;  // null: the attributes are the panel's
        Attrs attrs;
    };
    const Case cases[] = {
        {"audio without file", "muzak", "unit", {{"volume", "1"}}},
        {"picture without file", "picturepanel", "picUnit", {{"fileType", "png"}}},
        {"video without file", "videopanel", "videoUnit", {{"source", "0"}}},
        {"video without source", "videopanel", "videoUnit", {{"file", png}}},
        {"video source not a number", "videopanel", "videoUnit", {{"file", png}, {"source", "ten"}}},
        {"rich text without background", "richtextpanel", "textUnit", {{"content", "x"}}},
        {"database unit without background", "databasepanel", "dbUnit", {}},
        {"clock without face", "clockpanel", nullptr, {}},
        {"animation without file", "animationbg", nullptr, {}},
        {"media without extension", "picturepanel", "picUnit", {{"file", media + "noext"}}},
        {"extension only in a folder name", "picturepanel", "picUnit",
         {{"file", media + "dir.d/file"}}},
        {"unreadable media without extension", "muzak", "unit", {{"file", "/nowhere/x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list = std::make_unique<play_list>(1, 1, 1);
        ptree& good = add_program();
        add_child(add_child(good, "picturepanel", {}), "picUnit", {{"file", png}});
        ptree& program = add_program();
        add_child(add_child(program, "picturepanel", {}), "picUnit", {{"file", png}});
        if (c.unit) {
            add_child(add_child(program, c.tag, {}), c.unit, c.attrs);
        } else {
            add_child(program, c.tag, c.attrs);
        }
        list->status = 0;
        sltest::capture_log();
        make_program(list.get(), work.c_str());
        const std::string out = sltest::captured_log();
        EXPECT_EQ(list->status, -1);
        EXPECT_NE(out.find("make_program"), std::string::npos) << out;
        // What came before stays: the first program's file and both media.
        EXPECT_EQ(listed("/programs/").size(), 1u);
        EXPECT_EQ(listed("/share/").size(), 2u);
        EXPECT_EQ(list->fileCount.load(), 0);
    }

    // A program tree without its "program" element.
    list = std::make_unique<play_list>(1, 1, 1);
    list->AddProgram(new ptree(), new ptree());
    EXPECT_ANY_THROW(make());
    EXPECT_TRUE(list->uploadList.empty());
}

// Fills the file system of `folder` with the file `name` until it is full,
// then gives back `pages` pages of 4 KiB; true when it filled up.
bool fill_leaving(const std::string& folder, const std::string& name, int pages) {
    const std::string path = folder + name;
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    off_t size = 0;
    for (;;) {
        const ssize_t n = write(fd, block.data(), block.size());
        if (n <= 0) break;
        size += n;
    }
    const bool full = errno == ENOSPC && size >= pages * 4096;
    if (full && ftruncate(fd, size - pages * 4096) != 0) return false;
    close(fd);
    return full;
}

// A build that fails takes back the files it wrote, and only those: an
// earlier build's files stay, the one this build wrote again under the same
// name included. Failing by a broken tree on the machine's own disk, and by
// a full disk: a small tmpfs in a mount namespace of the test's own.
TEST_F(Build, AFailedBuildRemovesTheFilesItWroteAndKeepsEveryOlderOne) {
    const std::string png = media_file("a.png", "pic");
    const std::string noExtension = media_file("noextension", "pic");
    // Programs of one picture each, named as given: a program composed
    // alike in two playlists is written as the same file.
    auto compose = [&](std::initializer_list<const char*> names, bool brokenLast) {
        list = std::make_unique<play_list>(1920, 1080, 3);
        for (const char* name : names) {
            add_child(add_child(add_program(name), "picturepanel", {}), "picUnit", {{"file", png}});
        }
        if (brokenLast) {
            add_child(add_child(add_program("broken"), "picturepanel", {}), "picUnit",
                      {{"file", noExtension}});
        }
    };
    auto failing_build = [&](const std::string& folder, bool fullDisk) {
        work = folder + "work/";
        compose({"a"}, false);
        make();
        if (fullDisk) {
            ASSERT_TRUE(fill_leaving(folder, "filler", 2)) << std::strerror(errno);
        }
        const auto older = files_under(folder);
        ASSERT_EQ(older.size(), fullDisk ? 3u : 2u);

        // "a" again, then programs whose files are new: with two pages free,
        // the disk takes the first two of them and refuses the third.
        compose({"a", "b", "c", "d", "e"}, !fullDisk);
        sltest::capture_log();
        EXPECT_EQ(make_program(list.get(), work.c_str()), -1);
        const std::string out = sltest::captured_log();
        if (fullDisk) {
            EXPECT_NE(out.find("No space left"), std::string::npos) << out;
        }
        EXPECT_GE(listed("/programs/").size(), fullDisk ? 2u : 5u) << "new files were written";
        EXPECT_EQ(files_under(folder), older);
        EXPECT_FALSE(list->built);
    };

    // Files placed as the build goes (batches of one), or all at its end.
    const sl::Tunables saved = sl::tunables();
    for (const std::size_t batch : {std::size_t{64}, std::size_t{1}}) {
        SCOPED_TRACE("batches of " + std::to_string(batch));
        sl::tunables().placement_batch_files = batch;
        const std::string under = root + "/" + std::to_string(batch);
        {
            SCOPED_TRACE("a broken tree");
            failing_build(under + "/plain/", false);
        }
        SCOPED_TRACE("a full disk");
        const std::string disk = under + "/disk/";
        boost::filesystem::create_directories(disk);
        std::string why;
        if (!in_private_mount({disk, "256k"}, [&] { failing_build(disk, true); }, &why)) {
            sl::tunables() = saved;
            SLTEST_SKIP_WITHOUT_MOUNTS(why);
        }
    }
    sl::tunables() = saved;
}

// A file is hashed for its name only while it holds still: one rewritten in
// place (the same size, new bytes) while it is read is read once more and
// named by the bytes it holds then; one rewritten during both readings is
// refused. What is no regular file (a device, a folder, a named pipe) is
// unreadable, and a pipe is not waited on.
TEST(HostFiles, ADigestNamesTheBytesOfAFileThatHeldStill) {
    ScratchFolder scratch("host-files-digest");
    ASSERT_FALSE(scratch.path.empty());
    const std::string path = scratch.path + "/picture.png";
    const std::string before(16, 'a'), after(16, 'b');
    // A rewrite in place, stamped with a time of its own: a change within
    // one tick of the clock still shows.
    int rewrites = 0;
    const auto rewrite = [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(sl::write_all(fd, after));
        const struct timespec stamp[2] = {{1000000000 + ++rewrites, 0}, {1000000000 + rewrites, 0}};
        EXPECT_EQ(0, ::futimens(fd, stamp));
        ::close(fd);
    };
    struct Case {
        const char* what;
        std::set<int> rewrittenAt;  // the calls of go_on that rewrite it first
        bool refused;
    };
    // go_on is asked once after the file opens, then before each piece of
    // 4 bytes: calls 2 to 5 read it the first time, 6 to 9 the second.
    for (const Case& c : {Case{"still", {}, false}, Case{"rewritten in the first reading", {3}, false},
                          Case{"rewritten in both readings", {3, 7}, true},
                          Case{"rewritten in the first reading and as the second begins", {3, 6}, true}}) {
        SCOPED_TRACE(c.what);
        write_file(path, before);
        rewrites = 0;
        int calls = 0;
        const auto go_on = [&] {
            if (c.rewrittenAt.count(++calls) != 0) rewrite();
            return true;
        };
        if (c.refused) {
            EXPECT_THROW(sl::digest_file(path, 4, go_on), sl::FileChanged);
            continue;
        }
        const sl::FileDigest digest = sl::digest_file(path, 4, go_on);
        EXPECT_EQ(sl::FileDigest::done, digest.outcome);
        EXPECT_EQ(md5_of(read_file(path)), digest.md5);
        EXPECT_EQ(16, digest.size);
        EXPECT_EQ(sl::identity_at(path), std::optional<sl::FileIdentity>(digest.identity));
    }

    // Pieces of one byte name it too.
    write_file(path, before);
    const sl::FileDigest bytewise = sl::digest_file(path, 1, [] { return true; });
    EXPECT_EQ(sl::FileDigest::done, bytewise.outcome);
    EXPECT_EQ(md5_of(before), bytewise.md5);

    const std::string pipe = scratch.path + "/pipe.png";
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    for (const std::string& odd : {std::string("/dev/null"), scratch.path, pipe}) {
        SCOPED_TRACE(odd);
        EXPECT_EQ(sl::FileDigest::unreadable, sl::digest_file(odd, 4, [] { return true; }).outcome);
    }
    // Read on descriptor 0, as a host whose standard input is closed reads
    // it: named all the same, and the descriptor let go.
    write_file(path, before);
    EXPECT_EQ("", sltest::in_child([&] {
        ::close(0);
        const sl::FileDigest digest = sl::digest_file(path, 4, [] { return true; });
        EXPECT_EQ(sl::FileDigest::done, digest.outcome);
        EXPECT_EQ(md5_of(before), digest.md5);
        EXPECT_LT(::fcntl(0, F_GETFD), 0);
    }));

    // A regular file whose read fails, as one on a bad sector does: a
    // process's memory file, read at its start where nothing is mapped.
    EXPECT_EQ(sl::FileDigest::unreadable,
              sl::digest_file("/proc/self/mem", 4, [] { return true; }).outcome);
}

// Failed work takes back a file it placed only while the name still holds
// that very file: one that another build (or the host) put under the name
// since stays, and so does one that stood there before.
TEST(HostFiles, TakingBackRemovesOnlyTheVeryFilePlaced) {
    ScratchFolder scratch("host-files");
    ASSERT_FALSE(scratch.path.empty());
    const std::string name = scratch.path + "/0123456789abcdef.xml";
    const sl::Folder folder = sl::Folder::open(scratch.path, false);
    auto place = [&](const std::string& content) {
        sl::NewFile file = sl::create_new_file(folder, "stamp", ".xml");
        const int error = sl::write_all(file.fd, content) ? 0 : errno;
        return sl::place_new_file(folder, file, error, "0123456789abcdef.xml");
    };
    const sl::PlacedFile first = place("the build's own");
    EXPECT_TRUE(first.fresh);
    sl::take_back(first);
    EXPECT_FALSE(boost::filesystem::exists(name)) << "still the build's own: taken back";

    const sl::PlacedFile mine = place("the build's own");
    ASSERT_TRUE(mine.fresh);
    const sl::PlacedFile theirs = place("another build's");
    EXPECT_FALSE(theirs.fresh);
    sl::take_back(mine);
    sl::take_back(theirs);
    EXPECT_EQ("another build's", read_file(name));
}

// What tells the very file placed from a later file that took its name
// and its inode number: the change time it had once placed, and its inode
// generation where the file system tells one. Each must tell on its own: a
// file system without generations has only the change time, and where two
// files can share a change time (times of whole seconds, a clock set back)
// only the generation is left. A record that differs from the file in one
// mark alone is not that file: nothing is removed under it.
TEST(HostFiles, APlacedFileIsTheVeryFileOnlyWhileEachOfItsMarksHolds) {
    ScratchFolder scratch("host-files-marks");
    ASSERT_FALSE(scratch.path.empty());
    const std::string name = scratch.path + "/0123456789abcdef.xml";
    const sl::Folder folder = sl::Folder::open(scratch.path, false);
    sl::NewFile file = sl::create_new_file(folder, "stamp", ".xml");
    const int error = sl::write_all(file.fd, "the build's own") ? 0 : errno;
    const sl::PlacedFile placed = sl::place_new_file(folder, file, error, "0123456789abcdef.xml");

    // Each mark alone differs, in a record that knows the file's generation
    // and in one taken where none was told.
    struct Case {
        const char* what;
        std::function<void(sl::PlacedFile&)> differ;
    };
    const Case cases[] = {
        {"another change time", [](sl::PlacedFile& r) { r.changed += 1; }},
        {"another generation", [](sl::PlacedFile& r) { r.generation += 1; }},
        {"another inode", [](sl::PlacedFile& r) { r.inode += 1; }},
        {"another device", [](sl::PlacedFile& r) { r.device += 1; }},
    };
    if (!placed.hasGeneration)
        std::printf("this file system tells no inode generation: only records without one are tried\n");
    for (const bool generationKnown : {true, false}) {
        if (generationKnown && !placed.hasGeneration) continue;
        for (const Case& c : cases) {
            if (!generationKnown && std::string(c.what) == "another generation") continue;
            SCOPED_TRACE(std::string(c.what) + (generationKnown ? ", generation known" : ", no generation known"));
            sl::PlacedFile record = placed;
            record.hasGeneration = generationKnown;
            c.differ(record);
            EXPECT_FALSE(sl::still_placed(record));
            EXPECT_FALSE(sl::remove_placed(record));
            EXPECT_TRUE(boost::filesystem::exists(name));
        }
    }
    // The record as taken, with or without its generation.
    sl::PlacedFile withoutGeneration = placed;
    withoutGeneration.hasGeneration = false;
    EXPECT_TRUE(sl::still_placed(withoutGeneration));
    EXPECT_TRUE(sl::still_placed(placed));
    EXPECT_TRUE(sl::remove_placed(placed));
    EXPECT_FALSE(boost::filesystem::exists(name));
}

// A file that cannot be placed (its write failed, or its name is taken by
// a folder) leaves neither its temporary name nor its descriptor behind:
// work that fails this way many times over holds no more files open.
TEST(HostFiles, AFileThatCannotBePlacedLeavesNoNameAndNoDescriptor) {
    ScratchFolder scratch("host-files-unplaced");
    ASSERT_FALSE(scratch.path.empty());
    ASSERT_TRUE(boost::filesystem::create_directories(scratch.path + "/taken.xml/inside"));
    const sl::Folder folder = sl::Folder::open(scratch.path, false);
    struct Case {
        const char* what;
        int writeError;
        const char* finalName;
    };
    for (const Case& c : {Case{"the write failed", ENOSPC, "free.xml"},
                          Case{"a folder holds the name", 0, "taken.xml"}}) {
        SCOPED_TRACE(c.what);
        const std::map<int, std::string> before = open_descriptors();
        sl::NewFile file = sl::create_new_file(folder, "stamp", ".xml");
        ASSERT_TRUE(sl::write_all(file.fd, "content"));
        EXPECT_THROW(sl::place_new_file(folder, file, c.writeError, c.finalName), std::runtime_error);
        // The file holds no descriptor any more: a caller that closes what
        // it holds closes nothing of another.
        EXPECT_EQ(-1, file.fd);
        EXPECT_EQ(before, open_descriptors());
        EXPECT_EQ(std::vector<std::string>{"taken.xml"}, folder.names());
    }
}

// Two builds place the same name at the same moment (equal programs built
// into one folder); one of them fails, or is cancelled, and takes back what
// it placed. The other one's file stays under the name, however the two
// met: a name is taken fresh only when nothing stood there.
TEST(HostFiles, AFailedBuildNeverTakesBackANameAnEqualBuildCommitted) {
    ScratchFolder scratch("host-files-race", memory_folder());
    ASSERT_FALSE(scratch.path.empty());
    const std::string name = "0123456789abcdef0123456789abcdef.xml";
    const std::string path = scratch.path + "/" + name;
    constexpr int kRounds = 1000;
    const auto build = [&](const sl::Folder& folder, bool commits) {
        sl::NewFile file = sl::create_new_file(folder, "stamp", ".xml");
        const int error = sl::write_all(file.fd, "equal content") ? 0 : errno;
        const sl::PlacedFile placed = sl::place_new_file(folder, file, error, name);
        if (!commits) sl::take_back(placed);
    };
    // The failing build runs on a thread of its own, round after round; each
    // round starts both builds together.
    const TwoProcessors processors;
    std::atomic<int> started{-1}, ended{-1};
    std::thread failing([&] {
        processors.keep_to(1);
        const sl::Folder folder = sl::Folder::open(scratch.path, false);
        for (int round = 0; round < kRounds; ++round) {
            while (started.load() < round) std::this_thread::yield();
            build(folder, false);
            ended = round;
        }
    });
    processors.keep_to(0);
    const sl::Folder folder = sl::Folder::open(scratch.path, false);
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        started = round;
        build(folder, true);
        while (ended.load() < round) std::this_thread::yield();
        if (read_file(path) != "equal content") ++lost;
        ::unlink(path.c_str());
    }
    failing.join();
    EXPECT_EQ(0, lost) << "of " << kRounds << " rounds";
}

}  // namespace
}  // namespace sltest
