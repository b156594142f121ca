#pragma once

// QlinearExpand<T>, the kernel of "qlinear-expand": the input broadcast to the output tensor's
// shape (along each axis the input index is the output index modulo the input extent, so an
// extent of 1 repeats and a divisor tiles) and requantized from the input's quantization to
// the output's with a multiplier, an offset and a rounding right shift:
//   y = shift_round_clamp(x * c0_int + c1_int * 2^(shift_c0 - shift_c1), shift_c0, max, min).
// The constants come from the attributes "c0_int", "c1_int", "shift_c0", "shift_c1" when the
// op has all four, else from "x_scale", "y_scale", "x_zero_point", "y_zero_point" (a value q
// stands for (q - zero_point) / scale); with neither set they keep their last values.

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_types.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT QlinearExpand : public CPUOPBase {
 public:
  static const std::vector<std::string> kArgNames;

  // Fatal for a missing tensor, more than 5 dims and an input extent below 1 under an output
  // that has elements.
  QlinearExpand(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // Fatal for empty scale or zero-point lists and a zero "x_scale".
  void calculate() override;
  void print_param() override {}
  // Binds the buffers; each must hold its shape's elements. An input held in another
  // element type than T is read through a copy in T.
  void read() override;

  std::int32_t c0_int() const { return c0_int_; }
  std::int32_t c1_int() const { return c1_int_; }
  std::int32_t shift_c0() const { return shift_c0_; }
  std::int32_t shift_c1() const { return shift_c1_; }

 protected:
  void expand_qdq();

  FMap_t fmap_i_{0, 0, 0, 1, 0};
  FMap_t fmap_o_{0, 0, 0, 1, 0};
  std::int32_t c0_int_ = 0;
  std::int32_t c1_int_ = 0;
  std::int32_t shift_c0_ = 0;
  std::int32_t shift_c1_ = 0;
  const T* data_in_ = nullptr;
  T* data_out_ = nullptr;

 private:
  std::vector<T> input_copy_;
};

extern template class QlinearExpand<int>;
extern template class QlinearExpand<float>;
extern template class QlinearExpand<double>;

}  // namespace wesk::cpu
