// A chain of the conversion and shape-only kernels through the CPU runner plug-in.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_harness.h"

using namespace kernel_test;

// The input's 12 elements keep their order from fix to the output, because the ops after it change
// only the dims. Any difference between input and output values must therefore come from the fix
// op.
TEST(ShapeCopyGraph, FixThenReshapeFlattenSqueezeThroughTheRunner) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 2, 1, 6}, "FLOAT32");
  // With fix_point 2 a value is multiplied by 4, rounded, clamped to the signed 8-bit range -128
  // to 127 and divided by 4 again. So 31.8 becomes 127.2, then 127, then 31.75, and -0.625 becomes
  // -2.5, then -2, then -0.5.
  tarq::Op* fix = g.op("fix", "fix")
                      .input(x)
                      .attr("fix_point", 2)
                      .attr("bit_width", 8)
                      .attr("if_signed", true)
                      .attr("round_mode", "KVU_ROUND")
                      .output_type("FLOAT32")
                      .build();
  tarq::Op* reshape = g.op("reshape", "reshape").input(fix).attr("shape", std::vector<int>{1, 3, 4, 1}).build();
  // Merging axes 1 and 2 of {1, 3, 4, 1} gives 3 * 4 = 12, and squeeze, given no axis, then drops
  // both dims of 1.
  tarq::Op* flatten = g.op("flatten", "flatten").input(reshape).attr("start_axis", 1).attr("end_axis", 2).build();
  tarq::Op* squeeze = g.op("squeeze", "squeeze").input(flatten).build();
  tarq::Op* out = g.op("download", "out").input(squeeze).build();
  EXPECT_EQ(flatten->get_output_tensor()->get_shape(), (std::vector<int>{1, 12, 1}));
  EXPECT_EQ(squeeze->get_output_tensor()->get_shape(), std::vector<int>{12});
  RunnerRun run(g, {fix, reshape, flatten, squeeze, out});
  ASSERT_EQ(run.inputs().size(), 1u);
  ASSERT_EQ(run.outputs().size(), 1u);
  // Times 4: 2.5 and -2.5 (ties toward +infinity), 5.48, 400 and -400 (clamped), 0.4, 1.2,
  // -1.2, 8, -8, 127.2, 0.
  run.set_input<float>(0, {0.625f, -0.625f, 1.37f, 100.0f, -100.0f, 0.1f, 0.3f, -0.3f, 2.0f, -2.0f, 31.8f, 0.0f});
  ASSERT_EQ(run.run(), 0);
  const std::vector<float> expected = {0.75f, -0.5f, 1.25f, 31.75f, -32.0f, 0.0f,
                                       0.25f, -0.25f, 2.0f, -2.0f, 31.75f, 0.0f};
  EXPECT_TRUE(same_bits(run.output<float>(0), expected));
}
