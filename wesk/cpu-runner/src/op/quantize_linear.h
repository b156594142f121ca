#pragma once

// QuantizeLinear<float,int>, the kernel of "quantize-linear": each float becomes
// zero point + round(x / scale), the quotient clamped to the data type's range shifted by the
// zero point first, ties going to even. One scale and one zero point serve the whole tensor;
// a "scale" (and "zero_point") input replaces the attributes at every read.

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_op_base.h"

namespace wesk::cpu {

template <typename T_in, typename T_out>
class BRELAN_EXPORT QuantizeLinear : public CPUOPBase {
 public:
  // Fatal for a missing "data_type", "scale", "zero_point" or "axis", a zero scale, lists
  // of other than one value, no input tensor or more than 6 input dims. A data type other
  // than INT8, UINT8, INT16 and UINT16 throws a std::string naming it.
  QuantizeLinear(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  void check_param() override {}
  // Binds the buffers and takes scale and zero point from the inputs when the op has them
  // (a zero scale there is fatal, "scale must non-zero").
  void read() override;

  std::int64_t element_count() const { return count_; }
  const std::vector<float>& scale() const { return scale_; }
  const std::vector<int>& zero_point() const { return zero_point_; }

 protected:
  const T_in* data_in_ = nullptr;
  T_out* data_out_ = nullptr;
  std::int64_t count_ = 0;
  int axis_ = 0;
  std::string data_type_;
  std::vector<float> scale_;
  std::vector<int> zero_point_;
};

// The class the factory makes.
class BRELAN_EXPORT QuantizeLinear_impl : public QuantizeLinear<float, int> {
 public:
  using QuantizeLinear<float, int>::QuantizeLinear;
};

// One element: q = x / scale clamped to [min - zp, max - zp] (NaN passes), rounded ties to
// even, plus zp; a NaN quotient gives the zero point.
BRELAN_EXPORT int quantize_linear_value(float x, float scale, float zp, float min, float max);

extern template class QuantizeLinear<float, int>;

}  // namespace wesk::cpu
