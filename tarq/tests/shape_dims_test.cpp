// The inline dimension store of tensors against plain vectors of the same values.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tarq/tensor/shape_dims.h"
#include "tarq/tensor/tensor.h"

namespace tarq {
namespace {

std::vector<std::int32_t> dims_of(size_t count, std::int32_t first) {
  std::vector<std::int32_t> dims;
  for (size_t i = 0; i < count; ++i) dims.push_back(first + static_cast<std::int32_t>(i));
  return dims;
}

// Every change of size between empty, inline and heap keeps exactly the assigned values.
TEST(ShapeDimsTest, AssignCopyAndMoveAcrossInlineAndHeap) {
  const std::vector<size_t> counts = {0, 1, ShapeDims::kInline, ShapeDims::kInline + 1, 20, 3, 9, 0};
  ShapeDims dims;
  std::int32_t first = 1;
  for (size_t count : counts) {
    const std::vector<std::int32_t> want = dims_of(count, first);
    first += 100;
    dims.assign(want.data(), want.data() + want.size());
    EXPECT_EQ(dims.to_vector(), want) << count;
    EXPECT_EQ(dims.size(), count);
    EXPECT_EQ(dims.empty(), count == 0);
    ShapeDims copy(dims);
    EXPECT_EQ(copy.to_vector(), want);
    ShapeDims assigned = ShapeDims(dims_of(30, -5));
    assigned = copy;
    EXPECT_EQ(assigned.to_vector(), want);
    ShapeDims moved(std::move(copy));
    EXPECT_EQ(moved.to_vector(), want);
    ShapeDims move_assigned(dims_of(2, 7));
    move_assigned = std::move(moved);
    EXPECT_EQ(move_assigned.to_vector(), want);
    EXPECT_TRUE(move_assigned == want);
  }
}

// Assigning a tensor's own dimensions to it again changes nothing.
TEST(ShapeDimsTest, AssignFromItsOwnValues) {
  for (size_t count : {size_t{3}, size_t{12}}) {
    const std::vector<std::int32_t> want = dims_of(count, 4);
    ShapeDims dims(want);
    dims.assign(dims.begin(), dims.end());
    EXPECT_EQ(dims.to_vector(), want);
    // A shorter prefix of its own values, out of a heap block into the inline store.
    dims.assign(dims.begin(), dims.begin() + 2);
    EXPECT_EQ(dims.to_vector(), dims_of(2, 4));
  }
}

TEST(ShapeDimsTest, TensorsKeepLongShapes) {
  const std::vector<int> shape = dims_of(9, 1);
  auto tensor = Tensor::create("t", shape, DataType("FLOAT32"));
  EXPECT_EQ(tensor->get_shape(), shape);
  EXPECT_EQ(tensor->get_dims(), shape);
  EXPECT_EQ(tensor->get_dim_num(), 9);
  EXPECT_EQ(tensor->get_dim_size(8), 9);
  EXPECT_EQ(tensor->get_element_num(), 362880);
}

}  // namespace
}  // namespace tarq
