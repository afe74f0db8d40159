// Program sends at once on one controller, each on a net_login handle of its
// own, against a controller that takes chunks only while its upload switch
// is on (as a controller does). Each send switches uploads on before its
// files and off after them; none may switch them off under another that is
// still sending.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "screenlink.h"
#include "support/controller_watch.h"
#include "support/log_capture.h"
#include "support/progress.h"

namespace {

constexpr const char* kIp = "127.0.0.2";

struct Send {
    unsigned long handle = 0;
    void* playlist = nullptr;
    std::string work;
    int status = 12345;
};

class SharedSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        emu::Config config;
        config.address = kIp;
        // Each handle keeps a connection alive, and so does each upload:
        // enough workers for all of them at once.
        config.worker_threads = 256;
        controller.reset(new emu::Controller(config));
        controller->start();
        root = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("sl-shared-%%%%-%%%%");
        boost::filesystem::create_directories(root);
    }
    void TearDown() override {
        for (Send& s : sends) {
            if (s.handle != 0) net_logout(s.handle);
            delete_playlist(s.playlist);
        }
        controller->stop();
        boost::system::error_code ec;
        boost::filesystem::remove_all(root, ec);
    }

    unsigned short port() const { return static_cast<unsigned short>(controller->port()); }

    // A playlist of one program showing two pictures of its own.
    void* playlist_of(int n) {
        void* playlist = create_playlist(1920, 1080, 3);
        void* program = create_program(("p" + std::to_string(n)).c_str(), "#000000");
        void* panel = create_pic();
        for (int i = 0; i < 2; ++i) {
            const std::string path = (root / ("pic-" + std::to_string(n) + "-" + std::to_string(i) + ".png")).string();
            std::ofstream(path, std::ios::binary) << std::string(48 * 1024, static_cast<char>('a' + i))
                                                  << "picture " << n << " " << i;
            EXPECT_EQ(0, add_pic_unit(panel, 10, 0, 1, path.c_str()));
        }
        EXPECT_NE(nullptr, add_pic(program, panel, 0, 0, 640, 360, 0));
        delete_pic(panel);
        EXPECT_EQ(0, add_program_in_playlist(playlist, program, 1, 10, "2024-01-01", "2024-12-31",
                                             "08:00:00", "20:00:00", 127));
        return playlist;
    }

    std::unique_ptr<emu::Controller> controller;
    boost::filesystem::path root;
    std::vector<Send> sends;
};

TEST_F(SharedSwitch, FiftyHandleSendsAtOnceAllSucceed) {
    constexpr int kSends = 50;
    sends.resize(kSends);
    for (int i = 0; i < kSends; ++i) {
        sends[i].handle = net_login(kIp, port(), "mirel", "mirel", 0);
        ASSERT_NE(0ul, sends[i].handle);
        sends[i].playlist = playlist_of(i);
        sends[i].work = (root / ("work-" + std::to_string(i))).string() + "/";
    }
    sltest::ControllerWatch watch(*controller);
    controller->clear_log();

    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::vector<std::thread> threads;
    sltest::capture_log();
    for (Send& s : sends) {
        threads.emplace_back([&s, started] {
            long long freeSize = 0, totalSize = 0;
            started.wait();
            s.status = send_program_dwhand(s.handle, kIp, s.work.c_str(), s.playlist, 0, &freeSize,
                                           &totalSize, 0, 1);
        });
    }
    go.set_value();
    for (std::thread& t : threads) t.join();
    sltest::captured_log();

    int failed = 0;
    for (int i = 0; i < kSends; ++i) {
        EXPECT_EQ(0, sends[i].status) << "send " << i;
        failed += sends[i].status != 0;
    }
    EXPECT_EQ(0, failed);
    std::size_t refusedChunks = 0;
    for (const auto& r : controller->requests())
        if (r.path == "/upload" && r.status != 200) ++refusedChunks;
    EXPECT_EQ(0u, refusedChunks) << "chunks came while uploads were off";
    // Switched off once the last send ended.
    EXPECT_FALSE(controller->uploads_enabled());
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));
    EXPECT_TRUE(watch.kept());
}

// One controller reached under two spellings of its address: the sends
// share its one switch all the same. The first send's first chunk is held
// at the controller while a second send, on a handle logged in under
// another spelling, runs to its end; the first then goes on with uploads
// still on, and the last to end switches them off.
TEST_F(SharedSwitch, TwoSpellingsOfOneAddressAreOneController) {
    for (const char* other : {"2130706434", "127.2", "[::ffff:127.0.0.2]"}) {
        SCOPED_TRACE(other);
        Send first, second;
        first.handle = net_login(kIp, port(), "mirel", "mirel", 0);
        second.handle = net_login(other, port(), "mirel", "mirel", 0);
        ASSERT_NE(0ul, first.handle);
        ASSERT_NE(0ul, second.handle);
        const int n = static_cast<int>(sends.size());
        first.playlist = playlist_of(n);
        second.playlist = playlist_of(n + 1);
        first.work = (root / ("work-" + std::to_string(n))).string() + "/";
        second.work = (root / ("work-" + std::to_string(n + 1))).string() + "/";
        sends.push_back(first);
        sends.push_back(second);
        Send& a = sends[sends.size() - 2];
        Send& b = sends.back();
        sltest::ControllerWatch watch(*controller);
        auto gate = std::make_shared<emu::Gate>();
        controller->script_any(
            emu::Script::held(gate).only([](const emu::LoggedRequest& r) { return r.path == "/upload"; }).limit(1));

        sltest::capture_log();
        auto send = [](Send& s, const char* ip) {
            long long freeSize = 0, totalSize = 0;
            return send_program_dwhand(s.handle, ip, s.work.c_str(), s.playlist, 0, &freeSize, &totalSize, 0, 1);
        };
        auto held = std::async(std::launch::async, [&] { return send(a, kIp); });
        const bool arrived = sltest::arrivals(*gate, 1, *controller).reached;
        if (arrived) b.status = send(b, other);
        gate->open();
        a.status = held.get();
        sltest::captured_log();
        controller->clear_scripts();

        ASSERT_TRUE(arrived);
        EXPECT_EQ(0, b.status);
        EXPECT_EQ(0, a.status) << "uploads were switched off under it";
        EXPECT_FALSE(controller->uploads_enabled());
        EXPECT_TRUE(watch.no_chunks_while_off());
        EXPECT_TRUE(watch.clean(sltest::Form::Handle));
    }
}

}  // namespace
