// "cast": the conversions of every instance on the buffers' words, bfloat16 rounding and
// round trips, saturation, and the checks of the factory, the constructor and check_param.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bf16_math.h"
#include "kernel_harness.h"
#include "op/cast.h"

using namespace kernel_test;

namespace {

// The target type is given by the data_type attribute; the source type comes from the input op.
tarq::Op* cast(KernelGraph& g, const std::string& name, tarq::Op* input, const std::string& type) {
  return g.op("cast", name).input(input).attr("data_type", type).build();
}

// Lets a test name a float by its exact bit pattern where a decimal literal would be hard to read.
float from_bits(std::uint32_t bits) { return wesk::cpu::float_from_bits(bits); }

}  // namespace

TEST(Cast, FloatToIntegerTruncatesAndSaturates) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {7});
  tarq::Op* i32 = cast(g, "i32", x, "INT32");
  tarq::Op* i64 = cast(g, "i64", x, "INT64");
  tarq::Op* x8 = cast(g, "x8", x, "XINT8");
  // Covers truncation toward zero on both signs, plus the inputs for which a plain C++ conversion
  // to int is undefined: NaN gives 0, and 3.0e9 and -3.0e9 go to the nearest int limit.
  set_words<float>(x, {2.7f, -2.7f, limits::kNaNf, 3.0e9f, -3.0e9f, -1.5f, 300.7f});
  run_op(i32);
  run_op(i64);
  run_op(x8);
  const std::vector<int> expected = {2, -2, 0, limits::kMax32, limits::kMin32, -1, 300};
  EXPECT_EQ(words<int>(i32), expected);
  // INT64 buffers hold int32 words: the 64-bit result saturated into them.
  EXPECT_EQ(words<int>(i64), expected);
  // Read as 64-bit elements, the stored word is sign-extended: -1 stays -1 and does not become
  // 4294967295.
  EXPECT_EQ(external<std::int64_t>(i64)[5], -1);
  // No clamp to the 8-bit range.
  EXPECT_EQ(words<int>(x8), expected);
}

TEST(Cast, IntegersToFloatsAndIntegers) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {3}, "INT32");
  tarq::Op* f = cast(g, "f", x, "FLOAT32");
  tarq::Op* d = cast(g, "d", x, "FLOAT64");
  tarq::Op* i8 = cast(g, "i8", x, "XINT8");
  tarq::Op* i64 = cast(g, "i64", x, "INT64");
  // 16777217 is 2^24 + 1, which a float rounds to 16777216 and a double holds exactly. kMin32 is a
  // power of two and survives both.
  set_words<int>(x, {16777217, -7, limits::kMin32});
  run_op(f);
  run_op(d);
  run_op(i8);
  run_op(i64);
  EXPECT_EQ(words<float>(f), (std::vector<float>{16777216.0f, -7.0f, -2147483648.0f}));
  EXPECT_EQ(words<double>(d), (std::vector<double>{16777217.0, -7.0, -2147483648.0}));
  EXPECT_EQ(words<int>(i8), (std::vector<int>{16777217, -7, limits::kMin32}));
  EXPECT_EQ(external<std::int64_t>(i64), (std::vector<std::int64_t>{16777217, -7, limits::kMin32}));
}

TEST(Cast, Uint16IsReadAsTheBuffersWords) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {3}, "UINT16");
  tarq::Op* f = cast(g, "f", x, "FLOAT32");
  tarq::Op* d = cast(g, "d", x, "FLOAT64");
  // The same UINT16 input is served by different source types depending on the target, so both
  // instances are checked.
  EXPECT_TRUE((kernel_as<wesk::cpu::Cast<unsigned short, float>>(f) != nullptr));
  EXPECT_TRUE((kernel_as<wesk::cpu::Cast<int, double>>(d) != nullptr));
  // Values go in as 16-bit elements. 65535 would come out as -1 if the reading instance took them
  // as signed.
  set_external<std::uint16_t>(x, {65535, 1, 300});
  run_op(f);
  run_op(d);
  EXPECT_EQ(words<float>(f), (std::vector<float>{65535.0f, 1.0f, 300.0f}));
  EXPECT_EQ(words<double>(d), (std::vector<double>{65535.0, 1.0, 300.0}));
}

