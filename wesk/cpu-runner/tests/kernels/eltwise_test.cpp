// The "eltwise" kernel and the Eltwise base: sum and product of any number of inputs,
// broadcasting, fix mode, the task split and the construction checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "cpu_runner.h"
#include "kernel_harness.h"
#include "op/eltwise.h"

using namespace kernel_test;
using wesk::cpu::CPUInputs;
using wesk::cpu::Eltwise;

namespace {

tarq::Op* eltwise(KernelGraph& g, const std::string& name, const std::vector<tarq::Op*>& inputs,
                  const std::vector<int>& shape, const std::string& type, const std::string& data_type = "FLOAT32") {
  OpBuilder b = g.op("eltwise", name);
  b.inputs("input", inputs).attr("shape", shape).attr("data_type", data_type);
  // An empty type leaves the attribute unset instead of set to "". The "no_type" construction
  // check and the Doubler test both depend on that difference.
  if (!type.empty()) b.attr("type", type);
  return b.build();
}

// A kernel derived as later element-wise kernels derive: no "type" of its own, and an
// element kernel that doubles input 0 (read through the broadcast rule) and fails for a
// range that holds `throw_at`.
class Doubler : public Eltwise<float> {
 public:
  // The AsBase tag selects the base constructor that does not look for a "type" attribute. type()
  // then stays empty, so this class must supply its own element kernel.
  Doubler(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
      : Eltwise<float>(subgraph, op, std::move(inputs), output, AsBase{}) {}

  // Fills the half-open range [start, end) of flat output indices. It assigns rather than
  // accumulates, so the result does not depend on what the output held before. It writes only
  // inside its range, which lets several ranges run at the same time.
  void eltwise_range(std::uint32_t start, std::uint32_t end) override {
    // With throw_at = 4, the range [0, 6) fails and so does [3, 5), while [0, 4) completes because
    // the end is exclusive. The failure comes before any element of the range is written.
    if (throw_at >= 0 && start <= static_cast<std::uint32_t>(throw_at) && static_cast<std::uint32_t>(throw_at) < end)
      throw std::runtime_error("element kernel failed");
    // Scratch coordinates for source_index, with one entry per output dim. The vector is local to
    // the call because parallel ranges would overwrite a shared one; allocating it outside the
    // loop avoids an allocation per element.
    std::vector<int> coord(static_cast<size_t>(fmap_o_.ndims()));
    for (std::uint32_t i = start; i < end; ++i) data_out_[i] = 2 * data_in_[0][source_index(0, i, coord)];
  }
  // Flat output index at which to fail. Any negative value turns the failure off, which is why the
  // type is signed.
  long throw_at = -1;
};

}  // namespace

TEST(Eltwise, SumAndProductOfThreeInputs) {
  struct Case {
    std::string type;
    std::vector<float> expected;
  };
  // The spellings "add", "ADD" and "Mul" show that the case of the attribute does not matter. All
  // the sums and products here are exact in single precision, such as -3 * 30 * 300 = -27000, so
  // comparing floats with == is sound.
  const Case cases[] = {
      {"add", {1 + 10 + 100, 2 + 20 + 200, -3 + 30 + 300, 0.5f + 0.5f + 0.5f}},
      {"ADD", {1 + 10 + 100, 2 + 20 + 200, -3 + 30 + 300, 0.5f + 0.5f + 0.5f}},
      {"Mul", {1 * 10 * 100, 2 * 20 * 200, -3 * 30 * 300, 0.125f}},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    tarq::Op* a = g.data("a", {2, 2});
    tarq::Op* b = g.data("b", {2, 2});
    tarq::Op* d = g.data("d", {2, 2});
    tarq::Op* y = eltwise(g, "y", {a, b, d}, {2, 2}, c.type);
    set_words<float>(a, {1, 2, -3, 0.5f});
    set_words<float>(b, {10, 20, 30, 0.5f});
    set_words<float>(d, {100, 200, 300, 0.5f});
    auto* kernel = kernel_as<Eltwise<float>>(y);
    ASSERT_NE(kernel, nullptr);
    EXPECT_FALSE(kernel->broadcast());
    EXPECT_FALSE(kernel->fix_mode());
    run_op(y);
    EXPECT_EQ(words<float>(y), c.expected) << c.type;
    // The output starts from the identity of the operation on every run.
    run_op(y);
    // Accumulating onto the previous result would give 222 instead of 111 in the first sum, and
    // 1000000 instead of 1000 in the first product.
    EXPECT_EQ(words<float>(y), c.expected) << c.type;
  }
}

TEST(Eltwise, BroadcastAlignsAtTheLastDims) {
  // A channel vector {1, 3, 1, 1} over {2, 3, 4, 4}: each output takes its channel's value.
  KernelGraph g;
  tarq::Op* ch = g.data("ch", {1, 3, 1, 1});
  tarq::Op* y = eltwise(g, "y", {ch}, {2, 3, 4, 4}, "ADD");
  set_words<float>(ch, {1, 2, 3});
  run_op(y);
  const std::vector<float> out = words<float>(y);
  // One channel spans 4 * 4 = 16 elements, and the channel index restarts in the second batch. For
  // i = 53, 53 / 16 = 3 and 3 % 3 = 0, so the expected value is 1.
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], static_cast<float>(i / 16 % 3 + 1)) << i;

  // A lower-rank input lines up with the output's last dims: [3] is a row added to each row.
  tarq::Op* m = g.data("m", {2, 3});
  tarq::Op* row = g.data("row", {3});
  tarq::Op* z = eltwise(g, "z", {m, row}, {2, 3}, "ADD");
  set_words<float>(m, {0, 10, 20, 30, 40, 50});
  set_words<float>(row, {1, 2, 3});
  // The kernel stores the lower-rank input with leading ones up to the output's rank, so [3] is
  // reported as {1, 3}.
  EXPECT_EQ(kernel_as<Eltwise<float>>(z)->fmap_i()[1].dims(), (std::vector<int>{1, 3}));
  run_op(z);
  EXPECT_EQ(words<float>(z), (std::vector<float>{1, 12, 23, 31, 42, 53}));
  // The same with a column of two rows.
  tarq::Op* col = g.data("col", {2, 1});
  tarq::Op* w = eltwise(g, "w", {col, row}, {2, 3}, "MUL");
  set_words<float>(col, {2, -1});
  run_op(w);
  // Both inputs are broadcast here, each along a different dim: element (1, 2) is col[1] * row[2]
  // = -1 * 3 = -3.
  EXPECT_EQ(words<float>(w), (std::vector<float>{2, 4, 6, -1, -2, -3}));
}

