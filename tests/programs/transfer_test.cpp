// Program transfer against the controller emulator: the request order of an
// upload-and-play, the presence and capacity checks, the upload loop and its
// stops, the early success, the insert list, the local export, the relay
// path, progress and cancellation, and the exported transfer functions.
#include "admin/admin_fixture.h"
#include "programs/build_fixture.h"
#include "programs/Transfer.h"
#include "protocol/upload_fixture.h"
#include "support/controller_watch.h"
#include "support/log_capture.h"
#include "support/private_mount.h"

#include "protocol/Clock.h"
#include "protocol/HttpClient.h"
#include "protocol/Sleep.h"
#include "protocol/Tunables.h"
#include "support/controller_watch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using sltest::add_child;
using sltest::Names;
using ptree = boost::property_tree::ptree;

// What the pause hook saw: how often it ran, its length, and how many
// requests the emulator had logged by then.
std::atomic<int> g_pauses{0};
std::atomic<long long> g_pauseMs{0};
std::atomic<std::size_t> g_requestsAtPause{0};
emu::Controller* g_controller = nullptr;

// When set, the scripts of the emulator are cleared at the next pause: a
// fault that lasts until the library pauses.
std::atomic<bool> g_clearScriptsAtPause{false};
std::vector<long long> g_pauseList;  // written by the sending thread only

void observe_pause(std::chrono::milliseconds ms) {
    ++g_pauses;
    g_pauseMs = ms.count();
    g_pauseList.push_back(ms.count());
    if (g_controller != nullptr) g_requestsAtPause = g_controller->request_count();
    if (g_controller != nullptr && g_clearScriptsAtPause.exchange(false)) g_controller->clear_scripts();
}

// A host's progress bar: polls query_rate on a thread of its own while a send
// runs and notes any poll that does not add up (more sent than the total,
// more files done than there are, a rate above the bytes sent).
class ProgressWatch {
public:
    explicit ProgressWatch(void* list) : list_(list), thread_([this] { run(); }) {}
    ~ProgressWatch() { stop(); }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    bool added_up() const { return !overrun_; }

private:
    void run() {
        while (running_) {
            long long total = 0, sent = 0;
            int rate = 0, remaining = 0, count = 0, done = 0;
            query_rate(list_, &total, &sent, &rate, &remaining, &count, &done);
            if (sent < 0 || sent > total || done > count || rate < 0 || rate > sent) overrun_ = true;
            std::this_thread::yield();
        }
    }
    void* list_;
    std::atomic<bool> running_{true};
    std::atomic<bool> overrun_{false};
    std::thread thread_;
};

struct Progress {
    long long total = 0, sent = 0;
    int count = 0, done = 0;
};

Progress progress_of(void* list) {
    Progress p;
    int rate = 0, remaining = 0;
    query_rate(list, &p.total, &p.sent, &rate, &remaining, &p.count, &p.done);
    return p;
}

class Transfer : public sltest::FrameTest {
protected:
    void SetUp() override {
        sltest::FrameTest::SetUp();
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sl-transfer-XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        root = pattern;
        work = root + "/work/";
        boost::filesystem::create_directories(root + "/media");
        list = static_cast<play_list*>(create_playlist(1920, 1080, 3));
        g_pauses = 0;
        g_pauseList.clear();
        g_clearScriptsAtPause = false;
        g_controller = controller.get();
        sl::set_sleep_hook(observe_pause);
    }
    void TearDown() override {
        sl::set_sleep_hook(nullptr);
        g_controller = nullptr;
        sl::tunables() = savedTunables;
        delete_playlist(list);
        boost::system::error_code ec;
        boost::filesystem::remove_all(root, ec);
        sltest::FrameTest::TearDown();
    }

    std::string media_file(const std::string& name, const std::string& content) {
        const std::string path = root + "/media/" + name;
        sltest::write_file(path, content);
        return path;
    }

    // One program with a picture panel of `pictures` distinct pictures.
    std::vector<std::string> compose(int pictures, const std::string& tag = "p") {
        void* program = create_program(tag.c_str(), "#000000");
        EXPECT_EQ(0, add_program_in_playlist(list, program, 1, 10, "2024-01-01", "2024-12-31",
                                             "08:00:00", "20:00:00", 127));
        ptree& root = static_cast<ptree*>(program)->get_child("program");
        ptree& panel = add_child(root, "picturepanel", {{"zOrder", "0"}});
        std::vector<std::string> paths;
        for (int i = 0; i < pictures; ++i) {
            paths.push_back(media_file(tag + std::to_string(i) + ".png",
                                       "picture " + tag + " " + std::to_string(i)));
            add_child(panel, "picUnit", {{"file", paths.back()}, {"fileType", "png"}});
        }
        return paths;
    }

    int send(int mode = 0, int made = 0, int save = 1) {
        sltest::capture_log();
        const int r = send_program(kIp, port(), "mirel", "mirel", work.c_str(), list, mode,
                                   &freeSize, &totalSize, made, save);
        sltest::captured_log();
        return r;
    }
    int send_in(void* handle, int mode = 0, int made = 0, int save = 1) {
        sltest::capture_log();
        const int r = send_program_dwhand(reinterpret_cast<unsigned long>(handle), kIp, work.c_str(), list, mode, &freeSize,
                                          &totalSize, made, save);
        sltest::captured_log();
        return r;
    }

    // The remote functions of the log without the requests of the uploads
    // themselves (those between the two switches).
    Names outline() const {
        Names names;
        int switches = 0;
        for (const auto& r : controller->requests()) {
            if (r.function.empty() || r.function == "FindTempFile" || r.function == "MoveFile")
                continue;
            if (r.function == "EnableUploadDownload") ++switches;
            if (r.function == "FindFile" && switches == 1) continue;
            names.push_back(r.function);
        }
        return names;
    }

    // A new playlist of one program `tag` showing `picture`, as compose(1,
    // tag) makes one: built into the same folder, its files have the same
    // names and bytes as that one's.
    play_list* equal_playlist(const std::string& tag, const std::string& picture) {
        auto* other = static_cast<play_list*>(create_playlist(1920, 1080, 3));
        void* program = create_program(tag.c_str(), "#000000");
        EXPECT_EQ(0, add_program_in_playlist(other, program, 1, 10, "2024-01-01", "2024-12-31",
                                             "08:00:00", "20:00:00", 127));
        add_child(add_child(static_cast<ptree*>(program)->get_child("program"), "picturepanel",
                            {{"zOrder", "0"}}),
                  "picUnit", {{"file", picture}, {"fileType", "png"}});
        return other;
    }

    // Removes every file of the work folder, as a host that empties it.
    void empty_work() const {
        for (const auto& file : sltest::files_under(work)) boost::filesystem::remove(work + file.first);
    }

    // The name the controller keeps the i-th file of the upload list under.
    std::string remote(std::size_t i) const { return list->uploadList.at(i).second.first.substr(1); }

    // The upload key (content MD5) of the i-th file of the upload list.
    std::string upload_key_of(std::size_t i) const {
        const std::string& remote = list->uploadList.at(i).second.first;
        const std::string last = remote.substr(remote.rfind('/') + 1);
        return last.substr(0, last.rfind('.'));
    }

    std::string list_name() const { return list->remoteListPath.substr(1); }

    // A program of one panel holding one unit, added to the playlist.
    void add_unit_program(const std::string& tag, const char* panelTag, const char* unitTag,
                          const sltest::Attrs& attributes) {
        void* program = create_program(tag.c_str(), "#000000");
        ASSERT_EQ(0, add_program_in_playlist(list, program, 1, 10, "2024-01-01", "2024-12-31",
                                             "08:00:00", "20:00:00", 127));
        add_child(add_child(static_cast<ptree*>(program)->get_child("program"), panelTag,
                            {{"zOrder", "0"}}),
                  unitTag, attributes);
    }

    // A playlist that has no completed build is refused with `made` 1 in
    // every form, before any request.
    void expect_refused_as_made() {
        void* h = open_handle();
        controller->clear_log();
        watch_from_here();
        EXPECT_EQ(-1, send(0, 1));
        EXPECT_EQ(-1, send(2, 1));
        EXPECT_EQ(-1, send_in(h, 0, 1));
        EXPECT_EQ(0u, controller->request_count());
        EXPECT_TRUE(left_clean(sltest::Form::Handle));
    }

    // Sends (one-shot) on another thread, cancels once `arrivals` requests
    // have reached the gate, then lets them go; the send's status. `arrived`
    // tells whether they came.
    int send_cancelled_at(emu::Gate& gate, std::size_t arrivals, bool& arrived, int mode = 0,
                          int made = 1) {
        sltest::capture_log();
        auto transfer = std::async(std::launch::async, [&] {
            return send_program(kIp, port(), "mirel", "mirel", work.c_str(), list, mode,
                                &freeSize, &totalSize, made, 1);
        });
        arrived = sltest::arrivals(gate, arrivals, *controller).reached;
        cancel_send_program(list);
        gate.open();
        const int status = transfer.get();
        sltest::captured_log();
        return status;
    }

    // From here on, what the calls leave on the controller is watched.
    void watch_from_here() { watch_ = std::make_unique<sltest::ControllerWatch>(*controller); }
    // What they left: no session of theirs open (one-shot form), no switch
    // left on, nothing placed that was not whole, no stored file lost.
    ::testing::AssertionResult left_clean(sltest::Form form = sltest::Form::OneShot) const {
        const ::testing::AssertionResult clean = watch_->clean(form);
        return clean ? watch_->kept() : clean;
    }

    // A send (one-shot, as made) of a playlist whose media file `path` is no
    // longer the file the build named, under the name `name` and upload key
    // `key`: refused with -1 and the log line that says to build again,
    // before any byte of that file goes, with nothing placed or played.
    void expect_refused_as_changed(const std::string& path, const std::string& name,
                                   const std::string& key) {
        controller->clear_log();
        watch_from_here();
        sltest::capture_log();
        EXPECT_EQ(-1, send_program(kIp, port(), "mirel", "mirel", work.c_str(), list, 0, &freeSize,
                                   &totalSize, 1, 1));
        const std::string logged = sltest::captured_log();
        EXPECT_NE(std::string::npos, logged.find(path + " changed since the build"));
        EXPECT_NE(std::string::npos, logged.find("build the playlist again"));
        EXPECT_FALSE(controller->has_file(name));
        for (const auto& r : controller->requests()) {
            EXPECT_EQ(std::string::npos, r.header("Content-Disposition").find(key)) << r.path;
            if (r.function == "FindTempFile" || r.function == "MoveFile") {
                EXPECT_EQ(std::string::npos, r.input.dump().find(key)) << r.function;
            }
        }
        EXPECT_EQ(0u, controller->count("Play"));
        EXPECT_TRUE(left_clean());
    }

    // Large-file paths with small files: four ranges above 16 KiB, chunks of 8 KiB.
    static void small_ranges() {
        sl::tunables().upload_chunk_bytes = 8192;
        sl::tunables().upload_range_threshold = 16383;
    }

    std::string root, work;
    play_list* list = nullptr;
    long long freeSize = -7, totalSize = -7;
    sl::Tunables savedTunables = sl::tunables();
    std::unique_ptr<sltest::ControllerWatch> watch_;
};

