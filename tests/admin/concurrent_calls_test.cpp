// One-shot calls to different controllers may run at once on several host
// threads (the header's thread rules): each opens and closes a session of its
// own, and no call reaches another's controller, session or reply. Each
// controller has an account of its own, so a request that strayed to another
// controller would be refused there. Calls on one handle from two threads run
// one after the other, and net_logout waits for a call on its handle. Labelled
// "threaded": the ThreadSanitizer run also checks that the calls share no
// state without a lock.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "protocol/session_fixture.h"
#include "screenlink.h"
#include "support/log_capture.h"

namespace {

constexpr int kControllers = 4;
constexpr int kRounds = 6;

TEST(ConcurrentCalls, OneShotsToDifferentControllersRunAtOnce) {
    sltest::TunablesGuard guard;
    std::vector<std::unique_ptr<emu::Controller>> controllers;
    for (int i = 0; i < kControllers; ++i) {
        emu::Config cfg;
        cfg.address = "127.0.0.2";
        cfg.user = "user" + std::to_string(i);
        cfg.password = "secret" + std::to_string(i);
        controllers.push_back(std::make_unique<emu::Controller>(cfg));
        controllers.back()->start();
    }

    // Each thread sets its controller's brightness and reads it back, round
    // after round, with values no other thread uses.
    std::vector<std::vector<std::string>> failures(kControllers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kControllers; ++i) {
        threads.emplace_back([&, i] {
            const std::string user = "user" + std::to_string(i);
            const std::string password = "secret" + std::to_string(i);
            const unsigned short port = static_cast<unsigned short>(controllers[i]->port());
            for (int round = 0; round < kRounds; ++round) {
                const int value = 10 * (i + 1) + round;
                int r = set_screen_brightness("127.0.0.2", port, user.c_str(), password.c_str(), value);
                if (r != 0) failures[i].push_back("set round " + std::to_string(round) + ": " + std::to_string(r));
                unsigned short read = 0;
                r = get_screen_brightness("127.0.0.2", port, user.c_str(), password.c_str(), &read);
                if (r != 0 || read != value)
                    failures[i].push_back("get round " + std::to_string(round) + ": " + std::to_string(r) +
                                          ", " + std::to_string(read) + " for " + std::to_string(value));
            }
        });
    }
    for (auto& t : threads) t.join();

    for (int i = 0; i < kControllers; ++i) {
        for (const auto& f : failures[i]) ADD_FAILURE() << "controller " << i << ": " << f;
        // Every session a call opened was closed again, on its own controller.
        EXPECT_TRUE(controllers[i]->sessions().empty()) << "controller " << i;
        EXPECT_EQ(static_cast<std::size_t>(2 * kRounds), controllers[i]->requests_for("UserLogout").size())
            << "controller " << i;
        controllers[i]->stop();
    }
}

// A send on a handle is held at its chunk (an upload on a connection of its
// own, with the session's connection idle) while a second thread makes
// another call on the same handle, or ends it with net_logout. The second
// call sends nothing until the send has ended, then runs: the send places
// its files in a session nobody freed or used meanwhile.
TEST(ConcurrentCalls, CallsOnOneHandleRunOneAtATime) {
    sltest::TunablesGuard guard;
    emu::Config cfg;
    cfg.address = "127.0.0.2";
    emu::Controller controller(cfg);
    controller.start();
    const unsigned short port = static_cast<unsigned short>(controller.port());
    const auto root = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("sl-handle-%%%%-%%%%");
    boost::filesystem::create_directories(root);
    const std::string picture = (root / "p.png").string();
    std::ofstream(picture, std::ios::binary) << "a picture for one handle";

    struct Case {
        const char* what;
        bool logout;
    };
    for (const Case& c : {Case{"another call", false}, Case{"net_logout", true}}) {
        SCOPED_TRACE(c.what);
        const unsigned long handle = net_login("127.0.0.2", port, "mirel", "mirel", 0);
        ASSERT_NE(0ul, handle);
        void* playlist = create_playlist(64, 32, 1);
        void* program = create_program("p", "#000000");
        void* pic = create_pic();
        ASSERT_EQ(0, add_pic_unit(pic, 5, 0, 1, picture.c_str()));
        ASSERT_NE(nullptr, add_pic(program, pic, 0, 0, 64, 32, 0));
        delete_pic(pic);
        ASSERT_EQ(0, add_program_in_playlist(playlist, program, 0, 10, "", "", "", "", 127));
        for (const auto& name : controller.file_names()) controller.delete_file(name);
        auto gate = std::make_shared<emu::Gate>();
        controller.script_any(
            emu::Script::held(gate).only([](const emu::LoggedRequest& r) { return r.path == "/upload"; }).limit(1));

        const std::string work = (root / "work").string() + "/";
        sltest::capture_log();
        auto send = std::async(std::launch::async, [&] {
            long long freeSize = 0, totalSize = 0;
            return send_program_dwhand(handle, "127.0.0.2", work.c_str(), playlist, 0, &freeSize, &totalSize, 0, 1);
        });
        const bool held = sltest::arrivals(*gate, 1, controller).reached;
        const std::size_t before = controller.request_count();
        char barcode[SL_TEXT_CAPACITY] = {};
        auto second = std::async(std::launch::async, [&] {
            return c.logout ? net_logout(handle) : get_barcode_dwhand(reinterpret_cast<void*>(handle), barcode);
        });
        // While the send is held nothing else of this handle goes out (a
        // request on loopback shows within this time).
        const bool overtook = held && controller.wait_for_requests(before + 1, std::chrono::milliseconds(300));
        gate->open();
        const int sent = send.get();
        const int other = second.get();
        sltest::captured_log();
        controller.clear_scripts();

        ASSERT_TRUE(held);
        EXPECT_FALSE(overtook) << "the second call went out while the send was running";
        EXPECT_EQ(0, sent);
        EXPECT_EQ(0, other);
        EXPECT_FALSE(controller.uploads_enabled());
        if (c.logout) {
            // Ended after the send: the handle is gone, and so is its session.
            EXPECT_EQ(-1, get_barcode_dwhand(reinterpret_cast<void*>(handle), barcode));
        } else {
            EXPECT_EQ(0, net_logout(handle));
        }
        EXPECT_TRUE(controller.sessions().empty());
        delete_playlist(playlist);
    }
    controller.stop();
    boost::system::error_code ec;
    boost::filesystem::remove_all(root, ec);
}

}  // namespace
