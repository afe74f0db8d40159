// One rule for null pointers across the whole interface: every exported
// function, called with a null in one of its pointer arguments (and a 0 in a
// handle that crosses as unsigned long) while the others are valid, returns
// its failure value (-1; 0 or a null handle, SL_FAILED_HANDLE for a panel
// builder; a void function just returns) and sends nothing. Then: a refused
// null leaves a playlist usable, and a void function given a null changes
// nothing.
//
// The table's calls run in child processes, so that a crash or a hang fails
// its row and not the whole table: a few children at once, each calling its
// share of the functions with a null in each argument in turn (after a
// crash, the rows left go to a new child). Everything runs inside a test
// network namespace: the HTTP emulator on its loopback, one UDP controller
// behind its veth pair, so a call that broadcasts by mistake stays inside.
// After each batch the controllers' logs must be as they were: no HTTP
// request and no datagram (a marker datagram, broadcast after the children
// ended, must be the next one the UDP controller logs); a batch that sent
// anything runs again one row at a time, to name the row.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/udp_controller.h"
#include "protocol/LogWriter.h"
#include "screenlink.h"
#include "support/in_child.h"
#include "support/netns.h"
#include "support/progress.h"

namespace {

using namespace std::chrono_literals;

const char* const kIp = "127.0.0.2";
const char* const kUser = "mirel";
const char* const kPass = "mirel";
const char* const kCardIp = "198.51.100.10";
const char* const kBarcode = "SL000100";
const char* const kPid = "A0B1C2D3E4F5C0DE0000";

// ---- Results as text, so that a child can hand them to the parent ---------

template <class R>
std::string result_text(R value) {
    if constexpr (std::is_pointer_v<R>) {
        if (value == nullptr) return "null";
        if (value == SL_FAILED_HANDLE) return "SL_FAILED_HANDLE";
        return "a handle";
    } else {
        return std::to_string(value);
    }
}

template <class R>
std::string failure_text(bool panelBuilder) {
    if constexpr (std::is_void_v<R>) {
        return "returned";
    } else if constexpr (std::is_pointer_v<R>) {
        return panelBuilder ? "SL_FAILED_HANDLE" : "null";
    } else if constexpr (std::is_same_v<R, unsigned long>) {
        return "0";
    } else {
        return "-1";
    }
}

template <class R, class... A>
std::string call_text(R (*fn)(A...), std::tuple<A...>& args) {
    if constexpr (std::is_void_v<R>) {
        std::apply(fn, args);
        return "returned";
    } else {
        return result_text(std::apply(fn, args));
    }
}

// ---- The table --------------------------------------------------------------

struct Row {
    std::string name;                   // "set_apn, argument 5"
    std::function<std::string()> call;  // runs in a child process
    std::string expected;
};

// The rows of one function form a group: they run in one child process.
using Group = std::vector<Row>;

class Table {
public:
    // One row per pointer argument of fn (and per unsigned long handle),
    // except the arguments in `kept`, where a null has a documented meaning.
    template <class R, class... A, class... V>
    void add(const char* name, R (*fn)(A...), std::set<std::size_t> kept, V&&... values) {
        static_assert(sizeof...(A) == sizeof...(V), "one valid value per argument");
        std::tuple<A...> args{static_cast<A>(values)...};
        groups_.emplace_back();
        each(name, fn, args, kept, false);
        if (groups_.back().empty()) groups_.pop_back();
    }
    // The same for a builder that returns the panel handle.
    template <class... A, class... V>
    void add_panel(const char* name, void* (*fn)(A...), V&&... values) {
        std::tuple<A...> args{static_cast<A>(values)...};
        groups_.emplace_back();
        each(name, fn, args, {}, true);
    }
    const std::vector<Group>& groups() const { return groups_; }

private:
    template <class T>
    static constexpr bool nullable = std::is_pointer_v<T> || std::is_same_v<T, unsigned long>;

    // Sets the argument at `index` to its null (0 for a handle); the others
    // keep their valid values.
    template <class... A>
    static void null_at(std::tuple<A...>& args, std::size_t index) {
        std::apply(
            [index](auto&... value) {
                std::size_t at = 0;
                (null_if(value, at++ == index), ...);
            },
            args);
    }
    template <class T>
    static void null_if(T& value, bool chosen) {
        if constexpr (nullable<T>) {
            if (chosen) value = T{};
        }
    }

    // The argument's position is chosen when the row runs, not when it is
    // compiled: one call per function to instantiate, not one per argument
    // (the table covers every exported function, and a compile-time index
    // per argument made this the slowest file of the build).
    template <class R, class... A>
    void each(const char* name, R (*fn)(A...), const std::tuple<A...>& args,
              const std::set<std::size_t>& kept, bool panel) {
        constexpr bool pointers[] = {nullable<A>..., false};
        for (std::size_t index = 0; index < sizeof...(A); ++index) {
            if (!pointers[index] || kept.count(index + 1)) continue;
            groups_.back().push_back(Row{std::string(name) + ", argument " + std::to_string(index + 1),
                                         [fn, copy = args, index]() mutable {
                                             null_at(copy, index);
                                             return call_text(fn, copy);
                                         },
                                         failure_text<R>(panel)});
        }
    }

