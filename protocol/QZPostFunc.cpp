// The session object: transport set-up, verification code, login, logout,
// password operations, and the request senders that every remote function
// goes through.
#include "protocol/QZPostFunc.h"

#include <chrono>
#include <thread>

#include "protocol/Sleep.h"
#include "protocol/Tunables.h"
#include "protocol/sha1_md5.h"

namespace {

const char kAsyncRefusal[] = "Asynchronous program is invalid on Synchronous mode.";

// SHA-1 of the text's bytes as 40 lower-case hexadecimal digits.
std::string sha1_hex(const std::string& text) {
    unsigned char digest[20];
    sha1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(40);
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    return out;
}

std::string base64(const std::string& text) {
    std::string out;
    Base64Encode(&out, text);
    return out;
}

}  // namespace

namespace sl {

bool usable_session_id(const std::string& id) {
    if (id.empty() || id == "." || id == ".." || id.size() > tunables().session_id_limit) return false;
    for (const char c : id) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '_' && c != '.' && c != '~') return false;
    }
    return true;
}

}  // namespace sl

// ---------------------------------------------------------------------------
// Construction and transport
// ---------------------------------------------------------------------------

QZPostFunc::QZPostFunc() = default;

QZPostFunc::~QZPostFunc() { CleanHttp(); }

void QZPostFunc::InitHttp(std::string baseUrl) {
    const sl::Tunables& t = sl::tunables();
    int attempts = t.init_http_attempts > 0 ? t.init_http_attempts : 1;
    for (int i = 0; i < attempts; ++i) {
        if (http.InitJson(baseUrl) == 0) break;
        // libcurl had no handle to give: wait before the next attempt. After
        // the last one the URL is stored all the same, and the first request
        // asks for a handle again (and fails with 2 if there is still none).
        if (i + 1 < attempts)
            sl::sleep_for(std::chrono::milliseconds(t.init_http_retry_ms));
    }
    url = baseUrl;
}

void QZPostFunc::CleanHttp() { http.CleanJson(); }

std::string QZPostFunc::GetUrl() { return url; }

void QZPostFunc::CutSessionFromUrl() {
    std::size_t pos = url.find(";stok");
    if (pos != std::string::npos && pos > 0) url.erase(pos);
}

// ---------------------------------------------------------------------------
// Verification code and login
// ---------------------------------------------------------------------------

int QZPostFunc::GetVerificationCode() {
    FieldMap out;
    int r = SendSimpleStyle("GetVerificationCode", out);
    auto it = out.find("verificationcode");
    if (it == out.end()) {
        verificationCode.clear();
        log("SendSimpleStyle >> GetVerificationCode >> findCode >> null");
        return -1;
    }
    verificationCode = it->second;
    return r;
}

int QZPostFunc::Login(FieldMap record, bool plain) {
    // A record without a password is refused before anything is sent: no
    // built-in password ever stands in for the caller's.
    auto pw = record.find("password");
    if (pw == record.end()) return -1;
    const std::string password = pw->second;

    int r = GetVerificationCode();
    if (r != 0) return r;

    loginParams = record;
    record["verificationcode"] = verificationCode;
    record["password"] =
        plain ? verificationCode + password : sha1_hex(verificationCode + sha1_hex(password));

    FieldMap out;
    r = SendMapStyle(record, "UserLogin", out);
    auto sid = out.find("sessionid");
    if (sid == out.end()) {
        sessionId.clear();
        return r != 0 ? r : -1;
    }
    // The id becomes part of every URL of the session (and of the upload
    // header): one that would not stand there as it is would send the
    // session's requests to another path, or split a header, and one of
    // megabytes would go out with every request. Such a login fails before
    // any request names it.
    if (!sl::usable_session_id(sid->second)) {
        const std::size_t length = sid->second.size();
        sessionId.clear();
        log(length > sl::tunables().session_id_limit
                ? "UserLogin: the controller's session id of " + std::to_string(length) +
                      " characters is longer than " + std::to_string(sl::tunables().session_id_limit) +
                      "; login refused"
                : std::string("UserLogin: the controller's session id is not usable in a URL; login refused"));
        return -1;
    }
    sessionId = sid->second;
    const std::string base = url;
    uploadUrl = base + "upload";
    downloadUrl = base + "download/";
    dynamicUrl = base + "dynamic/" + ";stok=" + sessionId + "/";
    url = base + ";stok=" + sessionId + "/";
    http.ResetUrl(url);
    return r;
}

int QZPostFunc::UserLogin(FieldMap record) { return Login(std::move(record), false); }

int QZPostFunc::UserLogin1(FieldMap record) { return Login(std::move(record), true); }

int QZPostFunc::UserLogout() {
    int r = SendSimpleStyle("UserLogout");
    sessionId.clear();
    url.clear();
    return r;
}

// ---------------------------------------------------------------------------
// Logging in again
// ---------------------------------------------------------------------------

