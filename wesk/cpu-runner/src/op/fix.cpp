/*
 * Converts between floating values and scaled integer words. make_fix_params derives the scale and
 * bounds once, and the two element functions apply them in either direction. The Fix constructor
 * reads the attributes, picks a default rounding and checks the buffers for its role; read() must
 * then bind the pointers before calculate() runs, because calculate() does not call it. The op's
 * own calculate() goes both ways, so its floating output is the input as the fix words can
 * represent it.
 */
#include "op/fix.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "cpu_helper.h"
#include "cpu_op_choice.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

FixRound fix_round_of(const std::string& round_mode) {
  if (round_mode == RoundMode::STD_ROUND) return FixRound::Std;
  if (round_mode == RoundMode::KVU_ROUND) return FixRound::Kvu;
  if (round_mode == RoundMode::PY3_ROUND) return FixRound::Py3;
  unsupported_round_mode(round_mode);
}

template <typename F>
FixParams<F> make_fix_params(int fix_point, int bit_width, bool if_signed) {
  // The bounds are kept as int32 words, so widths above 32 have no place here, and a width below 1
  // describes no integer.
  if (bit_width < 1 || bit_width > 32)
    check_failed("bit_width >= 1 && bit_width <= 32", ", " + std::to_string(bit_width) + " out of range");
  // The integer instance scales in integers: 2^-n would be 0, and every division by it fail.
  if (std::is_same_v<F, int> && fix_point < 0)
    check_failed("fix_point >= 0", ", " + std::to_string(fix_point) + " < 0 in Fix<int,int>");
  const double scale = std::pow(2.0, fix_point);
  const double lo = if_signed ? -std::pow(2.0, bit_width - 1) : 0.0;
  // With fix_point 4 and 8 signed bits, the scale is 16, the words run from -128 to 127 and the
  // floating values from -8 to 7.9375. Unsigned, the words run from 0 to 255.
  const double hi = if_signed ? std::pow(2.0, bit_width - 1) - 1.0 : std::pow(2.0, bit_width) - 1.0;
  FixParams<F> p;
  p.fix_min_word = saturate_trunc<std::int32_t>(lo);
  p.fix_max_word = saturate_trunc<std::int32_t>(hi);
  if constexpr (std::is_same_v<F, int>) {
    p.scale = saturate_trunc<std::int32_t>(scale);
    p.fix_min = p.fix_min_word;
    p.fix_max = p.fix_max_word;
  } else {
    p.scale = static_cast<F>(scale);
    p.fix_min = static_cast<F>(lo);
    p.fix_max = static_cast<F>(hi);
  }
  // For F = int this is integer division: 127 / 16 gives 7 where the floating instances give
  // 7.9375.
  p.float_min = p.fix_min / p.scale;
  p.float_max = p.fix_max / p.scale;
  return p;
}

template <typename F>
std::int32_t float_to_fix(F x, const FixParams<F>& p, FixRound mode) {
  F v;
  if constexpr (std::is_same_v<F, int>)
    v = wrap_mul<std::int32_t>(x, p.scale);
  else
    v = x * p.scale;
  F r = v;
  switch (mode) {
    case FixRound::Std:
      // The product of two ints has no fraction, so the int instance keeps it as it is.
      if constexpr (!std::is_same_v<F, int>) r = std::round(v);  // ties away from zero
      break;
    case FixRound::Kvu:
      r = static_cast<F>(kvu_round_clamp(static_cast<double>(v), p.fix_min_word, p.fix_max_word));
      break;
    case FixRound::Py3: {
      // This path goes through single precision even for F = double, so a scaled value needing
      // more than 24 significant bits is already rounded by the cast.
      const float rounded = py3_round(static_cast<float>(v));
      if constexpr (std::is_same_v<F, int>)
        r = saturate_trunc<std::int32_t>(rounded);
      else
        r = static_cast<F>(rounded);
      break;
    }
  }
  // The sign of the unrounded v selects the one bound that can be exceeded. NaN fails both
  // comparisons and reaches the final conversion unclamped.
  if (v >= 0)
    r = std::min(r, p.fix_max);
  else if (v < 0)
    r = std::max(r, p.fix_min);
  if constexpr (std::is_same_v<F, int>)
    return r;
  else
    return saturate_trunc<std::int32_t>(static_cast<double>(r));
}

// Divides first and clamps afterwards, which matters for words wider than the bit width: at scale
// 16 with 8 signed bits, word 200 gives 12.5 and is cut to 7.9375.
template <typename F>
F fix_to_float(std::int32_t v, const FixParams<F>& p) {
  F y;
  if constexpr (std::is_same_v<F, int>)
    y = v / p.scale;
  else
    y = static_cast<F>(v) / p.scale;
  y = std::max(y, p.float_min);
  y = std::min(y, p.float_max);
  return y;
}

