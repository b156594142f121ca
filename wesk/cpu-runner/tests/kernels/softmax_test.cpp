// "softmax": rows along any axis in single precision, the int truncation, the row split.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/softmax.h"

using namespace kernel_test;
using namespace kernel_test::limits;
using wesk::cpu::CPUInputs;
using wesk::cpu::Softmax;

namespace {

tarq::Op* softmax(KernelGraph& g, const std::string& name, tarq::Op* x, int axis) {
  return g.op("softmax", name).input(x).attr("axis", axis).build();
}

// The rows of `dims` along `axis`, each as the list of its flat indices.
std::vector<std::vector<size_t>> rows_of(const std::vector<int>& dims, int axis) {
  // `outer` counts the positions before the axis and `inner` those after it, which is also the
  // distance between neighbours in a row. For {2, 3} along axis 0, outer is 1, len 2 and inner 3,
  // so row 1 holds indices 1 and 4. `axis` must already be non-negative.
  size_t outer = 1, inner = 1;
  for (int d = 0; d < axis; ++d) outer *= static_cast<size_t>(dims[d]);
  for (size_t d = static_cast<size_t>(axis) + 1; d < dims.size(); ++d) inner *= static_cast<size_t>(dims[d]);
  const size_t len = static_cast<size_t>(dims[static_cast<size_t>(axis)]);
  std::vector<std::vector<size_t>> rows;
  for (size_t o = 0; o < outer; ++o)
    for (size_t i = 0; i < inner; ++i) {
      std::vector<size_t> row;
      for (size_t k = 0; k < len; ++k) row.push_back((o * len + k) * inner + i);
      rows.push_back(row);
    }
  return rows;
}

// Float softmax in the kernel's order: first largest, expf in element order summed in
// float, one division per element.
std::vector<float> float_reference(const std::vector<float>& x, const std::vector<int>& dims, int axis) {
  std::vector<float> y(x.size());
  for (const auto& row : rows_of(dims, axis)) {
    float m = x[row[0]];
    for (size_t k : row) m = m < x[k] ? x[k] : m;
    float sum = 0.0f;
    // Float addition depends on order, so the sum has to run in element order and in float for the
    // results to match the kernel bit for bit.
    for (size_t k : row) sum = sum + std::exp(x[k] - m);
    for (size_t k : row) y[k] = std::exp(x[k] - m) / sum;
  }
  return y;
}

// Results are compared with this within a tolerance, so unlike the float reference it needn't
// follow the kernel's rounding.
std::vector<double> double_reference(const std::vector<double>& x, const std::vector<int>& dims, int axis) {
  std::vector<double> y(x.size());
  for (const auto& row : rows_of(dims, axis)) {
    double m = x[row[0]], sum = 0.0;
    for (size_t k : row) m = std::max(m, x[k]);
    for (size_t k : row) sum += std::exp(x[k] - m);
    for (size_t k : row) y[k] = std::exp(x[k] - m) / sum;
  }
  return y;
}

}  // namespace

// The stride is the product of the dims after the axis, and the row count is the element count
// divided by the axis length. For {2, 3, 4} along -2, which resolves to 1, that is stride 4 and 24
// / 3 = 8 rows.
TEST(Softmax, RowGeometry) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3});
  auto* last = kernel_as<Softmax<float>>(softmax(g, "last", x, -1));
  EXPECT_EQ(last->axis(), 1);
  EXPECT_EQ(last->axis_stride(), 1);
  EXPECT_EQ(last->row_num(), 2u);
  auto* first = kernel_as<Softmax<float>>(softmax(g, "first", x, 0));
  EXPECT_EQ(first->axis(), 0);
  EXPECT_EQ(first->axis_stride(), 3);
  EXPECT_EQ(first->row_num(), 3u);
  tarq::Op* t = g.data("t", {2, 3, 4});
  auto* middle = kernel_as<Softmax<float>>(softmax(g, "middle", t, -2));
  EXPECT_EQ(middle->axis(), 1);
  EXPECT_EQ(middle->axis_stride(), 4);
  EXPECT_EQ(middle->row_num(), 8u);
  EXPECT_EQ(middle->get_workload(), 120);
  EXPECT_EQ(middle->chunk(), 2u);
}