    std::vector<Group> groups_;
};

// ---- Child processes --------------------------------------------------------

// A child process that runs rows one after the other and reports each
// result as a line through a pipe.
struct Child {
    pid_t pid = -1;
    int fd = -1;
    std::vector<const Row*> rows;
};

Child start_child(std::vector<const Row*> rows) {
    Child child;
    child.rows = std::move(rows);
    int fds[2];
    if (::pipe(fds) != 0) return child;
    std::fflush(nullptr);
    child.pid = ::fork();
    if (child.pid == 0) {
        ::close(fds[0]);
        // A child of this threaded program cannot start a thread under
        // qemu-arm: the library writes its lines here itself.
        sl::write_lines_on_calling_threads();
        for (const Row* row : child.rows) {
            const std::string line = row->call() + "\n";
            std::fflush(nullptr);
            if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    if (child.pid < 0) {
        ::close(fds[0]);
    } else {
        child.fd = fds[0];
    }
    return child;
}

// Reads the lines a child writes until it ends; kills it once it has
// written nothing for `idle` (by progress: a child runs many rows, and the
// children run side by side on a machine that may be busy).
// What ended it, when it did not write a line for each of its rows.
std::string read_lines(Child& child, std::chrono::milliseconds idle,
                       std::vector<std::string>& lines) {
    if (child.pid < 0) return "no child process";
    std::string text;
    bool hung = false;
    for (;;) {
        pollfd p{child.fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(idle.count())) == 0) {
            hung = true;
            break;
        }
        char buffer[512];
        const ssize_t n = ::read(child.fd, buffer, sizeof buffer);
        if (n <= 0) break;  // the child ended
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(child.fd);
    if (hung) ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1))
        lines.push_back(text.substr(0, end));
    if (hung) return "no result within " + std::to_string(idle.count() / 1000) + " s";
    if (WIFSIGNALED(status)) return std::string("crashed: ") + ::strsignal(WTERMSIG(status));
    return "the child process failed";
}

// The results of a child's rows, in order. A row that crashed the child or
// did not end within `idle` has that as its result, and the rows after it
// run in a new child.
std::vector<std::string> finish_child(Child child, std::chrono::milliseconds idle) {
    const std::vector<const Row*> rows = child.rows;
    std::vector<std::string> results;
    for (;;) {
        const std::string ended = read_lines(child, idle, results);
        if (results.size() >= rows.size()) break;
        results.push_back(ended);
        if (results.size() == rows.size()) break;
        child = start_child(std::vector<const Row*>(rows.begin() + results.size(), rows.end()));
    }
    return results;
}

// ---- What the rows call with ------------------------------------------------

std::string write_file(const std::string& dir, const std::string& name, const std::string& content) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// A text the callee may not change but whose argument type is char*.
struct MutableText {
    explicit MutableText(const char* text) : bytes(text, text + std::strlen(text) + 1) {}
    char* get() { return bytes.data(); }
    std::vector<char> bytes;
};

// The records of a database unit and its formats, every text "x" but the
// background image.
struct DbRecords {
    explicit DbRecords(const char* bgImage) {
        const char* t = "x";
        unit = DBUnitInfo{0, bgImage, 5, 0, t, t, 3306, 0, t, t, t, t, t, t, t, t, t, 12, 0, t, t,
                          t, 1, 0, 1, 1, 1, t, t, 2, 2, t};
        row = SpecifyRowInfo{1, 20, t, t, t, 12, 0, t, t, t, 0};
        column = SpecifyColumnInfo{1, 40, t, t, t, 12, 0, t, t, t, 0};
        cell = SpecifyCellInfo{1, 1, t, t, t, t, 12, 0, t, t, t, 0};
    }
    DBUnitInfo unit;
    SpecifyRowInfo row;
    SpecifyColumnInfo column;
    SpecifyCellInfo cell;
};

// The valid arguments of every row. Made in the parent; each child works on
// its own copy of them.
struct Valid {
    unsigned short port = 0;
    unsigned long handle = 0;
    void* h = nullptr;  // the same session as void*
    void* playlist = nullptr;
    void* program = nullptr;
    void* addable = nullptr;  // a program not yet in a playlist
    void* panel = nullptr;
    void* unit = nullptr;
    void* schedule = nullptr;
    void* audio = nullptr;
    void* fonts = nullptr;
    void* records = nullptr;
    void* sensors = nullptr;
    void* radio = nullptr;
    TLSInfo tls{0, 4, "fp", "sig", "dg"};
    DbRecords db{"x.png"};
    std::string media, firmware, font, certificate, sound, local, work;
    unsigned short levels[2] = {10, 20};
    int folds[2] = {32, 64};
    char text[8][65536] = {};
    int ints[8] = {};
    long long sizes[3] = {};
    unsigned short shorts[2] = {};
    ScreenParameters parameters{};
    SensorInfo sensorsOut[SL_SENSOR_CAPACITY]{};
    ControllerData found[64]{};
    ControllerBrief briefs[SL_SEARCH_CARDS_MAX]{};
    unsigned char cards[SL_RELAY_MAX_CARDS * sizeof(ControllerData)]{};
    MutableText ip{kIp}, user{kUser}, pass{kPass}, md5{"0123456789abcdef0123456789abcdef"},
        server{"127.0.0.9"}, barcode{kBarcode}, pid{kPid}, mac{"02:00:00:00:00:10"};
};

// Every exported function with a pointer argument (or a handle that crosses
// as unsigned long). The numbers in braces are the arguments, counted from
// 1, where a null has a meaning of its own, kept as documented:
//   - the signing record of upload_file and update_firmware (none);
//   - the font signing list of install_font (none);
//   - the dates and times of add_program_in_playlist (empty texts);
//   - the local path of get_screen_capture_dwhand1, which it never reads;
//   - Stop_Server's handle (proxy mode, or after a failed start), which the
//     relay tests call with null; it starts the library's log thread,
//     which qemu-arm cannot start in a child forked from a threaded process.
// Void functions that ignore a null (the delete family, destroy_radio,
// Get_CardList's count-only form) or take it as "none"
// (add_font's signing list and record) show here as "returned". The sensor
// list of set_relay_switch may be null when it unbinds; here it binds.
void build_table(Table& t, Valid& v) {
#define ROW(fn, ...) t.add(#fn, fn, {}, __VA_ARGS__)
#define KEEP(kept, fn, ...) t.add(#fn, fn, kept, __VA_ARGS__)
#define PANEL(fn, ...) t.add_panel(#fn, fn, __VA_ARGS__)
#define ONE kIp, v.port, kUser, kPass
    char* b0 = v.text[0];
    char* b1 = v.text[1];
    char* b2 = v.text[2];
    char* b3 = v.text[3];
    char* b4 = v.text[4];
    int* i0 = &v.ints[0];
    int* i1 = &v.ints[1];
    int* i2 = &v.ints[2];
    int* i3 = &v.ints[3];
    int* i4 = &v.ints[4];
    int* i5 = &v.ints[5];
    int* i6 = &v.ints[6];
    int* i7 = &v.ints[7];
    long long* l0 = &v.sizes[0];
    long long* l1 = &v.sizes[1];
    long long* l2 = &v.sizes[2];
    unsigned short* s0 = &v.shorts[0];
    const char* media = v.media.c_str();
    const char* work = v.work.c_str();
    TLSInfo* tls = &v.tls;

    // Sessions.
    ROW(net_getcode, kIp, v.port);
    ROW(net_login, kIp, v.port, kUser, kPass, 0);
    ROW(net_logout, v.handle);

    // Composition.
    ROW(delete_playlist, v.playlist);
    ROW(create_program, "p", "#000000");
    ROW(delete_program, v.addable);
    KEEP((std::set<std::size_t>{5, 6, 7, 8}), add_program_in_playlist, v.playlist, v.addable, 0, 10,
         "2024-01-01", "2024-12-31", "08:00:00", "18:00:00", 127);
    ROW(set_playlist_style, v.playlist, 1, 8, 0, 0, 18, 0, 0);
    ROW(delete_video, v.panel);
    ROW(delete_pic, v.panel);
    ROW(delete_weather, v.panel);
    ROW(delete_text, v.panel);
    ROW(delete_rich_text, v.panel);
    ROW(delete_colortext, v.panel);
    ROW(delete_time, v.panel);
    ROW(delete_calendar, v.panel);
    ROW(delete_sensor, v.panel);
    ROW(delete_db, v.panel);
    ROW(delete_db_unit, v.unit);
    ROW(delete_audio, v.panel);
    ROW(delete_broder, v.panel);
    ROW(delete_dynamic, v.panel);
    ROW(delete_clock, v.panel);
    ROW(delete_nvr, v.panel);
    PANEL(add_video, v.program, v.panel, 0, 0, 64, 32, 0, 0, 0, "c", "0,0,64,32");
    PANEL(add_broder, v.program, v.panel, 0, 0, 64, 32, 0, "0,0,64,32");
    PANEL(add_pic, v.program, v.panel, 0, 0, 64, 32, 0);
    PANEL(add_nvr, v.program, v.panel, 0, 0, 64, 32, 0, 0);
    PANEL(add_audio, v.program, v.panel);
    ROW(add_animation, v.program, 0, 0, 64, 32, 0, 1, 1, 1, "left", 1, "#fff", 0, media, "png");
    ROW(add_video_unit, v.panel, 50, 0, 0, 10, media, "0,0,64,32");
    ROW(add_pic_unit, v.panel, 5, 0, 1, media);
    ROW(add_text_unit_img, v.panel, 5, 1, 0, media);
    ROW(add_colorful_hollowunit, v.panel, 0, 1, 5, media);
    ROW(add_colorful_fontunit, v.panel, media, 0, 1, 5, 0, 1, 1, 1);
    ROW(add_audio_unit, v.panel, 50, media);
    ROW(add_broder_unit, v.panel, 5, 2, 2, 0, 1, 0, media, media);
    ROW(add_nvr_unit, v.panel, "id", "u", "p", "rtsp://127.0.0.9/", 10, 50, "1", 0, 0, 64, 32);
    PANEL(add_text, v.program, v.panel, 0, 0, 64, 32, 0, 0, 0);
    PANEL(add_rich_text, v.program, v.panel, 0, 0, 64, 32, 0, 0, 0);
    PANEL(add_colorful_subtitle, v.program, v.panel, 0, 0, 64, 32);
    PANEL(add_clock, v.program, v.panel, 0, 0, 64, 32, 0, "+8", "1", "0", "#f00", "#0f0", "#00f",
          media);
    ROW(add_clock_hour, v.panel, media, "#f00", 10, 2);
    ROW(add_clock_minute, v.panel, media, "#0f0", 12, 2);
    ROW(add_clock_second, v.panel, media, "#00f", 14, 1);
    ROW(add_count, v.program, 0, 0, 64, 32, 0, "#000", "+8", "day", "2030-01-01", "00:00:00",
        "%d", "#fff", "Sans", 12, 0, 0, "bold", "0");
    PANEL(add_time, v.program, v.panel, 0, 0, 64, 32, 0, "#000", "+8", "1", "0");
    PANEL(add_calendar, v.program, v.panel, 0, 0, 64, 32, 0, "#000", "+8", "1", "0");
    PANEL(add_weather, v.program, v.panel, 0, 0, 64, 32, 0, 5, 0, 1, "http://127.0.0.9/", "1",
          "en", "Sans", "#fff", 12, 10, "c", 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0);
    ROW(add_sensor, v.program, 0, 0, 64, 32, 0, "Sans", 12, "bold", "#fff", "#f00", "#000", "%v",
        0, 0, 1, 1, 1.0f, 0.0f, ">", 30, "0x3000", "1", 5);
    PANEL(add_db, v.program, v.panel, 0, 0, 64, 32, 0);
    PANEL(add_dynamic, v.program, v.panel, 1, 0, 0, 64, 32, "p", 0, "10", 0);
    ROW(add_text_unit_text, v.panel, 5, 1, "Sans", 12, "bold", "left", "#fff", "#000", "hello");
    ROW(add_rich_text_unit, v.panel, 5, 1, media, "#000", "hello");
    ROW(add_time_unit, v.panel, "%H:%M", "#fff", "Sans", 12, 0, 0, "bold");
    ROW(add_calendar_unit, v.panel, "month", "#fff", "Sans", 12, 0, 0, "bold", "text");
    ROW(add_dynamic_unit, v.panel, 1, 0, 1, 5, media, 0, "#000", 12, "Sans", "#fff", "bold",
        "left", "top", 50, 0, 0, "k", "p");
    ROW(add_db_unit, v.panel, v.unit, &v.db.unit);
    ROW(add_db_unit_specifyrow, v.unit, &v.db.row);
    ROW(add_db_unit_specifycolumn, v.unit, &v.db.column);
    ROW(add_db_unit_specifycell, v.unit, &v.db.cell);

    // Build and transfer.
    ROW(make_program, v.playlist, work);
    ROW(add_video_md5, v.playlist, v.md5.get(), media);
    ROW(send_program, ONE, work, v.playlist, 0, l0, l1, 0, 0);
    ROW(send_program_dwhand, v.handle, kIp, work, v.playlist, 0, l0, l1, 0, 0);
    ROW(query_rate, v.playlist, l0, l1, i0, i1, i2, i3);
    ROW(cancel_send_program, v.playlist);
    ROW(add_tls_md5, reinterpret_cast<unsigned long>(v.playlist), v.md5.get(), tls);

    // Dynamic areas.
    ROW(update_dynamic, ONE, v.playlist, "yes", 0, 0);
    ROW(update_dynamic_dwhand, v.h, v.playlist, "yes", 0, 0);
    ROW(update_dynamic_small, ONE, v.playlist, "yes", 0, 0);
    ROW(update_dynamic_small_dwhand, v.h, v.playlist, "yes", 0, 0);
    ROW(update_dynamic_unit, ONE, v.playlist);
    ROW(update_dynamic_unit_dwhand, v.h, v.playlist);
    ROW(update_dynamic_unit_small, ONE, v.playlist);
    ROW(update_dynamic_unit_small_dwhand, v.h, v.playlist);
    ROW(save_dynamic, ONE, v.playlist);
    ROW(save_dynamic_dwhand, v.h, v.playlist);
    ROW(save_dynamic_forid, ONE, "1;2");
    ROW(clear_dynamic, ONE);
    ROW(clear_dynamic_dwhand, v.h);
    ROW(delete_input_dynamic, ONE, "1,2");
    ROW(delete_input_dynamic_dwhand, v.h, "1,2");
    ROW(delete_save_dynamic, ONE);
    ROW(delete_save_dynamic_dwhand, v.h);

    // Playback control.
    ROW(clear_material, ONE);
    ROW(clear_material_dwhand, v.h);
    ROW(only_clear_material_dwhand, v.h);
    ROW(enable_uploaddownload, ONE, 1, 0);
    ROW(enable_uploaddownload_dwhand, v.h, 1, 0);
    ROW(clear_all_program, ONE);
    ROW(clear_all_program_dwhand, v.h);
    ROW(play_program, ONE, "lists/a.xml", 1);
    ROW(play_program_dwhand, v.h, "lists/a.xml", 1);
    ROW(stop_play_program, ONE);
    ROW(stop_play_program_dwhand, v.h);
    ROW(add_insert_list, v.playlist, 1, 10);
    ROW(stop_play_insert_list, v.ip.get(), v.port, v.user.get(), v.pass.get());
    ROW(stop_play_insert_list_dwhand, v.handle);

    // Control operations.
    ROW(restart_boot, ONE);
    ROW(restart_boot_dwhand, v.h);
    ROW(restart_app, ONE);
    ROW(restart_app_dwhand, v.h);
    ROW(lock_screen, ONE, 1);
    ROW(lock_screen_dwhand, v.h, 1);
    ROW(lock_program, ONE, 1, "p");
    ROW(lock_program_dwhand, v.h, 1, "p");
    ROW(set_apn, ONE, "apn", "*99#", "u", "p");
    ROW(set_apn_dwhand, v.h, "apn", "*99#", "u", "p");
    ROW(set_xser_cmd, v.h, 5, "ABC", 3, b0, i0, i1, i2);

    // Settings.
    ROW(set_screen_brightness, ONE, 50);
    ROW(set_screen_brightness_dwhand, v.h, 50);
    ROW(set_screen_auto_brightness, ONE, v.levels, 2, v.levels, 2, "0x3000");
    ROW(set_screen_auto_brightness_dwhand, v.h, v.levels, 2, v.levels, 2, "0x3000");
    ROW(set_screen_cus_brightness, ONE, v.levels, 2);
    ROW(set_screen_cus_brightness_dwhand, v.h, v.levels, 2);
    ROW(set_screen_volumn, ONE, 5);
    ROW(set_screen_volumn_dwhand, v.h, 5);
    ROW(set_screen_turnonoff, ONE, 1);
    ROW(set_screen_turnonoff_dwhand, v.h, 1);
    ROW(add_turnonoff, v.schedule, 1, "09:00");
    ROW(delete_turnonoff, v.schedule);
    ROW(set_screen_cus_turnonoff, ONE, v.schedule);
    ROW(set_screen_cus_turnonoff_dwhand, v.h, v.schedule);
    ROW(cancel_screen_cus_turnonoff, ONE);
    ROW(cancel_screen_cus_turnonoff_dwhand, v.h);
    ROW(set_screen_size, ONE, 64, 32, 0);
    ROW(set_screen_size_dwhand, v.h, 64, 32, 0);
    ROW(set_fold_screen_size, ONE, 64, 32, 1, 2, v.folds, 2, v.folds, 2);
    ROW(set_fold_screen_size_dwhand, v.h, 64, 32, 1, 2, v.folds, 2, v.folds, 2);
    ROW(set_screen_barcode, ONE, "b");
    ROW(set_screen_barcode_dwhand, v.h, "b");
    ROW(set_screen_ip_flag, ONE, 1);
    ROW(set_screen_ip_flag_dwhand, v.h, 1);
    ROW(set_screen_led_flag, ONE, 1);
    ROW(set_screen_led_flag_dwhand, v.h, 1);
    ROW(set_screen_output_type, ONE, 1);
    ROW(set_screen_output_type_dwhand, v.h, 1);
    ROW(set_screen_player_type, ONE, 1);
    ROW(set_screen_player_type_dwhand, v.h, 1);
    ROW(set_screen_name, ONE, "n");
    ROW(set_screen_name_dwhand, v.h, "n");
    ROW(set_screen_timezone, ONE, 1, "UTC", "127.0.0.9", 60);
    ROW(set_screen_timezone_dwhand, v.h, 1, "UTC", "127.0.0.9", 60);
    ROW(set_screen_language, ONE, "en");
    ROW(set_screen_language_dwhand, v.h, "en");
    ROW(set_serial, ONE, "a", "b", 1, "c");
    ROW(set_serial_dwhand, v.h, "a", "b", 1, "c");
    ROW(set_screen_storage_media, ONE, "emmc");
    ROW(set_screen_storage_media_dwhand, v.h, "emmc");

    // Bulletins, logo and firmware.
    ROW(add_bulletin, work, v.playlist, 0, 0, 64, 32, "b", 0, 0, 12, "Sans", "#fff", "#000", 0, 1,
        5, "2024-01-01", "2024-12-31", "08:00:00", "18:00:00", "hello", "bold");
    ROW(play_bulletin, ONE, v.playlist);
    ROW(play_bulletin_dwhand, v.h, kIp, v.port, v.playlist);
    ROW(create_bulletin, ONE, 0, 0, 64, 32, "b", 0, 0, 12, "Sans", "#fff", "#000", 0, 1, 5,
        "2024-01-01", "2024-12-31", "08:00:00", "18:00:00", "hello", "bold");
    ROW(create_bulletin_dwhand, v.h, 0, 0, 64, 32, "b", 0, 0, 12, "Sans", "#fff", "#000", 0, 1, 5,
        "2024-01-01", "2024-12-31", "08:00:00", "18:00:00", "hello", "bold");
    ROW(delete_bulletin, ONE, "b");
    ROW(delete_bulletin_dwhand, v.h, "b");
    ROW(stop_play_bulletin, ONE);
    ROW(stop_play_bulletin_dwhand, v.h);
    ROW(set_screen_logo, ONE, 1, "0,0", 64, 32, media);
    ROW(set_screen_logo_dwhand, v.h, kIp, v.port, 1, "0,0", 64, 32, media);
    KEEP({6}, update_firmware, ONE, v.firmware.c_str(), tls);
    KEEP({5}, update_firmware_dwhand, v.h, kIp, v.port, v.firmware.c_str(), tls);

    // Controller files, capture, logs, player queries, certificates.
    KEEP({7}, upload_file, ONE, media, "n", tls);
    KEEP({6}, upload_file_dwhand, v.h, kIp, v.port, media, "n", tls);
    ROW(download_file, ONE, "share/a.png", v.local.c_str());
    ROW(download_file_dwhand, v.h, "share/a.png", v.local.c_str());
    ROW(delete_file, ONE, "a;b");
    ROW(copy_file_dwhand1, v.h, "a", "b");
    ROW(get_screen_capture, ONE, v.local.c_str(), 64, 32);
    ROW(get_screen_capture_dwhand, v.h, v.local.c_str(), 64, 32);
    KEEP({2}, get_screen_capture_dwhand1, v.h, v.local.c_str(), 64, 32, i0, i1, b0);
    ROW(get_screen_log, ONE, v.local.c_str(), v.local.c_str());
    ROW(get_screen_log_dwhand, v.h, v.local.c_str(), v.local.c_str());
    ROW(get_screen_folder_files, ONE, "share", b0);
    ROW(get_screen_folder_files_dwhand, v.h, "share", b0);
    ROW(get_screen_folder_files_dwhand1, v.h, v.local.c_str());
    ROW(get_screen_output_type, ONE, i0);
    ROW(get_screen_output_type_dwhand, v.h, i0);
    ROW(get_screen_player_mode, ONE, i0);
    ROW(get_screen_player_mode_dwhand, v.h, i0);
    ROW(get_screen_player_file, ONE, b0, b1);
    ROW(get_screen_player_file_dwhand, v.h, b0, b1);
    ROW(set_screen_prompt_flag, ONE, "on");
    ROW(set_screen_prompt_flag_dwhand, v.h, "on");
    ROW(check_db_info, ONE, "127.0.0.9", "3306", "u", "p", "mysql", "db", "select 1");
    ROW(set_tls, ONE, v.certificate.c_str(), tls, "fp", "sig", "ca");
    ROW(set_tls_dwhand, v.h, kIp, v.port, v.certificate.c_str(), tls, "fp", "sig", "ca");
    ROW(delete_tls, ONE, "sig", "fp", "ca");
    ROW(delete_tls_dwhand, v.h, "sig", "fp", "ca");
    ROW(verify_switch, ONE, 1, "sig", "fp");
    ROW(verify_switch_dwhand, v.h, 1, "sig", "fp");
    ROW(get_tls_param_dwhand, v.h, b0);

    // Proxy, GPIO, speech, audio, sensors, fonts and relays.
    ROW(set_vnk_mode, ONE, 1, "a", "b", "127.0.0.9", 9000, "c", 1);
    ROW(set_vnk_mode_dwhand, v.h, 1, "a", "b", "127.0.0.9", 9000, "c", 1);
    ROW(set_proxy, ONE, "127.0.0.9:3128");
    ROW(set_proxy_dwhand, v.h, "127.0.0.9:3128");
    ROW(active_tts_dwhand, v.h);
    ROW(active_tts, ONE);
    ROW(add_tts_voice, ONE, "hello", 1, 0, 0, 50, 5, 5, 1, 0);
    ROW(add_tts_voice_dwhand, v.h, "hello", 1, 0, 0, 50, 5, 5, 1, 0);
    ROW(set_gp_mode, ONE, 1);
    ROW(set_gp_mode_dwhand, v.h, 1);
    ROW(add_manage_audio, v.audio, "k2", v.sound.c_str());
    ROW(delete_add_audio, v.audio, "k");
    ROW(delete_create_audio, v.audio);
    ROW(upload_audio_file, ONE, v.audio);
    ROW(play_audio, ONE, v.audio, 1);
    ROW(stop_play_audio, ONE);
    ROW(serial_screenonoff, 1, b0);
    ROW(get_sensor_bus, ONE, b0);
    ROW(query_seeksensor, ONE, "A;B", i0, i1);
    ROW(get_sensor, ONE, v.sensorsOut, i0);
    ROW(get_gensor_state, v.ip.get(), v.port, v.user.get(), v.pass.get());
    ROW(add_font, v.fonts, v.records, v.font.c_str(), "f2", tls);
    ROW(delete_add_font, v.fonts, "f");
    ROW(delete_create_font, v.fonts);
    ROW(delete_font_tls, v.records);
    ROW(query_font, ONE, b0, b1);
    KEEP({6}, install_font, ONE, v.fonts, v.records, i0, i1);
    ROW(delete_font, ONE, v.fonts);
    ROW(add_manage_sensor, v.sensors, 1, 1, 1.0f, 0.0f, ">", 30, "0x3000", "1", 1, 1);
    ROW(delete_add_sensor, v.sensors, 0L);
    ROW(delete_create_sensor, v.sensors);
    ROW(set_relay_switch, ONE, 1, 5, v.sensors);
    ROW(set_relay_switch_dwhand, v.h, 1, 5, v.sensors);
    ROW(set_screenonoff_switch, ONE, "0x3000", 1, 1);
    ROW(set_screenonoff_switch_dwhand, v.h, "0x3000", 1, 1);

    // Queries and accounts, clock correction.
    ROW(get_screen_parameters, ONE, &v.parameters);
    ROW(get_screen_parameters_dwhand, v.h, &v.parameters);
    ROW(get_screen_status, ONE, i0, i1, i2, i3, i4, i5, i6, i7, b0, b1, b2, b3, b4);
    ROW(get_screen_status_dwhand, v.h, i0, i1, i2, i3, i4, i5, i6, i7, b0, b1, b2, b3, b4);
    ROW(get_screen_disk_list, ONE, b0);
    ROW(get_screen_disk_list_dwhand, v.h, b0);
    ROW(get_screen_cur_disk, ONE, b0);
    ROW(get_screen_cur_disk_dwhand, v.h, b0);
    ROW(get_screen_disk_info, ONE, "emmc", l0, l1, l2);
    ROW(get_screen_disk_info_dwhand, v.h, "emmc", l0, l1, l2);
    ROW(get_firmware_version, ONE, b0, b1, b2);
    ROW(get_firmware_version_dwhand, v.h, b0, b1, b2);
    ROW(get_ap_wifi_status, ONE, i0);
    ROW(get_ap_wifi_status_dwhand, v.h, i0);
    ROW(get_screen_send_program_info, ONE, i0, i1, i2, s0);
    ROW(get_screen_send_program_info_dwhand, v.h, i0, i1, i2, s0);
    ROW(get_barcode, ONE, b0);
    ROW(get_barcode_dwhand, v.h, b0);
    ROW(get_screen_mac, ONE, b0);
    ROW(get_screen_mac_dwhand, v.h, b0);
    ROW(change_password, ONE, kPass, 0);
    ROW(change_password_dwhand, v.h, kPass, 0);
    ROW(reset_password, ONE);
    ROW(reset_password_dwhand, v.h, kUser);
    ROW(check_screen_info, ONE, kPid, 18);
    ROW(check_screen_info_dwhand, v.h, kPid, 18);
    ROW(check_time, ONE);
    ROW(check_time_dwhand, v.h);
    ROW(check_time_str, ONE, "2024-01-01 00:00:00", 1);

    // Discovery, provisioning, server modes, Wi-Fi and the wrappers.
    ROW(search_card, v.found, i0);
    ROW(search_cardSend, v.radio);
    ROW(search_cardRecv, v.radio, v.found, i0);
    ROW(destroy_radio, v.radio);
    ROW(set_screen_ip, kBarcode, kPid, "198.51.100.20", "255.255.255.0", "198.51.100.1",
        "198.51.100.254", i0, i1);
    ROW(set_screen_wifi_ip, kBarcode, kPid, "203.0.113.20", "255.255.255.0", "203.0.113.1",
        "198.51.100.254", i0, i1);
    ROW(set_screen_auto_ip, kBarcode, kPid, i0, i1);
    ROW(set_screen_auto_wifi_ip, kBarcode, kPid, i0, i1);
    ROW(set_screen_mac, kBarcode, kPid, "02:00:00:00:00:10", i0, i1);
    ROW(set_screen_wifi_mac, v.barcode.get(), v.pid.get(), v.mac.get(), i0, i1);
    ROW(set_screen_shadow_net_ip, kBarcode, kPid, "198.51.100.30", "255.255.255.0");
    ROW(restart_app_udp, kBarcode, kPid, i0, i1);
    ROW(set_screen_ip_dwhand, v.h, "198.51.100.20", "255.255.255.0", "198.51.100.1",
        "198.51.100.254", i0, i1);
    ROW(set_udp_stamp, "fp", "sig");
    ROW(get_udp_stamp, kBarcode, kPid, b0, 1);
    ROW(set_screen_server, kBarcode, kPid, "127.0.0.9", 9000, 1);
    ROW(set_screen_server_dwhand, v.h, "127.0.0.9", 9000, 1);
    ROW(enable_screen_server, kBarcode, kPid, 1);
    ROW(enable_screen_server_dwhand, v.h, 1);
    ROW(set_screen_server_info_dwhand, v.h, "127.0.0.9", "9000");
    ROW(get_screen_server_info_dwhand, v.h, b0, b1);
    ROW(set_screen_install_address, kBarcode, kPid, "hall");
    ROW(set_web_user_id, kBarcode, kPid, "u1");
    ROW(set_qf_param, v.h, "q");
    ROW(get_qf_param, v.h, b0);
    ROW(get_ssid_list, kBarcode, kPid, b0);
    ROW(set_ap_property, kBarcode, kPid, "ssid", "secret12", "192.168.43.1");
    ROW(connect_wifi, kBarcode, kPid, "ssid", "secret12", i0, i1);
    ROW(disconnect_wifi, kBarcode, kPid);
    ROW(query_wifi_status, kBarcode, kPid, b0);
    ROW(SearchCards, v.briefs);
    ROW(get_netinfo, b0, kBarcode, b1, b2, i0);
    ROW(set_static_ip, kBarcode, "198.51.100.20", "255.255.255.0", "198.51.100.1");
    ROW(set_auto_ip, kBarcode);
    ROW(get_screeninfo, ONE, i0, i1, b0, s0);
    ROW(get_screen_volumn, ONE, i0);
    ROW(get_screen_brightness, ONE, s0);
    ROW(get_screen_onoff, ONE, i0);

    // Relay.
    KEEP({1}, Stop_Server, static_cast<void*>(nullptr));
    ROW(Get_Port_Pid, kPid);
    ROW(Get_Port_Barcode, kBarcode);
    ROW(Set_server, v.server.get());
    ROW(Get_CardList, v.cards, i0);
#undef ROW
#undef KEEP
#undef PANEL
#undef ONE
}

// The datagrams the UDP controller received since it had logged `logged`,
// up to a marker that no call sends: the marker is broadcast inside the test
// namespace as the library broadcasts (the controllers' listening socket
// takes broadcasts only), so once it is logged every datagram sent before it
// has been logged too. -1 when the marker never came.
long datagrams_since(const emu::UdpController& cards, std::size_t logged) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(10001);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const std::string marker = "marker " + std::to_string(logged);
    const bool sent = ::sendto(fd, marker.data(), marker.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0;
    ::close(fd);
    if (!sent) return -1;
    for (std::size_t want = logged + 1; cards.wait_log(want, 10s);) {
        const auto log = cards.log();
        for (std::size_t i = logged; i < log.size(); ++i)
            if (log[i].text == marker) return static_cast<long>(i - logged);
        want = log.size() + 1;
    }
    return -1;
}

class NullArguments : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/sl-null-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(dir));
        dir_ = dir;
    }
    void TearDown() override {
        if (!dir_.empty()) sltest::run_tool({"rm", "-rf", dir_});
    }
    std::string dir_;
};

