/*
 * Hashes one whole buffer with SHA-1, or with a second set of MD5 step functions, and provides the
 * Base64, percent-encoding and replace-all helpers the header declares. Each digest runs init,
 * then update over the full message, then final over that same message again. Update compresses
 * the whole 64-byte blocks and keeps only the tail's size, and final reads that tail back from the
 * buffer to pad it, so both calls must be given the same bytes. The two digests share the block
 * walk and the padding through templates, and differ in their block function and their byte order.
 * swap_uint32_memcpy turns SHA-1's input bytes into words and its final words back into bytes.
 */
#include "protocol/sha1_md5.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <sstream>

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>

namespace {

// Hash step functions. `sha1` is their one user; the MD5 steps mirror them
// and are kept for completeness of the unit (the MD5 class serves files).

const std::size_t ZEN_MD5_HASH_SIZE = 16;
const std::size_t ZEN_SHA1_HASH_SIZE = 20;
const std::size_t ZEN_MD5_BLOCK_SIZE = 64;
const std::size_t ZEN_SHA1_BLOCK_SIZE = 64;

// State of one SHA-1 run: each block updates the five chaining words in hash, and final takes the
// bit count from length.
struct zen_sha1_ctx {
    std::uint64_t length;       // message bytes given
    std::uint64_t unprocessed;  // bytes after the last whole block (0..63)
    std::uint32_t hash[5];
};

// The MD5 counterpart, with four chaining words; its fields mean what those of zen_sha1_ctx mean.
struct zen_md5_ctx {
    std::uint64_t length;
    std::uint64_t unprocessed;
    std::uint32_t hash[4];
};

// Every caller passes n from 1 to 31, because shifting a 32-bit value by 32 would be undefined.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// SHA-1 stores its length most significant byte first: a 3-byte message has a bit count of 24,
// stored as seven zero bytes and then 0x18.
inline void put_be64(unsigned char* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
}

// MD5 stores its length least significant byte first: the bit count 24 is stored as 0x18 at p[0],
// followed by seven zero bytes.
inline void put_le64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
}

// ---- SHA-1 (FIPS 180-1) ----------------------------------------------------

void zen_sha1_init(zen_sha1_ctx* ctx) {
    ctx->length = 0;
    ctx->unprocessed = 0;
    ctx->hash[0] = 0x67452301;
    ctx->hash[1] = 0xefcdab89;
    ctx->hash[2] = 0x98badcfe;
    ctx->hash[3] = 0x10325476;
    ctx->hash[4] = 0xc3d2e1f0;
}

// F1 takes each bit from c or d according to b. F3 is the majority of b, c and d; its two terms
// never share a set bit, so the + acts as |.
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F3(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))
// The message schedule W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]) is
// kept in a ring of 16 words and extended as the rounds need it: the same 80
// words, without a pass over an 80-word array that compilers vectorise badly.
#define SHA1_W(t) (W[(t) & 15] = rotl(W[((t) + 13) & 15] ^ W[((t) + 8) & 15] ^ \
                                      W[((t) + 2) & 15] ^ W[(t) & 15], 1))
// R0 serves rounds 0 to 15, which read the block's words directly. R1 first computes W[t] in the
// ring, where slot t&15 still holds W[t-16] and slots (t+13)&15, (t+8)&15 and (t+2)&15 hold
// W[t-3], W[t-8] and W[t-14].
#define SHA1_R0(f, k, a, b, c, d, e, t)                 \
    e += rotl(a, 5) + f(b, c, d) + (k) + W[t];          \
    b = rotl(b, 30)
#define SHA1_R1(f, k, a, b, c, d, e, t)                 \
    e += rotl(a, 5) + f(b, c, d) + (k) + SHA1_W(t);     \
    b = rotl(b, 30)
// Each round renames the five variables instead of moving their values, so after five rounds every
// letter is back in its role and the groups chain at t, t+5 and so on.
#define SHA1_FIVE(R, f, k, t)                 \
    R(f, k, A, B, C, D, E, t);                \
    R(f, k, E, A, B, C, D, t + 1);            \
    R(f, k, D, E, A, B, C, t + 2);            \
    R(f, k, C, D, E, A, B, t + 3);            \
    R(f, k, B, C, D, E, A, t + 4)
#define SHA1_TWENTY(f, k, t)          \
    SHA1_FIVE(SHA1_R1, f, k, t);      \
    SHA1_FIVE(SHA1_R1, f, k, t + 5);  \
    SHA1_FIVE(SHA1_R1, f, k, t + 10); \
    SHA1_FIVE(SHA1_R1, f, k, t + 15)

