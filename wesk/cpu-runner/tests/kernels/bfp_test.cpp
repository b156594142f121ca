// Block floating point: the block converters of the convolution base, the emulation of a
// tensor's settings, and the shape helpers beside the fix-point convolution. Expected values
// are worked out by hand in the comments.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/conv2d_fix.h"
#include "op/conv_base.h"

using namespace kernel_test;
using namespace wesk::cpu;

namespace {

constexpr float kSentinel = -777.0f;

std::vector<float> convert(const std::vector<float>& in, int block, int mode = 0) {
  std::vector<float> out(in.size(), kSentinel);
  to_bfp(in.data(), out.data(), static_cast<std::int32_t>(in.size()), 16, block, mode);
  return out;
}

std::vector<float> convert_shared(const std::vector<float>& in, int block, int sub, int shift, int mode = 0) {
  std::vector<float> out(in.size(), kSentinel);
  to_bfp_prime_shared(in.data(), out.data(), static_cast<std::int32_t>(in.size()), 16, block, sub, shift, mode);
  return out;
}

std::vector<float> emulate(std::vector<float> data, const std::array<std::int64_t, 4>& shape, const std::string& method,
                           int block, int axis, bool blocks = true, int sub = 1, int shift = 0, int mode = 0) {
  apply_bfp_method(data.data(), static_cast<std::uint32_t>(data.size()), shape, method, block, axis, sub, shift, mode,
                   blocks);
  return data;
}

float bits_float(std::uint32_t bits) { return std::bit_cast<float>(bits); }

}  // namespace

// ---------------------------------------------------------------------------------------
// to_bfp

TEST(ToBfp, ExponentOfTheLargestElement) {
  // [1.0, 0.3]: exponent field 127, step 2^(127 - 133) = 2^-6; 0.3 / 2^-6 = 19.2 to 19, so
  // 19 / 64 = 0.296875.
  EXPECT_TRUE(same_bits(convert({1.0f, 0.3f}, 2), std::vector<float>{1.0f, 0.296875f}));
  EXPECT_TRUE(same_bits(convert({0.0f, 0.0f, 0.0f}, 3), std::vector<float>{0.0f, 0.0f, 0.0f}));
  // A mantissa of the largest element rounding to 128 takes the next exponent:
  // 1.999 / 2^-6 = 127.94 to 128; at 2^-5, 1.999 is 63.97 to 64 and 0.01 is 0.32 to 0.
  EXPECT_TRUE(same_bits(convert({1.999f, 0.01f}, 2), std::vector<float>{2.0f, 0.0f}));
  // Infinities and NaNs pass unchanged and count as exponent 0.
  const float inf = limits::kInff;
  const std::vector<float> out = convert({inf, 2.0f, limits::kNaNf, 0.3f}, 4);
  EXPECT_EQ(out[0], inf);
  EXPECT_EQ(out[1], 2.0f);
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_EQ(out[3], 0.3125f);  // step 2^-5: 9.6 to 10
}

TEST(ToBfp, BlockOfOneKeepsSevenBits) {
  // Every element its own block: 64 to 127 steps of its own binade.
  EXPECT_TRUE(same_bits(convert({1.99f, 3.14159f, -0.7f, 1.996f}, 1),
                        std::vector<float>{1.984375f,   // 127.36 to 127, / 64
                                           3.15625f,    // 100.53 to 101, / 32
                                           -0.703125f,  // -89.6 to -90, / 128
                                           2.0f}));     // 127.74 to 128: one binade up
}

TEST(ToBfp, TieRulesOfTheRoundingCodes) {
  // 1 + 2^-7 is 64.5 steps of 2^-6.
  const float tie = 1.0078125f;
  struct Case {
    int mode;
    float positive;
    float negative;
  };
  const Case cases[] = {
      {0, 1.015625f, -1.015625f},  // away from zero
      {1, 1.015625f, -1.0f},       // toward plus infinity
      {2, 1.0f, -1.0f},            // to even
      {7, 1.015625f, -1.015625f},  // another code rounds as 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert({tie}, 1, c.mode)[0], c.positive) << c.mode;
    EXPECT_EQ(convert({-tie}, 1, c.mode)[0], c.negative) << c.mode;
  }
}

