// One-shot calls to different controllers may run at once on several host
// threads (the header's thread rules): each opens and closes a session of its
// own, and no call reaches another's controller, session or reply. Each
// controller has an account of its own, so a request that strayed to another
// controller would be refused there. Labelled "threaded": the
// ThreadSanitizer run also checks that the calls share no state without a
// lock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "protocol/session_fixture.h"
#include "screenlink.h"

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

}  // namespace
