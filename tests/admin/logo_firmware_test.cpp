// Logo and firmware uploads against the controller emulator: the requests
// and the placed file on both routes, the signing record on the move, the
// flag-only logo, and that nothing is installed from a file that is not in
// place (refused switch, failed upload, refused move, unreadable file), while
// a file already held counts as in place.
#include "admin/admin_fixture.h"

#include "protocol/HttpClient.h"
#include "support/controller_watch.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <functional>

namespace {

using sltest::Names;

class LogoFirmware : public sltest::FrameTest {
protected:
    void SetUp() override {
        sltest::FrameTest::SetUp();
        dir = (boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("sl-logo-%%%%-%%%%"))
                  .string();
        boost::filesystem::create_directories(dir);
        savedRelay = g_sServiceIp;
    }
    void TearDown() override {
        g_sServiceIp = savedRelay;
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
        sltest::FrameTest::TearDown();
    }

    std::string local(const std::string& name, const std::string& content) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string dir;
    std::string savedRelay;
};

// The remote functions and uploads of the log, uploads shown as "<chunk>".
Names outline(const emu::Controller& c) {
    Names out;
    for (const auto& r : c.requests()) {
        const std::string item = r.path == "/upload" ? "<chunk>" : r.function;
        if (out.empty() || item != "<chunk>" || out.back() != "<chunk>") out.push_back(item);
    }
    return out;
}

TEST_F(LogoFirmware, TheLogoIsPlacedThenSetOnEitherRoute) {
    const std::string content = "logo picture bytes";
    const std::string file = local("logo.PNG", content);
    const std::string md5 = emu::md5_hex(content);
    for (bool relay : {true, false}) {
        SCOPED_TRACE(relay ? "relay" : "direct");
        g_sServiceIp = relay ? kIp : "127.0.0.1";
        controller->delete_file("share/" + md5 + ".PNG");
        controller->clear_log();
        EXPECT_EQ(0, set_screen_logo(kIp, port(), "mirel", "mirel", 1, "topleft", 64, 32, file.c_str()));
        // The relay upload checks the count after the chunks. The name held
        // nothing: nothing is set aside or deleted.
        const Names upload = relay ? Names{"FindFile", "FindTempFile", "<chunk>", "FindTempFile", "MoveFile"}
                                   : Names{"FindFile", "FindTempFile", "<chunk>", "MoveFile"};
        Names expected{"GetVerificationCode", "UserLogin", "EnableUploadDownload"};
        expected.insert(expected.end(), upload.begin(), upload.end());
        expected.insert(expected.end(), {"EnableUploadDownload", "SetLogo", "UserLogout"});
        EXPECT_EQ(expected, outline(*controller));
        for (const auto& r : controller->requests()) {
            if (r.path == "/upload") {
                EXPECT_EQ(relay, r.header("Host") == kIp);
            }
        }
        std::string placed;
        ASSERT_TRUE(controller->read_file("share/" + md5 + ".PNG", placed));
        EXPECT_EQ(content, placed);
        EXPECT_EQ((std::vector<std::string>{R"({"dst":"share/)" + md5 + R"(.PNG","src":")" + md5 + "\"}"}),
                  inputs_of("MoveFile"));
        EXPECT_EQ((std::vector<std::string>{R"({"filepath":"/share/)" + md5 +
                                            R"(.PNG","height":"32","logoflag":"1","logopos":"topleft","width":"64"})"}),
                  inputs_of("SetLogo"));
    }
}

TEST_F(LogoFirmware, AFlagOtherThanOneSendsOnlyTheFlag) {
    // Position and file are not needed then: both may be null, in either form.
    void* h = open_handle();
    for (int flag : {0, 2, -1}) {
        controller->clear_log();
        EXPECT_EQ(0, set_screen_logo_dwhand(h, kIp, port(), flag, nullptr, 1, 1, nullptr));
        EXPECT_EQ((Names{"SetLogo"}), sent());
        EXPECT_EQ((std::vector<std::string>{R"({"logoflag":")" + std::to_string(flag) + "\"}"}),
                  inputs_of("SetLogo"));
    }
    controller->clear_log();
    EXPECT_EQ(0, set_screen_logo(kIp, port(), "mirel", "mirel", 0, nullptr, 1, 1, nullptr));
    EXPECT_EQ((std::vector<std::string>{R"({"logoflag":"0"})"}), inputs_of("SetLogo"));
}

