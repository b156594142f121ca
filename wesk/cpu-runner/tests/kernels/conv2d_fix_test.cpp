// The "conv2d-fix" kernel: construction, the fix-point output stage, the block
// floating-point branch with the channel augmentation, the factory, and every instance in
// every run mode against a plain convolution followed by an output stage written here.
#include "op/conv2d_fix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "brelan_test/env_suite.h"
#include "conv2d_fix_graph.h"
#include "conv_reference.h"
#include "cpu_op_registrations.h"
#include "cpu_runner.h"
#include "kernel_harness.h"
#include "platform/os/cpu_features.h"
#include "tarq/attrs/attrs.h"

using namespace kernel_test;
using conv_ref::build_kernel;
using conv_ref::cap_name;
using conv_ref::count_of;
using conv_ref::RefGeometry;
using conv_ref::type_name;
using conv_ref::values_in;
using fix_test::build_fix;
using fix_test::FixOps;
using fix_test::FixSetup;
using wesk::cpu::Conv2dFix;
using wesk::cpu::CPUInputs;

namespace {

// ---------------------------------------------------------------------------------------
// Kernels built directly, with their members in reach

template <typename T_in, typename T_w>
struct FixPeek : Conv2dFix<T_in, T_w> {
  using Conv2dFix<T_in, T_w>::Conv2dFix;
  using Conv2dFix<T_in, T_w>::fp_input_;
  using Conv2dFix<T_in, T_w>::fp_weights_;
  using Conv2dFix<T_in, T_w>::fp_bias_;
  using Conv2dFix<T_in, T_w>::fp_output_;
  using Conv2dFix<T_in, T_w>::output_data_type_;
  using Conv2dFix<T_in, T_w>::shift_bias_;
  using Conv2dFix<T_in, T_w>::shift_cut_;
  using Conv2dFix<T_in, T_w>::hsigmoid_in_;
  using Conv2dFix<T_in, T_w>::shift_hsigmoid_;
  using Conv2dFix<T_in, T_w>::shift_hswish_;
  using Conv2dFix<T_in, T_w>::prelu_in_;
  using Conv2dFix<T_in, T_w>::prelu_shift_;
  using Conv2dFix<T_in, T_w>::alpha_;
  using Conv2dFix<T_in, T_w>::nonlinear_type_;
  using Conv2dFix<T_in, T_w>::enable_bfp_;
  using Conv2dFix<T_in, T_w>::output_min_;
  using Conv2dFix<T_in, T_w>::output_max_;
  using Conv2dFix<T_in, T_w>::dilation_;
  using Conv2dFix<T_in, T_w>::fmap_i_;
};

// ---------------------------------------------------------------------------------------
// The output stage as its description reads

struct RefStage {
  // Power of two that lifts a bias to the scale of the sums, normally input plus weights minus
  // bias fix point: 2 + 3 - 1 = 4 multiplies the bias by 16.
  int shift_bias = 0;
  // The sum is divided by 2^shift_cut, so a negative value multiplies: -1 doubles the sum.
  int shift_cut = 0;
  int hsigmoid_in = 0;
  int shift_hsigmoid = 0;
  int shift_hswish = 0;
  // Slope for negative values, read by types 2 and 3 only. The default is 13 / 128, exact in
  // binary, so tests can compare it with plain equality.
  double alpha = 0.1015625;
  // Nonlinearity code: 0 none, 1 RELU, 2 PRELU, 3 LEAKYRELU, 4 RELU6, 5 HSIGMOID, 6 HSWISH.
  int type = 0;
  // Read only by RELU6, to decide whether its bound of 96 applies; the scaling to the output fix
  // point is already contained in shift_cut.
  int fp_output = 0;
  // The range applies to integer instances only; ref_q neither saturates nor rounds to an integer
  // for float and double.
  int min = -128;
  int max = 127;
  // "KVU_ROUND" follows the environment's tie rule; any other text rounds ties to even in
  // ref_round.
  std::string round_mode = "KVU_ROUND";
};

// Integer rounding of the round modes; the KVU tie rule is the one the environment chose.
double ref_round(double x, const std::string& mode) {
  // The distance to the floor also finds ties below zero: -2.5 has the floor -3 and the distance
  // 0.5.
  const bool tie = x - std::floor(x) == 0.5;
  // Both settings must be 0 for ties to go up. The next integer above the floor is then taken for
  // both signs, so 2.5 gives 3 and -2.5 gives -2, which differs from rounding away from zero.
  if (mode == "KVU_ROUND" && tie && wesk::cpu::ORT_ROUNDING_MODE == 0 && wesk::cpu::ORT_ROUNDING_MODE_EVEN == 0)
    return std::floor(x) + 1;
  // Everything that is no tie ends here for every mode; the tie result relies on the default
  // floating-point rounding mode being in force.
  return std::nearbyint(x);  // ties to even
}

// Brings a value to what the output type T_in can hold: saturated and rounded for integers, float
// precision for float, unchanged for double. The result travels on as a double, so the caller can
// keep computing with it.
template <typename T_in>
double ref_q(double x, const RefStage& s) {
  // Saturation comes before rounding. Because both bounds are integers, a value that passes them
  // cannot be rounded out of the range: 126.5 ends at 126 or 127, never at 128.
  if constexpr (std::is_integral_v<T_in>) {
    if (x > s.max) return s.max;
    if (x < s.min) return s.min;
    return ref_round(x, s.round_mode);
  } else if constexpr (std::is_same_v<T_in, float>) {
    // The detour through float drops the extra bits of the double. HSWISH depends on it, since it
    // rounds two intermediate values this way before multiplying them.
    return static_cast<float>(x);
  } else {
    return x;
  }
}

// Applies the nonlinearity to a value already cut to the output scale. The result is not rounded
// yet except for intermediates of the hard functions; ref_stage does the final rounding.
template <typename T_in>
double ref_nonlinear(double x, const RefStage& s) {
  switch (s.type) {
    case 1:
      // The comparison is written so that a negative zero also becomes a positive zero, which
      // matters where results are compared bit by bit.
      return x > 0 ? x : 0;
    // PRELU and LEAKYRELU differ only in where the slope comes from: prelu_in / 2^prelu_shift, for
    // example 5 / 8 = 0.625, or the float attribute LEAKYRELU_alpha. Here both arrive as alpha.
    case 2:
    case 3:
      return x < 0 ? x * s.alpha : x;
    case 4:
      x = x > 0 ? x : 0;
      // The bound is the constant 96 for every output fix point up to 4 and is not rescaled below
      // it; above 4 the output type's range is the only limit.
      return s.fp_output <= 4 && x > 96 ? 96 : x;
    case 5:
    case 6: {
      // The hard functions start from the rounded and saturated value, not from x itself, so an
      // integer instance feeds them a whole number.
      const double v = ref_q<T_in>(x, s);
      // Since 8193 is 3 * 2731, the line crosses zero at v = -3 * 2^hsigmoid_in: with hsigmoid_in
      // 3, every v up to -24 yields 0 after the clamp.
      const double t = std::pow(2.0, s.hsigmoid_in) * 8193 + v * 2731;
      // The clamp to [0, 2^32] acts before the shift, so the largest result is 2^(32 -
      // shift_hsigmoid).
      const double h = std::min(std::max(t, 0.0), std::pow(2.0, 32)) * std::pow(2.0, -s.shift_hsigmoid);
      // HSIGMOID returns h unrounded, HSWISH rounds h before the product. With hsigmoid_in 3,
      // shift_hsigmoid 12, shift_hswish 6 and v = 10: t = 65544 + 27310 = 92854, h = 22.67,
      // rounded 23, and 23 * 10 / 64 = 3.59, which the caller rounds to 4. Leaving h unrounded
      // would give 3.54 and could change other results.
      return s.type == 5 ? h : ref_q<T_in>(h, s) * v * std::pow(2.0, -s.shift_hswish);
    }
    default:
      return x;
  }
}

// Turns the plain sums of a convolution into expected outputs: add the scaled bias, cut,
// nonlinearity, final rounding. The sums must not contain the bias yet. They are laid out with the
// channels last, so element i belongs to channel i % channels.
template <typename T_in, typename T_w>
std::vector<T_in> ref_stage(const std::vector<T_in>& sums, const std::vector<T_w>& bias, int channels,
                            const RefStage& s) {
  std::vector<T_in> out;
  for (size_t i = 0; i < sums.size(); ++i) {
    const double acc = sums[i];
    // Sum and bias are both doubled and the divisor has one more power of two, so the value equals
    // (acc + bias * 2^shift_bias) / 2^shift_cut. With acc 20, bias 3, shift_bias 4 and shift_cut
    // 3: (40 + 96) / 16 = 8.5. An empty bias vector means no bias.
    double x = bias.empty() ? acc / std::pow(2.0, s.shift_cut)
                            : (2 * acc + 2 * static_cast<double>(bias[i % channels]) * std::pow(2.0, s.shift_bias)) /
                                  std::pow(2.0, s.shift_cut + 1);
    x = ref_nonlinear<T_in>(x, s);
    // Integers need the final saturation and rounding before the cast, which would otherwise
    // truncate toward zero. For float the cast itself is the rounding, and for double it changes
    // nothing.
    if constexpr (std::is_integral_v<T_in>)
      out.push_back(static_cast<T_in>(ref_q<T_in>(x, s)));
    else
      out.push_back(static_cast<T_in>(x));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// bfloat16 and blocks as their descriptions read

float ref_bf16(float f) {
  // Works on the bit pattern: bfloat16 is the upper half of a 32-bit float, so rounding means
  // deciding on the upper 16 bits and clearing the lower ones.
  std::uint32_t b = std::bit_cast<std::uint32_t>(f);
  // An exponent field of 0 means zero or a subnormal. Both zeros become +0, while a subnormal is
  // flushed to a zero that keeps its sign, so -1e-40f gives -0.0f.
  if ((b & 0x7F800000u) == 0) return (b & 0x007FFFFFu) == 0 ? 0.0f : std::bit_cast<float>(b & 0x80000000u);
  if ((b & 0x7F800000u) == 0x7F800000u) {
    // The quiet bit is set before the lower half is cleared. Without it a NaN whose payload sits
    // only in the lower bits, such as 0x7F800001, would turn into infinity.
    if ((b & 0x007FFFFFu) != 0) b |= 0x00400000u;
    return std::bit_cast<float>(b & 0xFFFF0000u);
  }
  // Rounds to nearest with ties to even by a carry into the kept half. For 0x3F808000 the kept
  // half is even, 0x7FFF is added and no carry occurs; for 0x3F818000 one more is added, and the
  // carry gives 0x3F820000. A carry may run into the exponent, so the largest finite floats become
  // infinity.
  b += 0x7FFFu + ((b >> 16) & 1u);
  return std::bit_cast<float>(b & 0xFFFF0000u);
}

// Blocks of width 16 with ties away from zero: a shared exponent E (largest finite field), a
// step of 2^(E - 133), twice that when an element at E rounds out of [-128, 128).
std::vector<float> ref_blocks(const std::vector<float>& v, size_t block) {
  std::vector<float> out(v.size());
  for (size_t b0 = 0; b0 < v.size(); b0 += block) {
    // The last block may be shorter than the others; callers that need a padded block append the
    // zeros themselves.
    const size_t b1 = std::min(v.size(), b0 + block);
    int E = 0;
    for (size_t i = b0; i < b1; ++i) {
      const int field = static_cast<int>((std::bit_cast<std::uint32_t>(v[i]) >> 23) & 0xFF);
      // Infinities and NaNs have the field 255 and are left out, or they would dictate a huge step
      // for the finite elements of the block.
      if (field != 255) E = std::max(E, field);
    }
    // An element with the exponent field E is 64 to just under 128 steps large. For E = 133, the
    // values from 64 up to 128, the step is 1; the smaller elements of the block are rounded to
    // that same step.
    double step = std::pow(2.0, E - 133);
    for (size_t i = b0; i < b1; ++i) {
      const int field = static_cast<int>((std::bit_cast<std::uint32_t>(v[i]) >> 23) & 0xFF);
      const double q = std::round(v[i] / step);
      // Only rounding up can reach the limit. 127.6 at a step of 1 gives 128, so the step becomes
      // 2 and the value 64 * 2 = 128. The bounds are uneven: -127.6 rounds to -128, which still
      // fits and leaves the step alone.
      if (field == E && (q >= 128 || q < -128)) {
        step *= 2;
        // One doubling halves every quotient and is enough. Going on with the changed step would
        // test the remaining elements against the wrong scale.
        break;
      }
    }
    // The values are recomputed in a second pass because the step is final only after the whole
    // block has been checked.
    for (size_t i = b0; i < b1; ++i) out[i] = static_cast<float>(std::round(v[i] / step) * step);
  }
  return out;
}

// Takes its argument by value, so the caller's vector keeps its unrounded values.
std::vector<float> bf16_all(std::vector<float> v) {
  for (float& f : v) f = ref_bf16(f);
  return v;
}

// An op whose sums are its input values: one channel, 1x1 weights of 1.
FixSetup identity_setup(int count) {
  // All fix points stay 0, so shift_cut is 0 and the sums reach the nonlinearity unscaled. The
  // output is INT8 unless a test sets another type, and a test that sets fp_input to 3 divides the
  // sums by 8.
  return FixSetup{.input = {1, 1, count, 1}, .weights = {1, 1, 1, 1}};
}

// Runs such an op once and returns its output. T has to agree with the input and weights types in
// s, because both tensors are filled and the result is read as words of T.
template <typename T>
std::vector<T> run_identity(const FixSetup& s, const std::vector<T>& sums,
                            const std::function<void(OpBuilder&)>& extra = {}) {
  KernelGraph g;
  const FixOps ops = build_fix(g, s, extra);
  set_words<T>(ops.x, sums);
  set_words<T>(ops.w, {T(1)});
  run_op(ops.y);
  return words<T>(ops.y);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

TEST(Conv2dFixConstruction, NonlinearCodesSlopesAndShifts) {
  // Each row gives the nonlinearity, the attributes added to the op, and the members expected in
  // the kernel. The shifts follow from the fix points as 3 + 4 - 2 = 5 for the bias and 3 + 4 - 0
  // = 7 for the cut, except where the op provides its own.
  struct Case {
    const char* name;
    std::string nonlinear;
    std::function<void(OpBuilder&)> attrs;
    bool bias;
    int code;
    // Compared exactly. The PRELU slopes are 3 / 4 = 0.75 and, for the negative shift, 3 * 2 = 6,
    // so these rows also cover prelu_shift, which is not checked as a member.
    double alpha;
    int shift_bias;
    int shift_cut;
  };
  // Fix points: input 3, weights 4, bias 2, output 0: computed shift_bias 5, shift_cut 7.
  const Case cases[] = {
      {"empty text", "", {}, true, 0, 0.1015625, 5, 7},
      {"NONE", "NONE", {}, true, 0, 0.1015625, 5, 7},
      {"RELU", "RELU", {}, false, 1, 0.1015625, 0, 7},
      {"PRELU 3 / 2^2", "PRELU", [](OpBuilder& b) { b.attr("prelu_in", 3).attr("prelu_shift", 2); }, true, 2, 0.75, 5,
       7},
      {"PRELU shift -1", "PRELU", [](OpBuilder& b) { b.attr("prelu_in", 3).attr("prelu_shift", -1); }, true, 2, 6.0,
       5, 7},
      // The float widened, not 0.1.
      {"LEAKYRELU 0.1f", "LEAKYRELU", [](OpBuilder& b) { b.attr("LEAKYRELU_alpha", 0.1f); }, true, 3,
       0.10000000149011612, 5, 7},
      {"RELU6", "RELU6", {}, true, 4, 0.1015625, 5, 7},
      {"shift_bias with a bias", "RELU", [](OpBuilder& b) { b.attr("shift_bias", 11); }, true, 1, 0.1015625, 11, 7},
      {"shift_bias without a bias", "NONE", [](OpBuilder& b) { b.attr("shift_bias", 5); }, false, 0, 0.1015625, 5, 7},
      {"HSIGMOID takes its shifts from the op", "HSIGMOID",
       [](OpBuilder& b) { b.attr("shift_bias", 9).attr("shift_cut", 4).attr("hsigmoid_in", 2).attr("shift_hsigmoid", 6); },
       true, 5, 0.1015625, 9, 4},
      {"HSWISH", "HSWISH",
       [](OpBuilder& b) {
         // These values differ from what the fix points would give, a cut of 3 against 7, which
         // shows that they are taken from the op unchanged. The negative shift_bias is kept even
         // though the op has no bias.
         b.attr("shift_bias", -1).attr("shift_cut", 3).attr("hsigmoid_in", 2).attr("shift_hsigmoid", 6).attr(
             "shift_hswish", 8);
       },
       false, 6, 0.1015625, -1, 3},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    FixSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}, .bias = c.bias, .fp_input = 3, .fp_weights = 4,
               .fp_bias = 2};
    s.nonlinear = c.nonlinear;
    const FixOps ops = build_fix(g, s, c.attrs);
    // FixPeek is constructed directly instead of going through the factory, which would return a
    // plain Conv2dFix whose members the test could not name.
    const auto k = build_kernel<FixPeek<int, int>>(ops.y);
    EXPECT_EQ(k->nonlinear_type_, c.code) << c.name;
    EXPECT_EQ(k->alpha_, c.alpha) << c.name;
    EXPECT_EQ(k->shift_bias_, c.shift_bias) << c.name;
    EXPECT_EQ(k->shift_cut_, c.shift_cut) << c.name;
    EXPECT_EQ(k->fp_input_, 3) << c.name;
    EXPECT_EQ(k->fp_weights_, 4) << c.name;
    // Without a bias tensor there is no fix point to read, and the member stays 0 although the
    // setup says 2.
    EXPECT_EQ(k->fp_bias_, c.bias ? 2 : 0) << c.name;
    EXPECT_EQ(k->fp_output_, 0) << c.name;
    EXPECT_EQ(k->output_min_, -128) << c.name;
    EXPECT_EQ(k->output_max_, 127) << c.name;
    EXPECT_EQ(k->output_data_type_.to_string(), "INT8") << c.name;
    EXPECT_FALSE(k->enable_bfp_) << c.name;
    if (c.code == 5 || c.code == 6) {
      EXPECT_EQ(k->hsigmoid_in_, 2) << c.name;
      EXPECT_EQ(k->shift_hsigmoid_, 6) << c.name;
      // HSIGMOID leaves shift_hswish at 0; only HSWISH has a use for it.
      EXPECT_EQ(k->shift_hswish_, c.code == 6 ? 8 : 0) << c.name;
    } else {
      // For the other nonlinearities none of the three hard-function shifts is set, so one check
      // of their sum covers them.
      EXPECT_EQ(k->hsigmoid_in_ + k->shift_hsigmoid_ + k->shift_hswish_, 0) << c.name;
    }
    if (c.code == 2) {
      EXPECT_EQ(k->prelu_in_, 3) << c.name;
    }
  }
}

// The cut is input plus weights minus output fix point, here 3 + 4 = 7 less the output's: 5 leaves
// 2, and 9 gives -2. The saturation range comes from the output tensor's type alone, although the
// instance computes in int every time.
TEST(Conv2dFixConstruction, OutputFixPointAndRange) {
  struct Case {
    std::optional<int> fp_output;
    const char* output_type;
    int shift_cut;
    int min;
    int max;
  };
  const Case cases[] = {
      {std::nullopt, "INT8", 7, -128, 127},  // no "fix_point": 0
      {5, "INT8", 2, -128, 127},
      {9, "INT16", -2, -32768, 32767},  // a negative cut multiplies
      {0, "UINT8", 7, 0, 255},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    FixSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}, .fp_input = 3, .fp_weights = 4};
    // An empty optional makes build_fix leave out the "fix_point" attribute altogether, which is a
    // different case from a fix point of 0 even if the kernel ends with the same value.
    s.fp_output = c.fp_output;
    s.output_type = c.output_type;
    const auto k = build_kernel<FixPeek<int, int>>(build_fix(g, s).y);
    EXPECT_EQ(k->fp_output_, c.fp_output.value_or(0)) << c.output_type;
    EXPECT_EQ(k->shift_cut_, c.shift_cut) << c.output_type;
    EXPECT_EQ(k->output_min_, c.min) << c.output_type;
    EXPECT_EQ(k->output_max_, c.max) << c.output_type;
  }
}

