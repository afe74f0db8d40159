// Speech, the audio list with its placement and playback, and the text of the
// screen on/off message, against the controller emulator.
#include <cstring>
#include <string>
#include <vector>

#include "admin/admin_fixture.h"
#include "admin/local_files.h"
#include "support/controller_watch.h"

namespace {

using sltest::Names;

// Adds nothing to FrameTest; it is a base so Audio can share the same helpers.
class Speech : public sltest::FrameTest {};

TEST_F(Speech, SpeechSwitchAndVoiceInBothForms) {
    void* h = open_handle();
    expect_one_request("active_tts", [&] { return active_tts(kIp, port(), "mirel", "mirel"); },
                       [&] { return active_tts_dwhand(h); }, "activetts", "<none>");
    // Each argument goes to the key of its name; "one" and "basespeed" are fixed.
    const std::string voice =
        R"({"basespeed":"1","effect":"3","gender":"1","loop":"-1","number":"6","one":"0",)"
        R"("silent":"7","speed":"5","text":"Hallo, Welt ü","tone":"4","volume":"2"})";
    // The numeric arguments after the text map to keys in this order: -1 to loop, 1 to gender, 3
    // to effect, 2 to volume, 4 to tone, 5 to speed, 6 to number, 7 to silent. The comma inside
    // the text stays within the JSON string.
    expect_one_request("add_tts_voice",
                       [&] { return add_tts_voice(kIp, port(), "mirel", "mirel", "Hallo, Welt ü", -1, 1, 3, 2, 4, 5, 6, 7); },
                       [&] { return add_tts_voice_dwhand(h, "Hallo, Welt ü", -1, 1, 3, 2, 4, 5, 6, 7); },
                       "addvoice", voice);

    controller->clear_log();
    sltest::ControllerWatch watch(*controller);
    // A wrong password, with all numbers zero.
    EXPECT_EQ(controller->config().login_error_code, add_tts_voice(kIp, port(), "mirel", "wrong", "x", 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_TRUE(watch.clean());
    // Unlike activetts-free settings of kind A, a refused voice add ends with a logout.
    EXPECT_EQ((Names{"GetVerificationCode", "UserLogin", "UserLogout"}), sent());
    // No limit, so both calls below are refused with 81, handle form first.
    controller->script("activetts", emu::Script::error(81, "no speech"));
    EXPECT_EQ(81, active_tts_dwhand(h));
    EXPECT_EQ(81, active_tts(kIp, port(), "mirel", "mirel"));
    // The watch, made before the refused login, covers it and both refusals and is checked in
    // handle form.
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));
}

TEST_F(Speech, ScreenOnOffMessageIsBuiltWithoutAnyTraffic) {
    char text[SL_SCREENONOFF_TEXT_CAPACITY + 8];
    // Filled with '#' so any byte written past the text can be seen.
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(0, serial_screenonoff(1, text));
    EXPECT_EQ(std::string(R"({"name":"ScreenOnOff","input":{"screenonoffstatus":"1"}})") + "\n", text);
    // 57 characters: 56 of JSON plus the trailing newline.
    EXPECT_EQ(57u, std::strlen(text));
    // The longest status fits the documented capacity with its NUL, whole.
    EXPECT_EQ(0, serial_screenonoff(-2147483647 - 1, text));
    const std::string longest = std::string(R"({"name":"ScreenOnOff","input":{"screenonoffstatus":"-2147483648"}})") + "\n";
    EXPECT_EQ(longest, text);
    // The longest text is 67 characters, so with its NUL it fills the capacity exactly.
    EXPECT_EQ(static_cast<size_t>(SL_SCREENONOFF_TEXT_CAPACITY - 1), longest.size());
    // The byte just past the capacity is still '#': nothing was written beyond it.
    EXPECT_EQ('#', text[SL_SCREENONOFF_TEXT_CAPACITY]);
    // A null buffer gives -1.
    EXPECT_EQ(-1, serial_screenonoff(1, nullptr));
    // Building the message sends nothing to the controller.
    EXPECT_EQ(0u, controller->request_count());
}

// ---- Audio lists ------------------------------------------------------------

class Audio : public Speech {
protected:
    void TearDown() override {
        // The base TearDown runs first, then the relay address is put back so a test that sets it
        // cannot affect the next.
        Speech::TearDown();
        g_sServiceIp = savedRelay_;
    }
    // The requests that bracket and place files, in order.
    Names placement_steps() const {
        // Keeps only the upload switch and the moves, in the order sent, so the bracketing order
        // can be checked alone.
        Names names;
        for (const auto& f : sent())
            if (f == "EnableUploadDownload" || f == "MoveFile") names.push_back(f);
        return names;
    }
    std::vector<std::string> placed() const {
        std::vector<std::string> dst;
        // Returns the dst of each MoveFile in arrival order, or "" where a request has none.
        for (const auto& r : controller->requests_for("MoveFile")) dst.push_back(r.input.value("dst", ""));
        return dst;
    }
    std::vector<std::string> chunk_hosts() const {
        std::vector<std::string> hosts;
        // Collects the Host header of every /upload request, so the relay test can tell where each
        // chunk went.
        for (const auto& r : controller->requests())
            if (r.path == "/upload") hosts.push_back(r.header("Host"));
        return hosts;
    }

