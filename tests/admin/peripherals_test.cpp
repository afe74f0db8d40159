// Sensors and relays, the vnk proxy property, the GPIO mode and the proxy
// property, against the controller emulator.
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "admin/admin_fixture.h"
#include "protocol/Tunables.h"
#include "support/in_child.h"
#include "support/log_capture.h"

namespace {

using sltest::Names;

class Peripherals : public sltest::FrameTest {
protected:
    const Names refusedLogin{"GetVerificationCode", "UserLogin", "UserLogout"};
};

// ---- vnk, GPIO and proxy ------------------------------------------------------

TEST_F(Peripherals, VnkPropertyJoinsSevenFieldsHostFirst) {
    struct Case {
        int s3;
        const char *s4, *s5, *host;
        unsigned short port;
        const char* s6;
        int s7;
        const char* expected;
    };
    const Case table[] = {
        {1, "a", "b", "h", 80, "c", 2, "h,80,1,a,b,c,2"},
        {-1, "a", "b", "h", 80, "c", -1, "h,80,,a,b,c,"},     // only -1 leaves a field empty
        {-2, "a", "b", "h", 65535, "c", 0, "h,65535,-2,a,b,c,0"},
        {-1, "", "", "", 0, "", -1, ",0,,,,,"},
        {3, "x,y", "b", "h", 1, "c", 4, "h,1,3,x,y,b,c,4"},  // a comma in a text adds a field
    };
    void* h = open_handle();
    for (const auto& c : table) {
        controller->clear_log();
        EXPECT_EQ(0, set_vnk_mode(kIp, port(), "mirel", "mirel", c.s3, c.s4, c.s5, c.host, c.port, c.s6, c.s7));
        EXPECT_EQ((Names{"SetProperty"}), steps_of_one_shot()) << c.expected;
        EXPECT_EQ(0, set_vnk_mode_dwhand(h, c.s3, c.s4, c.s5, c.host, c.port, c.s6, c.s7));
        const std::string input = std::string(R"({"vnkproperty":")") + c.expected + R"("})";
        EXPECT_EQ((std::vector<std::string>{input, input}), inputs_of("SetProperty")) << c.expected;
    }
}

TEST_F(Peripherals, GpioModeAndProxyInBothForms) {
    void* h = open_handle();
    EXPECT_EQ(0, set_gp_mode(kIp, port(), "mirel", "mirel", -1));
    EXPECT_EQ(0, set_gp_mode_dwhand(h, 3));
    EXPECT_EQ((std::vector<std::string>{R"({"mode":"-1"})", R"({"mode":"3"})"}), inputs_of("updategpiomode"));
    EXPECT_EQ(0, set_proxy(kIp, port(), "mirel", "mirel", ""));
    // The proxy text carries an account: it reaches the controller whole and
    // never the log.
    const std::string proxy = "http://proxyuser:S3cretPw@10.0.0.1:3128";
    sltest::capture_log();
    EXPECT_EQ(0, set_proxy_dwhand(h, proxy.c_str()));
    EXPECT_EQ(0, set_proxy(kIp, port(), "mirel", "mirel", proxy.c_str()));
    const std::string output = sltest::captured_log();
    EXPECT_EQ(std::string::npos, output.find("S3cretPw"));
    EXPECT_EQ(std::string::npos, output.find("proxyuser"));
    EXPECT_NE(std::string::npos, output.find(R"("proxyproperty":"***")")) << output;
    const std::string sent = R"({"proxyproperty":")" + proxy + R"("})";
    EXPECT_EQ((std::vector<std::string>{R"({"proxyproperty":""})", sent, sent}), inputs_of("SetProxy"));

    controller->script("SetProxy", emu::Script::error(613, "no"));
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(613, set_proxy(kIp, port(), "mirel", "mirel", "p"));
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ(613, set_proxy_dwhand(h, "p"));
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));
}

// ---- Refused logins: every one-shot of this family still logs out ---------