TEST(Eltwise, ThreadedAndSerialRunsAgree) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-4, 4);
  KernelGraph g;
  tarq::Op* a = g.data("a", {3, 1, 5});
  tarq::Op* b = g.data("b", {4, 1});
  tarq::Op* y = eltwise(g, "y", {a, b}, {3, 4, 5}, "MUL");
  // 15 = 3 * 1 * 5 elements for a, and 4 = 4 * 1 for b, whose missing leading dim counts as 1.
  std::vector<float> va(15), vb(4);
  for (float& v : va) v = dist(rng);
  for (float& v : vb) v = dist(rng);
  set_words(a, va);
  set_words(b, vb);
  std::vector<float> expected;
  // The expected element (i, j, k) reads a at (i, 0, k) and b at (j, 0). The multiplications
  // follow the kernel's order, starting from the identity 1 and then taking the inputs in turn,
  // because the comparison below is on bits and not within a tolerance.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 5; ++k) expected.push_back(1.0f * va[i * 5 + k] * vb[j]);
  for (int mode : {0, 3, 1, 2}) {
    ScopedRunMode run_mode(mode);
    // Stale 99s replace the previous mode's result. Without them, an element that a task skipped
    // would still hold the right value from the run before.
    set_words<float>(y, std::vector<float>(60, 99));
    run_op(y);
    EXPECT_TRUE(same_bits(words<float>(y), expected)) << "mode " << mode;
  }
  // calculate_serial computes everything on the calling thread whatever the mode.
  auto* kernel = kernel_as<Eltwise<float>>(y);
  kernel->read();
  kernel->calculate_serial();
  EXPECT_TRUE(same_bits(words<float>(y), expected));
  // The workload is the 3 * 4 * 5 = 60 output elements, not the size of an input. A chunk of 15 is
  // a quarter of it.
  EXPECT_EQ(kernel->get_workload(), 60);
  EXPECT_EQ(kernel->chunk(), 15);
}

