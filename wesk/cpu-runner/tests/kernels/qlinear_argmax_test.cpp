// "qlinear-argmax": the index of the first maximum along an axis, against a plain loop.
#include "op/qlinear_argmax.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"

using namespace kernel_test;
using wesk::cpu::Qlinear_ArgMax;

namespace {

// No output shape is given, so it is left to the op; tests that need a particular shape build the
// op directly. The name lets two of these ops share one graph.
tarq::Op* argmax(KernelGraph& g, tarq::Op* x, int axis, const std::string& type = "INT32",
                 const std::string& name = "y") {
  return g.op("qlinear-argmax", name).input(x).attr("axis", axis).output_type(type).build();
}

// Index of the first maximum along `axis` for each position outside it (row-major).
std::vector<int> reference(const std::vector<int>& in, const std::vector<int>& dims, int axis) {
  int outer = 1, inner = 1;
  for (int d = 0; d < axis; ++d) outer *= dims[static_cast<size_t>(d)];
  for (size_t d = static_cast<size_t>(axis) + 1; d < dims.size(); ++d) inner *= dims[d];
  const int n = dims[static_cast<size_t>(axis)];
  std::vector<int> out;
  for (int o = 0; o < outer; ++o)
    for (int k = 0; k < inner; ++k) {
      int best = 0;
      // The strict > keeps the earliest index on a tie.
      for (int l = 1; l < n; ++l)
        if (in[static_cast<size_t>((o * n + l) * inner + k)] > in[static_cast<size_t>((o * n + best) * inner + k)])
          best = l;
      out.push_back(best);
    }
  return out;
}

}  // namespace

TEST(QlinearArgMax, FirstMaximumWinsOnEitherAxis) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3}, "INT32");
  tarq::Op* last = argmax(g, x, -1, "INT32", "last");
  tarq::Op* first = argmax(g, x, 0, "INT32", "first");
  set_words<int>(x, {4, 9, 9, -1, -1, -1});
  run_op(last);
  EXPECT_EQ(words<int>(last), (std::vector<int>{1, 0}));
  run_op(first);
  EXPECT_EQ(words<int>(first), (std::vector<int>{0, 0, 0}));
  // The kernel stores the resolved axis: -1 on a rank-2 input becomes 1.
  EXPECT_EQ(kernel_as<Qlinear_ArgMax<int>>(last)->axis(), 1);
}

TEST(QlinearArgMax, NaNNeverWins) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3}, "FLOAT32");
  tarq::Op* y = argmax(g, x, 1, "FLOAT32");
  // The expected indices follow from a strict > that starts at index 0. In the first row 5 > NaN
  // is false, so a leading NaN keeps index 0; in the second, NaN > 1 is false and 2 wins at index
  // 2.
  set_words<float>(x, {limits::kNaNf, 5.0f, 6.0f, 1.0f, limits::kNaNf, 2.0f});
  run_op(y);
  EXPECT_TRUE(same_bits(words<float>(y), std::vector<float>{0.0f, 2.0f}));
}

TEST(QlinearArgMax, FloatInputUnderAnIntOutputComparesFloats) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {4}, "FLOAT32");
  tarq::Op* y = argmax(g, x, 0, "INT32");
  ASSERT_NE(kernel_as<Qlinear_ArgMax<int>>(y), nullptr);
  // Negative values expose a comparison of raw bits: read as ints, the bits of -3.0 are the
  // largest of the four, which would give index 0 instead of 1.
  set_words<float>(x, {-3.0f, -1.0f, -2.0f, -1.5f});
  run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{1}));
}

TEST(QlinearArgMax, MatchesPlainLoopOnRandomShapes) {
  std::mt19937 rng(60);
  for (int trial = 0; trial < 30; ++trial) {
    const int rank = 1 + static_cast<int>(rng() % 6);
    std::vector<int> dims;
    for (int d = 0; d < rank; ++d) dims.push_back(1 + static_cast<int>(rng() % 3));
    // Drawn as a non-negative axis because reference() requires one.
    const int axis = static_cast<int>(rng() % static_cast<unsigned>(rank));
    int n = 1;
    for (int d : dims) n *= d;
    std::vector<int> in(static_cast<size_t>(n));
    for (int& v : in) v = static_cast<int>(rng() % 7) - 3;  // few values: ties are common
    KernelGraph g;
    tarq::Op* x = g.data("x", dims, "INT8");
    tarq::Op* y = argmax(g, x, axis, "INT32");
    set_words(x, in);
    run_op(y);
    EXPECT_EQ(words<int>(y), reference(in, dims, axis)) << "rank " << rank << " axis " << axis;
  }
}

TEST(QlinearArgMax, ParamCheckAcceptsKeptAndDroppedAxis) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3, 4}, "INT32");
  tarq::Op* kept = argmax(g, x, 1, "INT32", "kept");
  ASSERT_EQ(kept->get_output_tensor()->get_shape(), (std::vector<int>{2, 1, 4}));
  tarq::Op* dropped =
      g.op("qlinear-argmax", "dropped").input(x).attr("axis", 1).output_type("INT32").output_shape({2, 4}).build();
  // Both output shapes hold 8 elements, outer 2 times inner 4, so construction accepts either.
  visit(make_kernel(kept), 11);
  visit(make_kernel(dropped), 11);
}

TEST(QlinearArgMaxDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3}, "INT32");
  tarq::Op* axis = argmax(g, x, 1, "INT32", "axis");
  // The attribute is changed on the built op, and make_kernel reads it anew on each call. For rank
  // 2 the valid values are -1, 0 and 1.
  axis->set_attr("axis", 2);
  EXPECT_FATAL(make_kernel(axis), "Check failed: axis_ == -1 || (axis_ >= 0 && axis_ < 2) , 2 out of range");
  axis->set_attr("axis", -2);
  EXPECT_FATAL(make_kernel(axis), "-2 out of range");
  tarq::Op* small =
      g.op("qlinear-argmax", "small").input(x).attr("axis", 1).output_type("INT32").output_shape({1}).build();
  EXPECT_FATAL(make_kernel(small), "Check failed: fmap_o_.num() == outer * inner , 1 != 2");
  // The output is also too small here, 1 element against an inner size of 2, so the expected
  // message requires the rank check to come before the count check.
  tarq::Op* seven = g.data("seven", {1, 1, 1, 1, 1, 1, 2}, "INT32");
  tarq::Op* deep = g.op("qlinear-argmax", "deep").input(seven).attr("axis", 0).output_type("INT32")
                       .output_shape({1}).build();
  EXPECT_FATAL(make_kernel(deep), "Check failed: tarq_tensor_i_dims.size() <= 6 , 7 > max_dim");
  // Six input dimensions are still allowed, and the output's single element matches outer * inner
  // = 1, so the output rank of 7 is what fails.
  tarq::Op* six = g.data("six", {1, 1, 1, 1, 1, 2}, "INT32");
  tarq::Op* deep_out = g.op("qlinear-argmax", "deep_out").input(six).attr("axis", 5).output_type("INT32")
                           .output_shape({1, 1, 1, 1, 1, 1, 1}).build();
  EXPECT_FATAL(make_kernel(deep_out), "Check failed: tarq_tensor_o_dims.size() <= 6 , 7 != max_dim");
}
