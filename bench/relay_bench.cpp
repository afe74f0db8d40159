// The relay benchmark, inside a network namespace pair of its own (the relay
// listens on all local addresses):
//
// 1. Throughput of one bulk upload (an HTTP request with a 512 MiB body,
//    answered by the receiver once it has it all) from a client to a card
//    through one bridged channel, against the same bytes sent directly and
//    through socat (its default buffer). Every path crosses the same veth
//    pair once: the client lives in the host namespace, the receiving card
//    in the cards' namespace. Rounds (SL_RELAY_BENCH_ROUNDS, at least and by
//    default 5) each run the three paths one after the other, so that what
//    the machine does meanwhile weighs on all three alike; a round's ratio
//    compares its own paths, and the figure is the median of the rounds'
//    ratios (the machine's load is printed beside it). The relay logs as it
//    does in use (console, every transfer), with standard output sent to
//    /dev/null. The CPU time of the relay's threads (its bridge and the log
//    writer) and of socat (its process and the child that served the
//    transfer) per GiB moved, over all rounds.
//    Summary: "relay direct ratio <relay / direct> target 0.8" and
//    "relay ratio <relay / socat> target 1.0".
// 2. 1,000 connect/disconnect cycles of an emulated server-mode card that
//    the relay identifies and lists each time: the process's descriptors
//    and resident memory after the first 100 and after all 1,000 cycles
//    must be flat (descriptors equal, memory within 1 MiB).
// 3. A flood: 400 silent peers, ten from each of forty addresses, that dial
//    again the moment the relay closes them, for SL_RELAY_BENCH_FLOOD_S
//    seconds (10): every slot stays taken and each dial takes a silent
//    one's place. The dials per second, and the CPU time per dial of the
//    relay (the process's, less the peers' own thread) and of the whole
//    process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/server_mode.h"
#include "protocol/Tunables.h"
#include "relay/Relay.h"
#include "relay/card_farm.h"
#include "screenlink.h"
#include "support/netns.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
const char* const kRelay = "198.51.100.1";
const char* const kCard = "198.51.100.2";
// The end of the upload's head: the body follows.
const std::string kMarker = "\r\n\r\n";
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

std::string upload_head(std::size_t total) {
    return "POST /bench HTTP/1.1\r\nHost: card\r\nContent-Length: " + std::to_string(total) + kMarker;
}

int g_out = 1;  // the real standard output, for the results
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    char line[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    (void)!::write(g_out, line, std::strlen(line));
}

std::atomic<int> g_closedChannels{0};
void observe(const std::string& line) {
    if (line.compare(0, 14, "close channel:") == 0) ++g_closedChannels;
}

int listen_on(const char* address, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

int dial(const char* address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (errno != ECONNREFUSED) break;
        ::poll(nullptr, 0, 10);  // socat may not listen yet
    }
    ::close(fd);
    return -1;
}

bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The receiving end: skips everything up to the marker (the upload's head),
// then reads `total` bytes and answers; the time the last one came, or a
// zero time point on failure.
Clock::time_point receive(int fd, std::size_t total) {
    std::vector<char> buf(1 << 16);
    std::string head;
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return Clock::time_point();
        head.append(buf.data(), static_cast<std::size_t>(n));
        const auto at = head.find(kMarker);
        if (at != std::string::npos) {
            got = head.size() - at - kMarker.size();
            break;
        }
        if (head.size() > 1 << 20) head.erase(0, head.size() - kMarker.size());
    }
    while (got < total) {
        const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), total - got), 0);
        if (n <= 0) return Clock::time_point();
        got += static_cast<std::size_t>(n);
    }
    const Clock::time_point done = Clock::now();
    return send_all(fd, kAnswer.data(), kAnswer.size()) ? done : Clock::time_point();
}

