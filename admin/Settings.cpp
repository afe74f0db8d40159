// Output and identity settings of a controller: brightness (fixed, automatic,
// custom list), volume, the screen's power and its timed on/off schedule, the
// screen size and fold layout, and the single-request identity, display and
// regional settings. Each is one request of the session, put into its
// one-shot and handle forms by the call frame.
#include "screenlink.h"

#include <map>
#include <string>
#include <vector>

#include "admin/ListHandle.h"
#include "protocol/AdminFrame.h"

// The timed on/off schedule behind the handle of create_turnonoff: start-time
// text to action, held (and sent) in byte-wise order of the texts; a second
// add for one start time replaces the first.
struct TurnOnOffSchedule {
    // The keys are the host's start-time texts exactly as given, so "8:00" and "08:00" are two
    // separate entries, and byte-wise order puts "08:00" before "18:00" before "8:00"; the
    // schedule is sent in that order, not in clock order.
    std::map<std::string, int> entries;
};

namespace {

// Returned before any connection is opened when an argument cannot be used, so a refused argument
// never reaches the controller.
constexpr int kFailed = sl::kLocalFailure;

// The caller's array as a list in its order; a count of zero or less gives an
// empty list and leaves the array unread. A null array with a positive count
// cannot be read: the caller gets -1 and nothing is sent.
template <class T>
bool array_to_list(const T* values, int count, std::vector<T>& out) {
    // Cleared first so the result holds only this array, never entries left from an earlier use of
    // the same vector.
    out.clear();
    // A non-positive count succeeds even with a null array: count 0 or -3 gives an empty list,
    // which the caller then sends as an empty setting.
    if (count <= 0) return true;
    if (values == nullptr) return false;
    // Copies exactly count elements; with count 3 it reads values[0], values[1] and values[2], so
    // the host's array has to hold at least that many.
    out.assign(values, values + count);
    return true;
}

// A setting sent once, and sent again at once when the first attempt fails;
// the second attempt's code is the result.
template <class Send>
int with_one_retry(Send send) {
    // send is called at most twice; a 0 from the first call returns at once without a second send.
    const int first = send();
    // Only a nonzero first code triggers the retry: first 5 then 0 gives 0, and first 5 then 7
    // gives 7, so the first failure's code is lost.
    return first == 0 ? 0 : send();
}

// Builds one record per schedule entry in the map's key order; an empty schedule gives an empty
// list, which is still sent.
FieldMapList schedule_items(const TurnOnOffSchedule& schedule) {
    FieldMapList items;
    // The size is known from the map, so the vector allocates once.
    items.reserve(schedule.entries.size());
    for (const auto& entry : schedule.entries) {
        FieldMap record;
        // The action goes out as decimal text, e.g. action 1 at "07:30" becomes {action: "1",
        // starttime: "07:30"}.
        record["action"] = std::to_string(entry.second);
        record["starttime"] = entry.first;
        items.push_back(std::move(record));
    }
    return items;
}

// The three numbers go out as decimal text unchecked; the rotation is sent under the key
// "screenrotation".
FieldMap size_record(int width, int height, int rotation) {
    FieldMap record;
    record["width"] = std::to_string(width);
    record["height"] = std::to_string(height);
    record["screenrotation"] = std::to_string(rotation);
    return record;
}

// Only the overall size and the fold type and count; the per-fold widths and heights travel as
// separate lists beside this record.
FieldMap fold_record(int width, int height, int foldType, int foldCount) {
    FieldMap record;
    record["width"] = std::to_string(width);
    record["height"] = std::to_string(height);
    record["foldtype"] = std::to_string(foldType);
    record["foldcount"] = std::to_string(foldCount);
    return record;
}

// A record with a single key, used wherever a setting is one named text sent through SetProperty.
FieldMap one_value(const char* key, const std::string& value) {
    FieldMap record;
    record[key] = value;
    return record;
}

// zone and server are copied as C strings, so both must be non-null; every caller checks them with
// texts_given before building this.
FieldMap timezone_record(int flag, const char* zone, const char* server, int interval) {
    FieldMap record;
    record["timezone"] = zone;
    record["timezoneflag"] = std::to_string(flag);
    record["timezoneinterval"] = std::to_string(interval);
    record["timezoneserver"] = server;
    return record;
}

// The serial setting as one text: first,second,number,third. The texts go
// in as given; a comma inside one of them is the caller's choice.
FieldMap serial_record(const char* first, const char* second, int number, const char* third) {
    // With first "a", second "b", number 9 and third "c" the text is "a,b,9,c"; all three pointers
    // must be non-null, which the callers check.
    return one_value("serialproperty", std::string(first) + "," + second + "," +
                                           std::to_string(number) + "," + third);
}

}  // namespace

