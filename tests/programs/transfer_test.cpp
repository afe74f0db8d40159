// Program transfer against the controller emulator: the request order of an
// upload-and-play, the presence and capacity checks, the upload loop and its
// stops, the early success, the insert list, the local export, the relay
// path, progress and cancellation, and the exported transfer functions.
#include "admin/admin_fixture.h"
#include "programs/build_fixture.h"
#include "programs/Transfer.h"

#include "protocol/HttpClient.h"
#include "protocol/Sleep.h"
#include "protocol/Tunables.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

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

void observe_pause(std::chrono::milliseconds ms) {
    ++g_pauses;
    g_pauseMs = ms.count();
    if (g_controller != nullptr) g_requestsAtPause = g_controller->request_count();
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
        g_controller = controller.get();
        sl::set_sleep_hook(observe_pause);
    }
    void TearDown() override {
        sl::set_sleep_hook(nullptr);
        g_controller = nullptr;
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
        ::testing::internal::CaptureStdout();
        const int r = send_program(kIp, port(), "mirel", "mirel", work.c_str(), list, mode,
                                   &freeSize, &totalSize, made, save);
        ::testing::internal::GetCapturedStdout();
        return r;
    }
    int send_in(void* handle, int mode = 0, int made = 0, int save = 1) {
        ::testing::internal::CaptureStdout();
        const int r = send_program_dwhand(reinterpret_cast<unsigned long>(handle), kIp, work.c_str(), list, mode, &freeSize,
                                          &totalSize, made, save);
        ::testing::internal::GetCapturedStdout();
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
        EXPECT_EQ(-1, send(0, 1));
        EXPECT_EQ(-1, send(2, 1));
        void* h = open_handle();
        controller->clear_log();
        EXPECT_EQ(-1, send_in(h, 0, 1));
        EXPECT_EQ(0u, controller->request_count());
    }

    std::string root, work;
    play_list* list = nullptr;
    long long freeSize = -7, totalSize = -7;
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
    EXPECT_EQ(50, send(0, 1));
    EXPECT_EQ(needed - 1, freeSize);
    EXPECT_EQ(2 * fourGiB + 5, totalSize);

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
        EXPECT_EQ(c.status, send());
        // Every exit ends the session it opened.
        EXPECT_EQ(1u, controller->count("UserLogout"));
        EXPECT_TRUE(controller->sessions().empty());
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
    // The second picture cannot be read any more: its upload fails (999).
    boost::filesystem::remove(list->uploadList[1].first);
    EXPECT_EQ(999, send(0, 1));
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
}

TEST_F(Transfer, InsertListUploadsEverythingAndDropsTheListFilesItPlaced) {
    compose(2);
    add_insert_list(list, 3, 45);
    make_program(list, work.c_str());
    // Held already: the controller still gets every byte counted.
    controller->put_file(remote(0), sltest::read_file(list->uploadList[0].first));
    TLSInfo tls{1, 2, "fp", "sig", "dg"};
    add_tls_md5(reinterpret_cast<unsigned long>(list), const_cast<char*>(upload_key_of(1).c_str()), &tls);
    const long long total = list->totalBytes.load();
    controller->set_output("QueryDisk", emu::Json{{"totalsize", std::to_string(total)},
                                                  {"freesize", std::to_string(total - 1)}});
    EXPECT_EQ(50, send(2, 1));
    EXPECT_EQ(0u, controller->count("FindFile"));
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
    const int status = send(2, 1);
    EXPECT_NE(0, status);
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
    // A second export copies nothing again and counts every file as done.
    boost::filesystem::remove(list->uploadList[0].first);
    EXPECT_EQ(0, send(7, 1));
    EXPECT_EQ(8, list->filesDone.load());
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
    ::testing::internal::CaptureStdout();
    auto transfer = std::async(std::launch::async, [&] {
        return send_program(kIp, port(), "mirel", "mirel", work.c_str(), list, 0, &freeSize,
                            &totalSize, 1, 1);
    });
    const bool held = gate->wait_arrived(1, std::chrono::seconds(20));
    query_rate(list, &total, &sent, &rate, &remaining, &count, &done);
    cancel_send_program(list);
    gate->open();
    const int status = transfer.get();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(held);
    EXPECT_EQ(list->uploadList[0].second.second, sent);
    EXPECT_LT(sent, total);
    EXPECT_EQ(0, done);
    EXPECT_EQ(-10, status);
    EXPECT_EQ(1, list->filesDone.load());
    EXPECT_FALSE(controller->has_file(remote(1)));
    EXPECT_EQ(2u, controller->count("EnableUploadDownload"));
    EXPECT_EQ(1u, controller->count("UserLogout"));
    EXPECT_EQ(0u, controller->count("Play"));
    // A cancelled playlist stays cancelled.
    EXPECT_EQ(-10, send(0, 1));
}

