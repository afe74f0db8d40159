// The remote functions the emulated controller answers: the session
// functions (verification code, login, logout, password change and reset) and
// the system, settings, playback and storage catalogue. Each answers a
// plausible default; tests replace outputs with Controller::set_output and
// faults with Controller::script. Further files add functions with
// Controller::register_function.
#include "emulator/emulator.h"

#include <algorithm>
#include <ctime>
#include <functional>

namespace emu {

namespace {

// A text member of the input ("" when the input is not an object, the member
// is missing or not a text).
std::string text(const Json& input, const char* key) {
    if (!input.is_object()) return std::string();
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::string();
    return it->get<std::string>();
}

bool is_sha1_hex(const std::string& s) {
    if (s.size() != 40) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string utc_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Every text member of the input goes into the property table.
void store_members(Controller& c, const Json& input) {
    if (!input.is_object()) return;
    for (auto it = input.begin(); it != input.end(); ++it)
        if (it.value().is_string()) c.set_property(it.key(), it.value().get<std::string>());
}

// A setter that keeps one input member as a property and answers an empty output.
void setter(Controller& c, const char* function, const char* key) {
    std::string k = key;
    c.register_function(function, [k](Call& call) {
        if (call.input.is_object() && call.input.contains(k)) call.controller.set_property(k, text(call.input, k.c_str()));
        return Reply::ok();
    });
}

bool is_decimal(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// A stored file by a remote name given with or without its leading "/".
bool read_stored(const Controller& c, const std::string& name, std::string& content) {
    if (name.empty()) return false;
    if (c.read_file(name, content)) return true;
    return c.read_file(name[0] == '/' ? name.substr(1) : "/" + name, content);
}

bool stored(const Controller& c, const std::string& name) {
    return !name.empty() &&
           (c.has_file(name) || c.has_file(name[0] == '/' ? name.substr(1) : "/" + name));
}

// Every element of a document, the root first, in document order.
void each_element(const XmlElement& e, const std::function<void(const XmlElement&)>& fn) {
    fn(e);
    for (const auto& child : e.children) each_element(child, fn);
}

// A stored file read by a conforming XML parser: "" when it is stored and
// well-formed, else why not (naming the file as `what`).
std::string read_xml(const Controller& c, const std::string& name, const std::string& what, XmlDoc& doc) {
    std::string content, error;
    if (!read_stored(c, name, content)) return "no " + what;
    if (!parse_xml_text(content, doc, &error)) return what + " is not well-formed XML: " + error;
    return std::string();
}

// What keeps a controller from playing a list: "" when the list file is
// stored and well-formed, and so is every program file it names (the
// "programFile" attributes) and every medium those name (attribute values
// under "/share/") is stored.
std::string unplayable(const Controller& c, const std::string& list) {
    XmlDoc doc;
    std::string why = read_xml(c, list, "playlist " + list, doc);
    if (!why.empty()) return why;
    std::vector<std::string> programs;
    each_element(doc.root, [&](const XmlElement& e) {
        if (e.has("programFile")) programs.push_back(e.attr("programFile"));
    });
    for (const std::string& program : programs) {
        XmlDoc body;
        why = read_xml(c, program, "program " + program + " of " + list, body);
        if (!why.empty()) return why;
        each_element(body.root, [&](const XmlElement& e) {
            for (const auto& a : e.attributes) {
                const std::string& v = a.second;
                bool medium = v.compare(0, 7, "/share/") == 0 || v.compare(0, 6, "share/") == 0;
                if (why.empty() && medium && !stored(c, v)) why = "no medium " + v + " of " + program;
            }
        });
        if (!why.empty()) return why;
    }
    return std::string();
}

// What keeps a controller from playing its bulletins: "" when every stored
// bulletin file ("/bulletins/...") is well-formed.
std::string unplayable_bulletins(const Controller& c) {
    for (const auto& name : c.file_names()) {
        if (name.compare(0, 10, "bulletins/") != 0 && name.compare(0, 11, "/bulletins/") != 0) continue;
        XmlDoc doc;
        std::string why = read_xml(c, name, "bulletin " + name, doc);
        if (!why.empty()) return why;
    }
    return std::string();
}

bool is_integer(const std::string& s) {
    std::size_t digits = s.compare(0, 1, "-") == 0 ? 1 : 0;
    return s.size() > digits && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(digits), s.end(),
                                            [](char ch) { return ch >= '0' && ch <= '9'; });
}

std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char ch : s + ";") {
        if (ch != ';') { cur += ch; continue; }
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
    }
    return out;
}

void plain(Controller& c, const char* function) {
    c.register_function(function, [](Call&) { return Reply::ok(); });
}

void seed_properties(Controller& c) {
    const char* defaults[][2] = {
        {"barcode", "EMU0000000001"},
        {"pid", "emu-pid-0001"},
        {"controllertype", "EMU-3000"},
        {"controllername", "emulator"},
        {"controller_name", "emulator"},
        {"mac", "02:00:00:00:00:01"},
        {"ip", "127.0.0.2"},
        {"width", "1920"},
        {"height", "1080"},
        {"screendata", "1"},
        {"screenrotation", "0"},
        {"foldtype", "0"},
        {"foldcount", "0"},
        {"storagemedia", "emmc"},
        {"firmwareversion", "1.0.0"},
        {"playerversion", "1.0.0"},
        {"fpgaversion", "1.0"},
        {"outputtype", "DVI"},
        {"playermode", "normal"},
        {"apmute", "off"},
        {"authenticationswitch", "off"},
        {"qfparam", ""},
        {"serverip", ""},
        {"serverport", "0"},
        {"servermode", "off"},
        {"brightness", "100"},
        {"volume", "50"},
        {"language", "en"},
        {"screenlockedstatus", "0"},
        {"screenonoffstatus", "1"},
        {"ipflag", "0"},
        {"prompt", "0"},
        {"timezone", "UTC"},
    };
    for (const auto& d : defaults) c.set_property(d[0], d[1]);
    c.set_state("playstatus", "stop");
    c.set_state("programlist", "");
    c.set_state("programname", "");
    c.set_state("uploadenabled", "0");
    c.set_state("uploadtype", "upload");
    // The storage media ("QueryDiskList") and each one's sizes
    // ("QueryDisk": total, free, used).
    c.set_state("disks", "emmc;sd");
    c.set_state("disk.emmc", "8589934592;7516192768;1073741824");
    c.set_state("disk.sd", "34359738368;32212254720;2147483648");
}

}  // namespace

