// "pad", "pad-fix", "qlinear-pad": a constant or mirrored border around the input.
#include "op/pad.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "layout_test_util.h"

using namespace kernel_test;
using wesk::cpu::Pad;

namespace {

// A "pad" with a float fill, or a "pad-fix" / "qlinear-pad" with the fill's four bytes.
tarq::Op* pad(KernelGraph& g, const std::string& name, tarq::Op* x, const std::string& mode,
              const std::vector<int>& paddings, const std::string& type, const std::string& op_type = "pad",
              float fill = 0, std::vector<char> fill_bytes = {0, 0, 0, 0}) {
  OpBuilder b = g.op(op_type, name);
  b.input(x).attr("mode", mode).attr("paddings", paddings).output_type(type);
  // "constant_values" holds floats for "pad" but raw bytes for the other two types, so only one of
  // `fill` and `fill_bytes` reaches the op.
  if (op_type == "pad")
    b.attr("constant_values", std::vector<float>{fill});
  else
    b.attr("constant_values", fill_bytes);
  return b.build();
}

// Reference: every output element from its coordinates, one dim at a time.
std::vector<int> pad_reference(const std::vector<int>& in, const std::vector<int>& shape, const std::vector<int>& p,
                               const std::string& mode, int fill) {
  const size_t n = shape.size();
  std::vector<int> out_shape(n);
  // Paddings come in pairs, before then after, for each dim. Shape {2, 2} with {0, 1, 1, 0} gives
  // 2 + 0 + 1 = 3 rows and 2 + 1 + 0 = 3 columns.
  for (size_t k = 0; k < n; ++k) out_shape[k] = shape[k] + p[2 * k] + p[2 * k + 1];
  const std::int64_t count = element_count(out_shape);
  std::vector<int> out;
  for (std::int64_t j = 0; j < count; ++j) {
    std::vector<int> x(n);
    std::int64_t r = j;
    // The last dim varies fastest, so the flat index is peeled from the back. The test `k-- > 0`
    // ends the loop at dim 0 without using a wrapped unsigned index.
    for (size_t k = n; k-- > 0;) {
      x[k] = static_cast<int>(r % out_shape[k]);
      r /= out_shape[k];
    }
    bool inside = true;
    std::int64_t src = 0;
    for (size_t k = 0; k < n; ++k) {
      // Relative to the input, the coordinate is negative in the leading border and at least d in
      // the trailing one.
      int c = x[k] - p[2 * k];
      const int d = shape[k];
      if (c < 0 || c >= d) {
        // A constant border leaves `c` out of range, so `src` is meaningless from here on;
        // `inside` keeps it from being used as an index.
        if (mode == "CONSTANT") inside = false;
        // The edge element is not repeated. With d = 3, c = -2 maps to 2 and c = 3 maps to 2 * 3 -
        // 2 - 3 = 1. A single mirror step is enough only while the padding is at most d - 1.
        if (mode == "REFLECT") c = c < 0 ? -c : 2 * d - 2 - c;
        // The edge element is repeated. With d = 3, c = -1 maps to 0 and c = 3 maps to 2 * 3 - 1 -
        // 3 = 2. Here the padding may be as large as d.
        if (mode == "SYMMETRIC") c = c < 0 ? -c - 1 : 2 * d - 1 - c;
      }
      src = src * d + c;
    }
    out.push_back(inside ? in[static_cast<size_t>(src)] : fill);
  }
  return out;
}

}  // namespace

