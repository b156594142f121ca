// The depthwise element loop over channel vectors. In the channel-last layout the channels
// of one pixel are contiguous, so a tap of 8 or 16 channels is one load of input and one of
// weights, a product and a sum per lane: the very steps of the scalar loop, channel by
// channel, in the same tap order, so every path gives the same bits. Taps that fall into
// the padding read a row of zeros, chosen once per position at the row edges.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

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

BRELAN_TARGET_BEGIN(DW_AVX2_TARGET)
namespace avx2 {
#include "op/dwconv_rows.inc"

struct Float {
  static constexpr std::int64_t kLanes = 8;
  using V = __m256;
  static V zero() { return _mm256_setzero_ps(); }
  static V mac(V acc, const float* in, const float* w) {
    return _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(in), _mm256_loadu_ps(w)));
  }
  static V bias(V acc, const float* b) { return _mm256_add_ps(acc, _mm256_loadu_ps(b)); }
  static void store(float* out, V v) { _mm256_storeu_ps(out, v); }
  static void lanes(float* to, V v) { _mm256_storeu_ps(to, v); }
};

struct Double {
  static constexpr std::int64_t kLanes = 4;
  using V = __m256d;
  static V zero() { return _mm256_setzero_pd(); }
  static V mac(V acc, const double* in, const double* w) {
    return _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(in), _mm256_loadu_pd(w)));
  }
  static V bias(V acc, const double* b) { return _mm256_add_pd(acc, _mm256_loadu_pd(b)); }
  static void store(double* out, V v) { _mm256_storeu_pd(out, v); }
  static void lanes(double* to, V v) { _mm256_storeu_pd(to, v); }
};

// int * int wraps, int + int wraps: the low 32 bits, as the scalar step's unsigned words.
struct Int {
  static constexpr std::int64_t kLanes = 8;
  using V = __m256i;
  static V load(const int* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static V zero() { return _mm256_setzero_si256(); }
  static V mac(V acc, const int* in, const int* w) { return _mm256_add_epi32(acc, _mm256_mullo_epi32(load(in), load(w))); }
  static void store(int* out, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v); }
  static void lanes(int* to, V v) { store(to, v); }
};

}  // namespace avx2
BRELAN_TARGET_END

BRELAN_TARGET_BEGIN(DW_AVX512_TARGET)
namespace avx512 {
#include "op/dwconv_rows.inc"

struct Float {
  static constexpr std::int64_t kLanes = 16;
  using V = __m512;
  static V zero() { return _mm512_setzero_ps(); }
  static V mac(V acc, const float* in, const float* w) {
    return _mm512_add_ps(acc, _mm512_mul_ps(_mm512_loadu_ps(in), _mm512_loadu_ps(w)));
  }
  static V bias(V acc, const float* b) { return _mm512_add_ps(acc, _mm512_loadu_ps(b)); }
  static void store(float* out, V v) { _mm512_storeu_ps(out, v); }
  static void lanes(float* to, V v) { _mm512_storeu_ps(to, v); }
};

struct Double {
  static constexpr std::int64_t kLanes = 8;
  using V = __m512d;
  static V zero() { return _mm512_setzero_pd(); }
  static V mac(V acc, const double* in, const double* w) {
    return _mm512_add_pd(acc, _mm512_mul_pd(_mm512_loadu_pd(in), _mm512_loadu_pd(w)));
  }
  static V bias(V acc, const double* b) { return _mm512_add_pd(acc, _mm512_loadu_pd(b)); }
  static void store(double* out, V v) { _mm512_storeu_pd(out, v); }
  static void lanes(double* to, V v) { _mm512_storeu_pd(to, v); }
};

struct Int {
  static constexpr std::int64_t kLanes = 16;
  using V = __m512i;
  static V zero() { return _mm512_setzero_si512(); }
  static V mac(V acc, const int* in, const int* w) {
    return _mm512_add_epi32(acc, _mm512_mullo_epi32(_mm512_loadu_si512(in), _mm512_loadu_si512(w)));
  }
  static void store(int* out, V v) { _mm512_storeu_si512(out, v); }
  static void lanes(int* to, V v) { store(to, v); }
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
    const platform::os::CpuFeatures f = platform::os::usable_cpu_features();
    if (platform::os::cpu_runs_target(f, DW_AVX512_TARGET))
      return avx512::dw_rows<typename Lanes::Avx512>(v, src, bias, clamp, begin, end);
    if (platform::os::cpu_runs_target(f, DW_AVX2_TARGET))
      return avx2::dw_rows<typename Lanes::Avx2>(v, src, bias, clamp, begin, end);
  }
  plain::dw_rows<plain::ScalarLanes<T_in, T_w>>(v, src, bias, clamp, begin, end);
}

#define WESK_CPU_DWCONV_ROWS(T_in, T_w)                                                                     \
  template void dwconv_rows<T_in, T_w>(const DWConvView<T_in, T_w>&, const DWConvSource<T_in>&, const T_w*, \
                                       StoreClamp, std::int64_t, std::int64_t);
WESK_CPU_CONV_PAIRS(WESK_CPU_DWCONV_ROWS)

}  // namespace wesk::cpu
