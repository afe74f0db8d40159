// A UDP datagram read by discovery, turned into the public ControllerData
// record as every writer fills it: the text up to its first zero byte, the
// reply reader (a search's, which keeps a record's fields only and builds no
// tree, or the whole reply's tree), then the filling. The search's reader
// must decide and keep exactly what the tree gives; every text field must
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
    const int status = ParseJson(text, "SearchController", rf, message, code, refused, &why);
    // The searches keep only a record's fields of a reply, read without a
    // tree; the relay's registry reads a whole reply.
    FieldMap kept;
    std::string keptMessage, keptCode, keptWhy;
    bool keptRefused = false;
    const int keptStatus = ParseJsonFields(text, "SearchController", sl::record_key, kept, keptMessage,
                                           keptCode, keptRefused, &keptWhy);
    FUZZ_CHECK(keptStatus == status && keptRefused == refused && keptMessage == message &&
               keptCode == code && keptWhy == why);
    if (status != 0) return 0;
    FieldMap fromTree;
    if (const auto device = rf.get_child_optional("networkdevice")) fromTree["networkdevice"] = device->data();
    if (const auto output = rf.get_child_optional("output"))
        for (const auto& member : *output) {
            std::string key = member.first;
            for (char& c : key)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (sl::record_key(key)) fromTree[key] = member.second.data();
        }
    FUZZ_CHECK(kept == fromTree);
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