extern "C" {

// ---- Brightness and volume --------------------------------------------------

int set_screen_brightness(const char* ip, unsigned short port, const char* user,
                          const char* password, int brightness) {
    // The brightness is passed on as given; no range is checked here, so the controller decides
    // what an out-of-range value does.
    return sl::one_shot("set_screen_brightness", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return s.SystemBrightness(brightness); });
}

// The handle is not checked here; with_handle receives it as it is, and the session behind it is
// used for the request.
int set_screen_brightness_dwhand(void* handle, int brightness) {
    return sl::with_handle("set_screen_brightness_dwhand", handle,
                           [=](QZPostFunc& s) { return s.SystemBrightness(brightness); });
}

int set_screen_auto_brightness(const char* ip, unsigned short port, const char* user,
                               const char* password, const unsigned short* levels, int levelCount,
                               const unsigned short* readings, int readingCount,
                               const char* sensorAddress) {
    // The lists are filled before any connection, so a null array with a positive count fails
    // locally without a login.
    std::vector<unsigned short> levelList, readingList;
    // The checks short-circuit: a null sensorAddress returns before either array is read.
    if (sensorAddress == nullptr || !array_to_list(levels, levelCount, levelList) ||
        !array_to_list(readings, readingCount, readingList))
        return kFailed;
    // The lambda captures the two lists by reference, so they have to live until one_shot has
    // finished running it; they are locals of this call.
    return sl::one_shot("set_screen_auto_brightness", {ip, port, user, password}, sl::Closing::A,
                        [&](QZPostFunc& s) {
                            return s.AutoBrightness(levelList, readingList, sensorAddress);
                        });
}

// Same local checks as the one-shot form, then the request runs in the handle's session.
int set_screen_auto_brightness_dwhand(void* handle, const unsigned short* levels, int levelCount,
                                      const unsigned short* readings, int readingCount,
                                      const char* sensorAddress) {
    std::vector<unsigned short> levelList, readingList;
    if (sensorAddress == nullptr || !array_to_list(levels, levelCount, levelList) ||
        !array_to_list(readings, readingCount, readingList))
        return kFailed;
    return sl::with_handle("set_screen_auto_brightness_dwhand", handle, [&](QZPostFunc& s) {
        return s.AutoBrightness(levelList, readingList, sensorAddress);
    });
}

// A count of zero or less sends an empty custom list rather than failing.
int set_screen_cus_brightness(const char* ip, unsigned short port, const char* user,
                              const char* password, const unsigned short* values, int count) {
    std::vector<unsigned short> list;
    if (!array_to_list(values, count, list)) return kFailed;
    return sl::one_shot("set_screen_cus_brightness", {ip, port, user, password}, sl::Closing::A,
                        [&](QZPostFunc& s) { return s.CustomBrightness(list); });
}

int set_screen_cus_brightness_dwhand(void* handle, const unsigned short* values, int count) {
    std::vector<unsigned short> list;
    if (!array_to_list(values, count, list)) return kFailed;
    return sl::with_handle("set_screen_cus_brightness_dwhand", handle,
                           [&](QZPostFunc& s) { return s.CustomBrightness(list); });
}

