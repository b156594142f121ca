#pragma once

// Bulk element moves of the data-movement kernels (permute, strided slice) and of the
// matmul's transposed working copies: plane transposes (straight into the output for
// planes that stay in the caches, else in cache-sized tiles) and plain runs, on the
// widest vector set the process-wide CPU-feature cap allows (AVX-512, AVX, else the SSE2
// every x86-64 processor has), with streaming stores for outputs too large to stay in
// the caches. Elements are moved as bit patterns of 4 or 8 bytes; nothing is converted.

#include <cstddef>
#include <cstdint>

#include "tarq/export.h"

namespace wesk::cpu::moves {

enum class Isa { kSse2, kAvx, kAvx512 };

// The widest of AVX-512 F and AVX the cap and the processor both allow, else SSE2.
BRELAN_EXPORT Isa usable_isa();
BRELAN_EXPORT const char* isa_name(Isa isa);

// Outputs of this many bytes or more are written with streaming stores: they would not
// stay in the last-level cache for their reader anyway, and streaming skips reading the
// lines they replace.
constexpr std::uint64_t kStreamBytes = std::uint64_t{16} << 20;

// One plane of a transpose, strides in elements: out[p * out_p + q] = in[q * in_q + p]
// for p < p_count, q < q_count.
struct Plane {
  const void* in = nullptr;
  std::int64_t in_q = 0;
  void* out = nullptr;
  std::int64_t out_p = 0;
  std::int64_t p_count = 0;
  std::int64_t q_count = 0;
};

// `width` is the element size, 4 or 8 bytes.
BRELAN_EXPORT void transpose(const Plane& plane, size_t width, bool stream, Isa isa);

// memcpy of `bytes` (no overlap); with `stream`, the 16-byte aligned middle goes out with
// streaming stores.
BRELAN_EXPORT void copy(void* dst, const void* src, size_t bytes, bool stream, Isa isa);

// Rows of a gather, strides in elements of `width` (4 or 8) bytes: for r < rows and
// e < count, dst[r * count + e] = src[r * row_step + e * step]. The reads stay below
// `limit` (the end of the readable source), as the gathered elements do. Rows of step 1
// go as copy() does.
struct GatherRows {
  void* dst = nullptr;
  const void* src = nullptr;
  const void* limit = nullptr;
  std::int64_t rows = 0;
  std::int64_t row_step = 0;
  std::int64_t count = 0;
  std::int64_t step = 0;
};
BRELAN_EXPORT void gather(const GatherRows& g, size_t width, bool stream, Isa isa);

// Orders streamed stores before the stores that follow (those that hand the output over).
BRELAN_EXPORT void stream_fence();

}  // namespace wesk::cpu::moves
