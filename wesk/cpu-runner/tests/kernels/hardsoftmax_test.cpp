// "hard-softmax" / "hard-softmax-fix": bfloat16 patterns of the row softmax, the fixed-point
// step, the element conventions, ranks up to 6 and the overflowing row.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/hardsoftmax.h"

using namespace kernel_test;
using wesk::cpu::hard_softmax_fix;
using wesk::cpu::HardSoftmax;

namespace {

// Plain reference of a row of values (already scaled): each step as the vector unit takes it.
std::vector<std::uint16_t> reference_patterns(const std::vector<float>& x) {
  auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  auto from = [](std::uint32_t b) { return std::bit_cast<float>(b); };
  std::vector<float> e;
  for (float v : x) {
    std::uint32_t b = bits(std::exp(v));
    b += 0x7FFFu + ((b >> 16) & 1u);
    e.push_back(from(b & 0xFFFF0000u));
  }
  float lane[16] = {};
  for (size_t j = 0; j < e.size(); ++j) lane[j % 16] = e[j] + lane[j % 16];
  for (int width = 8; width >= 1; width /= 2)
    for (int j = 0; j < width; ++j) lane[j] = lane[j + width] + lane[j];
  const std::uint32_t s = bits(lane[0]);
  const std::uint32_t index = ((s >> 16) & 0x7Fu) + ((s >> 15) & 1u);
  const auto mantissa = static_cast<std::uint32_t>(std::lround(32768.0 / (128 + index)) - 128);
  const float r = from((mantissa << 16) + (((253u - (s >> 23)) & 0xFFu) << 23));
  std::vector<std::uint16_t> p;
  for (float v : e) {
    std::uint32_t b = bits(r * v);
    if ((b & 0x7F800000u) != 0) b += 0x7FFFu + ((b >> 16) & 1u);
    const auto pattern = static_cast<std::uint16_t>(b >> 16);
    p.push_back(pattern < 0x80u ? 0 : pattern);
  }
  return p;
}

// One op over an input of `shape` and type `in_type` with fix point `fp_in`, into an output
// of `out_type` (with fix point `fp_out` unless BFLOAT16).
struct RowSetup {
  std::vector<int> shape;
  std::string in_type = "INT8";
  int fp_in = 0;
  std::string out_type = "INT8";
  int fp_out = 7;
  int axis = -1;
  std::string op_type = "hard-softmax";
};

struct Built {
  tarq::Op* x;
  tarq::Op* y;
};

Built build(KernelGraph& g, const RowSetup& s) {
  tarq::Op* x = g.data("x", s.shape, s.in_type);
  set_fix_point(x, s.fp_in);
  OpBuilder b = g.op(s.op_type, "y");
  b.input(x).attr("axis", s.axis).attr("type", "").output_type(s.out_type);
  if (s.out_type != "BFLOAT16") b.fix_point(s.fp_out);
  return {x, b.build()};
}

// The patterns of one int8 row with fix point `fp_in`, read from a BFLOAT16 output.
std::vector<std::uint16_t> row_patterns(const std::vector<int>& row, int fp_in,
                                        const std::string& op_type = "hard-softmax") {
  KernelGraph g;
  const Built b = build(g, {{1, static_cast<int>(row.size())}, "INT8", fp_in, "BFLOAT16", 0, -1, op_type});
  set_words<int>(b.x, row);
  run_op(b.y);
  return bf16_patterns(words<float>(b.y));
}

// The values of one int8 row with fix point `fp_in` into `out_type` with fix point `fp_out`.
template <typename T>
std::vector<T> row_values(const std::vector<int>& row, int fp_in, const std::string& out_type, int fp_out) {
  KernelGraph g;
  const Built b = build(g, {{1, static_cast<int>(row.size())}, "INT8", fp_in, out_type, fp_out});
  set_words<int>(b.x, row);
  run_op(b.y);
  return words<T>(b.y);
}

std::vector<float> scaled(const std::vector<int>& row, int fp) {
  std::vector<float> x;
  for (int v : row) x.push_back(static_cast<float>(static_cast<std::int8_t>(v & 0xFF)) * std::ldexp(1.0f, -fp));
  return x;
}

}  // namespace

TEST(HardSoftmax, PatternsAndFixedPointValues) {
  struct Case {
    std::vector<int> row;
    int fp_in;
    std::vector<std::uint16_t> patterns;
    std::vector<int> int8_fp7;
  };
  const Case cases[] = {
      {{0, 0}, 3, {0x3F00, 0x3F00}, {64, 64}},
      {{0, 0, 0}, 0, {0x3EAB, 0x3EAB, 0x3EAB}, {43, 43, 43}},
      {{0}, 5, {0x3F80}, {127}},
      {{-16}, 2, {0x3F7F}, {127}},
      {{10, 20, 30}, 4, {0x3E21, 0x3E96, 0x3F0C}, {20, 38, 70}},
      {std::vector<int>(17, 64), 4, std::vector<std::uint16_t>(17, 0x3D70), std::vector<int>(17, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.row));
    for (const char* type : {"hard-softmax", "hard-softmax-fix"})
      EXPECT_EQ(row_patterns(c.row, c.fp_in, type), c.patterns) << type;
    EXPECT_EQ(reference_patterns(scaled(c.row, c.fp_in)), c.patterns);
    EXPECT_EQ(row_values<int>(c.row, c.fp_in, "INT8", 7), c.int8_fp7);
  }
}