int set_screen_volumn(const char* ip, unsigned short port, const char* user,
                      const char* password, int volume) {
    // Volume is one of the settings sent with a single retry on failure.
    return sl::one_shot("set_screen_volumn", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) {
                            return with_one_retry([&] { return s.SetVolume(volume); });
                        });
}

// Same single retry inside the handle's session; the result is the last attempt's code.
int set_screen_volumn_dwhand(void* handle, int volume) {
    return sl::with_handle("set_screen_volumn_dwhand", handle, [=](QZPostFunc& s) {
        return with_one_retry([&] { return s.SetVolume(volume); });
    });
}

// ---- Power and schedules ----------------------------------------------------

void* create_turnonoff(void) { return sl::new_list_handle<TurnOnOffSchedule>(); }

// Returns nothing, so a null schedule or start time is dropped with no sign to the caller.
void add_turnonoff(void* schedule, int action, const char* startTime) {
    if (schedule == nullptr || startTime == nullptr) return;
    try {
        // operator[] inserts a new start time or overwrites an existing one: adding action 1 at
        // "07:00" and then action 0 at "07:00" leaves one entry with action 0.
        static_cast<TurnOnOffSchedule*>(schedule)->entries[startTime] = action;
    } catch (...) {
        // Out of memory: the schedule stays as it was.
    }
}

// The handle must not be used after this; deleting a null handle does nothing.
void delete_turnonoff(void* schedule) { delete static_cast<TurnOnOffSchedule*>(schedule); }

int set_screen_turnonoff(const char* ip, unsigned short port, const char* user,
                         const char* password, int status) {
    // Power on/off is sent with one retry on failure.
    return sl::one_shot("set_screen_turnonoff", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) {
                            return with_one_retry([&] { return s.ScreenOnOff(status); });
                        });
}

int set_screen_turnonoff_dwhand(void* handle, int status) {
    return sl::with_handle("set_screen_turnonoff_dwhand", handle, [=](QZPostFunc& s) {
        return with_one_retry([&] { return s.ScreenOnOff(status); });
    });
}

int set_screen_cus_turnonoff(const char* ip, unsigned short port, const char* user,
                             const char* password, void* schedule) {
    // Only a null handle is refused; an empty schedule passes and is sent as an empty list.
    if (schedule == nullptr) return kFailed;
    const auto* plan = static_cast<const TurnOnOffSchedule*>(schedule);
    // The schedule is read while the request is built, so it has to stay undeleted until this call
    // returns.
    return sl::one_shot("set_screen_cus_turnonoff", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) { return s.CustomScreenOnOff(schedule_items(*plan)); });
}

int set_screen_cus_turnonoff_dwhand(void* handle, void* schedule) {
    if (schedule == nullptr) return kFailed;
    const auto* plan = static_cast<const TurnOnOffSchedule*>(schedule);
    return sl::with_handle("set_screen_cus_turnonoff_dwhand", handle,
                           [=](QZPostFunc& s) { return s.CustomScreenOnOff(schedule_items(*plan)); });
}

int cancel_screen_cus_turnonoff(const char* ip, unsigned short port, const char* user,
                                const char* password) {
    // Takes no arguments beyond the login; the request itself carries no values.
    return sl::one_shot("cancel_screen_cus_turnonoff", {ip, port, user, password}, sl::Closing::A,
                        [](QZPostFunc& s) { return s.CancelCustomScreenOnOff(); });
}

// The handle form of the cancel; the created schedule handle is not touched and stays valid.
int cancel_screen_cus_turnonoff_dwhand(void* handle) {
    return sl::with_handle("cancel_screen_cus_turnonoff_dwhand", handle,
                           [](QZPostFunc& s) { return s.CancelCustomScreenOnOff(); });
}

// ---- Screen size and folding ------------------------------------------------

int set_screen_size(const char* ip, unsigned short port, const char* user, const char* password,
                    int width, int height, int rotation) {
    // Sent once, with no retry, unlike volume and power.
    return sl::one_shot("set_screen_size", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return s.SetScreenSize(size_record(width, height, rotation)); });
}

