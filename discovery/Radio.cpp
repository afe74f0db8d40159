/*
 * Runs the search in two calls. radio_init closes any earlier sockets, re-reads the local
 * addresses and opens the search sockets. SendtoInfo sends the request through those sockets, and
 * RecvfromInfo waits for replies until its deadline and then closes them.
 */
#include "discovery/Radio.h"

#include <optional>
#include <utility>

#include "protocol/HttpClient.h"
#include "protocol/Tunables.h"

Radio::Radio(const std::string& ip, unsigned short port) : ip_(ip), port_(port) {}

int Radio::GetIpList() {
    std::optional<std::vector<sl::LocalAddress>> listed = sl::local_addresses();
    // On failure addresses_ keeps its old contents; radio_init clears it first, so on that path it
    // ends empty.
    if (!listed) return -1;
    addresses_ = std::move(*listed);
    return 0;
}

int Radio::radio_init() {
    // Closing first releases a previous send's sockets before new ones are opened on the same
    // local port.
    sockets_.close_all();
    addresses_.clear();
    if (GetIpList() != 0) return -1;
    // Buffers for the share of the receive's usual timeout.
    const int share = sl::replies_per_address(sl::tunables().udp_timeout);
    return sockets_.open_search(addresses_, sl::kSearchLocalPort, share) ? 0 : -1;
}

int Radio::SendtoInfo(const std::string& request) {
    const int rc = radio_init();
    if (rc != 0) return rc;
    // A send that reaches no copy counts as failure only when there are addresses; with none, the
    // empty list is not an error.
    if (sockets_.send_all(ip_, port_, request) == 0 && !addresses_.empty()) {
        log("search: the request could not be sent on any link");
        sockets_.close_all();
        return -1;
    }
    return 0;
}

int Radio::RecvfromInfo(int timeout, const sl::Judge& judge) {
    const sl::Clock::time_point deadline = sl::search_deadline(sl::Clock::now(), timeout);
    // Without a send's sockets there is nothing to wait for: collect()
    // returns at once.
    sockets_.collect(deadline, sl::replies_per_address(timeout), judge);
    sockets_.close_all();
    return 0;
}

int Radio::RecvfromInfo(FieldMapList& replies, int timeout) {
    // Keeps every datagram unfiltered, so callers judge replies themselves.
    return RecvfromInfo(timeout, [&](sl::UdpDatagram& d) {
        replies.push_back(sl::datagram_record(d, false));
        return sl::Verdict::Taken;
    });
}
