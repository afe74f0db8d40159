/*
 * Computes MD5 digests incrementally, and of a whole file read in blocks. update() buffers input
 * until 64-byte blocks are complete and hands each to transform(), which folds it into the
 * four-word state. digest() pads a saved copy of that state, so more input may follow a digest.
 * encode and decode convert between words and little-endian bytes, and toString prints the 16
 * digest bytes as 32 lower-case hex digits.
 */
#include "protocol/md5.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

// A 0x80 byte followed by zeros: MD5's padding begins with a single 1 bit.
const unsigned char MD5::PADDING[64] = {0x80};
// Lower-case digits, so a printed digest can equal the lower-cased one an upload id claims.
const char MD5::HEX[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                           '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

namespace {

// Left rotation of a 32-bit word; the steps below only use shifts from 4 to 23, never 0 or 32.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// RFC 1321 round functions.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
// A bitwise choice: x where z has a 1 and y where it has a 0, written with one AND and two XORs,
// as F chooses y or z by x.
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (z & (x ^ y)); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// One step adds the round function, a message word and a constant to a, rotates by s and adds b;
// the calls rotate the names a, b, c, d from step to step instead of moving values.
#define MD5_STEP(f, a, b, c, d, x, s, ac) \
    a += f(b, c, d) + (x) + static_cast<std::uint32_t>(ac); \
    a = rotl(a, s) + b

}  // namespace

// reset() first, so every constructor starts from the initial state.
MD5::MD5() { reset(); }

MD5::MD5(const void* input, std::size_t length) {
    reset();
    update(input, length);
}

// Clears the count, buffer and digest and loads the initial state, so one object can hash a new
// message.
void MD5::reset() {
    _finished = false;
    _count[0] = _count[1] = 0;
    _state[0] = 0x67452301;
    _state[1] = 0xefcdab89;
    _state[2] = 0x98badcfe;
    _state[3] = 0x10325476;
    std::memset(_buffer, 0, sizeof _buffer);
    std::memset(_digest, 0, sizeof _digest);
}

void MD5::update(const void* input, std::size_t length) {
    update(static_cast<const unsigned char*>(input), length);
}

void MD5::update(const unsigned char* input, std::size_t length) {
    _finished = false;
    // Bytes already buffered, from the bit count: 100 bytes so far are 800 bits, and (800 >> 3) &
    // 63 = 36.
    std::size_t index = (_count[0] >> 3) & 0x3F;

    // The bit count is a 64-bit number kept as two words; size_t may be
    // 32 or 64 bits wide, so carry through a 64-bit sum.
    const std::uint64_t bits =
        ((static_cast<std::uint64_t>(_count[1]) << 32) | _count[0]) +
        (static_cast<std::uint64_t>(length) << 3);
    _count[0] = static_cast<uint32>(bits);
    _count[1] = static_cast<uint32>(bits >> 32);

    // Room left in the buffer: with 36 buffered and length 100, 28 bytes complete it, bytes 28 to
    // 91 go through transform directly, and 8 stay buffered.
    const std::size_t partLen = 64 - index;
    std::size_t i = 0;
    if (length >= partLen) {
        std::memcpy(&_buffer[index], input, partLen);
        transform(_buffer);
        // i + 63 < length means a whole 64-byte block still lies in the input.
        for (i = partLen; i + 63 < length; i += 64) transform(&input[i]);
        index = 0;
    }
    if (length > i) std::memcpy(&_buffer[index], &input[i], length - i);
}

const unsigned char* MD5::digest() {
    // The digest is cached until the next update clears _finished.
    if (!_finished) {
        final();
        _finished = true;
    }
    return _digest;
}

std::string MD5::toString() { return bytesToHexString(digest(), 16); }

void MD5::final() {
    // Works on a copy so the message may continue after a digest.
    uint32 saveState[4];
    uint32 saveCount[2];
    unsigned char saveBuffer[64];
    std::memcpy(saveState, _state, sizeof saveState);
    std::memcpy(saveCount, _count, sizeof saveCount);
    std::memcpy(saveBuffer, _buffer, sizeof saveBuffer);

    unsigned char bits[8];
    // The bit count is encoded before padding, since the padding updates change it.
    encode(_count, bits, 8);
    const std::size_t index = (_count[0] >> 3) & 0x3F;
    // Pads to 56 bytes modulo 64 so the 8 count bytes end a block: index 55 pads 1 byte, index 56
    // pads 64 (120 - 56).
    const std::size_t padLen = index < 56 ? 56 - index : 120 - index;
    update(PADDING, padLen);
    update(bits, 8);
    // After padding and count the buffer is empty and the state holds the digest, written low byte
    // first.
    encode(_state, _digest, 16);

    // Restoring undoes the padding, so update may continue the message.
    std::memcpy(_state, saveState, sizeof saveState);
    std::memcpy(_count, saveCount, sizeof saveCount);
    std::memcpy(_buffer, saveBuffer, sizeof saveBuffer);
}

void MD5::transform(const unsigned char block[64]) {
    uint32 x[16];
    // The block as sixteen little-endian words.
    decode(block, x, 64);
    uint32 a = _state[0], b = _state[1], c = _state[2], d = _state[3];

    MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

    MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
    MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
    MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
    MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
    MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
    MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
    MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
    MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
    MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
    MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
    MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
    MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
    MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
    MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

    // The block's result is added to the state word by word, modulo 2^32.
    _state[0] += a;
    _state[1] += b;
    _state[2] += c;
    _state[3] += d;
}

// length counts output bytes and must be a multiple of 4; each word goes out low byte first.
void MD5::encode(const uint32* input, unsigned char* output, std::size_t length) {
    for (std::size_t i = 0, j = 0; j < length; ++i, j += 4) {
        output[j] = static_cast<unsigned char>(input[i] & 0xff);
        output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
        output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
        output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
    }
}

// The reverse of encode: four bytes, low byte first, make each word.
void MD5::decode(const unsigned char* input, uint32* output, std::size_t length) {
    for (std::size_t i = 0, j = 0; j < length; ++i, j += 4)
        output[i] = static_cast<uint32>(input[j]) | (static_cast<uint32>(input[j + 1]) << 8) |
                    (static_cast<uint32>(input[j + 2]) << 16) |
                    (static_cast<uint32>(input[j + 3]) << 24);
}

std::string MD5::bytesToHexString(const unsigned char* input, std::size_t length) {
    std::string out;
    out.reserve(length * 2);
    // High nibble, then low nibble, so the byte 0x0f prints as "0f".
    for (std::size_t i = 0; i < length; ++i) {
        out += HEX[input[i] >> 4];
        out += HEX[input[i] & 0x0f];
    }
    return out;
}

// The file is streamed through one 64 KiB buffer. The name must describe the
// content exactly, so a file whose measured size cannot be read in full (a
// directory, a file cut short while it is read) gets no name rather than the
// digest of stale buffer bytes.
std::string FileGenerateMD5(std::string path) {
    // Binary mode leaves every byte as it is; a file that does not open gets an empty name.
    std::ifstream in(path.c_str(), std::ios::in | std::ios::binary);
    if (!in.is_open()) return "";

    // The size is measured once, before reading; bytes added later are not hashed.
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (!in || end < 0) return "";
    const std::int64_t size = static_cast<std::int64_t>(end);
    in.seekg(0, std::ios::beg);
    if (!in) return "";

    const std::int64_t kBlock = 65536;
    std::vector<char> buffer(static_cast<std::size_t>(kBlock), 0);
    MD5 md5;
    std::int64_t done = 0;
    // Strictly less, so the last block, full or not, goes through rest: a size of 65536 skips the
    // loop and reads one rest of 65536, and a size of 0 reads nothing and gives the digest of
    // empty input.
    while (done + kBlock < size) {
        in.read(buffer.data(), kBlock);
        // A short read means the file held fewer bytes than measured, so no name is given.
        if (in.gcount() != kBlock) return "";
        md5.update(buffer.data(), static_cast<std::size_t>(kBlock));
        done += kBlock;
    }
    const std::int64_t rest = size - done;
    if (rest > 0) {
        in.read(buffer.data(), rest);
        if (in.gcount() != rest) return "";
        md5.update(buffer.data(), static_cast<std::size_t>(rest));
    }
    return md5.toString();
}