// Each row names an op the kernel must refuse and the text of the error. `attrs` acts while the op
// is being built, `change` on the finished op before its kernel is made.
TEST(Conv2dFixConstruction, Refusals) {
  struct Case {
    const char* name;
    std::string nonlinear;
    std::function<void(OpBuilder&)> attrs;
    std::function<void(FixOps&)> change;
    const char* text;
  };
  // The complete set of attributes for HSWISH, so that a row can take away exactly one of them and
  // be sure which error follows.
  const auto hswish = [](OpBuilder& b) {
    b.attr("shift_bias", 1).attr("shift_cut", 3).attr("hsigmoid_in", 2).attr("shift_hsigmoid", 6).attr("shift_hswish",
                                                                                                       8);
  };
  const Case cases[] = {
      {"lower case", "relu", {}, {}, "Unsupported nonlinear type: relu."},
      {"unknown", "SWISH", {}, {}, "Unsupported nonlinear type: SWISH."},
      {"HSIGMOID without shift_cut", "HSWISH", hswish,
       [](FixOps& o) {
         // The op is built as a valid HSWISH and then turned into an HSIGMOID that lacks
         // shift_cut, so the missing attribute is met by the kernel's constructor and not while
         // the op is built.
         o.y->set_attr("nonlinear", std::string("HSIGMOID"));
         o.y->del_attr("shift_cut");
       },
       "Attrs doesn't contain attribute shift_cut"},
      {"PRELU without prelu_shift", "PRELU", [](OpBuilder& b) { b.attr("prelu_in", 3); }, {},
       "Attrs doesn't contain attribute prelu_shift"},
      {"LEAKYRELU without a slope", "LEAKYRELU", {}, {}, "Attrs doesn't contain attribute LEAKYRELU_alpha"},
      {"no fix point of the input", "NONE", {}, [](FixOps& o) { o.x->get_output_tensor()->set_attrs(tarq::Attrs::create()); },
       "Attrs doesn't contain attribute fix_point"},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    FixSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}};
    s.nonlinear = c.nonlinear;
    // The op is built outside EXPECT_FATAL, so a row passes only when the error comes from making
    // the kernel.
    FixOps ops = build_fix(g, s, c.attrs);
    // Most rows have no change; calling an empty std::function would throw std::bad_function_call.
    if (c.change) c.change(ops);
    EXPECT_FATAL(make_kernel(ops.y), c.text) << c.name;
  }
  // "conv2d-fix" ops always carry "shift_hswish" (the definition's default, which the op
  // refuses for HSWISH); the kernel on an op without it stops too.
  {
    KernelGraph g;
    // With this op type build_fix does not set "nonlinear", so the lambda below has to add it
    // along with the shifts.
    FixSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}, .op_type = "conv2d"};
    const FixOps ops = build_fix(g, s, [](OpBuilder& b) {
      b.attr("nonlinear", "HSWISH").attr("shift_bias", 1).attr("shift_cut", 3).attr("hsigmoid_in", 2);
      b.attr("shift_hsigmoid", 6);
    });
    // Conv2dFix is constructed by name here, since the op's type is "conv2d" and would not lead
    // the factory to this class.
    EXPECT_FATAL((build_kernel<Conv2dFix<int, int>>(ops.y)), "Attrs doesn't contain attribute shift_hswish");
  }
  // A slope stored as a double is a wrong type.
  KernelGraph g;
  FixSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}};
  s.nonlinear = "LEAKYRELU";
  // The literal 0.1 is a double. An any_cast needs the exact stored type and does not convert, so
  // reading a float fails with a C++ exception and not with the fatal error the other refusals
  // raise.
  const FixOps ops = build_fix(g, s, [](OpBuilder& b) { b.attr("LEAKYRELU_alpha", 0.1); });
  EXPECT_THROW((build_kernel<Conv2dFix<int, int>>(ops.y)), std::bad_any_cast);
}

