// Remote functions of the session: system control and the clock, display
// settings, identity and network settings, status queries, playback, storage
// and the file look-ups of the uploads. Each is a fixed translation of its
// arguments into one request through the matching sender.
#include "protocol/QZPostFunc.h"

namespace {

// Wraps one key and value in a new record, for requests that carry a single field;
// one("storagemedia", media) yields a record whose only entry is storagemedia set to media.
FieldMap one(const std::string& key, const std::string& value) {
    FieldMap record;
    record[key] = value;
    return record;
}

// Turns each number into its decimal text and keeps the order, so numeric lists can go through the
// senders that take strings; {10, 255} becomes {"10", "255"}, and an empty list stays empty.
template <class T>
std::vector<std::string> decimal_texts(const std::vector<T>& values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (T v : values) out.push_back(std::to_string(v));
    return out;
}

}  // namespace

int QZPostFunc::RestartBoot() { return SendSimpleStyle("ReBoot"); }

int QZPostFunc::RestartApp() { return SendSimpleStyle("RestartApp"); }

// Both texts are sent as given, with no check of their format here.
int QZPostFunc::SystemClockCorrect(std::string datetime, std::string isutc) {
    FieldMap record;
    record["datetime"] = datetime;
    record["isutc"] = isutc;
    return SendMapStyle(record, "SystemClockCorrect");
}

int QZPostFunc::LockScreen(int status) {
    return SendMapStyle(TypeToMap(status, "screenlockedstatus"), "LockScreen");
}

int QZPostFunc::SystemBrightness(int brightness) {
    return SendMapStyle(TypeToMap(brightness, "brightness"), "SystemBrightness");
}

// Both numeric lists become decimal texts and travel as the lists brightnessValue and sensorValue,
// next to the sensorAddress field; their lengths are not compared here.
int QZPostFunc::AutoBrightness(std::vector<unsigned short> brightness,
                               std::vector<unsigned short> sensor, std::string sensorAddress) {
    return SendVectorMapStyle(decimal_texts(brightness), decimal_texts(sensor),
                              one("sensorAddress", sensorAddress), "AutoBrightness",
                              "brightnessValue", "sensorValue");
}

// Each level becomes its decimal text in the list "items".
int QZPostFunc::CustomBrightness(std::vector<unsigned short> levels) {
    return SendVectorStyle(decimal_texts(levels), "CustomBrightness", "items");
}

int QZPostFunc::SetVolume(int volume) {
    return SendMapStyle(TypeToMap(volume, "volume"), "SetVolume");
}

int QZPostFunc::ScreenOnOff(int status) {
    return SendMapStyle(TypeToMap(status, "screenonoffstatus"), "ScreenOnOff");
}

// The key is passed as a std::string so the call picks the overload that names the list, not the
// one that takes an output list as at FindFile.
int QZPostFunc::CustomScreenOnOff(FieldMapList schedule) {
    return SendVectorMapStyle(schedule, "CustomScreenOnOff", std::string("items"));
}

// The remote name differs from the method name; the controller is asked for
// CancelCustomTurnOnOffScreen.
int QZPostFunc::CancelCustomScreenOnOff() { return SendSimpleStyle("CancelCustomTurnOnOffScreen"); }

int QZPostFunc::SetLogo(FieldMap logo) { return SendMapStyle(logo, "SetLogo"); }

int QZPostFunc::SetScreenSize(FieldMap size) { return SendMapStyle(size, "SetScreenSize"); }

// Widths and heights go as the lists foldwidth and foldheight next to the fields of size, under
// the remote name SetFoldScreen.
int QZPostFunc::SetFoldScreenSize(FieldMap size, std::vector<int> widths,
                                  std::vector<int> heights) {
    return SendVectorMapStyle(decimal_texts(widths), decimal_texts(heights), size, "SetFoldScreen",
                              "foldwidth", "foldheight");
}

int QZPostFunc::SetLedFlag(int flag) { return SendMapStyle(TypeToMap(flag, "ledflag"), "SetLedFlag"); }

// Only 0 selects LCD; any other value, negative ones included, selects DVI.
int QZPostFunc::SetOutputType(int type) {
    return SendMapStyle(one("outputtype", type == 0 ? "LCD" : "DVI"), "SetOutputType");
}

// Only 0 selects normal; any other value selects sync, under the remote name SwitchPlayerMode.
int QZPostFunc::SetPlayerType(int type) {
    return SendMapStyle(one("playermode", type == 0 ? "normal" : "sync"), "SwitchPlayerMode");
}

int QZPostFunc::SetBarcode(std::string barcode) {
    return SendMapStyle(one("barcode", barcode), "SetBarcode");
}

int QZPostFunc::SetControllerName(std::string name) {
    return SendMapStyle(one("controllername", name), "SetControllerName");
}

int QZPostFunc::SetTimezoneServer(FieldMap timezone) {
    return SendMapStyle(timezone, "SetTimezoneServer");
}

int QZPostFunc::SetLanguage(std::string language) {
    return SendMapStyle(one("language", language), "setLanguage");
}

int QZPostFunc::SetSerial(FieldMap serial) { return SendMapStyle(serial, "setserial"); }