int QZPostFunc::LoginAgain(bool freshTransport, const std::string& sessionUrl,
                           const std::string& sessionIdBefore) {
    const auto point_at = [&](const std::string& target) {
        if (freshTransport) {
            InitHttp(target);
        } else {
            http.SetPostHead(target);
        }
    };
    url = sessionUrl;
    CutSessionFromUrl();
    point_at(url);
    const int r = UserLogin(loginParams);
    if (r != 0) {
        // A failed login leaves the session as it was: its URL keeps its
        // session id, so later requests and the logout still name it.
        point_at(sessionUrl);
        url = sessionUrl;
        sessionId = sessionIdBefore;
    }
    return r;
}

int QZPostFunc::Relogin(bool freshTransport) {
    const std::string sessionUrl = url;
    const std::string sessionIdBefore = sessionId;
    // The session it replaces ends first, so that the login never needs a
    // second session (a controller that allows one refuses it). The outcome
    // of that logout is not the caller's: the controller may have forgotten
    // the session already, which is why a re-login is made.
    if (!sessionIdBefore.empty()) (void)UserLogout();
    // A refused login leaves the URL and the session id naming the ended
    // session: its requests are refused, and EndSession (net_logout) still
    // ends the handle, with a login of the kept record and its logout.
    return LoginAgain(freshTransport, sessionUrl, sessionIdBefore);
}

bool QZPostFunc::SessionForgotten(int logoutCode) {
    // A refused logout alone does not say why. When a heartbeat of the same
    // session is refused alike, the controller no longer knows the session
    // (it restarted, or timed it out); a transport failure says nothing.
    if (!lastRefused_) return false;
    const int beat = Heartbeat();
    return lastRefused_ && beat == logoutCode;
}

int QZPostFunc::EndSession() {
    const std::string sessionUrl = url;
    const std::string sessionIdBefore = sessionId;
    int r = UserLogout();
    if (r == 0) return 0;
    url = sessionUrl;
    sessionId = sessionIdBefore;
    // A session the controller forgot cannot be logged out; one of the kept
    // record is opened and ended instead, so that the caller's session can
    // always be ended.
    if (SessionForgotten(r) && LoginAgain(true, sessionUrl, sessionIdBefore) == 0) {
        const int again = UserLogout();
        if (again == 0) return 0;
        url = sessionUrl;
        sessionId = sessionIdBefore;
    }
    // Not ended: the session stays as it was, to be ended later.
    return r;
}

// ---------------------------------------------------------------------------
// Passwords
// ---------------------------------------------------------------------------

int QZPostFunc::ChangePassword(FieldMap record) {
    // Both fields carry the new password; none is ever made up.
    auto p1 = record.find("password1");
    auto p2 = record.find("password2");
    if (p1 == record.end() || p2 == record.end()) return -1;
    p1->second = sha1_hex(p1->second);
    p2->second = base64(sha1_hex(p2->second));
    record["username"] = sl::tunables().builtin_account;
    return SendMapStyle(record, "ChangePassword");
}

int QZPostFunc::ChangePassword1(FieldMap record) {
    auto p1 = record.find("password1");
    auto p2 = record.find("password2");
    if (p1 == record.end() || p2 == record.end()) return -1;
    p2->second = base64(p2->second);
    record["username"] = sl::tunables().builtin_account;
    return SendMapStyle(record, "ChangePassword");
}

int QZPostFunc::ResetPassword(std::string username) {
    FieldMap record;
    record["username"] = username;
    return SendMapStyle(record, "ResetPassword");
}

// ---------------------------------------------------------------------------
// Senders: common steps
// ---------------------------------------------------------------------------

void QZPostFunc::NoteError(const std::string& message) {
    if (message.empty()) return;
    const std::size_t kept = sl::tunables().error_messages_kept;
    if (kept == 0) return;
    if (errors.size() >= kept) errors.erase(errors.begin(), errors.end() - (kept - 1));
    errors.push_back(message);
}

int QZPostFunc::Exchange(const std::string& function, const std::string& text, ptree& tree,
                         std::string& message) {
    lastRefused_ = false;
    std::string reply;
    int r = http.PostJson(url, text, reply);
    if (r != 0) return r;
    if (reply.empty()) return -1;
    std::string code;
    int status = ParseJson(reply, function, tree, message, code, lastRefused_);
    NoteError(message);
    return status;
}

int QZPostFunc::SendInput(const std::string& name, const ptree& input, ptree& tree,
                          std::string& message) {
    std::string text;
    if (GenerateJson(GenerateProtocol(name, input, "", ""), text) != 0) return -1;
    return Exchange(name, text, tree, message);
}

int QZPostFunc::SendNoInput(const std::string& name, ptree& tree, std::string& message) {
    std::string text;
    GenerateJson(GenerateProtocolSimple(name, "", ""), text);
    return Exchange(name, text, tree, message);
}

// ---------------------------------------------------------------------------
// Senders without input
// ---------------------------------------------------------------------------

int QZPostFunc::SendSimpleStyle(std::string name) {
    ptree tree;
    std::string message;
    return SendNoInput(name, tree, message);
}

int QZPostFunc::SendSimpleStyle(std::string name, std::vector<std::string>& out) {
    ptree tree;
    std::string message;
    int r = SendNoInput(name, tree, message);
    return r != 0 ? r : ParseJsonResult(tree, out);
}

