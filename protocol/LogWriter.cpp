// The one writer of log lines (design in LogWriter.h).
#include "protocol/LogWriter.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include <string_view>

#include "protocol/HttpClient.h"
#include "protocol/Tunables.h"
#include "protocol/Utf8.h"
#include "protocol/WriteAll.h"

namespace sl {
namespace {

struct Entry {
    std::string path;  // empty: standard output
    std::string line;
};

struct Writer {
    std::mutex m;
    // Held across one write to standard output where callers write their
    // own lines (write_lines_on_calling_threads), so that lines never
    // interleave. Never the stdio stream's own lock.
    std::mutex out;
    std::condition_variable wake;  // the writer waits for lines
    std::condition_variable done;  // drainers wait for the writer
    std::vector<Entry> queue;
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;  // since the writer last took the queue
    std::uint64_t unstarted = 0;  // lines dropped while no writer could be started
    std::uint64_t posted = 0;   // lines posted (queued or dropped)
    std::uint64_t written = 0;  // lines written or dropped
    bool running = false;       // a writer thread exists in this process
    bool inlineWrites = false;  // write_lines_on_calling_threads()
    bool gathering = false;     // the writer takes the queue by itself soon: no wake-up needed
    std::size_t gatherBytes = 0;  // queued bytes that end a gathering at once
    long gatherMs = 0;            // read as the writer is started, by the thread that starts it
    long exitDrainMs = 0;
};

void after_fork_in_parent();
void before_fork();
void after_fork_in_child();

// Created once and never destroyed: the writer thread is never joined.
Writer& writer() {
    static Writer* w = [] {
        Writer* created = new Writer;
        created->exitDrainMs = tunables().log_exit_drain_ms;
        created->gatherBytes = tunables().log_queue_bytes / 4;
        pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
        return created;
    }();
    return *w;
}

std::atomic<bool> g_created{false};

void before_fork() { writer().m.lock(); }
void after_fork_in_parent() { writer().m.unlock(); }
// Only the forking thread lives on: no writer, and the lines the parent's
// writer still had are the parent's to write.
void after_fork_in_child() {
    Writer& w = writer();
    w.queue.clear();
    w.bytes = 0;
    w.dropped = 0;
    w.unstarted = 0;
    w.written = w.posted;
    w.running = false;
    w.gathering = false;
    // The parent's writer may have been writing: its lock of standard
    // output is not this process's.
    new (&w.out) std::mutex();
    new (&w.wake) std::condition_variable();
    new (&w.done) std::condition_variable();
    w.m.unlock();
}

// Writes `text` to `fd`; a text that cannot be written is lost. A reader
// gone (EPIPE) raised SIGPIPE at this thread, where it is blocked (the
// writer thread's own): it is taken back here, so that it stays pending
// nowhere and nothing ever acts on it.
void write_out(int fd, const std::string& text) {
    if (write_all(fd, text) || errno != EPIPE) return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec none{0, 0};
    while (::sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
    }
}

void write_file(const Entry& e) {
    const int fd = ::open(e.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_out(fd, e.line);
    ::close(fd);
}

// One text to standard output, whole, in one write (as far as the system
// takes it at once). It goes to the descriptor itself, never through the
// stdio stream: a host's exit flushes that stream under its lock, and a write
// that a reader nobody serves holds up would hold that lock, and the exit,
// for good. Held up here, the writer holds only its own lock, which nothing
// at exit waits for (the exit's wait for queued lines has its bound).
void write_now(const std::string& text) {
    Writer& w = writer();
    std::lock_guard<std::mutex> hold(w.out);
    write_out(STDOUT_FILENO, text);
}

// Writes a batch in order: runs of standard-output lines in one write, file
// lines one by one.
void write_batch(const std::vector<Entry>& batch, std::uint64_t dropped) {
    std::string run;
    std::size_t i = 0;
    while (i < batch.size()) {
        if (!batch[i].path.empty()) {
            write_file(batch[i++]);
            continue;
        }
        run.clear();
        for (; i < batch.size() && batch[i].path.empty(); ++i) run += batch[i].line;
        write_now(run);
    }
    if (dropped > 0) write_now(curtimeTostring() + ":" + std::to_string(dropped) + " log lines dropped\n");
}

void* writer_main(void*) {
    pthread_setname_np(pthread_self(), "sl-log");
    // This thread's writes alone may raise SIGPIPE (see write_out); the
    // host's threads keep whatever they had.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    Writer& w = writer();
    const std::chrono::milliseconds gather(w.gatherMs);
    std::vector<Entry> batch;
    for (;;) {
        std::uint64_t dropped = 0;  // lines dropped for a full queue
        std::uint64_t lost = 0;     // and with those dropped while no writer could start
        {
            std::unique_lock<std::mutex> lk(w.m);
            if (!batch.empty() && gather.count() > 0) {
                // Lines come in runs (a bridge logs each transfer it makes):
                // rather than being woken for each one, the writer lets the
                // next ones gather a moment and takes them together.
                w.gathering = true;
                w.wake.wait_for(lk, gather, [&] { return w.bytes >= w.gatherBytes || w.dropped > 0; });
                w.gathering = false;
            }
            batch.clear();
            w.wake.wait(lk, [&] { return !w.queue.empty() || w.dropped > 0; });
            batch.swap(w.queue);
            w.bytes = 0;
            dropped = w.dropped;
            lost = w.dropped + w.unstarted;
            w.dropped = 0;
            w.unstarted = 0;
        }
        try {
            write_batch(batch, lost);
        } catch (...) {
            // A notice that cannot be formed is lost with its lines.
        }
        {
            std::lock_guard<std::mutex> lk(w.m);
            w.written += batch.size() + dropped;
        }
        w.done.notify_all();
    }
    return nullptr;
}

// Starts the writer thread if this process has none; false when none can be
// started. Called with w.m held.
bool ensure_writer(Writer& w) {
    if (w.running) return true;
    w.gatherMs = tunables().log_gather_ms;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    const bool started = pthread_create(&id, &attr, &writer_main, nullptr) == 0;
    pthread_attr_destroy(&attr);
    w.running = started;
    return started;
}

void post(std::string path, const std::string& line) noexcept {
    try {
        Writer& w = writer();
        g_created = true;
        bool direct = false;
        bool wake = false;  // the writer may be waiting: it needs a wake-up
        {
            std::lock_guard<std::mutex> lk(w.m);
            ++w.posted;
            const bool empty = w.queue.empty() && w.dropped == 0;
            const std::size_t size = path.size() + line.size();
            if (w.inlineWrites) {
                ++w.written;
                direct = true;
            } else if (!ensure_writer(w)) {
                // Never written on the caller's thread: a stalled output
                // would hold the call. Counted for the notice of the first
                // writer that starts.
                ++w.written;
                ++w.unstarted;
            } else if (w.dropped > 0 || w.bytes + size > tunables().log_queue_bytes) {
                // Every line after a gap waits for the writer to take the
                // queue, so that the written lines stay in order.
                ++w.dropped;
            } else {
                w.queue.push_back(Entry{path, line});
                w.bytes += size;
            }
            // A writer that gathers lines takes them by itself soon, unless
            // they fill a good part of the queue meanwhile.
            wake = w.gathering ? w.bytes >= w.gatherBytes || w.dropped > 0 : empty;
        }
        if (!direct) {
            if (wake) w.wake.notify_one();
            return;
        }
        write_batch({Entry{std::move(path), line}}, 0);
    } catch (...) {
        // A line that cannot be queued is lost.
    }
}

// Lines still queued at exit get a bounded chance to go out.
struct ExitDrain {
    ~ExitDrain() {
        if (g_created.load()) drain_log_lines(std::chrono::milliseconds(writer().exitDrainMs));
    }
} g_exitDrain;

// True when `line` is one line as it stands: it ends in its one line feed
// and holds nothing else but printable ASCII (the common case, written
// without a copy).
bool is_plain_line(const std::string& line) {
    if (line.empty() || line.back() != '\n') return false;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c >= 0x7F) return false;
    }
    return true;
}

void append_hex_escape(std::string& out, unsigned char c) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 0x0F];
}

