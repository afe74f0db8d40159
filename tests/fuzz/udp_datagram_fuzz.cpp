// A UDP datagram read by discovery, turned into the public ControllerData
// record as every writer fills it: the text up to its first zero byte, the
// reply parser, the record reader, then the filling. Every text field must
// come out terminated inside its width and every number inside its range,
// whatever the datagram holds.
#include "fuzz_check.h"

#include <cstring>

#include "discovery/ControllerData.h"
#include "protocol/JsonParse.h"

namespace {

template <std::size_t N>
void check_text(const char (&field)[N]) {
    FUZZ_CHECK(std::memchr(field, 0, N) != nullptr);
}

void check_record(const ControllerData& r) {
    check_text(r.storagemedia);
    check_text(r.barcode);
    check_text(r.ip);
    check_text(r.source_ip);
    check_text(r.subnetmask);
    check_text(r.gateway);
    check_text(r.mac);
    check_text(r.local_ip);
    check_text(r.pid);
    check_text(r.local_net);
    check_text(r.apipaddress);
    check_text(r.wifiipaddress);
    check_text(r.wifisubnetmask);
    check_text(r.wifigateway);
    check_text(r.dnsserver);
    check_text(r.networkdevice);
    check_text(r.servermode);
    check_text(r.controllername);
    FUZZ_CHECK(r.httpserverport >= -32768 && r.httpserverport <= 65535);
    for (int word : {r.ipmode, r.outputtype, r.brightnessmode})
        FUZZ_CHECK(word >= -1 && word <= 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // As the socket reader keeps it: up to the first zero byte.
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::string text(bytes, ::strnlen(bytes, size));

    ptree rf;
    std::string message, code, why;
    bool refused = false;
    if (ParseJson(text, "SearchController", rf, message, code, refused, &why) != 0) return 0;
    FieldMap fields;
    ParseJsonResult(rf, fields);
    fields["local_ip"] = "198.51.100.1";
    fields["local_net"] = "veth0";
    fields["source_ip"] = "198.51.100.2";
    for (sl::RecordWriter w :
         {sl::RecordWriter::Search, sl::RecordWriter::Receive, sl::RecordWriter::Relay}) {
        ControllerData record;
        std::memset(&record, 0xA5, sizeof(record));
        sl::fill_controller_data(record, fields, w);
        check_record(record);
    }
    return 0;
}
