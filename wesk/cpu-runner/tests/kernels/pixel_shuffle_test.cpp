// "pixel-shuffle": s * s channels to s x s pixel blocks ("upscale" true) and back.
#include "op/pixel_shuffle.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "layout_test_util.h"

using namespace kernel_test;
using wesk::cpu::PixelShuffle;

namespace {

tarq::Op* shuffle(KernelGraph& g, const std::string& name, tarq::Op* x, int scale, bool upscale,
                  const std::string& type = "INT32") {
  return g.op("pixel-shuffle", name).input(x).attr("scale", scale).attr("upscale", upscale).output_type(type).build();
}

}  // namespace

TEST(PixelShuffle, UpscaleAndBack) {
  KernelGraph g;
  // With scale 2, the 8 channels split into 8 / (2 * 2) = 2 output channels, each filling a 2 x 2
  // block.
  tarq::Op* x = g.data("x", {1, 1, 1, 8}, "INT32");
  tarq::Op* up = shuffle(g, "up", x, 2, true);
  tarq::Op* down = shuffle(g, "down", up, 2, false);
  ASSERT_EQ(up->get_output_tensor()->get_shape(), (std::vector<int>{1, 2, 2, 2}));
  set_words(x, iota_words(8));
  run_op(up);
  // Input channels 0 to 3 become output channel 0 and 4 to 7 become channel 1. With channels last,
  // the first pixel therefore reads 0, 4 and the next one 1, 5.
  EXPECT_EQ(words<int>(up), (std::vector<int>{0, 4, 1, 5, 2, 6, 3, 7}));
  // `down` takes the output of `up` as its input, so it comes second; undoing the shuffle has to
  // restore the original order.
  run_op(down);
  EXPECT_EQ(words<int>(down), iota_words(8));
}

TEST(PixelShuffle, ScaleOneCopies) {
  for (bool upscale : {true, false}) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {1, 2, 3, 4}, "FLOAT32");
    tarq::Op* y = shuffle(g, "y", x, 1, upscale, "FLOAT32");
    std::vector<float> in(24);
    // Element 0 is -1.25 * 0 = -0.0, which the bit comparison below tells apart from +0.0.
    for (size_t i = 0; i < in.size(); ++i) in[i] = -1.25f * static_cast<float>(i);
    set_words(x, in);
    // Confirms that the FLOAT32 op is served by the float instance before it runs.
    ASSERT_NE(kernel_as<PixelShuffle<float>>(y), nullptr);
    run_op(y);
    EXPECT_TRUE(same_bits(words<float>(y), in)) << "upscale " << upscale;
  }
}

// Large-side pixel (h, w) of channel c is small-side channel c * s^2 + (h mod s) * s + w mod s
// of pixel (h / s, w / s), written out as a plain loop over the large side.
TEST(PixelShuffle, AgreesWithAReferenceOnRandomShapes) {
  std::mt19937 rng(205);
  for (int trial = 0; trial < 8; ++trial) {
    const int s = 1 + static_cast<int>(rng() % 3);
    const int n = 1 + static_cast<int>(rng() % 2), sh = 1 + static_cast<int>(rng() % 3),
              sw = 1 + static_cast<int>(rng() % 3), lc = 1 + static_cast<int>(rng() % 3);
    // Even trials upscale and odd ones downscale, so both directions get four trials.
    const bool upscale = trial % 2 == 0;
    // Both shapes hold the same number of elements; building them from the small side makes each
    // division the kernel checks come out exact.
    const std::vector<int> small = {n, sh, sw, lc * s * s};
    const std::vector<int> large = {n, sh * s, sw * s, lc};
    KernelGraph g;
    tarq::Op* x = g.data("x", upscale ? small : large, "FLOAT64");
    tarq::Op* y = shuffle(g, "y", x, s, upscale, "FLOAT64");
    const int count = n * sh * sw * lc * s * s;
    std::vector<double> in(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) in[static_cast<size_t>(i)] = 0.5 * i + 3;
    set_words(x, in);
    run_op(y);
    std::vector<double> expected(in.size());
    for (int b = 0; b < n; ++b)
      for (int h = 0; h < sh * s; ++h)
        for (int w = 0; w < sw * s; ++w)
          for (int c = 0; c < lc; ++c) {
            // Plain channels-last index into the large side, whose height is sh * s and width sw *
            // s.
            const int large_at = ((b * sh * s + h) * sw * s + w) * lc + c;
            // With s = 2, one small pixel and lc = 2, the large pixel h = 1, w = 0, c = 1 has
            // large_at = (1 * 2 + 0) * 2 + 1 = 5 and small_at = 1 * 4 + 1 * 2 + 0 = 6.
            const int small_at = ((b * sh + h / s) * sw + w / s) * lc * s * s + c * s * s + (h % s) * s + w % s;
            // The two indices pair the elements one to one, so swapping source and destination
            // gives the reverse direction.
            if (upscale)
              expected[static_cast<size_t>(large_at)] = in[static_cast<size_t>(small_at)];
            else
              expected[static_cast<size_t>(small_at)] = in[static_cast<size_t>(large_at)];
          }
    EXPECT_EQ(words<double>(y), expected) << "trial " << trial << " scale " << s << " upscale " << upscale;
  }
}

