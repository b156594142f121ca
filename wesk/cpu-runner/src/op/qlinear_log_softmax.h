#pragma once

// QlinearLogSoftmax<T>, the kernel of "qlinear-log-softmax": every row along the last axis
// (any rank; the axis must be the last) on its own, for int, float and double elements that
// hold quantized integers.
//
// Input width 8: the quantized softmax (the 8-bit form of "qlinear-hard-softmax").
// Other widths: the quantized log softmax y_zero_point + y_scale (x / x_scale - log sum):
// e[i] = bf16(exp(-lo / x_scale)) bf16(exp(-hi / x_scale)) of the distance's low and high
// byte, S in sum_16lane order, k = bf16(y_scale / -x_scale), c = y_zero_point - y_scale
// log(S), v[i] = k bf16(distance) + c; every result brought into the input type's range by q.

#include <cstdint>

#include "op/qlinear_common.h"

namespace wesk::cpu {

// One row of n elements; `in` and `out` may be the same row.
template <typename T>
BRELAN_EXPORT void qlinear_log_softmax_row(const T* in, int n, T* out, float x_scale, float y_scale,
                                           int y_zero_point, int bit_width, bool is_signed);

template <typename T>
class BRELAN_EXPORT QlinearLogSoftmax : public QuantSoftmaxBase<T> {
 public:
  using QuantSoftmaxBase<T>::QuantSoftmaxBase;

  void calculate() override;

 private:
  void log_softmax_rows();
};

extern template class QlinearLogSoftmax<int>;
extern template class QlinearLogSoftmax<float>;
extern template class QlinearLogSoftmax<double>;

}  // namespace wesk::cpu
