// The UDP provisioning call: the frame of every UDP command that changes or
// reads one controller's network, server or Wi-Fi settings without a login.
//
// A call owns a fresh command channel (port 10001, the usual timeout) aimed
// at one controller by barcode and pid. The UDP stamp (the process-wide
// `fingerprint`, `sign` and `code`) is loaded into the channel before the
// first exchange, and every exchange that reads a reply gives `code` that
// reply's verification code; silence leaves `code` alone, so a silent call
// never puts back the code it loaded over a renewal that another thread's
// call made meanwhile. Both happen under the stamp's one lock, so calls on
// several host threads never see half of a stamp.
//
// One controller, one target. On a host whose requests go out more than
// once (several links, or several networks on one link: a controller that
// hears two copies acts twice) the call first searches for its target, and
// the answers that give its barcode or its pid are grouped into devices:
// answers whose barcode, pid and MAC address agree on one link are one
// device, whatever address each came from (a shadow address, overlapping
// networks), and so are answers from one sender (the host's own addresses
// are one) with one MAC address, on whatever link (one controller heard on
// two links of one LAN). Two that give one identity from one address, each
// behind its own link, are two when their MAC addresses differ. The call is
// refused (-1, with a log line) before anything is sent when no device or
// more than one answers; otherwise every request of the call goes out once,
// on the link that device's first answer came in on, from the local
// address it was labelled with, and only a datagram from the address that
// answer came from, coming in on that link, answers it: a peer answering
// every command at once answers none of this call's. A host with one
// network on one link searches nothing first, and its requests go out
// there once. A command is written once as a callable on the call:
//
//     int set_web_user_id(const char* barcode, const char* pid, const char* id) {
//         return sl::provision("set_web_user_id", barcode, pid, [&](sl::UdpCall& call) {
//             FieldMap record{{"clouduserid", id}};
//             return call.exchange([&](QZUdpFunc& u) { return u.SetProperty(record); });
//         });
//     }
//
// provision() also refuses null texts and a call that names no controller
// (empty barcode and pid), finds the target's link (above), queues the
// call's log lines (no reader of standard output sets how long it takes),
// and puts the call behind the exported interface's exception boundary.
#pragma once

#include <string>
#include <vector>

#include "discovery/QZUdpFunc.h"
#include "discovery/SearchCard.h"
#include "protocol/AdminFrame.h"
#include "protocol/Boundary.h"
#include "protocol/LogWriter.h"

namespace sl {

class UdpCall {
public:
    UdpCall(const char* barcode, const char* pid);
    UdpCall(const UdpCall&) = delete;
    UdpCall& operator=(const UdpCall&) = delete;

    // Runs one exchange on the channel and renews the stamp's code from the
    // reply it read, if any.
    template <class F>
    int exchange(F&& f) {
        const int rc = f(channel_);
        renew_code();
        return rc;
    }

    // On a host whose requests go out more than once: searches for the
    // target and refuses it (-1, logged under `where`) when no device or
    // more than one answers to it, or aims the channel at the one that does
    // (the link its answer came in on, the local address it was labelled
    // with, and its address as the one sender that answers). -1 (logged)
    // when the interfaces cannot be listed. 0 otherwise.
    int locate(const char* where);
    // The pid a restart is addressed to when the call was given a barcode
    // alone (pid_of_barcode's codes): from the search that located the
    // target when there was one, else from a search of its own.
    int restart_pid(std::string& pid);

    QZUdpFunc& channel() noexcept { return channel_; }
    const std::string& barcode() const noexcept { return channel_.barcode; }

private:
    void renew_code();
    QZUdpFunc channel_;
    bool located_ = false;
    std::vector<Sighting> seen_;  // that search's replies
};

template <class Step>
int provision(const char* where, const char* barcode, const char* pid, Step&& step) noexcept {
    return guard(where, kLocalFailure, [&]() -> int {
        if (!texts_given(barcode, pid)) return kLocalFailure;
        // A command must name its controller, or every one of the segment
        // would act on it.
        if (*barcode == '\0' && *pid == '\0') return kLocalFailure;
        UdpCall call(barcode, pid);
        if (call.locate(where) != 0) return kLocalFailure;
        return step(call);
    });
}

// Stores the restart's wait times ("minwaittime", "maxwaittime") through the
// outputs: each only when the reply holds it as a decimal int, so a missing
// or unreadable one leaves the caller's value. Null outputs are skipped.
void put_wait_times(const FieldMap& reply, int* minWait, int* maxWait);

}  // namespace sl
