/*
 * Expands a quantized tensor to the output's shape and requantizes each element with integer
 * arithmetic. The constructor fixes both shapes on five axes, calculate() calls read() to bind the
 * buffers, and expand_qdq() then derives the constants and fills the output. The constants are
 * members, so a run whose op sets neither group of attributes uses what an earlier run left, or
 * zeros on the first.
 */
#include "op/qlinear_expand.h"

#include <glog/logging.h>

#include <initializer_list>
#include <string>
#include <type_traits>

#include "cpu_helper.h"
#include "cpu_op_choice.h"
#include "op/norm_util.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

bool has_all(const tarq::Op* op, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (!op->has_attr(name)) return false;
  return true;
}

}  // namespace

template <typename T>
const std::vector<std::string> QlinearExpand<T>::kArgNames = {"input", "shape"};

template <typename T>
QlinearExpand<T>::QlinearExpand(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  const std::vector<int> i_shape = input_shape_at_most(op, kInput, 0, 5);
  fmap_i_ = FMap_t(i_shape);
  // The target shape is that of the op's output tensor; the values of the "shape" argument are not
  // consulted here.
  fmap_o_ = FMap_t(output_shape_at_most(op, 5));
  // Source indices are output indices modulo the input extents.
  if (fmap_o_.num() > 0)
    for (std::int64_t extent : {fmap_i_.n, fmap_i_.d, fmap_i_.h, fmap_i_.w, fmap_i_.c})
      if (extent < 1) check_failed("input extents >= 1", ", [" + vec_to_string(i_shape, ", ") + "]");
  check_buffer_word_size(output_, sizeof(T), "output");
}

template <typename T>
void QlinearExpand<T>::read() {
  check_buffer_elements(output_, fmap_o_.num(), "output");
  data_out_ = output_->data_as<T>();
  if (fmap_o_.num() == 0) return;  // nothing is read from the input
  const CPUTensorBuffer* input = checked_at(checked_at(inputs_, kInput), 0);
  check_buffer_elements(input, fmap_i_.num(), "input buffer");
  // data_in_ may point into input_copy_, which is a member so that it outlives this call.
  data_in_ = elements_as<T>(input, find_input_tensor(tarq_op_, kInput, 0)->get_data_type(), fmap_i_.num(),
                            input_copy_);
}

template <typename T>
void QlinearExpand<T>::calculate() {
  read();
  expand_qdq();
}

template <typename T>
void QlinearExpand<T>::expand_qdq() {
  const tarq::Op* op = tarq_op_;
  bool found = false;
  // The integer constants win only when all four are present; a partial set falls through to the
  // scales.
  if (has_all(op, {"c0_int", "c1_int", "shift_c0", "shift_c1"})) {
    c0_int_ = op->get_attr<int>("c0_int");
    c1_int_ = op->get_attr<int>("c1_int");
    shift_c0_ = op->get_attr<int>("shift_c0");
    shift_c1_ = op->get_attr<int>("shift_c1");
    found = true;
  } else if (has_all(op, {"x_zero_point", "y_zero_point", "x_scale", "y_scale"})) {
    const int x_zp = get_op_list_attr<int>(op, "x_zero_point", 1).front();
    const float x_scale = get_op_list_attr<float>(op, "x_scale", 1).front();
    const int y_zp = get_op_list_attr<int>(op, "y_zero_point", 1).front();
    const float y_scale = get_op_list_attr<float>(op, "y_scale", 1).front();
    if (x_scale == 0.0f) check_failed("x_scale != 0", ", a zero input scale");
    // From y = (x - x_zp) * y_scale / x_scale + y_zp, the factor of x is the ratio and the rest is
    // constant. With scales x 2 and y 1 and zero points x 4 and y 10, ratio is 0.5 and offset 8,
    // so x = 6 gives 11.
    const float ratio = y_scale / x_scale;
    const float offset = static_cast<float>(y_zp) - (static_cast<float>(x_zp) * y_scale) / x_scale;
    shift_c0_ = float_to_shift(static_cast<std::uint32_t>(abs_bits(ratio)));
    c0_int_ = float_to_multiplier(ratio);
    shift_c1_ = float_to_shift(static_cast<std::uint32_t>(abs_bits(offset)));
    c1_int_ = float_to_multiplier(offset);
    found = true;
  }
  if (found) LOG(INFO) << "QDQ info : " << shift_c0_ << " " << c0_int_ << " " << shift_c1_ << " " << c1_int_;
  // Both terms must share shift_c0_ before they are added: c1_int 8 at shift 1 means 4, and at
  // shift 3 it becomes 32.
  const std::int64_t offset = offset_at_shift(c1_int_, shift_c0_, shift_c1_);
  const std::int64_t in_n = fmap_i_.n, in_d = fmap_i_.d, in_h = fmap_i_.h, in_w = fmap_i_.w, in_c = fmap_i_.c;
  T* out = data_out_;
  for (std::int64_t n = 0; n < fmap_o_.n; ++n)
    for (std::int64_t d = 0; d < fmap_o_.d; ++d)
      for (std::int64_t h = 0; h < fmap_o_.h; ++h)
        for (std::int64_t w = 0; w < fmap_o_.w; ++w) {
          // An input of (1, 1, 2, 3, 4) read for output h = 3, w = 4 gives row 1, column 1 and
          // offset (1 * 3 + 1) * 4 = 16.
          const T* pixel = data_in_ + ((((n % in_n) * in_d + d % in_d) * in_h + h % in_h) * in_w + w % in_w) * in_c;
          for (std::int64_t c = 0; c < fmap_o_.c; ++c) {
            const std::int64_t x = sum_term(pixel[c % in_c]);
            // The offset is added before the shift, so product and offset are rounded once,
            // together.
            const std::int64_t acc = saturate_add64(saturate_mul64(x, c0_int_), offset);
            *out++ = static_cast<T>(shift_round_clamp(acc, shift_c0_, data_max_, data_min_));
          }
        }
}

template class QlinearExpand<int>;
template class QlinearExpand<float>;
template class QlinearExpand<double>;

}  // namespace wesk::cpu
