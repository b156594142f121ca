/*
 * Runs sums, products, relu, leaky relu, prelu, sign flips and the hard sigmoid over plain arrays,
 * several elements per step where AVX2 may be used and one at a time otherwise. The entry points
 * turn away empty ranges and pick the path: the sum and the product take that choice from the
 * caller, the others ask on each call, and relu tries AVX-512 first. Avx<T> supplies the lanes,
 * except to the hard sigmoid, which works in double lanes of its own. Each AVX2 loop ends with a
 * scalar tail for the elements that fill no whole vector. Nothing is kept between calls.
 */
#include "op/elementwise_vector.h"

#include <immintrin.h>

#include <algorithm>
#include <type_traits>

#include "op/element_rules.h"
#include "op/row_loops.h"
#include "alg/store_clamp.h"
#include "platform/os/cpu_features.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

// With `first` the old out[i] is not read, so `out` may be uninitialised. Step 0 reuses x[0]: x =
// {3} multiplied onto {1, 2, 3, 4} gives {3, 6, 9, 12}.
template <typename T, bool Product>
void combine_scalar(T* out, const T* x, std::int64_t step, std::int64_t n, bool first) {
  // Starting from the identity is not the same as copying: 0 + -0.0 is +0.0 in the sum, so the
  // vector loop has to start from it too.
  const T identity = Product ? T(1) : T(0);
  for (std::int64_t i = 0; i < n; ++i) {
    const T a = first ? identity : out[i];
    const T v = x[i * step];
    out[i] = Product ? element_mul(a, v) : element_add(a, v);
  }
}

// Lanes of 256 bits per element type.
template <typename T>
struct Avx;

