#include "alg/data_moves.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/os/cpu_features.h"

namespace wesk::cpu::moves {

namespace {

// The SSE2 baseline: 4 x 4 blocks of 4-byte elements, 2 x 2 of 8-byte ones.
struct Sse2Ops {
  static constexpr size_t kAlign = 16;
  template <typename E>
  static constexpr std::int64_t lanes() {
    return 16 / sizeof(E);
  }
  template <typename E>
  static constexpr std::int64_t lanes_p() {
    return lanes<E>();
  }
  static void micro(const std::uint32_t* in, std::int64_t is, std::uint32_t* out, std::int64_t os) {
    const auto* f = reinterpret_cast<const float*>(in);
    __m128 r0 = _mm_loadu_ps(f), r1 = _mm_loadu_ps(f + is), r2 = _mm_loadu_ps(f + 2 * is),
           r3 = _mm_loadu_ps(f + 3 * is);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    auto* o = reinterpret_cast<float*>(out);
    _mm_storeu_ps(o, r0);
    _mm_storeu_ps(o + os, r1);
    _mm_storeu_ps(o + 2 * os, r2);
    _mm_storeu_ps(o + 3 * os, r3);
  }
  static void micro(const std::uint64_t* in, std::int64_t is, std::uint64_t* out, std::int64_t os) {
    const auto* d = reinterpret_cast<const double*>(in);
    const __m128d r0 = _mm_loadu_pd(d), r1 = _mm_loadu_pd(d + is);
    auto* o = reinterpret_cast<double*>(out);
    _mm_storeu_pd(o, _mm_unpacklo_pd(r0, r1));
    _mm_storeu_pd(o + os, _mm_unpackhi_pd(r0, r1));
  }
  static void stream(std::uint8_t* dst, const std::uint8_t* src, size_t bytes) {
    for (size_t i = 0; i < bytes; i += 16)
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
  }
};

#define DM_AVX __attribute__((target("avx")))

// AVX: 8 x 8 blocks of 4-byte elements, 4 x 4 of 8-byte ones. Only moves and shuffles:
// every bit pattern (integers, NaNs) passes unchanged.
struct AvxOps {
  static constexpr size_t kAlign = 32;
  template <typename E>
  static constexpr std::int64_t lanes() {
    return 32 / sizeof(E);
  }
  template <typename E>
  static constexpr std::int64_t lanes_p() {
    return lanes<E>();
  }
  DM_AVX static void micro(const std::uint32_t* in, std::int64_t is, std::uint32_t* out, std::int64_t os) {
    const auto* f = reinterpret_cast<const float*>(in);
    const __m256 r0 = _mm256_loadu_ps(f), r1 = _mm256_loadu_ps(f + is), r2 = _mm256_loadu_ps(f + 2 * is),
                 r3 = _mm256_loadu_ps(f + 3 * is), r4 = _mm256_loadu_ps(f + 4 * is),
                 r5 = _mm256_loadu_ps(f + 5 * is), r6 = _mm256_loadu_ps(f + 6 * is),
                 r7 = _mm256_loadu_ps(f + 7 * is);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1), t2 = _mm256_unpacklo_ps(r2, r3),
                 t3 = _mm256_unpackhi_ps(r2, r3), t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5),
                 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE),
                 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE),
                 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE),
                 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    auto* o = reinterpret_cast<float*>(out);
    _mm256_storeu_ps(o, _mm256_permute2f128_ps(u0, u4, 0x20));
    _mm256_storeu_ps(o + os, _mm256_permute2f128_ps(u1, u5, 0x20));
    _mm256_storeu_ps(o + 2 * os, _mm256_permute2f128_ps(u2, u6, 0x20));
    _mm256_storeu_ps(o + 3 * os, _mm256_permute2f128_ps(u3, u7, 0x20));
    _mm256_storeu_ps(o + 4 * os, _mm256_permute2f128_ps(u0, u4, 0x31));
    _mm256_storeu_ps(o + 5 * os, _mm256_permute2f128_ps(u1, u5, 0x31));
    _mm256_storeu_ps(o + 6 * os, _mm256_permute2f128_ps(u2, u6, 0x31));
    _mm256_storeu_ps(o + 7 * os, _mm256_permute2f128_ps(u3, u7, 0x31));
  }
  DM_AVX static void micro(const std::uint64_t* in, std::int64_t is, std::uint64_t* out, std::int64_t os) {
    const auto* d = reinterpret_cast<const double*>(in);
    const __m256d r0 = _mm256_loadu_pd(d), r1 = _mm256_loadu_pd(d + is), r2 = _mm256_loadu_pd(d + 2 * is),
                  r3 = _mm256_loadu_pd(d + 3 * is);
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1), t2 = _mm256_unpacklo_pd(r2, r3),
                  t3 = _mm256_unpackhi_pd(r2, r3);
    auto* o = reinterpret_cast<double*>(out);
    _mm256_storeu_pd(o, _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_storeu_pd(o + os, _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_storeu_pd(o + 2 * os, _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_storeu_pd(o + 3 * os, _mm256_permute2f128_pd(t1, t3, 0x31));
  }
  DM_AVX static void stream(std::uint8_t* dst, const std::uint8_t* src, size_t bytes) {
    for (size_t i = 0; i < bytes; i += 32)
      _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
  }
};

// Named once, for the functions and for the check that lets them run.
#define DM_AVX512_TARGET "avx512f"
constexpr const char* kAvx512Target = DM_AVX512_TARGET;
#define DM_AVX512 __attribute__((target(DM_AVX512_TARGET)))

// (Loads and stores through types that may alias the elements, at any element address.)
typedef float F4 __attribute__((vector_size(16), aligned(4), may_alias));
typedef float F16 __attribute__((vector_size(64)));
typedef float F16u __attribute__((vector_size(64), aligned(4), may_alias));
typedef double D2 __attribute__((vector_size(16), aligned(8), may_alias));
typedef double D8 __attribute__((vector_size(64)));
typedef double D8u __attribute__((vector_size(64), aligned(8), may_alias));

// AVX-512: blocks of 4 output rows of 16 4-byte elements (2 of 8 8-byte ones), each row
// one whole 64-byte line, and only those few lines written at a time (square 16 x 16
// blocks, 16 lines at once, ran slower on every plane measured). The 16-byte pieces of
// the input rows are loaded into 128-bit lanes (lane g of register m from row 4g + m;
// 2g + m for 8-byte ones), and a 4 x 4 (2 x 2) transpose within every lane puts together
// the output rows. Plain vector types and shuffles (only moves: every bit pattern passes
// unchanged), the compiler picks the instructions.
struct Avx512Ops {
  static constexpr size_t kAlign = 64;
  template <typename E>
  static constexpr std::int64_t lanes() {
    return 64 / sizeof(E);
  }
  template <typename E>
  static constexpr std::int64_t lanes_p() {
    return 16 / sizeof(E);
  }
  DM_AVX512 static void store(float* o, F16 v) { *reinterpret_cast<F16u*>(o) = v; }
  DM_AVX512 static void store(double* o, D8 v) { *reinterpret_cast<D8u*>(o) = v; }
  DM_AVX512 static F16 rows4(const float* f, std::int64_t is) {
    typedef float F8 __attribute__((vector_size(32)));
    const F4 a = *reinterpret_cast<const F4*>(f), b = *reinterpret_cast<const F4*>(f + 4 * is),
             c = *reinterpret_cast<const F4*>(f + 8 * is), d = *reinterpret_cast<const F4*>(f + 12 * is);
    const F8 ab = __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
    const F8 cd = __builtin_shufflevector(c, d, 0, 1, 2, 3, 4, 5, 6, 7);
    return __builtin_shufflevector(ab, cd, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  }
  DM_AVX512 static void micro(const std::uint32_t* in, std::int64_t is, std::uint32_t* out, std::int64_t os) {
    const auto* f = reinterpret_cast<const float*>(in);
    const F16 y0 = rows4(f, is), y1 = rows4(f + is, is), y2 = rows4(f + 2 * is, is), y3 = rows4(f + 3 * is, is);
    // Within each lane: t0 = y0[0] y1[0] y0[1] y1[1], t1 = y0[2] y1[2] y0[3] y1[3], ...
    const F16 t0 = __builtin_shufflevector(y0, y1, 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
    const F16 t1 = __builtin_shufflevector(y0, y1, 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
    const F16 t2 = __builtin_shufflevector(y2, y3, 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
    const F16 t3 = __builtin_shufflevector(y2, y3, 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
    auto* o = reinterpret_cast<float*>(out);
    store(o, __builtin_shufflevector(t0, t2, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29));
    store(o + os, __builtin_shufflevector(t0, t2, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31));
    store(o + 2 * os, __builtin_shufflevector(t1, t3, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29));
    store(o + 3 * os, __builtin_shufflevector(t1, t3, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31));
  }
  DM_AVX512 static D8 rows4(const double* d, std::int64_t is) {
    typedef double D4 __attribute__((vector_size(32)));
    const D2 a = *reinterpret_cast<const D2*>(d), b = *reinterpret_cast<const D2*>(d + 2 * is),
             c = *reinterpret_cast<const D2*>(d + 4 * is), e = *reinterpret_cast<const D2*>(d + 6 * is);
    const D4 ab = __builtin_shufflevector(a, b, 0, 1, 2, 3);
    const D4 ce = __builtin_shufflevector(c, e, 0, 1, 2, 3);
    return __builtin_shufflevector(ab, ce, 0, 1, 2, 3, 4, 5, 6, 7);
  }
  DM_AVX512 static void micro(const std::uint64_t* in, std::int64_t is, std::uint64_t* out, std::int64_t os) {
    const auto* d = reinterpret_cast<const double*>(in);
    const D8 y0 = rows4(d, is), y1 = rows4(d + is, is);
    auto* o = reinterpret_cast<double*>(out);
    store(o, __builtin_shufflevector(y0, y1, 0, 8, 2, 10, 4, 12, 6, 14));
    store(o + os, __builtin_shufflevector(y0, y1, 1, 9, 3, 11, 5, 13, 7, 15));
  }
  DM_AVX512 static void stream(std::uint8_t* dst, const std::uint8_t* src, size_t bytes) {
    for (size_t i = 0; i < bytes; i += 64)
      _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + i),
                          _mm512_loadu_si512(reinterpret_cast<const void*>(src + i)));
  }
};

namespace sse2 {
using Ops = Sse2Ops;
#define DM_TARGET
#include "alg/data_moves_loops.inc"
#undef DM_TARGET
}  // namespace sse2

namespace avx {
using Ops = AvxOps;
#define DM_TARGET DM_AVX
#include "alg/data_moves_loops.inc"
#undef DM_TARGET
}  // namespace avx

namespace avx512 {
using Ops = Avx512Ops;
#define DM_TARGET DM_AVX512
#include "alg/data_moves_loops.inc"
#undef DM_TARGET
}  // namespace avx512

void put_on(Isa isa, void* dst, const void* src, size_t bytes, bool stream) {
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  // Runs and gathers stream 32 bytes at a time also with AVX-512: rows of a few hundred
  // bytes, as permutes and slices copy them, went out slower in 64-byte stores.
  if (isa == Isa::kAvx512 || isa == Isa::kAvx)
    avx::put(d, s, bytes, stream);
  else
    sse2::put(d, s, bytes, stream);
}

// Planes of at most this many bytes go as micro blocks straight into the output: input and
// output stay in the second- and last-level caches, so no stage pass is needed to keep
// their lines.
constexpr std::uint64_t kDirectBytes = std::uint64_t{4} << 20;
// Streamed planes of kStreamBytes or more, with AVX-512, go in tiles of 256 KiB (in the
// second-level cache) with runs of 1 KiB on both sides: memory serves such runs at nearly
// its sequential rate, where the 256-byte runs of the small tiles fall to about half.
// (Planes with a side shorter than a run keep the small tiles, which served them better.)
constexpr size_t kWideTileBytes = size_t{256} << 10;
constexpr size_t kWideSideBytes = 1024;

template <typename E>
void transpose_as(const Plane& pl, bool stream, Isa isa) {
  const E* in = static_cast<const E*>(pl.in);
  E* out = static_cast<E*>(pl.out);
  const std::uint64_t bytes = static_cast<std::uint64_t>(pl.p_count) * static_cast<std::uint64_t>(pl.q_count) * sizeof(E);
  if (!stream && bytes <= kDirectBytes) {
    if (isa == Isa::kAvx512) {
      // Columns short of a whole 512-bit block go on AVX (which AVX-512 implies), not one
      // by one.
      const std::int64_t q_whole = pl.q_count / Avx512Ops::lanes<E>() * Avx512Ops::lanes<E>();
      avx512::transpose_blocks<E>(in, pl.in_q, out, pl.out_p, pl.p_count, q_whole);
      avx::transpose_blocks<E>(in + q_whole * pl.in_q, pl.in_q, out + q_whole, pl.out_p, pl.p_count,
                               pl.q_count - q_whole);
    } else if (isa == Isa::kAvx) {
      avx::transpose_blocks<E>(in, pl.in_q, out, pl.out_p, pl.p_count, pl.q_count);
    } else {
      sse2::transpose_blocks<E>(in, pl.in_q, out, pl.out_p, pl.p_count, pl.q_count);
    }
    return;
  }
  const auto wide = [](std::int64_t n) { return static_cast<std::uint64_t>(n) * sizeof(E) >= kWideSideBytes; };
  if (stream && isa == Isa::kAvx512 && bytes >= kStreamBytes && wide(pl.p_count) && wide(pl.q_count)) {
    // (Without the memory for a stage the small tiles below do.)
    const std::unique_ptr<E[]> stage(new (std::nothrow) E[kWideTileBytes / sizeof(E)]);
    if (stage) {
      avx512::transpose_tiles<E>(in, pl.in_q, out, pl.out_p, pl.p_count, pl.q_count, stream, stage.get(),
                                 kWideSideBytes / sizeof(E), kWideTileBytes / sizeof(E));
      return;
    }
  }
  // Small tiles: the 512-bit blocks gain nothing here over AVX's.
  if (isa == Isa::kAvx512 || isa == Isa::kAvx)
    avx::transpose_plane<E>(in, pl.in_q, out, pl.out_p, pl.p_count, pl.q_count, stream);
  else
    sse2::transpose_plane<E>(in, pl.in_q, out, pl.out_p, pl.p_count, pl.q_count, stream);
}

// Every second element, four (two) per store from two loads that also read the odd
// elements between: groups whose loads would pass `limit` are left to the plain loop.
inline std::int64_t gather_pairs(std::uint32_t* dst, const std::uint32_t* src, const std::uint32_t* limit,
                                 std::int64_t count) {
  std::int64_t groups = count / 4;
  if (groups > 0 && limit - src < 8 * groups) --groups;
  const auto* s = reinterpret_cast<const float*>(src);
  auto* d = reinterpret_cast<float*>(dst);
  for (std::int64_t g = 0; g < groups; ++g)
    _mm_storeu_ps(d + 4 * g, _mm_shuffle_ps(_mm_loadu_ps(s + 8 * g), _mm_loadu_ps(s + 8 * g + 4), 0x88));
  return groups * 4;
}
inline std::int64_t gather_pairs(std::uint64_t* dst, const std::uint64_t* src, const std::uint64_t* limit,
                                 std::int64_t count) {
  std::int64_t groups = count / 2;
  if (groups > 0 && limit - src < 4 * groups) --groups;
  const auto* s = reinterpret_cast<const double*>(src);
  auto* d = reinterpret_cast<double*>(dst);
  for (std::int64_t g = 0; g < groups; ++g)
    _mm_storeu_pd(d + 2 * g, _mm_unpacklo_pd(_mm_loadu_pd(s + 4 * g), _mm_loadu_pd(s + 4 * g + 2)));
  return groups * 2;
}

template <typename E>
void gather_as(const GatherRows& g, bool stream, Isa isa) {
  E* d = static_cast<E*>(g.dst);
  const E* s = static_cast<const E*>(g.src);
  const E* limit = static_cast<const E*>(g.limit);
  if (g.step == 1) {
    const size_t bytes = static_cast<size_t>(g.count) * sizeof(E);
    for (std::int64_t r = 0; r < g.rows; ++r, d += g.count, s += g.row_step) put_on(isa, d, s, bytes, stream);
    return;
  }
  // Rows a line or more apart are fetched about 2 KiB ahead: the hardware's prefetchers
  // follow such a stride late, and the loop has little else to overlap with the misses.
  const std::int64_t row_bytes = (g.row_step < 0 ? -g.row_step : g.row_step) * static_cast<std::int64_t>(sizeof(E));
  // (Addresses as integers: the hint may point past the source, which it never reads.)
  const std::int64_t ahead =
      row_bytes >= 64 ? std::max<std::int64_t>(2048 / row_bytes, 1) * g.row_step * static_cast<std::int64_t>(sizeof(E)) : 0;
  for (std::int64_t r = 0; r < g.rows; ++r, d += g.count, s += g.row_step) {
    if (ahead != 0)
      _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(s) + static_cast<std::uintptr_t>(ahead)),
                   _MM_HINT_T0);
    std::int64_t e = g.step == 2 ? gather_pairs(d, s, limit, g.count) : 0;
    for (; e < g.count; ++e) d[e] = s[e * g.step];
  }
}

}  // namespace

Isa usable_isa() {
  // The registers the processor really has (under the cap): a test override that claims
  // features never sends this code to instructions the processor lacks.
  const platform::os::CpuFeatures f = platform::os::usable_cpu_features();
  if (platform::os::cpu_runs_target(f, kAvx512Target)) return Isa::kAvx512;
  return f.avx ? Isa::kAvx : Isa::kSse2;
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::kAvx512:
      return "avx512";
    case Isa::kAvx:
      return "avx";
    case Isa::kSse2:
      break;
  }
  return "sse2";
}

void transpose(const Plane& plane, size_t width, bool stream, Isa isa) {
  if (plane.p_count <= 0 || plane.q_count <= 0) return;
  if (width == 8)
    transpose_as<std::uint64_t>(plane, stream, isa);
  else
    transpose_as<std::uint32_t>(plane, stream, isa);
}

void copy(void* dst, const void* src, size_t bytes, bool stream, Isa isa) { put_on(isa, dst, src, bytes, stream); }

void gather(const GatherRows& g, size_t width, bool stream, Isa isa) {
  if (g.rows <= 0 || g.count <= 0) return;
  if (width == 8)
    gather_as<std::uint64_t>(g, stream, isa);
  else
    gather_as<std::uint32_t>(g, stream, isa);
}

void stream_fence() { _mm_sfence(); }

}  // namespace wesk::cpu::moves