    sltest::LocalFiles local;
    // Read when the fixture is built, before any test body changes the relay address.
    const std::string savedRelay_ = g_sServiceIp;
    std::string file(const std::string& name, const std::string& content) { return local.write(name, content); }
    static std::string item(const std::string& remote) {
        // Expected playback entry for one remote path; silent "0" and volume "100" are the same
        // for every entry.
        return R"({"filepath":")" + remote + R"(","silent":"0","volume":"100"})";
    }
};

TEST_F(Audio, PlaybackListsTheFilesInKeyOrderUnderTheirContentNames) {
    void* list = create_manage_audio();
    // Remote names come from the file content, not the key or the local name: share/ plus the
    // content's MD5 plus the file's extension.
    add_manage_audio(list, "b", file("b.mp3", "bee").c_str());
    add_manage_audio(list, "a", file("first.wav", "old").c_str());
    add_manage_audio(list, "a", file("A.MP3", "ay").c_str());  // the second path wins
    // Keys sort as text, so "B" < "a" < "b", and "B" comes first although added last.
    add_manage_audio(list, "B", file("dup.ogg", "bee").c_str());  // upper case sorts first
    add_manage_audio(list, "c", file("gone.mp3", "c").c_str());
    delete_add_audio(list, "c");
    // Removing a key that was never added has no effect.
    delete_add_audio(list, "absent");

    // loop -1 goes out as the string "-1".
    EXPECT_EQ(0, play_audio(kIp, port(), "mirel", "mirel", list, -1));
    EXPECT_EQ((Names{"playAudio"}), steps_of_one_shot());
    // B and b share content, so both share an MD5 and differ only by extension; ".MP3" keeps its
    // case.
    const std::string expected = R"({"items":[)" + item("share/" + emu::md5_hex("bee") + ".ogg") + "," +
                                 item("share/" + emu::md5_hex("ay") + ".MP3") + "," +
                                 item("share/" + emu::md5_hex("bee") + ".mp3") + R"(],"loop":"-1"})";
    EXPECT_EQ((std::vector<std::string>{expected}), inputs_of("playAudio"));
    delete_create_audio(list);
    // Deleting a null list is expected to do nothing.
    delete_create_audio(nullptr);
}

TEST_F(Audio, FilesThatCannotBeNamedAreLeftOutOfPlaybackAndReported) {
    void* list = create_manage_audio();
    // The extension comes from the file name alone: a "." in a folder does
    // not count, so "set.old/clip" has none.
    add_manage_audio(list, "1", file("set.old/clip", "no extension").c_str());
    // A path whose file was never written.
    add_manage_audio(list, "2", local.path("missing.mp3").c_str());
    add_manage_audio(list, "3", file("ok.aac", "fine").c_str());
    sltest::ControllerWatch watch(*controller);
    // -1 reports the skipped files, yet the request is still sent with the one file that could be
    // named.
    EXPECT_EQ(-1, play_audio(kIp, port(), "mirel", "mirel", list, 1));
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ(R"({"items":[)" + item("share/" + emu::md5_hex("fine") + ".aac") + R"(],"loop":"1"})",
              inputs_of("playAudio").at(0));

    // Nothing left to play: an empty list, still reported.
    delete_add_audio(list, "3");
    // With no playable file left, items is "" and the result is still -1.
    EXPECT_EQ(-1, play_audio(kIp, port(), "mirel", "mirel", list, 0));
    EXPECT_EQ(R"({"items":"","loop":"0"})", inputs_of("playAudio").at(1));

    // A refused play comes after the skipped file: the skipped file's -1.
    add_manage_audio(list, "3", file("ok.aac", "fine").c_str());
    controller->script("playAudio", emu::Script::error(71, "busy").limit(1));
    // The refusal's 71 is hidden: the skipped file's -1 comes first.
    EXPECT_EQ(-1, play_audio(kIp, port(), "mirel", "mirel", list, 0));
    delete_add_audio(list, "1");
    delete_add_audio(list, "2");
    controller->script("playAudio", emu::Script::error(71, "busy").limit(1));
    // With the skipped entries gone, the refusal's own 71 is returned.
    EXPECT_EQ(71, play_audio(kIp, port(), "mirel", "mirel", list, 0));
    delete_create_audio(list);
}

TEST_F(Audio, StopIsPlayingTheWildcard) {
    // Stopping sends playAudio with items ["*"] and no loop key.
    EXPECT_EQ(0, stop_play_audio(kIp, port(), "mirel", "mirel"));
    EXPECT_EQ((Names{"playAudio"}), steps_of_one_shot());
    EXPECT_EQ((std::vector<std::string>{R"({"items":["*"]})"}), inputs_of("playAudio"));
    // The emulator's audio state shows the wildcard was treated as a stop.
    EXPECT_EQ("stopped", controller->state("audio"));

    controller->clear_log();
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(controller->config().login_error_code, stop_play_audio(kIp, port(), "mirel", "wrong"));
    EXPECT_TRUE(watch.clean());
    // A refused stop ends with a logout, like the voice add.
    EXPECT_EQ((Names{"GetVerificationCode", "UserLogin", "UserLogout"}), sent());
}

TEST_F(Audio, UploadPlacesThePlayableFilesInKeyOrderBetweenOneSwitchOnAndOff) {
    void* list = create_manage_audio();
    add_manage_audio(list, "b", file("b.mp3", "bee").c_str());
    add_manage_audio(list, "a", file("a.wav", "ay").c_str());
    // Expected remote names, content MD5 plus extension, used for both placement and playback
    // below.
    const std::string a = "share/" + emu::md5_hex("ay") + ".wav";
    const std::string b = "share/" + emu::md5_hex("bee") + ".mp3";

    EXPECT_EQ(0, upload_audio_file(kIp, port(), "mirel", "mirel", list));
    // The upload switch is turned on once, then both files are moved, then it is turned off.
    EXPECT_EQ((Names{"EnableUploadDownload", "MoveFile", "MoveFile", "EnableUploadDownload"}), placement_steps());
    // flag "1" turns it on and flag "0" turns it off.
    EXPECT_EQ((std::vector<std::string>{R"({"flag":"1","type":"upload"})", R"({"flag":"0","type":"upload"})"}),
              inputs_of("EnableUploadDownload"));
    // Placed in key order: a before b.
    EXPECT_EQ((std::vector<std::string>{a, b}), placed());
    // The move's src is the content MD5 without extension, and dst is the full share path.
    EXPECT_EQ(R"({"dst":")" + a + R"(","src":")" + emu::md5_hex("ay") + R"("})", inputs_of("MoveFile").at(0))
        << "no signing keys for audio";
    std::string content;
    // The emulator holds the uploaded bytes under the placed name.
    ASSERT_TRUE(controller->read_file(b, content));
    EXPECT_EQ("bee", content);

    // Playback names exactly what was placed.
    EXPECT_EQ(0, play_audio(kIp, port(), "mirel", "mirel", list, 0));
    EXPECT_EQ(R"({"items":[)" + item(a) + "," + item(b) + R"(],"loop":"0"})", inputs_of("playAudio").at(0));

    // Held already: in place, nothing moved, success.
    controller->clear_log();
    // A second upload of the same list returns 0 again.
    EXPECT_EQ(0, upload_audio_file(kIp, port(), "mirel", "mirel", list));
    EXPECT_EQ((Names{"EnableUploadDownload", "EnableUploadDownload"}), placement_steps());
    delete_create_audio(list);
}

TEST_F(Audio, UploadPlacesTheOthersAndReportsAFileThatCannotBeNamed) {
    void* list = create_manage_audio();
    // Missing and extension-less files are skipped, but the rest still upload.
    add_manage_audio(list, "a", local.path("missing.mp3").c_str());            // skipped
    add_manage_audio(list, "b", file("b.mp3", "bee").c_str());
    add_manage_audio(list, "c", file("set.old/clip", "no extension").c_str());  // skipped
    add_manage_audio(list, "d", file("d.wav", "dee").c_str());
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(-1, upload_audio_file(kIp, port(), "mirel", "mirel", list));
    EXPECT_TRUE(watch.clean());
    // Only b and d are placed, still in key order.
    EXPECT_EQ((std::vector<std::string>{"share/" + emu::md5_hex("bee") + ".mp3",
                                        "share/" + emu::md5_hex("dee") + ".wav"}),
              placed());
    EXPECT_TRUE(controller->has_file("share/" + emu::md5_hex("dee") + ".wav"));
    delete_create_audio(list);
}

TEST_F(Audio, UploadTriesEveryFileAndReturnsTheFirstFailure) {
    void* list = create_manage_audio();
    add_manage_audio(list, "1", file("one.mp3", "first").c_str());
    add_manage_audio(list, "2", file("two.mp3", "second").c_str());
    // The first placement is refused, and so is its one retry.
    controller->script("MoveFile", emu::Script::error(4321, "disk full").limit(2));
    sltest::ControllerWatch watch(*controller);
    // The first failure's code is returned even though the second file succeeds.
    EXPECT_EQ(4321, upload_audio_file(kIp, port(), "mirel", "mirel", list));
    EXPECT_TRUE(watch.clean());
    std::string content;
    EXPECT_TRUE(controller->read_file("share/" + emu::md5_hex("second") + ".mp3", content));
    // The switch-off is still sent after the failed move.
    EXPECT_EQ("EnableUploadDownload", placement_steps().back());

    // A refused switch-on ends the uploads: the result is its code, and no
    // file is asked for, sent or moved while the switch is off (the
    // switch-off still follows).
    controller->clear_log();
    // Only the switch-on is refused; the switch-off that follows is a second request and gets a
    // normal reply.
    controller->script("EnableUploadDownload", emu::Script::error(9, "uploads locked").limit(1));
    watch.reset();
    EXPECT_EQ(9, upload_audio_file(kIp, port(), "mirel", "mirel", list));
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ((Names{"EnableUploadDownload", "EnableUploadDownload"}), placement_steps());
    EXPECT_TRUE(chunk_hosts().empty()) << "no chunk while uploads are off";
    // No FindFile either: nothing about the files is asked while uploads are off.
    EXPECT_EQ(0u, controller->count("FindFile"));

    // An empty list: the switch-on's code.
    void* empty = create_manage_audio();
    controller->clear_log();
    controller->script("EnableUploadDownload", emu::Script::error(9, "uploads locked").limit(1));
    // An empty list still switches on and off, and returns the switch-on's code.
    EXPECT_EQ(9, upload_audio_file(kIp, port(), "mirel", "mirel", empty));
    EXPECT_EQ((Names{"EnableUploadDownload", "EnableUploadDownload"}), placement_steps());
    controller->clear_log();
    // With no script, an empty list returns 0.
    EXPECT_EQ(0, upload_audio_file(kIp, port(), "mirel", "mirel", empty));

    // A refused login: the logout only.
    controller->clear_log();
    watch.reset();
    EXPECT_EQ(controller->config().login_error_code, upload_audio_file(kIp, port(), "mirel", "wrong", list));
    EXPECT_TRUE(watch.clean());
    // Nothing about uploads is sent: only the login steps and the logout.
    EXPECT_EQ((Names{"GetVerificationCode", "UserLogin", "UserLogout"}), sent());
    delete_create_audio(empty);
    delete_create_audio(list);
}

TEST_F(Audio, TheRelayAddressTakesTheRelayRouteForEveryFile) {
    void* list = create_manage_audio();
    add_manage_audio(list, "1", file("one.mp3", "relay one").c_str());
    add_manage_audio(list, "2", file("two.mp3", "relay two").c_str());
    // Setting the relay address to the controller's own address selects the relay route; TearDown
    // restores it.
    g_sServiceIp = kIp;
    EXPECT_EQ(0, upload_audio_file(kIp, port(), "mirel", "mirel", list));
    EXPECT_EQ(2u, placed().size());
    const auto hosts = chunk_hosts();
    ASSERT_FALSE(hosts.empty());
    // Every chunk's Host header is the relay address.
    for (const auto& h : hosts) EXPECT_EQ(kIp, h);
    // The session's requests after each upload still reach the controller.
    EXPECT_EQ("UserLogout", sent().back());
    // No session is left open after the relayed uploads.
    EXPECT_TRUE(controller->sessions().empty());
    delete_create_audio(list);
}

}  // namespace
