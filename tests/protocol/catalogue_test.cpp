// Every remote-function method of the system, settings, playback and storage
// catalogue against the controller emulator: the remote function's name, the
// input as it arrives (member order included) and the output mapping.
#include "protocol/session_fixture.h"

#include <functional>

using sltest::EmulatorTest;
using sltest::input_of;
using sltest::show;

namespace {

// One row per catalogue method; the label only names the row in failure messages, and rows that
// share a remote function (both SetOutputType forms, the two FindFile rows and so on) differ in
// their arguments or reply.
struct Case {
    const char* label;
    // Several rows differ from their method's name here, e.g. SetPlayerType speaks
    // SwitchPlayerMode and GetTempFileSize speaks FindTempFile.
    const char* remote;       // remote function name on the wire
    const char* input;        // input JSON as received, "<none>" without input
    const char* reply;        // "output" of the controller's reply (JSON), or nullptr
    // Runs one method on the logged-in session and returns its code; any outputs are printed into
    // the string, which is then compared with out.
    std::function<int(QZPostFunc&, std::string&)> call;  // prints its outputs
    const char* out;          // expected print of the outputs ("" when none)
};

// Adapter for methods without outputs: the method has already run when its code arrives here, so
// the string stays as the caller left it, empty, which matches an out of "".
int none(int r, std::string&) { return r; }

// The rows are built fresh for each test, so the prefilled outputs inside the lambdas start from
// the same values every time the refusal test checks them.
std::vector<Case> catalogue() {
    using Q = QZPostFunc;
    using S = std::string;
    return {
        {"RestartBoot", "ReBoot", "<none>", nullptr, [](Q& q, S& o) { return none(q.RestartBoot(), o); }, ""},
        {"RestartApp", "RestartApp", "<none>", nullptr, [](Q& q, S& o) { return none(q.RestartApp(), o); }, ""},
        {"SystemClockCorrect", "SystemClockCorrect", R"({"datetime":"2024-01-02 03:04:05","isutc":"yes"})",
         nullptr, [](Q& q, S& o) { return none(q.SystemClockCorrect("2024-01-02 03:04:05", "yes"), o); }, ""},
        {"LockScreen", "LockScreen", R"({"screenlockedstatus":"1"})", nullptr,
         [](Q& q, S& o) { return none(q.LockScreen(1), o); }, ""},
        {"SystemBrightness", "SystemBrightness", R"({"brightness":"255"})", nullptr,
         [](Q& q, S& o) { return none(q.SystemBrightness(255), o); }, ""},
        {"AutoBrightness", "AutoBrightness",
         R"({"sensorAddress":"0x3000","brightnessValue":["10","200"],"sensorValue":["1","2","65535"]})", nullptr,
         [](Q& q, S& o) { return none(q.AutoBrightness({10, 200}, {1, 2, 65535}, "0x3000"), o); }, ""},
        {"CustomBrightness", "CustomBrightness", R"({"items":["5","0"]})", nullptr,
         [](Q& q, S& o) { return none(q.CustomBrightness({5, 0}), o); }, ""},
        {"CustomBrightness empty", "CustomBrightness", R"({"items":""})", nullptr,
         [](Q& q, S& o) { return none(q.CustomBrightness({}), o); }, ""},
        {"SetVolume", "SetVolume", R"({"volume":"-5"})", nullptr, [](Q& q, S& o) { return none(q.SetVolume(-5), o); }, ""},
        {"ScreenOnOff", "ScreenOnOff", R"({"screenonoffstatus":"0"})", nullptr,
         [](Q& q, S& o) { return none(q.ScreenOnOff(0), o); }, ""},
        {"CustomScreenOnOff", "CustomScreenOnOff",
         R"({"items":[{"action":"on","starttime":"08:00"},{"action":"off","starttime":"22:00"}]})", nullptr,
         [](Q& q, S& o) {
             // Each FieldMap becomes one object of the items array, in list order; the expected
             // input shows the array order is kept.
             return none(q.CustomScreenOnOff({{{"action", "on"}, {"starttime", "08:00"}},
                                              {{"action", "off"}, {"starttime", "22:00"}}}),
                         o);
         },
         ""},
        {"CancelCustomScreenOnOff", "CancelCustomTurnOnOffScreen", "<none>", nullptr,
         [](Q& q, S& o) { return none(q.CancelCustomScreenOnOff(), o); }, ""},
        {"SetLogo", "SetLogo", R"({"filepath":"/share/l.png","height":"8","logoflag":"1","logopos":"0","width":"8"})",
         nullptr,
         [](Q& q, S& o) {
             // The call passes logoflag first, yet the expected input lists filepath, height,
             // logoflag, logopos, width: the members arrive in key order, not in the order they
             // were given.
             return none(q.SetLogo({{"logoflag", "1"}, {"filepath", "/share/l.png"}, {"height", "8"},
                                    {"width", "8"}, {"logopos", "0"}}),
                         o);
         },
         ""},
        {"SetScreenSize", "SetScreenSize", R"({"height":"64","screenrotation":"90","width":"128"})", nullptr,
         [](Q& q, S& o) {
             // Same rule: width, height, screenrotation are passed, and height, screenrotation,
             // width is what the controller must see.
             return none(q.SetScreenSize({{"width", "128"}, {"height", "64"}, {"screenrotation", "90"}}), o);
         },
         ""},
        {"SetFoldScreenSize", "SetFoldScreen",
         R"({"foldcount":"2","foldtype":"1","height":"16","width":"96","foldwidth":["64","32"],"foldheight":["-1"]})",
         nullptr,
         [](Q& q, S& o) {
             // The sorted scalar fields come first and the two integer lists follow as foldwidth
             // then foldheight, each number sent as a string, so -1 arrives as "-1".
             return none(q.SetFoldScreenSize({{"foldcount", "2"}, {"foldtype", "1"}, {"height", "16"}, {"width", "96"}},
                                             {64, 32}, {-1}),
                         o);
         },
         ""},
        {"SetLedFlag", "SetLedFlag", R"({"ledflag":"1"})", nullptr, [](Q& q, S& o) { return none(q.SetLedFlag(1), o); }, ""},
        {"SetOutputType 0", "SetOutputType", R"({"outputtype":"LCD"})", nullptr,
         [](Q& q, S& o) { return none(q.SetOutputType(0), o); }, ""},
        {"SetOutputType 2", "SetOutputType", R"({"outputtype":"DVI"})", nullptr,
         [](Q& q, S& o) { return none(q.SetOutputType(2), o); }, ""},
        {"SetOutputType -1", "SetOutputType", R"({"outputtype":"DVI"})", nullptr,
         [](Q& q, S& o) { return none(q.SetOutputType(-1), o); }, ""},
        {"SetPlayerType 0", "SwitchPlayerMode", R"({"playermode":"normal"})", nullptr,
         [](Q& q, S& o) { return none(q.SetPlayerType(0), o); }, ""},
        {"SetPlayerType 3", "SwitchPlayerMode", R"({"playermode":"sync"})", nullptr,
         [](Q& q, S& o) { return none(q.SetPlayerType(3), o); }, ""},
        {"SetBarcode", "SetBarcode", R"({"barcode":"BC-01"})", nullptr,
         [](Q& q, S& o) { return none(q.SetBarcode("BC-01"), o); }, ""},
        {"SetControllerName", "SetControllerName", R"({"controllername":"hall"})", nullptr,
         [](Q& q, S& o) { return none(q.SetControllerName("hall"), o); }, ""},
        {"SetTimezoneServer", "SetTimezoneServer",
         R"({"timezone":"UTC+8","timezoneflag":"1","timezoneinterval":"60","timezoneserver":"ntp.local"})", nullptr,
         [](Q& q, S& o) {
             // The four keys are given out of order and must arrive as timezone, timezoneflag,
             // timezoneinterval, timezoneserver.
             return none(q.SetTimezoneServer({{"timezoneserver", "ntp.local"}, {"timezone", "UTC+8"},
                                              {"timezoneinterval", "60"}, {"timezoneflag", "1"}}),
                         o);
         },
         ""},
        {"SetLanguage", "setLanguage", R"({"language":"en"})", nullptr,
         [](Q& q, S& o) { return none(q.SetLanguage("en"), o); }, ""},
        {"SetSerial", "setserial", R"({"serialproperty":"9600,8,1,none"})", nullptr,
         [](Q& q, S& o) { return none(q.SetSerial({{"serialproperty", "9600,8,1,none"}}), o); }, ""},
        {"SetProperty", "SetProperty", R"({"controller_name":"x","ipflag":"1"})", nullptr,
         [](Q& q, S& o) { return none(q.SetProperty({{"ipflag", "1"}, {"controller_name", "x"}}), o); }, ""},
        {"SetProxy", "SetProxy", R"({"proxyproperty":"on"})", nullptr,
         [](Q& q, S& o) { return none(q.SetProxy({{"proxyproperty", "on"}}), o); }, ""},
        {"SetNetworkOption", "SetNetworkOption",
         R"({"dnsserver":"127.0.0.53","gateway":"127.0.0.1","ip":"127.0.0.9","ipmode":"static","subnetmask":"255.0.0.0"})",
         nullptr,
         [](Q& q, S& o) {
             // Expected wire order is dnsserver, gateway, ip, ipmode, subnetmask, again sorted
             // rather than as passed.
             return none(q.SetNetworkOption({{"ipmode", "static"}, {"ip", "127.0.0.9"}, {"subnetmask", "255.0.0.0"},
                                             {"gateway", "127.0.0.1"}, {"dnsserver", "127.0.0.53"}}),
                         o);
         },
         ""},
        {"RestartNetwork", "RestartNetwork", "<none>", R"({"minWaitTime":"5","maxWaitTime":"30"})",
         [](Q& q, S& o) {
             // RestartNetwork sends no input but has an output map; the reply's camel-case keys
             // minWaitTime and maxWaitTime must appear lowercased in it.
             FieldMap m;
             int r = q.RestartNetwork(m);
             // show prints the map as key=value pairs joined by semicolons in key order, hence
             // maxwaittime before minwaittime.
             o = show(m);
             return r;
         },
         "maxwaittime=30;minwaittime=5"},
        {"EnableServerMode", "SwitchServerMode", R"({"servermode":"cloudtls"})", nullptr,
         [](Q& q, S& o) { return none(q.EnableServerMode({{"servermode", "cloudtls"}}), o); }, ""},
        {"SetCSMode", "SetCSMode", R"({"mode":"1"})", nullptr,
         [](Q& q, S& o) { return none(q.SetCSMode({{"mode", "1"}}), o); }, ""},
        {"Heartbeat", "Heartbeat", "<none>", nullptr, [](Q& q, S& o) { return none(q.Heartbeat(), o); }, ""},
        {"SyncData", "SyncData", "<none>", nullptr, [](Q& q, S& o) { return none(q.SyncData(), o); }, ""},
        {"GetProperty", "GetProperty", R"({"height":"","pid":"","width":""})",
         R"({"Width":"128","height":"64","pid":"ABC"})",
         [](Q& q, S& o) {
             // The output map starts with a key the reply lacks and a stale width: keep=1 must
             // survive and width must be overwritten by the reply's "Width", which proves output
             // keys are lowercased before they are stored.
             FieldMap m{{"keep", "1"}, {"width", "old"}};
             // The requested field names go out as members with empty values, sorted to height,
             // pid, width.
             int r = q.GetProperty({{"width", ""}, {"height", ""}, {"pid", ""}}, m);
             o = show(m);
             return r;
         },
         "height=64;keep=1;pid=ABC;width=128"},
        {"GetState", "GetState",
         R"({"gps":{"altitude":"","angle":"","latitude":"","longitude":"","speed":""},"rtctime":""})",
         R"({"RtcTime":"2024-05-06 07:08:09","GPS":{"Longitude":"120.1","latitude":"30.2"}})",
         [](Q& q, S& o) {
             // Two output maps: plain fields go to m and the nested GPS object to g, each with
             // lowercased keys; only the two GPS members the reply holds appear in g.
             FieldMap m, g;
             // Although only rtctime is requested, the input always carries the gps object with
             // its five empty members, as this row's expected input shows.
             int r = q.GetState({{"rtctime", ""}}, m, g);
             o = show(m) + "|" + show(g);
             return r;
         },
         "rtctime=2024-05-06 07:08:09|latitude=30.2;longitude=120.1"},
        {"GetState empty", "GetState",
         R"({"gps":{"altitude":"","angle":"","latitude":"","longitude":"","speed":""}})", R"({})",
         [](Q& q, S& o) {
             // With no fields requested the gps object is still sent, and an empty reply leaves
             // both maps empty, printing as "|".
             FieldMap m, g;
             int r = q.GetState({}, m, g);
             o = show(m) + "|" + show(g);
             return r;
         },
         "|"},
        {"GetPlayerState", "checkPlayer", "<none>",
         R"({"programlist":"/lists/a.xml","programname":"a","playstatus":"playing"})",
         [](Q& q, S& o) {
             // No input is sent; all three reply members land in m under their own names.
             FieldMap m;
             int r = q.GetPlayerState(m);
             o = show(m);
             return r;
         },
         "playstatus=playing;programlist=/lists/a.xml;programname=a"},
        {"Xsercmd", "Xsercmd", R"({"cmd":"01","data":"ff","datalength":"1"})",
         R"({"cmd":"01","cmdstatus":"ok","data":"00","datalength":"1"})",
         [](Q& q, S& o) {
             // The command's fields go out in sorted order and the reply's four members come back
             // unchanged, since they are already lowercase.
             FieldMap m;
             int r = q.Xsercmd({{"cmd", "01"}, {"data", "ff"}, {"datalength", "1"}}, m);
             o = show(m);
             return r;
         },
         "cmd=01;cmdstatus=ok;data=00;datalength=1"},
        {"ScreenCapture", "ScreenCapture",
         R"({"DelayTime":"200","FrameCount":"1","PicHeight":"64","PicWidth":"128","Suffix":"png"})",
         R"({"filePath":"/tmp/cap.png","minwaittime":"1","maxwaittime":"3"})",
         [](Q& q, S& o) {
             // The input keeps the capitalised names exactly as passed (DelayTime, PicWidth and so
             // on), while the reply's filePath comes back as filepath, so lowercasing applies to
             // outputs only.
             FieldMap m;
             int r = q.ScreenCapture({{"DelayTime", "200"}, {"FrameCount", "1"}, {"PicHeight", "64"},
                                      {"PicWidth", "128"}, {"Suffix", "png"}},
                                     m);
             o = show(m);
             return r;
         },
         "filepath=/tmp/cap.png;maxwaittime=3;minwaittime=1"},
        {"ControllerDiagnosis", "diagnosis", R"({"arguments":{"path":"/data"},"command":"ls"})",
         R"({"result":"a.txt\nb.txt"})",
         [](Q& q, S& o) {
             // The first map supplies the top-level members and the second becomes the nested
             // arguments object; arguments sorts before command on the wire.
             FieldMap m;
             // The result value keeps its embedded newline intact through the output map.
             int r = q.ControllerDiagnosis({{"command", "ls"}}, {{"path", "/data"}}, m);
             o = show(m);
             return r;
         },
         "result=a.txt\nb.txt"},
        {"QueryDB", "databaseQuery",
         R"({"dbname":"d","dbtype":"mysql","host":"127.0.0.1","pass":"pw","port":"3306","querycmd":"select 1","user":"u"})",
         nullptr,
         [](Q& q, S& o) {
             // Every connection field, the password included, is forwarded as given; the method
             // has no outputs.
             return none(q.QueryDB({{"dbname", "d"}, {"dbtype", "mysql"}, {"host", "127.0.0.1"}, {"pass", "pw"},
                                    {"port", "3306"}, {"querycmd", "select 1"}, {"user", "u"}}),
                         o);
         },
         ""},
        {"ClearAllProgram", "clearAllProgram", R"({"keepmaterial":"no"})", nullptr,
         [](Q& q, S& o) { return none(q.ClearAllProgram("no"), o); }, ""},
        {"StopPlay", "StopPlay", R"({"save":"no","type":"program"})", nullptr,
         [](Q& q, S& o) { return none(q.StopPlay("program"), o); }, ""},
        {"StopPlay empty type", "StopPlay", R"({"save":"no","type":""})", nullptr,
         [](Q& q, S& o) { return none(q.StopPlay(""), o); }, ""},
        {"Play", "Play", R"({"playlist":"/lists/a.xml","save":"yes","type":"program"})", nullptr,
         [](Q& q, S& o) {
             // Passed as type, save, playlist and expected as playlist, save, type.
             return none(q.Play({{"type", "program"}, {"save", "yes"}, {"playlist", "/lists/a.xml"}}), o);
         },
         ""},
        {"InsertList", "insertList", R"({"count":"2","duration":"30","playlist":"/lists/b.xml"})", nullptr,
         [](Q& q, S& o) {
             // These keys are already in sorted order, so this row checks the values rather than
             // the ordering.
             return none(q.InsertList({{"count", "2"}, {"duration", "30"}, {"playlist", "/lists/b.xml"}}), o);
         },
         ""},
        {"StopInsertList", "stopInsertList", "<none>", nullptr, [](Q& q, S& o) { return none(q.StopInsertList(), o); }, ""},
        {"LockProgram", "LockProgram", R"({"programlockedname":"","programlockedstatus":"1"})", nullptr,
         [](Q& q, S& o) { return none(q.LockProgram(1, ""), o); }, ""},
        {"CleanUselessMaterial", "clearUselessMaterial", "<none>", nullptr,
         [](Q& q, S& o) { return none(q.CleanUselessMaterial(), o); }, ""},
        {"GetDiskList", "QueryDiskList", "<none>", R"({"items":["sd","usb"]})",
         [](Q& q, S& o) {
             // The list starts with "old" and the disks are appended after it: the method adds to
             // the caller's list rather than replacing it, which is why out is "old,sd,usb".
             std::vector<std::string> l{"old"};
             int r = q.GetDiskList(l);
             o = show(l);
             return r;
         },
         "old,sd,usb"},
        {"SetStorageMedia", "SetStorageMedia", R"({"storagemedia":"usb"})", nullptr,
         [](Q& q, S& o) { return none(q.SetStorageMedia("usb"), o); }, ""},
        {"QueryDisk", "QueryDisk", R"({"storagemedia":"sd"})",
         R"({"TotalSize":"1000","freesize":"600","usedsize":"400"})",
         [](Q& q, S& o) {
             // The storage name becomes the storagemedia member, and TotalSize in the reply comes
             // back as totalsize.
             FieldMap m;
             int r = q.QueryDisk("sd", m);
             o = show(m);
             return r;
         },
         "freesize=600;totalsize=1000;usedsize=400"},
        {"UpdateFirmware", "UpdateFirmware", R"({"firmwarepath":"/share/fw.bin"})", nullptr,
         [](Q& q, S& o) { return none(q.UpdateFirmware("/share/fw.bin"), o); }, ""},
        {"EnableUploadDownload 1,7", "EnableUploadDownload", R"({"flag":"1","type":"download"})", nullptr,
         [](Q& q, S& o) { return none(q.EnableUploadDownload(1, 7), o); }, ""},
        {"EnableUploadDownload 0,0", "EnableUploadDownload", R"({"flag":"0","type":"upload"})", nullptr,
         [](Q& q, S& o) { return none(q.EnableUploadDownload(0, 0), o); }, ""},
        {"GetTempFileSize", "FindTempFile", R"({"filename":"0a1b"})", R"({"size":"4096"})",
         [](Q& q, S& o) {
             // The reply's size is reported as a string field, not as a number.
             FieldMap m;
             int r = q.GetTempFileSize({{"filename", "0a1b"}}, m);
             o = show(m);
             return r;
         },
         "size=4096"},
        {"FindFile", "FindFile", R"({"items":[{"filename":"share/a.png"},{"filename":"lists/b.xml"}]})",
         R"({"items":[{"FileName":"share/a.png","Size":"10"},{"filename":"lists/b.xml","size":"0"}]})",
         [](Q& q, S& o) {
             // As with the disk list, the found items are appended after the caller's entry, and
             // each item's keys (FileName, Size) are lowercased separately.
             FieldMapList l{{{"filename", "earlier"}}};
             int r = q.FindFile({{{"filename", "share/a.png"}}, {{"filename", "lists/b.xml"}}}, l);
             o = show(l);
             return r;
         },
         "[filename=earlier][filename=share/a.png;size=10][filename=lists/b.xml;size=0]"},
        {"FindFile empty", "FindFile", R"({"items":""})", R"({"items":[]})",
         [](Q& q, S& o) {
             // An empty request list goes out as "items":"" rather than an empty array, and an
             // empty reply array adds nothing, so out is "".
             FieldMapList l;
             int r = q.FindFile({}, l);
             o = show(l);
             return r;
         },
         ""},
    };
}

// EmulatorTest supplies the controller emulator and login used below.
class Catalogue : public EmulatorTest {};

TEST_F(Catalogue, EveryMethodSendsItsFunctionAndMapsItsOutput) {
    // A single session, logged in once, serves every row, so each method must leave the session
    // usable for the next.
    QZPostFunc s;
    login(s);
    // Collects distinct remote names; rows sharing a function count once.
    std::set<std::string> remotes;
    // The wire forms are checked here, not whether the lists are playable.
    controller->script("Play", emu::Script::form("any-list"));
    // Scripted once before the loop, these forms stay in force for every row, because the loop
    // clears logs and outputs but not scripts.
    controller->script("insertList", emu::Script::form("any-list"));
    for (const auto& c : catalogue()) {
        // Clearing first makes request_count and last refer only to this row's call, and drops the
        // previous row's scripted reply.
        controller->clear_log();
        controller->clear_outputs();
        // Rows without a reply leave the controller's reply unset after the clear.
        if (c.reply != nullptr) controller->set_output(c.remote, emu::Json::parse(c.reply));
        std::string out;
        int r = c.call(s, out);
        EXPECT_EQ(0, r) << c.label;
        // Each method must cost exactly one request; an extra login or retry would fail here.
        ASSERT_EQ(1u, controller->request_count()) << c.label;
        auto req = controller->last();
        EXPECT_EQ(c.remote, req.function) << c.label;
        EXPECT_EQ(c.input, input_of(req)) << c.label;
        EXPECT_EQ(c.out, out) << c.label;
        remotes.insert(c.remote);
    }
    // The 51 methods speak 51 remote functions.
    EXPECT_EQ(51u, remotes.size());
}

// Each method, when its remote function is refused, must return the controller's code unchanged
// and leave its outputs untouched.
TEST_F(Catalogue, RefusalsLeaveOutputsAndPassTheCode) {
    QZPostFunc s;
    login(s);
    for (const auto& c : catalogue()) {
        // Clearing first means only the current row's function is refused.
        controller->clear_scripts();
        controller->script(c.remote, emu::Script::error(31, "refused"));
        std::string out;
        EXPECT_EQ(31, c.call(s, out)) << c.label;
        // Outputs keep what the caller had put in them.
        static const std::set<std::string> prefilled = {"", "|", "keep=1;width=old", "old",
                                                        "[filename=earlier]"};
        // The allowed prints are exactly the rows' starting states: "" for methods without output
        // or with fresh maps, "|" for GetState's two empty maps, and the prefilled values of
        // GetProperty, GetDiskList and FindFile.
        EXPECT_EQ(1u, prefilled.count(out)) << c.label << ": " << out;
    }
    // The asynchronous-mode refusal becomes 100 through the record methods
    // without output only.
    controller->clear_scripts();
    // The same asynchronous refusal with code 7 is scripted for three functions so their results
    // can be compared.
    controller->script("StopPlay", emu::Script::async_refusal(7));
    controller->script("checkPlayer", emu::Script::async_refusal(7));
    controller->script("CustomBrightness", emu::Script::async_refusal(7));
    // Only StopPlay turns it into 100.
    EXPECT_EQ(100, s.StopPlay("program"));
    FieldMap m;
    // GetPlayerState, a method with an output, passes the 7 through unchanged.
    EXPECT_EQ(7, s.GetPlayerState(m));
    // CustomBrightness has no output yet still returns 7, so the 100 does not apply to every
    // method without output.
    EXPECT_EQ(7, s.CustomBrightness({1}));
}

}  // namespace
