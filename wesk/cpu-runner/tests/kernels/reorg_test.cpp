// "reorg" / "reorg-fix": row regrouping with space to depth, and the inverse.
#include "op/reorg.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "layout_test_util.h"

using namespace kernel_test;
using wesk::cpu::Reorg;
using wesk::cpu::ReorgFix;

namespace {

// The element type and the op type have defaults, so the integer tests pass just the scale and the
// direction. With reverse set the op undoes a forward one of the same scale, which lets a test
// chain two calls of this helper.
tarq::Op* reorg(KernelGraph& g, const std::string& name, tarq::Op* x, int scale, bool reverse,
                const std::string& type = "INT32", const std::string& op_type = "reorg") {
  return g.op(op_type, name).input(x).attr("scale", scale).attr("reverse", reverse).output_type(type).build();
}

}  // namespace

TEST(Reorg, ForwardAndReverse) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 4, 4, 1}, "INT32");
  tarq::Op* y = reorg(g, "y", x, 2, false);
  tarq::Op* back = reorg(g, "back", y, 2, true);
  ASSERT_EQ(y->get_output_tensor()->get_shape(), (std::vector<int>{1, 2, 2, 4}));
  set_words(x, iota_words(16));
  // y has to run before back, because back takes y's output tensor as its input.
  run_op(y);
  // The 4 x 4 input holds 0..15, so row r starts at 4r. Output pixel (0, 0) gathers columns 0 and
  // 1 of input rows 0 and 2, giving 0, 1, 8, 9; pixel (1, 0) gathers them from rows 1 and 3,
  // giving 4, 5, 12, 13. Without the regrouping, rows 0 and 1 would pair up and the list would
  // start 0, 1, 4, 5.
  EXPECT_EQ(words<int>(y), (std::vector<int>{0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15}));
  run_op(back);
  EXPECT_EQ(words<int>(back), iota_words(16));
}

// At scale 1 a group is a single row and a block a single pixel, so both directions reduce to the
// identity and the output shape equals the input shape.
TEST(Reorg, ScaleOneCopies) {
  for (bool reverse : {false, true}) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {1, 3, 2, 2}, "FLOAT32");
    tarq::Op* y = reorg(g, "y", x, 1, reverse, "FLOAT32");
    std::vector<float> in(12);
    // The values run from -4 to 12.5 in steps of 1.5, so half of them have a fraction and a detour
    // through integers would change the bits.
    for (size_t i = 0; i < in.size(); ++i) in[i] = 1.5f * static_cast<float>(i) - 4.0f;
    set_words(x, in);
    ASSERT_NE(kernel_as<Reorg<float>>(y), nullptr);
    run_op(y);
    EXPECT_TRUE(same_bits(words<float>(y), in)) << "reverse " << reverse;
  }
}