TEST_F(Transfer, AGivenVideoDigestNamesTheVideo) {
    const std::string clip = media_file("clip.mp4", "not really a video");
    add_unit_program("v", "videopanel", "videoUnit", {{"source", "0"}, {"file", clip}});
    const std::string given = "0123456789abcdef0123456789abcdef";
    add_video_md5(list, given.c_str(), clip.c_str());
    ::testing::internal::CaptureStdout();
    make_program(list, work.c_str());
    ::testing::internal::GetCapturedStdout();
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

TEST_F(Transfer, ACancelledPlaylistNeverReachesThePlayer) {
    struct Case {
        const char* what;
        int mode;
        int made;
    };
    // With `made` 0 the cancel comes while "FindFile" is asked, after the
    // build, so that the build itself is not what the cancel stops.
    for (const Case& c : {Case{"made 1", 0, 1}, Case{"made 0", 0, 0}, Case{"insert list", 2, 1}}) {
        SCOPED_TRACE(c.what);
        delete_playlist(list);
        list = static_cast<play_list*>(create_playlist(1920, 1080, 3));
        compose(2);
        make_program(list, work.c_str());
        hold_everything(*controller, *list);
        controller->clear_log();
        int status = 0;
        if (c.made == 1) {
            cancel_send_program(list);
            status = send(c.mode, 1);
        } else {
            auto gate = std::make_shared<emu::Gate>();
            controller->script("FindFile", emu::Script::held(gate).limit(1));
            ::testing::internal::CaptureStdout();
            auto transfer = std::async(std::launch::async, [&] {
                return send_program(kIp, port(), "mirel", "mirel", work.c_str(), list, c.mode,
                                    &freeSize, &totalSize, 0, 1);
            });
            EXPECT_TRUE(gate->wait_arrived(1, std::chrono::seconds(20)));
            cancel_send_program(list);
            gate->open();
            status = transfer.get();
            ::testing::internal::GetCapturedStdout();
        }
        EXPECT_EQ(-10, status);
        EXPECT_EQ(2u, controller->count("EnableUploadDownload"));
        EXPECT_EQ(1u, controller->count("UserLogout"));
        for (const char* step : {"checkPlayer", "StopPlay", "LockProgram", "Play", "insertList"})
            EXPECT_EQ(0u, controller->count(step)) << step;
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
    ::testing::internal::CaptureStdout();
    make_program(list, work.c_str());
    ::testing::internal::GetCapturedStdout();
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
        EXPECT_EQ(c.status, send(c.mode, 1)) << c.free << " free, mode " << c.mode;
    }
    EXPECT_EQ(1u, controller->count("Play"));
}

TEST_F(Transfer, NullSizeOutputsAreSkipped) {
    compose(1);
    make_program(list, work.c_str());
    const long long total = list->totalBytes.load();
    struct Case {
        long long totalSize;
        int status;
    };
    // The free room too small (50), the medium too small (60).
    for (const Case& c : {Case{total + 10, 50}, Case{total - 1, 60}}) {
        controller->set_output("QueryDisk", emu::Json{{"totalsize", std::to_string(c.totalSize)},
                                                      {"freesize", std::to_string(total - 1)}});
        ::testing::internal::CaptureStdout();
        const int status = send_program(kIp, port(), "mirel", "mirel", work.c_str(), list, 0,
                                        nullptr, nullptr, 1, 1);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.status, status);
    }
}

