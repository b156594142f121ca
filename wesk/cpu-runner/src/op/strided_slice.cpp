/*
 * Gathers a strided slice of up to four dims into a dense output. The constructor turns the
 * normalised begin, end and strides into an output shape, a base offset and one source step per
 * dim; read binds the buffers, and calculate runs slice_range over the whole output or over one
 * range per task. A range finds its source position from its start alone, so ranges do not depend
 * on each other's order. As slice_range is virtual, a derived kernel can replace the gather and
 * keep the set-up and the split.
 */
#include "op/strided_slice.h"

#include <algorithm>
#include <string>

#include "alg/data_moves.h"
#include "cpu_helper.h"
#include "cpu_split.h"
#include "tarq/util/tool_function.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

std::string size_detail(size_t left, size_t right) {
  return ", " + std::to_string(left) + " != " + std::to_string(right);
}

}  // namespace

template <typename T>
StridedSlice<T>::StridedSlice(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                              CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  task_num_ = get_thread_num();
  fmap_i_ = input_shape_at_most(op, kInput, 0, 4);
  const std::vector<int> o_shape = output_shape_at_most(op, 4);
  begin_origin_ = get_op_attr<std::vector<int>>(op, "begin");
  end_origin_ = get_op_attr<std::vector<int>>(op, "end");
  strides_origin_ = get_op_attr<std::vector<int>>(op, "strides");
  begin_mask_ = get_attr_or_default<int>(op, "begin_mask", 0);
  end_mask_ = get_attr_or_default<int>(op, "end_mask", 0);
  ellipsis_mask_ = get_attr_or_default<int>(op, "ellipsis_mask", 0);
  new_axis_mask_ = get_attr_or_default<int>(op, "new_axis_mask", 0);
  shrink_axis_mask_ = get_attr_or_default<int>(op, "shrink_axis_mask", 0);

  const size_t rank = fmap_i_.size();
  begin_.assign(rank, 0);
  end_.assign(rank, 0);
  strides_.assign(rank, 0);
  std::vector<int> final_shape;
  tarq::validate_strided_slice(op, begin_, end_, strides_, final_shape);
  // Padding comes after the normalisation, which works at the input's own rank. A {5, 6} input
  // becomes {1, 1, 5, 6}; the added dims begin at 0 and so add nothing to base_.
  const size_t pad = 4 - rank;
  begin_.insert(begin_.begin(), pad, 0);
  end_.insert(end_.begin(), pad, 1);
  strides_.insert(strides_.begin(), pad, 1);
  fmap_i_.insert(fmap_i_.begin(), pad, 1);

  fmap_o_.assign(4, 0);
  for (size_t k = 0; k < 4; ++k) fmap_o_[k] = static_cast<int>(tarq::slice_count(begin_[k], end_[k], strides_[k]));
  count_ = get_vec_mul(fmap_o_);
  const std::vector<std::int64_t> i_tail = tail_counts(fmap_i_);
  steps_.assign(4, 0);
  base_ = 0;
  for (size_t k = 0; k < 4; ++k) {
    // For input {1, 1, 5, 6}, begin {0, 0, 1, 2} and strides {1, 1, 2, 3}, the steps are {30, 30,
    // 12, 3} and base_ ends at 6 + 2 = 8.
    steps_[k] = i_tail[k + 1] * strides_[k];
    // The normalisation clamps begin and end, so every gathered coordinate lies inside.
    base_ += i_tail[k + 1] * begin_[k];
  }
  const std::int64_t o_count = get_vec_mul(o_shape);
  // Element counts are compared rather than shapes, since the op's output need not have the four
  // padded dims. An empty output shape is accepted for a slice of one element.
  if (o_count != count_ && !(o_shape.empty() && count_ == 1))
    check_failed("count_ == output element count", ", " + std::to_string(count_) + " != " + std::to_string(o_count));
  task_len_ = ceil_div(count_, task_num_);
  check_input_word_size(inputs_, kInput, sizeof(T));
}

template <typename T>
void StridedSlice<T>::check_param() {
  if (inputs_.size() != 1) check_failed("inputs_.size() == 1", "");
  if (begin_origin_.size() != strides_origin_.size())
    check_failed("begin_origin_.size() == strides_origin_.size()",
                 size_detail(begin_origin_.size(), strides_origin_.size()));
  if (end_origin_.size() != strides_origin_.size())
    check_failed("end_origin_.size() == strides_origin_.size()", size_detail(end_origin_.size(), strides_origin_.size()));
  // Clearing the lowest set bit leaves something only when two or more are set: 4 & 3 is 0 and
  // passes, 6 & 5 is 4 and fails.
  if (ellipsis_mask_ && ((ellipsis_mask_ & (ellipsis_mask_ - 1)) != 0))
    check_failed("!(ellipsis_mask_ && ((ellipsis_mask_ & (ellipsis_mask_ - 1)) != 0))",
                 ", multiple ellipses in slice spec not allowed");
}

template <typename T>
void StridedSlice<T>::read() {
  data_in_ptr_ = bind_input<T>(inputs_, kInput, get_vec_mul(fmap_i_));
  data_out_ptr_ = output_->data_as<T>();
}

template <typename T>
void StridedSlice<T>::calculate() {
  check_param();
  if (run_mode_splits(CpuRunnerSettings::instance().get_run_mode()))
    calculate_thread();
  else
    slice_range(0, count_);
}

template <typename T>
void StridedSlice<T>::calculate_thread() {
  run_tasks(count_, task_num_, [this](std::int64_t start, std::int64_t end) { slice_range(start, end); });
}

template <typename T>
void StridedSlice<T>::slice_range(std::int64_t start, std::int64_t end) {
  // Whole planes of the last two dims in one gather where the range holds them, else
  // whole rows of the last dim, else the part of a row at either end of the range.
  const bool stream = static_cast<std::uint64_t>(count_) * sizeof(T) >= moves::kStreamBytes;
  const moves::Isa isa = moves::usable_isa();
  const std::int64_t o1 = fmap_o_[1], o2 = fmap_o_[2], o3 = fmap_o_[3];
  const std::int64_t plane = o2 * o3;
  moves::GatherRows g;
  g.limit = data_in_ptr_ + get_vec_mul(fmap_i_);
  g.row_step = steps_[2];
  g.step = steps_[3];
  for (std::int64_t a = start; a < end;) {
    // These are the row-major coordinates of output element a: in an output of {1, 2, 3, 4},
    // element 17 lies at n 0, h 1, w 1, c 1. An empty range never reaches these divisions.
    const std::int64_t n = a / (o1 * plane), h = a / plane % o1, w = a / o3 % o2, c = a % o3;
    g.dst = data_out_ptr_ + a;
    g.src = data_in_ptr_ + base_ + n * steps_[0] + h * steps_[1] + w * steps_[2] + c * steps_[3];
    if (c == 0 && a + o3 <= end) {
      // The rows stop at the end of the plane, because the next plane lies steps_[1] away from
      // this one. In an output of {1, 2, 3, 4}, the range [6, 24) is gathered as 2 elements, then
      // 1 row, then 3 rows.
      g.rows = std::min(o2 - w, (end - a) / o3);
      g.count = o3;
    } else {
      g.rows = 1;
      g.count = std::min(o3 - c, end - a);
    }
    moves::gather(g, sizeof(T), stream, isa);
    a += g.rows * g.count;
  }
  if (stream) moves::stream_fence();
}

template class StridedSlice<int>;
template class StridedSlice<float>;
template class StridedSlice<double>;

}  // namespace wesk::cpu
