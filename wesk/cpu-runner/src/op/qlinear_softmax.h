#pragma once

// QlinearSoftmax<T>, the kernel of "qlinear-hard-softmax".
//
// int and double: the quantized softmax of every row along the last axis (any rank; the
// axis must be the last), y_zero_point + y_scale exp(x / x_scale) / sum, as a bfloat16
// datapath forms it: distances from the row maximum, exponentials rounded to bfloat16
// (for input widths other than 8 the product of the exponentials of the distance's low and
// high byte), the sum in sum_16lane order, k = bf16(y_scale / sum), each result brought
// into the input type's range by q (for widths other than 8 the zero point is added after
// q, in wrapping 32-bit arithmetic).
//
// float (FLOAT32 and BFLOAT16 outputs): a float softmax along "axis" for any rank, with a
// step-by-step bfloat16 exponential, float sums and a bfloat16 reciprocal; every run writes
// "axis_ = <axis>" to standard output. The axis must lie in [0, rank) after -1 becomes the
// last axis (fatal at construction otherwise).

#include <cstdint>

#include "op/qlinear_common.h"

namespace wesk::cpu {

// One row of n elements; `in` and `out` may be the same row.
template <typename T>
BRELAN_EXPORT void qlinear_softmax_row(const T* in, int n, T* out, float x_scale, float y_scale, int y_zero_point,
                                       int bit_width, bool is_signed);

// The bfloat16 exponential of the float instance (0 for t at or below -88).
BRELAN_EXPORT float softmax_bf16_exp(float t);

template <typename T>
class BRELAN_EXPORT QlinearSoftmax : public QuantSoftmaxBase<T> {
 public:
  QlinearSoftmax(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;

 private:
  void softmax_rows();
  void softmax_along_axis();
};

extern template class QlinearSoftmax<int>;
extern template class QlinearSoftmax<float>;
extern template class QlinearSoftmax<double>;

}  // namespace wesk::cpu
