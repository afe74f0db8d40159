// What a channel bridge can vouch for about the HTTP exchange on a card's
// connection: where each request and each answer ends, and so whether the
// card still owes an answer, or holds part of a request, when the client
// that sent it leaves; and which of the card's bytes are part of an answer
// owed at all, before any of them moves to a client.
//
// Why. A card serves one connection, one request after another, whoever the
// relay's current client is. When a client leaves (a time-out, a reset, a
// newer client), the card may still be answering it, or may hold the start
// of its request; the next client must then neither read that answer as its
// own nor have its bytes read by the card as the rest of that request. Time
// alone cannot tell (a card may answer seconds later; a segment may come a
// second late). The bytes can: the controller speaks HTTP/1.x, whose
// framing says where each message ends.
//
// What it follows. Both directions of one card connection, as the bridge
// moves them: requests towards the card, answers from it. Each message's
// head is read line by line (the start line; Content-Length and
// Transfer-Encoding), its body counted: a body of known length passes
// unseen (the bridge splices it, `*_unseen()` says how much may pass so),
// a chunked one is followed from chunk line to chunk line. Requests wait in
// order for their answers (pipelined or not); a 1xx head is not an answer,
// a HEAD request's answer has no body, nor has a 204 or a 304.
//
// The card's bytes are judged before they move: response_bytes() says how
// many of the bytes shown so far may go on to the client. A line is judged
// once it has ended (its bytes are held until then; an answer's first
// line already by its start, which must be "HTTP/1."), body bytes at once.
//
// What it cannot know, and then says so for good (`lost()`): a request
// that is not HTTP/1.x as above; in either direction, once a message's
// first line has been read, a line it cannot read (a header line with a
// blank before its colon, a folded one, a field name that is no token, a
// Content-Length given twice with different values; a chunk's size or end
// line, a trailer) or a line or head past its limits; a body whose end only
// the card's close would tell (no length, no chunks); a connection that
// switches protocol (101, CONNECT); a request with both a length and a
// transfer coding; or anything the bridge moved without showing it. From
// then on nothing about this connection is vouched for, nor judged: the
// bridge ends the card's connection rather than hand it to another client
// with an exchange under way (the card dials again). Everything the card
// sends from then on may pass, to the asker: an answer owed whose later
// lines a sloppy or old controller wrote loosely, one that ends only with
// the card's close, a switch of protocol and a tunnel are its own.
// Bytes of the card where no answer can be owed are worse (`broken()`,
// and why): nobody asked; a second answer; a body after a bodiless answer,
// or past its length; anything after a chunked body's end; and, where an
// answer is owed, a first line that is no HTTP/1.x answer (or that runs
// past a line's limit). Each is told where one message has ended and the
// next would begin, so only while the exchange is followed. None of them,
// nor anything after them, may reach a client: the bridge ends the card's
// connection at once, naming the reason.
//
// Example: the bridge shows what it moves and asks before a hand-over
//
//     sl::HttpExchange http;
//     http.request_bytes("GET / HTTP/1.1\r\nHost: card\r\n\r\n", 30);
//     http.settled();            // false: the card owes an answer
//     http.response_bytes("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 38);
//                                // 38: all of it may go on
//     http.response_unseen();    // 5: the body may pass unseen
//     http.response_skipped(5);
//     http.settled();            // true: the next client may have the card
//     http.response_bytes("HTTP/1.1 200 OK\r\n", 17);
//                                // 0: nobody asked; broken() says so
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace sl {

class HttpExchange {
public:
    // What *_unseen() gives once the exchange is lost: anything may pass.
    static constexpr std::size_t kAny = static_cast<std::size_t>(-1);

    // Requests, on their way to the card: how many next bytes may pass
    // without being shown (the rest of a body; kAny once lost; 0 when the
    // next bytes must be shown), bytes shown, bytes passed unseen (at most
    // what request_unseen() said).
    std::size_t request_unseen() const { return lost_ ? kAny : requests_.unseen(); }
    void request_bytes(const char* data, std::size_t n);
    void request_skipped(std::size_t n);
    // The same for the card's answers (none may pass once broken), except
    // that response_bytes() also says how many bytes may now go on to the
    // client: of those held from earlier calls (a line not ended yet), then
    // of these, from the first; all of them once the exchange is lost but
    // not broken, none past the first byte that broke it.
    std::size_t response_unseen() const {
        return broken_ != nullptr ? 0 : lost_ ? kAny : responses_.unseen();
    }
    std::size_t response_bytes(const char* data, std::size_t n);
    void response_skipped(std::size_t n);

    // Nothing about the exchange can be vouched for any more (for good).
    bool lost() const { return lost_; }
    // The card broke the framing (see above): why, as a sentence; null
    // while it has not. A broken exchange is lost too.
    const char* broken() const { return broken_; }
    // A request has begun towards the card and not ended.
    bool request_begun() const { return !lost_ && !requests_.between(); }
    // A request that has begun has no whole final answer yet.
    bool answer_owed() const { return !lost_ && (!waiting_.empty() || !responses_.between()); }
    // Every request that began has ended and has had its whole final
    // answer: the card owes nobody anything.
    bool settled() const { return !lost_ && requests_.between() && waiting_.empty() && responses_.between(); }

private:
    // One direction's messages, followed byte by byte.
    class Framing {
    public:
        explicit Framing(bool requests) : requests_(requests) {}
        std::size_t unseen() const;
        bool between() const { return state_ == State::Between; }

        enum class State { Between, Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer };
        State state_ = State::Between;
        const bool requests_;
        std::string line_;          // the line being read
        std::size_t headBytes_ = 0;  // of the head being read
        bool startLine_ = true;      // the next line of the head is its first
        bool bodiless_ = false;      // the last final answer had no body
        // The head being read.
        bool hasLength_ = false;
        std::uint64_t length_ = 0;
        bool coded_ = false;    // a Transfer-Encoding was given
        bool chunked_ = false;  // and its last coding is chunked
        int status_ = 0;        // an answer's status
        std::uint64_t left_ = 0;  // of the body or chunk being read
    };
    // A request waiting for its answer: what its answer's body depends on.
    struct Waiting {
        bool head;     // HEAD: the answer has no body
        bool connect;  // CONNECT: a 2xx answer makes a tunnel
    };

    // Shows bytes; how many may go on (see response_bytes()).
    std::size_t bytes(Framing& f, const char* data, std::size_t n);
    void skipped(Framing& f, std::size_t n);
    // A whole line (without its line feed) of a head, a chunk or a trailer.
    void line(Framing& f, const char* p, std::size_t len);
    // A whole line of the head (without its line end); false: it cannot be
    // read (see unreadable()).
    bool head_line(Framing& f, const std::string& line);
    bool start_line(Framing& f, const std::string& line);
    bool header_line(Framing& f, const std::string& line);
    // The head has ended: where its body ends. False: lost.
    bool head_done(Framing& f);
    // The next line is a chunk's size (the head or a chunk has ended).
    void next_chunk(Framing& f);
    // A chunk's size line has ended: its data, or after the last chunk its
    // trailers.
    void chunk_sized(Framing& f, std::uint64_t size);
    void message_done(Framing& f);
    // Nothing can be vouched for any more; what comes may still pass.
    void lose_track();
    // The card broke the framing, for the reason given: nothing more passes.
    void broke(const char* why);
    // A line (or what was gathered of it) that cannot be read where it
    // stands: an answer's first line breaks the exchange (no answer where
    // one is owed); any other, of a request or of an answer under way,
    // loses track of it.
    void unreadable(Framing& f);

    // The reasons broken() gives.
    static const char* const kUnasked;
    static const char* const kAfterBodiless;
    static const char* const kNoAnswer;

    Framing requests_{true};
    Framing responses_{false};
    std::deque<Waiting> waiting_;
    bool lost_ = false;
    const char* broken_ = nullptr;
};

}  // namespace sl
