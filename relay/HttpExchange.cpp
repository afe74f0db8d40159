// Following the HTTP exchange on a card's connection (design in HttpExchange.h).
#include "relay/HttpExchange.h"

#include <algorithm>
#include <cstring>

namespace sl {
namespace {

// Limits of what a head may hold: a line, a whole head, and the requests
// that may wait for their answers at once. Past any of them the exchange is
// lost (a controller's heads are a few hundred bytes, its requests one at a
// time).
constexpr std::size_t kMostLine = 8 << 10;
constexpr std::size_t kMostHead = 64 << 10;
constexpr std::size_t kMostWaiting = 64;
// The largest length taken (2^53): more is no body a card moves.
constexpr std::uint64_t kMostLength = 1ULL << 53;

bool is_token_char(char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

bool same_word(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        if (c != b[i]) return false;
    }
    return true;
}

std::string trimmed(const std::string& s) {
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const std::size_t last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// The elements of a comma-separated list, trimmed, empty ones left out.
template <class F>
void each_element(const std::string& value, F f) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = value.find(',', at);
        const std::string element = trimmed(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (!element.empty()) f(element);
        if (comma == std::string::npos) return;
        at = comma + 1;
    }
}

// A decimal length; false when it is not one (or too large).
bool decimal(const std::string& s, std::uint64_t& value) {
    if (s.empty() || s.size() > 16) return false;
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value <= kMostLength;
}

// A chunk's size line: hex digits, then nothing, blanks or extensions.
bool chunk_size(const std::string& line, std::uint64_t& size) {
    std::size_t i = 0;
    size = 0;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            digit = (c | 0x20) - 'a' + 10;
        else
            break;
        if (i >= 13) return false;  // past 2^52
        size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    if (i == 0) return false;
    const std::size_t rest = line.find_first_not_of(" \t", i);
    return rest == std::string::npos || line[rest] == ';';
}

}  // namespace

std::size_t HttpExchange::Framing::unseen() const {
    if (state_ != State::Body && state_ != State::ChunkData) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(left_, kAny - 1));
}

void HttpExchange::request_bytes(const char* data, std::size_t n) { bytes(requests_, data, n); }
void HttpExchange::response_bytes(const char* data, std::size_t n) { bytes(responses_, data, n); }
void HttpExchange::request_skipped(std::size_t n) { skipped(requests_, n); }
void HttpExchange::response_skipped(std::size_t n) { skipped(responses_, n); }
void HttpExchange::lose() { fail(requests_); }

void HttpExchange::fail(Framing&) {
    lost_ = true;
    waiting_.clear();
}

void HttpExchange::skipped(Framing& f, std::size_t n) {
    if (lost_ || n == 0) return;
    if ((f.state_ != Framing::State::Body && f.state_ != Framing::State::ChunkData) || n > f.left_) {
        fail(f);  // bytes passed that were not body
        return;
    }
    f.left_ -= n;
    if (f.left_ > 0) return;
    if (f.state_ == Framing::State::Body)
        message_done(f);
    else
        f.state_ = Framing::State::ChunkEnd;
}

void HttpExchange::bytes(Framing& f, const char* data, std::size_t n) {
    using State = Framing::State;
    while (n > 0 && !lost_) {
        switch (f.state_) {
        case State::Between:
            if (*data == '\r' || *data == '\n') {  // blank lines between messages
                ++data;
                --n;
                continue;
            }
            f.state_ = State::Head;
            f.line_.clear();
            f.headBytes_ = 0;
            f.startLine_ = true;
            f.hasLength_ = f.coded_ = f.chunked_ = false;
            f.length_ = 0;
            f.status_ = 0;
            continue;
        case State::Body:
        case State::ChunkData: {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, f.left_));
            skipped(f, take);
            data += take;
            n -= take;
            continue;
        }
        default:
            break;
        }
        // A line of a head, of a chunk's size or end, or of a trailer.
        const char* end = static_cast<const char*>(std::memchr(data, '\n', n));
        const std::size_t take = end != nullptr ? static_cast<std::size_t>(end - data) : n;
        f.headBytes_ += take + (end != nullptr ? 1 : 0);
        if (f.line_.size() + take > kMostLine || f.headBytes_ > kMostHead) {
            fail(f);
            return;
        }
        f.line_.append(data, take);
        data += take;
        n -= take;
        if (end == nullptr) return;  // the line goes on in the next bytes
        ++data;
        --n;
        std::string line;
        line.swap(f.line_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find('\r') != std::string::npos) {
            fail(f);
            return;
        }
        switch (f.state_) {
        case State::Head:
            if (!head_line(f, line)) fail(f);
            break;
        case State::ChunkSize: {
            std::uint64_t size = 0;
            if (!chunk_size(line, size)) {
                fail(f);
            } else if (size == 0) {
                f.state_ = State::Trailer;
            } else {
                f.left_ = size;
                f.state_ = State::ChunkData;
            }
            break;
        }
        case State::ChunkEnd:
            if (line.empty()) {
                f.state_ = State::ChunkSize;
                f.headBytes_ = 0;  // each chunk's lines have the limit to themselves
            } else
                fail(f);
            break;
        case State::Trailer:
            if (line.empty())
                message_done(f);
            else if (line[0] == ' ' || line[0] == '\t' || line.find(':') == std::string::npos)
                fail(f);
            break;
        default:
            break;
        }
    }
}

