// Reading a controller: its settings (ScreenParameters), its running state,
// its disks and their sizes, its versions and single properties.
//
// Every read converts the reply into the caller's outputs by one rule set:
// setting words through tstring2int (-1 for anything else), numbers as whole
// decimal texts, texts through the one bounded copy. Which outputs are
// written after a failed read, and whether a one-shot call still logs out,
// differs per query; each says so where it is built.
#include "screenlink.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "admin/Queries.h"
#include "protocol/AdminFrame.h"
#include "protocol/BoundedCopy.h"
#include "protocol/Ports.h"

namespace {

// A property request: each asked name with the empty text.
FieldMap asking(std::initializer_list<const char*> names) {
    FieldMap request;
    // Every requested name maps to the empty text. An empty list gives an empty request.
    for (const char* name : names) request[name] = "";
    return request;
}

void put(int* out, int value) {
    // A null target is skipped rather than dereferenced, so optional outputs need no check at each
    // call.
    if (out != nullptr) *out = value;
}

// Every text output is bounded by SL_TEXT_CAPACITY, so each caller's char buffer must be at least
// that large.
void put_text(char* out, const std::string& text) { sl::copy_out(out, SL_TEXT_CAPACITY, text); }

// A decimal int, or 0 when the reply has none (absent, empty, not a number
// or out of range).
int int_or_zero(const FieldMap& reply, const char* key) {
    int value = 0;
    sl::reply_int(reply, key, value);
    return value;
}

// ---- Screen parameters -----------------------------------------------------

FieldMap parameters_request(bool handleForm) {
    // Both forms ask for these 32 names. parameters_of also copies source_ip, local_ip, local_net
    // and networkdevice, which are not asked for here, so those four are filled only from what the
    // reply happens to carry.
    FieldMap request = asking({"controllertype", "pid", "barcode", "width", "height", "mac", "ip",
                               "httpserverport", "subnetmask", "gateway", "ipmode", "outputtype",
                               "storagemedia", "volume", "brightness", "brightnessmode",
                               "controllername", "apipaddress", "wificonnectmode",
                               "wifiipaddress", "wifisubnetmask", "wifigateway", "dnsserver",
                               "foldtype", "foldcount", "foldwidth", "foldheight",
                               "screenrotation", "timezoneflag", "timezone", "timezoneserver",
                               "authenticationswitch"});
    // Only the handle form adds servermode, making 33 names. parameters_of must get the same flag
    // so that it fills exactly what was asked.
    if (handleForm) request["servermode"] = "";
    return request;
}

// A zero record filled from the reply. Numbers that do not read stay 0,
// texts are cut to their field.
ScreenParameters parameters_of(const FieldMap& reply, bool handleForm) {
    ScreenParameters p;
    // memset zeroes every byte, char arrays included, so any field not set below reads as 0 or an
    // empty text. Together with the memcpy in read_parameters, this treats ScreenParameters as a
    // plain C struct.
    std::memset(&p, 0, sizeof p);
    p.ipmode = sl::reply_word(reply, "ipmode");
    p.wificonnectmode = sl::reply_word(reply, "wificonnectmode");
    p.outputtype = sl::reply_word(reply, "outputtype");
    // The HTTP port is the one number here for which port_or is given a fallback other than 0,
    // namely 80.
    p.httpserverport = sl::port_or(sl::reply_text(reply, "httpserverport"), 80);
    p.width = int_or_zero(reply, "width");
    p.height = int_or_zero(reply, "height");
    p.volume = int_or_zero(reply, "volume");
    p.brightness = int_or_zero(reply, "brightness");
    p.brightnessmode = sl::reply_word(reply, "brightnessmode");
    // Only a screen folded in the first way has a fold count; the two
    // reserved numbers stay 0 in every case.
    p.foldtype = int_or_zero(reply, "foldtype");
    // For example, a reply with foldtype 2 and foldcount 4 leaves foldcount at 0. Only foldtype 1
    // copies it.
    if (p.foldtype == 1) p.foldcount = int_or_zero(reply, "foldcount");
    p.screenrotation = int_or_zero(reply, "screenrotation");
    p.timezoneflag = sl::reply_word(reply, "timezoneflag");
    p.authenticationswitch = sl::reply_word(reply, "authenticationswitch");
    // controllertype is an unsigned short field, so it goes through reply_ushort instead of
    // int_or_zero.
    sl::reply_ushort(reply, "controllertype", p.controllertype);

    // The lambda captures the reply by reference and is used only inside this function, so that
    // each copy below names its key once.
    auto text = [&reply](const char* key) { return sl::reply_text(reply, key); };
    sl::copy_field(p.storagemedia, text("storagemedia"));
    sl::copy_field(p.barcode, text("barcode"));
    sl::copy_field(p.ip, text("ip"));
    sl::copy_field(p.source_ip, text("source_ip"));
    sl::copy_field(p.subnetmask, text("subnetmask"));
    sl::copy_field(p.gateway, text("gateway"));
    sl::copy_field(p.mac, text("mac"));
    sl::copy_field(p.local_ip, text("local_ip"));
    sl::copy_field(p.pid, text("pid"));
    sl::copy_field(p.local_net, text("local_net"));
    sl::copy_field(p.apipaddress, text("apipaddress"));
    sl::copy_field(p.wifiipaddress, text("wifiipaddress"));
    sl::copy_field(p.wifisubnetmask, text("wifisubnetmask"));
    sl::copy_field(p.wifigateway, text("wifigateway"));
    sl::copy_field(p.dnsserver, text("dnsserver"));
    sl::copy_field(p.networkdevice, text("networkdevice"));
    // The one-shot form never asked for the server mode: a reply that
    // carries it anyway does not fill it.
    if (handleForm) sl::copy_field(p.servermode, text("servermode"));
    sl::copy_field(p.controllername, text("controllername"));
    sl::copy_field(p.foldwidth, text("foldwidth"));
    sl::copy_field(p.foldheight, text("foldheight"));
    sl::copy_field(p.timezone, text("timezone"));
    sl::copy_field(p.timezoneserver, text("timezoneserver"));
    return p;
}

int read_parameters(QZPostFunc& s, const sl::Frame& frame, ScreenParameters* out) {
    FieldMap reply;
    // frame.handle_form selects both the request and the parsing, so within one call the asked
    // names and the filled fields always agree.
    const int code = s.GetProperty(parameters_request(frame.handle_form), reply);
    // On failure the caller's record is left exactly as it was, not even zeroed.
    if (code != 0) return code;
    // Built whole, then copied in one step: the caller never sees half a record.
    const ScreenParameters filled = parameters_of(reply, frame.handle_form);
    std::memcpy(out, &filled, sizeof filled);
    return 0;
}

// ---- Screen status ---------------------------------------------------------

FieldMap status_request(bool handleForm) {
    FieldMap request = asking({"screenlockedstatus", "screenonoffstatus", "volume", "brightness",
                               "brightnessmode", "programlockedstatus", "controllername",
                               "customscreenstatus", "language", "playermode", "outputtype"});
    // Only the handle form adds gpiomode to the eleven names both forms ask for.
    if (handleForm) request["gpiomode"] = "";
    return request;
}

int decimal_or_unknown(const FieldMap& reply, const char* key) {
    // Unlike int_or_zero, a missing or unreadable number gives -1. This lets a caller tell an
    // unknown brightness or volume from a real 0.
    int value = -1;
    return sl::reply_int(reply, key, value) ? value : -1;
}

int read_status(QZPostFunc& s, bool handleForm, sl::ScreenStatus& out) {
    // Each step's code is recorded and the later steps still run after a failure, so every request
    // is attempted. first_failure then decides which recorded code is returned.
    sl::StepCodes codes;
    FieldMap property;
    codes.add(s.GetProperty(status_request(handleForm), property));
    FieldMap state, gps;
    // GetState is sent rtc as its request and fills two maps, state for the clock and gps for the
    // position.
    FieldMap rtc{{"rtctime", ""}};
    codes.add(s.GetState(rtc, state, gps));
    // With longitude 120.1 and latitude 30.2, the one-shot form gives "longitude: 120.1latitude:
    // 30.2" and the handle form gives "longitude: 120.1/latitude: 30.2". The two differ only by
    // the slash.
    out.position = "longitude: " + sl::reply_text(gps, "longitude") +
                   (handleForm ? "/latitude: " : "latitude: ") + sl::reply_text(gps, "latitude");
    FieldMap player;
    // The player state is read only in the handle form. In the one-shot form player stays empty,
    // and program lock and player mode come from the property reply instead.
    if (handleForm) codes.add(s.GetPlayerState(player));

    out.onoff = sl::reply_word(property, "screenonoffstatus");
    out.brightness = decimal_or_unknown(property, "brightness");
    out.brightness_mode = sl::reply_word(property, "brightnessmode");
    out.volume = decimal_or_unknown(property, "volume");
    out.screen_lock = sl::reply_word(property, "screenlockedstatus");
    // In the handle form the program lock is the player's playstatus; programlockedstatus is asked
    // for but not used there.
    out.program_lock = handleForm ? sl::reply_word(player, "playstatus")
                                  : sl::reply_word(property, "programlockedstatus");
    out.output_type = sl::reply_word(property, "outputtype");
    // The player mode comes from a different map per form, but it is always converted by
    // reply_word.
    out.player_mode = sl::reply_word(handleForm ? player : property, "playermode");
    out.clock = sl::reply_text(state, "rtctime");
    out.name = sl::reply_text(property, "controllername");
    out.custom_status = sl::reply_text(property, "customscreenstatus");
    out.language = sl::reply_text(property, "language");
    return codes.first_failure();
}

int write_status(int code, bool read, const sl::ScreenStatus& st, int* onoff, int* brightness,
                 int* brightnessMode, int* volume, int* screenLock, int* programLock,
                 int* outputType, int* playerMode, char* clock, char* name, char* customStatus,
                 char* language, char* position) {
    // When the lambda never ran, no output is touched and only the code goes back. Once it has
    // run, every output is written even if a step failed, from whatever the replies held.
    if (!read) return code;
    put(onoff, st.onoff);
    put(brightness, st.brightness);
    put(brightnessMode, st.brightness_mode);
    put(volume, st.volume);
    put(screenLock, st.screen_lock);
    put(programLock, st.program_lock);
    put(outputType, st.output_type);
    put(playerMode, st.player_mode);
    put_text(clock, st.clock);
    put_text(name, st.name);
    put_text(customStatus, st.custom_status);
    put_text(language, st.language);
    put_text(position, st.position);
    return code;
}

// ---- Storage and single properties -----------------------------------------

int read_disk_list(QZPostFunc& s, char* disks) {
    std::vector<std::string> names;
    const int code = s.GetDiskList(names);
    std::string joined;
    // For example, the names sd and usb join to "sd,usb". A single name gets no comma, and an
    // empty list gives an empty text.
    for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
    // Also after a failed read: the caller learns of no disk.
    put_text(disks, code == 0 ? joined : std::string());
    return code;
}

int read_current_disk(QZPostFunc& s, char* medium) {
    FieldMap reply;
    const int code = s.GetProperty(asking({"storagemedia"}), reply);
    // On failure the medium buffer is left unwritten, unlike the disk list and the single-text
    // queries.
    if (code != 0) return code;
    put_text(medium, sl::reply_text(reply, "storagemedia"));
    return 0;
}

int read_disk_info(QZPostFunc& s, const char* medium, long long* total, long long* freeSize,
                   long long* used) {
    FieldMap reply;
    // The host's medium name is passed to QueryDisk as given, and the sizes come back as reply
    // texts read by reply_size.
    const int code = s.QueryDisk(medium, reply);
    if (code != 0) return code;
    // All three read before any is written: together or not at all.
    long long t = 0, f = 0, u = 0;
    // The checks stop at the first size that does not read. The call then returns kLocalFailure
    // even though the controller answered with 0.
    if (!sl::reply_size(reply, "totalsize", t) || !sl::reply_size(reply, "freesize", f) ||
        !sl::reply_size(reply, "usedsize", u))
        return sl::kLocalFailure;
    if (total != nullptr) *total = t;
    if (freeSize != nullptr) *freeSize = f;
    if (used != nullptr) *used = u;
    return 0;
}

int read_versions(QZPostFunc& s, char* firmware, char* player, char* fpga) {
    FieldMap reply;
    // All three versions come from one request, and on failure none of them is written.
    const int code = s.GetProperty(asking({"firmwareversion", "playerversion", "fpgaversion"}), reply);
    if (code != 0) return code;
    put_text(firmware, sl::reply_text(reply, "firmwareversion"));
    put_text(player, sl::reply_text(reply, "playerversion"));
    put_text(fpga, sl::reply_text(reply, "fpgaversion"));
    return 0;
}

int read_ap_status(QZPostFunc& s, int* status) {
    FieldMap reply;
    const int code = s.GetProperty(asking({"apmute"}), reply);
    // The status is written before the code is looked at, so it is set even when the request
    // failed.
    put(status, sl::reply_word(reply, "apmute"));
    return code;
}

int read_program_info(QZPostFunc& s, int* width, int* height, int* foldType,
                      unsigned short* controllerType) {
    FieldMap reply;
    // Unlike read_parameters, all four outputs are written even when the request fails, with the
    // numbers taking int_or_zero's value for an absent key.
    const int code = s.GetProperty(asking({"width", "height", "foldtype", "controllertype"}), reply);
    put(width, int_or_zero(reply, "width"));
    put(height, int_or_zero(reply, "height"));
    // The controller type is parsed into a local first and copied out afterwards, so reply_ushort
    // never writes through the caller's pointer directly.
    unsigned short type = 0;
    sl::reply_ushort(reply, "controllertype", type);
    if (controllerType != nullptr) *controllerType = type;
    put(foldType, int_or_zero(reply, "foldtype"));
    return code;
}

// One property copied as text, written also after a failed read.
int read_text_property(QZPostFunc& s, const char* key, char* out) {
    FieldMap reply;
    const int code = s.GetProperty(asking({key}), reply);
    put_text(out, sl::reply_text(reply, key));
    return code;
}

}  // namespace

