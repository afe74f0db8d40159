// The state queries of screen administration as the library's own code uses
// them: the values of a status read as C++ values rather than as writes into
// caller buffers of unknown size. The exported get_screen_status forms copy
// these into the host's variables and buffers; other subsystems (the
// simplified wrappers of discovery) read them here and copy what they need
// into buffers whose size they know.
#pragma once

#include <string>

#include "protocol/AdminFrame.h"

namespace sl {

// What one status read reports. Numbers are -1 when the controller did not
// send them (or sent no setting word / no decimal number).
struct ScreenStatus {
    int onoff = -1;
    int brightness = -1;
    int brightness_mode = -1;
    int volume = -1;
    int screen_lock = -1;
    int program_lock = -1;   // one-shot: the property; handle form: the player state
    int output_type = -1;
    int player_mode = -1;    // one-shot: the property; handle form: the player state
    std::string clock;
    std::string name;
    std::string custom_status;
    std::string language;
    std::string position;    // "longitude: <lon>latitude: <lat>", with "/" before
                             // "latitude" in the handle form
};

// The one-shot status read: logs in (a refused login also sends the logout),
// sends every read whatever the one before returned, logs out. `read` becomes
// true once the login has succeeded, i.e. when `out` holds what the reads
// gave and is to be reported. Returns the login's code, or the first failed
// read's code (0 when every read succeeded).
int screen_status(const Target& target, ScreenStatus& out, bool& read) noexcept;

// The same in the session of a net_login handle: the property read (with the
// GPIO mode asked as well), the state read and the player-state read.
int screen_status(void* handle, ScreenStatus& out, bool& read) noexcept;

}  // namespace sl