TEST(Pad, ThreeByThreeAndRankOneInEveryMode) {
  struct Case {
    std::vector<int> shape, in, paddings;
    std::string mode;
    std::vector<int> out;
  };
  // In the 2 x 2 cases, {0, 1, 1, 0} adds one row below and one column on the left. The {5, 6}
  // case with {2, 2} takes the largest padding SYMMETRIC allows, the whole dim on both sides.
  const std::vector<Case> cases = {
      {{2, 2}, {1, 2, 3, 4}, {0, 1, 1, 0}, "CONSTANT", {7, 1, 2, 7, 3, 4, 7, 7, 7}},
      {{2, 2}, {1, 2, 3, 4}, {0, 1, 1, 0}, "REFLECT", {2, 1, 2, 4, 3, 4, 2, 1, 2}},
      {{2, 2}, {1, 2, 3, 4}, {0, 1, 1, 0}, "SYMMETRIC", {1, 1, 2, 3, 3, 4, 3, 3, 4}},
      {{3}, {1, 2, 3}, {2, 1}, "REFLECT", {3, 2, 1, 2, 3, 2}},
      {{3}, {1, 2, 3}, {2, 1}, "SYMMETRIC", {2, 1, 1, 2, 3, 3}},
      {{3}, {1, 2, 3}, {2, 1}, "CONSTANT", {7, 7, 1, 2, 3, 7}},
      {{2}, {5, 6}, {2, 2}, "SYMMETRIC", {6, 5, 5, 6, 6, 5}},
      {{2}, {5, 6}, {0, 0}, "REFLECT", {5, 6}},
      {{1, 2}, {5, 6}, {0, 0, 3, 0}, "CONSTANT", {7, 7, 7, 5, 6}},
  };
  // The fill 7 as "pad"'s float, and as the bytes of "pad-fix" and "qlinear-pad".
  for (const char* op_type : {"pad", "pad-fix", "qlinear-pad"})
    for (const Case& c : cases) {
      KernelGraph g;
      tarq::Op* x = g.data("x", c.shape, "INT32");
      // Both forms of the fill are passed each time, and the helper uses the one that suits the op
      // type.
      tarq::Op* y = pad(g, "y", x, c.mode, c.paddings, "INT32", op_type, 7.0f, {7, 0, 0, 0});
      set_words(x, c.in);
      run_op(y);
      EXPECT_EQ(words<int>(y), c.out) << op_type << " " << c.mode << " rank " << c.shape.size();
    }
}

TEST(Pad, FillValuesOfEachOpType) {
  struct Case {
    const char* op_type;
    float fill;
    std::vector<char> bytes;
    int expected;
  };
  // A float fill for an INT32 output is cut toward zero and held at the int maximum, as 3e9 shows.
  // Byte fills are read with the lowest byte first, so {0, 1, 0, 0} is 1 * 256 = 256, and a fifth
  // byte is ignored.
  for (const Case& c : {Case{"pad", 2.7f, {}, 2}, Case{"pad", -2.7f, {}, -2}, Case{"pad", 3e9f, {}, 2147483647},
                        Case{"pad-fix", 0, {5, 0, 0, 0}, 5}, Case{"pad-fix", 0, {'\xff', '\xff', '\xff', '\xff', 9}, -1},
                        Case{"qlinear-pad", 0, {0, 1, 0, 0}, 256}}) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {1}, "INT32");
    // One element of padding in front puts the converted fill at output index 0, ahead of the
    // input value 4.
    tarq::Op* y = pad(g, "y", x, "CONSTANT", {1, 0}, "INT32", c.op_type, c.fill, c.bytes);
    set_words(x, std::vector<int>{4});
    run_op(y);
    EXPECT_EQ(words<int>(y), (std::vector<int>{c.expected, 4})) << c.op_type << " " << c.fill;
  }
  KernelGraph g;
  tarq::Op* x = g.data("x", {2}, "FLOAT32");
  tarq::Op* y = pad(g, "y", x, "CONSTANT", {0, 2}, "FLOAT32", "pad", -0.5f);
  set_words(x, std::vector<float>{1.25f, -0.0f});
  run_op(y);
  // The comparison is on bits because -0.0f == 0.0f would hide a lost sign. The fill -0.5 also has
  // to arrive without being cut to an integer.
  EXPECT_TRUE(same_bits(words<float>(y), std::vector<float>{1.25f, -0.0f, -0.5f, -0.5f}));
}

// Random ranks, shapes and paddings in every mode against the reference.
TEST(Pad, AgreesWithAReferenceInEveryMode) {
  std::mt19937 rng(203);
  for (const char* mode : {"CONSTANT", "REFLECT", "SYMMETRIC"})
    for (int trial = 0; trial < 8; ++trial) {
      const size_t rank = 1 + rng() % 4;
      std::vector<int> shape(rank), paddings(2 * rank);
      for (size_t k = 0; k < rank; ++k) {
        shape[k] = 1 + static_cast<int>(rng() % 4);
        // These are the largest paddings each mode accepts: d - 1, d, and for CONSTANT an
        // arbitrary 5, since it has no limit tied to the dim.
        const int bound = std::string(mode) == "REFLECT" ? shape[k] - 1 : std::string(mode) == "SYMMETRIC" ? shape[k] : 5;
        // Adding 1 makes the bound itself reachable and keeps the divisor above zero when a
        // REFLECT dim of 1 gives a bound of 0.
        paddings[2 * k] = static_cast<int>(rng() % static_cast<unsigned>(bound + 1));
        paddings[2 * k + 1] = static_cast<int>(rng() % static_cast<unsigned>(bound + 1));
      }
      KernelGraph g;
      tarq::Op* x = g.data("x", shape, "INT32");
      tarq::Op* y = pad(g, "y", x, mode, paddings, "INT32", "pad", -9.0f);
      const std::vector<int> in = iota_words(static_cast<int>(element_count(shape)), 1);
      set_words(x, in);
      run_op(y);
      EXPECT_EQ(words<int>(y), pad_reference(in, shape, paddings, mode, -9)) << mode << " trial " << trial;
    }
}

