#pragma once

// Element loops over contiguous rows for the broadcast binary kernels and the per-channel
// normalization: compiled for the build's baseline, for AVX2 and for AVX-512 at its full
// width (chosen per kernel call, under BRELAN_CPU_FEATURES), the same expression per
// element on every path and for every split of the rows, so the same bits, but for which
// of two NaNs a sum or a product keeps: x86 keeps the first source's, and the compiler may
// swap a sum's or a product's operands, differently on each path (a difference's or a
// quotient's it may not). A kernel that pins that NaN does so itself: the products and the
// normalization store the canonical NaN, "add" takes a NaN a repeated along a row as the
// row's sum. Each loop may also run in place, over an input it reads at the output's own
// index.

#include <algorithm>
#include <cstdint>

#include "alg/canonical_nan.h"
#include "platform/os/cpu_features.h"

namespace wesk::cpu::row_loops {

// Rows shorter than kTiledRow of a vector repeated on every row (a per-channel factor) go
// as one long run against a tile of the vector over many rows: whole vectors instead of a
// scalar rest in every row. The tile's period: a multiple of n and of 16 elements (whole
// 512-bit vectors of floats), 256 or more where at most kTileMax allows.
inline constexpr std::int64_t kTiledRow = 64;
inline constexpr std::int64_t kTileMax = 1024;
inline constexpr std::int64_t tile_period(std::int64_t n) {
  std::int64_t p = n;
  while (p % 16 != 0) p += n;
  while (p < 256 && p * 2 <= kTileMax) p *= 2;
  return p;
}

namespace plain {
#include "op/row_loops.inc"
}  // namespace plain

#define WESK_ROW_LOOPS_AVX2 "avx2"
BRELAN_TARGET_BEGIN(WESK_ROW_LOOPS_AVX2)
namespace avx2 {
#include "op/row_loops.inc"
}  // namespace avx2
BRELAN_TARGET_END

// g++ vectorizes these loops at 256 bits for AVX-512 unless told otherwise; clang takes no
// such option in the pragma.
#define WESK_ROW_LOOPS_AVX512 "avx512f"
#if defined(__clang__)
#define WESK_ROW_LOOPS_AVX512_WIDE WESK_ROW_LOOPS_AVX512
#else
#define WESK_ROW_LOOPS_AVX512_WIDE WESK_ROW_LOOPS_AVX512 ",prefer-vector-width=512"
#endif
BRELAN_TARGET_BEGIN(WESK_ROW_LOOPS_AVX512_WIDE)
namespace avx512 {
#include "op/row_loops.inc"
}  // namespace avx512
BRELAN_TARGET_END

enum class Path { plain, avx2, avx512 };

// The widest loops that may run: asked once per kernel call.
inline Path path() {
  const platform::os::CpuFeatures features = platform::os::usable_cpu_features();
  if (platform::os::cpu_runs_target(features, WESK_ROW_LOOPS_AVX512)) return Path::avx512;
  if (platform::os::cpu_runs_target(features, WESK_ROW_LOOPS_AVX2)) return Path::avx2;
  return Path::plain;
}

// For r in [0, rows): out[r * out_step + i] = f(a[r * da + i * step_a], b[r * db + i * step_b])
// for i in [0, n), steps 0 or 1.
template <typename A, typename B, typename Y, typename F>
inline void pair(Path p, std::int64_t step_a, std::int64_t step_b, Y* out, std::int64_t out_step, const A* a,
                 std::int64_t da, const B* b, std::int64_t db, std::int64_t rows, std::int64_t n, F& f) {
  if (p == Path::avx512) return avx512::pair_rows(step_a, step_b, out, out_step, a, da, b, db, rows, n, f);
  if (p == Path::avx2) return avx2::pair_rows(step_a, step_b, out, out_step, a, da, b, db, rows, n, f);
  plain::pair_rows(step_a, step_b, out, out_step, a, da, b, db, rows, n, f);
}

// out[i] = f(in[i]) for i in [0, n); `out` may be `in`.
template <typename T, typename F>
inline void map(Path p, T* out, const T* in, std::int64_t n, F& f) {
  if (p == Path::avx512) return avx512::map_loop(out, in, n, f);
  if (p == Path::avx2) return avx2::map_loop(out, in, n, f);
  plain::map_loop(out, in, n, f);
}

// out[e] = canonical(shift[l] + scale[l] * x[e]), l = e mod c, for the elements e of
// [begin, end) of rows of c channels (out and x indexed from element 0; out may be x). A
// kernel of short rows passes its factors tiled to tile_period(c) and that period as c.
template <typename T>
inline void affine(Path p, T* out, const T* x, const T* scale, const T* shift, std::int64_t begin, std::int64_t end,
                   std::int64_t c) {
  if (p == Path::avx512) return avx512::affine_range(out, x, scale, shift, begin, end, c);
  if (p == Path::avx2) return avx2::affine_range(out, x, scale, shift, begin, end, c);
  plain::affine_range(out, x, scale, shift, begin, end, c);
}

}  // namespace wesk::cpu::row_loops
