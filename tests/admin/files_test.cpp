// Controller files, screen capture, logs, folder listings, player queries
// and certificates against the controller emulator, with every wait seen
// through the sleep hook instead of spent.
#include "admin/admin_fixture.h"

#include "protocol/HttpClient.h"
#include "protocol/Sleep.h"
#include "support/controller_watch.h"

#include <boost/filesystem.hpp>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using sltest::Names;

std::vector<long long> g_sleeps;
void record_sleep(std::chrono::milliseconds ms) { g_sleeps.push_back(ms.count()); }

class Files : public sltest::FrameTest {
protected:
    void SetUp() override {
        sltest::FrameTest::SetUp();
        dir = (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("sl-files-%%%%-%%%%")).string();
        boost::filesystem::create_directories(dir);
        g_sleeps.clear();
        sl::set_sleep_hook(record_sleep);
    }
    void TearDown() override {
        sl::set_sleep_hook(nullptr);
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
        sltest::FrameTest::TearDown();
    }
    std::string local(const std::string& name, const std::string& content) {
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
        return dir + "/" + name;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir;
};

TEST_F(Files, UploadReplacesTheSerialNameOnlyOnceTheNewFileIsWhole) {
    const std::string file = local("a.bin", "new content");
    controller->put_file("share/serial_7.bin", "old content");  // same size, other bytes
    void* h = open_handle();
    EXPECT_EQ(0, upload_file_dwhand(h, kIp, port(), file.c_str(), "7", nullptr));
    std::string placed;
    ASSERT_TRUE(controller->read_file("share/serial_7.bin", placed));
    EXPECT_EQ("new content", placed);

    // No "." in the file name, or no file: -1 before any request.
    controller->clear_log();
    EXPECT_EQ(-1, upload_file(kIp, port(), "mirel", "mirel", local("noext", "x").c_str(), "7", nullptr));
    EXPECT_EQ(-1, upload_file_dwhand(h, kIp, port(), (dir + "/absent.bin").c_str(), "7", nullptr));
    // A controller name that would climb out of "share/", in either form.
    for (const char* name : {"../../etc/x", "a/../../x", "..", "a\\..\\..\\x", "/etc/x", "\\x"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(-1, upload_file(kIp, port(), "mirel", "mirel", file.c_str(), name, nullptr));
        EXPECT_EQ(-1, upload_file_dwhand(h, kIp, port(), file.c_str(), name, nullptr));
    }
    EXPECT_EQ(0u, controller->request_count());

    // A cut upload over an older copy, in both forms: the upload's code, no
    // move, the old copy still there, nothing left on.
    const std::string other = local("b.bin", "other bytes here");
    for (bool handleForm : {false, true}) {
        SCOPED_TRACE(handleForm ? "handle" : "one-shot");
        controller->put_file("share/serial_8.bin", "the old copy");
        emu::UploadFault cut;
        cut.kind = emu::UploadFault::Kind::Cut;
        controller->set_upload_fault(cut);
        controller->clear_log();
        sltest::ControllerWatch watch(*controller);
        EXPECT_EQ(1000 + CURLE_GOT_NOTHING,
                  handleForm ? upload_file_dwhand(h, kIp, port(), other.c_str(), "8", nullptr)
                             : upload_file(kIp, port(), "mirel", "mirel", other.c_str(), "8", nullptr));
        controller->clear_upload_fault();
        EXPECT_TRUE(watch.clean(handleForm ? sltest::Form::Handle : sltest::Form::OneShot));
        EXPECT_TRUE(watch.kept());
        EXPECT_EQ(0u, controller->count("MoveFile"));
        EXPECT_EQ(2u, controller->count("EnableUploadDownload"));
        ASSERT_TRUE(controller->read_file("share/serial_8.bin", placed));
        EXPECT_EQ("the old copy", placed);
    }
}

// A refused placement in a sound session is looked at and sent once more,
// with no new login. A session the controller forgot is replaced by a new
// login, which ends the old one first; a refused new login ends the call
// with its code. Either way no session is left behind: the handle goes on
// serving after a refused placement, and one whose new login was refused
// can still be ended.
TEST_F(Files, ARefusedPlacementOrReloginLeavesNoSessionAndTheHandleUsable) {
    const std::string file = local("c.bin", "placed again");
    const int loginError = controller->config().login_error_code;
    struct Case {
        const char* what;
        bool forgotten;  // the controller refuses the move and a heartbeat as for a session it forgot
        int code;
    };
    const unsigned long h = reinterpret_cast<unsigned long>(open_handle());
    void* handle = reinterpret_cast<void*>(h);
    controller->clear_log();
    for (const Case& c : {Case{"placement refused", false, 4100}, Case{"relogin refused", true, loginError}}) {
        for (bool handleForm : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (handleForm ? ", handle" : ", one-shot"));
            if (c.forgotten) {
                controller->script("MoveFile", emu::Script::error(4002, "invalid session").limit(1));
                controller->script("Heartbeat", emu::Script::error(4002, "invalid session").limit(1));
                // The call's own login, when there is one, is not the re-login.
                if (!handleForm) controller->script("UserLogin", emu::Script::http_status(200).limit(1));
                controller->script("UserLogin", emu::Script::error(loginError, "no").limit(1));
            } else {
                controller->script("MoveFile", emu::Script::error(4100, "busy").limit(2));
            }
            sltest::ControllerWatch watch(*controller);
            EXPECT_EQ(c.code, handleForm ? upload_file_dwhand(handle, kIp, port(), file.c_str(), "9", nullptr)
                                         : upload_file(kIp, port(), "mirel", "mirel", file.c_str(), "9", nullptr));
            controller->clear_scripts();
            // The switch-off, refused in the session the controller forgot,
            // logs in once more and switches off in the new session (which
            // a one-shot form then ends).
            EXPECT_TRUE(watch.clean(handleForm ? sltest::Form::Handle : sltest::Form::OneShot));
            if (c.forgotten && !handleForm) {
                EXPECT_EQ(1u, controller->sessions().size()) << "only the handle's";
            }
            // No new login for a sound session; for a forgotten one, the
            // placement's (refused) and the switch-off's.
            if (handleForm || !c.forgotten) {
                EXPECT_EQ(c.forgotten ? 2u : 0u, controller->count("UserLogin") - (handleForm ? 0u : 1u));
            }
            controller->clear_log();
            if (!handleForm) continue;
            if (!c.forgotten) {
                // The handle still serves, in its own session.
                EXPECT_EQ(0, upload_file_dwhand(handle, kIp, port(), file.c_str(), "9", nullptr));
                EXPECT_TRUE(controller->has_file("share/serial_9.bin"));
                EXPECT_EQ(0u, controller->count("UserLogin"));
            } else {
                // Its session ended with the new login's refusal; the handle
                // still ends, and leaves no session.
                EXPECT_EQ(0, net_logout(h));
                EXPECT_TRUE(controller->sessions().empty());
            }
        }
    }
}

TEST_F(Files, DownloadsReportAbsentFilesAndFailuresAndKeepTheHostFile) {
    controller->put_file("share/x.txt", "remote bytes");
    void* h = open_handle();
    const std::string target = local("target.txt", "kept|");
    EXPECT_EQ(0, download_file_dwhand(h, "share/x.txt", target.c_str()));
    EXPECT_EQ("kept|remote bytes", read(target));

    const auto switched_off_last = [&] {
        const auto switches = inputs_of("EnableUploadDownload");
        return !switches.empty() && switches.back() == R"({"flag":"0","type":"download"})";
    };
    // A file the controller does not have: -1 (not the switch-off's 0), and
    // downloads are off again.
    g_sleeps.clear();
    controller->clear_log();
    sltest::ControllerWatch absent(*controller);
    EXPECT_EQ(-1, download_file(kIp, port(), "mirel", "mirel", "share/none.txt", target.c_str()));
    EXPECT_TRUE(absent.clean());
    EXPECT_TRUE(switched_off_last());
    EXPECT_EQ(2u, controller->count("FindFile"));
    EXPECT_EQ((std::vector<long long>{200, 200}), g_sleeps);

    // A failed "FindFile" or a cut download, in both forms: its code, and
    // downloads are switched off again after it.
    for (bool handleForm : {false, true}) {
        SCOPED_TRACE(handleForm ? "handle" : "one-shot");
        const auto download = [&] {
            return handleForm ? download_file_dwhand(h, "share/x.txt", target.c_str())
                              : download_file(kIp, port(), "mirel", "mirel", "share/x.txt", target.c_str());
        };
        controller->clear_log();
        sltest::ControllerWatch watch(*controller);
        controller->script("FindFile", emu::Script::error(7, "no").limit(1));
        EXPECT_EQ(7, download());
        EXPECT_TRUE(switched_off_last());
        EXPECT_TRUE(watch.clean(handleForm ? sltest::Form::Handle : sltest::Form::OneShot));

        emu::DownloadFault fault;
        fault.after_bytes = 3;
        controller->set_download_fault(fault);
        controller->clear_log();
        watch.reset();
        EXPECT_NE(0, download());
        controller->clear_download_fault();
        EXPECT_TRUE(switched_off_last());
        EXPECT_TRUE(watch.clean(handleForm ? sltest::Form::Handle : sltest::Form::OneShot));
        EXPECT_EQ("kept|remote bytes", read(target));  // nothing of the cut download
    }

    controller->clear_log();
    EXPECT_EQ(0, delete_file(kIp, port(), "mirel", "mirel", "a;;b"));
    EXPECT_EQ((std::vector<std::string>{R"({"items":["a","","b"]})"}), inputs_of("deleteFile"));
    // The move's answer is passed on: placed, or refused with its code.
    ASSERT_TRUE(controller->put_temp_file("upload-7", "moved bytes", 11));
    controller->clear_log();
    EXPECT_EQ(0, copy_file_dwhand1(h, "upload-7", "share/y.txt"));
    EXPECT_EQ((Names{"MoveFile"}), sent());
    std::string moved;
    ASSERT_TRUE(controller->read_file("share/y.txt", moved));
    EXPECT_EQ("moved bytes", moved);
    EXPECT_EQ(controller->config().file_error_code, copy_file_dwhand1(h, "no-such-upload", "share/z.txt"));
    EXPECT_FALSE(controller->has_file("share/z.txt"));
}

// A download whose body is not the file the controller said it holds (a
// proxy's page with a 200, a refusal in the body, an empty reply) appends
// nothing and fails: -1, in both the file download and the capture.
TEST_F(Files, ADownloadThatIsNotTheWholeFileAppendsNothing) {
    controller->put_file("share/x.txt", "remote bytes");
    controller->put_file("capture/screen.png", "picture");
    controller->set_output("ScreenCapture", emu::Json{{"filepath", "capture/screen.png"}, {"minwaittime", "0"}, {"maxwaittime", "1"}});
    const std::string target = local("target.txt", "kept|");
    const struct {
        const char* what;
        emu::Script reply;
    } cases[] = {
        {"a proxy's page with 200", emu::Script::html(200).limit(1)},
        {"a refusal in the body", emu::Script::error(4099, "no such file").limit(1)},
        {"an empty reply", emu::Script::empty().limit(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        controller->script_path("/download/", c.reply);
        sltest::ControllerWatch watch(*controller);
        EXPECT_EQ(-1, download_file(kIp, port(), "mirel", "mirel", "share/x.txt", target.c_str()));
        EXPECT_TRUE(watch.clean());
        EXPECT_EQ("kept|", read(target));
        controller->script_path("/download/", c.reply);
        EXPECT_EQ(-1, get_screen_capture(kIp, port(), "mirel", "mirel", target.c_str(), 64, 32));
        EXPECT_EQ("kept|", read(target));
    }
    // The whole file is appended.
    EXPECT_EQ(0, download_file(kIp, port(), "mirel", "mirel", "share/x.txt", target.c_str()));
    EXPECT_EQ("kept|remote bytes", read(target));
}

TEST_F(Files, CaptureWaitsThroughTheHookWithinTheCap) {
    controller->put_file("/capture/screen.png", "picture");
    const std::string target = dir + "/shot.png";
    EXPECT_EQ(0, get_screen_capture(kIp, port(), "mirel", "mirel", target.c_str(), 64, 32));
    EXPECT_EQ("picture", read(target));
    EXPECT_EQ((std::vector<long long>{10, 500}), g_sleeps);  // minwaittime 1, ready at once
    EXPECT_EQ(R"({"DelayTime":"200","FrameCount":"1","PicHeight":"32","PicWidth":"64","Suffix":"png"})",
              inputs_of("ScreenCapture").at(0));

    // Never ready, with huge and negative waits: -1, bounded waiting.
    struct Case {
        const char* min;
        const char* max;
        std::size_t polls;
    };
    void* h = open_handle();
    for (const Case& c : {Case{"2147483647", "2147483647", 1}, Case{"-5", "-5", 1}, Case{"0", "3", 6},
                          Case{"100", "2147483647", 1198}}) {
        SCOPED_TRACE(std::string(c.min) + "/" + c.max);
        controller->set_output("ScreenCapture", emu::Json{{"filepath", "/capture/none.jpg"},
                                                          {"minwaittime", c.min}, {"maxwaittime", c.max}});
        g_sleeps.clear();
        controller->clear_log();
        sltest::ControllerWatch watch(*controller);
        EXPECT_EQ(-1, get_screen_capture_dwhand(h, target.c_str(), 1, 1));
        EXPECT_TRUE(watch.clean(sltest::Form::Handle));
        EXPECT_EQ(c.polls, controller->count("FindFile"));
        long long total = 0;
        for (long long ms : g_sleeps) {
            EXPECT_GE(ms, 0);
            total += ms;
        }
        EXPECT_LE(total, SL_CAPTURE_WAIT_CAP_MS);
    }
    controller->set_output("ScreenCapture", emu::Json{{"filepath", "/capture/p.jpg"}, {"minwaittime", "4"}, {"maxwaittime", "9"}});
    int minimum = -7, maximum = -7;
    char path[SL_TEXT_CAPACITY] = "";
    EXPECT_EQ(0, get_screen_capture_dwhand1(h, nullptr, 1, 1, &minimum, &maximum, path));
    EXPECT_EQ(4, minimum);
    EXPECT_EQ(9, maximum);
    EXPECT_STREQ("/capture/p.jpg", path);
    controller->script("ScreenCapture", emu::Script::error(9, "no").limit(1));
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(9, get_screen_capture_dwhand1(h, nullptr, 1, 1, &minimum, &maximum, path));
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));
    EXPECT_EQ(4, minimum);
}

TEST_F(Files, LogsListingsAndPlayerQueries) {
    controller->put_file("log/RPCLog", "log0");
    controller->put_file("log/RPCLog.1", "log1");
    void* h = open_handle();
    const std::string a = dir + "/a.log", b = dir + "/b.log";
    EXPECT_EQ(0, get_screen_log_dwhand(h, a.c_str(), b.c_str()));
    EXPECT_EQ("log0", read(a));
    EXPECT_EQ("log1", read(b));
    controller->script("EnableUploadDownload", emu::Script::error(12, "no").limit(1));
    controller->clear_log();
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(12, get_screen_log(kIp, port(), "mirel", "mirel", a.c_str(), b.c_str()));
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ(0u, controller->count("FindFile"));

    char listing[64] = "stale";
    EXPECT_EQ(0, get_screen_folder_files_dwhand(h, "log", listing));
    EXPECT_NE(nullptr, std::strstr(listing, "RPCLog"));
    controller->script("diagnosis", emu::Script::error(5, "no").limit(1));
    watch.reset();
    EXPECT_EQ(5, get_screen_folder_files(kIp, port(), "mirel", "mirel", "log", listing));
    EXPECT_TRUE(watch.clean());
    EXPECT_STREQ("", listing);

    struct Word {
        const char* text;
        int number;
    };
    for (const Word& w : {Word{"HDMI", 1}, Word{"lcd", 0}, Word{"vga", -1}}) {
        controller->set_property("outputtype", w.text);
        int type = 99;
        EXPECT_EQ(0, get_screen_output_type_dwhand(h, &type));
        EXPECT_EQ(w.number, type) << w.text;
    }
    controller->script("GetProperty", emu::Script::error(6, "no").limit(1));
    int mode = 99;
    watch.reset();
    EXPECT_EQ(6, get_screen_player_mode(kIp, port(), "mirel", "mirel", &mode));
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ(-1, mode);

    controller->set_state("programlist", "lists/a.xml");
    char list[SL_TEXT_CAPACITY], program[SL_TEXT_CAPACITY];
    EXPECT_EQ(0, get_screen_player_file_dwhand(h, list, program));
    EXPECT_STREQ("lists/a.xml", list);
    controller->clear_log();
    EXPECT_EQ(0, check_db_info(kIp, port(), "mirel", "mirel", "db", "3306", "u", "p", "mysql", "n", "select 1"));
    EXPECT_EQ((std::vector<std::string>{R"({"dbname":"n","dbtype":"mysql","host":"db","pass":"p","port":"3306","querycmd":"select 1","user":"u"})"}),
              inputs_of("databaseQuery"));
}

TEST_F(Files, ACertificateIsRegisteredOnlyOnceItIsInPlace) {
    const std::string cert = local("ca.pem", "certificate");
    const std::string md5 = emu::md5_hex("certificate");
    TLSInfo tls{0, 11, "fp", "sig", "dg"};
    void* h = open_handle();
    EXPECT_EQ(0, set_tls_dwhand(h, kIp, port(), cert.c_str(), &tls, "F", "S", "ca"));
    EXPECT_EQ((std::vector<std::string>{R"({"filename":"share/)" + md5 + R"(.pem","fingerprint":"F","signature":"S","type":"ca"})"}),
              inputs_of("addCertificate"));
    EXPECT_TRUE(controller->has_file("share/" + md5 + ".pem"));

    controller->clear_log();
    controller->script("MoveFile", emu::Script::error(41, "no"));
    const std::string other = local("other.pem", "other certificate");
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(41, set_tls(kIp, port(), "mirel", "mirel", other.c_str(), &tls, "F", "S", "ca"));
    EXPECT_TRUE(watch.clean());
    EXPECT_TRUE(watch.kept());
    controller->clear_scripts();
    EXPECT_EQ(0u, controller->count("addCertificate"));
    EXPECT_EQ(-1, set_tls_dwhand(h, kIp, port(), cert.c_str(), nullptr, "F", "S", "ca"));

    controller->clear_log();
    for (int on : {0, 1, 2}) EXPECT_EQ(0, verify_switch_dwhand(h, on, "S", "F"));
    EXPECT_EQ((std::vector<std::string>{R"({"authenticationswitch":"off","fingerprint":"F","signature":"S"})",
                                        R"({"authenticationswitch":"on","fingerprint":"F","signature":"S"})",
                                        R"({"fingerprint":"F","signature":"S"})"}),
              inputs_of("fileVerifySwitch"));
    char word[SL_TEXT_CAPACITY] = "stale";
    controller->script("GetProperty", emu::Script::error(6, "no").limit(1));
    watch.reset();
    EXPECT_EQ(2010, get_tls_param_dwhand(h, word));
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));
    EXPECT_STREQ("stale", word);
    EXPECT_EQ(0, delete_tls(kIp, port(), "mirel", "mirel", "S", "F", "ca"));
}

}  // namespace
