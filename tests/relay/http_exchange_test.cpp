// What the bridge vouches for about a card's HTTP exchange: where requests
// and answers end (lengths, chunks, heads without a body, interim answers,
// pipelined requests), and every form it cannot follow, each given whole,
// byte by byte, and with bodies passed unseen as the bridge splices them;
// the limits of a length, a chunk's size and a chunk's lines, at the limit
// and past it; and which of a card's bytes may move on to a client, for
// answers whole, cut short, owed but with a later line that cannot be read
// (all of it, and all after it), and broken in each way a card may break
// them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/HttpExchange.h"

namespace {

struct Step {
    bool request;  // towards the card, else its answer
    std::string bytes;
};

enum class Ends { Settled, Begun, Owed, Lost };

struct Case {
    const char* name;
    std::vector<Step> steps;
    Ends ends;
};

const char* name_of(Ends e) {
    switch (e) {
    case Ends::Settled: return "settled";
    case Ends::Begun: return "a request begun";
    case Ends::Owed: return "an answer owed";
    case Ends::Lost: return "lost";
    }
    return "?";
}

Ends state(const sl::HttpExchange& http) {
    if (http.lost()) return Ends::Lost;
    if (http.settled()) return Ends::Settled;
    if (http.request_begun()) return Ends::Begun;
    return Ends::Owed;
}

// Feeds the steps: whole, one byte at a time, or as the bridge moves them
// (what may pass unseen passes unseen, in pieces of up to `piece`).
enum class Feed { Whole, Bytes, Spliced };

Ends run(const Case& c, Feed feed) {
    sl::HttpExchange http;
    for (const Step& s : c.steps) {
        std::size_t at = 0;
        while (at < s.bytes.size()) {
            const std::size_t left = s.bytes.size() - at;
            std::size_t n = feed == Feed::Whole ? left : 1;
            const std::size_t unseen = s.request ? http.request_unseen() : http.response_unseen();
            if (feed == Feed::Spliced && unseen > 0) {
                n = std::min(left, std::min<std::size_t>(unseen, 7));
                if (s.request)
                    http.request_skipped(n);
                else
                    http.response_skipped(n);
            } else if (s.request) {
                http.request_bytes(s.bytes.data() + at, n);
            } else {
                http.response_bytes(s.bytes.data() + at, n);
            }
            at += n;
        }
    }
    return state(http);
}

const std::string kGet = "GET /a HTTP/1.1\r\nHost: card\r\n\r\n";
std::string post(const std::string& body) {
    return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Trailer lines of `bytes` bytes in all (line ends included; at least 6).
std::string trailers(std::size_t bytes) {
    std::string out;
    while (bytes > 0) {
        const std::size_t line = bytes > 16000 ? 8000 : bytes > 8000 ? bytes / 2 : bytes;
        out += "X: " + std::string(line - 5, 'y') + "\r\n";
        bytes -= line;
    }
    return out;
}

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(HttpExchange, FollowsWhereEachRequestAndAnswerEndsAndSaysWhenItCannot) {
    std::string many_headers;
    for (int i = 0; i < 10000; ++i) many_headers += "X: yyyy\r\n";
    // A last chunk's lines (its size line, its trailers, the blank line)
    // have the head's limit, 64 KiB, to themselves.
    const std::size_t lastChunk = (64 << 10) - 3 - 2;
    const Case cases[] = {
        {"nothing yet", {}, Ends::Settled},
        {"a request, no answer", {{true, kGet}}, Ends::Owed},
        {"a request and its answer", {{true, kGet}, {false, ok("{}")}}, Ends::Settled},
        {"half a request head", {{true, kGet.substr(0, 10)}}, Ends::Begun},
        {"a body still to come", {{true, post("0123456789").substr(0, 40)}}, Ends::Begun},
        {"a body whole", {{true, post("0123456789")}}, Ends::Owed},
        {"half an answer", {{true, kGet}, {false, ok("0123456789").substr(0, 45)}}, Ends::Owed},
        {"an answer before its request ended",
         {{true, post("0123456789").substr(0, 40)}, {false, ok("")}},
         Ends::Begun},
        {"an answer of length 0, keep-alive and extra headers",
         {{true, kGet}, {false, "HTTP/1.1 404 Not Found\r\nConnection: keep-alive\r\ncontent-length: 0\r\n\r\n"}},
         Ends::Settled},
        {"the same length twice", {{true, kGet}, {false, "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok"}}, Ends::Settled},
        {"bare line feeds", {{true, "GET / HTTP/1.0\nHost: c\n\n"}, {false, "HTTP/1.0 200 OK\nContent-Length: 1\n\nx"}}, Ends::Settled},
        {"chunked both ways, extensions and trailers",
         {{true, "POST /u HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nT: v\r\n\r\n"},
          {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA \r\n0123456789\r\n0\r\n\r\n"}},
         Ends::Settled},
        {"chunk sizes of two and more digits",
         {{true, kGet}, {false, kChunkedHead + "1a\r\n" + std::string(26, 'a') + "\r\n100\r\n" + std::string(256, 'b') +
                                   "\r\nF\r\n" + std::string(15, 'c') + "\r\n1f\r\n" + std::string(31, 'd') +
                                   "\r\n0\r\n\r\n"}},
         Ends::Settled},
        {"a last chunk's trailers of exactly the limit",
         {{true, kGet}, {false, kChunkedHead + "5\r\nhello\r\n0\r\n" + trailers(lastChunk) + "\r\n"}},
         Ends::Settled},
        {"status lines without a reason",
         {{true, kGet + kGet},
          {false, "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\nHTTP/1.0 404 \r\nContent-Length: 0\r\n\r\n"}},
         Ends::Settled},
        {"a chunk size of two digits, its data in a later piece",
         {{true, kGet}, {false, kChunkedHead + "2a\r\n" + std::string(10, 'a')}, {false, std::string(32, 'a') + "\r\n0\r\n\r\n"}},
         Ends::Settled},
        // Read three too large, its size would end on the next size line's end.
        {"a chunk of 0x30 bytes, then one of 5",
         {{true, kGet}, {false, kChunkedHead + "30\r\n" + std::string(48, 'a') + "\r\n5\r\nhello\r\n0\r\n\r\n"}},
         Ends::Settled},
        {"a chunk size of 13 digits", {{true, kGet}, {false, kChunkedHead + "0000000000001\r\nx\r\n0\r\n\r\n"}}, Ends::Settled},
        {"a length of 2^53", {{true, "POST / HTTP/1.1\r\nContent-Length: 9007199254740992\r\n\r\n"}}, Ends::Begun},
        {"a chunked request without its last chunk",
         {{true, "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}},
         Ends::Begun},
        {"a HEAD answer has no body",
         {{true, "HEAD / HTTP/1.1\r\n\r\n"}, {false, "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"}},
         Ends::Settled},
        {"204 and 304 have no body",
         {{true, kGet + kGet},
          {false, "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"}},
         Ends::Settled},
        {"100 Continue is not the answer",
         {{true, "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"},
          {false, "HTTP/1.1 100 Continue\r\n\r\n"}},
         Ends::Begun},
        {"100 Continue, the body, then the answer",
         {{true, "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"},
          {false, "HTTP/1.1 100 Continue\r\n\r\n"},
          {true, "{}"},
          {false, ok("{}")}},
         Ends::Settled},
        {"two pipelined requests, one answer", {{true, kGet + post("x")}, {false, ok("a")}}, Ends::Owed},
        {"two pipelined requests, both answers", {{true, kGet + post("x")}, {false, ok("a") + ok("b")}}, Ends::Settled},
        // What cannot be followed.
        {"no HTTP", {{true, "hello card\r\n"}}, Ends::Lost},
        {"no HTTP, and no line end within its limit", {{true, std::string(9000, 'x')}}, Ends::Lost},
        {"an HTTP/2 preface", {{true, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}}, Ends::Lost},
        {"an answer nobody asked for", {{false, ok("")}}, Ends::Lost},
        {"a second answer nobody asked for", {{true, kGet}, {false, ok("") + ok("")}}, Ends::Lost},
        {"an answer that ends with the close", {{true, kGet}, {false, "HTTP/1.1 200 OK\r\n\r\nbody"}}, Ends::Lost},
        {"an answer coded but not chunked", {{true, kGet}, {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"}}, Ends::Lost},
        {"a switch of protocol", {{true, kGet}, {false, "HTTP/1.1 101 Switching Protocols\r\n\r\n"}}, Ends::Lost},
        {"a tunnel", {{true, "CONNECT c:80 HTTP/1.1\r\n\r\n"}, {false, "HTTP/1.1 200 OK\r\n\r\n"}}, Ends::Lost},
        {"a length and a coding", {{true, "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"}}, Ends::Lost},
        {"two lengths", {{true, "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n"}}, Ends::Lost},
        {"a length that is no number", {{true, "POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\n"}}, Ends::Lost},
        {"a length past any body", {{true, "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"}}, Ends::Lost},
        {"a length of 2^53 + 1", {{true, "POST / HTTP/1.1\r\nContent-Length: 9007199254740993\r\n\r\n"}}, Ends::Lost},
        {"a last chunk's trailers past the limit",
         {{true, kGet}, {false, kChunkedHead + "5\r\nhello\r\n0\r\n" + trailers(lastChunk + 1) + "\r\n"}},
         Ends::Lost},
        {"a chunk size of 14 digits", {{true, kGet}, {false, kChunkedHead + "00000000000001\r\nx\r\n0\r\n\r\n"}}, Ends::Lost},
        {"a status of four digits", {{true, kGet}, {false, "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n"}}, Ends::Lost},
        {"a folded header", {{true, "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n"}}, Ends::Lost},
        {"an answer's folded header", {{true, kGet}, {false, "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n"}}, Ends::Lost},
        {"an answer's header with a blank before its colon",
         {{true, kGet}, {false, "HTTP/1.1 200 OK\r\nX-Thing : 1\r\nContent-Length: 0\r\n\r\n"}},
         Ends::Lost},
        {"a carriage return inside a line", {{true, "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n"}}, Ends::Lost},
        {"a bad chunk size", {{true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}}, Ends::Lost},
        {"a chunk without its line end", {{true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n"}}, Ends::Lost},
        {"a chunk a byte longer than its size, then a bare line feed",
         {{true, kGet}, {false, kChunkedHead + "1\r\nab\n0\r\n\r\n"}},
         Ends::Lost},
        {"a line past its limit", {{true, "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"}}, Ends::Lost},
        {"a head past its limit", {{true, "GET / HTTP/1.1\r\n" + many_headers}}, Ends::Lost},
    };
    for (const Case& c : cases) {
        for (Feed feed : {Feed::Whole, Feed::Bytes, Feed::Spliced}) {
            SCOPED_TRACE(std::string(c.name) + (feed == Feed::Whole ? ", whole" : feed == Feed::Bytes ? ", byte by byte" : ", spliced"));
            EXPECT_STREQ(name_of(run(c, feed)), name_of(c.ends));
        }
    }
}

TEST(HttpExchange, LetsBodiesOfKnownLengthPassUnseenAndNothingElse) {
    sl::HttpExchange http;
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n";
    EXPECT_EQ(http.request_unseen(), 0u);
    http.request_bytes(head.data(), head.size() - 1);
    EXPECT_EQ(http.request_unseen(), 0u);  // the head has not ended
    http.request_bytes("\n", 1);
    EXPECT_EQ(http.request_unseen(), 100u);
    http.request_skipped(60);
    EXPECT_EQ(http.request_unseen(), 40u);
    http.request_skipped(40);
    EXPECT_EQ(http.request_unseen(), 0u);  // the next request's head must be seen
    EXPECT_FALSE(http.request_begun());
    // Bytes passed unseen where none may: nothing is vouched for any more,
    // and everything may pass.
    http.request_skipped(1);
    EXPECT_TRUE(http.lost());
    EXPECT_FALSE(http.settled());
    EXPECT_EQ(http.request_unseen(), sl::HttpExchange::kAny);
    EXPECT_EQ(http.response_unseen(), sl::HttpExchange::kAny);
}

TEST(HttpExchange, LetsOnlyTheCardsBytesOfAnAnswerOwedMoveOn) {
    // The card's bytes, given whole, byte by byte and split in two
    // anywhere: how many may move on to the client, in all (the rest is
    // held, a line not ended yet, or what broke the framing), and why the
    // card broke it, if it did.
    const char* const unasked = "it sent bytes nobody asked for.";
    const char* const afterBodiless = "it sent a body after an answer that has none (HEAD, 204 or 304).";
    const char* const noAnswer = "it sent no HTTP/1.x answer where one was due.";
    const std::string head = "HEAD / HTTP/1.1\r\n\r\n";
    const std::string chunkedOk = kChunkedHead + "3\r\nabc\r\n0\r\n\r\n";
    const std::string bodiless = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string spaced = "HTTP/1.1 200 OK\r\nX-Thing : 1\r\nContent-Length: 2\r\n\r\nok";
    const std::string folded = "HTTP/1.1 200 OK\r\nX-Thing: 1,\r\n 2\r\nContent-Length: 2\r\n\r\nok";
    const struct {
        const char* name;
        std::string asked;  // the requests, before any answer
        std::string card;
        std::size_t released;
        const char* why;  // null: not broken
    } cases[] = {
        {"an answer whole", kGet, ok("ok"), ok("ok").size(), nullptr},
        {"its first line not ended", kGet, "HTTP/1.1 200 OK", 0, nullptr},
        {"its head not ended", kGet, "HTTP/1.1 200 OK\r\nContent-Le", 17, nullptr},
        {"an interim answer, then the answer", kGet, interim + ok("x"), interim.size() + ok("x").size(), nullptr},
        {"a chunked answer", kGet, chunkedOk, chunkedOk.size(), nullptr},
        {"two answers to two requests", kGet + kGet, ok("a") + ok("b"), 2 * ok("a").size(), nullptr},
        // Unframed but the asker's own: everything passes.
        {"an answer that ends with the close", kGet, "HTTP/1.1 200 OK\r\n\r\nall of it", 28, nullptr},
        {"a switch of protocol", kGet, "HTTP/1.1 101 Switching Protocols\r\n\r\nanything", 44, nullptr},
        {"after a request that cannot be followed", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "whatever comes", 14, nullptr},
        // An answer owed whose later lines cannot be read: the asker's own,
        // and so is all that follows (a second answer too: nothing is
        // judged any more).
        {"a blank before a header's colon", kGet, spaced + ok("again"), spaced.size() + ok("again").size(), nullptr},
        {"a folded header line", kGet, folded, folded.size(), nullptr},
        {"a header line that is none", kGet, "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", 29, nullptr},
        {"a field name that is no token", kGet, "HTTP/1.1 200 OK\r\nX(y): 1\r\nContent-Length: 0\r\n\r\n", 47, nullptr},
        {"lengths that differ", kGet, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", 59,
         nullptr},
        {"a carriage return inside a header line", kGet, "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", 27, nullptr},
        {"a header line past its limit", kGet, "HTTP/1.1 200 OK\r\nX: " + std::string(8200, 'y') + "\r\n\r\n", 8224,
         nullptr},
        {"a chunk line that is none", kGet, kChunkedHead + "zz\r\n", kChunkedHead.size() + 4, nullptr},
        {"a chunk longer than its size", kGet, kChunkedHead + "1\r\nab\r\n", kChunkedHead.size() + 7, nullptr},
        {"a trailer that is none", kGet, kChunkedHead + "0\r\nno colon\r\n\r\n", kChunkedHead.size() + 15, nullptr},
        // Broken: nothing from the break on.
        {"bytes nobody asked for", "", "HTTP/1.1 200 OK\r\n", 0, unasked},
        {"a second answer", kGet, ok("one") + ok("two"), ok("one").size(), unasked},
        {"a body longer than its length", kGet, ok("12") + "34", ok("12").size(), unasked},
        {"bytes after a chunked end", kGet, chunkedOk + "\r\n", chunkedOk.size(), unasked},
        {"a HEAD answer's body", head, bodiless + "body", bodiless.size(), afterBodiless},
        {"a 204's body", kGet, "HTTP/1.1 204 No Content\r\n\r\nbody", 27, afterBodiless},
        {"a HEAD answer's body where the next answer is due", head + kGet, bodiless + "body" + ok("x"),
         bodiless.size(), afterBodiless},
        {"no HTTP/1.x where an answer is due", kGet, "HTTX/1.1 200 OK\r\n\r\n", 0, noAnswer},
        {"a blank line before the answer", kGet, "\r\n" + ok("x"), 0, noAnswer},
        {"a status line cut short", kGet, "HTTP/1.1 20\r\n\r\n", 0, noAnswer},
        {"a carriage return inside the status line", kGet, "HTTP/1.1 200 O\rK\r\n\r\n", 0, noAnswer},
        {"a status line past its limit", kGet, "HTTP/1.1 200 " + std::string(8200, 'y') + "\r\n\r\n", 0, noAnswer},
        {"a status line that is none after an interim answer", kGet, interim + "HTTP/1.1 OK\r\n\r\n",
         interim.size(), noAnswer},
    };
    for (const auto& c : cases) {
        for (std::size_t split = 0; split <= c.card.size() + 1; ++split) {
            // split: 0 whole, 1..size split there, size + 1 byte by byte
            SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
            sl::HttpExchange http;
            http.request_bytes(c.asked.data(), c.asked.size());
            std::size_t released = 0;
            if (split == 0) {
                released = http.response_bytes(c.card.data(), c.card.size());
            } else if (split <= c.card.size()) {
                released = http.response_bytes(c.card.data(), split);
                released += http.response_bytes(c.card.data() + split, c.card.size() - split);
            } else {
                for (char b : c.card) released += http.response_bytes(&b, 1);
            }
            EXPECT_EQ(released, c.released);
            EXPECT_STREQ(http.broken(), c.why);
            if (c.why != nullptr) EXPECT_EQ(http.response_unseen(), 0u);  // nothing more may pass
        }
    }

    // A line of an answer held when the client's bytes lose track of the
    // exchange: it goes on with what follows, once.
    sl::HttpExchange http;
    http.request_bytes(kGet.data(), kGet.size());
    EXPECT_EQ(http.response_bytes("HTTP/1.1 2", 10), 0u);
    const std::string clash = "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n";
    http.request_bytes(clash.data(), clash.size());
    ASSERT_TRUE(http.lost());
    EXPECT_EQ(http.response_bytes("00 OK", 5), 15u);
    EXPECT_EQ(http.response_bytes("\r\n", 2), 2u);
}

}  // namespace
