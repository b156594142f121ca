#pragma once

// What the quantized-linear activations and softmaxes share.
//
// Rows: the softmax kernels (the quantized ones and "hard-softmax") work on every run of
// elements along the last axis, whatever the rank; last_axis_rows names them and is fatal
// "Check failed: axis_ == <rank - 1> , <axis> != <rank - 1>" for any other axis.
//
// q(v), quant_round: a row result brought into the integer range of the input type: the
// thread's rounding mode set to round-to-nearest (and left so), v > 0 capped at hi, else
// raised to lo (NaN gives lo), rounded ties to even, saturated into int32 (a 32-bit type's
// bound 2^31 or 2^32, held as float, gives INT32_MAX).
//
// Element helpers of the activations: rne (ties to even in float), clamp_keep_nan (NaN passes
// through), the list attributes ("x_scale", "y_scale", "x_zero_point", "y_zero_point",
// each non-empty, the first value used) and the store of a requantized value.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"
#include "cpu_util.h"
#include "tarq/export.h"
#include "tarq/op/op.h"

namespace wesk::cpu {

// ---------------------------------------------------------------------------------------
// Rows along the last axis

struct LastAxisRows {
  std::int64_t count = 0;
  std::int64_t length = 0;
};

BRELAN_EXPORT LastAxisRows last_axis_rows(const Dimension& fmap, int axis);

// Calls row(start, length) for every row in row-major order.
template <typename F>
void for_each_last_axis_row(const Dimension& fmap, int axis, F row) {
  const LastAxisRows rows = last_axis_rows(fmap, axis);
  for (std::int64_t r = 0; r < rows.count; ++r) row(r * rows.length, rows.length);
}

// ---------------------------------------------------------------------------------------
// The input type's range and q(v)

struct QuantRange {
  float lo = 0.0f;
  float hi = 0.0f;
};

// Signed: [-2^(w-1), 2^(w-1) - 1], unsigned: [0, 2^w - 1], formed in double, held as float.
BRELAN_EXPORT QuantRange quant_type_range(int bit_width, bool is_signed);
BRELAN_EXPORT std::int32_t quant_round(float v, QuantRange range);

// ---------------------------------------------------------------------------------------
// Element helpers

// Nearest integral float, ties to even (2.5 -> 2, 3.5 -> 4); NaN and infinities pass.
inline float rne(float v) { return static_cast<float>(detail::round_even_integral(v)); }

// lo when lo > v, else v; then hi when hi is below that. A NaN v passes through.
inline float clamp_keep_nan(float v, float lo, float hi) {
  const float a = lo > v ? lo : v;
  return hi < a ? hi : a;
}

struct QuantParams {
  float x_scale = 0.0f;
  float y_scale = 0.0f;
  std::int32_t x_zero_point = 0;
  std::int32_t y_zero_point = 0;
};

// The first values of "x_scale", "y_scale", "x_zero_point" and "y_zero_point", in this
// order; fatal "Check failed: <name>.size() >= 1 , 0 < 1" for an empty list.
BRELAN_EXPORT QuantParams read_quant_params(const tarq::Op* op);
// The first value of a float / int list attribute, fatal for an empty list.
BRELAN_EXPORT float first_float(const tarq::Op* op, const std::string& name);
BRELAN_EXPORT std::int32_t first_int(const tarq::Op* op, const std::string& name);

// The construction checks of the four activations: the input tensor "input" 0 and the
// output tensor exist ("Check failed: tarq_tensor_i != nullptr ", "... tarq_tensor_o ..."),
// and input 0 holds the output's element count (check_same_count).
BRELAN_EXPORT void check_activation_tensors(const tarq::Op* op, std::int64_t input_count, std::int64_t output_count);
// The bit width of the op's input tensor "input" 0.
BRELAN_EXPORT int input_bit_width(const tarq::Op* op);

// What "qlinear-hswish" and "qlinear-swish" read from the op at every call of their element
// kernel, in this order: the four lists, "pattern_type", "beta", and for "qsigmoid_mul"
// "sigmoid_q_scale" and "sigmoid_q_zero_point" (else 1 and 0). Also the bounds of the call:
// the output range less sigmoid_q_zero_point and less y_zero_point, in float.
struct SwishCallAttrs {
  QuantParams q;
  std::string pattern;
  float beta = 0.0f;
  float sigmoid_scale = 1.0f;
  std::int32_t sigmoid_zero_point = 0;
  bool qsigmoid_mul = false;
  bool multiplies = false;  // "qsigmoid_mul" or "sigmoid_mul"
  float s_lo = 0.0f;
  float s_hi = 0.0f;
  float o_lo = 0.0f;
  float o_hi = 0.0f;
};
BRELAN_EXPORT SwishCallAttrs read_swish_call_attrs(const tarq::Op* op, std::int32_t min, std::int32_t max);

// A requantized value stored in [min, max], ties to even: int through round_even_clamp,
// float through round_even_clamp_f, double clamped and rounded in double.
template <typename T>
T store_rounded(double q, std::int32_t min, std::int32_t max) {
  if constexpr (std::is_same_v<T, int>)
    return round_even_clamp(q, min, max);
  else if constexpr (std::is_same_v<T, float>)
    return round_even_clamp_f(q, static_cast<float>(min), static_cast<float>(max));
  else
    return round_even_clamp_d(q, static_cast<double>(min), static_cast<double>(max));
}

// An integral float stored as T: int toward zero (saturating, NaN 0), float as is, double
// widened.
template <typename T>
T store_integral(float q) {
  if constexpr (std::is_same_v<T, int>)
    return trunc_to_int32(q);
  else
    return static_cast<T>(q);
}

// The check_param shape rule of the softmax kernels: the same rank ("Check failed:
// <rank_condition> <in rank> != <out rank>"), then the same size in every dim ("Check
// failed: fmap_i_[i] == fmap_o_[i] , <in> != <out>" at the first that differs).
BRELAN_EXPORT void check_equal_shapes(const Dimension& in, const Dimension& out, const std::string& rank_condition);

// ---------------------------------------------------------------------------------------
// Base of the two quantized softmaxes: shapes, axis, quantization lists, input type, the
// checks and the binding of the buffers. Input and output hold the same element count.

template <typename T>
class BRELAN_EXPORT QuantSoftmaxBase : public CPUOPBase {
 public:
  QuantSoftmaxBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void print_param() override;
  void check_param() override;
  void read() override;

