// "instancenorm", "instancenorm-fix" and "qlinear-instancenorm": the float loop, the
// bfloat16 datapaths against plain reference loops and a double reference, the fused
// activations in the code domain, and the construction checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bf16_math.h"
#include "kernel_harness.h"
#include "norm_graph.h"
#include "op/instancenorm-fix.h"
#include "op/instancenorm.h"
#include "op/qlinear_instancenorm.h"

using namespace kernel_test;
using wesk::cpu::bf16x3_fms;
using wesk::cpu::round_to_bf16;

namespace {

// ---------------------------------------------------------------------------------------
// "instancenorm"

// The float instance step by step, in h, w order.
std::vector<float> instancenorm_ref(const std::vector<float>& x, const std::vector<float>& w,
                                    const std::vector<float>& b, int hw, int c_n, float eps) {
  // Data is channel-last: pixel p of channel c sits at p * c_n + c. The sums run in pixel order
  // with one float rounding per step, because the tests compare bits and another order could round
  // differently.
  std::vector<float> out(x.size());
  for (int c = 0; c < c_n; ++c) {
    float sum = 0.0f;
    for (int p = 0; p < hw; ++p) sum = sum + x[p * c_n + c];
    const float mean = sum / static_cast<float>(hw);
    float acc = 0.0f;
    for (int p = 0; p < hw; ++p) {
      const float d = x[p * c_n + c] - mean;
      acc = acc + d * d;
    }
    // The variance divides by the full pixel count, not by one less, and eps is added before the
    // square root. The division by 1.0f stands for H = 1 and changes no bits, so callers must pass
    // images of height 1.
    const float var = acc / static_cast<float>(hw) / 1.0f + eps;
    // The reciprocal of the root is rounded first and then multiplied by the weight. Writing w[c]
    // / std::sqrt(var) rounds once instead of twice and can differ in the last bit.
    const float scale = (1.0f / std::sqrt(var)) * w[c];
    // Folding the mean into one offset makes each pixel a single multiply and add. The product
    // scale * mean is already rounded to float here; only the subtraction runs in double.
    const float shift = static_cast<float>(static_cast<double>(b[c]) - static_cast<double>(scale * mean));
    for (int p = 0; p < hw; ++p) out[p * c_n + c] = x[p * c_n + c] * scale + shift;
  }
  return out;
}

// The callback holds its own copy of eps, so it stays valid after this function has returned.
std::function<void(OpBuilder&)> eps_attr(float eps) {
  return [eps](OpBuilder& ob) { ob.attr("eps", eps); };
}

TEST(InstanceNorm, FloatMatchesThePlainLoopAndTheDoubleReference) {
  // H = 1 keeps the reference's division by H and then by W the kernel's.
  KernelGraph g;
  const NormOp n = build_norm(g, "instancenorm", {1, 1, 15, 3}, "FLOAT32", "FLOAT32", eps_attr(1e-3f));
  std::vector<float> x(45);
  // With three channels i % 3 is the channel index, so each channel gets its own offset of 0, 1 or
  // 2 and statistics mixed across channels would show.
  for (int i = 0; i < 45; ++i) x[i] = static_cast<float>(std::sin(i * 0.7) * 5.0 + i % 3);
  const std::vector<float> w{1.5f, -0.5f, 2.0f};
  const std::vector<float> b{0.25f, 1.0f, -3.0f};
  set_words(n.x, x);
  set_words(n.w, w);
  set_words(n.b, b);
  run_op(n.y);
  const std::vector<float> out = words<float>(n.y);
  // Two separate checks: this one pins the exact float steps, while the double loop below shows
  // that those steps compute the normalization formula, to within 1e-4.
  EXPECT_TRUE(same_bits(out, instancenorm_ref(x, w, b, 15, 3, 1e-3f)));
  for (int c = 0; c < 3; ++c) {
    double mean = 0.0, var = 0.0;
    for (int p = 0; p < 15; ++p) mean += x[p * 3 + c] / 15.0;
    for (int p = 0; p < 15; ++p) var += (x[p * 3 + c] - mean) * (x[p * 3 + c] - mean) / 15.0;
    for (int p = 0; p < 15; ++p)
      EXPECT_NEAR(out[p * 3 + c], (x[p * 3 + c] - mean) / std::sqrt(var + 1e-3) * w[c] + b[c], 1e-4);
  }
}

TEST(InstanceNorm, BfloatOutputsKeepTheBufferForm) {
  KernelGraph g;
  const NormOp n = build_norm(g, "instancenorm", {1, 1, 7, 1}, "FLOAT32", "BFLOAT16", eps_attr(1e-3f));
  const std::vector<float> x{0.1f, 1.7f, -2.3f, 4.0f, 0.0f, 3.3f, -1.1f};
  set_words(n.x, x);
  set_words(n.w, std::vector<float>{1.3f});
  set_words(n.b, std::vector<float>{0.2f});
  run_op(n.y);
  std::vector<float> expected = instancenorm_ref(x, {1.3f}, {0.2f}, 7, 1, 1e-3f);
  // Only the finished result is rounded to bfloat16; mean, scale and shift stay in float until
  // then. The expected values remain floats because the output is read back as floats too.
  for (float& e : expected) e = round_to_bf16(e);
  EXPECT_TRUE(same_bits(words<float>(n.y), expected));
}

TEST(InstanceNorm, IntTruncatesTowardZero) {
  // x = -1, 1 with eps 99: var 100, scale 27 / 10, results -2.7 and 2.7.
  KernelGraph g;
  const NormOp n = build_norm(g, "instancenorm", {1, 1, 2, 1}, "INT32", "INT32", eps_attr(99.0f));
  set_words<int>(n.x, {-1, 1});
  set_words<int>(n.w, {27});
  set_words<int>(n.b, {0});
  run_op(n.y);
  // The values -2.7 and 2.7 tell the conversions apart: rounding to nearest would give -3 and 3,
  // and flooring would give -3 and 2.
  EXPECT_EQ(words<int>(n.y), (std::vector<int>{-2, 2}));
}

TEST(InstanceNorm, NaNAndOverflowConvertSaturating) {
  // Channel 0 constant with eps 0: 1 / std is infinite and x scale + shift NaN, stored 0
  // (not INT32_MIN). Channel 1: scale 2e9, shift 2e9, so x = 1 gives 4e9: INT32_MAX.
  KernelGraph g;
  const NormOp n = build_norm(g, "instancenorm", {1, 1, 2, 2}, "INT32", "INT32", eps_attr(0.0f));
  // Channel-last order makes channel 0 the constant pair 5, 5 and channel 1 the pair -1, 1, whose
  // mean is 0 and variance 1.
  set_words<int>(n.x, {5, -1, 5, 1});
  set_words<int>(n.w, {1, 2000000000});
  set_words<int>(n.b, {0, 2000000000});
  run_op(n.y);
  // Entries 0 and 2 are the converted NaNs of channel 0, from infinity minus infinity. Entry 1 is
  // a true zero, -2e9 + 2e9, and entry 3 is the saturated 4e9.
  EXPECT_EQ(words<int>(n.y), (std::vector<int>{0, 0, 0, limits::kMax32}));
}

TEST(InstanceNorm, ShapeAndAttributeChecks) {
  // (The graph itself requires "eps" of these op types.)
  auto make = [](std::vector<int> shape, bool) {
    KernelGraph g;
    const NormOp n = build_norm(g, "instancenorm", shape, "FLOAT32", "FLOAT32",
                                [](OpBuilder& ob) { ob.attr("eps", 1e-5f); });
    make_kernel(n.y);
  };
  // Each shape breaks a different rule: a batch of 2, then three dims instead of four, then five
  // dims, which are stopped by the limit of 4 dims and not by the NHWC check.
  EXPECT_FATAL(make({2, 2, 2, 3}, true), "Check failed: input_shape[0] == 1 ");
  EXPECT_FATAL(make({2, 2, 3}, true), "Check failed: input_shape.size() == 4 input shape must be NHWC");
  EXPECT_FATAL(make({1, 1, 2, 2, 3}, true), "Check failed: tarq_tensor_i_dims.size() <= 4 , 5 > max_dim");
}

TEST(InstanceNorm, WeightsAndBiasHoldOneValuePerChannel) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 2, 2, 3}, "FLOAT32");
  tarq::Op* w = g.data("w", {2}, "FLOAT32");
  tarq::Op* b = g.data("b", {3}, "FLOAT32");
  tarq::Op* y = g.op("instancenorm", "y").input(x).input("weights", w).input("bias", b).attr("eps", 1e-5f)
                    .attr("affine", true).build();
  // The input has 3 channels and the bias 3 values, so the weights, with 2, are the only operand
  // that is too short.
  EXPECT_FATAL(run_op(y), "weights buffer->data_num() >= 3 , 2 < 3");
}