// The emulation reads and writes 32-bit floats: int and double instances refuse it.
TEST(Conv2dFixConstruction, BlockFloatingPointOnlyForFloatInstances) {
  // The refusal depends on the input type, not on the weights: INT8 with FLOAT32 weights is
  // refused, while FLOAT32 with INT8 weights is accepted at the end of the test.
  struct Case {
    const char* input;
    const char* weights;
    const char* text;
  };
  const Case refused[] = {
      {"INT8", "INT8", "Conv2dFix<int,int> takes no \"enable_bfp\""},
      {"INT8", "FLOAT32", "Conv2dFix<int,float> takes no \"enable_bfp\""},
      {"FLOAT64", "FLOAT64", "Conv2dFix<double,double> takes no \"enable_bfp\""},
      {"FLOAT64", "INT8", "Conv2dFix<double,int> takes no \"enable_bfp\""},
  };
  for (const Case& c : refused) {
    KernelGraph g;
    FixSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}, .input_type = c.input, .weights_type = c.weights};
    const FixOps ops = build_fix(g, s, [](OpBuilder& b) { b.attr("enable_bfp", true); });
    EXPECT_FATAL(make_kernel(ops.y), std::string("Check failed: !enable_bfp_ , op conv: ") + c.text) << c.input;
    // Switched off, the instance is built.
    ops.y->set_attr("enable_bfp", false);
    // The same op is used again after the failed attempt, so a refused construction must not leave
    // anything behind that blocks the next one.
    EXPECT_NE(make_kernel(ops.y), nullptr);
  }
  for (const char* type : {"FLOAT32", "BFLOAT16"}) {
    KernelGraph g;
    FixSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}, .input_type = type, .weights_type = type};
    const FixOps ops = build_fix(g, s, [](OpBuilder& b) { b.attr("enable_bfp", true); });
    // The extra parentheses keep the comma of the template arguments from splitting the macro's
    // argument; the same holds for the other checks written this way.
    EXPECT_TRUE((build_kernel<FixPeek<float, float>>(ops.y)->enable_bfp_)) << type;
  }
  KernelGraph g;
  FixSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}, .input_type = "FLOAT32", .weights_type = "INT8"};
  const FixOps ops = build_fix(g, s, [](OpBuilder& b) { b.attr("enable_bfp", true); });
  EXPECT_TRUE((build_kernel<FixPeek<float, int>>(ops.y)->enable_bfp_));
}

// ---------------------------------------------------------------------------------------
// The factory and the parameter check

