// The public header at the oldest language level it names, C++11, with no
// compiler extension and every warning an error: built, never run.
#include "screenlink.h"

int main() {
    long long total = 0, sent = 0;
    int rate = 0, remaining = 0, files = 0, done = 0;
    void* playlist = create_playlist(1920, 1080, 0);
    query_rate(playlist, &total, &sent, &rate, &remaining, &files, &done);
    delete_playlist(playlist);
    return sizeof(ControllerData) == 558 && fingerprint.empty() ? 0 : 1;
}
