#include "udp_controller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace emu {
namespace {

// Each byte is passed to tolower as unsigned char, so bytes above 0x7F do not become negative
// arguments.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Walks the keys in order. It returns nullptr as soon as a level is not an object or lacks the
// key, and returns j itself for an empty path. Example: {"protocol":{"targetpid":"A1"}} with
// {"protocol","targetpid"} yields the "A1" node.
const UdpJson* member(const UdpJson& j, std::initializer_list<const char*> path) {
    const UdpJson* cur = &j;
    for (const char* key : path) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

// present reports whether the member exists at all; a missing member and a non-string member both
// give an empty string, so callers treat an empty result as absent.
std::string text_member(const UdpJson& j, std::initializer_list<const char*> path, bool* present = nullptr) {
    const UdpJson* m = member(j, path);
    if (present) *present = m != nullptr;
    return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// SO_REUSEADDR is set on every socket so that the wildcard socket and the per-address sockets, all
// on the same port, can be bound side by side.
int bind_udp(const std::string& address, unsigned short port, bool broadcast) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) throw std::runtime_error(std::string("udp emulator: socket: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (broadcast) ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        ::close(fd);
        throw std::runtime_error("udp emulator: not an IPv4 address: " + address);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        // errno is saved before close, which may overwrite it.
        const std::string reason = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("udp emulator: bind " + address + ":" + std::to_string(port) +
                                 ": " + reason);
    }
    return fd;
}

// "a.b.c.d" and a prefix length as an address and a mask, both in host
// order; false when the text is no IPv4 address.
bool network_of(const std::string& address, int prefix, std::uint32_t& host, std::uint32_t& mask) {
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
    host = ntohl(a.s_addr);
    // Example: prefix 24 gives (1 << 8) - 1 = 0xFF, so the mask is 0xFFFFFF00. Prefix 32 or more
    // is handled separately to avoid a 32-bit shift, and 0 or less gives mask 0, which matches
    // every sender.
    mask = prefix <= 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
    return true;
}

}  // namespace

// Each factory changes only its own fields of a default UdpScript; with_output and delayed leave
// kind at its default value.
UdpScript UdpScript::silent() { UdpScript s; s.kind = Kind::Silent; return s; }
UdpScript UdpScript::error(int code, std::string mesg) {
    UdpScript s;
    s.kind = Kind::Error;
    s.error_code = code;
    s.error_mesg = std::move(mesg);
    return s;
}
UdpScript UdpScript::other_name(std::string name) {
    UdpScript s;
    s.kind = Kind::OtherName;
    s.name = std::move(name);
    return s;
}
UdpScript UdpScript::no_name() { UdpScript s; s.kind = Kind::NoName; return s; }
UdpScript UdpScript::not_json() { UdpScript s; s.kind = Kind::NotJson; return s; }
// at is a byte offset into the finished reply text; reply_text inserts the NUL there.
UdpScript UdpScript::nul_inside(std::size_t at) {
    UdpScript s;
    s.kind = Kind::NulInside;
    s.nul_at = at;
    return s;
}
UdpScript UdpScript::twice() { UdpScript s; s.kind = Kind::Twice; return s; }
UdpScript UdpScript::raw_bytes(std::string bytes) {
    UdpScript s;
    s.kind = Kind::Raw;
    s.raw = std::move(bytes);
    return s;
}
UdpScript UdpScript::with_output(UdpJson output) {
    UdpScript s;
    s.has_output = true;
    s.output = std::move(output);
    return s;
}

UdpScript UdpScript::delayed(std::chrono::milliseconds d) {
    UdpScript s;
    s.delay = d;
    return s;
}

// codes_ holds one verification counter per card, starting at 0. Properties are filled in only
// where the card's configuration does not already set them.
UdpController::UdpController(std::vector<UdpCard> cards, unsigned short port)
    : cards_(std::move(cards)), codes_(cards_.size(), 0), port_(port) {
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        UdpCard& card = cards_[i];
        if (!card.properties.contains("ip")) card.properties["ip"] = card.address;
        if (!card.properties.contains("pid")) card.properties["pid"] = card.pid;
        if (!card.properties.contains("barcode")) card.properties["barcode"] = card.barcode;
        // Every controller has a MAC address: a locally administered one,
        // told apart by the card's place among this emulator's cards.
        if (!card.properties.contains("mac")) {
            // Two hex octets come from the card's index: index 1 gives 02:5e:00:00:00:01 and index
            // 300 (0x012c) gives 02:5e:00:00:01:2c. 18 bytes fit the 17 characters and the NUL.
            char mac[18];
            std::snprintf(mac, sizeof mac, "02:5e:00:00:%02x:%02x", static_cast<unsigned>((i >> 8) & 0xff),
                          static_cast<unsigned>(i & 0xff));
            card.properties["mac"] = mac;
        }
    }
}