TEST(Eltwise, IntegerSumsAndProductsWrap) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {3}, "INT32");
  tarq::Op* b = g.data("b", {3}, "INT32");
  tarq::Op* sum = eltwise(g, "sum", {a, b}, {3}, "ADD", "INT32");
  tarq::Op* product = eltwise(g, "product", {a, b}, {3}, "MUL", "INT32");
  // INT_MIN is spelled -2147483647 - 1 because 2147483648 does not fit an int literal. In 32 bits,
  // INT_MAX + 1 gives INT_MIN, INT_MIN - 1 gives INT_MAX, INT_MIN * -1 gives INT_MIN again, and
  // 65536 * 65536 = 2^32 leaves 0.
  set_words<int>(a, {2147483647, -2147483647 - 1, 65536});
  set_words<int>(b, {1, -1, 65536});
  run_op(sum);
  EXPECT_EQ(words<int>(sum), (std::vector<int>{-2147483647 - 1, 2147483647, 131072}));
  run_op(product);
  EXPECT_EQ(words<int>(product), (std::vector<int>{2147483647, -2147483647 - 1, 0}));
}

TEST(Eltwise, FactoryPicksTheInstanceByTheOutputType) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2}, "FLOAT64");
  tarq::Op* d = eltwise(g, "d", {x}, {2}, "ADD", "FLOAT64");
  EXPECT_NE(kernel_as<Eltwise<double>>(d), nullptr);
  // Neither value survives single precision: 0.1 would be rounded and -1e300 would overflow to
  // -inf. Getting both back unchanged shows that the double instance accumulates in double.
  set_words<double>(x, {0.1, -1e300});
  run_op(d);
  EXPECT_EQ(words<double>(d), (std::vector<double>{0.1, -1e300}));
  tarq::Op* i = g.data("i", {2}, "INT8");
  // The narrow types share the 4-byte instances: INT8 output is computed by Eltwise<int> and
  // BFLOAT16 output by Eltwise<float>.
  EXPECT_NE(kernel_as<Eltwise<int>>(eltwise(g, "e8", {i}, {2}, "ADD", "INT8")), nullptr);
  tarq::Op* h = g.data("h", {2}, "BFLOAT16");
  EXPECT_NE(kernel_as<Eltwise<float>>(eltwise(g, "ebf", {h}, {2}, "ADD", "BFLOAT16")), nullptr);
}

