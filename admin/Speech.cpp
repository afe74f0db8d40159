// Speech and audio: switching speech on, speaking a text with its voice
// settings, the host's AudioList of local audio files, playing the placed
// files and stopping playback, and the text of a screen on/off message for a
// serial line. The one-shot forms log out also after a refused login.
#include "screenlink.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admin/ListHandle.h"
#include "protocol/AdminFrame.h"
#include "protocol/BoundedCopy.h"
#include "protocol/Placement.h"
#include "protocol/TransferSwitch.h"

// The host's audio files: its own key (never sent) to a local path. Files are
// uploaded and listed for playback in byte-wise order of the keys.
struct AudioList {
    std::map<std::string, std::string> files;
};

namespace {

// An audio file as the controller knows it: "share/" + the MD5 of its content
// + the extension of its file name.
struct AudioFile {
    std::string path;
    std::string md5;
    std::string remote_name;
};

// The list's files in key order, each with its controller name; `named` is
// false for a file that cannot be read or whose name has no extension. Such
// a file is neither uploaded nor listed for playback, the others go on, and
// the call reports it (-1). Hashed afresh on every call, so playback names
// what the upload placed while the content stays the same.
struct ListedAudio {
    bool named;
    AudioFile file;
};
std::vector<ListedAudio> audio_files(const AudioList& list) {
    std::vector<ListedAudio> files;
    for (const auto& entry : list.files) {
        const std::optional<sl::DigestName> name = sl::digest_name(entry.second);
        if (!name) log("audio file skipped: " + entry.second + " is unreadable or has no extension");
        files.push_back(name ? ListedAudio{true, AudioFile{entry.second, name->md5, "share/" + name->file()}}
                             : ListedAudio{false, AudioFile{entry.second, "", ""}});
    }
    return files;
}

FieldMap voice_record(const char* text, int loop, int gender, int effect, int volume, int tone,
                      int speed, int number, int silent) {
    FieldMap record;
    record["text"] = text;
    record["gender"] = std::to_string(gender);
    record["speed"] = std::to_string(speed);
    record["tone"] = std::to_string(tone);
    record["volume"] = std::to_string(volume);
    record["number"] = std::to_string(number);
    record["one"] = "0";
    record["basespeed"] = "1";
    record["effect"] = std::to_string(effect);
    record["silent"] = std::to_string(silent);
    record["loop"] = std::to_string(loop);
    return record;
}

}  // namespace

extern "C" {

// ---- Speech -----------------------------------------------------------------

int active_tts(const char* ip, unsigned short port, const char* user, const char* password) {
    return sl::one_shot("active_tts", {ip, port, user, password}, sl::Closing::B,
                        [](QZPostFunc& s) { return s.ActiveTTS(); });
}

int active_tts_dwhand(void* handle) {
    return sl::with_handle("active_tts_dwhand", handle, [](QZPostFunc& s) { return s.ActiveTTS(); });
}

int add_tts_voice(const char* ip, unsigned short port, const char* user, const char* password,
                  const char* text, int loop, int gender, int effect, int volume, int tone,
                  int speed, int number, int silent) {
    if (text == nullptr) return sl::kLocalFailure;
    return sl::one_shot("add_tts_voice", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) {
                            return s.AddVoice(voice_record(text, loop, gender, effect, volume,
                                                           tone, speed, number, silent));
                        });
}

int add_tts_voice_dwhand(void* handle, const char* text, int loop, int gender, int effect,
                         int volume, int tone, int speed, int number, int silent) {
    if (text == nullptr) return sl::kLocalFailure;
    return sl::with_handle("add_tts_voice_dwhand", handle, [=](QZPostFunc& s) {
        return s.AddVoice(
            voice_record(text, loop, gender, effect, volume, tone, speed, number, silent));
    });
}

// ---- The AudioList handle ---------------------------------------------------

