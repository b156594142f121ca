#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_op_base.h"

namespace wesk::cpu {

// Kernel of "dequantize-linear": y = (x - zero_point) * scale with one scale and zero point
// for the tensor, from the attributes or, at every run, from the first element of the
// "scale" and "zero_point" inputs (no "zero_point" input then means 0). Only the instance
// <int,float> exists: an integer-kind input and a FLOAT32 or BFLOAT16 output.
template <typename T_in, typename T_out>
class BRELAN_EXPORT DequantizeLinear : public CPUOPBase {
 public:
  DequantizeLinear(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void read() override;

  static const std::vector<std::string> arg_names;

  const std::vector<float>& scale() const { return scale_; }
  const std::vector<int>& zero_point() const { return zero_point_; }
  std::int64_t data_num() const { return data_num_; }

 private:
  T_in* data_in_ = nullptr;
  T_out* data_out_ = nullptr;
  std::int64_t data_num_ = 0;
  int axis_ = 0;
  std::string dtype_;
  std::vector<float> scale_;
  std::vector<int> zero_point_;
};

extern template class DequantizeLinear<int, float>;

// The class the factory makes.
class BRELAN_EXPORT DequantizeLinear_impl : public DequantizeLinear<int, float> {
 public:
  using DequantizeLinear<int, float>::DequantizeLinear;
};

}  // namespace wesk::cpu
