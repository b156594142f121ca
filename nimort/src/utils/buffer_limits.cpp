/*
 * Holds the process-wide bound on archive buffers and the checks that throw when an archive claims
 * more than it justifies.
 */
#include "utils/buffer_limits.h"

#include <atomic>

#include "utils/errors.h"

namespace nimort {

namespace {

std::atomic<uint64_t> g_limit{kMaxArchiveBufferBytes};

}  // namespace

uint64_t max_archive_buffer_bytes() { return g_limit.load(std::memory_order_relaxed); }

void check_archive_buffer_size(const std::string& name, uint64_t size, uint64_t data_bytes) {
  const uint64_t limit = max_archive_buffer_bytes();
  // Passing either test is enough: 5 GiB is accepted with 5 GiB of data behind it, but with 4 GiB
  // of data and the default bound it throws.
  if (size <= limit || size <= data_bytes) return;
  NIMORT_THROW(format_message(
      "Buffer {} declares {} bytes, more than the archive justifies ({} bytes of data; at most {} bytes without)",
      name, size, data_bytes, limit));
}

void check_archive_kernel_arg(const char* where, int32_t tag, int32_t kernel_arg_idx) {
  if (kernel_arg_idx < kMaxArchiveTables) return;
  NIMORT_THROW(format_message("{}: buffer tag={} has kernel_arg_idx={}, past the {} kernel arguments an archive can hold",
                              where, tag, kernel_arg_idx, kMaxArchiveTables));
}

namespace testing {

// The old bound is kept, so nested scopes put it back in reverse order.
ScopedArchiveBufferLimit::ScopedArchiveBufferLimit(uint64_t bytes) : previous_(g_limit.exchange(bytes)) {}

ScopedArchiveBufferLimit::~ScopedArchiveBufferLimit() { g_limit.store(previous_); }

}  // namespace testing

}  // namespace nimort