TEST(Conv2dFixFactory, InstancesByInputAndWeightsTypes) {
  // Integer types, signed or not and of either width, map to int, BFLOAT16 maps to float together
  // with FLOAT32, and FLOAT64 maps to double. Input and weights are mapped independently of each
  // other.
  struct Case {
    const char* input;
    const char* weights;
    std::function<bool(CPUOPBase*)> is;
  };
  // The typed null pointer is never read; it only carries the class into the generic lambda, which
  // returns a predicate testing a kernel for that class.
  auto is = [](auto* tag) {
    using K = std::remove_pointer_t<decltype(tag)>;
    // The instances are unrelated template classes, so the cast yields null for any instance other
    // than the expected one.
    return std::function<bool(CPUOPBase*)>([](CPUOPBase* k) { return dynamic_cast<K*>(k) != nullptr; });
  };
  const Case cases[] = {
      {"INT8", "INT8", is(static_cast<Conv2dFix<int, int>*>(nullptr))},
      {"XINT8", "XINT8", is(static_cast<Conv2dFix<int, int>*>(nullptr))},
      {"INT8", "FLOAT32", is(static_cast<Conv2dFix<int, float>*>(nullptr))},
      {"XINT8", "FLOAT64", is(static_cast<Conv2dFix<int, double>*>(nullptr))},
      {"FLOAT32", "INT8", is(static_cast<Conv2dFix<float, int>*>(nullptr))},
      {"FLOAT32", "FLOAT32", is(static_cast<Conv2dFix<float, float>*>(nullptr))},
      {"FLOAT32", "FLOAT64", is(static_cast<Conv2dFix<float, double>*>(nullptr))},
      {"BFLOAT16", "BFLOAT16", is(static_cast<Conv2dFix<float, float>*>(nullptr))},
      {"FLOAT64", "XUINT16", is(static_cast<Conv2dFix<double, int>*>(nullptr))},
      {"FLOAT64", "FLOAT32", is(static_cast<Conv2dFix<double, float>*>(nullptr))},
      {"FLOAT64", "FLOAT64", is(static_cast<Conv2dFix<double, double>*>(nullptr))},
      {"UINT8", "INT16", is(static_cast<Conv2dFix<int, int>*>(nullptr))},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    FixSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}, .input_type = c.input, .weights_type = c.weights};
    const FixOps ops = build_fix(g, s);
    CPUOPBase* kernel = make_kernel(ops.y);
    EXPECT_TRUE(c.is(kernel)) << c.input << " with " << c.weights;
    // A second request for the same op must return the kernel already made, not build another.
    EXPECT_EQ(make_kernel(ops.y), kernel);
  }
  // Float data read as integer codes is refused.
  for (const auto& [input, weights] : {std::pair{"FLOAT32", "UINT8"}, std::pair{"BFLOAT16", "FLOAT32"}}) {
    KernelGraph g;
    FixSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}, .input_type = input, .weights_type = weights};
    // The message names the tensor types as the graph spells them, not the C++ types of an
    // instance.
    EXPECT_FATAL(make_kernel(build_fix(g, s).y), std::string("Not support Conv2dFix<") + input + ", " + weights + ">");
  }
}

TEST(Conv2dFixFactory, RegisteredRightAfterConv2d) {
  const std::vector<std::string>& types = wesk::cpu::registered_op_types();
  // Gives the position in the registration list, or the list's size when the type is not in it.
  const auto at = [&](const std::string& type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  // Comes first because the positions compared below mean something only if "conv2d-fix" was
  // found.
  ASSERT_LT(at("conv2d-fix"), static_cast<std::ptrdiff_t>(types.size()));
  EXPECT_EQ(at("conv2d-fix"), at("conv2d") + 1);
  EXPECT_LT(at("conv2d-fix"), at("identity"));
}

// The constructor accepts all seven nonlinearities; the parameter check, reached through visit,
// refuses code 2 alone. That is why the kernel is made outside EXPECT_FATAL also for PRELU.
TEST(Conv2dFixCheckParam, RefusesPreluOnly) {
  for (const char* nonlinear : {"NONE", "RELU", "LEAKYRELU", "RELU6", "HSIGMOID", "HSWISH", "PRELU"}) {
    KernelGraph g;
    FixSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}};
    s.nonlinear = nonlinear;
    // One lambda sets the attributes of all nonlinearities, and each kernel reads those it needs.
    // This keeps a missing attribute from being the reason for a failure.
    const FixOps ops = build_fix(g, s, [](OpBuilder& b) {
      b.attr("LEAKYRELU_alpha", 0.5f).attr("prelu_in", 1).attr("prelu_shift", 1);
      b.attr("shift_bias", 0).attr("shift_cut", 0).attr("hsigmoid_in", 1).attr("shift_hsigmoid", 1);
      b.attr("shift_hswish", 1);
    });
    CPUOPBase* kernel = make_kernel(ops.y);
    if (std::string(nonlinear) == "PRELU")
      EXPECT_FATAL(visit(kernel, 11),
                   "Check failed: nonlinear_type_ == 0 || nonlinear_type_ == 1 || nonlinear_type_ == 3 || "
                   "nonlinear_type_ == 4 || nonlinear_type_ == 5 || nonlinear_type_ == 6  not supported. ");
    else
      visit(kernel, 11);
  }
  // ConvBase's checks come first.
  KernelGraph g;
  FixSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}};
  s.nonlinear = "PRELU";
  const FixOps ops = build_fix(g, s, [](OpBuilder& b) {
    // The output tensor claims a height of 2, while a 1x1 kernel over a 3x3 input gives 3. The op
    // now breaks two rules, and the error text tells which check ran first.
    b.attr("prelu_in", 1).attr("prelu_shift", 1).output_shape({1, 2, 3, 2});
  });
  EXPECT_FATAL(visit(make_kernel(ops.y), 11), "Check failed: dst_h == fmap_o_.h , 3 != 2");
}

// A run computes PRELU with its slope, the parameter check notwithstanding.
TEST(Conv2dFixOutputStage, PreluRunsWithItsSlope) {
  FixSetup s = identity_setup(4);
  s.nonlinear = "PRELU";
  s.output_type = "INT16";
  // The slope is 3 / 2^2 = 0.75 and applies to negative values only: -40 gives -30, while 9 stays
  // 9 and does not become 6.75.
  const auto out = run_identity<int>(s, {-40, -7, 0, 9}, [](OpBuilder& b) {
    b.attr("prelu_in", 3).attr("prelu_shift", 2).round_mode("STD_ROUND");
  });
  EXPECT_EQ(out, (std::vector<int>{-30, -5, 0, 9}));  // -5.25 to -5
}

// ---------------------------------------------------------------------------------------
// The output stage

TEST(Conv2dFixOutputStage, RoundsByTheOutputsRoundMode) {
  // fix point 3 on the input: shift_cut 3, 20 / 8 = 2.5.
  const bool kvu_even = wesk::cpu::ORT_ROUNDING_MODE != 0 || wesk::cpu::ORT_ROUNDING_MODE_EVEN != 0;
  // The inputs divided by 8 are 2.5, -2.5, 3.5, -3.5 and 2.375: ties of both signs above an even
  // and an odd integer, plus one value that is no tie and must be the same in every mode.
  struct Case {
    const char* mode;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"STD_ROUND", {2, -2, 4, -4, 2}},
      {"PY3_ROUND", {2, -2, 4, -4, 2}},
      {"KVU_ROUND", kvu_even ? std::vector<int>{2, -2, 4, -4, 2} : std::vector<int>{3, -2, 4, -3, 2}},
  };
  for (const Case& c : cases) {
    FixSetup s = identity_setup(5);
    s.fp_input = 3;
    const auto out = run_identity<int>(s, {20, -20, 28, -28, 19}, [&](OpBuilder& b) { b.round_mode(c.mode); });
    EXPECT_EQ(out, c.expected) << c.mode;
  }
  // Without "round_mode" the output tensor's default is KVU_ROUND.
  FixSetup s = identity_setup(2);
  // Only the pair of ties is needed here: 2.5 separates the two KVU rules, and -2.5 gives -2 under
  // both.
  s.fp_input = 3;
  EXPECT_EQ(run_identity<int>(s, {20, -20}), (std::vector<int>{kvu_even ? 2 : 3, -2}));
}

// One process per environment setting: CPU_KERNEL_EXPECT_KVU names the tie rule KVU_ROUND
// must follow ("default": toward plus infinity; "even", "mode": to even).
TEST(EnvConv2dFixRounding, KvuTiesFollowTheEnvironment) {
  // The test depends on variables set before the process starts, so it is skipped unless it runs
  // as one of the matching test entries.
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_kernel_env_fix_rounding_.*");
  const char* expect = std::getenv("CPU_KERNEL_EXPECT_KVU");
  // Has to precede the std::string below, which must not be constructed from a null pointer.
  ASSERT_NE(expect, nullptr);
  const std::string rule = expect;
  // An unknown word is rejected here; the comparison below would otherwise treat it like "even".
  ASSERT_TRUE(rule == "default" || rule == "even" || rule == "mode") << rule;
  FixSetup s = identity_setup(5);
  s.fp_input = 3;
  // 12 / 8 = 1.5 gives 2 under either rule, while 20 and -28 tell them apart: 2.5 to 3 or 2, and
  // -3.5 to -3 or -4.
  const auto out = run_identity<int>(s, {20, -20, 28, -28, 12}, [](OpBuilder& b) { b.round_mode("KVU_ROUND"); });
  EXPECT_EQ(out, rule == "default" ? (std::vector<int>{3, -2, 4, -3, 2}) : (std::vector<int>{2, -2, 4, -4, 2}));
  // STD_ROUND does not follow it.
  const auto std_out =
      run_identity<int>(s, {20, -20, 28, -28, 12}, [](OpBuilder& b) { b.round_mode("STD_ROUND"); });
  EXPECT_EQ(std_out, (std::vector<int>{2, -2, 4, -4, 2}));
}

