/*
 * Computes sigmoid and hard sigmoid on quantized elements. Each constructor checks the element
 * counts and keeps the scales and zero points, which eltwise_range() then reads for the half-open
 * index range it is given; it writes only those output indices. Input width 8 takes a float path,
 * other widths a path whose constants are rounded once before the loop. Separately,
 * sigmoid_segment_fit() samples the sigmoid over consecutive input ranges and has linear_fit()
 * turn each into one line.
 */
#include "op/qsigmoid.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "bf16_math.h"
#include "cpu_helper.h"
#include "op/qlinear_common.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// x - zero point as a float: int subtracts in 32 bits (wrapping), float in float, double in
// double, then converts.
template <typename T>
float minus_zero_point(T x, std::int32_t zero_point) {
  if constexpr (std::is_same_v<T, int>)
    return static_cast<float>(wrap_sub<std::int32_t>(x, zero_point));
  else if constexpr (std::is_same_v<T, float>)
    return x - static_cast<float>(zero_point);
  else
    return static_cast<float>(x - static_cast<double>(zero_point));
}

}  // namespace

template <typename T>
Qsigmoid<T>::Qsigmoid(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : Eltwise<T>(subgraph, op, std::move(inputs), output, typename Eltwise<T>::AsBase{}) {
  check_activation_tensors(op, this->fmap_i_[0].count(), this->fmap_o_.count());
  const QuantParams q = read_quant_params(op);
  x_scale_ = q.x_scale;
  y_scale_ = q.y_scale;
  x_zero_point_ = q.x_zero_point;
  y_zero_point_ = q.y_zero_point;
  // Bounds for the value before the zero point is added back. With an output range of -128 to 127
  // and zero point -10, they are -118 and 137.
  y_lo_ = static_cast<float>(this->data_min_) - static_cast<float>(y_zero_point_);
  y_hi_ = static_cast<float>(this->data_max_) - static_cast<float>(y_zero_point_);
}

template <typename T>
void Qsigmoid<T>::print_param() {
  this->fmap_i_[0].to_string();
  this->fmap_o_.to_string();
  CpuRunnerSettings::instance();
}

template <typename T>
void Qsigmoid<T>::eltwise_range(std::uint32_t start, std::uint32_t end) {
  const int w = input_bit_width(this->tarq_op_);
  const T* in = this->data_in_[0];
  T* out = this->data_out_;
  if (w == 8) {
    for (std::uint32_t i = start; i < end; ++i) {
      // t is the negated real input, so the next line is y_scale times the sigmoid. At x =
      // x_zero_point, t is 0 and v is y_scale / 2; for very large t the exponential becomes
      // infinite and v is 0.
      const float t = (static_cast<float>(x_zero_point_) - static_cast<float>(in[i])) / x_scale_;
      float v = y_scale_ / (std::exp(t) + 1.0f);
      // Rounding comes before the zero point is added: 2.5 with zero point 1 gives 2 + 1 = 3,
      // whereas rounding 3.5 would give 4.
      v = round_even_clamp_f(v, y_lo_, y_hi_);
      out[i] = store_rounded<T>(static_cast<float>(y_zero_point_) + v, this->data_min_, this->data_max_);
    }
    return;
  }
  // sigmoid(a) = (1 + tanh(a / 2)) / 2 on bfloat16 operands.
  const float s = round_to_bf16(0.5f / x_scale_);
  // s folds the halving of the input and the division by x_scale into one factor, and h holds half
  // the output scale, so (t + 1) * h is the scaled sigmoid. Both are rounded to bfloat16 first, so
  // using the unrounded factors in the loop could change results.
  const float h = round_to_bf16(y_scale_ * 0.5f);
  for (std::uint32_t i = start; i < end; ++i) {
    const float d = round_to_bf16(minus_zero_point(in[i], x_zero_point_));
    const float t = tanh_bf16_approx(d * s);
    const float u = round_to_bf16(round_to_bf16(t + 1.0f) * h);
    const std::int32_t k = round_even_clamp(u, kInt32Min, kInt32Max);
    out[i] = store_rounded<T>(static_cast<float>(wrap_add<std::int32_t>(k, y_zero_point_)), this->data_min_,
                              this->data_max_);
  }
}

template <typename T>
void Qsigmoid<T>::linear_fit(const std::vector<T>& x, const std::vector<T>& y, int* slope, int* intercept) {
  check_list_size(y, x.size(), "y");
  const auto n = static_cast<double>(x.size());
  double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  for (std::size_t j = 0; j < x.size(); ++j) {
    const auto xj = static_cast<double>(x[j]);
    const auto yj = static_cast<double>(y[j]);
    sx += xj;
    sy += yj;
    sxx += xj * xj;
    sxy += xj * yj;
  }
  // d is 0 when all x are equal or there are none. For x = 0, 1, 2 and y = 1, 3, 5 the sums are 3,
  // 9, 5 and 13, so d = 15 - 9 = 6, the slope is (39 - 27) / 6 = 2 and the intercept (45 - 39) / 6
  // = 1.
  const double d = n * sxx - sx * sx;
  if (d == 0.0) {
    std::cerr << "error" << std::endl;
    return;
  }
  // The int results hold float bit patterns, not numbers: a slope of 1 is stored as 0x3F800000.
  const float a = round_to_bf16(static_cast<float>((n * sxy - sy * sx) / d));
  const float b = round_to_bf16(static_cast<float>((sxx * sy - sxy * sx) / d));
  *slope = static_cast<int>(float_bits(a));
  *intercept = static_cast<int>(float_bits(b));
}

template <typename T>
void Qsigmoid<T>::sigmoid_segment_fit(std::int16_t segments, std::int16_t length, std::vector<int>& slopes,
                                      std::vector<int>& intercepts) {
  if (segments <= 0) return;
  const auto count = static_cast<std::size_t>(segments);
  check_list_size(slopes, count, "slopes");
  check_list_size(intercepts, count, "intercepts");
  if (length < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  // With length 16, segment 2 covers inputs 32 to 47. A length of 0 or 1 gives linear_fit() no
  // spread in x, so the segment's entries stay as they were.
  for (int i = 0; i < segments; ++i) {
    std::vector<T> x(static_cast<std::size_t>(length));
    std::vector<T> y(static_cast<std::size_t>(length));
    for (int j = 0; j < length; ++j) {
      x[static_cast<std::size_t>(j)] = static_cast<T>(i * length + j);
      const float yj = y_scale_ / (std::exp((static_cast<float>(x_zero_point_) -
                                             static_cast<float>(x[static_cast<std::size_t>(j)])) / x_scale_) +
                                   1.0f) +
                       static_cast<float>(y_zero_point_);
      if constexpr (std::is_same_v<T, int>)
        y[static_cast<std::size_t>(j)] = trunc_to_int32(yj);
      else
        y[static_cast<std::size_t>(j)] = static_cast<T>(yj);
    }
    linear_fit(x, y, &slopes[static_cast<std::size_t>(i)], &intercepts[static_cast<std::size_t>(i)]);
  }
}

template <typename T>
Qhsigmoid<T>::Qhsigmoid(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                        CPUTensorBuffer* output)
    : Eltwise<T>(subgraph, op, std::move(inputs), output, typename Eltwise<T>::AsBase{}) {
  check_activation_tensors(op, this->fmap_i_[0].count(), this->fmap_o_.count());
  alpha_ = op->get_attr<float>("alpha");
  beta_ = op->get_attr<float>("beta");
  const QuantParams q = read_quant_params(op);
  x_scale_ = q.x_scale;
  y_scale_ = q.y_scale;
  x_zero_point_ = q.x_zero_point;
  y_zero_point_ = q.y_zero_point;
  mul_y_ = op->has_attr("mul_y") ? op->get_attr<float>("mul_y") : 1.0f;
  // The four constants are taken only as a set; if one is absent, all stay 0.
  if (op->has_attr("c0_int") && op->has_attr("c1_int") && op->has_attr("shift_c0") && op->has_attr("shift_c1")) {
    c0_int_ = op->get_attr<int>("c0_int");
    c1_int_ = op->get_attr<int>("c1_int");
    shift_c0_ = op->get_attr<int>("shift_c0");
    shift_c1_ = op->get_attr<int>("shift_c1");
  }
}

template <typename T>
void Qhsigmoid<T>::print_param() {
  this->fmap_i_[0].to_string();
  this->fmap_o_.to_string();
  CpuRunnerSettings::instance();
}

template <typename T>
void Qhsigmoid<T>::eltwise_range(std::uint32_t start, std::uint32_t end) {
  const int w = input_bit_width(this->tarq_op_);
  const float lo = static_cast<float>(this->data_min_) - static_cast<float>(y_zero_point_);
  const float hi = static_cast<float>(this->data_max_) - static_cast<float>(y_zero_point_);
  // The shift differences are at least 0; 64-bit differences keep extreme shifts defined.
  const std::int64_t s = std::min(shift_c0_, shift_c1_);
  // Brings both constants to the smaller shift s. With c0 = 12, shift 5 and c1 = 100, shift 3, s
  // is 3, k0 = 12 / 4 = 3 and k1 = 100; an input of 40 later gives (120 + 100) / 8 = 27.5, rounded
  // to 28. The cap of 4096 keeps the cast in range, and 2^4096 is already infinite in double, so
  // the quotient is 0 either way.
  const std::int32_t k0 = round_even_clamp(
      static_cast<double>(c0_int_) / std::ldexp(1.0, static_cast<int>(std::min<std::int64_t>(shift_c0_ - s, 4096))),
      kInt32Min, kInt32Max);
  const std::int32_t k1 = round_even_clamp(
      static_cast<double>(c1_int_) / std::ldexp(1.0, static_cast<int>(std::min<std::int64_t>(shift_c1_ - s, 4096))),
      kInt32Min, kInt32Max);
  const T* in = this->data_in_[0];
  T* out = this->data_out_;
  if (w == 8) {
    for (std::uint32_t i = start; i < end; ++i) {
      float v = ((static_cast<float>(in[i]) - static_cast<float>(x_zero_point_)) / x_scale_) * alpha_ + beta_;
      v = v < 1.0f ? v : 1.0f;  // NaN gives 1
      v = v > 0.0f ? v : 0.0f;
      v = (v * mul_y_) * y_scale_;
      // Clamps relative to the zero point, which is added afterwards; rounding is left to
      // store_rounded(), so here it follows the addition, unlike in Qsigmoid.
      v = v > lo ? v : lo;
      v = v < hi ? v : hi;
      out[i] = store_rounded<T>(v + static_cast<float>(y_zero_point_), this->data_min_, this->data_max_);
    }
    return;
  }
  const double scale = std::ldexp(1.0, static_cast<int>(s));
  // ub and lb are the stored forms of the real results 1 and 0: with y_zero_point -128 and y_scale
  // 256 they are 128 and -128, and store_rounded() still has to bring 128 into the output range.
  const std::int32_t ub =
      round_even_clamp(static_cast<float>(y_zero_point_) + y_scale_, kInt32Min, kInt32Max);
  const std::int32_t lb =
      round_even_clamp(y_scale_ * 0.0f + static_cast<float>(y_zero_point_), kInt32Min, kInt32Max);
  for (std::uint32_t i = start; i < end; ++i) {
    const float p = static_cast<float>(in[i]) * static_cast<float>(k0) + static_cast<float>(k1);
    std::int32_t a = round_even_clamp(static_cast<double>(p) / scale, kInt32Min, kInt32Max);
    a = std::min(a, ub);
    a = std::max(a, lb);
    out[i] = store_rounded<T>(static_cast<float>(a), this->data_min_, this->data_max_);
  }
}

template class Qsigmoid<int>;
template class Qsigmoid<float>;
template class Qsigmoid<double>;
template class Qhsigmoid<int>;
template class Qhsigmoid<float>;
template class Qhsigmoid<double>;

}  // namespace wesk::cpu
