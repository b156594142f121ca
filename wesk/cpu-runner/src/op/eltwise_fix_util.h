#pragma once

// Free functions of the fix-point eltwise kernel that the quantized-linear eltwise kernel
// shares: the broadcast offset of an input element and the bfloat16 arithmetic. They need
// nothing of either kernel's members, so a kernel includes this header alone.
//
// bfloat16 arithmetic: float in, float out, every intermediate result rounded to bfloat16
// by the plain bit rule (round_to_bf16: nearest, ties to even, no special case for NaN,
// infinities or subnormals). Reciprocal, inverse square root and exponential come from
// bit-pattern estimates and short refinements, never from library calls, so results are
// the same bits on every machine. Stateless; any thread may call them.

#include "cpu_dimension.h"
#include "tarq/export.h"

namespace wesk::cpu {

// The flat offset in an input of shape `in` of the element that output element `i` (of
// shape `out`) reads. Without `broadcast` it is i. Otherwise the input's dims line up with
// the output's last dims, each output coordinate is taken modulo the input dim it meets (a
// dim of 1 maps every coordinate to 0), and the offset is their dot product with the
// input's strides.
BRELAN_EXPORT int input_offset(const Dimension& out, const Dimension& in, bool broadcast, int i);

// a / b: the reciprocal of bf(b) from the estimate with pattern 0x7EB50000 - bits(b),
// refined with 1.4375 and 1.9375 and one Newton step, times bf(a). 0 / 0 (either zero
// sign) gives +0; x / 0 gives an infinity of the quotient's sign. When both bf(a) and the
// reciprocal are NaN, the result is bf(a)'s NaN quieted (bf applied), on every build.
BRELAN_EXPORT float div_bf16(float a, float b);

// The square root of max(0, x) (NaN counts as below 0): a times the refined inverse
// square root estimate 0x5F370000 - bits(a) / 2.
BRELAN_EXPORT float sqrt_bf16(float x);

// x for x > 0 (rounded to bfloat16), else alpha * (e^x - 1) with e^x from 2^k times a
// cubic in the remainder, x limited to [-88, 88] first. When both e^x - 1 and bf(alpha)
// are NaN, x's NaN quieted wins (bf applied), on every build.
BRELAN_EXPORT float elu_bf16(float x, float alpha);

}  // namespace wesk::cpu
