// Playback control: start, stop and clear what a controller plays, open or
// close its uploads, stop an inserted list, and keep the insert-list settings
// that a later insert-list transfer sends.
#include "screenlink.h"

#include <string>

#include "programs/play_list.h"
#include "protocol/AdminFrame.h"

namespace {

FieldMap play_request(const std::string& playlist) {
    FieldMap record;
    record["playlist"] = playlist;
    record["type"] = "program";
    return record;
}

// Lock, stop, clean the unused material, unlock, then play the empty list.
// The unlock and the play go out whatever came before them; the caller hears
// of the first step that failed.
int clear_material_steps(QZPostFunc& s) {
    sl::StepCodes codes;
    codes.add(s.LockScreen(1));
    codes.add(s.StopPlay("program"));
    codes.add(s.CleanUselessMaterial());
    codes.add(s.LockScreen(0));
    codes.add(s.Play(play_request("")));
    return codes.first_failure();
}

// Lock, stop, unlock: the screen is locked only while the stop runs.
int stop_play_steps(QZPostFunc& s) {
    sl::StepCodes codes;
    codes.add(s.LockScreen(1));
    codes.add(s.StopPlay("program"));
    codes.add(s.LockScreen(0));
    return codes.first_failure();
}

int play_steps(QZPostFunc& s, const std::string& list, int save) {
    FieldMap record = play_request(list);
    record["save"] = save == 1 ? "yes" : "no";
    return s.Play(record);
}

}  // namespace

extern "C" {

int clear_material(const char* ip, unsigned short port, const char* user, const char* password) {
    return sl::one_shot("clear_material", {ip, port, user, password}, sl::Closing::A,
                        clear_material_steps);
}

int clear_material_dwhand(void* handle) {
    return sl::with_handle("clear_material_dwhand", handle, clear_material_steps);
}

int only_clear_material_dwhand(void* handle) {
    return sl::with_handle("only_clear_material_dwhand", handle,
                           [](QZPostFunc& s) { return s.CleanUselessMaterial(); });
}

int enable_uploaddownload(const char* ip, unsigned short port, const char* user,
                          const char* password, int flag, int direction) {
    return sl::one_shot("enable_uploaddownload", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) { return s.EnableUploadDownload(flag, direction); });
}

int enable_uploaddownload_dwhand(void* handle, int flag, int direction) {
    return sl::with_handle("enable_uploaddownload_dwhand", handle,
                           [=](QZPostFunc& s) { return s.EnableUploadDownload(flag, direction); });
}

int clear_all_program(const char* ip, unsigned short port, const char* user, const char* password) {
    return sl::one_shot("clear_all_program", {ip, port, user, password}, sl::Closing::A,
                        [](QZPostFunc& s) { return s.ClearAllProgram("no"); });
}

int clear_all_program_dwhand(void* handle) {
    return sl::with_handle("clear_all_program_dwhand", handle,
                           [](QZPostFunc& s) { return s.ClearAllProgram("no"); });
}

int play_program(const char* ip, unsigned short port, const char* user, const char* password,
                 const char* list, int save) {
    if (list == nullptr) return sl::kLocalFailure;
    return sl::one_shot("play_program", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) { return play_steps(s, list, save); });
}

int play_program_dwhand(void* handle, const char* list, int save) {
    if (list == nullptr) return sl::kLocalFailure;
    return sl::with_handle("play_program_dwhand", handle,
                           [=](QZPostFunc& s) { return play_steps(s, list, save); });
}

int stop_play_program(const char* ip, unsigned short port, const char* user, const char* password) {
    return sl::one_shot("stop_play_program", {ip, port, user, password}, sl::Closing::A,
                        stop_play_steps);
}

int stop_play_program_dwhand(void* handle) {
    return sl::with_handle("stop_play_program_dwhand", handle, stop_play_steps);
}

void add_insert_list(void* playlist, int count, int duration) {
    sl::guard_void("add_insert_list", [&] {
        if (playlist == nullptr) return;
        static_cast<play_list*>(playlist)->AddInsertListProperty(std::to_string(count),
                                                                 std::to_string(duration));
    });
}

}  // extern "C"

// Exported under their C++ names, with exactly these parameter types.
int stop_play_insert_list(char* ip, unsigned short port, char* user, char* password) {
    return sl::one_shot("stop_play_insert_list", {ip, port, user, password}, sl::Closing::A,
                        [](QZPostFunc& s) { return s.StopInsertList(); });
}

int stop_play_insert_list_dwhand(unsigned long handle) {
    return sl::with_handle("stop_play_insert_list_dwhand", handle,
                           [](QZPostFunc& s) { return s.StopInsertList(); });
}
