// The UDP provisioning call: the frame of every UDP command that changes or
// reads one controller's network, server or Wi-Fi settings without a login.
//
// A call owns a fresh command channel (port 10001, the usual timeout) aimed
// at one controller by barcode and pid. The UDP stamp (the process-wide
// `fingerprint`, `sign` and `code`) is loaded into the channel before the
// first exchange, and after every exchange `code` takes the channel's code:
// the verification code of the last reply, or its earlier value when nothing
// answered. Both happen under the stamp's one lock, so calls on several host
// threads never see half of a stamp. A command is written once as a callable
// on the call:
//
//     int set_web_user_id(const char* barcode, const char* pid, const char* id) {
//         return sl::provision("set_web_user_id", barcode, pid, [&](sl::UdpCall& call) {
//             FieldMap record{{"clouduserid", id}};
//             return call.exchange([&](QZUdpFunc& u) { return u.SetProperty(record); });
//         });
//     }
//
// provision() also refuses null texts and a call that names no controller
// (empty barcode and pid), and puts the call behind the exported
// interface's exception boundary.
#pragma once

#include <string>

#include "discovery/QZUdpFunc.h"
#include "protocol/AdminFrame.h"
#include "protocol/Boundary.h"

namespace sl {

class UdpCall {
public:
    UdpCall(const char* barcode, const char* pid);
    UdpCall(const UdpCall&) = delete;
    UdpCall& operator=(const UdpCall&) = delete;

    // Runs one exchange on the channel and renews the stamp's code from it.
    template <class F>
    int exchange(F&& f) {
        const int rc = f(channel_);
        renew_code();
        return rc;
    }

    QZUdpFunc& channel() noexcept { return channel_; }
    const std::string& barcode() const noexcept { return channel_.barcode; }

private:
    void renew_code();
    QZUdpFunc channel_;
};

template <class Step>
int provision(const char* where, const char* barcode, const char* pid, Step&& step) noexcept {
    return guard(where, kLocalFailure, [&]() -> int {
        if (!texts_given(barcode, pid)) return kLocalFailure;
        // A command must name its controller, or every one of the segment
        // would act on it.
        if (*barcode == '\0' && *pid == '\0') return kLocalFailure;
        UdpCall call(barcode, pid);
        return step(call);
    });
}

// Stores the restart's wait times ("minwaittime", "maxwaittime") through the
// outputs: each only when the reply holds it as a decimal int, so a missing
// or unreadable one leaves the caller's value. Null outputs are skipped.
void put_wait_times(const FieldMap& reply, int* minWait, int* maxWait);

}  // namespace sl