// Changed behaviour: the trailing partial block was left unwritten; it is now converted as a
// shorter block of its own.
TEST(ToBfp, TrailingPartialBlockIsConvertedOnItsOwn) {
  std::vector<float> in(20, 100.0f);
  const std::vector<float> tail = {0.3f, 0.7f, 0.01f, 0.02f};
  std::copy(tail.begin(), tail.end(), in.begin() + 16);
  const std::vector<float> out = convert(in, 8);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 100.0f) << i;
  // Exponent of 0.7 (field 126): step 2^-7.
  EXPECT_TRUE(same_bits(std::vector<float>(out.begin() + 16, out.end()),
                        std::vector<float>{0.296875f, 0.703125f, 0.0078125f, 0.0234375f}));
  EXPECT_FATAL(convert({1.0f}, 0), "Check failed: block_size >= 1 , \"block_size\" is 0");
}

// ---------------------------------------------------------------------------------------
// to_bfp_prime_shared

TEST(ToBfpPrimeShared, SubBlocksLieUpToTheLimitBelowTheBlock) {
  // Block E = 129 (4.0); shift bits 2, so a sub-block lies at most 3 below.
  //   [4, 1, 0.5]: its own 129, step 2^-4: all exact.
  //   [0.25, 0.125, 0.0625]: its own 125 is 4 below, so 126, step 2^-7: exact.
  //   [3, 0.1]: 128, step 2^-5: 0.1 is 3.2 steps, 3 / 32 = 0.09375.
  // Changed behaviour: the last two elements formed no whole sub-block and came out 0; they
  // are now a shorter sub-block of their own.
  const std::vector<float> in = {4.0f, 1.0f, 0.5f, 0.25f, 0.125f, 0.0625f, 3.0f, 0.1f};
  EXPECT_TRUE(same_bits(convert_shared(in, 8, 3, 2),
                        std::vector<float>{4.0f, 1.0f, 0.5f, 0.25f, 0.125f, 0.0625f, 3.0f, 0.09375f}));
}

TEST(ToBfpPrimeShared, ShiftLimitDecidesThePrecisionOfSmallSubBlocks) {
  // [4.0, 0.1] in sub-blocks of 1. Limit 0: 0.1 at the block's 2^-4 steps: 1.6 to 2, 0.125.
  // Limit 7: 0.1 at its own exponent 123, step 2^-10: 102.4 to 102, 0.099609375.
  EXPECT_TRUE(same_bits(convert_shared({4.0f, 0.1f}, 2, 1, 0), std::vector<float>{4.0f, 0.125f}));
  EXPECT_TRUE(same_bits(convert_shared({4.0f, 0.1f}, 2, 1, 3), std::vector<float>{4.0f, 0.099609375f}));
}

TEST(ToBfpPrimeShared, TiesAndShortBlocks) {
  // 1 + 2^-7 alone: mantissa 2^23 + 2^16 shifted right by 17, a remainder of exactly half.
  const float tie = 1.0078125f;
  struct Case {
    int mode;
    float positive;
    float negative;
  };
  const Case cases[] = {{0, 1.015625f, -1.015625f}, {1, 1.015625f, -1.0f}, {2, 1.0f, -1.0f}, {5, 1.0f, -1.0f}};
  for (const Case& c : cases) {
    EXPECT_EQ(convert_shared({tie}, 1, 1, 0, c.mode)[0], c.positive) << c.mode;
    EXPECT_EQ(convert_shared({-tie}, 1, 1, 0, c.mode)[0], c.negative) << c.mode;
  }
  // Ten elements in blocks of 8: the last two are a block of their own (exponent of 0.7).
  std::vector<float> in(10, 64.0f);
  in[8] = 0.7f;
  in[9] = -0.3f;
  const std::vector<float> out = convert_shared(in, 8, 4, 0);
  EXPECT_EQ(out[7], 64.0f);
  EXPECT_EQ(out[8], 0.703125f);
  EXPECT_EQ(out[9], -0.296875f);
  // A block holding an infinity or NaN is NaN throughout; the next block is not.
  const std::vector<float> nan_block = convert_shared({1.0f, limits::kInff, 2.0f, 3.0f}, 2, 1, 0);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(nan_block[0]), 0x7FFFFFFFu);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(nan_block[1]), 0x7FFFFFFFu);
  EXPECT_TRUE(same_bits(std::vector<float>{nan_block[2], nan_block[3]}, std::vector<float>{2.0f, 3.0f}));
  // Zeros stay zeros.
  EXPECT_TRUE(same_bits(convert_shared({0.0f, 0.0f}, 2, 1, 0), std::vector<float>{0.0f, 0.0f}));
}

