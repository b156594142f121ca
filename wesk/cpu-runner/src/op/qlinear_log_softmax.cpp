/*
 * Computes one quantized row at a time from the distances of its elements to the row maximum.
 * Input of width 8 is handed to a separate row routine; other widths need a pass for the maximum,
 * one for the exponentials and their sum, and a last one that writes a linear function of each
 * distance. The class walks the rows along the last axis after prepare().
 */
#include "op/qlinear_log_softmax.h"

#include <cmath>
#include <type_traits>
#include <vector>

#include "bf16_math.h"
#include "cpu_helper.h"

namespace wesk::cpu {

template <typename T>
void qlinear_log_softmax_row(const T* in, int n, T* out, float x_scale, float y_scale, int y_zero_point,
                             int bit_width, bool is_signed) {
  const QuantRange range = quant_type_range(bit_width, is_signed);
  if (bit_width == 8) return qlinear_softmax8_row(in, n, out, x_scale, y_scale, y_zero_point, range);
  const std::int64_t m = wide_row_max(in, n, range);
  // The maximum and all exponentials are finished before the first write, which is what lets in
  // and out be the same row.
  const std::vector<float> e = wide_exponentials(in, n, x_scale, m, false);
  const float s = sum_16lane(e);
  // The negative factor turns a distance below the maximum into a lower output: with y_scale 2 and
  // x_scale 4, k is -0.5, and a distance of 4 lowers the result by 2.
  const float k = round_to_bf16(y_scale / -x_scale);
  const float c = static_cast<float>(y_zero_point) - y_scale * std::log(s);
  for (int i = 0; i < n; ++i) {
    float distance;
    // Integer codes are subtracted in 64 bits, since the distance between two 32-bit values may
    // not fit in 32.
    if constexpr (std::is_same_v<T, int>)
      distance = static_cast<float>(m - static_cast<std::int64_t>(in[i]));
    else
      distance = static_cast<float>(static_cast<T>(m) - in[i]);
    const float v = k * round_to_bf16(distance) + c;
    out[i] = static_cast<T>(quant_round(v, range));
  }
}

template void qlinear_log_softmax_row<int>(const int*, int, int*, float, float, int, int, bool);
template void qlinear_log_softmax_row<float>(const float*, int, float*, float, float, int, int, bool);
template void qlinear_log_softmax_row<double>(const double*, int, double*, float, float, int, int, bool);

template <typename T>
void QlinearLogSoftmax<T>::calculate() {
  this->prepare();
  log_softmax_rows();
}

template <typename T>
void QlinearLogSoftmax<T>::log_softmax_rows() {
  for_each_last_axis_row(this->fmap_i_, this->axis_, [this](std::int64_t start, std::int64_t length) {
    qlinear_log_softmax_row<T>(this->data_in_ + start, static_cast<int>(length), this->data_out_ + start,
                               this->x_scale_, this->y_scale_, this->y_zero_point_, this->x_bit_width_,
                               this->x_signed_);
  });
}

template class QlinearLogSoftmax<int>;
template class QlinearLogSoftmax<float>;
template class QlinearLogSoftmax<double>;

}  // namespace wesk::cpu
