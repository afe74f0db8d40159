// The session to one controller's remote-function service: its URLs, the
// login state, the error messages the controller returned, and its own HTTP
// transport whose kept handle carries every JSON request of the session.
// Every remote function of the controller is one method of this class.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "protocol/HttpClient.h"
#include "protocol/JsonParse.h"

struct TLSInfo;  // the host's signing record (include/screenlink.h)

class QZPostFunc {
public:
    QZPostFunc();
    ~QZPostFunc();
    QZPostFunc(const QZPostFunc&) = delete;
    QZPostFunc& operator=(const QZPostFunc&) = delete;

    // ---- Session ---------------------------------------------------------
    // Creates the kept handle for the base URL ("http://ip:port/"), retrying
    // a failed creation a bounded number of times, and stores the URL.
    void InitHttp(std::string url);
    // Releases the kept handle; every field keeps its value.
    void CleanHttp();
    std::string GetUrl();
    // Fetches the controller's verification code into verificationCode.
    int GetVerificationCode();
    // Login with the SHA-1 challenge response as password. A reply whose
    // session id is not usable in a URL (sl::usable_session_id) fails the
    // login with -1; no request names that id.
    int UserLogin(FieldMap record);
    // Login with the verification code followed by the plain password.
    int UserLogin1(FieldMap record);
    int UserLogout();
    // Ends the session for good: UserLogout, and when the controller refuses
    // it because it no longer knows the session (a heartbeat of the session
    // is refused alike), a login with the kept record (hashed form) and the
    // logout of that new session. 0 once a session was ended; otherwise the
    // first logout's code, with the session left as it was (URL and session
    // id kept).
    int EndSession();
    // True when the controller answered the last request with a refusal
    // (an error reply), as opposed to a transport failure or an unreadable
    // reply.
    bool LastRefused() const { return lastRefused_; }
    // After a request of a file transfer (or of its switch-off) failed with
    // failedCode: a re-login (Relogin) only when the controller no longer
    // knows the session (SessionForgotten); a sound session, or one whose
    // transport failed, goes on as it is. 0 when the session may go on,
    // else the re-login's code; *reopened, when given, tells whether a new
    // session was opened.
    int Reopen(int failedCode, bool freshTransport, bool* reopened = nullptr);
    // A look-up of a file transfer ("FindFile", "FindTempFile") that failed
    // with `failed`: when the controller no longer knows the session, the
    // session is opened anew (Reopen) and `ask` sent once more, as every
    // request after the upload is; any other failure, or a cancelled
    // transfer, is the result as it was. 0 passes through.
    int OnceMoreIfForgotten(int failed, bool freshTransport, const std::function<int()>& ask);
    int ChangePassword(FieldMap record);
    int ChangePassword1(FieldMap record);
    int ResetPassword(std::string username);
    // Cuts url back to the base URL (removes ";stok=..."), for a re-login.
    void CutSessionFromUrl();

    // ---- Request senders -------------------------------------------------
    int SendSimpleStyle(std::string name);
    int SendSimpleStyle(std::string name, std::vector<std::string>& out);
    int SendSimpleStyle(std::string name, FieldMap& out);
    int SendSimpleStyle(std::string name, FieldMapList& out);  // reads "sensorList"
    int SendSimpleStyle(std::string name, FontQueryResult& out);
    int SendVectorStyle(std::vector<std::string> list, std::string name, std::string key);
    int SendVectorStyle(std::vector<std::string> list, std::string name, FieldMap& out,
                        std::string key);
    int SendVectorMapStyle(std::vector<std::string> list1, std::vector<std::string> list2,
                           FieldMap record, std::string name, std::string key1,
                           std::string key2);
    // The one sender that turns the asynchronous-mode refusal into 100.
    int SendMapStyle(FieldMap record, std::string name);
    int SendMapStyle(FieldMap record, std::string name, FieldMap& out);
    int SendMapStyle(FieldMap record, FieldMap sub, std::string name, std::string key,
                     FieldMap& out);
    int SendMapStyle(FieldMap record, FieldMap sub, std::string name, std::string key,
                     FieldMap& out, FieldMap& out2);
    // Records go under "items"; the third text is not used.
    int SendVectorMapStyle(FieldMapList records, std::string name, std::string unused);
    int SendVectorMapStyle(FieldMapList records, std::string name, FieldMap& out);
    int SendVectorMapStyle(FieldMapList records, std::string name, FieldMapList& out);
    int SendMapVectorMapStyle(FieldMap record, FieldMapList records, std::string name,
                              std::string key);
    int SendMapVectorsMapStyle(FieldMap record, FieldMapList outer, FieldMapList inner,
                               std::string name, std::string key1, std::string key2);
    // Returns the bare request text; nothing is sent.
    std::string SendMapStyleSerial(FieldMap record, std::string name);

