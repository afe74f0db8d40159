#include "protocol/AdminFrame.h"
#include "protocol/Address.h"
#include "protocol/Ports.h"
#include "protocol/Sleep.h"
#include "protocol/Tunables.h"

#include <chrono>
#include <cstdint>
#include <limits>

namespace sl {

bool base_url(const char* where, const char* ip, unsigned short port, std::string& url) {
    std::string host, why;
    if (!url_host(ip, host, &why)) {
        log(refused_address(where, ip, why) + "; nothing is sent");
        return false;
    }
    url = "http://" + host + ":" + std::to_string(static_cast<unsigned>(port)) + "/";
    return true;
}

FieldMap login_record(const char* user, const char* password) {
    FieldMap record;
    record["username"] = user;
    record["password"] = password;
    return record;
}

void closing_logout(QZPostFunc& session) noexcept {
    try {
        const std::string sessionUrl = session.url;
        const std::string sessionId = session.sessionId;
        if (session.UserLogout() == 0 || sessionId.empty()) return;
        // A session left open holds one of the controller's few sessions
        // until it restarts: a logout that failed (a proxy's page, a reset,
        // a lost reply) is sent once more after a pause. When the first one
        // did end the session, the second is refused, and that is all.
        session.url = sessionUrl;
        session.sessionId = sessionId;
        // A cancelled transfer does not pause: its call returns soon, and
        // the second logout has the cancel's short wait like the first.
        if (!session.http.Cancelled()) sleep_for(std::chrono::milliseconds(tunables().logout_retry_ms));
        (void)session.UserLogout();
    } catch (...) {
    }
}

namespace {

const std::string* find_value(const FieldMap& reply, const std::string& key) noexcept {
    auto it = reply.find(key);
    return it == reply.end() ? nullptr : &it->second;
}

}  // namespace

bool text_to_int(const std::string& text, int& out) noexcept {
    long long v = 0;
    if (!read_decimal(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), v))
        return false;
    out = static_cast<int>(v);
    return true;
}

bool text_to_ushort(const std::string& text, unsigned short& out) noexcept {
    long long v = 0;
    if (!read_decimal(text, 0, std::numeric_limits<unsigned short>::max(), v)) return false;
    out = static_cast<unsigned short>(v);
    return true;
}

bool text_to_size(const std::string& text, long long& out) noexcept {
    // A byte count below 0 says nothing true about a disk or a file.
    return read_decimal(text, 0, std::numeric_limits<long long>::max(), out);
}

bool reply_int(const FieldMap& reply, const std::string& key, int& out) noexcept {
    const std::string* v = find_value(reply, key);
    return v != nullptr && text_to_int(*v, out);
}

bool reply_ushort(const FieldMap& reply, const std::string& key, unsigned short& out) noexcept {
    const std::string* v = find_value(reply, key);
    return v != nullptr && text_to_ushort(*v, out);
}

bool reply_size(const FieldMap& reply, const std::string& key, long long& out) noexcept {
    const std::string* v = find_value(reply, key);
    return v != nullptr && text_to_size(*v, out);
}

int reply_word(const FieldMap& reply, const std::string& key) {
    const std::string* v = find_value(reply, key);
    return v == nullptr ? -1 : tstring2int(*v);
}

std::string reply_text(const FieldMap& reply, const std::string& key) {
    const std::string* v = find_value(reply, key);
    return v == nullptr ? std::string() : *v;
}

int write_wait_times(const FieldMap& reply, int* minWait, int* maxWait) noexcept {
    int least = 0, most = 0;
    if (!reply_int(reply, "minwaittime", least) || !reply_int(reply, "maxwaittime", most))
        return kLocalFailure;
    if (minWait != nullptr) *minWait = least;
    if (maxWait != nullptr) *maxWait = most;
    return 0;
}

}  // namespace sl
