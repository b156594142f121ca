#include "op/permute.h"

#include <limits>
#include <string>

#include "cpu_helper.h"
#include "cpu_types.h"
#include "op/strided_walk.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

// Tensors of any rank.
constexpr size_t kAnyRank = std::numeric_limits<size_t>::max();

}  // namespace

template <typename T>
Permute<T>::Permute(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  o_shape_ = output_shape_at_most(op, kAnyRank);
  o_tail_count_ = tail_counts(o_shape_);
  i_shape_ = input_shape_at_most(op, kInput, 0, kAnyRank);
  i_tail_count_ = tail_counts(i_shape_);
  order_ = get_op_attr<std::vector<int>>(op, "order");
  const size_t n = i_shape_.size();
  if (n < 1) check_failed("i_shape_.size() >= 1", ", 0 < 1");
  if (o_shape_.size() != n)
    check_failed("o_shape_.size() == i_shape_.size()", ", " + std::to_string(o_shape_.size()) + " != " +
                                                            std::to_string(n));
  if (n >= 2) {
    std::vector<bool> seen(n, false);
    bool permutation = order_.size() == n;
    for (size_t j = 0; permutation && j < n; ++j) {
      const int k = order_[j];
      permutation = k >= 0 && static_cast<size_t>(k) < n && !seen[static_cast<size_t>(k)];
      if (permutation) seen[static_cast<size_t>(k)] = true;
    }
    if (!permutation)
      check_failed("order_ is a permutation of 0 .. " + std::to_string(n - 1),
                   ", [" + vec_to_string(order_, ", ") + "]");
  }
  for (size_t j = 0; j < n; ++j) {
    const int from = n >= 2 ? i_shape_[static_cast<size_t>(order_[j])] : i_shape_[j];
    if (o_shape_[j] != from)
      check_failed("o_shape_[j] == i_shape_[order_[j]]",
                   ", [" + vec_to_string(o_shape_, ", ") + "] from [" + vec_to_string(i_shape_, ", ") + "]");
  }
  check_input_word_size(inputs_, kInput, sizeof(T));
}

template <typename T>
void Permute<T>::read() {
  data_in_ptr_ = bind_input<T>(inputs_, kInput, i_tail_count_[0]);
  data_out_ptr_ = output_->data_as<T>();
}

template <typename T>
void Permute<T>::calculate() {
  read();
  const size_t n = o_shape_.size();
  if (o_tail_count_[0] <= 0) return;
  // Output-major: output coordinate j steps the input by the stride of input dim order_[j].
  std::vector<std::int64_t> steps(n, 1);
  if (n >= 2)
    for (size_t j = 0; j < n; ++j) steps[j] = i_tail_count_[static_cast<size_t>(order_[j]) + 1];
  const T* in = data_in_ptr_;
  T* out = data_out_ptr_;
  walk_box(o_shape_, steps, 0, 0, o_tail_count_[0],
           [in, out](std::int64_t a, std::int64_t s, std::int64_t count, std::int64_t step) {
             copy_stretch(out + a, in + s, count, step);
           });
}

template class Permute<int>;
template class Permute<float>;
template class Permute<double>;

}  // namespace wesk::cpu
