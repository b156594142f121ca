#pragma once

// StridedSlice<T>, the kernel of "strided_slice": per input dim the elements begin,
// begin + stride, ... short of end, with the masks of the slicing attributes. The slice is
// normalised once by tarq::validate_strided_slice and padded to four dims; the gather runs
// on four tasks when the run mode splits work.

#include <cstdint>
#include <vector>

#include "cpu_op_base.h"
#include "op/strided_walk.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT StridedSlice : public CPUOPBase {
 public:
  // Fatal for a missing tensor, more than 4 dims, every stop of the normalisation, an
  // output whose element count is not the slice's and an input buffer of another element
  // width.
  StridedSlice(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // check_param, then the gather (split over tasks in run modes 1 and 3).
  void calculate() override;
  void print_param() override {}
  void check_param() override;
  // Binds the buffers; the input must hold its shape's elements (fatal otherwise).
  void read() override;
  // Output elements [start, end).
  virtual void slice_range(std::int64_t start, std::int64_t end);

  const std::vector<int>& output_dims() const { return fmap_o_; }
  std::int64_t element_count() const { return count_; }

 protected:
  void calculate_thread();
  // Walks output elements [start, end): run(dst, src, count, step) per stretch of the last dim.
  template <typename Run>
  void gather(std::int64_t start, std::int64_t end, Run run) const {
    const T* in = data_in_ptr_;
    T* out = data_out_ptr_;
    walk_box(fmap_o_, steps_, base_, start, end, [&](std::int64_t a, std::int64_t s, std::int64_t n, std::int64_t step) {
      run(out + a, in + s, n, step);
    });
  }

  int task_num_ = 0;
  std::int64_t task_len_ = 0;
  std::vector<int> fmap_i_;
  std::vector<int> fmap_o_;
  std::int64_t count_ = 0;
  std::vector<int> begin_origin_;
  std::vector<int> end_origin_;
  std::vector<int> strides_origin_;
  std::vector<int> begin_;
  std::vector<int> end_;
  std::vector<int> strides_;
  int begin_mask_ = 0;
  int end_mask_ = 0;
  int ellipsis_mask_ = 0;
  int new_axis_mask_ = 0;
  int shrink_axis_mask_ = 0;
  // Input offset of the first gathered element and the input step per output dim.
  std::int64_t base_ = 0;
  std::vector<std::int64_t> steps_;
  const T* data_in_ptr_ = nullptr;
  T* data_out_ptr_ = nullptr;
};

extern template class StridedSlice<int>;
extern template class StridedSlice<float>;
extern template class StridedSlice<double>;

}  // namespace wesk::cpu
