// "channel-shuffle": each pixel's channels, seen as [group, C / group], are transposed.
#include "op/channel_shuffle.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "layout_test_util.h"

using namespace kernel_test;
using wesk::cpu::ChannelShuffle;

// The input words are 0 to 5, so each expected list reads as the source channel of every output
// position. For group 2 the rows 0 1 2 and 3 4 5 are read column by column, which gives 0 3 1 4 2
// 5.
TEST(ChannelShuffle, PermutesTheChannelsOfAPixel) {
  struct Case {
    int group;
    std::vector<int> expected;
  };
  // Groups 1 and 6 form a single row and a single column, and the transpose of either keeps the
  // order.
  const Case cases[] = {
      {2, {0, 3, 1, 4, 2, 5}},
      {3, {0, 2, 4, 1, 3, 5}},
      {1, {0, 1, 2, 3, 4, 5}},
      {6, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {1, 1, 1, 6}, "INT32");
    tarq::Op* y = g.op("channel-shuffle", "y").input(x).attr("group", c.group).output_type("INT32").build();
    set_words(x, iota_words(6));
    run_op(y);
    EXPECT_EQ(words<int>(y), c.expected) << "group " << c.group;
  }
}

TEST(ChannelShuffle, EveryPixelAlikeAndEveryInstance) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3, 4, 6}, "FLOAT32");
  tarq::Op* y = g.op("channel-shuffle", "y").input(x).attr("group", 2).build();
  std::vector<float> in(2 * 3 * 4 * 6);
  // Multiples of 0.5 this small are exact in a float, so the comparison below can demand equality.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) * 0.5f;
  set_words(x, in);
  ASSERT_NE(kernel_as<ChannelShuffle<float>>(y), nullptr);
  run_op(y);
  const std::vector<float> out = words<float>(y);
  // Output channel 1 is element 0 of group 1. With 6 / 2 = 3 channels per group that is input
  // channel 3, in each of the 24 pixels.
  for (size_t p = 0; p < in.size() / 6; ++p) EXPECT_EQ(out[p * 6 + 1], in[p * 6 + 3]) << "pixel " << p;

  // BFLOAT16 tensors are served by the float instance. Only the choice of kernel is checked here,
  // and nothing is run.
  tarq::Op* b = g.data("b", {1, 1, 1, 4}, "BFLOAT16");
  tarq::Op* yb = g.op("channel-shuffle", "yb").input(b).attr("group", 2).output_type("BFLOAT16").build();
  EXPECT_NE(kernel_as<ChannelShuffle<float>>(yb), nullptr);
  tarq::Op* d = g.data("d", {1, 1, 1, 4}, "FLOAT64");
  tarq::Op* yd = g.op("channel-shuffle", "yd").input(d).attr("group", 2).output_type("FLOAT64").build();
  set_words<double>(d, {1.5, 2.5, 3.5, 4.5});
  run_op(yd);
  EXPECT_EQ(words<double>(yd), (std::vector<double>{1.5, 3.5, 2.5, 4.5}));
}

TEST(ChannelShuffle, AgreesWithAReferenceOnRandomShapes) {
  // A fixed seed gives the same eight shapes on every run, so a failing shape can be reproduced.
  std::mt19937 rng(69);
  for (int trial = 0; trial < 8; ++trial) {
    const int groups = 1 + static_cast<int>(rng() % 4);
    const int cpg = 1 + static_cast<int>(rng() % 4);
    // The channel count is built as groups * cpg, so the group always divides it, as the kernel's
    // construction demands.
    const int n = 1 + static_cast<int>(rng() % 2), h = 1 + static_cast<int>(rng() % 3),
              w = 1 + static_cast<int>(rng() % 3), c = groups * cpg;
    KernelGraph g;
    tarq::Op* x = g.data("x", {n, h, w, c}, "INT32");
    tarq::Op* y = g.op("channel-shuffle", "y").input(x).attr("group", groups).output_type("INT32").build();
    // Values start at 7, so an output word left at zero cannot pass for a result.
    const std::vector<int> in = iota_words(n * h * w * c, 7);
    set_words(x, in);
    run_op(y);
    // Output channel j holds element j / groups of group j % groups.
    std::vector<int> expected(in.size());
    // With 2 groups of 3, output channel 3 takes (3 % 2) * 3 + 3 / 2 = 4, the fourth entry of the
    // group 2 list in the first test.
    for (int p = 0; p < n * h * w; ++p)
      for (int j = 0; j < c; ++j)
        expected[static_cast<size_t>(p * c + j)] = in[static_cast<size_t>(p * c + (j % groups) * cpg + j / groups)];
    EXPECT_EQ(words<int>(y), expected) << "shape " << n << "x" << h << "x" << w << "x" << c << " group " << groups;
  }
}

// Shape inference refuses most of these shapes, so the kernel is built directly on an op
// whose output shape and type come from its attributes.
TEST(ChannelShuffleDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 2, 2, 6}, "FLOAT32");
  tarq::Op* x5 = g.data("x5", {1, 1, 2, 2, 6}, "FLOAT32");
  tarq::Op* d = g.data("d", {1, 2, 2, 6}, "FLOAT64");
  auto bare = [&](const std::string& name, tarq::Op* in, const std::vector<int>& shape, int group) {
    tarq::Op* op = bare_op(g, name, in, shape, "FLOAT32", [&](OpBuilder& b) { b.attr("group", group); });
    construct<ChannelShuffle<float>>(g, op, in);
  };
  EXPECT_FATAL(bare("g4", x, {1, 2, 2, 6}, 4), "Check failed: out_shape_[3] % group_ == 0 , 6 % 4 != 0");
  EXPECT_FATAL(bare("g0", x, {1, 2, 2, 6}, 0), "Check failed: group_ >= 1 , 0 < 1");
  // 6 % -2 is 0, so the divisibility check alone would let this group through. The lower bound has
  // to catch it, and for group 0 it must also come before the remainder is taken.
  EXPECT_FATAL(bare("gneg", x, {1, 2, 2, 6}, -2), "Check failed: group_ >= 1 , -2 < 1");
  EXPECT_FATAL(bare("g7", x, {1, 2, 2, 6}, 7), "Check failed: out_shape_[3] % group_ == 0 , 6 % 7 != 0");
  EXPECT_FATAL(bare("none", nullptr, {1, 2, 2, 6}, 2), "Check failed: tarq_tensor_i != nullptr ");
  EXPECT_FATAL(bare("r5", x5, {1, 1, 2, 2, 6}, 2), "Check failed: in_shape_.size() == 4 , 5 != 4");
  // 4 * 6 * 1 is 24 elements, as many as the input has, so only the rank tells the two shapes
  // apart.
  EXPECT_FATAL(bare("o3", x, {4, 6, 1}, 2), "Check failed: out_shape_.size() == 4 , 3 != 4");
  EXPECT_FATAL(bare("other", x, {1, 2, 3, 6}, 2), "Check failed: in_shape_ == out_shape_ , 1,2,2,6 != 1,2,3,6");
  // A FLOAT64 input under the float instance would be read past its words.
  EXPECT_FATAL(bare("wide", d, {1, 2, 2, 6}, 2), "Check failed: input buffer->element_size() == 4 , 8 != 4");
}
