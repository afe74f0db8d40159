// MD5, SHA-1, file MD5 and the encoders against published and fixed vectors;
// the upload check's fingerprint, the digest an upload id claims, and the
// check itself on its own: its file on descriptor 0, which reading happens
// beside the senders, and what a failure logs.
#include "protocol/Tunables.h"
#include "protocol/UploadCheck.h"
#include "protocol/md5.h"
#include "protocol/sha1_md5.h"
#include "support/in_child.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Deterministic test bytes: byte i = 7i + 3 (mod 256).
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return s;
}

std::string hex(const unsigned char* p, std::size_t n) { return MD5::bytesToHexString(p, n); }

std::string sha1_hex(const std::string& s) {
    unsigned char out[20];
    EXPECT_EQ(out, sha1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out));
    return hex(out, 20);
}

std::string md5_hex(const std::string& s) {
    MD5 m;
    m.update(s.data(), s.size());
    return m.toString();
}

struct Vector {
    std::string message;
    const char *md5, *sha1;
};

// Published vectors (RFC 1321 appendix, FIPS 180-1 appendices) and the fixed
// pattern at every block boundary that padding cares about.
const std::vector<Vector>& vectors() {
    static const std::vector<Vector> v = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f", nullptr},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a", nullptr},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr,
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
         "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {pattern(1), "8666683506aacd900bbd5a74ac4edf68", "9842926af7ca0a8cca12604f945414f07b01e13d"},
        {pattern(55), "52c0e574e1198de5fe3f8f11440dcb1b", "ddf57317ef34bfee3b6df83d359098930eb278bc"},
        {pattern(56), "46c9907fc908ee68b1e7b8e71286a518", "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
        {pattern(57), "1c805dd236c35cab25fcb1bc73802c51", "11a02dcf95859677a62e75024067c22b165d890f"},
        {pattern(63), "a62f6d59e837867693f042f5b8f5a236", "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
        {pattern(64), "7160b8fb5e9e4023d549c3971fbaeead", "bede92be29c3874e1b54ddc77988d606fc857a8e"},
        {pattern(65), "70bd662e7aefbda85a0f7244167b7897", "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},
        {pattern(119), "e84905d4214f4d1ca56c2cdcc152b143", "504e27376a6e0f0dba8295b85cb25dc4dfa17d23"},
        {pattern(120), "e3eb5a6c8669ea01a8c185b8abc8a5dc", "82134b02fb3f702491be9bed581eeab59334acb2"},
        {pattern(128), "10b2da1a82f16d99a81a7203fe9f02cb", "a09133e6730ffe899efb70204cb5646cd5dc24ee"},
        {pattern(1000), "10046f077f2082ac19676b8079f1cb1a", "4231a8a50a10fa9758db8ec71fdef855b751048a"},
    };
    return v;
}

TEST(Digests, MatchVectorsInOneCall) {
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.message.size());
        if (v.md5) {
            EXPECT_EQ(v.md5, md5_hex(v.message));
            EXPECT_EQ(v.md5, MD5(v.message.data(), v.message.size()).toString());
            EXPECT_EQ(v.md5, sl::zen_md5_hex(reinterpret_cast<const unsigned char*>(v.message.data()),
                                             v.message.size()));
        }
        if (v.sha1) {
            EXPECT_EQ(v.sha1, sha1_hex(v.message));
        }
    }
}

TEST(Digests, Md5InPiecesOfEverySize) {
    const std::string msg = pattern(1000);
    for (std::size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 127u, 999u}) {
        MD5 m;
        for (std::size_t off = 0; off < msg.size(); off += piece)
            m.update(reinterpret_cast<const unsigned char*>(msg.data()) + off,
                     std::min(piece, msg.size() - off));
        EXPECT_EQ("10046f077f2082ac19676b8079f1cb1a", m.toString()) << piece;
    }
}

TEST(Digests, Md5DigestIsRepeatableAndTheMessageContinues) {
    MD5 fresh;
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", fresh.toString());

    const std::string msg = pattern(120);
    MD5 m;
    m.update(msg.data(), 60);  // 60 bytes pending: padding spills into a second block
    const std::string first = m.toString();
    EXPECT_EQ(first, m.toString());
    EXPECT_EQ(md5_hex(msg.substr(0, 60)), first);
    const unsigned char* d = m.digest();
    EXPECT_EQ(first, hex(d, 16));
    m.update(msg.data() + 60, 60);
    EXPECT_EQ("e3eb5a6c8669ea01a8c185b8abc8a5dc", m.toString());

    m.reset();
    m.update(msg.data(), 3);
    EXPECT_EQ(md5_hex(msg.substr(0, 3)), m.toString());
}