UdpController::~UdpController() { stop(); }

void UdpController::start() {
    // A second start() while running does nothing.
    if (running_) return;
    try {
        listen_fd_ = bind_udp("0.0.0.0", port_, true);
        for (const auto& card : cards_) {
            std::vector<std::pair<std::string, int>> held{{card.address, card.prefix}};
            for (const std::string& shadow : card.shadow_addresses) {
                const std::size_t slash = shadow.find('/');
                held.emplace_back(shadow.substr(0, slash),
                                  slash == std::string::npos ? 32 : std::atoi(shadow.c_str() + slash + 1));
            }
            // card_addresses_ is indexed like cards_, and each entry starts with the card's main
            // address, which answering() uses as its fallback.
            card_addresses_.emplace_back();
            for (const auto& h : held) {
                Address a;
                std::uint32_t host = 0;
                if (!network_of(h.first, h.second, host, a.mask))
                    throw std::runtime_error("udp emulator: not an IPv4 address: " + h.first);
                a.network = host & a.mask;
                a.fd = bind_udp(h.first, port_, false);
                card_addresses_.back().push_back(a);
            }
        }
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
        if (wake_fd_ < 0) throw std::runtime_error("udp emulator: eventfd failed");
    } catch (...) {
        stop();
        throw;
    }
    // running_ is set before the thread starts, so serve()'s loop condition holds on its first
    // check.
    running_ = true;
    worker_ = std::thread([this] { serve(); });
}

void UdpController::stop() {
    // exchange lets only the first call after start() write the eventfd; later calls and the
    // destructor only close what is left, which is nothing.
    if (running_.exchange(false)) {
        const std::uint64_t one = 1;
        if (::write(wake_fd_, &one, sizeof(one)) < 0) {
        }
    }
    if (worker_.joinable()) worker_.join();
    for (const auto& card : card_addresses_)
        for (const Address& a : card) ::close(a.fd);
    card_addresses_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
}

void UdpController::serve() {
    std::vector<char> buffer(65536);
    while (running_) {
        send_due();
        // -1 blocks until a datagram or the eventfd arrives. Otherwise the wait runs until the
        // earliest due time plus 1 ms, because duration_cast rounds down: 2.7 ms left gives 2, so
        // the wait is 3. Negative values clamp to 0.
        int wait_ms = -1;
        if (!pending_.empty()) {
            auto first = pending_.front().due;
            for (const auto& p : pending_) first = std::min(first, p.due);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                first - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::max<long long>(0, left.count() + 1));
        }
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, wait_ms) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the eventfd ends serve(), whether or not replies are still in pending_.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        // MSG_DONTWAIT keeps a spurious readiness from blocking the worker. A 65536-byte buffer
        // holds any UDP payload.
        const ssize_t n = ::recvfrom(listen_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        char addr[INET_ADDRSTRLEN] = {0};
        ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof(addr));
        handle(std::string(buffer.data(), static_cast<std::size_t>(n)), addr, ntohs(from.sin_port));
    }
}

// The pid is compared without regard to case and the barcode exactly; a target that is missing or
// empty matches every card.
bool UdpController::addressed_to(const UdpCard& card, const UdpJson& request) const {
    const std::string pid = text_member(request, {"protocol", "targetpid"});
    const std::string barcode = text_member(request, {"protocol", "targetbarcode"});
    if (!pid.empty() && lower(pid) != lower(card.pid)) return false;
    if (!barcode.empty() && barcode != card.barcode) return false;
    return true;
}

UdpScript UdpController::script_for(const UdpCard& card, const std::string& function) {
    std::lock_guard<std::mutex> lock(m_);
    // Rules are searched newest first, and an empty barcode or function in a rule matches
    // anything. A positive times counts down and the rule is erased when it reaches 0;
    // std::next(it).base() is the forward iterator to this same element. Without a match, the
    // default UdpScript applies.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if (!it->barcode.empty() && it->barcode != card.barcode) continue;
        if (!it->function.empty() && lower(it->function) != lower(function)) continue;
        UdpScript s = it->script;
        if (it->script.times > 0 && --it->script.times == 0) rules_.erase(std::next(it).base());
        return s;
    }
    return UdpScript();
}