int set_screen_size_dwhand(void* handle, int width, int height, int rotation) {
    return sl::with_handle("set_screen_size_dwhand", handle, [=](QZPostFunc& s) {
        return s.SetScreenSize(size_record(width, height, rotation));
    });
}

// The first array holds the fold heights and the second the fold widths; the
// request carries the widths first.
int set_fold_screen_size(const char* ip, unsigned short port, const char* user,
                         const char* password, int width, int height, int foldType,
                         int foldCount, const int* foldHeights, int heightCount, const int* foldWidths,
                         int widthCount) {
    // Each count is checked on its own, so the two lists may differ in length and neither is
    // compared with foldCount.
    std::vector<int> heights, widths;
    if (!array_to_list(foldHeights, heightCount, heights) ||
        !array_to_list(foldWidths, widthCount, widths))
        return kFailed;
    return sl::one_shot("set_fold_screen_size", {ip, port, user, password}, sl::Closing::B,
                        [&](QZPostFunc& s) {
                            // The lists go out as widths then heights, the reverse of the argument
                            // order, so swapping these two names would swap the dimensions.
                            return s.SetFoldScreenSize(fold_record(width, height, foldType, foldCount),
                                                       widths, heights);
                        });
}

// The same checks and argument order as the one-shot form.
int set_fold_screen_size_dwhand(void* handle, int width, int height, int foldType, int foldCount,
                                const int* foldHeights, int heightCount, const int* foldWidths,
                                int widthCount) {
    std::vector<int> heights, widths;
    if (!array_to_list(foldHeights, heightCount, heights) ||
        !array_to_list(foldWidths, widthCount, widths))
        return kFailed;
    return sl::with_handle("set_fold_screen_size_dwhand", handle, [&](QZPostFunc& s) {
        return s.SetFoldScreenSize(fold_record(width, height, foldType, foldCount), widths, heights);
    });
}

// ---- Identity, display and regional settings --------------------------------

int set_screen_barcode(const char* ip, unsigned short port, const char* user,
                       const char* password, const char* barcode) {
    // Only null is refused; an empty barcode text passes and is sent.
    if (barcode == nullptr) return kFailed;
    return sl::one_shot("set_screen_barcode", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return s.SetBarcode(barcode); });
}

int set_screen_barcode_dwhand(void* handle, const char* barcode) {
    if (barcode == nullptr) return kFailed;
    return sl::with_handle("set_screen_barcode_dwhand", handle,
                           [=](QZPostFunc& s) { return s.SetBarcode(barcode); });
}

int set_screen_ip_flag(const char* ip, unsigned short port, const char* user,
                       const char* password, int flag) {
    // The flag becomes a one-key record through TypeToMap under "ipflag" and is sent through the
    // same SetProperty request as the screen name.
    return sl::one_shot("set_screen_ip_flag", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return s.SetProperty(s.TypeToMap(flag, "ipflag")); });
}

int set_screen_ip_flag_dwhand(void* handle, int flag) {
    return sl::with_handle("set_screen_ip_flag_dwhand", handle,
                           [=](QZPostFunc& s) { return s.SetProperty(s.TypeToMap(flag, "ipflag")); });
}

int set_screen_led_flag(const char* ip, unsigned short port, const char* user,
                        const char* password, int flag) {
    // The flag is passed on as given; no range is checked here.
    return sl::one_shot("set_screen_led_flag", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return s.SetLedFlag(flag); });
}

int set_screen_led_flag_dwhand(void* handle, int flag) {
    return sl::with_handle("set_screen_led_flag_dwhand", handle,
                           [=](QZPostFunc& s) { return s.SetLedFlag(flag); });
}

int set_screen_output_type(const char* ip, unsigned short port, const char* user,
                           const char* password, int type) {
    // The type number is passed unchecked to the controller.
    return sl::one_shot("set_screen_output_type", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) { return s.SetOutputType(type); });
}

int set_screen_output_type_dwhand(void* handle, int type) {
    return sl::with_handle("set_screen_output_type_dwhand", handle,
                           [=](QZPostFunc& s) { return s.SetOutputType(type); });
}

