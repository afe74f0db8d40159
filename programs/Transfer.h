// The program transfer: a built playlist delivered to one controller (upload
// and play, or announced as an insert list) or exported into a local folder
// laid out like the controller's storage. Internal to programs/.
#pragma once

#include "programs/play_list.h"
#include "protocol/QZPostFunc.h"

#include <chrono>

// Upload and play.
constexpr int kTransferPlay = 0;
// Upload and announce as an insert list.
constexpr int kTransferInsertList = 2;

// The one-shot form: a session of its own to "http://ip:port/". The result
// is the playlist's status.
void SendProgramProc(const char* ip, unsigned short port, const char* user, const char* password,
                     const char* dir, play_list* list, int mode, long long* freeSize,
                     long long* totalSize, bool made, bool save);
// The same inside the host's session; it never logs in or out. `session`
// null (an unknown or ended handle) fails with -1.
void SendProgramProcByDwhand(QZPostFunc* session, const char* ip, const char* dir,
                             play_list* list, int mode, long long* freeSize, long long* totalSize,
                             bool made, bool save);

namespace sl {

// The pause between stopping playback and "Play", which gives the player
// time to let go of the old list (through the library's one sleep hook).
constexpr std::chrono::milliseconds kPauseBeforePlay{100};

}  // namespace sl
