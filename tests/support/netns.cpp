/*
 * Creates the network namespaces that the UDP tests run in, starts helper programs such as `ip`,
 * and checks that a thread is contained before it sends anything. TestNetwork::create builds a
 * name from the process id and a counter, makes each namespace through run_tool, wires up the veth
 * pairs (and a bridge for the same-LAN case), and then waits in links_running until every
 * interface is up and running. Each created name also goes into a fixed slot table that the
 * destructor, an atexit hook and the fatal-signal handlers read to remove it. Names left by dead
 * earlier runs are found by parsing the pid back out of the name. Code run through run_in reaches
 * thread_is_contained via enter_namespace.
 */
#include "support/netns.h"

#include "support/spawn.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

namespace sltest {
namespace {

// remove_stale_namespaces relies on this layout: the prefix, the creating pid, 'x', a per-process
// counter and a one-letter role, for example "sltn4321x0h".
constexpr const char* kPrefix = "sltn";
// `ip netns add` pins each namespace here. Both the removal and the inode comparison look in this
// directory.
constexpr const char* kNetnsDir = "/var/run/netns";

// ---------------------------------------------------------------------------
// Registry of the namespaces this process created, readable from a signal
// handler: fixed slots of plain characters, claimed and released atomically.
// ---------------------------------------------------------------------------
constexpr int kSlots = 64;
// One registered full path. `used` is the claim flag. The 128 bytes include "/var/run/netns/" and
// the terminating NUL, so a longer path is never registered.
struct Slot {
    std::atomic<bool> used{false};
    char path[128];
};
// A global, so it is zero-initialized before main and a signal handler can read it at any moment.
// At most 64 namespaces are tracked at once.
Slot g_slots[kSlots];

// Detaches and removes a namespace's name, as `ip netns del` does; the
// namespace itself (and its veth) goes once no thread is left inside. Only
// async-signal-safe calls.
void remove_path(const char* path) {
    ::umount2(path, MNT_DETACH);
    ::unlink(path);
}

// exchange(false) hands each slot to exactly one caller, so a name is removed once even when the
// atexit hook and a signal handler both run.
void remove_all_registered() {
    for (Slot& slot : g_slots) {
        if (slot.used.exchange(false)) remove_path(slot.path);
    }
}

const int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// The dispositions that were in place before ours, indexed like kFatalSignals, so the handler can
// put the right one back.
struct sigaction g_previous[sizeof(kFatalSignals) / sizeof(kFatalSignals[0])];

// Removes every registered name first, then restores the previous disposition of this one signal
// only, so the next delivery goes where it would have gone without this file.
void on_fatal_signal(int sig) {
    remove_all_registered();
    for (std::size_t i = 0; i < sizeof(kFatalSignals) / sizeof(kFatalSignals[0]); ++i) {
        if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
    }
    // A fault repeats on return and then meets the previous handler (a
    // sanitizer's, or the default); other signals are raised again.
    if (sig != SIGSEGV && sig != SIGBUS && sig != SIGFPE && sig != SIGILL) ::raise(sig);
}

// Installs the handlers on the first registration only. SA_RESETHAND drops the handler on entry,
// so a second signal during cleanup does not run it again. SA_NODEFER lets the raise inside the
// handler be delivered at once to the restored disposition.
void install_cleanup_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(remove_all_registered);
        for (std::size_t i = 0; i < sizeof(kFatalSignals) / sizeof(kFatalSignals[0]); ++i) {
            struct sigaction action {};
            action.sa_handler = on_fatal_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_NODEFER | SA_RESETHAND;
            ::sigaction(kFatalSignals[i], &action, &g_previous[i]);
        }
    });
}

// Takes the first free slot. When no slot is free or the path is too long, the name stays
// unregistered, and thread_is_contained then refuses that namespace as not created by this run.
void register_namespace(const std::string& name) {
    install_cleanup_once();
    const std::string path = std::string(kNetnsDir) + "/" + name;
    for (Slot& slot : g_slots) {
        bool expected = false;
        if (slot.used.load() || path.size() >= sizeof(slot.path)) continue;
        std::snprintf(slot.path, sizeof(slot.path), "%s", path.c_str());
        if (slot.used.compare_exchange_strong(expected, true)) return;
    }
}

