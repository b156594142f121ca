// "downsample" / "downsample-fix": nearest lower samples by float steps, then the fix point.
#include "op/downsample.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "layout_test_util.h"

using namespace kernel_test;
using wesk::cpu::DownSample;
using wesk::cpu::DownSampleFix;

namespace {

// "downsample" has no graph definition of its own: its output shape comes from "shape".
template <typename V>
tarq::Op* downsample(KernelGraph& g, const std::string& name, tarq::Op* x, const std::vector<int>& shape,
                     const std::vector<V>& scale, const std::string& type = "INT32") {
  // V is the element type of the "scale" attribute, so both float and int lists can be given to
  // the kernel. The list holds the step along the width first, then the one along the height.
  return bare_op(g, name, x, shape, type, [&](OpBuilder& b) { b.attr("scale", scale); });
}

// Constructs DownSample<T> directly on the op's subgraph, with the op's first input as its only
// buffer, and runs it once. T has to be as wide as the buffer's elements, or the kernel refuses
// the input.
template <typename T>
std::vector<T> run_downsample(KernelGraph& g, tarq::Op* y) {
  const wesk::cpu::CPUInputs inputs{{"input", {buffer(y->get_input_ops().at("input").at(0))}}};
  DownSample<T> kernel(g.get()->get_leaf_subgraph(y), y, inputs, buffer(y));
  visit(&kernel);
  return words<T>(y);
}

}  // namespace

TEST(DownSample, PicksTheScaledPixels) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 4, 4, 2}, "INT32");
  // Channel k of pixel (r, s) holds (r * 4 + s) * 2 + k, so each value tells where it came from:
  // 20 and 21 are the channels of pixel (2, 2). In the 1.5 case the output has one channel and
  // takes only the first, so pixel (1, 3) gives 14.
  set_words(x, iota_words(32));
  // Pixel (y, x) of the output is input pixel (2y, 2x), both channels; int scales alike.
  const std::vector<int> expected = {0, 1, 4, 5, 16, 17, 20, 21};
  EXPECT_EQ(run_downsample<int>(g, downsample<float>(g, "f", x, {1, 2, 2, 2}, {2.0f, 2.0f})), expected);
  EXPECT_EQ(run_downsample<int>(g, downsample<int>(g, "i", x, {1, 2, 2, 2}, {2, 2})), expected);
  // Steps of 1.5 pick the columns 0, 1 and 3 (and the rows 0, 1, 3).
  EXPECT_EQ(run_downsample<int>(g, downsample<float>(g, "h", x, {1, 3, 3, 1}, {1.5f, 1.5f})),
            (std::vector<int>{0, 2, 6, 8, 10, 14, 24, 26, 30}));
  // Scale 1 copies.
  EXPECT_EQ(run_downsample<int>(g, downsample<float>(g, "one", x, {1, 4, 4, 2}, {1.0f, 1.0f})), iota_words(32));
}

TEST(DownSample, ModeIsReadButNotConsulted) {
  struct Case {
    const char* mode;
    int expected;
  };
  // Only the upper-case "BILINEAR" reads as 1; the lower-case spelling and a missing attribute
  // both give 0. The expected output is the same for all four.
  for (const Case& c : {Case{"BILINEAR", 1}, Case{"bilinear", 0}, Case{"NEAREST", 0}, Case{nullptr, 0}}) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {1, 4, 4, 1}, "FLOAT32");
    tarq::Op* y = bare_op(g, "y", x, {1, 2, 2, 1}, "FLOAT32", [&](OpBuilder& b) {
      b.attr("scale", std::vector<int>{2, 2});
      // The null case leaves the attribute out altogether instead of setting an empty one.
      if (c.mode != nullptr) b.attr("mode", c.mode);
    });
    DownSample<float> kernel(g.get()->get_leaf_subgraph(y), y, {{"input", {buffer(x)}}}, buffer(y));
    EXPECT_EQ(kernel.mode(), c.expected) << (c.mode ? c.mode : "none");
    // The scales were given as ints and come back as floats.
    EXPECT_EQ(kernel.scale(), (std::vector<float>{2.0f, 2.0f}));
    std::vector<float> in(16);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * static_cast<float>(i);
    set_words(x, in);
    visit(&kernel);
    // Each word is half its index, and the pixels picked are numbers 0, 2, 8 and 10.
    EXPECT_TRUE(same_bits(words<float>(y), std::vector<float>{0.0f, 1.0f, 4.0f, 5.0f}));
  }
}

