#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "transform/half_precision.h"

// The lane operations the element conversions of auto_transform_kernels.cpp are written
// over, in three forms that give the same bytes:
//   PlainLanes<N>  N lanes as plain C++ arrays, the instructions' rules written out; runs
//                  on every processor (and under the sanitizers)
//   Avx2Lanes      8 lanes, AVX2 / FMA / F16C intrinsics
//   Avx512Lanes    16 lanes, AVX-512 F intrinsics
// Each intrinsic operation carries the target of exactly the extensions it uses; the
// members that run them check those flags first.
//
// Rules of every form:
//   load_*          kLanes elements, any alignment; integers and halves widen exactly to
//                   fp32 (int32 rounds to nearest even above 2^24)
//   fmadd           m x v + a with one rounding
//   clamp           min(hi, y), then max(lo, y): a NaN passes both steps unchanged
//   to_i32          rounds with the current mode (nearest even); a NaN or a value outside
//                   the int32 range gives INT32_MIN
//   store_i8_saturate, store_i16_saturate   signed saturation of each int32 lane
//   store_i8_low_byte   the low byte of each int32 lane
//   store_f16       narrowing with round to nearest even (rounding control 0)
//   prefetch_t0     a hint to bring the line of p into every cache level
namespace nimort::conversion_lanes {

template <int N>
struct PlainLanes {
  static constexpr int kLanes = N;
  struct F {
    float v[N];
  };
  struct I {
    int32_t v[N];
  };

  static F set1(float x) {
    F r;
    for (int i = 0; i < N; ++i) r.v[i] = x;
    return r;
  }
  static F load_f32(const float* p) {
    F r;
    std::memcpy(r.v, p, sizeof(r.v));
    return r;
  }
  static F load_f16(const uint16_t* p) {
    F r;
    for (int i = 0; i < N; ++i) {
      uint16_t h;
      std::memcpy(&h, p + i, 2);
      const uint32_t b = fp16_to_fp32_bits(h);
      std::memcpy(&r.v[i], &b, 4);
    }
    return r;
  }
  template <typename T>
  static F load_int(const T* p) {
    F r;
    for (int i = 0; i < N; ++i) {
      T q;
      std::memcpy(&q, p + i, sizeof(T));
      r.v[i] = static_cast<float>(q);
    }
    return r;
  }
  static F load_i8(const int8_t* p) { return load_int(p); }
  static F load_i16(const int16_t* p) { return load_int(p); }
  static F load_i32(const int32_t* p) { return load_int(p); }
  static F fmadd(const F& m, const F& v, const F& a) {
    F r;
    for (int i = 0; i < N; ++i) r.v[i] = std::fma(m.v[i], v.v[i], a.v[i]);
    return r;
  }
  static F sub(const F& x, const F& y) {
    F r;
    for (int i = 0; i < N; ++i) r.v[i] = x.v[i] - y.v[i];
    return r;
  }
  static F mul(const F& x, const F& y) {
    F r;
    for (int i = 0; i < N; ++i) r.v[i] = x.v[i] * y.v[i];
    return r;
  }
  static F clamp(const F& y, const F& lo, const F& hi) {
    F r;
    for (int i = 0; i < N; ++i) {
      // The comparisons of minps/maxps: the second operand wins when either is a NaN.
      const float upper = hi.v[i] < y.v[i] ? hi.v[i] : y.v[i];
      r.v[i] = lo.v[i] > upper ? lo.v[i] : upper;
    }
    return r;
  }
  static I to_i32(const F& y) {
    I r;
    for (int i = 0; i < N; ++i) {
      const float x = y.v[i];
      r.v[i] = x >= -2147483648.0f && x < 2147483648.0f ? static_cast<int32_t>(std::nearbyint(x)) : INT32_MIN;
    }
    return r;
  }
  template <typename T>
  static void store_saturated(T* p, const I& q, int32_t lo, int32_t hi) {
    for (int i = 0; i < N; ++i) {
      const T out = static_cast<T>(q.v[i] < lo ? lo : q.v[i] > hi ? hi : q.v[i]);
      std::memcpy(p + i, &out, sizeof(T));
    }
  }
  static void store_i8_saturate(int8_t* p, const I& q) { store_saturated(p, q, -128, 127); }
  static void store_i16_saturate(int16_t* p, const I& q) { store_saturated(p, q, -32768, 32767); }
  static void store_i8_low_byte(int8_t* p, const I& q) {
    for (int i = 0; i < N; ++i) {
      const auto out = static_cast<int8_t>(static_cast<uint32_t>(q.v[i]) & 0xFFu);
      std::memcpy(p + i, &out, 1);
    }
  }
  static void store_i32(int32_t* p, const I& q) { std::memcpy(p, q.v, sizeof(q.v)); }
  static void store_f32(float* p, const F& x) { std::memcpy(p, x.v, sizeof(x.v)); }
  static void store_f16(uint16_t* p, const F& x) {
    for (int i = 0; i < N; ++i) {
      uint32_t b;
      std::memcpy(&b, &x.v[i], 4);
      const uint16_t h = fp32_to_fp16_bits(b);
      std::memcpy(p + i, &h, 2);
    }
  }
  static void prefetch_t0(const void* p) { __builtin_prefetch(p, 0, 3); }
};

#define NIMORT_LANES_AVX __attribute__((always_inline, target("avx"))) static inline
#define NIMORT_LANES_AVX2 __attribute__((always_inline, target("avx2"))) static inline
#define NIMORT_LANES_FMA __attribute__((always_inline, target("avx,fma"))) static inline
#define NIMORT_LANES_F16C __attribute__((always_inline, target("avx,f16c"))) static inline

struct Avx2Lanes {
  static constexpr int kLanes = 8;
  using F = __m256;
  using I = __m256i;

