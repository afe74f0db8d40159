// The session to one controller's remote-function service: its URLs, the
// login state, the error messages the controller returned, and its own HTTP
// transport whose kept handle carries every JSON request of the session.
// Every remote function of the controller is one method of this class.
#pragma once

#include <string>
#include <vector>

#include "protocol/HttpClient.h"
#include "protocol/JsonParse.h"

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
    // Login with the SHA-1 challenge response as password.
    int UserLogin(FieldMap record);
    // Login with the verification code followed by the plain password.
    int UserLogin1(FieldMap record);
    int UserLogout();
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

    // File transfer operations and the catalogue of bulletins, fonts,
    // sensors, dynamic data, audio and certificates are further methods of
    // this class, declared below by their units.

    // ---- Fields, in this order --------------------------------------------
    std::string uploadUrl;         // base URL + "upload"
    std::string dynamicUrl;        // base URL + "dynamic/;stok=<sid>/"
    std::string downloadUrl;       // base URL + "download/"
    std::string sessionId;
    std::string verificationCode;
    std::string url;               // base URL, or the session URL once logged in
    FieldMap loginParams;          // the caller's record of the last login
    std::vector<std::string> errors;  // every non-empty controller error message
    CHttpClient http;              // transport; its kept handle carries the JSON requests

private:
    // Posts an envelope text and reads the reply: the common steps 4 to 7 of
    // every sender. Returns the status; on 0, `tree` holds the reply's
    // remote-function object and `message` its error message (if any).
    int Exchange(const std::string& text, ptree& tree, std::string& message);
    // Builds, writes and exchanges an envelope with an input object.
    int SendInput(const std::string& name, const ptree& input, ptree& tree,
                  std::string& message);
    // The same without input.
    int SendNoInput(const std::string& name, ptree& tree, std::string& message);
    // The login common to both forms; `plain` selects code + password.
    int Login(FieldMap record, bool plain);
};
