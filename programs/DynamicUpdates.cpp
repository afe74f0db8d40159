// Live updates of a playing program's dynamic areas, and what the controller
// keeps of them: the four update forms (full area descriptions or only unit
// contents, with the files or with local paths), the saving of areas, and the
// clearing of areas and of saved dynamic files.
//
// Every one-shot form logs out also after a refused login (its session may
// have been half opened on the controller).
#include "screenlink.h"

#include "programs/play_list.h"
#include "protocol/AdminFrame.h"
#include "protocol/TransferSwitch.h"
#include "protocol/Utf8.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <map>
#include <string>
#include <vector>

namespace {

// The status of an update on a playlist that cancel_send_program stopped.
constexpr int kCancelled = -10;

const std::vector<std::string>& all_areas() {
    static const std::vector<std::string> star{"*"};
    return star;
}

play_list* as_playlist(void* handle) { return static_cast<play_list*>(handle); }

bool cancelled(const play_list& list) { return !list.transferClient.GetUpload(); }

// Only what this call prepares is sent.
void forget_prepared(play_list& list) {
    list.dynamicRequests.clear();
    list.requestFiles.clear();
    list.requestNames.clear();
    list.requestContents.clear();
}

// The bytes of the unit files read for this call are held only while it
// runs (they may be tens of MiB): released on every way out.
struct ReleaseContents {
    play_list& list;
    ~ReleaseContents() { list.requestContents.clear(); }
};

// The forms with files: uploads are switched on around the posts and off
// again also when the switch-on was refused. The multipart posts leave the
// kept handle set for the dynamic URL; it is armed for the session's JSON
// requests again before the switch-off (on every way out), so a handle stays
// usable. A switch-off that still fails is the result when the posts went
// through. Every file part goes out from the bytes its name was made from
// (play_list::requestContents), not from the file as it is by then.
template <class Posts>
int with_uploads_open(QZPostFunc& s, const play_list& list, Posts&& posts) {
    sl::TransferSwitch uploads(s, sl::SwitchKind::Upload, sl::OffRule::Always);
    if (!uploads.on()) return uploads.on_code();
    int posted = 0;
    {
        // Made after the switch, so undone before its switch-off.
        struct ArmForJson {
            QZPostFunc& s;
            ~ArmForJson() {
                try {
                    s.http.SetPostHead(s.GetUrl());
                } catch (...) {
                }
            }
        } arm{s};
        sl::FilesFromMemory held(s.http, list.requestContents);
        posted = posts();
    }
    const int switchedOff = uploads.off();
    return posted != 0 ? posted : switchedOff;
}

// update_dynamic and update_dynamic_small: full area descriptions in batches
// of eight areas; the first batch that fails gives the result, and every
// batch is sent all the same.
int update_areas(QZPostFunc& s, play_list& list, const std::string& immediatelyPlay, int cover,
                 int clearFirst, bool withFiles) {
    if (clearFirst == 1) {
        const int cleared = s.ClearDynamic(all_areas());
        if (cleared != 0) return cleared;
    }
    forget_prepared(list);
    ReleaseContents release{list};
    // A unit file that cannot be read raises here: nothing is switched on
    // or sent, and the one-shot frame still logs out.
    list.GetDynamicParams({{"immediatelyPlay", immediatelyPlay}, {"cover", std::to_string(cover)}},
                          !withFiles);
    auto send_all = [&]() {
        sl::StepCodes codes;
        for (std::size_t i = 0; i < list.dynamicRequests.size(); ++i) {
            const ptree& input = list.dynamicRequests[i];
            codes.add(withFiles ? s.UpdateDynamic(list.requestFiles[i], list.requestNames[i], input)
                                : s.UpdateDynamicS({}, {}, input));
        }
        return codes.first_failure();
    };
    return withFiles ? with_uploads_open(s, list, send_all) : send_all();
}

// update_dynamic_unit and update_dynamic_unit_small: one request holding the
// content of every unit of every area.
int update_units(QZPostFunc& s, play_list& list, bool withFiles) {
    forget_prepared(list);
    ReleaseContents release{list};
    list.GetUpdateDynamicUnitParams(!withFiles);
    if (!withFiles) return s.UpdateDynamicUnitS({}, {}, list.unitRequest);
    return with_uploads_open(s, list, [&]() {
        return s.UpdateDynamicUnit(list.requestFiles.back(), list.requestNames.back(),
                                   list.unitRequest);
    });
}

// Whether a host's text can go into a JSON request: one that is not UTF-8
// would make a body no JSON parser takes, so it fails the call before
// anything is sent, the login included.
bool json_text(const char* where, const char* text) {
    if (sl::utf8_ok(text)) return true;
    log(std::string(where) + ": a text is not valid UTF-8, nothing is sent");
    return false;
}

// The common entry of the update forms: a cancelled playlist sends nothing,
// not even the login; a null playlist or text, or a text that is not UTF-8,
// fails with -1.
template <class Run>
int update_entry(void* playlist, const char* text, Run&& run) {
    if (playlist == nullptr || text == nullptr) return sl::kLocalFailure;
    if (!json_text("dynamic update", text)) return sl::kLocalFailure;
    if (cancelled(*as_playlist(playlist))) return kCancelled;
    return run(*as_playlist(playlist));
}

// The ids of the areas whose last update marked them to be kept, in the
// marks' order.
std::vector<std::string> areas_to_save(const play_list& list) {
    std::vector<std::string> ids;
    for (const auto& mark : list.areaMarks) {
        if (mark.second == "save") ids.push_back(mark.first);
    }
    return ids;
}

// Ids to save: cut at ";", a run of them one cut; empty pieces are kept.
std::vector<std::string> ids_to_save(const char* text) {
    std::vector<std::string> ids;
    boost::split(ids, std::string(text), boost::is_any_of(";"), boost::token_compress_on);
    return ids;
}

// Ids to clear: cut at every ","; empty pieces are dropped.
std::vector<std::string> ids_to_clear(const char* text) {
    std::vector<std::string> pieces;
    std::vector<std::string> ids;
    boost::split(pieces, std::string(text), boost::is_any_of(","));
    for (auto& piece : pieces) {
        if (!piece.empty()) ids.push_back(std::move(piece));
    }
    return ids;
}

}  // namespace