class FileMd5 : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/screenlink-digest-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const auto& f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string make(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f);
        if (f) {
            EXPECT_EQ(content.size(), std::fwrite(content.data(), 1, content.size(), f));
            std::fclose(f);
        }
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(FileMd5, AroundReadBlockBoundaries) {
    const struct {
        std::size_t size;
        const char* md5;
    } cases[] = {
        {0, "d41d8cd98f00b204e9800998ecf8427e"},       {1, "8666683506aacd900bbd5a74ac4edf68"},
        {65535, "70a2002bd59609d66effc9f59e27e0a7"},   {65536, "55f3da07043d8f6f30808f9309120b1d"},
        {65537, "8bbe2ba9b420c53493027ed87dbc57c8"},   {131072, "32bf21a5ac18f917ed40427c4e09e77e"},
        {131073, "625683a61a865c28771c9533b0554038"},  {200000, "d7f02347e9fd18d5b486e864a9d37c08"},
    };
    for (const auto& c : cases) {
        const std::string path = make("f" + std::to_string(c.size) + ".bin", pattern(c.size));
        EXPECT_EQ(c.md5, FileGenerateMD5(path)) << c.size;
    }
}

TEST_F(FileMd5, UnreadablePathsGiveTheEmptyText) {
    EXPECT_EQ("", FileGenerateMD5(dir_ + "/missing.bin"));
    EXPECT_EQ("", FileGenerateMD5(""));
    EXPECT_EQ("", FileGenerateMD5(dir_));  // a directory opens but has no content to name
}

// The fingerprint that compares what an upload sent with what was read:
// the same bytes fed in any pieces give the same value; one byte changed
// anywhere (in a whole stripe or in the tail), one byte more or a zero byte
// less, or another seed, give another.
TEST(Fingerprint, PiecesDoNotMatterEveryByteDoes) {
    const auto print = [](const std::string& bytes, std::vector<std::size_t> cuts, std::uint64_t seed) {
        sl::Fingerprint f(seed);
        std::size_t at = 0;
        cuts.push_back(bytes.size());
        for (std::size_t cut : cuts) {
            f.update(reinterpret_cast<const unsigned char*>(bytes.data()) + at, cut - at);
            at = cut;
        }
        return f.value();
    };
    for (std::size_t size : {0u, 1u, 7u, 31u, 32u, 33u, 64u, 100u, 257u}) {
        SCOPED_TRACE(size);
        const std::string bytes = pattern(size);
        const std::uint64_t whole = print(bytes, {}, 42);
        for (std::size_t a = 0; a <= size; a += 5)
            for (std::size_t b = a; b <= size; b += 11) EXPECT_EQ(whole, print(bytes, {a, b}, 42));
        for (std::size_t i = 0; i < size; ++i) {
            std::string changed = bytes;
            changed[i] = static_cast<char>(changed[i] ^ 0x01);
            EXPECT_NE(whole, print(changed, {}, 42)) << i;
        }
        EXPECT_NE(whole, print(bytes + '\0', {}, 42));
        EXPECT_NE(whole, print(bytes, {}, 43));
    }
    EXPECT_NE(print(std::string(31, '\0'), {}, 42), print(std::string(32, '\0'), {}, 42));
}

TEST(Fingerprint, TheDigestAnUploadIdClaims) {
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(md5, sl::claimed_digest(md5));
    EXPECT_EQ(md5, sl::claimed_digest("0123456789ABCDEF0123456789abcdef"));  // as a host may write it
    EXPECT_EQ(md5, sl::claimed_digest("bulletin3_" + md5));
    for (const std::string& id : std::vector<std::string>{"", "benchupload0", md5.substr(1), md5 + "0",
                                                          "x_" + md5.substr(1), md5 + "_x",
                                                          "g123456789abcdef0123456789abcdef"})
        EXPECT_FALSE(sl::claimed_digest(id).has_value()) << id;
}

// The check of an upload's bytes, driven as a sender drives it: the file
// opened, the reader started, every byte fed to the tap of its range as it
// "goes out", then passed().
class UploadCheck : public FileMd5 {
protected:
    void SetUp() override {
        FileMd5::SetUp();
        saved_ = sl::tunables();
    }
    void TearDown() override {
        sl::tunables() = saved_;
        FileMd5::TearDown();
    }

