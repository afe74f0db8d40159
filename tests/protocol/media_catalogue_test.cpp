// The remote functions of bulletins, fonts, sensors and relays, dynamic
// areas, speech and audio, GPIO and certificates against the emulated
// controller: one table of every method's remote name and input, then the
// outputs, the dynamic-area forms and the serial frame.
#include "protocol/upload_fixture.h"
#include "support/log_capture.h"

#include <functional>

namespace sltest {
namespace {

// Each test starts with a logged-in session and an empty request log, so only the test's own
// requests are counted; TearDown releases the session's HTTP state before the base fixture's
// teardown runs.
class MediaCatalogue : public UploadTest {
protected:
    void SetUp() override {
        UploadTest::SetUp();
        login(session);
        // Logging in sends requests of its own, so the log is cleared only after it.
        controller->clear_log();
    }
    void TearDown() override {
        session.CleanHttp();
        UploadTest::TearDown();
    }
    // One session shared by all steps of a test; the tests read its sessionId, url, http and
    // errors members.
    QZPostFunc session;
};

// One call per method must send exactly one request with the expected remote name and serialized
// input. The remote name can differ from the method name, as ClearAllBulletin sending
// CleanAllBulletin or StopPlayAudio sending playAudio.
TEST_F(MediaCatalogue, EveryMethodSendsItsRemoteNameAndInput) {
    std::vector<std::string> list;
    FieldMap record;
    FieldMapList records;
    FontQueryResult fonts;
    ptree dynamic;
    // Input for the two plain dynamic forms; they expect exactly {"id":"3"}, so the file lists
    // passed beside it never appear in the input.
    dynamic.put("id", "3");
    struct Case {
        const char* method;
        std::function<int(QZPostFunc&)> call;
        const char* function;
        std::string input;
    };
    std::vector<Case> cases = {
        {"CreateBulletin", [](QZPostFunc& s) { return s.CreateBulletin({{"name", "b1"}, {"order", "0"}, {"fontSizeType", "point"}}); },
         "CreateBulletin", R"({"fontSizeType":"point","name":"b1","order":"0"})"},
        {"QueryBulletin", [&](QZPostFunc& s) { return s.QueryBulletin(list); }, "QueryBulletin", "<none>"},
        {"ClearAllBulletin", [](QZPostFunc& s) { return s.ClearAllBulletin(); }, "CleanAllBulletin", "<none>"},
        {"DeleteBulletin", [](QZPostFunc& s) { return s.DeleteBulletin({"b1"}); }, "DeleteBulletin", R"({"items":["b1"]})"},
        {"DeleteBulletin empty", [](QZPostFunc& s) { return s.DeleteBulletin({}); }, "DeleteBulletin", R"({"items":""})"},
        {"StopBulletin", [](QZPostFunc& s) { return s.StopBulletin(); }, "StopBulletin", "<none>"},
        {"PlayBulletin", [](QZPostFunc& s) { return s.PlayBulletin(); }, "PlayBulletin", "<none>"},
        {"QueryFont", [&](QZPostFunc& s) { return s.QueryFont(fonts); }, "QueryFont", "<none>"},
        {"InstallFont", [&](QZPostFunc& s) { return s.InstallFont({"fonts/a.ttf", "fonts/b.ttf"}, record); }, "InstallFont",
         R"({"items":["fonts/a.ttf","fonts/b.ttf"]})"},
        {"DeleteFont", [](QZPostFunc& s) { return s.DeleteFont({"a.ttf"}); }, "DeleteFont", R"({"items":["a.ttf"]})"},
        {"ListSensorBus", [&](QZPostFunc& s) { return s.ListSensorBus(list); }, "listSensorBus", "<none>"},
        {"SearchSensor", [&](QZPostFunc& s) { return s.SearchSensor({"rs485-1"}, record); }, "searchSensor",
         R"({"sensorBus":["rs485-1"]})"},
        {"ListSensor", [&](QZPostFunc& s) { return s.ListSensor(records); }, "listSensor", "<none>"},
        {"GetSensorState", [&](QZPostFunc& s) { return s.GetSensorState({{"sensorAddress", "0x3000"}, {"sequence", "271"}}, record); },
         "getSensorState", R"({"sensorAddress":"0x3000","sequence":"271"})"},
        {"BindRelay",
         [](QZPostFunc& s) {
             // The first record's fields go to the top level, and each record of the second list
             // becomes one entry of "sensorList".
             return s.BindRelay({{"updatetime", "5"}}, {{{"sensorAddress", "0x3000"}, {"threshValue", "30"}}, {{"sequence", "2"}}});
         },
         "bindRelay", R"({"sensorList":[{"sensorAddress":"0x3000","threshValue":"30"},{"sequence":"2"}],"updatetime":"5"})"},
        {"UnbindRelay", [](QZPostFunc& s) { return s.UnbindRelay({FieldMap()}); }, "unbindRelay", R"({"sensorList":["*"]})"},
        {"UnbindRelay empty", [](QZPostFunc& s) { return s.UnbindRelay({}); }, "unbindRelay", R"({"sensorList":["*"]})"},
        {"ScreenOnOffRelay", [](QZPostFunc& s) { return s.ScreenOnOffRelay({{"relayAddress", "1"}, {"relaySwitch", "on"}, {"relayType", "0"}}); },
         "screenOnOffRelay", R"({"relayAddress":"1","relaySwitch":"on","relayType":"0"})"},
        {"UpdateDynamicS", [&](QZPostFunc& s) { return s.UpdateDynamicS({"x"}, {}, dynamic); }, "UpdateDynamic", R"({"id":"3"})"},
        {"UpdateDynamicUnitS", [&](QZPostFunc& s) { return s.UpdateDynamicUnitS({}, {}, dynamic); }, "UpdateDynamicUnits",
         R"({"id":"3"})"},
        {"SaveDynamic", [](QZPostFunc& s) { return s.SaveDynamic({"1", "2"}); }, "saveDynamicFile", R"({"id":["1","2"]})"},
        {"ClearDynamic", [](QZPostFunc& s) { return s.ClearDynamic({"*"}); }, "clearDynamic", R"({"id":["*"]})"},
        {"DeleteDynamicFile", [](QZPostFunc& s) { return s.DeleteDynamicFile({"*"}); }, "deleteDynamicFile", R"({"id":["*"]})"},
        {"ActiveTTS", [](QZPostFunc& s) { return s.ActiveTTS(); }, "activetts", "<none>"},
        {"AddVoice", [](QZPostFunc& s) { return s.AddVoice({{"basespeed", "1"}, {"text", "hello"}}); }, "addvoice",
         R"({"basespeed":"1","text":"hello"})"},
        {"PlayAudio",
         [](QZPostFunc& s) { return s.PlayAudio({{"loop", "1"}}, {{{"filepath", "/a.mp3"}, {"silent", "0"}, {"volume", "100"}}}); },
         "playAudio", R"({"items":[{"filepath":"/a.mp3","silent":"0","volume":"100"}],"loop":"1"})"},
        {"StopPlayAudio", [](QZPostFunc& s) { return s.StopPlayAudio(); }, "playAudio", R"({"items":["*"]})"},
        {"UpdateGPIOMode", [](QZPostFunc& s) { return s.UpdateGPIOMode({{"mode", "1"}}); }, "updategpiomode", R"({"mode":"1"})"},
        {"AddCertificate",
         [](QZPostFunc& s) { return s.AddCertificate({{"filename", "c.pem"}, {"fingerprint", "fp"}, {"signature", "sg"}, {"type", "1"}}); },
         "addCertificate", R"({"filename":"c.pem","fingerprint":"fp","signature":"sg","type":"1"})"},
        {"DeleteCertificate", [](QZPostFunc& s) { return s.DeleteCertificate({{"fingerprint", "fp"}, {"signature", "sg"}, {"type", "1"}}); },
         "deleteCertificate", R"({"fingerprint":"fp","signature":"sg","type":"1"})"},
        {"FileVerifySwitch", [](QZPostFunc& s) { return s.FileVerifySwitch({{"authenticationswitch", "on"}}); }, "fileVerifySwitch",
         R"({"authenticationswitch":"on"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Clearing per case makes request_count and last() describe this call alone.
        controller->clear_log();
        EXPECT_EQ(0, c.call(session));
        // ASSERT stops this case before last() is read when the call sent no request or several.
        ASSERT_EQ(1u, controller->request_count());
        emu::LoggedRequest r = controller->last();
        EXPECT_EQ(c.function, r.function);
        EXPECT_EQ(c.input, input_of(r));
        // Every request goes to the token path built from the current sessionId.
        EXPECT_EQ("/;stok=" + session.sessionId + "/", r.path);
    }
}

// Apart from QueryFont, which gets a scripted reply first, these outputs come from the emulated
// controller's default replies, so the expected texts depend on those defaults.
TEST_F(MediaCatalogue, OutputsAreFilledFromTheReplies) {
    FieldMap wait;
    ASSERT_EQ(0, session.InstallFont({"fonts/a.ttf"}, wait));
    // show renders a record as key=value pairs in key order, joined by semicolons.
    EXPECT_EQ("maxwaittime=5;minwaittime=1", show(wait));

    FontQueryResult fonts;
    controller->set_output("QueryFont", emu::Json::parse(R"({"systemfont":[{"font":[{"name":"Sans","type":"system"}]}],"customfont":[]})"));
    ASSERT_EQ(0, session.QueryFont(fonts));
    ASSERT_EQ(1u, fonts["systemfont"].size());
    ASSERT_EQ(1u, fonts["systemfont"][0].size());
    // The font result maps a group name to a list of lists of records, and the "font" entry of the
    // first record is itself a record list.
    EXPECT_EQ("[name=Sans][type=system]", show(fonts["systemfont"][0][0].at("font")));
    EXPECT_TRUE(fonts["customfont"].empty());

    std::vector<std::string> buses;
    ASSERT_EQ(0, session.ListSensorBus(buses));
    EXPECT_EQ("rs485-1,rs485-2", show(buses));

    FieldMapList sensors;
    ASSERT_EQ(0, session.ListSensor(sensors));
    EXPECT_EQ("[sensoraddress=0x3000;sensorstate=1;sequence=271;value=21.5]", show(sensors));

    std::vector<std::string> bulletins;
    // The bulletin created just before is listed, so the controller keeps state from one request
    // to the next.
    ASSERT_EQ(0, session.CreateBulletin({{"name", "b1"}}));
    ASSERT_EQ(0, session.QueryBulletin(bulletins));
    EXPECT_EQ("b1", show(bulletins));
}

// Each script is limited to one use, so later calls get the default reply again.
TEST_F(MediaCatalogue, EmptyRepliesAndRefusals) {
    ptree input;
    input.put("id", "1");
    // An empty body is no answer, for the plain dynamic forms as for the senders.
    controller->script("UpdateDynamic", emu::Script::empty().limit(1));
    // An empty body fails the plain JSON forms with -1, whereas the multipart form below counts an
    // empty body as success.
    EXPECT_EQ(-1, session.UpdateDynamicS({}, {}, input));
    controller->script("UpdateDynamicUnits", emu::Script::empty().limit(1));
    EXPECT_EQ(-1, session.UpdateDynamicUnitS({}, {}, input));
    controller->script("StopBulletin", emu::Script::empty().limit(1));
    EXPECT_EQ(-1, session.StopBulletin());
    // A refusal: its code, and its message kept.
    controller->script("UpdateDynamicUnits", emu::Script::error(31, "no such area").limit(1));
    EXPECT_EQ(31, session.UpdateDynamicUnitS({}, {}, input));
    controller->script("addCertificate", emu::Script::error(32, "bad certificate").limit(1));
    EXPECT_EQ(32, session.AddCertificate({{"type", "1"}}));
    // Refusal messages are appended to session.errors in order, so the last two entries are the
    // two refusals just scripted.
    ASSERT_GE(session.errors.size(), 2u);
    EXPECT_EQ("no such area", session.errors[session.errors.size() - 2]);
    EXPECT_EQ("bad certificate", session.errors.back());
    // An unreadable reply.
    controller->script("UpdateDynamic", emu::Script::html().limit(1));
    EXPECT_EQ(-1, session.UpdateDynamicS({}, {}, input));
    // The asynchronous-mode refusal becomes 100 for record inputs without output.
    controller->script("addvoice", emu::Script::async_refusal(9).limit(1));
    // For AddVoice, a record input with no output, the asynchronous-mode refusal is reported as
    // 100, not as its own code.
    EXPECT_EQ(100, session.AddVoice({{"text", "x"}}));
}

TEST_F(MediaCatalogue, DynamicAreasPostTheirFilesAndCommandAsAForm) {
    std::string pic = write_file("pic.png", "PNGDATA");
    ptree input;
    input.put("id", "7");
    ASSERT_EQ(0, session.UpdateDynamic({pic}, {"pic.png"}, input));
    session.http.SetPostHead(session.url);
    emu::LoggedRequest r = controller->last();
    // The form holds one part per file, named by the matching entry of the names list and holding
    // the file's bytes, then a last "command" part with the JSON protocol envelope.
    ASSERT_EQ(2u, r.parts.size());
    EXPECT_EQ("pic.png", r.parts[0].name);
    EXPECT_EQ("PNGDATA", r.parts[0].content);
    EXPECT_EQ("command", r.parts[1].name);
    emu::Json command = emu::Json::parse(r.parts[1].content);
    EXPECT_EQ("QZ-COM2", command["protocol"]["name"]);
    EXPECT_EQ("UpdateDynamic", command["protocol"]["remotefunction"]["name"]);
    EXPECT_EQ(R"({"id":"7"})", command["protocol"]["remotefunction"]["input"].dump());

    // No files: the command alone, under the unit form's name.
    ASSERT_EQ(0, session.UpdateDynamicUnit({}, {}, input));
    session.http.SetPostHead(session.url);
    r = controller->last();
    ASSERT_EQ(1u, r.parts.size());
    EXPECT_EQ("UpdateDynamicUnits", emu::Json::parse(r.parts[0].content)["protocol"]["remotefunction"]["name"]);

    // Only an empty reply, or the post's own success that is no refusal,
    // means the post went through ("error" members inside its output are
    // its data). A refusal is its code, whether it names the function or
    // not; a reply that holds an "error" in a shape that cannot be read,
    // and any other reply, fails the post with -1.
    const std::string named = R"({"remotefunction":{"name":"UpdateDynamic",)";
    const std::string refusal = R"("error":{"code":46,"mesg":"refused"})";
    // Worked cases: a refusal's code counts only when nonzero, so codes 0 and -1 both give -1. A
    // name differing only in letter case still counts as this function's reply, but another
    // function's name fails even with a refusal. Duplicate keys, a message that is not valid UTF-8
    // and a non-integer code such as 40061.0 all fail the post.
    const struct {
        const char* what;
        emu::Script reply;
        int rc;
    } replies[] = {
        {"an empty body", emu::Script::empty(), 0},
        {"its success", emu::Script::raw(named + R"("output":{}}})"), 0},
        {"its success, named in other letters", emu::Script::raw(R"({"remotefunction":{"name":"updatedynamic"}})"), 0},
        {"a refusal", emu::Script::error(41, "area busy"), 41},
        {"a refusal of code -1", emu::Script::error(-1, "refused"), -1},
        {"a refusal of code 0", emu::Script::error(0, "refused"), -1},
        {"a refusal naming no function", emu::Script::raw(R"({"remotefunction":{)" + refusal + "}}"), 46},
        {"a success holding an error in its output", emu::Script::raw(named + R"("output":{"state":{)" + refusal + "}}}}"), 0},
        {"a success holding an error text in its output", emu::Script::raw(named + R"("output":{"error":"busy"}}})"), 0},
        {"another function's refusal",
         emu::Script::raw(R"({"remotefunction":{"name":"UpdateDynamicUnits",)" + refusal + "}}"), -1},
        {"another function's success", emu::Script::raw(R"({"remotefunction":{"name":"UpdateDynamicUnits"}})"), -1},
        {"a success naming no function", emu::Script::raw(R"({"remotefunction":{"output":{}}})"), -1},
        {"error repeated", emu::Script::raw(named + refusal + "," + refusal + "}}"), -1},
        {"a refusal, then a success",
         emu::Script::raw(named + refusal + R"(},"remotefunction":{"name":"UpdateDynamic","output":{}}})"), -1},
        {"a message in Latin-1", emu::Script::raw(named + "\"error\":{\"code\":46,\"mesg\":\"refus\xE9\"}}}"), -1},
        {"a code of 40061.0", emu::Script::raw(named + R"("error":{"code":40061.0,"mesg":"refused"}}})"), -1},
        {"a code of letters", emu::Script::raw(R"({"remotefunction":{"error":{"code":"x"}}})"), -1},
        {"an HTML page", emu::Script::html(), -1},
        {"garbage", emu::Script::raw("{[}"), -1},
    };
    for (const auto& r : replies) {
        SCOPED_TRACE(r.what);
        // Multipart posts are scripted by path, not by function name.
        controller->script_path("/dynamic/", emu::Script(r.reply).limit(1));
        // Logging is captured around each call, so the expected failures do not print into the
        // test output.
        sltest::capture_log();
        const int rc = session.UpdateDynamic({pic}, {"pic.png"}, input);
        sltest::captured_log();
        EXPECT_EQ(r.rc, rc);
        // Every multipart post in these tests is followed by SetPostHead on the session url before
        // the next request.
        session.http.SetPostHead(session.url);
    }
    // The last message kept in errors is "refused", the text carried by several of the refusals
    // above.
    EXPECT_EQ("refused", session.errors.back());
    // Fewer names than files: nothing is sent.
    std::size_t before = controller->request_count();
    // A mismatch between files and names is rejected before any request is sent, so the count
    // stays the same.
    EXPECT_EQ(-1, session.UpdateDynamic({pic, pic}, {"pic.png"}, input));
    EXPECT_EQ(before, controller->request_count());
    session.http.SetPostHead(session.url);
    // A JSON post still succeeds right after, so the rejected multipart call leaves the session
    // usable.
    EXPECT_EQ(0, session.StopBulletin());
}

// Every post reads its reply by one rule: an "error" where the protocol
// puts a refusal, in any letter case (beside "remotefunction" or directly
// inside it), is a refusal, with its code or -1, whatever else the reply
// holds; one inside the output is its data. JSON posts (with and without an
// output, the plain dynamic-area form) and multipart posts alike.
TEST_F(MediaCatalogue, EveryPostReadsAnErrorWhereARefusalStandsAsOne) {
    const std::string pic = write_file("pic.png", "PNGDATA");
    ptree input;
    input.put("id", "7");
    FieldMap out;
    struct Path {
        const char* what;
        const char* function;
        bool multipart;
        std::function<int()> call;
    };
    // Six call paths, covering a record input with and without output, a list output, the plain
    // dynamic form and both multipart forms, must all read every reply below the same way.
    const Path paths[] = {
        {"a record, no output", "addvoice", false, [&] { return session.AddVoice({{"text", "x"}}); }},
        {"a record, an output", "getSensorState", false, [&] { return session.GetSensorState({{"sequence", "1"}}, out); }},
        {"no input, a list", "listSensor", false, [&] { FieldMapList l; return session.ListSensor(l); }},
        {"a plain dynamic update", "UpdateDynamic", false, [&] { return session.UpdateDynamicS({}, {}, input); }},
        {"a multipart update", "UpdateDynamic", true, [&] { return session.UpdateDynamic({pic}, {"pic.png"}, input); }},
        {"a multipart unit update", "UpdateDynamicUnits", true,
         [&] { return session.UpdateDynamicUnit({pic}, {"pic.png"}, input); }},
    };
    // "@" stands for the function's name.
    const struct {
        // Worked cases: an error beside or after "remotefunction", or directly inside it, in any
        // letter case, outweighs a success; one inside "output" is data and gives 0; an error with
        // no code, or with code 0, gives -1; with two refusals, the one inside "remotefunction"
        // (40082) wins.
        const char* what;
        std::string reply;
        int rc;
    } replies[] = {
        {"a success", R"({"remotefunction":{"name":"@","output":{"sensorList":[],"errors":"0"}}})", 0},
        {"an error beside a success", R"({"error":{"code":40077,"mesg":"x"},"remotefunction":{"name":"@","output":{}}})", 40077},
        {"an error after a success", R"({"remotefunction":{"name":"@","output":{}},"Error":{"code":40078}})", 40078},
        {"an Error inside", R"({"remotefunction":{"name":"@","Error":{"code":40079,"mesg":"c"},"output":{}}})", 40079},
        {"an ERROR in the output", R"({"remotefunction":{"name":"@","output":{"sensorList":[],"ERROR":{"code":40080}}}})", 0},
        {"an error of no code", R"({"remotefunction":{"name":"@","output":{"sensorList":[]}},"error":"busy"})", -1},
        {"an error of code 0", R"({"error":{"code":0},"remotefunction":{"name":"@","output":{"sensorList":[]}}})", -1},
        {"the refusal", R"({"remotefunction":{"name":"@","error":{"code":40081,"mesg":"no"}}})", 40081},
        {"the refusal and another error", R"({"error":{"code":1},"remotefunction":{"name":"@","error":{"code":40082,"mesg":"no"}}})", 40082},
    };
    for (const Path& path : paths) {
        for (const auto& r : replies) {
            SCOPED_TRACE(std::string(path.what) + ": " + r.what);
            std::string body = r.reply;
            // Only the first "@" is replaced; each reply holds exactly one.
            body.replace(body.find('@'), 1, path.function);
            // Multipart posts are scripted by their path, JSON posts by their remote function
            // name.
            if (path.multipart)
                controller->script_path("/dynamic/", emu::Script::raw(body).limit(1));
            else
                controller->script(path.function, emu::Script::raw(body).limit(1));
            sltest::capture_log();
            const int rc = path.call();
            sltest::captured_log();
            EXPECT_EQ(r.rc, rc);
            if (path.multipart) session.http.SetPostHead(session.url);
            // Clearing the scripts keeps a reply that was not used from answering the next case.
            controller->clear_scripts();
        }
    }
}

// ScreenOnOffSerial only builds a newline-terminated JSON line with the status as a string,
// negative values included, and sends no request.
TEST_F(MediaCatalogue, TheSerialPowerSwitchIsATextAndSendsNothing) {
    EXPECT_EQ("{\"name\":\"ScreenOnOff\",\"input\":{\"screenonoffstatus\":\"1\"}}\n", session.ScreenOnOffSerial(1));
    EXPECT_EQ("{\"name\":\"ScreenOnOff\",\"input\":{\"screenonoffstatus\":\"-3\"}}\n", session.ScreenOnOffSerial(-3));
    EXPECT_EQ(0u, controller->request_count());
}

}  // namespace
}  // namespace sltest