// ---------------------------------------------------------------------------------------
// "instancenorm-fix"

// The int instance step by step (inputs small enough that the 32-bit sums hold).
std::vector<int> instancenorm_fix_ref(const std::vector<int>& x, const std::vector<int>& w, const std::vector<int>& b,
                                      int hw, int c_n, float eps, int fp_i, int fp_w, int fp_b, int fp_o, int lo,
                                      int hi, int nonlinear) {
  std::vector<int> out(x.size());
  const float e = eps / std::ldexp(1.0f, fp_i) / std::ldexp(1.0f, fp_i);
  // The reference multiplies by a reciprocal that is rounded to float once, instead of dividing
  // each sum. For 20 pixels, 1 / 20 has no exact float, so the two ways may differ in the last
  // bit.
  const float k = static_cast<float>(1.0 / hw);
  for (int c = 0; c < c_n; ++c) {
    // Plain int is wide enough for these inputs: 20 pixels of at most 128 * 128 add up to 327680.
    // Larger images or wider codes would need the bound worked out again.
    int s = 0, q = 0;
    for (int p = 0; p < hw; ++p) {
      s += x[p * c_n + c];
      q += x[p * c_n + c] * x[p * c_n + c];
    }
    const float mean = k * static_cast<float>(s);
    // bf16x3_fms(a, b, c) yields c - a * b, so this is the mean of the squares minus the squared
    // mean, from a single pass over the pixels. The mean goes in as an unrounded float here and is
    // rounded to bfloat16 only for the offset further down.
    const float var = bf16x3_fms(mean, mean, k * static_cast<float>(q));
    const float g = round_to_bf16(static_cast<float>(w[c]) / std::ldexp(1.0f, fp_w));
    const float bb = round_to_bf16(static_cast<float>(b[c]) / std::ldexp(1.0f, fp_b));
    // Eps is rounded to bfloat16 before the addition, but the sum goes into the power as a float.
    // The result is rounded again, and once more after the gain; leaving out one of these steps
    // can change output codes.
    const float inv = round_to_bf16(std::pow(round_to_bf16(e) + var, -0.5f));
    const float sc = round_to_bf16(inv * g);
    const float o = round_to_bf16(bb - round_to_bf16(sc * round_to_bf16(mean)));
    for (int p = 0; p < hw; ++p) {
      const float xb = round_to_bf16(static_cast<float>(x[p * c_n + c]));
      // Negating the pixel turns the fused c - a * b into o + sc * xb, so the same helper serves
      // as a multiply-add.
      const float y = round_to_bf16(bf16x3_fms(sc, -xb, o));
      const float z = round_to_bf16(std::ldexp(1.0f, fp_o) * y);
      int v = round_even_in(z, lo, hi);
      // The activation works on the integer code, after rounding and the limits lo and hi. Real 0
      // is code 0, and real 6 is 6 << fp_o, for example 96 at fix point 4.
      if (nonlinear >= 1) v = std::max(v, 0);
      if (nonlinear == 2) v = std::min(v, 6 << fp_o);
      out[p * c_n + c] = v;
    }
  }
  return out;
}