const Names kPlayOneShot{"GetVerificationCode", "UserLogin", "GetProperty", "QueryDisk",
                         "FindFile", "EnableUploadDownload", "EnableUploadDownload", "StopPlay",
                         "LockProgram", "Play", "UserLogout"};

TEST_F(Transfer, UploadsAndPlaysInOrderAndResetsTheCounters) {
    compose(2);
    AREA_ORDER = 5;
    BULLETIN_ORDER = 7;
    EXPECT_EQ(0, send(0, 2, 1));  // made 2 is not "built": the send builds
    EXPECT_EQ(0, AREA_ORDER);
    EXPECT_EQ(0, BULLETIN_ORDER);
    EXPECT_EQ(kPlayOneShot, outline());
    ASSERT_EQ(4u, list->uploadList.size());
    for (std::size_t i = 0; i < list->uploadList.size(); ++i) {
        EXPECT_EQ(sltest::md5_of(sltest::read_file(list->uploadList[i].first)),
                  controller->file_md5(remote(i)))
            << remote(i);
    }
    EXPECT_EQ(4, list->filesDone.load());
    EXPECT_EQ("0", controller->state("uploadenabled"));

    // The pause lies between the unlock and "Play": when it ran, the log
    // ended with "LockProgram".
    EXPECT_EQ(1, g_pauses.load());
    EXPECT_EQ(100, g_pauseMs.load());
    const auto log = controller->requests();
    ASSERT_GE(g_requestsAtPause.load(), 1u);
    EXPECT_EQ("LockProgram", log[g_requestsAtPause.load() - 1].function);
    EXPECT_EQ("Play", log[g_requestsAtPause.load()].function);
    // The program is unlocked before the list plays.
    EXPECT_EQ(R"({"programlockedname":"","programlockedstatus":"0"})",
              sltest::input_of(controller->last("LockProgram")));

    EXPECT_EQ(R"({"playlist":")" + list_name() + R"(","save":"yes","type":"program"})",
              sltest::input_of(controller->last("Play")));
    EXPECT_EQ(list_name(), controller->state("programlist"));
    EXPECT_EQ(-7, freeSize);
    EXPECT_EQ(-7, totalSize);
}

TEST_F(Transfer, AKnownPlaylistIsNotPlayedAgainAndSaveIsTrueOnlyForOne) {
    compose(2);
    ASSERT_EQ(0, send(0, 0, 1));
    controller->clear_log();
    // Everything is on the controller and it plays the list already.
    EXPECT_EQ(0, send(0, 1, 1));
    EXPECT_EQ((Names{"GetVerificationCode", "UserLogin", "GetProperty", "QueryDisk", "FindFile",
                     "EnableUploadDownload", "EnableUploadDownload", "checkPlayer", "UserLogout"}),
              outline());
    EXPECT_EQ(1, g_pauses.load());  // only the first send paused

    // Another list plays: stop, unlock, pause, play; save 2 is "no".
    controller->set_state("programlist", "lists/other.xml");
    controller->clear_log();
    EXPECT_EQ(0, send(0, 1, 2));
    EXPECT_EQ(0u, controller->count("MoveFile"));
    EXPECT_EQ(1u, controller->count("checkPlayer"));
    EXPECT_EQ(1u, controller->count("LockProgram"));
    EXPECT_EQ(R"({"playlist":")" + list_name() + R"(","save":"no","type":"program"})",
              sltest::input_of(controller->last("Play")));
}

TEST_F(Transfer, PresenceIsAskedThirtyNamesARequestAndCreditsOnlyMatchingSizes) {
    compose(29);  // 29 pictures, the program file and the playlist file: 31
    make_program(list, work.c_str());
    ASSERT_EQ(31u, list->uploadList.size());
    // Held already: picture 0 with its size, picture 1 under its name with
    // another size (not credited).
    const auto& held = list->uploadList[0];
    controller->put_file(remote(0), sltest::read_file(held.first));
    controller->set_file(remote(1), 1);
    const long long needed = list->totalBytes.load() - held.second.second;

    struct Case {
        long long total, free;
        int status;
    };
    for (const Case& c : {Case{needed - 1, needed + 5, 60}, Case{needed - 1, needed - 2, 60},
                          Case{needed, needed - 1, 50}}) {
        controller->clear_log();
        watch_from_here();
        controller->set_output("QueryDisk", emu::Json{{"totalsize", std::to_string(c.total)},
                                                      {"freesize", std::to_string(c.free)}});
        freeSize = totalSize = -7;
        EXPECT_EQ(c.status, send(0, 1));
        EXPECT_EQ(c.free, freeSize);
        EXPECT_EQ(c.total, totalSize);
        const auto finds = controller->requests_for("FindFile");
        ASSERT_EQ(2u, finds.size());
        EXPECT_EQ(30u, finds[0].input["items"].size());
        EXPECT_EQ(1u, finds[1].input["items"].size());
        EXPECT_EQ(0u, controller->count("EnableUploadDownload"));
        EXPECT_EQ(1u, controller->count("UserLogout"));
        EXPECT_TRUE(left_clean());
    }
    // Exactly enough room: the transfer goes on.
    controller->set_output("QueryDisk", emu::Json{{"totalsize", std::to_string(needed)},
                                                  {"freesize", std::to_string(needed)}});
    freeSize = totalSize = -7;
    EXPECT_EQ(0, send(0, 1));
    EXPECT_EQ(-7, freeSize);
    EXPECT_EQ(1u, controller->count("Play"));
}

TEST_F(Transfer, FilesReportedWithoutAReadableSizeAreSentAndPlaced) {
    compose(2);
    // A controller that names every file asked for but gives no size that
    // could be read: nothing is counted as held, everything is sent.
    for (const char* size : {"-1", "", "many"}) {
        SCOPED_TRACE(std::string("size \"") + size + "\"");
        controller->register_function("FindFile", [size](emu::Call& call) {
            emu::Json items = emu::Json::array();
            for (const auto& item : call.input.at("items"))
                items.push_back({{"filename", item.at("filename")}, {"size", size}});
            return emu::Reply::ok({{"items", items}});
        });
        controller->clear_log();
        EXPECT_EQ(0, send());
        ASSERT_EQ(4u, list->uploadList.size());
        EXPECT_EQ(4u, controller->count("MoveFile"));
        for (std::size_t i = 0; i < list->uploadList.size(); ++i)
            EXPECT_TRUE(controller->has_file(remote(i))) << remote(i);
        EXPECT_EQ(1u, controller->count("Play"));
    }
}

TEST_F(Transfer, StorageSizesOverFourGiBAreReadWhole) {
    // Controllers with large disks report sizes past 32 bits; on the 32-bit
    // target they must neither wrap nor be cut.
    compose(2);
    make_program(list, work.c_str());
    const long long needed = list->totalBytes.load();
    const long long fourGiB = 1LL << 32;

    // Not enough free space on an 8 GiB disk: both sizes come back whole.
    controller->set_output("QueryDisk",
                           emu::Json{{"totalsize", std::to_string(2 * fourGiB + 5)},
                                     {"freesize", std::to_string(needed - 1)}});
    freeSize = totalSize = -7;
    watch_from_here();
    EXPECT_EQ(50, send(0, 1));
    EXPECT_EQ(needed - 1, freeSize);
    EXPECT_EQ(2 * fourGiB + 5, totalSize);
    EXPECT_TRUE(left_clean());

    // Free space just over 4 GiB past what is needed: wrapped to 32 bits it
    // would read as one byte short.
    controller->clear_log();
    controller->set_output("QueryDisk",
                           emu::Json{{"totalsize", std::to_string(2 * fourGiB + needed)},
                                     {"freesize", std::to_string(fourGiB + needed - 1)}});
    freeSize = totalSize = -7;
    EXPECT_EQ(0, send(0, 1));
    EXPECT_EQ(1u, controller->count("Play"));
}

TEST_F(Transfer, EarlyExitsLeaveTheirCodes) {
    compose(1);
    struct Case {
        const char* what;
        std::function<void(emu::Controller&)> setup;
        int status;
    };
    const std::vector<Case> cases{
        {"property refused", [](emu::Controller& c) { c.script("GetProperty", emu::Script::error(5, "x")); }, 2010},
        {"no screen data", [](emu::Controller& c) { c.set_property("screendata", "0"); }, 2011},
        {"screen data not a number", [](emu::Controller& c) { c.set_property("screendata", "many"); }, -1},
        {"disk refused", [](emu::Controller& c) { c.script("QueryDisk", emu::Script::error(5, "x")); }, 2010},
        {"disk size not a number", [](emu::Controller& c) { c.set_output("QueryDisk", emu::Json{{"totalsize", "lots"}, {"freesize", "1"}}); }, -1},
        {"presence refused", [](emu::Controller& c) { c.script("FindFile", emu::Script::error(31, "x")); }, 31},
        {"switch-on refused", [](emu::Controller& c) { c.script("EnableUploadDownload", emu::Script::error(32, "x").limit(1)); }, 32},
        {"stop refused", [](emu::Controller& c) { c.script("StopPlay", emu::Script::error(33, "x")); }, 33},
        {"unlock refused", [](emu::Controller& c) { c.script("LockProgram", emu::Script::error(34, "x")); }, 34},
        {"play refused", [](emu::Controller& c) { c.script("Play", emu::Script::error(35, "x")); }, 35},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        controller->clear_scripts();
        controller->clear_outputs();
        controller->set_property("screendata", "1");
        controller->set_state("programlist", "");
        for (const auto& f : controller->file_names()) controller->remove_file(f);
        c.setup(*controller);
        controller->clear_log();
        watch_from_here();
        EXPECT_EQ(c.status, send());
        // Every exit ends the session it opened.
        EXPECT_EQ(1u, controller->count("UserLogout"));
        EXPECT_TRUE(left_clean());
        if (std::string(c.what) == "switch-on refused") {
            EXPECT_EQ(1u, controller->count("EnableUploadDownload"));
            EXPECT_EQ(0u, controller->count("MoveFile"));
        }
        if (c.status == 33) {
            EXPECT_EQ(0u, controller->count("LockProgram"));
        }
        if (c.status == 33 || c.status == 34) {
            EXPECT_EQ(0u, controller->count("Play"));
            EXPECT_EQ(1, g_pauses.load());  // the pause comes whatever the codes
            g_pauses = 0;
        }
    }
}

TEST_F(Transfer, AFailingUploadStopsTheLoop) {
    compose(3);
    make_program(list, work.c_str());
    ASSERT_GE(list->uploadList.size(), 2u);
    // The second picture cannot be read any more: its upload fails (999).
    boost::filesystem::remove(list->uploadList[1].first);
    watch_from_here();
    EXPECT_EQ(999, send(0, 1));
    EXPECT_TRUE(left_clean());
    EXPECT_EQ(1, list->filesDone.load());
    EXPECT_TRUE(controller->has_file(remote(0)));
    for (std::size_t i = 1; i < list->uploadList.size(); ++i) EXPECT_FALSE(controller->has_file(remote(i)));
    EXPECT_EQ(2u, controller->count("EnableUploadDownload"));
    EXPECT_EQ("0", controller->state("uploadenabled"));
    EXPECT_EQ(0u, controller->count("StopPlay"));
    EXPECT_EQ(1u, controller->count("UserLogout"));
}

