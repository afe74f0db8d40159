// The remote functions of bulletins, fonts, sensors and relays, dynamic
// areas, speech and audio, GPIO and certificates, each with a plausible
// default reply that tests can replace (Controller::set_output) or fault
// (Controller::script). The state they keep is readable with
// Controller::state: "bulletins" (names, ";"-joined), "fonts" (installed
// font files, ";"-joined), "gpiomode", "fileverify", "audio" ("playing" or
// "stopped"), "certificates" (fingerprints, ";"-joined).
#include "emulator/emulator.h"

#include <algorithm>

namespace emu {

namespace {

// Returns "" when the input is not an object, the key is missing or its member is not a string, so
// a handler cannot tell a missing key from an empty one.
std::string text(const Json& input, const char* key) {
    if (!input.is_object()) return std::string();
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::string();
    return it->get<std::string>();
}

// The texts of an array member ("" values and non-texts skipped).
std::vector<std::string> texts(const Json& input, const char* key) {
    // Empty when the input is not an object or the member is missing or not an array; elements
    // that are not strings are skipped.
    std::vector<std::string> out;
    if (!input.is_object() || !input.contains(key) || !input[key].is_array()) return out;
    for (const auto& v : input[key])
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Splits a state list on ';' and drops empty pieces, so "a;;b;" gives {"a","b"} and "" gives an
// empty list.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ';') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Puts ';' only between items: {"a","b"} gives "a;b" and an empty list gives "".
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& t : v) s += (s.empty() ? "" : ";") + t;
    return s;
}

// Appends only when the value is not already listed, so a list never holds a name twice. An empty
// value does not survive: {"a",""} joins to "a;", which split reads back as {"a"}.
void add_to(Controller& c, const char* key, const std::string& value) {
    auto v = split(c.state(key));
    if (std::find(v.begin(), v.end(), value) == v.end()) v.push_back(value);
    c.set_state(key, join(v));
}

// Keeps every entry not named; a "*" anywhere in names removes every entry, and an empty names
// list keeps them all.
void remove_from(Controller& c, const char* key, const std::vector<std::string>& names) {
    auto v = split(c.state(key));
    std::vector<std::string> kept;
    for (const auto& t : v)
        if (std::find(names.begin(), names.end(), t) == names.end() &&
            std::find(names.begin(), names.end(), "*") == names.end())
            kept.push_back(t);
    c.set_state(key, join(kept));
}

// Registers a function that always replies ok with no output and changes no state.
void plain(Controller& c, const char* function) {
    c.register_function(function, [](Call&) { return Reply::ok(); });
}

}  // namespace