    FieldMap TypeToMap(int value, std::string key);
    FieldMap VectorToMap(std::vector<int> values, std::string key);

    // ---- System, settings, playback and storage --------------------------
    int RestartBoot();
    int RestartApp();
    int SystemClockCorrect(std::string datetime, std::string isutc);
    int LockScreen(int status);
    int SystemBrightness(int brightness);
    int AutoBrightness(std::vector<unsigned short> brightness, std::vector<unsigned short> sensor,
                       std::string sensorAddress);
    int CustomBrightness(std::vector<unsigned short> levels);
    int SetVolume(int volume);
    int ScreenOnOff(int status);
    int CustomScreenOnOff(FieldMapList schedule);
    int CancelCustomScreenOnOff();
    int SetLogo(FieldMap logo);
    int SetScreenSize(FieldMap size);
    int SetFoldScreenSize(FieldMap size, std::vector<int> widths, std::vector<int> heights);
    int SetLedFlag(int flag);
    int SetOutputType(int type);
    int SetPlayerType(int type);
    int SetBarcode(std::string barcode);
    int SetControllerName(std::string name);
    int SetTimezoneServer(FieldMap timezone);
    int SetLanguage(std::string language);
    int SetSerial(FieldMap serial);
    int SetProperty(FieldMap properties);
    int SetProxy(FieldMap proxy);
    int SetNetworkOption(FieldMap options);
    int RestartNetwork(FieldMap& out);
    int EnableServerMode(FieldMap mode);
    int SetCSMode(FieldMap mode);
    int Heartbeat();
    int SyncData();
    int GetProperty(FieldMap names, FieldMap& out);
    int GetState(FieldMap fields, FieldMap& out, FieldMap& gps);
    int GetPlayerState(FieldMap& out);
    int Xsercmd(FieldMap command, FieldMap& out);
    int ScreenCapture(FieldMap request, FieldMap& out);
    int ControllerDiagnosis(FieldMap command, FieldMap arguments, FieldMap& out);
    int QueryDB(FieldMap query);
    int ClearAllProgram(std::string keepMaterial);
    int StopPlay(std::string type);
    int Play(FieldMap request);
    int InsertList(FieldMap request);
    int StopInsertList();
    int LockProgram(int status, std::string name);
    int CleanUselessMaterial();
    int GetDiskList(std::vector<std::string>& out);
    int SetStorageMedia(std::string media);
    int QueryDisk(std::string media, FieldMap& out);
    int UpdateFirmware(std::string path);
    int EnableUploadDownload(int flag, int direction);
    int GetTempFileSize(FieldMap query, FieldMap& out);
    int FindFile(FieldMapList files, FieldMapList& out);

    // ---- File transfer -------------------------------------------------------
    // Puts the local file on the controller under remotePath: asks whether
    // it is there already (9999, nothing sent; only for a remotePath named
    // by its content, sl::named_by_content), resumes the temporary file
    // tempName from the size the controller reports (a whole one never
    // placed, or one this process did not trust, goes again whole; what an
    // upload that ends early or is refused leaves is judged and, when not
    // trusted, deleted: protocol/Placement.h), sends the file as one
    // stream or, above tunables().upload_range_threshold bytes, as four
    // ranges on four threads (each resuming past what the controller holds
    // of it), all on `progress` (its flag cancels, its counter grows), and
    // places the temporary file with "MoveFile" (with the signing record
    // when tls is given) only when it arrived whole and no cancel came
    // before the placement (a cancel once it has begun sends no move again
    // and puts an old copy back). What remotePath held
    // before is set aside on the controller first and removed only once
    // the new file is in place; a move that fails puts it back (Place).
    // 0 placed; 9999; -10 cancelled; 999 unreadable local file (nothing
    // sent); SL_HTTP_REFUSED a reply status outside 2xx; 1000 + n an upload
    // failed with n; -1 the controller holds fewer bytes than the file has;
    // otherwise the failing request's code.
    int UploadFile(std::string localPath, std::string remotePath, std::string tempName,
                   TLSInfo* tls, CHttpClient* progress);
    // The same for a controller reached through the relay address: one
    // stream of 1 MiB chunks on the session's own transport; 0 also when
    // the file is already there (then *alreadyHeld, when given, is set).
    // Callers go through sl::upload_and_place (protocol/Placement.h), which
    // chooses between the two and answers 9999 on both routes.
    int UploadFileService(std::string localPath, std::string remotePath, std::string tempName,
                          TLSInfo* tls, CHttpClient* progress, bool* alreadyHeld = nullptr);
    // One multipart post of the files (part names[i]) and the command to the
    // dynamic URL. The reply body goes to *reply when given. Arm the kept
    // handle again (SetPostHead) afterwards.
    int PostMultiFile(std::vector<std::string> files, std::vector<std::string> names,
                      std::string command, std::string* reply = nullptr);
    int DelFile(std::vector<std::string> names);
    int MoveFileToRemote(FieldMap input);
    int CopyFileToRemote(FieldMap input);
    // Appends the controller's file under the download URL to localPath;
    // with expectedBytes (the size the controller gave for it, when known)
    // only a body of exactly that length (see CHttpClient::GetFile).
    int DownloadFile(std::string remoteName, std::string localPath, long long expectedBytes = -1);
    // The placement record of "MoveFile": src, dst and the signing values.
    static FieldMap PlacementRecord(const std::string& tempName, const std::string& remotePath,
                                    const TLSInfo* tls);