TEST_F(Peripherals, RefusedLoginLogsOutAndWritesNothing) {
    char buses[SL_TEXT_CAPACITY];
    std::memset(buses, '#', sizeof buses);
    int least = -7, most = -7, count = -7;
    SensorInfo sensors[2];
    std::memset(sensors, 0x5A, sizeof sensors);
    void* list = create_manage_sensor();
    const int loginError = controller->config().login_error_code;
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"set_vnk_mode", [&] { return set_vnk_mode(kIp, port(), "mirel", "wrong", 1, "a", "b", "h", 1, "c", 2); }},
        {"set_gp_mode", [&] { return set_gp_mode(kIp, port(), "mirel", "wrong", 1); }},
        {"set_proxy", [&] { return set_proxy(kIp, port(), "mirel", "wrong", "p"); }},
        {"get_sensor_bus", [&] { return get_sensor_bus(kIp, port(), "mirel", "wrong", buses); }},
        {"query_seeksensor", [&] { return query_seeksensor(kIp, port(), "mirel", "wrong", "A", &least, &most); }},
        {"get_sensor", [&] { return get_sensor(kIp, port(), "mirel", "wrong", sensors, &count); }},
        {"get_gensor_state", [&] {
             char ip[] = "127.0.0.2", user[] = "mirel", password[] = "wrong";
             return get_gensor_state(ip, port(), user, password);
         }},
        {"set_relay_switch", [&] { return set_relay_switch(kIp, port(), "mirel", "wrong", 1, 5, list); }},
        {"set_screenonoff_switch", [&] { return set_screenonoff_switch(kIp, port(), "mirel", "wrong", "r", 1, 1); }},
    };
    for (const auto& c : calls) {
        controller->clear_log();
        sltest::ControllerWatch watch(*controller);
        EXPECT_EQ(loginError, c.second()) << c.first;
        EXPECT_EQ(refusedLogin, sent()) << c.first;
        EXPECT_TRUE(watch.clean()) << c.first;
    }
    EXPECT_EQ('#', buses[0]);
    EXPECT_EQ(-7, least);
    EXPECT_EQ(-7, most);
    EXPECT_EQ(-7, count);
    EXPECT_EQ(0x5A, reinterpret_cast<unsigned char*>(sensors)[0]);
    delete_create_sensor(list);
}

// ---- Buses and the search -------------------------------------------------------

TEST_F(Peripherals, BusListEndsEveryNameWithASeparator) {
    char buses[SL_TEXT_CAPACITY];
    controller->set_output("listSensorBus", emu::Json{{"items", {"A", "B"}}});
    EXPECT_EQ(0, get_sensor_bus(kIp, port(), "mirel", "mirel", buses));
    EXPECT_STREQ("A;B;", buses);
    EXPECT_EQ((Names{"listSensorBus"}), steps_of_one_shot());

    controller->set_output("listSensorBus", emu::Json{{"items", emu::Json::array()}});
    std::memset(buses, '#', sizeof buses);
    EXPECT_EQ(0, get_sensor_bus(kIp, port(), "mirel", "mirel", buses));
    EXPECT_STREQ("", buses);

    // A refusal leaves the empty text.
    std::memset(buses, '#', sizeof buses);
    controller->script("listSensorBus", emu::Script::error(70, "bus down"));
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(70, get_sensor_bus(kIp, port(), "mirel", "mirel", buses));
    EXPECT_STREQ("", buses);
    EXPECT_TRUE(watch.clean());
}

TEST_F(Peripherals, BusListLongerThanTheCapacityIsCut) {
    char buses[SL_TEXT_CAPACITY + 16];
    std::memset(buses, '#', sizeof buses);
    std::vector<std::string> names(40, "rs485-bus");  // 40 × 10 bytes
    controller->set_output("listSensorBus", emu::Json{{"items", names}});
    EXPECT_EQ(0, get_sensor_bus(kIp, port(), "mirel", "mirel", buses));
    EXPECT_EQ(static_cast<size_t>(SL_TEXT_CAPACITY - 1), std::strlen(buses));
    for (size_t i = SL_TEXT_CAPACITY; i < sizeof buses; ++i) ASSERT_EQ('#', buses[i]) << i;
}

TEST_F(Peripherals, SearchSendsTheNonEmptyBusNamesAndReadsTheWaits) {
    int least = -7, most = -7;
    EXPECT_EQ(0, query_seeksensor(kIp, port(), "mirel", "mirel", ";;A;;B;", &least, &most));
    EXPECT_EQ((Names{"searchSensor"}), steps_of_one_shot());
    EXPECT_EQ(2, least);
    EXPECT_EQ(10, most);
    EXPECT_EQ(0, query_seeksensor(kIp, port(), "mirel", "mirel", "", &least, &most));
    EXPECT_EQ((std::vector<std::string>{R"({"sensorBus":["A","B"]})", R"({"sensorBus":""})"}),
              inputs_of("searchSensor"));

    // A refusal, or wait times that are not numbers, write nothing.
    least = most = -7;
    controller->script("searchSensor", emu::Script::error(71, "busy").limit(1));
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(71, query_seeksensor(kIp, port(), "mirel", "mirel", "A", &least, &most));
    EXPECT_TRUE(watch.clean());
    controller->set_output("searchSensor", emu::Json{{"minwaittime", "2"}, {"maxwaittime", "ten"}});
    EXPECT_EQ(-1, query_seeksensor(kIp, port(), "mirel", "mirel", "A", &least, &most));
    controller->set_output("searchSensor", emu::Json{{"maxwaittime", "3"}});
    EXPECT_EQ(-1, query_seeksensor(kIp, port(), "mirel", "mirel", "A", &least, &most));
    EXPECT_EQ(-7, least);
    EXPECT_EQ(-7, most);
}

