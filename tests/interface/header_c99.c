/* The public header at the oldest C level it names, C99 (built as -std=c99
 * and as -std=gnu99), pedantic, every warning an error: built, never run. */
#include "screenlink.h"

int main(void) {
    long long total = 0, sent = 0;
    int rate = 0, remaining = 0, files = 0, done = 0;
    void* playlist = create_playlist(1920, 1080, 0);
    query_rate(playlist, &total, &sent, &rate, &remaining, &files, &done);
    delete_playlist(playlist);
    return (int)sizeof(ControllerData) == 558 ? 0 : 1;
}
