// "gstiling" / "tile-fix": stride x stride pixel blocks to channels and back.
#include "op/gstiling.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "layout_test_util.h"

using namespace kernel_test;
using wesk::cpu::GSTiling;

namespace {

tarq::Op* tiling(KernelGraph& g, const std::string& name, tarq::Op* x, int stride, bool reverse,
                 const std::string& type = "INT32", const std::string& op_type = "gstiling") {
  return g.op(op_type, name).input(x).attr("stride", stride).attr("reverse", reverse).output_type(type).build();
}

}  // namespace

TEST(GSTiling, BlocksToChannelsAndBack) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 4, 4, 1}, "INT32");
  tarq::Op* y = tiling(g, "y", x, 2, false);
  tarq::Op* back = tiling(g, "back", y, 2, true);
  ASSERT_EQ(y->get_output_tensor()->get_shape(), (std::vector<int>{1, 2, 2, 4}));
  set_words(x, iota_words(16));
  run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15}));
  run_op(back);
  EXPECT_EQ(words<int>(back), iota_words(16));
}

TEST(GSTiling, TwoChannelsStrideOneAndTileFix) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 2, 2, 2}, "INT32");
  tarq::Op* y = tiling(g, "y", x, 2, false);
  // Pixel (0, 0) channels 0 and 1 is 0, 1; (0, 1) 2, 3; (1, 0) 4, 5; (1, 1) 6, 7.
  set_words(x, iota_words(8));
  run_op(y);
  EXPECT_EQ(words<int>(y), iota_words(8));
  set_words<int>(x, {10, 11, 20, 21, 30, 31, 40, 41});
  run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{10, 11, 20, 21, 30, 31, 40, 41}));

  for (bool reverse : {false, true}) {
    KernelGraph h;
    tarq::Op* f = h.data("f", {1, 3, 2, 2}, "FLOAT32");
    tarq::Op* one = tiling(h, "one", f, 1, reverse, "FLOAT32");
    std::vector<float> in(12);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.25f * static_cast<float>(i) - 1.0f;
    set_words(f, in);
    run_op(one);
    EXPECT_TRUE(same_bits(words<float>(one), in)) << "reverse " << reverse;
  }

  KernelGraph t;
  tarq::Op* q = t.data("q", {1, 2, 2, 1}, "XINT8");
  tarq::Op* tile = tiling(t, "tile", q, 2, false, "XINT8", "tile-fix");
  set_fix_point(q, 3);
  set_words<int>(q, {-128, 5, 127, -1});
  ASSERT_NE(kernel_as<GSTiling<int>>(tile), nullptr);
  run_op(tile);
  EXPECT_EQ(words<int>(tile), (std::vector<int>{-128, 5, 127, -1}));
}

// Output pixel (oh, ow) channel block b = (dh * S + dw) holds input pixel (oh * S + dh,
// ow * S + dw); written as a plain gather over the output, checked both ways.
TEST(GSTiling, AgreesWithAReferenceOnRandomShapes) {
  std::mt19937 rng(208);
  for (int trial = 0; trial < 8; ++trial) {
    const int s = 1 + static_cast<int>(rng() % 3);
    const int oh = 1 + static_cast<int>(rng() % 3), ow = 1 + static_cast<int>(rng() % 3),
              c = 1 + static_cast<int>(rng() % 3), n = 1 + static_cast<int>(rng() % 2);
    const int count = n * oh * s * ow * s * c;
    KernelGraph g;
    tarq::Op* x = g.data("x", {n, oh * s, ow * s, c}, "INT32");
    tarq::Op* y = tiling(g, "y", x, s, false);
    tarq::Op* back = tiling(g, "back", y, s, true);
    const std::vector<int> in = iota_words(count, 100);
    set_words(x, in);
    run_op(y);
    std::vector<int> expected(in.size());
    size_t k = 0;
    for (int b = 0; b < n; ++b)
      for (int h = 0; h < oh; ++h)
        for (int w = 0; w < ow; ++w)
          for (int dh = 0; dh < s; ++dh)
            for (int dw = 0; dw < s; ++dw)
              for (int ch = 0; ch < c; ++ch)
                expected[k++] = in[static_cast<size_t>(((b * oh * s + h * s + dh) * ow * s + w * s + dw) * c + ch)];
    EXPECT_EQ(words<int>(y), expected) << "trial " << trial;
    run_op(back);
    EXPECT_EQ(words<int>(back), in) << "trial " << trial;
  }
}

