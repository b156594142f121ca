/*
 * Computes softmax in two unrelated ways, picked at compile time by the element type. The int and
 * double instances hand rows of quantized values to qlinear_softmax_row(), which branches on the
 * input's bit width. The float instance makes three passes over the whole tensor, for the maxima,
 * the sums and the quotients, and each pass needs the one before it complete. Both ways work on
 * distances from the maximum.
 */
#include "op/qlinear_softmax.h"

#include <bit>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "bf16_math.h"
#include "cpu_helper.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

template <typename T>
void qlinear_softmax_row(const T* in, int n, T* out, float x_scale, float y_scale, int y_zero_point, int bit_width,
                         bool is_signed) {
  const QuantRange range = quant_type_range(bit_width, is_signed);
  if (bit_width == 8) return qlinear_softmax8_row(in, n, out, x_scale, y_scale, y_zero_point, range);
  // All exponentials are formed before the first write, so the row can be overwritten in place. If
  // two elements both have exponential 1 and y_scale is 256, the sum is 2, k is 128 and each
  // result is 128 plus the zero point.
  const std::int64_t m = wide_row_max(in, n, range);
  const std::vector<float> e = wide_exponentials(in, n, x_scale, m, true);
  const float k = round_to_bf16(y_scale / sum_16lane(e));
  for (int i = 0; i < n; ++i)
    out[i] = static_cast<T>(wrap_add<std::int32_t>(quant_round(k * e[static_cast<std::size_t>(i)], range), y_zero_point));
}

template void qlinear_softmax_row<int>(const int*, int, int*, float, float, int, int, bool);
template void qlinear_softmax_row<double>(const double*, int, double*, float, float, int, int, bool);

// Splits f into n * ln 2 + r, with 1.4453125 near 1 / ln 2 and 0.69140625 near ln 2, takes a cubic
// in r and adds n to the exponent bits. At -88 the product rounds to -127, so n is -127, r is 0
// and p is 1; the exponent field drops from 127 to 0 and the result is exactly 0.
float softmax_bf16_exp(float t) {
  const float f = round_to_bfloat16(t < -88.0f ? -88.0f : t);
  const std::int32_t n = trunc_to_int32(std::floor(round_to_bfloat16(1.4453125f * f)));
  const float r = f - round_to_bfloat16(static_cast<float>(n) * 0.69140625f);
  float p = round_to_bfloat16(r * 0.21875f + 0.486328125f);
  p = round_to_bfloat16(p * r + 1.0f);
  p = round_to_bfloat16(p * r + 1.0f);
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(p) + (static_cast<std::uint32_t>(n) << 23);
  return round_to_bfloat16(std::bit_cast<float>(bits));
}

template <typename T>
QlinearSoftmax<T>::QlinearSoftmax(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                  CPUTensorBuffer* output)
    : QuantSoftmaxBase<T>(subgraph, op, std::move(inputs), output) {
  // Only the float instance uses axis_ as an index into the dims and strides, so only it is
  // checked here.
  if constexpr (std::is_same_v<T, float>) {
    const int rank = this->fmap_o_.ndims();
    if (this->axis_ < 0 || this->axis_ >= rank)
      check_failed("axis_ >= 0 && axis_ < " + std::to_string(rank), ", " + std::to_string(this->axis_) + " out of range");
  }
}

template <typename T>
void QlinearSoftmax<T>::calculate() {
  this->prepare();
  if constexpr (std::is_same_v<T, float>)
    softmax_along_axis();
  else
    softmax_rows();
}

template <typename T>
void QlinearSoftmax<T>::softmax_rows() {
  // The explicit float instantiation compiles this method too; the condition leaves it empty
  // there, so no float version of the row function is needed.
  if constexpr (!std::is_same_v<T, float>) {
    for_each_last_axis_row(this->fmap_i_, this->axis_, [this](std::int64_t start, std::int64_t length) {
      qlinear_softmax_row<T>(this->data_in_ + start, static_cast<int>(length), this->data_out_ + start,
                             this->x_scale_, this->y_scale_, this->y_zero_point_, this->x_bit_width_,
                             this->x_signed_);
    });
  }
}

template <typename T>
void QlinearSoftmax<T>::softmax_along_axis() {
  std::cout << "axis_ = " << this->axis_ << "\n" << std::flush;
  const Dimension& shape = this->fmap_o_;
  const std::int64_t count = shape.count();
  const std::int64_t along = shape.dim(this->axis_);
  const std::int64_t inner = shape.strides()[static_cast<std::size_t>(this->axis_)];
  const std::int64_t groups = count / along;
  // Numbers the groups that share a softmax. For dims 2, 3, 4 and axis 1, along is 3 and inner is
  // 4: element 17 gives (17 / 12) * 4 + 17 % 4 = 5, one of 8 groups.
  auto group_of = [&](std::int64_t j) { return (j / (along * inner)) * inner + j % inner; };
  // The lowest finite float starts every maximum, so that no value of a group lies below it.
  std::vector<float> max(static_cast<std::size_t>(groups), std::numeric_limits<float>::lowest());
  std::vector<float> sum(static_cast<std::size_t>(groups), 0.0f);
  const T* in = this->data_in_;
  for (std::int64_t j = 0; j < count; ++j) {
    float& m = max[static_cast<std::size_t>(group_of(j))];
    if (in[j] > m) m = static_cast<float>(in[j]);
  }
  for (std::int64_t j = 0; j < count; ++j) {
    const auto g = static_cast<std::size_t>(group_of(j));
    // The group's maximum has distance 0 and exponential 1, so for finite input the sum is at
    // least 1 and its reciprocal is finite.
    sum[g] = softmax_bf16_exp(static_cast<float>(in[j]) - max[g]) + sum[g];
  }
  for (std::int64_t j = 0; j < count; ++j) {
    const auto g = static_cast<std::size_t>(group_of(j));
    const float e = softmax_bf16_exp(static_cast<float>(in[j]) - max[g]);
    this->data_out_[j] = static_cast<T>(round_to_bfloat16(e * round_to_bfloat16(1.0f / sum[g])));
  }
}

template class QlinearSoftmax<int>;
template class QlinearSoftmax<float>;
template class QlinearSoftmax<double>;

}  // namespace wesk::cpu