TEST_F(LogoFirmware, FirmwareCarriesItsSigningRecordAndIsInstalledFromTheMovedName) {
    const std::string content = "firmware image";
    const std::string file = local("fw.pkg.bin", content);
    const std::string md5 = emu::md5_hex(content);
    void* h = open_handle();
    TLSInfo tls{-1, 77, "fp", "sig", "dg"};
    EXPECT_EQ(0, update_firmware_dwhand(h, kIp, port(), file.c_str(), &tls));
    EXPECT_EQ((std::vector<std::string>{R"({"digest":"dg","dst":"share/)" + md5 +
                                        R"(.bin","fingerprint":"fp","length":"77","offset":"-1","signature":"sig","src":")" +
                                        md5 + "\"}"}),
              inputs_of("MoveFile"));
    EXPECT_EQ((std::vector<std::string>{R"({"firmwarepath":"share/)" + md5 + R"(.bin"})"}),
              inputs_of("UpdateFirmware"));
    EXPECT_EQ("share/" + md5 + ".bin", controller->state("firmwarepath"));

    // Without a record the move holds src and dst only; the file is held
    // already, which counts as in place: the firmware is installed.
    controller->clear_log();
    EXPECT_EQ(0, update_firmware(kIp, port(), "mirel", "mirel", file.c_str(), nullptr));
    EXPECT_EQ(0u, controller->count("MoveFile"));
    EXPECT_EQ(1u, controller->count("UpdateFirmware"));
}

// Every way a file can fail to be in place, for both operations: the
// failing code comes back, nothing is installed, and the switch is turned
// off again where it was turned on.
TEST_F(LogoFirmware, NothingIsInstalledFromAFileThatIsNotInPlace) {
    const std::string file = local("image.png", std::string(5000, 'x'));
    const std::string md5 = emu::md5_hex(std::string(5000, 'x'));
    using Op = std::function<int(const std::string& path)>;
    struct Operation {
        const char* name;
        const char* final;
        Op run;
    };
    const Operation operations[] = {
        {"logo", "SetLogo", [&](const std::string& p) {
             return set_screen_logo(kIp, port(), "mirel", "mirel", 1, "c", 2, 3, p.c_str());
         }},
        {"firmware", "UpdateFirmware", [&](const std::string& p) {
             return update_firmware(kIp, port(), "mirel", "mirel", p.c_str(), nullptr);
         }},
    };
    struct Fault {
        const char* name;
        std::function<void(emu::Controller&)> arm;
        std::string path;
        int code;        // 0: any non-zero code
        int switches;    // "EnableUploadDownload" requests
        bool moved;
    };
    const Fault faults[] = {
        {"switch refused", [](emu::Controller& c) { c.script("EnableUploadDownload", emu::Script::error(32, "no").limit(1)); },
         file, 32, 1, false},
        {"upload cut", [&](emu::Controller& c) {
             emu::UploadFault cut;
             cut.kind = emu::UploadFault::Kind::Cut;
             cut.id = md5;
             c.set_upload_fault(cut);
         },
         file, 1000 + CURLE_GOT_NOTHING, 2, false},
        {"move refused", [](emu::Controller& c) { c.script("MoveFile", emu::Script::error(41, "no")); },
         file, 41, 2, true},
        {"unreadable", [](emu::Controller&) {}, dir + "/absent.png", -1, 0, false},
        {"no extension", [](emu::Controller&) {}, local("image", "bytes"), -1, 0, false},
    };
    for (const Operation& op : operations) {
        for (const Fault& f : faults) {
            SCOPED_TRACE(std::string(op.name) + ": " + f.name);
            // Each case starts without the file or a part of it on the controller.
            controller->delete_file("share/" + md5 + ".png");
            controller->remove_temp_file(md5);
            f.arm(*controller);
            controller->clear_log();
            sltest::ControllerWatch watch(*controller);
            EXPECT_EQ(f.code, op.run(f.path));
            controller->clear_scripts();
            controller->clear_upload_fault();
            EXPECT_TRUE(watch.clean());
            EXPECT_EQ(0u, controller->count(op.final));
            EXPECT_EQ(static_cast<std::size_t>(f.switches), controller->count("EnableUploadDownload"));
            EXPECT_EQ(f.moved, controller->count("MoveFile") > 0);
        }
    }
}

}  // namespace
