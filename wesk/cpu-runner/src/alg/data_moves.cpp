#include "alg/data_moves.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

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

void put_on(Isa isa, void* dst, const void* src, size_t bytes, bool stream) {
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  if (isa == Isa::kAvx)
    avx::put(d, s, bytes, stream);
  else
    sse2::put(d, s, bytes, stream);
}

template <typename E>
void transpose_as(const Plane& pl, bool stream, Isa isa) {
  const E* in = static_cast<const E*>(pl.in);
  E* out = static_cast<E*>(pl.out);
  if (isa == Isa::kAvx)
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
  return platform::os::usable_cpu_features().avx ? Isa::kAvx : Isa::kSse2;
}

const char* isa_name(Isa isa) { return isa == Isa::kAvx ? "avx" : "sse2"; }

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