// One run of the parameterized test. An empty nonlinear leaves the attribute off the op;
// nonlinear_code is the matching code for the reference loop (0 none, 1 RELU, 2 RELU6), and lo and
// hi must be the range of out_type.
struct FixCase {
  std::string nonlinear;
  int nonlinear_code;
  int fp_o;
  std::string out_type;
  int lo, hi;
};

class InstanceNormFixCases : public ::testing::TestWithParam<FixCase> {};

TEST_P(InstanceNormFixCases, MatchesTheReferenceLoop) {
  const FixCase& fc = GetParam();
  KernelGraph g;
  const int fp_i = 3, fp_w = 5, fp_b = 4;
  const NormOp n = build_norm(g, "instancenorm-fix", {1, 4, 5, 3}, "INT8", fc.out_type, [&](OpBuilder& ob) {
    ob.attr("eps", 1e-3f).fix_point(fc.fp_o).round_mode("PY3_ROUND");
    if (!fc.nonlinear.empty()) ob.attr("nonlinear", fc.nonlinear);
  });
  // The operands' fix points are set on their ops before run_op, while the output's fix point
  // comes from the op's own fix_point setting above.
  set_fix_point(n.x, fp_i);
  set_fix_point(n.w, fp_w);
  set_fix_point(n.b, fp_b);
  const std::vector<int> x = codes(60, -128, 127, 7);
  const std::vector<int> w{40, -64, 90};
  const std::vector<int> b{16, -8, 30};
  set_words(n.x, x);
  set_words(n.w, w);
  set_words(n.b, b);
  run_op(n.y);
  const std::vector<int> out = words<int>(n.y);
  EXPECT_EQ(out, instancenorm_fix_ref(x, w, b, 20, 3, 1e-3f, fp_i, fp_w, fp_b, fc.fp_o, fc.lo, fc.hi,
                                      fc.nonlinear_code));
  if (fc.nonlinear_code == 2) {
    for (int v : out) EXPECT_LE(v, 6 << fc.fp_o);
    // Without this check the upper bound would also hold for outputs that never come near the cap,
    // and the case would prove nothing about RELU6.
    EXPECT_TRUE(std::count(out.begin(), out.end(), 6 << fc.fp_o) > 0) << "the cap is reached";
  }
}