// The code point of the well-formed character of n bytes (2 to 4) at p.
char32_t code_point(const char* p, std::size_t n) {
    const auto b = [p](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(p[i])); };
    if (n == 2) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    if (n == 3) return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}

// Characters past ASCII that a reader acts on rather than shows: the C1
// controls (U+0085 ends a line for some readers, U+009B starts a terminal
// command), the line and paragraph separators, and the controls of
// bidirectional text (Unicode's Bidi_Control: the marks U+061C, U+200E,
// U+200F, the embeddings and overrides U+202A..U+202E, the isolates
// U+2066..U+2069), which can make a line read in another order than it
// was written.
bool acted_on(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// "\u" and four lower-case hexadecimal digits (c is below U+10000).
void append_unicode_escape(std::string& out, char32_t c) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(c >> shift) & 0x0F];
}

}  // namespace

std::string one_line(const std::string& line) {
    if (is_plain_line(line)) return line;
    std::size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
    std::string out;
    out.reserve(end + 16);
    for (std::size_t i = 0; i < end;) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        std::size_t n = 1;
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c >= 0x80 && (n = utf8_character(std::string_view(line).substr(i, end - i))) > 0) {
            const char32_t point = code_point(line.data() + i, n);
            if (acted_on(point))
                append_unicode_escape(out, point);
            else
                out.append(line, i, n);
        } else {
            // Another control, DEL, or a byte that begins no well-formed
            // character (the bytes after it are looked at again).
            append_hex_escape(out, c);
            n = 1;
        }
        i += n;
    }
    out += '\n';
    return out;
}

void post_stdout_line(const std::string& line) noexcept {
    try {
        post(std::string(), one_line(line));
    } catch (...) {
        // A line that cannot be formed is lost.
    }
}

void write_stdout_line(const std::string& line) noexcept { post_stdout_line(line); }

void append_file_line(const std::string& path, const std::string& line) noexcept {
    try {
        post(path, one_line(line));
    } catch (...) {
    }
}

void write_lines_on_calling_threads() noexcept {
    try {
        Writer& w = writer();
        std::lock_guard<std::mutex> lk(w.m);
        w.inlineWrites = true;
    } catch (...) {
    }
}

bool drain_log_lines(std::chrono::milliseconds timeout) noexcept {
    try {
        Writer& w = writer();
        std::unique_lock<std::mutex> lk(w.m);
        const std::uint64_t target = w.posted;
        return w.done.wait_for(lk, timeout, [&] { return w.written >= target; });
    } catch (...) {
        return false;
    }
}

}  // namespace sl