TEST(ToBfpPrimeShared, RefusesBadBlockSettings) {
  EXPECT_FATAL(convert_shared({1.0f}, 0, 1, 0), "Check failed: block_size >= 1 , \"block_size\" is 0");
  EXPECT_FATAL(convert_shared({1.0f}, 4, 0, 0), "Check failed: sub_block_size >= 1 , \"sub_block_size\" is 0");
  EXPECT_FATAL(convert_shared({1.0f}, 4, 2, 31),
               "Check failed: sub_block_shift_bits >= 0 && sub_block_shift_bits <= 30 , \"sub_block_shift_bits\" is 31");
  EXPECT_FATAL(convert_shared({1.0f}, 4, 2, -1),
               "Check failed: sub_block_shift_bits >= 0 && sub_block_shift_bits <= 30 , \"sub_block_shift_bits\" is -1");
  // 30 bits is the largest limit.
  EXPECT_EQ(convert_shared({1.0f}, 4, 2, 30)[0], 1.0f);
}

// ---------------------------------------------------------------------------------------
// The emulation

TEST(BfpEmulation, OutputRoundingIsBfloat16Only) {
  // Ties to even on bit 16: 1 + 2^-8 to 1, 1 + 3 * 2^-8 to 1 + 2^-6. Subnormals become a
  // zero of their sign, -0 becomes +0, NaN stays NaN. The method plays no part.
  const std::vector<float> out = emulate({1.00390625f, 1.01171875f, 1e-40f, -1e-40f, -0.0f, limits::kNaNf,
                                          limits::kInff, bits_float(0x3F818000u)},
                                         {1, 1, 1, 8}, "NOT A METHOD", 3, 0, false);
  EXPECT_TRUE(same_bits(std::vector<float>{out[0], out[1], out[2], out[3], out[4]},
                        std::vector<float>{1.0f, 1.015625f, 0.0f, -0.0f, 0.0f}));
  EXPECT_TRUE(std::isnan(out[5]));
  EXPECT_EQ(out[6], limits::kInff);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[7]), 0x3F820000u);
  // Method "none" with blocks: only the two roundings.
  EXPECT_TRUE(same_bits(emulate({1.00390625f, 0.3f}, {1, 1, 1, 2}, "none", 4, -1),
                        std::vector<float>{1.0f, bits_float(0x3E9A0000u)}));
}

TEST(BfpEmulation, AxisMinusOnePadsTheChannels) {
  // 6 channels in blocks of 4: padded to 8, blocks [c0..c3] and [c4, c5, 0, 0] per position;
  // the padding never comes back.
  const std::vector<float> in = {64.0f, 0.75f, 0.3f, 1.0f, 0.25f, 0.2f, 0.5f, 0.5f, 0.5f, 0.5f, 96.0f, 0.1f};
  const std::vector<float> out = emulate(in, {1, 1, 2, 6}, "to_bfp", 4, -1);
  EXPECT_TRUE(same_bits(out, std::vector<float>{64.0f, 1.0f, 0.0f, 1.0f,  // 64's step 1: 0.75 to 1, 0.3 to 0
                                                0.25f, 0.19921875f,       // 0.25's 2^-8: 51.25 to 51
                                                0.5f, 0.5f, 0.5f, 0.5f,   // exact
                                                96.0f, 0.0f}));           // 96's step 1
}

TEST(BfpEmulation, OtherAxesLetBlocksRunAcrossRows) {
  // Shape {2, 1, 1, 3}, block 4 on axis 0: padded to {4, 1, 1, 3}; the first block is row 0
  // and the first element of row 1.
  const std::vector<float> out = emulate({0.3f, 0.2f, 0.1f, 16.0f, 0.3f, 0.2f}, {2, 1, 1, 3}, "to_bfp", 4, 0);
  // Block 1 (step 2^-2 of 16.0): 0.3, 0.2, 0.1 to 0.25, 0.25, 0 (0.4 to 0); 16.
  // Block 2: 0.3, 0.2 with their own step 2^-8 (field 125): 76.8 to 77, 51.2 to 51.
  EXPECT_TRUE(same_bits(out, std::vector<float>{0.25f, 0.25f, 0.0f, 16.0f, bits_float(0x3E9A0000u),
                                                bits_float(0x3E4C0000u)}));
}