// The regrouping: whole groups of s^2 rows transpose an s x s arrangement; in a last group of
// q * s rows (q < s) offset y goes to (y mod q) * s + y div q, so no row leaves the map, and
// the inverse undoes it.
TEST(Reorg, RowRegrouping) {
  struct Case {
    int rows;
    int s;
    std::vector<int> expected;
  };
  // Each list holds R(y) for y = 0, 1, 2 and so on. For 6 rows by 3 the one group is incomplete
  // with q = 2, so y = 3 goes to (3 mod 2) * 3 + 3 div 2 = 4. For 15 rows by 3 the first nine rows
  // form a whole group and the other six repeat that pattern moved up by 9.
  const Case cases[] = {
      {4, 2, {0, 2, 1, 3}},       {8, 2, {0, 2, 1, 3, 4, 6, 5, 7}},
      {6, 2, {0, 2, 1, 3, 4, 5}}, {9, 3, {0, 3, 6, 1, 4, 7, 2, 5, 8}},
      {6, 3, {0, 3, 1, 4, 2, 5}}, {15, 3, {0, 3, 6, 1, 4, 7, 2, 5, 8, 9, 12, 10, 13, 11, 14}},
      {3, 1, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    for (int y = 0; y < c.rows; ++y) {
      // The row just appended is fed straight to the inverse, so a failure names the exact y that
      // does not come back, while the comparison after the loop covers the forward order.
      got.push_back(static_cast<int>(wesk::cpu::reorg_row(y, c.rows, c.s)));
      EXPECT_EQ(wesk::cpu::reorg_row_inverse(got.back(), c.rows, c.s), y) << c.rows << " rows by " << c.s;
    }
    EXPECT_EQ(got, c.expected) << c.rows << " rows by " << c.s;
  }
  // H = 26, s = 2: the last group holds rows 24 and 25, which stay where they are.
  EXPECT_EQ(wesk::cpu::reorg_row(24, 26, 2), 24);
  EXPECT_EQ(wesk::cpu::reorg_row(25, 26, 2), 25);
}

// Output (oy, ox, (dy * s + dx) * C + c) is input (R(oy * s + dy), ox * s + dx, c), with R
// written out for heights of whole groups.
TEST(Reorg, AgreesWithAReferenceOnRandomShapes) {
  std::mt19937 rng(108);
  for (int trial = 0; trial < 8; ++trial) {
    const int s = 1 + static_cast<int>(rng() % 3);
    const int groups = 1 + static_cast<int>(rng() % 2), ow = 1 + static_cast<int>(rng() % 3),
              c = 1 + static_cast<int>(rng() % 3);
    // The height is a multiple of s * s, so there is no incomplete last group here and the short
    // form of R below is enough. With s = 3 and two groups, h is 18 and oh is 6.
    const int h = groups * s * s, w = ow * s, oh = h / s;
    KernelGraph g;
    tarq::Op* x = g.data("x", {1, h, w, c}, "INT32");
    tarq::Op* y = reorg(g, "y", x, s, false);
    tarq::Op* back = reorg(g, "back", y, s, true);
    const std::vector<int> in = iota_words(h * w * c, -50);
    set_words(x, in);
    run_op(y);
    // This is R for whole groups: r is the offset inside the group and its two base-s digits are
    // swapped. For s = 2 and row 5, r is 1 and the result is 5 - 1 + 1 * 2 + 0 = 6, the same as in
    // the table for 8 rows.
    auto regroup = [s](int row) {
      const int r = row % (s * s);
      return row - r + (r % s) * s + r / s;
    };
    std::vector<int> expected(in.size());
    const int oc = c * s * s;
    // Each output pixel collects an s x s block into its channels, dy before dx before ch. For h =
    // w = 4, s = 2, c = 1, the step yy = 0, xx = 1, dy = 1, dx = 0 fills index (0 * 2 + 1) * 4 + 2
    // = 6 from index regroup(1) * 4 + 2 = 10.
    for (int yy = 0; yy < oh; ++yy)
      for (int xx = 0; xx < ow; ++xx)
        for (int dy = 0; dy < s; ++dy)
          for (int dx = 0; dx < s; ++dx)
            for (int ch = 0; ch < c; ++ch)
              expected[static_cast<size_t>((yy * ow + xx) * oc + (dy * s + dx) * c + ch)] =
                  in[static_cast<size_t>((regroup(yy * s + dy) * w + xx * s + dx) * c + ch)];
    EXPECT_EQ(words<int>(y), expected) << "trial " << trial << " scale " << s;
    run_op(back);
    EXPECT_EQ(words<int>(back), in) << "trial " << trial;
  }
}

// H = 6, s = 2 leaves an incomplete last group of rows: both directions stay inside their
// buffers (the sanitizer build watches) and reverse after forward gives the input back.
TEST(Reorg, IncompleteLastGroupStaysInBounds) {
  // Six rows divide by the scale 2, so the op accepts the map, yet they do not divide by the group
  // size 4, which leaves q = 1 in the last group.
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 6, 4, 1}, "INT32");
  tarq::Op* y = reorg(g, "y", x, 2, false);
  tarq::Op* back = reorg(g, "back", y, 2, true);
  ASSERT_EQ(y->get_output_tensor()->get_shape(), (std::vector<int>{1, 3, 2, 4}));
  set_words(x, iota_words(24));
  run_op(y);
  // Rows 0..3 regroup to 0, 2, 1, 3; rows 4 and 5 stay.
  EXPECT_EQ(words<int>(y),
            (std::vector<int>{0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 16, 17, 20, 21, 18, 19, 22, 23}));
  run_op(back);
  EXPECT_EQ(words<int>(back), iota_words(24));
}