void zen_sha1_process_block(std::uint32_t hash[5], const unsigned char* block) {
    std::uint32_t W[16];
    // Loads the block as sixteen big-endian words.
    swap_uint32_memcpy(W, block, 64);

    std::uint32_t A = hash[0], B = hash[1], C = hash[2], D = hash[3], E = hash[4];
    SHA1_FIVE(SHA1_R0, SHA1_F1, 0x5a827999u, 0);
    SHA1_FIVE(SHA1_R0, SHA1_F1, 0x5a827999u, 5);
    SHA1_FIVE(SHA1_R0, SHA1_F1, 0x5a827999u, 10);
    // Round 15 is the last one that reads the block directly, and rounds 16 to 19 already extend
    // the ring, so the first twenty rounds cannot use SHA1_TWENTY.
    SHA1_R0(SHA1_F1, 0x5a827999u, A, B, C, D, E, 15);
    SHA1_R1(SHA1_F1, 0x5a827999u, E, A, B, C, D, 16);
    SHA1_R1(SHA1_F1, 0x5a827999u, D, E, A, B, C, 17);
    SHA1_R1(SHA1_F1, 0x5a827999u, C, D, E, A, B, 18);
    SHA1_R1(SHA1_F1, 0x5a827999u, B, C, D, E, A, 19);
    SHA1_TWENTY(SHA1_F2, 0x6ed9eba1u, 20);
    SHA1_TWENTY(SHA1_F3, 0x8f1bbcdcu, 40);
    SHA1_TWENTY(SHA1_F2, 0xca62c1d6u, 60);
    // Adds the round results into the chaining words, which the next block starts from.
    hash[0] += A;
    hash[1] += B;
    hash[2] += C;
    hash[3] += D;
    hash[4] += E;
}

// Both digests walk 64-byte blocks the same way and differ only in the
// block function and the byte order of the closing bit count.

// Compresses the whole blocks of the message in place; the tail is only
// counted and is read again, from the same message, by the final step.
template <typename Ctx, typename Process>
void update_blocks(Ctx* ctx, const unsigned char* msg, std::size_t size, Process process) {
    // length counts every byte, tail included, because the final bit count is derived from it.
    ctx->length += size;
    while (size >= 64) {
        process(ctx->hash, msg);
        msg += 64;
        size -= 64;
    }
    // Only the tail's size is kept: 130 bytes give two processed blocks and unprocessed 2.
    ctx->unprocessed = size;
}

// The tail, the 0x80 marker and the bit count (written by putLength at
// offset 56 of the last block).
template <typename Ctx, typename Process, typename PutLength>
void pad_final(Ctx* ctx, const unsigned char* msg, std::size_t size, Process process,
               PutLength putLength) {
    unsigned char block[64];
    // For a 3-byte message, rest is 3: bytes 0 to 2 are copied, 0x80 goes at 3 and the count 24 at
    // 56, in one block. A tail of 56 or more bytes leaves no room for the count after the marker,
    // so the count goes in a second, zeroed block.
    const std::size_t rest = static_cast<std::size_t>(ctx->unprocessed);
    std::memset(block, 0, sizeof block);
    if (rest) std::memcpy(block, msg + size - rest, rest);
    block[rest] = 0x80;
    if (rest >= 56) {
        process(ctx->hash, block);
        std::memset(block, 0, sizeof block);
    }
    putLength(block + 56, ctx->length * 8);
    process(ctx->hash, block);
}

// update_blocks and pad_final hard-code 64-byte blocks, and this keeps that true for both digests.
static_assert(ZEN_SHA1_BLOCK_SIZE == 64 && ZEN_MD5_BLOCK_SIZE == 64, "64-byte blocks");

void zen_sha1_update(zen_sha1_ctx* ctx, const unsigned char* msg, std::size_t size) {
    update_blocks(ctx, msg, size, zen_sha1_process_block);
}

void zen_sha1_final(zen_sha1_ctx* ctx, const unsigned char* msg, std::size_t size,
                    unsigned char* result) {
    pad_final(ctx, msg, size, zen_sha1_process_block, put_be64);
    // Writes the five words big-endian as 20 bytes; 20 is a multiple of 4, so no zero bytes are
    // added.
    swap_uint32_memcpy(result, ctx->hash, ZEN_SHA1_HASH_SIZE);
}

// ---- MD5 steps (RFC 1321) --------------------------------------------------

void zen_md5_init(zen_md5_ctx* ctx) {
    ctx->length = 0;
    ctx->unprocessed = 0;
    ctx->hash[0] = 0x67452301;
    ctx->hash[1] = 0xefcdab89;
    ctx->hash[2] = 0x98badcfe;
    ctx->hash[3] = 0x10325476;
}

