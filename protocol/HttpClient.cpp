#include "protocol/HttpClient.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/Address.h"
#include "protocol/Tunables.h"
#include "screenlink.h"

static_assert(sl::kReplyLimitCode == CURLE_WRITE_ERROR,
              "a reply past its limits ends as one past its byte limit does");

std::string g_sServiceIp = "127.0.0.1";

// ---------------------------------------------------------------------------
// Log line
// ---------------------------------------------------------------------------

std::string curtimeTostring() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

namespace {
thread_local std::vector<std::string> t_logSecrets;
}  // namespace

sl::ScopedLogSecret::ScopedLogSecret(std::string secret) { t_logSecrets.push_back(std::move(secret)); }
sl::ScopedLogSecret::~ScopedLogSecret() { t_logSecrets.pop_back(); }

void log(std::string message) {
    for (const std::string& secret : t_logSecrets) {
        if (secret.empty()) continue;
        for (std::size_t at = 0; (at = message.find(secret, at)) != std::string::npos; at += 3)
            message.replace(at, secret.size(), "***");
    }
    std::string line = curtimeTostring();
    line.reserve(line.size() + message.size() + 2);
    line += ':';
    line += message;
    line += '\n';
    sl::write_stdout_line(line);
}

namespace sl {

namespace {

bool is_secret_key(const std::string& key) {
    // "proxyproperty" carries a proxy's address with its account and password.
    static const char* const names[] = {"password",     "password1", "password2",
                                        "pass",         "ppp_password", "sessionid",
                                        "verificationcode", "proxyproperty"};
    for (const char* n : names) {
        std::size_t len = std::char_traits<char>::length(n);
        if (key.size() != len) continue;
        bool same = true;
        for (std::size_t i = 0; i < len && same; ++i)
            same = std::tolower(static_cast<unsigned char>(key[i])) == n[i];
        if (same) return true;
    }
    return false;
}

// The end of the JSON string that starts at text[start] == '"' (the index
// after its closing quote, or text.size() for a cut text).
std::size_t string_end(const std::string& text, std::size_t start) {
    std::size_t i = start + 1;
    while (i < text.size()) {
        if (text[i] == '\\') {
            i += 2;
        } else if (text[i] == '"') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return text.size();
}

// The end of the object or array that starts at text[start] ('{' or '['):
// the index after the bracket that closes it, or text.size() for a cut
// text. Brackets inside strings do not count.
std::size_t container_end(const std::string& text, std::size_t start) {
    std::size_t depth = 0;
    std::size_t i = start;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            i = string_end(text, i);
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return i + 1;
        ++i;
    }
    return text.size();
}

// The value of four hexadecimal digits at text[at..at+4), or -1.
long hex4(const std::string& text, std::size_t at, std::size_t end) {
    if (end < at + 4) return -1;
    long value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The content of the JSON string token text[start, end) as a JSON reader
// decodes it, as far as a key's comparison needs: every secret's name is
// ASCII, so an escape of a character past U+007F stays as written (it
// matches none), and a key is compared as the reader will see it, however
// it is spelled ("\u0073essionid" is "sessionid").
std::string key_text(const std::string& text, std::size_t start, std::size_t end) {
    std::string key;
    const std::size_t last = end > start + 1 && text[end - 1] == '"' ? end - 1 : end;
    for (std::size_t i = start + 1; i < last; ++i) {
        if (text[i] != '\\' || i + 1 >= last) {
            key += text[i];
            continue;
        }
        const char e = text[++i];
        switch (e) {
            case 'b': key += '\b'; break;
            case 'f': key += '\f'; break;
            case 'n': key += '\n'; break;
            case 'r': key += '\r'; break;
            case 't': key += '\t'; break;
            case 'u': {
                const long c = hex4(text, i + 1, last);
                if (c < 0 || c > 0x7F) {
                    key += "\\u";
                    break;
                }
                key += static_cast<char>(c);
                i += 4;
                break;
            }
            default: key += e; break;  // '"', '\\', '/', and what no reader takes
        }
    }
    return key;
}

// Replaces the session token of every ";stok=" in one forward pass: the
// token runs to the next "/" (or escaped "\/"), quote, space or the end of
// the text.
std::string mask_tokens(const std::string& text) {
    static const std::string marker = ";stok=";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t found = text.find(marker, pos);
        if (found == std::string::npos) break;
        const std::size_t begin = found + marker.size();
        std::size_t end = begin;
        while (end < text.size() && text[end] != '/' && text[end] != '\\' && text[end] != '"' &&
               !std::isspace(static_cast<unsigned char>(text[end])))
            ++end;
        out.append(text, pos, begin - pos);
        if (end > begin) out += "***";
        pos = end;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

}  // namespace

std::string mask_secrets(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c != '"') {
            out += c;
            ++i;
            continue;
        }
        std::size_t end = string_end(text, i);
        out.append(text, i, end - i);
        // Is this string a member name followed by ':'?
        std::size_t j = end;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (j >= text.size() || text[j] != ':' || !is_secret_key(key_text(text, i, end))) {
            i = end;
            continue;
        }
        ++j;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        out.append(text, end, j - end);
        if (j < text.size() && text[j] == '"') {
            out += "\"***\"";
            i = string_end(text, j);
        } else if (j < text.size() && (text[j] == '{' || text[j] == '[')) {
            // An object or an array: the whole of it, whatever it holds (a
            // proxy's account and password, a list of session ids).
            out += "***";
            i = container_end(text, j);
        } else if (j < text.size()) {
            // A bare scalar (number, true, false, null).
            std::size_t k = j;
            while (k < text.size() && text[k] != ',' && text[k] != '}' && text[k] != ']' &&
                   !std::isspace(static_cast<unsigned char>(text[k])))
                ++k;
            out += "***";
            i = k;
        } else {
            i = j;
        }
    }
    return mask_tokens(out);
}

std::string log_body(const std::string& body) {
    const std::size_t prefix = tunables().log_body_prefix;
    if (body.size() <= prefix) return mask_secrets(body);
    return mask_secrets(body.substr(0, prefix)) + "... (" + std::to_string(body.size()) +
           " bytes)";
}

namespace {
// Upload workers create handles at the same time: the fault counters are
// read and counted down under one lock.
std::mutex g_faults;

bool take_fault(int& counter) {
    std::lock_guard<std::mutex> lock(g_faults);
    if (counter <= 0) return false;
    --counter;
    return true;
}
}  // namespace

TransportReason::TransportReason(CURL* h) : h_(h) {
    buffer_[0] = '\0';
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, buffer_);
}

