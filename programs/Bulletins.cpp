// Bulletins: text notices that a controller shows in a rectangle of its
// screen between two dates. add_bulletin writes one as a small XML file
// named by its content's MD5 and registers it in a playlist; play_bulletin
// places every registered file on the controller and starts bulletin
// playback; the other functions describe, delete or stop bulletins on the
// controller directly.
#include "screenlink.h"

#include <boost/property_tree/ptree.hpp>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "programs/Build.h"
#include "programs/Composition.h"
#include "programs/XmlFiles.h"
#include "programs/play_list.h"
#include "protocol/AdminFrame.h"
#include "protocol/Clock.h"
#include "protocol/HttpClient.h"
#include "protocol/Placement.h"
#include "protocol/TransferSwitch.h"

namespace {

using ptree = boost::property_tree::ptree;

// The twenty fields that describe one bulletin, as the host gives them.
struct BulletinFields {
    int x, y, width, height;
    const char* name;
    int layoutMode, transparency, fontSize;
    const char* fontName;
    const char* fontColor;
    const char* bgColor;
    int stuntType, stuntSpeed, stayTime;
    const char* startDate;
    const char* stopDate;
    const char* startTime;
    const char* stopTime;
    const char* content;
    const char* fontAttributes;

    bool texts_given() const {
        return sl::texts_given(name, fontName, fontColor, bgColor, startDate, stopDate, startTime,
                               stopTime, content, fontAttributes);
    }

    // Whether every text can go into the bulletin file (all given).
    bool texts_writable() const {
        for (const char* text : {name, fontName, fontColor, bgColor, startDate, stopDate,
                                 startTime, stopTime, content, fontAttributes}) {
            if (!sl::xml_text_ok(text)) return false;
        }
        return true;
    }

    // The fields in the order of the bulletin file's attributes, with the
    // order number `order`.
    std::vector<std::pair<const char*, std::string>> attributes(int order) const {
        const auto n = [](int v) { return std::to_string(v); };
        return {{"xCoord", n(x)},
                {"yCoord", n(y)},
                {"width", n(width)},
                {"height", n(height)},
                {"order", n(order)},
                {"name", name},
                {"layoutMode", n(layoutMode)},
                {"transparency", n(transparency)},
                {"fontSize", n(fontSize)},
                {"fontSizeType", "point"},
                {"fontName", fontName},
                {"fontColor", fontColor},
                {"fontAttributes", fontAttributes},
                {"bgColor", bgColor},
                {"stuntType", n(stuntType)},
                {"stuntSpeed", n(stuntSpeed)},
                {"stayTime", n(stayTime)},
                {"startDate", startDate},
                {"stopDate", stopDate},
                {"startTime", startTime},
                {"stopTime", stopTime},
                {"content", content}};
    }
};

// The bulletin file's tree: one empty element "bulletin" whose attributes
// hold every field, in the file's order.
ptree bulletin_tree(const BulletinFields& f, int order) {
    ptree attributes;
    for (auto& attribute : f.attributes(order))
        attributes.push_back(ptree::value_type(attribute.first, ptree(attribute.second)));
    ptree element;
    element.push_back(ptree::value_type(sl::kAttributes, std::move(attributes)));
    ptree document;
    document.push_back(ptree::value_type("bulletin", std::move(element)));
    return document;
}

// Writes the bulletin file into `dir` under a stamped name, renames it to its
// MD5 and registers it under its bulletin key. -1 when the file cannot be
// written or renamed: nothing is registered then (the order number stays
// used up, as after any bulletin).
int add_bulletin_steps(const std::string& dir, play_list& list, const BulletinFields& f) {
    const int order = BULLETIN_ORDER;
    const ptree document = bulletin_tree(f, order);
    ++BULLETIN_ORDER;
    sl::WrittenFile file;
    try {
        file = sl::write_by_digest(dir, "b_" + sl::compact_stamp(sl::calendar_now()), document);
    } catch (const std::exception& e) {
        log(std::string("add_bulletin: ") + e.what());
        return -1;
    }
    list.AddBulletin("bulletin" + std::to_string(BULLETIN_ORDER) + "_" + file.md5, file.path);
    return 0;
}

// The "CreateBulletin" record: the file's attributes with the current order
// number, which stays as it is.
FieldMap create_record(const BulletinFields& f) {
    FieldMap record;
    for (auto& attribute : f.attributes(BULLETIN_ORDER)) record[attribute.first] = attribute.second;
    return record;
}

// Places every registered bulletin file as "/bulletins/<key>.xml" inside one
// upload switch, then starts bulletin playback. A bulletin whose upload
// failed is not moved; one that the controller holds already is in place.
// The result is the code of "Play" when it failed, else the first failure
// among the switch-on, the uploads, the moves and the switch-off (0 when
// there was none).
int play_bulletin_steps(QZPostFunc& s, const std::string& ip, const play_list& list) {
    sl::StepCodes codes;
    {
        sl::TransferSwitch uploads(s, sl::SwitchKind::Upload);
        if (codes.add(uploads.on_code()) == 0) {
            for (const auto& entry : list.bulletins) {
                const std::string& key = entry.first;
                const int placed =
                    sl::upload_and_place(s, ip, entry.second, "/bulletins/" + key + ".xml", key);
                if (!sl::in_place(placed)) codes.add(placed);
            }
            codes.add(uploads.off());
        }
    }
    FieldMap play;
    play["playlist"] = "";
    play["type"] = "bulletin";
    const int started = s.Play(play);
    return started != 0 ? started : codes.first_failure();
}

}  // namespace

