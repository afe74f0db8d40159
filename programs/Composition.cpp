// Composition handles: playlists, programs, the panel handle family, the
// playlist entries and style, and the attribute frame the builders share.
#include "programs/Composition.h"

#include "programs/XmlFiles.h"
#include "programs/play_list.h"

#include <boost/property_tree/exceptions.hpp>

#include <charconv>
#include <memory>

int AREA_ORDER = 0;

namespace sl {

const char* const kAttributes = "<xmlattr>";

ptree& attributes(ptree& node) {
    auto it = node.find(kAttributes);
    if (it != node.not_found()) return it->second;
    return node.push_back(ptree::value_type(kAttributes, ptree()))->second;
}

void put_attr(ptree& node, const std::string& name, const std::string& value) {
    ptree& attrs = attributes(node);
    auto it = attrs.find(name);
    if (it != attrs.not_found()) {
        it->second.put_value(value);
    } else {
        attrs.push_back(ptree::value_type(name, ptree(value)));
    }
}

void put_int(ptree& node, const std::string& name, int value) {
    put_attr(node, name, std::to_string(value));
}

void put_area(ptree& panel, int x, int y, int w, int h, int zOrder) {
    put_int(panel, "x", x);
    put_int(panel, "y", y);
    put_int(panel, "w", w);
    put_int(panel, "h", h);
    put_int(panel, "zOrder", zOrder);
}

void put_point_size(ptree& node) { put_attr(node, "fontSizeType", "point"); }

std::string float_text(float value) {
    // Not snprintf: a host that sets a decimal-comma LC_NUMERIC would get
    // "0,5" into program files. to_chars formats as "%.7g" does in the "C"
    // locale (a float widens to double there as in printf).
    char text[48];
    const auto result = std::to_chars(text, text + sizeof text, value,
                                      std::chars_format::general, 7);
    return std::string(text, result.ptr);
}

void put_float(ptree& node, const std::string& name, float value) {
    put_attr(node, name, float_text(value));
}

void put_text(ptree& node, const std::string& name, const char* text) {
    // A text that no XML file can hold fails here as a null text does, so
    // no tree ever carries one into a build.
    if (text == nullptr || !xml_text_ok(text)) {
        ptree& attrs = attributes(node);
        if (attrs.find(name) == attrs.not_found()) {
            attrs.push_back(ptree::value_type(name, ptree()));
        }
        if (text != nullptr) throw UnwritableText(name);
        throw boost::property_tree::ptree_bad_data(
            "conversion of a null text for attribute \"" + name + "\" failed", std::string());
    }
    put_attr(node, name, text);
}

void append_to_program(void* program, const char* tag, const ptree& panel) {
    ptree& root = *static_cast<ptree*>(program);
    auto it = root.find("program");
    ptree& element = it != root.not_found()
                         ? it->second
                         : root.push_back(ptree::value_type("program", ptree()))->second;
    element.push_back(ptree::value_type(tag, panel));
}

}  // namespace sl

using sl::ptree;

