// Composition of a large playlist: the time to add 100,000 programs to one
// playlist (create_program, then add_program_in_playlist) against ten times
// the time to add 10,000. A playlist that grows in linear time keeps the
// ratio near 1; one that copies its lists on every addition shows it as a
// ratio near 10. Each figure is the best of three runs on a fresh playlist;
// freeing the playlist is not timed.
#include "screenlink.h"

#include "bench_common.h"

#include <algorithm>
#include <cstdio>

using namespace sl::bench;

namespace {

const int kRuns = 3;
const int kSmall = 10000;
const int kLarge = 100000;

// Seconds to add `count` programs to a new playlist; -1 when a call failed.
double add_programs(int count) {
    void* playlist = create_playlist(1920, 1080, 3);
    bool ok = playlist != nullptr;
    const double t0 = now();
    for (int i = 0; ok && i < count; ++i) {
        void* program = create_program("program", "#000000");
        ok = program != nullptr &&
             add_program_in_playlist(playlist, program, 0, 10, "2024-01-01", "2024-12-31",
                                     "08:00:00", "20:00:00", 127) == 0;
    }
    const double t = now() - t0;
    delete_playlist(playlist);
    return ok ? t : -1;
}

double best_of(int count) {
    double best = 1e30;
    for (int run = 0; run < kRuns; ++run) {
        const double t = add_programs(count);
        if (t < 0) return -1;
        best = std::min(best, t);
    }
    return best;
}

}  // namespace

int main() {
    const double small = best_of(kSmall);
    const double large = best_of(kLarge);
    if (small <= 0 || large < 0) {
        std::fprintf(stderr, "adding programs failed\n");
        return 1;
    }
    std::printf("%6d programs added (best of %d)        %8.3f s\n", kSmall, kRuns, small);
    std::printf("%6d programs added (best of %d)        %8.3f s\n", kLarge, kRuns, large);
    std::printf("composition ratio %.2f target 1\n", large / (10.0 * small));
    return 0;
}
