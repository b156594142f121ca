// "strided_slice" / "strided_slice-fix" with negative strides and indices counted from the
// end: the output shapes and elements are Python's, range(d)[b:e:s] per axis over an input
// holding 0, 1, 2, ... (computed with python3 and written down here).
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "layout_test_util.h"

using namespace kernel_test;

namespace {

// One table row. Axis k of the input is sliced by begin[k], end[k] and strides[k], and bit k of a
// mask leaves that side of axis k open. `what` only names the row in a failure trace.
struct Case {
  const char* what;
  std::vector<int> shape, begin, end, strides;
  int begin_mask = 0, end_mask = 0;
  std::vector<int> out_shape;
  std::vector<int> out;
};

// Adding any dimension in the table to this still leaves it far below -1, so as an end under a
// negative stride it clamps to one before index 0 and the walk includes element 0.
constexpr int kMin = std::numeric_limits<int>::min();

// In the "two axes" row, rows 5, 3, 1 meet columns 9, 6, 3, 0 of a 6 x 10 input, so the first
// output row is 5 * 10 + 9 = 59, then 56, 53, 50.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"reversal as exporters write it", {5}, {-1}, {kMin}, {-1}, 0, 0, {5}, {4, 3, 2, 1, 0}},
      {"two axes",
       {6, 10},
       {5, 9},
       {-7, -11},
       {-2, -3},
       0,
       0,
       {3, 4},
       {59, 56, 53, 50, 39, 36, 33, 30, 19, 16, 13, 10}},
      {"both counted from the end", {5}, {-2}, {-5}, {-1}, 0, 0, {3}, {3, 2, 1}},
      {"step 2 down to the start", {5}, {-1}, {-6}, {-2}, 0, 0, {3}, {4, 2, 0}},
      {"end -1 is the last element", {5}, {3}, {-1}, {-1}, 0, 0, {0}, {}},
      {"negative begin, positive end", {7}, {-3}, {1}, {-2}, 0, 0, {2}, {4, 2}},
      {"both beyond the dimension", {4}, {10}, {-10}, {-1}, 0, 0, {4}, {3, 2, 1, 0}},
      {"masked begin", {5}, {0}, {-3}, {-1}, 1, 0, {2}, {4, 3}},
      {"non-negative indices", {5}, {4}, {0}, {-1}, 0, 0, {4}, {4, 3, 2, 1}},
      {"rows reversed, columns forward",
       {3, 4},
       {-1, 0},
       {-4, 4},
       {-1, 1},
       0,
       0,
       {3, 4},
       {8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3}},
      {"columns reversed from the second last", {3, 4}, {0, -2}, {3, -5}, {1, -1}, 0, 0, {3, 3},
       {2, 1, 0, 6, 5, 4, 10, 9, 8}},
  };
  return table;
}

// Zero masks are left off the op, so most rows also cover the absent attributes.
tarq::Op* slice_op(KernelGraph& g, const std::string& type, tarq::Op* x, const Case& c) {
  OpBuilder b = g.op(type, "y");
  b.input(x).output_type("INT32");
  if (type == "strided_slice-fix") b.fix_point(0).round_mode("STD_ROUND");
  b.attr("begin", c.begin).attr("end", c.end).attr("strides", c.strides);
  if (c.begin_mask) b.attr("begin_mask", c.begin_mask);
  if (c.end_mask) b.attr("end_mask", c.end_mask);
  return b.build();
}

}  // namespace

TEST(StridedSliceNegativeStrides, ShapesAndElementsArePythons) {
  for (const char* type : {"strided_slice", "strided_slice-fix"}) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(type) + ": " + c.what);
      for (int mode : {0, 3}) {
        KernelGraph g;
        tarq::Op* x = g.data("x", c.shape, "INT32");
        // Input and output are both at fix point 0, a scale of 2^0, so one table of elements
        // serves both op types.
        if (std::string(type) == "strided_slice-fix") set_fix_point(x, 0);
        tarq::Op* y = slice_op(g, type, x, c);
        // An empty slice still gets a shape of its own from the graph IR.
        ASSERT_EQ(y->get_output_tensor()->get_shape(), c.out_shape);
        // With no elements there is nothing to run; the shape check above is the whole test for
        // such a row.
        if (c.out.empty()) continue;
        // Element i holds i, so the expected outputs are also the input positions picked.
        set_words(x, iota_words(static_cast<int>(element_count(c.shape))));
        ScopedRunMode run_mode(mode);
        run_op(y);
        EXPECT_EQ(words<int>(y), c.out) << "run mode " << mode;
      }
    }
  }
}