  NIMORT_LANES_AVX F set1(float x) { return _mm256_set1_ps(x); }
  NIMORT_LANES_AVX F load_f32(const float* p) { return _mm256_loadu_ps(p); }
  NIMORT_LANES_F16C F load_f16(const uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  NIMORT_LANES_AVX2 F load_i8(const int8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  NIMORT_LANES_AVX F load_i32(const int32_t* p) {
    return _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  NIMORT_LANES_FMA F fmadd(F m, F v, F a) { return _mm256_fmadd_ps(m, v, a); }
  NIMORT_LANES_AVX F sub(F x, F y) { return _mm256_sub_ps(x, y); }
  NIMORT_LANES_AVX F mul(F x, F y) { return _mm256_mul_ps(x, y); }
  // minps/maxps return their second operand when either is a NaN: hi and lo go first so a
  // NaN y passes both steps.
  NIMORT_LANES_AVX F clamp(F y, F lo, F hi) { return _mm256_max_ps(lo, _mm256_min_ps(hi, y)); }
  NIMORT_LANES_AVX I to_i32(F y) { return _mm256_cvtps_epi32(y); }
  NIMORT_LANES_AVX2 void store_i8_low_byte(int8_t* p, I q) {
    // Bytes 0, 4, 8, 12 of each 128-bit half, then the two halves side by side.
    const __m256i pick = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                                          -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i bytes = _mm256_shuffle_epi8(q, pick);
    const __m128i both = _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), both);
  }
  NIMORT_LANES_AVX void store_f32(float* p, F x) { _mm256_storeu_ps(p, x); }
  NIMORT_LANES_F16C void store_f16(uint16_t* p, F x) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(x, 0));
  }
  static void prefetch_t0(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }
};

#undef NIMORT_LANES_AVX
#undef NIMORT_LANES_AVX2
#undef NIMORT_LANES_FMA
#undef NIMORT_LANES_F16C

// The half-precision conversions of AVX-512 F (vcvtph2ps / vcvtps2ph on 512-bit
// registers) need no other extension. Conversions, minima and maxima are written as
// their zero-masking forms under an all-ones mask (the same instructions): the unmasked
// forms start from an undefined vector that the compiler warns about.
#define NIMORT_LANES_512 __attribute__((always_inline, target("avx512f"))) static inline

struct Avx512Lanes {
  static constexpr int kLanes = 16;
  static constexpr __mmask16 kAll = 0xFFFF;
  using F = __m512;
  using I = __m512i;

  NIMORT_LANES_512 F set1(float x) { return _mm512_set1_ps(x); }
  NIMORT_LANES_512 F load_f32(const float* p) { return _mm512_loadu_ps(p); }
  NIMORT_LANES_512 F load_f16(const uint16_t* p) {
    return _mm512_maskz_cvtph_ps(kAll, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  NIMORT_LANES_512 F load_i8(const int8_t* p) {
    return _mm512_maskz_cvtepi32_ps(kAll, _mm512_maskz_cvtepi8_epi32(kAll, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }
  NIMORT_LANES_512 F load_i16(const int16_t* p) {
    return _mm512_maskz_cvtepi32_ps(kAll, _mm512_maskz_cvtepi16_epi32(kAll, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
  }
  NIMORT_LANES_512 F load_i32(const int32_t* p) { return _mm512_maskz_cvtepi32_ps(kAll, _mm512_loadu_si512(p)); }
  NIMORT_LANES_512 F fmadd(F m, F v, F a) { return _mm512_fmadd_ps(m, v, a); }
  NIMORT_LANES_512 F sub(F x, F y) { return _mm512_sub_ps(x, y); }
  NIMORT_LANES_512 F mul(F x, F y) { return _mm512_mul_ps(x, y); }
  NIMORT_LANES_512 F clamp(F y, F lo, F hi) { return _mm512_maskz_max_ps(kAll, lo, _mm512_maskz_min_ps(kAll, hi, y)); }
  NIMORT_LANES_512 I to_i32(F y) { return _mm512_maskz_cvtps_epi32(kAll, y); }
  NIMORT_LANES_512 void store_i8_saturate(int8_t* p, I q) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_maskz_cvtsepi32_epi8(kAll, q));
  }
  NIMORT_LANES_512 void store_i16_saturate(int16_t* p, I q) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_maskz_cvtsepi32_epi16(kAll, q));
  }
  NIMORT_LANES_512 void store_i32(int32_t* p, I q) { _mm512_storeu_si512(p, q); }
  NIMORT_LANES_512 void store_f32(float* p, F x) { _mm512_storeu_ps(p, x); }
  NIMORT_LANES_512 void store_f16(uint16_t* p, F x) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_maskz_cvtps_ph(kAll, x, 0));
  }
  static void prefetch_t0(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }
};

#undef NIMORT_LANES_512

}  // namespace nimort::conversion_lanes
