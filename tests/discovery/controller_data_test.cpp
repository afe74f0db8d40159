// The ControllerData record: its packed layout, and how a reply record fills
// it for each writer (one-call search, split receive, relay registry).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>

#include "discovery/ControllerData.h"
#include "protocol/Ports.h"
#include "screenlink.h"

namespace {

using sl::RecordWriter;

// The default writer is Search. The 0xAB fill means any byte that fill_controller_data leaves
// alone differs from both zero and the expected values.
ControllerData filled(const FieldMap& fields, RecordWriter writer = RecordWriter::Search) {
    ControllerData record;
    std::memset(&record, 0xAB, sizeof(record));  // anything left unwritten shows
    sl::fill_controller_data(record, fields, writer);
    return record;
}

TEST(ControllerDataLayout, PackedWithTheDocumentedOffsets) {
    // An alignment of 1 means the record is packed, so the offsets below follow directly from the
    // field sizes with no padding.
    EXPECT_EQ(sizeof(ControllerData), 558u);
    EXPECT_EQ(alignof(ControllerData), 1u);
    struct Field {
        const char* name;
        std::size_t actual, expected;
    };
    // Twelve 4-byte ints fill bytes 0 to 47. controllertype at 44 takes 2 bytes, so storagemedia
    // starts at 46 and its 10 bytes end at 56. barcode's 17 bytes end at 73, and each address text
    // after it takes 20 bytes. controllername's 128 bytes start at 430 and end at 558.
    const Field fields[] = {
        {"ipmode", offsetof(ControllerData, ipmode), 0},
        {"wificonnectmode", offsetof(ControllerData, wificonnectmode), 4},
        {"outputtype", offsetof(ControllerData, outputtype), 8},
        {"httpserverport", offsetof(ControllerData, httpserverport), 12},
        {"width", offsetof(ControllerData, width), 16},
        {"height", offsetof(ControllerData, height), 20},
        {"volume", offsetof(ControllerData, volume), 24},
        {"brightness", offsetof(ControllerData, brightness), 28},
        {"brightnessmode", offsetof(ControllerData, brightnessmode), 32},
        {"screenrotation", offsetof(ControllerData, screenrotation), 36},
        {"authenticationswitch", offsetof(ControllerData, authenticationswitch), 40},
        {"controllertype", offsetof(ControllerData, controllertype), 44},
        {"storagemedia", offsetof(ControllerData, storagemedia), 46},
        {"barcode", offsetof(ControllerData, barcode), 56},
        {"ip", offsetof(ControllerData, ip), 73},
        {"source_ip", offsetof(ControllerData, source_ip), 93},
        {"subnetmask", offsetof(ControllerData, subnetmask), 113},
        {"gateway", offsetof(ControllerData, gateway), 133},
        {"mac", offsetof(ControllerData, mac), 153},
        {"local_ip", offsetof(ControllerData, local_ip), 173},
        {"pid", offsetof(ControllerData, pid), 193},
        {"local_net", offsetof(ControllerData, local_net), 226},
        {"apipaddress", offsetof(ControllerData, apipaddress), 290},
        {"wifiipaddress", offsetof(ControllerData, wifiipaddress), 310},
        {"wifisubnetmask", offsetof(ControllerData, wifisubnetmask), 330},
        {"wifigateway", offsetof(ControllerData, wifigateway), 350},
        {"dnsserver", offsetof(ControllerData, dnsserver), 370},
        {"networkdevice", offsetof(ControllerData, networkdevice), 390},
        {"servermode", offsetof(ControllerData, servermode), 410},
        {"controllername", offsetof(ControllerData, controllername), 430},
    };
    for (const auto& f : fields) EXPECT_EQ(f.actual, f.expected) << f.name;
    EXPECT_EQ(sizeof(ControllerData{}.storagemedia), 10u);
    EXPECT_EQ(sizeof(ControllerData{}.barcode), 17u);
    EXPECT_EQ(sizeof(ControllerData{}.pid), 33u);
    EXPECT_EQ(sizeof(ControllerData{}.local_net), 64u);
    EXPECT_EQ(sizeof(ControllerData{}.controllername), 128u);
    // The stride between array elements equals 558, so no tail padding follows the last field.
    ControllerData array[2];
    EXPECT_EQ(reinterpret_cast<char*>(&array[1]) - reinterpret_cast<char*>(&array[0]), 558);
}

TEST(ControllerDataFill, NumbersAndSettingWords) {
    struct Case {
        const char* key;
        const char* text;  // nullptr: key absent
        // A pointer to an int member lets one table check any int field of the record.
        int ControllerData::*field;
        int expected;
    };
    // Rules from the rows: a missing, empty or non-numeric rotation gives 0. The port keeps any
    // whole decimal from -32768 to 65535, otherwise 80. Setting words ignore case, and an unknown
    // or missing word gives -1. Other ints accept a leading '+', and anything beyond int range or
    // with a fraction gives 0.
    const Case cases[] = {
        {"screenrotation", nullptr, &ControllerData::screenrotation, 0},
        {"screenrotation", "", &ControllerData::screenrotation, 0},
        {"screenrotation", "180", &ControllerData::screenrotation, 180},
        {"screenrotation", "left", &ControllerData::screenrotation, 0},
        {"httpserverport", nullptr, &ControllerData::httpserverport, 80},
        {"httpserverport", "", &ControllerData::httpserverport, 80},
        {"httpserverport", "8080", &ControllerData::httpserverport, 8080},
        {"httpserverport", "-1", &ControllerData::httpserverport, -1},
        {"httpserverport", "40000", &ControllerData::httpserverport, 40000},
        {"httpserverport", "65535", &ControllerData::httpserverport, 65535},
        {"httpserverport", "0", &ControllerData::httpserverport, 0},
        {"httpserverport", "65536", &ControllerData::httpserverport, 80},
        {"httpserverport", "-32769", &ControllerData::httpserverport, 80},
        {"httpserverport", " 8080", &ControllerData::httpserverport, 80},
        {"httpserverport", "80a", &ControllerData::httpserverport, 80},
        {"httpserverport", "99999999999999999999999", &ControllerData::httpserverport, 80},
        {"ipmode", "STATIC", &ControllerData::ipmode, 1},
        {"ipmode", "Dhcp", &ControllerData::ipmode, 0},
        {"ipmode", "manual", &ControllerData::ipmode, -1},
        {"ipmode", nullptr, &ControllerData::ipmode, -1},
        {"authenticationswitch", "on", &ControllerData::authenticationswitch, 1},
        {"authenticationswitch", "off", &ControllerData::authenticationswitch, 0},
        {"outputtype", "hdmi", &ControllerData::outputtype, 1},
        {"brightnessmode", "auto", &ControllerData::brightnessmode, 2},
        {"wificonnectmode", "static", &ControllerData::wificonnectmode, 1},
        {"width", "1920", &ControllerData::width, 1920},
        {"width", "+64", &ControllerData::width, 64},
        {"height", "-5", &ControllerData::height, -5},
        {"volume", "2147483647", &ControllerData::volume, 2147483647},
        {"volume", "2147483648", &ControllerData::volume, 0},
        {"brightness", "12.5", &ControllerData::brightness, 0},
        {"brightness", "", &ControllerData::brightness, 0},
    };
    for (const auto& c : cases) {
        // Every row carries an ip, so no row fills from an empty reply; that case is checked on
        // its own below.
        FieldMap fields{{"ip", "198.51.100.7"}};
        if (c.text != nullptr) fields[c.key] = c.text;
        const ControllerData record = filled(fields);
        EXPECT_EQ(record.*c.field, c.expected) << c.key << "=" << (c.text ? c.text : "(absent)");
    }
}

TEST(ControllerDataFill, ControllerTypeIsUnsigned16Bit) {
    const std::pair<const char*, unsigned> cases[] = {
        {"18", 18}, {"65535", 65535}, {"65536", 0}, {"-1", 0}, {"x", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(filled({{"controllertype", c.first}}).controllertype, c.second) << c.first;
}

TEST(ControllerDataFill, TextsAreCutTerminatedAndZeroPadded) {
    const std::string name(200, 'n');
    // A 200-byte name must be cut to 127 bytes to leave the terminator in 128. A 17-byte barcode
    // becomes 16 bytes, while 16 fits exactly, as the second record shows.
    const ControllerData record = filled({{"controllername", name},
                                          {"barcode", std::string(17, 'B')},
                                          {"storagemedia", "sd"},
                                          {"servermode", "cloudtls"},
                                          {"ip", "198.51.100.77"}});
    EXPECT_EQ(std::string(record.controllername), std::string(127, 'n'));
    EXPECT_EQ(record.controllername[127], '\0');
    EXPECT_EQ(std::string(record.barcode), std::string(16, 'B'));
    EXPECT_STREQ(record.servermode, "cloudtls");
    EXPECT_STREQ(record.ip, "198.51.100.77");
    // Past "sd" and its terminator, every byte of storagemedia must be zero, not the 0xAB fill, so
    // texts are padded to the full field.
    for (std::size_t i = 2; i < sizeof(record.storagemedia); ++i)
        EXPECT_EQ(record.storagemedia[i], '\0') << i;

    const ControllerData exact = filled({{"barcode", std::string(16, 'C')}});
    EXPECT_EQ(std::string(exact.barcode), std::string(16, 'C'));
}

TEST(ControllerDataFill, PidIsUpperCasedByDiscoveryOnly) {
    const FieldMap fields{{"pid", "ab12cd-\xc3\xa9z"}};
    // Only ASCII letters are raised: the two bytes of é pass through unchanged, while the z after
    // them becomes Z.
    EXPECT_STREQ(filled(fields, RecordWriter::Search).pid, "AB12CD-\xc3\xa9Z");
    EXPECT_STREQ(filled(fields, RecordWriter::Receive).pid, "AB12CD-\xc3\xa9Z");
    EXPECT_STREQ(filled(fields, RecordWriter::Relay).pid, "ab12cd-\xc3\xa9z");
}

// The same reply is run through all three writers, and each check shows whether that writer takes
// a field or leaves its cleared value.
TEST(ControllerDataFill, EachWriterFillsItsOwnFields) {
    const FieldMap fields{{"wificonnectmode", "static"}, {"screenrotation", "270"},
                          {"authenticationswitch", "on"}, {"source_ip", "198.51.100.9"},
                          {"wifiipaddress", "203.0.113.9"}, {"wifisubnetmask", "255.255.255.0"},
                          {"wifigateway", "203.0.113.1"}, {"dnsserver", "203.0.113.53"},
                          {"networkdevice", "wlan0"}, {"servermode", "server"},
                          {"local_ip", "198.51.100.1"}, {"local_net", "eth1"}, {"ip", "198.51.100.9"}};

    const ControllerData search = filled(fields, RecordWriter::Search);
    EXPECT_EQ(search.wificonnectmode, 1);
    EXPECT_EQ(search.screenrotation, 270);
    EXPECT_EQ(search.authenticationswitch, 1);
    EXPECT_STREQ(search.source_ip, "198.51.100.9");
    EXPECT_STREQ(search.networkdevice, "wlan0");
    EXPECT_STREQ(search.servermode, "server");

    const ControllerData receive = filled(fields, RecordWriter::Receive);
    // The receive writer leaves these ints at 0, not at the -1 that an empty reply gives the
    // search writer.
    EXPECT_EQ(receive.wificonnectmode, 0);
    EXPECT_EQ(receive.screenrotation, 0);
    EXPECT_EQ(receive.authenticationswitch, 0);
    for (const char* text : {receive.source_ip, receive.wifiipaddress, receive.wifisubnetmask,
                             receive.wifigateway, receive.dnsserver, receive.networkdevice,
                             receive.servermode})
        EXPECT_STREQ(text, "");
    EXPECT_STREQ(receive.local_ip, "198.51.100.1");
    EXPECT_STREQ(receive.local_net, "eth1");

    const ControllerData relay = filled(fields, RecordWriter::Relay);
    EXPECT_EQ(relay.wificonnectmode, 1);
    EXPECT_EQ(relay.screenrotation, 270);
    // The relay writer takes the wifi mode and the rotation but not the authentication switch or
    // the server mode.
    EXPECT_EQ(relay.authenticationswitch, 0);
    EXPECT_STREQ(relay.servermode, "");
    EXPECT_STREQ(relay.dnsserver, "203.0.113.53");
    EXPECT_STREQ(relay.source_ip, "198.51.100.9");
}

TEST(ControllerDataFill, AnEmptyReplyGivesTheZeroStateWithItsDefaults) {
    // memcmp covers every byte, so each text must be zero to its end and none of the 0xAB fill may
    // remain.
    const ControllerData record = filled({});
    ControllerData expected;
    std::memset(&expected, 0, sizeof(expected));
    // Five setting words default to -1 and the port to 80; every other byte is zero.
    expected.ipmode = expected.wificonnectmode = expected.outputtype = -1;
    expected.brightnessmode = expected.authenticationswitch = -1;
    expected.httpserverport = 80;
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof(record)), 0);
}

// What reading one datagram as a search reply gives: the status, refusal,
// message, code and reason, and the fields kept.
struct Read {
    // The return value of the parse, 0 when a record was read.
    int status = 0;
    bool refused = false;
    std::string message, code, why;
    FieldMap fields;
};

// Every member is compared, so the two readers must agree on the code, the message and the reason
// as well as the fields.
bool operator==(const Read& a, const Read& b) {
    return a.status == b.status && a.refused == b.refused && a.message == b.message && a.code == b.code &&
           a.why == b.why && a.fields == b.fields;
}

// Used by gtest to print a Read when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Read& r) {
    out << "status " << r.status << (r.refused ? " refused" : "") << " mesg \"" << r.message << "\" code \""
        << r.code << "\" why \"" << r.why << "\" fields {";
    for (const auto& kv : r.fields) out << kv.first << "=\"" << kv.second << "\" ";
    return out << "}";
}