    // ---- Bulletins, fonts, sensors, dynamic data, audio, certificates -----
    int CreateBulletin(FieldMap bulletin);
    int QueryBulletin(std::vector<std::string>& out);
    int ClearAllBulletin();
    int DeleteBulletin(std::vector<std::string> names);
    int StopBulletin();
    int PlayBulletin();
    int QueryFont(FontQueryResult& out);
    int InstallFont(std::vector<std::string> fonts, FieldMap& out);
    int DeleteFont(std::vector<std::string> names);
    int ListSensorBus(std::vector<std::string>& out);
    int SearchSensor(std::vector<std::string> buses, FieldMap& out);
    int ListSensor(FieldMapList& out);
    int GetSensorState(FieldMap query, FieldMap& out);
    int BindRelay(FieldMap settings, FieldMapList sensors);
    int UnbindRelay(FieldMapList sensors);
    int ScreenOnOffRelay(FieldMap relay);
    // Multipart forms (files and the command) to the dynamic URL; arm the
    // kept handle again (SetPostHead) afterwards.
    int UpdateDynamic(std::vector<std::string> files, std::vector<std::string> names,
                      ptree input);
    int UpdateDynamicUnit(std::vector<std::string> files, std::vector<std::string> names,
                          ptree input);
    // Plain JSON requests; the lists are not read.
    int UpdateDynamicS(std::vector<std::string> files, std::vector<std::string> names,
                       ptree input);
    int UpdateDynamicUnitS(std::vector<std::string> files, std::vector<std::string> names,
                           ptree input);
    int SaveDynamic(std::vector<std::string> ids);
    int ClearDynamic(std::vector<std::string> ids);
    int DeleteDynamicFile(std::vector<std::string> ids);
    int ActiveTTS();
    int AddVoice(FieldMap voice);
    int PlayAudio(FieldMap settings, FieldMapList items);
    int StopPlayAudio();
    // The bare request text of the serial power switch; nothing is sent.
    std::string ScreenOnOffSerial(int status);
    int UpdateGPIOMode(FieldMap mode);
    int AddCertificate(FieldMap certificate);
    int DeleteCertificate(FieldMap certificate);
    int FileVerifySwitch(FieldMap settings);