// Clears every slot that holds the path, so duplicate registrations of one name are all released.
void unregister_namespace(const std::string& name) {
    const std::string path = std::string(kNetnsDir) + "/" + name;
    for (Slot& slot : g_slots) {
        if (slot.used.load() && path == slot.path) slot.used.store(false);
    }
}

// A name containing '/' is returned unchecked. Otherwise the result is the first executable match
// in these four folders, or empty when there is none.
std::string find_tool(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

// Removes the namespaces of earlier runs whose process is gone (a run killed
// with SIGKILL leaves its namespaces behind).
void remove_stale_namespaces() {
    DIR* dir = ::opendir(kNetnsDir);
    // A missing directory means no namespace was ever added on this machine, so there is nothing
    // to clean.
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, std::strlen(kPrefix), kPrefix) != 0) continue;
        const std::size_t x = name.find('x', std::strlen(kPrefix));
        if (x == std::string::npos) continue;
        // For "sltn99x3c" the text after the prefix is "99x3c", and strtol stops at the 'x', which
        // gives pid 99.
        const long pid = std::strtol(name.substr(std::strlen(kPrefix), x).c_str(), nullptr, 10);
        if (pid <= 0 || pid == static_cast<long>(::getpid())) continue;
        // kill with signal 0 only probes for the process. Only ESRCH marks the name stale; EPERM
        // means the process exists under another user, so its namespaces are kept.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    ::closedir(dir);
    // Deletion waits until after closedir, so the directory is not changed while it is being read.
    for (const auto& name : stale) run_tool({"ip", "netns", "del", name});
}

bool inode_of(const std::string& path, dev_t& dev, ino_t& ino) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

// Strips trailing newlines and spaces only, so `ip` output such as "sltn1x0h\n" compares equal to
// the name.
std::string trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

// The value is split on whitespace with no quoting. "qemu-arm -L /usr/arm" gives three words; an
// unset variable gives none.
std::vector<std::string> test_launcher() {
    std::vector<std::string> words;
    if (const char* l = std::getenv("SCREENLINK_TEST_LAUNCHER")) {
        std::istringstream text(l);
        std::string w;
        while (text >> w) words.push_back(w);
    }
    return words;
}

