// The program and playlist files of a build: their text, names, folders and
// printed lines, the timed schedule, the counters the build publishes, and
// the progress report's arithmetic on a clock the test sets.
#include "build_fixture.h"

#include "admin/admin_fixture.h"
#include "support/controller_watch.h"
#include "support/in_child.h"
#include "support/log_capture.h"
#include "support/private_mount.h"

#include "emulator/emulator.h"
#include "programs/HostFiles.h"
#include "protocol/Tunables.h"
#include "protocol/WriteAll.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <set>
#include <thread>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

// Runs before the next lock taken on a copy's temporary file, once: what a
// sweep of another export may do in the moment between the creation of a
// copy's file and its lock. Every lock of the program passes here.
std::function<void(int fd)> g_beforeCopyLock;

extern "C" int flock(int fd, int operation) {
    if (g_beforeCopyLock && operation == LOCK_EX) {
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
        const std::string name = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
        const std::size_t slash = name.rfind('/');
        if (slash != std::string::npos && name.compare(slash + 1, 2, "x_") == 0 &&
            name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
            const std::function<void(int)> before = std::move(g_beforeCopyLock);
            g_beforeCopyLock = nullptr;
            before(fd);
        }
    }
    return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

// The allocations that succeed before the next one fails (std::bad_alloc),
// once; -1: none fails. Every allocation of the program passes here (each
// form of new and delete, so that a sanitizer's own never meets these).
std::atomic<long> g_allocationsBeforeFailure{-1};

void* operator new(std::size_t size) {
    long left = g_allocationsBeforeFailure.load();
    while (left >= 0 && !g_allocationsBeforeFailure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size > 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace sltest {
namespace {

std::time_t g_now = 0;
std::time_t test_clock() { return g_now; }

constexpr long long kSecond = 1000000000;  // on the monotonic clock
long long g_monotonic = 0;
long long test_monotonic() { return g_monotonic; }

struct Rate {
    long long total = -1, sent = -1;
    int rate = -1, remaining = -1, files = -1, done = -1;
};

Rate rate_of(play_list& list) {
    Rate r;
    list.GetRate(&r.total, &r.sent, &r.rate, &r.remaining, &r.files, &r.done);
    return r;
}

TEST_F(Build, WritesProgramAndPlaylistFilesUnderTheirDigests) {
    const std::string png = media_file("a.png", "picture");
    ptree& program = add_program("p&1", 30);
    add_child(add_child(program, "picturepanel", {{"x", "0"}, {"zOrder", "4"}}), "picUnit",
              {{"file", png}, {"fileType", "png"}});
    add_child(program, "timepanel", {{"zOrder", "5"}});
    sl::set_calendar_clock(&test_clock);
    g_now = 1700000000;
    sl::set_monotonic_clock(&test_monotonic);
    g_monotonic = 42 * kSecond;

    make();
    const std::string share = "/share/" + md5_of("picture") + ".png";
    const std::string programText =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<program name=\"p&amp;1\" bgColor=\"#000000\">\n"
        "\t<picturepanel x=\"0\" zOrder=\"0\">\n"
        "\t\t<picUnit file=\"" + share + "\" fileType=\"png\" order=\"0\"/>\n"
        "\t</picturepanel>\n"
        "\t<timepanel zOrder=\"1\"/>\n"
        "</program>\n";
    const std::string programMd5 = md5_of(programText);
    const std::string programLocal = work + "programs/program_0/" + programMd5 + ".xml";
    EXPECT_EQ(read_file(programLocal), programText);

    const std::string listText =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<list deviceType=\"3\" screenWidth=\"1920\" screenHeight=\"1080\">\n"
        "\t<program playMode=\"1\" playTime=\"30\" startDate=\"2024-01-01\" "
        "stopDate=\"2024-12-31\" startTime=\"08:00:00\" stopTime=\"20:00:00\" weekFlg=\"127\" "
        "times=\"\" programFile=\"/programs/" + programMd5 + ".xml\" order=\"0\" "
        "dllVersion=\"21.11.11.001\"/>\n"
        "</list>\n";
    const std::string listMd5 = md5_of(listText);
    const std::string listLocal = work + "lists/" + listMd5 + ".xml";
    EXPECT_EQ(read_file(listLocal), listText);

    using Entry = std::pair<std::string, std::pair<std::string, long long>>;
    EXPECT_EQ(list->uploadList,
              (std::vector<Entry>{
                  {png, {share, 7}},
                  {programLocal, {"/programs/" + programMd5 + ".xml",
                                  static_cast<long long>(programText.size())}},
                  {listLocal, {"/lists/" + listMd5 + ".xml",
                               static_cast<long long>(listText.size())}}}));
    EXPECT_EQ(list->totalBytes.load(),
              static_cast<long long>(7 + programText.size() + listText.size()));
    EXPECT_EQ(list->fileCount.load(), 3);
    EXPECT_EQ(list->remoteListPath, "/lists/" + listMd5 + ".xml");
    EXPECT_EQ(list->transferStart, 42 * kSecond);

    // The folders made, in order; the stamped names are gone after the rename.
    EXPECT_EQ(printed, "programPath " + work + "programs\n" + "listPath " + work + "lists\n" +
                           "programIndexPath " + work + "programs/program_0\n");
    EXPECT_EQ(std::distance(boost::filesystem::directory_iterator(work + "programs/program_0"),
                            boost::filesystem::directory_iterator()),
              1);
    EXPECT_EQ(std::distance(boost::filesystem::directory_iterator(work + "lists"),
                            boost::filesystem::directory_iterator()),
              1);
}

TEST_F(Build, EmptyPlaylistWritesOnlyTheListElement) {
    make();
    ASSERT_EQ(list->uploadList.size(), 1u);
    EXPECT_EQ(list->fileCount.load(), 1);
    EXPECT_EQ(read_file(list->uploadList[0].first),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<list deviceType=\"3\" screenWidth=\"1920\" screenHeight=\"1080\"/>\n");
}

TEST_F(Build, EqualProgramsShareADigestInTheirOwnFolders) {
    for (int i = 0; i < 2; ++i) add_child(add_program("same"), "timepanel", {});
    make();
    const auto programs = listed("/programs/");
    ASSERT_EQ(programs.size(), 2u);
    EXPECT_EQ(programs[0].second, programs[1].second);
    EXPECT_NE(programs[0].first.find("/programs/program_0/"), std::string::npos);
    EXPECT_NE(programs[1].first.find("/programs/program_1/"), std::string::npos);
    const ptree l = built_list();
    const auto entries = children(l);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(attr(*entries[0], "order"), "0");
    EXPECT_EQ(attr(*entries[1], "order"), "1");
    EXPECT_EQ(attr(*entries[1], "programFile"), programs[1].second.first);
}

TEST_F(Build, FoldersThatCannotBeMadeArePrintedAndTheWriteFails) {
    // A dangling link stands where a folder should be made: it does not
    // exist, and it cannot be made either.
    boost::filesystem::create_directories(work);
    ASSERT_EQ(symlink((root + "/absent").c_str(), (work + "programs").c_str()), 0);
    add_program();
    EXPECT_ANY_THROW(make());
    EXPECT_EQ(printed, "programPath errer\nlistPath " + work + "lists\nprogramIndexPath errer\n");
    EXPECT_TRUE(list->uploadList.empty());

    // The list folder alone: no program to write first.
    list = std::make_unique<play_list>(1, 1, 1);
    boost::filesystem::remove_all(work);
    boost::filesystem::create_directories(work);
    ASSERT_EQ(symlink((root + "/absent").c_str(), (work + "lists").c_str()), 0);
    list->fileCount = 7;
    list->transferStart = 99;
    EXPECT_ANY_THROW(make());
    EXPECT_EQ(printed, "programPath " + work + "programs\nlistPath errer\n");
    // The counters of the last complete build stay.
    EXPECT_EQ(list->fileCount.load(), 7);
    EXPECT_EQ(list->transferStart, 99);

    // A work folder that cannot be made at all.
    write_file(root + "/file", "x");
    list->status = 0;
    make_program(list.get(), (root + "/file/work/").c_str());
    EXPECT_EQ(list->status, -1);
    // A null work folder changes nothing; with no playlist nothing is made,
    // not even the work folder (apart: with their checks gone, these would
    // crash).
    const std::string untouched = root + "/never/";
    EXPECT_EQ("", sltest::in_child([&] {
        list->status = 0;
        make_program(list.get(), nullptr);
        EXPECT_EQ(list->status, 0);
        make_program(nullptr, untouched.c_str());
    }));
    EXPECT_FALSE(boost::filesystem::exists(untouched));
}

// A work folder on a disk that is read-only: the folders that cannot be
// made are printed, and the build fails with the reason they could not be.
TEST_F(Build, AFolderThatCannotBeMadeFailsTheBuildWithItsReason) {
    add_child(add_program(), "timepanel", {});
    const std::string disk = root + "/disk/";
    boost::filesystem::create_directories(disk);
    std::string why;
    const bool ran = sltest::in_private_mount({disk, "64k"}, [&] {
        ASSERT_EQ(0, ::mount("none", disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr))
            << std::strerror(errno);
        sltest::capture_log();
        EXPECT_EQ(-1, make_program(list.get(), disk.c_str()));
        const std::string logged = without_stamps(sltest::captured_log());
        EXPECT_NE(std::string::npos, logged.find("programPath errer\n")) << logged;
        EXPECT_NE(std::string::npos, logged.find("listPath errer\n")) << logged;
        EXPECT_NE(std::string::npos,
                  logged.find(disk + "programs/program_0/: " + std::strerror(EROFS)))
            << logged;
        EXPECT_TRUE(files_under(disk).empty());
    }, &why);
    if (!ran) SLTEST_SKIP_WITHOUT_MOUNTS(why);
}

TEST_F(Build, WorkFolderIsMadeWithItsParents) {
    work = root + "/a/b/c/";
    add_program();
    make();
    EXPECT_TRUE(boost::filesystem::is_directory(work + "programs/program_0"));
    EXPECT_TRUE(boost::filesystem::is_directory(work + "lists"));
    EXPECT_EQ(list->uploadList.size(), 2u);
}

TEST(BuildSchedule, SlotsFollowThePlayTimesUntilTheEnd) {
    struct Case {
        const char* name;
        long long start, end;
        std::vector<std::string> plays;
        std::vector<std::string> times;
    };
    const long long h8 = 8 * 3600;
    const Case cases[] = {
        {"two entries", h8, h8 + 600, {"120", "180"},
         {"08:00:00 08:02:00,08:05:00 08:07:00,", "08:02:00 08:05:00,08:07:00 08:10:00,"}},
        {"end reached within a round", h8, h8 + 240, {"300", "60", "60"},
         {"08:00:00 08:04:00,", "08:04:00 08:04:00,", "08:04:00 08:04:00,"}},
        {"start equals end", h8, h8, {"60"}, {""}},
        {"start after end", h8 + 1, h8, {"60"}, {""}},
        {"midnight end", 23 * 3600, 24 * 3600, {"1800"},
         {"23:00:00 23:30:00,23:30:00 24:00:00,"}},
        {"hours past a day", 99 * 3600 + 59 * 60 + 58, 100 * 3600 + 1, {"2"},
         {"99:59:58 100:00:00,100:00:00 100:00:01,"}},
        {"negative counts as none", h8, h8 + 50, {"-5", "20"},
         {"08:00:00 08:00:00,08:00:20 08:00:20,08:00:40 08:00:40,",
          "08:00:00 08:00:20,08:00:20 08:00:40,08:00:40 08:00:50,"}},
        {"no entries", h8, h8 + 60, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ptree> entries;
        for (const std::string& play : c.plays) {
            entries.emplace_back();
            entries.back().put("<xmlattr>.playTime", play);
            entries.back().put("<xmlattr>.times", "");
        }
        sl::make_timed_schedule(entries, c.start, c.end);
        std::vector<std::string> times;
        for (const ptree& e : entries) times.push_back(*attr(e, "times"));
        EXPECT_EQ(times, c.times);
    }
}

TEST(BuildSchedule, EntriesWithoutTimesOrAnIntegerPlayTimeStopIt) {
    const char* const broken[][2] = {{nullptr, ""}, {"60", nullptr}, {"1.5", ""}, {"", ""}};
    for (const auto& b : broken) {
        std::vector<ptree> entries(1);
        if (b[0]) entries[0].put("<xmlattr>.playTime", b[0]);
        if (b[1]) entries[0].put("<xmlattr>.times", b[1]);
        EXPECT_ANY_THROW(sl::make_timed_schedule(entries, 0, 60));
        // Outside a schedule's time nothing is read.
        EXPECT_NO_THROW(sl::make_timed_schedule(entries, 60, 60));
    }
}

TEST(BuildSchedule, ASchedulePastItsSlotLimitIsRefusedBeforeAnySlotIsMade) {
    const long long saved = sl::tunables().schedule_slot_limit;
    const auto entries_of = [](std::vector<int> plays) {
        std::vector<ptree> entries;
        for (int play : plays) {
            entries.emplace_back();
            entries.back().put("<xmlattr>.playTime", play);
            entries.back().put("<xmlattr>.times", "kept,");
        }
        return entries;
    };
    // Two entries of 10 s over 40 s: two rounds, four slots.
    sl::tunables().schedule_slot_limit = 4;
    std::vector<ptree> atLimit = entries_of({10, 10});
    EXPECT_NO_THROW(sl::make_timed_schedule(atLimit, 0, 40));
    EXPECT_EQ(attr(atLimit[1], "times"), "kept,00:00:10 00:00:20,00:00:30 00:00:40,");
    struct Case {
        const char* name;
        std::vector<int> plays;
        long long end;
    };
    const Case over[] = {
        {"one round more", {10, 10}, 41},
        {"programs that take no time never end", {0, 0}, 40},
        {"negative play times take none", {-5, 0}, 40},
    };
    for (const Case& c : over) {
        SCOPED_TRACE(c.name);
        std::vector<ptree> entries = entries_of(c.plays);
        EXPECT_THROW(sl::make_timed_schedule(entries, 0, c.end), std::length_error);
        for (const ptree& e : entries) EXPECT_EQ(attr(e, "times"), "kept,");
    }
    // The default: 99 programs of no time and one of a second over a day
    // would be 8,640,000 slots.
    sl::tunables().schedule_slot_limit = saved;
    std::vector<int> plays(99, 0);
    plays.push_back(1);
    std::vector<ptree> day = entries_of(plays);
    EXPECT_THROW(sl::make_timed_schedule(day, 0, 24 * 3600), std::length_error);
}

TEST(BuildSchedule, ClockTextAndStamp) {
    EXPECT_EQ(sl::schedule_clock(0), "00:00:00");
    EXPECT_EQ(sl::schedule_clock(24 * 3600), "24:00:00");
    EXPECT_EQ(sl::schedule_clock(123 * 3600 + 4 * 60 + 5), "123:04:05");
    const char* tz = std::getenv("TZ");
    const std::string saved = tz ? tz : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(sl::compact_stamp(0), "19700101T000000");
    EXPECT_EQ(sl::compact_stamp(1706745599), "20240131T235959");
    if (tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

TEST_F(Build, StyledPlaylistGetsItsScheduleOnEveryBuildOnce) {
    add_program("a", 120);
    add_program("b", 180);
    list->SetPlayListStyle(1, 8, 0, 0, 8, 10, 0);
    for (int build = 0; build < 2; ++build) {
        make();
        const ptree built = built_list();
        const auto entries = children(built);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(attr(*entries[0], "times"), "08:00:00 08:02:00,08:05:00 08:07:00,");
        EXPECT_EQ(attr(*entries[1], "times"), "08:02:00 08:05:00,08:07:00 08:10:00,");
    }
    // Another mode makes none, from the same playlist.
    list->SetPlayListStyle(2, 8, 0, 0, 8, 10, 0);
    make();
    EXPECT_EQ(attr(*children(built_list())[0], "times"), "");
}

TEST_F(Build, PlaylistStyleIsReplacedWholeAndTimesOutsideTheDayAreRefused) {
    add_program("a", 300);
    const auto times = [&] {
        make();
        const auto built = built_list();
        const auto entries = children(built);
        return entries.empty() ? std::string("no program") : attr(*entries[0], "times").value_or("none");
    };
    EXPECT_EQ(times(), "");  // a new playlist has no schedule
    ASSERT_EQ(set_playlist_style(list.get(), 1, 8, 0, 0, 8, 10, 0), 0);
    const std::string eightToTen = "08:00:00 08:05:00,08:05:00 08:10:00,";
    EXPECT_EQ(times(), eightToTen);

    const struct {
        const char* name;
        int start[3], end[3];
    } outside[] = {
        {"end hour past the day", {8, 0, 0}, {25, 0, 0}},
        {"end a second past midnight", {8, 0, 0}, {24, 0, 1}},
        {"start past midnight", {24, 0, 1}, {24, 0, 0}},
        {"negative hour", {-1, 0, 0}, {8, 0, 0}},
        {"minute 60", {8, 60, 0}, {9, 0, 0}},
        {"negative minute", {8, 0, 0}, {9, -1, 0}},
        {"second 60", {8, 0, 60}, {9, 0, 0}},
        {"negative second", {8, 0, -1}, {9, 0, 0}},
        {"hours that wrap", {0, 0, 0}, {INT_MAX, 0, 0}},
    };
    for (const auto& c : outside) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set_playlist_style(list.get(), 1, c.start[0], c.start[1], c.start[2], c.end[0],
                                     c.end[1], c.end[2]),
                  -1);
        EXPECT_EQ(times(), eightToTen);  // the earlier style stays whole
    }
    // The last second of the day; then another mode, whose times are not read.
    ASSERT_EQ(set_playlist_style(list.get(), 1, 23, 59, 59, 24, 0, 0), 0);
    EXPECT_EQ(times(), "23:59:59 24:00:00,");
    ASSERT_EQ(set_playlist_style(list.get(), 0, -1, 99, 99, 25, 0, 0), 0);
    EXPECT_EQ(times(), "");
}

// The slot limit of these tests: low enough that the schedules past it are
// small, so that a build that no longer bounds its schedule fails them in a
// moment rather than filling memory (the default limit against a whole day
// is BuildSchedule's case above).
class ScheduleLimit {
public:
    explicit ScheduleLimit(long long slots) : saved_(sl::tunables().schedule_slot_limit) {
        sl::tunables().schedule_slot_limit = slots;
    }
    ~ScheduleLimit() { sl::tunables().schedule_slot_limit = saved_; }

private:
    long long saved_;
};

TEST_F(Build, AScheduleTooLargeFailsBeforeAnythingIsWritten) {
    // 99 programs that take no time and one of a second, over ten minutes:
    // 60,000 slots.
    const ScheduleLimit limit(1000);
    for (int i = 0; i < 99; ++i) add_program("zero", 0);
    add_program("one", 1);
    ASSERT_EQ(set_playlist_style(list.get(), 1, 8, 0, 0, 8, 10, 0), 0);
    list->status = 0;
    sltest::capture_log();
    make_program(list.get(), work.c_str());
    sltest::captured_log();
    EXPECT_EQ(list->status, -1);
    EXPECT_FALSE(boost::filesystem::exists(work));
    EXPECT_TRUE(list->uploadList.empty());

    // Programs that all take no time: a schedule that would never end.
    list = std::make_unique<play_list>(1, 1, 1);
    add_program("zero", 0);
    ASSERT_EQ(set_playlist_style(list.get(), 1, 8, 0, 0, 9, 0, 0), 0);
    EXPECT_THROW(make(), std::length_error);
    EXPECT_FALSE(boost::filesystem::exists(work));
}

// The same schedule on its way to a controller: refused before a file is
// written or uploaded, and nothing played; the call's session is closed.
class ScheduleOnController : public FrameTest {
protected:
    ScratchFolder scratch{"sl-schedule"};
};

TEST_F(ScheduleOnController, AScheduleTooLargeSendsNothing) {
    const ScheduleLimit limit(1000);
    void* playlist = create_playlist(1920, 1080, 3);
    for (int i = 0; i < 100; ++i) {
        void* program = create_program("p", "#000000");
        ASSERT_EQ(0, add_program_in_playlist(playlist, program, 0, i == 99 ? 1 : 0, "", "", "",
                                             "", 127));
    }
    ASSERT_EQ(0, set_playlist_style(playlist, 1, 8, 0, 0, 8, 10, 0));
    const std::string work = scratch.path + "/work/";
    void* h = open_handle();
    long long freeSize = 0, totalSize = 0;
    for (bool handleForm : {false, true}) {
        SCOPED_TRACE(handleForm ? "handle" : "one-shot");
        ControllerWatch watch(*controller);
        controller->clear_log();
        EXPECT_EQ(-1, handleForm ? send_program_dwhand(reinterpret_cast<unsigned long>(h), kIp,
                                                       work.c_str(), playlist, 0, &freeSize,
                                                       &totalSize, 0, 1)
                                 : send_program(kIp, port(), "mirel", "mirel", work.c_str(),
                                                playlist, 0, &freeSize, &totalSize, 0, 1));
        EXPECT_TRUE(watch.clean(handleForm ? Form::Handle : Form::OneShot));
        EXPECT_TRUE(watch.kept());
        EXPECT_EQ(0u, controller->count("EnableUploadDownload"));
        EXPECT_EQ(0u, controller->count("Play"));
        EXPECT_TRUE(controller->placements().empty());
        EXPECT_FALSE(boost::filesystem::exists(work));
    }
    delete_playlist(playlist);
}

TEST_F(Build, AWorkFolderWithoutItsSlashGetsOne) {
    add_program();
    make_program(list.get(), (root + "/work").c_str());
    EXPECT_EQ(list->status, 0);
    ASSERT_EQ(list->uploadList.size(), 2u);
    EXPECT_EQ(list->uploadList[0].first.rfind(root + "/work/programs/program_0/", 0), 0u);
    EXPECT_EQ(list->uploadList[1].first.rfind(root + "/work/lists/", 0), 0u);
    // The local export lays out its folders inside it too.
    long long freeSize = 0, totalSize = 0;
    EXPECT_EQ(0, send_program("127.0.0.1", 1, "u", "p", (root + "/export").c_str(), list.get(), 1,
                              &freeSize, &totalSize, 1, 0));
    EXPECT_TRUE(boost::filesystem::exists(root + "/export" + list->remoteListPath));
    for (const char* beside : {"/workprograms", "/worklists", "/exportshare", "/exportprograms",
                               "/exportlists"})
        EXPECT_FALSE(boost::filesystem::exists(root + beside)) << beside;
}

// A local export of the playlist into `folder` (no controller is
// contacted): its status.
int export_into(play_list& list, const std::string& folder, int made) {
    long long freeSize = 0, totalSize = 0;
    return send_program("127.0.0.1", 1, "u", "p", folder.c_str(), &list, 1, &freeSize, &totalSize,
                        made, 0);
}

// A link below the work folder where the build or the export makes or
// enters a folder (a link to a folder outside): refused with -1, nothing is
// written through it, and the link stays. The work folder itself may be a
// link: the host chose it.
TEST_F(Build, ALinkBelowTheWorkFolderIsNeverWrittenThrough) {
    const std::string png = media_file("a.png", "picture");
    const std::string outside = root + "/outside/";
    struct Case {
        const char* link;
        int made;  // make_program's status; the export fails in every case
    };
    for (const Case& c : {Case{"share", 0}, Case{"programs", -1}, Case{"lists", -1},
                          Case{"programs/program_0", -1}}) {
        SCOPED_TRACE(c.link);
        hold_descriptor_zero();
        const auto descriptors = open_descriptors();
        boost::filesystem::remove_all(work);
        boost::filesystem::create_directories(boost::filesystem::path(work + c.link).parent_path());
        boost::filesystem::create_directories(outside);
        ASSERT_EQ(0, symlink(outside.c_str(), (work + c.link).c_str()));
        list = std::make_unique<play_list>(1920, 1080, 3);
        add_child(add_child(add_program(), "picturepanel", {}), "picUnit", {{"file", png}});
        sltest::capture_log();
        EXPECT_EQ(c.made, make_program(list.get(), work.c_str()));
        EXPECT_EQ(-1, export_into(*list, work, c.made == 0 ? 1 : 0));
        const std::string logged = sltest::captured_log();
        EXPECT_NE(std::string::npos, logged.find("is a link or not a folder")) << logged;
        EXPECT_TRUE(files_under(outside).empty());
        EXPECT_TRUE(boost::filesystem::is_symlink(work + c.link));
        // The refused folders held no descriptor, and closed none of the host's.
        EXPECT_EQ(descriptors, open_descriptors());
    }

    // A link that appears after the build, in a folder exported into: the
    // export is refused before it copies anything, also into the folders
    // that are fine.
    boost::filesystem::remove_all(work);
    list = std::make_unique<play_list>(1920, 1080, 3);
    add_child(add_child(add_program(), "picturepanel", {}), "picUnit", {{"file", png}});
    sltest::capture_log();
    EXPECT_EQ(0, make_program(list.get(), work.c_str()));
    const std::string target = root + "/target/";
    boost::filesystem::create_directories(target);
    ASSERT_EQ(0, symlink(outside.c_str(), (target + "lists").c_str()));
    EXPECT_EQ(-1, export_into(*list, target, 1));
    sltest::captured_log();
    EXPECT_TRUE(files_under(outside).empty());
    EXPECT_EQ((std::map<std::string, std::string>{{"lists", "-> " + outside}}), files_under(target));

    boost::filesystem::remove_all(work);
    const std::string linked = root + "/linked/";
    ASSERT_EQ(0, symlink(outside.c_str(), (root + "/linked").c_str()));
    list = std::make_unique<play_list>(1920, 1080, 3);
    add_child(add_child(add_program(), "picturepanel", {}), "picUnit", {{"file", png}});
    sltest::capture_log();
    EXPECT_EQ(0, make_program(list.get(), linked.c_str()));
    EXPECT_EQ(0, export_into(*list, linked, 1));
    sltest::captured_log();
    EXPECT_EQ("picture", read_file(outside + "share/" + md5_of("picture") + ".png"));
    EXPECT_TRUE(boost::filesystem::exists(outside + list->remoteListPath));
}

// The temporary files of copies in an export's "share" folder.
std::set<std::string> copies_under_way(const std::string& share) {
    std::set<std::string> names;
    for (const auto& file : files_under(share))
        if (file.first.rfind("x_", 0) == 0) names.insert(file.first);
    return names;
}

// Waits, with a deadline, until `share` holds a temporary file other than
// `known` ones, or `over` says the copy ended.
bool copy_seen(const std::string& share, const std::set<std::string>& known,
               const std::function<bool()>& over) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& name : copies_under_way(share))
            if (known.count(name) == 0) return true;
        if (over()) return false;
        std::this_thread::yield();
    }
    return false;
}

// An export removes the temporary file that an export killed in the middle
// of a copy left behind, and never the file of a copy that runs.
TEST_F(Build, AnExportRemovesWhatAKilledExportLeftAndNothingOfARunningOne) {
    // Large enough that a copy runs for a while; in memory where it can be.
    ScratchFolder fast("sl-export", memory_folder());
    ASSERT_FALSE(fast.path.empty());
    const std::string target = fast.path + "/export/";
    const std::string share = target + "share/";
    boost::filesystem::create_directories(share);
    std::vector<std::unique_ptr<play_list>> lists;
    const auto built = [&](const std::string& name, const std::string& content) {
        const std::string path = fast.path + "/" + name;
        write_file(path, content);
        list = std::make_unique<play_list>(1920, 1080, 3);
        add_child(add_child(add_program(), "picturepanel", {}), "picUnit", {{"file", path}});
        sltest::capture_log();
        EXPECT_EQ(0, make_program(list.get(), work.c_str()));
        sltest::captured_log();
        lists.push_back(std::move(list));
        return lists.back().get();
    };
    const std::string runningContent(16 * 1024 * 1024, 'r');
    play_list* killed = built("killed.png", std::string(16 * 1024 * 1024, 'k'));
    play_list* running = built("running.png", runningContent);
    play_list* later = built("later.png", "a small picture");
    list = std::make_unique<play_list>(1, 1, 1);

    // An export in a child process, killed once its copy is under way. The
    // exports take their temporary names from a clock of the test's: each
    // its own.
    sl::set_calendar_clock(&test_clock);
    g_now = 1700000000;
    std::set<std::string> left;
    for (int attempt = 0; attempt < 5 && left.empty(); ++attempt) {
        boost::filesystem::remove_all(target);
        boost::filesystem::create_directories(share);
        std::fflush(stdout);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDOUT_FILENO);
            sl::write_lines_on_calling_threads();  // as in sltest::in_child
            _exit(export_into(*killed, target, 1) == 0 ? 0 : 1);
        }
        int status = 0;
        bool ended = false;
        copy_seen(share, {}, [&] { return ended = waitpid(child, &status, WNOHANG) == child; });
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        left = copies_under_way(share);
    }
    ASSERT_FALSE(left.empty()) << "no export could be killed in the middle of its copy";

    // An export that runs on a thread while another one starts.
    g_now += 100;
    std::atomic<bool> over{false};
    int runningStatus = 1;
    std::thread copier([&] {
        runningStatus = export_into(*running, target, 1);
        over = true;
    });
    const bool seen = copy_seen(share, left, [&] { return over.load(); });
    sltest::capture_log();
    EXPECT_EQ(0, export_into(*later, target, 1));
    sltest::captured_log();
    const std::set<std::string> after = copies_under_way(share);
    copier.join();
    for (const std::string& name : left) EXPECT_EQ(0u, after.count(name)) << name;
    EXPECT_EQ(0, runningStatus) << (seen ? "its copy was under way" : "its copy was not seen");
    EXPECT_EQ(runningContent, read_file(target + running->uploadList[0].second.first.substr(1)));
    EXPECT_TRUE(copies_under_way(share).empty());
}

// A system call made to fail, in a child process, the way a file system or
// a disk makes it fail: `number` fails with `error` (only with flags, its
// fifth argument, when `flagged`; or only where its argument `argument`, when
// one is given, is `value`). An `error` of 0 makes the call do nothing and
// succeed.
struct FailingCall {
    long number;
    int error;
    bool flagged;
    int argument = -1;
    __u32 value = 0;
};

// Puts a seccomp filter on the rest of the calling process: `blocks` each
// end in a return, and a call that none returns for is allowed. False where
// filters cannot be had (qemu-arm keeps them from its guest, as does a
// kernel without them).
bool install_filter(const std::vector<sock_filter>& blocks) {
#if defined(__x86_64__)
    const unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    const unsigned arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
    const unsigned arch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
    const unsigned arch = AUDIT_ARCH_I386;
#else
    return false;
#endif
    std::vector<sock_filter> program;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, static_cast<__u8>(blocks.size())));
    program.insert(program.end(), blocks.begin(), blocks.end());
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Makes the calls fail for the rest of the calling process.
bool make_calls_fail(std::initializer_list<FailingCall> calls) {
    std::vector<sock_filter> blocks;
    for (const FailingCall& call : calls) {
        const auto fail = static_cast<__u32>(SECCOMP_RET_ERRNO | (static_cast<__u32>(call.error) & SECCOMP_RET_DATA));
        blocks.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        const bool checked = call.flagged || call.argument >= 0;
        blocks.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call.number), 0,
                                  static_cast<__u8>(checked ? 3 : 1)));
        if (call.flagged) {
            // The low word of the fifth argument (the flags), on a little-endian machine.
            blocks.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])));
            blocks.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
        } else if (call.argument >= 0) {
            // The low word of that argument.
            blocks.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                      static_cast<__u32>(offsetof(seccomp_data, args) +
                                                         static_cast<unsigned>(call.argument) * sizeof(__u64))));
            blocks.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.value, 0, 1));
        }
        blocks.push_back(BPF_STMT(BPF_RET | BPF_K, fail));
    }
    return install_filter(blocks);
}