TEST(DownSample, AgreesWithAReferenceOnRandomShapes) {
  // A fixed seed, so every run goes through the same eight shapes.
  std::mt19937 rng(202);
  for (int trial = 0; trial < 8; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 2), h = 2 + static_cast<int>(rng() % 5),
              w = 2 + static_cast<int>(rng() % 5), c = 1 + static_cast<int>(rng() % 3);
    // Steps from 1 to 2 in quarters are exact in float, as are their products with these small
    // indices, so truncation cannot differ through rounding.
    const float sh = 1.0f + 0.25f * static_cast<float>(rng() % 5), sw = 1.0f + 0.25f * static_cast<float>(rng() % 5);
    // The output may have fewer channels than the input but never more, which the kernel would
    // refuse.
    const int oc = 1 + static_cast<int>(rng() % static_cast<unsigned>(c));
    // Each count grows until the next index would fall outside the input, so the largest output
    // that still fits is tested. For h = 5 and a step of 1.5 the rows are 0, 1, 3 and 4; the next
    // would be 6, so oh ends at 4.
    int oh = 1, ow = 1;
    while (static_cast<int>(static_cast<float>(oh) * sh) < h) ++oh;
    while (static_cast<int>(static_cast<float>(ow) * sw) < w) ++ow;
    KernelGraph g;
    tarq::Op* x = g.data("x", {n, h, w, c}, "FLOAT64");
    std::vector<double> in(static_cast<size_t>(n * h * w * c));
    // All values differ and are exact in double, so a wrong pixel or channel cannot match by
    // chance.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<double>(i) * 0.25 - 7.0;
    set_words(x, in);
    // Width step first: the two steps are drawn separately, so swapping them would show in trials
    // where they differ.
    tarq::Op* y = downsample<float>(g, "y", x, {n, oh, ow, oc}, {sw, sh}, "FLOAT64");
    std::vector<double> expected;
    for (int b = 0; b < n; ++b)
      for (int yy = 0; yy < oh; ++yy)
        for (int xx = 0; xx < ow; ++xx)
          for (int k = 0; k < oc; ++k) {
            // Truncation picks the nearest lower row: yy = 3 at a step of 1.25 is 3.75 and reads
            // row 3.
            const int r = static_cast<int>(static_cast<float>(yy) * sh);
            const int s = static_cast<int>(static_cast<float>(xx) * sw);
            // The flat index strides by the input's channel count c, while k runs only to oc, so
            // the output keeps the leading channels.
            expected.push_back(in[static_cast<size_t>(((b * h + r) * w + s) * c + k)]);
          }
    EXPECT_EQ(run_downsample<double>(g, y), expected) << "trial " << trial;
  }
}

// 3.5, -3.5 and 0.5 (7, -7 and 1 moved one fix point down): KVU_ROUND ties go up,
// STD_ROUND to even; a move up doubles and saturates; float data is multiplied.
TEST(DownSampleFix, RescalesUnderBothRoundModes) {
  struct Case {
    const char* round_mode;
    int fix_o;
    std::vector<int> expected;
  };
  // The picked words are 7, -7, 2 and 1 at fix point 3. At 2 they are halved to 3.5, -3.5, 1 and
  // 0.5, where the two modes part; at 3 they stay; at 4 they double to 14, -14, 4 and 2.
  const Case cases[] = {
      {"KVU_ROUND", 2, {4, -3, 1, 1}},
      {"STD_ROUND", 2, {4, -4, 1, 0}},
      {"KVU_ROUND", 3, {7, -7, 2, 1}},
      {"KVU_ROUND", 4, {14, -14, 4, 2}},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {1, 2, 4, 1}, "XINT8");
    set_fix_point(x, 3);
    tarq::Op* y = g.op("downsample-fix", "y")
                      .input(x)
                      .attr("scale", std::vector<float>{2.0f, 1.0f})
                      .attr("mode", "NEAREST")
                      .output_type("XINT8")
                      .fix_point(c.fix_o)
                      .round_mode(c.round_mode)
                      .build();
    // The graph works out this shape from the scale: the width of 4 is halved by the first entry
    // and the height of 2 is kept by the second.
    ASSERT_EQ(y->get_output_tensor()->get_shape(), (std::vector<int>{1, 2, 2, 1}));
    // The zeros stand in the odd columns, which a width step of 2 skips; one in the wrong place
    // would show a misread column.
    set_words<int>(x, {7, 0, -7, 0, 2, 0, 1, 0});
    ASSERT_NE(kernel_as<DownSampleFix<int>>(y), nullptr);
    run_op(y);
    EXPECT_EQ(words<int>(y), c.expected) << c.round_mode << " " << c.fix_o;
  }
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 2, 2, 1}, "XINT8");
  set_fix_point(x, 3);
  tarq::Op* y = g.op("downsample-fix", "y")
                    .input(x)
                    .attr("scale", std::vector<float>{1.0f, 1.0f})
                    .attr("mode", "NEAREST")
                    .output_type("XINT8")
                    .fix_point(4)
                    .build();
  // Doubled, these are 200, -200, 126 and -128: the first two are clamped, the third stays below
  // the limit and the last lands on it exactly.
  set_words<int>(x, {100, -100, 63, -64});
  run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{127, -128, 126, -128}));

  KernelGraph f;
  tarq::Op* xf = f.data("xf", {1, 2, 2, 1}, "FLOAT32");
  set_fix_point(xf, 3);
  tarq::Op* yf = bare_op(f, "yf", xf, {1, 2, 2, 1}, "FLOAT32", [&](OpBuilder& b) {
    b.attr("scale", std::vector<float>{1.0f, 1.0f});
  });
  // Set after the op is built but before the kernel is constructed over it. From fix point 3 to 4
  // the factor is 2, so 1.5 becomes 3.
  set_fix_point(yf, 4);
  set_words<float>(xf, {1.5f, -0.25f, 3.0f, 0.0f});
  DownSampleFix<float> kernel(f.get()->get_leaf_subgraph(yf), yf, {{"input", {buffer(xf)}}}, buffer(yf));
  visit(&kernel);
  EXPECT_TRUE(same_bits(words<float>(yf), std::vector<float>{3.0f, -0.5f, 6.0f, 0.0f}));
}