TEST_F(Transfer, TheHandleFormNeitherLogsInNorUnlocksAndPassesSigningRecords) {
    const std::vector<std::string> pics = compose(2);
    make_program(list, work.c_str());
    TLSInfo tls{16, 64, "fp", "sig", "dg"};
    add_tls_md5(reinterpret_cast<unsigned long>(list), const_cast<char*>(upload_key_of(1).c_str()), &tls);
    void* h = open_handle();
    controller->clear_log();
    EXPECT_EQ(0, send_in(h, 0, 1, 1));
    EXPECT_EQ((Names{"GetProperty", "QueryDisk", "FindFile", "EnableUploadDownload",
                     "EnableUploadDownload", "StopPlay", "Play"}),
              outline());
    EXPECT_EQ(1, g_pauses.load());
    const auto moves = controller->requests_for("MoveFile");
    ASSERT_EQ(4u, moves.size());
    EXPECT_FALSE(moves[0].input.contains("signature"));
    EXPECT_EQ("sig", moves[1].input.value("signature", ""));
    EXPECT_EQ("fp", moves[1].input.value("fingerprint", ""));
    EXPECT_EQ("16", moves[1].input.value("offset", ""));
    // The session stays open for the host.
    EXPECT_EQ(0, send_in(h, 0, 1, 1));
}

TEST_F(Transfer, ANeverBuiltPlaylistIsNotReportedAsSent) {
    compose(1);
    expect_refused_as_made();
    EXPECT_EQ(-1, send_in(nullptr, 0, 0));
    EXPECT_EQ(-1, send_program(nullptr, port(), "mirel", "mirel", work.c_str(), list, 0,
                               &freeSize, &totalSize, 0, 1));
    EXPECT_TRUE(left_clean(sltest::Form::Handle));
}

TEST_F(Transfer, InsertListUploadsEverythingAndDropsTheListFilesItPlaced) {
    compose(2);
    add_insert_list(list, 3, 45);
    make_program(list, work.c_str());
    ASSERT_FALSE(list->uploadList.empty());
    // Held already: the controller still gets every byte counted.
    controller->put_file(remote(0), sltest::read_file(list->uploadList[0].first));
    TLSInfo tls{1, 2, "fp", "sig", "dg"};
    add_tls_md5(reinterpret_cast<unsigned long>(list), const_cast<char*>(upload_key_of(1).c_str()), &tls);
    const long long total = list->totalBytes.load();
    controller->set_output("QueryDisk", emu::Json{{"totalsize", std::to_string(total)},
                                                  {"freesize", std::to_string(total - 1)}});
    watch_from_here();
    EXPECT_EQ(50, send(2, 1));
    EXPECT_EQ(0u, controller->count("FindFile"));
    EXPECT_TRUE(left_clean());
    controller->clear_outputs();
    controller->clear_log();

    const auto files = list->uploadList;
    EXPECT_EQ(0, send(2, 1));
    EXPECT_EQ((Names{"GetVerificationCode", "UserLogin", "GetProperty", "QueryDisk",
                     "EnableUploadDownload", "EnableUploadDownload", "insertList", "UserLogout"}),
              outline());
    EXPECT_EQ(R"({"count":"3","duration":"45","playlist":")" + list_name() + R"("})",
              sltest::input_of(controller->last("insertList")));
    // The one-shot insert list passes no signing record.
    for (const auto& m : controller->requests_for("MoveFile")) EXPECT_FALSE(m.input.contains("signature"));
    EXPECT_TRUE(boost::filesystem::exists(files[0].first));
    EXPECT_TRUE(boost::filesystem::exists(files[1].first));
    EXPECT_FALSE(boost::filesystem::exists(files[2].first));
    EXPECT_FALSE(boost::filesystem::exists(files[3].first));
    EXPECT_EQ(0u, controller->count("StopPlay"));
    EXPECT_EQ(0, g_pauses.load());
}

TEST_F(Transfer, InsertListKeepsAListFileWhoseUploadFailed) {
    compose(1);
    make_program(list, work.c_str());
    controller->script("MoveFile", emu::Script::error(41, "refused"));
    watch_from_here();
    const int status = send(2, 1);
    EXPECT_NE(0, status);
    EXPECT_TRUE(left_clean());
    // The loop stopped at the picture; nothing local was deleted.
    for (const auto& e : list->uploadList) EXPECT_TRUE(boost::filesystem::exists(e.first)) << e.first;
    EXPECT_EQ(0u, controller->count("insertList"));
}

TEST_F(Transfer, LocalExportMirrorsTheStorageWithoutAController) {
    compose(2);
    EXPECT_EQ(0, send(1, 0));
    EXPECT_EQ(0u, controller->request_count());
    ASSERT_EQ(4u, list->uploadList.size());
    for (std::size_t i = 0; i < list->uploadList.size(); ++i) {
        EXPECT_EQ(sltest::read_file(list->uploadList[i].first), sltest::read_file(work + remote(i)))
            << remote(i);
    }
    EXPECT_EQ(4, list->filesDone.load());
    // A second export copies nothing again and counts every file as done,
    // and as sent: its progress starts over.
    boost::filesystem::remove(list->uploadList[0].first);
    EXPECT_EQ(0, send(7, 1));
    long long total = 0, sent = 0;
    int rate = 0, remaining = 0, count = 0, done = 0;
    query_rate(list, &total, &sent, &rate, &remaining, &count, &done);
    EXPECT_EQ(4, done);
    EXPECT_EQ(total, sent);
    // A cancel ends an export also where every file is in place already.
    cancel_send_program(list);
    EXPECT_EQ(-10, send(1, 1));
    query_rate(list, &total, &sent, &rate, &remaining, &count, &done);
    EXPECT_EQ(0, done);
}

// The status of a local export of the playlist into `folder`. Its log lines
// are captured, except where the test's thread has no "/tmp" to keep them.
int export_into(play_list* list, const std::string& folder, int made, bool capture = true) {
    long long freeSize = 0, totalSize = 0;
    if (capture) sltest::capture_log();
    const int status = send_program("127.0.0.2", 1, "mirel", "mirel", folder.c_str(), list, 1,
                                    &freeSize, &totalSize, made, 1);
    if (capture) sltest::captured_log();
    return status;
}

ino_t inode_of(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// An export into a folder on another file system (a tmpfs of the test's
// own): every file arrives whole and byte for byte, also where something
// else stood under its name; what is exactly right is left as it is.
TEST_F(Transfer, AnExportToAnotherFileSystemIsWholeAndReplacesWhatIsWrongUnderItsNames) {
    compose(3);
    ASSERT_EQ(0, make_program(list, work.c_str()));
    const auto files = list->uploadList;
    ASSERT_EQ(5u, files.size());
    const std::string target = root + "/export/";
    boost::filesystem::create_directories(target);
    std::string why;
    const bool ran = sltest::in_private_mount({target, "1m"}, [&] {
        for (const char* folder : {"share", "programs", "lists"})
            boost::filesystem::create_directories(target + folder);
        // Under the final names: the bytes of another file of the same size,
        // a link to the right bytes elsewhere, the exact file, an empty file
        // (what a copy that failed midway used to leave), and nothing.
        sltest::write_file(target + remote(0), std::string(files[0].second.second, 'x'));
        ASSERT_EQ(0, symlink(files[1].first.c_str(), (target + remote(1)).c_str()));
        sltest::write_file(target + remote(2), sltest::read_file(files[2].first));
        const ino_t exact = inode_of(target + remote(2));
        sltest::write_file(target + remote(3), "");

        EXPECT_EQ(0, export_into(list, target, 1));
        std::map<std::string, std::string> expected;
        for (std::size_t i = 0; i < files.size(); ++i)
            expected[remote(i)] = sltest::read_file(files[i].first);
        EXPECT_EQ(expected, sltest::files_under(target));  // no link, no temporary file
        EXPECT_EQ(exact, inode_of(target + remote(2)));
        EXPECT_EQ(5, list->filesDone.load());
    }, &why);
    if (!ran) SLTEST_SKIP_WITHOUT_MOUNTS(why);
}

// A disk that fills up during an export: the export fails, and no name of
// the export holds a part of a file, nor is a temporary file left. The
// files written whole before it are placed only when their batch was.
TEST_F(Transfer, AnExportThatFillsTheDiskLeavesNoPartOfAFile) {
    const std::string small = media_file("small.png", "small picture");
    const std::string big = media_file("big.png", sltest::pattern(0, 200000));
    add_unit_program("s", "picturepanel", "picUnit", {{"file", small}, {"fileType", "png"}});
    add_unit_program("b", "picturepanel", "picUnit", {{"file", big}, {"fileType", "png"}});
    ASSERT_EQ(0, make_program(list, work.c_str()));
    const std::string target = root + "/export/";
    boost::filesystem::create_directories(target);
    for (const std::size_t batch : {std::size_t{64}, std::size_t{1}}) {
        SCOPED_TRACE("batches of " + std::to_string(batch));
        sl::tunables().placement_batch_files = batch;
        std::string why;
        const bool ran = sltest::in_private_mount({target, "64k"}, [&] {
            EXPECT_EQ(-1, export_into(list, target, 1));
            // The big picture did not fit and is nowhere. The small picture
            // and its program, written whole before it, are given up with
            // their batch, or are whole under their names: each had a batch
            // of its own.
            std::map<std::string, std::string> placed;
            if (batch == 1)
                placed = {{remote(0), "small picture"},
                          {remote(1), sltest::read_file(list->uploadList[1].first)}};
            EXPECT_EQ(placed, sltest::files_under(target));
        }, &why);
        if (!ran) SLTEST_SKIP_WITHOUT_MOUNTS(why);
    }
}

// A media file that became endless since the build (a link to a device
// that never ends): the export reads one byte past the size its name says,
// refuses it, and never fills the disk with it.
TEST_F(Transfer, AnExportReadsNoFurtherThanTheSizeItsNameSays) {
    const std::string picture = media_file("endless.png", "a picture of its own size");
    add_unit_program("e", "picturepanel", "picUnit", {{"file", picture}, {"fileType", "png"}});
    sltest::capture_log();
    ASSERT_EQ(0, make_program(list, work.c_str()));
    sltest::captured_log();
    boost::filesystem::remove(picture);
    ASSERT_EQ(0, symlink("/dev/zero", picture.c_str()));
    const std::string target = root + "/export/";
    boost::filesystem::create_directories(target);
    std::string why;
    const bool ran = sltest::in_private_mount({target, "64k"}, [&] {
        sltest::capture_log();
        EXPECT_EQ(-1, export_into(list, target, 1, false));
        const std::string logged = sltest::captured_log();
        EXPECT_NE(std::string::npos, logged.find(picture + " no longer holds the bytes named")) << logged;
        EXPECT_TRUE(sltest::files_under(target).empty());
    }, &why);
    if (!ran) SLTEST_SKIP_WITHOUT_MOUNTS(why);
}

// A media file that is no longer the file the build named (rewritten in
// place, grown, cut, or replaced by a link to another file) is refused with
// -1 and a log line that says to build again: an upload sends no byte of
// it, an export puts nothing under its name. Built again, it goes.
TEST_F(Transfer, AMediaFileChangedSinceTheBuildIsRefusedUnderItsOldName) {
    struct Case {
        const char* what;
        void (*change)(const std::string& path, const std::string& other);
    };
    const Case cases[] = {
        {"rewritten in place, same size",
         [](const std::string& path, const std::string&) {
             std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
             file << "THE PICTURE AS BUILT";
         }},
        {"grown",
         [](const std::string& path, const std::string&) {
             std::ofstream(path, std::ios::app | std::ios::binary) << " and more";
         }},
        {"cut", [](const std::string& path, const std::string&) { sltest::write_file(path, "the"); }},
        {"replaced by a link",
         [](const std::string& path, const std::string& other) {
             boost::filesystem::remove(path);
             EXPECT_EQ(0, symlink(other.c_str(), path.c_str()));
         }},
    };
    const std::string target = root + "/export/";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delete_playlist(list);
        list = static_cast<play_list*>(create_playlist(1920, 1080, 3));
        const std::string picture = media_file("changed.png", "the picture as built");
        const std::string other = media_file("other.png", "another picture");
        // Times in the past: a change within the clock tick of the writing
        // still moves them.
        const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, picture.c_str(), past, 0));
        add_unit_program("c", "picturepanel", "picUnit", {{"file", picture}, {"fileType", "png"}});
        sltest::capture_log();
        ASSERT_EQ(0, make_program(list, work.c_str()));
        sltest::captured_log();
        const std::string name = remote(0);
        const std::string key = upload_key_of(0);
        c.change(picture, other);

        expect_refused_as_changed(picture, name, key);

        EXPECT_EQ(-1, export_into(list, target, 1));
        EXPECT_TRUE(sltest::files_under(target + "share").empty());
    }
    sltest::capture_log();
    ASSERT_EQ(0, make_program(list, work.c_str()));
    sltest::captured_log();
    EXPECT_EQ(0, send(0, 1));
    EXPECT_TRUE(controller->has_file(remote(0)));
    EXPECT_EQ(0, export_into(list, target, 1));
    EXPECT_EQ("another picture", sltest::read_file(target + remote(0)));
}

