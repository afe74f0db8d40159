// Text and time panels: text, rich text, colourful subtitle, analogue clock
// with its hands, count, time and calendar. Attributes are put in the order
// the program file carries them, which is not always the argument order.
#include "programs/Composition.h"

using sl::ptree;
using sl::put_area;
using sl::put_int;
using sl::put_point_size;
using sl::put_text;
using sl::Stacking;

namespace {

// The time and calendar panels share one attribute list.
void put_clock_face(ptree& p, int x, int y, int w, int h, int zOrder, int transparency,
                    const char* bgColor, const char* timeEquation, const char* positiveTE,
                    const char* adjustment) {
    // add_time and add_calendar both use this list, so a change here alters both elements; only
    // their tags tell them apart.
    put_area(p, x, y, w, h, zOrder);
    put_int(p, "transparency", transparency);
    put_text(p, "bgColor", bgColor);
    put_text(p, "timeEquation", timeEquation);
    put_text(p, "positiveTE", positiveTE);
    put_text(p, "adjustment", adjustment);
    // put_point_size takes nothing but the element and comes last, after every time setting.
    put_point_size(p);
}

// A clock hand is a child of the clock panel handle, built whole before it
// is appended, so a failed call adds no hand.
int add_hand(const char* where, void* clock, const char* tag, const char* image,
             const char* color, int l, int width) {
    // where is the exported function's name, passed on to add_unit; tag is hour, minute or second,
    // as chosen by the three wrappers below.
    return sl::add_unit(where, clock, tag, [&](ptree& hand) {
        put_text(hand, "image", image);
        put_text(hand, "color", color);
        // l and width are written as given, with no check on them here.
        put_int(hand, "l", l);
        put_int(hand, "width", width);
    });
}

}  // namespace

extern "C" {

void* add_text(void* program, void* panel, int x, int y, int w, int h, int transparency,
               int stuntType, int unitType) {
    // The controller's files carry transparency after the two types.
    return sl::attach_panel("add_text", program, panel, "textpanel", Stacking::counted,
                            [&](ptree& p, int zOrder) {
                                // put_area receives the area together with the stacking number
                                // handed to the callback.
                                put_area(p, x, y, w, h, zOrder);
                                put_int(p, "stuntType", stuntType);
                                put_int(p, "unitType", unitType);
                                put_int(p, "transparency", transparency);
                            });
}

void* add_rich_text(void* program, void* panel, int x, int y, int w, int h, int transparency,
                    int stuntType, int alignment_H) {
    // Same order rule as add_text: transparency follows stuntType, and alignment_H, the last
    // argument, comes last.
    return sl::attach_panel("add_rich_text", program, panel, "richtextpanel", Stacking::counted,
                            [&](ptree& p, int zOrder) {
                                put_area(p, x, y, w, h, zOrder);
                                put_int(p, "stuntType", stuntType);
                                put_int(p, "transparency", transparency);
                                put_int(p, "alignment_H", alignment_H);
                            });
}

void* add_colorful_subtitle(void* program, void* panel, int x, int y, int w, int h) {
    // Holds only its area; its content comes from the colourful hollow and font units appended to
    // the returned handle.
    return sl::attach_panel("add_colorful_subtitle", program, panel, "colortextpanel",
                            Stacking::counted,
                            [&](ptree& p, int zOrder) { put_area(p, x, y, w, h, zOrder); });
}

void* add_clock(void* program, void* panel, int x, int y, int w, int h, int transparency,
                const char* timeEquation, const char* positiveTE, const char* adjustment,
                const char* hourColor, const char* minuteColor, const char* secondColor,
                const char* bgImage) {
    // Returns the handle that add_clock_hour, add_clock_minute and add_clock_second take as their
    // clock argument.
    return sl::attach_panel("add_clock", program, panel, "clockpanel", Stacking::counted,
                            [&](ptree& p, int zOrder) {
                                put_area(p, x, y, w, h, zOrder);
                                put_int(p, "transparency", transparency);
                                put_text(p, "timeEquation", timeEquation);
                                put_text(p, "positiveTE", positiveTE);
                                put_text(p, "adjustment", adjustment);
                                put_text(p, "hourColor", hourColor);
                                put_text(p, "minuteColor", minuteColor);
                                put_text(p, "secondColor", secondColor);
                                // The hand colours set here on the panel are separate from the
                                // colour each hand call puts on its own child element.
                                put_text(p, "bgImage", bgImage);
                            });
}

// Each hand is added by its own call; since add_hand only appends, calling this twice gives the
// clock two hour elements.
int add_clock_hour(void* clock, const char* image, const char* color, int l, int width) {
    return add_hand("add_clock_hour", clock, "hour", image, color, l, width);
}

int add_clock_minute(void* clock, const char* image, const char* color, int l, int width) {
    return add_hand("add_clock_minute", clock, "minute", image, color, l, width);
}

int add_clock_second(void* clock, const char* image, const char* color, int l, int width) {
    return add_hand("add_clock_second", clock, "second", image, color, l, width);
}

int add_count(void* program, int x, int y, int w, int h, int transparency, const char* bgColor,
              const char* timeEquation, const char* targetType, const char* targetDate,
              const char* targetTime, const char* content, const char* fontColor,
              const char* fontName, int fontSize, int contentX, int contentY,
              const char* fontAttributes, const char* convert) {
    // Like add_animation it takes no parent panel and returns an int, so a count panel is complete
    // after this single call.
    return sl::attach_own_panel("add_count", program, "countpanel", [&](ptree& p, int zOrder) {
        put_area(p, x, y, w, h, zOrder);
        put_int(p, "transparency", transparency);
        put_text(p, "bgColor", bgColor);
        put_text(p, "timeEquation", timeEquation);
        put_text(p, "targetType", targetType);
        put_text(p, "targetDate", targetDate);
        put_text(p, "targetTime", targetTime);
        put_text(p, "content", content);
        put_text(p, "fontColor", fontColor);
        put_text(p, "fontName", fontName);
        // fontSize is followed at once by put_point_size, the same pairing the text units use.
        put_int(p, "fontSize", fontSize);
        put_point_size(p);
        // contentX and contentY follow the font settings rather than the area, as the program file
        // orders them.
        put_int(p, "contentX", contentX);
        put_int(p, "contentY", contentY);
        put_text(p, "fontAttributes", fontAttributes);
        put_text(p, "convert", convert);
    });
}

void* add_time(void* program, void* panel, int x, int y, int w, int h, int transparency,
               const char* bgColor, const char* timeEquation, const char* positiveTE,
               const char* adjustment) {
    // Same attributes as add_calendar through put_clock_face; only the tag timepanel differs.
    return sl::attach_panel("add_time", program, panel, "timepanel", Stacking::counted,
                            [&](ptree& p, int zOrder) {
                                put_clock_face(p, x, y, w, h, zOrder, transparency, bgColor,
                                               timeEquation, positiveTE, adjustment);
                            });
}

void* add_calendar(void* program, void* panel, int x, int y, int w, int h, int transparency,
                   const char* bgColor, const char* timeEquation, const char* positiveTE,
                   const char* adjustment) {
    // No date fields are set on the panel; it carries only the shared clock-face attributes.
    return sl::attach_panel("add_calendar", program, panel, "calendarpanel", Stacking::counted,
                            [&](ptree& p, int zOrder) {
                                put_clock_face(p, x, y, w, h, zOrder, transparency, bgColor,
                                               timeEquation, positiveTE, adjustment);
                            });
}

}  // extern "C"
