// HTTP transport of the controller protocol client, on libcurl's easy
// interface: JSON posts on one long-lived handle (the kept handle), a few
// self-contained requests, and the two values that a program transfer leans
// on: the upload-enabled flag (also the cancel switch) and the uploaded-bytes
// counter (the progress figure).
//
// Also here: the relay address `g_sServiceIp` and the log line `log`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "protocol/LogWriter.h"

// The relay service's address (default "127.0.0.1"). Sent as "Host:" on
// requests whose URL contains it (sl::relay_host_header); compared with
// target addresses to choose the relay upload path. Its setters take only
// a text that sl::url_host takes. Read and written without a lock: it
// changes only while no transfer runs.
extern std::string g_sServiceIp;

// Local time as "YYYY-MM-DD hh:mm:ss".
std::string curtimeTostring();

// Writes one line to standard output: time text, ":", the message, newline.
// The line goes out whole through the library's one log writer
// (protocol/LogWriter.h), which never makes the caller wait for standard
// output.
void log(std::string message);

namespace sl {

class RangeTap;  // protocol/UploadCheck.h

// While it lives, the log lines of the calling thread show `secret` as
// "***" wherever it appears. For an account whose name is also its password
// (the relay's identification account), which the field masking below
// cannot know.
class ScopedLogSecret {
public:
    explicit ScopedLogSecret(std::string secret);
    ~ScopedLogSecret();
    ScopedLogSecret(const ScopedLogSecret&) = delete;
    ScopedLogSecret& operator=(const ScopedLogSecret&) = delete;
};

// Masks the values of secret fields ("password", "sessionid", ...) in a JSON
// text and the session token of ";stok=" URLs, for log lines. The structure
// of the text is kept; only the secret values become "***", whatever their
// type: a text ("***" in quotes), a number or word, an object or an array
// (the whole of it, also one cut short).
std::string mask_secrets(const std::string& text);

// The resume rule of chunked uploads: the next offset after a chunk at
// `offset` of a range ending at `end`, read from the controller's reply
// ("first-last/total" groups separated by ","). False: the upload stops.
bool next_upload_offset(const std::string& reply, int64_t offset, int64_t end, int64_t& next);

// True when one range of the controller's reply holds every byte of
// [first, end): the reply confirms a chunk of those bytes.
bool holds_bytes(const std::string& reply, int64_t first, int64_t end);

// The result of an upload whose chunk got a reply of 2xx that neither says
// "Upload OK" nor lists the chunk's bytes as held (a proxy's page, a
// controller that lost them): the chunk failed and counts nothing.
constexpr int kChunkNotConfirmed = -2;

// The first byte at or after `from` that the controller's reply does not
// list as held (the ranges of its "first-last/total" groups); `end` when it
// holds every byte of [from, end).
int64_t first_missing_byte(const std::string& reply, int64_t from, int64_t end);

// libcurl's own account of why a request failed, for its log line: while
// it lives, the handle writes it into this object's buffer (libcurl's
// error buffer), which http_outcome reads. Made before the request is
// performed, it lives as long as the request:
//
//     sl::TransportReason reason(h);
//     const int result = sl::http_outcome(h, curl_easy_perform(h), url, &reason);
class TransportReason {
public:
    explicit TransportReason(CURL* h);
    ~TransportReason();
    TransportReason(const TransportReason&) = delete;
    TransportReason& operator=(const TransportReason&) = delete;
    // The account of the last failure; empty when libcurl gave none.
    const char* text() const { return buffer_; }

private:
    CURL* h_;
    char buffer_[CURL_ERROR_SIZE];
};

// The outcome of a request performed on h (code: what curl_easy_perform
// gave): libcurl's code when the transfer failed, logged with the URL
// (masked) and the transport's reason, so that a host can tell a
// controller that cannot be reached from one that refused: libcurl's
// account (from `reason`, when given, else the text of its code), its
// code, and for a connection that failed the system's reason ("Connection
// refused", "Network is unreachable"); SL_HTTP_REFUSED when the reply's
// HTTP status lies outside 200-299, a controller's or a proxy's refusal,
// logged with the status and the URL (masked); otherwise 0. Every request
// of the transport reads its outcome here.
int http_outcome(CURL* h, CURLcode code, const std::string& url, const TransportReason* reason = nullptr);

// A new libcurl easy handle, with libcurl's process-wide initialisation done
// once, thread-safely, before the first one. Null when none can be created.
CURL* new_curl_handle();

// Fault injection for tests (tunables().upload_buffer_faults): true when this
// chunk-buffer allocation is to fail. Safe on several threads at once.
bool take_upload_buffer_fault();

// A body as it goes to the log: at most tunables().log_body_prefix bytes of
// it, masked (mask_secrets), followed by its full length when it was longer.
// The cost is bounded by the prefix, whatever the body's size.
std::string log_body(const std::string& body);

// The bytes of files as a caller read them, by the path it read them from.
using FileContents = std::map<std::string, std::string>;

// Where a reply kept in memory goes: the text it is appended to and the most
// it may hold. A peer that sends more makes the write callback refuse the
// block, and libcurl ends the request with its write error (23) without
// reading further.
struct ReplySink {
    std::string* text;
    std::size_t limit;
};

}  // namespace sl

