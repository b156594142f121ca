#pragma once

// Add<T>, the kernel of "add": the sum of every "input" tensor, each broadcast to the output
// (aligned at the last dims, a dim of 1 repeated). Between "fix" ops (every producer a "fix"
// op, the consumer a "fix" op or a "relu" feeding one) each input is first cut down to the
// grid of 2^-(smallest producer fix point + 2); anywhere else, also without any consumer, the
// sum is plain: int32 additions wrap, nothing saturates to the output's bit width. Every input
// must hold the output's element type and broadcast to its shape (fatal at construction).

#include <cstdint>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"
#include "op/broadcast_rows.h"
#include "op/range_work.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT Add : public CPUOPBase, public RangeWork {
 public:
  Add(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // read, then the sum: add_thread in run modes 1 and 3, else add_normal; nothing when a
  // producer already computed it.
  void calculate() override;
  void print_param() override {}
  // Binds every "input" buffer and the output, and clears the output (only binds after a
  // producer computed it).
  void read() override;

  void bind_range_work() override { bind(); }
  void place_range_work(const RangePlaces& places) override;
  bool reads(const void* data) const override;
  // The sum stores element i after reading input 0's element i and before adding the
  // others' into it: in place over input 0 alone, when that is at `data` at the output's
  // shape and no other input is that buffer (they may broadcast).
  bool runs_in_place(const void* data) const override;
  bool reads_in_step(const std::vector<int>& dims) const override { return same_dims(dims, fmap_o_.dims()); }
  void* range_output() const override { return output_->data_as<T>(); }
  void run_range(std::int64_t begin, std::int64_t end) override {
    add_range(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end));
  }
  std::int64_t range_count() const override { return fmap_o_.count(); }

  void add_normal();
  // thread_num_ tasks of thread_chunk_ output elements each.
  void add_thread();
  // Output elements [start, end), each from 0 plus every input in order.
  void add_range(std::uint32_t start, std::uint32_t end);

  const std::vector<Dimension>& fmap_i() const { return fmap_i_; }
  const Dimension& fmap_o() const { return fmap_o_; }
  std::uint32_t thread_num() const { return thread_num_; }
  std::int32_t thread_chunk() const { return thread_chunk_; }
  bool is_fix() const { return is_fix_; }
  const std::vector<std::int32_t>& fix_points() const { return fix_points_; }
  const std::vector<std::int32_t>& shifts() const { return shifts_; }

 private:
  // read() without the clear.
  void bind();

  std::vector<Dimension> fmap_i_;
  Dimension fmap_o_;
  // The broadcast offsets per row of the output.
  BroadcastRows rows_;
  std::vector<const T*> data_in_;
  T* data_out_ = nullptr;
  std::uint32_t thread_num_ = 1;
  std::int32_t thread_chunk_ = 0;
  bool is_fix_ = false;
  std::vector<std::int32_t> fix_points_;
  std::vector<std::int32_t> shifts_;
};

// Whether an add between these producers and consumers emulates the fixed-point grid: every
// producer is a "fix" op and the first consumer is a "fix" op, or a "relu" whose first
// consumer is one. No consumer (or a "relu" without one) means plain mode.
BRELAN_EXPORT bool add_between_fix_ops(const tarq::Op* op);

extern template class Add<int>;
extern template class Add<float>;
extern template class Add<double>;

}  // namespace wesk::cpu
