#pragma once

// QinstanceNorm<T>, the kernel of "qlinear-instancenorm": quantized data (q stands for
// (q - zero point) / scale) normalized on a bfloat16 datapath. Per channel the 64-bit sums
// of d = x - x_zero_point and d^2 are shifted back to 32 bits (sum_shifts of the input bit
// width and H W, ties to even, saturating); mean = r(S32 ks), var = bf16x3_fms(mean, mean,
// Q32 kq) with ks = float(2^shift_s / (H W)) and kq likewise. Then g = r((w - w_zp) / w_scale),
// bb = r((b - b_zp) / b_scale) and the bfloat16 channel step of instancenorm.h with
// eps / x_scale^2 on xb = r(x - x_zp); each value y becomes requantize(r(r(y_scale) y)) and
// RELU floors at y_zero_point, RELU6 caps at round(6 y_scale) + y_zero_point.

#include <vector>

#include "op/instancenorm.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT QinstanceNorm : public InstanceNormBf16Base<T> {
 public:
  QinstanceNorm(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  const NormQuant& quant() const { return quant_; }

 private:
  void compute_mean_var() override;
  void normalize() override;

  NormQuant quant_;
  int input_bit_width_ = 0;
};

extern template class QinstanceNorm<int>;
extern template class QinstanceNorm<float>;
extern template class QinstanceNorm<double>;

}  // namespace wesk::cpu