// Sends the upload (its head and `total` bytes) on `fd`, waits for the
// receiver and reads its answer; MiB/s from the start of the send until the
// receiver's end time `done`.
double measure(int fd, std::size_t total, std::thread& receiver, Clock::time_point& done) {
    std::vector<char> block(1 << 16, 'x');
    const std::string head = upload_head(total);
    const auto start = Clock::now();
    bool ok = send_all(fd, head.data(), head.size());
    for (std::size_t sent = 0; ok && sent < total; sent += block.size())
        ok = send_all(fd, block.data(), std::min(block.size(), total - sent));
    receiver.join();
    // The answer, read whole before the client leaves.
    std::string answer;
    char buf[256];
    while (ok && answer.size() < kAnswer.size()) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok || answer != kAnswer || done == Clock::time_point()) return 0;
    const double seconds = std::chrono::duration<double>(done - start).count();
    return static_cast<double>(total) / (1024.0 * 1024.0) / seconds;
}

// CPU seconds (user and system) of this process's threads whose name
// starts with one of `prefixes`.
double threads_cpu(std::initializer_list<const char*> prefixes) {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        bool wanted = false;
        for (const char* p : prefixes) wanted = wanted || name.compare(0, std::strlen(p), p) == 0;
        if (!wanted) continue;
        std::string stat;
        std::getline(std::ifstream(task + "/stat"), stat);
        // Fields after the name in parentheses: utime and stime are the
        // 12th and 13th of them.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 1; i <= 13 && rest >> field; ++i) {
            if (i == 12) utime = std::stoull(field);
            if (i == 13) stime = std::stoull(field);
        }
        total += static_cast<double>(utime + stime) / tick;
    }
    ::closedir(dir);
    return total;
}

// CPU seconds of process `pid`, with those of its children it has waited for.
double process_cpu(pid_t pid) {
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    if (stat.empty()) return 0;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long sum = 0;
    for (int i = 1; i <= 15 && rest >> field; ++i)
        if (i >= 12) sum += std::stoull(field);  // utime, stime, cutime, cstime
    return static_cast<double>(sum) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The machine's load over the last minute (/proc/loadavg).
double load_average() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

double cpu_of(int who) {
    rusage use{};
    ::getrusage(who, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// The flood's source addresses, in the cards' namespace.
std::string flood_source(int i) { return "198.51.100." + std::to_string(100 + i); }
constexpr int kFloodSources = 40;
constexpr int kFloodPerSource = 10;

int descriptors() {
    int n = 0;
    for (int fd = 0; fd < 65536; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

// An answer with a chunked body of `total` bytes in chunks of `chunk`
// bytes (total a multiple of it), as a card writes it: its head, blocks of
// whole chunks (about 64 KiB of data each), the chunks left, the last
// chunk.
class ChunkedAnswer {
public:
    ChunkedAnswer(std::size_t total, std::size_t chunk) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk);
        one_ = size + std::string(chunk, 'c') + "\r\n";
        const std::size_t chunks = total / chunk;
        const std::size_t perBlock = std::max<std::size_t>(1, (64 << 10) / chunk);
        for (std::size_t i = 0; i < perBlock; ++i) block_ += one_;
        blocks_ = chunks / perBlock;
        rest_ = chunks % perBlock;
    }
    // Bytes of the whole answer.
    std::size_t size() const {
        return kHead.size() + blocks_ * block_.size() + rest_ * one_.size() + kTail.size();
    }
    // Writes it all on `fd`; false when the peer is gone.
    bool write(int fd) const {
        bool ok = send_all(fd, kHead.data(), kHead.size());
        for (std::size_t i = 0; ok && i < blocks_; ++i) ok = send_all(fd, block_.data(), block_.size());
        for (std::size_t i = 0; ok && i < rest_; ++i) ok = send_all(fd, one_.data(), one_.size());
        return ok && send_all(fd, kTail.data(), kTail.size());
    }

private:
    const std::string kHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string kTail = "0\r\n\r\n";
    std::string one_;
    std::string block_;
    std::size_t blocks_ = 0;
    std::size_t rest_ = 0;
};

// The card's side of one exchange: reads the request's head from `fd`, then
// writes the answer.
bool answer_request(int fd, const ChunkedAnswer& answer) {
    std::string head;
    char buf[4096];
    while (head.find(kMarker) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || head.size() > (64u << 10)) return false;
        head.append(buf, static_cast<std::size_t>(n));
    }
    return answer.write(fd);
}

const std::string kChunkedRequest = "GET /chunked HTTP/1.1\r\nHost: card\r\n\r\n";

// The client's side: asks on `fd` and reads the whole answer (`size`
// bytes, its end checked); seconds from the request until the last byte, or
// 0 on failure. The connection is closed.
double fetch(int fd, std::size_t size) {
    std::vector<char> buf(1 << 16);
    const auto start = Clock::now();
    bool ok = send_all(fd, kChunkedRequest.data(), kChunkedRequest.size());
    std::size_t got = 0;
    std::string last;
    while (ok && got < size) {
        const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), size - got), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        last.append(buf.data(), static_cast<std::size_t>(n));
        if (last.size() > 16) last.erase(0, last.size() - 16);
    }
    const auto done = Clock::now();
    ::close(fd);
    if (!ok || last.size() < 5 || last.compare(last.size() - 5, 5, "0\r\n\r\n") != 0) return 0;
    return std::chrono::duration<double>(done - start).count();
}

}  // namespace

