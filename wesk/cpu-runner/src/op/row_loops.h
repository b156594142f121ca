#pragma once

// Element loops over contiguous rows for the broadcast binary kernels and the per-channel
// normalization: compiled for the build's baseline and for AVX2 (chosen per kernel call,
// under BRELAN_CPU_FEATURES), the same expression per element on both, so the same bits.

#include <cstdint>

#include "platform/os/cpu_features.h"

namespace wesk::cpu::row_loops {

namespace plain {
#include "op/row_loops.inc"
}  // namespace plain

#define WESK_ROW_LOOPS_AVX2 "avx2"
BRELAN_TARGET_BEGIN(WESK_ROW_LOOPS_AVX2)
namespace avx2 {
#include "op/row_loops.inc"
}  // namespace avx2
BRELAN_TARGET_END

// Whether the AVX2 loops may run: asked once per kernel call.
inline bool use_avx2() {
  return platform::os::cpu_runs_target(platform::os::usable_cpu_features(), WESK_ROW_LOOPS_AVX2);
}

// For r in [0, rows): out[r * out_step + i] = f(a[r * da + i * step_a], b[r * db + i * step_b])
// for i in [0, n), steps 0 or 1.
template <typename A, typename B, typename Y, typename F>
inline void pair(bool avx2, std::int64_t step_a, std::int64_t step_b, Y* out, std::int64_t out_step, const A* a,
                 std::int64_t da, const B* b, std::int64_t db, std::int64_t rows, std::int64_t n, F& f) {
  if (avx2) return avx2::pair_rows(step_a, step_b, out, out_step, a, da, b, db, rows, n, f);
  plain::pair_rows(step_a, step_b, out, out_step, a, da, b, db, rows, n, f);
}

// out = shift + scale * x per channel, over rows of c channels.
template <typename T>
inline void affine_rows(bool avx2, T* out, const T* x, const T* scale, const T* shift, std::int64_t rows,
                        std::int64_t c) {
  if (avx2) return avx2::affine_rows(out, x, scale, shift, rows, c);
  plain::affine_rows(out, x, scale, shift, rows, c);
}

}  // namespace wesk::cpu::row_loops