int run_tool(const std::vector<std::string>& argv, std::string* out, std::string* err) {
    if (argv.empty()) return -1;
    const std::string path = find_tool(argv[0]);
    if (path.empty()) {
        if (err) *err = argv[0] + ": not found";
        return -1;
    }
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps these ends out of every other program this process starts. spawn_program
    // receives the write ends as the child's descriptors 1 and 2.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return -1;
    }
    std::vector<std::string> words = argv;
    words[0] = path;
    std::string why;
    // The parent closes its write ends straight after spawning, so the reads below see end of file
    // once the child exits. If one were kept open, read would block forever.
    const pid_t pid = spawn_program(words, {{out_pipe[1], 1}, {err_pipe[1], 2}}, &why);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Both outputs are small; read them one after the other (a tool that
    // fills one pipe while we wait on the other would need more, ip does not).
    std::string collected[2];
    int fds[2] = {out_pipe[0], err_pipe[0]};
    for (int i = 0; i < 2; ++i) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[i], buffer, sizeof(buffer))) > 0) collected[i].append(buffer, n);
        ::close(fds[i]);
    }
    // This check comes after the reads, so the pipes are drained and closed even when no program
    // was started.
    if (pid < 0) {
        if (err) *err = why;
        ADD_FAILURE() << why;
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out) *out = collected[0];
    if (err) *err = collected[1];
    // A program ended by a signal reports -1, the same as one that could not be run.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool thread_is_contained(const std::string& name, const std::vector<std::string>& interfaces,
                         std::string* why) {
    auto fail = [why](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    // 1. The thread's namespace is the one this run created under that name.
    dev_t dev_self = 0, dev_named = 0;
    ino_t ino_self = 0, ino_named = 0;
    if (!inode_of("/proc/thread-self/ns/net", dev_self, ino_self))
        return fail("cannot read this thread's network namespace");
    if (!inode_of(std::string(kNetnsDir) + "/" + name, dev_named, ino_named))
        return fail("namespace " + name + " does not exist");
    // Only the inodes are compared. A thread left in another namespace has a different inode from
    // the pinned file.
    if (ino_self != ino_named) return fail("this thread is not inside namespace " + name);
    bool ours = false;
    for (const Slot& slot : g_slots) {
        if (slot.used.load() && std::string(kNetnsDir) + "/" + name == slot.path) ours = true;
    }
    // The slot table separates namespaces made by this process from same-named ones made by
    // another run or by hand.
    if (!ours) return fail("namespace " + name + " was not created by this test run");
    // 2. `ip netns identify` (run from this thread, so in its namespace)
    // names it. Once per namespace: what it confirmed holds for as long as
    // the name leads to the same inode, which step 1 checks every time.
    static std::mutex identified_lock;
    // Keyed on name and inode, so a namespace recreated under an old name gets a new inode and is
    // identified again.
    static std::set<std::pair<std::string, ino_t>> identified_once;
    bool known = false;
    {
        std::lock_guard<std::mutex> hold(identified_lock);
        known = identified_once.count({name, ino_named}) != 0;
    }
    if (!known) {
        std::string identified;
        // A non-zero exit and a different name both fail. The output is trimmed before it is
        // compared.
        if (run_tool({"ip", "netns", "identify"}, &identified) != 0 || trim(identified) != name)
            return fail("`ip netns identify` gives '" + trim(identified) + "', not " + name);
        // The lock is not held while the tool runs, so two threads may both run it; inserting the
        // same pair twice is harmless.
        std::lock_guard<std::mutex> hold(identified_lock);
        identified_once.insert({name, ino_named});
    }
    // 3. Nothing but loopback and the test's own veth.
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) return fail("cannot list the interfaces");
    std::string foreign;
    // if_nameindex ends its array with an entry whose index is 0. Each name not allowed is
    // collected with a leading space, for example " eth0 wlan0".
    for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) {
        const std::string ifname = i->if_name;
        bool allowed = ifname == "lo";
        for (const std::string& own : interfaces) allowed = allowed || ifname == own;
        if (!allowed) foreign += " " + ifname;
    }
    ::if_freenameindex(list);
    if (!foreign.empty()) return fail("namespace " + name + " holds foreign interfaces:" + foreign);
    return true;
}

void enter_namespace(const std::string& name, const std::vector<std::string>& interfaces) {
    const std::string path = std::string(kNetnsDir) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    const int rc = ::setns(fd, CLONE_NEWNET);
    // errno is saved before close, which may overwrite it.
    const int saved = errno;
    ::close(fd);
    if (rc != 0) throw std::runtime_error("setns " + name + ": " + std::strerror(saved));
    std::string why;
    // The check runs after setns. On failure the thread is already inside the namespace, so
    // run_in's throw-away worker thread carries the exception out.
    if (!thread_is_contained(name, interfaces, &why))
        throw std::runtime_error("refusing to send outside a test namespace: " + why);
}

bool interfaces_running(const std::vector<std::string>& interfaces, std::string* why) {
    // SIOCGIFFLAGS looks up an interface by name on any datagram socket. This one is only a handle
    // for the ioctl.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        if (why) *why = std::string("no socket to ask for link flags: ") + std::strerror(errno);
        return false;
    }
    bool all = true;
    // An empty list counts as all running. The loop stops at the first interface that fails, so
    // *why names only that one.
    for (const std::string& name : interfaces) {
        ifreq request{};
        std::snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", name.c_str());
        if (::ioctl(probe, SIOCGIFFLAGS, &request) != 0) {
            if (why) *why = name + ": " + std::strerror(errno);
            all = false;
            break;
        }
        const int flags = request.ifr_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0) {
            if (why) *why = name + ((flags & IFF_UP) == 0 ? " is down" : " is up but not running");
            all = false;
            break;
        }
    }
    ::close(probe);
    return all;
}