TransportReason::~TransportReason() { curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, nullptr); }

namespace {

// The system's text of an error number, whichever strerror_r the C
// library has.
[[maybe_unused]] const char* error_text(int result, const char* buffer) {
    return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* error_text(const char* result, const char*) { return result; }

}  // namespace

int http_outcome(CURL* h, CURLcode code, const std::string& url, const TransportReason* reason) {
    if (code != CURLE_OK) {
        std::string account = reason != nullptr ? reason->text() : "";
        if (account.empty()) account = curl_easy_strerror(code);
        std::string why = "libcurl " + std::to_string(static_cast<int>(code));
        // A failed connection's own reason tells a closed port from a
        // controller that cannot be reached (libcurl's text is the same for
        // both); it is read only for such a failure, since libcurl keeps it
        // from the last one.
        long osError = 0;
        if (code == CURLE_COULDNT_CONNECT && curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osError) == CURLE_OK &&
            osError != 0) {
            char buffer[128] = "";
            why += ", ";
            why += error_text(strerror_r(static_cast<int>(osError), buffer, sizeof buffer), buffer);
        }
        log("request failed: " + mask_secrets(url) + ": " + mask_secrets(account) + " (" + why + ")");
        return static_cast<int>(code);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) return 0;
    log("http status " + std::to_string(status) + " refused " + mask_secrets(url));
    return SL_HTTP_REFUSED;
}

CURL* new_curl_handle() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (take_fault(tunables().curl_handle_faults)) return nullptr;
    return curl_easy_init();
}