void register_media_catalogue(Controller& c) {
    // --- bulletins ---------------------------------------------------------
    c.register_function("CreateBulletin", [](Call& call) {
        // A call without a "name" text adds "", which the next read drops.
        add_to(call.controller, "bulletins", text(call.input, "name"));
        return Reply::ok();
    });
    c.register_function("QueryBulletin", [](Call& call) {
        // Names come back in the order they were first created.
        return Reply::ok(Json{{"items", split(call.controller.state("bulletins"))}});
    });
    c.register_function("CleanAllBulletin", [](Call& call) {
        call.controller.set_state("bulletins", "");
        return Reply::ok();
    });
    c.register_function("DeleteBulletin", [](Call& call) {
        // An "items" element of "*" clears every bulletin, as CleanAllBulletin does.
        remove_from(call.controller, "bulletins", texts(call.input, "items"));
        return Reply::ok();
    });
    plain(c, "StopBulletin");
    plain(c, "PlayBulletin");

    // --- fonts -------------------------------------------------------------
    c.register_function("QueryFont", [](Call& call) {
        // Each installed font becomes its own "customfont" entry holding a one-element "font"
        // array; the system font list always holds "Sans" alone.
        Json custom = Json::array();
        for (const auto& f : split(call.controller.state("fonts")))
            custom.push_back(Json{{"font", Json::array({Json{{"name", f}, {"type", "custom"}}})}});
        return Reply::ok(Json{
            {"systemfont", Json::array({Json{{"font", Json::array({Json{{"name", "Sans"}, {"type", "system"}}})}}})},
            {"customfont", custom}});
    });
    c.register_function("InstallFont", [](Call& call) {
        // Every item is added, each only once; the reply's wait times are fixed strings.
        for (const auto& f : texts(call.input, "items")) add_to(call.controller, "fonts", f);
        return Reply::ok(Json{{"minwaittime", "1"}, {"maxwaittime", "5"}});
    });
    c.register_function("DeleteFont", [](Call& call) {
        auto names = texts(call.input, "items");
        // Each name is matched both bare and under "fonts/", so item "a.ttf" removes an installed
        // "a.ttf" or "fonts/a.ttf".
        std::vector<std::string> files = names;
        for (const auto& n : names) files.push_back("fonts/" + n);
        remove_from(call.controller, "fonts", files);
        return Reply::ok();
    });

    // --- sensors and relays ------------------------------------------------
    c.register_function("listSensorBus", [](Call&) { return Reply::ok(Json{{"items", Json::array({"rs485-1", "rs485-2"})}}); });
    c.register_function("searchSensor", [](Call&) { return Reply::ok(Json{{"minwaittime", "2"}, {"maxwaittime", "10"}}); });
    c.register_function("listSensor", [](Call&) {
        // Always one fixed sensor, whatever the bus.
        return Reply::ok(Json{{"sensorList", Json::array({Json{{"sensorAddress", "0x3000"},
                                                                {"sensorState", "1"},
                                                                {"sequence", "271"},
                                                                {"value", "21.5"}}})}});
    });
    c.register_function("getSensorState", [](Call& call) {
        // Echoes the address and sequence asked for ("" when absent) with a fixed value.
        return Reply::ok(Json{{"sensorAddress", text(call.input, "sensorAddress")},
                              {"sequence", text(call.input, "sequence")},
                              {"value", "21.5"}});
    });
    plain(c, "bindRelay");
    plain(c, "unbindRelay");
    plain(c, "screenOnOffRelay");

    // --- dynamic areas -----------------------------------------------------
    plain(c, "UpdateDynamic");
    plain(c, "UpdateDynamicUnits");
    plain(c, "saveDynamicFile");
    plain(c, "clearDynamic");
    plain(c, "deleteDynamicFile");

    // --- speech and audio, GPIO, certificates ------------------------------
    plain(c, "activetts");
    plain(c, "addvoice");
    c.register_function("playAudio", [](Call& call) {
        auto items = call.input.is_object() && call.input.contains("items") ? call.input["items"] : Json();
        // Only an "items" array of exactly one "*" stops; a missing, empty or other list sets
        // "playing".
        bool stop = items.is_array() && items.size() == 1 && items[0].is_string() && items[0] == "*";
        call.controller.set_state("audio", stop ? "stopped" : "playing");
        return Reply::ok();
    });
    c.register_function("updategpiomode", [](Call& call) {
        // A missing "mode" stores "".
        call.controller.set_state("gpiomode", text(call.input, "mode"));
        return Reply::ok();
    });
    c.register_function("addCertificate", [](Call& call) {
        add_to(call.controller, "certificates", text(call.input, "fingerprint"));
        return Reply::ok();
    });
    c.register_function("deleteCertificate", [](Call& call) {
        // A fingerprint of "*" removes every certificate, because remove_from treats "*" as all.
        remove_from(call.controller, "certificates", {text(call.input, "fingerprint")});
        return Reply::ok();
    });
    c.register_function("fileVerifySwitch", [](Call& call) {
        // The switch value is stored as sent, "" when absent.
        call.controller.set_state("fileverify", text(call.input, "authenticationswitch"));
        return Reply::ok();
    });
}

}  // namespace emu