bool wait_running(const std::vector<std::string>& interfaces, std::chrono::milliseconds within,
                  std::string* why, bool running) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + within;
    // Subscribed before the first look: a change between the look and the
    // wait is announced all the same.
    const int events = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    // Non-blocking, so the drain loop below ends when the queue is empty instead of waiting for
    // the next message.
    if (events < 0 || ::bind(events, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        if (why) *why = std::string("no netlink subscription to link changes: ") + std::strerror(errno);
        if (events >= 0) ::close(events);
        return false;
    }
    std::string not_yet;
    bool reached = false;
    for (;;) {
        // With running false the target is reached as soon as any interface is missing, down or
        // not running.
        reached = interfaces_running(interfaces, &not_yet) == running;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (reached || left.count() <= 0) break;
        pollfd p{events, POLLIN, 0};
        // The extra millisecond keeps a timeout rounded down to whole milliseconds from waking
        // just before the deadline. Any poll error other than EINTR ends the wait as not reached.
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) break;
        char buffer[8192];
        // The messages are not parsed. Any link change in this namespace only triggers a new look
        // at the flags.
        while (::recv(events, buffer, sizeof(buffer), 0) > 0) {
        }
    }
    ::close(events);
    if (!reached && why)
        *why = (running ? not_yet : "every one is running") + " after " + std::to_string(within.count()) + " ms";
    return reached;
}

