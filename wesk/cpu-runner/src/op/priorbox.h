#pragma once

#include <string>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_types.h"

namespace wesk::cpu {

// Kernel of "priorbox": checks the op's tensors, keeps its eight attributes and binds the
// buffers, but computes nothing on the CPU; its first run says so in a warning.
template <typename T>
class BRELAN_EXPORT PriorBox : public CPUOPBase {
 public:
  PriorBox(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  void read() override;

  static const std::vector<std::string> arg_names;

  int input_num() const { return input_num_; }
  const std::vector<T*>& data_in_ptrs() const { return data_in_ptrs_; }

 private:
  std::vector<FMap_t> fmap_i_;
  FMap_t fmap_o_{0, 0, 0, 1, 0};
  int input_num_ = 0;
  std::vector<float> min_sizes_;
  std::vector<float> max_sizes_;
  std::vector<float> aspect_ratio_;
  bool flip_ = false;
  bool clip_ = false;
  std::vector<float> variance_;
  std::vector<float> step_;
  float offset_ = 0;
  std::vector<T*> data_in_ptrs_;
  T* data_out_ptr_ = nullptr;
  bool warned_ = false;
};

extern template class PriorBox<int>;
extern template class PriorBox<float>;
extern template class PriorBox<double>;

}  // namespace wesk::cpu