TEST(Conv2dFixOutputStage, Relu6BoundsAt96UpToFixPoint4) {
  // The sums are the fix-point values (shift_cut 0); the bound of 96 is 6.0 at fix point 4
  // only, and stays 96 at lower fix points.
  struct Case {
    // Used for both the input and the output, so the two cancel in shift_cut and the sums stay as
    // they are.
    int fp;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {4, {96, 96, 50, 0}},
      {2, {96, 96, 50, 0}},
      {0, {96, 96, 50, 0}},
      {5, {100, 127, 50, 0}},  // no bound besides the INT8 range
  };
  for (const Case& c : cases) {
    FixSetup s = identity_setup(4);
    s.nonlinear = "RELU6";
    s.fp_input = c.fp;
    s.fp_output = c.fp;
    // At fix point 5 the value 100 passes and 200 is stopped at 127 by INT8; up to fix point 4
    // both end at 96. The -3 checks that the lower side is cut at 0.
    EXPECT_EQ(run_identity<int>(s, {100, 200, 50, -3}), c.expected) << "fix point " << c.fp;
  }
}

TEST(Conv2dFixOutputStage, LeakyReluScalesOnlyNegativeValues) {
  FixSetup s = identity_setup(4);
  s.nonlinear = "LEAKYRELU";
  // Double keeps the products unrounded, so the comparison bit by bit sees the exact slope that
  // was used.
  s.input_type = s.weights_type = "FLOAT64";
  const auto out = run_identity<double>(s, {-8, 0, 3, -1}, [](OpBuilder& b) { b.attr("LEAKYRELU_alpha", 0.1f); });
  // The attribute is a float, so the expected slope is the float nearest to 0.1 widened to double.
  // The double literal 0.1 would differ in the last bits.
  const double a = static_cast<double>(0.1f);
  EXPECT_TRUE(same_bits(out, std::vector<double>{-8 * a, 0, 3, -a}));
}

TEST(Conv2dFixOutputStage, HardSigmoidFloorAndCap) {
  // Double instance: hsigmoid_in 0, shift_hsigmoid 0: t = 8193 + 2731 x.
  FixSetup s = identity_setup(4);
  s.nonlinear = "HSIGMOID";
  s.input_type = s.weights_type = "FLOAT64";
  const auto hsigmoid = [](OpBuilder& b) {
    b.attr("shift_bias", 0).attr("shift_cut", 0).attr("hsigmoid_in", 0).attr("shift_hsigmoid", 0);
  };
  // -1e6 makes t negative and meets the floor, -3 lands exactly on zero, 1 gives 8193 + 2731 =
  // 10924, and 1e7 goes past the cap.
  const auto out = run_identity<double>(s, {-1e6, -3, 1, 1e7}, hsigmoid);
  // -3 * 2731 + 8193 = 0; 1e7 would give 2.731e10: capped at 2^32.
  EXPECT_TRUE(same_bits(out, std::vector<double>{0, 0, 10924, 4294967296.0}));

  // Int instance: r = Q(x), h = t * 2^-6.
  FixSetup si = identity_setup(3);
  si.nonlinear = "HSIGMOID";
  // INT16 leaves room for the results: 683 and 512 would both be saturated to 127 by an INT8
  // output.
  si.output_type = "INT16";
  const auto int_out = run_identity<int>(si, {4, -200, 0}, [](OpBuilder& b) {
    b.attr("shift_bias", 0).attr("shift_cut", 0).attr("hsigmoid_in", 2).attr("shift_hsigmoid", 6);
    b.round_mode("STD_ROUND");
  });
  // 4: (4 * 8193 + 4 * 2731) / 64 = 682.75; 0: 32772 / 64 = 512.0625.
  EXPECT_EQ(int_out, (std::vector<int>{683, 0, 512}));
}

TEST(Conv2dFixOutputStage, HardSwishRoundsItsFactor) {
  FixSetup s = identity_setup(2);
  s.nonlinear = "HSWISH";
  // The range matters twice here, since the factor is saturated like an output before the product:
  // with INT8, 683 would become 127 and the first result 127 * 4 / 8 = 63.5 instead of 341.5.
  s.output_type = "INT16";
  const auto out = run_identity<int>(s, {4, -5}, [](OpBuilder& b) {
    b.attr("shift_bias", 0).attr("shift_cut", 0).attr("hsigmoid_in", 2).attr("shift_hsigmoid", 6).attr(
        "shift_hswish", 3);
    b.round_mode("STD_ROUND");
  });
  // 4: Q(682.75) = 683, 683 * 4 / 8 = 341.5 to 342. -5: t = 32772 - 13655 = 19117,
  // Q(298.70) = 299, 299 * -5 / 8 = -186.875 to -187.
  EXPECT_EQ(out, (std::vector<int>{342, -187}));
}

// A float output rounds r and the hard-sigmoid factor to float before the product.
TEST(Conv2dFixOutputStage, HardSwishOfFloatDiffersFromDouble) {
  const auto hswish = [](OpBuilder& b) {
    b.attr("shift_bias", 0).attr("shift_cut", 0).attr("hsigmoid_in", 0).attr("shift_hsigmoid", 0).attr(
        "shift_hswish", 20);
  };
  // Below 2^24, so a float holds it exactly, and the difference between the two instances can come
  // only from the hard-sigmoid factor.
  const double r = 1234567;
  // Stays below the cap of 2^32. Floats of this size are 256 apart, so the float instance
  // continues with 3371610624, 46 less than t.
  const double t = 8193 + r * 2731;  // 3371610670, no float
  FixSetup s = identity_setup(1);
  s.nonlinear = "HSWISH";
  s.input_type = s.weights_type = "FLOAT32";
  const std::vector<float> f = run_identity<float>(s, {static_cast<float>(r)}, hswish);
  s.input_type = s.weights_type = "FLOAT64";
  const std::vector<double> d = run_identity<double>(s, {r}, hswish);
  // The inner cast reproduces the rounding of the factor; the product itself is computed in double
  // and rounded once at the end.
  const float expected_f = static_cast<float>(static_cast<double>(static_cast<float>(t)) * r * std::pow(2.0, -20));
  const double expected_d = t * r * std::pow(2.0, -20);
  EXPECT_TRUE(same_bits(f, std::vector<float>{expected_f}));
  EXPECT_TRUE(same_bits(d, std::vector<double>{expected_d}));
  // Makes sure that the chosen input really separates the two paths; otherwise the checks above
  // would also hold without the intermediate rounding.
  EXPECT_NE(f[0], static_cast<float>(d[0]));
}

TEST(Conv2dFixOutputStage, BiasAtTheScaleOfTheSumsAndNegativeShifts) {
  // shift_bias 4 (input 2 + weights 3 - bias 1), shift_cut -1 (output fix point 6).
  KernelGraph g;
  // Two output channels over two columns, so the expected values alternate between the channels
  // and each bias is used once per column.
  FixSetup s{.input = {1, 1, 2, 1}, .weights = {2, 1, 1, 1}, .bias = true, .fp_input = 2, .fp_weights = 3,
             .fp_bias = 1, .fp_output = 6};
  s.output_type = "INT16";
  const FixOps ops = build_fix(g, s);
  set_words<int>(ops.x, {3, -2});
  set_words<int>(ops.w, {1, 5});
  // At the bias fix point 1 against 2 + 3 = 5 for the sums, these count as 16 and -16.
  set_words<int>(ops.b, {1, -1});
  run_op(ops.y);
  // (sum + bias * 16) * 2
  EXPECT_EQ(words<int>(ops.y), (std::vector<int>{(3 + 16) * 2, (15 - 16) * 2, (-2 + 16) * 2, (-10 - 16) * 2}));
}

// The partial-sum path adds the bias itself: the output stage leaves it out.
TEST(Conv2dFixOutputStage, PartialSumPathLeavesTheBiasOut) {
  // Fix points input 2, weights 1, bias 1, output 0: the bias counts 4 in the sums, which
  // are 22 and -15 either way (shift_psum 0); the cut by 8 gives 2.75 and -1.875. The bias
  // added twice would give 4.25 and -4.375.
  for (bool psum : {false, true}) {
    KernelGraph g;
    FixSetup s{.input = {1, 1, 1, 4}, .weights = {2, 1, 1, 4}, .bias = true, .fp_input = 2, .fp_weights = 1,
               .fp_bias = 1};
    const FixOps ops = build_fix(g, s, [&](OpBuilder& b) {
      // Adding these two attributes is the only difference between the passes, so the same data
      // must produce the same output on both paths.
      if (psum) b.attr("shift_psum", 0).attr("ic_iter", 2u);
    });
    set_words<int>(ops.x, {1, 2, 3, 4});
    // The first output channel adds all four inputs, 10 in total, the second takes the first and
    // the last, 5. With the biases 3 * 4 and -5 * 4 this makes 22 and -15.
    set_words<int>(ops.w, {1, 1, 1, 1, 1, 0, 0, 1});
    set_words<int>(ops.b, {3, -5});
    run_op(ops.y);
    EXPECT_EQ(words<int>(ops.y), (std::vector<int>{3, -2})) << "partial sums " << psum;
  }
}

