/*
 * Turns raw convolution sums into output codes with integer multipliers and rounding shifts. The
 * reading functions move scales, zero points and the activation from the op into a QLinearQuant,
 * and check_qlinear_quant tests the list lengths against the output channels. The QLinearRequant
 * constructor then folds everything that does not depend on the element into per-tensor or
 * per-channel constants. After that write calls value for each element, which adds the accumulator
 * and window-sum terms to those constants, applies the activation and shifts. Multipliers and
 * shifts belong together: whatever moves one has to move the other by the same number of bits.
 */
#include "op/q_linear_requant.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <type_traits>

#include "cpu_helper.h"
#include "cpu_util.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

using i64 = std::int64_t;
using i32 = std::int32_t;

constexpr i64 kMax32 = std::numeric_limits<i32>::max();
constexpr i64 kMin32 = std::numeric_limits<i32>::min();

// These short forms wrap on overflow, so the order in which terms are added does not change a
// result.
i64 add(i64 a, i64 b) { return wrap_add(a, b); }
i64 sub(i64 a, i64 b) { return wrap_sub(a, b); }
i64 mul(i64 a, i64 b) { return wrap_mul(a, b); }
i64 neg(i64 a) { return wrap_sub<i64>(0, a); }
bool outside_int32(i64 v) { return v > kMax32 || v < kMin32; }

// Shift counts come from exponents and may be anything; beyond +-1024 every shift of
// q_fixed_point.h gives what it gives at 64, so the count is narrowed without a change.
int count(i64 n) { return static_cast<int>(std::clamp<i64>(n, -1024, 1024)); }
i64 shl(i64 v, i64 n) { return shift_left(v, count(n)); }
i64 shr(i64 v, i64 n) { return shift_right(v, count(n)); }
i32 rnd(i64 v, i64 n, i32 hi, i32 lo) { return shift_round_clamp(v, count(n), hi, lo); }
// The rounding shift without the clamp (narrowed to 32 bits by saturation).
i32 rnd32(i64 v, i64 n) { return rnd(v, n, static_cast<i32>(kMax32), static_cast<i32>(kMin32)); }
// The bounds come low first here, whereas rnd takes the high one first.
i32 clamp32(i64 v, i32 lo, i32 hi) { return static_cast<i32>(std::max<i64>(std::min<i64>(v, hi), lo)); }

// The two functions are a pair: f is represented as mult(f) / 2^sh(f), so a multiplier means
// nothing without its shift.
i64 mult(float f) { return float_to_multiplier31(f); }
int sh(float f) { return float_to_shift31(f); }

// A list value of channel c: a one-value list serves every channel.
template <typename V>
V at_channel(const std::vector<V>& values, i64 c) {
  // A longer list must reach channel c; check_qlinear_quant tests that for per-channel ops.
  return values.size() == 1 ? values[0] : values[static_cast<size_t>(c)];
}

// The length check lets callers read element 0 of the result.
template <typename V>
std::vector<V> first_checked(const tarq::Op* op, const std::string& name) {
  std::vector<V> values = op->get_attr<std::vector<V>>(name);
  check_list_size(values, 1, name);
  return values;
}

// Multipliers of one ratio per channel (and of the bias ratios), brought to one shift:
// each m(f) shifted left to the largest shift, cut by 7 bits, then shifted right by the
// headroom that keeps the largest within 31 bits once scaled by 2^pre_shift. The
// window-sum factors -(wz * m) are formed before the headroom shift and shifted with it.
struct ChannelMultipliers {
  // Multipliers of the accumulators, one per channel.
  std::vector<i64> m;
  // Multipliers of the bias codes, left at 0 when the bias has no scale of its own.
  std::vector<i64> mb;
  // Factors of the window sums, which take the weights zero point out.
  std::vector<i64> z;
  int shift = 0;  // the largest shift less the headroom
};

ChannelMultipliers channel_multipliers(const std::vector<float>& ratios, const std::vector<float>* bias_ratios,
                                       const std::vector<i64>& zero_points, int pre_shift) {
  const size_t n = ratios.size();
  ChannelMultipliers out;
  out.m.resize(n);
  out.mb.assign(n, 0);
  out.z.resize(n);
  std::vector<int> shifts(n), bias_shifts(n);
  // This start value assumes at least one ratio; the QLinearRequant constructor returns before it
  // gets here when there are no channels.
  int largest = std::numeric_limits<int>::min();
  for (size_t c = 0; c < n; ++c) {
    out.m[c] = mult(ratios[c]);
    shifts[c] = sh(ratios[c]);
    largest = std::max(largest, shifts[c]);
    if (bias_ratios != nullptr) {
      out.mb[c] = mult((*bias_ratios)[c]);
      bias_shifts[c] = sh((*bias_ratios)[c]);
      largest = std::max(largest, bias_shifts[c]);
    }
  }
  for (size_t c = 0; c < n; ++c) {
    // Aligning to the largest shift keeps each ratio: with shifts 35 and 38 the first multiplier
    // moves left by 3. The 7 bits cut here are not in out.shift; the callers subtract them
    // afterwards.
    out.m[c] = shr(shl(out.m[c], largest - shifts[c]), 7);
    if (bias_ratios != nullptr) out.mb[c] = shr(shl(out.mb[c], largest - bias_shifts[c]), 7);
    out.z[c] = neg(mul(zero_points[c], out.m[c]));
  }
  // The headroom is measured on the accumulator multipliers alone, but the bias multipliers and
  // window-sum factors must follow, or the terms would no longer share one scale.
  const int k = headroom_shift(out.m, pre_shift);
  for (size_t c = 0; c < n; ++c) {
    out.m[c] = shr(out.m[c], k);
    out.mb[c] = shr(out.mb[c], k);
    out.z[c] = shr(out.z[c], k);
  }
  out.shift = largest - k;
  return out;
}