// The search's reader: one pass, no tree.
Read by_pass(const std::string& text) {
    Read r;
    // sl::record_key serves as the filter, so only members a record is filled from are kept as the
    // text is read.
    r.status = ParseJsonFields(text, "SearchController", sl::record_key, r.fields, r.message, r.code, r.refused,
                               &r.why);
    return r;
}

// The same read through the whole reply's tree: what the search's reader
// must match, whatever the text.
Read by_tree(const std::string& text) {
    Read r;
    ptree rf;
    // rf holds the envelope's members; the networkdevice and output members are read from it.
    r.status = ParseJson(text, "SearchController", rf, r.message, r.code, r.refused, &r.why);
    if (r.status != 0) return r;
    // The envelope's device is stored first, so an output member named networkdevice, set later in
    // the loop, overwrites it whatever order the text has.
    if (const auto device = rf.get_child_optional("networkdevice")) r.fields["networkdevice"] = device->data();
    if (const auto output = rf.get_child_optional("output"))
        for (const auto& member : *output) {
            std::string key = member.first;
            // Only ASCII A to Z are lowered, matching the record keys; all other bytes of a name
            // stay as they are.
            for (char& c : key)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            // Assignment means a later member whose name differs only in case replaces an earlier
            // one. data() of an object or array member is empty, which is why such values are kept
            // as "".
            if (sl::record_key(key)) r.fields[key] = member.second.data();
        }
    return r;
}

