// Remote functions of bulletins, fonts, sensors and relays, dynamic areas,
// speech and audio, the GPIO mode, certificates and file verification, and
// the serial frame of the power switch. Each is a fixed translation of its
// arguments into one request through the senders.
#include "protocol/QZPostFunc.h"

namespace {

std::vector<std::string> star() { return std::vector<std::string>{"*"}; }

}  // namespace

// ---------------------------------------------------------------------------
// Bulletins
// ---------------------------------------------------------------------------

int QZPostFunc::CreateBulletin(FieldMap bulletin) {
    return SendMapStyle(bulletin, "CreateBulletin");
}

int QZPostFunc::QueryBulletin(std::vector<std::string>& out) {
    return SendSimpleStyle("QueryBulletin", out);
}

int QZPostFunc::ClearAllBulletin() { return SendSimpleStyle("CleanAllBulletin"); }

int QZPostFunc::DeleteBulletin(std::vector<std::string> names) {
    return SendVectorStyle(names, "DeleteBulletin", "items");
}

int QZPostFunc::StopBulletin() { return SendSimpleStyle("StopBulletin"); }

int QZPostFunc::PlayBulletin() { return SendSimpleStyle("PlayBulletin"); }

// ---------------------------------------------------------------------------
// Fonts
// ---------------------------------------------------------------------------

int QZPostFunc::QueryFont(FontQueryResult& out) { return SendSimpleStyle("QueryFont", out); }

int QZPostFunc::InstallFont(std::vector<std::string> fonts, FieldMap& out) {
    return SendVectorStyle(fonts, "InstallFont", out, "items");
}

int QZPostFunc::DeleteFont(std::vector<std::string> names) {
    return SendVectorStyle(names, "DeleteFont", "items");
}

// ---------------------------------------------------------------------------
// Sensors and relays
// ---------------------------------------------------------------------------

int QZPostFunc::ListSensorBus(std::vector<std::string>& out) {
    return SendSimpleStyle("listSensorBus", out);
}

int QZPostFunc::SearchSensor(std::vector<std::string> buses, FieldMap& out) {
    return SendVectorStyle(buses, "searchSensor", out, "sensorBus");
}

int QZPostFunc::ListSensor(FieldMapList& out) { return SendSimpleStyle("listSensor", out); }

int QZPostFunc::GetSensorState(FieldMap query, FieldMap& out) {
    return SendMapStyle(query, "getSensorState", out);
}

int QZPostFunc::BindRelay(FieldMap settings, FieldMapList sensors) {
    return SendMapVectorMapStyle(settings, sensors, "bindRelay", "sensorList");
}

// Unbinding always names every sensor; the list is not read.
int QZPostFunc::UnbindRelay(FieldMapList) {
    return SendVectorStyle(star(), "unbindRelay", "sensorList");
}

int QZPostFunc::ScreenOnOffRelay(FieldMap relay) {
    return SendMapStyle(relay, "screenOnOffRelay");
}

// ---------------------------------------------------------------------------
// Dynamic areas
// ---------------------------------------------------------------------------

int QZPostFunc::PostDynamic(const std::string& name, std::vector<std::string>& files,
                            std::vector<std::string>& names, const ptree& input) {
    std::string text;
    if (GenerateJson(GenerateProtocol(name, input, "", ""), text) != 0) return -1;
    std::string reply;
    int r = PostMultiFile(files, names, text, &reply);
    if (r != 0) return r;
    // Only an empty reply, or a success that names the post and holds no
    // refusal, means the post went through: the reply is judged
    // as every other (ParseJson). A refusal fails it with its code; any
    // other reply fails it with -1, also one that seems to refuse in a
    // shape that cannot be read (repeated, another function's, its code no
    // integer): a reply may always make a call fail, and none but the
    // post's own success may make it succeed.
    if (reply.empty()) return 0;
    ptree tree;
    std::string message;
    std::string code;
    bool refused = false;
    const int status = ParseJson(reply, name, tree, message, code, refused);
    NoteError(message);
    return status;
}

int QZPostFunc::SendDynamic(const std::string& name, const ptree& input) {
    // An ordinary request: an empty or unreadable reply is -1, as for every
    // other remote function.
    ptree tree;
    std::string message;
    return SendInput(name, input, tree, message);
}

int QZPostFunc::UpdateDynamic(std::vector<std::string> files, std::vector<std::string> names,
                              ptree input) {
    return PostDynamic("UpdateDynamic", files, names, input);
}

int QZPostFunc::UpdateDynamicUnit(std::vector<std::string> files,
                                  std::vector<std::string> names, ptree input) {
    return PostDynamic("UpdateDynamicUnits", files, names, input);
}

int QZPostFunc::UpdateDynamicS(std::vector<std::string>, std::vector<std::string>, ptree input) {
    return SendDynamic("UpdateDynamic", input);
}

int QZPostFunc::UpdateDynamicUnitS(std::vector<std::string>, std::vector<std::string>,
                                   ptree input) {
    return SendDynamic("UpdateDynamicUnits", input);
}

int QZPostFunc::SaveDynamic(std::vector<std::string> ids) {
    return SendVectorStyle(ids, "saveDynamicFile", "id");
}

int QZPostFunc::ClearDynamic(std::vector<std::string> ids) {
    return SendVectorStyle(ids, "clearDynamic", "id");
}

int QZPostFunc::DeleteDynamicFile(std::vector<std::string> ids) {
    return SendVectorStyle(ids, "deleteDynamicFile", "id");
}

// ---------------------------------------------------------------------------
// Speech and audio
// ---------------------------------------------------------------------------

int QZPostFunc::ActiveTTS() { return SendSimpleStyle("activetts"); }

int QZPostFunc::AddVoice(FieldMap voice) { return SendMapStyle(voice, "addvoice"); }

int QZPostFunc::PlayAudio(FieldMap settings, FieldMapList items) {
    return SendMapVectorMapStyle(settings, items, "playAudio", "items");
}

// Stopping is playing the list "*".
int QZPostFunc::StopPlayAudio() { return SendVectorStyle(star(), "playAudio", "items"); }

// ---------------------------------------------------------------------------
// Power switch over a serial line, GPIO, certificates
// ---------------------------------------------------------------------------

std::string QZPostFunc::ScreenOnOffSerial(int status) {
    FieldMap record;
    record["screenonoffstatus"] = std::to_string(status);
    return SendMapStyleSerial(record, "ScreenOnOff");
}

int QZPostFunc::UpdateGPIOMode(FieldMap mode) { return SendMapStyle(mode, "updategpiomode"); }

int QZPostFunc::AddCertificate(FieldMap certificate) {
    return SendMapStyle(certificate, "addCertificate");
}

int QZPostFunc::DeleteCertificate(FieldMap certificate) {
    return SendMapStyle(certificate, "deleteCertificate");
}

int QZPostFunc::FileVerifySwitch(FieldMap settings) {
    return SendMapStyle(settings, "fileVerifySwitch");
}

// ---------------------------------------------------------------------------

QZGetFunc::QZGetFunc() = default;

QZGetFunc::~QZGetFunc() = default;
