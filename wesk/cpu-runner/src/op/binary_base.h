#pragma once

// BinaryBase<T_a, T_b, T_out>: the shared part of the two-input arithmetic kernels ("div",
// "binary_mul", "sub"). It records the shapes of the two "input" tensors and of the output,
// aligns the input shapes to the output at their last dims (missing leading dims become 1),
// binds the three data pointers and splits the output's flat range over tasks. It has no op
// type of its own; a derived kernel supplies the arithmetic in calculate_range.
//
// Deriving a kernel:
//
//   template <typename T_a, typename T_b, typename T_out>
//   class BRELAN_EXPORT BinarySub : public BinaryBase<T_a, T_b, T_out> {
//    public:
//     BinarySub(const tarq::Subgraph* s, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* out)
//         : BinaryBase<T_a, T_b, T_out>(s, op, std::move(inputs), out) { this->binary_type_ = 1; }
//     void calculate_range(std::uint32_t start, std::uint32_t end, bool same_shape) override {
//       this->for_each_element(start, end, same_shape, [this](std::uint32_t i, std::uint32_t ia, std::uint32_t ib) {
//         this->data_out_[i] = static_cast<T_out>(this->data_a_[ia] - this->data_b_[ib]);
//       });
//     }
//   };
//
// then instantiate it for the nine <T_a, T_b, T_out> listed at the end of this header, in
// the kernel's source (with `extern template` declarations in its header), and register the
// op type with rule_b<BinarySub>("BinarySub") of cpu_op_choice.h.
//
// calculate_range(start, end, same_shape) must write output elements [start, end) and
// nothing else; calls of one calculate get disjoint ranges that together cover the output,
// possibly from four tasks at once, so it may only read the members. for_each_element hands
// it every output index i with the flat indices ia, ib of the two inputs: i itself when
// same_shape is set, else the output coordinates of i taken modulo each input's dims (a dim
// of 1 always contributes coordinate 0).
//
// Construction checks what the element loops rely on: at least two "input" tensors, none of
// higher rank than the output, and buffers whose words have the element sizes of T_a and
// T_b. Whether every input dim is 1 or the output's is checked by check_param, as the
// modulo keeps every index within its input anyway.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"
#include "op/broadcast_rows.h"
#include "op/range_work.h"
#include "op/row_loops.h"

namespace wesk::cpu {

template <typename T_a, typename T_b, typename T_out>
class BRELAN_EXPORT BinaryBase : public CPUOPBase, public RangeWork {
 public:
  BinaryBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // calculate_range over the whole output: on get_thread_num() tasks in run modes 1 and 3,
  // else in one call on this thread. A task's exception reaches the caller. Nothing when a
  // producer already computed it (range work: calculate_range over each of its ranges).
  void calculate() override;
  void print_param() override {}
  void check_param() override;
  // Binds the data of the first two "input" buffers and of the output (std::out_of_range
  // when the "input" entry or one of the two buffers is missing).
  void read() override;
  // The output element count.
  std::int64_t get_workload() override;

  // The derived arithmetic over output elements [start, end); this base does nothing.
  virtual void calculate_range(std::uint32_t start, std::uint32_t end, bool same_shape);

  void bind_range_work() override { read(); }
  void place_range_work(const RangePlaces& places) override { places.place(data_a_, data_b_, data_out_); }
  bool reads(const void* data) const override { return data == data_a_ || data == data_b_; }
  // Over an input of the output's dims and words that the other input is not.
  bool runs_in_place(const void* data) const override {
    if (data == data_a_)
      return sizeof(T_a) == sizeof(T_out) && data_b_ != data && same_dims(fmap_i_[0].dims(), fmap_o_.dims());
    if (data == data_b_) return sizeof(T_b) == sizeof(T_out) && same_dims(fmap_i_[1].dims(), fmap_o_.dims());
    return false;
  }
  bool reads_in_step(const std::vector<int>& dims) const override { return same_dims(dims, fmap_o_.dims()); }
  void* range_output() const override { return output_->data_as<T_out>(); }
  void run_range(std::int64_t begin, std::int64_t end) override {
    calculate_range(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), same_shape_);
  }
  std::int64_t range_count() const override { return fmap_o_.count(); }

  // The input arguments the kernel reads.
  static const std::vector<std::string> arg_names;

  // Input shapes aligned to the output's rank (already at construction), and the output's.
  const std::vector<Dimension>& fmap_i() const { return fmap_i_; }
  const Dimension& fmap_o() const { return fmap_o_; }
  bool same_shape() const { return same_shape_; }
  std::int32_t chunk() const { return chunk_; }
  std::uint32_t thread_num() const { return thread_num_; }
  std::int32_t binary_type() const { return binary_type_; }