std::string envelope(const std::string& members) { return "{\"remotefunction\":{" + members + "}}"; }

// A search keeps of each reply only what a record holds: every member a
// record is filled from (whatever the case of its name), "networkdevice",
// and nothing else, however many members the reply has. The record filled
// from what was kept is the one every member would give.
TEST(ControllerDataRead, AReplyGivesOnlyWhatARecordHolds) {
    std::string reply = "{\"remotefunction\":{\"name\":\"SearchController\",\"networkdevice\":\"eth1\","
                        "\"verificationcode\":\"vc9\",\"output\":{";
    // 26 keys, some in mixed case such as "IP", test that keys are kept whatever the case of their
    // names.
    const char* const record[] = {
        "apipaddress", "AuthenticationSwitch", "barcode", "brightness", "brightnessmode",
        "controllername", "controllertype", "dnsserver", "gateway", "height", "httpserverport",
        "IP", "ipmode", "mac", "outputtype", "pid", "screenrotation", "servermode",
        "storagemedia", "subnetmask", "volume", "width", "wificonnectmode", "wifigateway",
        "wifiipaddress", "wifisubnetmask"};
    for (const char* key : record) reply += std::string("\"") + key + "\":\"" + key + "-1\",";
    // The 2000 extra members and the nested object give the reader plenty of members to skip; none
    // may be kept.
    for (int i = 0; i < 2000; ++i) reply += "\"extra" + std::to_string(i) + "\":\"x\",";
    reply += "\"nested\":{\"ip\":\"10.0.0.1\"}}}}";
    const Read read = by_pass(reply);
    ASSERT_EQ(0, read.status);
    EXPECT_EQ(by_tree(reply), read);
    FieldMap kept = read.fields;
    ptree rf;
    std::string message, code;
    bool refused = false;
    ASSERT_EQ(0, ParseJson(reply, "SearchController", rf, message, code, refused));
    FieldMap every;
    ASSERT_EQ(0, ParseJsonResult(rf, every));
    // The 26 record keys plus the envelope's networkdevice make 27 kept fields.
    EXPECT_EQ(sizeof(record) / sizeof(record[0]) + 1, kept.size());
    EXPECT_EQ("eth1", kept["networkdevice"]);
    EXPECT_EQ("IP-1", kept["ip"]);
    EXPECT_EQ("AuthenticationSwitch-1", kept["authenticationswitch"]);
    EXPECT_EQ("width-1", kept["width"]);
    // The verification code goes to the code output and is never kept as a field.
    EXPECT_EQ("vc9", read.code);
    EXPECT_EQ(0u, kept.count("verificationcode"));
    EXPECT_EQ(0u, kept.count("extra7"));
    EXPECT_GT(every.size(), 2000u);
    // The record filled from the kept fields must match, byte for byte, the one filled from every
    // member the full parse returns.
    for (RecordWriter writer : {RecordWriter::Search, RecordWriter::Receive}) {
        const ControllerData a = filled(kept, writer);
        const ControllerData b = filled(every, writer);
        EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    }
}

