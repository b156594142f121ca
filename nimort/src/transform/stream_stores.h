#pragma once

#include <cstdint>

namespace nimort {

// Dense outputs of this size and more are beyond what the caches would keep: the copies
// that write them may use non-temporal stores, since fetching each destination line
// before its store would add as much traffic as the store itself.
inline constexpr uint64_t kStreamStoreBytes = uint64_t{8} << 20;

}  // namespace nimort
