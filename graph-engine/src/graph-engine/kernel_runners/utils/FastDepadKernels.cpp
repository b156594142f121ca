// The depad vector kernels in their three forms. Each form's functions are compiled for
// that form's extensions only (per-function target options, no global -m flags), and
// run only after a check of every flag they use.

#include "graph-engine/kernel_runners/utils/FastDepadKernels.hpp"

#include <immintrin.h>

#include <cstring>

#include "platform/os/cpu_features.h"

namespace GraphEngine::depad {

namespace {

// Plain arrays with the semantics of the AVX-512 instructions: maskz_permutexvar_epi8
// (index taken modulo the width, masked-out bytes 0), plain stores of the first n bytes,
// and vpmov down-conversions (the low half of every element).
template <int Width>
struct ArrayOps {
  struct V {
    std::uint8_t b[Width];
  };
  struct Half {
    std::uint8_t b[Width / 2];
  };
  struct Index {
    std::uint8_t idx[Width];
    std::uint64_t mask;
  };
  static Index make_index(const std::uint8_t* table, std::uint64_t mask) {
    Index index;
    std::memcpy(index.idx, table, Width);
    index.mask = mask;
    return index;
  }
  static V load(const std::uint8_t* p) {
    V v;
    std::memcpy(v.b, p, Width);
    return v;
  }
  static V permute(const Index& index, const V& v) {
    V r;
    for (int i = 0; i < Width; ++i) r.b[i] = (index.mask >> i) & 1 ? v.b[index.idx[i] & (Width - 1)] : 0;
    return r;
  }
  template <int N>
  static void store(std::uint8_t* p, const V& v) {
    static_assert(N <= Width);
    std::memcpy(p, v.b, N);
  }
  template <int Element>
  static Half truncate(const V& v) {
    Half h;
    constexpr int kKeep = Element / 2;
    for (int e = 0; e < Width / Element; ++e) std::memcpy(h.b + e * kKeep, v.b + e * Element, kKeep);
    return h;
  }
  static void store_half(std::uint8_t* p, const Half& h) { std::memcpy(p, h.b, Width / 2); }
};

namespace arrays {
using Ops32 = ArrayOps<32>;
using Ops64 = ArrayOps<64>;
#define DEPAD_LOOPS_64
#include "graph-engine/kernel_runners/utils/FastDepadLoops.inc"
#undef DEPAD_LOOPS_64
}  // namespace arrays

BRELAN_TARGET_BEGIN("avx,avx2")

// AVX2 has no byte permute across the two 16-byte lanes: each lane's shuffle is taken
// from both halves of the source and blended by bit 4 of the index. Entries with the
// top bit set (those outside the mask) give 0.
struct Avx2Ops32 {
  using V = __m256i;
  struct Index {
    __m256i idx;
    __m256i from_high;
  };
  static Index make_index(const std::uint8_t* table, std::uint64_t mask) {
    alignas(32) std::uint8_t idx[32];
    for (int i = 0; i < 32; ++i) idx[i] = (mask >> i) & 1 ? (table[i] & 31) : 0x80;
    const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(idx));
    return {v, _mm256_slli_epi16(v, 3)};
  }
  static V load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static V permute(const Index& index, V v) {
    const __m256i low = _mm256_permute2x128_si256(v, v, 0x00);
    const __m256i high = _mm256_permute2x128_si256(v, v, 0x11);
    return _mm256_blendv_epi8(_mm256_shuffle_epi8(low, index.idx), _mm256_shuffle_epi8(high, index.idx),
                              index.from_high);
  }
  template <int N>
  static void store(std::uint8_t* p, V v) {
    if constexpr (N == 32) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    } else if constexpr (N == 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
    } else if constexpr (N == 8) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
    } else {
      static_assert(N == 4);
      const int word = _mm_cvtsi128_si32(_mm256_castsi256_si128(v));
      std::memcpy(p, &word, 4);
    }
  }
};

namespace avx2 {
using Ops32 = Avx2Ops32;
#include "graph-engine/kernel_runners/utils/FastDepadLoops.inc"
}  // namespace avx2

BRELAN_TARGET_END

BRELAN_TARGET_BEGIN("avx,avx2,avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2")

struct Avx512Ops32 {
  using V = __m256i;
  struct Index {
    __m256i idx;
    __mmask32 mask;
  };
  static Index make_index(const std::uint8_t* table, std::uint64_t mask) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(table)), static_cast<__mmask32>(mask)};
  }
  static V load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static V permute(const Index& index, V v) { return _mm256_maskz_permutexvar_epi8(index.mask, index.idx, v); }
  template <int N>
  static void store(std::uint8_t* p, V v) {
    if constexpr (N == 32)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    else
      _mm256_mask_storeu_epi8(p, static_cast<__mmask32>(low_bits(N)), v);
  }
};

struct Avx512Ops64 {
  using V = __m512i;
  struct Index {
    __m512i idx;
    __mmask64 mask;
  };
  static Index make_index(const std::uint8_t* table, std::uint64_t mask) {
    return {_mm512_loadu_si512(table), static_cast<__mmask64>(mask)};
  }
  static V load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  static V permute(const Index& index, V v) { return _mm512_maskz_permutexvar_epi8(index.mask, index.idx, v); }
  template <int N>
  static void store(std::uint8_t* p, V v) {
    if constexpr (N == 64)
      _mm512_storeu_si512(p, v);
    else
      _mm512_mask_storeu_epi8(p, static_cast<__mmask64>(low_bits(N)), v);
  }
  template <int Element>
  static __m256i truncate(V v) {
    // The zero-masking forms: the plain ones start from an undefined register, which
    // the compiler reports as uninitialized.
    if constexpr (Element == 2) return _mm512_maskz_cvtepi16_epi8(~__mmask32{0}, v);
    else if constexpr (Element == 4) return _mm512_maskz_cvtepi32_epi16(~__mmask16{0}, v);
    else return _mm512_maskz_cvtepi64_epi32(~__mmask8{0}, v);
  }
  static void store_half(std::uint8_t* p, __m256i h) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), h); }
};

namespace avx512 {
using Ops32 = Avx512Ops32;
using Ops64 = Avx512Ops64;
#define DEPAD_LOOPS_64
#include "graph-engine/kernel_runners/utils/FastDepadLoops.inc"
#undef DEPAD_LOOPS_64
}  // namespace avx512

BRELAN_TARGET_END

const KernelSet kNoKernels = {};

}  // namespace

const KernelSet& kernels(Path path) {
  switch (path) {
    case Path::kArrays: return arrays::kSet;
    case Path::kAvx2: return avx2::kSet;
    case Path::kAvx512: return avx512::kSet;
    case Path::kNone: break;
  }
  return kNoKernels;
}

}  // namespace GraphEngine::depad
