/*
 * Reads an environment switch that turns weak stores off; unset, empty or "true" all leave them
 * on.
 */
#include "utils/weak_store.h"

#include <cstdlib>
#include <cstring>

namespace nimort {

namespace {

constinit MadeOnce<bool> g_disabled;

}  // namespace

bool weak_stores_disabled() {
  return g_disabled.get([] {
    const char* value = std::getenv("NIMORT_DISABLE_WEAKSTORE");
    return value != nullptr && std::strcmp(value, "1") == 0;
  });
}

}  // namespace nimort
