// Network namespaces for the tests that send UDP datagrams.
//
// The library broadcasts to 255.255.255.255; from the machine's own network
// namespace such a datagram would leave the machine. So every such test runs
// the library and the emulated controllers inside a pair of namespaces that
// this test run creates and removes itself, joined by one veth pair:
//
//   host namespace  "sltn<pid>x<n>h"   interface "slhost"  (the library)
//   card namespace  "sltn<pid>x<n>c"   interface "slcard"  (the controllers)
//
// Test addresses come from 198.51.100.0/24, 203.0.113.0/24 and 192.0.2.0/24
// (the ranges kept for documentation). The veth pair is created directly
// inside the two namespaces, so nothing is ever added to the machine's own
// namespace.
//
// A host with two links: Options::second_host_addresses gives the library's
// side a second veth, "slhost2", to a third namespace of its own
//
//   second card namespace  "sltn<pid>x<n>d"  interface "slcard2"
//
// whose controllers only that link reaches. The default route of the
// library's side leads to the first link alone, as on a host whose second
// link is a local segment. Options::third_host_addresses adds a third link
// the same way: "slhost3" to the namespace "sltn<pid>x<n>e", interface
// "slcard3".
//
// Two links of one LAN: Options::second_link_same_lan puts the far end of
// "slhost2" into the controllers' namespace instead, where a bridge "slbr"
// joins it to "slcard" and holds the controllers' addresses: every
// controller is then reached through both of the library's links. The
// library's side then answers ARP on each interface for that interface's
// own addresses only (arp_ignore=1, as such hosts are often set).
//
// A network namespace belongs to a thread, not to the process: code runs in
// a namespace on a thread of its own that enters it with setns(2) (which also
// works under user-mode qemu, where the program cannot re-exec itself). Every
// entry is checked first: the thread's namespace must be the one this run
// created (same inode as /var/run/netns/<name>, and `ip netns identify` names
// it), and it must hold no interface but loopback and the test's own veth.
//
// A link counts for the library once it is up and running (IFF_RUNNING),
// which the kernel marks a moment after `ip link set up` returns, on its
// own time. So the rig waits, with a deadline, until every interface it
// made is up and running in every namespace before create() returns: no
// test depends on the moment a link comes up.
//
// The namespaces are removed on every exit path: by the destructor, at exit,
// on fatal signals, and, for runs that died without any of these (SIGKILL),
// by the next run, which removes the namespaces of dead earlier runs.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace sltest {

// Runs a program (argv[0] is a path or a name searched in the system folders)
// and waits for it. Returns its exit status (-1 when it could not be run);
// its standard output goes to *out when given, its standard error is kept in
// *err when given.
int run_tool(const std::vector<std::string>& argv, std::string* out = nullptr,
             std::string* err = nullptr);

// The words of $SCREENLINK_TEST_LAUNCHER (the emulator that runs this
// build's programs in a cross build; empty otherwise), to put before the
// path of a program of this build that a test starts.
std::vector<std::string> test_launcher();

// Checks that the calling thread runs inside the namespace `name` created by
// this test run and sees no interface but "lo" and `interfaces`. Returns
// false with the reason otherwise.
bool thread_is_contained(const std::string& name, const std::vector<std::string>& interfaces,
                         std::string* why);

// Moves the calling thread into the namespace `name` and checks it as above;
// throws std::runtime_error when either fails.
void enter_namespace(const std::string& name, const std::vector<std::string>& interfaces);

// Whether every interface named is up and running (IFF_UP and IFF_RUNNING:
// what the library counts as a link) in the calling thread's namespace;
// otherwise the first that is not, and why, in *why.
bool interfaces_running(const std::vector<std::string>& interfaces, std::string* why = nullptr);

// Waits on the calling thread, for at most `within`, until
// interfaces_running(interfaces) is `running` (with false: until one of
// them is down or not running): it rechecks at each change of a link that
// the system announces (a netlink subscription), not on a clock. False
// with the reason when the time runs out first.
bool wait_running(const std::vector<std::string>& interfaces, std::chrono::milliseconds within,
                  std::string* why = nullptr, bool running = true);

class TestNetwork {
public:
    struct Options {
        // Addresses (with prefix length) of the library's side, in order.
        std::vector<std::string> host_addresses{"198.51.100.1/24"};
        // Addresses of the controllers' side: one per emulated controller.
        std::vector<std::string> card_addresses;
        // Gives the library's side no IPv4 address at all but loopback.
        bool host_without_address = false;
        // A second link (see above): the library's addresses on it, and the
        // addresses of the controllers behind it. Empty: one link only.
        std::vector<std::string> second_host_addresses;
        std::vector<std::string> second_card_addresses;
        // The second link leads to the first one's segment, not to a
        // namespace of its own (see above); second_card_addresses is unused.
        bool second_link_same_lan = false;
        // A third link, likewise (only beside a second one).
        std::vector<std::string> third_host_addresses;
        std::vector<std::string> third_card_addresses;
    };