namespace sl {

int screen_status(const Target& target, ScreenStatus& out, bool& read) noexcept {
    // read reports whether the session steps ran. It is cleared first so that a failure before the
    // lambda leaves it false, and write_status then skips every output.
    read = false;
    // The lambda captures by reference, so it fills the caller's ScreenStatus and flag directly.
    return one_shot("get_screen_status", target, Closing::B, [&](QZPostFunc& s) {
        read = true;
        // Passing false leaves out gpiomode and the player state, and uses position without the
        // slash.
        return read_status(s, false, out);
    });
}

int screen_status(void* handle, ScreenStatus& out, bool& read) noexcept {
    read = false;
    return with_handle("get_screen_status_dwhand", handle, [&](QZPostFunc& s) {
        read = true;
        // Passing true adds gpiomode and the player-state request, takes program lock and player
        // mode from the player, and puts the slash into position.
        return read_status(s, true, out);
    });
}

}  // namespace sl

extern "C" {

int get_screen_parameters(const char* ip, unsigned short port, const char* user,
                          const char* password, ScreenParameters* out) {
    // Outputs are checked with sl::given before any session; a null one returns kLocalFailure at
    // once.
    if (!sl::given(out)) return sl::kLocalFailure;
    // This lambda also receives the Frame, whose handle_form flag read_parameters uses to pick
    // both request and parsing.
    return sl::one_shot("get_screen_parameters", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s, sl::Frame& f) { return read_parameters(s, f, out); });
}

