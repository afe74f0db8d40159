// Media panels: video, border, picture, recorder, background audio and the
// animated background. Attributes are put in the order the program file
// carries them.
#include "programs/Composition.h"

using sl::ptree;
using sl::put_area;
using sl::put_int;
using sl::put_text;
using sl::Stacking;

extern "C" {

void* add_video(void* program, void* panel, int x, int y, int w, int h, int volumeMode,
                int videoType, int rotationMode, const char* clone, const char* crop) {
    // The first argument repeats the exported function's own name; the callback gets the element
    // to fill and the stacking number that put_area records with the area.
    return sl::attach_panel("add_video", program, panel, "videopanel", Stacking::counted,
                            [&](ptree& p, int zOrder) {
                                put_area(p, x, y, w, h, zOrder);
                                put_int(p, "volumeMode", volumeMode);
                                put_int(p, "videoType", videoType);
                                put_int(p, "rotationMode", rotationMode);
                                // clone and crop go in as text attributes after the three integer
                                // modes, which keeps the program file's order.
                                put_text(p, "clone", clone);
                                put_text(p, "crop", crop);
                            });
}

void* add_broder(void* program, void* panel, int x, int y, int w, int h, int transparency,
                 const char* areaXYWH) {
    return sl::attach_panel("add_broder", program, panel, "borderpanel", Stacking::counted,
                            [&](ptree& p, int zOrder) {
                                put_area(p, x, y, w, h, zOrder);
                                put_int(p, "transparency", transparency);
                                // The border's inner area comes as one text value, not as four
                                // integers like the panel's own area given to put_area.
                                put_text(p, "areaXYWH", areaXYWH);
                            });
}

// Carries only the area and transparency; the pictures are added afterwards as units on the
// returned handle.
void* add_pic(void* program, void* panel, int x, int y, int w, int h, int transparency) {
    return sl::attach_panel("add_pic", program, panel, "picturepanel", Stacking::counted,
                            [&](ptree& p, int zOrder) {
                                put_area(p, x, y, w, h, zOrder);
                                put_int(p, "transparency", transparency);
                            });
}

void* add_nvr(void* program, void* panel, int x, int y, int w, int h, int volumeMode,
              int rotationMode) {
    // Takes the same volume and rotation modes as add_video, but has no videoType, clone or crop.
    return sl::attach_panel("add_nvr", program, panel, "nvrpanel", Stacking::counted,
                            [&](ptree& p, int zOrder) {
                                put_area(p, x, y, w, h, zOrder);
                                put_int(p, "volumeMode", volumeMode);
                                put_int(p, "rotationMode", rotationMode);
                            });
}

void* add_audio(void* program, void* panel) {
    // Background audio is no screen area: no attributes, no stacking number.
    return sl::attach_panel("add_audio", program, panel, "muzak", Stacking::none,
                            [](ptree&, int) {});
}

int add_animation(void* program, int x, int y, int w, int h, int transparency, int animationType,
                  int density, int size, const char* direction, int speed, const char* color,
                  int taper, const char* file, const char* fileType) {
    // Returns an int rather than a panel handle and takes no parent panel, so no unit can be
    // appended to this panel by handle; every setting must be given in this one call.
    return sl::attach_own_panel("add_animation", program, "animationbg", [&](ptree& p, int zOrder) {
        put_area(p, x, y, w, h, zOrder);
        put_int(p, "transparency", transparency);
        put_int(p, "animationType", animationType);
        put_int(p, "density", density);
        put_int(p, "size", size);
        put_text(p, "direction", direction);
        put_int(p, "speed", speed);
        put_text(p, "color", color);
        put_int(p, "taper", taper);
        put_text(p, "file", file);
        put_text(p, "fileType", fileType);
        // resistance and mirror are fixed at 1 and 0 for every animated background; no argument
        // changes them.
        put_int(p, "resistance", 1);
        put_int(p, "mirror", 0);
    });
}

}  // extern "C"