bool take_upload_buffer_fault() {
    Tunables& t = tunables();
    {
        std::lock_guard<std::mutex> lock(g_faults);
        if (t.upload_buffer_faults > 0 && t.upload_buffer_fault_skip > 0) {
            --t.upload_buffer_fault_skip;
            return false;
        }
    }
    return take_fault(t.upload_buffer_faults);
}

}  // namespace sl

// ---------------------------------------------------------------------------
// CHttpClient
// ---------------------------------------------------------------------------

CHttpClient::CHttpClient() = default;

CHttpClient::~CHttpClient() {
    // The owner releases the kept handle before (CleanJson); a client that
    // still holds one releases it here rather than leak it.
    if (watchMulti != nullptr) curl_multi_cleanup(watchMulti);
    if (handle != nullptr) curl_easy_cleanup(handle);
    if (headers != nullptr) curl_slist_free_all(headers);
}

size_t CHttpClient::OnWriteData(void* data, size_t size, size_t count, void* userdata) {
    if (data == nullptr || userdata == nullptr) return static_cast<size_t>(-1);
    try {
        static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size * count);
    } catch (...) {
        return static_cast<size_t>(-1);
    }
    return count;
}

size_t CHttpClient::OnWriteBounded(void* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<sl::ReplySink*>(userdata);
    if (data == nullptr || sink == nullptr || sink->text == nullptr)
        return static_cast<size_t>(-1);
    const size_t n = size * count;
    // Refused whole: nothing past the limit is kept, and libcurl reads no
    // more.
    if (n > sink->limit || sink->text->size() > sink->limit - n) return static_cast<size_t>(-1);
    try {
        sink->text->append(static_cast<const char*>(data), n);
    } catch (...) {
        return static_cast<size_t>(-1);
    }
    return count;
}

int CHttpClient::OnDebug(CURL*, curl_infotype, char*, size_t, void*) { return 0; }

size_t CHttpClient::OnReadData(void* buffer, size_t size, size_t count, void* stream) {
    if (stream == nullptr) return 0;
    return std::fread(buffer, size, count, static_cast<std::FILE*>(stream));
}

int CHttpClient::progresscallback(void* clientp, curl_off_t, curl_off_t, curl_off_t ultotal,
                                  curl_off_t ulnow) {
    auto* client = static_cast<CHttpClient*>(clientp);
    if (client == nullptr || !client->progressFunc) return 0;
    try {
        return client->progressFunc(static_cast<double>(ultotal), static_cast<double>(ulnow));
    } catch (...) {
        return 1;  // a failing progress function aborts the transfer
    }
}

curl_slist* CHttpClient::JsonHeaders() {
    curl_slist* list = curl_slist_append(nullptr, "Accept:text/json");
    curl_slist* more = curl_slist_append(list, "Content-Type: application/json;charset=UTF-8");
    if (more == nullptr) {
        curl_slist_free_all(list);
        return nullptr;
    }
    return more;
}

curl_slist* CHttpClient::AddRelayHost(curl_slist* list, const std::string& url) {
    const std::string host = sl::relay_host_header(url);
    if (host.empty()) return list;
    curl_slist* more = curl_slist_append(list, host.c_str());
    return more != nullptr ? more : list;
}

void CHttpClient::ApplyDebug(CURL* h) const {
    if (!debug) return;
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &CHttpClient::OnDebug);
}

int CHttpClient::InitJson(const std::string& url) {
    CURL* fresh = sl::new_curl_handle();
    if (fresh == nullptr) return CURLE_FAILED_INIT;  // 2
    if (handle != nullptr) curl_easy_cleanup(handle);
    handle = fresh;
    const sl::Tunables& t = sl::tunables();
    curl_slist* list = JsonHeaders();
    ApplyDebug(handle);
    ApplyLoopbackSource(handle);
    ArmJson(url, list, t.json_connect_ms, t.json_timeout_ms);
    return 0;
}

void CHttpClient::ArmJson(const std::string& url, curl_slist* list, long connectMs,
                          long timeoutMs) {
    keptConnectMs = connectMs;
    keptTimeoutMs = timeoutMs;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CHttpClient::OnWriteData);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
    if (headers != nullptr) curl_slist_free_all(headers);
    headers = list;
}

