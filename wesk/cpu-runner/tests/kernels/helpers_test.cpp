// Shapes, attribute access, the fatal guards of the kernels and the fix-point rescale.
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <string>
#include <vector>

#include "cpu_helper.h"
#include "fix_rescale.h"
#include "kernel_harness.h"

using namespace wesk::cpu;
using kernel_test::KernelGraph;

TEST(VecMul, ElementCountsInSixtyFourBits) {
  EXPECT_EQ(get_vec_mul({}), 0);
  EXPECT_EQ(get_vec_mul({7}), 7);
  EXPECT_EQ(get_vec_mul({2, 3, 4}), 24);
  EXPECT_EQ(get_vec_mul({0, 5}), 0);
  EXPECT_EQ(get_vec_mul({65536, 65536, 65536}), std::int64_t{1} << 48);
}

TEST(VecMulDeathTest, ProductsBeyondSixtyFourBitsAreFatal) {
  EXPECT_FATAL(get_vec_mul({2147483647, 2147483647, 2147483647}),
               "Check failed: get_vec_mul(shape) fits 64 bits , [2147483647, 2147483647, 2147483647]");
}

TEST(OpAttrs, RequiredAndDefaulted) {
  KernelGraph g;
  tarq::Op* op = g.data("x", {2, 3});
  op->set_attr("axis", 3);
  op->set_attr("global", true);
  op->set_attr("scales", std::vector<float>{0.5f, 0.25f});
  EXPECT_EQ(get_op_attr<int>(op, "axis"), 3);
  EXPECT_THROW(get_op_attr<float>(op, "axis"), std::bad_any_cast);
  EXPECT_TRUE(get_attr_or_default<bool>(op, "global", false));
  EXPECT_TRUE(get_attr_or_default<bool>(op, "count_include_pad", true));
  EXPECT_FALSE(get_attr_or_default<bool>(op, "count_include_invalid", false));
  EXPECT_EQ(get_attr_or_default<int>(op, "group", 1), 1);
  EXPECT_THROW(get_attr_or_default<bool>(op, "axis", true), std::bad_any_cast);
  EXPECT_EQ(get_op_list_attr<float>(op, "scales", 2), (std::vector<float>{0.5f, 0.25f}));
}

TEST(OpAttrsDeathTest, MissingAttributesAndShortLists) {
  KernelGraph g;
  tarq::Op* op = g.data("x", {2, 3});
  op->set_attr("scales", std::vector<float>{0.5f});
  EXPECT_FATAL(get_op_attr<int>(op, "axis"), "Not found attr axis");
  EXPECT_FATAL(get_op_list_attr<int>(op, "zero_points", 1), "Not found attr zero_points");
  EXPECT_FATAL(get_op_list_attr<float>(op, "scales", 2), "Check failed: scales.size() >= 2 , 1 < 2");
}

TEST(Guards, PassingChecksReturnWhatTheyChecked) {
  const std::vector<int> pads = {1, 0, 2, 0};
  EXPECT_EQ(&check_list_size(pads, 4, "pad"), &pads);
  check_broadcastable({3, 1}, {2, 3, 4}, "input");
  check_broadcastable({4}, {2, 3, 4}, "input");
  check_broadcastable({}, {2, 3, 4}, "input");
  check_broadcastable({2, 3, 4}, {2, 3, 4}, "input");
  EXPECT_EQ(check_axis(-1, 4, "axis"), 3);
  EXPECT_EQ(check_axis(-4, 4, "axis"), 0);
  EXPECT_EQ(check_axis(3, 4, "axis"), 3);
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3});
  check_buffer_elements(kernel_test::buffer(x), 6, "input");
  check_buffer_elements(kernel_test::buffer(x), 0, "input");
}

TEST(GuardsDeathTest, FailedGuardsEndTheProcessWithTheirTexts) {
  EXPECT_FATAL(check_list_size(std::vector<float>{}, 1, "x_scale"), "Check failed: x_scale.size() >= 1 , 0 < 1");
  // A kernel's own check text, as its check_param words it.
  EXPECT_FATAL(check_list_size(std::vector<int>{1, 2}, 6, "pad", "pad_.size() == 6"),
               "Check failed: pad_.size() == 6 , 2 < 6");
  EXPECT_FATAL(check_broadcastable({2}, {2, 3, 4}, "input"),
               "Check failed: input broadcastable to the output , [2] vs [2, 3, 4]");
  EXPECT_FATAL(check_broadcastable({1, 2, 3, 4}, {3, 4}, "other"),
               "Check failed: other broadcastable to the output , [1, 2, 3, 4] vs [3, 4]");
  EXPECT_FATAL(check_axis(4, 4, "axis"), "Check failed: axis >= -4 && axis < 4 , 4 out of range");
  EXPECT_FATAL(check_axis(-5, 4, "axis_[i]", "axis_[i] < (int)fmap_i_.ndims()"),
               "Check failed: axis_[i] < (int)fmap_i_.ndims() , -5 out of range");
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3});
  EXPECT_FATAL(check_buffer_elements(kernel_test::buffer(x), 7, "out"), "Check failed: out->data_num() >= 7 , 6 < 7");
  EXPECT_FATAL(check_buffer_elements(nullptr, 1, "bias"), "Check failed: bias != nullptr ");
}

TEST(FixRescale, RoundsIntegersAndMultipliesFloats) {
  EXPECT_EQ(fix_scale(-3), 0.125);
  EXPECT_EQ(fix_scale(40), 1099511627776.0);
  EXPECT_EQ(fix_rescale<int>(5, -1, RoundMode::STD_ROUND, -128, 127), 2);  // 2.5 to even
  EXPECT_EQ(fix_rescale<int>(7, -1, RoundMode::STD_ROUND, -128, 127), 4);
  EXPECT_EQ(fix_rescale<int>(-5, -1, RoundMode::PY3_ROUND, -128, 127), -2);
  EXPECT_EQ(fix_rescale<int>(100, 1, RoundMode::STD_ROUND, -128, 127), 127);
  EXPECT_EQ(fix_rescale<int>(-100, 1, RoundMode::STD_ROUND, -128, 127), -128);
  EXPECT_EQ(fix_rescale<int>(3, 2, RoundMode::STD_ROUND, 0, 255), 12);
  EXPECT_EQ(fix_rescale<float>(3, -2, RoundMode::STD_ROUND, -128, 127), 0.75f);
  EXPECT_EQ(fix_rescale<float>(1000, 1, RoundMode::STD_ROUND, -128, 127), 2000.0f);  // no clamp
  EXPECT_EQ(fix_rescale<double>(1e10, 4, RoundMode::STD_ROUND, -128, 127), 1.6e11);
  EXPECT_EQ(fix_rescale<double>(-0.5, -1, RoundMode::STD_ROUND, 0, 0), -0.25);
}
