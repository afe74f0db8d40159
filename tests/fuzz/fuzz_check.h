// What every fuzz target shares: the entry point libFuzzer calls and a check
// that stops the run with a message when a property of the code under test
// does not hold. A crash, a sanitizer report or a failed check is a finding;
// anything else the target does with an input is fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#define FUZZ_CHECK(cond)                                                            \
    do {                                                                            \
        if (!(cond)) {                                                              \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,   \
                         #cond);                                                    \
            std::abort();                                                           \
        }                                                                           \
    } while (0)

namespace sl {
namespace fuzz {

// Splits an input into a few parameters read from its front and the text
// that follows, so one input drives both.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // The next n bytes (fewer at the end) as a little-endian number.
    std::uint64_t number(std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n && at_ < size_; ++i, ++at_)
            v |= static_cast<std::uint64_t>(data_[at_]) << (8 * i);
        return v;
    }
    // What is left, as text.
    std::string rest() {
        std::string text(reinterpret_cast<const char*>(data_) + at_, size_ - at_);
        at_ = size_;
        return text;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace fuzz
}  // namespace sl
