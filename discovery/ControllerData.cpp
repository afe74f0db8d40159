#include "discovery/ControllerData.h"

#include <climits>
#include <cstring>

#include "protocol/BoundedCopy.h"
#include "protocol/Ports.h"

namespace sl {
namespace {

const std::string& text_of(const FieldMap& fields, const char* key) {
    static const std::string kEmpty;
    const auto it = fields.find(key);
    return it != fields.end() ? it->second : kEmpty;
}

template <std::size_t N>
void put_text(char (&field)[N], const std::string& text) {
    copy_out(field, N, text);
}

int decimal_int(const std::string& text) {
    long long value = 0;
    return read_decimal(text, INT_MIN, INT_MAX, value) ? static_cast<int>(value) : 0;
}

std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

void fill_controller_data(ControllerData& record, const FieldMap& fields, RecordWriter writer) {
    std::memset(&record, 0, sizeof(record));
    const bool search = writer == RecordWriter::Search;
    const bool receive = writer == RecordWriter::Receive;
    auto get = [&fields](const char* key) -> const std::string& { return text_of(fields, key); };

    // Fields that every writer fills.
    record.ipmode = tstring2int(get("ipmode"));
    record.outputtype = tstring2int(get("outputtype"));
    record.httpserverport = port_or(get("httpserverport"), 80);
    record.width = decimal_int(get("width"));
    record.height = decimal_int(get("height"));
    record.volume = decimal_int(get("volume"));
    record.brightness = decimal_int(get("brightness"));
    record.brightnessmode = tstring2int(get("brightnessmode"));
    long long type = 0;
    if (read_decimal(get("controllertype"), 0, 65535, type))
        record.controllertype = static_cast<unsigned short>(type);
    put_text(record.storagemedia, get("storagemedia"));
    put_text(record.barcode, get("barcode"));
    put_text(record.ip, get("ip"));
    put_text(record.subnetmask, get("subnetmask"));
    put_text(record.gateway, get("gateway"));
    put_text(record.mac, get("mac"));
    put_text(record.local_ip, get("local_ip"));
    put_text(record.pid, writer == RecordWriter::Relay ? get("pid") : upper_ascii(get("pid")));
    put_text(record.local_net, get("local_net"));
    put_text(record.apipaddress, get("apipaddress"));
    put_text(record.controllername, get("controllername"));
    if (receive) return;

    // The one-call search and the relay also fill these.
    record.wificonnectmode = tstring2int(get("wificonnectmode"));
    const std::string& rotation = get("screenrotation");
    record.screenrotation = rotation.empty() ? 0 : decimal_int(rotation);
    put_text(record.source_ip, get("source_ip"));
    put_text(record.wifiipaddress, get("wifiipaddress"));
    put_text(record.wifisubnetmask, get("wifisubnetmask"));
    put_text(record.wifigateway, get("wifigateway"));
    put_text(record.dnsserver, get("dnsserver"));
    put_text(record.networkdevice, get("networkdevice"));
    if (!search) return;

    record.authenticationswitch = tstring2int(get("authenticationswitch"));
    put_text(record.servermode, get("servermode"));
}

}  // namespace sl
