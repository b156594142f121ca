#pragma once

// MacFix<T>, the kernel of "mac-fix": out = round(in0 * in2 * 2^(fp_o - fp_0 - fp_2) +
// in1 * 2^(fp_o - fp_1)) over three fix-point inputs, each broadcast to the output (aligned
// at the last dims; a dim neither 1 nor the output's is read cyclically, 2 against 4 reading
// 0, 1, 0, 1). The product and the addend meet at fp_acc = max(fp_0 + fp_2, fp_1) in double;
// the result is clamped to the output range and rounded by the output's round mode
// (FLOAT64 outputs clamp to the int32 range). CPUOPBase is a virtual base here, so the
// cache keeps the base subobject, not the object's address.

#include <array>
#include <cstdint>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT MacFix : public virtual CPUOPBase {
 public:
  MacFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  ~MacFix() override;

  void calculate() override;
  void print_param() override;
  void read() override;

  // The flat offset in an input of shape `d` of output element i.
  int input_offset(int i, const Dimension& d) const;

  const std::vector<Dimension>& fmap_i() const { return fmap_i_; }
  const Dimension& fmap_o() const { return fmap_o_; }
  int fp_acc() const { return fp_acc_; }

 private:
  std::vector<Dimension> fmap_i_;
  Dimension fmap_o_;
  int fp_0_ = 0;
  int fp_1_ = 0;
  int fp_2_ = 0;
  int fp_acc_ = 0;
  int fp_o_ = 0;
  std::array<const T*, 3> data_in_{};
  T* data_out_ = nullptr;
};

extern template class MacFix<int>;
extern template class MacFix<float>;
extern template class MacFix<double>;

}  // namespace wesk::cpu
