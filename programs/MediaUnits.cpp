// Media units: the content items of the media panels and of the colourful
// subtitle and text panels. Each is built whole on a local tree and then
// appended to the panel handle, so a failed call changes nothing.
#include "programs/Composition.h"

#include "protocol/FileName.h"

using sl::ptree;
using sl::put_attr;
using sl::put_int;
using sl::put_text;

extern "C" {

int add_video_unit(void* panel, int volume, int scaleMode, int source, int playTime,
                   const char* file, const char* crop) {
    // Tagged videoUnit, while the audio and border units below share the plain tag unit.
    return sl::add_unit("add_video_unit", panel, "videoUnit", [&](ptree& u) {
        put_int(u, "volume", volume);
        put_int(u, "scaleMode", scaleMode);
        put_int(u, "source", source);
        put_int(u, "playTime", playTime);
        put_text(u, "file", file);
        put_text(u, "crop", crop);
    });
}

int add_pic_unit(void* panel, int stayTime, int stuntType, int stuntSpeed, const char* file) {
    return sl::add_unit("add_pic_unit", panel, "picUnit", [&](ptree& u) {
        // file comes first and its derived fileType right after it, so the caller never gives the
        // type; through value_or the type is written even when it is empty.
        put_text(u, "file", file);
        // The type comes from the file name alone; a name without "." has none.
        put_attr(u, "fileType", sl::file_extension(file).value_or(std::string()));
        put_int(u, "stuntType", stuntType);
        put_int(u, "stuntSpeed", stuntSpeed);
        // stayTime is the second argument but the last attribute, following the program file's
        // order.
        put_int(u, "stayTime", stayTime);
    });
}

int add_text_unit_img(void* panel, int stayTime, int stuntSpeed, int lastPicMoveWidth,
                      const char* file) {
    // Tagged imageUnit; lastPicMoveWidth is put last although it is the third argument.
    return sl::add_unit("add_text_unit_img", panel, "imageUnit", [&](ptree& u) {
        put_text(u, "file", file);
        put_int(u, "stuntSpeed", stuntSpeed);
        put_int(u, "stayTime", stayTime);
        put_int(u, "lastPicMoveWidth", lastPicMoveWidth);
    });
}

int add_colorful_hollowunit(void* panel, int stuntType, int stuntSpeed, int stayTime,
                            const char* file) {
    // An item for a colourful subtitle panel; the stunt fields follow file, here in argument
    // order.
    return sl::add_unit("add_colorful_hollowunit", panel, "hollowUnit", [&](ptree& u) {
        put_text(u, "file", file);
        put_int(u, "stuntType", stuntType);
        put_int(u, "stuntSpeed", stuntSpeed);
        put_int(u, "stayTime", stayTime);
    });
}

int add_colorful_fontunit(void* panel, const char* file, int stuntType, int stuntSpeed,
                          int stayTime, int waveStuntType, int waveCount, int waveSpeed,
                          int waveAmplitude) {
    return sl::add_unit("add_colorful_fontunit", panel, "maskUnit", [&](ptree& u) {
        put_text(u, "file", file);
        put_int(u, "stuntType", stuntType);
        put_int(u, "stuntSpeed", stuntSpeed);
        put_int(u, "stayTime", stayTime);
        // The four wave settings follow the stunt ones; the unit is tagged maskUnit.
        put_int(u, "waveStuntType", waveStuntType);
        put_int(u, "waveCount", waveCount);
        put_int(u, "waveSpeed", waveSpeed);
        put_int(u, "waveAmplitude", waveAmplitude);
    });
}

int add_audio_unit(void* panel, int volume, const char* file) {
    // The plain tag unit with only volume and file, for the handle that add_audio returns.
    return sl::add_unit("add_audio_unit", panel, "unit", [&](ptree& u) {
        put_int(u, "volume", volume);
        put_text(u, "file", file);
    });
}

int add_broder_unit(void* panel, int duration, int borderWidth, int textureWidth, int stuntType,
                    int stuntSpeed, int flickerGrade, const char* file1, const char* file2) {
    return sl::add_unit("add_broder_unit", panel, "unit", [&](ptree& u) {
        // duration leads, then the two files, then the widths and effect settings, unlike the
        // argument order, where the files come last.
        put_int(u, "duration", duration);
        put_text(u, "file1", file1);
        put_text(u, "file2", file2);
        put_int(u, "borderWidth", borderWidth);
        put_int(u, "textureWidth", textureWidth);
        put_int(u, "stuntType", stuntType);
        put_int(u, "stuntSpeed", stuntSpeed);
        put_int(u, "flickerGrade", flickerGrade);
    });
}

int add_nvr_unit(void* panel, const char* nvrid, const char* username, const char* password,
                 const char* nvraddr, int playTime, int volume, const char* valid, int x, int y,
                 int width, int heigth) {
    // Connection details, playback settings and a rectangle all go on the unit; the connection
    // values, password included, are written as plain text attributes in the tree.
    return sl::add_unit("add_nvr_unit", panel, "nvrUnit", [&](ptree& u) {
        put_text(u, "nvrid", nvrid);
        put_text(u, "username", username);
        put_text(u, "password", password);
        put_text(u, "nvraddr", nvraddr);
        put_int(u, "playTime", playTime);
        put_int(u, "volume", volume);
        put_text(u, "valid", valid);
        put_int(u, "x", x);
        put_int(u, "y", y);
        put_int(u, "width", width);
        // The key stays spelled heigth, as the parameter is; changing it changes the attribute
        // name the program file carries.
        put_int(u, "heigth", heigth);
    });
}

}  // extern "C"