std::unique_ptr<TestNetwork> TestNetwork::create(const Options& options, std::string* why) {
    auto fail = [why](const std::string& reason) -> std::unique_ptr<TestNetwork> {
        if (why) *why = reason;
        return nullptr;
    };
    if (::geteuid() != 0) return fail("network namespaces need root");
    if (find_tool("ip").empty()) return fail("the `ip` tool (iproute2) is missing");
    remove_stale_namespaces();

    // Each create in one process gets its own base name: with pid 4321, the second call yields
    // "sltn4321x1".
    static std::atomic<int> counter{0};
    const std::string base =
        std::string(kPrefix) + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    std::unique_ptr<TestNetwork> net(new TestNetwork());
    const bool second = !options.second_host_addresses.empty();
    const bool same_lan = second && options.second_link_same_lan;
    const bool third = second && !options.third_host_addresses.empty();
    // Roles: h and c always; d only for a second link outside the LAN; e only with a third link,
    // which requires a second one.
    std::vector<std::pair<std::string*, const char*>> spaces = {{&net->host_ns_, "h"},
                                                                {&net->card_ns_, "c"}};
    if (second && !same_lan) spaces.push_back({&net->card2_ns_, "d"});
    if (third) spaces.push_back({&net->card3_ns_, "e"});
    std::string err;
    for (const auto& space : spaces) {
        std::string* ns = space.first;
        const std::string name = base + space.second;
        // Test programs run in parallel; the first `ip netns add` of the
        // machine also sets up /var/run/netns, which two programs may race
        // for: a failed attempt is tried again at once.
        int rc = -1;
        for (int attempt = 0; attempt < 3 && rc != 0; ++attempt) {
            // Before a retry, a name the failed attempt may have left behind is deleted; the
            // result of that delete is ignored.
            if (attempt > 0) run_tool({"ip", "netns", "del", name});
            rc = run_tool({"ip", "netns", "add", name}, nullptr, &err);
        }
        // Every fail return destroys `net`, and its destructor deletes the namespaces already
        // stored in its members.
        if (rc != 0) return fail("cannot create network namespace " + name + ": " + trim(err));
        *ns = name;
        register_namespace(name);
    }
    // The veth pair is made inside the two namespaces at once: it never
    // appears in the machine's own namespace.
    if (run_tool({"ip", "link", "add", host_interface(), "netns", net->host_ns_, "type", "veth",
                  "peer", "name", card_interface(), "netns", net->card_ns_},
                 nullptr, &err) != 0)
        return fail("cannot create the veth pair: " + trim(err));

    std::vector<std::vector<std::string>> host_steps = {{"link", "set", "lo", "up"}};
    if (!options.host_without_address) {
        for (const auto& a : options.host_addresses)
            host_steps.push_back({"addr", "add", a, "dev", host_interface()});
    }
    host_steps.push_back({"link", "set", host_interface(), "up"});
    // Without a default route a send to 255.255.255.255 fails with "network
    // unreachable"; here (and only here) the route leads to the veth.
    if (!options.host_without_address)
        host_steps.push_back({"route", "add", "default", "dev", host_interface()});
    // On one LAN with the second link, the controllers' addresses are on
    // the bridge that joins the two.
    const std::string card_side = same_lan ? card_bridge() : card_interface();
    std::vector<std::vector<std::string>> card_steps = {{"link", "set", "lo", "up"}};
    if (same_lan) {
        card_steps.push_back({"link", "add", card_bridge(), "type", "bridge"});
        card_steps.push_back({"link", "set", card_interface(), "master", card_bridge()});
        card_steps.push_back({"link", "set", card_bridge(), "up"});
        // Containment checks in the controllers' namespace must now accept the second port and the
        // bridge as well.
        net->card_interfaces_ = {card_interface(), second_card_interface(), card_bridge()};
    }
    for (const auto& a : options.card_addresses) card_steps.push_back({"addr", "add", a, "dev", card_side});
    card_steps.push_back({"link", "set", card_interface(), "up"});
    card_steps.push_back({"route", "add", "default", "dev", card_side});

    // Steps run in their listed order, and the first failing step ends create with ip's error
    // text.
    for (const auto& step : host_steps)
        if (!net->ip_host(step, &err)) return fail(err);
    for (const auto& step : card_steps)
        if (!net->ip_cards(step, &err)) return fail(err);

    if (same_lan) {
        if (!net->add_link(net->card_ns_, second_host_interface(), second_card_interface(),
                           options.second_host_addresses, {}, &err, card_bridge()))
            return fail(err);
        // A bridge port forwards once the system has seen its link come up,
        // which it does in a batch of its own, up to a second later: until
        // then what comes in through it is dropped.
        for (const char* port : {card_interface(), second_card_interface()}) {
            const auto forwarding = [&] {
                std::string shown;
                // This parses the detailed text of `ip -d link show`. A failed command counts the
                // same as a port not yet forwarding.
                return run_tool({"ip", "-n", net->card_ns_, "-d", "link", "show", "dev", port}, &shown) == 0 &&
                       shown.find("bridge_slave state forwarding") != std::string::npos;
            };
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!forwarding()) {
                if (std::chrono::steady_clock::now() > until)
                    return fail(std::string("the bridge port ") + port + " does not forward");
                ::poll(nullptr, 0, 20);
            }
        }
        // Each of the library's interfaces answers ARP for its own addresses
        // only (arp_ignore=1), as two interfaces on one LAN are often set:
        // a controller's reply comes in on the link of the address it is
        // sent to.
        const bool ignored = net->in_host([] {
            // /proc/sys/net shows the settings of the namespace of the thread that opens it, which
            // is why the write runs through in_host. The "all" entry applies to every interface
            // there.
            FILE* f = std::fopen("/proc/sys/net/ipv4/conf/all/arp_ignore", "w");
            if (f == nullptr) return false;
            const bool ok = std::fputs("1", f) >= 0;
            return std::fclose(f) == 0 && ok;
        });
        if (!ignored) return fail("cannot set arp_ignore in " + net->host_ns_);
    } else if (second && !net->add_link(net->card2_ns_, second_host_interface(), second_card_interface(),
                                        options.second_host_addresses, options.second_card_addresses, &err)) {
        return fail(err);
    }
    if (third && !net->add_link(net->card3_ns_, third_host_interface(), third_card_interface(),
                                options.third_host_addresses, options.third_card_addresses, &err))
        return fail(err);
    // The network is handed back only once every link in every namespace is running; any other
    // outcome destroys it.
    if (!net->links_running(&err)) return fail(err);
    return net;
}