extern "C" {

int update_dynamic(const char* ip, unsigned short port, const char* user, const char* password,
                   void* playlist, const char* immediatelyPlay, int cover, int clearFirst) {
    return update_entry(playlist, immediatelyPlay, [&](play_list& list) {
        return sl::one_shot("update_dynamic", {ip, port, user, password}, sl::Closing::B,
                            [&](QZPostFunc& s) {
                                return update_areas(s, list, immediatelyPlay, cover, clearFirst,
                                                    true);
                            });
    });
}

int update_dynamic_dwhand(void* handle, void* playlist, const char* immediatelyPlay, int cover,
                          int clearFirst) {
    return update_entry(playlist, immediatelyPlay, [&](play_list& list) {
        return sl::with_handle("update_dynamic_dwhand", handle, [&](QZPostFunc& s) {
            return update_areas(s, list, immediatelyPlay, cover, clearFirst, true);
        });
    });
}

int update_dynamic_small(const char* ip, unsigned short port, const char* user,
                         const char* password, void* playlist, const char* immediatelyPlay,
                         int cover, int clearFirst) {
    return update_entry(playlist, immediatelyPlay, [&](play_list& list) {
        return sl::one_shot("update_dynamic_small", {ip, port, user, password}, sl::Closing::B,
                            [&](QZPostFunc& s) {
                                return update_areas(s, list, immediatelyPlay, cover, clearFirst,
                                                    false);
                            });
    });
}

int update_dynamic_small_dwhand(void* handle, void* playlist, const char* immediatelyPlay,
                                int cover, int clearFirst) {
    return update_entry(playlist, immediatelyPlay, [&](play_list& list) {
        return sl::with_handle("update_dynamic_small_dwhand", handle, [&](QZPostFunc& s) {
            return update_areas(s, list, immediatelyPlay, cover, clearFirst, false);
        });
    });
}

int update_dynamic_unit(const char* ip, unsigned short port, const char* user,
                        const char* password, void* playlist) {
    return update_entry(playlist, "", [&](play_list& list) {
        return sl::one_shot("update_dynamic_unit", {ip, port, user, password}, sl::Closing::B,
                            [&](QZPostFunc& s) { return update_units(s, list, true); });
    });
}

int update_dynamic_unit_dwhand(void* handle, void* playlist) {
    return update_entry(playlist, "", [&](play_list& list) {
        return sl::with_handle("update_dynamic_unit_dwhand", handle,
                               [&](QZPostFunc& s) { return update_units(s, list, true); });
    });
}

int update_dynamic_unit_small(const char* ip, unsigned short port, const char* user,
                              const char* password, void* playlist) {
    return update_entry(playlist, "", [&](play_list& list) {
        return sl::one_shot("update_dynamic_unit_small", {ip, port, user, password},
                            sl::Closing::B,
                            [&](QZPostFunc& s) { return update_units(s, list, false); });
    });
}

int update_dynamic_unit_small_dwhand(void* handle, void* playlist) {
    return update_entry(playlist, "", [&](play_list& list) {
        return sl::with_handle("update_dynamic_unit_small_dwhand", handle,
                               [&](QZPostFunc& s) { return update_units(s, list, false); });
    });
}

int save_dynamic(const char* ip, unsigned short port, const char* user, const char* password,
                 void* playlist) {
    if (playlist == nullptr) return sl::kLocalFailure;
    return sl::one_shot("save_dynamic", {ip, port, user, password}, sl::Closing::B,
                        [&](QZPostFunc& s) {
                            return s.SaveDynamic(areas_to_save(*as_playlist(playlist)));
                        });
}

int save_dynamic_dwhand(void* handle, void* playlist) {
    if (playlist == nullptr) return sl::kLocalFailure;
    return sl::with_handle("save_dynamic_dwhand", handle, [&](QZPostFunc& s) {
        return s.SaveDynamic(areas_to_save(*as_playlist(playlist)));
    });
}

int save_dynamic_forid(const char* ip, unsigned short port, const char* user,
                       const char* password, const char* ids) {
    if (ids == nullptr || !json_text("save_dynamic_forid", ids)) return sl::kLocalFailure;
    return sl::one_shot("save_dynamic_forid", {ip, port, user, password}, sl::Closing::B,
                        [&](QZPostFunc& s) { return s.SaveDynamic(ids_to_save(ids)); });
}

int clear_dynamic(const char* ip, unsigned short port, const char* user, const char* password) {
    return sl::one_shot("clear_dynamic", {ip, port, user, password}, sl::Closing::B,
                        [](QZPostFunc& s) { return s.ClearDynamic(all_areas()); });
}

int clear_dynamic_dwhand(void* handle) {
    return sl::with_handle("clear_dynamic_dwhand", handle,
                           [](QZPostFunc& s) { return s.ClearDynamic(all_areas()); });
}

int delete_input_dynamic(const char* ip, unsigned short port, const char* user,
                         const char* password, const char* ids) {
    if (ids == nullptr || !json_text("delete_input_dynamic", ids)) return sl::kLocalFailure;
    return sl::one_shot("delete_input_dynamic", {ip, port, user, password}, sl::Closing::B,
                        [&](QZPostFunc& s) { return s.ClearDynamic(ids_to_clear(ids)); });
}

int delete_input_dynamic_dwhand(void* handle, const char* ids) {
    if (ids == nullptr || !json_text("delete_input_dynamic_dwhand", ids)) return sl::kLocalFailure;
    return sl::with_handle("delete_input_dynamic_dwhand", handle,
                           [&](QZPostFunc& s) { return s.ClearDynamic(ids_to_clear(ids)); });
}

int delete_save_dynamic(const char* ip, unsigned short port, const char* user,
                        const char* password) {
    return sl::one_shot("delete_save_dynamic", {ip, port, user, password}, sl::Closing::B,
                        [](QZPostFunc& s) { return s.DeleteDynamicFile(all_areas()); });
}

int delete_save_dynamic_dwhand(void* handle) {
    return sl::with_handle("delete_save_dynamic_dwhand", handle,
                           [](QZPostFunc& s) { return s.DeleteDynamicFile(all_areas()); });
}

}  // extern "C"
