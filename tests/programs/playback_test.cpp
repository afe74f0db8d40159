// Playback control in one-shot and handle form against the controller
// emulator: the request sequences, the codes returned when steps fail, and
// the insert-list settings kept on a playlist.
#include <functional>

#include "admin/admin_fixture.h"
#include "programs/play_list.h"
#include "support/controller_watch.h"

#include <boost/filesystem.hpp>

namespace {

using sltest::Names;

// Runs each playback operation in the one-shot form and the handle form against the controller
// emulator. It records the returned code, the request names and their inputs, and whether the
// controller state was left clean.
class Playback : public sltest::FrameTest {
protected:
    // Runs `call` in one-shot form (nullptr handle) and in handle form,
    // returning each form's result, its requests between login and logout
    // and what it left on the controller.
    struct Run {
        int code;
        // In the one-shot form these come from steps_of_one_shot(); in the handle form, from
        // sent().
        Names steps;
        std::vector<std::string> inputs;  // inputs of every step, in order
        ::testing::AssertionResult left = ::testing::AssertionSuccess();
    };
    // The log is cleared and the watch is built before the call, so both see only this call. The
    // loop skips the first two log entries and the last one, keeping the operation's own steps.
    // Because it tests i + 1 < size, a log of three or fewer entries adds nothing and cannot
    // underflow.
    Run one_shot(const std::function<int()>& call) {
        controller->clear_log();
        sltest::ControllerWatch watch(*controller);
        Run r{call(), {}, {}};
        r.left = watch.clean();
        auto log = controller->requests();
        r.steps = steps_of_one_shot();
        for (std::size_t i = 2; i + 1 < log.size(); ++i) r.inputs.push_back(sltest::input_of(log[i]));
        return r;
    }
    // The handle is already open, so every logged request belongs to the operation and all of them
    // are kept. Cleanliness is judged with the handle-form rules.
    Run in_handle(const std::function<int()>& call) {
        controller->clear_log();
        sltest::ControllerWatch watch(*controller);
        Run r{call(), sent(), {}};
        r.left = watch.clean(sltest::Form::Handle);
        for (const auto& q : controller->requests()) r.inputs.push_back(sltest::input_of(q));
        return r;
    }
};

// Lock, stop without saving, clean, unlock, then play an empty list; the two LockScreen inputs
// differ only in "1" and "0".
const Names kClearMaterial{"LockScreen", "StopPlay", "clearUselessMaterial", "LockScreen", "Play"};
const std::vector<std::string> kClearMaterialInputs{
    R"({"screenlockedstatus":"1"})", R"({"save":"no","type":"program"})", "<none>",
    R"({"screenlockedstatus":"0"})", R"({"playlist":"","type":"program"})"};
// The stop sequence is the first two steps of the clearing sequence followed by the unlock, with
// no cleaning or play.
const Names kStopPlay{"LockScreen", "StopPlay", "LockScreen"};

// After the one-shot run the lock property reads "0", showing the second LockScreen undid the
// first. The handle form must send the same names and inputs.
TEST_F(Playback, ClearMaterialSendsItsFiveStepsInBothForms) {
    controller->set_state("playstatus", "play");
    Run r = one_shot([&] { return clear_material(kIp, port(), "mirel", "mirel"); });
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(kClearMaterial, r.steps);
    EXPECT_EQ(kClearMaterialInputs, r.inputs);
    EXPECT_EQ("0", controller->property("screenlockedstatus"));

    void* h = open_handle();
    r = in_handle([&] { return clear_material_dwhand(h); });
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(kClearMaterial, r.steps);
    EXPECT_EQ(kClearMaterialInputs, r.inputs);
}

// Every step is refused with its own code, yet all five requests go out, and both forms return 11,
// the first failure's code. The LockScreen script also covers the unlock step.
TEST_F(Playback, EveryStepGoesOutAndTheFirstFailureIsReturned) {
    void* h = open_handle();
    // Every step refused, each with its own code: all five still go out.
    controller->script("LockScreen", emu::Script::error(11, "lock"));
    controller->script("StopPlay", emu::Script::error(12, "stop"));
    controller->script("clearUselessMaterial", emu::Script::error(13, "clean"));
    controller->script("Play", emu::Script::error(15, "play"));
    Run r = one_shot([&] { return clear_material(kIp, port(), "mirel", "mirel"); });
    EXPECT_EQ(11, r.code);
    EXPECT_EQ(kClearMaterial, r.steps);
    EXPECT_TRUE(r.left);
    r = in_handle([&] { return clear_material_dwhand(h); });
    EXPECT_EQ(11, r.code);
    EXPECT_EQ(kClearMaterial, r.steps);
    EXPECT_TRUE(r.left);
    controller->clear_scripts();

    // Only the cleaning fails: the unlock and the play still go out, and the
    // cleaning's failure is not hidden behind the play's success.
    controller->script("clearUselessMaterial", emu::Script::error(13, "clean"));
    // The cleaning's 13 is returned even though the later unlock and play succeed.
    r = one_shot([&] { return clear_material(kIp, port(), "mirel", "mirel"); });
    EXPECT_EQ(13, r.code);
    EXPECT_EQ(kClearMaterial, r.steps);
    EXPECT_TRUE(r.left);
    controller->clear_scripts();

    // Only the last step fails.
    controller->script("Play", emu::Script::empty());
    r = in_handle([&] { return clear_material_dwhand(h); });
    // An empty reply to Play counts as a failure and gives -1, although the earlier four steps
    // succeeded.
    EXPECT_EQ(-1, r.code);
    EXPECT_EQ(kClearMaterial, r.steps);
    EXPECT_TRUE(r.left);
}

TEST_F(Playback, StopPlayLocksAroundTheStopAndReportsTheFirstFailure) {
    void* h = open_handle();
    const std::vector<std::string> inputs{R"({"screenlockedstatus":"1"})",
                                          R"({"save":"no","type":"program"})",
                                          R"({"screenlockedstatus":"0"})"};
    // Lock, stop, unlock: three inputs, with the lock set to "1" and then "0".
    Run r = one_shot([&] { return stop_play_program(kIp, port(), "mirel", "mirel"); });
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(kStopPlay, r.steps);
    EXPECT_EQ(inputs, r.inputs);
    r = in_handle([&] { return stop_play_program_dwhand(h); });
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(inputs, r.inputs);

    // A refused stop followed by a good unlock: the stop's code.
    controller->script("StopPlay", emu::Script::error(21, "stop"));
    // The stop is refused, but the unlock is still sent, so the screen ends unlocked and 21 is
    // returned.
    r = one_shot([&] { return stop_play_program(kIp, port(), "mirel", "mirel"); });
    EXPECT_EQ(21, r.code);
    EXPECT_EQ(kStopPlay, r.steps);
    EXPECT_TRUE(r.left);
    EXPECT_EQ("0", controller->property("screenlockedstatus")) << "the screen was unlocked";
    r = in_handle([&] { return stop_play_program_dwhand(h); });
    EXPECT_EQ(21, r.code);
    EXPECT_EQ(kStopPlay, r.steps);
    EXPECT_TRUE(r.left);
    controller->clear_scripts();

    // A good stop followed by a refused unlock: the unlock's code.
    controller->register_function("LockScreen", [](emu::Call& call) {
        if (call.input.value("screenlockedstatus", "") == "0") return emu::Reply::fail(23, "unlock");
        call.controller.set_property("screenlockedstatus", "1");
        return emu::Reply::ok();
    });
    r = one_shot([&] { return stop_play_program(kIp, port(), "mirel", "mirel"); });
    EXPECT_EQ(23, r.code);
    EXPECT_EQ(kStopPlay, r.steps);
    EXPECT_TRUE(r.left);
    r = in_handle([&] { return stop_play_program_dwhand(h); });
    EXPECT_EQ(23, r.code);
    EXPECT_TRUE(r.left);
}

// The save word is "yes" only for 1; 0, 2 and -1 all give "no". An empty list name is sent as "".
// After each one-shot call the controller's programlist equals the sent name.
TEST_F(Playback, PlayProgramSendsTheListAndTheSaveWord) {
    void* h = open_handle();
    ASSERT_TRUE(controller->put_playlist("lists/0a1b.xml"));
    struct Row {
        const char* list;
        int save;
        const char* input;
    };
    for (Row row : {Row{"lists/0a1b.xml", 1, R"({"playlist":"lists/0a1b.xml","save":"yes","type":"program"})"},
                    Row{"lists/0a1b.xml", 0, R"({"playlist":"lists/0a1b.xml","save":"no","type":"program"})"},
                    Row{"lists/0a1b.xml", 2, R"({"playlist":"lists/0a1b.xml","save":"no","type":"program"})"},
                    Row{"lists/0a1b.xml", -1, R"({"playlist":"lists/0a1b.xml","save":"no","type":"program"})"},
                    Row{"", 1, R"({"playlist":"","save":"yes","type":"program"})"}}) {
        Run r = one_shot([&] { return play_program(kIp, port(), "mirel", "mirel", row.list, row.save); });
        EXPECT_EQ(0, r.code);
        EXPECT_EQ((Names{"Play"}), r.steps);
        EXPECT_EQ((std::vector<std::string>{row.input}), r.inputs) << row.save;
        EXPECT_EQ(row.list, controller->state("programlist"));
        r = in_handle([&] { return play_program_dwhand(h, row.list, row.save); });
        EXPECT_EQ(0, r.code);
        EXPECT_EQ((std::vector<std::string>{row.input}), r.inputs) << row.save;
    }
    // A refused Play returns the controller's code in both forms and leaves no state behind.
    controller->script("Play", emu::Script::error(7, "bad list"));
    Run r = one_shot([&] { return play_program(kIp, port(), "mirel", "mirel", "lists/x.xml", 1); });
    EXPECT_EQ(7, r.code);
    EXPECT_TRUE(r.left);
    r = in_handle([&] { return play_program_dwhand(h, "lists/x.xml", 1); });
    EXPECT_EQ(7, r.code);
    EXPECT_TRUE(r.left);
}

TEST_F(Playback, SingleRequestOperationsInBothForms) {
    void* h = open_handle();
    // The one-shot stop of the insert list takes non-const char arrays, so local arrays replace
    // literals. Its handle form takes the handle as unsigned long.
    char ip[] = "127.0.0.2", user[] = "mirel", password[] = "mirel";
    struct Row {
        const char* name;
        std::function<int()> one_shot;
        std::function<int()> handle_form;
        const char* function;
        const char* input;
    };
    // The flag goes out as the first argument in decimal, -1 included; the type word for each
    // argument pair is fixed by the rows.
    const Row rows[] = {
        {"enable upload", [&] { return enable_uploaddownload(kIp, port(), "mirel", "mirel", 1, 0); },
         [&] { return enable_uploaddownload_dwhand(h, 1, 0); }, "EnableUploadDownload", R"({"flag":"1","type":"upload"})"},
        {"enable download 7", [&] { return enable_uploaddownload(kIp, port(), "mirel", "mirel", 0, 7); },
         [&] { return enable_uploaddownload_dwhand(h, 0, 7); }, "EnableUploadDownload", R"({"flag":"0","type":"download"})"},
        {"enable flag -1", [&] { return enable_uploaddownload(kIp, port(), "mirel", "mirel", -1, -1); },
         [&] { return enable_uploaddownload_dwhand(h, -1, -1); }, "EnableUploadDownload", R"({"flag":"-1","type":"download"})"},
        {"clear all", [&] { return clear_all_program(kIp, port(), "mirel", "mirel"); },
         [&] { return clear_all_program_dwhand(h); }, "clearAllProgram", R"({"keepmaterial":"no"})"},
        {"stop insert list", [&] { return stop_play_insert_list(ip, port(), user, password); },
         [&] { return stop_play_insert_list_dwhand(reinterpret_cast<unsigned long>(h)); }, "stopInsertList", "<none>"},
    };
    for (const Row& row : rows) {
        Run r = one_shot(row.one_shot);
        EXPECT_EQ(0, r.code) << row.name;
        EXPECT_EQ((Names{row.function}), r.steps) << row.name;
        EXPECT_EQ((std::vector<std::string>{row.input}), r.inputs) << row.name;
        r = in_handle(row.handle_form);
        EXPECT_EQ(0, r.code) << row.name;
        EXPECT_EQ((Names{row.function}), r.steps) << row.name;
        EXPECT_EQ((std::vector<std::string>{row.input}), r.inputs) << row.name;

        // Each function is refused with 404. Both forms pass that code through unchanged, and the
        // scripts are cleared so the failure does not reach the next row.
        controller->script(row.function, emu::Script::error(404, "no"));
        r = one_shot(row.one_shot);
        EXPECT_EQ(404, r.code) << row.name;
        EXPECT_TRUE(r.left) << row.name;
        r = in_handle(row.handle_form);
        EXPECT_EQ(404, r.code) << row.name;
        EXPECT_TRUE(r.left) << row.name;
        controller->clear_scripts();
    }
    // The state matches the last enable row (-1, -1); its later refused calls did not change it.
    EXPECT_EQ("-1", controller->state("uploadenabled"));
    EXPECT_EQ("download", controller->state("uploadtype"));
}

// Only the cleaning request is sent, with no lock, stop or play. Its refusal code 3 is returned. A
// null handle gives -1 and sends nothing.
TEST_F(Playback, OnlyClearMaterialSendsOnlyTheCleaning) {
    void* h = open_handle();
    Run r = in_handle([&] { return only_clear_material_dwhand(h); });
    EXPECT_EQ(0, r.code);
    EXPECT_EQ((Names{"clearUselessMaterial"}), r.steps);
    EXPECT_EQ((std::vector<std::string>{"<none>"}), r.inputs);
    controller->script("clearUselessMaterial", emu::Script::error(3, "busy"));
    r = in_handle([&] { return only_clear_material_dwhand(h); });
    EXPECT_EQ(3, r.code);
    EXPECT_TRUE(r.left);
    r = in_handle([&] { return only_clear_material_dwhand(nullptr); });
    EXPECT_EQ(-1, r.code);
    EXPECT_TRUE(r.steps.empty());
    EXPECT_TRUE(r.left);
}

// The insert-list settings are what the insert-list transfer sends: decimal
// texts, the latest call's.
TEST_F(Playback, InsertListSettingsReachTheInsertListRequestAsDecimalTexts) {
    // The work folder has a unique name and is removed at the end with the error_code overload, so
    // a failed removal does not throw.
    const boost::filesystem::path work =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("sl-insert-%%%%-%%%%");
    void* playlist = create_playlist(1920, 1080, 1);
    ASSERT_NE(nullptr, playlist);
    void* program = create_program("p", "#000000");
    void* time = create_time();
    // The program needs one panel to build. The time panel is deleted right after it is attached,
    // and the program is sent without it.
    ASSERT_NE(SL_FAILED_HANDLE, add_time(program, time, 0, 0, 8, 8, 0, "#000000", "0", "+", "0"));
    delete_time(time);
    ASSERT_EQ(0, add_program_in_playlist(playlist, program, 0, 10, "", "", "", "", 127));

    // Later calls replace earlier ones, and a null playlist is ignored. The sent texts are
    // therefore INT_MAX and INT_MIN in decimal.
    add_insert_list(playlist, -3, 0);
    add_insert_list(playlist, 2147483647, -2147483647 - 1);  // replaces the first
    add_insert_list(nullptr, 1, 1);                          // ignored
    // The controller's own check of the numbers is waived: the texts count.
    controller->script("insertList", emu::Script::form("any-count"));
    long long freeSize = 0, totalSize = 0;
    EXPECT_EQ(0, send_program(kIp, port(), "mirel", "mirel", (work.string() + "/").c_str(), playlist,
                              2, &freeSize, &totalSize, 0, 1));
    const auto inserted = controller->requests_for("insertList");
    // Exactly one insertList request goes out, carrying only the latest settings.
    ASSERT_EQ(1u, inserted.size());
    EXPECT_EQ("2147483647", inserted[0].input.value("count", ""));
    EXPECT_EQ("-2147483648", inserted[0].input.value("duration", ""));
    delete_playlist(playlist);
    boost::system::error_code ec;
    boost::filesystem::remove_all(work, ec);
}

}  // namespace