int get_screen_parameters_dwhand(void* handle, ScreenParameters* out) {
    if (!sl::given(out)) return sl::kLocalFailure;
    return sl::with_handle("get_screen_parameters_dwhand", handle,
                           [=](QZPostFunc& s, sl::Frame& f) { return read_parameters(s, f, out); });
}

int get_screen_status(const char* ip, unsigned short port, const char* user, const char* password,
                      int* onoff, int* brightness, int* brightnessMode, int* volume,
                      int* screenLock, int* programLock, int* outputType, int* playerMode,
                      char* clock, char* name, char* customStatus, char* language,
                      char* position) {
    if (!sl::given(onoff, brightness, brightnessMode, volume, screenLock, programLock, outputType,
                   playerMode, clock, name, customStatus, language, position))
        return sl::kLocalFailure;
    // The status is gathered into a C++ record first and copied out afterwards, so the caller's
    // pointers are written only in write_status.
    sl::ScreenStatus st;
    bool read = false;
    const int code = sl::screen_status(sl::Target{ip, port, user, password}, st, read);
    return write_status(code, read, st, onoff, brightness, brightnessMode, volume, screenLock,
                        programLock, outputType, playerMode, clock, name, customStatus, language,
                        position);
}

int get_screen_status_dwhand(void* handle, int* onoff, int* brightness, int* brightnessMode,
                             int* volume, int* screenLock, int* programLock, int* outputType,
                             int* playerMode, char* clock, char* name, char* customStatus,
                             char* language, char* position) {
    if (!sl::given(onoff, brightness, brightnessMode, volume, screenLock, programLock, outputType,
                   playerMode, clock, name, customStatus, language, position))
        return sl::kLocalFailure;
    sl::ScreenStatus st;
    bool read = false;
    // This overload of screen_status takes the handle and reads the status in the handle form.
    const int code = sl::screen_status(handle, st, read);
    return write_status(code, read, st, onoff, brightness, brightnessMode, volume, screenLock,
                        programLock, outputType, playerMode, clock, name, customStatus, language,
                        position);
}

