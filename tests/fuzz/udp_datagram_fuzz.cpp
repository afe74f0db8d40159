// A UDP datagram read by discovery, turned into the public ControllerData
// record as every writer fills it: the text up to its first zero byte, the
// reply parser, the record reader (a search's, which keeps a record's fields
// only, or the whole reply's), then the filling. Every text field must
// come out terminated inside its width and every number inside its range,
// whatever the datagram holds.
#include "fuzz_check.h"

#include <cstring>
#include <utility>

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
    // The searches keep only a record's fields of a reply; the relay's
    // registry reads a whole reply.
    FieldMap kept;
    sl::read_controller_fields(rf, kept);
    FieldMap fields;
    ParseJsonResult(rf, fields);
    for (FieldMap* f : {&kept, &fields}) {
        (*f)["local_ip"] = "198.51.100.1";
        (*f)["local_net"] = "veth0";
        (*f)["source_ip"] = "198.51.100.2";
    }
    const std::pair<const FieldMap*, sl::RecordWriter> writers[] = {
        {&kept, sl::RecordWriter::Search}, {&kept, sl::RecordWriter::Receive},
        {&fields, sl::RecordWriter::Relay}};
    for (const auto& w : writers) {
        ControllerData record;
        std::memset(&record, 0xA5, sizeof(record));
        sl::fill_controller_data(record, *w.first, w.second);
        check_record(record);
    }
    return 0;
}