int set_screen_player_type(const char* ip, unsigned short port, const char* user,
                           const char* password, int mode) {
    // The mode number is passed unchecked to the controller.
    return sl::one_shot("set_screen_player_type", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) { return s.SetPlayerType(mode); });
}

int set_screen_player_type_dwhand(void* handle, int mode) {
    return sl::with_handle("set_screen_player_type_dwhand", handle,
                           [=](QZPostFunc& s) { return s.SetPlayerType(mode); });
}

int set_screen_name(const char* ip, unsigned short port, const char* user, const char* password,
                    const char* name) {
    // Only null is refused; an empty name passes and is sent.
    if (name == nullptr) return kFailed;
    return sl::one_shot("set_screen_name", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) { return s.SetProperty(one_value("controller_name", name)); });
}

int set_screen_name_dwhand(void* handle, const char* name) {
    if (name == nullptr) return kFailed;
    return sl::with_handle("set_screen_name_dwhand", handle, [=](QZPostFunc& s) {
        return s.SetProperty(one_value("controller_name", name));
    });
}

int set_screen_timezone(const char* ip, unsigned short port, const char* user,
                        const char* password, int flag, const char* zone, const char* server,
                        int interval) {
    // Both texts go through texts_given before any connection; when it refuses them the caller
    // gets kFailed and nothing is sent.
    if (!sl::texts_given(zone, server)) return kFailed;
    return sl::one_shot("set_screen_timezone", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) {
                            // flag and interval go out as decimal text beside the zone and server
                            // texts.
                            return s.SetTimezoneServer(timezone_record(flag, zone, server, interval));
                        });
}

int set_screen_timezone_dwhand(void* handle, int flag, const char* zone, const char* server,
                               int interval) {
    if (!sl::texts_given(zone, server)) return kFailed;
    return sl::with_handle("set_screen_timezone_dwhand", handle, [=](QZPostFunc& s) {
        return s.SetTimezoneServer(timezone_record(flag, zone, server, interval));
    });
}

int set_screen_language(const char* ip, unsigned short port, const char* user,
                        const char* password, const char* language) {
    // Only null is refused; the language text is sent as given.
    if (language == nullptr) return kFailed;
    return sl::one_shot("set_screen_language", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) { return s.SetLanguage(language); });
}

int set_screen_language_dwhand(void* handle, const char* language) {
    if (language == nullptr) return kFailed;
    return sl::with_handle("set_screen_language_dwhand", handle,
                           [=](QZPostFunc& s) { return s.SetLanguage(language); });
}

int set_serial(const char* ip, unsigned short port, const char* user, const char* password,
               const char* first, const char* second, int number, const char* third) {
    // All three texts are checked before the comma-joined serial text is built from them.
    if (!sl::texts_given(first, second, third)) return kFailed;
    return sl::one_shot("set_serial", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) { return s.SetSerial(serial_record(first, second, number, third)); });
}

int set_serial_dwhand(void* handle, const char* first, const char* second, int number,
                      const char* third) {
    if (!sl::texts_given(first, second, third)) return kFailed;
    return sl::with_handle("set_serial_dwhand", handle, [=](QZPostFunc& s) {
        return s.SetSerial(serial_record(first, second, number, third));
    });
}

int set_screen_storage_media(const char* ip, unsigned short port, const char* user,
                             const char* password, const char* media) {
    // Only null is refused; the media text is passed to SetStorageMedia as given.
    if (media == nullptr) return kFailed;
    return sl::one_shot("set_screen_storage_media", {ip, port, user, password}, sl::Closing::A,
                        [=](QZPostFunc& s) { return s.SetStorageMedia(media); });
}

int set_screen_storage_media_dwhand(void* handle, const char* media) {
    if (media == nullptr) return kFailed;
    return sl::with_handle("set_screen_storage_media_dwhand", handle,
                           [=](QZPostFunc& s) { return s.SetStorageMedia(media); });
}

}  // extern "C"