int get_screen_disk_list(const char* ip, unsigned short port, const char* user,
                         const char* password, char* disks) {
    if (!sl::given(disks)) return sl::kLocalFailure;
    // The disk list is written even after a failed read, as an empty text. The current-disk query
    // below leaves its buffer alone on failure.
    return sl::one_shot("get_screen_disk_list", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) { return read_disk_list(s, disks); });
}

int get_screen_disk_list_dwhand(void* handle, char* disks) {
    if (!sl::given(disks)) return sl::kLocalFailure;
    return sl::with_handle("get_screen_disk_list_dwhand", handle,
                           [=](QZPostFunc& s) { return read_disk_list(s, disks); });
}

int get_screen_cur_disk(const char* ip, unsigned short port, const char* user,
                        const char* password, char* medium) {
    if (!sl::given(medium)) return sl::kLocalFailure;
    return sl::one_shot("get_screen_cur_disk", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) { return read_current_disk(s, medium); });
}

int get_screen_cur_disk_dwhand(void* handle, char* medium) {
    if (!sl::given(medium)) return sl::kLocalFailure;
    return sl::with_handle("get_screen_cur_disk_dwhand", handle,
                           [=](QZPostFunc& s) { return read_current_disk(s, medium); });
}

int get_screen_disk_info(const char* ip, unsigned short port, const char* user,
                         const char* password, const char* medium, long long* total,
                         long long* freeSize, long long* used) {
    // medium is an input, but it is null-checked together with the three size outputs.
    if (!sl::given(medium, total, freeSize, used)) return sl::kLocalFailure;
    // Sizes are written only when all three read, so on any failure the caller's numbers keep
    // their old values.
    return sl::one_shot("get_screen_disk_info", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) { return read_disk_info(s, medium, total, freeSize, used); });
}