int QZPostFunc::SetProperty(FieldMap properties) { return SendMapStyle(properties, "SetProperty"); }

int QZPostFunc::SetProxy(FieldMap proxy) { return SendMapStyle(proxy, "SetProxy"); }

int QZPostFunc::SetNetworkOption(FieldMap options) {
    return SendMapStyle(options, "SetNetworkOption");
}

// The reply's fields are returned through out.
int QZPostFunc::RestartNetwork(FieldMap& out) { return SendSimpleStyle("RestartNetwork", out); }

// The remote name is SwitchServerMode.
int QZPostFunc::EnableServerMode(FieldMap mode) { return SendMapStyle(mode, "SwitchServerMode"); }

int QZPostFunc::SetCSMode(FieldMap mode) { return SendMapStyle(mode, "SetCSMode"); }

int QZPostFunc::Heartbeat() { return SendSimpleStyle("Heartbeat"); }

int QZPostFunc::SyncData() { return SendSimpleStyle("SyncData"); }

int QZPostFunc::GetProperty(FieldMap names, FieldMap& out) {
    return SendMapStyle(names, "GetProperty", out);
}

// The gps record names five position fields, each empty, and is sent under the key gps next to the
// requested fields; the reply comes back through out and gps.
int QZPostFunc::GetState(FieldMap fields, FieldMap& out, FieldMap& gps) {
    FieldMap position;
    for (const char* k : {"altitude", "angle", "latitude", "longitude", "speed"}) position[k] = "";
    return SendMapStyle(fields, position, "GetState", "gps", out, gps);
}

// The controller is asked through checkPlayer, and its answer fills out.
int QZPostFunc::GetPlayerState(FieldMap& out) { return SendSimpleStyle("checkPlayer", out); }

int QZPostFunc::Xsercmd(FieldMap command, FieldMap& out) {
    return SendMapStyle(command, "Xsercmd", out);
}

int QZPostFunc::ScreenCapture(FieldMap request, FieldMap& out) {
    return SendMapStyle(request, "ScreenCapture", out);
}

// The command fields are sent to the remote function diagnosis, with arguments nested under the
// key arguments.
int QZPostFunc::ControllerDiagnosis(FieldMap command, FieldMap arguments, FieldMap& out) {
    return SendMapStyle(command, arguments, "diagnosis", "arguments", out);
}

int QZPostFunc::QueryDB(FieldMap query) { return SendMapStyle(query, "databaseQuery"); }

// keepMaterial is sent as given, as the text of the keepmaterial field.
int QZPostFunc::ClearAllProgram(std::string keepMaterial) {
    return SendMapStyle(one("keepmaterial", keepMaterial), "clearAllProgram");
}

// Every stop is sent with save set to "no"; only type comes from the caller.
int QZPostFunc::StopPlay(std::string type) {
    FieldMap record;
    record["save"] = "no";
    record["type"] = type;
    return SendMapStyle(record, "StopPlay");
}

int QZPostFunc::Play(FieldMap request) { return SendMapStyle(request, "Play"); }

int QZPostFunc::InsertList(FieldMap request) { return SendMapStyle(request, "insertList"); }

int QZPostFunc::StopInsertList() { return SendSimpleStyle("stopInsertList"); }

// The status goes as decimal text, next to the program name.
int QZPostFunc::LockProgram(int status, std::string name) {
    FieldMap record;
    record["programlockedname"] = name;
    record["programlockedstatus"] = std::to_string(status);
    return SendMapStyle(record, "LockProgram");
}

// The remote name is clearUselessMaterial.
int QZPostFunc::CleanUselessMaterial() { return SendSimpleStyle("clearUselessMaterial"); }

int QZPostFunc::GetDiskList(std::vector<std::string>& out) {
    return SendSimpleStyle("QueryDiskList", out);
}

int QZPostFunc::SetStorageMedia(std::string media) {
    return SendMapStyle(one("storagemedia", media), "SetStorageMedia");
}

// The same single field as SetStorageMedia, but sent to QueryDisk, whose reply fills out.
int QZPostFunc::QueryDisk(std::string media, FieldMap& out) {
    return SendMapStyle(one("storagemedia", media), "QueryDisk", out);
}

int QZPostFunc::UpdateFirmware(std::string path) {
    return SendMapStyle(one("firmwarepath", path), "UpdateFirmware");
}

// The flag goes as decimal text; a direction of 0 is upload, and any other value is download.
int QZPostFunc::EnableUploadDownload(int flag, int direction) {
    FieldMap record;
    record["flag"] = std::to_string(flag);
    record["type"] = direction == 0 ? "upload" : "download";
    return SendMapStyle(record, "EnableUploadDownload");
}

// The remote name is FindTempFile, and the reply fills out.
int QZPostFunc::GetTempFileSize(FieldMap query, FieldMap& out) {
    return SendMapStyle(query, "FindTempFile", out);
}

// A list of file records goes out and a list of records comes back through out.
int QZPostFunc::FindFile(FieldMapList files, FieldMapList& out) {
    return SendVectorMapStyle(files, "FindFile", out);
}
