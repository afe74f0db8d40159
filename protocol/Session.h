// The session handles that net_login hands to the host. The library keeps
// the live handles, so that a handle of 0, or one that a successful
// net_logout already ended, is refused instead of being followed, and so
// that the calls on one handle run one at a time.
#pragma once

#include <cstddef>
#include <memory>

#include "protocol/QZPostFunc.h"

namespace sl {

// A call's hold on a handle's session. While a lease lives, the session is
// its call's alone: a second call on the same handle (another host thread)
// waits in its lease's constructor until the first call's lease ends.
// net_logout holds one too, so it never frees a session that a call is
// using; a call that waited while a net_logout ended the handle finds no
// session.
//
//     sl::HandleLease lease(handle);        // waits for a call in progress
//     QZPostFunc* session = lease.session();
//     if (session == nullptr) return -1;    // 0, unknown, or ended meanwhile
//     return session->RestartBoot();        // nobody else uses it meanwhile
class HandleLease {
public:
    explicit HandleLease(unsigned long handle);
    ~HandleLease();
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;

    // The handle's session; null for 0, an unknown handle, or one ended.
    QZPostFunc* session() const noexcept;
    // Ends the handle (after its logout): it is no longer live, and its
    // session is freed. Calls waiting for it then find no session.
    void end();

    struct Entry;  // one live handle (Session.cpp)

private:
    std::shared_ptr<Entry> entry_;
    unsigned long handle_;
};

// Makes `session` a live handle (net_login), owned from now on by the
// handle's entry; its value is the handle.
unsigned long adopt_handle(std::unique_ptr<QZPostFunc> session);

// How many handles are live: those made and not ended yet (an ended handle
// holds nothing of the library's any more).
std::size_t live_handle_count();

}  // namespace sl
