#pragma once

// Softmax<T>, the kernel of "softmax": y = exp(x - m) / sum exp(x - m) along the axis "axis"
// of a tensor of at most 6 dims, m the row's largest element. Whatever T is, the rows are
// computed in single precision on a float copy of the whole tensor; the int instance then
// truncates (1 only where a probability is exactly 1.0). In run modes 1 and 3 the rows are
// split over get_thread_num() tasks.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"

namespace wesk::cpu {

// The softmax of n contiguous floats: m the first largest element (by <), out[i] =
// expf(in[i] - m) summed in float in element order, then each out[i] divided by the sum.
// `out` may be `in`.
BRELAN_EXPORT void softmax_row(const float* in, std::int64_t n, float* out);

template <typename T>
class BRELAN_EXPORT Softmax : public CPUOPBase {
 public:
  Softmax(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override;
  void check_param() override;
  void read() override;
  // 5 times the element count.
  std::int64_t get_workload() override;

  int axis() const { return axis_; }
  int axis_stride() const { return axis_stride_; }
  std::uint32_t row_num() const { return row_num_; }
  std::uint32_t chunk() const { return chunk_; }
  const Dimension& fmap_i() const { return fmap_i_; }
  const Dimension& fmap_o() const { return fmap_o_; }

 private:
  // Every row of data_f_, split over tasks in run modes 1 and 3.
  void softmax();
  void softmax_thread();
  // Rows [begin, end) of data_f_; `tmp` is scratch of one row for the strided ones.
  void softmax_rows(std::int64_t begin, std::int64_t end, std::vector<float>& tmp);
  void softmax_row_strided(std::uint32_t row, std::vector<float>& tmp);

  std::uint32_t thread_num_ = 0;
  std::uint32_t chunk_ = 0;
  int axis_stride_ = 0;
  std::uint32_t row_num_ = 0;
  Dimension fmap_i_;
  Dimension fmap_o_;
  std::vector<float> data_f_;
  int axis_ = 0;
  const T* data_in_ = nullptr;
  T* data_out_ = nullptr;
};

extern template class Softmax<int>;
extern template class Softmax<float>;
extern template class Softmax<double>;

}  // namespace wesk::cpu
