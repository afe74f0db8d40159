// The playlist object behind a playlist handle: the composed programs with
// their schedule entries, what the host registers for the build and the
// transfer, what the build leaves for the transfer, the transfer's counters
// and cancel switch, and the dynamic-area requests.
#pragma once

#include "programs/HostFiles.h"
#include "protocol/Clock.h"
#include "protocol/HttpClient.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The host's signing record of a media file (public header); only pointed to.
struct TLSInfo;

class play_list {
public:
    using ptree = boost::property_tree::ptree;

    play_list(int screenWidth, int screenHeight, int deviceType);
    virtual ~play_list();
    play_list(const play_list&) = delete;
    play_list& operator=(const play_list&) = delete;

    // Appends a program and its schedule entry; the playlist owns both from
    // then on. A null entry or program is refused (false), and when the call
    // fails for lack of memory nothing is taken either.
    bool AddProgram(ptree* entry, ptree* program);
    void AddBulletin(std::string key, std::string path);
    void AddVideoFileMD5(std::string md5, std::string path);
    void AddTLS(std::string md5, TLSInfo* info);
    void AddInsertListProperty(std::string count, std::string duration);
    void SetPlayListStyle(int mode, int startHour, int startMinute, int startSecond,
                          int endHour, int endMinute, int endSecond);
    // Progress of the current transfer; none of the pointers may be null.
    // The rate is the bytes sent over the time since the time base, on the
    // monotonic clock: 0 until time has passed, and over the first second
    // the bytes sent so far (never more).
    void GetRate(long long* total, long long* sent, int* rate, int* remaining,
                 int* fileCount, int* filesDone);

    // The build of the program and playlist files (programs/Build.cpp):
    // `dir` is the work directory, ending in "/". Works on copies of the
    // program and entry trees, so a playlist can be built again and again
    // with the same result. Failures raise a standard exception, a cancelled
    // playlist sl::BuildCancelled (programs/Build.h); either way the files
    // this build wrote are removed again.
    void Make(const char* dir);
    // The dynamic-area request builders live with the dynamic areas.
    void GetDynamicParams(std::map<std::string, std::string> extra, bool rawPaths);
    void GetUpdateDynamicUnitParams(bool rawPaths);

    // Fields, in this order.
    int screenWidth;
    int screenHeight;
    int deviceType;
    std::vector<ptree*> programs;  // owned
    std::vector<ptree*> entries;   // owned; entries[i] schedules programs[i]
    std::atomic<int> fileCount{0};
    // sl::monotonic_ns() at the end of the last build and at the start of
    // each transfer: the time base of GetRate. Set by them, read by polls.
    std::atomic<long long> transferStart{0};
    long long lastSentBytes = 0;
    int bytesPerSecond = 0;
    int remainingSeconds = 0;
    bool videoMd5Given = false;
    // Schedule style: mode 1 asks for a timed schedule from the start to the
    // end time of day. A new playlist has none until SetPlayListStyle.
    int styleMode = 0;
    int startHour = 0;
    int startMinute = 0;
    int startSecond = 0;
    int endHour = 0;
    int endMinute = 0;
    int endSecond = 0;
    CHttpClient transferClient;  // its upload-enabled flag is the cancel switch
    std::string remoteListPath;
    std::map<std::string, std::string> videoMd5s;
    std::vector<std::pair<std::string, std::pair<std::string, long long>>> uploadList;
    std::map<std::string, std::string> bulletins;
    std::map<std::string, TLSInfo*> tlsMap;  // the host's records, never freed here
    int status = 0;
    std::atomic<int> filesDone{0};
    std::atomic<long long> totalBytes{0};
    std::string insertCount;
    std::string insertDuration;
    std::vector<ptree> dynamicRequests;
    ptree unitRequest;
    std::vector<std::vector<std::string>> requestFiles;
    std::vector<std::vector<std::string>> requestNames;
    // The bytes of every unit file of the last preparation with files, by
    // path, as read for its name: what the posts send (sl::FilesFromMemory).
    sl::FileContents requestContents;
    std::map<std::string, std::string> areaMarks;
    // True once a build completed, false while one runs, after one failed,
    // and once an insert list began to delete the build's own files: a
    // transfer with `made` 1 sends only a completed build that is whole.
    // remoteListPath always names the last completed build.
    bool built = false;
    // What the build read of each media file it named, by its index in
    // uploadList: an upload sends the file only while it is still that file.
    std::map<std::size_t, sl::FileIdentity> mediaRead;
    // The program and playlist files the last completed build placed: the
    // only files an insert list ever deletes, and only while each name
    // still holds the very file placed.
    std::vector<sl::PlacedFile> builtFiles;
};