TEST(DownSampleDeathTest, ConstructionAndRunChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 4, 4, 2}, "INT32");
  tarq::Op* x3 = g.data("x3", {4, 4, 2}, "INT32");
  tarq::Op* x5 = g.data("x5", {1, 2, 4, 4, 2}, "INT32");
  tarq::Op* x6 = g.data("x6", {1, 1, 1, 4, 4, 2}, "INT32");
  tarq::Op* d = g.data("d", {1, 4, 4, 2}, "FLOAT64");
  // Builds the op and then only constructs the kernel, so every refusal in the table comes from
  // construction and none from a run. The case's name also names its op in the shared graph.
  auto bare = [&](const std::string& name, tarq::Op* in, const std::vector<int>& shape,
                  const std::vector<float>& scale) {
    construct<DownSample<int>>(g, downsample<float>(g, name, in, shape, scale), in);
  };
  struct Case {
    const char* name;
    tarq::Op* in;
    std::vector<int> shape;
    std::vector<float> scale;
    std::string text;
  };
  // The row and column limits test the last index: 3 rows at step 2 reach row 4 of an input with
  // rows 0 to 3, and 4 columns at step 1.5 reach 4.5, which the message shows as 4. The "huge"
  // text stops before the numbers, so that case does not fix how such a product is printed.
  const Case cases[] = {
      {"none", nullptr, {1, 2, 2, 2}, {2, 2}, "Check failed: tarq_tensor_i != nullptr "},
      {"i3", x3, {1, 2, 2, 2}, {2, 2}, "Check failed: tarq_tensor_i_dims.size() >= 4 , 3 < 4"},
      {"o3", x, {2, 2, 2}, {2, 2}, "Check failed: tarq_tensor_o_dims.size() >= 4 , 3 < 4"},
      {"i6", x6, {1, 2, 2, 2}, {2, 2}, "Not support dim: 1, 1, 1, 4, 4, 2"},
      {"short", x, {1, 2, 2, 2}, {2}, "Check failed: scale_.size() >= 2 , 1 < 2"},
      {"negative", x, {1, 2, 2, 2}, {2, -1}, "Check failed: scale_[0] >= 0 && scale_[1] >= 0 "},
      {"rows", x, {1, 3, 2, 2}, {2, 2}, "Check failed: (fmap_o_.h - 1) * scale_[1] < fmap_i_.h , 4 >= 4"},
      {"cols", x, {1, 2, 4, 2}, {1.5f, 2}, "Check failed: (fmap_o_.w - 1) * scale_[0] < fmap_i_.w , 4 >= 4"},
      {"huge", x, {1, 2, 2, 2}, {1e30f, 2}, "Check failed: (fmap_o_.w - 1) * scale_[0] < fmap_i_.w , "},
      {"batch", x, {2, 2, 2, 2}, {2, 2}, "Check failed: fmap_o_.n == fmap_i_.n , 2 != 1"},
      {"depth", x5, {1, 2, 2, 2, 2}, {2, 2}, "Check failed: fmap_i_.d == 1 && fmap_o_.d == 1 , 2, 2"},
      {"channels", x, {1, 2, 2, 3}, {2, 2}, "Check failed: fmap_o_.c <= fmap_i_.c , 3 > 2"},
      {"wide", d, {1, 2, 2, 2}, {2, 2}, "Check failed: input buffer->element_size() == 4 , 8 != 4"},
  };
  for (const Case& c : cases) EXPECT_FATAL(bare(c.name, c.in, c.shape, c.scale), c.text) << c.name;

  // A 31-element input for the 32 elements of [1, 4, 4, 2].
  tarq::Op* small = g.data("small", {1, 31, 1, 1}, "INT32");
  // The op itself is built on the full-size x and only the buffer handed to the kernel is too
  // short. Construction therefore passes, and the count is compared when read() runs.
  tarq::Op* y = downsample<float>(g, "y", x, {1, 2, 2, 2}, {2.0f, 2.0f});
  DownSample<int> kernel(g.get()->get_leaf_subgraph(y), y, {{"input", {buffer(small)}}}, buffer(y));
  EXPECT_FATAL(kernel.read(), "Check failed: (int)img_data_num == fmap_i_.num() , 31 > 32");
  // A second named input also gets through construction; it is check_param() that counts the
  // inputs.
  DownSample<int> two(g.get()->get_leaf_subgraph(y), y, {{"input", {buffer(x)}}, {"b", {buffer(x)}}}, buffer(y));
  EXPECT_FATAL(two.check_param(), "Check failed: inputs_.size() == 1 , Err: inputs size is 2");
}
