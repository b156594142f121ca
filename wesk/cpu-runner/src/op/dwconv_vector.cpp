// The depthwise element loop over channel vectors. In the channel-last layout the channels
// of one pixel are contiguous, so a tap of 8 or 16 channels is one load of input and one of
// weights, a product and a sum per lane: the very steps of the scalar loop, channel by
// channel, in the same tap order, so every path gives the same bits. The channels after the
// last whole vector take one vector whose loads and stores are masked to them. Taps that fall
// into the padding read a row of zeros, chosen once per position at the row edges.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "alg/canonical_nan.h"
#include "alg/store_clamp.h"
#include "op/dwconv_base.h"
#include "platform/os/cpu_features.h"

namespace wesk::cpu {

namespace {

namespace plain {
#include "op/dwconv_rows.inc"
}  // namespace plain

#define DW_AVX2_TARGET "avx2"
#define DW_AVX512_TARGET "avx512f"

// Each lane set: its element T, vector V and load/store mask, loads and stores whole or
// masked to the first lanes, the product and the sum.
BRELAN_TARGET_BEGIN(DW_AVX2_TARGET)
namespace avx2 {
#include "op/dwconv_rows.inc"

// The mask of the first n lanes of 32-bit or 64-bit elements, as AVX2's masked moves take it.
inline __m256i first_words(std::int64_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
inline __m256i first_doubles(std::int64_t n) {
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), _mm256_setr_epi64x(0, 1, 2, 3));
}

struct Float {
  static constexpr std::int64_t kLanes = 8;
  using T = float;
  using V = __m256;
  using Mask = __m256i;
  static Mask mask(std::int64_t n) { return first_words(n); }
  static V zero() { return _mm256_setzero_ps(); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static V load(const float* p, Mask k) { return _mm256_maskload_ps(p, k); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static void store(float* p, V v, Mask k) { _mm256_maskstore_ps(p, k, v); }
};

struct Double {
  static constexpr std::int64_t kLanes = 4;
  using T = double;
  using V = __m256d;
  using Mask = __m256i;
  static Mask mask(std::int64_t n) { return first_doubles(n); }
  static V zero() { return _mm256_setzero_pd(); }
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static V load(const double* p, Mask k) { return _mm256_maskload_pd(p, k); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static void store(double* p, V v, Mask k) { _mm256_maskstore_pd(p, k, v); }
};

// int * int wraps, int + int wraps: the low 32 bits, as the scalar step's unsigned words.
struct Int {
  static constexpr std::int64_t kLanes = 8;
  using T = int;
  using V = __m256i;
  using Mask = __m256i;
  static Mask mask(std::int64_t n) { return first_words(n); }
  static V zero() { return _mm256_setzero_si256(); }
  static V load(const int* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static V load(const int* p, Mask k) { return _mm256_maskload_epi32(p, k); }
  static V mul(V a, V b) { return _mm256_mullo_epi32(a, b); }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static void store(int* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static void store(int* p, V v, Mask k) { _mm256_maskstore_epi32(p, k, v); }
};

}  // namespace avx2
BRELAN_TARGET_END

BRELAN_TARGET_BEGIN(DW_AVX512_TARGET)
namespace avx512 {
#include "op/dwconv_rows.inc"

struct Float {
  static constexpr std::int64_t kLanes = 16;
  using T = float;
  using V = __m512;
  using Mask = __mmask16;
  static Mask mask(std::int64_t n) { return static_cast<Mask>((1u << n) - 1); }
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static V load(const float* p, Mask k) { return _mm512_maskz_loadu_ps(k, p); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static void store(float* p, V v, Mask k) { _mm512_mask_storeu_ps(p, k, v); }
};

struct Double {
  static constexpr std::int64_t kLanes = 8;
  using T = double;
  using V = __m512d;
  using Mask = __mmask8;
  static Mask mask(std::int64_t n) { return static_cast<Mask>((1u << n) - 1); }
  static V zero() { return _mm512_setzero_pd(); }
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static V load(const double* p, Mask k) { return _mm512_maskz_loadu_pd(k, p); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  static void store(double* p, V v, Mask k) { _mm512_mask_storeu_pd(p, k, v); }
};

struct Int {
  static constexpr std::int64_t kLanes = 16;
  using T = int;
  using V = __m512i;
  using Mask = __mmask16;
  static Mask mask(std::int64_t n) { return static_cast<Mask>((1u << n) - 1); }
  static V zero() { return _mm512_setzero_si512(); }
  static V load(const int* p) { return _mm512_loadu_si512(p); }
  static V load(const int* p, Mask k) { return _mm512_maskz_loadu_epi32(k, p); }
  static V mul(V a, V b) { return _mm512_mullo_epi32(a, b); }
  static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static void store(int* p, V v) { _mm512_storeu_si512(p, v); }
  static void store(int* p, V v, Mask k) { _mm512_mask_storeu_epi32(p, k, v); }
};

}  // namespace avx512
BRELAN_TARGET_END

// The lanes of one element pair, for each instruction set: void where it has none.
template <typename T_in, typename T_w>
struct VectorLanes {
  using Avx2 = void;
  using Avx512 = void;
};
template <>
struct VectorLanes<float, float> {
  using Avx2 = avx2::Float;
  using Avx512 = avx512::Float;
};
template <>
struct VectorLanes<double, double> {
  using Avx2 = avx2::Double;
  using Avx512 = avx512::Double;
};
template <>
struct VectorLanes<int, int> {
  using Avx2 = avx2::Int;
  using Avx512 = avx512::Int;
};

}  // namespace

template <typename T_in, typename T_w>
void dwconv_rows(const DWConvView<T_in, T_w>& v, const DWConvSource<T_in>& src, const T_w* bias, StoreClamp clamp,
                 std::int64_t begin, std::int64_t end) {
  using Lanes = VectorLanes<T_in, T_w>;
  if constexpr (!std::is_void_v<typename Lanes::Avx512>) {
    using L512 = typename Lanes::Avx512;
    using L256 = typename Lanes::Avx2;
    const platform::os::CpuFeatures f = platform::os::usable_cpu_features();
    if (platform::os::cpu_runs_target(f, DW_AVX512_TARGET))
      return avx512::dw_rows<avx512::FullLanes<L512>, avx512::RestLanes<L512>>(v, src, bias, clamp, begin, end);
    if (platform::os::cpu_runs_target(f, DW_AVX2_TARGET))
      return avx2::dw_rows<avx2::FullLanes<L256>, avx2::RestLanes<L256>>(v, src, bias, clamp, begin, end);
  }
  using Scalar = plain::ScalarLanes<T_in, T_w>;
  plain::dw_rows<Scalar, Scalar>(v, src, bias, clamp, begin, end);
}

#define WESK_CPU_DWCONV_ROWS(T_in, T_w)                                                                     \
  template void dwconv_rows<T_in, T_w>(const DWConvView<T_in, T_w>&, const DWConvSource<T_in>&, const T_w*, \
                                       StoreClamp, std::int64_t, std::int64_t);
WESK_CPU_CONV_PAIRS(WESK_CPU_DWCONV_ROWS)

}  // namespace wesk::cpu