// ---- Reading the sensors --------------------------------------------------------

static_assert(sizeof(SensorInfo) == 64, "SensorInfo is 64 bytes");

emu::Json sensor(const std::string& value, const std::string& sequence, const std::string& state,
                 const std::string& address) {
    return emu::Json{{"value", value}, {"sequence", sequence}, {"sensorState", state}, {"sensorAddress", address}};
}

class Sensors : public Peripherals {
protected:
    static constexpr int kRoom = 8;
    SensorInfo out[kRoom];
    int count = -7;
    void SetUp() override {
        Peripherals::SetUp();
        std::memset(out, 0x5A, sizeof out);
    }
    bool untouched(int from) const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(out);
        for (size_t i = from * sizeof(SensorInfo); i < sizeof out; ++i)
            if (bytes[i] != 0x5A) return false;
        return true;
    }
};

TEST_F(Sensors, EachReportedSensorBecomesOneZeroFilledRecord) {
    controller->set_output("listSensor", emu::Json{{"sensorList", {
        sensor("21.5", "27101", "ok", "0x3000"),
        sensor("-0.25", "1", "", "bus2/0x10"),
    }}});
    EXPECT_EQ(0, get_sensor(kIp, port(), "mirel", "mirel", out, &count));
    EXPECT_EQ((Names{"listSensor"}), steps_of_one_shot());
    ASSERT_EQ(2, count);
    EXPECT_EQ(21.5f, out[0].value);
    EXPECT_STREQ("27101", out[0].sequence);
    EXPECT_STREQ("ok", out[0].sensorstate);  // the controller's sensorState, read lower-cased
    EXPECT_STREQ("0x3000", out[0].sensoraddress);
    EXPECT_EQ(-0.25f, out[1].value);
    EXPECT_STREQ("bus2/0x10", out[1].sensoraddress);
    // A 5-character sequence leaves bytes 9 to 23 zero.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&out[0]);
    for (int i = 9; i <= 23; ++i) EXPECT_EQ(0, bytes[i]) << i;
    EXPECT_TRUE(untouched(2));
}

TEST_F(Sensors, LongTextsStayInsideTheirFieldsAndUnreadableValuesAreNan) {
    controller->set_output("listSensor", emu::Json{{"sensorList", {
        sensor("", std::string(30, 's'), std::string(18, 't') + "é", "0x1"),
        sensor("2,5", "1", "1", "2"),
        sensor("7x", "1", "1", "2"),
    }}});
    EXPECT_EQ(0, get_sensor(kIp, port(), "mirel", "mirel", out, &count));
    ASSERT_EQ(3, count);
    EXPECT_EQ(std::string(19, 's'), out[0].sequence);
    // The two-byte character does not fit after 18 bytes: cut before it.
    EXPECT_EQ(std::string(18, 't'), out[0].sensorstate);
    EXPECT_STREQ("0x1", out[0].sensoraddress);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(out[i].value)) << i;
    EXPECT_TRUE(untouched(3));
}

TEST_F(Sensors, NoSensorsOrARefusalGiveCountZeroAndWriteNoRecord) {
    controller->set_output("listSensor", emu::Json{{"sensorList", emu::Json::array()}});
    EXPECT_EQ(0, get_sensor(kIp, port(), "mirel", "mirel", out, &count));
    EXPECT_EQ(0, count);
    controller->set_output("listSensor", emu::Json::object());  // no "sensorList"
    count = -7;
    EXPECT_EQ(-1, get_sensor(kIp, port(), "mirel", "mirel", out, &count));
    EXPECT_EQ(0, count);
    count = -7;
    controller->script("listSensor", emu::Script::error(72, "no bus"));
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(72, get_sensor(kIp, port(), "mirel", "mirel", out, &count));
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ(0, count);
    EXPECT_TRUE(untouched(0));
}

