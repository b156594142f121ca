#include "op/eltwise_fix_util.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "bf16_math.h"
#include "cpu_util.h"

namespace wesk::cpu {

int input_offset(const Dimension& out, const Dimension& in, bool broadcast, int i) {
  if (!broadcast) return i;
  const int rank = out.ndims();
  const int n = in.ndims();
  const int lead = n < rank ? rank - n : 0;
  // The coordinates come outermost first, so each is used as soon as it is known.
  int rest = i;
  int offset = 0;
  for (int d = 0; d < rank; ++d) {
    const int stride = out.strides()[static_cast<std::size_t>(d)];
    const int coord = rest / stride;
    rest %= stride;
    const int t = d - lead;
    if (t < 0 || t >= n) continue;
    offset += (coord % in.dim(t)) * in.strides()[static_cast<std::size_t>(t)];
  }
  return offset;
}

namespace {

// a * b where a NaN operand decides the result itself: the first NaN operand, quieted, as
// the x86 multiply gives for the product written a * b. A compiler may swap the operands
// of a product, and when both are NaN the plain multiply would then give the other one.
float product_first_nan(float a, float b) {
  if (std::isnan(a)) return float_from_bits(float_bits(a) | 0x00400000u);
  if (std::isnan(b)) return float_from_bits(float_bits(b) | 0x00400000u);
  return a * b;
}

}  // namespace

float div_bf16(float a, float b) {
  if (a == 0.0f && b == 0.0f) return 0.0f;
  const float bb = round_to_bf16(b);
  // The pattern difference wraps, so a negative divisor gives a negative estimate.
  const float y0 = float_from_bits(0x7EB50000u - float_bits(bb));
  const float t = round_to_bf16(1.4375f - y0 * bb);
  const float y1 = round_to_bf16(t * y0);
  const float y = round_to_bf16(y1 * 1.9375f);
  const float e = round_to_bf16(1.0f - y * bb);
  const float r = round_to_bf16(y * e + y);
  // a and b may both be NaN here: the dividend's NaN wins.
  return round_to_bf16(product_first_nan(round_to_bf16(a), r));
}

float sqrt_bf16(float x) {
  const float a = round_to_bf16(std::max(0.0f, x));
  const float h = round_to_bf16(a * 0.5f);
  float y = float_from_bits(0x5F370000u - (float_bits(a) >> 1));
  float t = round_to_bf16(y * h);
  t = round_to_bf16(y * t);
  t = round_to_bf16(1.5f - t);
  y = round_to_bf16(t * y);
  return round_to_bf16(round_to_bf16(y * a));
}

float elu_bf16(float x, float alpha) {
  const float c = x < -88.0f ? -88.0f : (x > 88.0f ? 88.0f : x);
  const float e = round_to_bf16(c);
  // 1.4453125 and 0.69140625 are log2(e) and ln(2) at bfloat16 precision.
  const int k = trunc_to_int32(std::floor(e * 1.4453125f));
  const float r = e - round_to_bf16(static_cast<float>(k) * 0.69140625f);
  float p = round_to_bf16(r * 0.21875f + 0.486328125f);
  p = round_to_bf16(r * p + 1.0f);
  const float q = round_to_bf16(r * p + 1.0f);
  const float big = round_to_bf16(static_cast<float>(std::ldexp(1.0, k)) * q);
  if (x > 0.0f) return round_to_bf16(x);
  // x and alpha may both be NaN here: x's NaN wins. The NaNs met before all come from x.
  return round_to_bf16(product_first_nan(big - 1.0f, round_to_bf16(alpha)));
}

}  // namespace wesk::cpu
