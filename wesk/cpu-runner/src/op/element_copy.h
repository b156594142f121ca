#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_op_base.h"

namespace wesk::cpu {

// What "reshape", "flatten" and "squeeze" share: the data keeps its order, so the output
// takes the input's element array as it is. The kernel names the counts at construction
// (set_count), which refuses counts that differ and an input buffer of other words than T,
// so the copy never reaches past either buffer.
template <typename T>
class BRELAN_EXPORT ElementCopy : public CPUOPBase {
 public:
  void calculate() override;
  void read() override;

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
