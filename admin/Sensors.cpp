// Sensors and relays: the controller's sensor buses, the search for sensors,
// the sensors with their readings as SensorInfo records, the probe of one
// fixed sensor, relays bound to sensors (with the host's SensorList of sensor
// settings) and the screen's power tied to a relay. The one-shot forms log
// out also after a refused login.
#include "screenlink.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "admin/ListHandle.h"
#include "protocol/AdminFrame.h"
#include "protocol/BoundedCopy.h"

// The host's sensor settings for a relay binding: one record per
// add_manage_sensor, in the order of the calls, never merged.
struct SensorList {
    FieldMapList records;
};

namespace {

// The float text of a sensor setting: "%.9g" of the value widened to double,
// "nan" / "inf" with a "-" when the sign bit is set, and never the host's
// decimal comma (to_chars ignores the locale).
std::string float_text(float value) {
    const double v = static_cast<double>(value);
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    char text[40];
    const auto res = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 9);
    return std::string(text, res.ptr);
}

// A sensor reading: the whole text read as a decimal float, or NaN when the
// controller sent none or something that is not a number, so that a missing
// reading never looks like a measured 0.
float reading(const std::string& text) {
    float value = 0.0f;
    const char* first = text.data();
    const char* last = first + text.size();
    const auto res = std::from_chars(first, last, value, std::chars_format::general);
    if (text.empty() || res.ec != std::errc() || res.ptr != last)
        return std::numeric_limits<float>::quiet_NaN();
    return value;
}

SensorInfo sensor_record(const FieldMap& reply) {
    SensorInfo info;
    std::memset(&info, 0, sizeof info);
    info.value = reading(sl::reply_text(reply, "value"));
    sl::copy_out(info.sequence, sizeof info.sequence, sl::reply_text(reply, "sequence"));
    sl::copy_out(info.sensorstate, sizeof info.sensorstate, sl::reply_text(reply, "sensorstate"));
    sl::copy_out(info.sensoraddress, sizeof info.sensoraddress, sl::reply_text(reply, "sensoraddress"));
    return info;
}

// The bus names of a selection "A;B": the non-empty pieces between ";".
std::vector<std::string> bus_selection(const std::string& text) {
    std::vector<std::string> names;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(';', start), text.size());
        if (end > start) names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

int relay_switch(QZPostFunc& s, int bind, int updatetime, const SensorList* list) {
    if (bind == 0) return s.UnbindRelay(FieldMapList());
    return s.BindRelay(s.TypeToMap(updatetime, "updatetime"), list->records);
}

FieldMap power_relay_record(const char* address, int type, int sw) {
    FieldMap record;
    record["relayAddress"] = address;
    record["relayType"] = std::to_string(type);
    record["relaySwitch"] = std::to_string(sw);
    return record;
}

}  // namespace

extern "C" {

// ---- The SensorList handle --------------------------------------------------

void* create_manage_sensor(void) { return sl::new_list_handle<SensorList>(); }

void add_manage_sensor(void* list, int unitType, int decimal, float unitCoefficient,
                       float correction, const char* threshMode, int threshValue,
                       const char* sensorAddress, const char* sequence, int relayType,
                       int relaySwitch) {
    if (list == nullptr || !sl::texts_given(threshMode, sensorAddress, sequence)) return;
    try {
        FieldMap record;
        record["decimal"] = std::to_string(decimal);
        record["unitCoefficient"] = float_text(unitCoefficient);
        record["correction"] = float_text(correction);
        record["threshMode"] = threshMode;
        record["threshValue"] = std::to_string(threshValue);
        record["sensorAddress"] = sensorAddress;
        record["sequence"] = sequence;
        record["unitType"] = std::to_string(unitType);
        record["relayType"] = std::to_string(relayType);
        record["relaySwitch"] = std::to_string(relaySwitch);
        static_cast<SensorList*>(list)->records.push_back(std::move(record));
    } catch (...) {
        // Out of memory: the list stays as it was.
    }
}

// Kept for the hosts that call it; it removes nothing (the word it takes has
// never named a record).
void delete_add_sensor(void* list, long unused) {}

void delete_create_sensor(void* list) { delete static_cast<SensorList*>(list); }

// ---- Buses, search, readings ------------------------------------------------

int get_sensor_bus(const char* ip, unsigned short port, const char* user, const char* password,
                   char* buses) {
    if (!sl::given(buses)) return sl::kLocalFailure;
    return sl::one_shot("get_sensor_bus", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) {
                            std::vector<std::string> names;
                            const int status = s.ListSensorBus(names);
                            std::string text;
                            if (status == 0)
                                for (const auto& name : names) text += name + ";";
                            sl::copy_out(buses, SL_TEXT_CAPACITY, text);
                            return status;
                        });
}

