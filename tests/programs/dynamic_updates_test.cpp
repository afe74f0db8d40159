// Dynamic-area updates, saving and clearing against the controller
// emulator: batches of eight areas, clear-first and its early stops, the
// multipart forms with their content-named file parts, the small forms'
// local paths, the unit forms, the first failing batch as the result, a
// cancelled playlist, unreadable unit files, and the id lists of save and
// clear.
#include "admin/admin_fixture.h"
#include "programs/play_list.h"
#include "protocol/Tunables.h"
#include "protocol/md5.h"
#include "support/controller_watch.h"
#include "support/log_capture.h"
#include "support/progress.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>

namespace {

using sltest::Names;

class DynamicUpdates : public sltest::FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        folder = boost::filesystem::temp_directory_path() /
                 boost::filesystem::unique_path("sl-dynamic-%%%%%%%%");
        boost::filesystem::create_directories(folder);
        playlist = create_playlist(1920, 1080, 3);
    }
    void TearDown() override {
        delete_playlist(playlist);
        boost::system::error_code ec;
        boost::filesystem::remove_all(folder, ec);
        FrameTest::TearDown();
    }

    // A local file with the given content; returns its path.
    std::string file(const std::string& name, const std::string& content) {
        const std::string path = (folder / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // A program of `areas` dynamic areas (ids from `firstId` on), each with
    // one unit of `type` showing `path`, composed with the public functions.
    void add_program(int areas, int firstId = 1, int type = 2, const std::string& path = "") {
        const std::string unitFile = path.empty() ? file("news.txt", "news") : path;
        void* program = create_program("p", "#000");
        for (int i = 0; i < areas; ++i) {
            void* area = create_dynamic();
            ASSERT_EQ(0, add_dynamic_unit(area, type, 1, 2, 3, unitFile.c_str(), 0, "#000", 12,
                                          "Sans", "#fff", "", "left", "top", 0, 0, 0, "k", "svc"));
            ASSERT_NE(SL_FAILED_HANDLE,
                      add_dynamic(program, area, firstId + i, 0, 0, 8, 8, "", 0, "5", 0));
            delete_dynamic(area);
        }
        ASSERT_EQ(0, add_program_in_playlist(playlist, program, 0, 10, "", "", "", "", 127));
    }

    // The multipart posts of the log, in order.
    std::vector<emu::LoggedRequest> posts() const {
        std::vector<emu::LoggedRequest> out;
        for (const auto& r : controller->requests()) {
            if (r.path.compare(0, 9, "/dynamic/") == 0) out.push_back(r);
        }
        return out;
    }

    // The envelope a multipart post carries in its "command" part.
    static emu::Json command_of(const emu::LoggedRequest& post) {
        for (const auto& part : post.parts) {
            if (part.name == "command") return emu::Json::parse(part.content);
        }
        return emu::Json();
    }

    // Every request of the log named: a JSON function, or "post" for a
    // multipart post.
    Names log_names() const {
        Names names;
        for (const auto& r : controller->requests())
            names.push_back(r.path.compare(0, 9, "/dynamic/") == 0 ? "post" : r.function);
        return names;
    }

    // A call on a failure path: its result, after checking that it left no
    // session of its own open (a handle form: none but the handle's) and no
    // switch on.
    int failing(const std::function<int()>& call, sltest::Form form = sltest::Form::OneShot) {
        sltest::ControllerWatch watch(*controller);
        const int code = call();
        EXPECT_TRUE(watch.clean(form));
        return code;
    }

    boost::filesystem::path folder;
    void* playlist = nullptr;
};

const Names kLogin{"GetVerificationCode", "UserLogin"};

Names with_frame(Names steps) {
    Names all = kLogin;
    all.insert(all.end(), steps.begin(), steps.end());
    all.push_back("UserLogout");
    return all;
}

TEST_F(DynamicUpdates, AreasGoOutInBatchesOfEightBetweenTheUploadSwitches) {
    struct Case {
        int areas;
        std::vector<std::size_t> batches;
    };
    for (const Case& c : {Case{0, {}}, Case{8, {8}}, Case{9, {8, 1}}, Case{16, {8, 8}}}) {
        SCOPED_TRACE(c.areas);
        delete_playlist(playlist);
        playlist = create_playlist(1920, 1080, 3);
        add_program(c.areas);
        controller->clear_log();
        EXPECT_EQ(0, update_dynamic(kIp, port(), "mirel", "mirel", playlist, "", -1, 0));
        Names steps{"EnableUploadDownload"};
        for (std::size_t i = 0; i < c.batches.size(); ++i) steps.push_back("post");
        steps.push_back("EnableUploadDownload");
        EXPECT_EQ(with_frame(steps), log_names());
        EXPECT_EQ((std::vector<std::string>{R"({"flag":"1","type":"upload"})",
                                            R"({"flag":"0","type":"upload"})"}),
                  inputs_of("EnableUploadDownload"));
        std::vector<std::size_t> sizes;
        for (const auto& post : posts()) {
            const emu::Json input = command_of(post)["protocol"]["remotefunction"]["input"];
            sizes.push_back(input["dynamics"].size());
            EXPECT_EQ("-1", input["cover"]);
            EXPECT_EQ("", input["immediatelyPlay"]);
        }
        EXPECT_EQ(c.batches, sizes);
    }
    // Without areas the unit form still posts its one request, with an empty
    // list (written as an empty text value).
    controller->clear_log();
    delete_playlist(playlist);
    playlist = create_playlist(1920, 1080, 3);
    EXPECT_EQ(0, update_dynamic_unit(kIp, port(), "mirel", "mirel", playlist));
    EXPECT_EQ(with_frame({"EnableUploadDownload", "post", "EnableUploadDownload"}), log_names());
    ASSERT_EQ(1u, posts().size());
    EXPECT_EQ(emu::Json::parse(R"({"dynamics":""})"),
              command_of(posts()[0])["protocol"]["remotefunction"]["input"]);
}

TEST_F(DynamicUpdates, FilePartsAreNamedByContentAndTheCommandPartCarriesTheEnvelope) {
    const std::string png = file("pic.png", "picture bytes");
    add_program(2, 7, 2, png);
    void* h = open_handle();
    controller->clear_log();
    ASSERT_EQ(0, update_dynamic_dwhand(h, playlist, "1", 0, 0));
    const auto all = posts();
    ASSERT_EQ(1u, all.size());
    const std::string md5 = FileGenerateMD5(png);
    const auto& parts = all[0].parts;
    ASSERT_EQ(3u, parts.size());
    EXPECT_EQ(md5 + "_0_7.png", parts[0].name);
    EXPECT_EQ(md5 + "_0_8.png", parts[1].name);
    EXPECT_EQ("picture bytes", parts[0].content);
    EXPECT_EQ("command", parts[2].name);
    EXPECT_EQ("text/json", parts[2].content_type);
    const emu::Json rf = emu::Json::parse(parts[2].content)["protocol"]["remotefunction"];
    EXPECT_EQ("UpdateDynamic", rf["name"]);
    EXPECT_EQ(md5 + "_0_8.png", rf["input"]["dynamics"][1]["unit"][0]["content"]);
    EXPECT_EQ("8", rf["input"]["dynamics"][1]["id"]);

    // The handle's session still takes JSON requests after the posts.
    controller->clear_log();
    EXPECT_EQ(0, clear_dynamic_dwhand(h));
    EXPECT_EQ((Names{"clearDynamic"}), log_names());

    // The unit form: one post of every unit's content for all areas.
    controller->clear_log();
    ASSERT_EQ(0, update_dynamic_unit_dwhand(h, playlist));
    ASSERT_EQ(1u, posts().size());
    const emu::Json units = command_of(posts()[0])["protocol"]["remotefunction"];
    EXPECT_EQ("UpdateDynamicUnits", units["name"]);
    EXPECT_EQ(emu::Json::parse(R"([{"content":")" + md5 + R"(_0_7.png","id":"7","order":"0"},)"
                               R"({"content":")" + md5 + R"(_0_8.png","id":"8","order":"0"}])"),
              units["input"]["dynamics"]);
    EXPECT_EQ(2u, posts()[0].parts.size() - 1);
    EXPECT_EQ(0, clear_dynamic_dwhand(h));
}

TEST_F(DynamicUpdates, SmallFormsSendLocalPathsWithoutFilesOrSwitches) {
    const std::string missing = (folder / "not-here.txt").string();
    add_program(9, 1, 2, missing);
    EXPECT_EQ(0, update_dynamic_small(kIp, port(), "mirel", "mirel", playlist, "0", 1, 0));
    EXPECT_EQ(with_frame({"UpdateDynamic", "UpdateDynamic"}), log_names());
    const auto requests = controller->requests_for("UpdateDynamic");
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(8u, requests[0].input["dynamics"].size());
    EXPECT_EQ(missing, requests[1].input["dynamics"][0]["unit"][0]["content"]);

    controller->clear_log();
    EXPECT_EQ(0, update_dynamic_unit_small(kIp, port(), "mirel", "mirel", playlist));
    EXPECT_EQ(with_frame({"UpdateDynamicUnits"}), log_names());
    const emu::Json dynamics = controller->last("UpdateDynamicUnits").input["dynamics"];
    ASSERT_EQ(9u, dynamics.size());
    EXPECT_EQ(missing, dynamics[8]["content"]);
}

TEST_F(DynamicUpdates, ClearFirstAndItsEarlyStops) {
    add_program(1);
    // Only 1 asks for the clear.
    EXPECT_EQ(0, update_dynamic(kIp, port(), "mirel", "mirel", playlist, "", 0, 2));
    EXPECT_EQ(with_frame({"EnableUploadDownload", "post", "EnableUploadDownload"}), log_names());
    controller->clear_log();
    EXPECT_EQ(0, update_dynamic_small(kIp, port(), "mirel", "mirel", playlist, "", 0, 1));
    EXPECT_EQ(with_frame({"clearDynamic", "UpdateDynamic"}), log_names());
    EXPECT_EQ((std::vector<std::string>{R"({"id":["*"]})"}), inputs_of("clearDynamic"));

    // A refused clear is the result; nothing else goes out but the logout.
    controller->clear_log();
    controller->script("clearDynamic", emu::Script::error(31, "busy"));
    EXPECT_EQ(31, failing([&] { return update_dynamic(kIp, port(), "mirel", "mirel", playlist, "", 0, 1); }));
    EXPECT_EQ(with_frame({"clearDynamic"}), log_names());
    controller->clear_scripts();

    // A refused switch-on: no post, the switch-off all the same.
    controller->clear_log();
    controller->script("EnableUploadDownload", emu::Script::error(32, "no").limit(1));
    EXPECT_EQ(32, failing([&] { return update_dynamic(kIp, port(), "mirel", "mirel", playlist, "", 0, 0); }));
    EXPECT_EQ(with_frame({"EnableUploadDownload", "EnableUploadDownload"}), log_names());
    controller->clear_log();
    controller->script("EnableUploadDownload", emu::Script::error(33, "no").limit(1));
    EXPECT_EQ(33, failing([&] { return update_dynamic_unit(kIp, port(), "mirel", "mirel", playlist); }));
    EXPECT_EQ(with_frame({"EnableUploadDownload", "EnableUploadDownload"}), log_names());

    // A switch-off refused each time it is tried (one attempt: the first
    // pause would outlast the budget): the post went out, and the refusal is
    // the result. A heartbeat tells that the session is sound (no new login).
    const long retry = sl::tunables().switch_off_retry_ms;
    sl::tunables().switch_off_retry_ms = 60000;
    controller->clear_log();
    controller->script("EnableUploadDownload", emu::Script::http_status(200).limit(1));
    controller->script("EnableUploadDownload", emu::Script::error(61, "busy").limit(1));
    EXPECT_EQ(61, update_dynamic(kIp, port(), "mirel", "mirel", playlist, "", 0, 0));
    EXPECT_EQ(with_frame({"EnableUploadDownload", "post", "EnableUploadDownload", "Heartbeat"}), log_names());
    EXPECT_TRUE(controller->uploads_enabled());
    controller->set_uploads_enabled(false);
    sl::tunables().switch_off_retry_ms = retry;
}

TEST_F(DynamicUpdates, TheFirstFailingBatchIsTheResultAndEveryBatchGoesOut) {
    add_program(17);
    controller->script_path("/dynamic/", emu::Script::raw("").limit(1));
    controller->script_path("/dynamic/", emu::Script::error(41, "full").limit(1));
    EXPECT_EQ(41, failing([&] { return update_dynamic(kIp, port(), "mirel", "mirel", playlist, "", 0, 0); }));
    EXPECT_EQ(3u, posts().size());
    EXPECT_EQ(with_frame({"EnableUploadDownload", "post", "post", "post", "EnableUploadDownload"}),
              log_names());

    controller->clear_log();
    controller->script("UpdateDynamic", emu::Script::error(42, "first").limit(1));
    controller->script("UpdateDynamic", emu::Script::error(43, "second").limit(1));
    EXPECT_EQ(42, failing([&] { return update_dynamic_small(kIp, port(), "mirel", "mirel", playlist, "", 0, 0); }));
    EXPECT_EQ(3u, controller->requests_for("UpdateDynamic").size());
}

TEST_F(DynamicUpdates, AnEmptyOrUnreadableReplyToASmallFormIsAFailure) {
    add_program(1);
    void* h = open_handle();
    for (const emu::Script& reply : {emu::Script::empty(), emu::Script::raw("<html>busy</html>")}) {
        controller->script("UpdateDynamic", reply);
        controller->script("UpdateDynamicUnits", reply);
        EXPECT_EQ(-1, failing([&] { return update_dynamic_small(kIp, port(), "mirel", "mirel", playlist, "", 0, 0); }));
        EXPECT_EQ(-1, failing([&] { return update_dynamic_small_dwhand(h, playlist, "", 0, 0); },
                              sltest::Form::Handle));
        EXPECT_EQ(-1, failing([&] { return update_dynamic_unit_small(kIp, port(), "mirel", "mirel", playlist); }));
        EXPECT_EQ(-1, failing([&] { return update_dynamic_unit_small_dwhand(h, playlist); },
                              sltest::Form::Handle));
        controller->clear_scripts();
    }
}

TEST_F(DynamicUpdates, ARefusedLoginIsLoggedOutAndReturned) {
    add_program(1);
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"update_dynamic", [&] { return update_dynamic(kIp, port(), "mirel", "bad", playlist, "", 0, 1); }},
        {"update_dynamic_small", [&] { return update_dynamic_small(kIp, port(), "mirel", "bad", playlist, "", 0, 0); }},
        {"update_dynamic_unit", [&] { return update_dynamic_unit(kIp, port(), "mirel", "bad", playlist); }},
        {"update_dynamic_unit_small", [&] { return update_dynamic_unit_small(kIp, port(), "mirel", "bad", playlist); }},
        {"save_dynamic", [&] { return save_dynamic(kIp, port(), "mirel", "bad", playlist); }},
        {"save_dynamic_forid", [&] { return save_dynamic_forid(kIp, port(), "mirel", "bad", "1"); }},
        {"clear_dynamic", [&] { return clear_dynamic(kIp, port(), "mirel", "bad"); }},
        {"delete_input_dynamic", [&] { return delete_input_dynamic(kIp, port(), "mirel", "bad", "1"); }},
        {"delete_save_dynamic", [&] { return delete_save_dynamic(kIp, port(), "mirel", "bad"); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.first);
        controller->clear_log();
        EXPECT_EQ(4001, failing(call.second));
        EXPECT_EQ((Names{"GetVerificationCode", "UserLogin", "UserLogout"}), log_names());
    }
}