    // Creates the two namespaces and the veth pair. Returns null with the
    // reason in *why when namespaces cannot be made here (not root, no `ip`).
    static std::unique_ptr<TestNetwork> create(const Options& options, std::string* why);
    ~TestNetwork();
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    const std::string& host_namespace() const { return host_ns_; }
    const std::string& card_namespace() const { return card_ns_; }
    const std::string& second_card_namespace() const { return card2_ns_; }
    const std::string& third_card_namespace() const { return card3_ns_; }
    static const char* host_interface() { return "slhost"; }
    static const char* card_interface() { return "slcard"; }
    static const char* second_host_interface() { return "slhost2"; }
    static const char* second_card_interface() { return "slcard2"; }
    static const char* third_host_interface() { return "slhost3"; }
    static const char* third_card_interface() { return "slcard3"; }
    static const char* card_bridge() { return "slbr"; }

    // Runs fn on a fresh thread inside the library's (host) or the
    // controllers' (card) namespace and returns its result; exceptions,
    // including a failed containment check, reach the caller.
    template <class F>
    auto in_host(F&& fn) -> decltype(fn()) {
        return run_in(host_ns_, host_interfaces_, std::forward<F>(fn));
    }
    template <class F>
    auto in_cards(F&& fn) -> decltype(fn()) {
        return run_in(card_ns_, card_interfaces_, std::forward<F>(fn));
    }
    // The controllers' namespace behind the second link (only with one).
    template <class F>
    auto in_second_cards(F&& fn) -> decltype(fn()) {
        return run_in(card2_ns_, {second_card_interface()}, std::forward<F>(fn));
    }
    // The controllers' namespace behind the third link (only with one).
    template <class F>
    auto in_third_cards(F&& fn) -> decltype(fn()) {
        return run_in(card3_ns_, {third_card_interface()}, std::forward<F>(fn));
    }

    // Runs `ip -n <namespace> args...` in the host or card namespace.
    bool ip_host(const std::vector<std::string>& args, std::string* why = nullptr);
    bool ip_cards(const std::vector<std::string>& args, std::string* why = nullptr);

    template <class F>
    static auto run_in(const std::string& ns, const std::vector<std::string>& interfaces, F&& fn)
        -> decltype(fn()) {
        using R = decltype(fn());
        std::packaged_task<R()> task([&]() -> R {
            enter_namespace(ns, interfaces);
            return fn();
        });
        std::future<R> result = task.get_future();
        std::thread worker(std::move(task));
        worker.join();
        return result.get();
    }

private:
    TestNetwork() = default;
    bool ip_in(const std::string& ns, const std::vector<std::string>& args, std::string* why);
    // Waits until loopback and every interface made is up and running in
    // every namespace of this network (wait_running, 30 s each).
    bool links_running(std::string* why);
    // Joins the library's namespace to `card_ns` by another veth pair: the
    // library's addresses on it, the controllers' behind it, no default
    // route on the library's side. With `bridge`, the far end becomes a port
    // of that bridge of `card_ns` instead (card_addresses unused).
    bool add_link(const std::string& card_ns, const char* host_if, const char* card_if,
                  const std::vector<std::string>& host_addresses,
                  const std::vector<std::string>& card_addresses, std::string* why,
                  const char* bridge = nullptr);
    std::string host_ns_;
    std::string card_ns_;
    std::string card2_ns_;
    std::string card3_ns_;
    std::vector<std::string> host_interfaces_{host_interface()};
    std::vector<std::string> card_interfaces_{card_interface()};
};

// The message a test gives when namespaces cannot be made here.
std::string namespaces_unavailable(const std::string& why);

// True when the CI variable is set: tests that need namespaces then fail
// rather than skip.
bool in_ci();

}  // namespace sltest

// Creates `var` (a std::unique_ptr<sltest::TestNetwork>) from `options`, or
// ends the test: failing in CI, skipped elsewhere, with the reason.
#define SLTEST_NETWORK(var, options)                                                 \
    std::string var##_why;                                                           \
    auto var = ::sltest::TestNetwork::create((options), &var##_why);                 \
    if (!var) {                                                                      \
        if (::sltest::in_ci()) FAIL() << ::sltest::namespaces_unavailable(var##_why); \
        GTEST_SKIP() << ::sltest::namespaces_unavailable(var##_why);                 \
    }
