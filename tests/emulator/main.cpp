// screenlink-emulator: the controller emulator as a program, for demos and
// for host developers without hardware.
//
//   screenlink-emulator [--address A] [--port N] [--user U] [--password P]
//                       [--storage DIR]
//
// Prints "listening A:PORT" on one line once it accepts connections, and
// stops cleanly on SIGINT or SIGTERM.
#include "emulator/emulator.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <string>

namespace {

void usage(const char* prog) {
    std::fprintf(stderr,
                 "usage: %s [--address ADDR] [--port PORT] [--user USER] [--password PASSWORD] [--storage DIR]\n"
                 "  --address   loopback address to listen on (default 127.0.0.2)\n"
                 "  --port      TCP port, 0 for any free one (default 0)\n"
                 "  --user      account name (default mirel)\n"
                 "  --password  account password (default mirel; or SCREENLINK_EMULATOR_PASSWORD)\n"
                 "  --storage   folder of the file store (default none)\n",
                 prog);
}

}  // namespace

int main(int argc, char** argv) {
    emu::Config cfg;
    if (const char* pw = std::getenv("SCREENLINK_EMULATOR_PASSWORD")) cfg.password = pw;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                usage(argv[0]);
                std::exit(2);
            }
            out = argv[++i];
        };
        std::string v;
        if (a == "--address") value(cfg.address);
        else if (a == "--port") {
            value(v);
            char* end = nullptr;
            long p = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || p < 0 || p > 65535) {
                std::fprintf(stderr, "bad port: %s\n", v.c_str());
                return 2;
            }
            cfg.port = static_cast<int>(p);
        } else if (a == "--user") value(cfg.user);
        else if (a == "--password") value(cfg.password);
        else if (a == "--storage") value(cfg.storage_dir);
        else if (a == "--help" || a == "-h") {
            usage(argv[0]);
            return 0;
        } else {
            usage(argv[0]);
            return 2;
        }
    }

    // Block the stop signals in every thread; the main thread takes them
    // with sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    emu::Controller controller(cfg);
    try {
        controller.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::cout << "listening " << cfg.address << ":" << controller.port() << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);
    controller.stop();
    std::cout << "stopped" << std::endl;
    return 0;
}