UdpJson UdpController::default_output(const UdpCard& card, const std::string& function,
                                      const UdpJson& request) const {
    const std::string fn = lower(function);
    if (fn == "searchcontroller") {
        // With answer_unasked every property is returned. Otherwise only the keys named in the
        // input object are echoed, so input {"ip":"","mac":""} yields just ip and mac, and input
        // that is not an object yields {}.
        if (card.answer_unasked) return card.properties;
        UdpJson out = UdpJson::object();
        const UdpJson* input = member(request, {"protocol", "remotefunction", "input"});
        if (input != nullptr && input->is_object()) {
            for (auto it = input->begin(); it != input->end(); ++it) {
                if (card.properties.contains(it.key())) out[it.key()] = card.properties[it.key()];
            }
        }
        return out;
    }
    // The functions listed here get fixed outputs; any other function gets an empty object.
    if (fn == "restartnetwork") return {{"minwaittime", "5"}, {"maxwaittime", "20"}};
    if (fn == "wificonnect") return {{"minwaittime", "3"}, {"maxwaittime", "15"}};
    if (fn == "querywifistatus") return {{"wifistatus", "connected"}};
    if (fn == "getssidlist") {
        return {{"items", UdpJson::array({{{"ssid", "lobby"}, {"signal", "-41"}},
                                          {{"ssid", "office"}, {"signal", "-67"}}})}};
    }
    return UdpJson::object();
}

std::string UdpController::reply_text(std::size_t index, const std::string& function,
                                       const UdpJson& request, const UdpScript& s) {
    const UdpCard& card = cards_[index];
    // Raw and NotJson replies skip the envelope, so they use no verification code.
    if (s.kind == UdpScript::Kind::Raw) return s.raw;
    if (s.kind == UdpScript::Kind::NotJson) return "card " + card.barcode + " is not speaking JSON";
    UdpJson rf = UdpJson::object();
    if (s.kind != UdpScript::Kind::NoName)
        rf["name"] = s.kind == UdpScript::Kind::OtherName ? s.name : function;
    if (!card.code_prefix.empty()) {
        std::lock_guard<std::mutex> lock(m_);
        // Each call takes the next number, so a prefix "V" gives V1, V2, and so on; a Twice script
        // uses two numbers.
        rf["verificationcode"] = card.code_prefix + std::to_string(++codes_[index]);
    }
    if (!card.network_device.empty()) rf["networkdevice"] = card.network_device;
    if (s.kind == UdpScript::Kind::Error)
        rf["error"] = {{"code", s.error_code}, {"mesg", s.error_mesg}};
    else
        rf["output"] = s.has_output ? s.output : default_output(card, function, request);
    // The result has the shape
    // {"remotefunction":{"name","verificationcode","networkdevice","output" or "error"}}, with the
    // optional keys left out when unset.
    std::string text = UdpJson{{"remotefunction", rf}}.dump();
    // With an offset inside the text, the NUL is inserted there and shifts the rest. With an
    // offset at or past the end, the NUL and the trailing text are appended, so a reader that
    // stops at the NUL sees complete JSON.
    if (s.kind == UdpScript::Kind::NulInside) {
        if (s.nul_at >= text.size())
            text += std::string(1, '\0') + "trailing bytes after the terminator";
        else
            text.insert(s.nul_at, 1, '\0');
    }
    return text;
}