// What the controller answered to the last chunk of an upload.
struct UploadReply {
    bool uploadOk = false;  // "Upload OK": it holds the whole file
    std::string text;       // the reply as received
};

class CHttpClient {
public:
    CHttpClient();
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // ---- Kept handle: JSON requests of a session -------------------------
    // Creates the kept handle for url (a handle held before is released).
    // 0, or 2 when libcurl cannot create a handle (the client is unchanged).
    int InitJson(const std::string& url);
    // Points the kept handle at url; 0 (also without a kept handle).
    int ResetUrl(const std::string& url);
    // Posts body on the kept handle (created for url when missing) and appends
    // the reply body to reply. 0, a libcurl code, or 2 from InitJson. The URL
    // argument only serves handle creation and the log line.
    int PostJson(const std::string& url, const std::string& body, std::string& reply);
    // Releases the kept handle.
    void CleanJson();
    // Arms the kept handle again for JSON posts to url (after an upload,
    // multipart post or download used it), with the relay "Host:" header
    // when url contains g_sServiceIp.
    void SetPostHead(const std::string& url);
    bool HasKeptHandle() const { return handle != nullptr; }

    // ---- Kept handle: multipart posts and downloads ------------------------
    // Posts the files (part names[i], file name "file<i>", read from disk
    // while the request is sent, or from the bytes a FilesFromMemory on
    // this client holds for its path) and, when command is not empty, a
    // last part "command" of type text/json, to url. 0 or a libcurl code;
    // 43 without a kept handle; -1, nothing sent, when names is shorter
    // than files. The reply body goes to *reply when given. Arm the kept
    // handle again (SetPostHead) before the next JSON post.
    int PostMultiFiles(const std::string& url, std::vector<std::string>& files,
                       std::vector<std::string>& names, std::string command,
                       std::string* reply = nullptr);
    // Downloads url and appends the body to localPath, created when absent.
    // The body is gathered in a temporary file beside the target and
    // appended only once the transfer completed: a failed or cut download
    // leaves the target as it was. With expectedBytes (not negative) a body
    // of any other length is no copy of the file either (a proxy's page, an
    // empty reply): -1, the target as it was. 0 or a libcurl code (23 when
    // the local file cannot be written); 43 without a kept handle. Arm the
    // kept handle again (SetPostHead) afterwards.
    int GetFile(const std::string& url, const std::string& localPath, long long expectedBytes = -1);