#if defined(__x86_64__)
// Makes the trapped call `number` in its place, with `bit` added to its
// fourth argument (a bit the trap lets through and the call ignores there),
// its result put where the caller reads it and errno left as it was.
void make_trapped_call(greg_t* r, long number, long bit) {
    const int saved = errno;
    const long done = ::syscall(number, r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10] | bit);
    r[REG_RAX] = done >= 0 ? done : -errno;
    errno = saved;
}

// The creations of a new file (openat with the mode 0666) trap here: the
// first is interrupted, as a signal interrupts one on a network file
// system; the others are made here, with a mode the trap lets through (the
// file type bit, which the call leaves out of a new file's mode anyway).
std::atomic<int> g_creations{0};
void on_creation(int, siginfo_t*, void* context) {
    greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    if (g_creations++ == 0) {
        r[REG_RAX] = -EINTR;
        return;
    }
    make_trapped_call(r, SYS_openat, S_IFREG);
}
#endif

// The creations trapped so far.
int creations() {
#if defined(__x86_64__)
    return g_creations.load();
#else
    return 0;
#endif
}

#if defined(__x86_64__)
// Hands the calls that `blocks` trap (SECCOMP_RET_TRAP) to `handler`, for
// the rest of the calling process. False where that cannot be had. Its
// filters name x86-64's system calls, so it exists there only.
bool trap_calls(void (*handler)(int, siginfo_t*, void*), const std::vector<sock_filter>& blocks) {
    struct sigaction trap {};
    trap.sa_sigaction = handler;
    trap.sa_flags = SA_SIGINFO;
    return ::sigaction(SIGSYS, &trap, nullptr) == 0 && install_filter(blocks);
}
#endif