TEST(PixelShuffleDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 2, 2, 8}, "INT32");
  tarq::Op* x5 = g.data("x5", {1, 1, 2, 2, 8}, "INT32");
  tarq::Op* d = g.data("d", {1, 2, 2, 8}, "FLOAT64");
  // The output shape is supplied by hand and the kernel constructed directly, so each call can
  // break one rule of the constructor.
  auto bare = [&](const std::string& name, tarq::Op* in, const std::vector<int>& shape, int scale, bool upscale) {
    tarq::Op* op =
        bare_op(g, name, in, shape, "INT32", [&](OpBuilder& b) { b.attr("scale", scale).attr("upscale", upscale); });
    construct<PixelShuffle<int>>(g, op, in);
  };
  EXPECT_FATAL(bare("none", nullptr, {1, 4, 4, 2}, 2, true), "Check failed: tarq_tensor_i != nullptr ");
  EXPECT_FATAL(bare("i5", x5, {1, 4, 4, 2}, 2, true), "Check failed: i_shape_.size() == 4 , 5 != 4");
  EXPECT_FATAL(bare("o3", x, {4, 4, 2}, 2, true), "Check failed: o_shape_.size() == 4 , 3 != 4");
  // The scale has to be checked before the divisibility tests, where a scale of 0 would be a zero
  // divisor.
  EXPECT_FATAL(bare("s0", x, {1, 2, 2, 8}, 0, true), "Check failed: scale_ >= 1 , 0 < 1");
  // The square of -3 is positive, so the sign has to be caught on the scale itself.
  EXPECT_FATAL(bare("sneg", x, {1, 2, 2, 8}, -3, false), "Check failed: scale_ >= 1 , -3 < 1");
  EXPECT_FATAL(bare("c3", x, {1, 6, 6, 1}, 3, true), "Check failed: i_shape_[3] % (scale_ * scale_) == 0 , 8 % 9 != 0");
  // Going down, height and width must be multiples of the scale; 2 is not a multiple of 3.
  EXPECT_FATAL(bare("h3", x, {1, 1, 1, 72}, 3, false),
               "Check failed: i_shape_[1] % scale_ == 0 && i_shape_[2] % scale_ == 0 , 1,2,2,8 by 3");
  // The height and width are right, but 8 channels at scale 2 leave 8 / 4 = 2, not 4.
  EXPECT_FATAL(bare("up", x, {1, 4, 4, 4}, 2, true),
               "Check failed: o_shape_ == [I0, I1 * scale_, I2 * scale_, I3 / (scale_ * scale_)] , 1,4,4,4 from "
               "1,2,2,8 by 2");
  // The right channel count would be 8 * 2 * 2 = 32.
  EXPECT_FATAL(bare("down", x, {1, 1, 1, 16}, 2, false),
               "Check failed: o_shape_ == [I0, I1 / scale_, I2 / scale_, I3 * scale_ * scale_] , 1,1,1,16 from "
               "1,2,2,8 by 2");
  // The shapes are valid here; only the 8-byte input elements do not fit the int kernel.
  EXPECT_FATAL(bare("wide", d, {1, 4, 4, 2}, 2, true), "Check failed: input buffer->element_size() == 4 , 8 != 4");
}