// Fix mode: values from "fix" ops are cut to the grid 2^-shift before they are accumulated.
TEST(Eltwise, FixModeCutsToTheGrid) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1});
  tarq::Op* f2 = fix_op(g, "f2", x, 2);
  tarq::Op* f4 = fix_op(g, "f4", x, 4);
  tarq::Op* sum = eltwise(g, "sum", {f2, f4}, {1}, "ADD");
  tarq::Op* product = eltwise(g, "product", {f2, f4}, {1}, "MUL");
  auto* add_kernel = kernel_as<Eltwise<float>>(sum);
  ASSERT_TRUE(add_kernel->fix_mode());
  EXPECT_EQ(add_kernel->fix_point(), (std::vector<int>{2, 4}));
  // ADD: both shifts are the smallest fix point plus 2.
  EXPECT_EQ(add_kernel->shift(), (std::vector<int>{4, 4}));
  auto* mul_kernel = kernel_as<Eltwise<float>>(product);
  // MUL shifts each input by its own fix point plus 2, giving 2 + 2 = 4 and 4 + 2 = 6, whereas ADD
  // brings the inputs to one common grid.
  EXPECT_EQ(mul_kernel->shift(), (std::vector<int>{4, 6}));
  // The values are written straight into the outputs of the "fix" ops, which are not run. The
  // kernel therefore receives 0.3 itself, off the grid, and has to do the cut.
  set_words<float>(f2, {0.3f});
  set_words<float>(f4, {0.3f});
  run_op(sum);
  // floor(0.3 * 16) / 16 = 0.25, twice.
  EXPECT_EQ(words<float>(sum), std::vector<float>{0.5f});
  run_op(product);
  // 0.25 * floor(0.3 * 64) / 64 = 0.25 * 19 / 64.
  EXPECT_EQ(words<float>(product), std::vector<float>{0.07421875f});

  // The int instance stores the double sum truncated, saturating where the plain sum wraps.
  tarq::Op* xi = g.data("xi", {2}, "INT32");
  tarq::Op* fi = fix_op(g, "fi", xi, 0);
  tarq::Op* fj = fix_op(g, "fj", xi, 0);
  tarq::Op* wide = eltwise(g, "wide", {fi, fj}, {2}, "ADD", "INT32");
  set_words<int>(fi, {2147483647, -7});
  set_words<int>(fj, {1, 2});
  run_op(wide);
  // 2147483647 + 1 is exact as a double, 2147483648, and is clamped to INT_MAX when stored. The
  // second element is -7 + 2 = -5.
  EXPECT_EQ(words<int>(wide), (std::vector<int>{2147483647, -5}));
}

TEST(Eltwise, FixModeFollowsProducersAndFirstConsumer) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2});
  tarq::Op* f = fix_op(g, "f", x, 3);
  // Every producer must be a "fix" op.
  tarq::Op* mixed = eltwise(g, "mixed", {f, x}, {2}, "ADD");
  // A "relu" consumer keeps fix mode only when it feeds a "fix" op.
  tarq::Op* to_fix = eltwise(g, "to_fix", {f}, {2}, "ADD");
  tarq::Op* relu_fix = g.op("relu", "relu_fix").input(to_fix).build();
  fix_op(g, "after_relu", relu_fix, 3);
  tarq::Op* to_end = eltwise(g, "to_end", {f}, {2}, "ADD");
  g.op("relu", "relu_end").input(to_end).build();
  tarq::Op* to_other = eltwise(g, "to_other", {f}, {2}, "ADD");
  tarq::Op* relu_other = g.op("relu", "relu_other").input(to_other).build();
  g.op("sigmoid", "after_other").input(relu_other).build();
  tarq::Op* to_sigmoid = eltwise(g, "to_sigmoid", {f}, {2}, "ADD");
  g.op("sigmoid", "sig").input(to_sigmoid).build();
  tarq::Op* alone = eltwise(g, "alone", {f}, {2}, "ADD");
  // The kernels are requested only after the whole graph exists, because the answer depends on
  // consumers added after each op. A consumer other than "relu", or none at all, leaves fix mode
  // on; a "relu" that ends the graph or feeds a "sigmoid" turns it off.
  EXPECT_FALSE(kernel_as<Eltwise<float>>(mixed)->fix_mode());
  EXPECT_TRUE(kernel_as<Eltwise<float>>(to_fix)->fix_mode());
  EXPECT_FALSE(kernel_as<Eltwise<float>>(to_end)->fix_mode());
  EXPECT_FALSE(kernel_as<Eltwise<float>>(to_other)->fix_mode());
  EXPECT_TRUE(kernel_as<Eltwise<float>>(to_sigmoid)->fix_mode());
  EXPECT_TRUE(kernel_as<Eltwise<float>>(alone)->fix_mode());
}