TEST_F(Sensors, NeverWritesMoreThanTheCapacity) {
    std::vector<SensorInfo> room(SL_SENSOR_CAPACITY + 4);
    std::memset(room.data(), 0x5A, room.size() * sizeof(SensorInfo));
    emu::Json list = emu::Json::array();
    for (int i = 0; i < SL_SENSOR_CAPACITY + 3; ++i) list.push_back(sensor(std::to_string(i), std::to_string(i), "1", "a"));
    controller->set_output("listSensor", emu::Json{{"sensorList", list}});
    EXPECT_EQ(0, get_sensor(kIp, port(), "mirel", "mirel", room.data(), &count));
    EXPECT_EQ(SL_SENSOR_CAPACITY, count);
    EXPECT_EQ(static_cast<float>(SL_SENSOR_CAPACITY - 1), room[SL_SENSOR_CAPACITY - 1].value);
    EXPECT_EQ(0x5A, reinterpret_cast<unsigned char*>(&room[SL_SENSOR_CAPACITY])[0]);
}

// The largest listing a controller gives, its full sensor list with a dozen
// members to each sensor, is read; a listing of small records far past the
// value limit, well inside the byte limit, is refused with the reply-limit
// code and writes nothing (a tree of it would cost hundreds of MiB).
TEST_F(Sensors, AListingPastTheValueLimitIsRefusedAndWritesNothing) {
    std::vector<SensorInfo> room(SL_SENSOR_CAPACITY + 1);
    std::memset(room.data(), 0x5A, room.size() * sizeof(SensorInfo));
    emu::Json full = emu::Json::array();
    for (int i = 0; i < SL_SENSOR_CAPACITY; ++i) {
        emu::Json one = sensor(std::to_string(i), std::to_string(i), "1", "a");
        for (const char* extra : {"unitType", "decimal", "unitCoefficient", "correction", "threshMode",
                                  "threshValue", "relayType", "relaySwitch"})
            one[extra] = "0";
        full.push_back(one);
    }
    controller->set_output("listSensor", emu::Json{{"sensorList", full}});
    EXPECT_EQ(0, get_sensor(kIp, port(), "mirel", "mirel", room.data(), &count));
    EXPECT_EQ(SL_SENSOR_CAPACITY, count);

    std::string hostile = R"({"remotefunction":{"name":"listSensor","output":{"sensorList":[)";
    for (int i = 0; i < 60000; ++i) hostile += (i ? "," : "") + std::string(R"({"value":"1","sequence":"2"})");
    hostile += "]}}}";
    ASSERT_LT(hostile.size(), sl::tunables().json_reply_limit);
    controller->script("listSensor", emu::Script::raw(hostile));
    std::memset(room.data(), 0x5A, room.size() * sizeof(SensorInfo));
    count = -7;
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(sl::kReplyLimitCode, get_sensor(kIp, port(), "mirel", "mirel", room.data(), &count));
    EXPECT_TRUE(watch.clean());
    EXPECT_EQ(0, count);
    EXPECT_EQ(0x5A, reinterpret_cast<unsigned char*>(room.data())[0]);
}

TEST_F(Peripherals, FixedSensorProbeReturnsOnlyTheStatus) {
    char ip[] = "127.0.0.2", user[] = "mirel", password[] = "mirel";
    EXPECT_EQ(0, get_gensor_state(ip, port(), user, password));
    EXPECT_EQ(0, get_gensor_state(ip, port(), user, password));
    const std::string probe = R"({"sensorAddress":"0x3000","sequence":"271"})";
    EXPECT_EQ((std::vector<std::string>{probe, probe}), inputs_of("getSensorState"));
    controller->script("getSensorState", emu::Script::error(73, "absent"));
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(73, get_gensor_state(ip, port(), user, password));
    EXPECT_TRUE(watch.clean());
}

// ---- Sensor settings and relays -------------------------------------------------

