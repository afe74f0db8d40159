// Shared pieces of the tests of operations that run in the administrative
// call frame: an emulator on 127.0.0.2, the remote functions it was sent, and
// a net_login handle in the form the _dwhand functions take.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/session_fixture.h"
#include "screenlink.h"
#include "support/controller_watch.h"

namespace sltest {

class FrameTest : public EmulatorTest {
public:
    static constexpr const char* kIp = "127.0.0.2";

protected:

    unsigned short port() const { return static_cast<unsigned short>(controller->port()); }

    // The remote functions of the log, in arrival order.
    std::vector<std::string> sent() const {
        std::vector<std::string> names;
        for (const auto& r : controller->requests()) names.push_back(r.function);
        return names;
    }

    // The remote functions of the log between the login and the closing
    // logout of one successful one-shot call; fails when the frame is absent.
    std::vector<std::string> steps_of_one_shot() const {
        std::vector<std::string> names = sent();
        EXPECT_GE(names.size(), 3u);
        if (names.size() < 3) return {};
        EXPECT_EQ("GetVerificationCode", names[0]);
        EXPECT_EQ("UserLogin", names[1]);
        EXPECT_EQ("UserLogout", names.back());
        return std::vector<std::string>(names.begin() + 2, names.end() - 1);
    }

    // The inputs of the log's requests of a function, as compact JSON.
    std::vector<std::string> inputs_of(const std::string& function) const {
        std::vector<std::string> inputs;
        for (const auto& r : controller->requests_for(function)) inputs.push_back(input_of(r));
        return inputs;
    }

    // Runs a successful one-shot call and then its handle twin, and checks
    // that each sent exactly one request of `function` with `input` (compact
    // JSON in wire order, "<none>" without input) inside its frame.
    void expect_one_request(const std::string& name, const std::function<int()>& oneShot,
                            const std::function<int()>& handleForm, const std::string& function,
                            const std::string& input) {
        controller->clear_log();
        EXPECT_EQ(0, oneShot()) << name;
        EXPECT_EQ((std::vector<std::string>{function}), steps_of_one_shot()) << name;
        EXPECT_EQ((std::vector<std::string>{input}), inputs_of(function)) << name;

        controller->clear_log();
        EXPECT_EQ(0, handleForm()) << name;
        EXPECT_EQ((std::vector<std::string>{function}), sent()) << name;
        EXPECT_EQ((std::vector<std::string>{input}), inputs_of(function)) << name;
    }

    // A logged-in handle of net_login, as the _dwhand functions take it.
    void* open_handle() {
        unsigned long h = net_login(kIp, port(), "mirel", "mirel", 0);
        EXPECT_NE(0ul, h);
        handles_.push_back(h);
        return reinterpret_cast<void*>(h);
    }

    void SetUp() override {
        EmulatorTest::SetUp();
        // One round trip before the test: the emulator's server thread is then
        // surely serving, so stopping it after a test that sent nothing (a
        // refused argument) cannot race with its start.
        ASSERT_EQ(0, net_getcode(kIp, port()));
        controller->clear_log();
    }

    void TearDown() override {
        for (unsigned long h : handles_) net_logout(h);
        EmulatorTest::TearDown();
    }

private:
    std::vector<unsigned long> handles_;
};

using Names = std::vector<std::string>;

}  // namespace sltest