// The RELU6 caps are 6 << 4 = 96, 6 << 2 = 24 and 6 << 6 = 384. The last lies above 127, so that
// case needs the INT16 output for the cap to be what limits the values.
INSTANTIATE_TEST_SUITE_P(Nonlinear, InstanceNormFixCases,
                         ::testing::Values(FixCase{"", 0, 4, "INT8", -128, 127},
                                           FixCase{"RELU", 1, 4, "INT8", -128, 127},
                                           FixCase{"RELU6", 2, 4, "INT8", -128, 127},
                                           FixCase{"RELU6", 2, 2, "INT8", -128, 127},
                                           FixCase{"RELU6", 2, 6, "INT16", -32768, 32767}));

TEST(InstanceNormFix, EpsIsDividedByTheSquareOfTheInputScaleAndNonlinearIsChecked) {
  KernelGraph g;
  const NormOp n = build_norm(g, "instancenorm-fix", {1, 2, 2, 1}, "INT8", "INT8",
                              [](OpBuilder& ob) { ob.attr("eps", 1e-5f).fix_point(4); });
  for (tarq::Op* t : {n.x, n.w, n.b}) set_fix_point(t, 4);
  auto* k = kernel_as<wesk::cpu::InstanceNormFix<int>>(n.y);
  ASSERT_NE(k, nullptr);
  // Exact float equality is sound here, since dividing by 16 only lowers the exponent and does not
  // round.
  EXPECT_EQ(k->eps(), 1e-5f / 16.0f / 16.0f);
  EXPECT_EQ(k->nonlinear_type(), 0);

  auto with = [](const std::string& nonlinear) {
    KernelGraph g2;
    const NormOp m = build_norm(g2, "instancenorm-fix", {1, 2, 2, 1}, "INT8", "INT8", [&](OpBuilder& ob) {
      ob.attr("eps", 1e-5f).attr("nonlinear", nonlinear).fix_point(4);
    });
    for (tarq::Op* t : {m.x, m.w, m.b}) set_fix_point(t, 4);
    make_kernel(m.y);
  };
  // Lower-case "relu" is refused although "RELU" is accepted, so the attribute is matched by case.
  EXPECT_FATAL(with("relu"),
               "Check failed: false  instancenorm nonlinear attr only support NONE/RELU/RELU6. But the y nonlinear "
               "type is relu");
}

// ---------------------------------------------------------------------------------------
// "qlinear-instancenorm"