extern "C" {

int add_bulletin(const char* dir, void* playlist, int x, int y, int width, int height,
                 const char* name, int layoutMode, int transparency, int fontSize,
                 const char* fontName, const char* fontColor, const char* bgColor, int stuntType,
                 int stuntSpeed, int stayTime, const char* startDate, const char* stopDate,
                 const char* startTime, const char* stopTime, const char* content,
                 const char* fontAttributes) {
    const BulletinFields f{x, y, width, height, name, layoutMode, transparency, fontSize,
                           fontName, fontColor, bgColor, stuntType, stuntSpeed, stayTime,
                           startDate, stopDate, startTime, stopTime, content, fontAttributes};
    if (dir == nullptr || playlist == nullptr || !f.texts_given()) return -1;
    // An empty folder would put the file at the root of the file system.
    if (*dir == '\0') {
        log("add_bulletin: an empty folder is refused");
        return -1;
    }
    if (!f.texts_writable()) {
        log("add_bulletin: a text cannot be written as XML");
        return -1;
    }
    return sl::guard("add_bulletin", -1, [&] {
        return add_bulletin_steps(dir, *static_cast<play_list*>(playlist), f);
    });
}

int play_bulletin(const char* ip, unsigned short port, const char* user, const char* password,
                  void* playlist) {
    BULLETIN_ORDER = 0;
    if (playlist == nullptr) return sl::kLocalFailure;
    const play_list& list = *static_cast<play_list*>(playlist);
    return sl::one_shot("play_bulletin", {ip, port, user, password}, sl::Closing::A,
                        [&](QZPostFunc& s) { return play_bulletin_steps(s, ip, list); });
}

int play_bulletin_dwhand(void* handle, const char* ip, unsigned short port, void* playlist) {
    BULLETIN_ORDER = 0;
    if (playlist == nullptr || ip == nullptr) return sl::kLocalFailure;
    const play_list& list = *static_cast<play_list*>(playlist);
    return sl::with_handle("play_bulletin_dwhand", handle,
                           [&](QZPostFunc& s) { return play_bulletin_steps(s, ip, list); });
}

int create_bulletin(const char* ip, unsigned short port, const char* user, const char* password,
                    int x, int y, int width, int height, const char* name, int layoutMode,
                    int transparency, int fontSize, const char* fontName, const char* fontColor,
                    const char* bgColor, int stuntType, int stuntSpeed, int stayTime,
                    const char* startDate, const char* stopDate, const char* startTime,
                    const char* stopTime, const char* content, const char* fontAttributes) {
    const BulletinFields f{x, y, width, height, name, layoutMode, transparency, fontSize,
                           fontName, fontColor, bgColor, stuntType, stuntSpeed, stayTime,
                           startDate, stopDate, startTime, stopTime, content, fontAttributes};
    if (!f.texts_given()) return sl::kLocalFailure;
    return sl::one_shot("create_bulletin", {ip, port, user, password}, sl::Closing::A,
                        [&](QZPostFunc& s) { return s.CreateBulletin(create_record(f)); });
}

int create_bulletin_dwhand(void* handle, int x, int y, int width, int height, const char* name,
                           int layoutMode, int transparency, int fontSize, const char* fontName,
                           const char* fontColor, const char* bgColor, int stuntType,
                           int stuntSpeed, int stayTime, const char* startDate,
                           const char* stopDate, const char* startTime, const char* stopTime,
                           const char* content, const char* fontAttributes) {
    const BulletinFields f{x, y, width, height, name, layoutMode, transparency, fontSize,
                           fontName, fontColor, bgColor, stuntType, stuntSpeed, stayTime,
                           startDate, stopDate, startTime, stopTime, content, fontAttributes};
    if (!f.texts_given()) return sl::kLocalFailure;
    return sl::with_handle("create_bulletin_dwhand", handle,
                           [&](QZPostFunc& s) { return s.CreateBulletin(create_record(f)); });
}

int delete_bulletin(const char* ip, unsigned short port, const char* user, const char* password,
                    const char* bulletin) {
    if (bulletin == nullptr) return sl::kLocalFailure;
    return sl::one_shot("delete_bulletin", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) { return s.DeleteBulletin({bulletin}); });
}

int delete_bulletin_dwhand(void* handle, const char* bulletin) {
    if (bulletin == nullptr) return sl::kLocalFailure;
    return sl::with_handle("delete_bulletin_dwhand", handle,
                           [=](QZPostFunc& s) { return s.DeleteBulletin({bulletin}); });
}

int stop_play_bulletin(const char* ip, unsigned short port, const char* user,
                       const char* password) {
    return sl::one_shot("stop_play_bulletin", {ip, port, user, password}, sl::Closing::A,
                        [](QZPostFunc& s) { return s.StopBulletin(); });
}

int stop_play_bulletin_dwhand(void* handle) {
    return sl::with_handle("stop_play_bulletin_dwhand", handle,
                           [](QZPostFunc& s) { return s.StopBulletin(); });
}

}  // extern "C"
