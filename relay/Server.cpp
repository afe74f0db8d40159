// The relay's lifecycle: the exported start and stop functions, the card
// listener, the accept loop for cards and the per-card thread that opens the
// card's channel and drives it through identification and bridging.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>

#include "protocol/Boundary.h"
#include "protocol/HttpClient.h"
#include "protocol/Sleep.h"
#include "protocol/Tunables.h"
#include "relay/Bridge.h"
#include "relay/Relay.h"

bool g_bNative = false;
std::atomic<int> g_bServerRun{0};
int g_sockServer = -1;

namespace sl {

std::mutex& relay_listener_lock() {
    static std::mutex lock;
    return lock;
}

std::atomic<int>& relay_cards_running() {
    static std::atomic<int> running{0};
    return running;
}

namespace {

// An accept loop runs (or is about to): a second start is refused.
std::atomic<bool> g_loopActive{false};

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackScale = 4;
#else
constexpr std::size_t kStackScale = 1;
#endif
// Stacks of the relay's many threads: small enough that SL_RELAY_MAX_CARDS
// cards fit in a 32-bit address space. A per-card thread runs an HTTP
// session; a bridge only its loop (its queues are on the heap).
constexpr std::size_t kCardStack = kStackScale * 1024 * 1024;
constexpr std::size_t kBridgeStack = kStackScale * 256 * 1024;

void pause_ms(long ms) { sleep_for(std::chrono::milliseconds(ms)); }

struct Task {
    const char* name;  // the thread's name (at most 15 characters)
    std::function<void()> body;
};

void* run_task(void* arg) {
    std::unique_ptr<Task> task(static_cast<Task*>(arg));
    pthread_setname_np(pthread_self(), task->name);
    guard_void(task->name, task->body);
    return nullptr;
}

// Starts `body` on a new thread, joinable (its id in *thread) or detached
// (thread null). No exception leaves the thread. False when no thread could
// be started (body not run).
bool start_thread(const char* name, std::function<void()> body, std::size_t stack,
                  pthread_t* thread) {
    int& faults = tunables().relay_thread_start_faults;
    if (faults > 0) {
        --faults;
        return false;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    if (stack > 0) pthread_attr_setstacksize(&attr, stack);
    if (thread == nullptr) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    std::unique_ptr<Task> task(new Task{name, std::move(body)});
    pthread_t id;
    const int rc = pthread_create(&id, &attr, &run_task, task.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    task.release();
    if (thread != nullptr) *thread = id;
    return true;
}

int new_stream_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool bind_to(int fd, in_addr_t address, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

int set_reuse(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void close_listener(int listener) {
    {
        std::lock_guard<std::mutex> hold(relay_listener_lock());
        if (g_sockServer == listener) g_sockServer = -1;
    }
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
}

// Ends a start that opened nothing: the run flag goes back to 0 unless a
// stop already cleared it.
void start_failed() {
    int running = 1;
    g_bServerRun.compare_exchange_strong(running, 0);
    g_loopActive = false;
}

// The channel listener of a card: port 0 on `address`, bound with retries.
// -1 when it cannot be opened (nothing left open).
int open_channel(in_addr_t address) {
    const int fd = new_stream_socket();
    if (fd < 0) return -1;
    const Tunables& t = tunables();
    for (int failures = 0; !bind_to(fd, address, 0);) {
        if (++failures >= t.relay_channel_bind_attempts) {
            ::close(fd);
            return -1;
        }
        output("channel client bind error!");
        pause_ms(t.relay_channel_bind_retry_ms);
    }
    if (::listen(fd, 2) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

// Runs a bridge on a thread of its own; false (nothing started) when no
// thread can be had. Once the bridge has ended its listener refuses
// connections at once (an identification still under way then fails now,
// not after its time limits); the per-card thread closes it.
bool start_bridge(int listener, int card, const std::atomic<int>* run, bool identification,
                  pthread_t& thread) {
    return start_thread(
        "sl-relay-bridge",
        [=] {
            Server2Server(listener, card, run, identification);
            ::shutdown(listener, SHUT_RDWR);
        },
        kBridgeStack, &thread);
}

void native_channel(int card, int listener, int port) {
    pthread_t bridge;
    if (!start_bridge(listener, card, &g_bServerRun, false, bridge)) {
        ::close(card);
        ::close(listener);
        output("[channel] cannot start a bridge thread; card closed");
        output("close channel:0");
        return;
    }
    pause_ms(tunables().relay_identify_delay_ms);
    ControllerData record{};
    if (guard("relay identification", -1, [&] { return Get_CardInfo(port, record); }) == 0)
        registry_insert(port, record);
    pthread_join(bridge, nullptr);
    registry_remove(port);
    ::close(listener);
    output("close channel:0");
}

void proxy_channel(int card, int listener, int idPort) {
    std::atomic<int> idRun{-1};
    pthread_t bridge;
    if (!start_bridge(listener, card, &idRun, true, bridge)) {
        ::close(card);
        ::close(listener);
        output("[channel] cannot start a bridge thread; card closed");
        return;
    }
    pause_ms(tunables().relay_identify_delay_ms);
    int port = 0;
    guard_void("relay identification", [&] {
        std::string barcode, pid;
        if (Get_CardIndenter(idPort, barcode, pid) == 0) port = Get_Config_Port(barcode);
    });
    // The identification is over: its bridge ends now if its client has
    // not already come and gone.
    idRun = 0;
    pthread_join(bridge, nullptr);
    if (port <= 0) {
        ::close(card);
        ::close(listener);
        output("match fail!");
        return;
    }
    ::close(listener);
    output("match " + std::to_string(port) + "ok!");

    const int fixed = new_stream_socket();
    if (fixed < 0) {
        ::close(card);
        return;
    }
    if (set_reuse(fixed) != 0) {
        ::close(fixed);
        ::close(card);
        output("[channel] Socket bind error. ");
        return;
    }
    if (!bind_to(fixed, INADDR_ANY, port)) {
        output("[channel] Socket bind error. ");
        ::close(fixed);
        ::close(card);
        return;
    }
    if (::listen(fixed, 2) != 0) {
        ::close(fixed);
        ::close(card);
        return;
    }
    output("begin channel:" + std::to_string(port));
    Server2Server(fixed, card, &g_bServerRun);
    ::close(fixed);
    output("close channel:" + std::to_string(port));
}

// Waits until the listener has a card or the relay stops; false on stop.
bool wait_for_card(int listener) {
    const Tunables& t = tunables();
    while (g_bServerRun.load() != 0) {
        pollfd p{listener, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(t.relay_turn_ms));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) pause_ms(t.relay_accept_error_ms);
    }
    return false;
}

}  // namespace
}  // namespace sl

int CreateServer(int port) {
    const sl::Tunables& t = sl::tunables();
    const int fd = sl::new_stream_socket();
    if (fd < 0) return -1;
    if (sl::set_reuse(fd) != 0) {
        ::close(fd);
        return -1;
    }
    if (!sl::bind_to(fd, INADDR_ANY, port)) {
        bool bound = false;
        for (int retry = 1; retry <= t.relay_bind_retries && !bound; ++retry) {
            sl::pause_ms(t.relay_bind_retry_ms);
            bound = sl::bind_to(fd, INADDR_ANY, port);
            output("[server] Socket bind error. ");
        }
        if (!bound) {
            ::close(fd);
            return -1;
        }
    }
    if (::listen(fd, 5) != 0) {
        output("[server] Socket Listen error.");
        ::close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> hold(sl::relay_listener_lock());
    g_sockServer = fd;
    return fd;
}

void ListenProc(int listener) {
    const sl::Tunables& t = sl::tunables();
    int running = 1;
    g_bServerRun.compare_exchange_strong(running, 100);  // never moves a stop forward
    while (g_bServerRun.load() != 0) {
        output("waiting for card connecting ...");
        if (!sl::wait_for_card(listener)) break;
        const int card = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (card < 0) {
            const bool quiet = errno == EINTR || errno == ECONNABORTED || errno == EAGAIN;
            if (!quiet && g_bServerRun.load() != 0) sl::pause_ms(t.relay_accept_error_ms);
            continue;
        }
        if (socket_tcp_alive(card) != 0) {
            output("[card] set time keep alive error");
            ::close(card);
            continue;
        }
        output("a card connecting");
        std::atomic<int>& cards = sl::relay_cards_running();
        int cap = t.relay_max_cards;
        if (cap <= 0 || cap > SL_RELAY_MAX_CARDS) cap = SL_RELAY_MAX_CARDS;
        if (cards.load() >= cap) {
            ::close(card);
            output("[card] " + std::to_string(cap) + " cards already connected; card closed");
            continue;
        }
        ++cards;
        const bool started = sl::start_thread(
            "sl-relay-card",
            [card] {
                struct Count {
                    ~Count() { --sl::relay_cards_running(); }
                } count;
                Client2Server(card);
            },
            sl::kCardStack, nullptr);
        if (!started) {
            --cards;
            ::close(card);
            output("[card] cannot start a thread for the card; card closed");
        }
    }
    sl::close_listener(listener);
    sl::g_loopActive = false;
}

void Client2Server(int card) {
    output("card match port.");
    const in_addr_t address = g_bNative ? INADDR_ANY : INADDR_LOOPBACK;
    const int listener = sl::open_channel(address);
    const int port = listener >= 0 ? sl::local_port(listener) : -1;
    if (listener < 0 || port < 0) {
        if (listener >= 0) ::close(listener);
        ::close(card);
        output("close channel:0");
        return;
    }
    if (g_bNative)
        sl::native_channel(card, listener, port);
    else
        sl::proxy_channel(card, listener, port);
}

namespace {

struct RelayHandle {
    pthread_t thread;
};

// Marks the relay running before its listener opens, so that a stop that
// comes meanwhile is not lost. False when a relay already runs.
bool begin_start() {
    bool idle = false;
    if (!sl::g_loopActive.compare_exchange_strong(idle, true)) {
        output("relay already running");
        return false;
    }
    g_bServerRun = 1;
    return true;
}

}  // namespace

extern "C" SCREENLINK_API void* Start_Native_Server(int port) {
    return sl::guard("Start_Native_Server", static_cast<void*>(nullptr), [&]() -> void* {
        output("start native server!");
        if (port < 0 || port > 65535 || !begin_start()) {
            output("exit native server!");
            return nullptr;
        }
        g_bNative = true;
        const int listener = CreateServer(port);
        if (listener < 0) {
            sl::g_loopActive = false;  // the run flag stays as it is: Stop_Server tidies up
            output("exit native server!");
            return nullptr;
        }
        std::unique_ptr<RelayHandle> handle(new RelayHandle);
        if (!sl::start_thread("sl-relay-accept", [listener] { ListenProc(listener); }, 0,
                              &handle->thread)) {
            sl::close_listener(listener);
            sl::g_loopActive = false;
            output("exit native server!");
            return nullptr;
        }
        return handle.release();
    });
}

extern "C" SCREENLINK_API void Stop_Server(void* handle) {
    sl::guard_void("Stop_Server", [&] {
        output("stop native server!");
        const int was = g_bServerRun.exchange(0);
        bool open = false;
        {
            std::lock_guard<std::mutex> hold(sl::relay_listener_lock());
            if (g_sockServer >= 0) {
                open = true;
                ::shutdown(g_sockServer, SHUT_RDWR);  // wakes the accept loop at once
            }
        }
        if (was == 0 && !open) return;
        std::unique_ptr<RelayHandle> relay(static_cast<RelayHandle*>(handle));
        if (relay) pthread_join(relay->thread, nullptr);
        output("server close!");
    });
}

extern "C" SCREENLINK_API int Start_Proxy(void) {
    return sl::guard("Start_Proxy", 0, [] {
        output("version 1.1 2019-10-31!");
        if (!begin_start()) return 0;
        g_bNative = false;
        const int port = Read_Config();
        output("already read config!");
        if (port <= 0) {
            sl::start_failed();
            return 0;
        }
        const int listener = CreateServer(port);
        if (listener < 0) {
            sl::start_failed();
            return 0;
        }
        output("server is listening!");
        ListenProc(listener);
        return 0;
    });
}

SCREENLINK_API void Set_server(char* ip) {
    sl::guard_void("Set_server", [&] {
        if (ip != nullptr) g_sServiceIp = ip;
    });
}
