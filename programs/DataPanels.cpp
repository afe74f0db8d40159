// Data panels: weather, sensor, database and the dynamic area. Attributes are
// put in the order the program file carries them; for the weather and sensor
// panels that order differs from the argument order.
#include "programs/Composition.h"

using sl::ptree;
using sl::put_area;
using sl::put_float;
using sl::put_int;
using sl::put_point_size;
using sl::put_text;
using sl::Stacking;

extern "C" {

// Fills the caller's panel handle and copies it into the program as "weatherpanel". On success it
// returns the same handle. A null program or panel, or a null or unwritable text, gives the
// all-bits-set handle and attaches nothing. After a text failure, what was already put stays on
// the handle.
void* add_weather(void* program, void* panel, int x, int y, int w, int h, int transparency,
                  int stayTime, int stuntType, int stuntSpeed, const char* weatherURIHead,
                  const char* cityID, const char* language, const char* fontFamily,
                  const char* foreGround, int fontSize, int smallFontSize,
                  const char* modifyCityName, int displayMode, int displayLines, int iconGrade,
                  int tempUnit, int isDisplayCity, int isDisplayIcon, int isDisplayWeath,
                  int isDisplayTemp, int isDisplayWind, int isDisplayAirIndex, int isDisplayPM,
                  int alignPosition) {
    // Counted stacking: the panel takes the current AREA_ORDER as its "zOrder" and the counter
    // then advances. For example, AREA_ORDER 2 gives zOrder="2" and leaves 3 for the next counted
    // panel.
    return sl::attach_panel("add_weather", program, panel, "weatherpanel", Stacking::counted,
                            [&](ptree& p, int zOrder) {
                                put_area(p, x, y, w, h, zOrder);
                                put_int(p, "transparency", transparency);
                                // New attributes are appended in put order, so moving these lines
                                // reorders the written XML. On a reused handle, an attribute it
                                // already has keeps its old position and only its value changes.
                                put_int(p, "stuntType", stuntType);
                                // A null text throws here, after the area, transparency and stunt
                                // type are already on the handle; the panel is then not copied and
                                // AREA_ORDER stays.
                                put_text(p, "weatherURIHead", weatherURIHead);
                                put_text(p, "cityID", cityID);
                                put_text(p, "language", language);
                                put_int(p, "stuntSpeed", stuntSpeed);
                                put_int(p, "stayTime", stayTime);
                                put_text(p, "fontFamily", fontFamily);
                                put_text(p, "foreGround", foreGround);
                                put_int(p, "fontSize", fontSize);
                                put_int(p, "smallFontSize", smallFontSize);
                                put_text(p, "modifyCityName", modifyCityName);
                                put_int(p, "displayMode", displayMode);
                                put_int(p, "displayLines", displayLines);
                                put_int(p, "iconGrade", iconGrade);
                                put_int(p, "tempUnit", tempUnit);
                                put_int(p, "isDisplayCity", isDisplayCity);
                                put_int(p, "isDisplayIcon", isDisplayIcon);
                                // The controller reads this spelling.
                                put_int(p, "isDisplayWeath", isDisplayWeath);
                                put_int(p, "isDisplayTemp", isDisplayTemp);
                                put_int(p, "isDisplayWind", isDisplayWind);
                                put_int(p, "isDisplayAirIndex", isDisplayAirIndex);
                                put_int(p, "isDisplayPM", isDisplayPM);
                                // "fontSizeType" goes between the display flags and
                                // "alignPosition", where the program file carries it.
                                put_point_size(p);
                                put_int(p, "alignPosition", alignPosition);
                            });
}

// Builds its panel on a local tree, so a failure leaves nothing behind. Returns 0, or -1 for a
// null program or a null or unwritable text. AREA_ORDER advances only on success.
int add_sensor(void* program, int x, int y, int w, int h, int transparency, const char* fontName,
               int fontSize, const char* fontAttributes, const char* fontColor,
               const char* threshFontColor, const char* bgColor, const char* content,
               int contentX, int contentY, int unitType, int decimal, float unitCoefficient,
               float correction, const char* threshMode, int threshValue,
               const char* sensorAddress, const char* sequence, int updateTime) {
    return sl::attach_own_panel("add_sensor", program, "sensorpanel", [&](ptree& p, int zOrder) {
        put_area(p, x, y, w, h, zOrder);
        put_int(p, "transparency", transparency);
        put_text(p, "bgColor", bgColor);
        put_text(p, "fontColor", fontColor);
        put_text(p, "fontName", fontName);
        put_int(p, "fontSize", fontSize);
        put_point_size(p);
        put_text(p, "fontAttributes", fontAttributes);
        put_int(p, "contentX", contentX);
        put_int(p, "contentY", contentY);
        put_text(p, "content", content);
        put_int(p, "threshValue", threshValue);
        put_text(p, "threshMode", threshMode);
        put_text(p, "threshFontColor", threshFontColor);
        // Written with at most 7 significant digits and a decimal point in any host locale; 0.1f
        // becomes "0.1".
        put_float(p, "unitCoefficient", unitCoefficient);
        put_float(p, "correction", correction);
        put_int(p, "decimal", decimal);
        put_text(p, "sensorAddress", sensorAddress);
        put_text(p, "sequence", sequence);
        put_int(p, "unitType", unitType);
        put_int(p, "updateTime", updateTime);
    });
}

// The panel is copied into the program at this call. Database units pushed onto the handle
// afterwards never reach the program, so they must be added before this call.
void* add_db(void* program, void* panel, int x, int y, int w, int h, int transparency) {
    return sl::attach_panel("add_db", program, panel, "databasepanel", Stacking::counted,
                            [&](ptree& p, int zOrder) {
                                put_area(p, x, y, w, h, zOrder);
                                put_int(p, "transparency", transparency);
                            });
}

// The area's unit children travel with the copy made here. Later updates walk every "dynamic"
// child of each program, eight areas per request.
void* add_dynamic(void* program, void* panel, int id, int xCoord, int yCoord, int width,
                  int height, const char* relativeProgram, int runMode,
                  const char* updateFrequency, int transparency) {
    // A dynamic area floats above the program's layers: no "zOrder", and the
    // stacking count is left alone. Its id is what live updates address.
    return sl::attach_panel("add_dynamic", program, panel, "dynamic", Stacking::none,
                            [&](ptree& p, int) {
                                // The area uses its own position attribute names rather than the
                                // "x", "y", "w", "h" of put_area. Update requests read "xCoord",
                                // "yCoord", "width" and "height" by these exact names, and a
                                // missing one raises there.
                                put_int(p, "xCoord", xCoord);
                                put_int(p, "yCoord", yCoord);
                                put_int(p, "width", width);
                                put_int(p, "height", height);
                                // The update requests read "id" back both as an int and as text;
                                // it names each unit file sent and keys the area's save mark.
                                put_int(p, "id", id);
                                put_text(p, "relativeProgram", relativeProgram);
                                put_int(p, "runMode", runMode);
                                put_text(p, "updateFrequency", updateFrequency);
                                put_int(p, "transparency", transparency);
                            });
}

}  // extern "C"
