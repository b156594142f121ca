/*
 * Quantizes a tensor element by element with one scale and one zero point. Construction validates
 * the attributes, picks the integer range from the data type name and fixes the element count.
 * Each read then binds the buffers and may replace scale and zero point from inputs, so it has to
 * run before calculate, which uses whatever values are held at that moment.
 */
#include "op/quantize_linear.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>

#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
const char* const kScale = "scale";
const char* const kZeroPoint = "zero_point";

void require_attr(const tarq::Op* op, const std::string& name) {
  if (!op->has_attr(name))
    check_failed("tarq_op_->has_attr(\"" + name + "\")", "attr `" + name + "` is required");
}

void check_scale(float elem) {
  if (elem == 0.0f) check_failed("elem != 0", "scale must non-zero");
}

// The first word of buffer 0 of `arg`, read as 32 bits.
template <typename W>
W first_word(const CPUInputs& inputs, const std::string& arg) {
  // The buffer's presence, element count and word size are checked before its first word is read.
  const CPUTensorBuffer* buffer = checked_at(checked_at(inputs, arg), 0);
  check_buffer_elements(buffer, 1, arg + " buffer");
  check_buffer_word_size(buffer, sizeof(W), arg + " buffer");
  return buffer->data_as<const W>()[0];
}

}  // namespace

// The clamp comes before the rounding, so an infinite quotient ends at a bound. With scale 0.5,
// zero point 10 and range [-128, 127], x = 100 gives q = 200, clamped to 117, and the result is
// 127; x = 1.25 gives 2.5, which rounds to 2, and the result is 12.
int quantize_linear_value(float x, float scale, float zp, float min, float max) {
  const float q = x / scale;
  // NaN is answered before the clamp, whose comparisons have no useful order for it.
  if (std::isnan(q)) return trunc_to_int32(zp);
  float t = std::max(min - zp, q);
  t = std::min(max - zp, t);
  return trunc_to_int32(zp + round_half_even(t));
}

template <typename T_in, typename T_out>
QuantizeLinear<T_in, T_out>::QuantizeLinear(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                            CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  require_attr(op, "data_type");
  data_type_ = op->get_attr<std::string>("data_type");
  require_attr(op, kScale);
  scale_ = op->get_attr<std::vector<float>>(kScale);
  // The scale is a divisor, so zero is refused here and again in read() for a scale that arrives
  // as an input.
  for (float elem : scale_) check_scale(elem);
  require_attr(op, kZeroPoint);
  zero_point_ = op->get_attr<std::vector<int>>(kZeroPoint);
  require_attr(op, "axis");
  axis_ = op->get_attr<int>("axis");
  if (!(zero_point_.size() == scale_.size() && zero_point_.size() == 1))
    check_failed("zero_point.size() == scale.size() && zero_point.size() == 1", "zero_point's shape must match scale");
  if (data_type_ == "INT8") {
    data_min_ = -128;
    data_max_ = 127;
  } else if (data_type_ == "UINT8") {
    data_min_ = 0;
    data_max_ = 255;
  } else if (data_type_ == "INT16") {
    data_min_ = -32768;
    data_max_ = 32767;
  } else if (data_type_ == "UINT16") {
    data_min_ = 0;
    data_max_ = 65535;
  } else {
    throw std::string("qdq only support INT8,UINT8,INT16,UINT16, data_type = ") + data_type_;
  }
  const std::vector<int> dims = input_shape_at_most(op, kInput, 0, 6);
  // A shape without dims is a scalar: one element.
  count_ = dims.empty() ? 1 : get_vec_mul(dims);
  check_input_word_size(inputs_, kInput, sizeof(T_in));
  check_buffer_word_size(output_, sizeof(T_out), "output");
}

template <typename T_in, typename T_out>
void QuantizeLinear<T_in, T_out>::read() {
  data_in_ = bind_input<T_in>(inputs_, kInput, count_);
  check_buffer_elements(output_, count_, "output");
  data_out_ = output_->data_as<T_out>();
  // Without a scale input the attributes stay in force, and a zero point input is not looked at.
  if (tarq_op_->get_input_num(kScale) <= 0) return;
  const float scale = first_word<float>(inputs_, kScale);
  check_scale(scale);
  scale_ = {scale};
  if (tarq_op_->get_input_num(kZeroPoint) <= 0) {
    // An empty list means zero point 0 in calculate(); the attribute's value does not carry over
    // to a scale that came as an input.
    zero_point_.clear();
    return;
  }
  zero_point_ = {first_word<int>(inputs_, kZeroPoint)};
}

template <typename T_in, typename T_out>
void QuantizeLinear<T_in, T_out>::calculate() {
  const float scale = scale_.at(0);
  const float zp = zero_point_.empty() ? 0.0f : static_cast<float>(zero_point_[0]);
  const float min = static_cast<float>(data_min_);
  const float max = static_cast<float>(data_max_);
  for (std::int64_t i = 0; i < count_; ++i)
    data_out_[i] = static_cast<T_out>(quantize_linear_value(static_cast<float>(data_in_[i]), scale, zp, min, max));
}

template class QuantizeLinear<float, int>;

}  // namespace wesk::cpu
