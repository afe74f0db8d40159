// The relay's log line: console, daily file, both or nothing.
#include <cstdio>
#include <ctime>

#include "protocol/LogWriter.h"
#include "relay/Relay.h"

std::atomic<int> g_iWriteFile{0};

namespace sl {
namespace {

std::atomic<RelayLogObserver> g_observer{nullptr};

// The local date and time texts of one second, formed once per second and
// thread: a busy bridge logs every transfer it makes.
struct Stamp {
    std::time_t second = -1;
    char date[48] = {0};  // YYYY-MM-DD
    char time[48] = {0};  // HH:MM:SS
};

const Stamp& stamp_now() {
    thread_local Stamp stamp;
    const std::time_t now = std::time(nullptr);
    if (now != stamp.second) {
        std::tm local{};
        localtime_r(&now, &local);
        std::snprintf(stamp.date, sizeof stamp.date, "%04d-%02d-%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday);
        std::snprintf(stamp.time, sizeof stamp.time, "%02d:%02d:%02d", local.tm_hour,
                      local.tm_min, local.tm_sec);
        stamp.second = now;
    }
    return stamp;
}

// "HH:MM:SS message" for the console, "HH:MM:SS:message" for the file.
std::string line_of(const char* time, char separator, const std::string& message) {
    std::string line;
    line.reserve(message.size() + 16);
    line += time;
    line += separator;
    line += message;
    line += '\n';
    return line;
}

}  // namespace

void set_relay_log_observer(RelayLogObserver observer) noexcept { g_observer = observer; }

}  // namespace sl

void output(const std::string& message) noexcept {
    try {
        if (sl::RelayLogObserver observer = sl::g_observer.load()) observer(message);
        const int where = g_iWriteFile.load();
        if (where < 0 || where > 2) return;
        const sl::Stamp& stamp = sl::stamp_now();
        // Both go through the library's one log writer: a bridge never waits
        // for standard output or the disk. The day's file is opened for the
        // one line and closed after it, never through a symbolic link.
        if (where == 0 || where == 2) sl::post_stdout_line(sl::line_of(stamp.time, ' ', message));
        if (where == 1 || where == 2)
            sl::append_file_line(std::string(stamp.date) + ".txt", sl::line_of(stamp.time, ':', message));
    } catch (...) {
    }
}