TEST(Softmax, SimpleRows) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 4});
  tarq::Op* y = softmax(g, "y", x, 1);
  set_words<float>(x, {3, 3, 3, 3, 0, 1, 2, 3});
  run_op(y);
  const std::vector<float> out = words<float>(y);
  // Four equal inputs each give exp(0) = 1 and a sum of 4, so 0.25 is exact and can be compared
  // directly.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 0.25f);
  EXPECT_TRUE(same_bits(std::vector<float>(out.begin() + 4, out.end()),
                        std::vector<float>(float_reference({0, 1, 2, 3}, {4}, 0))));
  tarq::Op* single = g.data("single", {3, 1});
  tarq::Op* z = softmax(g, "z", single, 1);
  // A row of one element is its own maximum, so the result is exp(0) / 1 = 1. Subtracting the
  // maximum first matters for 1e30, whose exponential would overflow.
  set_words<float>(single, {-7, 0, 1e30f});
  run_op(z);
  EXPECT_EQ(words<float>(z), (std::vector<float>{1, 1, 1}));
  // Along axis 0 row r holds elements r and r + 3.
  tarq::Op* m = g.data("m", {2, 3});
  tarq::Op* w = softmax(g, "w", m, 0);
  set_words<float>(m, {0, 5, 1, 0, 5, 1});
  run_op(w);
  EXPECT_EQ(words<float>(w), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}));
}

// The sum accumulates in element order, so only some rows round to exactly 1.0.
TEST(Softmax, IntegerInstanceKeepsOnlyExactOnes) {
  struct Case {
    std::vector<int> in;
    std::vector<int> expected;
  };
  // Results are truncated to int, so 1 appears only where the quotient is exactly 1.0f. exp(-17)
  // is about 4.1e-8, less than half a float step above 1 (6.0e-8), so adding it to 1 changes
  // nothing; exp(-16), about 1.1e-7, does raise the sum. In {17, 0, 0} the two small terms are
  // lost one at a time, but in {0, 0, 17} they first add up to 8.3e-8, which lifts the sum above 1
  // and the result truncates to 0.
  const Case cases[] = {
      {{0, 17}, {0, 1}},
      {{0, 16}, {0, 0}},
      {{17, 0, 0}, {1, 0, 0}},
      {{0, 0, 17}, {0, 0, 0}},
      {{5}, {1}},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {static_cast<int>(c.in.size())}, "INT32");
    tarq::Op* y = softmax(g, "y", x, 0);
    EXPECT_NE(kernel_as<Softmax<int>>(y), nullptr);
    set_words(x, c.in);
    run_op(y);
    EXPECT_EQ(words<int>(y), c.expected);
  }
}

TEST(Softmax, MatchesTheFloatReferenceBitForBit) {
  std::mt19937 rng(106);
  std::uniform_real_distribution<float> dist(-20, 20);
  const std::vector<int> dims = {3, 5, 4};
  std::vector<float> in(60);
  for (float& v : in) v = dist(rng);
  for (int axis : {0, 1, 2, -1}) {
    // The reference needs a non-negative axis, so -1 becomes 2, while the kernel is given the
    // original value.
    const int a = axis < 0 ? axis + 3 : axis;
    const std::vector<float> expected = float_reference(in, dims, a);
    // One reference serves both run modes, so they must agree with each other to the bit as well.
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      KernelGraph g;
      tarq::Op* x = g.data("x", dims);
      tarq::Op* y = softmax(g, "y", x, axis);
      set_words(x, in);
      run_op(y);
      EXPECT_TRUE(same_bits(words<float>(y), expected)) << "axis " << axis << " mode " << mode;
    }
  }
}

TEST(Softmax, DoubleIsComputedInFloatWithinTolerance) {
  std::mt19937 rng(61);
  std::uniform_real_distribution<double> dist(-10, 10);
  const std::vector<int> dims = {2, 3, 7};
  std::vector<double> in(42);
  for (double& v : in) v = dist(rng);
  for (int axis : {2, 1, 0}) {
    KernelGraph g;
    tarq::Op* x = g.data("x", dims, "FLOAT64");
    tarq::Op* y = softmax(g, "y", x, axis);
    set_words(x, in);
    run_op(y);
    const std::vector<double> out = words<double>(y);
    const std::vector<double> expected = double_reference(in, dims, axis);
    for (size_t i = 0; i < in.size(); ++i) {
      // The tolerance is relative: outputs can be as small as about 1e-9 here, and a fixed 1e-5
      // would accept nearly anything for them.
      EXPECT_NEAR(out[i], expected[i], 1e-5 * expected[i]) << "axis " << axis << " element " << i;
      // Every value is a float widened.
      EXPECT_EQ(out[i], static_cast<double>(static_cast<float>(out[i])));
    }
  }
}

