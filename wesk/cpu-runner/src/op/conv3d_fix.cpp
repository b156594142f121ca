// The fix-point 3-D convolutions: construction from the fix points and the activation, and
// their output stage.
#include <glog/logging.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu_helper.h"
#include "cpu_util.h"
#include "fix_rescale.h"
#include "op/conv3d_base.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

// A tie goes towards plus infinity: -2.5 floors to -3, the remainder is 0.5, so the result is -2,
// while 2.5 gives 3. A NaN fails both comparisons and comes back as NaN.
double round_half_up_clamp_int8(double x) {
  double r = std::floor(x);
  if (x - r >= 0.5) r = std::ceil(x);
  if (r <= -128) r = -128;
  return std::min(r, 127.0);
}

namespace {

int fix_point_of(const tarq::Op* op, const std::string& arg) {
  const tarq::Tensor* tensor = find_input_tensor(op, arg);
  CHECK(tensor != nullptr) << ", op " << op->get_name() << " has no " << arg;
  if (!tensor->has_attr("fix_point")) attr_not_found("fix_point");
  return tensor->get_attr<int>("fix_point");
}

// The output range of CPUOPBase in the rounding type R of an instance: float outputs hold
// their bounds as float bit patterns, the others as numbers.
template <typename R>
R range_bound(std::int32_t word) {
  // For a float instance the word 0x42FE0000 means 127.0; converted as a number it would become
  // 1123942400 and the clamp would hardly ever act.
  if constexpr (std::is_same_v<R, float>)
    return std::bit_cast<float>(word);
  else
    return static_cast<R>(word);
}

}  // namespace

template <typename T_in, typename T_w>
Conv3dFixed<T_in, T_w>::Conv3dFixed(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                    CPUTensorBuffer* output, const std::string& class_name)
    : Conv3dBase<T_in, T_w>(subgraph, op, std::move(inputs), output, class_name) {
  fp_input_ = fix_point_of(op, "input");
  fp_weights_ = fix_point_of(op, "weights");
  // Without a bias fp_bias_ stays 0; shift_bias_ is still computed below, but fix_output() then
  // never applies it.
  if (this->has_bias_) fp_bias_ = fix_point_of(op, "bias");
  const tarq::Tensor* out = op->get_output_tensor();
  if (!out->has_attr("fix_point")) attr_not_found("fix_point");
  fp_output_ = out->get_attr<int>("fix_point");
  // A product of input and weight carries fp_input_ + fp_weights_ fraction bits, and so do the
  // sums. With fix points input 4, weights 6, bias 5 and output 3, the bias is scaled up by 2^5 to
  // meet the sums, and the result is scaled down by 2^7.
  shift_bias_ = fp_input_ + fp_weights_ - fp_bias_;
  shift_cut_ = fp_input_ + fp_weights_ - fp_output_;
  act_type_ = get_op_attr<std::string>(op, "nonlinear");
  const std::vector<std::string> supported_ = {"NONE", "RELU", "RELU6", "LEAKYRELU", "HSIGMOID", "HSWISH"};
  CHECK(std::find(supported_.begin(), supported_.end(), act_type_) != supported_.end())
      << "we do not activation type: " << act_type_ << " in conv3d-fix.";
  if (act_type_ == "LEAKYRELU") alpha_ = static_cast<double>(get_op_attr<float>(op, "LEAKYRELU_alpha"));
  // HSWISH needs the HSIGMOID parameters as well as its own shift read below.
  if (act_type_ == "HSIGMOID" || act_type_ == "HSWISH") {
    hsigmoid_in_ = get_op_attr<int>(op, "hsigmoid_in");
    shift_hsigmoid_ = get_op_attr<int>(op, "shift_hsigmoid");
  }
  if (act_type_ == "HSWISH") shift_hswish_ = get_op_attr<int>(op, "shift_hswish");
}

template <typename T_in, typename T_w>
void Conv3dFixed<T_in, T_w>::calculate() {
  // conv() must leave fresh raw sums in data_o_ first: fix_output() overwrites them in place, so a
  // second pass over the same data would scale it again.
  this->conv();
  fix_output();
}

template <typename T_in, typename T_w>
void Conv3dFixed<T_in, T_w>::fix_output() {
  // The rounding type of the instance: int results for int outputs.
  using R = std::conditional_t<std::is_integral_v<T_in>, std::int32_t, T_in>;
  FixOutputStage stage;
  stage.hsigmoid_in = hsigmoid_in_;
  stage.shift_hsigmoid = shift_hsigmoid_;
  stage.shift_hswish = shift_hswish_;
  stage.alpha = alpha_;
  stage.nonlinear_type = fix_nonlinear_code(act_type_);
  stage.fp_output = fp_output_;
  const R lo = range_bound<R>(this->data_min_), hi = range_bound<R>(this->data_max_);
  const double bias_scale = fix_scale(shift_bias_);
  // The extra 1 cancels the doubling of the sums in the loop.
  const double cut = fix_scale(shift_cut_ + 1);
  const std::int64_t total = this->fmap_o_.num(), C = this->fmap_o_.c;
  T_in* data = this->data_o_;
  for (std::int64_t i = 0; i < total; ++i) {
    // One fraction bit more keeps half of the shifted bias.
    T_in a;
    // Integer doubling goes through wrap_add because signed overflow is undefined in C++.
    if constexpr (std::is_integral_v<T_in>)
      a = wrap_add(data[i], data[i]);
    else
      a = data[i] + data[i];
    // Channels are innermost in the output, so i % C picks the bias of the element's channel. With
    // shift_bias_ -1, bias 3 and sum 10, the doubled values are floor(0.5 * 6) = 3 and 20, giving
    // 23; at shift_cut_ 1 this is 23 / 4 = 5.75, where an undoubled floor would give 11 / 2 = 5.5.
    if (this->has_bias_)
      a = store_toward_zero<T_in>(std::floor(bias_scale * (2.0 * static_cast<double>(this->data_b_[i % C]))) +
                                  static_cast<double>(a));
    const double y = fix_nonlinear(static_cast<double>(a) / cut, stage, round_half_up_clamp_int8,
                                   round_half_up_clamp_int8);
    data[i] = static_cast<T_in>(kvu_round_clamp<R>(y, lo, hi));
  }
}

// The header declares these instances extern, so the pairs here must cover the same list or users
// of the class fail to link.
#define WESK_CPU_CONV3D_FIXED(T_in, T_w) template class Conv3dFixed<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_CONV3D_FIXED)

}  // namespace wesk::cpu
