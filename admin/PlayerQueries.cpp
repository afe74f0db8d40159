// The player's output type, mode and files, the prompt property and the
// database check.
#include "screenlink.h"

#include <string>

#include "protocol/AdminFrame.h"
#include "protocol/BoundedCopy.h"

namespace {

// A setting word of the controller as its number; -1 also after a failed
// request, whose reply holds nothing.
int word_steps(QZPostFunc& s, const char* property, int* out) {
    // The reply map is declared here rather than inside GetProperty's call so that reply_word can
    // still look the property up when the request fails.
    FieldMap reply;
    const int code = s.GetProperty(FieldMap{{property, ""}}, reply);
    *out = sl::reply_word(reply, property);
    return code;
}

// Each of playlist and program needs room for SL_TEXT_CAPACITY bytes. copy_out is bounded by that
// constant, not by the caller's real buffer size.
int player_file_steps(QZPostFunc& s, char* playlist, char* program) {
    FieldMap reply;
    const int code = s.GetPlayerState(reply);
    // Both texts are copied whatever GetPlayerState returned, so after a failed request the
    // buffers hold whatever reply_text yields for the keys the reply lacks.
    sl::copy_out(playlist, SL_TEXT_CAPACITY, sl::reply_text(reply, "programlist"));
    sl::copy_out(program, SL_TEXT_CAPACITY, sl::reply_text(reply, "programname"));
    return code;
}

int prompt_steps(QZPostFunc& s, const std::string& prompt) {
    // The host's prompt text goes in unchanged as the value of the single prompt property. The
    // controller's code is the only result.
    return s.SetProperty(FieldMap{{"prompt", prompt}});
}

}  // namespace

extern "C" {

int get_screen_output_type(const char* ip, unsigned short port, const char* user,
                           const char* password, int* type) {
    // A null output fails locally before one_shot is called, so no connection is made for a call
    // that has nowhere to put its answer.
    if (type == nullptr) return sl::kLocalFailure;
    // The lambda copies the type pointer, and word_steps writes through it during the session. The
    // caller's int is therefore filled by the time one_shot returns the code.
    return sl::one_shot("get_screen_output_type", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return word_steps(s, "outputtype", type); });
}

int get_screen_output_type_dwhand(void* handle, int* type) {
    if (type == nullptr) return sl::kLocalFailure;
    // The handle form runs the same word_steps on the session behind the handle, with the same
    // property name and the same write-through rule.
    return sl::with_handle("get_screen_output_type_dwhand", handle,
                           [=](QZPostFunc& s) { return word_steps(s, "outputtype", type); });
}

int get_screen_player_mode(const char* ip, unsigned short port, const char* user,
                           const char* password, int* mode) {
    if (mode == nullptr) return sl::kLocalFailure;
    // Only the property name differs from the output-type query: playermode is read and converted
    // by reply_word exactly like outputtype.
    return sl::one_shot("get_screen_player_mode", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return word_steps(s, "playermode", mode); });
}

int get_screen_player_mode_dwhand(void* handle, int* mode) {
    if (mode == nullptr) return sl::kLocalFailure;
    return sl::with_handle("get_screen_player_mode_dwhand", handle,
                           [=](QZPostFunc& s) { return word_steps(s, "playermode", mode); });
}

int get_screen_player_file(const char* ip, unsigned short port, const char* user,
                           const char* password, char* playlist, char* program) {
    // Both buffers must be given, because player_file_steps writes both of them unconditionally.
    if (playlist == nullptr || program == nullptr) return sl::kLocalFailure;
    return sl::one_shot("get_screen_player_file", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return player_file_steps(s, playlist, program); });
}

int get_screen_player_file_dwhand(void* handle, char* playlist, char* program) {
    if (playlist == nullptr || program == nullptr) return sl::kLocalFailure;
    return sl::with_handle("get_screen_player_file_dwhand", handle,
                           [=](QZPostFunc& s) { return player_file_steps(s, playlist, program); });
}

int set_screen_prompt_flag(const char* ip, unsigned short port, const char* user,
                           const char* password, const char* prompt) {
    if (prompt == nullptr) return sl::kLocalFailure;
    return sl::one_shot("set_screen_prompt_flag", {ip, port, user, password}, sl::Closing::B,
                        [=](QZPostFunc& s) { return prompt_steps(s, prompt); });
}

int set_screen_prompt_flag_dwhand(void* handle, const char* prompt) {
    if (prompt == nullptr) return sl::kLocalFailure;
    return sl::with_handle("set_screen_prompt_flag_dwhand", handle,
                           [=](QZPostFunc& s) { return prompt_steps(s, prompt); });
}

int check_db_info(const char* ip, unsigned short port, const char* user, const char* password,
                  const char* dbHost, const char* dbPort, const char* dbUser,
                  const char* dbPassword, const char* dbType, const char* dbName,
                  const char* query) {
    // All seven database texts must be non-null before any connection is opened. The call fills no
    // output; its only result is the code the lambda returns from QueryDB.
    if (!sl::texts_given(dbHost, dbPort, dbUser, dbPassword, dbType, dbName, query))
        return sl::kLocalFailure;
    return sl::one_shot("check_db_info", {ip, port, user, password}, sl::Closing::B, [=](QZPostFunc& s) {
        // Each argument is sent under the key the controller expects. For example, dbPassword
        // travels as pass, dbType as dbtype and query as querycmd.
        return s.QueryDB(FieldMap{{"host", dbHost}, {"port", dbPort}, {"user", dbUser},
                                  {"pass", dbPassword}, {"dbtype", dbType}, {"dbname", dbName},
                                  {"querycmd", query}});
    });
}

}  // extern "C"
