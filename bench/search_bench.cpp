// One search against the largest replies the limits allow, at the record cap.
//
// A host of three links (the test harness's network namespaces), one local
// address on each: a search takes at most 30 replies per address, 90 in all.
// Behind each link 30 controllers answer with a reply of the largest
// datagram (65,507 bytes) that the reply parser still takes, in one of two
// shapes:
//
//   members   "output" holds as many members as fit ("k00001":"v", ...)
//   values    "output" holds the record's fields and one array of as many
//             numbers as the value limit lets through
//
// The replies are fed as fast as the library reads them: a feeder in the
// library's namespace watches the receive queues of port 10000 and lets the
// next reply go whenever the last one has gone and they hold less than one
// reply (which takes some 100 KiB of a socket's buffer), so that no reply is
// lost to a full buffer and the next waits while the library reads one. Each shape runs
// in a child process of its own, forked before the search, whose peak
// resident size (reset first through /proc/self/clear_refs) is the search's.
//
// Reported per shape: records found (of 90), the search's time against its
// 1.5 s deadline, the CPU time of the searching thread, and its peak
// resident growth against the bytes of the 90 replies. A search reads until
// its deadline and may end past it by the one read it began before it: at
// most 100 ms, so that a search takes 1.6 s at most. A search keeps only a
// record's fields of each reply and builds no tree of it, so what it holds
// at its peak is the records, the datagram being read and, for the members
// shape, the member names of its "output" (checked for a repeated one).
// Summary: "search time ratio <slowest search / 1.6 s> target 1.0" and
// "search memory ratio <largest peak growth / the replies' bytes> target 3.0".
#include "screenlink.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "discovery/Broadcast.h"
#include "protocol/JsonParse.h"
#include "protocol/Tunables.h"
#include "support/netns.h"
#include "support/udp_rig.h"

namespace {

using sl::bench::status_kib;
using Clock = std::chrono::steady_clock;
using sltest::kLinks;

constexpr int kPerLink = 30;  // one address's share
constexpr std::size_t kLargest = sl::kLargestDatagram;

// The record's own fields, as a controller on link `l` gives them.
std::string record_fields(int l, int i) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "\"ip\":\"%s\",\"barcode\":\"B%d%02d\",\"pid\":\"a0b1c2d3%d%02d\","
                  "\"controllername\":\"card %d-%d\",\"width\":\"1920\",\"height\":\"1080\"",
                  kLinks[l].card, l, i, l, i, l, i);
    return text;
}

// A reply of exactly kLargest bytes in the shape asked for.
std::string largest_reply(bool members, int l, int i) {
    const std::string head = "{\"remotefunction\":{\"name\":\"SearchController\",\"output\":{" +
                             record_fields(l, i);
    const std::string tail = "}}}";
    // Room kept for the text member that fills the reply to the byte.
    const std::size_t keep = 16 + tail.size();
    std::string text = head;
    if (members) {
        char member[32];
        for (int k = 0;; ++k) {
            const int n = std::snprintf(member, sizeof member, ",\"k%05d\":\"v\"", k);
            if (text.size() + static_cast<std::size_t>(n) + keep > kLargest) break;
            text += member;
        }
    } else {
        // Every number is a value: stay under the limit, with room for the
        // envelope's and the record's values.
        const std::size_t most = sl::tunables().json_value_limit - 64;
        text += ",\"pad\":[0";
        for (std::size_t k = 1; k < most && text.size() + 2 + 1 + keep <= kLargest; ++k) text += ",0";
        text += "]";
    }
    const std::string fill_head = ",\"z\":\"";
    const std::size_t room = kLargest - text.size() - tail.size();
    text += fill_head + std::string(room - fill_head.size() - 1, 'z') + "\"";
    text += tail;
    return text;
}

// Bytes waiting in the receive queues of port 10000, as the calling thread's
// namespace lists them; -1 when no such socket is open yet.
long queued_on_search_port() {
    std::ifstream in("/proc/thread-self/net/udp");
    std::string line;
    std::getline(in, line);  // the heading
    long total = -1;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string slot, local, remote, state, queues;
        words >> slot >> local >> remote >> state >> queues;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, ":2710") != 0) continue;
        const std::size_t colon = queues.find(':');
        if (colon == std::string::npos) continue;
        total = std::max(total, 0L) + std::strtol(queues.c_str() + colon + 1, nullptr, 16);
    }
    return total;
}

struct Outcome {
    int rc = -99;
    int records = -1;
    double seconds = 0;
    double cpu = 0;
    long growth_kib = -1;
};

