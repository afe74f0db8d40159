// The emulator's own SHA-1 and Base64 (kept apart from the library's on
// purpose: a shared bug would go unseen).
#include "emulator/emulator.h"

#include <arpa/inet.h>

#include <cstring>

namespace emu {

namespace {

// n must lie in 1..31; the callers use 1, 5 and 30.
inline std::uint32_t rol(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Folds one 64-byte block, read as big-endian words, into the five running words of h.
void sha1_block(std::uint32_t h[5], const unsigned char* p) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = (std::uint32_t(p[4 * i]) << 24) | (std::uint32_t(p[4 * i + 1]) << 16) |
               (std::uint32_t(p[4 * i + 2]) << 8) | std::uint32_t(p[4 * i + 3]);
    // Expands the 16 message words to 80, each the one-bit rotation of four earlier words XORed
    // together.
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        // Each group of 20 steps has its own mixing function and constant.
        if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999u; }
        else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1u; }
        else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDCu; }
        else { f = b ^ c ^ d; k = 0xCA62C1D6u; }
        std::uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d; d = c; c = rol(b, 30); b = a; a = t;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
}

// A character's position in this table is the 6-bit value it encodes.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string sha1_hex(const std::string& data) {
    std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t n = data.size();
    // Whole blocks are hashed straight from the input; only the remainder is copied into tail.
    std::size_t full = n / 64;
    for (std::size_t i = 0; i < full; ++i) sha1_block(h, p + 64 * i);
    unsigned char tail[128] = {0};
    std::size_t rest = n - full * 64;
    if (rest) std::memcpy(tail, p + full * 64, rest);
    tail[rest] = 0x80;
    // The remainder, the 0x80 byte and the 8-byte length must fit: 55 bytes left gives 55+1+8=64
    // and one block, 56 left gives two.
    std::size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
    std::uint64_t bits = std::uint64_t(n) * 8u;
    // The message length in bits is stored big-endian in the last 8 bytes of the padded tail.
    for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    sha1_block(h, tail);
    if (tail_len == 128) sha1_block(h, tail + 64);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(40);
    // Forty lowercase hex digits, each word's most significant nibble first.
    for (std::uint32_t v : h)
        for (int s = 28; s >= 0; s -= 4) out += hex[(v >> s) & 0xF];
    return out;
}

std::string base64_encode(const std::string& data) {
    std::string out;
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    // Each 3 bytes become 4 characters; one leftover byte is padded with "==" ("M" gives "TQ=="),
    // two with "=".
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += kB64[(v >> 18) & 63]; out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63]; out += kB64[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        std::uint32_t v = std::uint32_t(p[i]) << 16;
        out += kB64[(v >> 18) & 63]; out += kB64[(v >> 12) & 63]; out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
        out += kB64[(v >> 18) & 63]; out += kB64[(v >> 12) & 63]; out += kB64[(v >> 6) & 63]; out += '=';
    }
    return out;
}

bool base64_decode(const std::string& text, std::string& out) {
    out.clear();
    // out is cleared first and may hold partly decoded bytes when false is returned.
    if (text.size() % 4 != 0) return false;
    auto val = [](char c) -> int {
        const char* f = std::strchr(kB64, c);
        // strchr would find the table's terminator for '\0', so that case is rejected explicitly.
        return (c != '\0' && f) ? int(f - kB64) : -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            // '=' counts as padding only in the last quad at position 2 or 3; anywhere else it is
            // not in the table and fails.
            if (c == '=' && i + 4 == text.size() && j >= 2) { v[j] = 0; ++pad; continue; }
            if (pad) return false;  // data after padding
            v[j] = val(c);
            if (v[j] < 0) return false;
        }
        std::uint32_t w = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                          (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
        out += char((w >> 16) & 0xFF);
        // Two pads leave one byte of the quad, one pad two bytes.
        if (pad < 2) out += char((w >> 8) & 0xFF);
        if (pad < 1) out += char(w & 0xFF);
    }
    return true;
}

bool is_loopback_address(const std::string& address) {
    in_addr a4{};
    if (inet_pton(AF_INET, address.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) == 1)
        return std::memcmp(&a6, &in6addr_loopback, sizeof a6) == 0;
    return false;
}

}  // namespace emu