// The shared stage on its own, as the depthwise and transposed kernels call it: an INT8
// output, shift_cut 8 (fix points 6 and 7 in, 5 out).
TEST(FixOutputStageFunction, SumsOfAnotherKernel) {
  // The stage is a plain struct filled by the caller. The slope is not set here, so LEAKYRELU uses
  // the struct's default of 0.1015625.
  wesk::cpu::FixOutputStage stage;
  stage.shift_cut = 8;
  stage.fp_output = 5;
  stage.output_min = -128;
  stage.output_max = 127;
  struct Case {
    std::int32_t type;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {wesk::cpu::FIX_RELU, {4, 0}},        // 1000 / 256 = 3.90625
      {wesk::cpu::FIX_LEAKYRELU, {4, -16}},  // -40000 / 256 * 0.1015625 = -15.869140625
      {wesk::cpu::FIX_NONE, {4, -128}},      // -156.25 saturates
  };
  for (const Case& c : cases) {
    stage.nonlinear_type = c.type;
    // The stage works in place, so every case needs fresh sums.
    std::vector<int> data = {1000, -40000};
    // Arguments are the data, an optional bias, the number of elements and the number of channels.
    // For LEAKYRELU the order of steps shows: -156.25 is scaled first and gives -16, whereas
    // saturating to -128 first would give -13.
    wesk::cpu::fix_output_stage<int, int>(data.data(), nullptr, 2, 1, stage);
    EXPECT_EQ(data, c.expected) << c.type;
  }
  // With a bias per channel at 2^shift_bias; null leaves it out.
  stage.nonlinear_type = wesk::cpu::FIX_NONE;
  stage.shift_bias = 2;
  stage.shift_cut = 1;
  const std::vector<double> bias = {1.5, -2};
  std::vector<double> data = {1, 1, 3, 3};
  // Two channels over four elements: (1 + 1.5 * 4) / 2 = 3.5 and (1 - 2 * 4) / 2 = -3.5, then the
  // same biases again for the sums of 3. A double output keeps the fractions.
  wesk::cpu::fix_output_stage<double, double>(data.data(), bias.data(), 4, 2, stage);
  EXPECT_EQ(data, (std::vector<double>{3.5, -3.5, 4.5, -2.5}));
  data = {1, 1, 3, 3};
  wesk::cpu::fix_output_stage<double, double>(data.data(), nullptr, 4, 2, stage);
  EXPECT_EQ(data, (std::vector<double>{0.5, 0.5, 1.5, 1.5}));
}

// The block floating-point branch stores int results toward zero through the saturating
// conversion (no instance reaches it: int instances refuse "enable_bfp").
TEST(FixOutputStageFunction, BlockFloatingPointStoreOfInt) {
  wesk::cpu::FixOutputStage stage;
  // Truncation toward zero, unlike the rounding of the fix-point stage, which would give 3 for
  // 2.7.
  EXPECT_EQ(wesk::cpu::bfp_output_element<int>(2.7, stage), 2);
  EXPECT_EQ(wesk::cpu::bfp_output_element<int>(-2.7, stage), -2);
  // A plain cast of a double outside the int range, or of a NaN, is undefined in C++; the
  // conversion therefore has to give the nearest limit, and 0 for a NaN.
  EXPECT_EQ(wesk::cpu::bfp_output_element<int>(3e9, stage), limits::kMax32);
  EXPECT_EQ(wesk::cpu::bfp_output_element<int>(-3e9, stage), limits::kMin32);
  EXPECT_EQ(wesk::cpu::bfp_output_element<int>(limits::kNaN, stage), 0);
  stage.nonlinear_type = wesk::cpu::FIX_RELU;
  EXPECT_EQ(wesk::cpu::bfp_output_element<int>(-5.5, stage), 0);
  // The hard sigmoid takes the value unrounded: t = 8193 + 0.5 * 2731.
  stage.nonlinear_type = wesk::cpu::FIX_HSIGMOID;
  EXPECT_EQ(wesk::cpu::bfp_output_element<double>(0.5, stage), 8193 + 0.5 * 2731);
  // 8193 + 1365.5 = 9558.5. Had 0.5 been rounded to an integer first, the result would be 8193 or
  // 10924.
  EXPECT_EQ(wesk::cpu::bfp_output_element<float>(0.5f, stage), 9558.5f);
}

// ---------------------------------------------------------------------------------------
// Block floating point in the op

TEST(Conv2dFixBlockFloatingPoint, RoundsToBfloat16AroundTheNonlinearity) {
  // Input method "none": the padded input is only rounded to bfloat16. The output: sums
  // plus bias, bfloat16, the nonlinearity on the value itself, bfloat16.
  for (bool bias : {false, true}) {
    for (const char* nonlinear : {"NONE", "HSWISH", "LEAKYRELU"}) {
      KernelGraph g;
      // The geometry fixes the buffer sizes below: 4 * 4 * 3 = 48 inputs, 5 * 3 * 3 * 3 = 135
      // weights and 5 biases, one per output channel.
      FixSetup s{.input = {1, 4, 4, 3}, .weights = {5, 3, 3, 3}, .pad = {1, 1, 1, 1}, .bias = bias,
                 .input_type = "FLOAT32", .weights_type = "FLOAT32"};
      s.nonlinear = nonlinear;
      const FixOps ops = build_fix(g, s, [](OpBuilder& b) {
        b.attr("enable_bfp", true).attr("LEAKYRELU_alpha", 0.375f);
        b.attr("shift_bias", 0).attr("shift_cut", 0).attr("hsigmoid_in", 1).attr("shift_hsigmoid", 14).attr(
            "shift_hswish", 0);
      });
      // The generator is seeded anew in every pass, so all combinations of bias and nonlinearity
      // see the same data.
      std::mt19937 rng(7);
      std::uniform_real_distribution<float> dist(-3, 3);
      std::vector<float> x(48), w(135), b(5);
      for (float& v : x) v = dist(rng);
      for (float& v : w) v = dist(rng);
      for (float& v : b) v = dist(rng);
      set_words(ops.x, x);
      set_words(ops.w, w);
      if (bias) set_words(ops.b, b);
      run_op(ops.y);

      const RefGeometry geometry{1, 4, 4, 3, 4, 4, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1};
      // Only the input is rounded to bfloat16; the weights go in as they are. The bias is left out
      // because it joins the sums below, before their first rounding.
      std::vector<float> expected = conv_ref::reference<float, float>(bf16_all(x), w, {}, geometry);
      for (size_t i = 0; i < expected.size(); ++i) {
        // Added in float, as the sums are float, and ahead of the rounding to bfloat16. Rounding
        // the sum first and adding afterwards would give other bits.
        if (bias) expected[i] += b[i % 5];
        expected[i] = ref_bf16(expected[i]);
        RefStage st{.hsigmoid_in = 1, .shift_hsigmoid = 14, .alpha = static_cast<double>(0.375f)};
        st.type = std::string(nonlinear) == "HSWISH" ? 6 : std::string(nonlinear) == "LEAKYRELU" ? 3 : 0;
        double v = expected[i];
        if (st.type == 6) {
          // The hard swish written out for hsigmoid_in 1 and shift_hsigmoid 14. For v = 1, t =
          // 16386 + 2731 = 19117 and h = 19117 / 16384, about 1.167; shift_hswish 0 adds no
          // further factor.
          const double t = 2 * 8193 + v * 2731;
          const double h = std::min(std::max(t, 0.0), std::pow(2.0, 32)) * std::pow(2.0, -14);
          // The factor is rounded to float before the product, as in the fix-point stage; v needs
          // no rounding because it is a bfloat16 value already.
          v = static_cast<double>(static_cast<float>(h)) * v;
        } else {
          v = ref_nonlinear<float>(v, st);
        }
        // The second rounding is needed because the nonlinearity generally leaves the bfloat16
        // grid.
        expected[i] = ref_bf16(static_cast<float>(v));
      }
      EXPECT_TRUE(same_bits(words<float>(ops.y), expected)) << nonlinear << ", bias " << bias;
    }
  }
}

