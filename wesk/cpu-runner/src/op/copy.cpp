/*
 * Copies one input tensor to the output as a single block of raw bytes. The constructor takes both
 * shapes, read() binds the two buffers and works out the byte limit, and calculate() does the
 * memcpy, so read() has to run first.
 */
#include "op/copy.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>

#include "cpu_helper.h"

namespace wesk::cpu {

template <typename T>
const std::vector<std::string> Copy<T>::arg_names = {"input"};

template <typename T>
Copy<T>::Copy(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(input_shape_at_most(op, "input", 0, 6)),
      fmap_o_(output_shape_at_most(op, 6)) {}

template <typename T>
void Copy<T>::check_param() {
  CHECK(inputs_.size() == 1);
  CHECK(fmap_i_.num() == fmap_o_.num());
}

template <typename T>
void Copy<T>::read() {
  CPUTensorBuffer* input = inputs_.at(arg_names[0]).at(0);
  data_in_ = input->data_as<T>();
  data_out_ = output_->data_as<T>();
  copy_limit_ = std::min(input->data_size(), output_->data_size());
}

template <typename T>
void Copy<T>::calculate() {
  // Returning here keeps a negative count from becoming a huge size in the unsigned cast below.
  if (fmap_i_.num() <= 0) return;
  const std::uint64_t bytes = std::min<std::uint64_t>(static_cast<std::uint64_t>(fmap_i_.num()) * sizeof(T), copy_limit_);
  if (bytes) std::memcpy(data_out_, data_in_, bytes);
}

template class Copy<int>;
template class Copy<float>;
template class Copy<double>;

}  // namespace wesk::cpu