void UdpController::handle(const std::string& text, const std::string& from_ip, int from_port) {
    UdpLogEntry entry;
    entry.from_ip = from_ip;
    entry.from_port = from_port;
    entry.text = text;
    // Parsing without exceptions yields a discarded value for bad input, which is then stored as
    // null.
    entry.json = UdpJson::parse(text, nullptr, false);
    entry.is_json = !entry.json.is_discarded();
    if (!entry.is_json) entry.json = nullptr;
    entry.function = entry.is_json ? text_member(entry.json, {"protocol", "remotefunction", "name"}) : "";

    // Replies go out only once the request is in the log: a test that has
    // its reply may read the log at once and must find the request there.
    std::vector<std::pair<int, std::string>> now;
    if (entry.is_json && !entry.function.empty()) {
        // searchcontroller reaches every card whatever the target; other functions reach only
        // cards that are addressed or have answers_any_target. acted_by also lists cards whose
        // script is Silent, while answered_by lists only cards that built replies.
        const bool search = lower(entry.function) == "searchcontroller";
        for (std::size_t i = 0; i < cards_.size(); ++i) {
            if (!search && !addressed_to(cards_[i], entry.json) && !cards_[i].answers_any_target) continue;
            const Address* from = answering(i, from_ip);
            if (from == nullptr) continue;  // a sender it does not hear
            const UdpScript s = script_for(cards_[i], entry.function);
            entry.acted_by.push_back(cards_[i].barcode);
            if (s.kind == UdpScript::Kind::Silent) continue;
            std::vector<std::string> replies{reply_text(i, entry.function, entry.json, s)};
            // The second datagram is an error reply with code 4999 and a new verification code.
            if (s.kind == UdpScript::Kind::Twice) {
                UdpScript second = s;
                second.kind = UdpScript::Kind::Error;
                second.error_code = 4999;
                second.error_mesg = "second copy";
                replies.push_back(reply_text(i, entry.function, entry.json, second));
            }
            // The datagrams hook may replace the whole list; it is given the request text and only
            // the first reply.
            if (s.datagrams) replies = s.datagrams(text, replies.front());
            for (const std::string& reply : replies) {
                // The delay applies to every reply of this card. pending_ is used only on the
                // worker thread (here and in send_due), so it needs no lock.
                if (s.delay.count() > 0) {
                    pending_.push_back(Pending{std::chrono::steady_clock::now() + s.delay, from->fd, reply,
                                               from_ip, from_port});
                } else {
                    now.emplace_back(from->fd, reply);
                }
            }
            entry.answered_by.push_back(cards_[i].barcode);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        // seq is assigned under the same lock as the push, so the numbers follow the order of the
        // log.
        entry.seq = seq_++;
        log_.push_back(std::move(entry));
    }
    cv_.notify_all();
    for (const auto& reply : now) send_reply(reply.first, reply.second, from_ip, from_port);
}

const UdpController::Address* UdpController::answering(std::size_t card, const std::string& from_ip) const {
    const std::vector<Address>& held = card_addresses_[card];
    std::uint32_t sender = 0, unused = 0;
    if (network_of(from_ip, 32, sender, unused))
        for (const Address& a : held)
            if ((sender & a.mask) == a.network) return &a;
    return cards_[card].own_network_only ? nullptr : &held.front();
}

// Only a successful sendto counts toward replies_sent() and wakes wait_replies; a failed send
// leaves no trace.
void UdpController::send_reply(int fd, const std::string& text, const std::string& to_ip, int to_port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(to_port));
    ::inet_pton(AF_INET, to_ip.c_str(), &to.sin_addr);
    if (::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) >= 0) {
        {
            std::lock_guard<std::mutex> lock(m_);
            ++replies_;
        }
        cv_.notify_all();
    }
}

void UdpController::send_due() {
    const auto now = std::chrono::steady_clock::now();
    // After an erase, i is not advanced, because the next element has moved into slot i.
    for (std::size_t i = 0; i < pending_.size();) {
        if (pending_[i].due <= now) {
            send_reply(pending_[i].fd, pending_[i].text, pending_[i].to_ip, pending_[i].to_port);
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

// New rules are appended, and script_for searches from the back, so the latest matching rule wins.
void UdpController::script(const std::string& barcode, const std::string& function, UdpScript s) {
    std::lock_guard<std::mutex> lock(m_);
    rules_.push_back(Rule{barcode, function, std::move(s)});
}

void UdpController::clear_scripts() {
    std::lock_guard<std::mutex> lock(m_);
    rules_.clear();
}

// The log is copied under the lock, so the caller can read it while the worker keeps appending.
std::vector<UdpLogEntry> UdpController::log() const {
    std::lock_guard<std::mutex> lock(m_);
    return log_;
}

void UdpController::clear_log() {
    std::lock_guard<std::mutex> lock(m_);
    log_.clear();
}

// The count is the log's current size, so after clear_log() n counts from zero again.
bool UdpController::wait_log(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

bool UdpController::wait_replies(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return replies_ >= n; });
}

std::size_t UdpController::replies_sent() const {
    std::lock_guard<std::mutex> lock(m_);
    return replies_;
}

// Counts requests whose function matches without regard to case and that this card acted on,
// including silent ones; clear_log() resets the count.
std::size_t UdpController::acted_on(const std::string& barcode, const std::string& function) const {
    std::lock_guard<std::mutex> lock(m_);
    std::size_t n = 0;
    for (const UdpLogEntry& e : log_)
        if (lower(e.function) == lower(function) &&
            std::find(e.acted_by.begin(), e.acted_by.end(), barcode) != e.acted_by.end())
            ++n;
    return n;
}

}  // namespace emu