int main() {
    std::string why;
    sltest::TestNetwork::Options options;
    options.host_addresses = {std::string(kRelay) + "/24"};
    options.card_addresses = {std::string(kCard) + "/24"};
    for (int i = 0; i < kFloodSources; ++i) options.card_addresses.push_back(flood_source(i) + "/24");
    auto net = sltest::TestNetwork::create(options, &why);
    if (!net) {
        std::fprintf(stderr, "relay bench: %s\n", sltest::namespaces_unavailable(why).c_str());
        return 1;
    }
    const char* mb = std::getenv("SL_RELAY_BENCH_MB");
    const std::size_t total = static_cast<std::size_t>(mb ? std::atoi(mb) : 512) << 20;

    // The relay logs to the console as in use; the console goes nowhere.
    g_out = ::dup(1);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devnull, 1);
    ::close(devnull);
    sl::set_relay_log_observer(observe);
    sl::tunables().relay_identify_delay_ms = 0;
    // For comparisons: another size of the bridge's queues.
    if (const char* q = std::getenv("SL_RELAY_BENCH_QUEUE")) sl::tunables().relay_queue_bytes = std::atoi(q);

    // The receiving card's listener (direct and socat paths).
    int sinkPort = 0;
    int sink = -1;
    net->in_cards([&] { sink = listen_on(kCard, sinkPort); });
    // socat in the host namespace, forwarding 127.0.0.1:socatPort to the sink.
    const int socatPort = 9400;
    pid_t socat = -1;
    net->in_host([&] {
        std::vector<std::string> args = {"socat",
                                         "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr,fork",
                                         "TCP:" + std::string(kCard) + ":" + std::to_string(sinkPort)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (posix_spawnp(&socat, "socat", nullptr, nullptr, argv.data(), environ) != 0) socat = -1;
    });
    if (socat < 0) {
        say("relay bench: cannot run socat (scripts/install-deps.sh installs it)\n");
        return 1;
    }

    // The relay, and an emulated server-mode card that the relay identifies
    // and lists; once listed it turns into a sink (reads and counts).
    void* relay = nullptr;
    const int cardPort = 9401;
    net->in_host([&] { relay = Start_Native_Server(cardPort); });
    if (relay == nullptr) {
        say("relay bench: the relay does not start\n");
        return 1;
    }
    emu::Controller controller;
    net->in_cards([&] {
        controller.set_property("pid", "bench0000000001");
        controller.start();
    });
    int channel = -1;
    std::unique_ptr<emu::ServerModeCard> card(new emu::ServerModeCard(controller));
    net->in_cards([&] { card->connect(kRelay, cardPort); });
    for (auto end = Clock::now() + std::chrono::seconds(20); channel < 0 && Clock::now() < end;) {
        channel = Get_Port_Pid("bench0000000001");
        if (channel < 0) ::poll(nullptr, 0, 2);
    }
    if (channel < 0) {
        say("relay bench: the card is not identified\n");
        return 1;
    }
    card->go_silent();

    const char* roundsText = std::getenv("SL_RELAY_BENCH_ROUNDS");
    const int rounds = std::max(5, roundsText ? std::atoi(roundsText) : 5);
    std::vector<double> rates[3];                  // direct, socat, relay: per round
    std::vector<double> relayDirect, relaySocat;   // the rounds' ratios
    double cpu[3] = {0, 0, 0};  // socat and relay CPU seconds over the rounds
    const double loadBefore = load_average();
    for (int round = 0; round < rounds; ++round) {
        double rate[3] = {0, 0, 0};
        for (int path = 0; path < 3; ++path) {
            Clock::time_point done;
            std::thread receiver;
            int client = -1;
            const double cpuBefore = path == 1 ? process_cpu(socat) : threads_cpu({"sl-relay", "sl-log"});
            if (path == 2) {
                const std::uint64_t want = card->bytes_received() + upload_head(total).size() + total;
                // Polled rather than waited for: a waiter would be woken by
                // every block the card reads, and the card would pay for it.
                receiver = std::thread([&, want] {
                    const auto end = Clock::now() + std::chrono::seconds(120);
                    while (card->bytes_received() < want && Clock::now() < end) ::poll(nullptr, 0, 1);
                    done = card->bytes_received() >= want ? Clock::now() : Clock::time_point();
                    if (done != Clock::time_point()) card->send_unsolicited(kAnswer);
                });
                net->in_host([&] { client = dial("127.0.0.1", channel); });
            } else {
                receiver = std::thread([&] {
                    const int peer = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
                    done = peer >= 0 ? receive(peer, total) : Clock::time_point();
                    if (peer >= 0) ::close(peer);
                });
                net->in_host([&] { client = path == 0 ? dial(kCard, sinkPort) : dial("127.0.0.1", socatPort); });
            }
            if (client < 0) {
                receiver.detach();
                say("relay bench: cannot connect (path %d)\n", path);
                return 1;
            }
            rate[path] = measure(client, total, receiver, done);
            rates[path].push_back(rate[path]);
            if (path == 1) {
                // socat's child for this transfer ends once both sides closed.
                for (auto end = Clock::now() + std::chrono::seconds(5);
                     process_cpu(socat) <= cpuBefore && Clock::now() < end;)
                    ::poll(nullptr, 0, 10);
                cpu[1] += process_cpu(socat) - cpuBefore;
            }
            if (path == 2) cpu[2] += threads_cpu({"sl-relay", "sl-log"}) - cpuBefore;
        }
        relayDirect.push_back(rate[0] > 0 ? rate[2] / rate[0] : 0.0);
        relaySocat.push_back(rate[1] > 0 ? rate[2] / rate[1] : 0.0);
        say("relay round %d: direct %.0f MiB/s, socat %.0f MiB/s, relay %.0f MiB/s: relay/direct %.2f\n", round + 1,
            rate[0], rate[1], rate[2], relayDirect.back());
    }
    const double gib = rounds * static_cast<double>(total) / (1024.0 * 1024.0 * 1024.0);
    say("relay throughput (%zu MiB, median of %d rounds, queue %d bytes, load %.1f then %.1f): direct %.0f MiB/s, "
        "socat %.0f MiB/s, relay %.0f MiB/s\n",
        total >> 20, rounds, sl::tunables().relay_queue_bytes, loadBefore, load_average(), median(rates[0]),
        median(rates[1]), median(rates[2]));
    say("relay cpu per GiB: relay %.2f s, socat %.2f s\n", cpu[2] / gib, cpu[1] / gib);
    // Chunked answers from the card: the card's connection is the bench's
    // from now on.
    const int rawCard = card->take_over();
    const char* chunkedText = std::getenv("SL_RELAY_BENCH_CHUNKED_MB");
    const char* smallText = std::getenv("SL_RELAY_BENCH_SMALL_MB");
    const std::size_t bulkData = static_cast<std::size_t>(chunkedText ? std::atoi(chunkedText) : 1024) << 20;
    const ChunkedAnswer bulkChunks(bulkData, 4096);
    const std::size_t smallTotal = static_cast<std::size_t>(smallText ? std::atoi(smallText) : 64) << 20;
    const ChunkedAnswer smallChunks(smallTotal, 16);
    // One exchange on `path` (0: direct, 1: through the relay): seconds, 0
    // on failure; `cpu` grows by the process's CPU seconds meanwhile.
    auto exchange = [&](int path, const ChunkedAnswer& answer, double& cpu) {
        std::thread cardSide;
        bool answered = false;
        int client = -1;
        if (path == 0) {
            cardSide = std::thread([&] {
                const int peer = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
                answered = peer >= 0 && answer_request(peer, answer);
                if (peer >= 0) ::close(peer);
            });
            net->in_host([&] { client = dial(kCard, sinkPort); });
        } else {
            cardSide = std::thread([&] { answered = answer_request(rawCard, answer); });
            net->in_host([&] { client = dial("127.0.0.1", channel); });
        }
        const double cpuBefore = cpu_of(RUSAGE_SELF);
        const double seconds = client >= 0 ? fetch(client, answer.size()) : 0;
        if (client < 0) ::shutdown(rawCard, SHUT_RDWR);  // the card side stops waiting
        cardSide.join();
        cpu += cpu_of(RUSAGE_SELF) - cpuBefore;
        return answered ? seconds : 0.0;
    };
    std::vector<double> chunkedRates[2], chunkedRatios;
    double chunkedCpu[2] = {0, 0}, smallCpu[2] = {0, 0};
    bool chunkedMoved = rawCard >= 0;
    for (int round = 0; chunkedMoved && round < rounds; ++round) {
        double rate[2] = {0, 0};
        for (int path = 0; path < 2; ++path) {
            const double seconds = exchange(path, bulkChunks, chunkedCpu[path]);
            rate[path] = seconds > 0 ? static_cast<double>(bulkData) / (1024.0 * 1024.0) / seconds : 0;
            chunkedRates[path].push_back(rate[path]);
            chunkedMoved = chunkedMoved && seconds > 0;
        }
        chunkedRatios.push_back(rate[0] > 0 ? rate[1] / rate[0] : 0.0);
        say("relay chunked round %d: direct %.0f MiB/s, relay %.0f MiB/s: relay/direct %.2f\n", round + 1, rate[0],
            rate[1], chunkedRatios.back());
    }
    for (int round = 0; chunkedMoved && round < 3; ++round)
        for (int path = 0; path < 2; ++path)
            chunkedMoved = chunkedMoved && exchange(path, smallChunks, smallCpu[path]) > 0;
    const double chunkedGib = rounds * static_cast<double>(bulkData) / (1024.0 * 1024.0 * 1024.0);
    say("relay chunked answers (%zu MiB in 4 KiB chunks, median of %d rounds): direct %.0f MiB/s, relay %.0f MiB/s; "
        "process cpu per GiB: direct %.2f s, relay %.2f s\n",
        bulkData >> 20, rounds, median(chunkedRates[0]), median(chunkedRates[1]), chunkedCpu[0] / chunkedGib,
        chunkedCpu[1] / chunkedGib);
    say("relay small chunks (%zu MiB in 16-byte chunks, 3 rounds): process cpu direct %.2f s, relay %.2f s\n",
        smallTotal >> 20, smallCpu[0], smallCpu[1]);
    if (rawCard >= 0) ::close(rawCard);
    card.reset();
    ::kill(socat, SIGTERM);
    ::waitpid(socat, nullptr, 0);
    ::close(sink);

    // Connect/disconnect cycles of a card the relay identifies each time.
    int fdsAfterWarmup = 0, fdsAfterAll = 0;
    long rssAfterWarmup = 0, rssAfterAll = 0;
    const char* cyclesText = std::getenv("SL_RELAY_BENCH_CYCLES");
    const int cycles = cyclesText ? std::max(100, std::atoi(cyclesText)) : 1000;
    const auto cyclesStart = Clock::now();
    bool cyclesOk = true;
    for (int i = 0; i < cycles && cyclesOk; ++i) {
        const int closedBefore = g_closedChannels.load();
        {
            emu::ServerModeCard server(controller);
            net->in_cards([&] { server.connect(kRelay, cardPort); });
            const auto end = Clock::now() + std::chrono::seconds(20);
            while (Get_Port_Pid("bench0000000001") < 0 && Clock::now() < end) ::poll(nullptr, 0, 1);
            cyclesOk = Get_Port_Pid("bench0000000001") > 0;
            server.close();
        }
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (g_closedChannels.load() <= closedBefore && Clock::now() < end) ::poll(nullptr, 0, 1);
        cyclesOk = cyclesOk && g_closedChannels.load() > closedBefore;
        controller.clear_log();
        controller.end_all_sessions();
        if (i == 99) {  // the first 100 cycles warm up
            fdsAfterWarmup = descriptors();
            rssAfterWarmup = rss_kib();
        }
    }
    const double cycleSeconds = std::chrono::duration<double>(Clock::now() - cyclesStart).count();
    fdsAfterAll = descriptors();
    rssAfterAll = rss_kib();

    // The flood, with the relay's defaults for identifications.
    const sl::Tunables saved = sl::tunables();
    sl::tunables() = sl::Tunables();
    const char* floodText = std::getenv("SL_RELAY_BENCH_FLOOD_S");
    const int floodSeconds = floodText ? std::max(1, std::atoi(floodText)) : 10;
    std::vector<std::string> sources;
    for (int i = 0; i < kFloodSources; ++i) sources.push_back(flood_source(i));
    long dials = 0;
    double peersCpu = 0;
    double floodWall = 0, processCpu = 0;
    {
        const double cpuBefore = cpu_of(RUSAGE_SELF);
        const auto floodStart = Clock::now();
        sltest::RedialingPeers peers(*net, kFloodPerSource, sources, kRelay, cardPort);
        ::poll(nullptr, 0, floodSeconds * 1000);
        peers.stop();
        floodWall = std::chrono::duration<double>(Clock::now() - floodStart).count();
        processCpu = cpu_of(RUSAGE_SELF) - cpuBefore;
        dials = peers.dials();
        peersCpu = peers.cpu();
    }
    sl::tunables() = saved;
    Stop_Server(relay);
    controller.stop();
    say("relay flood of %d peers from %d addresses for %.1f s: %ld dials, %.0f per second; cpu per dial: "
        "relay %.3f ms, whole process %.3f ms\n",
        kFloodSources * kFloodPerSource, kFloodSources, floodWall, dials, dials / std::max(floodWall, 1e-9),
        dials > 0 ? 1000.0 * (processCpu - peersCpu) / static_cast<double>(dials) : 0.0,
        dials > 0 ? 1000.0 * processCpu / static_cast<double>(dials) : 0.0);

    const bool flat = cyclesOk && fdsAfterAll == fdsAfterWarmup && rssAfterAll - rssAfterWarmup <= 1024;
    say("relay cycles %d in %.1f s: descriptors %d after 100, %d after %d; memory %ld KiB after 100, "
        "%ld KiB after %d: %s\n",
        cycles, cycleSeconds, fdsAfterWarmup, fdsAfterAll, cycles, rssAfterWarmup, rssAfterAll, cycles,
        flat ? "flat" : (cyclesOk ? "NOT FLAT" : "A CYCLE FAILED"));
    say("relay direct ratio %.2f target 0.8\n", median(relayDirect));
    say("relay ratio %.2f target 1.0\n", median(relaySocat));
    say("relay chunked ratio %.2f target 0.6\n", median(chunkedRatios));
    say("relay small chunks cpu ratio %.2f target 3.0\n", smallCpu[0] > 0 ? smallCpu[1] / smallCpu[0] : 0.0);
    const bool moved = std::find(rates[2].begin(), rates[2].end(), 0.0) == rates[2].end();
    return flat && moved && chunkedMoved ? 0 : 1;
}