int CHttpClient::ResetUrl(const std::string& url) {
    if (handle != nullptr) curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    return 0;
}

void CHttpClient::ClearForm() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    curl_easy_setopt(handle, CURLOPT_HTTPPOST, nullptr);
#pragma GCC diagnostic pop
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, nullptr);
}

int CHttpClient::PostJson(const std::string& url, const std::string& body, std::string& reply) {
    // A caller's bound (sl::JsonWaitBound) caps both limits below; once its
    // time is up nothing is sent. A transfer cancelled before this post
    // gives it the cancel's short wait at most.
    long connectMs = keptConnectMs;
    long timeoutMs = keptTimeoutMs;
    const bool cancelledBefore = Cancelled();
    if (jsonDeadline != Deadline::max() || cancelledBefore) {
        long long left = sl::json_time_left(*this).count();
        if (cancelledBefore) left = std::min<long long>(left, sl::tunables().cancel_wait_ms);
        if (left <= 0) {
            log(sl::log_body(url + "post:" + body));
            log("not sent: no time left");
            return CURLE_OPERATION_TIMEDOUT;
        }
        // libcurl reads 0 as no limit at all.
        if (connectMs <= 0 || connectMs > left) connectMs = static_cast<long>(left);
        if (timeoutMs <= 0 || timeoutMs > left) timeoutMs = static_cast<long>(left);
    }
    if (handle == nullptr) {
        int r = InitJson(url);
        if (r != 0) return r;
    }
    // Re-arm the kept handle for a JSON post: a multipart post, download or
    // relay upload before this one may have left it pointing at a freed
    // form, header list or reply sink of its own.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    ClearForm();
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CHttpClient::OnWriteData);

    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CHttpClient::OnWriteBounded);
    // The limits of the last InitJson or SetPostHead: a download or upload
    // in between left its own (a download has no whole limit at all).
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 0L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 0L);

    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    sl::ReplySink sink{&reply, reply.size() + ReplyLimit()};
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    // Watched only when a cancel may still come: a post made after it has
    // its short limits already.
    bool cut = false;
    sl::TransportReason reason(handle);
    CURLcode code = cancelSource != nullptr && !cancelledBefore ? PerformWatched(&cut)
                                                                : curl_easy_perform(handle);
    // The sink is the caller's text: never leave the handle pointing at it.
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CHttpClient::OnWriteData);

    log(sl::log_body(url + "post:" + body));
    if (cut) {
        log("cancelled: no reply waited for");
        return -10;
    }
    log(sl::log_body(reply));
    return sl::http_outcome(handle, code, url, &reason);
}