TEST(PadDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 2}, "INT32");
  tarq::Op* d = g.data("d", {2, 2}, "FLOAT64");
  // Builds the op with the output shape given by the caller and constructs Pad<int> on it
  // directly, so shapes that disagree with the paddings can reach the constructor.
  auto bare = [&](const std::string& name, tarq::Op* in, const std::vector<int>& shape, const std::string& mode,
                  const std::vector<int>& paddings) {
    tarq::Op* op = bare_op(g, name, in, shape, "INT32", [&](OpBuilder& b) {
      b.attr("mode", mode).attr("paddings", paddings).attr("constant_values", std::vector<float>{0});
    });
    construct<Pad<int>>(g, op, in);
  };
  EXPECT_FATAL(bare("none", nullptr, {3, 3}, "CONSTANT", {0, 1, 1, 0}), "Check failed: tarq_tensor_i != nullptr ");
  EXPECT_FATAL(bare("mode", x, {3, 3}, "EDGE", {0, 1, 1, 0}),
               "Check failed: mode_ == CONSTANT || mode_ == REFLECT || mode_ == SYMMETRIC , Err: mode EDGE");
  // Rank 2 needs two paddings per dim, 4 in all.
  EXPECT_FATAL(bare("short", x, {3, 3}, "CONSTANT", {0, 1, 1}), "Check failed: paddings_.size() >= 4 , 3 < 4");
  // The shape {1, 3} agrees with the paddings (2 + 0 - 1 = 1), so only the sign is wrong.
  EXPECT_FATAL(bare("neg", x, {1, 3}, "CONSTANT", {0, -1, 1, 0}),
               "Check failed: paddings_[i] >= 0 , Err: paddings_[1] = -1");
  EXPECT_FATAL(bare("shape", x, {3, 4}, "CONSTANT", {0, 1, 1, 0}),
               "Check failed: o_shape_ == padded i_shape_ , Err: [3, 4] from [2, 2] by [0, 1, 1, 0]");
  // 9 equals the element count of the right shape {3, 3}; the rank has to match as well.
  EXPECT_FATAL(bare("rank", x, {9}, "CONSTANT", {0, 1, 1, 0}),
               "Check failed: o_shape_ == padded i_shape_ , Err: [9] from [2, 2] by [0, 1, 1, 0]");
  // The output shape is right, 2 + 2 = 4 rows, but a REFLECT padding of 2 exceeds 2 - 1.
  EXPECT_FATAL(bare("refl", x, {4, 2}, "REFLECT", {2, 0, 0, 0}),
               "Check failed: paddings_[2 * i] <= i_shape_[i] - 1 && paddings_[2 * i + 1] <= i_shape_[i] - 1 ");
  // Again the shape fits, 2 + 3 = 5 columns, but a SYMMETRIC padding of 3 exceeds the dim of 2.
  EXPECT_FATAL(bare("sym", x, {2, 5}, "SYMMETRIC", {0, 0, 0, 3}),
               "Check failed: paddings_[2 * i] <= i_shape_[i] && paddings_[2 * i + 1] <= i_shape_[i] ");
  // The fill and the word size through the registered factory of each type.
  tarq::Op* no_fill = g.op("pad", "nofill").input(x).attr("mode", "CONSTANT")
                          .attr("paddings", std::vector<int>{0, 1, 1, 0}).attr("constant_values", std::vector<float>{})
                          .output_type("INT32").build();
  EXPECT_FATAL(make_kernel(no_fill), "Check failed: constant_values_.size() >= 1 , 0 < 1");
  // The INT32 output selects a kernel with 4-byte elements, while the input buffer holds 8-byte
  // ones.
  tarq::Op* wide = pad(g, "wide", d, "CONSTANT", {0, 1, 1, 0}, "INT32");
  EXPECT_FATAL(make_kernel(wide), "Check failed: input buffer->element_size() == 4 , 8 != 4");
  // The fix types read four bytes of the fill.
  tarq::Op* fix = pad(g, "fixfill", x, "CONSTANT", {0, 1, 1, 0}, "INT32", "pad-fix", 0, {1, 2, 3});
  EXPECT_FATAL(make_kernel(fix), "Check failed: constant_values_fix_.size() >= 4 , 3 < 4");
}