void register_catalogue(Controller& c) {
    seed_properties(c);
    const int password_error = c.config().password_error_code;
    const int login_error = c.config().login_error_code;
    const int limit_error = c.config().session_limit_code;
    const int play_error = c.config().play_error_code;
    const int disk_error = c.config().disk_error_code;
    const int bad_input = c.config().bad_request_code;

    // --- session -----------------------------------------------------------
    c.register_function(
        "GetVerificationCode",
        [](Call& call) {
            Reply r;
            r.with_output = false;
            r.extra["verificationcode"] = call.controller.issue_code();
            return r;
        },
        false);
    c.register_function(
        "UserLogin",
        [login_error, limit_error](Call& call) {
            bool at_cap = false;
            // Form "same-id": the id of the latest login again, as a
            // controller whose ids repeat (after a restart, too).
            std::string sid = call.controller.login(text(call.input, "username"), text(call.input, "password"),
                                                    text(call.input, "verificationcode"), &at_cap,
                                                    call.has_form("same-id"));
            if (at_cap) return Reply::fail(limit_error, "too many sessions");
            if (sid.empty()) return Reply::fail(login_error, "username or password error");
            return Reply::ok(Json{{"sessionid", sid}});
        },
        false);
    c.register_function("UserLogout", [](Call& call) {
        call.controller.end_session(call.session);
        return Reply::ok();
    });
    // "password1" carries the new password (or its sha1hex), "password2" the
    // Base64 of the same text; the two must agree.
    c.register_function("ChangePassword", [password_error](Call& call) {
        std::string p1 = text(call.input, "password1");
        std::string p2;
        if (!base64_decode(text(call.input, "password2"), p2) || p1 != p2)
            return Reply::fail(password_error, "password mismatch");
        std::string hash = is_sha1_hex(p1) ? p1 : sha1_hex(p1);
        if (!call.controller.change_password(text(call.input, "username"), hash))
            return Reply::fail(password_error, "no such user");
        return Reply::ok();
    });
    c.register_function("ResetPassword", [password_error](Call& call) {
        if (!call.controller.reset_password(text(call.input, "username")))
            return Reply::fail(password_error, "no such user");
        return Reply::ok();
    });

    // --- system and clock --------------------------------------------------
    plain(c, "ReBoot");
    plain(c, "RestartApp");
    c.register_function("SystemClockCorrect", [](Call& call) {
        call.controller.set_state("datetime", text(call.input, "datetime"));
        call.controller.set_state("isutc", text(call.input, "isutc"));
        return Reply::ok();
    });
    plain(c, "Heartbeat");
    plain(c, "SyncData");
    plain(c, "SetCSMode");

    // --- display settings --------------------------------------------------
    setter(c, "LockScreen", "screenlockedstatus");
    setter(c, "SystemBrightness", "brightness");
    plain(c, "AutoBrightness");
    plain(c, "CustomBrightness");
    setter(c, "SetVolume", "volume");
    setter(c, "ScreenOnOff", "screenonoffstatus");
    plain(c, "CustomScreenOnOff");
    plain(c, "CancelCustomTurnOnOffScreen");
    plain(c, "SetLogo");
    c.register_function("SetScreenSize", [](Call& call) {
        store_members(call.controller, call.input);
        return Reply::ok();
    });
    c.register_function("SetFoldScreen", [](Call& call) {
        for (const char* k : {"foldcount", "foldtype"})
            if (call.input.is_object() && call.input.contains(k)) call.controller.set_property(k, text(call.input, k));
        return Reply::ok();
    });
    setter(c, "SetLedFlag", "ledflag");
    setter(c, "SetOutputType", "outputtype");
    setter(c, "SwitchPlayerMode", "playermode");

    // --- identity and network ----------------------------------------------
    setter(c, "SetBarcode", "barcode");
    setter(c, "SetControllerName", "controllername");
    c.register_function("SetTimezoneServer", [](Call& call) {
        store_members(call.controller, call.input);
        return Reply::ok();
    });
    setter(c, "setLanguage", "language");
    setter(c, "setserial", "serialproperty");
    c.register_function("SetProperty", [](Call& call) {
        store_members(call.controller, call.input);
        return Reply::ok();
    });
    setter(c, "SetProxy", "proxyproperty");
    c.register_function("SetNetworkOption", [](Call& call) {
        store_members(call.controller, call.input);
        return Reply::ok();
    });
    c.register_function("RestartNetwork",
                        [](Call&) { return Reply::ok(Json{{"minwaittime", "5"}, {"maxwaittime", "30"}}); });
    setter(c, "SwitchServerMode", "servermode");

    // --- queries -----------------------------------------------------------
    // Answers the asked properties that the table holds, in the order asked.
    c.register_function("GetProperty", [](Call& call) {
        Json out = Json::object();
        if (call.input.is_object())
            for (auto it = call.input.begin(); it != call.input.end(); ++it)
                if (call.controller.has_property(it.key())) out[it.key()] = call.controller.property(it.key());
        return Reply::ok(out);
    });
    c.register_function("GetState", [](Call& call) {
        Json out = Json::object();
        out["rtctime"] = utc_now();
        out["gps"] = Json{{"longitude", "0.000000"}, {"latitude", "0.000000"}, {"altitude", "0"},
                          {"speed", "0"}, {"angle", "0"}};
        return Reply::ok(out);
    });
    c.register_function("checkPlayer", [](Call& call) {
        auto& ctl = call.controller;
        return Reply::ok(Json{{"programlist", ctl.state("programlist")},
                              {"programname", ctl.state("programname")},
                              {"playstatus", ctl.state("playstatus")}});
    });
    c.register_function("Xsercmd", [](Call& call) {
        return Reply::ok(Json{{"cmd", text(call.input, "cmd")},
                              {"cmdstatus", "0"},
                              {"data", text(call.input, "data")},
                              {"datalength", text(call.input, "datalength")}});
    });
    c.register_function("ScreenCapture", [](Call& call) {
        std::string suffix = text(call.input, "Suffix");
        if (suffix.empty()) suffix = "png";
        return Reply::ok(Json{{"filepath", "/capture/screen." + suffix}, {"minwaittime", "1"}, {"maxwaittime", "3"}});
    });
    // "ls" lists the stored files under the folder "path", one per line.
    c.register_function("diagnosis", [](Call& call) {
        std::string result;
        if (text(call.input, "command") == "ls" && call.input.is_object() && call.input.contains("arguments")) {
            std::string folder = text(call.input["arguments"], "path");
            if (!folder.empty() && folder.back() != '/') folder += '/';
            for (const auto& f : call.controller.file_names())
                if (f.compare(0, folder.size(), folder) == 0) result += f.substr(folder.size()) + "\n";
        }
        return Reply::ok(Json{{"result", result}});
    });
    plain(c, "databaseQuery");

    // --- playback ----------------------------------------------------------
    c.register_function("clearAllProgram", [](Call& call) {
        call.controller.set_state("programlist", "");
        call.controller.set_state("programname", "");
        call.controller.set_state("playstatus", "stop");
        return Reply::ok();
    });
    c.register_function("StopPlay", [](Call& call) {
        call.controller.set_state("playstatus", "stop");
        return Reply::ok();
    });
    // A program list plays only when it is stored with its programs and
    // media; an empty name (what a clean-up sends) plays nothing. Form
    // "any-list": the list is not checked.
    c.register_function("Play", [play_error](Call& call) {
        if (text(call.input, "type") == "bulletin") {
            std::string why = call.has_form("any-list") ? "" : unplayable_bulletins(call.controller);
            if (!why.empty()) return Reply::fail(play_error, why);
        } else {
            const std::string list = text(call.input, "playlist");
            std::string why = list.empty() || call.has_form("any-list") ? "" : unplayable(call.controller, list);
            if (!why.empty()) return Reply::fail(play_error, why);
            call.controller.set_state("programlist", list);
            call.controller.set_state("playstatus", "play");
        }
        return Reply::ok();
    });
    // An inserted list needs its "count" and "duration" (decimal texts;
    // form "any-count" waives them) and a playable list (form "any-list").
    c.register_function("insertList", [play_error, bad_input](Call& call) {
        if (!call.has_form("any-count") &&
            (!is_decimal(text(call.input, "count")) || !is_decimal(text(call.input, "duration"))))
            return Reply::fail(bad_input, "insertList needs count and duration");
        const std::string list = text(call.input, "playlist");
        std::string why = call.has_form("any-list") ? "" : unplayable(call.controller, list);
        if (!why.empty()) return Reply::fail(play_error, why);
        call.controller.set_state("insertlist", list);
        return Reply::ok();
    });
    plain(c, "stopInsertList");
    c.register_function("LockProgram", [](Call& call) {
        call.controller.set_property("programlockedname", text(call.input, "programlockedname"));
        call.controller.set_property("programlockedstatus", text(call.input, "programlockedstatus"));
        return Reply::ok();
    });
    plain(c, "clearUselessMaterial");

    // --- storage -----------------------------------------------------------
    c.register_function("QueryDiskList", [](Call& call) {
        return Reply::ok(Json{{"items", split_list(call.controller.state("disks"))}});
    });
    setter(c, "SetStorageMedia", "storagemedia");
    // Answers for the asked medium, which must be one of the controller's
    // (state "disks"); its sizes are the state "disk.<medium>".
    c.register_function("QueryDisk", [disk_error](Call& call) {
        const std::string medium = text(call.input, "storagemedia");
        auto media = split_list(call.controller.state("disks"));
        if (std::find(media.begin(), media.end(), medium) == media.end())
            return Reply::fail(disk_error, "no storage medium \"" + medium + "\"");
        auto sizes = split_list(call.controller.state("disk." + medium));
        sizes.resize(3, "0");
        return Reply::ok(Json{{"totalsize", sizes[0]}, {"freesize", sizes[1]}, {"usedsize", sizes[2]}});
    });
    c.register_function("UpdateFirmware", [](Call& call) {
        call.controller.set_state("firmwarepath", text(call.input, "firmwarepath"));
        return Reply::ok();
    });
    // One switch per type; "flag" "0" turns it off, another integer on.
    c.register_function("EnableUploadDownload", [bad_input](Call& call) {
        const std::string flag = text(call.input, "flag");
        const std::string type = text(call.input, "type");
        if (!is_integer(flag) || (type != "upload" && type != "download"))
            return Reply::fail(bad_input, "EnableUploadDownload needs an integer flag and type upload or download");
        const bool on = flag.find_first_not_of("-0") != std::string::npos;
        if (type == "upload") call.controller.set_uploads_enabled(on);
        else call.controller.set_downloads_enabled(on);
        call.controller.set_state("uploadenabled", flag);
        call.controller.set_state("uploadtype", type);
        return Reply::ok();
    });
    c.register_function("FindTempFile", [](Call& call) {
        std::int64_t size = call.controller.temp_file_size(text(call.input, "filename"));
        return Reply::ok(Json{{"size", std::to_string(size < 0 ? 0 : size)}});
    });
    // One record per asked name, in the order asked, with the stored size
    // ("0" for a file the store does not hold). Forms: "absent-left-out"
    // (absent files get no record), "leading-slash" (names echoed with a
    // leading "/"), "no-size" (records without "size").
    c.register_function("FindFile", [](Call& call) {
        Json items = Json::array();
        if (call.input.is_object() && call.input.contains("items") && call.input["items"].is_array())
            for (const auto& item : call.input["items"]) {
                std::string name = text(item, "filename");
                std::int64_t size = call.controller.file_size(name);
                if (size < 0 && !name.empty() && name[0] != '/') size = call.controller.file_size("/" + name);
                if (size < 0 && call.has_form("absent-left-out")) continue;
                Json record{{"filename", call.has_form("leading-slash") && name.compare(0, 1, "/") != 0 ? "/" + name : name}};
                if (!call.has_form("no-size")) record["size"] = std::to_string(size < 0 ? 0 : size);
                items.push_back(record);
            }
        return Reply::ok(Json{{"items", items}});
    });
}

}  // namespace emu