CURLcode CHttpClient::PerformWatched(bool* cut) {
    *cut = false;
    if (watchMulti == nullptr) watchMulti = curl_multi_init();
    if (watchMulti == nullptr || curl_multi_add_handle(watchMulti, handle) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    const long pollMs = std::max(1L, sl::tunables().cancel_poll_ms);
    CURLcode result = CURLE_FAILED_INIT;  // unless libcurl says how it ended
    for (;;) {
        int running = 0;
        if (curl_multi_perform(watchMulti, &running) != CURLM_OK) break;
        bool done = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(watchMulti, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;
        if (Cancelled()) {
            // Taking the handle out ends the request and drops its
            // connection.
            *cut = true;
            break;
        }
        if (curl_multi_poll(watchMulti, nullptr, 0, static_cast<int>(std::min(pollMs, 1000L)), nullptr) !=
            CURLM_OK)
            break;
    }
    curl_multi_remove_handle(watchMulti, handle);
    return result;
}

void CHttpClient::SetCancelSource(const CHttpClient* source) {
    cancelSource = source;
    if (source == nullptr && watchMulti != nullptr) {
        curl_multi_cleanup(watchMulti);
        watchMulti = nullptr;
    }
}

std::string CHttpClient::PeerAddress() const {
    if (handle == nullptr) return std::string();
    char* ip = nullptr;
    long port = 0;
    if (curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || ip == nullptr || *ip == '\0' ||
        curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &port) != CURLE_OK || port <= 0)
        return std::string();
    std::string address(ip);
    // An IPv4 address reached through its IPv4-mapped IPv6 form
    // ("[::ffff:198.51.100.2]") is that IPv4 address: one controller, one
    // name, however the host wrote it.
    in6_addr v6{};
    char v4[INET_ADDRSTRLEN];
    if (inet_pton(AF_INET6, ip, &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6) &&
        inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4) != nullptr)
        address = v4;
    const bool bracketed = address.find(':') != std::string::npos;
    return (bracketed ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

namespace sl {

std::string relay_host_header(const std::string& url) {
    std::string host;
    if (!url_host(g_sServiceIp, host) || url.find(host) == std::string::npos) return std::string();
    return "Host:" + host;
}

JsonWaitBound::JsonWaitBound(CHttpClient& client, std::chrono::milliseconds limit)
    : client_(client), before_(client.JsonDeadline()) {
    // A limit of weeks is none (and must not overflow the clock).
    if (limit > std::chrono::hours(24 * 7)) return;
    const CHttpClient::Deadline end = std::chrono::steady_clock::now() + limit;
    if (end < before_) client_.SetJsonDeadline(end);
}

JsonWaitBound::~JsonWaitBound() { client_.SetJsonDeadline(before_); }

CancelWatch::CancelWatch(CHttpClient& client, const CHttpClient& source)
    : client_(client), before_(client.CancelSource()) {
    client_.SetCancelSource(&source);
}

CancelWatch::~CancelWatch() { client_.SetCancelSource(before_); }

FilesFromMemory::FilesFromMemory(CHttpClient& client, const FileContents& contents)
    : client_(client), before_(client.FileContentsHeld()) {
    client_.SetFileContents(&contents);
}

FilesFromMemory::~FilesFromMemory() { client_.SetFileContents(before_); }

std::chrono::milliseconds json_time_left(const CHttpClient& client) {
    const CHttpClient::Deadline end = client.JsonDeadline();
    if (end == CHttpClient::Deadline::max()) return std::chrono::milliseconds::max();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace sl

std::size_t CHttpClient::ReplyLimit() const {
    const std::size_t limit = sl::tunables().json_reply_limit;
    return replyLimit > 0 && replyLimit < limit ? replyLimit : limit;
}

void CHttpClient::CleanJson() {
    if (handle != nullptr) {
        curl_easy_cleanup(handle);
        handle = nullptr;
    }
}

void CHttpClient::SetPostHead(const std::string& url) {
    if (handle == nullptr) return;
    const sl::Tunables& t = sl::tunables();
    curl_slist* list = AddRelayHost(JsonHeaders(), url);
    ArmJson(url, list, t.posthead_connect_ms, t.posthead_timeout_ms);
}

// ---------------------------------------------------------------------------
// Self-contained requests
// ---------------------------------------------------------------------------

int CHttpClient::Simple(const std::string& url, const std::string* body, std::string& reply,
                        bool tls, const char* caFile, bool jsonHeaders) {
    CURL* h = sl::new_curl_handle();
    if (h == nullptr) return CURLE_FAILED_INIT;
    const sl::Tunables& t = sl::tunables();
    curl_slist* list = jsonHeaders ? JsonHeaders() : nullptr;
    ApplyDebug(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (body != nullptr) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
    }
    if (list != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, nullptr);
    sl::ReplySink sink{&reply, reply.size() + ReplyLimit()};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CHttpClient::OnWriteBounded);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (tls) {
        // The peer is always verified; a CA file only changes whom we trust.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (caFile != nullptr) curl_easy_setopt(h, CURLOPT_CAINFO, caFile);
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, t.plain_connect_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, t.plain_timeout_ms);
    int result = 0;
    {
        sl::TransportReason reason(h);
        result = sl::http_outcome(h, curl_easy_perform(h), url, &reason);
    }
    curl_easy_cleanup(h);
    if (list != nullptr) curl_slist_free_all(list);
    return result;
}

int CHttpClient::Post(const std::string& url, const std::string& body, std::string& reply) {
    return Simple(url, &body, reply, false, nullptr, false);
}

int CHttpClient::Get(const std::string& url, std::string& reply) {
    return Simple(url, nullptr, reply, false, nullptr, false);
}

int CHttpClient::Posts(const std::string& url, const std::string& body, std::string& reply,
                       const char* caFile) {
    return Simple(url, &body, reply, true, caFile, false);
}

int CHttpClient::Gets(const std::string& url, std::string& reply, const char* caFile) {
    return Simple(url, nullptr, reply, true, caFile, false);
}

int CHttpClient::GetJson(const std::string& url, std::string& reply) {
    return Simple(url, nullptr, reply, false, nullptr, true);
}

namespace {

// The header list of a one-file multipart post.
curl_slist* multipart_headers(bool postman) {
    curl_slist* list = nullptr;
    auto add = [&list](const char* h) {
        curl_slist* more = curl_slist_append(list, h);
        if (more != nullptr) list = more;
    };
    if (postman) {
        add("Postman-Token: 00000000-1111-2222-3333-444444444444");
        add("cache-control: no-cache");
        add("Content-Type: multipart/form-data");
    } else {
        add("cache-control: no-cache");
        add("Connection: keep-alive");
    }
    add("Expect:");
    return list;
}

// A form of one part: `name`, the content of the file at `path` (read while
// the request is sent), file name "file".
curl_mime* one_file_form(CURL* h, const std::string& path, const std::string& name) {
    curl_mime* form = curl_mime_init(h);
    if (form == nullptr) return nullptr;
    curl_mimepart* part = curl_mime_addpart(form);
    if (part != nullptr) {
        curl_mime_name(part, name.c_str());
        curl_mime_filedata(part, path.c_str());
        curl_mime_filename(part, "file");
    }
    return form;
}

// A part whose content libcurl reads from `bytes` as the request goes out
// (no copy is made); `bytes` must outlive the request.
struct MemoryPart {
    const std::string* bytes;
    std::size_t at;
};

size_t read_memory_part(char* into, size_t size, size_t count, void* arg) {
    auto* part = static_cast<MemoryPart*>(arg);
    const std::size_t left = part->bytes->size() - part->at;
    const std::size_t n = std::min(left, size * count);
    std::memcpy(into, part->bytes->data() + part->at, n);
    part->at += n;
    return n;
}

int seek_memory_part(void* arg, curl_off_t offset, int origin) {
    auto* part = static_cast<MemoryPart*>(arg);
    if (origin != SEEK_SET || offset < 0 ||
        static_cast<unsigned long long>(offset) > part->bytes->size())
        return CURL_SEEKFUNC_CANTSEEK;
    part->at = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

void free_memory_part(void* arg) { delete static_cast<MemoryPart*>(arg); }

CURLcode memory_part(curl_mimepart* part, const std::string& bytes) {
    auto* source = new (std::nothrow) MemoryPart{&bytes, 0};
    if (source == nullptr) return CURLE_OUT_OF_MEMORY;
    const CURLcode set = curl_mime_data_cb(part, static_cast<curl_off_t>(bytes.size()),
                                           &read_memory_part, &seek_memory_part,
                                           &free_memory_part, source);
    if (set != CURLE_OK) delete source;
    return set;
}

}  // namespace

void CHttpClient::ArmMultipart(CURL* h, const std::string& url, curl_mime* form,
                               curl_slist* list, sl::ReplySink& sink) {
    const sl::Tunables& t = sl::tunables();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CHttpClient::OnWriteBounded);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, t.multipart_connect_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, t.multipart_timeout_ms);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form);
}

int CHttpClient::PerformMultipart(const std::string& url, curl_mime* form, curl_slist* list,
                                  std::string& reply) {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "POST");
    sl::ReplySink sink{&reply, reply.size() + ReplyLimit()};
    ArmMultipart(handle, url, form, list, sink);
    int result = 0;
    {
        sl::TransportReason reason(handle);
        result = sl::http_outcome(handle, curl_easy_perform(handle), url, &reason);
    }
    // The form, the list and the reply text end here: leave the handle
    // pointing at none of them.
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CHttpClient::OnWriteData);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl_mime_free(form);
    curl_slist_free_all(list);
    return result;
}

