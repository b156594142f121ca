/*
 * Reduces a tensor in place along its axes and maps the accumulated values to the output's
 * quantization. The constructor derives fixed-point constants once, after the base has set up
 * shape and axes, and reduce() applies them to every element through qreduce_requantize(). Scale
 * and offset share one shift, so a multiply, an add and a shift do the mapping. Float instances
 * leave the constants unused in reduce().
 */
#include "op/qreduce.h"

#include <string>
#include <type_traits>

#include "cpu_helper.h"
#include "cpu_util.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

QReduceConstants qreduce_constants(const tarq::Op* op, QReduceKind kind, std::uint32_t n) {
  const float x_zp = static_cast<float>(get_op_list_attr<int>(op, "x_zero_point", 1)[0]);
  const float y_zp = static_cast<float>(get_op_list_attr<int>(op, "y_zero_point", 1)[0]);
  const float x_scale = get_op_list_attr<float>(op, "x_scale", 1)[0];
  const float y_scale = get_op_list_attr<float>(op, "y_scale", 1)[0];
  if (x_scale == 0.0f) check_failed("x_scale[0] != 0", ", " + std::to_string(x_scale));
  const float nf = static_cast<float>(n);
  float s = y_scale / x_scale;
  // For x_scale 2, y_scale 4, x_zp 3, y_zp 10 and n = 4, the mean gets s = 4 / 2 / 4 = 0.5 and o =
  // 10 - 6 = 4, while the sum gets s = 2 and o = 10 - 24 = -14, since each of the n addends
  // carries its own zero point.
  if (kind == QReduceKind::Mean) s = s / nf;
  const float o =
      kind == QReduceKind::Sum ? y_zp - (((x_zp * y_scale) * nf) / x_scale) : y_zp - ((x_zp * y_scale) / x_scale);
  const std::int32_t scale_shift = float_to_shift(static_cast<std::uint32_t>(abs_bits(s)));
  const std::int32_t offset_shift = float_to_shift(static_cast<std::uint32_t>(abs_bits(o)));
  // qreduce_requantize() shifts a 64-bit value by this amount, and a shift of 64 or more is
  // undefined.
  if (scale_shift > 63)
    check_failed("scale_shift_ <= 63", ", " + std::to_string(scale_shift) + " > 63 (scale " + std::to_string(s) + ")");
  QReduceConstants c;
  c.scale_multiplier = float_to_multiplier(s);
  c.offset_multiplier = float_to_multiplier(o);
  c.scale_shift = static_cast<std::int8_t>(scale_shift);
  // Kept in 8 bits as stored files know it: a zero offset's shift 156 reads -100.
  c.offset_shift = static_cast<std::int8_t>(static_cast<std::uint8_t>(offset_shift & 0xFF));
  if (c.offset_multiplier == 0) return c;
  // The alignment uses the true shift of the offset, not its 8-bit form.
  const std::int32_t e = scale_shift - offset_shift;
  if (e >= 0) {
    const std::int64_t m = c.offset_multiplier;
    // limit is the largest multiplier that survives the shift; e is capped at 62 here because this
    // line runs before the test below rejects larger values.
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max() >> (e > 62 ? 62 : e);
    if (e > 62 || m > limit || m < -limit)
      check_failed("offset_multiplier_ << (scale_shift_ - offset_shift_) fits 64 bits",
                   ", " + std::to_string(m) + " << " + std::to_string(e) + " (offset " + std::to_string(o) + ")");
    // Shifts as unsigned, since left-shifting a negative signed value is undefined before C++20.
    c.offset = static_cast<std::int64_t>(static_cast<std::uint64_t>(m) << e);
  } else if (e >= -31) {
    // The right shift rounds down, so -5 with e = -1 becomes -3. Below -31 neither branch runs and
    // the offset stays 0.
    c.offset = static_cast<std::int64_t>(c.offset_multiplier) >> -e;
  }
  return c;
}

std::int64_t qreduce_requantize(const QReduceConstants& c, std::int64_t x, std::int32_t min, std::int32_t max) {
  std::int64_t v = saturate_add64(saturate_mul64(x, c.scale_multiplier), c.offset);
  // The trip through double keeps 53 significant bits, so 9007199254740993 becomes
  // 9007199254740992; dropping it would change large results.
  v = trunc_to_int64(static_cast<double>(v));
  std::int64_t q = v;
  // Adding the last bit shifted out rounds halves up: with shift 2, v = 6 (1.5) gives 1 + 1 = 2
  // and v = -6 (-1.5) gives -2 + 1 = -1. Shift 0 is kept apart because the second term would shift
  // by -1.
  if (c.scale_shift > 0) q = (v >> c.scale_shift) + ((v >> (c.scale_shift - 1)) & 1);
  if (q < min) q = min;
  if (q > max) q = max;
  return q;
}

