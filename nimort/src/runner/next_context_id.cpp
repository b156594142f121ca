#include "runner/next_context_id.h"

#include <atomic>
#include <stdexcept>

namespace nimort {

namespace {
// Counted in 64 bits so that once exhausted the range stays exhausted instead of
// wrapping back to ids handed out before.
std::atomic<uint64_t> g_next_context_id{NIMORT_AUTO_CONTEXT_BASE};
}  // namespace

uint32_t next_context_id() {
  const uint64_t id = g_next_context_id.fetch_add(1, std::memory_order_relaxed);
  if (id > UINT32_MAX) throw std::overflow_error("nimort::next_context_id() exhausted auto-context range");
  return static_cast<uint32_t>(id);
}

namespace testing {
void set_next_context_id(uint64_t next) { g_next_context_id.store(next, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace nimort