// The search reads a reply without building its tree, yet decides and keeps
// what the tree gives, for honest replies in any order and for dishonest
// ones: a refusal behind the record, a repeated member anywhere it would
// make the tree's reading ambiguous, another call's reply, non-replies.
TEST(ControllerDataRead, TheSearchReadsWhatTheTreeReads) {
    const std::string name = "\"name\":\"SearchController\"";
    const std::string out = "\"output\":{\"ip\":\"10.1.2.3\",\"barcode\":\"B1\",\"pid\":\"ab12\"}";
    const std::string refusal = "\"error\":{\"code\":7,\"mesg\":\"busy\"}";
    struct Case {
        const char* what;
        std::string text;
        int outcome;  // 0 read, 1 refused, -1 unreadable
    };
    // A 300-deep nesting and a 40001-element array: the table expects both readers to reject each
    // reply as unreadable.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    std::string many = "[0";
    for (int i = 0; i < 40000; ++i) many += ",0";
    many += "]";
    const Case cases[] = {
        {"honest", envelope(name + "," + out), 0},
        {"the name last", envelope(out + ",\"verificationcode\":\"v1\"," + name), 0},
        {"the name in other case", envelope("\"name\":\"searchCONTROLLER\"," + out), 0},
        {"a device beside", envelope(name + ",\"networkdevice\":\"eth0\"," + out), 0},
        {"a device in the output wins, before", envelope(name + ",\"output\":{\"networkdevice\":\"wlan0\"},"
                                                 "\"networkdevice\":\"eth0\""), 0},
        {"a device in the output wins, after", envelope(name + ",\"networkdevice\":\"eth0\","
                                                "\"output\":{\"NetworkDevice\":\"wlan0\"}"), 0},
        {"escapes", envelope(name + ",\"output\":{\"\\u0069p\":\"1\\/2\",\"controllername\":"
                                    "\"a\\\"b\\\\c\\n\\u00e9\\ud83d\\ude00\\u0000z"
                                    "\\ud840\\udc00\\udbff\\udfff\"}"), 0},
        {"raw UTF-8", envelope(name + ",\"output\":{\"controllername\":\"caf\xc3\xa9 \xe2\x82\xac\"}"), 0},
        {"names differing in case, later wins", envelope(name + ",\"output\":{\"IP\":\"1\",\"ip\":\"2\"}"), 0},
        {"names differing in case, upper later", envelope(name + ",\"output\":{\"ip\":\"1\",\"Ip\":\"2\"}"), 0},
        {"values of every kind", envelope(name + ",\"output\":{\"width\":1920,\"height\":-1.5e3,\"volume\":true,"
                                                 "\"brightness\":null,\"ip\":{\"a\":1},\"mac\":[1,2],"
                                                 "\"pid\":false,\"barcode\":\"\"}"), 0},
        {"the record first, a large tail", envelope(name + ",\"output\":{\"ip\":\"1\",\"pad\":" + many + "}"), -1},
        {"the record first, a deep tail", envelope(name + ",\"output\":{\"ip\":\"1\",\"pad\":" + deep + "}"), -1},
        {"an output that is an array", envelope(name + ",\"output\":[{\"ip\":\"1\"}]"), 0},
        {"an output that is a text", envelope(name + ",\"output\":\"ip\""), 0},
        {"whitespace everywhere", " { \"remotefunction\" : { \"name\" : \"SearchController\" , \"output\" : "
                                  "{ \"ip\" : \"1\" } } } \n", 0},
        {"an unread member repeated", envelope(name + ",\"input\":{\"a\":1,\"a\":2},\"input\":0," + out), 0},
        {"a member named \"\" repeated", envelope(name + ",\"output\":{\"\":1,\"\":2,\"ip\":\"1\"}"), 0},
        {"another member at the top", "{\"protocol\":1,\"remotefunction\":{" + name + "," + out + "},\"x\":2}", 0},
        {"a refusal behind the record", envelope(name + "," + out + "," + refusal), 1},
        {"a refusal without a name", envelope(refusal), 1},
        {"a refusal with a code", envelope("\"verificationcode\":\"c9\"," + refusal), 1},
        {"a refusal of code 0", envelope(name + ",\"error\":{\"code\":0,\"mesg\":\"m\"}"), 1},
        {"a refusal with a code in text", envelope(name + ",\"error\":{\"code\":\" 12 \",\"mesg\":{}}"), 1},
        {"a refusal with a code no number", envelope(name + ",\"error\":{\"code\":\"x\",\"mesg\":\"m\"}"), -1},
        {"a refusal without its message", envelope(name + ",\"error\":{\"code\":3}"), -1},
        {"a refusal that is a text", envelope(name + ",\"error\":\"no\""), -1},
        {"a refusal of another call", envelope("\"name\":\"GetProperty\"," + refusal), -1},
        {"an error beside the envelope", "{\"error\":{\"code\":40077,\"mesg\":\"x\"}," +
                                            envelope(name + "," + out).substr(1), 1},
        {"an error after the envelope", envelope(name + "," + out).substr(0, envelope(name + "," + out).size() - 1) +
                                            ",\"ERROR\":{\"mesg\":\"late\",\"code\":\" 6 \"}}", 1},
        {"an Error inside", envelope(name + ",\"Error\":{\"code\":31,\"mesg\":\"c\"}," + out), 1},
        // Inside "output" an "error" is the record's data; in any other
        // member below the top and "remotefunction" it is unread.
        {"an error in the output", envelope(name + ",\"output\":{\"ip\":\"1\",\"eRRor\":{\"code\":32}}"), 0},
        {"an error deep in the output", envelope(name + ",\"output\":{\"ip\":\"1\",\"x\":[{\"a\":{\"error\":"
                                                         "{\"mesg\":{},\"code\":[1]}}}]}"), 0},
        {"an error text and a zero in the output", envelope(name + ",\"output\":{\"error\":\"\",\"ip\":\"1\","
                                                                    "\"Error\":\"0\",\"errorcount\":0}"), 0},
        {"an error in another member of the top", "{\"x\":{\"error\":{\"code\":0}}," + envelope(name + "," + out).substr(1), 0},
        {"an error in another member of the envelope", envelope(name + ",\"input\":{\"Error\":{\"code\":4}}," + out), 0},
        {"an error of code 0 at the top", "{\"error\":{\"code\":0}," + envelope(name + "," + out).substr(1), 1},
        {"an error that is a text elsewhere", envelope(name + "," + out + ",\"Error\":\"no\""), 1},
        {"an error that is an array elsewhere", envelope(name + "," + out + ",\"Error\":[{\"code\":5}]"), 1},
        {"an error whose code is an object", envelope(name + "," + out + ",\"Error\":{\"code\":{\"v\":5}}"), 1},
        {"errors nested", "{\"error\":{\"code\":7,\"mesg\":\"a\",\"error\":{\"code\":8}}," +
                              envelope(name + ",\"Error\":{\"code\":9}," + out).substr(1), 1},
        {"an error beside a refusal", "{\"error\":{\"code\":7}," + envelope(name + "," + refusal).substr(1), 1},
        {"an escaped error's name", envelope(name + ",\"\\u0045rror\":{\"code\":3}," + out), 1},
        {"an escaped error's name in the output", envelope(name + ",\"output\":{\"\\u0065rror\":{\"code\":3},\"ip\":\"1\"}"), 0},
        {"a long name with error inside", envelope(name + ",\"output\":{\"ip\":\"1\",\"errorerrorerror\":{\"x\":"
                                                         "{\"errors\":1,\"Erro\":2}}}"), 0},
        {"an error beside no envelope", "{\"error\":{\"code\":5,\"mesg\":\"m\"}}", -1},
        {"an error beside another call's reply", "{\"error\":{\"code\":5}," +
                                                     envelope("\"name\":\"GetProperty\"," + out).substr(1), -1},
        {"a refusal's code repeated", envelope(name + ",\"error\":{\"code\":1,\"code\":2,\"mesg\":\"m\"}"), -1},
        {"a record member repeated", envelope(name + ",\"output\":{\"ip\":\"1\",\"barcode\":\"b\",\"ip\":\"2\"}"), -1},
        {"a member repeated deep in the output", envelope(name + ",\"output\":{\"ip\":\"1\",\"x\":[{\"a\":1,"
                                                           "\"a\":1}]}"), -1},
        {"an output repeated", envelope(name + "," + out + "," + out), -1},
        {"a name repeated", envelope(name + "," + out + "," + name), -1},
        {"a device repeated", envelope(name + ",\"networkdevice\":\"a\"," + out + ",\"networkdevice\":\"b\""), -1},
        {"a second envelope", envelope(name + "," + out) .substr(0, envelope(name + "," + out).size() - 1) +
                                  ",\"remotefunction\":{" + name + "}}", -1},
        {"another call's reply", envelope("\"name\":\"GetProperty\"," + out), -1},
        {"no function named", envelope(out), -1},
        {"an empty name", envelope("\"name\":\"\"," + out), -1},
        {"a name that is an object", envelope("\"name\":{\"n\":\"SearchController\"}," + out), -1},
        {"ping", envelope("\"name\":\"ping\""), -1},
        {"empty object", "{}", -1},
        {"empty array", "[]", -1},
        {"a reply inside an array", "[" + envelope(name + "," + out) + "]", -1},
        {"a text", "\"ping\"", -1},
        {"the envelope as a text", "{\"remotefunction\":\"SearchController\"}", -1},
        {"the request sent back", "{\"protocol\":{\"name\":\"QZ-COM2\",\"version\":\"1.0\",\"remotefunction\":{"
                                  "\"name\":\"SearchController\",\"tracecode\":\"123456\",\"input\":{\"ip\":\"\"}}}}", -1},
        {"garbage after", envelope(name + "," + out) + "x", -1},
        {"a second value after", envelope(name + "," + out) + "{}", -1},
        {"not valid UTF-8", envelope(name + ",\"output\":{\"controllername\":\"\xc0\xaf\"}"), -1},
        {"a lone surrogate escape", envelope(name + ",\"output\":{\"controllername\":\"\\udc00\"}"), -1},
        {"a bad escape", envelope(name + ",\"output\":{\"controllername\":\"\\x41\"}"), -1},
        {"a control byte in a text", envelope(name + ",\"output\":{\"controllername\":\"a\tb\"}"), -1},
        {"a leading zero", envelope(name + ",\"output\":{\"width\":012}"), -1},
        {"a trailing comma", envelope(name + ",\"output\":{\"ip\":\"1\",}"), -1},
        {"empty", "", -1},
    };
    for (const Case& c : cases) {
        const Read pass = by_pass(c.text);
        EXPECT_EQ(by_tree(c.text), pass) << c.what;
        // A refusal must yield a nonzero status, or it would be counted as a read; so even the
        // case with error code 0 must not return 0.
        const int outcome = pass.status == 0 ? 0 : pass.refused ? 1 : -1;
        EXPECT_EQ(c.outcome, outcome) << c.what << ": " << pass;
    }
    // The cases' fields, as the record gets them.
    EXPECT_EQ("wlan0", by_pass(cases[4].text).fields.at("networkdevice"));
    EXPECT_EQ("wlan0", by_pass(cases[5].text).fields.at("networkdevice"));
    // U+1F600, U+20000 and U+10FFFF: each lead byte holds the top bits of
    // its character.
    EXPECT_EQ(std::string("a\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80", 12) + std::string(1, '\0') +
                  "z\xf0\xa0\x80\x80\xf4\x8f\xbf\xbf",
              by_pass(cases[6].text).fields.at("controllername"));
    EXPECT_EQ("1/2", by_pass(cases[6].text).fields.at("ip"));
    EXPECT_EQ("2", by_pass(cases[8].text).fields.at("ip"));
    EXPECT_EQ("2", by_pass(cases[9].text).fields.at("ip"));
    const FieldMap kinds = by_pass(cases[10].text).fields;
    // Numbers and literals are kept as their source text; objects and arrays give "", as in the
    // tree reader.
    EXPECT_EQ((FieldMap{{"width", "1920"}, {"height", "-1.5e3"}, {"volume", "true"}, {"brightness", "null"},
                        {"ip", ""}, {"mac", ""}, {"pid", "false"}, {"barcode", ""}}),
              kinds);
}

