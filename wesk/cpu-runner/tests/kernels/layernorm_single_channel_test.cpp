// "qlinear-layernorm" over rows of one channel: the pre-shifted sum of squares rounds below
// the squared mean, and the variance is taken as eps. The normalized value is then 0 and
// every output is the requantized bias.
#include <gtest/gtest.h>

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