    // ---- Chunked resumable uploads ----------------------------------------
    // Both forms count the bytes of a chunk on the counter while they leave
    // and take them back out when the chunk fails (a transport failure, a
    // refusal, a cancel), and both end a chunk in flight within a second of
    // a cancel (SetUpload(false)).
    //
    // Sends bytes [offset, end) of the file at path (end 0: to the end of the
    // file) in chunks of tunables().upload_chunk_bytes to url, on a handle of
    // its own, following the ranges the controller reports. 0; -10 when
    // uploads are disabled or a cancel stopped it before the end; -1 when
    // the file cannot be opened or positioned, or yields fewer bytes than a
    // chunk needs (it shrank); 2 without a libcurl handle; SL_HTTP_REFUSED
    // when a chunk's reply status is outside 2xx; sl::kChunkNotConfirmed
    // when a 2xx reply neither says "Upload OK" nor lists the chunk's bytes
    // as held; otherwise the libcurl code of the failed chunk. *uploadOk, when given, tells whether the
    // controller's last reply was "Upload OK". Every chunk's bytes go to
    // `tap`, when given, as they go out (the check of what an upload sends,
    // protocol/UploadCheck.h). With everyChunk, every chunk of the range
    // goes, in order, whatever the controller says it holds (what it holds
    // there is not trusted). Safe to run on several threads at once on one
    // client.
    int Upload(const std::string& url, const std::string& path, const std::string& id,
               int64_t offset, int64_t end, bool* uploadOk = nullptr, sl::RangeTap* tap = nullptr,
               bool everyChunk = false);
    // Upload limited to its first chunk, with the controller's reply to it
    // (the ranges it now holds), for a caller that resumes several ranges.
    int UploadFirstChunk(const std::string& url, const std::string& path, const std::string& id,
                         int64_t offset, int64_t end, UploadReply& reply,
                         sl::RangeTap* tap = nullptr);
    // Sends the file from offset to its end in chunks of
    // tunables().relay_chunk_bytes on the kept handle (the relay form),
    // advancing by step x chunk; counts the bytes on this client and on
    // counter. A cancel of this client or of counter stops it. Results as
    // Upload (each chunk's reply read by the same rule, so a 2xx reply
    // that confirms none of its bytes is sl::kChunkNotConfirmed), except
    // that the next chunk always follows the last one; 2 without a kept
    // handle. Arm the kept handle again (SetPostHead) afterwards. Every
    // chunk's bytes go to `tap`, when given, as they go out.
    int UploadService(const std::string& url, const std::string& path, const std::string& id,
                      int64_t offset, int step, CHttpClient* counter, sl::RangeTap* tap = nullptr);

    // ---- Self-contained requests (own handle each) -----------------------
    int Post(const std::string& url, const std::string& body, std::string& reply);
    int Get(const std::string& url, std::string& reply);
    // TLS variants: the peer is always verified; caFile, when given, names
    // the certificate authorities to trust instead of the system's.
    int Posts(const std::string& url, const std::string& body, std::string& reply,
              const char* caFile = nullptr);
    int Gets(const std::string& url, std::string& reply, const char* caFile = nullptr);
    int GetJson(const std::string& url, std::string& reply);
    // Multipart post of one file (part `name`, file name "file") on the kept
    // handle; the kept handle must be armed again afterwards (SetPostHead).
    int PostFile(const std::string& url, const std::string& path, const std::string& name);
    // The same on a handle of its own, driven through libcurl's multi
    // interface.
    int MultiPostFile(const std::string& url, const std::string& path, const std::string& name);
    // Performs no request; -1.
    int Download(const std::string& url, const std::string& path);

    // ---- A bound on the waits of JSON posts (sl::JsonWaitBound) ------------
    // The time by which a JSON post on the kept handle must have its reply,
    // whatever its own limits; Deadline::max() (the default): none.
    using Deadline = std::chrono::steady_clock::time_point;
    Deadline JsonDeadline() const { return jsonDeadline; }
    void SetJsonDeadline(Deadline deadline) { jsonDeadline = deadline; }

    // ---- A transfer's cancel on the JSON posts (sl::CancelWatch) ------------
    // While a cancel source is set (a program transfer sets the playlist's
    // client on the session's client), JSON posts on the kept handle obey
    // the source's upload-enabled flag, the transfer's cancel switch: a post
    // in flight when the flag is cleared ends within
    // tunables().cancel_poll_ms with -10 (its reply, should it still come,
    // is not waited for), and a post made once it is cleared waits at most
    // tunables().cancel_wait_ms for its reply. Without a source (the
    // default) nothing changes.
    void SetCancelSource(const CHttpClient* source);
    const CHttpClient* CancelSource() const { return cancelSource; }
    // True when a cancel source is set and its flag is cleared.
    bool Cancelled() const { return cancelSource != nullptr && !cancelSource->GetUpload(); }

    // ---- File parts from memory (sl::FilesFromMemory) ----------------------
    // While contents are set, PostMultiFiles sends the file of every path
    // they hold from those bytes; null (the default): every file from disk.
    void SetFileContents(const sl::FileContents* contents) { fileContents = contents; }
    const sl::FileContents* FileContentsHeld() const { return fileContents; }

    // The numeric address and port that the kept handle's last connection
    // reached ("198.51.100.2:8080"; an IPv6 address in brackets, an
    // IPv4-mapped one as its IPv4 address): one controller whatever
    // spelling of its address the URL used. Empty before the kept handle
    // has connected.
    std::string PeerAddress() const;

