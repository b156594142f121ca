#pragma once

// InstanceNormFix<T>, the kernel of "instancenorm-fix": fixed-point data (a code v stands
// for v / 2^fix_point) normalized on a bfloat16 datapath. Per channel, over h, w:
//   S = sum x, Q = sum x^2 (int: 32-bit wrapping; float, double: each step's sum truncated
//   toward zero, saturating), k = float(1 / double(H W)), mean = k S,
//   means = r(mean), var = bf16x3_fms(mean, mean, k Q)
// then g = r(gamma / 2^fp_w), bb = r(beta / 2^fp_b) and the bfloat16 channel step of
// instancenorm.h with eps / 2^(2 fp_i); each value y becomes round_clamp(round mode,
// r(r(2^fp_o) y)) in the output range, then RELU (floor 0) or RELU6 (cap 6 * 2^fp_o).

#include <vector>

#include "op/instancenorm.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT InstanceNormFix : public InstanceNormBf16Base<T> {
 public:
  InstanceNormFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

 private:
  void compute_mean_var() override;
  void normalize() override;

  float input_scale_ = 1.0f;
  float bias_scale_ = 1.0f;
  float weights_scale_ = 1.0f;
  float output_scale_ = 1.0f;
};

extern template class InstanceNormFix<int>;
extern template class InstanceNormFix<float>;
extern template class InstanceNormFix<double>;

}  // namespace wesk::cpu