TEST_F(DynamicUpdates, ACancelledPlaylistSendsNothingFromAnyForm) {
    add_program(1);
    void* h = open_handle();
    cancel_send_program(playlist);
    controller->clear_log();
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(-10, update_dynamic(kIp, port(), "mirel", "mirel", playlist, "", 0, 1));
    EXPECT_EQ(-10, update_dynamic_small(kIp, port(), "mirel", "mirel", playlist, "", 0, 1));
    EXPECT_EQ(-10, update_dynamic_unit(kIp, port(), "mirel", "mirel", playlist));
    EXPECT_EQ(-10, update_dynamic_unit_small(kIp, port(), "mirel", "mirel", playlist));
    EXPECT_EQ(-10, update_dynamic_dwhand(h, playlist, "", 0, 1));
    EXPECT_EQ(-10, update_dynamic_small_dwhand(h, playlist, "", 0, 1));
    EXPECT_EQ(-10, update_dynamic_unit_dwhand(h, playlist));
    EXPECT_EQ(-10, update_dynamic_unit_small_dwhand(h, playlist));
    EXPECT_TRUE(controller->requests().empty());
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));
}

// Texts that go into a JSON request must be UTF-8: one that is not fails
// the call before anything is sent, the login included, in every form.
TEST_F(DynamicUpdates, TextsThatAreNotUtf8FailBeforeAnyRequest) {
    add_program(1);
    void* h = open_handle();
    const char* const refused[] = {"\xFF", "now\xE4", "\xC0\xAF", "\xED\xA0\x80"};
    controller->clear_log();
    sltest::ControllerWatch watch(*controller);
    for (const char* bad : refused) {
        SCOPED_TRACE(testing::PrintToString(std::string(bad)));
        const std::pair<const char*, std::function<int()>> calls[] = {
            {"update_dynamic", [&] { return update_dynamic(kIp, port(), "mirel", "mirel", playlist, bad, 0, 1); }},
            {"update_dynamic_small", [&] { return update_dynamic_small(kIp, port(), "mirel", "mirel", playlist, bad, 0, 1); }},
            {"update_dynamic_dwhand", [&] { return update_dynamic_dwhand(h, playlist, bad, 0, 1); }},
            {"update_dynamic_small_dwhand", [&] { return update_dynamic_small_dwhand(h, playlist, bad, 0, 1); }},
            {"save_dynamic_forid", [&] { return save_dynamic_forid(kIp, port(), "mirel", "mirel", bad); }},
            {"delete_input_dynamic", [&] { return delete_input_dynamic(kIp, port(), "mirel", "mirel", bad); }},
            {"delete_input_dynamic_dwhand", [&] { return delete_input_dynamic_dwhand(h, bad); }},
        };
        for (const auto& call : calls) {
            sltest::capture_log();
            EXPECT_EQ(-1, call.second()) << call.first;
            sltest::captured_log();
        }
    }
    EXPECT_TRUE(controller->requests().empty());
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));
    // Any UTF-8 goes out as given.
    const std::string text = "jetzt \xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_EQ(0, update_dynamic_small_dwhand(h, playlist, text.c_str(), 0, 0));
    EXPECT_EQ(0, delete_input_dynamic_dwhand(h, text.c_str()));
    EXPECT_EQ(text, controller->last("UpdateDynamic").input.at("immediatelyPlay").get<std::string>());
    EXPECT_EQ(text, controller->last("clearDynamic").input.at("id").at(0).get<std::string>());
}