// The int instance step by step, and the double reference beside it.
std::vector<int> qinstancenorm_ref(const std::vector<int>& x, const std::vector<int>& w, const std::vector<int>& b,
                                   std::int64_t hw, int c_n, float eps, const Quant& qp, int bw, int lo, int hi,
                                   int nonlinear, std::vector<float>* vars = nullptr) {
  std::vector<int> out(x.size());
  const float e = eps / qp.x_scale / qp.x_scale;
  // Adding hw values can widen the sum by up to l = ceil(log2(hw)) bits. A sum that would need
  // more than 32 bits is shifted right by the excess: for 8-bit codes and 512 x 512 pixels, l =
  // 18, so the squares need 16 + 18 = 34 bits and sq = 2, while ss stays 0.
  const int l = static_cast<int>(std::ceil(std::log2(static_cast<double>(hw))));
  const int ss = std::max(0, bw + l - 32), sq = std::max(0, 2 * bw + l - 32);
  // The factor undoes the pre-shift and divides by the pixel count in one multiplication. With sq
  // = 2 and 262144 pixels, kq is 4 / 262144.
  const float ks = static_cast<float>(std::ldexp(1.0, ss) / static_cast<double>(hw));
  const float kq = static_cast<float>(std::ldexp(1.0, sq) / static_cast<double>(hw));
  // Real 6 as an output code: y_scale multiplies, then the zero point is added. Scale 8 and zero
  // point -5 give 48 - 5 = 43.
  const int relu6_cap = static_cast<int>(std::nearbyint(6.0 * qp.y_scale)) + qp.y_zero_point;
  for (int c = 0; c < c_n; ++c) {
    // The reference sums in 64 bits and shifts only the finished totals, so no low bits are lost
    // pixel by pixel.
    std::int64_t s = 0, q = 0;
    for (std::int64_t p = 0; p < hw; ++p) {
      const std::int64_t d = x[p * c_n + c] - qp.x_zero_point;
      s += d;
      q += d * d;
    }
    // Unlike in the fix-point reference above, the mean is rounded to bfloat16 before it enters
    // the variance, so the variance sees the same rounded mean as the offset.
    const float mean = round_to_bf16(static_cast<float>(shift_even(s, ss)) * ks);
    const float var = bf16x3_fms(mean, mean, static_cast<float>(shift_even(q, sq)) * kq);
    if (vars != nullptr) vars->push_back(var);
    const float g = round_to_bf16(static_cast<float>(w[c] - qp.w_zero_point) / qp.w_scale);
    const float bb = round_to_bf16(static_cast<float>(b[c] - qp.b_zero_point) / qp.b_scale);
    const float inv = round_to_bf16(std::pow(round_to_bf16(e) + var, -0.5f));
    const float sc = round_to_bf16(inv * g);
    const float o = round_to_bf16(bb - round_to_bf16(sc * mean));
    for (std::int64_t p = 0; p < hw; ++p) {
      const float xb = round_to_bf16(static_cast<float>(x[p * c_n + c] - qp.x_zero_point));
      const float y = round_to_bf16(bf16x3_fms(sc, -xb, o));
      const float z = round_to_bf16(round_to_bf16(qp.y_scale) * y);
      // The limits are moved by the zero point before rounding, so that adding it back lands
      // within lo and hi. With zero point 5 the range -128 to 127 becomes -133 to 122.
      int v = round_even_in(z, lo - qp.y_zero_point, hi - qp.y_zero_point) + qp.y_zero_point;
      // Real 0 has the zero point as its code, so RELU floors there and not at code 0.
      if (nonlinear >= 1) v = std::max(v, qp.y_zero_point);
      if (nonlinear == 2) v = std::min(v, relu6_cap);
      out[p * c_n + c] = v;
    }
  }
  return out;
}

std::vector<double> qinstancenorm_double(const std::vector<int>& x, const std::vector<int>& w,
                                         const std::vector<int>& b, std::int64_t hw, int c_n, double eps,
                                         const Quant& qp) {
  // Returns unrounded output codes without the zero point and without limits; the caller adds and
  // clamps. The variance takes a second pass over the deviations, so it does not share the
  // cancellation of the square-minus-square form used above.
  std::vector<double> out(x.size());
  for (int c = 0; c < c_n; ++c) {
    double mean = 0.0, sq = 0.0;
    for (std::int64_t p = 0; p < hw; ++p) mean += (x[p * c_n + c] - qp.x_zero_point) / static_cast<double>(hw);
    for (std::int64_t p = 0; p < hw; ++p) {
      const double d = x[p * c_n + c] - qp.x_zero_point - mean;
      sq += d * d / static_cast<double>(hw);
    }
    const double g = (w[c] - qp.w_zero_point) / static_cast<double>(qp.w_scale);
    const double bb = (b[c] - qp.b_zero_point) / static_cast<double>(qp.b_scale);
    const double e = eps / qp.x_scale / qp.x_scale;
    for (std::int64_t p = 0; p < hw; ++p)
      out[p * c_n + c] = ((x[p * c_n + c] - qp.x_zero_point - mean) / std::sqrt(sq + e) * g + bb) * qp.y_scale;
  }
  return out;
}

