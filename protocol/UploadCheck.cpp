/*
 * Checks that the bytes an upload sent are the file its id names. One in-order pass over the file
 * gives its MD5 and a seeded Fingerprint for each range, while each RangeTap hashes, under the
 * same seed, the bytes its sender posted plus the file's bytes that no chunk carried. UploadCheck
 * owns the descriptor, the taps and the optional reader thread. open() must come before start()
 * and range(), and passed() only after every sender has ended; reader and taps both read through
 * read_span, so a stop or an expired cancel ends every reading the same way.
 */
#include "protocol/UploadCheck.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "protocol/Boundary.h"
#include "protocol/HttpClient.h"
#include "protocol/Tunables.h"
#include "protocol/md5.h"

namespace {

// The file is read in blocks of this size: one buffer for the reader, and
// one for each tap while it reads what went out in no chunk.
constexpr std::size_t kReadBlock = 1u << 20;

// Odd 64-bit multipliers shared by absorb, scramble and the lane seeding; two Fingerprint values
// only agree when both use these constants and the same seed.
constexpr std::uint64_t kOddA = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kOddB = 0xBF58476D1CE4E5B9ULL;
constexpr std::uint64_t kOddC = 0x94D049BB133111EBULL;

inline std::uint64_t rotate(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// memcpy reads eight bytes at any alignment, in the host's byte order, which is the same for the
// reader and the taps of one process.
inline std::uint64_t word_at(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// One word into one lane.
inline std::uint64_t absorb(std::uint64_t lane, std::uint64_t word) {
    // The word is multiplied in, the sum rotated by 31 and multiplied again; the same words in the
    // same order into the same lane always give the same lane.
    return rotate(lane + word * kOddB, 31) * kOddA;
}

// Every bit of the input moves about half the bits of the output.
inline std::uint64_t scramble(std::uint64_t x) {
    x ^= x >> 30;
    x *= kOddB;
    x ^= x >> 27;
    x *= kOddC;
    return x ^ (x >> 31);
}

// The clock's count is mixed with 64 bits from two random_device draws; scramble then spreads that
// mix over the whole seed.
std::uint64_t draw_seed() {
    std::uint64_t bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
        std::random_device device;
        bits ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
        // No random source: the clock alone.
    }
    return scramble(bits);
}

// True only for exactly 32 hexadecimal digits of either case; 31 or 33 characters fail.
bool hex_digest(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Lowers only A to F, all a text that passed hex_digest can hold in upper case, so it can equal
// the lower-case digest MD5::toString prints.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

namespace sl {

// ---------------------------------------------------------------------------
// Fingerprint
// ---------------------------------------------------------------------------

Fingerprint::Fingerprint(std::uint64_t seed) : seed_(seed) {
    // Each lane starts from its own offset of the seed, (i + 1) * kOddA, so four lanes fed the
    // same words still differ.
    for (int i = 0; i < 4; ++i) lanes_[i] = scramble(seed + static_cast<std::uint64_t>(i + 1) * kOddA);
}

void Fingerprint::stripe(const unsigned char* p) {
    // One 32-byte stripe: word i (bytes 8i to 8i + 7) goes into lane i.
    for (int i = 0; i < 4; ++i) lanes_[i] = absorb(lanes_[i], word_at(p + 8 * i));
}

void Fingerprint::update(const unsigned char* data, std::size_t n) {
    // total_ counts every byte given, so value() can tell a short tail from one padded with zeros.
    total_ += n;
    // Example: 20 bytes pending and n = 50: take = 12 fills the stripe, which is absorbed; the 38
    // left give one more stripe and 6 stay pending.
    if (pendingBytes_ > 0) {
        const std::size_t take = std::min(n, sizeof pending_ - pendingBytes_);
        std::memcpy(pending_ + pendingBytes_, data, take);
        pendingBytes_ += take;
        data += take;
        n -= take;
        if (pendingBytes_ < sizeof pending_) return;
        stripe(pending_);
        pendingBytes_ = 0;
    }
    // Whole stripes are taken straight from the caller's bytes; since stripes always begin at
    // multiples of 32 of the total, how the input was cut into calls does not change the result.
    for (; n >= sizeof pending_; data += sizeof pending_, n -= sizeof pending_) stripe(data);
    std::memcpy(pending_, data, n);
    pendingBytes_ = n;
}

std::uint64_t Fingerprint::value() const {
    // value() changes no state, so it may be asked any number of times and more bytes may follow.
    std::uint64_t h = scramble(seed_ ^ total_);
    for (std::uint64_t lane : lanes_) h = scramble(h ^ scramble(lane));
    // The bytes past the last whole stripe, as words padded with zeros; the
    // total above keeps a padded tail apart from real zeros.
    unsigned char tail[sizeof pending_] = {};
    std::memcpy(tail, pending_, pendingBytes_);
    // One padded word per started 8 bytes: 6 pending bytes give one word, 9 give two.
    for (std::size_t at = 0; at < pendingBytes_; at += 8) h = scramble(h ^ absorb(kOddC, word_at(tail + at)));
    return h;
}

std::optional<std::string> claimed_digest(const std::string& uploadId) {
    // A bare 32-digit id is its own digest; otherwise only the part after the last underscore
    // counts, so "a_b_" followed by 32 hex digits claims those digits, while 32 hex digits
    // followed by "_x" claim none.
    if (hex_digest(uploadId)) return lower(uploadId);
    const std::string::size_type cut = uploadId.rfind('_');
    if (cut != std::string::npos && hex_digest(uploadId.substr(cut + 1))) return lower(uploadId.substr(cut + 1));
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// RangeTap
// ---------------------------------------------------------------------------

RangeTap::RangeTap(const UploadCheck& owner, std::int64_t begin, std::int64_t end, std::uint64_t seed)
    : owner_(&owner), end_(end), fed_(begin), print_(seed) {}

void RangeTap::read_to(std::int64_t to) {
    // Nothing to do once spoiled, or when a tap is already fed up to or past `to`.
    if (spoiled_ != nullptr || to <= fed_) return;
    // The file's bytes follow what was sent in the same print, so the tap covers its range in file
    // order, as the reader's print does.
    if (!owner_->read_span(fed_, to, [this](const unsigned char* p, std::size_t n) { print_.update(p, n); })) {
        spoiled_ = "the file could not be read where no chunk carried it";
        return;
    }
    // fed_ moves only on success; after a failure the tap is spoiled and is never fed again.
    fed_ = to;
}

void RangeTap::sent(std::int64_t offset, const char* data, std::int64_t n) {
    if (n <= 0) return;
    // Set before the spoiled test, so went_out() reports bytes that went out even through a
    // spoiled tap.
    wentOut_ = true;
    if (spoiled_ != nullptr) return;
    // Chunks must come in rising, non-overlapping order; one starting before fed_ would be hashed
    // twice.
    if (offset < fed_) {
        spoiled_ = "bytes went out again over what had gone out";
        return;
    }
    // Written as offset > end_ - n, so offset + n is never formed; with end_ 100 and n 10, any
    // offset above 90 is refused.
    if (offset > end_ - n) {
        spoiled_ = "bytes went out past the file's size or their range";
        return;
    }
    // A gap between fed_ and offset is filled from the file first, keeping the print in file
    // order.
    read_to(offset);
    if (spoiled_ != nullptr) return;
    print_.update(reinterpret_cast<const unsigned char*>(data), static_cast<std::size_t>(n));
    fed_ = offset + n;
}

// ---------------------------------------------------------------------------
// UploadCheck
// ---------------------------------------------------------------------------

std::unique_ptr<UploadCheck> UploadCheck::claimed_by(const std::string& localPath,
                                                     const std::string& uploadId, std::int64_t size,
                                                     std::vector<std::int64_t> bounds,
                                                     std::function<bool()> goOn) {
    const std::optional<std::string> md5 = claimed_digest(uploadId);
    if (!md5) return nullptr;
    return std::make_unique<UploadCheck>(localPath, *md5, size, std::move(bounds), std::move(goOn));
}

UploadCheck::UploadCheck(std::string path, std::string md5, std::int64_t size,
                         std::vector<std::int64_t> bounds, std::function<bool()> goOn)
    : path_(std::move(path)), md5_(std::move(md5)), size_(size), bounds_(std::move(bounds)),
      goOn_(std::move(goOn)), seed_(draw_seed()) {
    // Fewer than two bounds make one range, the whole file.
    if (bounds_.size() < 2) bounds_ = {0, size_};
    // One tap per pair of neighbouring bounds, each seeded like the reader's prints: {0, q, 2q,
    // 3q, size} gives four.
    for (std::size_t i = 0; i + 1 < bounds_.size(); ++i)
        taps_.emplace_back(new RangeTap(*this, bounds_[i], bounds_[i + 1], seed_));
}

UploadCheck::~UploadCheck() {
    // The reader uses this object and fd_, so it is stopped and joined before the descriptor
    // closes.
    stop_reader();
    if (fd_ >= 0) ::close(fd_);
}

bool UploadCheck::open() {
    if (fd_ >= 0) return true;
    int fd = -1;
    do {
        // Retried while a signal interrupts it; O_CLOEXEC keeps the descriptor out of any child
        // process.
        fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st {};
    // Only a regular file is accepted; a directory or FIFO is closed and refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool UploadCheck::may_read() const {
    if (stop_.load()) return false;
    if (!goOn_ || goOn_()) return true;
    // Cancelled: what went out is still judged, for a while.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count() +
        1;  // 0 stands for "no cancel seen"
    std::int64_t seen = 0;
    // The first caller to see the cancel stores its time, and later callers receive that stored
    // time in seen. Example: cancel first seen at 1000 with a limit of 2000 lets reading go on
    // through 2999.
    if (cancelSeen_.compare_exchange_strong(seen, now)) seen = now;
    if (now - seen < tunables().upload_cancel_check_ms) return true;
    // Past the limit the reading ends, and passed() logs any failure as a cancel.
    cutByCancel_.store(true);
    return false;
}

bool UploadCheck::read_span(std::int64_t from, std::int64_t to,
                            const std::function<void(const unsigned char*, std::size_t)>& use) const {
    if (fd_ < 0) return false;
    // A fresh block per call, so a tap and the reader reading at once never share a buffer.
    std::unique_ptr<unsigned char[]> block(new unsigned char[kReadBlock]);
    while (from < to) {
        if (!may_read()) return false;
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(to - from, kReadBlock));
        // pread takes its own offset, so the reader and the taps share fd_ without a common file
        // position.
        const ssize_t got = ::pread(fd_, block.get(), want, static_cast<off_t>(from));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // an error, or the file ends early (it shrank)
        use(block.get(), static_cast<std::size_t>(got));
        from += got;
    }
    return true;
}

void UploadCheck::read_whole() {
    MD5 md5;
    std::vector<Fingerprint> prints(taps_.size(), Fingerprint(seed_));
    std::int64_t at = 0;
    std::size_t range = 0;
    // read_span hands blocks in file order, so `at` is the file offset of p's first byte.
    const bool whole = read_span(0, size_, [&](const unsigned char* p, std::size_t n) {
        md5.update(p, n);
        // A block may span the edge of a range.
        while (n > 0) {
            while (range + 1 < taps_.size() && at >= bounds_[range + 1]) ++range;
            const std::int64_t edge = bounds_[range + 1];
            const std::size_t part =
                static_cast<std::size_t>(std::max<std::int64_t>(1, std::min<std::int64_t>(n, edge - at)));
            prints[range].update(p, part);
            p += part;
            n -= part;
            at += static_cast<std::int64_t>(part);
        }
    });
    read_ = whole;
    // A partial read keeps no MD5, so no partial digest can match the claimed one.
    readMd5_ = whole ? md5.toString() : std::string();
    readPrints_.clear();
    for (const Fingerprint& print : prints) readPrints_.push_back(print.value());
}

void UploadCheck::start() {
    // No second reader, none without an open file, and none for files at or under the threshold.
    if (reader_.joinable() || fd_ < 0 || size_ <= tunables().upload_check_beside_bytes) return;
    try {
        // Nothing may leave a thread's body: a reader that fails so leaves
        // the file unread, and the check fails.
        reader_ = std::thread([this] { guard_void("upload check", [this] { read_whole(); }); });
    } catch (const std::system_error&) {
        // No thread: passed() reads the file itself.
    }
}

void UploadCheck::stop_reader() {
    stop_.store(true);
    // stop_ is set before the join, so a reader inside read_span leaves at its next block.
    if (reader_.joinable()) reader_.join();
}

// at() throws std::out_of_range for an index with no tap.
RangeTap& UploadCheck::range(std::size_t i) { return *taps_.at(i); }

bool UploadCheck::went_out() const {
    for (const auto& tap : taps_)
        if (tap->wentOut_) return true;
    return false;
}

bool UploadCheck::passed() {
    // Each tap first reads what no chunk carried up to its range's end, possibly while the reader
    // still runs.
    for (auto& tap : taps_) tap->read_to(tap->end_);
    if (reader_.joinable()) {
        // join makes the reader's results visible here; with no reader, the file is read on this
        // thread.
        reader_.join();
    } else {
        read_whole();
    }
    const char* why = nullptr;
    // Checked in order: the whole read, the MD5, then each tap in range order; only the first
    // failure found is logged.
    if (!read_) {
        why = "the file could not be read whole";
    } else if (readMd5_ != md5_) {
        why = "its MD5 is not the one its name claims";
    } else {
        for (std::size_t i = 0; i < taps_.size() && why == nullptr; ++i) {
            if (taps_[i]->spoiled_ != nullptr)
                why = taps_[i]->spoiled_;
            else if (taps_[i]->print_.value() != readPrints_[i])
                why = "the bytes that went out are not the file's bytes (it changed while it was sent)";
        }
    }
    if (why == nullptr) return true;
    // A failure while a cancel cut the reading short is logged as a cancel, not as a wrong file.
    if (cutByCancel_.load()) {
        log("upload check: cancelled before what went out of " + path_ + " could be checked against " +
            "its name " + md5_ + "; it is not kept");
        return false;
    }
    log("upload check: " + path_ + " is not the file its name " + md5_ + " claims: " + why +
        "; it is not placed");
    return false;
}

}  // namespace sl
