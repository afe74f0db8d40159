// The ControllerData record: its packed layout, and how a reply record fills
// it for each writer (one-call search, split receive, relay registry).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "discovery/ControllerData.h"
#include "protocol/Ports.h"
#include "screenlink.h"

namespace {

using sl::RecordWriter;

ControllerData filled(const FieldMap& fields, RecordWriter writer = RecordWriter::Search) {
    ControllerData record;
    std::memset(&record, 0xAB, sizeof(record));  // anything left unwritten shows
    sl::fill_controller_data(record, fields, writer);
    return record;
}

TEST(ControllerDataLayout, PackedWithTheDocumentedOffsets) {
    EXPECT_EQ(sizeof(ControllerData), 558u);
    EXPECT_EQ(alignof(ControllerData), 1u);
    struct Field {
        const char* name;
        std::size_t actual, expected;
    };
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
    ControllerData array[2];
    EXPECT_EQ(reinterpret_cast<char*>(&array[1]) - reinterpret_cast<char*>(&array[0]), 558);
}

TEST(ControllerDataFill, NumbersAndSettingWords) {
    struct Case {
        const char* key;
        const char* text;  // nullptr: key absent
        int ControllerData::*field;
        int expected;
    };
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
    for (std::size_t i = 2; i < sizeof(record.storagemedia); ++i)
        EXPECT_EQ(record.storagemedia[i], '\0') << i;

    const ControllerData exact = filled({{"barcode", std::string(16, 'C')}});
    EXPECT_EQ(std::string(exact.barcode), std::string(16, 'C'));
}

TEST(ControllerDataFill, PidIsUpperCasedByDiscoveryOnly) {
    const FieldMap fields{{"pid", "ab12cd-\xc3\xa9z"}};
    EXPECT_STREQ(filled(fields, RecordWriter::Search).pid, "AB12CD-\xc3\xa9Z");
    EXPECT_STREQ(filled(fields, RecordWriter::Receive).pid, "AB12CD-\xc3\xa9Z");
    EXPECT_STREQ(filled(fields, RecordWriter::Relay).pid, "ab12cd-\xc3\xa9z");
}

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
    EXPECT_EQ(relay.authenticationswitch, 0);
    EXPECT_STREQ(relay.servermode, "");
    EXPECT_STREQ(relay.dnsserver, "203.0.113.53");
    EXPECT_STREQ(relay.source_ip, "198.51.100.9");
}

TEST(ControllerDataFill, AnEmptyReplyGivesTheZeroStateWithItsDefaults) {
    const ControllerData record = filled({});
    ControllerData expected;
    std::memset(&expected, 0, sizeof(expected));
    expected.ipmode = expected.wificonnectmode = expected.outputtype = -1;
    expected.brightnessmode = expected.authenticationswitch = -1;
    expected.httpserverport = 80;
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof(record)), 0);
}

// A search keeps of each reply only what a record holds: every member a
// record is filled from (whatever the case of its name), "networkdevice",
// and nothing else, however many members the reply has. The record filled
// from what was kept is the one every member would give.
TEST(ControllerDataRead, AReplyGivesOnlyWhatARecordHolds) {
    std::string reply = "{\"remotefunction\":{\"name\":\"SearchController\",\"networkdevice\":\"eth1\","
                        "\"verificationcode\":\"vc9\",\"output\":{";
    const char* const record[] = {
        "apipaddress", "AuthenticationSwitch", "barcode", "brightness", "brightnessmode",
        "controllername", "controllertype", "dnsserver", "gateway", "height", "httpserverport",
        "IP", "ipmode", "mac", "outputtype", "pid", "screenrotation", "servermode",
        "storagemedia", "subnetmask", "volume", "width", "wificonnectmode", "wifigateway",
        "wifiipaddress", "wifisubnetmask"};
    for (const char* key : record) reply += std::string("\"") + key + "\":\"" + key + "-1\",";
    for (int i = 0; i < 2000; ++i) reply += "\"extra" + std::to_string(i) + "\":\"x\",";
    reply += "\"nested\":{\"ip\":\"10.0.0.1\"}}}}";
    ptree rf;
    std::string message, code;
    bool refused = false;
    ASSERT_EQ(0, ParseJson(reply, "SearchController", rf, message, code, refused));

    FieldMap kept;
    sl::read_controller_fields(rf, kept);
    FieldMap every;
    ASSERT_EQ(0, ParseJsonResult(rf, every));
    EXPECT_EQ(sizeof(record) / sizeof(record[0]) + 1, kept.size());
    EXPECT_EQ("eth1", kept["networkdevice"]);
    EXPECT_EQ("IP-1", kept["ip"]);
    EXPECT_EQ("AuthenticationSwitch-1", kept["authenticationswitch"]);
    EXPECT_EQ("width-1", kept["width"]);
    EXPECT_EQ(0u, kept.count("verificationcode"));
    EXPECT_EQ(0u, kept.count("extra7"));
    EXPECT_GT(every.size(), 2000u);
    for (RecordWriter writer : {RecordWriter::Search, RecordWriter::Receive}) {
        const ControllerData a = filled(kept, writer);
        const ControllerData b = filled(every, writer);
        EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    }
}

TEST(Ports, ReadDecimalIsWholeTextAndInRange) {
    long long v = 7;
    EXPECT_TRUE(sl::read_decimal("-32768", sl::kPortMin, sl::kPortMax, v));
    EXPECT_EQ(v, -32768);
    for (const char* bad : {"", "+", "-", "1 ", " 1", "0x10", "1e3", "65536", "--1"}) {
        v = 7;
        EXPECT_FALSE(sl::read_decimal(bad, sl::kPortMin, sl::kPortMax, v)) << bad;
        EXPECT_EQ(v, 7) << bad;
    }
    EXPECT_EQ(sl::port_or("00080", 1), 80);
    EXPECT_EQ(sl::port_or("-7", 80), -7);
}

}  // namespace