    // ---- Flag and counter -------------------------------------------------
    bool GetUpload() const { return uploadEnabled.load(); }
    void SetUpload(bool enabled) { uploadEnabled.store(enabled); }
    int64_t GetUploadBytes() const { return uploadBytes.load(); }
    void ResetUploadBytes() { uploadBytes.store(0); }
    void AddUploadBytes(int64_t bytes) { uploadBytes.fetch_add(bytes); }
    void SetDebug(bool on) { debug = on; }
    // Bounds the replies this client keeps in memory below
    // tunables().json_reply_limit, for a peer trusted less than a controller
    // (0: that limit). Past it a request fails with libcurl's write error.
    void LimitReplies(std::size_t bytes) { replyLimit = bytes; }
    // The connections of the kept handle that the next InitJson (InitHttp)
    // makes leave from 127.0.0.1, on a port the system chooses, which is
    // stored in *port before each one connects: a peer on the same host can
    // then tell them from any other process's (the relay takes only its
    // identification's own connection). A connection to another address
    // fails. Null (the default): the system's choice, unrecorded.
    void RecordLoopbackSource(std::atomic<int>* port) { loopbackSource = port; }

    // Progress forwarding for transfers that report it: (upload total,
    // uploaded so far) -> non-zero aborts the transfer. Unset by default.
    void SetProgressFunc(std::function<int(double, double)> f) { progressFunc = std::move(f); }

    // libcurl callbacks (public so that the transfer units can install them).
    // None lets an exception out: libcurl is C, and an exception through it
    // ends the process. A failure inside a callback is a refused block.
    static size_t OnWriteData(void* data, size_t size, size_t count, void* userdata);
    // The bounded form of OnWriteData: userdata is an sl::ReplySink.
    static size_t OnWriteBounded(void* data, size_t size, size_t count, void* userdata);
    static int OnDebug(CURL* h, curl_infotype type, char* data, size_t size, void* userdata);
    static size_t OnReadData(void* buffer, size_t size, size_t count, void* stream);
    // libcurl's transfer-information form (CURLOPT_XFERINFOFUNCTION, with
    // CURLOPT_XFERINFODATA the client): forwards to progressFunc.
    static int progresscallback(void* clientp, curl_off_t dltotal, curl_off_t dlnow,
                                curl_off_t ultotal, curl_off_t ulnow);
    // Download sink: the temporary file of GetFile, opened on the first block;
    // refuses the block that would take the download past
    // tunables().download_limit.
    static size_t my_fwrite(void* data, size_t size, size_t count, void* target);

    // Fields, in this order.
    bool debug = false;
    std::atomic<bool> uploadEnabled{true};
    std::atomic<int64_t> uploadBytes{0};
    curl_slist* headers = nullptr;
    std::function<int(double, double)> progressFunc;
    CURL* handle = nullptr;

private:
    // The chunk loop of Upload and UploadFirstChunk.
    int SendChunks(const std::string& url, const std::string& path, const std::string& id,
                   int64_t offset, int64_t end, bool firstOnly, bool everyChunk,
                   UploadReply& reply, sl::RangeTap* tap);

    // The limits of the kept handle's JSON posts, as InitJson or SetPostHead
    // last set them; PostJson applies them again, since a download or an
    // upload on the kept handle in between sets limits of its own.
    long keptConnectMs = 0;
    long keptTimeoutMs = 0;
    std::size_t replyLimit = 0;  // LimitReplies
    std::atomic<int>* loopbackSource = nullptr;  // RecordLoopbackSource
    Deadline jsonDeadline = Deadline::max();  // SetJsonDeadline
    const CHttpClient* cancelSource = nullptr;  // SetCancelSource
    const sl::FileContents* fileContents = nullptr;  // SetFileContents
    // The multi handle that drives the kept handle's JSON posts while a
    // cancel source is set, so that the wait for a reply can look at the
    // cancel; it keeps their connection between posts. Made on first use,
    // released with the source.
    CURLM* watchMulti = nullptr;

    // curl_easy_perform of the kept handle, ended early when the cancel
    // source's flag is cleared meanwhile (then *cut is set).
    CURLcode PerformWatched(bool* cut);

    // The most a kept reply may hold on this client.
    std::size_t ReplyLimit() const;