TEST_F(NullArguments, EveryFunctionRefusesANullBeforeAnythingIsSent) {
    sltest::TestNetwork::Options options;
    options.card_addresses = {std::string(kCardIp) + "/24"};
    SLTEST_NETWORK(net, options);

    emu::UdpCard card;
    card.address = kCardIp;
    card.pid = kPid;
    card.barcode = kBarcode;
    auto cards = std::make_unique<emu::UdpController>(std::vector<emu::UdpCard>{card});
    net->in_cards([&] { cards->start(); });

    net->in_host([&] {
        emu::Config config;
        config.address = kIp;
        config.worker_threads = 4;
        emu::Controller controller(config);
        controller.start();

        auto v = std::make_unique<Valid>();
        v->port = static_cast<unsigned short>(controller.port());
        v->media = write_file(dir_, "m.png", "picture");
        v->firmware = write_file(dir_, "fw.bin", "firmware");
        v->font = write_file(dir_, "f.ttf", "font");
        v->certificate = write_file(dir_, "c.pem", "certificate");
        v->sound = write_file(dir_, "a.mp3", "sound");
        v->local = dir_ + "/local.out";
        v->work = dir_ + "/work/";
        v->handle = net_login(kIp, v->port, kUser, kPass, 0);
        ASSERT_NE(0ul, v->handle);
        v->h = reinterpret_cast<void*>(v->handle);
        v->playlist = create_playlist(64, 32, 1);
        v->program = create_program("p", "#000000");
        v->addable = create_program("q", "#000000");
        v->panel = create_text();
        v->unit = create_db_unit();
        ASSERT_EQ(0, add_program_in_playlist(v->playlist, v->program, 0, 10, "", "", "", "", 127));
        v->schedule = create_turnonoff();
        add_turnonoff(v->schedule, 1, "08:00");
        v->audio = create_manage_audio();
        add_manage_audio(v->audio, "k", v->sound.c_str());
        v->fonts = create_font();
        v->records = create_font_tls();
        add_font(v->fonts, v->records, v->font.c_str(), "f", &v->tls);
        v->sensors = create_manage_sensor();
        add_manage_sensor(v->sensors, 1, 1, 1.0f, 0.0f, ">", 30, "0x3000", "1", 1, 1);
        v->radio = create_radio();
        ASSERT_NE(nullptr, v->radio);

        Table table;
        build_table(table, *v);
        controller.clear_log();
        cards->clear_log();
        // What the rows of a batch sent: HTTP requests and datagrams.
        struct Sent {
            std::size_t requests = 0;
            long datagrams = 0;
        };
        auto run = [&](const std::vector<std::vector<const Row*>>& groups,
                       std::vector<std::string>& results) {
            const std::size_t requests = controller.request_count();
            const std::size_t datagrams = cards->log().size();
            std::vector<Child> children;
            for (const auto& group : groups) children.push_back(start_child(group));
            results.clear();
            for (Child& child : children) {
                std::vector<std::string> some = finish_child(child, sltest::kIdle);
                results.insert(results.end(), some.begin(), some.end());
            }
            return Sent{controller.request_count() - requests, datagrams_since(*cards, datagrams)};
        };
        // A batch of functions at a time, shared among a few children (a
        // fork costs more than all the calls of a function): each child calls
        // its functions with a null in each argument in turn. A batch that
        // sent anything runs again one row at a time, to name the row that
        // sent it.
        const std::size_t kFunctions = 40;
        const std::size_t kChildren = 4;
        const auto& groups = table.groups();
        for (std::size_t first = 0; first < groups.size(); first += kFunctions) {
            const std::size_t end = std::min(groups.size(), first + kFunctions);
            std::vector<std::vector<const Row*>> batch(std::min(kChildren, end - first));
            for (std::size_t g = first; g < end; ++g)
                for (const Row& row : groups[g]) batch[(g - first) % batch.size()].push_back(&row);
            std::vector<const Row*> rows;
            for (const auto& some : batch) rows.insert(rows.end(), some.begin(), some.end());
            std::vector<std::string> results;
            const Sent sent = run(batch, results);
            ASSERT_GE(sent.datagrams, 0) << "the marker datagram never came";
            for (std::size_t i = 0; i < rows.size(); ++i) {
                std::string result = results[i];
                Sent one;
                if (sent.requests != 0 || sent.datagrams != 0) {
                    std::vector<std::string> alone;
                    one = run({{rows[i]}}, alone);
                    ASSERT_GE(one.datagrams, 0) << "the marker datagram never came";
                    result = alone[0];
                }
                EXPECT_TRUE(result == rows[i]->expected && one.requests == 0 && one.datagrams == 0)
                    << rows[i]->name << ": " << result << " (expected " << rows[i]->expected
                    << "), " << one.requests << " requests, " << one.datagrams << " datagrams";
            }
        }

        destroy_radio(v->radio);
        delete_create_sensor(v->sensors);
        delete_create_font(v->fonts);
        delete_font_tls(v->records);
        delete_create_audio(v->audio);
        delete_turnonoff(v->schedule);
        delete_db_unit(v->unit);
        delete_text(v->panel);
        delete_program(v->addable);
        delete_playlist(v->playlist);
        EXPECT_EQ(0, net_logout(v->handle));
        controller.stop();
    });
    cards->stop();
}

