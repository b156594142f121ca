#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_op_base.h"
#include "op/range_work.h"

namespace wesk::cpu {

// What "reshape", "flatten" and "squeeze" share: the data keeps its order, so the output
// takes the input's element array as it is. The kernel names the counts at construction
// (set_count), which refuses counts that differ and an input buffer of other words than T,
// so the copy never reaches past either buffer. As range work it copies a range, or nothing
// where its input's value is held by its output's buffer.
template <typename T>
class BRELAN_EXPORT ElementCopy : public CPUOPBase, public RangeWork {
 public:
  // The copy (nothing when a producer already made it).
  void calculate() override;
  void read() override;

  void bind_range_work() override { read(); }
  void place_range_work(const RangePlaces& places) override { places.place(data_in_ptr_, data_out_ptr_); }
  bool reads(const void* data) const override { return data == data_in_ptr_; }
  bool runs_in_place(const void* data) const override { return data == data_in_ptr_; }
  void* range_output() const override { return output_->data_as<T>(); }
  void run_range(std::int64_t begin, std::int64_t end) override;
  std::int64_t range_count() const override { return count_; }

  std::int64_t count() const { return count_; }

 protected:
  ElementCopy(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
      : CPUOPBase(subgraph, op, std::move(inputs), output) {}

  // Fatal "Check failed: <condition> , <input count> != <output count>" when the counts
  // differ; then the checks that both buffers hold `input_count` words of T.
  void set_count(std::int64_t input_count, std::int64_t output_count, const std::string& condition);

  std::int64_t count_ = 0;
  T* data_in_ptr_ = nullptr;
  T* data_out_ptr_ = nullptr;
};

extern template class ElementCopy<int>;
extern template class ElementCopy<float>;
extern template class ElementCopy<double>;

}  // namespace wesk::cpu
