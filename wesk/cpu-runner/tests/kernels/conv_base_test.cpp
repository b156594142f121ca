// The helpers beside the convolution base: flat indices and transposes, checked container
// access, and the element kinds of buffers.
#include "op/conv_base.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu_helper.h"
#include "cpu_op_choice.h"
#include "kernel_harness.h"

using namespace wesk::cpu;

TEST(ConvFlatIndex, CoordinatesAndOffsets) {
  // Row-major order, the last axis running fastest: 1 * 12 + 2 * 4 + 3 = 23.
  EXPECT_EQ(coord_to_index({1, 2, 3}, {2, 3, 4}), 23);
  EXPECT_EQ(index_to_coord(23, {2, 3, 4}), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(index_to_coord(0, {2, 3, 4}), (std::vector<int>{0, 0, 0}));
  // The products are taken in 64 bits.
  EXPECT_EQ(coord_to_index({70000, 0}, {70001, 70000}), std::int64_t{70000} * 70000);
  // The round trip alone would also hold for another axis order used both ways; the fixed values
  // above pin the order.
  for (std::int64_t i = 0; i < 24; ++i) EXPECT_EQ(coord_to_index(index_to_coord(i, {2, 3, 4}), {2, 3, 4}), i);
}

TEST(ConvFlatIndex, TransposeByAxisOrder) {
  // Output axis i is input axis order[i]: output (1, 0), flat index 2 of the [3, 2] result, is
  // input (0, 1), the value 1.
  EXPECT_EQ(transpose_data<int>({0, 1, 2, 3, 4, 5}, {2, 3}, {1, 0}), (std::vector<int>{0, 3, 1, 4, 2, 5}));
  // The identity order returns the data as it was; 0.5 would not survive a trip through an integer
  // type.
  EXPECT_EQ(transpose_data<float>({0.5f, 1, 2, 3, 4, 5}, {2, 3}, {0, 1}), (std::vector<float>{0.5f, 1, 2, 3, 4, 5}));
  // [2, 1, 3] to [3, 2, 1]: element (a, 0, c) goes to (c, a, 0).
  EXPECT_EQ(transpose_data<double>({0, 1, 2, 10, 11, 12}, {2, 1, 3}, {2, 0, 1}),
            (std::vector<double>{0, 10, 1, 11, 2, 12}));
}

TEST(CheckedAt, ThrowsTheStandardTexts) {
  // "bias" is present but empty, so its lookup succeeds and only the index into it can fail;
  // "weights" is absent.
  const std::map<std::string, std::vector<int>> inputs = {{"input", {7}}, {"bias", {}}};
  EXPECT_EQ(checked_at(checked_at(inputs, "input"), 0), 7);
  try {
    checked_at(inputs, "weights");
    ADD_FAILURE() << "no throw";
  } catch (const std::out_of_range& e) {
    // Both failures throw the same type, so only the exact text tells a missing key from a bad
    // index.
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }
  try {
    checked_at(checked_at(inputs, "bias"), 0);
    ADD_FAILURE() << "no throw";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid vector subscript");
  }
}

TEST(ElementKinds, WhatEachBufferHolds) {
  // Exactly one flag is true in each row: the kinds exclude one another, and width plays no part,
  // INT8 and INT64 both counting as Int.
  struct Case {
    const char* type;
    bool int_words;
    bool float_words;
    bool double_words;
  };
  const Case cases[] = {
      {"INT8", true, false, false},    {"UINT16", true, false, false},  {"XINT4", true, false, false},
      {"INT64", true, false, false},   {"FLOAT32", false, true, false}, {"BFLOAT16", false, true, false},
      {"FLOAT64", false, false, true},
  };
  for (const Case& c : cases) {
    const tarq::DataType t(c.type);
    EXPECT_EQ(holds_elements_of(Elem::Int, t), c.int_words) << c.type;
    EXPECT_EQ(holds_elements_of(Elem::Float, t), c.float_words) << c.type;
    EXPECT_EQ(holds_elements_of(Elem::Double, t), c.double_words) << c.type;
  }
  // Kinds are joined in list order by a comma with no space.
  EXPECT_EQ(class_signature("Conv2d", {elem_of<int>(), elem_of<double>()}), "Conv2d<int,double>");
  EXPECT_EQ(class_signature("X", {elem_of<float>()}), "X<float>");
}