TEST_F(Transfer, AnInvalidVideoDigestIsHashedAndTheExportStaysInItsFolder) {
    const std::string clip = media_file("clip.mp4", "not really a video");
    add_unit_program("v", "videopanel", "videoUnit", {{"source", "0"}, {"file", clip}});
    ::testing::internal::CaptureStdout();
    add_video_md5(list, "../../escaped", clip.c_str());
    const std::string logged = ::testing::internal::GetCapturedStdout();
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
    // 40 MiB: four ranges of 10 MiB, each of two chunks.
    const std::string big = root + "/media/big.png";
    {
        std::ofstream out(big, std::ios::binary);
        const std::string block(1 << 20, 'b');
        for (int i = 0; i < 40; ++i) {
            std::string b = block;
            b[0] = static_cast<char>(i);
            out.write(b.data(), static_cast<std::streamsize>(b.size()));
        }
    }
    add_unit_program("big", "picturepanel", "picUnit", {{"file", big}, {"fileType", "png"}});
    make_program(list, work.c_str());
    ASSERT_EQ(big, list->uploadList.at(0).first);

    // Every chunk's reply waits at the gate: the cancel comes when the first
    // chunk has arrived.
    auto gate = std::make_shared<emu::Gate>();
    controller->script_path("/upload", emu::Script::held(gate));
    std::atomic<bool> running{true};
    std::atomic<bool> overTotal{false};
    std::atomic<long long> lastSent{0};
    std::thread poller([&] {
        while (running) {
            long long total = 0, sent = 0;
            int rate = 0, remaining = 0, count = 0, done = 0;
            query_rate(list, &total, &sent, &rate, &remaining, &count, &done);
            if (sent > total || done > count) overTotal = true;
            lastSent = sent;
            std::this_thread::yield();
        }
    });
    ::testing::internal::CaptureStdout();
    auto transfer = std::async(std::launch::async, [&] {
        return send_program(kIp, port(), "mirel", "mirel", work.c_str(), list, 0, &freeSize,
                            &totalSize, 1, 1);
    });
    const bool arrived = gate->wait_arrived(1, std::chrono::seconds(30));
    cancel_send_program(list);
    gate->open();
    const int status = transfer.get();
    ::testing::internal::GetCapturedStdout();
    running = false;
    poller.join();
    controller->clear_scripts();

    ASSERT_TRUE(arrived);
    EXPECT_EQ(-10, status);
    EXPECT_FALSE(overTotal.load());
    EXPECT_LT(list->transferClient.GetUploadBytes(), 40LL << 20);
    EXPECT_EQ(0u, controller->count("MoveFile"));
    EXPECT_FALSE(controller->has_file(remote(0)));
    for (const char* step : {"checkPlayer", "StopPlay", "LockProgram", "Play"})
        EXPECT_EQ(0u, controller->count(step)) << step;
    EXPECT_EQ(1u, controller->count("UserLogout"));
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
        sl::tunables().upload_buffer_faults = 1;
        EXPECT_EQ(-1, handleForm ? send_in(h) : send());
        EXPECT_EQ(0, sl::tunables().upload_buffer_faults) << "the upload failed by an exception";
        sl::tunables().upload_buffer_faults = 0;
        EXPECT_EQ(2u, controller->count("EnableUploadDownload"));
        EXPECT_EQ("0", controller->state("uploadenabled"));
        EXPECT_EQ(0u, controller->count("Play"));
        EXPECT_EQ(1u, controller->sessions().size()) << "the handle's session only";
    }
}

}  // namespace
