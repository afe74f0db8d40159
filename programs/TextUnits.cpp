// Text, time, calendar and dynamic units. Each is built whole on a local tree
// and then appended to the panel handle, so a failed call changes nothing.
#include "programs/Composition.h"

using sl::ptree;
using sl::put_int;
using sl::put_point_size;
using sl::put_text;

extern "C" {

int add_text_unit_text(void* panel, int stayTime, int stuntSpeed, const char* fontName,
                       int fontSize, const char* fontAttributes, const char* fontAlignment,
                       const char* fontColor, const char* bgColor, const char* content) {
    // Content, speed and stay time come first, then the colours before fontName and fontSize,
    // which is not the argument order, where fontName leads the text settings.
    return sl::add_unit("add_text_unit_text", panel, "textUnit", [&](ptree& u) {
        put_text(u, "content", content);
        put_int(u, "stuntSpeed", stuntSpeed);
        put_int(u, "stayTime", stayTime);
        put_text(u, "fontColor", fontColor);
        put_text(u, "bgColor", bgColor);
        put_text(u, "fontName", fontName);
        put_int(u, "fontSize", fontSize);
        // put_point_size follows fontSize directly, as in the count panel and the dynamic unit.
        put_point_size(u);
        put_text(u, "fontAttributes", fontAttributes);
        put_text(u, "fontAlignment", fontAlignment);
    });
}

int add_rich_text_unit(void* panel, int stayTime, int stuntSpeed, const char* bgImagePath,
                       const char* bgColor, const char* content) {
    // Shares the textUnit tag with add_text_unit_text but carries bgImagePath and no font
    // settings.
    return sl::add_unit("add_rich_text_unit", panel, "textUnit", [&](ptree& u) {
        put_text(u, "content", content);
        put_int(u, "stuntSpeed", stuntSpeed);
        put_int(u, "stayTime", stayTime);
        put_text(u, "bgColor", bgColor);
        put_text(u, "bgImagePath", bgImagePath);
    });
}

int add_time_unit(void* panel, const char* content, const char* fontColor, const char* fontName,
                  int fontSize, int contentX, int contentY, const char* fontAttributes) {
    // Tagged dateTime; unlike the text unit it writes fontSize with no put_point_size after it.
    return sl::add_unit("add_time_unit", panel, "dateTime", [&](ptree& u) {
        put_text(u, "content", content);
        put_text(u, "fontColor", fontColor);
        put_text(u, "fontName", fontName);
        put_int(u, "fontSize", fontSize);
        put_int(u, "contentX", contentX);
        put_int(u, "contentY", contentY);
        put_text(u, "fontAttributes", fontAttributes);
    });
}

int add_calendar_unit(void* panel, const char* mode, const char* fontColor, const char* fontName,
                      int fontSize, int contentX, int contentY, const char* fontAttributes,
                      const char* textContent) {
    // mode leads and textContent closes the element, both as text; the font settings sit between
    // them as in add_time_unit.
    return sl::add_unit("add_calendar_unit", panel, "calendar", [&](ptree& u) {
        put_text(u, "mode", mode);
        put_text(u, "fontColor", fontColor);
        put_text(u, "fontName", fontName);
        put_int(u, "fontSize", fontSize);
        put_int(u, "contentX", contentX);
        put_int(u, "contentY", contentY);
        put_text(u, "fontAttributes", fontAttributes);
        put_text(u, "textContent", textContent);
    });
}

int add_dynamic_unit(void* panel, int type, int stuntType, int stuntSpeed, int stayTime,
                     const char* file_path, int gifFlag, const char* bgColor, int fontSize,
                     const char* fontName, const char* fontColor, const char* fontAttributes,
                     const char* alignment_H, const char* alignment_V, int volume, int scaleMode,
                     int rotationMode, const char* keyList, const char* proxyService) {
    // Every attribute is put whatever the type: the live update reads them
    // back by name, and the controller ignores what a type does not use.
    return sl::add_unit("add_dynamic_unit", panel, "unit", [&](ptree& u) {
        // type goes first; nothing here branches on it, so adding a type needs no change to this
        // function.
        put_int(u, "type", type);
        put_text(u, "file_path", file_path);
        // gifFlag sits between file_path and the stunt settings, not in its argument position
        // after stayTime.
        put_int(u, "gifFlag", gifFlag);
        put_int(u, "stuntType", stuntType);
        put_int(u, "stuntSpeed", stuntSpeed);
        put_int(u, "stayTime", stayTime);
        put_text(u, "bgColor", bgColor);
        put_int(u, "fontSize", fontSize);
        // put_point_size follows fontSize here too, before fontName, unlike the count panel, where
        // fontName comes before fontSize.
        put_point_size(u);
        put_text(u, "fontName", fontName);
        put_text(u, "fontColor", fontColor);
        put_text(u, "fontAttributes", fontAttributes);
        // Spelled with a hyphen here, unlike the database unit's.
        put_text(u, "alignment-H", alignment_H);
        // Both alignments keep the hyphenated keys; writing an underscore instead would produce
        // attribute names that are not the ones read back by name.
        put_text(u, "alignment-V", alignment_V);
        // volume, scaleMode and rotationMode are media settings, written even for text types.
        put_int(u, "volume", volume);
        put_int(u, "scaleMode", scaleMode);
        put_int(u, "rotationMode", rotationMode);
        // keyList and proxyService close the element as text, in argument order.
        put_text(u, "keyList", keyList);
        put_text(u, "proxyService", proxyService);
    });
}

}  // extern "C"
