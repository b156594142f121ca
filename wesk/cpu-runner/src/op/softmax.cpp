/*
 * Computes a softmax along one axis in single precision, whatever the element type. The read
 * method binds the typed pointers; calculate then copies the input into the float buffer data_f_,
 * normalises the rows there in place and converts the result into the output, so read has to run
 * first. Rows whose elements are adjacent are handled where they lie, the others pass through a
 * scratch vector of one row. Tasks can share data_f_ without locks because no two rows have an
 * element in common.
 */
#include "op/softmax.h"

#include <glog/logging.h>

#include <cmath>
#include <type_traits>

#include "cpu_helper.h"
#include "cpu_split.h"
#include "cpu_types.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
const std::size_t kMaxRank = 6;

}  // namespace

void softmax_row(const float* in, std::int64_t n, float* out) {
  if (n <= 0) return;
  // For finite input, subtracting the largest element keeps every exponent at or below 0, so exp
  // cannot overflow and the sum holds at least one term of 1. For {1000, 1001} the terms are
  // exp(-1) and exp(0), which give about 0.269 and 0.731.
  float m = in[0];
  for (std::int64_t i = 1; i < n; ++i)
    if (m < in[i]) m = in[i];
  float sum = 0.0f;
  for (std::int64_t i = 0; i < n; ++i) {
    // The maximum is already fixed and in[i] is read before out[i] is written, which is what
    // allows both pointers to name the same row.
    out[i] = std::exp(in[i] - m);
    sum += out[i];
  }
  for (std::int64_t i = 0; i < n; ++i) out[i] = out[i] / sum;
}

template <typename T>
Softmax<T>::Softmax(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(input_shape_at_most(op, kInput, 0, kMaxRank)),
      fmap_o_(output_shape_at_most(op, kMaxRank)) {
  axis_ = check_axis(op->get_attr<int>("axis"), fmap_i_.ndims(), "axis");
  // The rows are copied in and out by the input's count through a copy of the output's.
  check_elementwise_input(inputs_, kInput, fmap_i_.count(), fmap_o_.count(), sizeof(T));
  data_f_.assign(static_cast<std::size_t>(fmap_o_.count()), 0.0f);
  axis_stride_ = fmap_i_.strides()[static_cast<std::size_t>(axis_)];
  // A row is one line along the axis: dims {2, 3, 4} with axis 1 give 24 / 3 = 8 rows of 3
  // elements, spaced 4 apart.
  row_num_ = static_cast<std::uint32_t>(fmap_i_.count() / fmap_i_.dim(axis_));
  thread_num_ = static_cast<std::uint32_t>(get_thread_num());
  chunk_ = static_cast<std::uint32_t>(ceil_div(row_num_, thread_num_));
}

template <typename T>
void Softmax<T>::check_param() {
  CHECK(inputs_.size() == 1);
  if (fmap_i_.dims() != fmap_o_.dims())
    check_failed("fmap_i_ == fmap_o_",
                 vec_to_string(fmap_i_.dims(), ",") + " != " + vec_to_string(fmap_o_.dims(), ","));
}

template <typename T>
void Softmax<T>::print_param() {
  fmap_i_.to_string();
  fmap_o_.to_string();
}

template <typename T>
void Softmax<T>::read() {
  data_in_ = inputs_.at(kInput).at(0)->template data_as<const T>();
  data_out_ = output_->data_as<T>();
}

template <typename T>
std::int64_t Softmax<T>::get_workload() {
  // Counted in 32 bits, as the workload totals have always been.
  workload_ = wrap_mul<std::int32_t>(5, fmap_i_.count());
  return workload_;
}

template <typename T>
void Softmax<T>::calculate() {
  const std::int64_t n = fmap_i_.count();
  for (std::int64_t i = 0; i < n; ++i) data_f_[i] = static_cast<float>(data_in_[i]);
  softmax();
  for (std::int64_t i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<T, int>)
      data_out_[i] = trunc_to_int32(data_f_[i]);
    else
      data_out_[i] = static_cast<T>(data_f_[i]);
  }
}

template <typename T>
void Softmax<T>::softmax() {
  if (run_mode_splits(CpuRunnerSettings::instance().get_run_mode())) return softmax_thread();
  std::vector<float> tmp;
  softmax_rows(0, row_num_, tmp);
}

template <typename T>
void Softmax<T>::softmax_thread() {
  // Each row is its own softmax whichever task takes it; a row's exponentials cost some
  // 64 multiply-adds each, and few rows take fewer tasks.
  const std::int64_t row_work = std::int64_t{64} * fmap_i_.dim(axis_);
  const int tasks = tasks_worth(row_num_, row_work, static_cast<int>(thread_num_));
  run_tasks(row_num_, tasks, [this](std::int64_t begin, std::int64_t end) {
    // The scratch row belongs to the task, since concurrent tasks would overwrite a shared one.
    std::vector<float> tmp;
    softmax_rows(begin, end, tmp);
  });
}

template <typename T>
void Softmax<T>::softmax_rows(std::int64_t begin, std::int64_t end, std::vector<float>& tmp) {
  const std::int64_t len = fmap_i_.dim(axis_);
  for (std::int64_t r = begin; r < end; ++r) {
    if (axis_stride_ == 1) {
      float* row = data_f_.data() + r * len;
      softmax_row(row, len, row);
    } else {
      softmax_row_strided(static_cast<std::uint32_t>(r), tmp);
    }
  }
}

template <typename T>
void Softmax<T>::softmax_row_strided(std::uint32_t row, std::vector<float>& tmp) {
  const std::int64_t len = fmap_i_.dim(axis_);
  const std::int64_t inner = axis_stride_;
  // The row number splits into the position before the axis and the one after it. With dims {2, 3,
  // 4}, axis 1 and row 5, both indices are 1, and the row gathers elements 13, 17 and 21.
  const std::int64_t outer_index = row / inner;
  const std::int64_t inner_index = row % inner;
  tmp.assign(static_cast<std::size_t>(len), 0.0f);
  for (std::int64_t k = 0; k < len; ++k) tmp[k] = data_f_[(outer_index * len + k) * inner + inner_index];
  softmax_row(tmp.data(), len, tmp.data());
  for (std::int64_t k = 0; k < len; ++k) data_f_[(outer_index * len + k) * inner + inner_index] = tmp[k];
}

template class Softmax<int>;
template class Softmax<float>;
template class Softmax<double>;

}  // namespace wesk::cpu