// The smallest j in 0 .. 63 for which m >> j, its low 7 bits cleared, is at most
// 2^38 - 128; 0 for a negative m or when there is none.
int below_2_38_shift(i64 m) {
  if (m < 0) return 0;
  // The limit equals (2^31 - 1) * 128, so a multiplier under it fits a signed 32-bit value after
  // the later cut by 7 bits. For m = 2^39 the result is 2, because 2^38 is still above the limit.
  constexpr i64 kLimit = (i64{1} << 38) - 128;
  for (int j = 0; j < 64; ++j)
    if (((m >> j) & ~i64{127}) <= kLimit) return j;
  return 0;
}

std::string num(i64 v) { return std::to_string(v); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Fields and tables from the op

void read_qlinear_quant(QLinearQuant& q, const tarq::Op* op) {
  // The first value of each list serves the per-tensor formulas; the whole weights and bias lists
  // are kept as well for the per-channel ones.
  q.x_scale_ = first_checked<float>(op, "x_scale")[0];
  q.x_zero_point_ = first_checked<int>(op, "x_zero_point")[0];
  q.w_scale_ = first_checked<float>(op, "w_scale")[0];
  q.b_scale_ = first_checked<float>(op, "b_scale")[0];
  q.w_zero_point_ = first_checked<int>(op, "w_zero_point")[0];
  q.b_scales_ = op->get_attr<std::vector<float>>("b_scale");
  q.w_scales_ = op->get_attr<std::vector<float>>("w_scale");
  const std::vector<int> w_zero_points = op->get_attr<std::vector<int>>("w_zero_point");
  q.w_zero_points_.assign(w_zero_points.begin(), w_zero_points.end());
  // Per-channel scales with one shared zero point (or the reverse) are per-channel too.
  q.per_channel_ = q.w_scales_.size() > 1 || q.w_zero_points_.size() > 1;
  q.has_fusion_ = op->has_attr("fusion_conv_output_scale");
  if (q.has_fusion_) {
    q.fusion_conv_output_scale_ = first_checked<float>(op, "fusion_conv_output_scale")[0];
    // The zero point is held as a float and truncated back to an integer when prepare_per_channel
    // builds uf_.
    q.fusion_conv_output_zero_point_ = static_cast<float>(first_checked<int>(op, "fusion_conv_output_zero_point")[0]);
    q.dq_output_65535_q_ = op->get_attr<int>("dq_output_65535_q");
    q.dq_output_0_q_ = op->get_attr<int>("dq_output_0_q");
  }
  q.y_scale_ = first_checked<float>(op, "y_scale")[0];
  q.y_zero_point_ = first_checked<int>(op, "y_zero_point")[0];
  const std::string nonlinear = op->get_attr<std::string>("nonlinear");
  // These two flags are optional, and a missing attribute leaves the field as it was.
  if (op->has_attr("is_qxint8_kernel")) q.is_qxint8_kernel_ = op->get_attr<bool>("is_qxint8_kernel");
  if (op->has_attr("with_bias_scale")) q.with_bias_scale_ = op->get_attr<bool>("with_bias_scale");
  set_qlinear_nonlinear(q, op, nonlinear, {kQLinearNone, kQLinearRelu, kQLinearLeakyRelu, kQLinearPRelu,
                                           kQLinearHSigmoid, kQLinearBatchNorm, kQLinearRelu6});
}

void set_qlinear_nonlinear(QLinearQuant& q, const tarq::Op* op, const std::string& nonlinear,
                           std::initializer_list<std::int32_t> accepted) {
  // An unknown text keeps -1 and is then refused in the same way as a known type that the caller
  // does not accept.
  std::int32_t type = -1;
  if (nonlinear == "NONE" || nonlinear.empty()) type = kQLinearNone;
  else if (nonlinear == "RELU") type = kQLinearRelu;
  else if (nonlinear == "LEAKYRELU") type = kQLinearLeakyRelu;
  else if (nonlinear == "PRELU") type = kQLinearPRelu;
  else if (nonlinear == "HSIGMOID") type = kQLinearHSigmoid;
  else if (nonlinear == "BATCHNORM") type = kQLinearBatchNorm;
  else if (nonlinear == "RELU6") type = kQLinearRelu6;
  if (std::find(accepted.begin(), accepted.end(), type) == accepted.end())
    LOG(FATAL) << "Unsupported nonlinear type: " << nonlinear << ".";
  q.nonlinear_type_ = type;
  if (type == kQLinearLeakyRelu) {
    q.alpha_ = static_cast<double>(op->get_attr<float>("LEAKYRELU_alpha"));
  } else if (type == kQLinearPRelu) {
    q.prelu_in_ = op->get_attr<int>("prelu_in");
    q.prelu_shift_ = op->get_attr<int>("prelu_shift");
    // The slope is prelu_in / 2^prelu_shift: 26 with a shift of 8 gives 0.1015625. The engine's
    // slope method works from the two integers instead.
    q.alpha_ = std::ldexp(static_cast<double>(q.prelu_in_), count(-static_cast<i64>(q.prelu_shift_)));
  }
}

// A smaller reader for kernels that choose their own activations: it leaves the activation, the
// fusion fields and the optional flags alone, and asks for the bias attributes only when
// bias_quant is set.
void read_qlinear_scales(QLinearQuant& q, const tarq::Op* op, bool bias_quant) {
  q.x_scale_ = first_checked<float>(op, "x_scale")[0];
  q.w_scales_ = first_checked<float>(op, "w_scale");
  q.w_scale_ = q.w_scales_[0];
  if (bias_quant) {
    q.b_scales_ = first_checked<float>(op, "b_scale");
    q.b_scale_ = q.b_scales_[0];
  }
  q.y_scale_ = first_checked<float>(op, "y_scale")[0];
  q.x_zero_point_ = first_checked<int>(op, "x_zero_point")[0];
  const std::vector<int> w_zero_points = first_checked<int>(op, "w_zero_point");
  q.w_zero_points_.assign(w_zero_points.begin(), w_zero_points.end());
  q.w_zero_point_ = q.w_zero_points_[0];
  // Kept for the record; the bias codes enter the sums as they are.
  if (bias_quant) first_checked<int>(op, "b_zero_point");
  q.y_zero_point_ = first_checked<int>(op, "y_zero_point")[0];
  q.per_channel_ = q.w_scales_.size() > 1 || q.w_zero_points_.size() > 1;
}

void check_qlinear_quant(const QLinearQuant& q, std::int64_t channels, const std::string& op_name) {
  const std::string op = ", op " + op_name + ": ";
  // One value is shared by every channel and a longer list may have spare values. For 16 output
  // channels, 1, 16 or 20 values pass and 8 are refused.
  auto per_channel_list = [&](size_t size, const std::string& name) {
    if (size != 1 && static_cast<i64>(size) < channels)
      check_failed(name + ".size() == 1 || " + name + ".size() >= oc_num_",
                   op + num(static_cast<i64>(size)) + " values for " + num(channels) + " output channels");
  };
  // Per-tensor ops need no length check because only the first values are used. BATCHNORM and the
  // power-of-two form are refused below since their formulas use the single w_scale_.
  if (q.per_channel_) {
    per_channel_list(q.w_scales_.size(), "w_scale");
    per_channel_list(q.w_zero_points_.size(), "w_zero_point");
    if (q.with_bias_scale_) per_channel_list(q.b_scales_.size(), "b_scale");
    if (q.nonlinear_type_ == kQLinearBatchNorm)
      check_failed("!(per_channel_ && nonlinear_type_ == 8)", op + "BATCHNORM takes per-tensor weights scales");
    if (q.is_qxint8_kernel_)
      check_failed("!(per_channel_ && is_qxint8_kernel_)",
                   op + "the power-of-two form takes per-tensor weights scales");
  }
}

QLinearBatchNorm read_qlinear_batchnorm(const tarq::Op* op, std::int64_t channels, std::int32_t nonlinear_type) {
  const size_t n = static_cast<size_t>(std::max<i64>(channels, 0));
  const bool used = nonlinear_type == kQLinearBatchNorm;
  QLinearBatchNorm bn;
  // Fills one table with at least n values. A missing attribute gives zeros; a list that is too
  // short is refused when BATCHNORM is active and padded with zeros otherwise.
  auto table = [&](auto& out, const std::string& name, auto zero) {
    using V = std::decay_t<decltype(zero)>;
    if (op->has_attr(name)) {
      std::vector<V> values;
      if constexpr (std::is_same_v<V, float>) {
        values = op->get_attr<std::vector<float>>(name);
      } else {
        const std::vector<int> ints = op->get_attr<std::vector<int>>(name);
        values.assign(ints.begin(), ints.end());
      }
      if (used) check_list_size(values, n, name);
      // Taking the larger size means that extra values are kept, not cut off.
      values.resize(std::max(values.size(), n), zero);
      out = std::move(values);
    } else {
      out.assign(n, zero);
    }
  };
  table(bn.c2, "c2_f", 0.0f);
  table(bn.c3, "c3_f", 0.0f);
  if (used) {
    table(bn.out_q, "batchnorm_out_q", std::int32_t{0});
    table(bn.out_q_255, "batchnorm_out_q_255", std::int32_t{0});
  } else {
    bn.out_q.assign(n, 0);
    bn.out_q_255.assign(n, 0);
  }
  return bn;
}

// ---------------------------------------------------------------------------------------
// Preparation

QLinearRequant::QLinearRequant(QLinearQuant& quant, const QLinearRequantInputs& inputs,
                               const QLinearBatchNorm& batchnorm)
    : quant_(quant), in_(inputs), batchnorm_(batchnorm), type_(quant.nonlinear_type_) {
  // The per-tensor scale ratio: a shift beyond 64 has nothing left to compute with.
  const float r = quant.y_scale_ / (quant.w_scale_ * quant.x_scale_);
  // Scales are codes per unit of real value, as the RELU6 bound y_scale * 6 shows, so this ratio
  // takes a product of codes to an output code. With x_scale 16, w_scale 64 and y_scale 8 it is 8
  // / 1024 = 1/128.
  shift_ = sh(r);
  if (shift_ > 64 && in_.scale_underflow_rule) {
    // The flag is stored in the caller's object. It makes per_tensor_value use the output zero
    // point alone in place of the computed sum, and the shift of 10 just has to be one that works.
    quant.scale_underflow_ = true;
    shift_ = 10;
  }
  // Nothing is prepared for an empty output; write then has no element to visit.
  if (in_.channels <= 0 || in_.positions <= 0) return;
  fusion_ = quant.per_channel_ && quant.has_fusion_ && (type_ == kQLinearLeakyRelu || type_ == kQLinearPRelu);
  // The order matters: prepare_per_channel replaces shift_ with the shift of its own multipliers,
  // so it has to come after the per-tensor step and before g_ is derived.
  prepare_per_tensor();
  if (type_ == kQLinearBatchNorm) prepare_batchnorm();
  if (quant.per_channel_) prepare_per_channel();
  // The multipliers leave 7 bits for the sums they meet.
  m_ = shr(m_, 7);
  mh_ = shr(mh_, 7);
  mb_ = shr(mb_, 7);
  mbh_ = shr(mbh_, 7);
  // This accounts for the 7 bits just cut from the per-tensor multipliers, or for those cut in
  // channel_multipliers.
  g_ = shift_ - 7;
  // The window-sum factor should fit 32 bits. With m_ = 2^24 and a zero point of 255 the product
  // is 4278190080, too large; halving the multipliers and lowering g_ by 1 gives 2139095040, which
  // fits, at the same ratio.
  if (!quant.per_channel_ && outside_int32(neg(mul(m_, quant.w_zero_point_)))) {
    m_ = shr(m_, 1);
    mh_ = shr(mh_, 1);
    mb_ = shr(mb_, 1);
    mbh_ = shr(mbh_, 1);
    g_ -= 1;
  }
  // Comes last because the constants are built from the final multipliers and the final g_.
  prepare_terms();
}

void QLinearRequant::prepare_per_tensor() {
  const QLinearQuant& q = quant_;
  const float ys = q.y_scale_;
  m_ = mult(ys / (q.w_scale_ * q.x_scale_));
  if (q.with_bias_scale_) {
    const float rb = ys / q.b_scale_;
    // The bias has its own ratio but is added to the same sum, so both multipliers move to the
    // larger shift. With shifts 36 and 33, mb_ moves left by 3.
    const int t = std::max(shift_, sh(rb));
    m_ = shl(m_, t - shift_);
    mb_ = shl(mult(rb), t - sh(rb));
    shift_ = t;
    if (in_.cap_bias_multipliers) {
      // The accumulator multiplier alone decides how far to go down; the bias multiplier and the
      // shift follow it to keep both ratios.
      const int j = below_2_38_shift(m_);
      m_ = shr(m_, j);
      mb_ = shr(mb_, j);
      shift_ -= j;
    }
  }
  // HSIGMOID computes at a sixth of the scale, with a shift of its own.
  const float rh = ys / ((q.x_scale_ * 6.0f) * q.w_scale_);
  // Computed for every type, though only HSIGMOID takes over its shift.
  mh_ = mult(rh);
  if (type_ == kQLinearHSigmoid) {
    // From here shift_ belongs to mh_ and mbh_. The HSIGMOID branch of per_tensor_value
    // accordingly reads h_, mh_ and mh_p_, not the terms built from m_.
    shift_ = sh(rh);
    if (q.with_bias_scale_) {
      const float rbh = ys / (q.b_scale_ * 6.0f);
      const int t = std::max(shift_, sh(rbh));
      mh_ = shl(mh_, t - shift_);
      mbh_ = shl(mult(rbh), t - sh(rbh));
      shift_ = t;
    }
  }
}

void QLinearRequant::prepare_batchnorm() {
  const QLinearQuant& q = quant_;
  const i64 C = in_.channels, K = in_.k;
  const int p = in_.pre_shift;
  const i64 xz = q.x_zero_point_, wz = q.w_zero_point_, yz = q.y_zero_point_;
  // The plain requantization of the convolution, whatever the underflow rule did.
  const float r = q.y_scale_ / (q.w_scale_ * q.x_scale_);
  // Worked out afresh from the scales, because shift_ may have been replaced by 10.
  i64 mn = mult(r), mbn = 0;
  int hn = sh(r);
  const float rb = q.y_scale_ / q.b_scale_;
  if (q.with_bias_scale_) {
    const int t = std::max(hn, sh(rb));
    mn = shl(mn, t - hn);
    mbn = shl(mult(rb), t - sh(rb));
    hn = t;
  }
  mn = shr(mn, 7);
  mbn = shr(mbn, 7);
  hn -= 7;
  // The same halving as in the constructor, applied to this separate set of multipliers.
  if (outside_int32(neg(mul(mn, wz)))) {
    mn = shr(mn, 1);
    mbn = shr(mbn, 1);
    hn -= 1;
  }
  bn_.resize(C);
  std::vector<float> t(C);
  // The bias at the scale of the accumulators, for the c2 / c3 form.
  const float bias_to_acc = (q.x_scale_ * q.w_scale_) / q.b_scale_;
  for (i64 c = 0; c < C; ++c) {
    const i64 bias = in_.bias != nullptr ? in_.bias[c] : 0;
    // The part of the zero-point correction that is fixed per channel: K * xz * wz less xz times
    // the weight sum.
    const i64 zw = mul(sub(mul(K, wz), in_.weight_sums[c]), xz);
    if (q.with_bias_scale_) {
      bn_[c] = add(add(mul(zw, mn), mul(bias, mbn)), shl(yz, hn));
      t[c] = (static_cast<float>(zw) + static_cast<float>(bias) * bias_to_acc) * batchnorm_.c2[c] + batchnorm_.c3[c];
    } else {
      bn_[c] = add(mul(add(zw, bias), mn), shl(yz, hn));
      t[c] = static_cast<float>(add(zw, bias)) * batchnorm_.c2[c] + batchnorm_.c3[c];
    }
  }
  // Accumulators arrive shifted right by p, so their multipliers carry the missing factor 2^p.
  mn_p_ = shl(mn, p);
  hn_ = hn;
  // c2 as multipliers at one shift, within 31 bits once scaled by 2^p.
  std::vector<i64> c2(C);
  std::vector<int> s2(C);
  int s2_max = std::numeric_limits<int>::min();
  for (i64 c = 0; c < C; ++c) {
    c2[c] = shr(mult(batchnorm_.c2[c]), 7);
    s2[c] = sh(batchnorm_.c2[c]) - 7;
    s2_max = std::max(s2_max, s2[c]);
  }
  // A common shift lets one gb_ serve all channels.
  for (i64 c = 0; c < C; ++c) c2[c] = shl(c2[c], s2_max - s2[c]);
  const int k2 = headroom_shift(c2, p);
  for (i64& v : c2) v = shr(v, k2);
  s2_max -= k2;
  // c2 * (zero-point terms and bias) + c3 as multipliers at one shift.
  tm_.resize(C);
  std::vector<int> st(C);
  int st_max = std::numeric_limits<int>::min();
  for (i64 c = 0; c < C; ++c) {
    tm_[c] = mult(t[c]);
    st[c] = sh(t[c]);
    st_max = std::max(st_max, st[c]);
  }
  for (i64 c = 0; c < C; ++c) tm_[c] = shl(tm_[c], st_max - st[c]);
  // The accumulator term and the constant term are added before a single shift, so the group with
  // the smaller shift moves left. With s2_max 30 and st_max 34, c2 moves by 4 and gb_ is 34.
  if (s2_max < st_max) {
    for (i64& v : c2) v = shl(v, st_max - s2_max);
    gb_ = st_max;
  } else if (st_max < s2_max) {
    for (i64& v : tm_) v = shl(v, s2_max - st_max);
    gb_ = s2_max;
  } else {
    gb_ = st_max;
  }
  c2_p_.resize(C);
  for (i64 c = 0; c < C; ++c) c2_p_[c] = shl(c2[c], p);
}

void QLinearRequant::prepare_per_channel() {
  const QLinearQuant& q = quant_;
  const i64 C = in_.channels;
  const int p = in_.pre_shift;
  const float ys = q.y_scale_, xs = q.x_scale_;
  wz_.resize(C);
  std::vector<float> ratios(C), bias_ratios(C);
  for (i64 c = 0; c < C; ++c) {
    wz_[c] = at_channel(q.w_zero_points_, c);
    const float ws = at_channel(q.w_scales_, c);
    // Without a bias scale bs is 0 and the bias ratios hold no usable number, so a null pointer is
    // passed to channel_multipliers in their place.
    const float bs = q.with_bias_scale_ ? at_channel(q.b_scales_, c) : 0.0f;
    // HSIGMOID computes at a sixth of the scale, the bias too.
    if (type_ == kQLinearHSigmoid) {
      ratios[c] = ys / ((xs * 6.0f) * ws);
      bias_ratios[c] = ys / (bs * 6.0f);
    } else {
      ratios[c] = ys / (ws * xs);
      bias_ratios[c] = ys / bs;
    }
  }
  ChannelMultipliers main = channel_multipliers(ratios, q.with_bias_scale_ ? &bias_ratios : nullptr, wz_, p);
  mc_ = std::move(main.m);
  mbc_ = std::move(main.mb);
  zc_ = std::move(main.z);
  // Replaces the per-tensor shift; the constructor derives g_ from this one.
  shift_ = main.shift;
  mc_p_.resize(C);
  for (i64 c = 0; c < C; ++c) mc_p_[c] = shl(mc_[c], p);
  // A second set of constants at the scale of the fused convolution's output. per_channel_value
  // uses it to find out whether that intermediate result hits an end of the range.
  if (fusion_) {
    const float fs = q.fusion_conv_output_scale_;
    for (i64 c = 0; c < C; ++c) {
      const float ws = at_channel(q.w_scales_, c);
      ratios[c] = fs / (ws * xs);
      if (q.with_bias_scale_) bias_ratios[c] = fs / at_channel(q.b_scales_, c);
    }
    ChannelMultipliers f = channel_multipliers(ratios, q.with_bias_scale_ ? &bias_ratios : nullptr, wz_, p);
    mf_p_.resize(C);
    for (i64 c = 0; c < C; ++c) mf_p_[c] = shl(f.m[c], p);
    mf_ = std::move(f.m);
    mbf_ = std::move(f.mb);
    zf_ = std::move(f.z);
    // Takes off the 7 bits that channel_multipliers cut, as the constructor does for g_.
    gf_ = f.shift - 7;
    uf_ = shl(trunc_to_int64(static_cast<double>(q.fusion_conv_output_zero_point_)), gf_);
  }
}

// Multiplies a fixed-point term by the slope of the negative side: 1000 with prelu_in 26 and
// prelu_shift 8 gives 26000 / 256 = 101.5625. prepare_terms calls it for other activations too,
// whose branches do not read the result.
double QLinearRequant::slope(std::int64_t value) const {
  if (type_ == kQLinearLeakyRelu) return quant_.alpha_ * static_cast<double>(value);
  return std::ldexp(static_cast<double>(mul(value, quant_.prelu_in_)), count(-static_cast<i64>(quant_.prelu_shift_)));
}

void QLinearRequant::prepare_terms() {
  const QLinearQuant& q = quant_;
  const i64 C = in_.channels, K = in_.k;
  const int p = in_.pre_shift;
  const i64 xz = q.x_zero_point_, wz = q.w_zero_point_, yz = q.y_zero_point_;
  const bool bias_scale = q.with_bias_scale_;
  a_ = trunc_to_int64(slope(m_));
  z_ = neg(mul(wz, m_));
  // The output zero point at the scale of the sums, so that the final shift by g_ turns it back
  // into a code.
  u_ = shl(yz, g_);
  if (q.is_qxint8_kernel_) {
    const float g = std::log2(q.x_scale_) - std::log2(q.y_scale_) + std::log2(q.w_scale_);
    // The power-of-two form replaces the ratio by a plain shift: x_scale 16, w_scale 64 and
    // y_scale 8 give 4 - 3 + 6 = 7, a division by 128.
    g_ = count(trunc_to_int64(static_cast<double>(g)));
  }
  b_.resize(C);
  p_.resize(C);
  h_.resize(C);
  r_.resize(C);
  if (q.per_channel_) ac_.resize(C);
  if (fusion_) bf_.resize(C);
  for (i64 c = 0; c < C; ++c) {
    const i64 bias = in_.bias != nullptr ? in_.bias[c] : 0;
    const i64 wsum = in_.weight_sums[c];
    const i64 v = mul(K, wz);
    // The bias and zero-point terms before U: also the RELU6 constant and the bracket of
    // the slopes' negative branch.
    i64 pre = 0;
    if (!q.per_channel_) {
      // Expanding the sum of (x - xz) * (w - wz) leaves this fixed part. For x {3, 5}, w {2, 4}
      // and both zero points 1, the accumulator is 26, the fixed part 1 * (2 - 6) = -4 and the
      // window-sum term -8, which makes 14 = 2 * 1 + 4 * 3.
      const i64 zq = add(mul(xz, sub(v, wsum)), bias);
      // A bias with its own scale needs its own multiplier; otherwise it is in accumulator units
      // and joins the sum before the multiplication.
      pre = bias_scale ? add(mul(mul(sub(v, wsum), m_), xz), mul(mb_, bias)) : mul(zq, m_);
      h_[c] = bias_scale ? add(mul(mul(sub(v, wsum), xz), mh_), mul(bias, mbh_)) : mul(zq, mh_);
    } else {
      const i64 vc = mul(K, wz_[c]);
      const i64 zq = add(mul(xz, sub(vc, wsum)), bias);
      pre = bias_scale ? add(mul(mul(sub(vc, wsum), mc_[c]), xz), mul(bias, mbc_[c])) : mul(zq, mc_[c]);
      // For HSIGMOID the channel multipliers are its own.
      h_[c] = pre;
      ac_[c] = trunc_to_int64(slope(mc_[c]));
      if (fusion_)
        bf_[c] = bias_scale ? add(add(mul(mul(sub(vc, wsum), xz), mf_[c]), mul(bias, mbf_[c])), uf_)
                            : add(mul(zq, mf_[c]), uf_);
    }
    b_[c] = add(pre, u_);
    // Kept without the zero point, because RELU6 clamps around 0 first and adds the zero point
    // afterwards.
    r_[c] = pre;
    // The slope applies to the bias and zero-point terms but not to the output zero point, which
    // is added unscaled.
    p_[c] = trunc_to_int64(slope(pre) + static_cast<double>(u_));
    // This form has no multipliers, so b_ is rebuilt in accumulator units with the new g_.
    if (q.is_qxint8_kernel_) b_[c] = add(sub(bias, mul(wsum, xz)), shl(yz, g_));
  }
  // The power-of-two form aligns the bias terms and the accumulators when the largest
  // bias term leaves the 32-bit range; an alignment below 0 counts as none.
  if (q.is_qxint8_kernel_) {
    const i64 largest = *std::max_element(b_.begin(), b_.end());
    q8_ = 0;
    // A largest term of 2^35 gives an alignment of 35 - 32 = 3 bits.
    if (outside_int32(largest)) q8_ = std::max(0, trunc_to_int32(std::log2(static_cast<double>(largest)) - 32));
  }
  m_p_ = shl(m_, p);
  mh_p_ = shl(mh_, p);
  a_p_ = shl(a_, p);
  if (q.per_channel_) {
    ac_p_.resize(C);
    for (i64 c = 0; c < C; ++c) ac_p_[c] = shl(ac_[c], p);
  }
  const double ys = q.y_scale_;
  // HSIGMOID is x / 6 + 0.5 held between 0 and 1. The scaled part is clamped to half a unit on
  // either side, then o5_ adds the other half and the zero point. With y_scale 255 and zero point
  // 0 the bounds are 127 and -127 and the offset is 127.
  hi5_ = trunc_to_int32(ys * 0.5);
  lo5_ = trunc_to_int32(ys * -0.5);
  o5_ = trunc_to_int32(ys * 0.5 + static_cast<double>(q.y_zero_point_));
  const i32 six = trunc_to_int32(static_cast<double>(q.y_scale_ * 6.0f));
  // Comparing with 0 keeps the low bound at or below the high one whatever the sign of the scale.
  // A y_scale of 40 gives the range 0 to 240.
  hi9_ = std::max(six, 0);
  lo9_ = std::min(six, 0);
}

// ---------------------------------------------------------------------------------------
// Elements

std::int32_t QLinearRequant::per_channel_value(std::int64_t c, std::int64_t a, std::int64_t x) const {
  const i32 hi = in_.output_max, lo = in_.output_min;
  // Window-sum correction, channel constant and scaled accumulator. The output zero point is
  // already inside b_, so the shift alone yields the code.
  const i64 n = add(add(mul(x, zc_[c]), b_[c]), mul(a, mc_p_[c]));
  switch (type_) {
    case kQLinearRelu:
      // u_ stands for a real 0, so the maximum with it is the RELU, taken before rounding.
      return rnd(std::max(n, u_), g_, hi, lo);
    case kQLinearLeakyRelu:
    case kQLinearPRelu: {
      if (fusion_) {
        // The convolution requantized at the fusion scale: saturated ends give the
        // dequantized outputs of those ends.
        const i32 qf = rnd32(add(add(mul(x, zf_[c]), mul(a, mf_p_[c])), bf_[c]), gf_);
        const i32 m = std::min(qf, hi);
        if (m <= lo) return quant_.dq_output_0_q_;
        if (m == hi) return quant_.dq_output_65535_q_;
      }
      // The same sum with the slope on everything but the zero point. For a slope between 0 and 1
      // the maximum picks the right side: -100 against -10 gives -10, and 100 against 10 gives
      // 100.
      const i64 negative = sub(add(mul(a, ac_p_[c]), p_[c]), mul(mul(x, ac_[c]), wz_[c]));
      return rnd(std::max(n, negative), g_, hi, lo);
    }
    case kQLinearHSigmoid: {
      const i64 v = sub(add(h_[c], mul(a, mc_p_[c])), mul(mul(mc_[c], wz_[c]), x));
      // The offset is added after rounding, so a second clamp brings the result into the output
      // range.
      return clamp32(static_cast<i64>(rnd(v, g_, hi5_, lo5_)) + o5_, lo, hi);
    }
    case kQLinearRelu6: {
      const i64 v = sub(add(r_[c], mul(mc_p_[c], a)), mul(mul(mc_[c], x), wz_[c]));
      return clamp32(static_cast<i64>(rnd(v, g_, hi9_, lo9_)) + quant_.y_zero_point_, lo, hi);
    }
    default:
      return rnd(n, g_, hi, lo);
  }
}

std::int32_t QLinearRequant::per_tensor_value(std::int64_t c, std::int64_t a, std::int64_t x) const {
  const i32 hi = in_.output_max, lo = in_.output_min;
  const i64 wz = quant_.w_zero_point_;
  // On underflow only the zero point is left, and the shift by g_ returns it as the code.
  const i64 l = quant_.scale_underflow_ ? shl(quant_.y_zero_point_, g_) : add(add(mul(x, z_), b_[c]), mul(a, m_p_));
  switch (type_) {
    case kQLinearRelu:
      return rnd(sub(l, u_) < 0 ? u_ : l, g_, hi, lo);
    case kQLinearLeakyRelu:
    case kQLinearPRelu:
      return rnd(std::max(l, sub(add(mul(a, a_p_), p_[c]), mul(mul(x, a_), wz))), g_, hi, lo);
    case kQLinearHSigmoid: {
      const i64 v = sub(add(h_[c], mul(a, mh_p_)), mul(mul(mh_, wz), x));
      return clamp32(static_cast<i64>(rnd(v, g_, hi5_, lo5_)) + o5_, lo, hi);
    }
    case kQLinearRelu6: {
      const i64 v = add(add(r_[c], mul(a, m_p_)), mul(x, z_));
      return clamp32(static_cast<i64>(rnd(v, g_, hi9_, lo9_)) + quant_.y_zero_point_, lo, hi);
    }
    case kQLinearBatchNorm: {
      // The plain requantized value picks the table ends; between them the c2 / c3 form.
      const i32 qb = rnd32(add(bn_[c], mul(a, mn_p_)), hn_);
      if (qb <= 0) return batchnorm_.out_q[c] & 0xFF;
      if (qb >= 255) return batchnorm_.out_q_255[c] & 0xFF;
      // tm_ already holds c3 and the c2-scaled bias and zero-point terms, so only the accumulator
      // is still to be multiplied.
      return rnd(add(mul(a, c2_p_[c]), tm_[c]), gb_, hi, lo);
    }
    default:
      return rnd(l, g_, hi, lo);
  }
}

std::int32_t QLinearRequant::value(std::int64_t i) const {
  const i64 C = in_.channels;
  // Channels are the innermost axis, so i % C is the channel and i / C the position. A depthwise
  // kernel supplies a window sum per element, others one per position.
  const i64 c = i % C, x = in_.window_sums[in_.element_window_sums ? i : i / C];
  const i64 acc = in_.accumulators[i];
  // Keeps the low 32 bits with their sign: 2^32 + 5 becomes 5.
  const i64 low = static_cast<i32>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(acc)));
  if (quant_.is_qxint8_kernel_) {
    // Shifts alone: no activation, no pre-shift.
    const i64 vq = add(shr(b_[c], q8_), shr(low, q8_));
    return rnd(vq, static_cast<i64>(g_) - q8_, in_.output_max, in_.output_min);
  }
  // A pre-shift rounds the full 64-bit sum and saturates it to 32 bits, while without one the sum
  // wraps.
  const i64 a = in_.pre_shift == 0 ? low : rnd32(acc, in_.pre_shift);
  return quant_.per_channel_ ? per_channel_value(c, a, x) : per_tensor_value(c, a, x);
}

// Each element is computed from the inputs and constants alone, so earlier results do not
// influence later ones as long as out does not overlap the accumulators.
template <typename T>
void QLinearRequant::write_all(T* out) const {
  if (in_.channels <= 0) return;
  const i64 total = in_.positions * in_.channels;
  for (i64 i = 0; i < total; ++i) out[i] = static_cast<T>(value(i));
}

// The template is defined in this source file, so these overloads are how other sources reach it,
// one for each output type.
void QLinearRequant::write(std::int32_t* out) const { write_all(out); }
void QLinearRequant::write(float* out) const { write_all(out); }
void QLinearRequant::write(double* out) const { write_all(out); }

}  // namespace wesk::cpu
