// Turning a controller's reply record into the public ControllerData record.
// Discovery (the one-call search and the split receive) and the relay's
// registry fill different sets of fields; this is the one filling for all.
#pragma once

#include "protocol/JsonParse.h"
#include "screenlink.h"

namespace sl {

enum class RecordWriter {
    Search,   // search_card: every field; pid upper-cased
    Receive,  // search_cardRecv: no source_ip, Wi-Fi, DNS, network device,
              // server mode, Wi-Fi connect mode, rotation, authentication
    Relay,    // the relay's registry: no authentication switch, no server
              // mode; pid as received
};

// Zero-fills `record`, then fills it from `fields` (lower-cased property
// names to texts; a missing key reads as an empty text). Texts are cut to
// their field's width minus one and always terminated. Numbers that do not
// read stay 0.
void fill_controller_data(ControllerData& record, const FieldMap& fields, RecordWriter writer);

// Whether a reply member (its lower-cased name) is one a record is filled
// from, "networkdevice" among them: what a search keeps of a reply
// (ParseJsonFields), so that a reply of thousands of members costs it no
// more than any other.
bool record_key(const std::string& key);

}  // namespace sl
