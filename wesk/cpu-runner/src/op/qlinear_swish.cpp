/*
 * Runs two quantized activations element by element: dequantize, form a factor from a hard or a
 * true sigmoid, optionally multiply it by the input, and requantize. The constructors check the
 * op; eltwise_range() then reads its attributes afresh and handles the elements from start up to
 * end. It writes just those outputs and keeps its working values local, so separate ranges do not
 * disturb one another. 8-bit inputs divide by the scale in single precision, while the wider path
 * multiplies by a reciprocal rounded to bfloat16.
 */
#include "op/qlinear_swish.h"

#include <cmath>
#include <string>
#include <type_traits>

#include "bf16_math.h"
#include "cpu_helper.h"
#include "op/qlinear_common.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

// The construction checks of both kernels; the attributes the element kernel reads again
// are read once here, so that an empty list is reported before any run.
void check_swish_op(const tarq::Op* op, std::int64_t input_count, std::int64_t output_count) {
  check_activation_tensors(op, input_count, output_count);
  read_quant_params(op);
  // The sigmoid's own scale and zero point are demanded only for the pattern that uses them; an op
  // without "pattern_type" passes.
  if (op->has_attr("pattern_type") && op->get_attr<std::string>("pattern_type") == "qsigmoid_mul") {
    first_float(op, "sigmoid_q_scale");
    first_int(op, "sigmoid_q_zero_point");
  }
}

// x - x_zero_point as a float (int: 32-bit wrapping subtraction; float: in float; double:
// in double), and the same difference in double for the double instance's products.
template <typename T>
double difference(T x, std::int32_t zero_point) {
  // The subtraction is exact modulo 2^32, but the step through float rounds differences beyond
  // 2^24 in magnitude.
  if constexpr (std::is_same_v<T, int>)
    return static_cast<double>(static_cast<float>(wrap_sub<std::int32_t>(x, zero_point)));
  else if constexpr (std::is_same_v<T, float>)
    return static_cast<double>(x - static_cast<float>(zero_point));
  else
    return x - static_cast<double>(zero_point);
}

// The 8-bit "qsigmoid_mul" step: the factor quantized with the sigmoid's scale and zero
// point, clamped to the output range less that zero point, and dequantized.
float requantized_factor(float f, const SwishCallAttrs& a) {
  // The scale multiplies on the way in and divides on the way out. With scale 256 and zero point
  // 0, a factor of 0.3 becomes 76.8, rounds to 77 and returns as 77 / 256 = 0.30078125, provided
  // 77 lies within the clamp bounds.
  const float sz = static_cast<float>(a.sigmoid_zero_point);
  const float t = f * a.sigmoid_scale + sz;
  return (rne(clamp_keep_nan(t, a.s_lo, a.s_hi)) - sz) / a.sigmoid_scale;
}

}  // namespace

template <typename T>
QlinearHswish<T>::QlinearHswish(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                CPUTensorBuffer* output)
    : Eltwise<T>(subgraph, op, std::move(inputs), output, typename Eltwise<T>::AsBase{}) {
  check_swish_op(op, this->fmap_i_[0].count(), this->fmap_o_.count());
  const int w = input_bit_width(op);
  if (w != 8 && w != 16) check_failed("x_bit_width == 8 || x_bit_width == 16", ", " + std::to_string(w));
  // alpha_ is used by the kernel as read here, so a later change of the attribute has no effect.
  // The kernel takes beta from the attributes it reads per call, not from beta_.
  alpha_ = op->get_attr<float>("alpha");
  beta_ = op->get_attr<float>("beta");
}