    // What `body` writes to standard output, where the library's log lines
    // go; put back on every way out of it.
    std::string stdout_of(const std::function<void()>& body) {
        const std::string path = dir_ + "/stdout.txt";
        files_.push_back(path);
        std::fflush(stdout);
        EXPECT_TRUE(sl::drain_log_lines(sltest::kLogDrain)) << "earlier log lines were not written";
        const int into = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(into, 0);
        struct Restore {
            int saved = ::dup(STDOUT_FILENO);
            ~Restore() {
                std::fflush(stdout);
                ::dup2(saved, STDOUT_FILENO);
                ::close(saved);
            }
        } restore;
        ::dup2(into, STDOUT_FILENO);
        ::close(into);
        body();
        EXPECT_TRUE(sl::drain_log_lines(sltest::kLogDrain)) << "the log lines were not written";
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    sl::Tunables saved_;
};

// A host whose standard input is closed: the check's file opens on
// descriptor 0. It is read there like any other, and let go with the check,
// also when errno still holds an interruption from an earlier call.
TEST_F(UploadCheck, AFileOnDescriptorZeroIsReadAndLetGo) {
    const std::string bytes = pattern(5000);
    const std::string path = make("zero.bin", bytes);
    EXPECT_EQ("", sltest::in_child([&] {
        ::close(0);
        {
            sl::UploadCheck check(path, md5_hex(bytes), static_cast<std::int64_t>(bytes.size()), {},
                                  [] { return true; });
            errno = EINTR;
            ASSERT_TRUE(check.open());
            struct stat zero {}, file {};
            ASSERT_EQ(0, ::fstat(0, &zero));
            ASSERT_EQ(0, ::stat(path.c_str(), &file));
            ASSERT_EQ(file.st_ino, zero.st_ino) << "the check's file is on descriptor 0";
            check.start();
            check.range(0).sent(0, bytes.data(), static_cast<std::int64_t>(bytes.size()));
            EXPECT_TRUE(check.passed());
        }
        EXPECT_LT(::fcntl(0, F_GETFD), 0) << "descriptor 0 still open after the check";
    }));
}

// A file of upload_check_beside_bytes or less is read by passed() on the
// sender's thread, where a thread would cost more than it hides; a larger
// one by a reader of its own beside the senders, one however often start()
// is called. Seen from the threads that ask whether to go on as they read.
TEST_F(UploadCheck, OnlyALargerFileIsReadBeside) {
    sl::tunables().upload_check_beside_bytes = 4096;
    for (std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
        SCOPED_TRACE(size);
        const std::string bytes = pattern(size);
        const std::string path = make("beside-" + std::to_string(size) + ".bin", bytes);
        std::mutex m;
        std::set<std::thread::id> readers;
        sl::UploadCheck check(path, md5_hex(bytes), static_cast<std::int64_t>(size), {}, [&] {
            std::lock_guard<std::mutex> lock(m);
            readers.insert(std::this_thread::get_id());
            return true;
        });
        ASSERT_TRUE(check.open());
        check.start();
        check.start();
        check.range(0).sent(0, bytes.data(), static_cast<std::int64_t>(size));
        EXPECT_TRUE(check.passed());
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(1u, readers.size()) << "read on one thread";
        EXPECT_EQ(size > 4096, readers.count(std::this_thread::get_id()) == 0) << "read beside";
    }
}

// A check that fails says why in the log, naming the file and the digest
// its name claims, also when it was given no way to be cancelled, and also
// after a cancel: the check goes on for tunables().upload_cancel_check_ms
// after it. One that a cancel left no time to read the file says so. The
// reasons: the file is not its name; the same bytes went out twice; bytes
// went out past their range (a sender's fault: what the controller keeps
// of them cannot be told).
TEST_F(UploadCheck, AFailureIsLoggedWithItsReason) {
    const std::string named = md5_hex(pattern(3000));
    const std::string other = pattern(2999) + "!";
    const std::string same = pattern(3000);
    const auto feed_whole = [](const std::string& bytes) {
        return [bytes](sl::UploadCheck& check) { check.range(0).sent(0, bytes.data(), 3000); };
    };
    const struct {
        const char* what;
        std::string file;
        std::function<void(sl::UploadCheck&)> feed;
        std::function<bool()> goOn;
        long cancelCheckMs;
        const char* why;
    } cases[] = {
        {"going on", other, feed_whole(other), [] { return true; }, 500, "its MD5 is not the one"},
        {"nothing to ask", other, feed_whole(other), nullptr, 500, "its MD5 is not the one"},
        {"cancelled, time to check", other, feed_whole(other), [] { return false; }, 60000,
         "its MD5 is not the one"},
        {"cancelled, no time to check", same, feed_whole(same), [] { return false; }, 0, nullptr},
        {"sent twice", same,
         [&same](sl::UploadCheck& check) {
             check.range(0).sent(0, same.data(), 1000);
             check.range(0).sent(500, same.data() + 500, 1000);
         },
         [] { return true; }, 500, "bytes went out again over what had gone out"},
        {"past its range", same,
         [&same](sl::UploadCheck& check) {
             check.range(0).sent(0, same.data(), 1500);
             check.range(1).sent(1500, same.data() + 1500, 1000);
             check.range(1).sent(2500, same.data() + 1500, 1000);
         },
         [] { return true; }, 500, "bytes went out past the file's size or their range"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sl::tunables().upload_cancel_check_ms = c.cancelCheckMs;
        const std::string path = make("checked-" + std::to_string(++n) + ".bin", c.file);
        bool passed = true;
        const std::string out = stdout_of([&] {
            sl::UploadCheck check(path, named, 3000, {0, 1500, 3000}, c.goOn);
            ASSERT_TRUE(check.open());
            check.start();
            c.feed(check);
            passed = check.passed();
        });
        EXPECT_FALSE(passed);
        if (c.why != nullptr) {
            EXPECT_NE(std::string::npos, out.find("upload check: " + path + " is not the file its name " +
                                                  named + " claims: " + c.why))
                << out;
        } else {
            EXPECT_NE(std::string::npos, out.find("upload check: cancelled before what went out of " + path +
                                                  " could be checked against its name " + named))
                << out;
        }
    }
}

TEST(Encoders, Base64) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},  {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},        {std::string("\xfb\xff", 2), "+/8="},
    };
    for (const auto& c : cases) {
        std::string out = "previous";
        EXPECT_TRUE(Base64Encode(&out, c.in));
        EXPECT_EQ(c.out, out);
    }
    std::string out = "previous";
    EXPECT_FALSE(Base64Encode(&out, ""));
    EXPECT_EQ("", out);

    for (std::size_t n = 1; n <= 41; ++n) {
        ASSERT_TRUE(Base64Encode(&out, pattern(n)));
        EXPECT_EQ((n + 2) / 3 * 4, out.size()) << n;
        const std::size_t pad = (3 - n % 3) % 3;
        EXPECT_EQ(std::string(pad, '='), out.substr(out.size() - pad)) << n;
        EXPECT_EQ(pad ? out.size() - pad : std::string::npos, out.find('=')) << n;
    }
    ASSERT_TRUE(Base64Encode(&out, pattern(40)));
    EXPECT_EQ(56u, out.size());
    EXPECT_EQ("==", out.substr(54));
}

