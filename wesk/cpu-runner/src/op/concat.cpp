/*
 * Joins several tensors along one axis by copying runs of contiguous elements. The constructor
 * resolves the axis and checks the shapes, read() binds the pointers, and calculate() picks the
 * sequential or the task-based path by run mode. Both paths work out where each input starts on
 * the axis and go through copy_input(), which hands every run to the virtual copy_run(). ConcatFix
 * replaces only that last step and the binding, so the block arithmetic is shared.
 */
#include "op/concat.h"

#include <glog/logging.h>

#include <cstring>
#include <vector>
#include <string>

#include "cpu_helper.h"
#include "cpu_split.h"
#include "cpu_util.h"
#include "fix_rescale.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

// Runs in the constructor's initializer list, so an op without inputs is refused before any member
// depends on the shapes.
std::vector<Dimension> input_dims(const tarq::Op* op) {
  const int n = static_cast<int>(op->get_input_tensors(kInput).size());
  if (n < 1) check_failed("input_num >= 1", ", " + std::to_string(n) + " < 1");
  std::vector<Dimension> dims;
  dims.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) dims.emplace_back(input_shape_at_most(op, kInput, i, 5));
  return dims;
}

}  // namespace

template <typename T>
Concat<T>::Concat(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(input_dims(op)),
      fmap_o_(output_shape_at_most(op, 5)) {
  input_num_ = static_cast<int>(fmap_i_.size());
  const int axis = get_op_attr<int>(op, "axis");
  // For rank 4, axis -1 becomes 3, while -5 becomes -1 and is refused just below. The upper bound
  // is left to check_param().
  axis_ = axis < 0 ? axis + fmap_o_.ndims() : axis;
  if (axis_ < 0)
    check_failed("axis_ >= 0", ", Err: axis " + std::to_string(axis) + " for rank " + std::to_string(fmap_o_.ndims()));
  thread_num_ = input_num_;
  // The qualified name fixes which version runs: a virtual call made during construction would not
  // reach a derived class anyway.
  Concat<T>::check_param();
  check_input_word_size(inputs_, kInput, sizeof(T));
}

template <typename T>
void Concat<T>::print_param() {
  for (int i = 0; i < input_num_; ++i) fmap_i_[static_cast<size_t>(i)].to_string();
  fmap_o_.to_string();
}

template <typename T>
void Concat<T>::check_param() {
  const int rank = fmap_o_.ndims();
  if (axis_ >= rank)
    check_failed("axis_ < fmap_o_.ndims()", ", Err: " + std::to_string(axis_) + " >= " + std::to_string(rank));
  // Ranks are compared for all inputs first, because the loop below indexes every input by the
  // output's dimensions.
  for (int id = 0; id < input_num_; ++id) {
    const Dimension& in = fmap_i_[static_cast<size_t>(id)];
    if (in.ndims() != rank)
      check_failed("fmap_i_[id].ndims() == fmap_o_.ndims()",
                   ", Err: input " + std::to_string(id) + " has " + std::to_string(in.ndims()) + " dims, not " +
                       std::to_string(rank));
  }
  // On the axis the input sizes have to add up to the output's, elsewhere each has to equal it.
  // Inputs [2, 3, 4] and [2, 5, 4] on axis 1 need the output [2, 8, 4].
  for (int i = 0; i < rank; ++i) {
    std::int64_t tmp_dim = 0;
    for (int id = 0; id < input_num_; ++id) {
      const Dimension& in = fmap_i_[static_cast<size_t>(id)];
      if (i == axis_)
        tmp_dim += in.dim(i);
      else if (fmap_o_.dim(i) != in.dim(i))
        check_failed("fmap_o_.dim(i) == fmap_i_[id].dim(i)",
                     ", Err: " + std::to_string(fmap_o_.dim(i)) + " != " + std::to_string(in.dim(i)));
    }
    if (i == axis_ && fmap_o_.dim(i) != tmp_dim)
      check_failed("fmap_o_.dim(i) == tmp_dim",
                   ", Err: " + std::to_string(fmap_o_.dim(i)) + " != " + std::to_string(tmp_dim));
  }
}

template <typename T>
void Concat<T>::read() {
  data_in_.assign(static_cast<size_t>(input_num_), nullptr);
  const std::vector<CPUTensorBuffer*>& buffers = checked_at(inputs_, std::string(kInput));
  for (int i = 0; i < input_num_; ++i) {
    const CPUTensorBuffer* buffer = checked_at(buffers, static_cast<size_t>(i));
    check_buffer_elements(buffer, fmap_i_[static_cast<size_t>(i)].count(), "input buffer");
    data_in_[static_cast<size_t>(i)] = buffer->data_as<const T>();
  }
  data_out_ = output_->data_as<T>();
}

template <typename T>
void Concat<T>::calculate() {
  if (run_mode_splits(CpuRunnerSettings::instance().get_run_mode()))
    concat_thread();
  else
    concat_normal();
}

template <typename T>
void Concat<T>::copy_input(int k, int at) {
  // Ranks agree (checked), so input k is `outer` blocks of `block` contiguous elements, and
  // block j lands at j * out_block in the output, shifted by `at` positions on the axis.
  const Dimension& in = fmap_i_[static_cast<size_t>(k)];
  // The output's stride serves for the inputs too, since all dims after the axis agree. For input
  // 1 of [2, 3, 4] and [2, 5, 4] on axis 1, inner is 4, block 20, out_block 32 and outer 2; with
  // at = 3 its blocks land at output offsets 12 and 44.
  const std::int64_t inner = fmap_o_.strides()[static_cast<size_t>(axis_)];
  const std::int64_t block = inner * in.dim(axis_);
  const std::int64_t out_block = inner * fmap_o_.dim(axis_);
  const std::int64_t outer = in.count() / block;
  const T* src = data_in_[static_cast<size_t>(k)];
  T* dst = data_out_ + at * inner;
  for (std::int64_t j = 0; j < outer; ++j) copy_run(k, src + j * block, dst + j * out_block, block);
}

template <typename T>
void Concat<T>::copy_run(int, const T* src, T* dst, std::int64_t count) {
  std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(T));
}

