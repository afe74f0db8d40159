// The check of an upload's bytes against the digest its name claims.
//
// A file goes to a controller under a name made of its MD5 (upload id
// "<md5>", "share/<md5>.mp4"), and the controller holds what went out, which
// need not be what the file held when it was named: the host may rewrite it
// in place, or write through a shared mapping (which moves no timestamp),
// while it is being sent. So the bytes are checked as they go out, and the
// file is placed only when what went out is the file its name says.
//
// MD5 is sequential, while a large file goes out as four ranges on four
// threads at once; hashing each range's bytes with MD5 as well would cost
// the upload two more passes of MD5. So the check has two halves:
//   * a reader hashes the file once, in order: its MD5 and size, and beside
//     them a fingerprint of each range (a seeded 64-bit hash, several times
//     faster than MD5). For a file above tunables().upload_check_beside_bytes
//     it runs on a thread of its own while the chunks go out; a smaller one
//     is read at the end, where a thread would cost more than it hides;
//   * each sender feeds every chunk it posts into its range's RangeTap, as
//     it posts it; the bytes of the range that go out in no chunk of this
//     upload (the controller held them already from an earlier, cut upload,
//     or its reply said so) are read from the file into the tap.
// passed() comes after the senders have ended, however they ended: an
// upload that ends early (a cancel, a cut, a timeout, any failure once bytes
// went out) is judged too, before it returns, so that what it leaves on the
// controller is known to be good or is not kept. It fills in what no chunk
// carried from the file as it reads now (for an upload that ended early,
// also the part it never reached), waits for the reader and compares: the
// reader's MD5 must be the one claimed, its size the one announced, and
// every range's fingerprint of what went out (and of what was read in its
// place) the reader's. So the bytes sent are the bytes hashed: a file that
// changed while it was read, even one changed back before the end, fails,
// and so does one whose chunks that went out were not the named file's,
// wherever the upload stopped. A chunk that goes out again
// before what its tap was fed already (a controller reply that lists
// overlapping ranges) spoils the tap: what the controller keeps of such
// bytes cannot be told, so the check fails.
//
// The fingerprint's seed is drawn per upload, so no file can be made to
// collide with it; each tap is fed by one thread at a time (a range's first
// chunk on the calling thread, the rest by its worker, which starts after).
//
// A cancel does not stop the judgement at once: the reading goes on for
// tunables().upload_cancel_check_ms after the cancel is seen (goOn turns
// false), and what could not be read by then fails the check, logged as
// cut short by the cancel. The caller does not trust what it cannot judge.
//
// What the check cannot see: the bytes a controller held before this upload
// began. A resumed upload hashes the whole local file, the skipped part
// included, so the local file must still be the named one; the controller's
// copy of that part is whatever an earlier upload left there. Every upload
// that fails this check has its temporary file deleted on the controller
// and remembered by the process (protocol/FileTransfer.cpp), so no later
// upload resumes over it; what is left unknown is a part left by a process
// that died before it could judge it.
//
// Worked example (one stream; four ranges pass the bounds {0, q, 2q, 3q,
// size} and give range(i) to the sender of range i):
//
//     std::unique_ptr<sl::UploadCheck> check = sl::UploadCheck::claimed_by(
//         localPath, uploadId, localSize, {0, localSize}, [&] { return client.GetUpload(); });
//     if (check && !check->open()) return 999;       // unreadable: nothing sent
//     if (check) check->start();                     // the reader, beside
//     int r = client.Upload(url, localPath, uploadId, from, 0, &whole,
//                           check ? &check->range(0) : nullptr);
//     if (check && check->went_out() && !check->passed())
//         ... the temporary file is not trusted: deleted, remembered
//     if (r != 0) return r;                          // judged first, above
//     ... "MoveFile"
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sl {

// A seeded 64-bit hash of a byte sequence fed in pieces of any size: the
// same bytes under the same seed give the same value however they were cut.
// Tells two readings of the same bytes apart from different bytes; it is no
// digest and names nothing.
class Fingerprint {
public:
    explicit Fingerprint(std::uint64_t seed = 0);
    void update(const unsigned char* data, std::size_t n);
    std::uint64_t value() const;

private:
    void stripe(const unsigned char* p);
    std::uint64_t seed_;
    std::uint64_t lanes_[4];
    unsigned char pending_[32];
    std::size_t pendingBytes_ = 0;
    std::uint64_t total_ = 0;
};

// The digest an upload id claims for its bytes: the id itself when it is 32
// hexadecimal digits, or its part after the last "_" when that is (a
// bulletin's key, "bulletin3_<md5>"); none otherwise (lower case).
std::optional<std::string> claimed_digest(const std::string& uploadId);

class UploadCheck;

// What the sender of one range posts, in order (see above).
class RangeTap {
public:
    // Bytes [offset, offset + n) of the file as they go out.
    void sent(std::int64_t offset, const char* data, std::int64_t n);

private:
    friend class UploadCheck;
    RangeTap(const UploadCheck& owner, std::int64_t begin, std::int64_t end, std::uint64_t seed);
    // Feeds the file's bytes [fed_, to) as read now.
    void read_to(std::int64_t to);
    const UploadCheck* owner_;
    std::int64_t end_;
    std::int64_t fed_;
    Fingerprint print_;
    const char* spoiled_ = nullptr;  // why, once it cannot be trusted
    bool wentOut_ = false;           // sent() was given bytes
};

class UploadCheck {
public:
    // The check of an upload of localPath (size bytes, cut into the ranges
    // bounds[i] to bounds[i + 1]) under uploadId; null when the id claims no
    // digest (claimed_digest), then nothing is checked. goOn is asked while
    // the file is read: once it is false (a cancel), the reading goes on for
    // tunables().upload_cancel_check_ms at most, and what is not read by
    // then fails the check.
    static std::unique_ptr<UploadCheck> claimed_by(const std::string& localPath,
                                                   const std::string& uploadId, std::int64_t size,
                                                   std::vector<std::int64_t> bounds,
                                                   std::function<bool()> goOn);
    UploadCheck(std::string path, std::string md5, std::int64_t size,
                std::vector<std::int64_t> bounds, std::function<bool()> goOn);
    // Stops the reader and waits for it, on every way out.
    ~UploadCheck();
    UploadCheck(const UploadCheck&) = delete;
    UploadCheck& operator=(const UploadCheck&) = delete;

    // Opens the file once for the reader and the taps; false when it is no
    // readable regular file.
    bool open();
    // Starts the reader on a thread of its own when the file is above
    // tunables().upload_check_beside_bytes (otherwise, or when no thread can
    // be started, passed() reads it).
    void start();
    // The tap of range i, for its sender.
    RangeTap& range(std::size_t i);
    // After every sender has ended: true when what went out is the file its
    // name claims (see above). A failure is logged with its reason.
    bool passed();
    // True once any sender fed its tap: bytes went out (or were on their
    // way) in this upload.
    bool went_out() const;

private:
    friend class RangeTap;
    // False once the reader is stopped, or a cancel came more than
    // tunables().upload_cancel_check_ms ago.
    bool may_read() const;
    // Reads [from, to) of the file in blocks, each handed to `use`; false
    // when the file yields fewer bytes or the reading is stopped.
    bool read_span(std::int64_t from, std::int64_t to,
                   const std::function<void(const unsigned char*, std::size_t)>& use) const;
    // The reader: the whole file in order, its MD5 and each range's print.
    void read_whole();
    void stop_reader();

    std::string path_;
    std::string md5_;
    std::int64_t size_;
    std::vector<std::int64_t> bounds_;
    std::function<bool()> goOn_;
    std::uint64_t seed_;
    int fd_ = -1;
    std::vector<std::unique_ptr<RangeTap>> taps_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    // When a cancel was first seen (steady milliseconds + 1; 0: none), and
    // whether the reading was stopped for it.
    mutable std::atomic<std::int64_t> cancelSeen_{0};
    mutable std::atomic<bool> cutByCancel_{false};
    // The reader's results.
    bool read_ = false;  // the whole file was read
    std::string readMd5_;
    std::vector<std::uint64_t> readPrints_;
};

}  // namespace sl
