// A dilated float conv2d whose weights are a constant the runner keeps in its buffer: over
// finite inputs the fast kernel steps over the zeros between the taps, over an input with an
// infinity it multiplies every tap of the spread kernel, so the weights are laid out for
// another geometry from one run to the next although they never change. Each run is the
// plain loop over the kernel with its zeros put in (the infinity in a gap gives NaN).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "conv_reference.h"
#include "kernel_harness.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;
using conv_ref::RefGeometry;
using conv_ref::sample;

// x [1, 6, 7, 8] * w [20, 3, 3, 8] + b [20], dilation 2, pad 2 on every side: a 5 x 5 window
// of 9 taps, the output [1, 6, 7, 20]. Runs over finite inputs and over inputs with an
// infinity (either sign) in turn, each in run modes 0 and 3 and under every cap.
TEST(Conv2dDilatedConstWeights, FiniteAndInfiniteInputsInTurnEachGetTheirOwnLayout) {
  constexpr int kH = 6, kW = 7, kC = 8, kOut = 20;
  const std::vector<float> w = sample<float>(kOut * 3 * 3 * kC, 81, true);
  const std::vector<float> bias = sample<float>(kOut, 82, true);
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, kH, kW, kC}, "FLOAT32");
  tarq::Op* w_op = g.constant<float>("w", {kOut, 3, 3, kC}, "FLOAT32", w);
  tarq::Op* b_op = g.constant<float>("b", {kOut}, "FLOAT32", bias);
  tarq::Op* y = g.op("conv2d", "y")
                    .input(x)
                    .input("weights", w_op)
                    .input("bias", b_op)
                    .attr("kernel", std::vector<int>{3, 3})
                    .attr("stride", std::vector<int>{1, 1})
                    .attr("dilation", std::vector<int>{2, 2})
                    .attr("pad", std::vector<int>{2, 2, 2, 2})
                    .attr("pad_mode", "FLOOR")
                    .build();
  ASSERT_EQ(y->get_output_tensor()->get_shape(), (std::vector<int>{1, kH, kW, kOut}));
  // The constants are read by the convolution alone: the runner keeps their values.
  RunnerRun run(g, {w_op, b_op, y});

  // [20][3][3][8] spread to [20][5][5][8].
  const std::vector<float> spread = conv_ref::spread_weights(w, kOut, 3, 3, kC, 2);
  const RefGeometry geometry{1, kH, kW, kC, kH, kW, kOut, 5, 5, 1, 1, 1, 1, 2, 2, 1};
  unsigned seed = 90;
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    for (int mode : {0, 3})
      for (int turn = 0; turn < 4; ++turn) {
        ScopedRunMode run_mode(mode);
        std::vector<float> xv = sample<float>(static_cast<size_t>(kH * kW * kC), ++seed, false);
        // Pixel (2, 3), channel 5: a gap of the windows at (1, 2), (2, 2), (3, 3) and others,
        // a tap of those at (2, 3), (0, 1), (4, 5) and others.
        if (turn % 2 == 1) xv[static_cast<size_t>((2 * kW + 3) * kC + 5)] = turn == 1 ? limits::kInff : -limits::kInff;
        const std::vector<float> want = conv_ref::stored_nans(conv_ref::reference<float, float>(xv, spread, bias, geometry));
        if (turn % 2 == 1) {
          ASSERT_TRUE(std::any_of(want.begin(), want.end(), [](float v) { return std::isnan(v); }))
              << "the infinity meets a zero of the spread kernel";
        }
        run.set_input(0, xv);
        ASSERT_EQ(run.run(), 0);
        EXPECT_TRUE(same_bits(run.output<float>(0), want))
            << (turn % 2 == 1 ? "an infinite input" : "finite inputs") << ", turn " << turn << ", run mode " << mode
            << ", cap " << platform::os::cpu_cap_name(cap);
      }
  }
}
