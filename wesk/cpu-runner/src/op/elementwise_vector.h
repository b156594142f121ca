#pragma once

// The vector loops of the element-wise kernels. Each computes, element for element, what the
// plain loop of its kernel computes (the same operation in the same type, every step rounded
// as the scalar step is, never fused), on AVX2 when the processor has it under the
// process-wide feature cap and in plain C++ otherwise. T is int (32-bit wrap-around), float
// or double.

#include <cstdint>

#include "tarq/export.h"

namespace wesk::cpu {

// Whether the loops may run on AVX2 now. The row loops take it as `avx2`, read once per
// kernel range: a row can be as short as one channel, too short to ask for every row.
BRELAN_EXPORT bool elementwise_avx2();
// "avx2" or "scalar": the path the loops below take now.
BRELAN_EXPORT const char* elementwise_path();

// For i < n, v = x[i * step] (step 0: one value, 1: a run): out[i] = T(0) + v when `first`,
// else out[i] + v. On AVX2 when `avx2` (elementwise_avx2()); both paths give the same bits.
// With step 1 `out` may be `x`.
template <typename T>
void sum_into(T* out, const T* x, std::int64_t step, std::int64_t n, bool first, bool avx2);
// The same with products: out[i] = T(1) * v when `first`, else out[i] * v.
template <typename T>
void product_into(T* out, const T* x, std::int64_t step, std::int64_t n, bool first, bool avx2);

// out[i] = x < 0 ? 0 : x (relu); with `cap` then x > 6 ? 6 : x (relu6). Ordered comparisons:
// NaN and -0.0 pass unchanged. `out` may be `in`. On AVX-512 too (the row loops' map).
template <typename T>
void relu_into(T* out, const T* in, std::int64_t n, bool cap);
// out[i] = x < 0 ? x * slope : x for the float and double instances (the product in T, the
// slope converted to T first). Here and in prelu_into `out` may be `in`.
template <typename T>
void leaky_into(T* out, const T* in, std::int64_t n, T slope);
// out[i] = x < 0 ? x * slopes[i % count] : x (float and double).
template <typename T>
void prelu_into(T* out, const T* in, std::int64_t n, const T* slopes, std::int64_t count);
// out[i] = the sign of in[i] flipped (float, double).
template <typename T>
void negate_into(T* out, const T* in, std::int64_t n);
// out[i] = T(h(double(in[i]))), h(v) = min(max(v + 3, 0), 6) / 6 in double, a NaN max giving
// 0 (float, double).
template <typename T>
void hard_sigmoid_into(T* out, const T* in, std::int64_t n);

}  // namespace wesk::cpu
