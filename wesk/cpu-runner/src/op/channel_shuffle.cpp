/*
 * Reorders the channels inside each pixel and leaves the pixels where they are. The constructor
 * settles the shape and the group count, and calculate() binds the buffers through read() itself
 * before it walks the pixels.
 */
#include "op/channel_shuffle.h"

#include <glog/logging.h>

#include "cpu_helper.h"
#include "cpu_types.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

}  // namespace

template <typename T>
ChannelShuffle<T>::ChannelShuffle(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                  CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  in_shape_ = exact_rank_dims(find_input_tensor(op, kInput, 0), "tarq_tensor_i", "in_shape_", 4);
  out_shape_ = exact_rank_dims(op->get_output_tensor(), "tarq_tensor_o", "out_shape_", 4);
  // The output is written at the input's offsets.
  if (in_shape_ != out_shape_)
    check_failed("in_shape_ == out_shape_",
                 ", " + vec_to_string(in_shape_, ",") + " != " + vec_to_string(out_shape_, ","));
  group_ = get_op_attr<int>(op, "group");
  if (group_ < 1) check_failed("group_ >= 1", ", " + std::to_string(group_) + " < 1");
  // Without an even split two channels would share a slot: with 5 channels and 2 groups, channels
  // 1 and 4 both map to output 2.
  if (out_shape_[3] % group_ != 0)
    check_failed("out_shape_[3] % group_ == 0",
                 ", " + std::to_string(out_shape_[3]) + " % " + std::to_string(group_) + " != 0");
  check_input_word_size(inputs_, kInput, sizeof(T));
}

template <typename T>
void ChannelShuffle<T>::read() {
  data_in_ = bind_input<T>(inputs_, kInput, get_vec_mul(in_shape_));
  data_out_ = output_->data_as<T>();
}

template <typename T>
void ChannelShuffle<T>::calculate() {
  read();
  // Widened before the first multiplication, so the product is formed in 64 bits.
  const std::int64_t pixels = static_cast<std::int64_t>(out_shape_[0]) * out_shape_[1] * out_shape_[2];
  const std::int64_t c_num = out_shape_[3];
  const std::int64_t cpg = c_num / group_;
  for (std::int64_t p = 0; p < pixels; ++p) {
    const T* in = data_in_ + p * c_num;
    T* out = data_out_ + p * c_num;
    // c / cpg is the group and c % cpg the place within it. With 6 channels and 2 groups cpg is 3,
    // so channel 4 goes to 1 + 2 * 1 = 3, and the output order is 0, 3, 1, 4, 2, 5.
    for (std::int64_t c = 0; c < c_num; ++c) out[c / cpg + group_ * (c % cpg)] = in[c];
  }
}

template class ChannelShuffle<int>;
template class ChannelShuffle<float>;
template class ChannelShuffle<double>;

}  // namespace wesk::cpu
