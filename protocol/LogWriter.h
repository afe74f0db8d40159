// The library's one writer of log lines: standard output, and the relay's
// daily log files.
//
// Design. Every line goes out whole, in one write to the standard output
// descriptor under the writer's own lock, so that the library's lines never
// interleave with each other. The stdio stream (stdout) is never used and its
// lock never taken: a host's exit flushes that stream under its lock, and a
// library thread stalled there by a reader that stopped reading would keep
// the host from exiting. (A host's own buffered stdio text and the library's
// lines therefore reach standard output in the order they are flushed.)
// A line is written in one of two ways:
//
// * at once, on the calling thread: the lines of the host's own calls
//   (a transfer's log, a session's requests), as they always were;
// * queued, for whoever must never wait for standard output: the relay's
//   lines (post_stdout_line, append_file_line) and every line logged on a
//   thread that asked for it (queue_lines_on_this_thread: the relay's
//   threads, whose identification sessions log through the protocol's log).
//   Posting appends the line, whole, to one bounded queue and returns; one
//   writer thread, started with the first queued line, takes everything
//   queued at once and writes it out in order. A standard output that
//   nobody reads stalls only that thread, never a relay bridge or
//   Stop_Server.
//
// When the queue holds tunables().log_queue_bytes, a new line is dropped and
// counted, and so is every line after it until the writer takes the queue:
// the lines that do get written stay in order, and once the writer has
// written what was queued before the gap it writes one line in the gap's
// place saying how many were lost:
//
//     sl::post_stdout_line("12:00:01 [channel] Recv 65536 bytes ...\n");  // returns at once
//     ... standard output stalls; 1 MiB of lines queue up; 3000 more are
//     ... dropped; a reader comes back: the 1 MiB of lines is written, then
//     "2024-05-01 12:00:09:3000 log lines dropped\n", then the lines that
//     came after the gap.
//
// A line for a file (append_file_line) opens the file for appending, writes
// the line and closes it again, as the relay's daily file wants, on the
// writer's thread.
//
// At exit, lines still queued are written for at most
// tunables().log_exit_drain_ms; a writer stalled on standard output then
// holds nothing the exit needs. A forked child starts with an empty queue
// and a writer of its own. The queue lives as long as the process: the
// writer thread is never joined, so nothing it uses is ever destroyed.
#pragma once

#include <chrono>
#include <string>

namespace sl {

// Every text given to the writer becomes one line: a line feed or carriage
// return inside it is written as the two characters "\n" or "\r", and line
// breaks at its end make the one line feed that ends it. A text from a peer
// (a reply logged, a controller's name) never starts a line of its own, and
// holds nothing a terminal or a reader would act on: a tab is written "\t",
// any other byte below 0x20, DEL and every byte of a sequence that is not
// well-formed UTF-8 as "\x" and two lower-case hexadecimal digits
// ("\x1b[31m"); the C1 controls (U+0080..U+009F), the line and paragraph
// separators (U+2028, U+2029) and the controls of bidirectional text
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) as "\u" and four
// lower-case hexadecimal digits ("\u202e"). Every other well-formed
// character stays as it is.
std::string one_line(const std::string& line);

// Writes `line` (newline included) to standard output: queued when the
// calling thread asked for it, else at once.
void write_stdout_line(const std::string& line) noexcept;

// Queues `line` (newline included) for standard output, whatever the thread.
void post_stdout_line(const std::string& line) noexcept;

// From now on the calling thread's standard-output lines are queued.
void queue_lines_on_this_thread() noexcept;

// While it lives, the calling thread's standard-output lines are queued; then
// the thread goes on as it did before. For a call whose time no reader of
// standard output may set (a search logs what its peers sent, and must end
// on time whether or not anyone reads):
//
//     sl::QueuedLines queued;  // the search's lines wait in the queue
class QueuedLines {
public:
    QueuedLines() noexcept;
    ~QueuedLines();
    QueuedLines(const QueuedLines&) = delete;
    QueuedLines& operator=(const QueuedLines&) = delete;

private:
    bool was_;
};

// Queues `line` (newline included) to be appended to the file at `path`
// (relative names are taken in the current folder when the line is
// written). The file is created with mode 0644 and never opened through a
// symbolic link; a line whose file cannot be opened is lost.
void append_file_line(const std::string& path, const std::string& line) noexcept;

// Waits until every line queued before the call has been written (or
// dropped); false when `timeout` passed first.
bool drain_log_lines(std::chrono::milliseconds timeout) noexcept;

}  // namespace sl