struct QinCase {
  std::string name;
  int h, w, c;
  int shift_q;  // the pre-shift of the sums of squares the case reaches
};

class QinstanceNormSizes : public ::testing::TestWithParam<QinCase> {};

TEST_P(QinstanceNormSizes, MatchesTheReferenceLoopAndTheDoubleReference) {
  const QinCase& qc = GetParam();
  // The values are pairs of zero point and scale for x, w, b and y in turn. Scales are codes per
  // real unit: y 0.5 becomes 0.5 * 16 + 5 = 13, and a weight code of 66 means (66 - 2) / 64 = 1.
  const Quant qp{3, 0.5f, 2, 64.0f, -4, 32.0f, 5, 16.0f};
  KernelGraph g;
  const NormOp n = build_norm(g, "qlinear-instancenorm", {1, qc.h, qc.w, qc.c}, "INT8", "INT8", [&](OpBuilder& ob) {
    ob.attr("eps", 1e-5f);
    quant_attrs(ob, qp);
  });
  const std::int64_t hw = static_cast<std::int64_t>(qc.h) * qc.w;
  const std::vector<int> x = codes(static_cast<std::size_t>(hw * qc.c), -120, 125, 11);
  std::vector<int> w = codes(qc.c, 60, 110, 3), b = codes(qc.c, -20, 20, 5);
  set_words(n.x, x);
  set_words(n.w, w);
  set_words(n.b, b);
  run_op(n.y);
  const std::vector<int> out = words<int>(n.y);
  EXPECT_EQ(out, qinstancenorm_ref(x, w, b, hw, qc.c, 1e-5f, qp, 8, -128, 127, 0));
  const int l = static_cast<int>(std::ceil(std::log2(static_cast<double>(hw))));
  // This checks the case table rather than the kernel: it makes sure the image size really reaches
  // the pre-shift it is listed for, 2 for 512 x 512 and 0 for the smaller ones.
  EXPECT_EQ(std::max(0, 16 + l - 32), qc.shift_q);
  // One pixel per channel has no spread: the bfloat16 offsets cancel at 1 / sqrt(eps) and
  // only the bit pattern of the datapath is meaningful there.
  if (hw == 1) return;
  const std::vector<double> ref = qinstancenorm_double(x, w, b, hw, qc.c, 1e-5, qp);
  int far = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double r = std::clamp(ref[i] + qp.y_zero_point, -128.0, 127.0);
    // The allowance is an error bound scaled to the value before the zero point, plus 0.5 for
    // rounding to a whole code. The reference is clamped first, because saturated outputs would
    // otherwise count as far off.
    if (std::fabs(out[i] - r) > bf16_ulps3(ref[i]) + 0.5) ++far;
  }
  EXPECT_EQ(far, 0);
}

INSTANTIATE_TEST_SUITE_P(Images, QinstanceNormSizes,
                         ::testing::Values(QinCase{"One", 1, 1, 4, 0}, QinCase{"Small", 3, 5, 3, 0},
                                           QinCase{"S64x64", 64, 64, 2, 0}, QinCase{"S512x512", 512, 512, 1, 2}),
                         [](const auto& info) { return info.param.name; });