bool HttpExchange::head_line(Framing& f, const std::string& line) {
    if (f.startLine_) {
        f.startLine_ = false;
        return start_line(f, line);
    }
    if (line.empty()) return head_done(f);
    return header_line(f, line);
}

bool HttpExchange::start_line(Framing& f, const std::string& line) {
    if (f.requests_) {
        // method SP target SP HTTP/1.x
        const std::size_t first = line.find(' ');
        const std::size_t last = line.rfind(' ');
        if (first == std::string::npos || last == first || last == first + 1) return false;
        const std::string method = line.substr(0, first);
        const std::string version = line.substr(last + 1);
        if (!is_token(method) || (version != "HTTP/1.1" && version != "HTTP/1.0")) return false;
        if (waiting_.size() >= kMostWaiting) return false;
        waiting_.push_back(Waiting{method == "HEAD", method == "CONNECT"});
        return true;
    }
    // HTTP/1.x SP status [SP reason]
    if (line.size() < 12 || (line.compare(0, 9, "HTTP/1.1 ") != 0 && line.compare(0, 9, "HTTP/1.0 ") != 0))
        return false;
    if (line.size() > 12 && line[12] != ' ') return false;
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        status = status * 10 + (line[i] - '0');
    }
    // An answer nobody waits for, or a switch to another protocol.
    if (waiting_.empty() || status < 100 || status == 101) return false;
    f.status_ = status;
    return true;
}

bool HttpExchange::header_line(Framing& f, const std::string& line) {
    if (line[0] == ' ' || line[0] == '\t') return false;  // a folded line
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    const std::string name = line.substr(0, colon);
    if (!is_token(name)) return false;
    const std::string value = trimmed(line.substr(colon + 1));
    if (same_word(name, "content-length")) {
        bool ok = !value.empty();
        each_element(value, [&](const std::string& element) {
            std::uint64_t length = 0;
            if (!decimal(element, length) || (f.hasLength_ && length != f.length_)) ok = false;
            f.hasLength_ = true;
            f.length_ = length;
        });
        return ok && f.hasLength_;
    }
    if (same_word(name, "transfer-encoding")) {
        bool any = false;
        each_element(value, [&](const std::string& element) {
            any = true;
            f.chunked_ = same_word(element, "chunked");
        });
        f.coded_ = true;
        return any;
    }
    return true;
}

bool HttpExchange::head_done(Framing& f) {
    using State = Framing::State;
    if (f.requests_) {
        if (f.coded_) {
            // Both a length and a coding: the card may read either; chunked
            // must come last.
            if (f.hasLength_ || !f.chunked_) return false;
            f.state_ = State::ChunkSize;
            f.headBytes_ = 0;
        } else if (f.hasLength_ && f.length_ > 0) {
            f.left_ = f.length_;
            f.state_ = State::Body;
        } else {
            message_done(f);
        }
        return true;
    }
    if (f.status_ < 200) {  // an interim answer (100 Continue): the final one follows
        f.state_ = State::Between;
        return true;
    }
    const Waiting& asked = waiting_.front();
    if (asked.connect && f.status_ / 100 == 2) return false;  // a tunnel
    if (asked.head || f.status_ == 204 || f.status_ == 304) {
        message_done(f);
    } else if (f.coded_) {
        if (!f.chunked_) return false;  // its end would be the card's close
        f.state_ = State::ChunkSize;
        f.headBytes_ = 0;
    } else if (f.hasLength_) {
        if (f.length_ == 0) {
            message_done(f);
        } else {
            f.left_ = f.length_;
            f.state_ = State::Body;
        }
    } else {
        return false;  // ends with the card's close
    }
    return true;
}

void HttpExchange::message_done(Framing& f) {
    f.state_ = Framing::State::Between;
    if (!f.requests_ && !waiting_.empty()) waiting_.pop_front();
}

}  // namespace sl