TEST_F(DynamicUpdates, AnUnreadableUnitFileFailsBeforeTheUploadSwitch) {
    add_program(2, 1, 2, (folder / "gone.png").string());
    EXPECT_EQ(-1, failing([&] { return update_dynamic(kIp, port(), "mirel", "mirel", playlist, "", 0, 1); }));
    EXPECT_EQ(with_frame({"clearDynamic"}), log_names());
    controller->clear_log();
    EXPECT_EQ(-1, failing([&] { return update_dynamic_unit(kIp, port(), "mirel", "mirel", playlist); }));
    EXPECT_EQ(with_frame({}), log_names());
    void* h = open_handle();
    controller->clear_log();
    EXPECT_EQ(-1, failing([&] { return update_dynamic_dwhand(h, playlist, "", 0, 0); }, sltest::Form::Handle));
    EXPECT_TRUE(controller->requests().empty());
    // The forms that send paths do not read the file.
    EXPECT_EQ(0, update_dynamic_small_dwhand(h, playlist, "", 0, 0));
}

// A unit file rewritten while an update with files runs, after its parts
// were named and before their posts go out (the emulator holds the
// switch-on, which comes between the two): every part carries the bytes
// its name was made from, the file as it was read, never the new bytes
// under the old name. Both forms with files; two areas name the one file.
TEST_F(DynamicUpdates, AFileRewrittenDuringAnUpdateGoesOutAsItWasNamed) {
    const std::string first = "the picture as it was named";
    const std::string png = file("pic.png", first);
    add_program(2, 7, 2, png);
    struct Case {
        const char* form;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"update_dynamic", [&] { return update_dynamic(kIp, port(), "mirel", "mirel", playlist, "", 0, 0); }},
        {"update_dynamic_unit", [&] { return update_dynamic_unit(kIp, port(), "mirel", "mirel", playlist); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        file("pic.png", first);
        controller->clear_log();
        auto gate = std::make_shared<emu::Gate>();
        controller->script("EnableUploadDownload", emu::Script::held(gate).limit(1));
        auto update = std::async(std::launch::async, c.call);
        const bool held = sltest::arrivals(*gate, 1, *controller).reached;
        file("pic.png", "another picture, written while the update runs");
        gate->open();
        ASSERT_TRUE(held);
        EXPECT_EQ(0, update.get());
        const auto all = posts();
        ASSERT_EQ(1u, all.size());
        std::size_t fileParts = 0;
        for (const auto& part : all[0].parts) {
            if (part.name == "command") continue;
            ++fileParts;
            EXPECT_EQ(first, part.content) << part.name;
            MD5 digest;
            digest.update(part.content.data(), part.content.size());
            EXPECT_EQ(digest.toString() + "_", part.name.substr(0, 33)) << part.name;
        }
        EXPECT_EQ(2u, fileParts);
    }
}

// A post whose kept connection the controller closes without a reply is
// sent again by libcurl on a new connection: its parts, read from memory,
// are read again from their start and go out whole the second time.
TEST_F(DynamicUpdates, APostSentAgainOnANewConnectionCarriesItsPartsWhole) {
    const std::string content(300 * 1024, 'p');
    add_program(1, 1, 2, file("big.png", content));
    void* h = open_handle();
    controller->clear_log();
    controller->script_path("/dynamic/", emu::Script::close().limit(1));
    EXPECT_EQ(0, update_dynamic_dwhand(h, playlist, "", 0, 0));
    const auto all = posts();
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(2u, all.back().parts.size());
    EXPECT_TRUE(all.back().parts[0].content == content) << all.back().parts[0].content.size();
}

// The unit files of one update are held in memory while it runs, each
// distinct file once, up to a bound; a call whose files hold more fails
// before anything is switched on or posted.
TEST_F(DynamicUpdates, TheFilesOfAnUpdateAreHeldUpToABound) {
    const std::string a = file("a.png", std::string(100, 'a'));
    const std::string b = file("b.png", std::string(100, 'b'));
    add_program(2, 1, 2, a);  // one file named twice: held once
    add_program(1, 3, 2, b);
    struct Case {
        long long limit;
        int result;
    };
    for (const Case c : {Case{200, 0}, Case{199, -1}}) {
        SCOPED_TRACE(c.limit);
        sl::tunables().dynamic_files_limit = c.limit;
        controller->clear_log();
        sltest::capture_log();
        EXPECT_EQ(c.result, failing([&] { return update_dynamic(kIp, port(), "mirel", "mirel", playlist, "", 0, 0); }));
        EXPECT_EQ(c.result, failing([&] { return update_dynamic_unit(kIp, port(), "mirel", "mirel", playlist); }));
        const std::string logged = sltest::captured_log();
        if (c.result == 0) {
            EXPECT_EQ(2u, posts().size());
        } else {
            EXPECT_TRUE(posts().empty());
            EXPECT_EQ(0u, controller->count("EnableUploadDownload"));
            EXPECT_NE(std::string::npos, logged.find("hold more than 199 bytes in all with " + b)) << logged;
        }
    }
    sl::tunables().dynamic_files_limit = sl::Tunables().dynamic_files_limit;
    // What was held is let go with the call.
    EXPECT_TRUE(static_cast<play_list*>(playlist)->requestContents.empty());
}

TEST_F(DynamicUpdates, SaveSendsTheMarkedAreasInTextOrder) {
    EXPECT_EQ(0, save_dynamic(kIp, port(), "mirel", "mirel", playlist));
    EXPECT_EQ((std::vector<std::string>{R"({"id":""})"}), inputs_of("saveDynamicFile"));

    add_program(1, 10, 4);  // URL text: kept
    add_program(1, 9, 5);   // proxy text: kept
    add_program(1, 3, 1);   // plain text: not kept
    EXPECT_EQ(0, update_dynamic_small(kIp, port(), "mirel", "mirel", playlist, "", 0, 0));
    void* h = open_handle();
    controller->clear_log();
    EXPECT_EQ(0, save_dynamic_dwhand(h, playlist));
    EXPECT_EQ((std::vector<std::string>{R"({"id":["10","9"]})"}), inputs_of("saveDynamicFile"));
}

TEST_F(DynamicUpdates, IdListsAreCutBySaveAndClearRules) {
    const struct {
        const char* text;
        const char* saved;    // save_dynamic_forid: ";" runs, empty pieces kept
        const char* cleared;  // delete_input_dynamic: every ",", empty pieces dropped
                              // (an empty list goes out as an empty text value)
    } cases[] = {
        {"3;;5", R"({"id":["3","5"]})", R"({"id":["3;;5"]})"},
        {";3", R"({"id":["","3"]})", R"({"id":[";3"]})"},
        {"3;", R"({"id":["3",""]})", R"({"id":["3;"]})"},
        {"", R"({"id":[""]})", R"({"id":""})"},
        {",3,,5,", R"({"id":[",3,,5,"]})", R"({"id":["3","5"]})"},
        {",", R"({"id":[","]})", R"({"id":""})"},
        {"3, 5", R"({"id":["3, 5"]})", R"({"id":["3"," 5"]})"},
    };
    void* h = open_handle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        controller->clear_log();
        EXPECT_EQ(0, save_dynamic_forid(kIp, port(), "mirel", "mirel", c.text));
        EXPECT_EQ(0, delete_input_dynamic(kIp, port(), "mirel", "mirel", c.text));
        EXPECT_EQ(0, delete_input_dynamic_dwhand(h, c.text));
        EXPECT_EQ((std::vector<std::string>{c.saved}), inputs_of("saveDynamicFile"));
        EXPECT_EQ((std::vector<std::string>{c.cleared, c.cleared}), inputs_of("clearDynamic"));
    }
    controller->clear_log();
    EXPECT_EQ(0, clear_dynamic(kIp, port(), "mirel", "mirel"));
    EXPECT_EQ(0, delete_save_dynamic(kIp, port(), "mirel", "mirel"));
    EXPECT_EQ(0, delete_save_dynamic_dwhand(h));
    EXPECT_EQ((std::vector<std::string>{R"({"id":["*"]})"}), inputs_of("clearDynamic"));
    EXPECT_EQ((std::vector<std::string>{R"({"id":["*"]})", R"({"id":["*"]})"}),
              inputs_of("deleteDynamicFile"));
}

}  // namespace
