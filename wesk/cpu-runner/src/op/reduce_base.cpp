/*
 * Reduces a tensor along chosen axes inside a private copy of the input, then gathers the results
 * into the output. Construction normalizes the axes and derives the reduced shape, read() refills
 * the copy, and calculate() calls the virtual reduce() before gathering. Folding overwrites the
 * copy, so every calculate() needs a fresh read() before it. Subclasses supply only the step
 * between two elements, except the mean, which also scales the sums.
 */
#include "op/reduce_base.h"

#include <glog/logging.h>

#include <cmath>
#include <string>

#include "cpu_helper.h"
#include "cpu_op_choice.h"
#include "cpu_util.h"
#include "op/pool_fix.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

// Runs in the constructor's initializer list, before its body, so the missing tensor has to be
// caught here.
Dimension input_dimension(const tarq::Op* op) {
  const tarq::Tensor* tarq_tensor_i = find_input_tensor(op, kInput, 0);
  CHECK(tarq_tensor_i != nullptr);
  return Dimension(tarq_tensor_i->get_shape());
}

}  // namespace

template <typename T>
ReduceBase<T>::ReduceBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                          CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output), fmap_i_(input_dimension(op)), fmap_o_(fmap_i_) {
  const tarq::Tensor* tarq_tensor_o = op->get_output_tensor();
  CHECK(tarq_tensor_o != nullptr);
  const Dimension declared_output(tarq_tensor_o->get_shape());
  reduce_dims_ = op->get_attr<std::vector<int>>("axis");
  keep_dims_ = op->get_attr<bool>("keep_dims");
  const int rank = fmap_i_.ndims();
  std::vector<int> reduced = fmap_i_.dims();
  // The reference makes negative axes positive in reduce_dims_ itself, since fold() and the mean
  // index dims with these entries directly. For shape {2, 3, 4} and axis -1, a becomes 2 and the
  // reduced shape is {2, 3, 1}.
  for (int& a : reduce_dims_) {
    if (a >= rank)
      check_failed("reduce_dims_[i] < (int)fmap_i_.ndims()", ", " + std::to_string(a) + " >= " + std::to_string(rank));
    if (a < -rank)
      check_failed("reduce_dims_[i] >= -(int)fmap_i_.ndims()",
                   ", " + std::to_string(a) + " < -" + std::to_string(rank));
    if (a < 0) a += rank;
    reduced[static_cast<std::size_t>(a)] = 1;
  }
  // The reduced axes stay as dims of 1, so input and output have the same rank and calculate() can
  // pair their strides axis by axis.
  fmap_o_ = Dimension(reduced);
  // Only element counts are compared, so a declared {2, 3} and a declared {2, 3, 1} both match a
  // reduced {2, 3, 1}.
  if (declared_output.num() != fmap_o_.num())
    check_failed("fmap_o_.num() == output num",
                 ", " + std::to_string(fmap_o_.num()) + " != " + std::to_string(declared_output.num()));
  check_buffer_word_size(output_, sizeof(T), "output");
}

template <typename T>
void ReduceBase<T>::read() {
  const CPUTensorBuffer* input = checked_at(checked_at(inputs_, kInput), 0);
  const std::int64_t count = fmap_i_.num();
  check_buffer_elements(input, count, "input buffer");
  check_buffer_elements(output_, fmap_o_.num(), "output");
  data_buf_.resize(static_cast<std::size_t>(count));
  // Taken after the resize, which may move the storage.
  data_in_ = data_buf_.data();
  const tarq::Tensor* tensor = find_input_tensor(tarq_op_, kInput, 0);
  const Elem held = tensor != nullptr ? held_elem(tensor->get_data_type()) : elem_of<T>();
  if (held != elem_of<T>()) {
    // The instance follows the output type; an input of another kind is converted.
    with_words(held, input->data_ptr(), [&](const auto* words) {
      for (std::int64_t i = 0; i < count; ++i) {
        if constexpr (std::is_same_v<T, int>)
          data_in_[i] = trunc_to_int32(static_cast<double>(words[i]));
        else
          data_in_[i] = static_cast<T>(words[i]);
      }
    });
  } else {
    const T* words = input->data_as<const T>();
    std::copy(words, words + count, data_in_);
  }
  data_out_ = output_->data_as<T>();
}

