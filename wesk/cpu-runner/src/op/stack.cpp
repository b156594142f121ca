/*
 * Joins tensors of one shape along a new dim by copying contiguous blocks. The constructor reads
 * the shapes and the axis and checks them, read collects one typed pointer per input, and
 * calculate interleaves the blocks, so read has to run before it. The copy takes its block sizes
 * from input 0 alone, which holds only because the checks have made every other input's shape
 * equal to it.
 */
#include "op/stack.h"

#include <glog/logging.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

void check_equal(const char* condition, std::int64_t left, std::int64_t right) {
  if (left != right) check_failed(condition, ", " + std::to_string(left) + " != " + std::to_string(right));
}

[[noreturn]] void not_support(const char* what, int value) {
  LOG(ERROR) << what << value << "\n";
  std::abort();
}

}  // namespace

template <typename T>
Stack<T>::Stack(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  const std::vector<const tarq::Tensor*> tensors = op->get_input_tensors(kInput);
  input_num_ = static_cast<int>(tensors.size());
  if (input_num_ <= 1) check_failed("input_num_ > 1", ", " + std::to_string(input_num_) + " <= 1");
  fmap_i_.resize(static_cast<size_t>(input_num_));
  for (int i = 0; i < input_num_; ++i) {
    const tarq::Tensor* t = tensors[static_cast<size_t>(i)];
    if (t == nullptr) check_failed("tarq_tensor_i != nullptr", "");
    if (tensors[0] != nullptr && !(t->get_data_type() == tensors[0]->get_data_type()))
      check_failed("tarq_tensor_i->get_data_type() == tarq_input_tensors[0]->get_data_type()",
                   ", " + t->get_data_type().to_string() + " != " + tensors[0]->get_data_type().to_string());
    fmap_i_[static_cast<size_t>(i)] = t->get_shape();
  }
  const tarq::Tensor* out = op->get_output_tensor();
  if (out == nullptr) check_failed("tarq_tensor_o != nullptr", "");
  fmap_o_ = out->get_shape();
  axis_ = get_op_attr<int>(op, "axis");
  // A negative axis counts from the inputs' rank, not the output's: for rank-3 inputs -1 becomes
  // 2, the last but one of the four output dims.
  if (axis_ < 0) axis_ += static_cast<int>(fmap_i_[0].size());
  // The input shapes are compared first, because check_layout looks at input 0 only.
  check_shapes();
  check_layout();
  check_input_word_size(inputs_, kInput, sizeof(T));
}

template <typename T>
void Stack<T>::check_param() {
  if (inputs_.size() < 1)
    check_failed("inputs_.size() >= 1", ", Err: inputs size is " + std::to_string(inputs_.size()));
  check_shapes();
}

template <typename T>
void Stack<T>::check_shapes() const {
  for (size_t i = 1; i < fmap_i_.size(); ++i) {
    // Ranks are compared before dims, so the inner loop indexes fmap_i_[i] only once it is known
    // to be as long as fmap_i_[0].
    check_equal("fmap_i_[0].size() == fmap_i_[i].size()", static_cast<std::int64_t>(fmap_i_[0].size()),
                static_cast<std::int64_t>(fmap_i_[i].size()));
    for (size_t j = 0; j < fmap_i_[0].size(); ++j)
      check_equal("fmap_i_[0][j] == fmap_i_[i][j]", fmap_i_[0][j], fmap_i_[i][j]);
  }
}

template <typename T>
void Stack<T>::check_layout() const {
  const std::vector<int>& in = fmap_i_[0];
  const int rank = static_cast<int>(in.size());
  if (rank < 1 || rank > 3) not_support("Not support dim ", rank);
  if (rank == 1 && axis_ >= 1)
    check_failed("axis_ < 1", ", " + std::to_string(axis_) + " >= 1");
  const int out_rank = rank + 1;
  const std::string size_text = "fmap_o_.size() == " + std::to_string(out_rank);
  check_equal(size_text.c_str(), static_cast<std::int64_t>(fmap_o_.size()), out_rank);
  // Below 1 every axis of the rank-1 inputs stacks along the first dim.
  const int at = rank == 1 ? 0 : axis_;
  // The new dim may stand before any input dim but not after the last: rank 3 accepts 0, 1 and 2,
  // while 3 aborts.
  if (at < 0 || at > rank - 1) not_support("Not support axis ", axis_);
  // This index walks the input dims while j walks the output dims, and it stays put at the new
  // one. Three inputs of {2, 4} at axis 1 need the output {2, 3, 4}.
  int next = 0;
  for (int j = 0; j < out_rank; ++j) {
    const std::string index = std::to_string(j);
    if (j == at) {
      check_equal(("fmap_o_[" + index + "] == input_num_").c_str(), fmap_o_[static_cast<size_t>(j)], input_num_);
    } else {
      check_equal(("fmap_o_[" + index + "] == fmap_i_[0][" + std::to_string(next) + "]").c_str(),
                  fmap_o_[static_cast<size_t>(j)], in[static_cast<size_t>(next)]);
      ++next;
    }
  }
}

template <typename T>
void Stack<T>::read() {
  const std::vector<CPUTensorBuffer*>& buffers = checked_at(inputs_, std::string(kInput));
  const std::int64_t count = get_vec_mul(fmap_i_[0]);
  data_in_ptrs_.resize(static_cast<size_t>(input_num_), nullptr);
  for (int i = 0; i < input_num_; ++i) {
    const CPUTensorBuffer* buffer = checked_at(buffers, static_cast<size_t>(i));
    check_buffer_elements(buffer, count, "input buffer");
    data_in_ptrs_[static_cast<size_t>(i)] = buffer->data_as<const T>();
  }
  data_out_ptr_ = output_->data_as<T>();
}

template <typename T>
void Stack<T>::calculate() {
  check_layout();
  const std::vector<int>& in = fmap_i_[0];
  // This repeats the mapping in check_layout; the two must agree, or the blocks would be laid out
  // differently from the shape that was checked.
  const int at = in.size() == 1 ? 0 : axis_;
  // Output [outer..., N, inner...]: block o of input n goes to block o * N + n.
  std::int64_t outer = 1, inner = 1;
  // Dims before the new one multiply into outer, the rest into inner. Inputs A and B of {2, 3} at
  // axis 1 give outer 2 and inner 3, so the output is A[0..2], B[0..2], A[3..5], B[3..5].
  for (size_t j = 0; j < in.size(); ++j) (static_cast<int>(j) < at ? outer : inner) *= in[j];
  T* out = data_out_ptr_;
  for (std::int64_t o = 0; o < outer; ++o)
    for (int n = 0; n < input_num_; ++n) {
      // A zero dim can make inner 0; memcpy expects valid pointers even for zero bytes, so the
      // call is skipped then.
      if (inner > 0) std::memcpy(out, data_in_ptrs_[static_cast<size_t>(n)] + o * inner, static_cast<size_t>(inner) * sizeof(T));
      out += inner;
    }
}

template class Stack<int>;
template class Stack<float>;
template class Stack<double>;

}  // namespace wesk::cpu