// The avx2 target sits on each function, so these may run only once elementwise_avx2() has said
// yes. Loads and stores take unaligned addresses, since a row can start at any element.
template <>
struct Avx<float> {
  using V = __m256;
  static constexpr int kLanes = 8;
  __attribute__((target("avx2"))) static V load(const float* p) { return _mm256_loadu_ps(p); }
  __attribute__((target("avx2"))) static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  __attribute__((target("avx2"))) static V set1(float v) { return _mm256_set1_ps(v); }
  __attribute__((target("avx2"))) static V add(V a, V b) { return _mm256_add_ps(a, b); }
  __attribute__((target("avx2"))) static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  __attribute__((target("avx2"))) static V zero() { return _mm256_setzero_ps(); }
  // Ordered comparisons are false when a lane holds NaN, so select() then takes its `no` operand,
  // just as the scalar `<` falls to its else branch.
  __attribute__((target("avx2"))) static V lt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  __attribute__((target("avx2"))) static V gt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  // blendv takes its second operand where the mask's sign bit is set, hence `no` before `yes`.
  __attribute__((target("avx2"))) static V select(V mask, V yes, V no) { return _mm256_blendv_ps(no, yes, mask); }
  // -0.0 has only the sign bit set, so the xor changes that bit alone, in NaNs as well.
  __attribute__((target("avx2"))) static V flip(V a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
};

template <>
struct Avx<double> {
  using V = __m256d;
  static constexpr int kLanes = 4;
  __attribute__((target("avx2"))) static V load(const double* p) { return _mm256_loadu_pd(p); }
  __attribute__((target("avx2"))) static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  __attribute__((target("avx2"))) static V set1(double v) { return _mm256_set1_pd(v); }
  __attribute__((target("avx2"))) static V add(V a, V b) { return _mm256_add_pd(a, b); }
  __attribute__((target("avx2"))) static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  __attribute__((target("avx2"))) static V zero() { return _mm256_setzero_pd(); }
  __attribute__((target("avx2"))) static V lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  __attribute__((target("avx2"))) static V gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  __attribute__((target("avx2"))) static V select(V mask, V yes, V no) { return _mm256_blendv_pd(no, yes, mask); }
  __attribute__((target("avx2"))) static V flip(V a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
};

template <>
struct Avx<int> {
  using V = __m256i;
  static constexpr int kLanes = 8;
  __attribute__((target("avx2"))) static V load(const int* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  __attribute__((target("avx2"))) static void store(int* p, V v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
  __attribute__((target("avx2"))) static V set1(int v) { return _mm256_set1_epi32(v); }
  __attribute__((target("avx2"))) static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  __attribute__((target("avx2"))) static V mul(V a, V b) { return _mm256_mullo_epi32(a, b); }
  __attribute__((target("avx2"))) static V zero() { return _mm256_setzero_si256(); }
  // AVX2 compares integers only for equality and greater-than, so less-than swaps the operands.
  __attribute__((target("avx2"))) static V lt(V a, V b) { return _mm256_cmpgt_epi32(b, a); }
  __attribute__((target("avx2"))) static V gt(V a, V b) { return _mm256_cmpgt_epi32(a, b); }
  // The blend picks byte by byte, which works because an integer comparison sets or clears all
  // four bytes of a lane together.
  __attribute__((target("avx2"))) static V select(V mask, V yes, V no) { return _mm256_blendv_epi8(no, yes, mask); }
};

// Needs n > 0, because x[0] is read before the loop, and a step of 0 or 1, because the vector load
// takes neighbouring elements.
template <typename T, bool Product>
__attribute__((target("avx2"))) void combine_avx2(T* out, const T* x, std::int64_t step, std::int64_t n,
                                                  bool first) {
  using A = Avx<T>;
  constexpr int L = A::kLanes;
  const typename A::V identity = Product ? A::set1(T(1)) : A::zero();
  const typename A::V single = A::set1(x[0]);
  std::int64_t i = 0;
  for (; i + L <= n; i += L) {
    const typename A::V a = first ? identity : A::load(out + i);
    const typename A::V v = step == 0 ? single : A::load(x + i);
    A::store(out + i, Product ? A::mul(a, v) : A::add(a, v));
  }
  // For 11 floats the loop does 8 and leaves 3: with step 1 the tail reads from x + 8, with step 0
  // it stays at x. `first` goes along, as the tail's outputs have not been started either.
  combine_scalar<T, Product>(out + i, x + i * step, step, n - i, first);
}

template <typename T>
T relu_step(T x, bool cap) {
  return clamped(x, cap ? StoreClamp::relu6 : StoreClamp::relu);
}

template <typename T>
__attribute__((target("avx2"))) void relu_avx2(T* out, const T* in, std::int64_t n, bool cap) {
  using A = Avx<T>;
  constexpr int L = A::kLanes;
  const typename A::V zero = A::zero(), six = A::set1(T(6));
  std::int64_t i = 0;
  for (; i + L <= n; i += L) {
    const typename A::V x = A::load(in + i);
    // Built from comparisons and not from max/min, whose x86 forms return the second operand on
    // NaN or equal zeros; here x itself stays unless it is truly below zero.
    typename A::V y = A::select(A::lt(x, zero), zero, x);
    // Testing x rather than y is enough, since a lane above 6 was not changed by the step before:
    // 7.5 becomes 6, -2 stays 0.
    if (cap) y = A::select(A::gt(x, six), six, y);
    A::store(out + i, y);
  }
  for (; i < n; ++i) out[i] = relu_step(in[i], cap);
}

template <typename T>
__attribute__((target("avx2"))) void slopes_avx2(T* out, const T* in, std::int64_t n, const T* slopes,
                                                 std::int64_t count) {
  using A = Avx<T>;
  constexpr int L = A::kLanes;
  const typename A::V zero = A::zero();
  const typename A::V single = A::set1(slopes[0]);
  // Slopes along runs of `count` (one slope: count 1, any position).
  for (std::int64_t row = 0; row < n; row += count) {
    // The last run may be cut short: n = 10 and count = 4 give runs of 4, 4 and 2. In double the
    // first two are one vector each and the last goes to the scalar tail.
    const std::int64_t m = count == 1 ? n : std::min<std::int64_t>(count, n - row);
    const T* x = in + row;
    T* y = out + row;
    std::int64_t i = 0;
    for (; i + L <= m; i += L) {
      const typename A::V v = A::load(x + i);
      const typename A::V s = count == 1 ? single : A::load(slopes + i);
      // The product is computed in every lane but kept only where v < 0, so NaN and -0.0 come
      // through as they were.
      A::store(y + i, A::select(A::lt(v, zero), A::mul(v, s), v));
    }
    for (; i < m; ++i) {
      const T v = x[i], s = slopes[count == 1 ? 0 : i];
      y[i] = v < T(0) ? v * s : v;
    }
    // With one slope the first pass has covered all n elements; another would start at 1 with m
    // still n and run past the end.
    if (count == 1) break;
  }
}

template <typename T>
__attribute__((target("avx2"))) void negate_avx2(T* out, const T* in, std::int64_t n) {
  using A = Avx<T>;
  constexpr int L = A::kLanes;
  std::int64_t i = 0;
  for (; i + L <= n; i += L) A::store(out + i, A::flip(A::load(in + i)));
  for (; i < n; ++i) out[i] = flip_sign(in[i]);
}

__attribute__((target("avx2"))) __m256d hard_sigmoid_avx2(__m256d v) {
  const __m256d zero = _mm256_setzero_pd(), six = _mm256_set1_pd(6.0);
  __m256d s = _mm256_add_pd(v, _mm256_set1_pd(3.0));
  // The and clears a lane to +0.0 wherever 0 < s is false, which covers negative values and NaN
  // alike.
  s = _mm256_and_pd(_mm256_cmp_pd(zero, s, _CMP_LT_OQ), s);
  // Lanes not below 6 become 6. So v = 1 gives 4 / 6, v = -5 gives 0 and v = 10 gives 1.
  s = _mm256_blendv_pd(six, s, _mm256_cmp_pd(s, six, _CMP_LT_OQ));
  return _mm256_div_pd(s, six);
}

template <typename T>
__attribute__((target("avx2"))) void hard_sigmoid_vec(T* out, const T* in, std::int64_t n) {
  std::int64_t i = 0;
  if constexpr (std::is_same_v<T, float>) {
    // Floats are widened to double, four at a time, and rounded back once at the end, as the
    // scalar tail does; computing in float would round at every step and could differ.
    for (; i + 4 <= n; i += 4)
      _mm_storeu_ps(out + i, _mm256_cvtpd_ps(hard_sigmoid_avx2(_mm256_cvtps_pd(_mm_loadu_ps(in + i)))));
  } else {
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, hard_sigmoid_avx2(_mm256_loadu_pd(in + i)));
  }
  for (; i < n; ++i) out[i] = static_cast<T>(hard_sigmoid(static_cast<double>(in[i])));
}

}  // namespace

bool elementwise_avx2() { return platform::os::usable_cpu_features().avx2; }

const char* elementwise_path() { return elementwise_avx2() ? "avx2" : "scalar"; }

template <typename T>
void sum_into(T* out, const T* x, std::int64_t step, std::int64_t n, bool first, bool avx2) {
  // This guard also protects the AVX2 loop, which reads x[0] before it tests n.
  if (n <= 0) return;
  if (avx2) return combine_avx2<T, false>(out, x, step, n, first);
  combine_scalar<T, false>(out, x, step, n, first);
}

template <typename T>
void product_into(T* out, const T* x, std::int64_t step, std::int64_t n, bool first, bool avx2) {
  if (n <= 0) return;
  if (avx2) return combine_avx2<T, true>(out, x, step, n, first);
  combine_scalar<T, true>(out, x, step, n, first);
}

template <typename T>
void relu_into(T* out, const T* in, std::int64_t n, bool cap) {
  if (n <= 0) return;
  // The clamp's own rule at the full width of AVX-512.
  if (row_loops::path() == row_loops::Path::avx512) {
    // Each lambda has its clamp fixed, so `cap` is tested once per call and not per element.
    auto relu = [](T x) { return clamped(x, StoreClamp::relu); };
    auto relu6 = [](T x) { return clamped(x, StoreClamp::relu6); };
    if (cap) return row_loops::map(row_loops::Path::avx512, out, in, n, relu6);
    return row_loops::map(row_loops::Path::avx512, out, in, n, relu);
  }
  if (elementwise_avx2()) return relu_avx2(out, in, n, cap);
  for (std::int64_t i = 0; i < n; ++i) out[i] = relu_step(in[i], cap);
}

template <typename T>
void prelu_into(T* out, const T* in, std::int64_t n, const T* slopes, std::int64_t count) {
  // A count of 0 would divide by zero in i % count, and in the AVX2 loop the row would never
  // advance.
  if (n <= 0 || count <= 0) return;
  if (elementwise_avx2()) return slopes_avx2(out, in, n, slopes, count);
  for (std::int64_t i = 0; i < n; ++i) {
    const T x = in[i];
    out[i] = x < T(0) ? x * slopes[i % count] : x;
  }
}

template <typename T>
void leaky_into(T* out, const T* in, std::int64_t n, T slope) {
  // One slope is a prelu with count 1: every i % 1 is 0, and the address of the parameter stays
  // valid for the whole call.
  prelu_into(out, in, n, &slope, 1);
}

template <typename T>
void negate_into(T* out, const T* in, std::int64_t n) {
  if (n <= 0) return;
  if (elementwise_avx2()) return negate_avx2(out, in, n);
  for (std::int64_t i = 0; i < n; ++i) out[i] = flip_sign(in[i]);
}

template <typename T>
void hard_sigmoid_into(T* out, const T* in, std::int64_t n) {
  if (n <= 0) return;
  if (elementwise_avx2()) return hard_sigmoid_vec(out, in, n);
  for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<T>(hard_sigmoid(static_cast<double>(in[i])));
}

// The bodies live in this file, so callers can link only to the types listed here. A further
// element type needs its own lines and an Avx<T> with the operations its loops use.
template void sum_into(int*, const int*, std::int64_t, std::int64_t, bool, bool);
template void sum_into(float*, const float*, std::int64_t, std::int64_t, bool, bool);
template void sum_into(double*, const double*, std::int64_t, std::int64_t, bool, bool);
template void product_into(int*, const int*, std::int64_t, std::int64_t, bool, bool);
template void product_into(float*, const float*, std::int64_t, std::int64_t, bool, bool);
template void product_into(double*, const double*, std::int64_t, std::int64_t, bool, bool);
template void relu_into(int*, const int*, std::int64_t, bool);
template void relu_into(float*, const float*, std::int64_t, bool);
template void relu_into(double*, const double*, std::int64_t, bool);
template void leaky_into(float*, const float*, std::int64_t, float);
template void leaky_into(double*, const double*, std::int64_t, double);
template void prelu_into(float*, const float*, std::int64_t, const float*, std::int64_t);
template void prelu_into(double*, const double*, std::int64_t, const double*, std::int64_t);
template void negate_into(float*, const float*, std::int64_t);
template void negate_into(double*, const double*, std::int64_t);
template void hard_sigmoid_into(float*, const float*, std::int64_t);
template void hard_sigmoid_into(double*, const double*, std::int64_t);

}  // namespace wesk::cpu
