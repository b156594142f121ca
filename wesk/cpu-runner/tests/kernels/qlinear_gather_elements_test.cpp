// "qlinear-gather-elements": output (i, j, k) takes the input at (i, j, k) with the axis
// coordinate read from the indices; checked against a plain loop on every rank and axis.
#include "op/qlinear_gather_elements.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"

using namespace kernel_test;
using wesk::cpu::QGather_Elements;

namespace {

// No output shape is given: the graph takes it from the indices, as the first test asserts. Tests
// that put several ops into one graph pass a name for each.
tarq::Op* gather(KernelGraph& g, tarq::Op* x, tarq::Op* indices, int axis, const std::string& type,
                 const std::string& name = "y") {
  return g.op("qlinear-gather-elements", name).input(x).input("indices", indices).attr("axis", axis).output_type(type).build();
}

// Row-major offset, built from the outermost dim inwards: {1, 2} in dims {2, 3} gives 0 * 2 + 1 =
// 1, then 1 * 3 + 2 = 5. coord needs an entry for each dim and is not range-checked.
std::int64_t flat(const std::vector<int>& coord, const std::vector<int>& dims) {
  std::int64_t offset = 0;
  for (size_t d = 0; d < dims.size(); ++d) offset = offset * dims[d] + coord[d];
  return offset;
}

// The plain gather: every output coordinate, the axis entry replaced by the index.
std::vector<int> reference(const std::vector<int>& in, const std::vector<int>& in_dims, const std::vector<int>& idx,
                           const std::vector<int>& out_dims, int axis) {
  // The indices and the output share one shape, so the number of indices is also the output size.
  std::vector<int> out(idx.size());
  std::vector<int> coord(out_dims.size(), 0);
  for (size_t o = 0; o < out.size(); ++o) {
    // Splits the flat output position into coordinates, last dim first: position 4 in {2, 3} gives
    // 4 % 3 = 1, then 4 / 3 = 1, hence (1, 1).
    std::int64_t r = static_cast<std::int64_t>(o);
    for (int d = static_cast<int>(out_dims.size()) - 1; d >= 0; --d) {
      coord[static_cast<size_t>(d)] = static_cast<int>(r % out_dims[static_cast<size_t>(d)]);
      r /= out_dims[static_cast<size_t>(d)];
    }
    std::vector<int> source = coord;
    // Only the axis entry changes. The offset is then taken with the input's dims, because the
    // output may be smaller off the axis and longer on it, so its strides differ.
    source[static_cast<size_t>(axis)] = idx[o];
    out[o] = in[static_cast<size_t>(flat(source, in_dims))];
  }
  return out;
}

// The product starts at 1, so an empty list counts as one element.
int count(const std::vector<int>& dims) {
  int n = 1;
  for (int d : dims) n *= d;
  return n;
}

}  // namespace

TEST(QGatherElements, MatchesPlainLoopOnEveryRankAndAxis) {
  std::mt19937 rng(60);
  for (int rank = 1; rank <= 3; ++rank)
    for (int axis = 0; axis < rank; ++axis)
      for (int trial = 0; trial < 3; ++trial) {
        std::vector<int> in_dims, out_dims;
        // Input extents run from 1 to 4. On the axis the output extent runs from 1 to 5 whatever
        // the input has, so input elements may be skipped or repeated.
        for (int d = 0; d < rank; ++d) {
          in_dims.push_back(1 + static_cast<int>(rng() % 4));
          // off the axis the output fits in the input; on it any extent
          out_dims.push_back(d == axis ? 1 + static_cast<int>(rng() % 5)
                                       : 1 + static_cast<int>(rng() % static_cast<unsigned>(in_dims.back())));
        }
        std::vector<int> in(static_cast<size_t>(count(in_dims)));
        for (int& v : in) v = static_cast<int>(rng() % 2001) - 1000;
        std::vector<int> idx(static_cast<size_t>(count(out_dims)));
        // Stays within 0 to extent - 1: the kernel stops on anything else, and reference() would
        // read outside its vector.
        for (int& v : idx) v = static_cast<int>(rng() % static_cast<unsigned>(in_dims[static_cast<size_t>(axis)]));
        KernelGraph g;
        tarq::Op* x = g.data("x", in_dims, "INT32");
        tarq::Op* i = g.data("i", out_dims, "INT32");
        tarq::Op* y = gather(g, x, i, axis, "INT32");
        // An assertion rather than an expectation, since comparing elements means nothing once the
        // shapes differ.
        ASSERT_EQ(y->get_output_tensor()->get_shape(), out_dims);
        set_words(x, in);
        set_words(i, idx);
        run_op(y);
        EXPECT_EQ(words<int>(y), reference(in, in_dims, idx, out_dims, axis)) << "rank " << rank << " axis " << axis;
      }
}

