// Resident memory of one call against the worst replies the limits allow.
//
// A controller (the emulator, in a child process on loopback) answers
// "listSensor" with a scripted body, and one get_sensor call reads it in a
// child of its own, forked from this single-threaded process, so that its
// peak resident size is the call's alone (the kernel's high-water mark is
// reset first, through /proc/self/clear_refs).
//
//   accepted   the largest reply both limits let through: just below the
//              value limit, its texts filling the byte limit
//   refused    8 MiB of small sensor records, far past the value limit: the
//              call returns the reply-limit code before any tree is built
//   unbounded  the same reply with the value limit lifted, to show what a
//              bound on bytes alone let a reply cost
//
// Summary: "reply memory ratio <peak growth of the accepted reply / the byte
// limit> target 6" (lower is better): one call never holds more than a few
// times the bytes a reply may have.
#include "screenlink.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "emulator/emulator.h"
#include "protocol/Tunables.h"

namespace {

using sl::bench::status_kib;

// {"remotefunction":{"name":"listSensor","output":{"sensorList":[...]}}}
// with `records` records of four members, each value `width` bytes long.
std::string listing(std::size_t records, std::size_t width) {
    const std::string value(width, 'v');
    std::string body = "{\"remotefunction\":{\"name\":\"listSensor\",\"output\":{\"sensorList\":[";
    body.reserve(records * (4 * (width + 20)) + 128);
    for (std::size_t i = 0; i < records; ++i) {
        if (i != 0) body += ',';
        body += "{\"value\":\"1\",\"sequence\":\"" + value + "\",\"sensorstate\":\"" + value +
                "\",\"sensoraddress\":\"" + value + "\"}";
    }
    body += "]}}}";
    return body;
}

struct Measure {
    int rc = -99;
    long growth_kib = -1;
};

// One get_sensor in a fresh child: its result and its peak growth in KiB.
Measure measure(int port, std::size_t valueLimit) {
    int fds[2];
    if (pipe(fds) != 0) return Measure();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        sl::tunables().json_value_limit = valueLimit;
        Measure m;
        {
            std::ofstream("/proc/self/clear_refs") << "5";
        }
        const long before = status_kib("VmRSS:");
        std::vector<SensorInfo> sensors(SL_SENSOR_CAPACITY);
        int count = 0;
        // The request log goes nowhere: it is not what is measured.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        m.rc = get_sensor("127.0.0.2", static_cast<unsigned short>(port), "mirel", "mirel",
                          sensors.data(), &count);
        m.growth_kib = status_kib("VmHWM:") - before;
        if (write(fds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    Measure m;
    if (pid < 0 || read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = Measure();
    close(fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return m;
}

// The emulator in a child process, answering "listSensor" with `body`; its
// port, or -1. It stops when `stop` (the other end of its pipe) closes.
pid_t serve(const std::string& body, int& port, int& stop) {
    int ready[2], quit[2];
    if (pipe(ready) != 0 || pipe(quit) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(quit[1]);
        emu::Config cfg;
        cfg.worker_threads = 2;
        emu::Controller controller(cfg);
        controller.script("listSensor", emu::Script::raw(body));
        controller.start();
        const int p = controller.port();
        if (write(ready[1], &p, sizeof p) != static_cast<ssize_t>(sizeof p)) _exit(1);
        char c;
        while (read(quit[0], &c, 1) > 0) {
        }
        controller.stop();
        _exit(0);
    }
    close(ready[1]);
    close(quit[0]);
    port = -1;
    if (read(ready[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) port = -1;
    close(ready[0]);
    stop = quit[1];
    return pid;
}

void finish(pid_t pid, int stop) {
    close(stop);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

int main() {
    const sl::Tunables defaults;
    const std::size_t byteLimit = defaults.json_reply_limit;
    const std::size_t valueLimit = defaults.json_value_limit;
    // Five values a record (the element and its four members); the texts take
    // what is left of the byte limit.
    const std::size_t records = (valueLimit - 8) / 5;
    std::size_t width = byteLimit / records / 3;
    std::string accepted = listing(records, width);
    while (accepted.size() > byteLimit) accepted = listing(records, --width);
    // Small records up to the byte limit.
    const std::size_t each = listing(2, 1).size() - listing(1, 1).size();
    const std::string hostile = listing((byteLimit - 256) / each, 1);

    struct Run {
        const char* name;
        const std::string* body;
        std::size_t limit;
    };
    const Run runs[] = {
        {"accepted", &accepted, valueLimit},
        {"refused", &hostile, valueLimit},
        {"unbounded", &hostile, static_cast<std::size_t>(-1)},
    };
    long acceptedKib = -1;
    int status = 0;
    for (const Run& run : runs) {
        int port = -1, stop = -1;
        const pid_t server = serve(*run.body, port, stop);
        if (server < 0 || port < 0) {
            std::fprintf(stderr, "emulator did not start\n");
            return 1;
        }
        const Measure m = measure(port, run.limit);
        finish(server, stop);
        std::printf("%-10s reply %7.2f MiB  result %4d  peak growth %8.1f MiB (%.1f x the reply)\n",
                    run.name, run.body->size() / 1048576.0, m.rc, m.growth_kib / 1024.0,
                    m.growth_kib * 1024.0 / static_cast<double>(run.body->size()));
        if (run.body == &accepted) {
            acceptedKib = m.growth_kib;
            if (m.rc != 0) status = 1;
        } else if (run.limit == valueLimit && m.rc != sl::kReplyLimitCode) {
            status = 1;
        }
    }
    std::printf("reply memory ratio %.2f target 6\n",
                acceptedKib * 1024.0 / static_cast<double>(byteLimit));
    return status;
}
