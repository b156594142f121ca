/*
 * Normalizes a quantized tensor to unit L2 length along the chosen axes, working in
 * bfloat16-rounded float. read() has to come before calculate(), as it fills the float work buffer
 * and sets the pointers. The reduction overwrites that buffer with dequantized values and sums, so
 * a second calculate() needs a fresh read().
 */
#include "op/ql2norm.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include "cpu_helper.h"

namespace wesk::cpu {

template <typename T>
QL2Norm<T>::QL2Norm(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : L2NormBase(subgraph, op, std::move(inputs), output, "QL2Norm", elem_of<T>()) {
  x_zero_point_ = get_op_list_attr<int>(op, "x_zero_point", 1)[0];
  y_zero_point_ = get_op_list_attr<int>(op, "y_zero_point", 1)[0];
  x_scale_ = get_op_list_attr<float>(op, "x_scale", 1)[0];
  y_scale_ = get_op_list_attr<float>(op, "y_scale", 1)[0];
  epsilon_ = round_to_bfloat16(static_cast<float>(get_attr_or_default<double>(op, "epsilon", 0.0)));
  read_axes();
}

template <typename T>
void QL2Norm<T>::read() {
  input_ = read_input(input_copy_, work_);
  work_data_ = work_.data();
  output_data_ = output_->data_as<T>();
}

template <typename T>
float QL2Norm<T>::dequantize(float w) const {
  return round_to_bfloat16((w - static_cast<float>(x_zero_point_)) / x_scale_);
}

template <typename T>
void QL2Norm<T>::calculate() {
  reduce<float>(
      work_data_, LaneRounding::Special,
      [this](float& w) {
        w = dequantize(w);
        return w * w;
      },
      [](float w) { return w; });
  std::vector<int> coord;
  for (std::int64_t e = 0; e < fmap_o_.count(); ++e) {
    const float x = dequantize(static_cast<float>(input_[e]));
    // The reduction left the sum of squares at the start of the element's line, while x itself
    // comes from input_, which still holds the stored codes.
    const float s = work_data_[line_start(e, coord)];
    const float k = epsilon_ > s ? epsilon_ : s;
    const float inverse = round_to_bfloat16(1.0f / std::sqrt(k));
    const float y = round_to_bfloat16(round_to_bfloat16(x) * inverse);
    const float q = round_to_bfloat16(y * y_scale_);
    if constexpr (std::is_same_v<T, int>) {
      // Bounds less the zero point keep the final sum in range: for -128 to 127 and zero point 10,
      // q = 200 is held at 117 and stored as 127.
      const std::int64_t zp = y_zero_point_;
      output_data_[e] = static_cast<int>(round_clamp<std::int64_t>(round_mode_, q, data_min_ - zp, data_max_ - zp) + zp);
    } else {
      output_data_[e] = static_cast<T>(y_zero_point_) + static_cast<T>(q);
    }
  }
}

template class QL2Norm<int>;
template class QL2Norm<float>;
template class QL2Norm<double>;

}  // namespace wesk::cpu