// Another file put in the place of a media file after the build, of the
// same size and with the same modification and change times to the
// nanosecond: only its inode tells it from the file the build read, and it
// is refused all the same. The two files are made with equal times where
// the clock stamps a file's change time coarsely (one tick, until the time
// is read): both are stamped back to back, with nothing reading their times
// in between. Then their folders change places, which leaves each file's
// own times as they were.
TEST_F(Transfer, AMediaFileSwappedForOneOfEqualSizeAndTimesIsRefused) {
    const std::string file = "/picture.png";
    std::string built, other;
    struct stat first {}, second {};
    bool equal = false;
    for (int attempt = 0; attempt < 20 && !equal; ++attempt) {
        built = root + "/built" + std::to_string(attempt);
        other = root + "/other" + std::to_string(attempt);
        ASSERT_TRUE(boost::filesystem::create_directory(built));
        ASSERT_TRUE(boost::filesystem::create_directory(other));
        sltest::write_file(built + file, "the picture as built");
        sltest::write_file(other + file, "THE PICTURE SWAPPED!");
        const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (built + file).c_str(), past, 0));
        ASSERT_EQ(0, utimensat(AT_FDCWD, (other + file).c_str(), past, 0));
        ASSERT_EQ(0, ::stat((built + file).c_str(), &first));
        ASSERT_EQ(0, ::stat((other + file).c_str(), &second));
        equal = first.st_ctim.tv_sec == second.st_ctim.tv_sec &&
                first.st_ctim.tv_nsec == second.st_ctim.tv_nsec;
    }
    if (!equal) GTEST_SKIP() << "no two files got the same change time here (fine-grained time stamps)";
    ASSERT_EQ(first.st_size, second.st_size);
    ASSERT_EQ(first.st_dev, second.st_dev);
    ASSERT_NE(first.st_ino, second.st_ino);

    const std::string picture = built + file;
    add_unit_program("s", "picturepanel", "picUnit", {{"file", picture}, {"fileType", "png"}});
    sltest::capture_log();
    ASSERT_EQ(0, make_program(list, work.c_str()));
    sltest::captured_log();
    const std::string name = remote(0);
    const std::string key = upload_key_of(0);
    ASSERT_EQ(sltest::md5_of("the picture as built"), key);

    if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0)
        GTEST_SKIP() << "folders cannot change places here: " << std::strerror(errno);
    struct stat now {};
    ASSERT_EQ(0, ::stat(picture.c_str(), &now));
    ASSERT_EQ(second.st_ino, now.st_ino);
    ASSERT_EQ(first.st_size, now.st_size);
    ASSERT_EQ(first.st_mtim.tv_sec, now.st_mtim.tv_sec);
    ASSERT_EQ(first.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
    ASSERT_EQ(first.st_ctim.tv_sec, now.st_ctim.tv_sec);
    ASSERT_EQ(first.st_ctim.tv_nsec, now.st_ctim.tv_nsec);

    expect_refused_as_changed(picture, name, key);
}

// A video digest the host gave names the video, and the export's hash
// decides: a wrong one is refused with nothing under its name.
TEST_F(Transfer, AnExportChecksAGivenVideoDigestAgainstTheBytes) {
    const std::string clip = media_file("clip.mp4", "not really a video");
    add_unit_program("v", "videopanel", "videoUnit", {{"source", "0"}, {"file", clip}});
    const std::string target = root + "/export/";
    add_video_md5(list, "0123456789abcdef0123456789abcdef", clip.c_str());
    EXPECT_EQ(-1, export_into(list, target, 0));
    EXPECT_TRUE(sltest::files_under(target + "share").empty());

    const std::string md5 = FileGenerateMD5(clip);
    add_video_md5(list, md5.c_str(), clip.c_str());
    EXPECT_EQ(0, export_into(list, target, 0));
    EXPECT_EQ("not really a video", sltest::read_file(target + "share/" + md5 + ".mp4"));
}

// A video digest the host gave names the video, and the bytes sent decide:
// a wrong one is refused in both sending modes, even by a controller that
// would place the file whatever it holds; nothing stands under its name and
// nothing plays. The right one is sent and played.
TEST_F(Transfer, AGivenVideoDigestIsCheckedAgainstTheBytesSent) {
    const std::string clip = media_file("clip.mp4", "not really a video");
    add_unit_program("v", "videopanel", "videoUnit", {{"source", "0"}, {"file", clip}});
    const std::string wrong = "0123456789abcdef0123456789abcdef";
    add_video_md5(list, wrong.c_str(), clip.c_str());
    controller->script("MoveFile", emu::Script::form("unchecked-digest"));
    for (int mode : {0, 2}) {
        SCOPED_TRACE(mode);
        controller->clear_log();
        watch_from_here();
        EXPECT_EQ(-1, send(mode, 0));
        EXPECT_EQ(0u, controller->count("MoveFile"));
        EXPECT_FALSE(controller->has_file("share/" + wrong + ".mp4"));
        EXPECT_EQ(0u, controller->count("Play"));
        EXPECT_EQ(0u, controller->count("insertList"));
        EXPECT_TRUE(left_clean());
    }
    const std::string md5 = FileGenerateMD5(clip);
    add_video_md5(list, md5.c_str(), clip.c_str());
    EXPECT_EQ(0, send(0, 0));
    EXPECT_EQ(md5, controller->file_md5("share/" + md5 + ".mp4"));
    EXPECT_EQ(1u, controller->count("Play"));
}

