// Every administrative operation that places host files, when the placement
// fails by an exception (the chunk buffer of the upload cannot be had): the
// call ends with -1, uploads are switched off again, a one-shot form leaves
// no session open and a handle stays usable. And when the switch-off after
// the placement still fails: its code is the result.
#include <functional>
#include <string>
#include <vector>

#include "admin/admin_fixture.h"
#include "admin/local_files.h"
#include "protocol/Tunables.h"
#include "support/controller_watch.h"
#include "support/log_capture.h"

namespace {

class PlacementCallers : public sltest::FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        file = local.write("file.bin", "placed bytes");
        fonts = create_font();
        add_font(fonts, nullptr, file.c_str(), "F", nullptr);
        audio = create_manage_audio();
        add_manage_audio(audio, "a", file.c_str());
        h = open_handle();
    }
    void TearDown() override {
        sl::tunables().upload_buffer_faults = 0;
        sl::tunables().switch_off_retry_ms = savedRetry;
        delete_create_font(fonts);
        delete_create_audio(audio);
        FrameTest::TearDown();
    }

    // Each operation that places the host's file, in its forms.
    struct Caller {
        const char* name;
        bool oneShot;
        const char* installStep;  // what uses the placed file, if anything
        std::function<int()> run;
    };
    std::vector<Caller> callers() {
        const char* ip = kIp;
        const unsigned short p = port();
        const char* f = file.c_str();
        return {
            {"upload_file", true, nullptr, [=] { return upload_file(ip, p, "mirel", "mirel", f, "7", nullptr); }},
            {"upload_file_dwhand", false, nullptr, [=] { return upload_file_dwhand(h, ip, p, f, "7", &tls); }},
            {"set_screen_logo", true, "SetLogo",
             [=] { return set_screen_logo(ip, p, "mirel", "mirel", 1, "c", 2, 3, f); }},
            {"set_screen_logo_dwhand", false, "SetLogo",
             [=] { return set_screen_logo_dwhand(h, ip, p, 1, "c", 2, 3, f); }},
            {"update_firmware", true, "UpdateFirmware",
             [=] { return update_firmware(ip, p, "mirel", "mirel", f, &tls); }},
            {"update_firmware_dwhand", false, "UpdateFirmware",
             [=] { return update_firmware_dwhand(h, ip, p, f, nullptr); }},
            {"set_tls", true, "addCertificate",
             [=] { return set_tls(ip, p, "mirel", "mirel", f, &tls, "F", "S", "ca"); }},
            {"set_tls_dwhand", false, "addCertificate",
             [=] { return set_tls_dwhand(h, ip, p, f, &tls, "F", "S", "ca"); }},
            {"install_font", true, "InstallFont",
             [=] { return install_font(ip, p, "mirel", "mirel", fonts, nullptr, &least, &most); }},
            {"upload_audio_file", true, nullptr, [=] { return upload_audio_file(ip, p, "mirel", "mirel", audio); }},
        };
    }

    sltest::LocalFiles local;
    const long savedRetry = sl::tunables().switch_off_retry_ms;
    std::string file;
    char fp[3] = "fp", sig[4] = "sig", dg[3] = "dg";
    TLSInfo tls{0, 12, fp, sig, dg};
    void* fonts = nullptr;
    void* audio = nullptr;
    void* h = nullptr;
    int least = 0, most = 0;
};

TEST_F(PlacementCallers, AnExceptionInsideLeavesUploadsOff) {
    for (const Caller& c : callers()) {
        SCOPED_TRACE(c.name);
        controller->clear_log();
        sltest::ControllerWatch watch(*controller);
        sl::tunables().upload_buffer_faults = 1;
        EXPECT_EQ(-1, c.run());
        EXPECT_EQ(0, sl::tunables().upload_buffer_faults) << "the upload failed by an exception";
        EXPECT_TRUE(watch.clean(c.oneShot ? sltest::Form::OneShot : sltest::Form::Handle));
        EXPECT_TRUE(watch.kept());
        EXPECT_EQ(2u, controller->count("EnableUploadDownload"));
        EXPECT_EQ(0u, controller->count("MoveFile"));
    }
    sl::tunables().upload_buffer_faults = 0;
    EXPECT_EQ(0, upload_file_dwhand(h, kIp, port(), file.c_str(), "7", nullptr)) << "the handle stays usable";
}

// The switch-off after a placement is refused, each time it is tried (one
// attempt here: the first pause would outlast the budget). The refusal is
// the call's result, the file is in place, and what would use it (the
// logo, the firmware, the certificate, the fonts) is not installed: uploads
// may be on, and the log says so.
TEST_F(PlacementCallers, ASwitchOffThatStillFailsIsTheResultAndNothingIsInstalled) {
    sl::tunables().switch_off_retry_ms = 60000;
    for (const Caller& c : callers()) {
        SCOPED_TRACE(c.name);
        controller->set_uploads_enabled(false);
        controller->clear_log();
        controller->script("EnableUploadDownload", emu::Script::http_status(200).limit(1));
        controller->script("EnableUploadDownload", emu::Script::error(61, "busy"));
        sltest::capture_log();
        const int status = c.run();
        const std::string logged = sltest::captured_log();
        EXPECT_EQ(61, status);
        controller->clear_scripts();
        EXPECT_EQ(2u, controller->count("EnableUploadDownload"));
        EXPECT_TRUE(controller->uploads_enabled());
        EXPECT_NE(std::string::npos, logged.find("uploads may be left on"));
        if (c.installStep != nullptr) {
            EXPECT_EQ(0u, controller->count(c.installStep));
        }
    }
    controller->set_uploads_enabled(false);
}

}  // namespace