TEST(BfpEmulation, MethodsAndTheirNames) {
  const std::vector<float> in = {4.0f, 1.0f, 0.5f, 0.25f, 0.125f, 0.0625f, 3.0f, 0.1f};
  const std::vector<float> shared = emulate(in, {1, 1, 1, 8}, "to_bfp_prime_shared", 8, 3, true, 3, 2);
  EXPECT_TRUE(same_bits(emulate(in, {1, 1, 1, 8}, "to_bfp_prime", 8, 3, true, 3, 2), shared));
  // 0.1 comes out at the sub-block's 2^-5 steps, bfloat16 of 0.09375 being itself.
  EXPECT_EQ(shared[7], 0.09375f);
  EXPECT_FATAL(emulate(in, {1, 1, 1, 8}, "TO_BFP", 8, 3), "Unsupported bfp_method: TO_BFP.");
  EXPECT_FATAL(emulate(in, {1, 1, 1, 8}, "to_bfp", 0, 3),
               "Check failed: b_ > 0 Division by 0 or minus in align_upper, 8 align to 0 for \"block_size\"");
  EXPECT_FATAL(emulate(in, {1, 1, 1, 8}, "to_bfp", 4, 4), "Check failed: axis >= -4 && axis < 4 , 4 out of range");
  EXPECT_FATAL(emulate(in, {1, 1, 1, 8}, "to_bfp", 4, -5), "Check failed: axis >= -4 && axis < 4 , -5 out of range");
  EXPECT_FATAL(emulate(in, {1, 1, 1, 8}, "to_bfp_prime_shared", 4, 3, true, 0, 0),
               "Check failed: sub_block_size >= 1 , \"sub_block_size\" is 0");
  EXPECT_FATAL(emulate(in, {1, 1, 2, 8}, "none", 4, 3),
               "Check failed: count == shape[0] * shape[1] * shape[2] * shape[3] , 8 != (1, 1, 2, 8)");
  // Unused settings are not looked at: a sub-block size of 0 with "to_bfp".
  EXPECT_EQ(emulate(in, {1, 1, 1, 8}, "to_bfp", 8, 3, true, 0, 99)[0], 4.0f);
}

TEST(BfpEmulation, SettingsOfATensor) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 1, 1, 2});
  const tarq::Tensor* t = x->get_output_tensor();
  const FMap_t shape(1, 1, 1, 1, 2);
  // No settings: method "none", only bfloat16.
  std::vector<float> data = {1.00390625f, -0.0f};
  apply_bfp(data.data(), shape, t, true);
  EXPECT_TRUE(same_bits(data, std::vector<float>{1.0f, 0.0f}));
  // "to_bfp" blocks of 1; the default "STD_ROUND" is code 0 (ties away from zero), KVU_ROUND
  // ties toward plus infinity, PY3_ROUND to even.
  set_tensor_attr(x, "bfp_method", "to_bfp");
  struct Case {
    const char* round_mode;
    float positive;
    float negative;
  };
  const Case cases[] = {{nullptr, 1.015625f, -1.015625f},
                        {"STD_ROUND", 1.015625f, -1.015625f},
                        {"KVU_ROUND", 1.015625f, -1.0f},
                        {"PY3_ROUND", 1.0f, -1.0f}};
  for (const Case& c : cases) {
    if (c.round_mode) set_tensor_attr(x, "round_mode", c.round_mode);
    data = {1.0078125f, -1.0078125f};
    apply_bfp(data.data(), shape, t, true);
    EXPECT_TRUE(same_bits(data, std::vector<float>{c.positive, c.negative})) << (c.round_mode ? c.round_mode : "none");
  }
  EXPECT_EQ(round_mode_to_int(), (std::map<std::string, std::int32_t>{{"STD_ROUND", 0}, {"KVU_ROUND", 1},
                                                                      {"PY3_ROUND", 2}}));
  // The round mode is checked also when only bfloat16 rounding follows.
  set_tensor_attr(x, "round_mode", "ROUND");
  EXPECT_FATAL(apply_bfp(data.data(), shape, t, false),
               "Check failed: round_mode_to_int.count(round_mode) invalid round mode: ROUND");
}

TEST(BfpEmulation, IntegerSettingsBeyond32BitsAreRefusedNotWrapped) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 1, 1, 2});
  const tarq::Tensor* t = x->get_output_tensor();
  set_tensor_attr(x, "bfp_method", "to_bfp_prime_shared");
  set_tensor_attr(x, "block_size", std::int64_t{2});
  // 2^32 would wrap to 0 bits.
  set_tensor_attr(x, "sub_block_shift_bits", std::int64_t{1} << 32);
  std::vector<float> data = {1.0f, 2.0f};
  EXPECT_FATAL(apply_bfp(data.data(), FMap_t(1, 1, 1, 1, 2), t, true),
               "Check failed: sub_block_shift_bits >= 0 && sub_block_shift_bits <= 30 , \"sub_block_shift_bits\" is "
               "2147483647");
  set_tensor_attr(x, "sub_block_shift_bits", std::int64_t{0});
  // 2^32 + 1 would wrap to a block of 1.
  set_tensor_attr(x, "block_size", (std::int64_t{1} << 32) + 1);
  EXPECT_FATAL(apply_bfp(data.data(), FMap_t(1, 1, 1, 1, 2), t, true), "Check failed: padded element count <= INT32_MAX");
  set_tensor_attr(x, "block_size", -(std::int64_t{1} << 32));
  EXPECT_FATAL(apply_bfp(data.data(), FMap_t(1, 1, 1, 1, 2), t, true),
               "Check failed: b_ > 0 Division by 0 or minus in align_upper, 1 align to -2147483648");
  set_tensor_attr(x, "block_size", std::int64_t{2});
  set_tensor_attr(x, "axis", std::int64_t{1} << 40);
  EXPECT_FATAL(apply_bfp(data.data(), FMap_t(1, 1, 1, 1, 2), t, true),
               "Check failed: axis >= -4 && axis < 4 , 2147483647 out of range");
}