namespace {

// The reduced element count: the product of the extents at every axis entry, in 32 bits.
std::uint32_t reduced_count(const Dimension& fmap_i, const std::vector<int>& axes) {
  std::uint32_t n = 1;
  for (int a : axes) n *= static_cast<std::uint32_t>(fmap_i.dim(a));
  return n;
}

}  // namespace

template <template <typename> class Base, QReduceKind Kind, typename T>
QReduceOf<Base, Kind, T>::QReduceOf(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                    CPUTensorBuffer* output)
    : Base<T>(subgraph, op, std::move(inputs), output) {
  const QReduceConstants c = qreduce_constants(op, Kind, reduced_count(this->fmap_i_, this->reduce_dims_));
  scale_multiplier_ = c.scale_multiplier;
  offset_multiplier_ = c.offset_multiplier;
  scale_shift_ = c.scale_shift;
  offset_shift_ = c.offset_shift;
  offset_ = c.offset;
}

template <template <typename> class Base, QReduceKind Kind, typename T>
void QReduceOf<Base, Kind, T>::reduce() {
  const std::int64_t num = this->fmap_i_.num();
  T* data = this->data_in_;
  if constexpr (std::is_same_v<T, float>) {
    if constexpr (Kind == QReduceKind::Max || Kind == QReduceKind::Min) {
      Base<T>::reduce();
    } else {
      double f = 1.0;
      for (int a : this->reduce_dims_) {
        const std::int64_t d = this->fmap_i_.dim(a);
        const std::int64_t t = this->fmap_i_.strides()[static_cast<std::size_t>(a)];
        f = f / static_cast<double>(d);
        // For shape [2, 3, 4] and axis 1, d = 3 and t = 4, giving 24 / 12 = 2 blocks. Rows 1 and 2
        // of each block are added into row 0, so the sums end up in the leading slice and the
        // other rows keep their old values.
        for (std::int64_t b = 0; b < num / (d * t); ++b) {
          float* p = data + b * d * t;
          for (std::int64_t k = 1; k < d; ++k)
            for (std::int64_t j = 0; j < t; ++j) p[j] = p[j] + p[k * t + j];
          // Rounds once per block and axis, not per addition, so a second axis adds up sums that
          // are already rounded.
          if constexpr (Kind == QReduceKind::Sum)
            for (std::int64_t j = 0; j < t; ++j) p[j] = round_to_bfloat16(p[j]);
        }
      }
      if constexpr (Kind == QReduceKind::Mean)
        for (std::int64_t i = 0; i < num; ++i) data[i] = static_cast<float>(static_cast<double>(data[i]) * f);
    }
  } else {
    // The scale already contains 1 / n, so the mean only sums here; a reduction that also divided
    // would count n twice.
    if constexpr (Kind == QReduceKind::Mean)
      this->fold(&element_add<T>);
    else
      Base<T>::reduce();
    QReduceConstants c;
    c.scale_multiplier = scale_multiplier_;
    c.scale_shift = scale_shift_;
    c.offset = offset_;
    for (std::int64_t i = 0; i < num; ++i) {
      const std::int64_t x =
          std::is_same_v<T, int> ? static_cast<std::int64_t>(data[i]) : trunc_to_int64(static_cast<double>(data[i]));
      data[i] = static_cast<T>(qreduce_requantize(c, x, this->data_min_, this->data_max_));
    }
  }
}

template class QReduceOf<ReduceMax, QReduceKind::Max, int>;
template class QReduceOf<ReduceMax, QReduceKind::Max, float>;
template class QReduceOf<ReduceMax, QReduceKind::Max, double>;
template class QReduceOf<ReduceMin, QReduceKind::Min, int>;
template class QReduceOf<ReduceMin, QReduceKind::Min, float>;
template class QReduceOf<ReduceMin, QReduceKind::Min, double>;
template class QReduceOf<ReduceSum, QReduceKind::Sum, int>;
template class QReduceOf<ReduceSum, QReduceKind::Sum, float>;
template class QReduceOf<ReduceSum, QReduceKind::Sum, double>;
template class QReduceOf<ReduceMean, QReduceKind::Mean, int>;
template class QReduceOf<ReduceMean, QReduceKind::Mean, float>;
template class QReduceOf<ReduceMean, QReduceKind::Mean, double>;

}  // namespace wesk::cpu