// Interrupts the first creation of a new file of the rest of the calling
// process. False where that cannot be had.
bool interrupt_first_creation() {
#if defined(__x86_64__)
    return trap_calls(&on_creation, {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
        // The low word of the fourth argument (the mode).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0666, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    });
#else
    return false;
#endif
}

// The call that waits for a file's bytes alone (its number differs on ARM).
#if defined(SYS_sync_file_range)
constexpr long kSyncFileRange = SYS_sync_file_range;
#elif defined(SYS_sync_file_range2)
constexpr long kSyncFileRange = SYS_sync_file_range2;
#elif defined(SYS_arm_sync_file_range)
constexpr long kSyncFileRange = SYS_arm_sync_file_range;
#endif

// The argument of that call that holds the length of the range it waits
// for (0: to the end of the file), where it is known.
#if defined(__x86_64__) || defined(__aarch64__)
constexpr int kSyncFileRangeLength = 2;
#else
constexpr int kSyncFileRangeLength = -1;  // no case relies on it
#endif

// The exit status of a child that cannot make calls fail (in_child's text).
const char* const kNoFailingCalls = "exited with 3";

// Exports and builds on disks that fail or lack what the library uses
// first: every file is whole under its final name, or the call fails and
// leaves nothing under it.
TEST_F(Build, ExportsAndBuildsOnDisksThatFailOrLackACall) {
    const std::map<std::string, std::string> exported = built_picture_list();
    if (HasFailure()) return;
    const std::string png = media + "a.png";
    ASSERT_EQ(3u, exported.size());
    const std::string picture = "share/" + md5_of("picture") + ".png";
    ASSERT_EQ(1u, exported.count(picture));
    // A program that fails a build after the program before it was placed.
    const std::string noExtension = media_file("noextension", "picture");
    // An export made whole before the disk failed.
    const std::string whole = root + "/whole/";
    sltest::capture_log();
    ASSERT_EQ(0, export_into(*list, whole, 1));
    sltest::captured_log();

    // The folders of an export: its own and those of its files.
    std::set<std::string> folders = {""};
    for (const auto& file : exported) folders.insert(file.first.substr(0, file.first.rfind('/') + 1));

    struct Case {
        const char* what;
        std::initializer_list<FailingCall> calls;
        bool works;
        bool wholeWorks;  // the export whose files were all there already
        // Hard links there: a free name is taken without the folder's lock,
        // so another placement that holds it while it replaces a name in
        // that folder holds up no export into free names.
        bool linked;
    };
    const Case cases[] = {
        // A sync that fails: nothing synced is named, and an export whose
        // files were all there already fails too (their names may not last).
        {"syncs fail",
         {{SYS_fsync, EIO, false}, {SYS_fdatasync, EIO, false}, {SYS_syncfs, EIO, false},
          {kSyncFileRange, EIO, false}},
         false, false, false},
        // No sync of a whole file system: each file and folder is synced alone.
        {"no syncfs", {{SYS_syncfs, ENOSYS, false}}, true, true, false},
        // No wait for a file's bytes alone: each file is synced instead.
        {"no sync_file_range", {{kSyncFileRange, ENOSYS, false}}, true, true, false},
        // A rename that fails: the file stays under no name of its own, and
        // the export that has nothing to rename goes through.
        {"renames fail", {{SYS_renameat2, EIO, true}}, false, true, false},
        // No rename that keeps a taken name: a hard link takes a free one.
        {"no such rename", {{SYS_renameat2, ENOSYS, true}}, true, true, true},
        // The same where the file system answers that it cannot do it.
        {"no such rename here", {{SYS_renameat2, EOPNOTSUPP, true}}, true, true, true},
        // A page of the file past its first lost by the disk, on a kernel
        // whose syncfs keeps such a failure to itself (before 5.8): only the
        // wait for the whole file's bytes reports it.
        {"a page lost, syncfs silent",
         {{kSyncFileRange, EIO, false, kSyncFileRangeLength, 0}, {SYS_syncfs, 0, false}},
         false, true, false},
        // Neither (a FAT stick): a name found free under the folder's lock.
        {"no such rename, no hard links", {{SYS_renameat2, EINVAL, true}, {SYS_linkat, EPERM, false}},
         true, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (kSyncFileRangeLength < 0 && std::string(c.what) == "a page lost, syncfs silent") continue;
        const std::string built = root + "/built" + std::to_string(n) + "/";
        const std::string fresh = root + "/fresh" + std::to_string(n) + "/";
        const std::string failed = root + "/failed" + std::to_string(n) + "/";
        const std::string target = root + "/export" + std::to_string(n++) + "/";
        // Under one name of the export, bytes that are not its own.
        boost::filesystem::create_directories(target + "share");
        write_file(target + picture, "not the picture");
        for (const std::string& folder : folders) boost::filesystem::create_directories(fresh + folder);
        const std::string result = sltest::in_child([&] {
            if (!make_calls_fail(c.calls)) ::_exit(3);
            const int status = c.works ? 0 : -1;
            sltest::capture_log();
            EXPECT_EQ(status, export_into(*list, target, 1));
            EXPECT_EQ(c.wholeWorks ? 0 : -1, export_into(*list, whole, 1));
            EXPECT_EQ(status, make_program(list.get(), built.c_str()));
            if (c.linked) {
                // Each folder held as another placement holds it.
                std::vector<int> held;
                for (const std::string& folder : folders) {
                    held.push_back(::open((fresh + folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                    EXPECT_EQ(0, ::flock(held.back(), LOCK_EX | LOCK_NB)) << folder;
                }
                EXPECT_EQ(0, export_into(*list, fresh, 1));
                for (const int fd : held) ::close(fd);
            }
            if (c.works) {
                // The file a failed build took fresh is taken back.
                list = std::make_unique<play_list>(1920, 1080, 3);
                add_child(add_child(add_program("a"), "picturepanel", {}), "picUnit", {{"file", png}});
                add_child(add_child(add_program("b"), "picturepanel", {}), "picUnit", {{"file", noExtension}});
                EXPECT_EQ(-1, make_program(list.get(), failed.c_str()));
            }
            sltest::captured_log();
        }, std::chrono::seconds(10));
        if (result == kNoFailingCalls) GTEST_SKIP() << "system calls cannot be made to fail here";
        EXPECT_EQ("", result);
        EXPECT_EQ(exported, files_under(whole));
        if (c.linked) {
            EXPECT_EQ(exported, files_under(fresh));
        }
        if (c.works) {
            EXPECT_EQ(exported, files_under(target));
            EXPECT_EQ(2u, files_under(built).size());  // the program's file and the list's
            EXPECT_TRUE(boost::filesystem::exists(failed + "programs/program_0"));
            EXPECT_TRUE(files_under(failed).empty());
        } else {
            EXPECT_EQ((std::map<std::string, std::string>{{picture, "not the picture"}}), files_under(target));
            EXPECT_TRUE(files_under(built).empty());
        }
    }
}

// A creation of a new file that a signal interrupts (a network file system
// does that) is made again: the build and the export place every file.
TEST_F(Build, ACreationThatASignalInterruptsIsMadeAgain) {
    const std::string png = media_file("a.png", "picture");
    add_child(add_child(add_program(), "picturepanel", {}), "picUnit", {{"file", png}});
    const std::string built = root + "/built/";
    const std::string target = root + "/export/";
    const std::string result = sltest::in_child([&] {
        sltest::capture_log();
        if (!interrupt_first_creation()) ::_exit(3);
        EXPECT_EQ(0, make_program(list.get(), built.c_str()));
        EXPECT_EQ(0, export_into(*list, target, 1));
        sltest::captured_log();
        EXPECT_LT(1, creations());  // one interrupted, the others made
    }, std::chrono::seconds(10));
    if (result == kNoFailingCalls) GTEST_SKIP() << "system calls cannot be interrupted here";
    EXPECT_EQ("", result);
    EXPECT_EQ(2u, files_under(built).size());  // the program's file and the list's
    EXPECT_EQ(3u, files_under(target).size());
}

// A folder that another program removes between its making and its
// opening: the build fails with that reason, the folder's absence.
TEST_F(Build, AFolderRemovedAsItIsMadeFailsTheBuildWithThatReason) {
#if defined(__x86_64__)
    add_child(add_program(), "timepanel", {});
    boost::filesystem::create_directories(work);
    // Every folder below the work folder is entered with these flags alone.
    const __u32 entering = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const std::string result = sltest::in_child([&] {
        sltest::capture_log();
        if (!make_calls_fail({{SYS_openat, ENOENT, false, 2, entering}})) ::_exit(3);
        EXPECT_EQ(-1, make_program(list.get(), work.c_str()));
        const std::string logged = without_stamps(sltest::captured_log());
        EXPECT_NE(std::string::npos, logged.find(work + "programs/program_0/: " + std::strerror(ENOENT)))
            << logged;
    }, std::chrono::seconds(10));
    if (result == kNoFailingCalls) GTEST_SKIP() << "system calls cannot be made to fail here";
    EXPECT_EQ("", result);
    EXPECT_TRUE(files_under(work).empty());
#else
    GTEST_SKIP() << "the flags of an opening are known on x86-64 only";
#endif
}

#if defined(__x86_64__)
// The first look at a final name of a build's file ("<md5>.xml"), without
// following a link, fails with EIO; the other looks without following are
// made here, with a flag the trap lets through (AT_NO_AUTOMOUNT, which a
// file ignores).
std::atomic<bool> g_lookupFailed{false};
void on_lookup(int, siginfo_t*, void* context) {
    greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const char* name = reinterpret_cast<const char*>(r[REG_RSI]);
    const std::size_t n = std::strlen(name);
    if (n == 36 && std::strcmp(name + 32, ".xml") == 0 && !g_lookupFailed.exchange(true)) {
        r[REG_RAX] = -EIO;
        return;
    }
    make_trapped_call(r, SYS_newfstatat, AT_NO_AUTOMOUNT);
}
#endif

// On a disk with neither a rename that keeps a taken name nor hard links
// (a FAT stick), a name whose look-up failed is not known to have been
// free: a build that fails after it placed its file there leaves that file,
// as it leaves every file it replaced.
TEST_F(Build, AFailedBuildLeavesAFileWhoseNameItCouldNotLookAt) {
#if defined(__x86_64__)
    const std::string png = media_file("a.png", "picture");
    const std::string noExtension = media_file("noextension", "picture");
    add_child(add_child(add_program("a"), "picturepanel", {}), "picUnit", {{"file", png}});
    add_child(add_child(add_program("b"), "picturepanel", {}), "picUnit", {{"file", noExtension}});
    const std::string result = sltest::in_child([&] {
        sltest::capture_log();
        // Each file placed as soon as it is written.
        sl::tunables().placement_batch_files = 1;
        if (!make_calls_fail({{SYS_renameat2, EINVAL, true}, {SYS_linkat, EPERM, false}})) ::_exit(3);
        if (!trap_calls(&on_lookup, {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_newfstatat, 0, 3),
                // The low word of the fourth argument (the flags).
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AT_SYMLINK_NOFOLLOW, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
            }))
            ::_exit(3);
        EXPECT_EQ(-1, make_program(list.get(), work.c_str()));
        sltest::captured_log();
        EXPECT_TRUE(g_lookupFailed.load());
    }, std::chrono::seconds(10));
    if (result == kNoFailingCalls) GTEST_SKIP() << "system calls cannot be made to fail here";
    EXPECT_EQ("", result);
    // The first program's file, under its final name.
    const auto left = files_under(work);
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(0u, left.begin()->first.find("programs/program_0/")) << left.begin()->first;
    EXPECT_EQ(55u, left.begin()->first.size()) << left.begin()->first;
#else
    GTEST_SKIP() << "the look-ups of a name are told apart on x86-64 only";
#endif
}

// A batch that has no memory left to take a file removes the file's
// temporary name and closes it, whether the folder stays the caller's or is
// handed to the batch.
TEST_F(Build, AFileABatchHasNoMemoryToTakeLeavesNoNameAndNoDescriptor) {
    for (const bool handed : {false, true}) {
        SCOPED_TRACE(handed ? "the folder handed over" : "the folder kept");
        const std::string path = root + (handed ? "/handed" : "/kept");
        boost::filesystem::create_directories(path);
        const std::string result = sltest::in_child([&] {
            sl::Folder folder = sl::Folder::open(path, false);
            const std::string finalName = "0123456789abcdef0123456789abcdef.xml";
            const std::map<int, std::string> before = open_descriptors();
            sl::NewFile file = sl::create_new_file(folder, "stamp", ".xml");
            ASSERT_TRUE(sl::write_all(file.fd, "content"));
            sl::PlacementBatch batch(4);
            // The file's short name is copied without an allocation: the
            // batch's own is the first.
            if (handed) {
                EXPECT_THROW((g_allocationsBeforeFailure = 0, batch.add(std::move(folder), file, finalName)),
                             std::bad_alloc);
            } else {
                EXPECT_THROW((g_allocationsBeforeFailure = 0, batch.add(folder, file, finalName)),
                             std::bad_alloc);
            }
            g_allocationsBeforeFailure = -1;
            EXPECT_EQ(before, open_descriptors());
            EXPECT_TRUE(files_under(path).empty());
        }, std::chrono::seconds(10));
        EXPECT_EQ("", result);
    }
}

// The syncs noted by note_syncs: the call, and what its descriptor names.
constexpr int kSyncsKept = 512;
struct SyncSeen {
    long call;
    char path[512];
};
SyncSeen g_syncs[kSyncsKept];
std::atomic<int> g_syncCount{0};

#if defined(__x86_64__)
// The syncs of the rest of the calling process trap here (fsync, fdatasync
// and syncfs), are noted, and are made: made again with kLetThrough as a
// second argument, which they do not read, the trap lets them through.
constexpr unsigned kLetThrough = 0x5a17c0de;
void on_sync(int, siginfo_t* info, void* context) {
    greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const int saved = errno;
    const long fd = r[REG_RDI];
    const int at = g_syncCount++;
    if (at < kSyncsKept) {
        g_syncs[at].call = info->si_syscall;
        char link[32] = "/proc/self/fd/";
        char digits[16];
        int n = 0;
        for (long v = fd; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
        std::size_t end = std::strlen(link);
        while (n > 0) link[end++] = digits[--n];
        link[end] = '\0';
        const ssize_t length = ::readlink(link, g_syncs[at].path, sizeof g_syncs[at].path - 1);
        g_syncs[at].path[length > 0 ? length : 0] = '\0';
    }
    const long result = ::syscall(info->si_syscall, fd, static_cast<long>(kLetThrough));
    r[REG_RAX] = result >= 0 ? result : -errno;
    errno = saved;
}
#endif

// Notes every sync of the rest of the calling process (g_syncs). False
// where that cannot be had.
bool note_syncs() {
#if defined(__x86_64__)
    return trap_calls(&on_sync, {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fdatasync, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_syncfs, 1, 0),
        BPF_STMT(BPF_JMP | BPF_JA, 3),
        // The low word of the second argument.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kLetThrough, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    });
#else
    return false;
#endif
}

// What a build and an export sync: each folder they make above their own
// folder, into its parent; their files made durable together, by one sync
// of their file system for each batch of files, never a file alone; then
// the folders that got names (and those made in them) by one more sync of
// the file system, and one folder of it alone, whose sync reports what the
// file system's may keep to itself.
TEST_F(Build, BuildsAndExportsSyncOnceABatchAndEveryFolderTheyMake) {
    const std::string png = media_file("a.png", "picture");
    for (const char* name : {"a", "b", "c"})
        add_child(add_child(add_program(name), "picturepanel", {}), "picUnit", {{"file", png}});
    // The build writes 4 files (3 programs, the list), the export copies 5
    // (the picture once, the 4 files of the build).
    struct Case {
        std::size_t batch;  // files a batch holds
        int buildBatches, exportBatches;
        // Standard input closed: a folder opened to be synced may get
        // descriptor 0, and is synced as any other.
        bool noInput;
    };
    int n = 0;
    for (const Case& c : {Case{64, 1, 1, false}, Case{2, 2, 3, false}, Case{64, 1, 1, true}}) {
        SCOPED_TRACE("batches of " + std::to_string(c.batch) + (c.noInput ? ", no standard input" : ""));
        const std::string real = boost::filesystem::canonical(root).string();
        const std::string top = real + "/new" + std::to_string(n++);
        const std::string built = top + "/deep/work/";
        const std::string exported = top + "/deep/export/";
        const std::string result = sltest::in_child([&] {
            if (!note_syncs()) ::_exit(3);
            sl::tunables().placement_batch_files = c.batch;
            // Captured first: the capture's own descriptors stay clear of 0.
            sltest::capture_log();
            if (c.noInput) ::close(0);
            EXPECT_EQ(0, make_program(list.get(), built.c_str()));
            const int afterBuild = g_syncCount.load();
            EXPECT_EQ(0, export_into(*list, exported, 1));
            sltest::captured_log();
            ASSERT_LE(g_syncCount.load(), kSyncsKept);
            // The syncs from `from` to `to`: of file systems, of the
            // folders named, of other folders, and of files.
            struct Seen {
                int fileSystems = 0;
                std::multiset<std::string> named;
                int folders = 0, files = 0;
            };
            const auto seen = [&](int from, int to, const std::set<std::string>& folders) {
                Seen out;
                for (int i = from; i < to; ++i) {
                    const std::string path = g_syncs[i].path;
                    if (g_syncs[i].call == SYS_syncfs) {
                        ++out.fileSystems;
                    } else if (folders.count(path) != 0) {
                        out.named.insert(path);
                    } else if (boost::filesystem::is_directory(path)) {
                        ++out.folders;
                    } else {
                        ++out.files;
                        ADD_FAILURE() << "a file synced alone: " << path;
                    }
                }
                return out;
            };
            const Seen build = seen(0, afterBuild, {real, top, top + "/deep"});
            EXPECT_EQ(c.buildBatches + 1, build.fileSystems);
            EXPECT_EQ((std::multiset<std::string>{real, top, top + "/deep"}), build.named);
            EXPECT_EQ(1, build.folders);
            const Seen copies = seen(afterBuild, g_syncCount.load(), {top + "/deep"});
            EXPECT_EQ(c.exportBatches + 1, copies.fileSystems);
            EXPECT_EQ((std::multiset<std::string>{top + "/deep"}), copies.named);
            EXPECT_EQ(1, copies.folders);
        }, std::chrono::seconds(20));
        if (result == kNoFailingCalls) GTEST_SKIP() << "system calls cannot be trapped here";
        EXPECT_EQ("", result);
        EXPECT_EQ(4u, files_under(built).size());
        EXPECT_EQ(5u, files_under(exported).size());
    }
}

// What an export's sweep removes from a folder it exports into: the files
// named exactly as copies under way are named ("x_", the stamp, "_<n>" or
// nothing, ".part") that no copy holds. A copy held by another export (its
// lock) stays, and so does every other name, however close.
TEST_F(Build, AnExportsSweepTakesOnlyUnheldCopiesByTheirExactNames) {
    const std::string png = media_file("a.png", "picture");
    add_child(add_child(add_program(), "picturepanel", {}), "picUnit", {{"file", png}});
    sltest::capture_log();
    ASSERT_EQ(0, make_program(list.get(), work.c_str()));
    sltest::captured_log();
    const std::string target = root + "/export/";
    const std::string share = target + "share/";
    boost::filesystem::create_directories(share);
    for (const char* name : {"x_20231114T221320.part", "x_20231114T221320_12.part"})
        write_file(share + name, "left by a killed export");
    const std::set<std::string> kept = {
        "x_20231114T221320_7.part",  // held
        "x_.part",
        "x_20231114T.part",
        "x_20231114T221320_.part",
        "x_20231114T221320_1a.part",
        "x_2023111T2213200.part",
        "x_20231114X221320.part",
        "x_20231114T221320.part.1",
        "y_20231114T221320.part",
    };
    for (const std::string& name : kept) write_file(share + name, "not a copy's");
    const int held = ::open((share + "x_20231114T221320_7.part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, ::flock(held, LOCK_EX));

    // In a child: a sweep that waits on the held copy fails there, within
    // its own deadline.
    EXPECT_EQ("", sltest::in_child([&] {
        sltest::capture_log();
        EXPECT_EQ(0, export_into(*list, target, 1));
        sltest::captured_log();
    }, std::chrono::seconds(10)));
    ::close(held);
    std::set<std::string> left;
    for (const auto& file : files_under(share)) left.insert(file.first);
    std::set<std::string> expected = kept;
    expected.insert(md5_of("picture") + ".png");
    EXPECT_EQ(expected, left);
}

// A host that runs with its standard input closed, as a daemon does: the
// first folder the library opens gets descriptor 0, and the build and the
// export place every file through it all the same. So do the removals that
// open a folder alone: the build's files taken back once a controller holds
// them, and a sweep of what a killed export left, whether its folder or the
// leftover it opens gets descriptor 0.
TEST_F(Build, BuildsExportsAndRemovesWithItsStandardInputClosed) {
    const std::string png = media_file("a.png", "picture");
    add_child(add_child(add_program(), "picturepanel", {}), "picUnit", {{"file", png}});
    const std::string built = root + "/built/";
    const std::string target = root + "/export/";
    const std::string left = target + "share/x_20231114T221320.part";
    const std::string leftAgain = target + "share/x_20231114T221321.part";
    std::map<std::string, std::string> exported;
    EXPECT_EQ("", sltest::in_child([&] {
        // Captured first: the capture's own descriptors stay clear of 0.
        sltest::capture_log();
        ::close(0);
        EXPECT_EQ(0, make_program(list.get(), built.c_str()));
        EXPECT_EQ(2u, files_under(built).size());  // the program's file and the list's
        EXPECT_EQ(0, export_into(*list, target, 1));
        EXPECT_EQ(3u, files_under(target).size());
        const std::string logged = sltest::captured_log();
        EXPECT_EQ(std::string::npos, logged.find("errer")) << logged;
        for (const sl::PlacedFile& file : list->builtFiles) EXPECT_TRUE(sl::remove_placed(file)) << file.path;
        write_file(left, "left by a killed export");
        sl::remove_abandoned(sl::Folder::open(target + "share/", false), sl::kCopyNames);
        // The folder opened while descriptor 0 is taken, then 0 freed.
        write_file(leftAgain, "left by another killed export");
        const int standIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(0, standIn);
        const sl::Folder share = sl::Folder::open(target + "share/", false);
        ::close(standIn);
        sl::remove_abandoned(share, sl::kCopyNames);
    }, std::chrono::seconds(10)));
    EXPECT_TRUE(files_under(built).empty());
    EXPECT_FALSE(boost::filesystem::exists(left));
    EXPECT_FALSE(boost::filesystem::exists(leftAgain));
    EXPECT_EQ(1u, files_under(target).count("share/" + md5_of("picture") + ".png"));
}

// A sweep of another export that takes a copy's file in the moment between
// its creation and its lock: the copy takes another file, and the export
// places every file whole.
TEST_F(Build, ACopyWhoseFileASweepTookBeforeItsLockTakesAnother) {
    const std::map<std::string, std::string> expected = built_picture_list();
    if (HasFailure()) return;
    const std::string target = root + "/export/";
    const std::string share = target + "share/";
    boost::filesystem::create_directories(share);
    bool swept = false;
    g_beforeCopyLock = [&](int) {
        sl::remove_abandoned(sl::Folder::open(share, false), sl::kCopyNames);
        swept = copies_under_way(share).empty();
    };
    sltest::capture_log();
    const int status = export_into(*list, target, 1);
    const std::string logged = sltest::captured_log();
    g_beforeCopyLock = nullptr;
    EXPECT_TRUE(swept) << "the sweep left the copy's file";
    EXPECT_EQ(0, status) << logged;
    EXPECT_EQ(expected, files_under(target));
    // The file given up is not held open either.
    EXPECT_EQ((std::map<int, std::string>{}), descriptors_under(target));
}

// Takes its turn as the calendar clock: runs g_atClock once, then tells the
// test's time.
std::function<void()> g_atClock;
std::time_t clock_with_a_turn() {
    if (g_atClock) {
        const std::function<void()> turn = std::move(g_atClock);
        g_atClock = nullptr;
        turn();
    }
    return g_now;
}

// A build cancelled after it placed a file, while the host moved its work
// folder away: it ends with -10, finding nothing of its own where it
// placed it, and removes nothing where the folder went.
TEST_F(Build, ACancelledBuildWhoseFolderMovedAwayEndsAndRemovesNothing) {
    add_child(add_program("a"), "timepanel", {});
    add_child(add_program("b"), "timepanel", {});
    const std::string moved = root + "/moved/";
    // In a child: a build that never ends fails there, within its own deadline.
    EXPECT_EQ("", sltest::in_child([&] {
        // Each file placed as soon as it is written.
        sl::tunables().placement_batch_files = 1;
        sl::set_calendar_clock(&clock_with_a_turn);
        g_now = 1700000000;
        // As the first program's file is named: the folder goes, the cancel comes.
        g_atClock = [&] {
            ASSERT_EQ(0, ::rename(work.c_str(), moved.c_str()));
            cancel_send_program(list.get());
        };
        sltest::capture_log();
        EXPECT_EQ(-10, make_program(list.get(), work.c_str()));
        sltest::captured_log();
        // The first program's file, where the folder went.
        EXPECT_EQ(1u, files_under(moved + "programs/program_0").size());
        EXPECT_FALSE(boost::filesystem::exists(work));
    }, std::chrono::seconds(10)));
}

// Counts the opens of one file while it is watched (inotify): how often a
// build or an export reads it. Its closes are watched too: the kernel
// merges an event into the one before it when they are alike, and an open
// is never alike the close before it.
class Opens {
public:
    explicit Opens(const std::string& path)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          watch_(fd_ >= 0 ? ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) : -1) {}
    ~Opens() {
        if (fd_ >= 0) ::close(fd_);
    }
    Opens(const Opens&) = delete;
    Opens& operator=(const Opens&) = delete;
    bool watching() const { return watch_ >= 0; }
    // The opens since the last call: each is queued as it happens, so all
    // of a call's are there once it has returned.
    int since() {
        int opens = 0;
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, events, sizeof events);
            if (n <= 0) return opens;
            for (const char* at = events; at < events + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if ((event->mask & IN_OPEN) != 0) ++opens;
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

private:
    int fd_;
    int watch_;
};

// A picture and a video that ten programs name each: the build reads each
// of them once, and lists every unit's file under the name of that one
// reading. The export copies each name once, and an export into a folder
// that holds them already reads each there once.
TEST_F(Build, AMediaFileNamedByTenProgramsIsReadOnceAndExportedOnce) {
    const std::string png = media_file("a.png", "picture");
    const std::string mp4 = media_file("v.mp4", "video");
    for (int i = 0; i < 10; ++i) {
        ptree& program = add_program("p" + std::to_string(i));
        add_child(add_child(program, "picturepanel", {}), "picUnit", {{"file", png}});
        add_child(add_child(program, "videopanel", {}), "videoUnit", {{"source", "0"}, {"file", mp4}});
    }
    Opens pictureOpens(png), videoOpens(mp4);
    ASSERT_TRUE(pictureOpens.watching() && videoOpens.watching());
    make();
    EXPECT_EQ(1, pictureOpens.since());
    EXPECT_EQ(1, videoOpens.since());
    const std::string picture = "/share/" + md5_of("picture") + ".png";
    const std::string video = "/share/" + md5_of("video") + ".mp4";
    std::map<std::string, int> named;
    for (const auto& file : listed("/share/")) ++named[file.second.first];
    EXPECT_EQ((std::map<std::string, int>{{picture, 10}, {video, 10}}), named);

    const std::string target = root + "/export/";
    ASSERT_EQ(0, export_into(*list, target, 1));
    EXPECT_EQ(1, pictureOpens.since());
    EXPECT_EQ(1, videoOpens.since());
    EXPECT_EQ("picture", read_file(target + picture.substr(1)));
    Opens copyOpens(target + picture.substr(1));
    ASSERT_TRUE(copyOpens.watching());
    ASSERT_EQ(0, export_into(*list, target, 1));
    EXPECT_EQ(1, copyOpens.since());
    EXPECT_EQ(0, pictureOpens.since());
}

// A picture that two programs name, rewritten between them with bytes of
// its size and its modification time put back: only its change time tells
// that it is another file now, and the second program's unit is named by
// the bytes it holds then.
TEST_F(Build, AFileRewrittenWithItsModificationTimePutBackIsReadAgain) {
    const std::string png = media_file("a.png", "before");
    for (const char* name : {"a", "b"})
        add_child(add_child(add_program(name), "picturepanel", {}), "picUnit", {{"file", png}});
    struct stat written {};
    ASSERT_EQ(0, ::stat(png.c_str(), &written));
    sl::set_calendar_clock(&clock_with_a_turn);
    g_now = 1700000000;
    // As the first program's file is named, once its walk is over.
    g_atClock = [&] {
        write_file(png, "after!");
        const struct timespec times[2] = {written.st_atim, written.st_mtim};
        struct stat now {};
        // Each putting back is a change: until the clock's tick moves, again.
        do {
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, png.c_str(), times, 0));
            ASSERT_EQ(0, ::stat(png.c_str(), &now));
        } while (now.st_ctim.tv_sec == written.st_ctim.tv_sec &&
                 now.st_ctim.tv_nsec == written.st_ctim.tv_nsec);
        ASSERT_EQ(written.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
    };
    make();
    EXPECT_FALSE(g_atClock) << "the clock was not read between the programs";
    const auto pictures = listed("/share/");
    ASSERT_EQ(2u, pictures.size());
    EXPECT_EQ("/share/" + md5_of("before") + ".png", pictures[0].second.first);
    EXPECT_EQ("/share/" + md5_of("after!") + ".png", pictures[1].second.first);
}

// A calendar clock that kills its process as it is read the fourth time.
std::time_t killed_at_the_fourth_stamp() {
    static int stamps = 0;
    if (++stamps == 4) ::raise(SIGKILL);
    return g_now;
}

// A build killed while it writes its files leaves them under their stamped
// names; the next build into the folder removes them, and leaves the files
// of a build that runs there at the same time (its lock), and every name a
// build does not write.
TEST_F(Build, ABuildRemovesWhatAKilledBuildLeftAndNothingOfARunningOne) {
    for (const char* name : {"a", "b", "c"}) add_child(add_program(name), "timepanel", {});
    sl::set_calendar_clock(&test_clock);
    g_now = 1700000000;
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        sl::write_lines_on_calling_threads();  // as in sltest::in_child
        // As the list's file is named: every program's file is written.
        sl::set_calendar_clock(&killed_at_the_fourth_stamp);
        make_program(list.get(), work.c_str());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the build was not killed";
    std::set<std::string> left;
    for (const auto& file : files_under(work)) left.insert(file.first);
    const std::string stamp = sl::compact_stamp(g_now);
    ASSERT_EQ((std::set<std::string>{"programs/program_0/p_" + stamp + "0.xml",
                                     "programs/program_1/p_" + stamp + "1.xml",
                                     "programs/program_2/p_" + stamp + "2.xml"}),
              left);

    // A running build's file, held; a killed build's list; names no build
    // leaves in these folders.
    const std::string held = work + "programs/program_1/p_20231114T2213201_4.xml";
    write_file(held, "a running build's");
    const int holding = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holding, 0);
    ASSERT_EQ(0, ::flock(holding, LOCK_EX));
    write_file(work + "lists/list_20231114T221320_2.xml", "a killed build's");
    const std::set<std::string> kept = {
        "lists/list_20231114T2213201.xml", "lists/p_20231114T221320.xml",
        "programs/program_0/p_20231114T2213201.xml", "programs/program_0/p_20231114T221320.xml",
        "programs/program_0/list_20231114T221320.xml", "programs/p_20231114T2213200.xml",
        "programs/program_x/p_20231114T221320x.xml"};
    for (const std::string& name : kept) {
        boost::filesystem::create_directories(boost::filesystem::path(work + name).parent_path());
        write_file(work + name, "not a build's leftover");
    }
    g_now += 100;
    list = std::make_unique<play_list>(1920, 1080, 3);
    add_child(add_program("d"), "timepanel", {});
    make();
    ::close(holding);
    std::set<std::string> after;
    for (const auto& file : files_under(work)) after.insert(file.first);
    std::set<std::string> expected = kept;
    expected.insert("programs/program_1/p_20231114T2213201_4.xml");
    for (const auto& file : list->uploadList) expected.insert(file.first.substr(work.size()));
    EXPECT_EQ(expected, after);
}

TEST_F(Build, StampedNamesAreCreatedNewAndNeverThroughALink) {
    sl::set_calendar_clock(&test_clock);
    g_now = 1700000000;
    const std::string stamp = sl::compact_stamp(g_now);
    const std::string programs = work + "programs/program_0/p_" + stamp + "0";
    const std::string lists = work + "lists/list_" + stamp;
    boost::filesystem::create_directories(work + "programs/program_0");
    boost::filesystem::create_directories(work + "lists");
    // Under each file's stamped name a link to a file outside, and under the
    // name tried next a dangling link: none is written through, nor made.
    const struct {
        std::string link, target;
        bool exists;
    } planted[] = {
        {programs + ".xml", root + "/program-victim.txt", true},
        {programs + "_1.xml", root + "/program-never-made.txt", false},
        {lists + ".xml", root + "/list-victim.txt", true},
        {lists + "_1.xml", root + "/list-never-made.txt", false},
    };
    for (const auto& p : planted) {
        if (p.exists) write_file(p.target, "keep me");
        ASSERT_EQ(symlink(p.target.c_str(), p.link.c_str()), 0) << p.link;
    }
    add_child(add_program(), "timepanel", {});

    make();
    for (const auto& p : planted) {
        SCOPED_TRACE(p.link);
        if (p.exists) {
            EXPECT_EQ(read_file(p.target), "keep me");
        } else {
            EXPECT_FALSE(boost::filesystem::exists(p.target));
        }
        EXPECT_TRUE(boost::filesystem::is_symlink(p.link));
    }
    // The files are whole under their digests; no stamped name is left.
    ASSERT_EQ(list->uploadList.size(), 2u);
    for (const auto& file : list->uploadList) {
        const std::string text = read_file(file.first);
        EXPECT_EQ(file.first.substr(file.first.rfind('/') + 1), md5_of(text) + ".xml");
        EXPECT_EQ(static_cast<long long>(text.size()), file.second.second);
    }
    EXPECT_FALSE(boost::filesystem::exists(programs + "_2.xml"));
    EXPECT_FALSE(boost::filesystem::exists(lists + "_2.xml"));
}

TEST_F(Build, LineBreaksAndTabsInTextsAreWrittenAsCharacterReferences) {
    void* program = create_program("a\tb\nc\r\nd", "#000000");
    ASSERT_EQ(add_program_in_playlist(list.get(), program, 1, 10, "x\ny", "", "\t", "", 127), 0);
    make();
    EXPECT_NE(read_file(list->uploadList[0].first)
                  .find("<program name=\"a&#9;b&#10;c&#13;&#10;d\" bgColor=\"#000000\"/>\n"),
              std::string::npos);
    EXPECT_NE(read_file(list->uploadList[1].first)
                  .find("startDate=\"x&#10;y\" stopDate=\"\" startTime=\"&#9;\" stopTime=\"\""),
              std::string::npos);
    // A conforming parser reads the texts back whole.
    emu::XmlDoc programDoc, listDoc;
    ASSERT_TRUE(emu::parse_xml_text(read_file(list->uploadList[0].first), programDoc));
    ASSERT_TRUE(emu::parse_xml_text(read_file(list->uploadList[1].first), listDoc));
    EXPECT_EQ("a\tb\nc\r\nd", programDoc.root.attr("name"));
    ASSERT_EQ(1u, listDoc.root.children.size());
    EXPECT_EQ("x\ny", listDoc.root.children[0].attr("startDate"));
    EXPECT_EQ("\t", listDoc.root.children[0].attr("startTime"));
}

TEST_F(Build, ProgressIsMeasuredFromTheEndOfTheBuild) {
    media_file("a.bin", std::string(1000, 'x'));
    add_child(add_child(add_program(), "picturepanel", {}), "picUnit",
              {{"file", media + "a.bin"}});
    sl::set_monotonic_clock(&test_monotonic);
    g_monotonic = 5 * kSecond;
    list->transferClient.AddUploadBytes(123);  // an earlier transfer's count
    make();
    const long long total = list->totalBytes;
    ASSERT_GT(total, 1000);
    EXPECT_EQ(list->transferClient.GetUploadBytes(), 0);

    // Bytes at the very instant the build ended: no time has passed, so
    // there is no rate yet (and no estimate).
    list->transferClient.AddUploadBytes(10);
    Rate r = rate_of(*list);
    EXPECT_EQ(r.rate, 0);
    EXPECT_EQ(r.remaining, 0);
    EXPECT_EQ(r.files, 3);
    EXPECT_EQ(r.total, total);

    // A quarter of a second later, 100 bytes: over less than a second the
    // rate is the bytes sent so far, never more.
    g_monotonic += kSecond / 4;
    list->transferClient.AddUploadBytes(90);
    r = rate_of(*list);
    EXPECT_EQ(r.rate, 100);
    EXPECT_EQ(r.remaining, static_cast<int>((total - 100) / 100 + 3));

    // 500 bytes after 10 seconds: 50 a second, whatever the calendar says
    // (it is stepped back a day).
    g_monotonic = 15 * kSecond;
    sl::set_calendar_clock(&test_clock);
    g_now = 1700000000 - 86400;
    list->transferClient.AddUploadBytes(400);
    r = rate_of(*list);
    EXPECT_EQ(r.sent, 500);
    EXPECT_EQ(r.rate, 50);
    EXPECT_EQ(r.remaining, static_cast<int>((total - 500) / 50 + 3));
    // Nothing more sent: one second less per call, whatever the clock says.
    g_monotonic = 105 * kSecond;
    const Rate stalled = rate_of(*list);
    EXPECT_EQ(stalled.rate, 50);
    EXPECT_EQ(stalled.remaining, r.remaining - 1);
    // All sent.
    list->transferClient.AddUploadBytes(total - 500);
    r = rate_of(*list);
    EXPECT_EQ(r.rate, 0);
    EXPECT_EQ(r.remaining, 0);
}

}  // namespace
}  // namespace sltest