TEST(Encoders, UrlEncodeAndReplaceAll) {
    EXPECT_EQ("a%20b%2Dc", UrlEncode("a b-c"));
    EXPECT_EQ("Az09%2E%5F%7E%2F", UrlEncode("Az09._~/"));
    EXPECT_EQ("%C3%A9%00", UrlEncode(std::string("\xC3\xA9\x00", 3)));
    EXPECT_EQ("", UrlEncode(""));

    const struct {
        std::string text, from, to, expected;
    } cases[] = {
        {"aXbX", "X", "XX", "aXXbXX"}, {"aaa", "aa", "b", "ba"}, {"abc", "", "z", "abc"},
        {"abab", "ab", "", ""},         {"xyz", "q", "r", "xyz"},
    };
    for (const auto& c : cases) {
        std::string t = c.text;
        replace_all(t, c.from, c.to);
        EXPECT_EQ(c.expected, t) << c.text << " " << c.from;
    }
}

TEST(Encoders, SwapCopyPadsToWholeWords) {
    const unsigned char in[6] = {1, 2, 3, 4, 5, 6};
    unsigned char out[8];
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(out, swap_uint32_memcpy(out, in, 6));
    std::uint32_t words[2];
    std::memcpy(words, out, 8);
    EXPECT_EQ(0x01020304u, words[0]);
    EXPECT_EQ(0x05060000u, words[1]);
}

}  // namespace