int query_seeksensor(const char* ip, unsigned short port, const char* user, const char* password,
                     const char* selection, int* minWait, int* maxWait) {
    if (!sl::given(selection, minWait, maxWait)) return sl::kLocalFailure;
    return sl::one_shot("query_seeksensor", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) {
                            FieldMap reply;
                            const int status = s.SearchSensor(bus_selection(selection), reply);
                            if (status != 0) return status;
                            return sl::write_wait_times(reply, minWait, maxWait);
                        });
}

int get_sensor(const char* ip, unsigned short port, const char* user, const char* password,
               SensorInfo* sensors, int* count) {
    if (!sl::given(sensors, count)) return sl::kLocalFailure;
    return sl::one_shot("get_sensor", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) {
                            FieldMapList reply;
                            reply.reserve(SL_SENSOR_CAPACITY);
                            const int status = s.ListSensor(reply);
                            if (status != 0) {
                                *count = 0;
                                return status;
                            }
                            // Never past the capacity the header gives the host's array.
                            const std::size_t n =
                                std::min<std::size_t>(reply.size(), SL_SENSOR_CAPACITY);
                            for (std::size_t i = 0; i < n; ++i) sensors[i] = sensor_record(reply[i]);
                            *count = static_cast<int>(n);
                            return 0;
                        });
}

// ---- Relays -----------------------------------------------------------------

int set_relay_switch(const char* ip, unsigned short port, const char* user, const char* password,
                     int bind, int updatetime, void* list) {
    if (bind != 0 && list == nullptr) return sl::kLocalFailure;
    const auto* sensors = static_cast<const SensorList*>(list);
    return sl::one_shot("set_relay_switch", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return relay_switch(s, bind, updatetime, sensors); });
}

int set_relay_switch_dwhand(void* handle, int bind, int updatetime, void* list) {
    if (bind != 0 && list == nullptr) return sl::kLocalFailure;
    const auto* sensors = static_cast<const SensorList*>(list);
    return sl::with_handle("set_relay_switch_dwhand", handle,
                           [=](QZPostFunc& s) { return relay_switch(s, bind, updatetime, sensors); });
}

int set_screenonoff_switch(const char* ip, unsigned short port, const char* user,
                           const char* password, const char* relayAddress, int relayType,
                           int relaySwitch) {
    if (relayAddress == nullptr) return sl::kLocalFailure;
    return sl::one_shot("set_screenonoff_switch", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) {
                            return s.ScreenOnOffRelay(power_relay_record(relayAddress, relayType, relaySwitch));
                        });
}

int set_screenonoff_switch_dwhand(void* handle, const char* relayAddress, int relayType,
                                  int relaySwitch) {
    if (relayAddress == nullptr) return sl::kLocalFailure;
    return sl::with_handle("set_screenonoff_switch_dwhand", handle, [=](QZPostFunc& s) {
        return s.ScreenOnOffRelay(power_relay_record(relayAddress, relayType, relaySwitch));
    });
}

}  // extern "C"

// Probes one fixed sensor (sequence 271 at address 0x3000) and reports only
// whether the controller answered; the reply's values are not passed on.
int get_gensor_state(char* ip, unsigned short port, char* user, char* password) {
    return sl::one_shot("get_gensor_state", {ip, port, user, password}, sl::Closing::B,
                        [](QZPostFunc& s) {
                            FieldMap query;
                            query["sequence"] = "271";
                            query["sensorAddress"] = "0x3000";
                            FieldMap reply;
                            return s.GetSensorState(query, reply);
                        });
}