    // The two JSON headers of every JSON post.
    static curl_slist* JsonHeaders();
    // Adds sl::relay_host_header(url) when there is one.
    static curl_slist* AddRelayHost(curl_slist* list, const std::string& url);
    // Debug pair, when debug is on.
    void ApplyDebug(CURL* h) const;
    // The open-socket callback of RecordLoopbackSource, when it is set.
    void ApplyLoopbackSource(CURL* h) const;
    // Points the kept handle at url for JSON posts with the header list
    // `list` (which it then owns, in place of the former one) and the given
    // timeouts.
    void ArmJson(const std::string& url, curl_slist* list, long connectMs, long timeoutMs);
    // Drops whatever form or custom method an earlier request left on the
    // kept handle.
    void ClearForm();
    // The options every multipart post sets on its handle: url, reply sink,
    // multipart timeouts, header list and form.
    static void ArmMultipart(CURL* h, const std::string& url, curl_mime* form,
                             curl_slist* list, sl::ReplySink& sink);
    // One multipart post on the kept handle; afterwards the handle points at
    // none of form, list or reply again, and form and list are freed.
    int PerformMultipart(const std::string& url, curl_mime* form, curl_slist* list,
                         std::string& reply);
    // Common body of Post/Get/Posts/Gets/GetJson.
    int Simple(const std::string& url, const std::string* body, std::string& reply,
               bool tls, const char* caFile, bool jsonHeaders);
};

namespace sl {

// The "Host:" header of a request to `url` when that URL holds the relay
// address as its URL host form ("Host:198.51.100.7", "Host:[2001:db8::7]":
// an IPv6 address in brackets, as HTTP writes a host); empty otherwise, and
// for a relay address that is no address (sl::url_host).
std::string relay_host_header(const std::string& url);

// While it lives, every JSON post on `client` (a session's remote functions,
// its logout) has its reply within `limit` from the bound's making, or
// fails with libcurl's timeout (28): what is left of the limit caps the
// post's own connect and whole-request limits. A post made once the time is
// up is not sent at all (28 as well). Bounds nest: the nearer end holds,
// and the bound before comes back when this one ends. For waits that a
// caller bounds itself, a switch-off's budget or what a cancelled call may
// still spend:
//
//     {
//         sl::JsonWaitBound bound(session.http, std::chrono::milliseconds(500));
//         session.UserLogout();        // half a second at most, link down or not
//     }                                // the session's own limits again
class JsonWaitBound {
public:
    JsonWaitBound(CHttpClient& client, std::chrono::milliseconds limit);
    ~JsonWaitBound();
    JsonWaitBound(const JsonWaitBound&) = delete;
    JsonWaitBound& operator=(const JsonWaitBound&) = delete;

private:
    CHttpClient& client_;
    CHttpClient::Deadline before_;
};

// What is left of the client's bound: milliseconds::max() without one, 0
// once it is up.
std::chrono::milliseconds json_time_left(const CHttpClient& client);

// While it lives, `source`'s upload-enabled flag (a playlist's cancel
// switch) is the cancel of `client`'s JSON posts (CHttpClient::
// SetCancelSource); the source before comes back when it ends. A transfer
// holds one on its session's client for as long as it runs:
//
//     sl::CancelWatch watch(session->http, list.transferClient);
//     session->QueryDisk(media, disk);   // -10 within cancel_poll_ms of a cancel
class CancelWatch {
public:
    CancelWatch(CHttpClient& client, const CHttpClient& source);
    ~CancelWatch();
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

private:
    CHttpClient& client_;
    const CHttpClient* before_;
};

// While it lives, the multipart posts of `client` (PostMultiFiles: the
// dynamic-area posts) send the file of each path that `contents` holds from
// those bytes, not from the disk (a path it lacks is read from the disk as
// the request goes out); the contents before come back when it ends. For a
// caller that names a part by its content: the bytes it hashed for the name
// are the bytes that go out, whatever happens to the file meanwhile.
// `contents` must outlive it.
//
//     sl::FileContents read;                  // path -> the bytes hashed
//     ...                                     // names made from those bytes
//     sl::FilesFromMemory held(session.http, read);
//     session.UpdateDynamic(files, names, input);   // parts from `read`
class FilesFromMemory {
public:
    FilesFromMemory(CHttpClient& client, const FileContents& contents);
    ~FilesFromMemory();
    FilesFromMemory(const FilesFromMemory&) = delete;
    FilesFromMemory& operator=(const FilesFromMemory&) = delete;

private:
    CHttpClient& client_;
    const FileContents* before_;
};

}  // namespace sl
