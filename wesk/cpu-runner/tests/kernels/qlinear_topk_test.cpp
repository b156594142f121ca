// "qlinear-topk": per row the k largest or smallest values, then their positions, in one output.
#include "op/qlinear_topk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_harness.h"

using namespace kernel_test;
using wesk::cpu::QlinearTopK;

namespace {

// Filled positionally as k, largest, sorted; the two flags are both bool, so their order matters.
struct TopKSetup {
  int k = 2;
  bool largest = true;
  bool sorted = true;
};

// No output shape is passed; the tests rely on the one the op derives from k.
tarq::Op* topk(KernelGraph& g, tarq::Op* x, const TopKSetup& s, const std::string& type = "INT32",
               const std::string& name = "y") {
  return g.op("qlinear-topk", name)
      .input(x)
      .attr("k", s.k)
      .attr("largest", s.largest)
      .attr("sorted", s.sorted)
      .output_type(type)
      .build();
}

}  // namespace

TEST(QlinearTopK, OneRowLargestSmallestUnsorted) {
  struct Case {
    TopKSetup setup;
    std::vector<int> expected;  // values, then positions
  };
  // The row is 3, 1, 3, 2. With sorted false the first k elements are expected as they stand, so
  // largest makes no difference and the last two cases agree.
  const Case cases[] = {
      {{2, true, true}, {3, 3, 0, 2}},
      {{2, false, true}, {1, 2, 1, 3}},
      {{2, true, false}, {3, 1, 0, 1}},
      {{2, false, false}, {3, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {1, 4}, "INT32");
    tarq::Op* y = topk(g, x, c.setup);
    set_words<int>(x, {3, 1, 3, 2});
    run_op(y);
    EXPECT_EQ(words<int>(y), c.expected) << "largest " << c.setup.largest << " sorted " << c.setup.sorted;
  }
}

TEST(QlinearTopK, ValuesOfAllRowsThenPositions) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 4}, "INT32");
  tarq::Op* y = topk(g, x, {});
  // Two rows with k = 2 need 2 * 2 lines of 2: the values come first, then the positions.
  ASSERT_EQ(y->get_output_tensor()->get_shape(), (std::vector<int>{4, 2}));
  set_words<int>(x, {5, 9, 1, 7, -4, -2, -8, -2});
  run_op(y);
  // Positions count from the start of their own row: the 9 is at 1, and so is the first -2 of the
  // second row.
  EXPECT_EQ(words<int>(y), (std::vector<int>{9, 7, -2, -2, 1, 3, 1, 3}));
}

TEST(QlinearTopK, EqualValuesKeepTheirOrder) {
  for (bool largest : {true, false}) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {6}, "INT32");
    tarq::Op* y = topk(g, x, {4, largest, true}, "INT32");
    set_words<int>(x, {4, 4, 2, 4, 2, 4});
    run_op(y);
    // Ties go to the lower position in both directions, so the smallest-first result is not the
    // largest-first one reversed.
    const std::vector<int> expected = largest ? std::vector<int>{4, 4, 4, 4, 0, 1, 3, 5}
                                              : std::vector<int>{2, 2, 4, 4, 2, 4, 0, 1};
    EXPECT_EQ(words<int>(y), expected) << "largest " << largest;
  }
}

TEST(QlinearTopK, FloatPositions) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 3}, "FLOAT32");
  tarq::Op* y = topk(g, x, {1, true, true}, "FLOAT32");
  auto* k = kernel_as<QlinearTopK<float>>(y);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->k(), 1);
  set_words<float>(x, {-1.5f, 0.25f, 2.75f});
  run_op(y);
  // Values and positions share one output type, so position 2 is stored as 2.0f.
  EXPECT_TRUE(same_bits(words<float>(y), std::vector<float>{2.75f, 2.0f}));
}

TEST(QlinearTopK, FiveDimsCountEveryLeadingDimAsRows) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 2, 1, 2, 3}, "INT32");
  tarq::Op* y = topk(g, x, {1, true, true});
  set_words<int>(x, {1, 3, 2, 6, 5, 4, 7, 9, 8, 0, -1, 2});
  run_op(y);
  // The leading dims 1, 2, 1, 2 make four rows of three; their maxima 3, 6, 9, 2 come first, then
  // one position per row.
  EXPECT_EQ(words<int>(y), (std::vector<int>{3, 6, 9, 2, 1, 0, 1, 2}));
}

TEST(QlinearTopKDeathTest, KAndOutputMustFitTheRows) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3}, "INT32");
  tarq::Op* big_k = topk(g, x, {2, true, true}, "INT32", "big_k");
  // The op is built with a k that fits and changed afterwards, so the oversized k is met by the
  // kernel's own check.
  big_k->set_attr("k", 4);
  EXPECT_FATAL(make_kernel(big_k), "Check failed: k_ <= fmap_i_.c , 4 > 3");
  // Four elements would hold the values of both rows but leave no room for the positions.
  tarq::Op* small = g.op("qlinear-topk", "small").input(x).attr("k", 2).output_shape({2, 2}).build();
  EXPECT_FATAL(make_kernel(small), "Check failed: fmap_o_.num() >= 2 * rows * k_ , 4 < 8");
}