TEST(Conv2dFixBlockFloatingPoint, InputBlocksOfTheTensorsSettings) {
  // 6 channels in blocks of 4 along the channels (padded to 8): a large value of one block
  // costs the small ones of that block their precision, not those of the next.
  KernelGraph g;
  FixSetup s{.input = {1, 2, 2, 6}, .weights = {2, 1, 1, 6}, .input_type = "FLOAT32", .weights_type = "FLOAT32"};
  const FixOps ops = build_fix(g, s, [](OpBuilder& b) { b.attr("enable_bfp", true); });
  // The block settings belong to the input tensor, while the op only switches the emulation on.
  // Without "bfp_method" the input would merely be rounded to bfloat16.
  set_tensor_attr(ops.x, "bfp_method", "to_bfp");
  set_tensor_attr(ops.x, "block_size", std::int64_t{4});
  set_tensor_attr(ops.x, "axis", std::int64_t{-1});
  std::vector<float> x = {100.0f, 0.3f, 0.7f, 1.1f, 0.3f, 0.2f, 1, 2, 3, 4, 5, 6,
                          -0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f, 7.5f, 0.25f, -0.125f, 3.3f, 0, 9};
  // The first output channel copies input channel 0, which shows the large value itself; the
  // second adds channels 1 to 5, where the lost precision shows.
  std::vector<float> w = {1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
  set_words(ops.x, x);
  set_words(ops.w, w);
  run_op(ops.y);
  std::vector<float> converted;
  // One step per pixel. For the first, the block with 100 has a step of 1 and turns 0.3, 0.7 and
  // 1.1 into 0, 1 and 1; the next block has a step of 1 / 256 and keeps 77 / 256 and 51 / 256. The
  // second output is therefore 2.5.
  for (int p = 0; p < 4; ++p) {
    std::vector<float> row(x.begin() + p * 6, x.begin() + p * 6 + 6);
    // The six channels are filled up to two whole blocks with zeros, and the padding is dropped
    // again after the conversion. Zeros never raise the shared exponent.
    row.resize(8, 0.0f);
    row = ref_blocks(bf16_all(row), 4);
    converted.insert(converted.end(), row.begin(), row.begin() + 6);
  }
  converted = bf16_all(converted);
  const std::vector<float> expected =
      bf16_all(conv_ref::reference<float, float>(converted, w, {}, RefGeometry{1, 2, 2, 6, 2, 2, 2, 1, 1, 1, 1, 1, 1,
                                                                               0, 0, 1}));
  EXPECT_TRUE(same_bits(words<float>(ops.y), expected));
  // 100 keeps 0.3 at a step of 1 (0.3 to 0), while the next block keeps 0.3 closely.
  EXPECT_EQ(words<float>(ops.y)[0], 100.0f);
}

TEST(Conv2dFixBlockFloatingPoint, ChannelAugmentationFoldsColumnPairs) {
  // Width 5, stride 2: the input is widened to 6 and viewed as width 3 with 2 * c channels,
  // so a block of 2 * c elements spans columns 2k and 2k + 1; then the 5 columns come back.
  const int C = 2;
  std::vector<std::vector<float>> results;
  // 0 stands for an op without the attribute, the reference the other settings are compared with.
  for (int augmentation : {0, 1, 2, 3}) {
    KernelGraph g;
    FixSetup s{.input = {1, 2, 5, C}, .weights = {1, 1, 1, C}, .stride = {2, 1}, .input_type = "FLOAT32",
               .weights_type = "FLOAT32"};
    const FixOps ops = build_fix(g, s, [&](OpBuilder& b) {
      b.attr("enable_bfp", true);
      if (augmentation) b.attr("channel_augmentation", augmentation);
    });
    set_tensor_attr(ops.x, "bfp_method", "to_bfp");
    // Twice the channel count: without augmentation a block holds one column and zeros, with it
    // two real columns.
    set_tensor_attr(ops.x, "block_size", std::int64_t{2 * C});
    set_tensor_attr(ops.x, "axis", std::int64_t{3});
    // Column pairs with one large value: it takes the precision of its pair's small values.
    std::vector<float> x = {64, 0.3f, 0.7f, 0.9f, 0.3f, 0.6f, 40, 1.3f, 0.35f, 0.45f,
                            0.3f, 0.6f, 0.7f, 80, 0.3f, 0.6f, 0.7f, 0.2f, 0.3f, 0.1f};
    set_words(ops.x, x);
    set_words<float>(ops.w, {1, 1});
    run_op(ops.y);
    std::vector<float> converted(x.size());
    // Blocks of two columns (the row widened with zeros to 6 columns), or of one column
    // padded along the channels.
    const int columns = augmentation == 3 ? 2 : 1;
    for (int row = 0; row < 2; ++row)
      for (int p = 0; p < 5; p += columns) {
        const int first = (row * 5 + p) * C;
        // Limits the copy to columns that exist; only these elements are written back, which
        // undoes the widening.
        const int taken = std::min(columns, 5 - p) * C;
        std::vector<float> block(x.begin() + first, x.begin() + first + taken);
        block.resize(2 * C, 0.0f);
        block = ref_blocks(bf16_all(block), 2 * C);
        std::copy(block.begin(), block.begin() + taken, converted.begin() + first);
      }
    converted = bf16_all(converted);
    const std::vector<float> expected = bf16_all(conv_ref::reference<float, float>(
        converted, {1, 1}, {}, RefGeometry{1, 2, 5, C, 2, 3, 1, 1, 1, 1, 2, 1, 1, 0, 0, 1}));
    EXPECT_TRUE(same_bits(words<float>(ops.y), expected)) << "channel_augmentation " << augmentation;
    // Kept across the passes in the order of the settings, so the index below equals the value of
    // channel_augmentation.
    results.push_back(words<float>(ops.y));
  }
  // Only 3 augments, and the pairs change the result.
  EXPECT_TRUE(same_bits(results[1], results[0]));
  EXPECT_TRUE(same_bits(results[2], results[0]));
  // Confirms that the data is sensitive to the pairing. Column 2 of the first row, 0.3 and 0.6,
  // shares a block with 40: the step of 0.5 makes it 0.5 + 0.5 = 1, against about 0.906 when it is
  // converted alone.
  EXPECT_FALSE(same_bits(results[3], results[0]));
}

TEST(Conv2dFixBlockFloatingPoint, ChannelAugmentationNeedsInputSpacingOne) {
  KernelGraph g;
  FixSetup s{.input = {1, 2, 5, 2}, .weights = {1, 1, 1, 2}, .stride = {2, 1}, .input_type = "FLOAT32",
             .weights_type = "FLOAT32"};
  const FixOps ops =
      build_fix(g, s, [](OpBuilder& b) { b.attr("enable_bfp", true).attr("channel_augmentation", 3); });
  // A derived kernel's geometry: the input spread to every second column.
  const auto k = build_kernel<FixPeek<float, float>>(ops.y);
  k->dilation_.w = 2;
  // Five columns with one gap between neighbours span (5 - 1) * 2 + 1 = 9. Both members are
  // changed together so that the geometry stays consistent and the dilation check is what stops
  // the run.
  k->fmap_i_.w = 9;
  // Reading and computing are both inside the macro, so the kernel gets its data before the check
  // in the calculation is reached.
  EXPECT_FATAL(k->read(); k->calculate(),
               "Check failed: dilation_.w == 1 channel augmentation requires dilation w is 1, now is 2");
}

TEST(Conv2dFixBlockFloatingPoint, TheInputsRoundModeIsChecked) {
  KernelGraph g;
  FixSetup s{.input = {1, 2, 2, 2}, .weights = {1, 1, 1, 2}, .input_type = "FLOAT32", .weights_type = "FLOAT32"};
  const FixOps ops = build_fix(g, s, [](OpBuilder& b) { b.attr("enable_bfp", true); });
  // No "bfp_method" is set here: the round mode of the input tensor is looked at even when the
  // input is not converted into blocks.
  set_tensor_attr(ops.x, "round_mode", "ROUND_HALF");
  EXPECT_FATAL(run_op(ops.y), "Check failed: round_mode_to_int.count(round_mode) invalid round mode: ROUND_HALF");
}

// ---------------------------------------------------------------------------------------
// Every instance, every run mode

template <typename Pair>
class Conv2dFixInstances : public ::testing::Test {};

// Instantiates the test once per pair of input and weights types, with In as the type of input,
// sums and output, and W as the type of weights and bias.
TYPED_TEST_SUITE(Conv2dFixInstances, conv_ref::ConvInstances);

TYPED_TEST(Conv2dFixInstances, EqualAPlainConvolutionAndTheOutputStage) {
  using T_in = typename TypeParam::In;
  using T_w = typename TypeParam::W;
  struct Case {
    const char* name;
    FixSetup setup;
    std::function<void(OpBuilder&)> attrs;
    // The code and the shifts have to match the setup by hand; a row whose attributes change
    // without its stage would be compared with the wrong reference.
    RefStage stage;  // shifts from the fix points unless the op gives them
  };
  // Fix points input 2, weights 3, bias 1, output 2: shift_bias 4, shift_cut 3.
  const auto fix = [](FixSetup s) {
    s.fp_input = 2;
    s.fp_weights = 3;
    s.fp_bias = 1;
    s.fp_output = 2;
    return s;
  };
  const Case cases[] = {
      {"1x1 RELU, bias", fix({.input = {1, 3, 4, 5}, .weights = {6, 1, 1, 5}, .bias = true, .nonlinear = "RELU"}), {},
       {.shift_bias = 4, .shift_cut = 3, .type = 1, .fp_output = 2}},
      {"3x3 pad 1 stride 2, LEAKYRELU, bias",
       fix({.input = {2, 7, 6, 3}, .weights = {4, 3, 3, 3}, .stride = {2, 2}, .pad = {1, 1, 1, 1}, .bias = true,
            .nonlinear = "LEAKYRELU"}),
       [](OpBuilder& b) { b.attr("LEAKYRELU_alpha", 0.25f); },
       {.shift_bias = 4, .shift_cut = 3, .alpha = 0.25, .type = 3, .fp_output = 2}},
      {"dilation 2, RELU6", fix({.input = {1, 8, 8, 4}, .weights = {5, 2, 2, 4}, .dilation = {2, 2},
                                 .nonlinear = "RELU6"}),
       {}, {.shift_bias = 4, .shift_cut = 3, .type = 4, .fp_output = 2}},
      {"2 groups, PRELU",
       fix({.input = {1, 5, 5, 4}, .weights = {6, 3, 3, 2}, .group = 2, .bias = true, .nonlinear = "PRELU"}),
       [](OpBuilder& b) { b.attr("prelu_in", 5).attr("prelu_shift", 3); },
       {.shift_bias = 4, .shift_cut = 3, .alpha = 0.625, .type = 2, .fp_output = 2}},
      {"HSIGMOID, bias", fix({.input = {1, 4, 4, 3}, .weights = {4, 2, 2, 3}, .bias = true, .nonlinear = "HSIGMOID"}),
       [](OpBuilder& b) { b.attr("shift_bias", 2).attr("shift_cut", 2).attr("hsigmoid_in", 3).attr("shift_hsigmoid", 12); },
       {.shift_bias = 2, .shift_cut = 2, .hsigmoid_in = 3, .shift_hsigmoid = 12, .type = 5, .fp_output = 2}},
      {"HSWISH, pad", fix({.input = {1, 5, 4, 3}, .weights = {3, 3, 3, 3}, .pad = {1, 1, 0, 2}, .bias = true,
                           .nonlinear = "HSWISH"}),
       [](OpBuilder& b) {
         // Overrides the shifts from the fix points, which would be 4 and 3; the bias shift of 3
         // in the expected stage confirms which one is used.
         b.attr("shift_bias", 3).attr("shift_cut", 3).attr("hsigmoid_in", 3).attr("shift_hsigmoid", 12).attr(
             "shift_hswish", 6);
       },
       {.shift_bias = 3, .shift_cut = 3, .hsigmoid_in = 3, .shift_hsigmoid = 12, .shift_hswish = 6, .type = 6,
        .fp_output = 2}},
      {"NONE, a cut that multiplies, STD_ROUND",
       {.input = {1, 4, 4, 2}, .weights = {3, 2, 2, 2}, .fp_input = 1, .fp_output = 2},
       [](OpBuilder& b) { b.round_mode("STD_ROUND"); },
       {.shift_cut = -1, .round_mode = "STD_ROUND"}},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    FixSetup s = c.setup;
    // The rows leave the types open and every instance puts in its own, so all pairs run the same
    // geometries.
    s.input_type = type_name<T_in>();
    s.weights_type = type_name<T_w>();
    const FixOps ops = build_fix(g, s, c.attrs);
    const std::vector<int> out = ops.y->get_output_tensor()->get_shape();
    // The setup stores stride, dilation and pad with the width first, whereas the reference takes
    // the height first, hence the swapped indices.
    const RefGeometry geometry{s.input[0],    s.input[1],   s.input[2],   s.input[3],  out[1],  out[2],
                               out[3],        s.weights[1], s.weights[2], s.stride[1], s.stride[0],
                               s.dilation[1], s.dilation[0], s.pad[2],    s.pad[0],    s.group};
    // One kernel serves all capabilities and run modes of a row, so state kept from an earlier
    // pass would show as a wrong result in a later one.
    CPUOPBase* kernel = make_kernel(ops.y);
    ASSERT_NE((dynamic_cast<Conv2dFix<T_in, T_w>*>(kernel)), nullptr) << c.name;
    unsigned seed = 5;
    for (platform::os::CpuCap cap : conv_ref::instance_caps<T_in, T_w>()) {
      platform::os::ScopedCpuCap scoped(cap);
      for (int mode : {0, 1, 2, 3, 7}) {
        ScopedRunMode run_mode(mode);
        // The seed advances with every tensor, so each pass has new data and an output left over
        // from the previous pass cannot match by accident.
        const std::vector<T_in> x = values_in<T_in>(count_of(s.input), ++seed, -20, 20);
        const std::vector<T_w> w = values_in<T_w>(count_of(s.weights), ++seed, -6, 6);
        const std::vector<T_w> bias = s.bias ? values_in<T_w>(s.weights[0], ++seed, -30, 30) : std::vector<T_w>{};
        set_words(ops.x, x);
        set_words(ops.w, w);
        if (s.bias) set_words(ops.b, bias);
        visit(kernel);
        const RefStage& stage = c.stage;
        // The bias is withheld from the convolution because it has its own scale: ref_stage adds
        // it multiplied by 2^shift_bias.
        const std::vector<T_in> sums = conv_ref::reference<T_in, T_w>(x, w, {}, geometry);
        const std::vector<T_in> expected = ref_stage<T_in, T_w>(sums, bias, out[3], stage);
        // Floating-point results are compared by their bits, so a zero of the wrong sign or a
        // difference in the last place also counts as a failure.
        if constexpr (std::is_integral_v<T_in>)
          EXPECT_EQ(words<T_in>(ops.y), expected) << c.name << ", run mode " << mode << ", cap " << cap_name(cap);
        else
          EXPECT_TRUE(same_bits(words<T_in>(ops.y), expected))
              << c.name << ", run mode " << mode << ", cap " << cap_name(cap);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Memory and the runner

TEST(Conv2dFixKernel, ScratchStaysFlatOverRuns) {
  // The two rows reach different scratch memory: grouped and dilated integer sums with a bias, and
  // the block conversion of an odd width of 7, which has to be widened by a column first.
  struct Case {
    const char* name;
    FixSetup setup;
    std::function<void(OpBuilder&)> attrs;
  };
  const Case cases[] = {
      {"int with bias",
       {.input = {1, 9, 9, 4}, .weights = {6, 3, 3, 2}, .dilation = {2, 2}, .pad = {1, 1, 1, 1}, .group = 2,
        .bias = true},
       {}},
      {"float with block floating point over the channel augmentation",
       {.input = {1, 6, 7, 4}, .weights = {3, 3, 3, 4}, .stride = {2, 1}, .bias = true, .input_type = "FLOAT32",
        .weights_type = "FLOAT32"},
       [](OpBuilder& b) { b.attr("enable_bfp", true).attr("channel_augmentation", 3); }},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    const FixOps ops = build_fix(g, c.setup, c.attrs);
    // Set for both rows, but only the second op switches the emulation on. A sub-block of 3 does
    // not divide the block of 8, so the last sub-block is a short one.
    set_tensor_attr(ops.x, "bfp_method", "to_bfp_prime_shared");
    set_tensor_attr(ops.x, "block_size", std::int64_t{8});
    set_tensor_attr(ops.x, "sub_block_size", std::int64_t{3});
    set_tensor_attr(ops.x, "sub_block_shift_bits", std::int64_t{2});
    conv_ref::expect_pool_flat(ops.y, {3, 2, 0}, std::string(c.name) + ", ");
  }
}

TEST(Conv2dFixRunner, DataConvDownloadOfInt8Tensors) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 4, 4, 2}, "INT8");
  set_fix_point(x, 2);
  const std::vector<std::int8_t> w = {1, -2, 3, 0, 2, 1, -1, 1, 0, 2, -3, 1, 1, 1, 2, -1};
  // The weights are a constant of the graph, so the only tensor filled from outside is the input.
  tarq::Op* wc = g.constant<std::int8_t>("w", {2, 2, 2, 2}, "INT8", w);
  set_fix_point(wc, 1);
  // Built without build_fix and without pad, dilation or group, so the op's defaults must agree
  // with the 0, 1 and 1 given to the reference below.
  tarq::Op* conv = g.op("conv2d-fix", "conv")
                       .input(x)
                       .input("weights", wc)
                       .attr("kernel", std::vector<int>{2, 2})
                       .attr("stride", std::vector<int>{1, 1})
                       .attr("nonlinear", std::string("RELU"))
                       .output_type("INT8")
                       .fix_point(1)
                       .round_mode("STD_ROUND")
                       .build();
  tarq::Op* down = g.op("download", "down").input(conv).build();
  ASSERT_EQ(down->get_output_tensor()->get_shape(), (std::vector<int>{1, 3, 3, 2}));
  std::vector<std::int8_t> in(32);
  // The values cycle through -4 to 4, so the sums take both signs and RELU has something to cut.
  for (int i = 0; i < 32; ++i) in[i] = static_cast<std::int8_t>(i % 9 - 4);
  // sums at fix point 3, cut by 2^2 (output fix point 1), RELU, ties to even.
  const std::vector<int> sums = conv_ref::reference<int, int>(std::vector<int>(in.begin(), in.end()),
                                                              std::vector<int>(w.begin(), w.end()), {},
                                                              RefGeometry{1, 4, 4, 2, 3, 3, 2, 2, 2, 1, 1, 1, 1, 0, 0, 1});
  std::vector<std::int8_t> expected;
  // The sums have the fix point 2 + 1 = 3. No clamp to 127 is needed: the absolute weights of each
  // output channel add up to 11, so the largest possible result is 4 * 11 / 4 = 11.
  for (int s : sums) expected.push_back(static_cast<std::int8_t>(std::max(0.0, std::nearbyint(s / 4.0))));
  RunnerRun run(g, {wc, conv, down});
  // The second pass runs the same runner with the same input and must repeat the result, which
  // would fail if the first run left sums or outputs behind.
  for (int pass = 0; pass < 2; ++pass) {
    run.set_input(0, in);
    ASSERT_EQ(run.run(), 0);
    EXPECT_EQ(run.output<std::int8_t>(0), expected) << "pass " << pass;
  }
}