bool TestNetwork::links_running(std::string* why) {
    // Borrows the namespace name by reference, since the spaces never outlive this call.
    struct Space {
        const std::string& ns;
        std::vector<std::string> interfaces;
    };
    std::vector<Space> spaces = {{host_ns_, host_interfaces_}, {card_ns_, card_interfaces_}};
    if (!card2_ns_.empty()) spaces.push_back({card2_ns_, {second_card_interface()}});
    if (!card3_ns_.empty()) spaces.push_back({card3_ns_, {third_card_interface()}});
    for (const Space& space : spaces) {
        std::vector<std::string> all = space.interfaces;
        // Loopback is waited for but not passed as an allowed interface, because
        // thread_is_contained always allows "lo".
        all.push_back("lo");
        std::string reason;
        // Each wait runs on a thread inside the namespace, because link flags and netlink events
        // are read from the caller's own namespace.
        const bool running = run_in(space.ns, space.interfaces, [&] {
            return wait_running(all, std::chrono::seconds(30), &reason);
        });
        if (!running) {
            if (why) *why = "in " + space.ns + ": " + reason;
            return false;
        }
    }
    return true;
}

bool TestNetwork::add_link(const std::string& card_ns, const char* host_if, const char* card_if,
                           const std::vector<std::string>& host_addresses,
                           const std::vector<std::string>& card_addresses, std::string* why,
                           const char* bridge) {
    std::string err;
    if (run_tool({"ip", "link", "add", host_if, "netns", host_ns_, "type", "veth", "peer", "name",
                  card_if, "netns", card_ns},
                 nullptr, &err) != 0) {
        if (why) *why = std::string("cannot create the veth pair ") + host_if + ": " + trim(err);
        return false;
    }
    // The host side is listed before any step can fail, so later containment checks in the host
    // namespace accept it.
    host_interfaces_.push_back(host_if);
    // No default route on this link: only its own network is reached
    // through it.
    std::vector<std::vector<std::string>> host = {};
    for (const auto& a : host_addresses) host.push_back({"addr", "add", a, "dev", host_if});
    host.push_back({"link", "set", host_if, "up"});
    std::vector<std::vector<std::string>> card;
    // In bridge mode the far end needs no loopback, addresses or route of its own: the
    // controllers' namespace was set up in create.
    if (bridge != nullptr) {
        // A port of the bridge that the controllers' namespace has already.
        card.push_back({"link", "set", card_if, "master", bridge});
        card.push_back({"link", "set", card_if, "up"});
    } else {
        card.push_back({"link", "set", "lo", "up"});
        for (const auto& a : card_addresses) card.push_back({"addr", "add", a, "dev", card_if});
        card.push_back({"link", "set", card_if, "up"});
        card.push_back({"route", "add", "default", "dev", card_if});
    }
    // The host side is configured first, then the far side. The first failure stops the link and
    // leaves its error in *why.
    for (const auto& step : host)
        if (!ip_host(step, why)) return false;
    for (const auto& step : card)
        if (!ip_in(card_ns, step, why)) return false;
    return true;
}

bool TestNetwork::ip_in(const std::string& ns, const std::vector<std::string>& args,
                        std::string* why) {
    std::vector<std::string> argv = {"ip", "-n", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string err;
    if (run_tool(argv, nullptr, &err) == 0) return true;
    // The message shows the namespace and the first argument only, for example "ip -n sltn4321x0c
    // addr ...: " followed by ip's error text.
    if (why) *why = "ip -n " + ns + " " + args[0] + " ...: " + trim(err);
    return false;
}

bool TestNetwork::ip_host(const std::vector<std::string>& args, std::string* why) {
    return ip_in(host_ns_, args, why);
}

bool TestNetwork::ip_cards(const std::vector<std::string>& args, std::string* why) {
    return ip_in(card_ns_, args, why);
}

TestNetwork::~TestNetwork() {
    // Roles that were never created, or that failed before their name was set, have an empty name
    // and are skipped.
    for (const std::string* ns : {&host_ns_, &card_ns_, &card2_ns_, &card3_ns_}) {
        if (ns->empty()) continue;
        if (run_tool({"ip", "netns", "del", *ns}) != 0)
            remove_path((std::string(kNetnsDir) + "/" + *ns).c_str());
        // Unregistering comes last, so a fatal signal in between still finds the name and removes
        // it.
        unregister_namespace(*ns);
    }
}

std::string namespaces_unavailable(const std::string& why) {
    return "UDP tests need network namespaces of their own (run as root with iproute2): " + why;
}

bool in_ci() {
    const char* ci = std::getenv("CI");
    // A variable that is set but empty does not count as CI.
    return ci != nullptr && ci[0] != '\0';
}

}  // namespace sltest