TEST(ReorgFix, RescalesToTheOutputFixPoint) {
  KernelGraph g;
  // With two rows and scale 2 the only group has q = 1, so the rows keep their order and the four
  // pixels become the four channels of one output pixel. Any change of the values therefore comes
  // from the rescale.
  tarq::Op* x = g.data("x", {1, 2, 2, 1}, "INT8");
  set_fix_point(x, 2);
  tarq::Op* y =
      g.op("reorg-fix", "y").input(x).attr("scale", 2).attr("reverse", false).output_type("INT8").fix_point(3).build();
  set_words<int>(x, {1, -3, 100, -100});
  ReorgFix<int>* kernel = kernel_as<ReorgFix<int>>(y);
  ASSERT_NE(kernel, nullptr);
  // The shift is the output fix point minus the input one, 3 - 2 = 1, so each word is doubled.
  EXPECT_EQ(kernel->shift(), 1);
  run_op(y);
  // 1 and -3 double to 2 and -6, while 200 and -200 fall outside the INT8 range and are clamped to
  // 127 and -128.
  EXPECT_EQ(words<int>(y), (std::vector<int>{2, -6, 127, -128}));

  KernelGraph f;
  tarq::Op* xf = f.data("xf", {1, 2, 2, 1}, "FLOAT32");
  set_fix_point(xf, 3);
  tarq::Op* yf = f.op("reorg-fix", "yf")
                     .input(xf)
                     .attr("scale", 2)
                     .attr("reverse", false)
                     .output_type("FLOAT32")
                     .fix_point(2)
                     .build();
  set_words<float>(xf, {3.0f, -5.0f, 0.75f, 1.0f});
  run_op(yf);
  // Going from fix point 3 to 2 multiplies by 0.5. The float instance neither rounds nor clamps to
  // an integer type, so 0.75 becomes exactly 0.375.
  EXPECT_TRUE(same_bits(words<float>(yf), std::vector<float>{1.5f, -2.5f, 0.375f, 0.5f}));
}