TEST(EltwiseDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {2, 3});
  tarq::Op* six = g.data("six", {1, 1, 1, 1, 2, 3});
  tarq::Op* wide = g.data("wide", {1, 2, 3});
  tarq::Op* f64 = g.data("f64", {2, 3}, "FLOAT64");
  EXPECT_FATAL(make_kernel(eltwise(g, "none", {}, {2, 3}, "ADD")), "Check failed: input_num >= 1 , 0 < 1");
  EXPECT_FATAL(make_kernel(eltwise(g, "in6", {six}, {2, 3}, "ADD")),
               "Check failed: tarq_tensor_i_dims.size() <= 5 , 6 > max_dim");
  EXPECT_FATAL(make_kernel(eltwise(g, "out6", {a}, {1, 1, 1, 1, 2, 3}, "ADD")),
               "Check failed: tarq_tensor_o_dims.size() <= 5 , 6 != max_dim");
  // Rank alone decides: {1, 2, 3} holds as many elements as the {2, 3} output but is still
  // refused, since inputs are extended with leading ones and never shortened.
  EXPECT_FATAL(make_kernel(eltwise(g, "higher", {a, wide}, {2, 3}, "ADD")),
               "Check failed: fmap_i_[1].ndims() <= fmap_o_.ndims() , 3 > 2");
  EXPECT_FATAL(make_kernel(eltwise(g, "no_type", {a}, {2, 3}, "")), "Not found attr type");
  EXPECT_FATAL(make_kernel(eltwise(g, "max", {a}, {2, 3}, "max")),
               "Check failed: type_ == \"ADD\" || type_ == \"MUL\" , unsupported eltwise type \"max\"");
  // The output type selects the float instance, so the second input's 8-byte elements do not match
  // the 4 bytes it reads.
  EXPECT_FATAL(make_kernel(eltwise(g, "f64in", {a, f64}, {2, 3}, "ADD")),
               "Check failed: input buffer->element_size() == 4 , 8 != 4");
}

TEST(EltwiseDeathTest, CheckParam) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {2, 4});
  tarq::Op* b = g.data("b", {2, 1});
  tarq::Op* c = g.data("c", {2, 2});
  visit(make_kernel(eltwise(g, "good", {a, b}, {2, 4}, "ADD")), 11);
  // Each input extent must equal the output's or be 1. Here 2 against 4 is neither, although 4 is
  // a multiple of 2; b's extent of 1 in the op above is accepted.
  EXPECT_FATAL(visit(make_kernel(eltwise(g, "bad", {a, c}, {2, 4}, "ADD")), 11),
               "Check failed: fmap_i_[fp_iter][dim_iter] == 1 ");
  tarq::Op* y = eltwise(g, "y", {a}, {2, 4}, "ADD");
  // Built directly with an empty input map, so construction succeeds and the missing input shows
  // up in the parameter check and in read().
  Eltwise<float> unbound(g.get()->get_leaf_subgraph(y), y, CPUInputs{}, buffer(y));
  EXPECT_FATAL(visit(&unbound, 11), "Check failed: inputs_.size() >= 1 , Err: inputs size is 0");
  EXPECT_THROW(unbound.read(), std::out_of_range);
}

TEST(Eltwise, DerivedKernels) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {3});
  // No "type": the derived constructor does not ask for one.
  tarq::Op* y = eltwise(g, "y", {x}, {2, 3}, "");
  Doubler kernel(g.get()->get_leaf_subgraph(y), y, wesk::cpu::input_buffers_of(y), buffer(y));
  EXPECT_TRUE(kernel.broadcast());
  EXPECT_EQ(kernel.type(), "");
  set_words<float>(x, {1, 2, 3});
  for (int mode : {0, 3}) {
    ScopedRunMode run_mode(mode);
    set_words<float>(y, std::vector<float>(6, -1));
    visit(&kernel);
    // Output index 4 is coordinate (1, 1), which reads x[1] = 2 and stores 4.
    EXPECT_EQ(words<float>(y), (std::vector<float>{2, 4, 6, 2, 4, 6})) << mode;
  }
  // A failure in one task reaches the caller of calculate.
  kernel.throw_at = 4;
  ScopedRunMode threaded(3);
  kernel.read();
  // Index 4 lies inside the six outputs, so one range must throw. The exception has to keep its
  // type on the way to the caller, in the threaded run as in the serial one.
  EXPECT_THROW(kernel.calculate(), std::runtime_error);
  EXPECT_THROW(kernel.calculate_serial(), std::runtime_error);
}