TEST(GSTilingDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 4, 4, 4}, "INT32");
  tarq::Op* x5 = g.data("x5", {1, 5, 4, 1}, "INT32");
  tarq::Op* x3 = g.data("x3", {4, 4, 4}, "INT32");
  tarq::Op* x6 = g.data("x6", {1, 1, 1, 4, 4, 4}, "INT32");
  tarq::Op* xd = g.data("xd", {1, 2, 4, 4, 4}, "INT32");
  tarq::Op* d = g.data("d", {1, 4, 4, 4}, "FLOAT64");
  tarq::Op* x2c5 = g.data("x2c5", {1, 2, 2, 5}, "INT32");
  auto bare = [&](const std::string& name, tarq::Op* in, const std::vector<int>& shape, int stride, bool reverse) {
    tarq::Op* op =
        bare_op(g, name, in, shape, "INT32", [&](OpBuilder& b) { b.attr("stride", stride).attr("reverse", reverse); });
    construct<GSTiling<int>>(g, op, in);
  };
  struct Case {
    const char* name;
    tarq::Op* in;
    std::vector<int> shape;
    int stride;
    bool reverse;
    std::string text;
  };
  const Case cases[] = {
      {"none", nullptr, {1, 2, 2, 16}, 2, false, "Check failed: tarq_tensor_i != nullptr "},
      {"i3", x3, {1, 2, 2, 16}, 2, false, "Check failed: tarq_tensor_i_dims.size() >= 4 , 3 < 4"},
      {"o3", x, {2, 2, 16}, 2, false, "Check failed: tarq_tensor_o_dims.size() >= 4 , 3 < 4"},
      {"i6", x6, {1, 2, 2, 16}, 2, false, "Not support dim: 1, 1, 1, 4, 4, 4"},
      {"s0", x, {1, 4, 4, 4}, 0, false, "Check failed: stride_.h >= 1 , 0 < 1"},
      {"sneg", x, {1, 4, 4, 4}, -2, true, "Check failed: stride_.h >= 1 , -2 < 1"},
      {"h5", x5, {1, 2, 2, 4}, 2, false, "Check failed: fmap_i_.h % stride_.h == 0 "},
      {"n", x, {2, 2, 2, 16}, 2, false, "Check failed: fmap_o_.n == fmap_i_.n "},
      {"oh", x, {1, 3, 2, 16}, 2, false, "Check failed: fmap_o_.h == fmap_i_.h / stride_.h "},
      {"ow", x, {1, 2, 1, 16}, 2, false, "Check failed: fmap_o_.w == fmap_i_.w / stride_.w "},
      {"oc", x, {1, 2, 2, 8}, 2, false, "Check failed: fmap_o_.c == fmap_i_.c * stride_sq "},
      {"rh", x, {1, 4, 8, 1}, 2, true, "Check failed: fmap_o_.h == fmap_i_.h * stride_.h "},
      {"rw", x, {1, 8, 4, 1}, 2, true, "Check failed: fmap_o_.w == fmap_i_.w * stride_.w "},
      {"rc", x, {1, 8, 8, 2}, 2, true, "Check failed: fmap_o_.c == fmap_i_.c / stride_sq "},
      {"rmod", x2c5, {1, 4, 4, 1}, 2, true, "Check failed: fmap_i_.c % stride_sq == 0 "},
      {"depth", xd, {1, 1, 2, 2, 16}, 2, false, "Check failed: fmap_o_.d == fmap_i_.d , 1 != 2"},
      {"wide", d, {1, 2, 2, 16}, 2, false, "Check failed: input buffer->element_size() == 4 , 8 != 4"},
  };
  for (const Case& c : cases) EXPECT_FATAL(bare(c.name, c.in, c.shape, c.stride, c.reverse), c.text) << c.name;
}

// The relations hold at construction, so the parameter pass finds the same; an argument
// count other than one is its own check.
TEST(GSTilingDeathTest, ParameterPass) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 4, 4, 1}, "INT32");
  tarq::Op* y = tiling(g, "y", x, 2, false);
  EXPECT_NO_FATAL_FAILURE(visit(make_kernel(y), 11));
  tarq::Op* extra =
      bare_op(g, "extra", x, {1, 2, 2, 4}, "INT32", [&](OpBuilder& b) { b.attr("stride", 2).attr("reverse", false); });
  wesk::cpu::CPUInputs inputs{{"input", {buffer(x)}}, {"other", {buffer(x)}}};
  GSTiling<int> kernel(g.get()->get_leaf_subgraph(extra), extra, inputs, buffer(extra));
  EXPECT_FATAL(kernel.check_param(), "Check failed: inputs_.size() == 1 ");
}