TEST(HardSoftmax, FixedPointStepRoundsOddValuesUpAndSaturates) {
  // 0.50390625 * 256 + 0.5 = 129.5, a tie that bfloat16 breaks to 130.
  EXPECT_EQ(hard_softmax_fix(0x3F01, 256.0f, 0, 255), 130);
  EXPECT_EQ(hard_softmax_fix(0x3F80, 128.0f, -128, 127), 127);
  EXPECT_EQ(hard_softmax_fix(0x3E00, 128.0f, -128, 127), 16);
  // Beyond int32 the conversion saturates before the clamp (no wrap to a negative value).
  EXPECT_EQ(hard_softmax_fix(0x3F80, std::ldexp(1.0f, 40), limits::kMin32, limits::kMax32), limits::kMax32);
  EXPECT_EQ(hard_softmax_fix(0x3F80, std::ldexp(1.0f, 40), 0, 255), 255);
}

TEST(HardSoftmax, OutputKindsAndRanges) {
  // UINT8 takes the op's range; FLOAT64 the int32 range, so its values survive.
  EXPECT_EQ(row_values<int>({0, 0}, 0, "UINT8", 8), (std::vector<int>{128, 128}));
  EXPECT_EQ(row_values<double>({0, 0}, 0, "FLOAT64", 7), (std::vector<double>{64.0, 64.0}));
  EXPECT_EQ(row_values<double>({0}, 0, "FLOAT64", 40), (std::vector<double>{2147483647.0}));
  EXPECT_EQ(row_values<float>({10, 20, 30}, 4, "FLOAT32", 7), (std::vector<float>{20, 38, 70}));
}

TEST(HardSoftmax, ElementConventions) {
  // int8 elements are taken modulo 256: 200 is -56.
  EXPECT_EQ(row_patterns({200, 0}, 1), reference_patterns(scaled({-56, 0}, 1)));
  EXPECT_EQ(row_patterns({200, 0}, 1), row_patterns({-56, 0}, 1));
  EXPECT_NE(row_patterns({200, 0}, 1), reference_patterns({200.0f / 2, 0}));
  // A result below 2^-126 is 0, not a subnormal pattern (e^-88 is subnormal already).
  const std::vector<std::uint16_t> tiny = row_patterns({-88, 0}, 0);
  EXPECT_EQ(tiny[0], 0);
  EXPECT_EQ(tiny[1], 0x3F80);
  EXPECT_NE(row_patterns({-80, 0}, 0)[0], 0);

  // A BFLOAT16 input is the buffer's float; a BFLOAT16 output holds each pattern's float.
  KernelGraph g;
  const Built b = build(g, {{2, 3}, "BFLOAT16", 0, "BFLOAT16", 0});
  const std::vector<std::uint16_t> in = {0x0000, 0x3F80, 0x4000, 0xBF80, 0x3F00, 0x0000};
  set_words<float>(b.x, bf16_words(in));
  run_op(b.y);
  std::vector<float> expected;
  for (const std::vector<float>& row : {std::vector<float>{0.0f, 1.0f, 2.0f}, std::vector<float>{-1.0f, 0.5f, 0.0f}})
    for (std::uint16_t p : reference_patterns(row)) expected.push_back(wesk::cpu::bf16_from_bits(p));
  EXPECT_TRUE(same_bits(words<float>(b.y), expected));
  // Through the packed form a host sees the patterns themselves.
  std::vector<std::uint16_t> patterns;
  for (float v : expected) patterns.push_back(wesk::cpu::bf16_bits(v));
  EXPECT_EQ(external<std::uint16_t>(b.y), patterns);
}