TEST(QGatherElements, FloatIndicesTruncateTowardZero) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3}, "FLOAT32");
  // The indices have two columns against three in the input, so the input's row stride of 3 must
  // be used to reach the second row.
  tarq::Op* i = g.data("i", {2, 2}, "FLOAT32");
  tarq::Op* y = gather(g, x, i, 1, "FLOAT32");
  ASSERT_NE(kernel_as<QGather_Elements<float>>(y), nullptr);
  set_words<float>(x, {10.5f, 11.5f, 12.5f, 20.5f, 21.5f, 22.5f});
  // 1.9 -> 1, -0.7 -> 0, 2.0 -> 2, 0.3 -> 0. Rounding down would turn -0.7 into -1, which is out
  // of range and fatal.
  set_words<float>(i, {1.9f, -0.7f, 2.0f, 0.3f});
  run_op(y);
  EXPECT_TRUE(same_bits(words<float>(y), std::vector<float>{11.5f, 10.5f, 22.5f, 20.5f}));
}

TEST(QGatherElements, IntIndicesUnderAFloatInstanceAreReadAsInts) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {3}, "FLOAT32");
  tarq::Op* i = g.data("i", {3}, "INT32");
  tarq::Op* y = gather(g, x, i, 0, "FLOAT32");
  set_words<float>(x, {1.0f, 2.0f, 3.0f});
  // Read as float bit patterns, these small integers would be tiny fractions that truncate to 0,
  // and each output would be 1.0. The distinct expected values rule that out.
  set_words<int>(i, {2, 0, 1});
  run_op(y);
  EXPECT_TRUE(same_bits(words<float>(y), std::vector<float>{3.0f, 1.0f, 2.0f}));
}

TEST(QGatherElementsDeathTest, IndexOutsideTheAxisIsFatal) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3}, "INT32");
  tarq::Op* i = g.data("i", {2, 3}, "INT32");
  tarq::Op* y = gather(g, x, i, 1, "INT32");
  set_words<int>(x, {1, 2, 3, 4, 5, 6});
  // The offending 3 stands in the second row, after valid entries, so checking only the first
  // index would not be enough.
  set_words<int>(i, {0, 1, 2, 0, 3, 1});
  EXPECT_FATAL(run_op(y), "Check failed: idx >= 0 && idx < extent , index 3 out of range for extent 3");
  // A negative index does not count from the end of the axis; -1 is as fatal as 3.
  set_words<int>(i, {0, 1, 2, 0, -1, 1});
  EXPECT_FATAL(run_op(y), "index -1 out of range for extent 3");
}

TEST(QGatherElementsDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3}, "INT32");
  tarq::Op* i = g.data("i", {2, 3}, "INT32");
  // With two dims the valid axes are 0 and 1, so 2 is the first one past the end.
  tarq::Op* axis2 = gather(g, x, i, 2, "INT32", "axis2");
  EXPECT_FATAL(make_kernel(axis2), "Check failed: axis_ >= 0 && axis_ < fmap_i_.ndims() , 2 out of range for 2 dims");
  // A negative axis is refused too, not wrapped to the last dim.
  tarq::Op* negative = gather(g, x, i, -1, "INT32", "negative");
  EXPECT_FATAL(make_kernel(negative), "-1 out of range for 2 dims");
  // Built by hand because gather() cannot set an output shape. {3, 2} holds six elements just like
  // {2, 3}, so only comparing the extents, not the sizes, catches it.
  tarq::Op* reshaped = g.op("qlinear-gather-elements", "reshaped")
                           .input(x)
                           .input("indices", i)
                           .attr("axis", 0)
                           .output_shape({3, 2})
                           .build();
  EXPECT_FATAL(make_kernel(reshaped), "Check failed: fmap_indices_.dims() == fmap_o_.dims()");
  // The axis is 0, so dim 1 keeps its own coordinate; the fourth output column would read column 3
  // of an input that has only columns 0 to 2.
  tarq::Op* wide_i = g.data("wide_i", {1, 4}, "INT32");
  tarq::Op* wide = gather(g, x, wide_i, 0, "INT32", "wide");
  EXPECT_FATAL(make_kernel(wide), "Check failed: fmap_o_.dim(1) <= fmap_i_.dim(1) , 4 > 3");
  // Four dims exceed the limit of three. The indices have only two, but the message shows that the
  // input's rank is what stops the construction.
  tarq::Op* deep = g.data("deep", {1, 1, 1, 2}, "INT32");
  tarq::Op* deep_y = gather(g, deep, i, 0, "INT32", "deep_y");
  EXPECT_FATAL(make_kernel(deep_y), "Check failed: tarq_tensor_i_dims.size() <= 3 , 4 > max_dim");
}