template <typename T>
void QlinearHswish<T>::eltwise_range(std::uint32_t start, std::uint32_t end) {
  const SwishCallAttrs a = read_swish_call_attrs(this->tarq_op_, this->data_min_, this->data_max_);
  const int w = input_bit_width(this->tarq_op_);
  const float r = round_to_bf16(1.0f / a.q.x_scale);
  const float ys_bf = round_to_bf16(a.q.y_scale);
  const float yz = static_cast<float>(a.q.y_zero_point);
  const T* in = this->data_in_[0];
  for (std::uint32_t i = start; i < end; ++i) {
    const double dd = difference(in[i], a.q.x_zero_point);
    const auto d = static_cast<float>(dd);
    const float xf = d / a.q.x_scale;
    float xb;
    // The double instance multiplies in double and rounds to float once; going through d would
    // round twice.
    if constexpr (std::is_same_v<T, double>)
      xb = static_cast<float>(dd * static_cast<double>(r));
    else
      xb = d * r;
    float o;
    // With alpha 0.25, beta 0.5 and a dequantized input of 1, the factor is 0.75. Under a
    // multiplying pattern and y_scale 20, o is 0.75 * 1 * 20 = 15, to which the zero point is
    // added below.
    if (w == 8) {
      float v = xf * alpha_ + a.beta;
      v = v < 1.0f ? v : 1.0f;  // NaN gives 1
      float f = v > 0.0f ? v : 0.0f;
      if (a.qsigmoid_mul) f = requantized_factor(f, a);
      o = a.multiplies ? (f * xf) * a.q.y_scale : f * a.q.y_scale;
    } else {
      float v = xb * alpha_ + a.beta;
      v = v < 0.0f ? 0.0f : v;
      v = v < 1.0f ? v : 1.0f;  // NaN gives 1
      const float f = round_to_bf16(v);
      o = a.multiplies ? ys_bf * (f * xb) : ys_bf * f;
    }
    // The zero point is added after rounding, so the clamp bounds apply to the value without it.
    // The order matters for ties: 2.5 with zero point 1 gives 2 + 1 = 3, whereas rounding 3.5
    // would give 4.
    const float q = yz + rne(clamp_keep_nan(o, a.o_lo, a.o_hi));
    this->data_out_[i] = store_integral<T>(q);
  }
}

template <typename T>
QlinearSwish<T>::QlinearSwish(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                              CPUTensorBuffer* output)
    : Eltwise<T>(subgraph, op, std::move(inputs), output, typename Eltwise<T>::AsBase{}) {
  check_swish_op(op, this->fmap_i_[0].count(), this->fmap_o_.count());
}

template <typename T>
void QlinearSwish<T>::eltwise_range(std::uint32_t start, std::uint32_t end) {
  const SwishCallAttrs a = read_swish_call_attrs(this->tarq_op_, this->data_min_, this->data_max_);
  const int w = input_bit_width(this->tarq_op_);
  // Doubling the scale makes xb half the dequantized input, the argument that the tanh form of the
  // sigmoid needs.
  const float r = round_to_bf16(1.0f / (a.q.x_scale + a.q.x_scale));
  const float ys_bf = round_to_bf16(a.q.y_scale);
  const float yz = static_cast<float>(a.q.y_zero_point);
  const auto fmin = static_cast<float>(this->data_min_);
  const auto fmax = static_cast<float>(this->data_max_);
  const T* in = this->data_in_[0];
  for (std::uint32_t i = start; i < end; ++i) {
    const auto d = static_cast<float>(difference(in[i], a.q.x_zero_point));
    const float xf = d / a.q.x_scale;
    // Half the dequantized input, from bfloat16 operands.
    const float xb = round_to_bf16(d) * r;
    float q;
    if (w == 8) {
      float f = 1.0f / (std::exp((-xf) * a.beta) + 1.0f);
      if (a.qsigmoid_mul) f = requantized_factor(f, a);
      const float o = a.multiplies ? (f * xf) * a.q.y_scale : f * a.q.y_scale;
      q = yz + rne(clamp_keep_nan(o, a.o_lo, a.o_hi));
    } else {
      // Twice the sigmoid at 16 bits.
      const float f = w == 16 ? tanh_bf16_approx(a.beta * xb) + 1.0f : 0.0f;
      // Since tanh(z / 2) + 1 is twice the sigmoid of z, f carries a factor of 2. In the product
      // the halved xb cancels it; without the product, the 0.5 does. At input 0 the exact f is 1,
      // so the second form gives half of y_scale.
      const float o = a.multiplies ? round_to_bf16(f) * round_to_bf16(round_to_bf16(xb) * ys_bf)
                                   : round_to_bf16(f) * ys_bf * 0.5f;
      // Here the zero point goes in before rounding, so the clamp uses the full output limits
      // rather than o_lo and o_hi.
      q = rne(clamp_keep_nan(round_to_bf16(yz + o), fmin, fmax));
    }
    this->data_out_[i] = store_integral<T>(q);
  }
}

template class QlinearHswish<int>;
template class QlinearHswish<float>;
template class QlinearHswish<double>;
template class QlinearSwish<int>;
template class QlinearSwish<float>;
template class QlinearSwish<double>;

}  // namespace wesk::cpu