TEST(Softmax, ANaNSpoilsOnlyItsRow) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {3, 3});
  tarq::Op* y = softmax(g, "y", x, 1);
  // Row 0 meets its NaN after a number and row 1 starts with one, so both a later NaN and one in
  // first place are covered. Either way it enters the sum, and dividing by that spoils the entire
  // row; row 2 has its own sum.
  set_words<float>(x, {1, kNaNf, 2, kNaNf, 0, 0, 1, 1, 1});
  run_op(y);
  const std::vector<float> out = words<float>(y);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(std::isnan(out[i])) << i;
  for (int i = 6; i < 9; ++i) EXPECT_FLOAT_EQ(out[i], 1.0f / 3);
}

TEST(Softmax, TaskSplitsOverRows) {
  for (int rows : {3, 5, 1}) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {rows, 2});
    tarq::Op* y = softmax(g, "y", x, 1);
    auto* kernel = kernel_as<Softmax<float>>(y);
    // The chunk is a quarter of the rows rounded up: 1 for 3 rows, 2 for 5 and 1 for a single row.
    EXPECT_EQ(kernel->chunk(), static_cast<std::uint32_t>((rows + 3) / 4));
    std::vector<float> in;
    for (int i = 0; i < rows * 2; ++i) in.push_back(static_cast<float>(i % 5));
    set_words(x, in);
    const std::vector<float> expected = float_reference(in, {rows, 2}, 1);
    for (int mode : {3, 0, 1}) {
      ScopedRunMode run_mode(mode);
      // Softmax never yields -1, so a row that some mode failed to write would show up instead of
      // passing on the previous mode's results.
      set_words<float>(y, std::vector<float>(in.size(), -1));
      run_op(y);
      EXPECT_TRUE(same_bits(words<float>(y), expected)) << rows << " rows, mode " << mode;
    }
  }
}

TEST(SoftmaxDeathTest, Checks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3});
  // For rank 2 the valid axes are -2 to 1, so 2 and -3 are the nearest values outside on each
  // side.
  EXPECT_FATAL(make_kernel(softmax(g, "two", x, 2)), "Check failed: axis >= -2 && axis < 2 , 2 out of range");
  EXPECT_FATAL(make_kernel(softmax(g, "minus3", x, -3)), "Check failed: axis >= -2 && axis < 2 , -3 out of range");
  tarq::Op* seven = g.data("seven", {1, 1, 1, 1, 1, 2, 3});
  EXPECT_FATAL(make_kernel(softmax(g, "in7", seven, 0)), "Check failed: tarq_tensor_i_dims.size() <= 6 , 7 > max_dim");
  tarq::Op* out7 = g.op("softmax", "out7").input(x).attr("axis", 0).output_shape({1, 1, 1, 1, 1, 2, 3}).build();
  EXPECT_FATAL(make_kernel(out7),
               "Check failed: tarq_tensor_o_dims.size() <= 6 , 7 != max_dim");
  // Seven elements in one dim keep the output within the rank limit, so the difference in count is
  // what fails.
  EXPECT_FATAL(make_kernel(g.op("softmax", "count").input(x).attr("axis", 0).output_shape({7}).build()),
               "Check failed: fmap_i_.num() == fmap_o_.num() , 6 != 7");
  tarq::Op* f64 = g.data("f64", {2, 3}, "FLOAT64");
  EXPECT_FATAL(make_kernel(g.op("softmax", "mixed").input(f64).attr("axis", 0).output_type("FLOAT32").build()),
               "Check failed: input buffer->element_size() == 4 , 8 != 4");
  // {3, 2} has the same six elements as {2, 3}, so construction succeeds and only the comparison
  // of dims during the visit refuses it.
  tarq::Op* t = g.op("softmax", "t").input(x).attr("axis", 1).output_shape({3, 2}).build();
  EXPECT_FATAL(visit(make_kernel(t), 11), "Check failed: fmap_i_ == fmap_o_ 2,3 != 3,2");
  // A kernel can be constructed with no inputs at all. The missing input is reported later, as a
  // fatal check during the visit and as an exception from read().
  Softmax<float> unbound(g.get()->get_leaf_subgraph(t), t, CPUInputs{}, buffer(t));
  EXPECT_FATAL(visit(&unbound, 11), "Check failed: inputs_.size() == 1 ");
  EXPECT_THROW(unbound.read(), std::out_of_range);
}

TEST(SoftmaxRow, InPlaceAndApart) {
  const std::vector<float> in = {1, 2, 3, 4};
  std::vector<float> out(4);
  wesk::cpu::softmax_row(in.data(), 4, out.data());
  EXPECT_TRUE(same_bits(out, float_reference(in, {4}, 0)));
  std::vector<float> same = in;
  // Input and output are the same array here, so each element has to be read for the last time
  // before its slot is overwritten; the result must match the separate buffers bit for bit.
  wesk::cpu::softmax_row(same.data(), 4, same.data());
  EXPECT_TRUE(same_bits(same, out));
}