// A host that keeps its media mapped writes into a picture through the
// mapping after the build. In memory (tmpfs) a write through a mapping moves
// no time and no size: by all the file system keeps about it, the file is the
// one the build read, and only its bytes tell. (On a disk the build's sync
// writes the page back, and the next write through the mapping stamps the
// file, so the picture lives in memory here.) It is not placed under the
// name its old bytes gave it, and nothing plays.
TEST_F(Transfer, APictureWrittenThroughItsMappingAfterTheBuildIsNotPlaced) {
    const char* memory = sltest::memory_folder();
    if (memory == nullptr) GTEST_SKIP() << "no folder in memory (/dev/shm) to map a picture from";
    std::string folder = std::string(memory) + "/sl-mapped-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(&folder[0]));
    struct Removed {
        std::string path;
        ~Removed() {
            boost::system::error_code ec;
            boost::filesystem::remove_all(path, ec);
        }
    } removed{folder};
    const std::string picture = folder + "/mapped.png";
    sltest::write_file(picture, std::string(4096, 'p'));
    const int fd = ::open(picture.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* mapping = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(MAP_FAILED, mapping);
    char* bytes = static_cast<char*>(mapping);
    bytes[0] = 'P';  // the page written once before the build
    add_unit_program("m", "picturepanel", "picUnit", {{"file", picture}, {"fileType", "png"}});
    sltest::capture_log();
    ASSERT_EQ(0, make_program(list, work.c_str()));
    sltest::captured_log();
    const std::string name = remote(0);
    struct stat built {};
    ASSERT_EQ(0, ::stat(picture.c_str(), &built));
    bytes[1] = 'Q';
    struct stat now {};
    ASSERT_EQ(0, ::stat(picture.c_str(), &now));
    EXPECT_EQ(built.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
    EXPECT_EQ(built.st_ctim.tv_nsec, now.st_ctim.tv_nsec);

    controller->clear_log();
    watch_from_here();
    controller->script("MoveFile", emu::Script::form("unchecked-digest"));
    EXPECT_EQ(-1, send(0, 1));
    EXPECT_EQ(0u, controller->count("MoveFile"));
    EXPECT_FALSE(controller->has_file(name));
    EXPECT_EQ(0u, controller->count("Play"));
    EXPECT_TRUE(left_clean());
    ::munmap(mapping, 4096);
    ::close(fd);
}

// Two equal playlists built into one folder share their file names: the
// second build's files take the names of the first's. The first playlist's
// sends as made are then refused before any request (its build's own files
// are gone) and delete nothing; the second one's insert list sends its own
// files and deletes them; and a playlist whose insert list deleted its
// build's files is no longer built: a send as made is refused before any
// request.
TEST_F(Transfer, AnInsertListDeletesOnlyTheFilesItsOwnBuildPlaced) {
    play_list* const first = list;
    compose(2);
    add_insert_list(first, 1, 30);
    play_list* const second = static_cast<play_list*>(create_playlist(1920, 1080, 3));
    list = second;
    compose(2);
    add_insert_list(second, 1, 30);
    sltest::capture_log();
    EXPECT_EQ(0, make_program(first, work.c_str()));
    EXPECT_EQ(0, make_program(second, work.c_str()));
    sltest::captured_log();
    EXPECT_EQ(first->uploadList, second->uploadList);

    list = first;
    controller->clear_log();
    EXPECT_EQ(-1, send(2, 1));
    EXPECT_EQ(-1, send(0, 1));
    EXPECT_EQ(0u, controller->request_count());
    for (const sl::PlacedFile& file : second->builtFiles)
        EXPECT_TRUE(boost::filesystem::exists(file.path)) << file.path;
    list = second;
    EXPECT_EQ(0, send(2, 1));
    for (std::size_t i = 2; i < second->uploadList.size(); ++i)
        EXPECT_FALSE(boost::filesystem::exists(second->uploadList[i].first)) << i;
    EXPECT_TRUE(boost::filesystem::exists(second->uploadList[0].first));  // the host's picture

    for (play_list* sent : {first, second}) {
        list = sent;
        controller->clear_log();
        EXPECT_EQ(-1, send(0, 1));
        EXPECT_EQ(-1, send(2, 1));
        EXPECT_EQ(0u, controller->request_count());
    }
    list = first;
    delete_playlist(second);
}

// A playlist built into a folder that the host then empties; an equal
// playlist built there since. Where the file system hands the freed inode
// numbers out again at once (ext4 does), the new build's files get the old
// build's numbers. The old playlist's insert list sends none of those equal
// files and deletes none of them: they are not the very files its build
// placed. The new playlist's insert list then finds them, and deletes them.
TEST_F(Transfer, AnInsertListDeletesNoFileOfALaterBuildThatTookItsFilesNumbers) {
    play_list* const first = list;
    const std::string picture = compose(1)[0];
    add_insert_list(first, 1, 30);
    play_list* const second = equal_playlist("p", picture);
    add_insert_list(second, 1, 30);
    // Each built in turn into the emptied folder, until a file of the new
    // build has the number the old one's had under the same name.
    bool taken = false;
    sltest::capture_log();
    for (int attempt = 0; attempt < 8 && !taken; ++attempt) {
        empty_work();
        ASSERT_EQ(0, make_program(first, work.c_str()));
        empty_work();
        ASSERT_EQ(0, make_program(second, work.c_str()));
        ASSERT_EQ(2u, first->builtFiles.size());
        ASSERT_EQ(2u, second->builtFiles.size());
        for (std::size_t i = 0; i < second->builtFiles.size(); ++i)
            taken = taken || (second->builtFiles[i].path == first->builtFiles[i].path &&
                              second->builtFiles[i].device == first->builtFiles[i].device &&
                              second->builtFiles[i].inode == first->builtFiles[i].inode);
    }
    sltest::captured_log();
    if (!taken) {
        delete_playlist(second);
        GTEST_SKIP() << "this file system handed no freed inode number out again";
    }
    EXPECT_EQ(first->uploadList, second->uploadList);

    controller->clear_log();
    EXPECT_EQ(-1, send(2, 1));
    EXPECT_EQ(0u, controller->request_count());
    for (const sl::PlacedFile& file : second->builtFiles)
        EXPECT_TRUE(boost::filesystem::exists(file.path)) << file.path;
    list = second;
    EXPECT_EQ(0, send(2, 1));
    for (const sl::PlacedFile& file : second->builtFiles)
        EXPECT_FALSE(boost::filesystem::exists(file.path)) << file.path;
    list = first;
    delete_playlist(second);
}

// The host empties the work folder and an equal playlist is built there:
// the same names, the same bytes, but another build's files. A send as
// made of the first playlist sends none of them. Replaced before the send:
// refused before any request. Replaced while it runs (the emulator holds
// its switch-on): refused at the first of them, before its bytes go, and
// nothing is played. Either way the log says why, and the other playlist
// sends its own build.
TEST_F(Transfer, ASendAsMadeSendsNoFileOfAnEqualBuildMadeSince) {
    play_list* const first = list;
    for (const bool during : {false, true}) {
        SCOPED_TRACE(during ? "replaced while it is sent" : "replaced before the send");
        const std::string tag = during ? "during" : "before";
        // Two playlists of one program showing the same picture.
        list = static_cast<play_list*>(create_playlist(1920, 1080, 3));
        const std::string picture = compose(1, tag)[0];
        play_list* const mine = list;
        play_list* const other = equal_playlist(tag, picture);
        const auto rebuilt_by_other = [&] {
            empty_work();
            EXPECT_EQ(0, make_program(other, work.c_str()));
        };
        sltest::capture_log();
        ASSERT_EQ(0, make_program(mine, work.c_str()));
        if (!during) rebuilt_by_other();
        sltest::captured_log();

        list = mine;
        controller->clear_log();
        watch_from_here();
        auto gate = std::make_shared<emu::Gate>();
        if (during) controller->script("EnableUploadDownload", emu::Script::held(gate).limit(1));
        sltest::capture_log();
        auto sent = std::async(std::launch::async, [&] {
            return send_program(kIp, port(), "mirel", "mirel", work.c_str(), mine, 0, &freeSize,
                                &totalSize, 1, 1);
        });
        if (during) {
            const bool held = sltest::arrivals(*gate, 1, *controller).reached;
            rebuilt_by_other();
            gate->open();
            EXPECT_TRUE(held);
        }
        EXPECT_EQ(-1, sent.get());
        const std::string logged = sltest::captured_log();
        EXPECT_NE(std::string::npos, logged.find("changed since the build placed it")) << logged;
        if (!during) EXPECT_EQ(0u, controller->request_count());
        for (const auto& r : controller->requests_for("MoveFile"))
            EXPECT_EQ(std::string::npos, r.input.dump().find("programs/")) << r.input.dump();
        EXPECT_FALSE(controller->has_file(mine->uploadList.back().second.first.substr(1)));
        EXPECT_EQ(0u, controller->count("Play"));
        EXPECT_TRUE(left_clean());

        list = other;
        EXPECT_EQ(0, send(0, 1));
        list = first;
        delete_playlist(other);
        delete_playlist(mine);
    }
}

// A cancel that comes while an export copies a file (the calendar clock is
// read as the copy's temporary file is named): the export ends with -10 and
// leaves neither the file nor its temporary copy, nor holds it open.
play_list* g_cancelledExport = nullptr;
std::atomic<int> g_exportStamps{0};
std::time_t cancel_at_first_stamp() {
    if (++g_exportStamps == 1 && g_cancelledExport != nullptr) cancel_send_program(g_cancelledExport);
    return 1700000000;
}

TEST_F(Transfer, ACancelDuringAnExportsCopyLeavesNoTemporaryFile) {
    compose(2);
    sltest::capture_log();
    ASSERT_EQ(0, make_program(list, work.c_str()));
    sltest::captured_log();
    const std::string target = root + "/export/";
    g_cancelledExport = list;
    g_exportStamps = 0;
    sl::set_calendar_clock(cancel_at_first_stamp);
    const int status = export_into(list, target, 1);
    sl::set_calendar_clock(nullptr);
    g_cancelledExport = nullptr;
    EXPECT_EQ(-10, status);
    EXPECT_EQ(1, g_exportStamps.load()) << "the cancel came within the first copy";
    EXPECT_TRUE(sltest::files_under(target).empty());
    // Nor a descriptor of it: the removed copy would hold its disk space.
    EXPECT_EQ((std::map<int, std::string>{}), sltest::descriptors_under(target));
    EXPECT_EQ(0, list->filesDone.load());
}

// A playlist cancelled before its build is not built: make_program and every
// send that builds fail with -10, nothing is written or exported, and no
// upload is switched on.
TEST_F(Transfer, ACancelledBuildFailsAndExportsNothing) {
    compose(2);
    cancel_send_program(list);
    sltest::capture_log();
    EXPECT_EQ(-10, make_program(list, work.c_str()));
    sltest::captured_log();
    EXPECT_EQ(-10, export_into(list, work, 0));
    EXPECT_TRUE(sltest::files_under(work).empty());
    watch_from_here();
    EXPECT_EQ(-10, send(0, 0));
    EXPECT_EQ(-10, send(2, 0));
    EXPECT_EQ(0u, controller->count("EnableUploadDownload"));
    EXPECT_TRUE(left_clean());
    EXPECT_TRUE(sltest::files_under(work).empty());
    // Nothing was built, so nothing can be sent as built.
    EXPECT_EQ(-1, export_into(list, work, 1));
}

// An empty folder is refused wherever a folder is taken, before anything is
// written or sent. The calls run with the root and working folder of their
// thread on a tmpfs of the test's own, where a file put at "/<name>" or at
// a relative name would show.
TEST_F(Transfer, AnEmptyFolderIsRefusedWhereverAFolderIsTaken) {
    compose(1);
    ASSERT_EQ(0, make_program(list, work.c_str()));
    const std::string jail = root + "/jail";
    boost::filesystem::create_directories(jail);
    std::string why;
    const int order = BULLETIN_ORDER;
    // (No output is captured in there: the capture needs a "/tmp".)
    const bool ran = sltest::in_private_mount({jail, "64k", true}, [&] {
        EXPECT_EQ(-1, add_bulletin("", list, 0, 0, 64, 32, "b", 0, 0, 12, "Sans", "#fff",
                                   "#000", 0, 1, 5, "2024-01-01", "2024-12-31", "00:00:00",
                                   "23:59:59", "notice", ""));
        EXPECT_EQ(-1, make_program(list, ""));
        EXPECT_EQ(-1, export_into(list, "", 0, false));
        EXPECT_EQ(-1, export_into(list, "", 1, false));
        EXPECT_TRUE(sltest::files_under("/").empty());
    }, &why);
    if (!ran) SLTEST_SKIP_WITHOUT_MOUNTS(why);
    EXPECT_EQ(order, BULLETIN_ORDER);
    EXPECT_TRUE(list->bulletins.empty());
    // A send that would build into "" sends nothing either; one of a built
    // playlist does not use the folder and goes on.
    controller->clear_log();
    EXPECT_EQ(-1, send_program(kIp, port(), "mirel", "mirel", "", list, 0, &freeSize, &totalSize, 0, 1));
    EXPECT_EQ(0u, controller->request_count());
    EXPECT_TRUE(list->built);  // the refused calls left the last build as it was
    sltest::capture_log();
    EXPECT_EQ(0, send_program(kIp, port(), "mirel", "mirel", "", list, 0, &freeSize, &totalSize, 1, 1));
    sltest::captured_log();
}

// A host's own file is never deleted by a send, whatever its name: an insert
// list deletes only the program and list files its build wrote.
TEST_F(Transfer, AnInsertListNeverDeletesAHostsFileNamedLikeAListFile) {
    const std::string overlay = media_file("overlay.xml", "<svg/>");
    add_unit_program("o", "picturepanel", "picUnit", {{"file", overlay}, {"fileType", "svg"}});
    add_insert_list(list, 1, 30);
    EXPECT_EQ(0, send(2, 0));
    ASSERT_EQ(3u, list->uploadList.size());
    EXPECT_EQ("<svg/>", sltest::read_file(overlay));
    EXPECT_TRUE(controller->has_file(remote(0)));
    EXPECT_FALSE(boost::filesystem::exists(list->uploadList[1].first));
    EXPECT_FALSE(boost::filesystem::exists(list->uploadList[2].first));
}

TEST_F(Transfer, TheRelayAddressTakesTheRelayUpload) {
    compose(1);
    const std::string saved = g_sServiceIp;
    g_sServiceIp = kIp;
    const int status = send(0, 0);
    bool relayed = false;
    for (const auto& r : controller->requests()) {
        if (r.path.rfind("/upload", 0) == 0) {
            relayed = true;
            EXPECT_EQ(kIp, r.header("Host"));
        }
    }
    // Files held already count as in place on the relay route too: a list
    // that the controller holds and plays is not stopped and played again.
    controller->clear_log();
    const int again = send(0, 1);
    g_sServiceIp = saved;
    EXPECT_EQ(0, status);
    EXPECT_TRUE(relayed);
    for (std::size_t i = 0; i < list->uploadList.size(); ++i) EXPECT_TRUE(controller->has_file(remote(i)));
    EXPECT_EQ(0, again);
    EXPECT_EQ(0u, controller->count("MoveFile"));
    EXPECT_EQ(1u, controller->count("checkPlayer"));
    EXPECT_EQ(0u, controller->count("Play"));
}

TEST_F(Transfer, ProgressIsVisibleWhileAFileIsHeldAndCancelEndsWithMinusTen) {
    compose(2);
    make_program(list, work.c_str());
    long long total = -1, sent = -1;
    int rate = -1, remaining = -1, count = -1, done = -1;
    query_rate(list, &total, &sent, &rate, &remaining, &count, &done);
    EXPECT_EQ(list->totalBytes.load(), total);
    EXPECT_EQ(0, sent);
    EXPECT_EQ(4, count);
    EXPECT_EQ(0, done);

    auto gate = std::make_shared<emu::Gate>();
    controller->script("MoveFile", emu::Script::held(gate).limit(1));
    watch_from_here();
    sltest::capture_log();
    auto transfer = std::async(std::launch::async, [&] {
        return send_program(kIp, port(), "mirel", "mirel", work.c_str(), list, 0, &freeSize,
                            &totalSize, 1, 1);
    });
    const bool held = sltest::arrivals(*gate, 1, *controller).reached;
    query_rate(list, &total, &sent, &rate, &remaining, &count, &done);
    cancel_send_program(list);
    // The send does not wait for the held move's reply: it ends while the
    // move is still held.
    const int status = transfer.get();
    gate->open();
    sltest::captured_log();
    ASSERT_TRUE(held);
    EXPECT_EQ(list->uploadList[0].second.second, sent);
    EXPECT_LT(sent, total);
    EXPECT_EQ(0, done);
    EXPECT_EQ(-10, status);
    EXPECT_EQ(0, list->filesDone.load());
    EXPECT_FALSE(controller->has_file(remote(1)));
    EXPECT_EQ(2u, controller->count("EnableUploadDownload"));
    EXPECT_EQ(1u, controller->count("UserLogout"));
    EXPECT_EQ(0u, controller->count("Play"));
    // A cancelled playlist stays cancelled.
    EXPECT_EQ(-10, send(0, 1));
    EXPECT_TRUE(left_clean());
}

TEST_F(Transfer, AGivenVideoDigestNamesTheVideo) {
    const std::string clip = media_file("clip.mp4", "not really a video");
    add_unit_program("v", "videopanel", "videoUnit", {{"source", "0"}, {"file", clip}});
    const std::string given = "0123456789abcdef0123456789abcdef";
    add_video_md5(list, given.c_str(), clip.c_str());
    sltest::capture_log();
    make_program(list, work.c_str());
    sltest::captured_log();
    ASSERT_FALSE(list->uploadList.empty());
    EXPECT_EQ("/share/" + given + ".mp4", list->uploadList[0].second.first);
}

// ---------------------------------------------------------------------------
// Cancel, rebuild, capacity and host-given digests
// ---------------------------------------------------------------------------

// Puts every file of the built list on the controller, as an earlier
// transfer would have (without playing it).
void hold_everything(emu::Controller& controller, const play_list& built) {
    for (const auto& entry : built.uploadList)
        controller.put_file(entry.second.first.substr(1), sltest::read_file(entry.first));
}

// A cancel that comes while the controller answers the first query of the
// presence look-up (its answer arrives whole) ends the transfer there: the
// second batch of names is not asked, and nothing is switched on.
TEST_F(Transfer, ACancelDuringThePresenceLookUpAsksNoFurtherBatch) {
    compose(29);  // with the program and playlist files: 31 names, two queries
    sltest::capture_log();
    ASSERT_EQ(0, make_program(list, work.c_str()));
    sltest::captured_log();
    // The query waiting for its answer must not see the cancel first: the
    // answer comes at once, and the cancel is read after it.
    sl::tunables().cancel_poll_ms = 10000;
    controller->script("FindFile", emu::Script::rewritten([this](const emu::LoggedRequest&, const std::string& body) {
                                       cancel_send_program(list);
                                       return body;
                                   }).limit(1));
    controller->clear_log();
    watch_from_here();
    EXPECT_EQ(-10, send(0, 1));
    EXPECT_EQ(1u, controller->count("FindFile"));
    EXPECT_EQ(0u, controller->count("EnableUploadDownload"));
    EXPECT_TRUE(left_clean());
}

TEST_F(Transfer, ACancelledPlaylistNeverReachesThePlayer) {
    struct Case {
        const char* what;
        int mode;
        int made;
    };
    // With `made` 1 the playlist is cancelled before the call, which then
    // sends nothing at all. With `made` 0 the cancel comes while "FindFile"
    // is asked, after the build, so that the build itself is not what the
    // cancel stops: nothing more is asked, nothing switched on, and the
    // session ends.
    for (const Case& c : {Case{"made 1", 0, 1}, Case{"made 0", 0, 0}, Case{"insert list", 2, 1}}) {
        SCOPED_TRACE(c.what);
        delete_playlist(list);
        list = static_cast<play_list*>(create_playlist(1920, 1080, 3));
        compose(2);
        make_program(list, work.c_str());
        hold_everything(*controller, *list);
        controller->clear_log();
        watch_from_here();
        int status = 0;
        if (c.made == 1) {
            cancel_send_program(list);
            status = send(c.mode, 1);
        } else {
            auto gate = std::make_shared<emu::Gate>();
            controller->script("FindFile", emu::Script::held(gate).limit(1));
            bool arrived = false;
            status = send_cancelled_at(*gate, 1, arrived, c.mode, 0);
            EXPECT_TRUE(arrived);
        }
        EXPECT_EQ(-10, status);
        if (c.made == 1) {
            EXPECT_EQ(0u, controller->request_count());
        }
        EXPECT_EQ(0u, controller->count("EnableUploadDownload"));
        EXPECT_EQ(c.made == 1 ? 0u : 1u, controller->count("UserLogout"));
        for (const char* step : {"checkPlayer", "StopPlay", "LockProgram", "Play", "insertList"})
            EXPECT_EQ(0u, controller->count(step)) << step;
        EXPECT_TRUE(left_clean());
    }
}

TEST_F(Transfer, AFailedRebuildIsNeverSentAsMade) {
    compose(1, "a");
    ASSERT_EQ(0, send(0, 0));
    auto remote_name_of = [](const std::string& path) { return path.substr(1); };
    const std::string played = controller->last("Play").input.at("playlist").get<std::string>();
    // A program whose picture has no extension: the build fails.
    add_unit_program("b", "picturepanel", "picUnit",
                     {{"file", media_file("noextension", "picture")}, {"fileType", "png"}});
    sltest::capture_log();
    make_program(list, work.c_str());
    sltest::captured_log();
    // Nothing reaches the controller: it still plays the last completed
    // build's list.
    expect_refused_as_made();
    EXPECT_EQ(remote_name_of(list->remoteListPath), played);
}

TEST_F(Transfer, APictureUsedTwiceIsNeededOnce) {
    const std::string picture = media_file("shared.png", std::string(400000, 'p'));
    for (const char* tag : {"one", "two"})
        add_unit_program(tag, "picturepanel", "picUnit", {{"file", picture}, {"fileType", "png"}});
    make_program(list, work.c_str());
    long long once = 0;
    std::set<std::string> seen;
    for (const auto& entry : list->uploadList)
        if (seen.insert(entry.second.first).second) once += entry.second.second;
    ASSERT_EQ(list->totalBytes.load() - 400000, once);  // listed twice, stored once

    // One byte short of every distinct file once: 50. Room for each once
    // (not for the picture twice): sent and played, and so is the insert
    // list, which counts each distinct file once as well.
    struct Case {
        long long free;
        int mode, status;
    };
    for (const Case& c : {Case{once - 1, 0, 50}, Case{once, 0, 0}, Case{once, 2, 0}}) {
        controller->set_output("QueryDisk", emu::Json{{"totalsize", std::to_string(once)},
                                                      {"freesize", std::to_string(c.free)}});
        watch_from_here();
        EXPECT_EQ(c.status, send(c.mode, 1)) << c.free << " free, mode " << c.mode;
        EXPECT_TRUE(left_clean());
    }
    EXPECT_EQ(1u, controller->count("Play"));
}

TEST_F(Transfer, NullSizeOutputsAreRefusedBeforeAnyRequest) {
    compose(1);
    make_program(list, work.c_str());
    const long long total = list->totalBytes.load();
    struct Case {
        long long totalSize;
        int status;
    };
    // The free room too small (50), the medium too small (60): the sizes
    // have somewhere to go only when both outputs are given.
    for (const Case& c : {Case{total + 10, 50}, Case{total - 1, 60}}) {
        controller->set_output("QueryDisk", emu::Json{{"totalsize", std::to_string(c.totalSize)},
                                                      {"freesize", std::to_string(total - 1)}});
        controller->clear_log();
        EXPECT_EQ(-1, send_program(kIp, port(), "mirel", "mirel", work.c_str(), list, 0, nullptr,
                                   &totalSize, 1, 1));
        EXPECT_EQ(-1, send_program(kIp, port(), "mirel", "mirel", work.c_str(), list, 0,
                                   &freeSize, nullptr, 1, 1));
        EXPECT_EQ(0u, controller->request_count());
        watch_from_here();
        sltest::capture_log();
        const int status = send_program(kIp, port(), "mirel", "mirel", work.c_str(), list, 0,
                                        &freeSize, &totalSize, 1, 1);
        sltest::captured_log();
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.totalSize, totalSize);
        EXPECT_TRUE(left_clean());
    }
}

TEST_F(Transfer, AnInvalidVideoDigestIsHashedAndTheExportStaysInItsFolder) {
    const std::string clip = media_file("clip.mp4", "not really a video");
    add_unit_program("v", "videopanel", "videoUnit", {{"source", "0"}, {"file", clip}});
    sltest::capture_log();
    add_video_md5(list, "../../escaped", clip.c_str());
    const std::string logged = sltest::captured_log();
    EXPECT_NE(std::string::npos, logged.find("not an MD5 text")) << logged;
    EXPECT_EQ(0, send(1, 0));
    const std::string md5 = FileGenerateMD5(clip);
    ASSERT_EQ(32u, md5.size());
    EXPECT_EQ("/share/" + md5 + ".mp4", list->uploadList.at(0).second.first);
    EXPECT_TRUE(boost::filesystem::exists(work + "share/" + md5 + ".mp4"));
    EXPECT_FALSE(boost::filesystem::exists(root + "/escaped.mp4"));
    EXPECT_FALSE(boost::filesystem::exists(work + "escaped.mp4"));
}

TEST_F(Transfer, ACancelAmidFourRangesStopsBeforeAnythingIsPlacedOrPlayed) {
    // Four ranges of 10 KiB, each of two chunks.
    small_ranges();
    const std::string big = media_file("big.png", sltest::pattern(0, 40960));
    add_unit_program("big", "picturepanel", "picUnit", {{"file", big}, {"fileType", "png"}});
    make_program(list, work.c_str());
    ASSERT_EQ(big, list->uploadList.at(0).first);

    // Every chunk's reply waits at the gate: the cancel comes when the first
    // chunk has arrived.
    auto gate = std::make_shared<emu::Gate>();
    controller->script_path("/upload", emu::Script::held(gate));
    watch_from_here();
    ProgressWatch watch(list);
    bool arrived = false;
    const int status = send_cancelled_at(*gate, 1, arrived);
    watch.stop();
    controller->clear_scripts();

    ASSERT_TRUE(arrived);
    EXPECT_EQ(-10, status);
    EXPECT_TRUE(watch.added_up());
    EXPECT_LT(list->transferClient.GetUploadBytes(), 40960);
    EXPECT_EQ(0u, controller->count("MoveFile"));
    EXPECT_FALSE(controller->has_file(remote(0)));
    for (const char* step : {"checkPlayer", "StopPlay", "LockProgram", "Play"})
        EXPECT_EQ(0u, controller->count(step)) << step;
    EXPECT_EQ(1u, controller->count("UserLogout"));
    EXPECT_TRUE(left_clean());
}

// A failure by exception inside the uploads (the chunk buffer cannot be
// had): -1, uploads switched off again, the one-shot session ended, the
// handle's session kept.
TEST_F(Transfer, AnExceptionInsideTheUploadsLeavesUploadsOffAndNoSessionOpen) {
    compose(1);
    void* h = open_handle();
    for (bool handleForm : {false, true}) {
        SCOPED_TRACE(handleForm ? "handle" : "one-shot");
        for (const auto& f : controller->file_names()) controller->remove_file(f);
        controller->clear_log();
        watch_from_here();
        sl::tunables().upload_buffer_faults = 1;
        EXPECT_EQ(-1, handleForm ? send_in(h) : send());
        EXPECT_EQ(0, sl::tunables().upload_buffer_faults) << "the upload failed by an exception";
        sl::tunables().upload_buffer_faults = 0;
        EXPECT_EQ(2u, controller->count("EnableUploadDownload"));
        EXPECT_EQ(0u, controller->count("Play"));
        EXPECT_EQ(1u, controller->sessions().size()) << "the handle's session only";
        EXPECT_TRUE(left_clean(handleForm ? sltest::Form::Handle : sltest::Form::OneShot));
    }
}

// ---------------------------------------------------------------------------
// Progress that adds up, a cancel inside a chunk, HTTP refusals
// ---------------------------------------------------------------------------

class TransferProgress : public Transfer {
protected:
    // Sends while a progress bar polls; the status, and whether every poll
    // added up.
    int watched_send(int made, bool& addedUp) {
        ProgressWatch watch(list);
        const int status = send(0, made);
        watch.stop();
        addedUp = watch.added_up();
        return status;
    }

    void expect_at_total() {
        const Progress p = progress_of(list);
        EXPECT_EQ(p.total, p.sent);
        EXPECT_EQ(p.count, p.done);
    }

    // A new playlist (a cancelled one stays cancelled) of one program
    // showing the picture `file`.
    void new_playlist_of(const std::string& file) {
        delete_playlist(list);
        list = static_cast<play_list*>(create_playlist(1920, 1080, 3));
        add_unit_program("big", "picturepanel", "picUnit", {{"file", file}, {"fileType", "png"}});
    }
};

TEST_F(TransferProgress, AddsUpForAFreshSendAndASendWithMadeOne) {
    compose(3);
    bool addedUp = false;
    EXPECT_EQ(0, watched_send(0, addedUp));
    EXPECT_TRUE(addedUp);
    expect_at_total();

    // One picture went missing on the controller: the second send uploads it
    // alone and counts the files the controller holds as sent.
    ASSERT_TRUE(controller->has_file(remote(1)));
    controller->delete_file(remote(1));
    controller->clear_log();
    EXPECT_EQ(0, watched_send(1, addedUp));
    EXPECT_TRUE(addedUp);
    expect_at_total();
    EXPECT_EQ(1u, controller->count("MoveFile"));
}

// The first chunk of a large picture goes alone, then the first chunk of
// each of its four ranges arrives, then the link is cut (a cancel). A new
// playlist of the same picture resumes: no chunk the controller holds goes
// again, and its progress ends at the total.
TEST_F(TransferProgress, ACutFourRangeFileIsResumedWithoutAHeldChunk) {
    small_ranges();
    const std::string big = media_file("big.png", sltest::pattern(0, 40960));
    new_playlist_of(big);
    make_program(list, work.c_str());
    ASSERT_EQ(big, list->uploadList.at(0).first);

    auto gate = std::make_shared<emu::Gate>();
    controller->script_path("/upload", emu::Script::http_status(200).limit(1));
    controller->script_path("/upload", emu::Script::held(gate).limit(4));
    watch_from_here();
    bool arrived = false;
    const int status = send_cancelled_at(*gate, 4, arrived);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(-10, status);
    EXPECT_EQ(8192, progress_of(list).sent) << "the first chunk, which arrived, and no more";
    EXPECT_TRUE(left_clean());

    new_playlist_of(big);
    controller->clear_log();
    bool addedUp = false;
    EXPECT_EQ(0, watched_send(0, addedUp));
    EXPECT_TRUE(addedUp);
    expect_at_total();
    std::vector<emu::LoggedRequest> chunks;
    for (const auto& r : controller->requests())
        if (r.header("X-Session-ID") == upload_key_of(0)) chunks.push_back(r);
    auto again = sltest::chunk_ranges(chunks);
    std::sort(again.begin(), again.end());
    EXPECT_EQ((Names{"18432-20479/40960", "28672-30719/40960", "38912-40959/40960"}), again);
    EXPECT_EQ(sltest::md5_of(sltest::pattern(0, 40960)), controller->file_md5(remote(0)));
}

// The controller reads the picture at 64 KiB a second: its chunk stays in
// flight. Its bytes show in the progress while they leave; a cancel ends
// the send within two seconds with -10, takes them back out, places
// nothing, switches uploads off, and leaves what arrived for a later
// resume. On both routes, in both forms, and with the picture as four
// ranges of one 256 KiB chunk each (the first of them in flight alone).
TEST_F(TransferProgress, ACancelDuringAChunkEndsTheSendWithinTwoSeconds) {
    const std::string big = media_file("big.png", sltest::pattern(0, 1 << 20));
    struct Case {
        const char* what;
        bool relay, handle, ranges;
    };
    const std::string savedRelay = g_sServiceIp;
    for (const Case& c : {Case{"one-shot, direct", false, false, false},
                          Case{"handle, relay", true, true, false},
                          Case{"one-shot, four ranges", false, false, true}}) {
        SCOPED_TRACE(c.what);
        sl::tunables().upload_range_threshold =
            c.ranges ? (1 << 20) - 1 : savedTunables.upload_range_threshold;
        new_playlist_of(big);
        make_program(list, work.c_str());
        const std::string key = upload_key_of(0);
        controller->remove_temp_file(key);
        controller->set_upload_rate(65536, key);
        g_sServiceIp = c.relay ? kIp : savedRelay;
        void* handle = c.handle ? open_handle() : nullptr;
        controller->clear_log();
        watch_from_here();

        sltest::capture_log();
        auto transfer = std::async(std::launch::async, [&] {
            return c.handle ? send_program_dwhand(reinterpret_cast<unsigned long>(handle), kIp,
                                                  work.c_str(), list, 0, &freeSize, &totalSize, 1, 1)
                            : send_program(kIp, port(), "mirel", "mirel", work.c_str(), list, 0,
                                           &freeSize, &totalSize, 1, 1);
        });
        // Bytes on both sides, however long the login and the steps before
        // the chunk take.
        const bool inFlight = sltest::while_moving(
            [&] { return controller->temp_file_size(key) > 0 && progress_of(list).sent > 0; },
            [&] { return std::make_pair(controller->request_count(), controller->temp_file_size(key)); }).reached;
        cancel_send_program(list);
        // A time bound of the library: the chunk looks at the cancel once a
        // second, then what follows the cancel waits cancel_wait_ms at most;
        // plus a busy machine's margin. Without the cancel the picture goes
        // on for sixteen seconds.
        const std::future_status ended = transfer.wait_for(
            std::chrono::seconds(1) + std::chrono::milliseconds(sl::tunables().cancel_wait_ms) +
            sltest::kBusyMargin);
        // Past either deadline the picture would go on at the emulator's
        // pace: stopping the emulator ends the send now, and the test.
        if (!inFlight || ended != std::future_status::ready) controller->stop();
        const int status = transfer.get();
        sltest::captured_log();
        g_sServiceIp = savedRelay;
        controller->clear_upload_rates();

        ASSERT_TRUE(inFlight);
        ASSERT_EQ(std::future_status::ready, ended);
        EXPECT_EQ(-10, status);
        const Progress p = progress_of(list);
        EXPECT_EQ(0, p.sent);
        EXPECT_EQ(0, p.done);
        EXPECT_EQ(0u, controller->count("MoveFile"));
        EXPECT_FALSE(controller->has_file(remote(0)));
        EXPECT_GT(controller->temp_file_size(key), 0);
        EXPECT_TRUE(left_clean(c.handle ? sltest::Form::Handle : sltest::Form::OneShot));
        for (const char* step : {"checkPlayer", "StopPlay", "Play"})
            EXPECT_EQ(0u, controller->count(step)) << step;
    }
}

// A proxy's refusal (413, 502) of a chunk or of a JSON post ends the send
// with the refusal's code, and a proxy's page of 200 on a chunk with -1;
// the refused bytes are not counted, nothing is placed from that request
// on, and uploads are switched off.
TEST_F(TransferProgress, HttpRefusalsEndTheSendAndCountNothingRefused) {
    compose(2);
    make_program(list, work.c_str());
    const long long first = list->uploadList.at(0).second.second;
    struct Case {
        const char* what;
        std::function<void(emu::Controller&)> script;
        std::size_t placed;  // files in place before the refusal
        long long sent;
        int code = SL_HTTP_REFUSED;
    };
    const std::vector<Case> cases{
        {"413 on the first chunk",
         [](emu::Controller& c) { c.script_path("/upload", emu::Script::refusal(413)); }, 0, 0},
        {"502 on the second file's chunk",
         [](emu::Controller& c) {
             c.script_path("/upload", emu::Script::http_status(200).limit(1));
             c.script_path("/upload", emu::Script::refusal(502));
         },
         1, first},
        // The bytes arrived, the placement was refused.
        {"502 on the placement",
         [](emu::Controller& c) { c.script("MoveFile", emu::Script::refusal(502)); }, 0, first},
        // A proxy answers its own page with 200 in place of the controller:
        // nothing confirms the chunk, so it counts for nothing.
        {"a proxy's page of 200 on the second file's chunk",
         [](emu::Controller& c) {
             c.script_path("/upload", emu::Script::http_status(200).limit(1));
             c.script_path("/upload", emu::Script::refusal(200));
         },
         1, first, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& f : controller->file_names()) controller->remove_file(f);
        for (std::size_t i = 0; i < list->uploadList.size(); ++i) controller->remove_temp_file(upload_key_of(i));
        controller->clear_scripts();
        c.script(*controller);
        controller->clear_log();
        watch_from_here();
        EXPECT_EQ(c.code, send(0, 1));
        controller->clear_scripts();
        EXPECT_EQ(c.sent, progress_of(list).sent);
        for (std::size_t i = 0; i < list->uploadList.size(); ++i)
            EXPECT_EQ(i < c.placed, controller->has_file(remote(i))) << remote(i);
        EXPECT_TRUE(left_clean());
        EXPECT_EQ(0u, controller->count("Play"));
    }
}

// The connection is reset when the switch-off at the end of the uploads
// goes out (every attempt until the library pauses): it is tried once more
// after the pause, through the sleep hook, and uploads end switched off;
// after a send that worked and after one that failed, in both forms.
TEST_F(Transfer, AResetBeforeTheSwitchOffStillEndsWithUploadsOff) {
    compose(1);
    make_program(list, work.c_str());
    void* h = open_handle();
    struct Case {
        const char* what;
        bool handle;
        bool refused;  // a proxy refuses the chunks
    };
    for (const Case& c : {Case{"one-shot, sent", false, false}, Case{"handle, refused", true, true}}) {
        SCOPED_TRACE(c.what);
        for (const auto& f : controller->file_names()) controller->remove_file(f);
        controller->set_state("programlist", "");
        controller->clear_scripts();
        controller->script("EnableUploadDownload", emu::Script::http_status(200).limit(1));
        controller->script("EnableUploadDownload", emu::Script::close());
        if (c.refused) controller->script_path("/upload", emu::Script::refusal(502));
        g_pauseList.clear();
        g_clearScriptsAtPause = true;
        controller->clear_log();
        watch_from_here();
        EXPECT_EQ(c.refused ? SL_HTTP_REFUSED : 0, c.handle ? send_in(h, 0, 1) : send(0, 1));
        EXPECT_FALSE(g_clearScriptsAtPause.load()) << "no pause after the failed switch-off";
        ASSERT_FALSE(g_pauseList.empty());
        EXPECT_EQ(sl::tunables().switch_off_retry_ms, g_pauseList.front());
        const auto switches = controller->requests_for("EnableUploadDownload");
        ASSERT_GE(switches.size(), 3u);
        EXPECT_EQ(0, switches[1].status) << "the switch-off met a reset";
        EXPECT_EQ(R"({"flag":"0","type":"upload"})", sltest::input_of(switches.back()));
        EXPECT_FALSE(controller->uploads_enabled());
        EXPECT_TRUE(left_clean(c.handle ? sltest::Form::Handle : sltest::Form::OneShot));
    }
}

// The switch-off after the uploads meets a proxy's 502, in both forms.
// Twice, then it gets through: tried again within its budget, uploads end
// off and the list plays. For the whole budget: the send ends with the
// switch-off's code before anything is stopped or played, with the log
// saying uploads may be left on.
TEST_F(Transfer, ASwitchOffThatStillFailsIsTheResultAndNothingPlays) {
    compose(1);
    make_program(list, work.c_str());
    void* h = open_handle();
    const long first = sl::tunables().switch_off_retry_ms;
    sl::tunables().switch_off_budget_ms = 5 * first;  // three attempts, two pauses
    struct Case {
        const char* what;
        bool handle;
        int refusals;  // of the switch-off; -1: every one
        int status;
    };
    const Case cases[] = {
        {"one-shot, refused twice", false, 2, 0},
        {"handle, refused twice", true, 2, 0},
        {"one-shot, refused for the whole budget", false, -1, SL_HTTP_REFUSED},
        {"handle, refused for the whole budget", true, -1, SL_HTTP_REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& f : controller->file_names()) controller->remove_file(f);
        controller->set_state("programlist", "");
        controller->set_uploads_enabled(false);
        controller->clear_scripts();
        controller->script("EnableUploadDownload", emu::Script::http_status(200).limit(1));
        controller->script("EnableUploadDownload", emu::Script::refusal(502).limit(c.refusals));
        g_pauseList.clear();
        controller->clear_log();
        sltest::capture_log();
        const int status = c.handle
                               ? send_program_dwhand(reinterpret_cast<unsigned long>(h), kIp, work.c_str(),
                                                     list, 0, &freeSize, &totalSize, 1, 1)
                               : send_program(kIp, port(), "mirel", "mirel", work.c_str(), list, 0,
                                              &freeSize, &totalSize, 1, 1);
        const std::string logged = sltest::captured_log();
        controller->clear_scripts();
        const bool played = c.status == 0;
        EXPECT_EQ(c.status, status);
        std::vector<long long> pauses{first, 2 * first};
        if (played) pauses.push_back(sl::kPauseBeforePlay.count());
        EXPECT_EQ(pauses, g_pauseList);
        EXPECT_EQ(4u, controller->count("EnableUploadDownload"));
        EXPECT_EQ(!played, controller->uploads_enabled());
        EXPECT_EQ(!played, logged.find("uploads may be left on") != std::string::npos);
        for (const char* step : {"StopPlay", "Play"})
            EXPECT_EQ(played ? 1u : 0u, controller->count(step)) << step;
        EXPECT_EQ(c.handle ? 0u : 1u, controller->count("UserLogout"));
        EXPECT_TRUE(controller->has_file(remote(0))) << "the files are placed all the same";
    }
    controller->set_uploads_enabled(false);
}

// A cancel that comes after the uploads, while a request before the player
// is in flight (held at a gate): the send ends with -10 and the list never
// reaches the player. During "StopPlay" playback stays stopped and no
// "Play" follows; during the player-state query nothing is stopped, played
// or inserted.
TEST_F(Transfer, ACancelAfterTheUploadsKeepsTheListFromThePlayer) {
    struct Case {
        const char* what;
        int mode;
        const char* heldStep;
        bool filesHeld;  // every file on the controller already: the player state is asked
        std::vector<const char*> sentSteps, unsentSteps;
    };
    const Case cases[] = {
        {"during StopPlay", 0, "StopPlay", false, {"StopPlay"}, {"Play", "insertList"}},
        {"during checkPlayer", 0, "checkPlayer", true, {"checkPlayer"}, {"StopPlay", "LockProgram", "Play"}},
        {"insert list, during checkPlayer", 2, "checkPlayer", true, {"checkPlayer"},
         {"insertList", "StopPlay", "Play"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delete_playlist(list);
        list = static_cast<play_list*>(create_playlist(1920, 1080, 3));
        for (const auto& f : controller->file_names()) controller->remove_file(f);
        controller->set_state("programlist", "");
        compose(1);
        make_program(list, work.c_str());
        if (c.filesHeld) hold_everything(*controller, *list);
        controller->clear_log();
        watch_from_here();
        auto gate = std::make_shared<emu::Gate>();
        controller->script(c.heldStep, emu::Script::held(gate).limit(1));
        bool arrived = false;
        EXPECT_EQ(-10, send_cancelled_at(*gate, 1, arrived, c.mode, 1));
        // The next case would wait as long again for nothing.
        ASSERT_TRUE(arrived);
        for (const char* step : c.sentSteps) EXPECT_EQ(1u, controller->count(step)) << step;
        for (const char* step : c.unsentSteps) EXPECT_EQ(0u, controller->count(step)) << step;
        EXPECT_EQ(1u, controller->count("UserLogout"));
        EXPECT_TRUE(left_clean());
    }
}

// A cancel that comes once the list plays (during the closing logout)
// comes too late: the send, which did all it was asked to, keeps its 0.
TEST_F(Transfer, ACancelOnceTheListPlaysComesTooLate) {
    compose(1);
    make_program(list, work.c_str());
    controller->clear_log();
    watch_from_here();
    auto gate = std::make_shared<emu::Gate>();
    controller->script("UserLogout", emu::Script::held(gate).limit(1));
    bool arrived = false;
    EXPECT_EQ(0, send_cancelled_at(*gate, 1, arrived, 0, 1));
    ASSERT_TRUE(arrived);
    EXPECT_EQ(list_name(), controller->state("programlist"));
    EXPECT_TRUE(left_clean());
}

// The link goes down while a chunk is in flight: the controller's JSON
// replies stop coming (the switch-off and the logout are held). A cancel
// still ends the send within a few seconds, far below the JSON timeout
// that the switch-off and the logout would each wait otherwise. (The
// figure itself, about two seconds, is not what this deadline measures.)
TEST_F(TransferProgress, ACancelDuringAnOutageEndsTheSendWithinSeconds) {
    sl::tunables().json_timeout_ms = 10000;  // the protocol's own
    // A budget far past the deadline: after a cancel the switch-off has the
    // cancel's short wait, whatever its own budget.
    sl::tunables().switch_off_budget_ms = 60000;
    const std::string big = media_file("big.png", sltest::pattern(0, 1 << 20));
    new_playlist_of(big);
    make_program(list, work.c_str());
    const std::string key = upload_key_of(0);
    controller->remove_temp_file(key);
    controller->set_upload_rate(65536, key);
    auto outage = std::make_shared<emu::Gate>();
    controller->script("EnableUploadDownload", emu::Script::http_status(200).limit(1));
    controller->script("EnableUploadDownload", emu::Script::held(outage));
    controller->script("UserLogout", emu::Script::held(outage));
    controller->clear_log();

    sltest::capture_log();
    auto transfer = std::async(std::launch::async, [&] {
        return send_program(kIp, port(), "mirel", "mirel", work.c_str(), list, 0, &freeSize,
                            &totalSize, 1, 1);
    });
    const bool inFlight = sltest::while_moving(
        [&] { return controller->temp_file_size(key) > 0 && progress_of(list).sent > 0; },
        [&] { return std::make_pair(controller->request_count(), controller->temp_file_size(key)); }).reached;
    cancel_send_program(list);
    // A time bound of the library: the chunk looks at the cancel once a
    // second, the switch-off and the logout then wait cancel_wait_ms at
    // most each; plus a busy machine's margin. Without the short wait they
    // would wait the JSON timeout each (twenty seconds).
    const std::future_status ended = transfer.wait_for(
        std::chrono::seconds(1) + 2 * std::chrono::milliseconds(sl::tunables().cancel_wait_ms) +
        sltest::kBusyMargin);
    outage->open();  // the link is back: a send that did not end ends soon
    const int status = transfer.get();
    sltest::captured_log();
    controller->clear_upload_rates();
    controller->clear_scripts();

    ASSERT_TRUE(inFlight);
    EXPECT_EQ(std::future_status::ready, ended);
    EXPECT_EQ(-10, status);
    EXPECT_EQ(0, progress_of(list).sent);
    for (const char* step : {"MoveFile", "checkPlayer", "StopPlay", "Play"})
        EXPECT_EQ(0u, controller->count(step)) << step;
    // The switch-on and one switch-off: the cancel's short wait had no room
    // for a second attempt, whatever the switch-off's own budget.
    EXPECT_EQ(2u, controller->count("EnableUploadDownload"));
}

}  // namespace
