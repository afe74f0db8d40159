// The controller's reply to one upload chunk ("first-last/total" groups, or
// anything else) read by the resume rule. The rule decides where the next
// chunk starts; a next offset that is not strictly inside the range past the
// chunk's start would resend forever or post bytes outside the range. The
// same reply places the start of a resumed range.
#include "fuzz_check.h"

#include "protocol/HttpClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sl::fuzz::Input in(data, size);
    // The chunk's offset and the range's end, then the reply. Small numbers
    // are as likely as large ones: the first byte picks the width. Both are
    // positions in a file, never negative (the upload checks its range
    // before its first chunk).
    const unsigned width = static_cast<unsigned>(in.number(1) % 9);
    const std::uint64_t positive = ~(std::uint64_t(1) << 63);
    const auto offset = static_cast<std::int64_t>(in.number(width) & positive);
    const auto end = static_cast<std::int64_t>(in.number(width) & positive);
    const std::string reply = in.rest();

    std::int64_t next = -12345;
    if (sl::next_upload_offset(reply, offset, end, next)) {
        FUZZ_CHECK(next > offset);
        FUZZ_CHECK(next < end);
    } else {
        FUZZ_CHECK(next == -12345);
    }
    // Where a resumed range starts: never before its start, never past its
    // end, and never in the middle of what the reply lists as held.
    if (offset <= end) {
        const std::int64_t start = sl::first_missing_byte(reply, offset, end);
        FUZZ_CHECK(start >= offset && start <= end);
        if (start < end) {
            std::int64_t beyond = 0;
            FUZZ_CHECK(!sl::next_upload_offset(reply, start, end, beyond));
        }
    }
    return 0;
}
