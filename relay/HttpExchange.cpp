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

// Whether an answer's first line, so far `held` then `n` bytes of `more`,
// may still be one: it begins "HTTP/1." as far as it goes.
bool answer_prefix(const std::string& held, const char* more, std::size_t n) {
    static const char kStart[] = "HTTP/1.";
    constexpr std::size_t kLength = sizeof kStart - 1;
    const std::size_t at = held.size();
    if (at >= kLength) return true;  // told already
    return held.compare(0, at, kStart, at) == 0 && std::memcmp(more, kStart + at, std::min(n, kLength - at)) == 0;
}

// A hexadecimal digit's value; -1 for any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
}

// The most digits of a chunk's size: 13 (under 2^52).
constexpr std::size_t kMostHexDigits = 13;

// How many of the n bytes at `data` are whole chunks in their plain form
// ("<hex>\r\n", that many bytes, "\r\n"; not the last chunk), from the
// first: a body of small chunks is read so without a step per line.
std::size_t whole_chunks(const char* data, std::size_t n) {
    std::size_t run = 0;
    for (;;) {
        const char* p = data + run;
        const std::size_t left = n - run;
        std::uint64_t size = 0;
        std::size_t i = 0;
        for (int digit; i < left && i < kMostHexDigits && (digit = hex_digit(p[i])) >= 0; ++i)
            size = size * 16 + static_cast<std::uint64_t>(digit);
        if (i == 0 || size == 0 || left < i + 4 || size > left - i - 4) return run;
        const char* end = p + i + 2 + size;
        if (p[i] != '\r' || p[i + 1] != '\n' || end[0] != '\r' || end[1] != '\n') return run;
        run += i + 4 + static_cast<std::size_t>(size);
    }
}

// A chunk's size line: hex digits, then nothing, blanks or extensions.
bool chunk_size(const char* line, std::size_t len, std::uint64_t& size) {
    std::size_t i = 0;
    size = 0;
    for (int digit; i < len && (digit = hex_digit(line[i])) >= 0; ++i) {
        if (i >= kMostHexDigits) return false;
        size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    if (i == 0) return false;
    for (; i < len; ++i) {
        if (line[i] == ';') return true;
        if (line[i] != ' ' && line[i] != '\t') return false;
    }
    return true;
}

}  // namespace

const char* const HttpExchange::kUnasked = "it sent bytes nobody asked for.";
const char* const HttpExchange::kAfterBodiless = "it sent a body after an answer that has none (HEAD, 204 or 304).";
const char* const HttpExchange::kNoAnswer = "it sent no HTTP/1.x answer where one was due.";

std::size_t HttpExchange::Framing::unseen() const {
    if (state_ != State::Body && state_ != State::ChunkData) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(left_, kAny - 1));
}

void HttpExchange::request_bytes(const char* data, std::size_t n) { bytes(requests_, data, n); }
std::size_t HttpExchange::response_bytes(const char* data, std::size_t n) { return bytes(responses_, data, n); }
void HttpExchange::request_skipped(std::size_t n) { skipped(requests_, n); }
void HttpExchange::response_skipped(std::size_t n) { skipped(responses_, n); }

void HttpExchange::lose_track() {
    lost_ = true;
    waiting_.clear();
}

void HttpExchange::broke(const char* why) {
    lose_track();
    broken_ = why;
}

void HttpExchange::unreadable(Framing& f) {
    if (!f.requests_ && f.state_ == Framing::State::Head && f.startLine_)
        broke(f.bodiless_ ? kAfterBodiless : kNoAnswer);
    else
        lose_track();  // still the asker's own, all of it
}

void HttpExchange::skipped(Framing& f, std::size_t n) {
    if (lost_ || n == 0) return;
    if ((f.state_ != Framing::State::Body && f.state_ != Framing::State::ChunkData) || n > f.left_) {
        lose_track();  // bytes passed that were not body
        return;
    }
    f.left_ -= n;
    if (f.left_ > 0) return;
    if (f.state_ == Framing::State::Body)
        message_done(f);
    else
        f.state_ = Framing::State::ChunkEnd;
}