// Builds the word byte by byte, so the result does not depend on the host's byte order.
inline std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void zen_md5_process_block(std::uint32_t hash[4], const unsigned char* block) {
    static const std::uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static const int S[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22,
                              5,  9,  14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 5,  9,  14, 20,
                              4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                              6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};
    std::uint32_t x[16];
    // Unlike SHA-1, MD5 reads the block as sixteen little-endian words.
    for (int i = 0; i < 16; ++i) x[i] = le32(block + 4 * i);
    std::uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        // Each group of sixteen rounds has its own function and its own order of message words: g
        // steps by 5 from 1, by 3 from 5, and by 7 from 0, all modulo 16, so round 16 reads x[1]
        // and round 32 reads x[5].
        if (i < 16) {
            f = d ^ (b & (c ^ d));
            g = i;
        } else if (i < 32) {
            f = c ^ (d & (b ^ c));
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // Shifts the roles a to d, d to c and c to b, and computes the new b; t keeps the old d
        // before it is overwritten.
        const std::uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + K[i] + x[g], S[i]);
        a = t;
    }
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
}

void zen_md5_update(zen_md5_ctx* ctx, const unsigned char* msg, std::size_t size) {
    update_blocks(ctx, msg, size, zen_md5_process_block);
}

void zen_md5_final(zen_md5_ctx* ctx, const unsigned char* msg, std::size_t size,
                   unsigned char* result) {
    pad_final(ctx, msg, size, zen_md5_process_block, put_le64);
    // The digest is the four words, first word first, each written least significant byte first.
    for (int i = 0; i < 4; ++i) {
        result[4 * i] = static_cast<unsigned char>(ctx->hash[i]);
        result[4 * i + 1] = static_cast<unsigned char>(ctx->hash[i] >> 8);
        result[4 * i + 2] = static_cast<unsigned char>(ctx->hash[i] >> 16);
        result[4 * i + 3] = static_cast<unsigned char>(ctx->hash[i] >> 24);
    }
    static_assert(ZEN_MD5_HASH_SIZE == 16, "MD5 digest is 16 bytes");
}

}  // namespace

// Converts between host words and big-endian words (the byte order of every
// 32-bit word is reversed on the little-endian targets).
void* swap_uint32_memcpy(void* to, const void* from, std::size_t length) {
    unsigned char* out = static_cast<unsigned char*>(to);
    std::memcpy(out, from, length);
    // Rounds up to whole words: a length of 5 gives 8, and the three extra bytes are zeroed before
    // the swap.
    const std::size_t whole = (length + 3) & ~static_cast<std::size_t>(3);
    if (whole > length) std::memset(out + length, 0, whole - length);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    (void)whole;
#else
    // Swaps through memcpy so that out needs no word alignment.
    for (std::size_t i = 0; i < whole; i += 4) {
        std::uint32_t w;
        std::memcpy(&w, out + i, 4);
        w = __builtin_bswap32(w);
        std::memcpy(out + i, &w, 4);
    }
#endif
    return to;
}

unsigned char* sha1(const unsigned char* data, std::size_t length, unsigned char* result) {
    assert(result != nullptr);
    if (result == nullptr) return nullptr;  // release builds: refuse rather than write through null
    zen_sha1_ctx ctx;
    // Update and final get the same data and length, because final reads the tail back from data.
    zen_sha1_init(&ctx);
    zen_sha1_update(&ctx, data, length);
    zen_sha1_final(&ctx, data, length, result);
    return result;
}

std::string sl::zen_md5_hex(const unsigned char* data, std::size_t length) {
    zen_md5_ctx ctx;
    unsigned char out[ZEN_MD5_HASH_SIZE];
    zen_md5_init(&ctx);
    zen_md5_update(&ctx, data, length);
    zen_md5_final(&ctx, data, length, out);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    // Each byte gives two digits, high nibble first: 0x3c becomes "3c".
    for (unsigned char b : out) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

bool Base64Encode(std::string* out, const std::string& in) {
    using namespace boost::archive::iterators;
    typedef base64_from_binary<transform_width<std::string::const_iterator, 6, 8>> encoder;

    // Encode a copy padded with zero bytes to whole 3-byte groups, so the
    // encoder never reads past the input; the characters that stand for the
    // padding become "=".
    const std::size_t pad = (3 - in.size() % 3) % 3;
    // pad is 0, 2 or 1 for sizes that leave 0, 1 or 2 modulo 3. For "ab", one zero byte is added,
    // the encoder yields four characters, and the last one becomes "=".
    std::string padded = in;
    padded.append(pad, '\0');
    std::ostringstream stream;
    std::copy(encoder(padded.begin()), encoder(padded.end()),
              std::ostream_iterator<char>(stream));
    std::string text = stream.str();
    if (pad) text.replace(text.size() - pad, pad, pad, '=');
    *out = text;
    // An empty input gives empty text, so the result is false.
    return !out->empty();
}

std::string UrlEncode(const std::string& in) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(in.size() * 3);
    // c is unsigned, so bytes above 0x7f index hex correctly and are escaped too. A space, 0x20,
    // becomes "%20".
    for (unsigned char c : in) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;  // an empty pattern would match forever
    std::string::size_type pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Moving past the inserted text stops a replacement that contains from from matching
        // again: replacing "a" by "aa" in "aa" gives "aaaa" and stops.
        pos += to.size();
    }
}