// The definitions live in this source file, so another element type needs its own instantiation
// here to link.
template FixParams<int> make_fix_params<int>(int, int, bool);
template FixParams<float> make_fix_params<float>(int, int, bool);
template FixParams<double> make_fix_params<double>(int, int, bool);
template std::int32_t float_to_fix<int>(int, const FixParams<int>&, FixRound);
template std::int32_t float_to_fix<float>(float, const FixParams<float>&, FixRound);
template std::int32_t float_to_fix<double>(double, const FixParams<double>&, FixRound);
template int fix_to_float<int>(std::int32_t, const FixParams<int>&);
template float fix_to_float<float>(std::int32_t, const FixParams<float>&);
template double fix_to_float<double>(std::int32_t, const FixParams<double>&);

template <typename T, typename T_fix>
const std::vector<std::string> Fix<T, T_fix>::arg_names = {"input"};

template <typename T, typename T_fix>
Fix<T, T_fix>::Fix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : Fix(subgraph, op, std::move(inputs), output, Role::Both) {}

template <typename T, typename T_fix>
Fix<T, T_fix>::Fix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
                   Role role)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(input_shape_at_most(op, "input", 0, 6)),
      fmap_o_(output_shape_at_most(op, 6)) {
  const auto input_ops = op->get_input_ops("input");
  if (input_ops.empty() || input_ops[0] == nullptr) check_failed("input_op != nullptr", "");
  const std::string input_type = input_ops[0]->get_type();
  // Matters only for the default rounding below: constants round as Std and other inputs as Kvu,
  // unless the op carries a "round_mode".
  is_const_input_ = input_type == "const" || input_type == "const-fix";
  if_signed_ = op->has_attr("if_signed") ? op->get_attr<bool>("if_signed") : true;
  fix_point_ = op->get_attr<int>("fix_point");
  bit_width_ = op->get_attr<int>("bit_width");
  round_mode_ = op->has_attr("round_mode") ? op->get_attr<std::string>("round_mode")
                                           : std::string(is_const_input_ ? RoundMode::STD_ROUND : RoundMode::KVU_ROUND);
  params_ = make_fix_params<T>(fix_point_, bit_width_, if_signed_);
  elem_num_ = get_vec_mul(fmap_o_);
  thread_num_ = log_task_num();
  chunk_size_ = ceil_div(elem_num_, thread_num_);

  // Every loop runs over the output's count: the input must hold as many elements, each
  // buffer in the words the loops read and write.
  const auto found = inputs_.find("input");
  // Stays null when no input buffer was passed; the element count check at the end is then
  // skipped.
  const CPUTensorBuffer* in = found == inputs_.end() || found->second.empty() ? nullptr : found->second[0];
  const bool wide_input = is_f64(find_input_tensor(op, "input")->get_data_type());
  switch (role) {
    case Role::Both:
      check_buffer_word_size(in, sizeof(T), "input buffer");
      // The "fix" op writes two results, so its output buffer must carry a fix word for each
      // element beside the floating values.
      if (output_->fix_data() == nullptr || output_->fix_num() < static_cast<std::uint64_t>(elem_num_))
        check_failed("output_->fix_data() != nullptr", ", the output of " + op->get_name() + " holds no fix words");
      break;
    case Role::ToFix:
      check_buffer_word_size(in, wide_input ? 8 : 4, "input buffer");
      check_buffer_word_size(output_, sizeof(std::int32_t), "output");
      break;
    case Role::ToFloat:
      check_buffer_word_size(in, sizeof(std::int32_t), "input buffer");
      break;
  }
  if (in != nullptr) check_buffer_elements(in, elem_num_, "input buffer");
}

template <typename T, typename T_fix>
void Fix<T, T_fix>::check_param() {
  CHECK(inputs_.size() == 1);
  // Stricter than the constructor, which compares the input buffer with an element count only: {2,
  // 3} against {3, 2} gets past that but fails here.
  CHECK(fmap_i_ == fmap_o_) << ", " << vec_to_string(fmap_i_, ", ") << " != " << vec_to_string(fmap_o_, ", ");
}

template <typename T, typename T_fix>
void Fix<T, T_fix>::read() {
  data_in_ = checked_at(checked_at(inputs_, arg_names[0]), 0)->template data_as<T>();
  data_out_ = output_->data_as<T>();
  data_fix_ = output_->fix_data();
}

template <typename T, typename T_fix>
void Fix<T, T_fix>::calculate() {
  // Resolved once, before any element is written, so an unknown name aborts early and the loops
  // compare no strings.
  const FixRound mode = fix_round_of(round_mode_);
  for_elements([&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) data_fix_[i] = float_to_fix<T>(data_in_[i], params_, mode);
  });
  // Reads the words stored by the first pass, so the order of the two passes must stay.
  for_elements([&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) data_out_[i] = fix_to_float<T>(data_fix_[i], params_);
  });
}

template class Fix<int, int>;
template class Fix<float, int>;
template class Fix<double, int>;

}  // namespace wesk::cpu
