// Shared pieces of the session tests: a controller emulator on 127.0.0.2,
// short timeouts, a logged-in session, and small printers of records.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "protocol/QZPostFunc.h"
#include "protocol/Tunables.h"
#include "support/progress.h"

namespace sltest {

using namespace std::chrono_literals;

// A loopback port on 127.0.0.2 where nothing listens: bound, then closed.
inline int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline std::string show(const FieldMap& m) {
    std::string s;
    for (const auto& kv : m) s += (s.empty() ? "" : ";") + kv.first + "=" + kv.second;
    return s;
}

inline std::string show(const FieldMapList& l) {
    std::string s;
    for (const auto& m : l) s += "[" + show(m) + "]";
    return s;
}

inline std::string show(const std::vector<std::string>& l) {
    std::string s;
    for (const auto& t : l) s += (s.empty() ? "" : ",") + t;
    return s;
}

// The emulator's request input, as compact JSON in the order received.
inline std::string input_of(const emu::LoggedRequest& r) {
    return r.has_input ? r.input.dump() : "<none>";
}

// An emulator on an address of its own ("127.0.0.1", "::1"), started; null,
// with the reason in `why`, where the host cannot give it that address (no
// IPv6 loopback).
inline std::unique_ptr<emu::Controller> started_on(const std::string& address, std::string& why) {
    emu::Config config;
    config.address = address;
    auto controller = std::make_unique<emu::Controller>(config);
    try {
        controller->start();
    } catch (const std::exception& e) {
        why = e.what();
        return nullptr;
    }
    return controller;
}

// Keeps the transport's settings as they were around each test.
class TunablesGuard {
public:
    TunablesGuard() : saved_(capture()) {}
    ~TunablesGuard() {
        sl::Tunables& t = sl::tunables();
        t.builtin_account = saved_.builtin_account;
        t.json_connect_ms = saved_.json_connect_ms;
        t.json_timeout_ms = saved_.json_timeout_ms;
        t.posthead_connect_ms = saved_.posthead_connect_ms;
        t.posthead_timeout_ms = saved_.posthead_timeout_ms;
        t.plain_connect_ms = saved_.plain_connect_ms;
        t.plain_timeout_ms = saved_.plain_timeout_ms;
        t.init_http_attempts = saved_.init_http_attempts;
        t.init_http_retry_ms = saved_.init_http_retry_ms;
        t.curl_handle_faults = saved_.curl_handle_faults;
    }

private:
    struct Saved {
        std::string builtin_account;
        long json_connect_ms, json_timeout_ms, posthead_connect_ms, posthead_timeout_ms,
            plain_connect_ms, plain_timeout_ms;
        int init_http_attempts;
        long init_http_retry_ms;
        int curl_handle_faults;
    };
    static Saved capture() {
        const sl::Tunables& t = sl::tunables();
        return Saved{t.builtin_account,     t.json_connect_ms,     t.json_timeout_ms,
                     t.posthead_connect_ms, t.posthead_timeout_ms, t.plain_connect_ms,
                     t.plain_timeout_ms,    t.init_http_attempts,  t.init_http_retry_ms,
                     t.curl_handle_faults};
    }
    Saved saved_;
};

// An emulator on 127.0.0.2 and short timeouts.
class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        sl::tunables().json_connect_ms = 2000;
        sl::tunables().json_timeout_ms = 5000;
        sl::tunables().init_http_retry_ms = 10;
        emu::Config cfg;
        cfg.address = "127.0.0.2";
        controller = std::make_unique<emu::Controller>(cfg);
        controller->start();
        // One request before the test, so that the emulator's accept loop is
        // surely running: stopping it before that point does not return.
        CHttpClient first;
        std::string ignored;
        first.Get(base(), ignored);
        controller->clear_log();
    }
    void TearDown() override { controller->stop(); }

    std::string base() const { return controller->base_url(); }

    // Opens `s` on the emulator and logs in with the emulator's account.
    void login(QZPostFunc& s) {
        s.InitHttp(base());
        FieldMap rec{{"username", controller->user()}, {"password", "mirel"}};
        ASSERT_EQ(0, s.UserLogin(rec));
        ASSERT_FALSE(s.sessionId.empty());
    }

    TunablesGuard guard;
    std::unique_ptr<emu::Controller> controller;
};

}  // namespace sltest