int CHttpClient::PostFile(const std::string& url, const std::string& path,
                          const std::string& name) {
    if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    std::string reply;
    curl_mime* form = one_file_form(handle, path, name);
    curl_slist* list = AddRelayHost(multipart_headers(true), url);
    return PerformMultipart(url, form, list, reply);
}

int CHttpClient::PostMultiFiles(const std::string& url, std::vector<std::string>& files,
                                std::vector<std::string>& names, std::string command,
                                std::string* replyOut) {
    // Every file needs the name of its part: a short list would make parts
    // up from nothing, so nothing is sent.
    if (names.size() < files.size()) return -1;
    if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    std::string reply;
    curl_mime* form = curl_mime_init(handle);
    if (form == nullptr) return CURLE_OUT_OF_MEMORY;
    for (std::size_t i = 0; i < files.size(); ++i) {
        curl_mimepart* part = curl_mime_addpart(form);
        if (part == nullptr) {
            curl_mime_free(form);
            return CURLE_OUT_OF_MEMORY;
        }
        curl_mime_name(part, names[i].c_str());
        const std::string fileName = "file" + std::to_string(i);
        // The content is the bytes held for the path, or read from the local
        // file while the request is sent.
        const auto held = fileContents != nullptr ? fileContents->find(files[i])
                                                  : sl::FileContents::const_iterator();
        CURLcode set = fileContents != nullptr && held != fileContents->end()
                           ? memory_part(part, held->second)
                           : curl_mime_filedata(part, files[i].c_str());
        curl_mime_filename(part, fileName.c_str());
        if (set != CURLE_OK) {
            curl_mime_free(form);
            return static_cast<int>(set);
        }
    }
    if (!command.empty()) {
        curl_mimepart* part = curl_mime_addpart(form);
        if (part == nullptr) {
            curl_mime_free(form);
            return CURLE_OUT_OF_MEMORY;
        }
        curl_mime_name(part, "command");
        curl_mime_data(part, command.data(), command.size());
        curl_mime_type(part, "text/json");
    }
    curl_slist* list = multipart_headers(true);
    const int code = PerformMultipart(url, form, list, reply);
    if (replyOut != nullptr) *replyOut += reply;
    return code;
}

