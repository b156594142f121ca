// "qlinear-layernorm": both paths against plain reference loops (and a double reference),
// the pre-shift of the sums of squares, every batch item of a 4-D input, the fused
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
#include "op/qlinear_layernorm.h"

using namespace kernel_test;
using wesk::cpu::bf16x3_fms;
using wesk::cpu::round_to_bf16;
using wesk::cpu::tanh_pwl;

namespace {

// The defaults take x as code * 0.5 after a zero point of 3, while weights, bias and output divide
// by or multiply with 64, 32 and 16. CloseToTheDoubleReference writes some of these scales out as
// literals, so a change here must be made there too.
struct LnSetup {
  std::vector<int> shape{2, 3, 16};
  std::string nonlinear;
  Quant q{3, 0.5f, 2, 64.0f, -4, 32.0f, 5, 16.0f};
  float eps = 1e-5f;
};

// Computes the expected output codes row by row. The results are compared for equality, so the
// order of the operations and the place of each rounding are part of the expectation; an
// algebraically equal rewrite can move a code by one.
std::vector<int> layernorm_ref(const LnSetup& s, const std::vector<int>& x, const std::vector<int>& w,
                               const std::vector<int>& b, bool float_path) {
  const Quant& qp = s.q;
  const int act = s.nonlinear == "RELU" ? 1 : s.nonlinear == "RELU6" ? 2 : s.nonlinear == "SILU" ? 3 : 0;
  // SILU is v * (tanh(v / 2) + 1) / 2. The halving is folded into the output scale, so the
  // activation steps below leave it out.
  const float ysc = act == 3 ? round_to_bf16(qp.y_scale * 0.5f) : qp.y_scale;
  // The code of the real value 6: with scale 16 and zero point 5 it is 96 + 5 = 101.
  const int cap = static_cast<int>(std::nearbyint(6.0 * qp.y_scale)) + qp.y_zero_point;
  const int c_n = s.shape.back();
  // All leading dimensions collapse into rows: {2, 3, 16} has 96 values and gives 6 rows.
  const std::size_t rows = x.size() / c_n;
  std::vector<int> out(x.size());
  for (std::size_t r = 0; r < rows; ++r) {
    std::int64_t s1 = 0, s2 = 0;
    for (int k = 0; k < c_n; ++k) {
      // The float path sums raw codes. The zero point shifts each code and the mean alike, so it
      // drops out of both x - mean and the variance.
      const std::int64_t d = float_path ? x[r * c_n + k] : x[r * c_n + k] - qp.x_zero_point;
      s1 += d;
      s2 += d * d;
    }
    const float inv_c = 1.0f / static_cast<float>(c_n);
    const float mean = static_cast<float>(s1) * inv_c;
    for (int k = 0; k < c_n; ++k) {
      const float wk = static_cast<float>(w[k] - qp.w_zero_point) / qp.w_scale;
      const float bk = static_cast<float>(b[k] - qp.b_zero_point) / qp.b_scale;
      float v;
      if (float_path) {
        // The variance is in units of codes, so eps is divided by the squared scale: 1e-5 / 0.25 =
        // 4e-5.
        const float var = static_cast<float>(s2) * inv_c - mean * mean + s.eps / (qp.x_scale * qp.x_scale);
        v = ((static_cast<float>(x[r * c_n + k]) - mean) / std::sqrt(var)) * wk + bk;
        if (act == 3) v = (tanh_pwl(v * 0.5f) + 1.0f) * v;
        v = v * ysc;
      } else {
        const float eps_q = round_to_bf16(s.eps / qp.x_scale / qp.x_scale);
        // The factor 256 / C undoes the shift and divides by the row length. For C = 16 and a sum
        // of squares of 1000, the shift gives 4 and the product 64, where the exact mean square is
        // 62.5. Such an error can push the difference below zero, hence the lower bound eps_q.
        const float var = std::max(
            static_cast<float>(shift_even(s2, 8)) * static_cast<float>(256.0 / c_n) - mean * mean + eps_q, eps_q);
        const float rstd = round_to_bf16(static_cast<float>(std::pow(static_cast<double>(var), -0.5)));
        const float xk = round_to_bf16(static_cast<float>(x[r * c_n + k] - qp.x_zero_point));
        // The mean is rounded to bf16 only here; the variance above uses it in full float
        // precision.
        const float t1 = round_to_bf16(xk - round_to_bf16(mean));
        const float t2 = round_to_bf16(t1 * rstd);
        const float t3 = round_to_bf16(t2 * round_to_bf16(wk));
        float t4 = round_to_bf16(t3 + round_to_bf16(bk));
        if (act == 3) t4 = round_to_bf16(bf16x3_fms(t4, -tanh_pwl(round_to_bf16(t4 * 0.5f)), t4));
        v = round_to_bf16(round_to_bf16(ysc) * t4);
      }
      // The limits are reduced by the zero point because it is added after rounding: for zero
      // point 5 they are -133 and 122, which become -128 and 127.
      int o = round_even_in(v, -128 - qp.y_zero_point, 127 - qp.y_zero_point) + qp.y_zero_point;
      // The zero point is the code of real 0, so RELU and RELU6 can act on the finished codes.
      if (act == 1 || act == 2) o = std::max(o, qp.y_zero_point);
      if (act == 2) o = std::min(o, cap);
      out[r * c_n + k] = o;
    }
  }
  return out;
}

struct LnRun {
  tarq::Op* y = nullptr;
  std::vector<int> x, w, b, out;
};

// An empty x means generated codes; a given x must hold as many values as the shape. Weights and
// bias have one value per channel, the last dimension. The returned op belongs to g, so it can be
// run again only while g lives.
LnRun run_layernorm(KernelGraph& g, const LnSetup& s, bool float_path, std::vector<int> x = {}) {
  const NormOp n = build_norm(g, "qlinear-layernorm", s.shape, "INT8", "INT8", [&](OpBuilder& ob) {
    ob.attr("eps", s.eps).attr("enable_float_ln", float_path);
    if (!s.nonlinear.empty()) ob.attr("nonlinear", s.nonlinear);
    quant_attrs(ob, s.q);
  });
  std::size_t count = 1;
  for (int d : s.shape) count *= d;
  LnRun r;
  r.y = n.y;
  r.x = x.empty() ? codes(count, -120, 125, 23) : x;
  r.w = codes(s.shape.back(), 60, 110, 3);
  r.b = codes(s.shape.back(), -20, 20, 9);
  set_words(n.x, r.x);
  set_words(n.w, r.w);
  set_words(n.b, r.b);
  run_op(n.y);
  r.out = words<int>(n.y);
  return r;
}

TEST(QLNormalization, BothPathsMatchTheirReferenceLoopsForEveryActivation) {
  for (bool float_path : {false, true}) {
    for (const std::string nonlinear : {"", "RELU", "RELU6", "SILU"}) {
      SCOPED_TRACE(std::string(float_path ? "float" : "bfloat16") + " path, nonlinear " + nonlinear);
      LnSetup s;
      s.nonlinear = nonlinear;
      KernelGraph g;
      const LnRun r = run_layernorm(g, s, float_path);
      EXPECT_EQ(r.out, layernorm_ref(s, r.x, r.w, r.b, float_path));
      // The minimum must equal the zero point, not just stay above it, which shows that the floor
      // was really reached.
      if (!nonlinear.empty() && nonlinear != "SILU") {
        EXPECT_EQ(*std::min_element(r.out.begin(), r.out.end()), s.q.y_zero_point);
      }
      // A second run gives the same codes.
      run_op(r.y);
      EXPECT_EQ(words<int>(r.y), r.out);
    }
  }
}

// Checks against the mathematical definition in double, so an error shared by the kernel and
// layernorm_ref would still show. The x zero point is left out because it cancels.
TEST(QLNormalization, CloseToTheDoubleReference) {
  for (bool float_path : {false, true}) {
    LnSetup s;
    KernelGraph g;
    const LnRun r = run_layernorm(g, s, float_path);
    const int c_n = s.shape.back();
    for (std::size_t row = 0; row < r.x.size() / c_n; ++row) {
      double mean = 0.0, var = 0.0;
      for (int k = 0; k < c_n; ++k) mean += r.x[row * c_n + k] / static_cast<double>(c_n);
      for (int k = 0; k < c_n; ++k) var += std::pow(r.x[row * c_n + k] - mean, 2) / c_n;
      for (int k = 0; k < c_n; ++k) {
        const double v = (r.x[row * c_n + k] - mean) / std::sqrt(var + s.eps / 0.25) * ((r.w[k] - s.q.w_zero_point) / 64.0) +
                         (r.b[k] - s.q.b_zero_point) / 32.0;
        const double ref = std::clamp(v * s.q.y_scale + s.q.y_zero_point, -128.0, 127.0);
        // The 0.5 covers rounding to a whole code; the rest is an allowance for bf16 precision
        // that depends on the size of the reference.
        EXPECT_NEAR(r.out[row * c_n + k], ref, bf16_ulps3(ref) + 0.5) << row << " " << k;
      }
    }
  }
}

TEST(QLNormalization, EveryBatchItemOfA4DInputIsNormalized) {
  LnSetup s;
  s.shape = {2, 2, 3, 8};
  for (bool float_path : {false, true}) {
    KernelGraph g;
    const LnRun r = run_layernorm(g, s, float_path);
    EXPECT_EQ(r.out, layernorm_ref(s, r.x, r.w, r.b, float_path));
    // The second item holds the same rows as the first only by chance; it must not be stale.
    const std::vector<int> second(r.out.begin() + 48, r.out.end());
    EXPECT_NE(second, std::vector<int>(48, 0));
  }
}

TEST(QLNormalization, SumsOfSquaresArePreShiftedWithTiesToEven) {
  // Rows whose S2 is 384 (1.5 x 256), 640 (2.5 x 256) and 641: q = 2, 2, 3. One row each,
  // rows of C values; the reference takes q by its own shift. The row of ten 8s loses so
  // much to the shift that var + eps is negative: its NaN results store the zero point.
  struct Row {
    std::vector<int> d;
    std::int64_t q;
  };
  for (const Row& row : {Row{{8, 8, 8, 8, 8, 8}, 2}, Row{{8, 8, 8, 8, 8, 8, 8, 8, 8, 8}, 2}, Row{{25, 4}, 3}}) {
    std::int64_t s2 = 0;
    for (int d : row.d) s2 += d * d;
    EXPECT_EQ(shift_even(s2, 8), row.q) << s2;
    LnSetup s;
    s.shape = {1, 1, static_cast<int>(row.d.size())};
    // Zero point 0 and scale 1 make the codes equal to the deviations d. For {25, 4} the variance
    // before eps is 3 * 128 - 14.5^2 = 173.75; a shift that truncated to 2 would give 45.75.
    s.q = Quant{0, 1.0f, 0, 1.0f, 0, 1.0f, 0, 16.0f};
    KernelGraph g;
    const LnRun r = run_layernorm(g, s, false, row.d);
    EXPECT_EQ(r.out, layernorm_ref(s, r.x, r.w, r.b, false));
  }
}

TEST(QLNormalization, ZeroPointRowsAndActivationBounds) {
  // A row of zero-point values: S1 = S2 = 0, var = eps_q, every element r(ys bk) requantized.
  LnSetup s;
  s.shape = {1, 1, 4};
  s.q = Quant{7, 1.0f, 0, 1.0f, 0, 4.0f, 0, 8.0f};
  KernelGraph g;
  const LnRun r = run_layernorm(g, s, false, {7, 7, 7, 7});
  // The weights have no effect since the normalized value is 0. A bias code of 3 gives 0.75, then
  // 8 * 0.75 = 6.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(r.out[k], round_even_in(8.0 * round_to_bf16(r.b[k] / 4.0f), -128, 127));

  // RELU6 with y_scale 8 and zero point -5 caps at 43; RELU with zero point 10 floors at 10.
  for (const auto& [nonlinear, zp, ys, lo, hi] :
       {std::tuple<std::string, int, float, int, int>{"RELU6", -5, 8.0f, -5, 43},
        std::tuple<std::string, int, float, int, int>{"RELU", 10, 16.0f, 10, 127}}) {
    LnSetup a;
    a.nonlinear = nonlinear;
    // The small weight scale widens the results so that both bounds are hit. For RELU the upper
    // one is INT8 saturation, reached from about (127 - 10) / 16 = 7.3.
    a.q = Quant{0, 1.0f, 0, 16.0f, 0, 1.0f, zp, ys};
    KernelGraph g2;
    const LnRun ra = run_layernorm(g2, a, false);
    EXPECT_EQ(*std::min_element(ra.out.begin(), ra.out.end()), lo) << nonlinear;
    EXPECT_EQ(*std::max_element(ra.out.begin(), ra.out.end()), hi) << nonlinear;
  }
}

TEST(QLNormalization, ConstructionChecks) {
  // The callable runs after the defaults, so it can replace one of them. Building and running both
  // happen inside the checked statement, so a fatal check in either is seen.
  auto make = [](std::vector<int> shape, const std::function<void(OpBuilder&)>& more) {
    KernelGraph g;
    const NormOp n = build_norm(g, "qlinear-layernorm", shape, "INT8", "INT8", [&](OpBuilder& ob) {
      ob.attr("eps", 1e-5f);
      quant_attrs(ob, Quant{});
      more(ob);
    });
    run_op(n.y);
  };
  auto none = [](OpBuilder&) {};
  EXPECT_FATAL(make({4, 16}, none), "Check failed: false Input Dim Size Error.");
  // Activation names are case-sensitive: "RELU" is accepted elsewhere in these tests.
  EXPECT_FATAL(make({1, 2, 4}, [](OpBuilder& ob) { ob.attr("nonlinear", "relu"); }),
               "Check failed: false not support nonlinear type is relu");
  EXPECT_FATAL(make({1, 2, 4}, [](OpBuilder& ob) { ob.attr("b_zero_point", std::vector<int>{}); }),
               "Check failed: b_zero_point.size() >= 1 , 0 < 1");
}

}  // namespace