  static const std::vector<std::string> arg_names;

  int axis() const { return axis_; }
  float x_scale() const { return x_scale_; }
  float y_scale() const { return y_scale_; }
  int y_zero_point() const { return y_zero_point_; }
  int x_bit_width() const { return x_bit_width_; }
  bool x_signed() const { return x_signed_; }

 protected:
  // print_param, check_param and read, as calculate starts.
  void prepare();

  Dimension fmap_i_;
  Dimension fmap_o_;
  int axis_ = 0;
  float x_scale_ = 0.0f;
  float y_scale_ = 0.0f;
  std::int32_t y_zero_point_ = 0;
  int x_bit_width_ = 0;
  bool x_signed_ = false;
  const T* data_in_ = nullptr;
  T* data_out_ = nullptr;
};

extern template class QuantSoftmaxBase<int>;
extern template class QuantSoftmaxBase<float>;
extern template class QuantSoftmaxBase<double>;

// The 8-bit form both softmaxes share: e[i] = bf16(exp(d / x_scale)) of the distance d from
// the row maximum (at most 255), k = bf16(y_scale / sum_16lane(e)), out[i] =
// q(bf16(k e[i]) + y_zero_point); every element is read before the first store.
template <typename T>
void qlinear_softmax8_row(const T* in, int n, T* out, float x_scale, float y_scale, int y_zero_point,
                          QuantRange range);

// Rows wider than 8 bits. The row maximum, starting at lo: T = int compares integers, float
// and double compare in T and truncate to 64 bits (saturating).
template <typename T>
std::int64_t wide_row_max(const T* in, int n, QuantRange range) {
  std::int64_t m = trunc_to_int64(range.lo);
  for (int i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<T, int>)
      m = in[i] > m ? in[i] : m;
    else
      m = trunc_to_int64(in[i] > static_cast<T>(m) ? in[i] : static_cast<T>(m));
  }
  return m;
}

// The distance m - x as 32 bits: T = int the low 32 bits of m minus x (wrapping); otherwise
// formed in T and truncated (saturating).
template <typename T>
std::int32_t wide_distance(std::int64_t m, T x) {
  if constexpr (std::is_same_v<T, int>)
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(m) - static_cast<std::uint32_t>(x));
  else
    return trunc_to_int32(static_cast<T>(m) - x);
}

// The exponential of every element's distance from m, from byte_exponentials: their product,
// rounded to bfloat16 once more when `round_product` is set.
template <typename T>
std::vector<float> wide_exponentials(const T* in, int n, float x_scale, std::int64_t m, bool round_product);

// The exponentials of the distance's low byte and of its second byte, each rounded to
// bfloat16: bf16(exp((d & 0xFF) / -x_scale)) and bf16(exp((d & 0xFF00) / -x_scale)).
BRELAN_EXPORT void byte_exponentials(std::int32_t d, float x_scale, float& low, float& high);

}  // namespace wesk::cpu
