#pragma once

// Eltwise<T>: the kernel of "eltwise" (the sum "ADD" or product "MUL" of one or more inputs
// of at most 5 dims, broadcasting dims of 1) and the base of the element-wise kernels that
// share its shapes, task split and run steps (the fix-point unary ops here; the fix-point,
// quantized and quantized-linear eltwise kernels).
//
// Deriving a kernel:
//
//   template <typename T>
//   class BRELAN_EXPORT MyEltwise : public Eltwise<T> {
//    public:
//     MyEltwise(const tarq::Subgraph* s, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* out)
//         : Eltwise<T>(s, op, std::move(inputs), out, typename Eltwise<T>::AsBase{}) { ... }
//     void eltwise_range(std::uint32_t start, std::uint32_t end) override { ... }
//   };
//
// The AsBase constructor runs every step of construction but the check of "type" that the
// "eltwise" op needs (ADD or MUL): derived kernels read "type" as they need it, or carry
// none. The inherited calculate runs eltwise_range over the whole output, on
// get_thread_num() tasks in run modes 1 and 3 (a task's exception reaches the caller), else
// on the calling thread; calculate_serial always runs it once on the calling thread.
// eltwise_range(start, end) writes output elements [start, end) only and may run on four
// tasks at once, so it only reads the members. source_index(j, i, coord) gives the element of
// input j that output element i reads.
//
// Input shapes are aligned to the output at their last dims at construction (missing leading
// dims become 1); an input of higher rank than the output is fatal there. read() fills the
// output with 1 for "MUL" and 0 otherwise before every run.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"
#include "op/broadcast_rows.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT Eltwise : public CPUOPBase {
 public:
  // Tag of the constructor that derived kernels use.
  struct AsBase {};

  // The "eltwise" kernel: "type" is required and must be ADD or MUL (any case).
  Eltwise(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override;
  void check_param() override;
  void read() override;
  // The output element count.
  std::int64_t get_workload() override;

  // The element kernel over output elements [start, end).
  virtual void eltwise_range(std::uint32_t start, std::uint32_t end);

  // eltwise_range over the whole output on the calling thread, whatever the run mode.
  void calculate_serial();

  // The input arguments the kernel reads.
  static const std::vector<std::string> arg_names;

  // Input shapes aligned to the output's rank, and the output's.
  const std::vector<Dimension>& fmap_i() const { return fmap_i_; }
  const Dimension& fmap_o() const { return fmap_o_; }
  const std::string& type() const { return type_; }
  int input_num() const { return input_num_; }
  bool broadcast() const { return broadcast_; }
  bool fix_mode() const { return fix_mode_; }
  const std::vector<int>& fix_point() const { return fix_point_; }
  const std::vector<int>& shift() const { return shift_; }
  int chunk() const { return chunk_; }
  int thread_num() const { return thread_num_; }

 protected:
  Eltwise(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output, AsBase);

  // eltwise_range over the whole output on thread_num_ tasks of chunk_ elements.
  void eltwise_thread();

  // The flat index into input j of output element i: i itself without broadcasting, else
  // the output coordinates of i modulo input j's dims. `coord` is scratch of the output's
  // rank, allocated once per range.
  std::uint32_t source_index(int j, std::uint32_t i, std::vector<int>& coord) const {
    if (!broadcast_) return i;
    fmap_o_.offset_to_coord_into(static_cast<int>(i), coord);
    const Dimension& in = fmap_i_[static_cast<std::size_t>(j)];
    std::uint32_t c = 0;
    for (int d = 0; d < in.ndims(); ++d)
      c += static_cast<std::uint32_t>((coord[static_cast<std::size_t>(d)] % in.dim(d)) * in.strides()[d]);
    return c;
  }

  std::vector<Dimension> fmap_i_;
  Dimension fmap_o_;
  // The inputs' offsets per row of the output.
  BroadcastRows rows_;
  // The "type" attribute upper-cased; empty when the op has none.
  std::string type_;
  int input_num_ = 0;
  bool broadcast_ = false;
  std::vector<T*> data_in_;
  T* data_out_ = nullptr;
  // Input 0 converted to float (for derived kernels; the sum and product do not use it).
  std::vector<float> data_in0_f_;
  float* data_in0_f_ptr_ = nullptr;
  int thread_num_ = 0;
  int chunk_ = 0;
  // Fix mode: each input value is cut to the grid of 2^-shift_[j] before it is accumulated.
  bool fix_mode_ = false;
  std::vector<int> fix_point_;
  std::vector<int> shift_;
};

extern template class Eltwise<int>;
extern template class Eltwise<float>;
extern template class Eltwise<double>;

}  // namespace wesk::cpu