TEST(ReorgDeathTest, ConstructionAndRunChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 4, 4, 1}, "INT32");
  tarq::Op* x2 = g.data("x2", {2, 4, 4, 1}, "INT32");
  tarq::Op* x3 = g.data("x3", {4, 4, 1}, "INT32");
  tarq::Op* x5 = g.data("x5", {1, 2, 4, 4, 1}, "INT32");
  tarq::Op* xw = g.data("xw", {1, 4, 3, 1}, "INT32");
  tarq::Op* d = g.data("d", {1, 4, 4, 1}, "FLOAT64");
  // The output shape is passed in as it is, so shapes that do not fit the scale can reach the
  // checks in the kernel's constructor.
  auto bare = [&](const std::string& name, tarq::Op* in, const std::vector<int>& shape, int scale, bool reverse) {
    tarq::Op* op =
        bare_op(g, name, in, shape, "INT32", [&](OpBuilder& b) { b.attr("scale", scale).attr("reverse", reverse); });
    construct<Reorg<int>>(g, op, in);
  };
  struct Case {
    const char* name;
    tarq::Op* in;
    std::vector<int> shape;
    int scale;
    bool reverse;
    std::string text;
  };
  // A case can fail on more than one condition, so the expected text also fixes the order of the
  // checks. The scale test has to come before the remainders, since h % 0 would be a division by
  // zero. In "wmod" the height 4 passes and the width 3 leaves 1; in "rc" one input channel meets
  // the 1 * 2 * 2 = 4 that the reverse direction needs. "wide" has fitting shapes but 8-byte words
  // for an instance of 4-byte ones.
  const Case cases[] = {
      {"none", nullptr, {1, 2, 2, 4}, 2, false, "Check failed: tarq_tensor_i != nullptr "},
      {"i3", x3, {1, 2, 2, 4}, 2, false, "Check failed: tarq_tensor_i_dims.size() >= 4 , 3 < 4"},
      {"o3", x, {2, 2, 4}, 2, false, "Check failed: tarq_tensor_o_dims.size() >= 4 , 3 < 4"},
      {"s0", x, {1, 4, 4, 1}, 0, false, "Check failed: scale_.h >= 1 , 0 < 1"},
      {"sneg", x, {1, 4, 4, 1}, -1, true, "Check failed: scale_.h >= 1 , -1 < 1"},
      {"batch", x2, {2, 2, 2, 4}, 2, false, "Check failed: fmap_i_.n == 1 , 2 != 1"},
      {"hmod", x, {1, 1, 1, 9}, 3, false, "Check failed: fmap_i_.h % scale_.h == 0 , 1 != 0"},
      {"wmod", xw, {1, 2, 1, 4}, 2, false, "Check failed: fmap_i_.w % scale_.w == 0 , 1 != 0"},
      {"oh", x, {1, 1, 2, 4}, 2, false, "Check failed: fmap_o_.h == fmap_i_.h / scale_.h , 1 != 2"},
      {"ow", x, {1, 2, 4, 4}, 2, false, "Check failed: fmap_o_.w == fmap_i_.w / scale_.w , 4 != 2"},
      {"oc", x, {1, 2, 2, 2}, 2, false, "Check failed: fmap_o_.c == fmap_i_.c * scale_.h * scale_.w , 2 != 4"},
      {"rh", x, {1, 4, 8, 1}, 2, true, "Check failed: fmap_o_.h == fmap_i_.h * scale_.h , 4 != 8"},
      {"rw", x, {1, 8, 4, 1}, 2, true, "Check failed: fmap_o_.w == fmap_i_.w * scale_.w , 4 != 8"},
      {"rc", x, {1, 8, 8, 1}, 2, true, "Check failed: fmap_i_.c == fmap_o_.c * scale_.h * scale_.w , 1 != 4"},
      {"wide", d, {1, 2, 2, 4}, 2, false, "Check failed: input buffer->element_size() == 4 , 8 != 4"},
  };
  for (const Case& c : cases) EXPECT_FATAL(bare(c.name, c.in, c.shape, c.scale, c.reverse), c.text) << c.name;

  // Depth above 1 is not part of the working copies: refused by read.
  tarq::Op* deep = bare_op(g, "deep", x5, {1, 2, 2, 2, 4}, "INT32",
                           [&](OpBuilder& b) { b.attr("scale", 2).attr("reverse", false); });
  // Five dimensions pass the constructor, which asks for at least four. The input buffer holds 2 *
  // 4 * 4 = 32 words while the working copy has room for one 4 x 4 plane, 16 words, so read has to
  // stop before it copies.
  Reorg<int> kernel(g.get()->get_leaf_subgraph(deep), deep, {{"input", {buffer(x5)}}}, buffer(deep));
  EXPECT_FATAL(kernel.read(), "Check failed: img_data_num == data_in_tmp_.size() , 32 > 16");
  wesk::cpu::CPUInputs two{{"input", {buffer(x5)}}, {"other", {buffer(x5)}}};
  Reorg<int> extra(g.get()->get_leaf_subgraph(deep), deep, two, buffer(deep));
  // The number of bound inputs is tested by check_param and not by the constructor, so building
  // the kernel with an extra input still succeeds.
  EXPECT_FATAL(extra.check_param(), "Check failed: inputs_.size() == 1 , Err: inputs size is 2");
}