TEST_F(NullArguments, ARefusedNullLeavesThePlaylistUsable) {
    emu::Config config;
    config.address = kIp;
    config.worker_threads = 4;
    emu::Controller controller(config);
    controller.start();
    const auto port = static_cast<unsigned short>(controller.port());
    const std::string news = write_file(dir_, "news.txt", "news");
    const std::string picture = write_file(dir_, "back.png", "picture");
    const std::string work = dir_ + "/work/";
    DbRecords records(picture.c_str());

    // A loopback port where nothing listens: bound, then closed.
    unsigned short nobody = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, kIp, &a.sin_addr);
        socklen_t len = sizeof a;
        ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
        nobody = ntohs(a.sin_port);
        ::close(fd);
    }

    void* playlist = create_playlist(64, 32, 1);
    void* program = create_program("p", "#000000");
    void* area = create_dynamic();
    void* table = create_db();
    void* unit = create_db_unit();

    // Each null refused with the call's failure value, and the playlist
    // takes the good calls after them: it builds, and a live update of its
    // dynamic area goes out. In a child process: were a null let through,
    // the crash would end this case only.
    EXPECT_EQ("", sltest::in_child([&] {
        EXPECT_EQ(-1, add_program_in_playlist(playlist, nullptr, 0, 10, "", "", "", "", 127));
        EXPECT_EQ(-1, add_dynamic_unit(nullptr, 1, 1, 2, 3, news.c_str(), 0, "#000", 12, "Sans",
                                       "#fff", "", "left", "top", 0, 0, 0, "k", "svc"));
        EXPECT_EQ(SL_FAILED_HANDLE, add_dynamic(nullptr, area, 1, 0, 0, 8, 8, "", 0, "5", 0));
        EXPECT_EQ(SL_FAILED_HANDLE, add_dynamic(program, nullptr, 1, 0, 0, 8, 8, "", 0, "5", 0));
        EXPECT_EQ(-1, add_db_unit(table, unit, nullptr));
        EXPECT_EQ(-1, add_db_unit(table, nullptr, &records.unit));
        EXPECT_EQ(-1, add_db_unit(nullptr, unit, &records.unit));
        EXPECT_EQ(-1, add_db_unit_specifyrow(unit, nullptr));
        EXPECT_EQ(-1, add_db_unit_specifycolumn(unit, nullptr));
        EXPECT_EQ(-1, add_db_unit_specifycell(unit, nullptr));
        EXPECT_EQ(SL_FAILED_HANDLE, add_db(program, nullptr, 0, 0, 8, 8, 0));

        EXPECT_EQ(0, add_dynamic_unit(area, 1, 1, 2, 3, news.c_str(), 0, "#000", 12, "Sans", "#fff",
                                      "", "left", "top", 0, 0, 0, "k", "svc"));
        EXPECT_NE(SL_FAILED_HANDLE, add_dynamic(program, area, 7, 0, 0, 8, 8, "", 0, "5", 0));
        EXPECT_EQ(0, add_db_unit_specifyrow(unit, &records.row));
        EXPECT_EQ(0, add_db_unit(table, unit, &records.unit));
        EXPECT_NE(SL_FAILED_HANDLE, add_db(program, table, 0, 8, 8, 8, 0));
        EXPECT_EQ(0, add_program_in_playlist(playlist, program, 0, 10, "", "", "", "", 127));
        // The copy mode contacts no controller: none listens where it is sent.
        long long freeSize = 0, totalSize = 0;
        EXPECT_EQ(0, send_program(kIp, nobody, kUser, kPass, work.c_str(), playlist, 1, &freeSize,
                                  &totalSize, 0, 0));
        EXPECT_EQ(0, update_dynamic(kIp, port, kUser, kPass, playlist, "yes", 0, 0));
    }));
    std::vector<std::string> areas;
    for (const auto& request : controller.requests()) {
        for (const auto& part : request.parts) {
            if (part.name != "command") continue;
            const emu::Json command = emu::Json::parse(part.content);
            for (const auto& item : command["protocol"]["remotefunction"]["input"]["dynamics"])
                areas.push_back(item.value("id", ""));
        }
    }
    EXPECT_EQ(std::vector<std::string>{"7"}, areas);

    // The program went into the playlist in the child only.
    delete_program(program);
    delete_db_unit(unit);
    delete_db(table);
    delete_dynamic(area);
    delete_playlist(playlist);
    controller.stop();
}

// In a child process: were a null let through, the crash would end this
// case only.
TEST_F(NullArguments, AVoidFunctionGivenANullChangesNothing) {
    EXPECT_EQ("", sltest::in_child([] {
        // The stamp keeps both texts.
        set_udp_stamp("fp", "sig");
        set_udp_stamp(nullptr, "other");
        set_udp_stamp("other", nullptr);
        EXPECT_EQ("fp", fingerprint);
        EXPECT_EQ("sig", sign);
        set_udp_stamp("", "");

        // The progress outputs stay as they were, all six.
        void* playlist = create_playlist(64, 32, 1);
        long long total = 7, sent = 7;
        int rate = 7, remaining = 7, files = 7, done = 7;
        query_rate(playlist, nullptr, &sent, &rate, &remaining, &files, &done);
        query_rate(playlist, &total, &sent, &rate, &remaining, &files, nullptr);
        EXPECT_EQ((std::vector<long long>{7, 7, 7, 7, 7, 7}),
                  (std::vector<long long>{total, sent, rate, remaining, files, done}));
        query_rate(playlist, &total, &sent, &rate, &remaining, &files, &done);
        EXPECT_EQ(0, total);
        delete_playlist(playlist);
    }));
}

}  // namespace