int get_screen_disk_info_dwhand(void* handle, const char* medium, long long* total,
                                long long* freeSize, long long* used) {
    if (!sl::given(medium, total, freeSize, used)) return sl::kLocalFailure;
    return sl::with_handle("get_screen_disk_info_dwhand", handle,
                           [=](QZPostFunc& s) { return read_disk_info(s, medium, total, freeSize, used); });
}

int get_firmware_version(const char* ip, unsigned short port, const char* user,
                         const char* password, char* firmware, char* player, char* fpga) {
    if (!sl::given(firmware, player, fpga)) return sl::kLocalFailure;
    // Versions come from single properties, so both forms send the same request.
    return sl::one_shot("get_firmware_version", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return read_versions(s, firmware, player, fpga); });
}

int get_firmware_version_dwhand(void* handle, char* firmware, char* player, char* fpga) {
    if (!sl::given(firmware, player, fpga)) return sl::kLocalFailure;
    return sl::with_handle("get_firmware_version_dwhand", handle,
                           [=](QZPostFunc& s) { return read_versions(s, firmware, player, fpga); });
}

int get_ap_wifi_status(const char* ip, unsigned short port, const char* user,
                       const char* password, int* status) {
    if (!sl::given(status)) return sl::kLocalFailure;
    return sl::one_shot("get_ap_wifi_status", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return read_ap_status(s, status); });
}