namespace {

play_list* as_playlist(void* handle) { return static_cast<play_list*>(handle); }

void* new_tree(const char* where) {
    return sl::guard(where, static_cast<void*>(nullptr), [] { return static_cast<void*>(new ptree()); });
}

void delete_tree(void* handle) noexcept { delete static_cast<ptree*>(handle); }

// A null text of a playlist entry is the empty text.
std::string text_or_empty(const char* text) { return text ? std::string(text) : std::string(); }

// A time of day of a timed schedule: from 00:00:00 to 24:00:00 (the end of
// the day), minutes and seconds below 60.
bool time_of_day(int hour, int minute, int second) {
    if (hour < 0 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
    return hour * 3600LL + minute * 60LL + second <= 24 * 3600LL;
}

}  // namespace

extern "C" {

void* create_playlist(int screenWidth, int screenHeight, int deviceType) {
    return sl::guard("create_playlist", static_cast<void*>(nullptr), [&]() -> void* {
        play_list* list = new play_list(screenWidth, screenHeight, deviceType);
        AREA_ORDER = 0;
        return list;
    });
}

void delete_playlist(void* playlist) {
    sl::guard_void("delete_playlist", [&] { delete as_playlist(playlist); });
}

void* create_program(const char* name, const char* bgColor) {
    // A null name or colour gives no program: there is nothing sound to write.
    return sl::guard("create_program", static_cast<void*>(nullptr), [&]() -> void* {
        auto tree = std::make_unique<ptree>();
        ptree& program = tree->push_back(ptree::value_type("program", ptree()))->second;
        sl::put_text(program, "name", name);
        sl::put_text(program, "bgColor", bgColor);
        return tree.release();
    });
}

void delete_program(void* program) {
    AREA_ORDER = 0;
    delete_tree(program);
}

int add_program_in_playlist(void* playlist, void* program, int playMode, int playTime,
                            const char* startDate, const char* stopDate, const char* startTime,
                            const char* stopTime, int weekFlg) {
    // A null program is refused here: the playlist would hold an entry whose
    // program every later build and dynamic update has to read.
    if (!sl::given(playlist, program)) return -1;
    return sl::guard("add_program_in_playlist", -1, [&]() -> int {
        const std::pair<const char*, const char*> dates[] = {
            {"startDate", startDate}, {"stopDate", stopDate},
            {"startTime", startTime}, {"stopTime", stopTime}};
        for (const auto& date : dates) sl::check_xml_text(date.first, text_or_empty(date.second));
        auto entry = std::make_unique<ptree>();
        sl::put_int(*entry, "playMode", playMode);
        sl::put_int(*entry, "playTime", playTime);
        sl::put_attr(*entry, "startDate", text_or_empty(startDate));
        sl::put_attr(*entry, "stopDate", text_or_empty(stopDate));
        sl::put_attr(*entry, "startTime", text_or_empty(startTime));
        sl::put_attr(*entry, "stopTime", text_or_empty(stopTime));
        sl::put_int(*entry, "weekFlg", weekFlg);
        sl::put_attr(*entry, "times", std::string());
        if (!as_playlist(playlist)->AddProgram(entry.get(), static_cast<ptree*>(program))) return -1;
        entry.release();
        return 0;
    });
}

int set_playlist_style(void* playlist, int mode, int startHour, int startMinute, int startSecond,
                       int endHour, int endMinute, int endSecond) {
    if (!sl::given(playlist)) return -1;
    // The times of a timed schedule lie within the day; other modes do not
    // read them.
    if (mode == 1 && !(time_of_day(startHour, startMinute, startSecond) &&
                       time_of_day(endHour, endMinute, endSecond))) {
        log("set_playlist_style: a time outside the day");
        return -1;
    }
    return sl::guard("set_playlist_style", -1, [&] {
        as_playlist(playlist)->SetPlayListStyle(mode, startHour, startMinute, startSecond, endHour,
                                                endMinute, endSecond);
        return 0;
    });
}

// The panel handle family: each create gives a new empty tree, each delete
// frees one and ignores null. The kind in the name is the host's bookkeeping.
#define SL_PANEL_HANDLE(kind)                                          \
    void* create_##kind(void) { return new_tree("create_" #kind); }    \
    void delete_##kind(void* handle) { delete_tree(handle); }

SL_PANEL_HANDLE(video)
SL_PANEL_HANDLE(pic)
SL_PANEL_HANDLE(weather)
SL_PANEL_HANDLE(text)
SL_PANEL_HANDLE(rich_text)
SL_PANEL_HANDLE(colortext)
SL_PANEL_HANDLE(time)
SL_PANEL_HANDLE(calendar)
SL_PANEL_HANDLE(sensor)
SL_PANEL_HANDLE(db)
SL_PANEL_HANDLE(db_unit)
SL_PANEL_HANDLE(audio)
SL_PANEL_HANDLE(broder)
SL_PANEL_HANDLE(dynamic)
SL_PANEL_HANDLE(clock)
SL_PANEL_HANDLE(nvr)

#undef SL_PANEL_HANDLE

}  // extern "C"