template <typename T>
void ReduceBase<T>::calculate() {
  reduce();
  const int out_num = fmap_o_.num();
  const int rank = fmap_o_.ndims();
  const std::vector<int>& so = fmap_o_.strides();
  const std::vector<int>& si = fmap_i_.strides();
  // Splits the output index into coordinates with the output strides and rebuilds the offset with
  // the input strides. A reduced axis yields coordinate 0, where fold() left the result. For input
  // {2, 3} reduced along axis 1, the strides are {1, 1} and {3, 1}, so output 1 reads offset 3,
  // the start of the second row.
  for (int i = 0; i < out_num; ++i) {
    int r = i;
    std::int64_t offset = 0;
    for (int j = 0; j < rank; ++j) {
      offset += static_cast<std::int64_t>(r / so[j]) * si[j];
      r %= so[j];
    }
    data_out_[i] = data_in_[offset];
  }
}

template <typename T>
void ReduceBase<T>::print_param() {
  fmap_i_.to_string();
  fmap_o_.to_string();
}

template <typename T>
void ReduceBase<T>::check_param() {
  CHECK(inputs_.size() == 1);
  CHECK((int)reduce_dims_.size() <= fmap_i_.ndims()) << ", " << reduce_dims_.size() << " > " << fmap_i_.ndims();
  for (size_t i = 0; i < reduce_dims_.size(); ++i)
    CHECK(reduce_dims_[i] < (int)fmap_i_.ndims()) << ", " << reduce_dims_[i] << " >= " << fmap_i_.ndims();
}

template <typename T>
void ReduceMax<T>::reduce() {
  this->fold([](T o, T v) { return v > o ? v : o; });
}

template <typename T>
void ReduceMin<T>::reduce() {
  // A comparison with NaN is false, so o is kept: a later NaN is skipped, while one in the first
  // slice remains.
  this->fold([](T o, T v) { return o > v ? v : o; });
}

template <typename T>
void ReduceSum<T>::reduce() {
  this->fold(&element_add<T>);
}

template <typename T>
void ReduceProd<T>::reduce() {
  this->fold(&element_mul<T>);
}

// The pair is ordered multiplier first, then shift exponent.
std::pair<int, int> mean_multiplier_shift(int n) {
  const ReciprocalMultiplier m = reciprocal_multiplier(n);
  return {static_cast<int>(m.d), m.c};
}

template <typename T>
void ReduceMean<T>::sum_with_factor(double& p, float& q) {
  p = 1.0;
  q = 1.0f;
  for (int a : this->reduce_dims_) {
    // The divisor is the input's dim, as the output's is already 1. For two axes, p ends as M0 *
    // M1 and q as 2^(S0 + S1).
    const auto [m, s] = mean_multiplier_shift(this->fmap_i_.dim(a));
    p = p * m;
    q = static_cast<float>(static_cast<double>(q) * std::ldexp(1.0, s));
  }
  this->fold(&element_add<T>);
}

template <typename T>
void ReduceMean<T>::reduce() {
  double p = 1.0;
  float q = 1.0f;
  sum_with_factor(p, q);
  const double f = p / static_cast<double>(q);
  const std::int64_t num = this->fmap_i_.num();
  // Scaling once after all folds means the int instance truncates a single time, not once per
  // axis. The loop covers the whole copy, though the gather picks up only the positions at
  // coordinate 0 of the reduced axes.
  for (std::int64_t i = 0; i < num; ++i) {
    const double v = static_cast<double>(this->data_in_[i]) * f;
    if constexpr (std::is_same_v<T, int>)
      this->data_in_[i] = trunc_to_int32(v);
    else
      this->data_in_[i] = static_cast<T>(v);
  }
}

// These match the extern template declarations in the header, which keep other sources from
// instantiating the members themselves; a further element type needs an entry in both places.
template class ReduceBase<int>;
template class ReduceBase<float>;
template class ReduceBase<double>;
template class ReduceMax<int>;
template class ReduceMax<float>;
template class ReduceMax<double>;
template class ReduceMin<int>;
template class ReduceMin<float>;
template class ReduceMin<double>;
template class ReduceSum<int>;
template class ReduceSum<float>;
template class ReduceSum<double>;
template class ReduceProd<int>;
template class ReduceProd<float>;
template class ReduceProd<double>;
template class ReduceMean<int>;
template class ReduceMean<float>;
template class ReduceMean<double>;

}  // namespace wesk::cpu