// Every cut of an honest reply, as a datagram cut short would bring it, is
// no reply: the reader reads to the end, never stopping once the record's
// members are in.
TEST(ControllerDataRead, EveryCutOfAReplyIsUnreadable) {
    // The name comes after the output and an error closes the reply, so a reader that stopped once
    // the record members were in would take a cut as a reply.
    const std::string reply = envelope("\"output\":{\"ip\":\"10.1.2.3\",\"barcode\":\"B\\u0031\",\"width\":1920},"
                                       "\"name\":\"SearchController\",\"error\":{\"code\":5,\"mesg\":\"m\"}");
    // A full reply gives the error's code, 5, as its status.
    ASSERT_EQ(5, by_pass(reply).status);
    for (std::size_t n = 0; n < reply.size(); ++n) {
        const std::string cut = reply.substr(0, n);
        const Read pass = by_pass(cut);
        EXPECT_EQ(by_tree(cut), pass) << n;
        // Every prefix, the empty one included, must give -1, not the refusal's 5.
        EXPECT_EQ(-1, pass.status) << n;
    }
}

TEST(Ports, ReadDecimalIsWholeTextAndInRange) {
    long long v = 7;
    // The port range runs down to -32768, so that value is accepted.
    EXPECT_TRUE(sl::read_decimal("-32768", sl::kPortMin, sl::kPortMax, v));
    EXPECT_EQ(v, -32768);
    // Empty text, a sign alone, spaces, hex, exponents, a doubled sign and out-of-range values all
    // fail, and each failure leaves v at 7.
    for (const char* bad : {"", "+", "-", "1 ", " 1", "0x10", "1e3", "65536", "--1"}) {
        v = 7;
        EXPECT_FALSE(sl::read_decimal(bad, sl::kPortMin, sl::kPortMax, v)) << bad;
        EXPECT_EQ(v, 7) << bad;
    }
    // Leading zeros are accepted as decimal, and an in-range negative is returned instead of the
    // fallback.
    EXPECT_EQ(sl::port_or("00080", 1), 80);
    EXPECT_EQ(sl::port_or("-7", 80), -7);
}

}  // namespace
