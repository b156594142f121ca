#include "utils/weak_store.h"

#include <cstdlib>
#include <cstring>

namespace nimort {

namespace {

constinit MadeOnce<bool> g_disabled;
[[maybe_unused]] const bool g_disabled_held_across_fork = (g_disabled.hold_at_fork(kMadeOnceForkOrder), true);

}  // namespace

bool weak_stores_disabled() {
  return g_disabled.get([] {
    const char* value = std::getenv("NIMORT_DISABLE_WEAKSTORE");
    return value != nullptr && std::strcmp(value, "1") == 0;
  });
}

}  // namespace nimort