namespace {

// Where a download goes: the target, and the temporary file beside it that
// gathers the body until the transfer has completed.
struct DownloadTarget {
    std::string localPath;
    std::string tempPath;
    std::FILE* stream = nullptr;
    long long written = 0;  // bytes taken so far
    long long limit = 0;    // the most a download may bring
};

// Appends the file `from` to `to` (created when absent). On a failure `to`
// is cut back to its former length, so that it holds no partial tail.
bool append_file(const std::string& from, const std::string& to) {
    std::FILE* in = std::fopen(from.c_str(), "rb");
    if (in == nullptr) return false;
    std::FILE* out = std::fopen(to.c_str(), "ab");
    if (out == nullptr) {
        std::fclose(in);
        return false;
    }
    struct stat st {};
    const off_t before = fstat(fileno(out), &st) == 0 ? st.st_size : 0;
    char block[65536];
    bool ok = true;
    size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0) {
        if (std::fwrite(block, 1, n, out) != n) {
            ok = false;
            break;
        }
    }
    if (std::ferror(in)) ok = false;
    if (std::fflush(out) != 0) ok = false;
    if (!ok && ftruncate(fileno(out), before) != 0) {
        // Nothing more can be done; the failure is reported all the same.
    }
    if (std::fclose(out) != 0) ok = false;
    std::fclose(in);
    return ok;
}

}  // namespace

size_t CHttpClient::my_fwrite(void* data, size_t size, size_t count, void* target) {
    auto* t = static_cast<DownloadTarget*>(target);
    if (t == nullptr || data == nullptr) return static_cast<size_t>(-1);
    const long long n = static_cast<long long>(size * count);
    // Past the limit the block is refused: the download ends with a write
    // error and the target is left as it was.
    if (n > t->limit - t->written) return static_cast<size_t>(-1);
    try {
        if (t->stream == nullptr) {
            std::string name = t->localPath + ".partXXXXXX";
            int fd = mkstemp(&name[0]);
            if (fd < 0) return static_cast<size_t>(-1);
            t->stream = fdopen(fd, "wb");
            if (t->stream == nullptr) {
                ::close(fd);
                ::unlink(name.c_str());
                return static_cast<size_t>(-1);
            }
            t->tempPath = name;
        }
    } catch (...) {
        return static_cast<size_t>(-1);
    }
    t->written += n;
    return std::fwrite(data, size, count, t->stream);
}

