// Fonts: the host's FontList (font name to local file) and FontTLSList (font
// name to the host's signing record), the controller's font listing as text,
// installing the fonts of a list and deleting fonts by name. One-shot forms
// only; each logs out also after a refused login.
#include "screenlink.h"

#include <map>
#include <string>
#include <vector>

#include "admin/ListHandle.h"
#include "protocol/AdminFrame.h"
#include "protocol/BoundedCopy.h"
#include "protocol/FileName.h"
#include "protocol/Placement.h"
#include "protocol/TransferSwitch.h"
#include "protocol/md5.h"

// Font name to local file path, walked in byte-wise order of the names.
struct FontList {
    std::map<std::string, std::string> files;
};

// Font name to the host's signing record for that font's file (the record
// stays the host's; null means none).
struct FontTLSList {
    std::map<std::string, TLSInfo*> records;
};

namespace {

// A font's path on the controller: "fonts/" and the file name of the local
// path (the library's one path rule), so that no folder of the host's ever
// reaches the controller.
std::string controller_font_path(const std::string& localPath) {
    return "fonts/" + sl::last_path_component(localPath);
}

TLSInfo* signing_record(const FontTLSList* records, const std::string& name) {
    if (records == nullptr) return nullptr;
    auto it = records->records.find(name);
    return it == records->records.end() ? nullptr : it->second;
}

// "kind:group[field,value;...]..." for one kind of the listing.
std::string listing_text(const std::string& kind, const FontQueryResult::mapped_type& items) {
    std::string text = kind + ":";
    for (const auto& item : items)
        for (const auto& group : item)
            for (const auto& named : group) {
                text += named.first + "[";
                for (const auto& record : named.second)
                    for (const auto& field : record) text += field.first + "," + field.second + ";";
                text += "]";
            }
    return text;
}

// Uploads and places every font of the list, in name order, between one
// switch-on and one switch-off of uploads (the switch-off also follows a
// refused switch-on). The first failure ends the work on the fonts. Returns
// the first failure's code (a switch-off that still failed counts), or 0
// with `placed` holding the controller paths in the order gathered.
int place_fonts(QZPostFunc& s, const std::string& ip, const FontList& fonts,
                const FontTLSList* records, std::vector<std::string>& placed) {
    sl::TransferSwitch uploads(s, sl::SwitchKind::Upload, sl::OffRule::Always);
    int status = uploads.on_code();
    for (const auto& font : fonts.files) {
        if (status != 0) break;
        const std::string remote = controller_font_path(font.second);
        const int code = sl::upload_and_place(s, ip, font.second, remote, FileGenerateMD5(font.second),
                                              signing_record(records, font.first));
        status = sl::in_place(code) ? 0 : code;
        if (status == 0) placed.push_back(remote);
    }
    const int switchedOff = uploads.off();
    return status != 0 ? status : switchedOff;
}

}  // namespace

extern "C" {

// ---- The list handles -------------------------------------------------------

void* create_font(void) { return sl::new_list_handle<FontList>(); }

void* create_font_tls(void) { return sl::new_list_handle<FontTLSList>(); }

void add_font(void* fonts, void* records, const char* path, const char* name, TLSInfo* tls) {
    if (fonts == nullptr || !sl::texts_given(path, name)) return;
    try {
        static_cast<FontList*>(fonts)->files[name] = path;
        if (records != nullptr) static_cast<FontTLSList*>(records)->records[name] = tls;
    } catch (...) {
        // Out of memory: the lists keep what they had.
    }
}

void delete_add_font(void* fonts, const char* name) {
    if (fonts == nullptr || name == nullptr) return;
    static_cast<FontList*>(fonts)->files.erase(name);
}

void delete_create_font(void* fonts) { delete static_cast<FontList*>(fonts); }

void delete_font_tls(void* records) { delete static_cast<FontTLSList*>(records); }

// ---- Operations on a controller -------------------------------------------------

int query_font(const char* ip, unsigned short port, const char* user, const char* password,
               char* systemFonts, char* otherFonts) {
    if (!sl::given(systemFonts, otherFonts)) return sl::kLocalFailure;
    return sl::one_shot("query_font", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) {
                            FontQueryResult listing;
                            const int status = s.QueryFont(listing);
                            for (const auto& kind : listing) {
                                char* out = kind.first == "systemfont" ? systemFonts : otherFonts;
                                sl::copy_out(out, SL_FONT_TEXT_CAPACITY, listing_text(kind.first, kind.second));
                            }
                            return status;
                        });
}

int install_font(const char* ip, unsigned short port, const char* user, const char* password,
                 void* fonts, void* records, int* minWait, int* maxWait) {
    // The signing list `records` may be null: the fonts go without records.
    if (!sl::given(fonts, minWait, maxWait)) return sl::kLocalFailure;
    const auto* list = static_cast<const FontList*>(fonts);
    const auto* signing = static_cast<const FontTLSList*>(records);
    const std::string target = ip == nullptr ? std::string() : ip;
    return sl::one_shot("install_font", {ip, port, user, password}, sl::Closing::B,
                        [&](QZPostFunc& s) {
                            std::vector<std::string> placed;
                            const int status = place_fonts(s, target, *list, signing, placed);
                            if (status != 0) return status;
                            FieldMap reply;
                            const int installed = s.InstallFont(placed, reply);
                            if (installed != 0) return installed;
                            return sl::write_wait_times(reply, minWait, maxWait);
                        });
}

int delete_font(const char* ip, unsigned short port, const char* user, const char* password,
                void* fonts) {
    if (fonts == nullptr) return sl::kLocalFailure;
    const auto* list = static_cast<const FontList*>(fonts);
    return sl::one_shot("delete_font", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) {
                            std::vector<std::string> names;
                            for (const auto& font : list->files) names.push_back(font.first);
                            return s.DeleteFont(names);
                        });
}

}  // extern "C"