std::size_t HttpExchange::bytes(Framing& f, const char* data, std::size_t n) {
    using State = Framing::State;
    if (broken_ != nullptr) return 0;
    // What was shown before and held (a line not ended yet), then these:
    // `released` counts, from the first of them, those judged so far.
    const std::size_t shown = f.line_.size() + n;
    std::size_t released = 0;
    while (n > 0 && !lost_) {
        switch (f.state_) {
        case State::Between:
            if (f.requests_ && (*data == '\r' || *data == '\n')) {  // blank lines between requests
                ++data;
                --n;
                ++released;
                continue;
            }
            if (!f.requests_ && waiting_.empty()) {
                // No request waits for an answer: whatever this is, it is
                // no answer owed (a second one, a body after a bodiless
                // answer or past its length, bytes after a chunked end).
                broke(f.bodiless_ ? kAfterBodiless : kUnasked);
                return released;
            }
            f.state_ = State::Head;
            f.line_.clear();
            f.headBytes_ = 0;
            f.startLine_ = true;
            f.hasLength_ = f.coded_ = f.chunked_ = false;
            f.length_ = 0;
            f.status_ = 0;
            continue;
        case State::ChunkEnd:
            // A chunked body's own lines, read where they lie when they lie
            // whole in these bytes in their plain form (most of what a body
            // of small chunks is); any other form is read as a line below.
            if (f.line_.empty() && n >= 2 && data[0] == '\r' && data[1] == '\n') {
                data += 2;
                n -= 2;
                released += 2;
                next_chunk(f);
                continue;
            }
            break;
        case State::ChunkSize: {
            if (!f.line_.empty()) break;
            // First whole chunks, in one go each: size line, data, line end.
            const std::size_t run = whole_chunks(data, n);
            if (run > 0) {
                data += run;
                n -= run;
                released += run;
                continue;  // at the next chunk's size line
            }
            std::uint64_t size = 0;
            std::size_t i = 0;
            for (int digit; i < n && i < kMostHexDigits && (digit = hex_digit(data[i])) >= 0; ++i)
                size = size * 16 + static_cast<std::uint64_t>(digit);
            if (i == 0 || i + 1 >= n || data[i] != '\r' || data[i + 1] != '\n') break;
            data += i + 2;
            n -= i + 2;
            released += i + 2;
            f.headBytes_ += i + 2;
            chunk_sized(f, size);
            continue;
        }
        case State::Body:
        case State::ChunkData: {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, f.left_));
            skipped(f, take);
            data += take;
            n -= take;
            released += take;
            continue;
        }
        default:
            break;
        }
        // A line of a head, of a chunk's size or end, or of a trailer: read
        // where it lies when it lies whole in these bytes, else gathered.
        const char* end = static_cast<const char*>(std::memchr(data, '\n', n));
        const std::size_t take = end != nullptr ? static_cast<std::size_t>(end - data) : n;
        f.headBytes_ += take + (end != nullptr ? 1 : 0);
        if (f.line_.size() + take > kMostLine || f.headBytes_ > kMostHead) {
            unreadable(f);
            break;
        }
        if (!f.requests_ && f.state_ == State::Head && f.startLine_ && !answer_prefix(f.line_, data, take)) {
            // Told from its first bytes: a card's answer starts "HTTP/1.".
            unreadable(f);
            break;
        }
        if (end == nullptr) {  // the line goes on in the next bytes (held)
            f.line_.append(data, take);
            break;
        }
        std::size_t lineBytes = take + 1;
        if (f.line_.empty()) {
            line(f, data, take);
        } else {
            f.line_.append(data, take);
            lineBytes = f.line_.size() + 1;
            line(f, f.line_.data(), f.line_.size());
            f.line_.clear();
        }
        data += take + 1;
        n -= take + 1;
        if (broken_ == nullptr) released += lineBytes;
    }
    // Once the exchange cannot be followed (but the card broke nothing),
    // everything passes: it is all the current answer's, the bytes held
    // before too (once).
    if (lost_ && broken_ == nullptr) {
        f.line_.clear();
        return shown;
    }
    return released;
}

void HttpExchange::line(Framing& f, const char* p, std::size_t len) {
    using State = Framing::State;
    if (len > 0 && p[len - 1] == '\r') --len;
    if (std::memchr(p, '\r', len) != nullptr) {
        unreadable(f);
        return;
    }
    switch (f.state_) {
    case State::Head:
        if (!head_line(f, std::string(p, len))) unreadable(f);
        break;
    case State::ChunkSize: {
        std::uint64_t size = 0;
        if (chunk_size(p, len, size))
            chunk_sized(f, size);
        else
            unreadable(f);
        break;
    }
    case State::ChunkEnd:
        if (len == 0)
            next_chunk(f);
        else
            unreadable(f);
        break;
    case State::Trailer:
        if (len == 0)
            message_done(f);
        else if (p[0] == ' ' || p[0] == '\t' || std::memchr(p, ':', len) == nullptr)
            unreadable(f);
        break;
    default:
        break;
    }
}

bool HttpExchange::head_line(Framing& f, const std::string& line) {
    if (f.startLine_) {
        if (!start_line(f, line)) return false;  // (still the first line: see unreadable())
        f.startLine_ = false;
        return true;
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
    if (waiting_.empty() || status < 100) return false;
    f.status_ = status;
    // A switch to another protocol: what follows is the asker's, unframed.
    if (status == 101) lose_track();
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
            next_chunk(f);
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
    f.bodiless_ = asked.head || f.status_ == 204 || f.status_ == 304;
    if (f.bodiless_) {
        message_done(f);
    } else if (asked.connect && f.status_ / 100 == 2) {
        lose_track();  // a tunnel: the asker's, unframed
    } else if (f.coded_ && !f.chunked_) {
        lose_track();  // it ends with the card's close
    } else if (f.coded_) {
        next_chunk(f);
    } else if (!f.hasLength_) {
        lose_track();  // it ends with the card's close
    } else if (f.length_ == 0) {
        message_done(f);
    } else {
        f.left_ = f.length_;
        f.state_ = State::Body;
    }
    return true;
}

void HttpExchange::next_chunk(Framing& f) {
    f.state_ = Framing::State::ChunkSize;
    f.headBytes_ = 0;  // each chunk's lines have the limit to themselves
}

void HttpExchange::chunk_sized(Framing& f, std::uint64_t size) {
    if (size == 0) {
        f.state_ = Framing::State::Trailer;
    } else {
        f.left_ = size;
        f.state_ = Framing::State::ChunkData;
    }
}

void HttpExchange::message_done(Framing& f) {
    f.state_ = Framing::State::Between;
    if (!f.requests_ && !waiting_.empty()) waiting_.pop_front();
}

}  // namespace sl
