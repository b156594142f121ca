#include "utils/weak_store.h"

#include <cstdlib>
#include <cstring>

namespace nimort {

bool weak_stores_disabled() {
  static const bool disabled = [] {
    const char* value = std::getenv("NIMORT_DISABLE_WEAKSTORE");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return disabled;
}

}  // namespace nimort
