// "qlinear-groupnorm": both paths against plain reference loops (and a double reference),
// groups of C / num_groups channels, the fused activations in the code domain, the path
// chosen per run, and the construction checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bf16_math.h"
#include "kernel_harness.h"
#include "norm_graph.h"
#include "op/qlinear_groupnorm.h"

using namespace kernel_test;
using wesk::cpu::bf16x3_fms;
using wesk::cpu::round_to_bf16;
using wesk::cpu::tanh_pwl;

namespace {

// The w, b and y scales count codes per unit: with w_scale 64, a weight code 64 above its zero
// point means gamma 1.0. Some tests repeat these scales as literals, so a change here has to be
// carried over there.
struct GnSetup {
  int h = 3, w = 4, c = 8;
  int num_groups = 2;
  std::string nonlinear;  // empty: none
  Quant q{3, 0.5f, 2, 64.0f, -4, 32.0f, 5, 16.0f};
  float eps = 1e-5f;
};

// Anything unrecognized also gives 0, the same as no activation.
int code_of(const std::string& nonlinear) {
  if (nonlinear == "RELU") return 1;
  if (nonlinear == "RELU6") return 2;
  if (nonlinear == "SILU") return 3;
  return 0;
}

// The codes both paths give, from their own steps.
std::vector<int> groupnorm_ref(const GnSetup& s, const std::vector<int>& x, const std::vector<int>& w,
                               const std::vector<int>& b, bool float_path) {
  const Quant& qp = s.q;
  const int act = code_of(s.nonlinear);
  // SILU is v * sigmoid(v) = v * (tanh(v / 2) + 1) / 2. The loops below leave out the division by
  // 2, and the halved output scale makes up for it.
  const float ys = act == 3 ? round_to_bf16(qp.y_scale * 0.5f) : qp.y_scale;
  // The code of a real 6.0, the ceiling for RELU6: 6 * 16 + 5 = 101 with the default scales.
  const int cap = static_cast<int>(std::nearbyint(6.0 * qp.y_scale)) + qp.y_zero_point;
  // Mean and variance are taken over zero-point-corrected codes without applying x_scale, so eps
  // is moved into squared code units: 1e-5 / 0.25 = 4e-5.
  const float eps = round_to_bf16(s.eps / qp.x_scale / qp.x_scale);
  const int hw = s.h * s.w, gs = s.c / s.num_groups;
  std::vector<std::int64_t> s1(s.c, 0), s2(s.c, 0);
  for (int c = 0; c < s.c; ++c)
    for (int p = 0; p < hw; ++p) {
      // Channels are the innermost dim, so position p of channel c is at p * C + c.
      const std::int64_t d = x[p * s.c + c] - qp.x_zero_point;
      s1[c] += d;
      s2[c] += d * d;
    }
  std::vector<float> mean(s.c), var(s.c);
  // Pre-shifts that keep the per-channel sums within 32 bits. For 12 positions l is 4 and both are
  // 0; sh2 first becomes positive above 65536 positions.
  const int l = static_cast<int>(std::ceil(std::log2(static_cast<double>(hw))));
  const int sh1 = std::max(0, 8 + l - 32), sh2 = std::max(0, 16 + l - 32);
  for (int g0 = 0; g0 < s.c; g0 += gs) {
    float m, v;
    if (float_path) {
      // The float path adds the whole group in integers and converts once. The other path converts
      // each channel's sum and adds in float, so the two can round differently and need separate
      // references.
      std::int64_t g1 = 0, g2 = 0;
      for (int c = g0; c < g0 + gs; ++c) g1 += s1[c], g2 += s2[c];
      const float inv_n = 1.0f / static_cast<float>(gs * hw);
      m = static_cast<float>(g1) * inv_n;
      v = static_cast<float>(g2) * inv_n - m * m;
    } else {
      float f1 = 0.0f, f2 = 0.0f;
      for (int c = g0; c < g0 + gs; ++c) {
        f1 = f1 + static_cast<float>(shift_even(s1[c], sh1));
        f2 = f2 + static_cast<float>(shift_even(s2[c], sh2));
      }
      const double n = gs * hw;
      // The factor 2^sh1 restores what the pre-shift removed and is combined with 1 / n before the
      // multiplication.
      m = round_to_bf16(static_cast<float>(std::ldexp(1.0, sh1) / n) * f1);
      // bf16x3_fms(a, b, c) is c - a * b, so this is the mean of squares minus the squared mean.
      v = bf16x3_fms(m, m, static_cast<float>(std::ldexp(1.0, sh2) / n) * f2);
    }
    // The group's statistics are copied to each of its channels, so the loops below can index by
    // channel alone.
    for (int c = g0; c < g0 + gs; ++c) mean[c] = m, var[c] = v;
  }
  std::vector<int> out(x.size());
  for (int c = 0; c < s.c; ++c) {
    const float gamma = static_cast<float>(w[c] - qp.w_zero_point) / qp.w_scale;
    const float beta = static_cast<float>(b[c] - qp.b_zero_point) / qp.b_scale;
    for (int p = 0; p < hw; ++p) {
      const int i = p * s.c + c;
      float q;
      if (float_path) {
        const float r = 1.0f / std::sqrt(var[c] + eps);
        // Subtracts the mean after scaling by r. Written as (x - mean) * r, it could differ in the
        // last bit.
        float v = static_cast<float>(x[i] - qp.x_zero_point) * r - r * mean[c];
        v = gamma * v + beta;
        if (act == 3) v = (tanh_pwl(v * 0.5f) + 1.0f) * v;
        q = v * ys;
      } else {
        const float r = round_to_bf16(std::pow(round_to_bf16(eps) + var[c], -0.5f));
        // gamma is folded into the scale, and beta minus the scaled mean into the offset, so each
        // element costs one multiply-add. The intermediate roundings are part of the expected
        // result and can't be merged or reordered.
        const float scale = round_to_bf16(r * round_to_bf16(gamma));
        const float offset = round_to_bf16(round_to_bf16(beta) - round_to_bf16(mean[c] * scale));
        float y = bf16x3_fms(scale, -round_to_bf16(static_cast<float>(x[i] - qp.x_zero_point)), offset);
        // Negating the tanh turns the subtraction into y + y * tanh(y / 2), the doubled SILU
        // described by the halved scale.
        if (act == 3) y = bf16x3_fms(y, -tanh_pwl(round_to_bf16(y * 0.5f)), y);
        q = round_to_bf16(round_to_bf16(y) * round_to_bf16(ys));
      }
      // The bounds are shifted by the zero point before rounding so that the final code lands in
      // -128 to 127: with zero point 5, q is held to -133 to 122.
      int o = round_even_in(q, -128 - qp.y_zero_point, 127 - qp.y_zero_point) + qp.y_zero_point;
      // Real zero is the code y_zero_point, so RELU becomes a maximum in the code domain.
      if (act == 1 || act == 2) o = std::max(o, qp.y_zero_point);
      if (act == 2) o = std::min(o, cap);
      out[i] = o;
    }
  }
  return out;
}

struct GnRun {
  std::vector<int> x, w, b, out;
  wesk::cpu::QGroupNorm<int>* kernel = nullptr;
};

// The graph belongs to the caller because the returned kernel pointer and its op are used after
// this function ends.
GnRun run_groupnorm(KernelGraph& g, const GnSetup& s, bool float_path) {
  const NormOp n = build_norm(g, "qlinear-groupnorm", {1, s.h, s.w, s.c}, "INT8", "INT8", [&](OpBuilder& ob) {
    ob.attr("eps", s.eps).attr("num_groups", s.num_groups).attr("enable_float_gn", float_path);
    if (!s.nonlinear.empty()) ob.attr("nonlinear", s.nonlinear);
    quant_attrs(ob, s.q);
  });
  GnRun r;
  r.x = codes(static_cast<std::size_t>(s.h * s.w * s.c), -120, 125, 17);
  r.w = codes(s.c, 60, 110, 3);
  r.b = codes(s.c, -20, 20, 9);
  set_words(n.x, r.x);
  set_words(n.w, r.w);
  set_words(n.b, r.b);
  // Null if the harness made a different kernel class, which is why tests that use the pointer
  // assert it first.
  r.kernel = dynamic_cast<wesk::cpu::QGroupNorm<int>*>(run_op(n.y));
  r.out = words<int>(n.y);
  return r;
}

TEST(QGroupNorm, BothPathsMatchTheirReferenceLoopsForEveryActivation) {
  for (bool float_path : {false, true}) {
    for (const std::string nonlinear : {"", "RELU", "RELU6", "SILU"}) {
      SCOPED_TRACE(std::string(float_path ? "float" : "bfloat16") + " path, nonlinear " + nonlinear);
      GnSetup s;
      s.nonlinear = nonlinear;
      KernelGraph g;
      const GnRun r = run_groupnorm(g, s, float_path);
      EXPECT_EQ(r.out, groupnorm_ref(s, r.x, r.w, r.b, float_path));
      if (nonlinear == "RELU" || nonlinear == "RELU6") {
        // Equality, not just a lower limit: it shows that the input really has values the
        // activation clips.
        EXPECT_EQ(*std::min_element(r.out.begin(), r.out.end()), s.q.y_zero_point);
      }
    }
  }
}

TEST(QGroupNorm, CloseToTheDoubleReference) {
  for (bool float_path : {false, true}) {
    GnSetup s;
    KernelGraph g;
    const GnRun r = run_groupnorm(g, s, float_path);
    const int gs = s.c / s.num_groups, hw = s.h * s.w;
    for (int g0 = 0; g0 < s.c; g0 += gs) {
      double mean = 0.0, var = 0.0;
      const double n = gs * hw;
      for (int c = g0; c < g0 + gs; ++c)
        for (int p = 0; p < hw; ++p) mean += (r.x[p * s.c + c] - s.q.x_zero_point) / n;
      for (int c = g0; c < g0 + gs; ++c)
        for (int p = 0; p < hw; ++p) var += std::pow(r.x[p * s.c + c] - s.q.x_zero_point - mean, 2) / n;
      // Variance from the deviations directly, independent of the mean-of-squares form both kernel
      // paths use.
      for (int c = g0; c < g0 + gs; ++c)
        for (int p = 0; p < hw; ++p) {
          const double v = (r.x[p * s.c + c] - s.q.x_zero_point - mean) / std::sqrt(var + s.eps / 0.25) *
                               ((r.w[c] - s.q.w_zero_point) / 64.0) +
                           (r.b[c] - s.q.b_zero_point) / 32.0;
          // The reference stays unrounded, so the tolerance below adds 0.5 for rounding to a code
          // on top of the bfloat16 error.
          const double ref = std::clamp(v * s.q.y_scale + s.q.y_zero_point, -128.0, 127.0);
          EXPECT_NEAR(r.out[p * s.c + c], ref, bf16_ulps3(ref) + 0.5) << c << " " << p;
        }
    }
  }
}

TEST(QGroupNorm, NumGroupsIsTheNumberOfGroups) {
  GnSetup s;  // C = 8, "num_groups" 2: channels 0..3 and 4..7
  KernelGraph g;
  const GnRun r = run_groupnorm(g, s, false);
  ASSERT_NE(r.kernel, nullptr);
  EXPECT_EQ(r.kernel->group_size(), 4);
  const std::vector<float>& m = r.kernel->mean();
  ASSERT_EQ(m.size(), 8u);
  for (int c = 1; c < 4; ++c) EXPECT_EQ(m[c], m[0]);
  for (int c = 5; c < 8; ++c) EXPECT_EQ(m[c], m[4]);
  // Without this the equalities above would also hold if all eight channels had been normalized as
  // one group.
  EXPECT_NE(m[0], m[4]);
  EXPECT_EQ(r.kernel->var()[3], r.kernel->var()[0]);
}

TEST(QGroupNorm, ThePathIsChosenOnEveryRunAndRunsRepeat) {
  GnSetup s;
  s.nonlinear = "SILU";
  KernelGraph g;
  GnRun r = run_groupnorm(g, s, false);
  ASSERT_NE(r.kernel, nullptr);
  // The kernel keeps the halved scale for SILU: 16 * 0.5 = 8.
  EXPECT_EQ(r.kernel->y_scale(), round_to_bf16(16.0f * 0.5f));
  const std::vector<int> first = r.out;
  const tarq::Op* y = r.kernel->get_op();
  run_op(y);
  // A second run on the same kernel must start from fresh sums; leftovers from the first would
  // change the codes.
  EXPECT_EQ(words<int>(y), first);
  // The attribute is changed after the kernel exists, so the next run gives the float result only
  // if the kernel reads it again each time.
  const_cast<tarq::Op*>(y)->set_attr("enable_float_gn", true);
  run_op(y);
  EXPECT_EQ(words<int>(y), groupnorm_ref(s, r.x, r.w, r.b, true));
}

TEST(QGroupNorm, TanhPwlPoints) {
  using K = wesk::cpu::QGroupNorm<int>;
  // Near zero the approximation is the identity: true tanh(0.5) is about 0.462, yet 0.5 comes back
  // unchanged.
  EXPECT_EQ(K::tanh_pwl(0.5f), 0.5f);
  EXPECT_EQ(K::tanh_pwl(-0.5f), -0.5f);
  EXPECT_EQ(K::tanh_pwl(0.4f), round_to_bf16(0.4f));
  EXPECT_EQ(K::tanh_pwl(3.0f), 1.0f);
  EXPECT_EQ(K::tanh_pwl(-3.0f), -1.0f);
  // NaN ends at the lower limit instead of passing through.
  EXPECT_EQ(K::tanh_pwl(limits::kNaNf), -1.0f);
  // Bfloat16 steps by 2^-7 just above 1, and 1 + 2^-8 is halfway between two steps, so it goes to
  // the even neighbour 1.0. The next value, 1 + 3 * 2^-8, is also a tie and goes up to 1.015625.
  EXPECT_EQ(wesk::cpu::Normalization::round_to_bf16(1.00390625f), 1.0f);
  EXPECT_EQ(wesk::cpu::Normalization::round_to_bf16(1.01171875f), 1.015625f);
}

TEST(QGroupNorm, ConstructionChecks) {
  auto make = [](std::vector<int> shape, const std::string& in_type, const std::function<void(OpBuilder&)>& more) {
    KernelGraph g;
    const NormOp n = build_norm(g, "qlinear-groupnorm", shape, in_type, "INT8", [&](OpBuilder& ob) {
      ob.attr("eps", 1e-5f).attr("num_groups", 2);
      quant_attrs(ob, Quant{});
      // Runs after the defaults are set, so a case can replace an attribute such as num_groups or
      // w_scale.
      more(ob);
    });
    make_kernel(n.y);
  };
  auto none = [](OpBuilder&) {};
  EXPECT_FATAL(make({2, 2, 2, 4}, "INT8", none), "Check failed: input_shape[0] == 1 ");
  EXPECT_FATAL(make({2, 2, 4}, "INT8", none), "Check failed: input_shape.size() == 4 input shape must be NHWC");
  // Five dims are stopped by the general limit on the rank, before the NHWC check that catches
  // three dims, hence the different message.
  EXPECT_FATAL(make({1, 1, 2, 2, 4}, "INT8", none), "Check failed: tarq_tensor_i_dims.size() <= 4 , 5 > max_dim");
  EXPECT_FATAL(make({1, 2, 2, 4}, "INT32", none), "Check failed: input_bit_width_ != 32 ");
  EXPECT_FATAL(make({1, 2, 2, 6}, "INT8", [](OpBuilder& ob) { ob.attr("num_groups", 4); }),
               "Check failed: input_shape[3] % num_groups == 0 , 6 % 4 != 0");
  // Zero has to be refused before the divisibility check, since 6 % 0 is undefined.
  EXPECT_FATAL(make({1, 2, 2, 6}, "INT8", [](OpBuilder& ob) { ob.attr("num_groups", 0); }),
               "Check failed: num_groups >= 1 , 0 < 1");
  EXPECT_FATAL(make({1, 2, 2, 4}, "INT8", [](OpBuilder& ob) { ob.attr("nonlinear", "GELU"); }),
               "Check failed: false ");
  EXPECT_FATAL(make({1, 2, 2, 4}, "INT8", [](OpBuilder& ob) { ob.attr("w_scale", std::vector<float>{}); }),
               "Check failed: w_scale.size() >= 1 , 0 < 1");
}

}  // namespace
