// The follower of a card's HTTP exchange (relay/HttpExchange.h), over what a
// client asks and what a card answers: the client's bytes shown whole, then
// the card's shown whole, split in two at a point the input chooses, one byte
// at a time, and as the bridge moves them (what may pass unseen passing
// unseen, a few bytes at a time). However the card's bytes come, the follower
// lets as many of them move on, ends in the same state and names the same
// break; none may move past a break, and no more than were shown. Once it
// has lost track without a break, every byte moves on (to the asker). A card
// breaks the exchange only where one message has ended and the next would
// begin: after the bytes that moved before a break, a well-formed answer is
// read as the answer owed, or as one nobody asked for.
#include "fuzz_check.h"

#include <algorithm>
#include <cstring>

#include "relay/HttpExchange.h"

namespace {

enum class Feed { Whole, Split, Bytes, Spliced };

struct Outcome {
    std::size_t released = 0;
    const char* broken = nullptr;
    bool lost = false, settled = false, begun = false, owed = false;
};

Outcome follow(const std::string& asked, const std::string& card, Feed feed, std::size_t split) {
    sl::HttpExchange http;
    http.request_bytes(asked.data(), asked.size());
    Outcome out;
    std::size_t at = 0;
    while (at < card.size()) {
        const std::size_t left = card.size() - at;
        std::size_t n = left;
        if (feed == Feed::Split && at < split) n = split - at;
        if (feed == Feed::Bytes) n = 1;
        const std::size_t unseen = http.response_unseen();
        if (feed == Feed::Spliced && unseen > 0 && unseen != sl::HttpExchange::kAny) {
            n = std::min<std::size_t>(left, std::min<std::size_t>(unseen, 5));
            http.response_skipped(n);
            out.released += n;
        } else {
            if (feed == Feed::Spliced) n = std::min<std::size_t>(left, 3);
            const std::size_t released = http.response_bytes(card.data() + at, n);
            FUZZ_CHECK(released <= at + n - out.released);  // never more than was shown
            out.released += released;
        }
        at += n;
    }
    out.broken = http.broken();
    out.lost = http.lost();
    out.settled = http.settled();
    out.begun = http.request_begun();
    out.owed = http.answer_owed();
    if (out.broken != nullptr) FUZZ_CHECK(http.response_unseen() == 0);  // nothing more may pass
    FUZZ_CHECK(out.broken == nullptr || out.lost);
    return out;
}

const std::string kBodiless = "HTTP/1.1 204 No Content\r\n\r\n";

// The reasons the follower gives for an answer where none is owed: nothing
// was asked, or the answer before had no body.
const char* unasked_reason(bool afterBodiless) {
    sl::HttpExchange http;
    if (afterBodiless) http.request_bytes("GET / HTTP/1.1\r\n\r\n", 18);
    const std::string card = afterBodiless ? kBodiless + kBodiless : kBodiless;
    http.response_bytes(card.data(), card.size());
    return http.broken();
}

// After the card's first `released` bytes, a well-formed bodiless answer is
// one owed (all of it moves on) or one nobody asked for.
bool at_a_message_edge(const std::string& asked, const std::string& card, std::size_t released) {
    static const char* const unasked = unasked_reason(false);
    static const char* const afterBodiless = unasked_reason(true);
    sl::HttpExchange http;
    http.request_bytes(asked.data(), asked.size());
    if (http.response_bytes(card.data(), released) != released || http.lost()) return false;
    const std::size_t moved = http.response_bytes(kBodiless.data(), kBodiless.size());
    if (http.broken() == nullptr) return moved == kBodiless.size() && !http.lost();
    return moved == 0 && (http.broken() == unasked || http.broken() == afterBodiless);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sl::fuzz::Input input(data, size);
    const std::size_t askedBytes = static_cast<std::size_t>(input.number(2));
    const std::size_t split = static_cast<std::size_t>(input.number(2));
    const std::string text = input.rest();
    const std::string asked = text.substr(0, std::min(askedBytes, text.size()));
    const std::string card = text.substr(asked.size());

    const Outcome whole = follow(asked, card, Feed::Whole, 0);
    for (Feed feed : {Feed::Split, Feed::Bytes, Feed::Spliced}) {
        const Outcome other = follow(asked, card, feed, card.empty() ? 0 : split % card.size());
        FUZZ_CHECK(other.broken == whole.broken);
        FUZZ_CHECK(other.lost == whole.lost && other.settled == whole.settled);
        FUZZ_CHECK(other.begun == whole.begun && other.owed == whole.owed);
        // Held bytes (a line not ended) come out once it ends, and a lost
        // exchange lets everything pass: the same count in all.
        FUZZ_CHECK(other.released == whole.released);
    }
    FUZZ_CHECK(whole.released <= card.size());
    if (whole.lost && whole.broken == nullptr) FUZZ_CHECK(whole.released == card.size());
    if (whole.broken != nullptr) FUZZ_CHECK(at_a_message_edge(asked, card, whole.released));
    return 0;
}
