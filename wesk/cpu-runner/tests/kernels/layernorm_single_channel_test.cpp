// "qlinear-layernorm" over rows of one channel: the pre-shifted sum of squares rounds below
// the squared mean, and the variance is taken as eps. The normalized value is then 0 and
// every output is the requantized bias. The same with an eps that is 0 in bf16, for rows of
// one channel and for a constant row of several.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "norm_graph.h"

using namespace kernel_test;

TEST(QLNormalizationSingleChannel, TheVarianceIsEpsAndTheOutputIsTheBias) {
  // x - 3 = 1, -7, 100, 16: the sums of squares 1, 49, 10000, 256 pre-shift by 8 to
  // 0, 0, 39, 1, so q * 256 - mean^2 is -1, -49, -16 and 0.
  const std::vector<int> x = {4, -4, 103, 19};
  for (bool float_path : {false, true}) {
    KernelGraph g;
    const NormOp n = build_norm(g, "qlinear-layernorm", {1, 4, 1}, "INT8", "INT8", [&](OpBuilder& ob) {
      ob.attr("eps", 1e-5f).attr("enable_float_ln", float_path);
      // x zero point 3 and scale 0.5, weights 2 and 64, bias -4 and 32, output 5 and 16.
      quant_attrs(ob, Quant{3, 0.5f, 2, 64.0f, -4, 32.0f, 5, 16.0f});
    });
    set_words(n.x, x);
    set_words(n.w, std::vector<int>{90});
    // The bias (10 + 4) / 32 = 0.4375 gives 16 * 0.4375 = 7, plus the zero point 5.
    set_words(n.b, std::vector<int>{10});
    run_op(n.y);
    EXPECT_EQ(words<int>(n.y), (std::vector<int>{12, 12, 12, 12})) << (float_path ? "float" : "bfloat16");
  }
}

// An eps of 0, or one so small that bf16(eps / x_scale^2) is 0, leaves no positive variance
// to clamp at; the normalized value is still exactly 0 and every output the bias term.
TEST(QLNormalizationSingleChannel, AnEpsThatIsZeroInBf16StillGivesTheBias) {
  struct Case {
    std::string name;
    std::vector<int> shape;
    std::vector<int> x;
    std::vector<int> b;
    float eps;
    float x_scale;
    std::vector<int> expected;
  };
  // Weights 50 and bias zero point 5, scale 10: bias (b - 5) / 10; output y_scale 4 and zero
  // point -7, so b = 25 gives 4 * 2 - 7 = 1.
  // One channel, x - 3 = 1, -7, 100, 16: q * 256 - mean^2 is -1, -49, -16 and 0.
  const std::vector<int> single = {4, -4, 103, 19};
  // Ten channels of x - 3 = 8: S2 = 640 pre-shifts to 2 (a tie to even), 2 * 25.6 - 64 < 0;
  // the bias terms 2, 1, 3, 4, 5, -1, 0.5, 2, 1, 3 give 8, 4, 12, 16, 20, -4, 2, 8, 4, 12.
  const std::vector<int> row(10, 11);
  const std::vector<int> row_bias = {25, 15, 35, 45, 55, -5, 10, 25, 15, 35};
  const std::vector<int> row_out = {1, -3, 5, 9, 13, -11, -5, 1, -3, 5};
  const float tiny = std::numeric_limits<float>::denorm_min();
  for (const Case& c : {Case{"one channel, eps 0", {1, 4, 1}, single, {25}, 0.0f, 0.5f, {1, 1, 1, 1}},
                        Case{"one channel, eps 2^-149", {1, 4, 1}, single, {25}, tiny, 0.5f, {1, 1, 1, 1}},
                        Case{"one channel, eps 1e-21, x scale 1e10", {1, 4, 1}, single, {25}, 1e-21f, 1e10f,
                             {1, 1, 1, 1}},
                        Case{"constant row, eps 0", {1, 1, 10}, row, row_bias, 0.0f, 0.5f, row_out},
                        Case{"constant row, eps 2^-149", {1, 1, 10}, row, row_bias, tiny, 0.5f, row_out}}) {
    SCOPED_TRACE(c.name);
    KernelGraph g;
    const NormOp n = build_norm(g, "qlinear-layernorm", c.shape, "INT8", "INT8", [&](OpBuilder& ob) {
      ob.attr("eps", c.eps);
      quant_attrs(ob, Quant{3, c.x_scale, 2, 64.0f, 5, 10.0f, -7, 4.0f});
    });
    set_words(n.x, c.x);
    set_words(n.w, std::vector<int>(c.b.size(), 50));
    set_words(n.b, c.b);
    run_op(n.y);
    EXPECT_EQ(words<int>(n.y), c.expected);
  }
}