TEST(Cast, Bfloat16RoundsTiesToEvenAndRoundTrips) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {4});
  tarq::Op* bf = cast(g, "bf", x, "BFLOAT16");
  // This op and as_int read the output of bf, so bf has to run before them.
  tarq::Op* back = cast(g, "back", bf, "FLOAT32");
  tarq::Op* as_int = cast(g, "as_int", bf, "INT32");
  // A tie with an even upper half, a tie with an odd one, just above a tie, and 2.5.
  set_words<float>(x, {1.00390625f, 1.01171875f, from_bits(0x3F808001u), 2.5f});
  // Near 1 the bfloat16 step is 2^-7. 1.00390625 lies halfway between 0x3F80 and 0x3F81 and goes
  // to the even 0x3F80; 1.01171875 lies between 0x3F81 and 0x3F82 and goes up to 0x3F82. One bit
  // above the first tie is enough to round up to 0x3F81.
  run_op(bf);
  const std::vector<float> rounded = {1.0f, 1.015625f, 1.0078125f, 2.5f};
  EXPECT_TRUE(same_bits(words<float>(bf), rounded));
  EXPECT_EQ(external<std::uint16_t>(bf), (std::vector<std::uint16_t>{0x3F80, 0x3F82, 0x3F81, 0x4020}));
  run_op(back);
  EXPECT_TRUE(same_bits(words<float>(back), rounded));
  run_op(as_int);
  EXPECT_EQ(words<int>(as_int), (std::vector<int>{1, 1, 1, 2}));
  // An integer to bfloat16: rounded to the nearest float, then to bfloat16.
  tarq::Op* xi = g.data("xi", {2}, "INT32");
  tarq::Op* ibf = cast(g, "ibf", xi, "BFLOAT16");
  // At 256 the bfloat16 step is 2, so 257 is a tie between 256 and 258 and goes to 256, whose last
  // bit is even.
  set_words<int>(xi, {257, 3});
  run_op(ibf);
  EXPECT_EQ(words<float>(ibf), (std::vector<float>{256.0f, 3.0f}));
}

TEST(Cast, FloatToFloatAndDouble) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {3});
  tarq::Op* f = cast(g, "f", x, "FLOAT32");
  tarq::Op* d = cast(g, "d", x, "FLOAT64");
  set_words<float>(x, {0.1f, -0.0f, limits::kInff});
  run_op(f);
  run_op(d);
  // A comparison by bits is needed to see that the sign of -0.0f is kept.
  EXPECT_TRUE(same_bits(words<float>(f), std::vector<float>{0.1f, -0.0f, limits::kInff}));
  EXPECT_TRUE(same_bits(words<double>(d), std::vector<double>{static_cast<double>(0.1f), -0.0, limits::kInf}));
}

TEST(CastDeathTest, RefusedPairsShapesAndCounts) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2});
  // INT8 and UINT8 are refused as targets although XINT8 is accepted.
  EXPECT_FATAL(make_kernel(cast(g, "i8", x, "INT8")), "Not support Cast<FLOAT32, INT8>");
  EXPECT_FATAL(make_kernel(cast(g, "u8", x, "UINT8")), "Not support Cast<FLOAT32, UINT8>");
  tarq::Op* deep = g.data("deep", {1, 1, 1, 1, 1, 1, 2});
  EXPECT_FATAL(make_kernel(cast(g, "deep_cast", deep, "INT32")),
               "Check failed: tarq_tensor_i_dims.size() <= 6 , 7 > max_dim");
  // An output of another element count would be filled from past the input's end.
  tarq::Op* more = g.op("cast", "more").input(x).attr("data_type", "INT32").output_shape({3}).build();
  // The element count is checked on construction, before any run.
  EXPECT_FATAL(make_kernel(more), "Check failed: fmap_i_.num() == fmap_o_.num() , 2 != 3");
  // Same count, other dims: only the check run mode refuses it.
  tarq::Op* flat = g.data("flat", {4});
  tarq::Op* square = g.op("cast", "square").input(flat).attr("data_type", "INT32").output_shape({2, 2}).build();
  // Construction passes because both shapes hold 4 elements; the ranks 1 and 2 are compared in run
  // mode 11.
  CPUOPBase* k = make_kernel(square);
  EXPECT_FATAL(visit(k, 11), "Check failed: fmap_i_.size() == fmap_o_.size() 1 != 2");
  // Equal rank and equal count, 6 elements each, so the check gets as far as the single dims and
  // stops at the first pair, 2 against 3.
  tarq::Op* other = g.op("cast", "other").input(g.data("rows", {2, 3})).attr("data_type", "INT32")
                        .output_shape({3, 2}).build();
  EXPECT_FATAL(visit(make_kernel(other), 11), "Check failed: fmap_i_[i] == fmap_o_[i] , 2 != 3");
}
