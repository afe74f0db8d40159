#include "programs/play_list.h"

#include <cctype>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>

play_list::play_list(int width, int height, int type)
    : screenWidth(width), screenHeight(height), deviceType(type) {}

play_list::~play_list() {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        delete entries[i];
        delete programs[i];
    }
}

bool play_list::AddProgram(ptree* entry, ptree* program) {
    // Every stored program is read by each build and dynamic update.
    if (entry == nullptr || program == nullptr) return false;
    // The lists grow geometrically (a playlist of many programs is built in
    // linear time); the second append undoes the first when it fails, so
    // that the two never differ in length.
    entries.push_back(entry);
    try {
        programs.push_back(program);
    } catch (...) {
        entries.pop_back();
        throw;
    }
    return true;
}

void play_list::AddBulletin(std::string key, std::string path) {
    bulletins[key] = std::move(path);
}

void play_list::AddVideoFileMD5(std::string md5, std::string path) {
    // The digest names the video on the controller and in a local export: a
    // text other than 32 hexadecimal digits could put a folder, ".." or a
    // line break into a name or a header, and is ignored (the video is then
    // hashed as if nothing were recorded).
    bool digest = md5.size() == 32;
    for (char& c : md5) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) digest = false;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!digest) {
        log("add_video_md5: not an MD5 text, ignored for " + path);
        return;
    }
    videoMd5Given = true;
    videoMd5s[path] = std::move(md5);
}

void play_list::AddTLS(std::string md5, TLSInfo* info) {
    tlsMap[md5] = info;
}

void play_list::AddInsertListProperty(std::string count, std::string duration) {
    insertCount = std::move(count);
    insertDuration = std::move(duration);
}

void play_list::SetPlayListStyle(int mode, int sh, int sm, int ss, int eh, int em, int es) {
    styleMode = mode;
    startHour = sh;
    startMinute = sm;
    startSecond = ss;
    endHour = eh;
    endMinute = em;
    endSecond = es;
}

namespace {

// A quotient truncated toward zero into an int, saturating at the int range;
// NaN (nothing sent in no time) is 0.
int saturated_rate(double quotient) {
    if (std::isnan(quotient)) return 0;
    if (quotient >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (quotient <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(quotient);
}

}  // namespace

void play_list::GetRate(long long* total, long long* sent, int* rate, int* remaining,
                        int* files, int* done) {
    const long long totalNow = totalBytes.load();
    *total = totalNow;
    *files = fileCount.load();
    *done = filesDone.load();
    const long long sentNow = transferClient.GetUploadBytes();
    *sent = sentNow;
    const long long now = sl::monotonic_ns();

    if (sentNow == totalNow) {
        bytesPerSecond = 0;
        remainingSeconds = 0;
    } else if (sentNow == lastSentBytes) {
        // No progress since the last call: count the estimate down by one.
        if (remainingSeconds > 0) --remainingSeconds;
    } else {
        // Seconds on the monotonic clock, which no calendar step moves.
        // Nothing is known of a rate before time has passed; over less than
        // a second the bytes sent so far are the rate, since a rate taken
        // over a sliver of a second says little and would exceed them.
        const double elapsed = static_cast<double>(now - transferStart.load()) / 1e9;
        bytesPerSecond = elapsed > 0 ? saturated_rate(static_cast<double>(sentNow) /
                                                      std::max(elapsed, 1.0))
                                     : 0;
        if (bytesPerSecond != 0) {
            const long long left = (totalNow - sentNow) / bytesPerSecond + 3;
            // A huge backlog at a crawl must not wrap into a negative estimate.
            remainingSeconds = left > INT_MAX ? INT_MAX : left < INT_MIN ? INT_MIN
                                                                          : static_cast<int>(left);
        }
    }
    lastSentBytes = sentNow;
    *rate = bytesPerSecond;
    *remaining = remainingSeconds;
}