int get_ap_wifi_status_dwhand(void* handle, int* status) {
    if (!sl::given(status)) return sl::kLocalFailure;
    return sl::with_handle("get_ap_wifi_status_dwhand", handle,
                           [=](QZPostFunc& s) { return read_ap_status(s, status); });
}

int get_screen_send_program_info(const char* ip, unsigned short port, const char* user,
                                 const char* password, int* width, int* height, int* foldType,
                                 unsigned short* controllerType) {
    if (!sl::given(width, height, foldType, controllerType)) return sl::kLocalFailure;
    return sl::one_shot("get_screen_send_program_info", {ip, port, user, password},
                        sl::Closing::B, [=](QZPostFunc& s) {
                            // The controller type goes out as unsigned short, while width, height
                            // and fold type are ints.
                            return read_program_info(s, width, height, foldType, controllerType);
                        });
}

int get_screen_send_program_info_dwhand(void* handle, int* width, int* height, int* foldType,
                                        unsigned short* controllerType) {
    if (!sl::given(width, height, foldType, controllerType)) return sl::kLocalFailure;
    return sl::with_handle("get_screen_send_program_info_dwhand", handle, [=](QZPostFunc& s) {
        return read_program_info(s, width, height, foldType, controllerType);
    });
}

int get_barcode(const char* ip, unsigned short port, const char* user, const char* password,
                char* barcode) {
    if (!sl::given(barcode)) return sl::kLocalFailure;
    // The barcode and MAC queries use read_text_property, so their buffer is written even when the
    // request failed.
    return sl::one_shot("get_barcode", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return read_text_property(s, "barcode", barcode); });
}

int get_barcode_dwhand(void* handle, char* barcode) {
    if (!sl::given(barcode)) return sl::kLocalFailure;
    return sl::with_handle("get_barcode_dwhand", handle,
                           [=](QZPostFunc& s) { return read_text_property(s, "barcode", barcode); });
}

int get_screen_mac(const char* ip, unsigned short port, const char* user, const char* password,
                   char* mac) {
    if (!sl::given(mac)) return sl::kLocalFailure;
    // The MAC comes back as the controller's text for mac, bounded like every other text output
    // here.
    return sl::one_shot("get_screen_mac", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return read_text_property(s, "mac", mac); });
}

int get_screen_mac_dwhand(void* handle, char* mac) {
    if (!sl::given(mac)) return sl::kLocalFailure;
    return sl::with_handle("get_screen_mac_dwhand", handle,
                           [=](QZPostFunc& s) { return read_text_property(s, "mac", mac); });
}

}  // extern "C"