TEST(BfpEmulation, PadToShape) {
  // {1, 1, 2, 2} into {1, 2, 3, 3}: runs of 2 into rows of 3.
  EXPECT_EQ(pad_to_shape({1, 2, 3, 4}, {1, 1, 2, 2}, {1, 2, 3, 3}),
            (std::vector<float>{1, 2, 0, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(pad_to_shape({1, 2}, {1, 1, 1, 2}, {1, 1, 1, 2}), (std::vector<float>{1, 2}));
  EXPECT_FATAL(pad_to_shape({1, 2}, {1, 1, 1, 2}, {1, 1, 1, 1}), "Check failed: larger_shape[i] >= shape[i]");
  EXPECT_FATAL(pad_to_shape({1, 2, 3}, {1, 1, 1, 2}, {1, 1, 1, 4}), "Check failed: data.size() == shape element count");
}

TEST(BfpEmulation, AlignUpper) {
  EXPECT_EQ(align_upper(5, 4), 8);
  EXPECT_EQ(align_upper(8, 4), 8);
  EXPECT_EQ(align_upper(0, 3), 0);
  EXPECT_EQ(align_upper(5, 1), 5);
  EXPECT_EQ(align_upper(-3, 4), 4);  // a - (a mod b) + b with a truncating remainder
  EXPECT_FATAL(align_upper(5, 0), "Check failed: b_ > 0 Division by 0 or minus in align_upper, 5 align to 0");
  EXPECT_FATAL(align_upper(5, -2), "Check failed: b_ > 0 Division by 0 or minus in align_upper, 5 align to -2");
  EXPECT_FATAL(align_upper(std::numeric_limits<std::int32_t>::max() - 1, 4), "Check failed: align_upper(a, b) <= INT32_MAX");
}

// ---------------------------------------------------------------------------------------
// Shapes

TEST(FixShapes, StridesCoordinatesAndCrops) {
  EXPECT_EQ(shape_strides({2, 3, 4}), (std::vector<std::int64_t>{12, 4, 1}));
  EXPECT_EQ(shape_strides({}), (std::vector<std::int64_t>{}));
  EXPECT_EQ(shape_strides({70000, 70000, 2}), (std::vector<std::int64_t>{140000, 2, 1}));
  EXPECT_EQ(offset_to_coords(7, {2, 3, 4}), (std::vector<std::int64_t>{0, 1, 3}));
  EXPECT_EQ(offset_to_coords(23, {2, 3, 4}), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(crop_to_shape<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {2, 5}, {2, 3}), (std::vector<int>{0, 1, 2, 5, 6, 7}));
  EXPECT_EQ(crop_to_shape<double>({1, 2, 3, 4}, {2, 2}, {2, 2}), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(crop_to_shape<float>({1, 2, 3, 4}, {2, 2}, {0, 2}), (std::vector<float>{}));
  EXPECT_EQ(crop_to_shape<float>({1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2}, {2, 1, 1}), (std::vector<float>{1, 5}));
}

TEST(FixShapes, CropRefusals) {
  EXPECT_FATAL(crop_to_shape<int>({1, 2}, {2}, {1, 2}), "Check failed: input_shape.size() == output_shape.size() ");
  EXPECT_FATAL(crop_to_shape<int>({1, 2, 3}, {2, 2}, {1, 1}), "Check failed: input_data_num == shape_size , 3 != 4");
  // An output dim above the input's would read past the rows.
  EXPECT_FATAL(crop_to_shape<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {2, 5}, {2, 6}),
               "Check failed: output_shape[i] >= 0 && output_shape[i] <= input_shape[i] , dim 1: (2, 6) from (2, 5)");
  EXPECT_FATAL(crop_to_shape<int>({0, 1}, {1, 2}, {-1, 2}),
               "Check failed: output_shape[i] >= 0 && output_shape[i] <= input_shape[i] , dim 0: (-1, 2) from (1, 2)");
}