int QZPostFunc::SendSimpleStyle(std::string name, FieldMap& out) {
    ptree tree;
    std::string message;
    int r = SendNoInput(name, tree, message);
    return r != 0 ? r : ParseJsonResult(tree, out);
}

int QZPostFunc::SendSimpleStyle(std::string name, FieldMapList& out) {
    ptree tree;
    std::string message;
    int r = SendNoInput(name, tree, message);
    return r != 0 ? r : ParseJsonResult(tree, out, "sensorList");
}

int QZPostFunc::SendSimpleStyle(std::string name, FontQueryResult& out) {
    ptree tree;
    std::string message;
    int r = SendNoInput(name, tree, message);
    return r != 0 ? r : ParseJsonResult(tree, out);
}

// ---------------------------------------------------------------------------
// Senders with input
// ---------------------------------------------------------------------------

int QZPostFunc::SendVectorStyle(std::vector<std::string> list, std::string name,
                                std::string key) {
    ptree tree;
    std::string message;
    return SendInput(name, GenerateInput(list, key), tree, message);
}

int QZPostFunc::SendVectorStyle(std::vector<std::string> list, std::string name, FieldMap& out,
                                std::string key) {
    ptree tree;
    std::string message;
    int r = SendInput(name, GenerateInput(list, key), tree, message);
    return r != 0 ? r : ParseJsonResult(tree, out);
}

int QZPostFunc::SendVectorMapStyle(std::vector<std::string> list1,
                                   std::vector<std::string> list2, FieldMap record,
                                   std::string name, std::string key1, std::string key2) {
    ptree tree;
    std::string message;
    return SendInput(name, GenerateInput(list1, list2, record, key1, key2), tree, message);
}

int QZPostFunc::SendMapStyle(FieldMap record, std::string name) {
    ptree tree;
    std::string message;
    int r = SendInput(name, GenerateInput(record), tree, message);
    // The controller's refusal of an asynchronous program in synchronous mode
    // has a code of its own for the callers, whatever number it carried.
    if (message.find(kAsyncRefusal) != std::string::npos) return 100;
    return r;
}

int QZPostFunc::SendMapStyle(FieldMap record, std::string name, FieldMap& out) {
    ptree tree;
    std::string message;
    int r = SendInput(name, GenerateInput(record), tree, message);
    return r != 0 ? r : ParseJsonResult(tree, out);
}

int QZPostFunc::SendMapStyle(FieldMap record, FieldMap sub, std::string name, std::string key,
                             FieldMap& out) {
    ptree tree;
    std::string message;
    int r = SendInput(name, GenerateInput(record, sub, name, key, true), tree, message);
    return r != 0 ? r : ParseJsonResult(tree, out);
}

int QZPostFunc::SendMapStyle(FieldMap record, FieldMap sub, std::string name, std::string key,
                             FieldMap& out, FieldMap& out2) {
    ptree tree;
    std::string message;
    int r = SendInput(name, GenerateInput(record, sub, name, key, false), tree, message);
    return r != 0 ? r : ParseJsonResult(tree, out, out2);
}

int QZPostFunc::SendVectorMapStyle(FieldMapList records, std::string name, std::string) {
    ptree tree;
    std::string message;
    return SendInput(name, GenerateInput(records, "items"), tree, message);
}

int QZPostFunc::SendVectorMapStyle(FieldMapList records, std::string name, FieldMap& out) {
    ptree tree;
    std::string message;
    int r = SendInput(name, GenerateInput(records, "items"), tree, message);
    return r != 0 ? r : ParseJsonResult(tree, out);
}

int QZPostFunc::SendVectorMapStyle(FieldMapList records, std::string name, FieldMapList& out) {
    ptree tree;
    std::string message;
    int r = SendInput(name, GenerateInput(records, "items"), tree, message);
    return r != 0 ? r : ParseJsonResult(tree, out, "items");
}

int QZPostFunc::SendMapVectorMapStyle(FieldMap record, FieldMapList records, std::string name,
                                      std::string key) {
    ptree tree;
    std::string message;
    return SendInput(name, GenerateInput(record, records, key), tree, message);
}

int QZPostFunc::SendMapVectorsMapStyle(FieldMap record, FieldMapList outer, FieldMapList inner,
                                       std::string name, std::string key1, std::string key2) {
    ptree tree;
    std::string message;
    return SendInput(name, GenerateInput(record, outer, inner, key1, key2), tree, message);
}

std::string QZPostFunc::SendMapStyleSerial(FieldMap record, std::string name) {
    std::string text;
    if (GenerateJson(GenerateProtocolSerial(name, GenerateInput(record)), text) != 0) return "";
    return text;
}

// ---------------------------------------------------------------------------
// Input helpers
// ---------------------------------------------------------------------------

FieldMap QZPostFunc::TypeToMap(int value, std::string key) {
    FieldMap record;
    record[key] = std::to_string(value);
    return record;
}

FieldMap QZPostFunc::VectorToMap(std::vector<int> values, std::string key) {
    FieldMap record;
    for (int v : values) record[key] = std::to_string(v);
    return record;
}
