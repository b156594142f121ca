#pragma once

// The fix-point output stage of the fix-point convolutions ("conv2d-fix", and the
// depthwise and transposed "-fix" kernels): it turns the raw sums a convolution left in
// its output buffer into output values, in place.
//
// For the element at flat index i (channel innermost, so its channel is i mod channels),
// holding the sum acc, all in double:
//   1. Bias and cut: x = (acc + bias[c] * 2^shift_bias) / 2^shift_cut, or acc / 2^shift_cut
//      when the bias is left out. Both shifts are signed (a negative shift_cut multiplies).
//   2. The fused nonlinearity of nonlinear_type (FixNonlinear):
//        NONE       x
//        RELU       max(x, 0)
//        PRELU,
//        LEAKYRELU  x * alpha where x < 0 (one slope for every channel)
//        RELU6      max(x, 0), then min(x, 96) when fp_output <= 4: the bound stays 96 (6.0
//                   at four fractional bits) whatever fp_output is up to 4, as the hardware
//                   has it; above 4 only the output range of the store bounds it
//        HSIGMOID   r = Q(x); t = 2^hsigmoid_in * 8193 + r * 2731 (8193 = 3 * 2731);
//                   x = min(max(t, 0), 2^32) * 2^-shift_hsigmoid
//        HSWISH     r and the hard sigmoid h of r as above; x = Q(h) * r * 2^-shift_hswish
//   3. Store: the element becomes Q(x).
// Q depends on T_in, the element type of the output: for int, round_clamp of the round
// mode into [output_min, output_max] (a value beyond the range saturates); for float, the
// nearest float (no integer rounding, no saturation); for double, x itself. T_w, the bias
// element type, only changes how bias[c] is read.
//
// How a kernel uses it: fill a FixOutputStage from its constructor's fields (fix points
// and shifts as the kernel's own attribute rules give them, alpha, the nonlinear code,
// fp_output, and the output range and round mode of CPUOPBase), then, after the
// convolution, call fix_output_stage(data_o_, bias, count, channels, stage) with bias the
// kernel's bias data, or null to leave the bias out: without a bias input, or on sums that
// already hold it (ConvBase's partial-sum path adds the bias itself). The powers of two are
// formed once per call; the values are those of a per-element pow(2, k).
//
// The kernels that follow use it as it is; which nonlinear codes a kernel's check_param
// admits, and where its shifts come from, stay the kernel's own.

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>

#include "cpu_util.h"
#include "fix_rescale.h"
#include "tarq/export.h"

namespace wesk::cpu {

// Codes of the "nonlinear" attribute of the fix-point convolutions.
enum FixNonlinear : std::int32_t {
  FIX_NONE = 0,
  FIX_RELU = 1,
  FIX_PRELU = 2,
  FIX_LEAKYRELU = 3,
  FIX_RELU6 = 4,
  FIX_HSIGMOID = 5,
  FIX_HSWISH = 6,
};

// The code of a "nonlinear" text, matched exactly (case-sensitive): "NONE" or "" 0, "RELU"
// 1, "PRELU" 2, "LEAKYRELU" 3, "RELU6" 4, "HSIGMOID" 5, "HSWISH" 6. Any other text is fatal:
// "Unsupported nonlinear type: <text>.".
BRELAN_EXPORT std::int32_t fix_nonlinear_code(const std::string& text);

struct FixOutputStage {
  std::int32_t shift_bias = 0;
  std::int32_t shift_cut = 0;
  std::int32_t hsigmoid_in = 0;
  std::int32_t shift_hsigmoid = 0;
  std::int32_t shift_hswish = 0;
  // Slope of PRELU and LEAKYRELU on negative values.
  double alpha = 0.1015625;
  std::int32_t nonlinear_type = FIX_NONE;
  std::int32_t fp_output = 0;
  // Saturation bounds and round mode of int outputs.
  std::int32_t output_min = 0;
  std::int32_t output_max = 0;
  std::string round_mode = RoundMode::KVU_ROUND;
};

// A double result stored as T toward zero: int through the saturating trunc_to_int32 (NaN
// 0), float the nearest float, double itself.
template <typename T>
T store_toward_zero(double value) {
  if constexpr (std::is_integral_v<T>)
    return trunc_to_int32(value);
  else
    return static_cast<T>(value);
}

// Q of the output element type T.
template <typename T>
double fix_quantize(double x, const FixOutputStage& stage) {
  if constexpr (std::is_integral_v<T>)
    return round_clamp(stage.round_mode, x, stage.output_min, stage.output_max);
  else if constexpr (std::is_same_v<T, float>)
    return static_cast<float>(x);
  else
    return x;
}

// The nonlinearity of step 2 on x: `input_q` gives the r of the hard sigmoid from x,
// `sigmoid_q` the Q(h) of the hard swish. The output stage passes Q for both; the block
// floating-point branch of "conv2d-fix" takes r = x.
template <typename InputQ, typename SigmoidQ>
double fix_nonlinear(double x, const FixOutputStage& stage, InputQ input_q, SigmoidQ sigmoid_q) {
  switch (stage.nonlinear_type) {
    case FIX_RELU:
      return std::max(x, 0.0);
    case FIX_PRELU:
    case FIX_LEAKYRELU:
      return x < 0 ? x * stage.alpha : x;
    case FIX_RELU6:
      x = std::max(x, 0.0);
      return stage.fp_output <= 4 ? std::min(x, 96.0) : x;
    case FIX_HSIGMOID:
    case FIX_HSWISH: {
      const double r = input_q(x);
      const double t = fix_scale(stage.hsigmoid_in) * 8193 + r * 2731;
      const double h = std::min(std::max(t, 0.0), 4294967296.0) * fix_scale(-stage.shift_hsigmoid);
      if (stage.nonlinear_type == FIX_HSIGMOID) return h;
      return sigmoid_q(h) * r * fix_scale(-stage.shift_hswish);
    }
    default:
      return x;
  }
}

// The output stage over count elements of data, in place; bias holds one value per
// channel, or is null to leave the bias out.
template <typename T_in, typename T_w>
void fix_output_stage(T_in* data, const T_w* bias, std::int64_t count, std::int64_t channels,
                      const FixOutputStage& stage) {
  const double bias_scale = fix_scale(stage.shift_bias);
  const double cut = fix_scale(stage.shift_cut);
  auto q = [&stage](double v) { return fix_quantize<T_in>(v, stage); };
  for (std::int64_t i = 0; i < count; ++i) {
    double x = static_cast<double>(data[i]);
    if (bias != nullptr) x += static_cast<double>(bias[i % channels]) * bias_scale;
    data[i] = static_cast<T_in>(q(fix_nonlinear(x / cut, stage, q, q)));
  }
}

}  // namespace wesk::cpu
