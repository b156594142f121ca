#include "op/pixel_shuffle.h"

#include <glog/logging.h>

#include "cpu_helper.h"
#include "cpu_types.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

}  // namespace

template <typename T>
PixelShuffle<T>::PixelShuffle(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                              CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  i_shape_ = exact_rank_dims(find_input_tensor(op, kInput, 0), "tarq_tensor_i", "i_shape_", 4);
  o_shape_ = exact_rank_dims(op->get_output_tensor(), "tarq_tensor_o", "o_shape_", 4);
  upscale_ = get_op_attr<bool>(op, "upscale");
  scale_ = get_op_attr<int>(op, "scale");
  if (scale_ < 1) check_failed("scale_ >= 1", ", " + std::to_string(scale_) + " < 1");
  const std::int64_t s = scale_;
  const std::int64_t s2 = s * s;
  // The side of s x s blocks and the side of s^2 channels, and the shape the other must have.
  const std::vector<int>& large = upscale_ ? o_shape_ : i_shape_;
  const std::vector<int>& small = upscale_ ? i_shape_ : o_shape_;
  if (upscale_ && i_shape_[3] % s2 != 0)
    check_failed("i_shape_[3] % (scale_ * scale_) == 0",
                 ", " + std::to_string(i_shape_[3]) + " % " + std::to_string(s2) + " != 0");
  if (!upscale_ && (i_shape_[1] % s != 0 || i_shape_[2] % s != 0))
    check_failed("i_shape_[1] % scale_ == 0 && i_shape_[2] % scale_ == 0",
                 ", " + vec_to_string(i_shape_, ",") + " by " + std::to_string(s));
  const bool matches = large[0] == small[0] && large[1] == small[1] * s && large[2] == small[2] * s &&
                       static_cast<std::int64_t>(large[3]) * s2 == small[3];
  if (!matches)
    check_failed(
        upscale_ ? "o_shape_ == [I0, I1 * scale_, I2 * scale_, I3 / (scale_ * scale_)]"
                 : "o_shape_ == [I0, I1 / scale_, I2 / scale_, I3 * scale_ * scale_]",
        ", " + vec_to_string(o_shape_, ",") + " from " + vec_to_string(i_shape_, ",") + " by " + std::to_string(s));
  check_input_word_size(inputs_, kInput, sizeof(T));
}

template <typename T>
void PixelShuffle<T>::read() {
  data_in_ptr_ = bind_input<T>(inputs_, kInput, get_vec_mul(i_shape_));
  data_out_ptr_ = output_->data_as<T>();
}

template <typename T>
void PixelShuffle<T>::calculate() {
  read();
  // Every shape counts fewer than 2^31 elements (checked), so 32-bit offsets hold.
  const int s = scale_;
  if (upscale_) {
    const int i1 = i_shape_[1], i2 = i_shape_[2], i3 = i_shape_[3];
    T* out = data_out_ptr_;
    for (int n = 0; n < o_shape_[0]; ++n)
      for (int h = 0; h < o_shape_[1]; ++h)
        for (int w = 0; w < o_shape_[2]; ++w)
          for (int c = 0; c < o_shape_[3]; ++c)
            *out++ = data_in_ptr_[((n * i1 + h / s) * i2 + w / s) * i3 + (w % s) + s * ((h % s) + c * s)];
  } else {
    const int o1 = o_shape_[1], o2 = o_shape_[2], o3 = o_shape_[3];
    const T* in = data_in_ptr_;
    for (int n = 0; n < i_shape_[0]; ++n)
      for (int h = 0; h < i_shape_[1]; ++h)
        for (int w = 0; w < i_shape_[2]; ++w)
          for (int c = 0; c < i_shape_[3]; ++c)
            data_out_ptr_[((n * o1 + h / s) * o2 + w / s) * o3 + (w % s) + s * ((h % s) + c * s)] = *in++;
  }
}

template class PixelShuffle<int>;
template class PixelShuffle<float>;
template class PixelShuffle<double>;

}  // namespace wesk::cpu