    // ---- Fields, in this order --------------------------------------------
    std::string uploadUrl;         // base URL + "upload"
    std::string dynamicUrl;        // base URL + "dynamic/;stok=<sid>/"
    std::string downloadUrl;       // base URL + "download/"
    std::string sessionId;
    std::string verificationCode;
    std::string url;               // base URL, or the session URL once logged in
    FieldMap loginParams;          // the caller's record of the last login
    std::vector<std::string> errors;  // the last non-empty controller error messages, oldest first
    CHttpClient http;              // transport; its kept handle carries the JSON requests

private:
    bool lastRefused_ = false;  // the last exchange's reply was a refusal
    // Keeps a non-empty error message, at most tunables().error_messages_kept
    // of them (the oldest goes first): a session refused again and again
    // must not grow without bound.
    void NoteError(const std::string& message);
    // Posts the envelope text of the remote function `function` and reads
    // the reply as its answer (ParseJson): the common steps 4 to 7 of every
    // sender. Returns the status; on 0, `tree` holds the reply's
    // remote-function object; on a refusal `message` holds its message.
    int Exchange(const std::string& function, const std::string& text, ptree& tree,
                 std::string& message);
    // Builds, writes and exchanges an envelope with an input object.
    int SendInput(const std::string& name, const ptree& input, ptree& tree,
                  std::string& message);
    // The same without input.
    int SendNoInput(const std::string& name, ptree& tree, std::string& message);
    // The login common to both forms; `plain` selects code + password.
    int Login(FieldMap record, bool plain);
    // Re-opens the session of a file transfer whose request failed: the
    // session it replaces logged out first (its code not used), so that the
    // login never needs a second session; then the URL cut back to the
    // base, the transport opened anew (InitHttp) or armed again
    // (SetPostHead, the relay path), and the hashed login with the kept
    // record. A failed login leaves url and sessionId naming the ended
    // session: EndSession still ends it (with a login and logout).
    int Relogin(bool freshTransport);
    // The second half of a re-login: url cut back from sessionUrl, the
    // transport pointed there, the hashed login with the kept record; on
    // its failure url, sessionId and the transport are as before.
    int LoginAgain(bool freshTransport, const std::string& sessionUrl,
                   const std::string& sessionIdBefore);
    // After a logout refused with logoutCode: true when the controller no
    // longer knows the session (a heartbeat of it is refused alike).
    bool SessionForgotten(int logoutCode);
    // "FindTempFile" for tempName, asked once more after a failure (after a
    // re-login when the session is gone).
    int TempSize(const std::string& tempName, bool freshTransport, int64_t& size);
    // "MoveFile" with the record; when it fails, Reopen, then `arrived`
    // looks whether it went through all the same (its reply lost), and
    // otherwise the move once more. 0, or the code of the step that failed.
    int MoveOnce(const FieldMap& record, bool freshTransport,
                 const std::function<int(bool&)>& arrived);
    // Moves the stored remotePath (of `size` bytes) to a set-aside name of
    // its own (in `aside` on 0). On a failure the old copy is where it was:
    // moved back when the set-aside went through after all (logged when the
    // controller cannot say).
    int SetAside(const std::string& remotePath, int64_t size, bool freshTransport,
                 std::string& aside);
    // Moves the set-aside copy back to remotePath, unless remotePath holds a
    // file again. A failure is logged, and the copy stays under its
    // set-aside name: it is never deleted.
    void PutBack(const std::string& aside, const std::string& remotePath, int64_t size,
                 bool freshTransport);
    // "MoveFile" of the temporary file; on its failure Reopen, a look at
    // the destination, and one more "MoveFile" unless the first went
    // through after all. A file that came to the destination meanwhile is
    // set aside too (into aside/asideSize when they are still empty).
    int MoveIn(const FieldMap& record, const std::string& remotePath, int64_t localSize,
               bool freshTransport, std::string& aside, int64_t& asideSize);
    // Places the temporary file of record["src"] as remotePath: the old copy
    // (oldSize > 0 bytes) set aside, the new file moved in (MoveIn), then
    // the old copy deleted; when the move in fails, it is put back instead.
    // Nothing is deleted before the new file is in place. movedInFailed:
    // the move of the temporary file itself failed (not the set-aside).
    int Place(const FieldMap& record, const std::string& remotePath, int64_t localSize,
              int64_t oldSize, bool freshTransport, bool& movedInFailed);
    // The two dynamic-area forms.
    int PostDynamic(const std::string& name, std::vector<std::string>& files,
                    std::vector<std::string>& names, const ptree& input);
    int SendDynamic(const std::string& name, const ptree& input);
};

namespace sl {

// True when a login's session id can stand in a URL path as it is: one or
// more letters, digits, "-", "_", "." and "~", but not "." or ".." alone,
// and at most tunables().session_id_limit of them.
bool usable_session_id(const std::string& id);

// The one reader of "FindFile" replies: the size of remotePath (with or
// without its leading "/") as the reply's record for it gives it. False, and
// size 0, when no record names the file or its "size" is not a decimal
// integer or is negative: a record that says nothing readable is no proof
// that the controller holds the file.
bool held_size(const FieldMapList& found, const std::string& remotePath, int64_t& size);

}  // namespace sl

// The range worker of a large upload: Upload of one byte range on the
// progress client, on a thread of its own. Its result goes to *result when
// given; a worker that fails by exception stores -1. Its chunks go to `tap`
// (the upload's check of its range, protocol/UploadCheck.h) when given;
// with everyChunk every chunk of the range goes (CHttpClient::Upload).
void SendFileThread(CHttpClient* client, std::string url, std::string path, std::string id,
                    long long offset, long long end, int* result = nullptr,
                    sl::RangeTap* tap = nullptr, bool everyChunk = false);

// A class of the catalogue that nothing uses: one text and nothing else.
class QZGetFunc {
public:
    QZGetFunc();
    ~QZGetFunc();
    std::string text;
};
