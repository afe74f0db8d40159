// Session functions of the exported interface: net_getcode, net_login,
// net_logout.
#include "protocol/Session.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "protocol/AdminFrame.h"
#include "protocol/Boundary.h"
#include "screenlink.h"

namespace sl {

namespace {

std::mutex& registry_lock() {
    static std::mutex m;
    return m;
}

std::set<unsigned long>& registry() {
    static std::set<unsigned long> live;
    return live;
}

}  // namespace

QZPostFunc* session_from_handle(unsigned long handle) {
    if (handle == 0) return nullptr;
    std::lock_guard<std::mutex> lock(registry_lock());
    return registry().count(handle) != 0 ? reinterpret_cast<QZPostFunc*>(handle) : nullptr;
}

}  // namespace sl

extern "C" {

int net_getcode(const char* ip, unsigned short port) {
    return sl::guard("net_getcode", -1, [&]() -> int {
        if (ip == nullptr) return -1;
        QZPostFunc session;
        session.InitHttp(sl::base_url(ip, port));
        int r = session.GetVerificationCode();
        session.CleanHttp();
        // Whatever stopped it, no code is one answer for the host.
        return r == 0 ? 0 : -1;
    });
}

unsigned long net_login(const char* ip, unsigned short port, const char* user,
                        const char* password, int mode) {
    return sl::guard("net_login", 0UL, [&]() -> unsigned long {
        if (ip == nullptr || user == nullptr || password == nullptr) return 0;
        auto session = std::make_unique<QZPostFunc>();
        session->InitHttp(sl::base_url(ip, port));
        FieldMap record;
        record["username"] = user;
        record["password"] = password;
        int r = mode == 2 ? session->UserLogin1(record) : session->UserLogin(record);
        if (r != 0) return 0;
        unsigned long handle = reinterpret_cast<unsigned long>(session.get());
        {
            std::lock_guard<std::mutex> lock(sl::registry_lock());
            sl::registry().insert(handle);
        }
        session.release();
        return handle;
    });
}

int net_logout(unsigned long handle) {
    return sl::guard("net_logout", -1, [&]() -> int {
        QZPostFunc* session = sl::session_from_handle(handle);
        if (session == nullptr) return -1;
        // A controller that no longer knows the session (a restart) still
        // lets the handle end: EndSession logs in again and out.
        int r = session->EndSession();
        // A failed logout keeps the session: the host may send it again.
        if (r != 0) return r;
        {
            std::lock_guard<std::mutex> lock(sl::registry_lock());
            sl::registry().erase(handle);
        }
        delete session;
        return 0;
    });
}

}  // extern "C"
