// Card identification through the card's own channel, and the registry of
// identified cards (native mode) with its three exported lookups.
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>

#include "discovery/ControllerData.h"
#include "protocol/Boundary.h"
#include "protocol/HttpClient.h"
#include "protocol/QZPostFunc.h"
#include "protocol/Tunables.h"
#include "relay/Relay.h"

// Never destroyed: a per-card thread that a host's exit overtakes still
// finds them whole.
std::map<int, ControllerData>& g_mCardList = *new std::map<int, ControllerData>;
std::mutex& g_mPortListlock = *new std::mutex;

namespace {

// The properties a native identification asks for ("apmac" and "wifimac"
// are asked for but kept nowhere).
const char* const kCardProperties[] = {
    "controllertype", "pid",          "barcode",        "width",           "height",
    "mac",            "ip",           "httpserverport", "subnetmask",      "gateway",
    "ipmode",         "outputtype",   "storagemedia",   "volume",          "brightness",
    "brightnessmode", "controllername", "apipaddress",  "apmac",           "wificonnectmode",
    "wifiipaddress",  "wifisubnetmask", "wifigateway",  "wifimac",         "dnsserver",
    "screenrotation"};

// A session to the card behind 127.0.0.1:port, logged in with the relay's
// account (the built-in account setting, for user name and password).
// Logs out when it ends, also after a failed login; ending the session
// closes its connection, which tells the channel that this client left.
// Anyone may dial the card port, so each reply is read only up to
// tunables().relay_identify_reply_limit: the identification's replies are
// small, and a peer that answers with more is refused. A login that
// succeeds is the card's first answer: hooks.answered is called then. (Its
// waits end with the identification's bound: the bridge then ends, closing
// the session's connection and refusing any other.)
class Identification {
public:
    Identification(int port, const sl::IdentifyHooks& hooks)
        : secret_(sl::tunables().builtin_account) {
        session_.http.LimitReplies(sl::tunables().relay_identify_reply_limit);
        // Its connections tell the bridge which one is its own.
        session_.http.RecordLoopbackSource(hooks.own_port);
        session_.InitHttp("http://127.0.0.1:" + std::to_string(port) + "/");
        const std::string& account = sl::tunables().builtin_account;
        login_ = session_.UserLogin({{"username", account}, {"password", account}});
        if (login_ == 0 && hooks.answered) hooks.answered();
    }
    ~Identification() { session_.UserLogout(); }
    int login() const { return login_; }
    QZPostFunc& session() { return session_; }

private:
    // The account is its own password: the session's log lines never show it.
    sl::ScopedLogSecret secret_;
    QZPostFunc session_;
    int login_ = -1;
};

// Takes one of tunables().relay_identify_faults (identifications run on
// many threads at once).
bool take_identify_fault() {
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    int& faults = sl::tunables().relay_identify_faults;
    if (faults <= 0) return false;
    --faults;
    return true;
}

}  // namespace

int Get_CardInfo(int port, ControllerData& record, const sl::IdentifyHooks& hooks) {
    Identification id(port, hooks);
    if (id.login() != 0) return id.login();
    FieldMap asked;
    for (const char* key : kCardProperties) asked[key] = "";
    FieldMap reply;
    const int code = id.session().GetProperty(asked, reply);
    if (code != 0) return code;
    if (take_identify_fault()) throw std::bad_alloc();
    sl::fill_controller_data(record, reply, sl::RecordWriter::Relay);
    return 0;
}

int Get_CardIndenter(int port, std::string& barcode, std::string& pid, const sl::IdentifyHooks& hooks) {
    Identification id(port, hooks);
    if (id.login() != 0) {
        output("card already disconnect,wait a minute.");
        return id.login();
    }
    FieldMap reply;
    const int code = id.session().GetProperty({{"pid", ""}, {"barcode", ""}}, reply);
    if (code != 0) {
        output("can not get barcode.");
        return code;
    }
    barcode = reply["barcode"];
    pid = reply["pid"];
    return 0;
}

void registry_insert(int port, const ControllerData& record) {
    std::lock_guard<std::mutex> hold(g_mPortListlock);
    g_mCardList[port] = record;
}

void registry_remove(int port) {
    std::lock_guard<std::mutex> hold(g_mPortListlock);
    g_mCardList.erase(port);
}

namespace {

int port_of_pid(const char* pid) {
    if (pid == nullptr) return -1;
    std::lock_guard<std::mutex> hold(g_mPortListlock);
    for (const auto& entry : g_mCardList) {
        const ControllerData& r = entry.second;
        if (std::strncmp(r.pid, pid, sizeof r.pid) == 0 && std::strlen(pid) < sizeof r.pid)
            return entry.first;
    }
    return -1;
}

}  // namespace

extern "C" SCREENLINK_API int Get_Port_Pid(const char* pid) {
    return sl::guard("Get_Port_Pid", -1, [&] { return port_of_pid(pid); });
}

// Compares the pid too: hosts rely on this lookup as it has always worked.
extern "C" SCREENLINK_API int Get_Port_Barcode(const char* text) {
    return sl::guard("Get_Port_Barcode", -1, [&] { return port_of_pid(text); });
}

SCREENLINK_API void Get_CardList(unsigned char* records, int* count) {
    sl::guard_void("Get_CardList", [&] {
        if (count == nullptr) return;
        std::lock_guard<std::mutex> hold(g_mPortListlock);
        *count = static_cast<int>(g_mCardList.size());
        if (records == nullptr) return;
        std::size_t at = 0;
        for (const auto& entry : g_mCardList) {
            std::memcpy(records + at, &entry.second, sizeof(ControllerData));
            at += sizeof(ControllerData);
        }
    });
}
