#pragma once

// How large a buffer an archive may make the runtime allocate. Sizes in an archive are
// only claims: a damaged one could ask for more memory than the machine has, or for just
// under what is free, which would then be committed and zero-filled. A buffer whose bytes
// come from the archive's data may be as large as that data; any other size the archive
// declares must stay within kMaxArchiveBufferBytes.

#include <cstdint>
#include <string>

namespace nimort {

// 4 GiB: the most one buffer without data behind it (scratch, ports, reserved or
// zero-filled buffers) may take.
inline constexpr uint64_t kMaxArchiveBufferBytes = uint64_t{4} << 30;

// The most tables the archive verifier admits. Every buffer record is one, so no archive
// holds as many buffers as this, and a kernel argument index at or past it (an index past
// the subgraph's buffer count) is one the archive cannot justify.
inline constexpr int32_t kMaxArchiveTables = 1000000;

// Throws, naming the buffer by its tag, when a kernel argument index is at or past
// kMaxArchiveTables; backends check it before they size argument tables by the index.
void check_archive_kernel_arg(const char* where, int32_t tag, int32_t kernel_arg_idx);

// The bound in force: kMaxArchiveBufferBytes unless a test lowered it.
uint64_t max_archive_buffer_bytes();

// Throws, naming the buffer, when `size` exceeds both `data_bytes` (what the archive's data
// fills of it) and the bound; checked before the buffer is allocated.
void check_archive_buffer_size(const std::string& name, uint64_t size, uint64_t data_bytes = 0);

namespace testing {

// Sets the bound while it lives (tests of buffers past it without allocating 4 GiB).
class ScopedArchiveBufferLimit {
 public:
  explicit ScopedArchiveBufferLimit(uint64_t bytes);
  ~ScopedArchiveBufferLimit();
  ScopedArchiveBufferLimit(const ScopedArchiveBufferLimit&) = delete;
  ScopedArchiveBufferLimit& operator=(const ScopedArchiveBufferLimit&) = delete;

 private:
  uint64_t previous_;
};

}  // namespace testing

}  // namespace nimort