TEST(HardSoftmax, AxisAndRanks) {
  KernelGraph g;
  tarq::Op* x3 = g.data("x3", {1, 2, 3}, "INT8");
  set_fix_point(x3, 0);
  tarq::Op* last = g.op("hard-softmax", "last").input(x3).attr("axis", -1).attr("type", "").output_type("INT8")
                       .fix_point(7).build();
  EXPECT_EQ(kernel_as<HardSoftmax<int>>(last)->axis(), 2);

  tarq::Op* x2 = g.data("x2", {2, 3}, "INT8");
  set_fix_point(x2, 0);
  tarq::Op* first = g.op("hard-softmax", "first").input(x2).attr("axis", 0).attr("type", "").output_type("INT8")
                        .fix_point(7).build();
  make_kernel(first);  // constructs; the axis is refused when it runs
  EXPECT_FATAL(run_op(first), "Check failed: axis_ == 1 , 0 != 1");

  // Ranks 5 and 6 compute their rows along the last axis too.
  for (const std::vector<int>& shape : {std::vector<int>{1, 1, 2, 1, 3}, std::vector<int>{1, 2, 1, 1, 1, 3}}) {
    KernelGraph h;
    const Built b = build(h, {shape, "INT8", 4, "INT8", 7});
    set_words<int>(b.x, {10, 20, 30, 0, 0, 0});
    set_words<int>(b.y, std::vector<int>(6, -1));
    run_op(b.y);
    EXPECT_EQ(words<int>(b.y), (std::vector<int>{20, 38, 70, 43, 43, 43}));
    KernelGraph k;
    RowSetup wrong{shape, "INT8", 4, "INT8", 7, 1};
    const Built w = build(k, wrong);
    const std::string last_axis = std::to_string(shape.size() - 1);
    EXPECT_FATAL(run_op(w.y), "Check failed: axis_ == " + last_axis + " , 1 != " + last_axis);
  }
}

TEST(HardSoftmax, ParameterChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3}, "INT8");
  set_fix_point(x, 0);
  tarq::Op* flat = g.op("hard-softmax", "flat").input(x).attr("axis", -1).attr("type", "").output_type("INT8")
                       .fix_point(7).output_shape({6}).build();
  EXPECT_FATAL(visit(make_kernel(flat), 11), "Check failed: fmap_i_.size() == fmap_o_.size() 2 != 1");
  tarq::Op* swapped = g.op("hard-softmax", "swapped").input(x).attr("axis", -1).attr("type", "").output_type("INT8")
                          .fix_point(7).output_shape({3, 2}).build();
  EXPECT_FATAL(visit(make_kernel(swapped), 11), "Check failed: fmap_i_[i] == fmap_o_[i] , 2 != 3");
  tarq::Op* small = g.op("hard-softmax", "small").input(x).attr("axis", -1).attr("type", "").output_type("INT8")
                        .fix_point(7).output_shape({2, 2}).build();
  EXPECT_FATAL(make_kernel(small), "Check failed: fmap_i_.num() == fmap_o_.num() , 6 != 4");
  tarq::Op* x7 = g.data("x7", {1, 1, 1, 1, 1, 1, 2}, "INT8");
  set_fix_point(x7, 0);
  tarq::Op* deep = g.op("hard-softmax", "deep").input(x7).attr("axis", -1).attr("type", "").output_type("INT8")
                       .fix_point(7).build();
  EXPECT_FATAL(make_kernel(deep), "Check failed: tarq_tensor_i_dims.size() <= 6 , 7 > max_dim");
}

// A row whose exponentials overflow is computed with its maximum taken off first.
TEST(HardSoftmax, OverflowingRowStaysFinite) {
  KernelGraph g;
  const Built b = build(g, {{2, 3}, "INT8", 0, "BFLOAT16", 0});
  set_words<int>(b.x, {127, 126, 100, 1, 2, 3});
  run_op(b.y);
  const std::vector<float> y = words<float>(b.y);
  float sum = 0.0f;
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(std::isfinite(y[k])) << k;
    sum += y[k];
  }
  EXPECT_NEAR(sum, 1.0f, 0.02f);
  EXPECT_EQ(bf16_patterns({y[0], y[1], y[2]}), reference_patterns({0.0f, -1.0f, -27.0f}));
  // The ordinary row keeps the bits of the plain computation.
  EXPECT_EQ(bf16_patterns({y[3], y[4], y[5]}), reference_patterns({1.0f, 2.0f, 3.0f}));
}

TEST(HardSoftmax, CloseToDoubleSoftmax) {
  std::mt19937 rng(63);
  std::uniform_int_distribution<int> value(-128, 127);
  std::uniform_int_distribution<int> length(1, 40);
  for (int trial = 0; trial < 30; ++trial) {
    std::vector<int> row(static_cast<size_t>(length(rng)));
    for (int& v : row) v = value(rng);
    const std::vector<std::uint16_t> p = row_patterns(row, 5);
    ASSERT_EQ(p, reference_patterns(scaled(row, 5)));
    const std::vector<float> x = scaled(row, 5);
    double sum = 0.0;
    for (float v : x) sum += std::exp(static_cast<double>(v));
    for (size_t k = 0; k < row.size(); ++k)
      EXPECT_NEAR(wesk::cpu::bf16_from_bits(p[k]), std::exp(static_cast<double>(x[k])) / sum, 0.01) << k;
  }
}
