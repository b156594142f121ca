#pragma once

// QlinearPow<T>, the kernel of "qlinear-pow": every input element to the power of the first
// exponent element, requantized into the output's range. A value q of scale s and zero point
// z stands for (q - z) / s; a real r is quantized as r * s + z, rounded half to even. The
// six quantization attributes are read on every run, so a change takes effect at the next.

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT QlinearPow : public CPUOPBase {
 public:
  static const std::vector<std::string> kArgNames;

  // Fatal for a missing tensor, more than 5 dims, a dim below 1 and a first input whose
  // shape is not the output's.
  QlinearPow(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  void check_param() override {}
  // Binds the buffers: the input must hold the output's element count, the exponent at
  // least one element. Buffers held in another element type than T are read through a copy.
  void read() override;
  // Output elements [start, end). Fatal for empty scale or zero-point lists and a zero
  // "a_scale".
  virtual void calculate_range(std::uint32_t start, std::uint32_t end);

 protected:
  std::vector<Dimension> fmap_i_;
  Dimension fmap_o_;
  const T* data_in_ = nullptr;
  T* data_out_ = nullptr;
  const T* data_exp_ = nullptr;

 private:
  std::vector<T> input_copy_;
  std::vector<T> exp_copy_;
};

extern template class QlinearPow<int>;
extern template class QlinearPow<float>;
extern template class QlinearPow<double>;

}  // namespace wesk::cpu