// One search in this (forked) process, fed with these replies.
Outcome run_search(sltest::TestNetwork& net, const std::vector<std::vector<std::string>>& replies) {
    Outcome o;
    // A reply is granted, taken by one sender, then sent; the next is granted
    // once the last one has gone and the queues hold less than one reply.
    std::atomic<int> granted{0};
    std::atomic<int> taken{0};
    std::atomic<int> sent{0};
    std::atomic<bool> searching{true};
    const int total = static_cast<int>(replies.size() * replies[0].size());

    std::vector<std::thread> senders;
    for (int l = 0; l < 3; ++l) {
        senders.emplace_back([&, l] {
            sltest::behind(net, l, [&] {
                for (const std::string& reply : replies[static_cast<std::size_t>(l)]) {
                    for (;;) {
                        int t = taken.load();
                        if (t < granted.load() && taken.compare_exchange_weak(t, t + 1)) break;
                        if (!searching.load()) return;
                        std::this_thread::sleep_for(std::chrono::microseconds(20));
                    }
                    sltest::send_to_searches(kLinks[l].card, {reply}, kLinks[l].host);
                    ++sent;
                }
            });
        });
    }
    std::thread feeder([&] {
        net.in_host([&] {
            while (searching.load() && granted.load() < total) {
                const long queued = queued_on_search_port();
                if (queued >= 0 && queued < 64 * 1024 && sent.load() == granted.load()) ++granted;
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    });

    std::vector<ControllerData> out(static_cast<std::size_t>(total) + 16);
    {
        std::ofstream("/proc/self/clear_refs") << "5";
    }
    const long before = status_kib("VmRSS:");
    net.in_host([&] {
        const double cpu = sl::bench::cpu_seconds(RUSAGE_THREAD);
        const auto start = Clock::now();
        int count = 0;
        o.rc = search_card(out.data(), &count);
        o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        o.cpu = sl::bench::cpu_seconds(RUSAGE_THREAD) - cpu;
        o.records = count;
    });
    o.growth_kib = status_kib("VmHWM:") - before;
    searching = false;
    feeder.join();
    for (auto& t : senders) t.join();
    return o;
}

}  // namespace

int main() {
    std::string why;
    auto net = sltest::TestNetwork::create(sltest::three_links(), &why);
    if (!net) {
        std::fprintf(stderr, "search bench: %s\n", sltest::namespaces_unavailable(why).c_str());
        return 1;
    }
    double slowest = 0;
    long largest_growth = 0;
    const double replies_kib = 3.0 * kPerLink * kLargest / 1024.0;
    int status = 0;
    for (bool members : {true, false}) {
        std::vector<std::vector<std::string>> replies(3);
        for (int l = 0; l < 3; ++l)
            for (int i = 0; i < kPerLink; ++i) replies[static_cast<std::size_t>(l)].push_back(largest_reply(members, l, i));
        // The shape holds: every reply is the largest datagram and is read.
        ptree rf;
        std::string message, code;
        bool refused = false;
        const int parsed = ParseJson(replies[0][0], "SearchController", rf, message, code, refused);
        if (replies[0][0].size() != kLargest || parsed != 0) {
            std::fprintf(stderr, "search bench: a reply of %zu bytes reads as %d\n", replies[0][0].size(), parsed);
            return 1;
        }
        int fds[2];
        if (::pipe(fds) != 0) return 1;
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            const Outcome o = run_search(*net, replies);
            const ssize_t wrote = ::write(fds[1], &o, sizeof o);
            ::_exit(wrote == static_cast<ssize_t>(sizeof o) ? 0 : 1);
        }
        ::close(fds[1]);
        Outcome o;
        const ssize_t got = ::read(fds[0], &o, sizeof o);
        ::close(fds[0]);
        int child_status = 0;
        ::waitpid(child, &child_status, 0);
        if (got != static_cast<ssize_t>(sizeof o) || o.rc != 0) {
            std::fprintf(stderr, "search bench: the %s search failed (%d)\n", members ? "members" : "values", o.rc);
            status = 1;
            continue;
        }
        std::printf("%-8s replies of %zu bytes: %d of %d records in %.3f s (deadline 1.5 s, at most 1.6 s), "
                    "cpu %.3f s, peak growth %.1f MiB (the replies: %.1f MiB)\n",
                    members ? "members" : "values", kLargest, o.records, 3 * kPerLink, o.seconds, o.cpu,
                    o.growth_kib / 1024.0, replies_kib / 1024.0);
        if (o.seconds > slowest) slowest = o.seconds;
        if (o.growth_kib > largest_growth) largest_growth = o.growth_kib;
    }
    std::printf("search time ratio %.2f target 1.0\n", slowest / 1.6);
    std::printf("search memory ratio %.2f target 3.0\n", largest_growth / replies_kib);
    return status;
}
