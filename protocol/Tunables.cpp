#include "protocol/Tunables.h"

namespace sl {

Tunables& tunables() noexcept {
    static Tunables settings;
    return settings;
}

}  // namespace sl