template <typename T>
void Concat<T>::concat_normal() {
  int at = 0;
  for (int k = 0; k < input_num_; ++k) {
    copy_input(k, at);
    at += fmap_i_[static_cast<size_t>(k)].dim(axis_);
  }
}

template <typename T>
void Concat<T>::concat_thread() {
  thread_num_ = input_num_;
  // Start positions are summed up front, so no task waits for another to learn its place. Axis
  // sizes 3, 5 and 2 give starts 0, 3 and 8.
  std::vector<int> at(static_cast<size_t>(thread_num_));
  for (int k = 1; k < thread_num_; ++k)
    at[static_cast<size_t>(k)] = at[static_cast<size_t>(k - 1)] + fmap_i_[static_cast<size_t>(k - 1)].dim(axis_);
  // One task per input; every task ends before the first failure is passed on. Inputs too
  // small to pay for the pool's hand-over are copied one after another here, the same way.
  const TaskList copy = [this, &at](std::int64_t k) { copy_input(static_cast<int>(k), at[static_cast<size_t>(k)]); };
  if (element_tasks(fmap_o_.count(), thread_num_) == 1) return run_task_list_here(thread_num_, copy);
  run_task_list(thread_num_, copy);
}

template <typename T>
ConcatFix<T>::ConcatFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                        CPUTensorBuffer* output)
    : Concat<T>(subgraph, op, std::move(inputs), output) {
  // With qdq_enabled the "fix_point" attributes are not read, and every shift becomes 0.
  const bool qdq = get_attr_or_default<bool>(op, "qdq_enabled", false);
  for (int i = 0; i < this->input_num_; ++i) {
    const tarq::Tensor* t = find_input_tensor(op, kInput, i);
    if (t == nullptr) check_failed("tarq_tensor_i != nullptr", "");
    fp_inputs_.push_back(qdq ? 0 : t->get_attr<int>("fix_point"));
  }
  const tarq::Tensor* out = op->get_output_tensor();
  if (out == nullptr) check_failed("tarq_tensor_o != nullptr", "");
  fp_output_ = qdq ? 0 : out->get_attr<int>("fix_point");
  // The shift is output minus input: an input at fix point 5 and an output at 3 give -2.
  for (int fp : fp_inputs_) shift_.push_back(fp_output_ - fp);
}

template <typename T>
void ConcatFix<T>::read() {
  Concat<T>::read();
  shift_.assign(static_cast<size_t>(this->input_num_), 0);
  for (int i = 0; i < this->input_num_; ++i)
    shift_[static_cast<size_t>(i)] = fp_output_ - fp_inputs_[static_cast<size_t>(i)];
}

// Reached through copy_input() on either path. An input with shift 0 still goes through
// fix_rescale() with the rounding mode and the data limits, not through the plain memory copy of
// the base class.
template <typename T>
void ConcatFix<T>::copy_run(int k, const T* src, T* dst, std::int64_t count) {
  const int shift = shift_[static_cast<size_t>(k)];
  for (std::int64_t e = 0; e < count; ++e)
    dst[e] = fix_rescale<T>(static_cast<double>(src[e]), shift, this->round_mode_, this->data_min_, this->data_max_);
}

template class Concat<int>;
template class Concat<float>;
template class Concat<double>;
template class ConcatFix<int>;
template class ConcatFix<float>;
template class ConcatFix<double>;

}  // namespace wesk::cpu
