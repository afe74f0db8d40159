#include "protocol/Utf8.h"

namespace sl {

bool utf8_ok(std::string_view text) noexcept {
    return utf8_each(text, [](char32_t) { return true; });
}

}  // namespace sl