 protected:
  // The threaded form of calculate: thread_num_ tasks of chunk_ elements each.
  void calculate_thread();

  // f(i, ia, ib) for each output index i in [start, end), ia and ib the flat indices of the
  // two inputs.
  template <typename F>
  void for_each_element(std::uint32_t start, std::uint32_t end, bool same_shape, F&& f) const {
    if (same_shape) {
      for (std::uint32_t i = start; i < end; ++i) f(i, i, i);
      return;
    }
    if (rows_.walkable()) {
      // The inputs' offsets once per row of the output, then steps along it.
      const std::uint32_t step_a = static_cast<std::uint32_t>(rows_.steps()[0]);
      const std::uint32_t step_b = static_cast<std::uint32_t>(rows_.steps()[1]);
      rows_.for_pieces(start, end, [&f, step_a, step_b](std::int64_t o, std::int64_t n, const std::int64_t* at) {
        const std::uint32_t first = static_cast<std::uint32_t>(o), ia = static_cast<std::uint32_t>(at[0]),
                            ib = static_cast<std::uint32_t>(at[1]);
        for (std::uint32_t k = 0; k < static_cast<std::uint32_t>(n); ++k) f(first + k, ia + k * step_a, ib + k * step_b);
      });
      return;
    }
    const std::vector<int>& stride_o = fmap_o_.strides();
    const std::vector<int>& dims_a = fmap_i_[0].dims();
    const std::vector<int>& stride_a = fmap_i_[0].strides();
    const std::vector<int>& dims_b = fmap_i_[1].dims();
    const std::vector<int>& stride_b = fmap_i_[1].strides();
    const std::size_t rank = stride_o.size();
    for (std::uint32_t i = start; i < end; ++i) {
      std::uint32_t rest = i, ia = 0, ib = 0;
      for (std::size_t k = 0; k < rank; ++k) {
        const std::uint32_t c = rest / static_cast<std::uint32_t>(stride_o[k]);
        rest %= static_cast<std::uint32_t>(stride_o[k]);
        ia += (c % static_cast<std::uint32_t>(dims_a[k])) * static_cast<std::uint32_t>(stride_a[k]);
        ib += (c % static_cast<std::uint32_t>(dims_b[k])) * static_cast<std::uint32_t>(stride_b[k]);
      }
      f(i, ia, ib);
    }
  }

  // data_out_[i] = f(a, b) for each output index i in [start, end), a and b the inputs'
  // elements as for_each_element pairs them; along the output's rows as vector loops.
  template <typename F>
  void for_each_pair(std::uint32_t start, std::uint32_t end, bool same_shape, F&& f) const {
    const row_loops::Path path = row_loops::path();
    if (same_shape) {
      if (start < end)
        row_loops::pair(path, 1, 1, data_out_ + start, 0, data_a_ + start, 0, data_b_ + start, 0, 1, end - start, f);
      return;
    }
    if (rows_.walkable()) {
      const std::int64_t step_a = rows_.steps()[0], step_b = rows_.steps()[1];
      rows_.for_row_runs(start, end,
                         [&](std::int64_t o, std::int64_t rows, std::int64_t n, const std::int64_t* at,
                             const std::int64_t* delta) {
                           row_loops::pair(path, step_a, step_b, data_out_ + o, rows_.row(), data_a_ + at[0],
                                           delta[0], data_b_ + at[1], delta[1], rows, n, f);
                         });
      return;
    }
    for_each_element(start, end, false, [this, &f](std::uint32_t i, std::uint32_t ia, std::uint32_t ib) {
      data_out_[i] = f(data_a_[ia], data_b_[ib]);
    });
  }

  std::uint32_t thread_num_ = 0;
  std::int32_t chunk_ = 0;
  std::vector<Dimension> fmap_i_;
  Dimension fmap_o_;
  // The broadcast offsets of the two inputs per row of the output.
  BroadcastRows rows_;
  // 0 add, 1 sub, 2 mul, 3 div, 4 unknown: the base leaves 4, derived kernels set theirs.
  std::int32_t binary_type_ = 4;
  bool same_shape_ = false;
  const T_a* data_a_ = nullptr;
  const T_b* data_b_ = nullptr;
  T_out* data_out_ = nullptr;
};

extern template class BinaryBase<int, int, int>;
extern template class BinaryBase<int, float, float>;
extern template class BinaryBase<int, double, double>;
extern template class BinaryBase<float, int, float>;
extern template class BinaryBase<float, float, float>;
extern template class BinaryBase<float, double, double>;
extern template class BinaryBase<double, int, double>;
extern template class BinaryBase<double, float, double>;
extern template class BinaryBase<double, double, double>;

}  // namespace wesk::cpu