void* create_manage_audio(void) { return sl::new_list_handle<AudioList>(); }

void add_manage_audio(void* list, const char* key, const char* path) {
    if (list == nullptr || !sl::texts_given(key, path)) return;
    try {
        static_cast<AudioList*>(list)->files[key] = path;
    } catch (...) {
        // Out of memory: the list stays as it was.
    }
}

void delete_add_audio(void* list, const char* key) {
    if (list == nullptr || key == nullptr) return;
    static_cast<AudioList*>(list)->files.erase(key);
}

void delete_create_audio(void* list) { delete static_cast<AudioList*>(list); }

// ---- Playback -----------------------------------------------------------------

int play_audio(const char* ip, unsigned short port, const char* user, const char* password,
               void* list, int loop) {
    if (list == nullptr) return sl::kLocalFailure;
    const auto* audio = static_cast<const AudioList*>(list);
    return sl::one_shot("play_audio", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) {
                            sl::StepCodes codes;
                            FieldMapList items;
                            for (const auto& listed : audio_files(*audio)) {
                                if (!listed.named) {
                                    codes.add(sl::kLocalFailure);
                                    continue;
                                }
                                FieldMap item;
                                item["filepath"] = listed.file.remote_name;
                                item["volume"] = "100";
                                item["silent"] = "0";
                                items.push_back(std::move(item));
                            }
                            codes.add(s.PlayAudio(s.TypeToMap(loop, "loop"), items));
                            return codes.first_failure();
                        });
}

// Places every audio file of the list between one switch-on and one
// switch-off of uploads. A refused switch-on ends the uploads there: no file
// is sent while the switch is off, and the result is the switch-on's code.
// Otherwise every file is tried whatever happened before it; a file the
// controller already holds is in place. The result is the first failure
// among the switch-on, the skipped files (-1), the uploads, the placements
// and the switch-off (0 when there was none; for an empty list the
// switch-on's code).
int upload_audio_file(const char* ip, unsigned short port, const char* user,
                      const char* password, void* list) {
    if (list == nullptr) return sl::kLocalFailure;
    const auto* audio = static_cast<const AudioList*>(list);
    const std::string target = ip == nullptr ? std::string() : ip;
    return sl::one_shot("upload_audio_file", {ip, port, user, password}, sl::Closing::B,
                        [&](QZPostFunc& s) {
                            sl::StepCodes codes;
                            sl::TransferSwitch uploads(s, sl::SwitchKind::Upload, sl::OffRule::Always);
                            if (codes.add(uploads.on_code()) != 0) return codes.first_failure();
                            for (const auto& listed : audio_files(*audio)) {
                                if (!listed.named) {
                                    codes.add(sl::kLocalFailure);
                                    continue;
                                }
                                const AudioFile& file = listed.file;
                                const int code = sl::upload_and_place(s, target, file.path,
                                                                      file.remote_name, file.md5);
                                codes.add(sl::in_place(code) ? 0 : code);
                            }
                            codes.add(uploads.off());
                            return codes.first_failure();
                        });
}

int stop_play_audio(const char* ip, unsigned short port, const char* user, const char* password) {
    return sl::one_shot("stop_play_audio", {ip, port, user, password}, sl::Closing::B,
                        [](QZPostFunc& s) { return s.StopPlayAudio(); });
}

// ---- Screen on/off message for a serial line ----------------------------------

int serial_screenonoff(int status, char* text) {
    return sl::guard("serial_screenonoff", sl::kLocalFailure, [&]() -> int {
        if (text == nullptr) return sl::kLocalFailure;
        QZPostFunc builder;  // builds the text only: no transport is opened, nothing is sent
        const std::string message = builder.ScreenOnOffSerial(status);
        if (message.empty()) return sl::kLocalFailure;
        sl::copy_out(text, SL_SCREENONOFF_TEXT_CAPACITY, message);
        return 0;
    });
}

}  // extern "C"