TEST(QinstanceNorm, OnePixelAndConstantChannels) {
  // W x H = 1: no shift, ks = kq = 1, var = bf16x3_fms(d, d, d^2) = 0 for a bfloat16-exact d;
  // so every element is the requantized r(y_scale) bb plus the zero point.
  // eps 1 keeps 1 / sqrt(eps + var) at 1, so the offsets are exact.
  const Quant qp{10, 1.0f, 0, 1.0f, 0, 4.0f, 0, 8.0f};
  KernelGraph g;
  const NormOp n = build_norm(g, "qlinear-instancenorm", {1, 1, 1, 3}, "INT8", "INT8", [&](OpBuilder& ob) {
    ob.attr("eps", 1.0f);
    quant_attrs(ob, qp);
  });
  // Less the zero point 10, the pixels are 7, -13 and 0. Each is the mean of its own channel, so
  // the scaled pixel and the scaled mean cancel and only the bias is left.
  set_words<int>(n.x, {17, -3, 10});
  set_words<int>(n.w, {1, 1, 1});
  set_words<int>(n.b, {4, -6, 2});
  // The cast gives null if the op was served by another kernel class. Means and variances are
  // those of the run just made, so they are read after run_op.
  auto* k = dynamic_cast<wesk::cpu::QinstanceNorm<int>*>(run_op(n.y));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->vars(), (std::vector<float>{0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(k->means(), (std::vector<float>{7.0f, -13.0f, 0.0f}));
  // bb = 1, -1.5, 0.5 times 8.
  EXPECT_EQ(words<int>(n.y), (std::vector<int>{8, -12, 4}));
}

TEST(QinstanceNorm, ReluFloorsAtTheZeroPointAndRelu6CapsAtSixInCodes) {
  // The floor is the output zero point and the cap is 6 * y_scale plus the zero point: 48 - 5 = 43
  // and 96 + 0 = 96. A cap of -1 marks RELU, where no maximum is checked.
  struct Act {
    std::string nonlinear;
    int code;
    int y_zero_point;
    float y_scale;
    int floor, cap;
  };
  for (const Act& a : {Act{"RELU", 1, 10, 16.0f, 10, -1}, Act{"RELU6", 2, -5, 8.0f, -5, 43},
                       Act{"RELU6", 2, 0, 16.0f, 0, 96}}) {
    SCOPED_TRACE(a.nonlinear + " zero point " + std::to_string(a.y_zero_point));
    const Quant qp{0, 1.0f, 0, 16.0f, 0, 1.0f, a.y_zero_point, a.y_scale};
    KernelGraph g;
    const NormOp n = build_norm(g, "qlinear-instancenorm", {1, 4, 8, 2}, "INT8", "INT8", [&](OpBuilder& ob) {
      ob.attr("eps", 1e-5f).attr("nonlinear", a.nonlinear);
      quant_attrs(ob, qp);
    });
    const std::vector<int> x = codes(64, -100, 100, 21);
    // The gains are 48 / 16 = 3 and 80 / 16 = 5, with biases 1 and -1. Real 6 is thus reached
    // about 5/3 deviations above the mean in channel 0 and 7/5 in channel 1, which lets the
    // outputs touch the cap exactly.
    const std::vector<int> w{48, 80}, b{1, -1};
    set_words(n.x, x);
    set_words(n.w, w);
    set_words(n.b, b);
    run_op(n.y);
    const std::vector<int> out = words<int>(n.y);
    EXPECT_EQ(out, qinstancenorm_ref(x, w, b, 32, 2, 1e-5f, qp, 8, -128, 127, a.code));
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), a.floor);
    if (a.cap >= 0) {
      EXPECT_EQ(*std::max_element(out.begin(), out.end()), a.cap);
    }
    // A second run gives the same codes.
    run_op(n.y);
    // Means and variances stay in the kernel between runs, so a sum that was not started afresh
    // would change these codes.
    EXPECT_EQ(words<int>(n.y), out);
  }
}

TEST(QinstanceNorm, ConstructionChecks) {
  // The extra callback runs last, so what it sets replaces the valid attribute of the same name
  // and each case has a single fault.
  auto make = [](const std::string& in_type, const std::function<void(OpBuilder&)>& more) {
    KernelGraph g;
    const NormOp n = build_norm(g, "qlinear-instancenorm", {1, 2, 2, 3}, in_type, "INT8", [&](OpBuilder& ob) {
      ob.attr("eps", 1e-5f);
      quant_attrs(ob, Quant{});
      more(ob);
    });
    make_kernel(n.y);
  };
  EXPECT_FATAL(make("INT32", [](OpBuilder&) {}), "Check failed: input_bit_width_ != 32 ");
  EXPECT_FATAL(make("INT8", [](OpBuilder& ob) { ob.attr("x_scale", std::vector<float>{}); }),
               "Check failed: x_scale.size() >= 1 , 0 < 1");
  EXPECT_FATAL(make("INT8", [](OpBuilder& ob) { ob.attr("y_zero_point", std::vector<int>{}); }),
               "Check failed: y_zero_point.size() >= 1 , 0 < 1");
  // SILU stands for an activation outside the accepted list; the expected text is only the end of
  // the full message.
  EXPECT_FATAL(make("INT8", [](OpBuilder& ob) { ob.attr("nonlinear", "SILU"); }),
               "only support NONE/RELU/RELU6. But the y nonlinear type is SILU");
}

}  // namespace