int CHttpClient::GetFile(const std::string& url, const std::string& localPath, long long expectedBytes) {
    if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    const sl::Tunables& t = sl::tunables();
    DownloadTarget target;
    target.localPath = localPath;
    target.limit = t.download_limit;
    ClearForm();
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &CHttpClient::progresscallback);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CHttpClient::my_fwrite);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, t.download_connect_ms);
    // No limit on the whole download: a large file may take long. A
    // controller that stops sending is caught by the low-speed limit.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, t.low_speed_bytes);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, t.low_speed_seconds);
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    // A refused download (a 404 page, a proxy's 502) is no body of the
    // file: it is dropped like a cut one.
    int result = 0;
    {
        sl::TransportReason reason(handle);
        result = sl::http_outcome(handle, curl_easy_perform(handle), url, &reason);
    }
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CHttpClient::OnWriteData);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 0L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 0L);

    if (result == 0 && expectedBytes >= 0 && target.written != expectedBytes) {
        log("download of " + sl::mask_secrets(url) + ": " + std::to_string(target.written) + " bytes, not the " +
            std::to_string(expectedBytes) + " of the file; nothing appended");
        result = -1;
    }
    if (target.stream != nullptr) {
        if (std::fclose(target.stream) != 0 && result == 0) result = CURLE_WRITE_ERROR;
        // Only a whole body reaches the target; a cut one is dropped.
        if (result == 0 && !append_file(target.tempPath, localPath)) result = CURLE_WRITE_ERROR;
        ::unlink(target.tempPath.c_str());
    }
    return result;
}

int CHttpClient::MultiPostFile(const std::string& url, const std::string& path,
                               const std::string& name) {
    CURL* h = sl::new_curl_handle();
    if (h == nullptr) return CURLE_FAILED_INIT;
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        curl_easy_cleanup(h);
        return CURLE_FAILED_INIT;
    }
    std::string reply;
    curl_mime* form = one_file_form(h, path, name);
    curl_slist* list = multipart_headers(false);
    ApplyDebug(h);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CHttpClient::progresscallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    sl::ReplySink sink{&reply, ReplyLimit()};
    ArmMultipart(h, url, form, list, sink);

    int result = 0;
    {
        sl::TransportReason reason(h);
        curl_multi_add_handle(multi, h);
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        while (mc == CURLM_OK && running > 0) {
            // libcurl's own wait: at most one second, shorter when its timers
            // ask for it.
            mc = curl_multi_wait(multi, nullptr, 0, 1000, nullptr);
            if (mc != CURLM_OK) break;
            mc = curl_multi_perform(multi, &running);
        }
        // A transfer that failed is reported as such, not as the loop's success.
        result = static_cast<int>(mc);
        if (mc == CURLM_OK) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == h)
                    result = sl::http_outcome(h, msg->data.result, url, &reason);
            }
        }
    }
    curl_multi_remove_handle(multi, h);
    curl_multi_cleanup(multi);
    curl_mime_free(form);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return result;
}

int CHttpClient::Download(const std::string&, const std::string&) { return -1; }

namespace {

// libcurl's open-socket callback of RecordLoopbackSource: a socket bound to
// 127.0.0.1 on a port the system chooses, stored in *clientp before libcurl
// connects it.
curl_socket_t open_loopback_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    if (purpose != CURLSOCKTYPE_IPCXN || address->family != AF_INET) return CURL_SOCKET_BAD;
    const int fd = ::socket(AF_INET, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    static_cast<std::atomic<int>*>(clientp)->store(ntohs(local.sin_port));
    return fd;
}

}  // namespace

void CHttpClient::ApplyLoopbackSource(CURL* h) const {
    if (loopbackSource == nullptr) return;
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_loopback_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, static_cast<void*>(loopbackSource));
}
