/*
 * Fills the public ControllerData record from a map of lower-cased reply members to texts, and
 * tells which members that record needs. fill_controller_data zero-fills the record, then runs one
 * shared block of fields and two further blocks. Receive stops after the shared block, Relay after
 * the second, and only Search fills all three. kRecordKeys lists every member read here, and
 * record_key searches it, so the list must stay in ascending byte order.
 */
#include "discovery/ControllerData.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstring>
#include <string_view>

#include "protocol/BoundedCopy.h"
#include "protocol/Ports.h"

namespace sl {
namespace {

// A missing key yields a reference to one static empty string, so callers always get a valid
// reference without adding to the map.
const std::string& text_of(const FieldMap& fields, const char* key) {
    static const std::string kEmpty;
    const auto it = fields.find(key);
    return it != fields.end() ? it->second : kEmpty;
}

int decimal_int(const std::string& text) {
    long long value = 0;
    // Any text that read_decimal does not accept as an int gives 0, the same value memset left.
    return read_decimal(text, INT_MIN, INT_MAX, value) ? static_cast<int>(value) : 0;
}

// The reply members a record is filled from (fill_controller_data).
const char* const kRecordKeys[] = {
    "apipaddress", "authenticationswitch", "barcode", "brightness", "brightnessmode",
    "controllername", "controllertype", "dnsserver", "gateway", "height", "httpserverport",
    "ip", "ipmode", "local_ip", "local_net", "mac", "networkdevice", "outputtype", "pid",
    "screenrotation", "servermode", "source_ip", "storagemedia", "subnetmask", "volume",
    "width", "wificonnectmode", "wifigateway", "wifiipaddress", "wifisubnetmask"};

// Only 'a' to 'z' change, so "ab1c" becomes "AB1C" and other bytes are kept.
std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

void fill_controller_data(ControllerData& record, const FieldMap& fields, RecordWriter writer) {
    // Fields this writer skips, or whose text does not read, stay 0 or empty.
    std::memset(&record, 0, sizeof(record));
    const bool search = writer == RecordWriter::Search;
    const bool receive = writer == RecordWriter::Receive;
    auto get = [&fields](const char* key) -> const std::string& { return text_of(fields, key); };

    // Fields that every writer fills.
    record.ipmode = tstring2int(get("ipmode"));
    record.outputtype = tstring2int(get("outputtype"));
    // port_or is given 80 as its fallback value.
    record.httpserverport = port_or(get("httpserverport"), 80);
    record.width = decimal_int(get("width"));
    record.height = decimal_int(get("height"));
    record.volume = decimal_int(get("volume"));
    record.brightness = decimal_int(get("brightness"));
    record.brightnessmode = tstring2int(get("brightnessmode"));
    long long type = 0;
    // A controller type outside 0 to 65535 is not stored and stays 0.
    if (read_decimal(get("controllertype"), 0, 65535, type))
        record.controllertype = static_cast<unsigned short>(type);
    copy_field(record.storagemedia, get("storagemedia"));
    copy_field(record.barcode, get("barcode"));
    copy_field(record.ip, get("ip"));
    copy_field(record.subnetmask, get("subnetmask"));
    copy_field(record.gateway, get("gateway"));
    copy_field(record.mac, get("mac"));
    copy_field(record.local_ip, get("local_ip"));
    // Relay stores pid as received; Search and Receive store it upper-cased.
    copy_field(record.pid, writer == RecordWriter::Relay ? get("pid") : upper_ascii(get("pid")));
    copy_field(record.local_net, get("local_net"));
    copy_field(record.apipaddress, get("apipaddress"));
    copy_field(record.controllername, get("controllername"));
    if (receive) return;

    // The one-call search and the relay also fill these.
    record.wificonnectmode = tstring2int(get("wificonnectmode"));
    const std::string& rotation = get("screenrotation");
    // An empty rotation gives 0 without being parsed.
    record.screenrotation = rotation.empty() ? 0 : decimal_int(rotation);
    copy_field(record.source_ip, get("source_ip"));
    copy_field(record.wifiipaddress, get("wifiipaddress"));
    copy_field(record.wifisubnetmask, get("wifisubnetmask"));
    copy_field(record.wifigateway, get("wifigateway"));
    copy_field(record.dnsserver, get("dnsserver"));
    copy_field(record.networkdevice, get("networkdevice"));
    // Relay ends here, so only Search fills the authentication switch and server mode.
    if (!search) return;

    record.authenticationswitch = tstring2int(get("authenticationswitch"));
    copy_field(record.servermode, get("servermode"));
}

// std::binary_search is only correct while kRecordKeys is sorted under this same comparison.
bool record_key(const std::string& key) {
    // Compared in place: a search asks this of every member of a reply.
    return std::binary_search(std::begin(kRecordKeys), std::end(kRecordKeys), std::string_view(key),
                              [](std::string_view a, std::string_view b) { return a < b; });
}

}  // namespace sl
