// Session functions of the exported interface: net_getcode, net_login,
// net_logout.
#include "protocol/Session.h"

#include <memory>
#include <mutex>
#include <map>
#include <string>

#include "protocol/AdminFrame.h"
#include "protocol/Boundary.h"
#include "screenlink.h"

namespace sl {

// One live handle: its session, and the lock its calls hold one at a time.
struct HandleLease::Entry {
    std::mutex calls;
    std::unique_ptr<QZPostFunc> session;
};

namespace {

struct Registry {
    std::mutex m;
    std::map<unsigned long, std::shared_ptr<HandleLease::Entry>> live;
};

// Made once and never freed: a host thread may still end a call while the
// process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

HandleLease::HandleLease(unsigned long handle) : handle_(handle) {
    if (handle == 0) return;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.m);
        auto it = r.live.find(handle);
        if (it == r.live.end()) return;
        entry_ = it->second;
    }
    // Outside the registry's lock: a call on one handle never holds up
    // calls on another.
    entry_->calls.lock();
}

HandleLease::~HandleLease() {
    if (entry_) entry_->calls.unlock();
}

QZPostFunc* HandleLease::session() const noexcept { return entry_ ? entry_->session.get() : nullptr; }

void HandleLease::end() {
    if (!entry_ || !entry_->session) return;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.m);
        auto it = r.live.find(handle_);
        if (it != r.live.end() && it->second == entry_) r.live.erase(it);
    }
    entry_->session.reset();
}

unsigned long adopt_handle(std::unique_ptr<QZPostFunc> session) {
    auto entry = std::make_shared<HandleLease::Entry>();
    const unsigned long handle = reinterpret_cast<unsigned long>(session.get());
    entry->session = std::move(session);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    r.live[handle] = std::move(entry);
    return handle;
}

std::size_t live_handle_count() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    return r.live.size();
}

}  // namespace sl

extern "C" {

int net_getcode(const char* ip, unsigned short port) {
    return sl::guard("net_getcode", -1, [&]() -> int {
        std::string base;
        if (ip == nullptr || !sl::base_url("net_getcode", ip, port, base)) return -1;
        QZPostFunc session;
        session.InitHttp(base);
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
        std::string base;
        if (!sl::base_url("net_login", ip, port, base)) return 0;
        auto session = std::make_unique<QZPostFunc>();
        session->InitHttp(base);
        FieldMap record;
        record["username"] = user;
        record["password"] = password;
        int r = mode == 2 ? session->UserLogin1(record) : session->UserLogin(record);
        if (r != 0) return 0;
        return sl::adopt_handle(std::move(session));
    });
}

int net_logout(unsigned long handle) {
    return sl::guard("net_logout", -1, [&]() -> int {
        // Waits for a call on the handle to end: its session is not freed
        // under it.
        sl::HandleLease lease(handle);
        QZPostFunc* session = lease.session();
        if (session == nullptr) return -1;
        // A controller that no longer knows the session (a restart) still
        // lets the handle end: EndSession logs in again and out.
        int r = session->EndSession();
        // A failed logout keeps the session: the host may send it again.
        if (r != 0) return r;
        lease.end();
        return 0;
    });
}

}  // extern "C"