TEST_F(Peripherals, RelayBindingSendsTheSensorRecordsInListOrder) {
    void* list = create_manage_sensor();
    add_manage_sensor(list, 3, 2, 0.1f, 2.0f, "gt", -5, "0x3000", "271", 1, 0);
    add_manage_sensor(list, 3, 2, 0.1f, 2.0f, "gt", -5, "0x3000", "271", 1, 0);  // never merged
    add_manage_sensor(list, -1, 0, 1e10f, -0.0f, "", 0, "", "", 0, 1);
    add_manage_sensor(list, 0, 0, NAN, -INFINITY, "lt", 0, "a", "b", 0, 0);
    delete_add_sensor(list, 0);  // changes nothing

    void* h = open_handle();
    controller->clear_log();
    EXPECT_EQ(0, set_relay_switch(kIp, port(), "mirel", "mirel", 2, 30, list));
    EXPECT_EQ((Names{"bindRelay"}), steps_of_one_shot());
    EXPECT_EQ(0, set_relay_switch_dwhand(h, -1, 30, list));
    const std::string first =
        R"({"correction":"2","decimal":"2","relaySwitch":"0","relayType":"1","sensorAddress":"0x3000",)"
        R"("sequence":"271","threshMode":"gt","threshValue":"-5","unitCoefficient":"0.100000001","unitType":"3"})";
    const std::string third =
        R"({"correction":"-0","decimal":"0","relaySwitch":"1","relayType":"0","sensorAddress":"",)"
        R"("sequence":"","threshMode":"","threshValue":"0","unitCoefficient":"1e+10","unitType":"-1"})";
    const std::string fourth =
        R"({"correction":"-inf","decimal":"0","relaySwitch":"0","relayType":"0","sensorAddress":"a",)"
        R"("sequence":"b","threshMode":"lt","threshValue":"0","unitCoefficient":"nan","unitType":"0"})";
    const std::string input = R"({"sensorList":[)" + first + "," + first + "," + third + "," + fourth +
                              R"(],"updatetime":"30"})";
    EXPECT_EQ((std::vector<std::string>{input, input}), inputs_of("bindRelay"));

    // A record with a null text is ignored: the list binds as it was (apart:
    // with its check gone, the add would crash).
    EXPECT_EQ("", sltest::in_child([&] {
        add_manage_sensor(list, 0, 0, 1, 1, nullptr, 0, "a", "b", 0, 0);
        EXPECT_EQ(0, set_relay_switch(kIp, port(), "mirel", "mirel", 2, 30, list));
    }));
    EXPECT_EQ((std::vector<std::string>{input, input, input}), inputs_of("bindRelay"));

    // An empty list still binds, with no sensor record.
    void* empty = create_manage_sensor();
    EXPECT_EQ(0, set_relay_switch_dwhand(h, 1, 0, empty));
    EXPECT_EQ(R"({"sensorList":"","updatetime":"0"})", inputs_of("bindRelay").at(3));
    delete_create_sensor(empty);
    delete_create_sensor(list);
    delete_create_sensor(nullptr);
}

TEST_F(Peripherals, UnbindingNamesEverySensorWhateverTheList) {
    void* h = open_handle();
    controller->clear_log();
    EXPECT_EQ(0, set_relay_switch(kIp, port(), "mirel", "mirel", 0, 99, nullptr));
    EXPECT_EQ((Names{"unbindRelay"}), steps_of_one_shot());
    void* list = create_manage_sensor();
    add_manage_sensor(list, 1, 1, 1, 1, "a", 1, "b", "c", 1, 1);
    EXPECT_EQ(0, set_relay_switch_dwhand(h, 0, 5, list));
    const std::string all = R"({"sensorList":["*"]})";
    EXPECT_EQ((std::vector<std::string>{all, all}), inputs_of("unbindRelay"));
    EXPECT_TRUE(inputs_of("bindRelay").empty());

    // Binding needs a list: without one nothing is sent.
    controller->clear_log();
    EXPECT_EQ(-1, set_relay_switch_dwhand(h, 1, 5, nullptr));
    EXPECT_EQ(0u, controller->request_count());
    delete_create_sensor(list);
}

TEST_F(Peripherals, ScreenPowerRelayInBothForms) {
    void* h = open_handle();
    EXPECT_EQ(0, set_screenonoff_switch(kIp, port(), "mirel", "mirel", "0x20", 1, -1));
    EXPECT_EQ(0, set_screenonoff_switch_dwhand(h, "", 0, 2));
    EXPECT_EQ((std::vector<std::string>{R"({"relayAddress":"0x20","relaySwitch":"-1","relayType":"1"})",
                                        R"({"relayAddress":"","relaySwitch":"2","relayType":"0"})"}),
              inputs_of("screenOnOffRelay"));
    controller->script("screenOnOffRelay", emu::Script::error(74, "no relay"));
    sltest::ControllerWatch watch(*controller);
    EXPECT_EQ(74, set_screenonoff_switch_dwhand(h, "0x20", 1, 1));
    EXPECT_TRUE(watch.clean(sltest::Form::Handle));
}

}  // namespace
