// MD5 (RFC 1321): the digest that names every file placed on a controller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class MD5 {
public:
    typedef std::uint32_t uint32;

    MD5();
    MD5(const void* input, std::size_t length);

    void reset();
    void update(const void* input, std::size_t length);
    void update(const unsigned char* input, std::size_t length);

    // The digest of every byte given since the reset. The pointer stays valid
    // until the next update, reset or the object's end. The message may go on
    // after a digest.
    const unsigned char* digest();

    // The digest as 32 lower-case hexadecimal digits.
    std::string toString();

    static std::string bytesToHexString(const unsigned char* input, std::size_t length);

private:
    void final();
    void transform(const unsigned char block[64]);
    static void encode(const uint32* input, unsigned char* output, std::size_t length);
    static void decode(const unsigned char* input, uint32* output, std::size_t length);

    uint32 _state[4];
    uint32 _count[2];  // bits given, low word first
    unsigned char _buffer[64];
    unsigned char _digest[16];
    bool _finished;

    static const unsigned char PADDING[64];
    static const char HEX[16];
};

// The lower-case hexadecimal MD5 of a file's content, or "" when the file
// cannot be opened or read.
std::string FileGenerateMD5(std::string path);
