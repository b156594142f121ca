// The two-input broadcasting base of the binary arithmetic kernels, through a test kernel
// derived from it: shapes, alignment, index rule, the task split and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cpu_runner.h"
#include "kernel_harness.h"
#include "op/binary_base.h"

using namespace kernel_test;
using wesk::cpu::BinaryBase;
using wesk::cpu::CPUInputs;

namespace {

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// out[i] = 100 * a[ia] + b[ib], so every output names the two elements it read; records the
// ranges it is given and throws for a range that holds `throw_at`.
template <typename A, typename B, typename Y>
class TestBinary : public BinaryBase<A, B, Y> {
 public:
  using BinaryBase<A, B, Y>::BinaryBase;

  // Stands in for the arithmetic of a real kernel. BinaryBase calls it once per range, from
  // several tasks at once when the work is split.
  void calculate_range(std::uint32_t start, std::uint32_t end, bool same_shape) override {
    {
      // Guards the list against concurrent tasks. The lock is released before the element loop, so
      // the tasks still compute in parallel, and a range is recorded even if it throws afterwards.
      std::lock_guard<std::mutex> lock(mutex_);
      ranges_.emplace_back(start, end);
    }
    // The sign is tested first because the default -1 would turn into 4294967295 as an unsigned
    // value.
    if (throw_at_ >= 0 && start <= static_cast<std::uint32_t>(throw_at_) && static_cast<std::uint32_t>(throw_at_) < end)
      throw std::runtime_error("range failed");
    // The base class supplies the index mapping: i is the flat output index, ia and ib the
    // elements of a and b that belong to it. Members are reached through this-> because the base
    // depends on the template parameters.
    this->for_each_element(start, end, same_shape, [this](std::uint32_t i, std::uint32_t ia, std::uint32_t ib) {
      this->data_out_[i] = static_cast<Y>(100 * this->data_a_[ia] + this->data_b_[ib]);
    });
  }

  // Hands out the ranges recorded since the last call and empties the list, so each visit can be
  // checked by itself.
  Ranges ranges() {
    std::lock_guard<std::mutex> lock(mutex_);
    Ranges sorted = ranges_;
    // Tasks record in whatever order they are scheduled; sorting makes the comparison independent
    // of it.
    std::sort(sorted.begin(), sorted.end());
    ranges_.clear();
    return sorted;
  }
  // A negative value means no failure. Tasks read it without the lock, so set it only while no
  // calculation is running.
  long throw_at_ = -1;

 private:
  std::mutex mutex_;
  Ranges ranges_;
};

using IntBinary = TestBinary<int, int, int>;

// An op of no defined type (the graph's definition for unknown types) over `inputs`.
tarq::Op* binary_op(KernelGraph& g, const std::string& name, const std::vector<tarq::Op*>& inputs,
                    const std::vector<int>& shape, const std::string& type = "INT32") {
  return g.op("binary-test", name).inputs("input", inputs).attr("shape", shape).attr("data_type", type).build();
}

template <typename K>
std::unique_ptr<K> make_test_kernel(const tarq::Op* op) {
  // Constructs the kernel class directly, without a registered factory, so a test chooses the
  // instance itself. The tests declare the graph before the kernel, which is therefore destroyed
  // first.
  return std::make_unique<K>(op->get_graph()->get_leaf_subgraph(op), op, wesk::cpu::input_buffers_of(op),
                             buffer(op));
}

std::vector<int> iota_words(size_t n, int first = 0) {
  std::vector<int> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = first + static_cast<int>(i);
  return v;
}

// The plain broadcast: shapes aligned at their last dims, a dim of 1 read at 0.
std::vector<int> reference(const std::vector<int>& a, const std::vector<int>& sa, const std::vector<int>& b,
                           const std::vector<int>& sb, const std::vector<int>& so) {
  // Computes the expected output independently of the kernel's own index code. Each input dim must
  // be 1 or equal to the output's.
  std::int64_t count = 1;
  for (int d : so) count *= d;
  std::vector<int> out(static_cast<size_t>(count));
  auto flat = [&so](std::int64_t i, const std::vector<int>& shape) {
    std::vector<int> coord(so.size());
    // Splits the flat output index into coordinates, last dim first; counting down with k-- > 0
    // ends properly at 0 although k is unsigned.
    for (size_t k = so.size(); k-- > 0;) {
      coord[k] = static_cast<int>(i % so[k]);
      i /= so[k];
    }
    std::int64_t index = 0;
    // The input's rank must not exceed the output's, or this unsigned difference wraps around.
    const size_t skip = so.size() - shape.size();
    // Folds the aligned coordinates into a row-major index. For an output {2, 3}, an input {3} and
    // i = 5 the coordinates are (1, 2), skip is 1 and the index is 2.
    for (size_t k = 0; k < shape.size(); ++k) index = index * shape[k] + (shape[k] == 1 ? 0 : coord[skip + k]);
    return index;
  };
  for (std::int64_t i = 0; i < count; ++i) out[static_cast<size_t>(i)] = 100 * a[flat(i, sa)] + b[flat(i, sb)];
  return out;
}

}  // namespace

TEST(BinaryBase, ShapesAlignedAtTheLastDims) {
  struct Case {
    std::vector<int> a, b, out;
    bool same_shape;
  };
  const Case cases[] = {
      {{2, 3}, {2, 3}, {2, 3}, true},
      {{2, 3}, {3}, {2, 3}, false},
      {{2, 1}, {1, 3}, {2, 3}, false},
      {{3}, {3}, {1, 3}, false},  // equal counts, but not the output's dims
      {{4, 5, 6}, {1}, {4, 5, 6}, false},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    tarq::Op* a = g.data("a", c.a, "INT32");
    tarq::Op* b = g.data("b", c.b, "INT32");
    tarq::Op* y = binary_op(g, "y", {a, b}, c.out);
    auto kernel = make_test_kernel<IntBinary>(y);
    // The flag compares the dims as the graph gave them, before the padding: {3} against {1, 3} is
    // not the same shape although the padded dims would be equal.
    EXPECT_EQ(kernel->same_shape(), c.same_shape);
    // Both inputs carry the output's rank from construction on.
    for (const auto& shape : kernel->fmap_i()) EXPECT_EQ(shape.ndims(), static_cast<int>(c.out.size()));
    EXPECT_EQ(kernel->binary_type(), 4);
    std::int64_t count = 1;
    for (int d : c.out) count *= d;
    EXPECT_EQ(kernel->get_workload(), count);
    // A quarter of the output, rounded up: 6 elements give 2, 120 give 30, and 3 give 1.
    EXPECT_EQ(kernel->chunk(), (count + 3) / 4);
  }
}

TEST(BinaryBase, ElementIndicesOfTheBroadcast) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {2, 3}, "INT32");
  tarq::Op* b = g.data("b", {3}, "INT32");
  tarq::Op* y = binary_op(g, "y", {a, b}, {2, 3});
  auto kernel = make_test_kernel<IntBinary>(y);
  // The missing leading dim is filled in as 1, and its stride is the 3 elements it spans.
  EXPECT_EQ(kernel->fmap_i()[1].dims(), (std::vector<int>{1, 3}));
  EXPECT_EQ(kernel->fmap_i()[1].strides(), (std::vector<int>{3, 1}));
  set_words<int>(a, {0, 1, 2, 3, 4, 5});
  set_words<int>(b, {7, 8, 9});
  visit(kernel.get());
  // Element (1, 2) takes a[5] and b[2].
  EXPECT_EQ(words<int>(y), (std::vector<int>{7, 108, 209, 307, 408, 509}));

  tarq::Op* c = g.data("c", {2, 1}, "INT32");
  tarq::Op* d = g.data("d", {1, 3}, "INT32");
  // Both inputs are broadcast here, c along the columns and d along the rows, so neither can be
  // read with the output's flat index.
  tarq::Op* z = binary_op(g, "z", {c, d}, {2, 3});
  auto outer = make_test_kernel<IntBinary>(z);
  set_words<int>(c, {1, 2});
  set_words<int>(d, {3, 4, 5});
  visit(outer.get());
  // Flat index 4, coordinates (1, 1): c[1] and d[1].
  EXPECT_EQ(words<int>(z), (std::vector<int>{103, 104, 105, 203, 204, 205}));
  // A second read leaves the aligned shapes and binds the buffers again.
  set_words<int>(d, {6, 7, 8});
  visit(outer.get());
  EXPECT_EQ(words<int>(z), (std::vector<int>{106, 107, 108, 206, 207, 208}));
  // Padding a second time would have changed these dims.
  EXPECT_EQ(outer->fmap_i()[0].dims(), (std::vector<int>{2, 1}));
}

TEST(BinaryBase, AgreesWithAPlainBroadcastOverRandomShapes) {
  // The fixed seed gives the same engine sequence on each run, so a failing round can be repeated
  // with the same standard library. The distribution itself is not fixed by the C++ standard.
  std::mt19937 rng(31);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 40; ++round) {
    // Rank 1 to 5 with dims of 1 to 4, so an output has at most 4^5 = 1024 elements.
    std::vector<int> out(static_cast<size_t>(pick(1, 5)));
    for (int& d : out) d = pick(1, 4);
    auto operand = [&] {
      // Drops up to rank - 1 leading dims, which leaves at least one; the remaining dims are a
      // suffix of the output's and thus aligned at the end.
      std::vector<int> shape(out.begin() + pick(0, static_cast<int>(out.size()) - 1), out.end());
      for (int& d : shape)
        if (pick(0, 2) == 0) d = 1;
      return shape;
    };
    const std::vector<int> sa = operand(), sb = operand();
    KernelGraph g;
    tarq::Op* a = g.data("a", sa, "INT32");
    tarq::Op* b = g.data("b", sb, "INT32");
    tarq::Op* y = binary_op(g, "y", {a, b}, out);
    auto kernel = make_test_kernel<IntBinary>(y);
    // Values start at 1, which makes the smallest possible result 100 * 1 + 1 = 101.
    const std::vector<int> va = iota_words(buffer(a)->data_num(), 1);
    const std::vector<int> vb = iota_words(buffer(b)->data_num(), 1);
    set_words(a, va);
    set_words(b, vb);
    const std::vector<int> expected = reference(va, sa, vb, sb, out);
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      // No expected value is negative, so an element left unwritten is seen. The fill is repeated
      // for each mode, or the results of mode 0 would hide a gap in mode 3.
      set_words<int>(y, std::vector<int>(expected.size(), -1));
      visit(kernel.get());
      EXPECT_EQ(words<int>(y), expected) << "round " << round << " mode " << mode;
    }
  }
}

// Element types only type the pointers: a float and double instance reads and writes its own.
TEST(BinaryBase, MixedElementTypes) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {2, 2}, "FLOAT32");
  tarq::Op* b = g.data("b", {2}, "FLOAT64");
  tarq::Op* y = binary_op(g, "y", {a, b}, {2, 2}, "FLOAT64");
  auto kernel = make_test_kernel<TestBinary<float, double, double>>(y);
  set_words<float>(a, {0.5f, 1.5f, 2.5f, 3.5f});
  set_words<double>(b, {0.25, 0.125});
  visit(kernel.get());
  // The operands are sums of powers of two and the results are exact, for example 100 * 1.5 +
  // 0.125 = 150.125, so they can be compared with ==.
  EXPECT_EQ(words<double>(y), (std::vector<double>{50.25, 150.125, 250.25, 350.125}));
}

TEST(BinaryBase, RangesOfTheTaskSplit) {
  // With 10 elements the chunk is (10 + 3) / 4 = 3 and the fourth task gets the one left over.
  // With 2 elements the chunk is 1 and two tasks have nothing to do.
  const std::pair<int, Ranges> cases[] = {
      {1, {{0, 1}}},
      {2, {{0, 1}, {1, 2}}},
      {10, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
  };
  for (const auto& [count, expected] : cases) {
    KernelGraph g;
    tarq::Op* a = g.data("a", {count}, "INT32");
    tarq::Op* b = g.data("b", {count}, "INT32");
    tarq::Op* y = binary_op(g, "y", {a, b}, {count});
    auto kernel = make_test_kernel<IntBinary>(y);
    {
      // The inner scope ends this mode before the serial modes below are set.
      ScopedRunMode threaded(3);
      visit(kernel.get());
      Ranges ranges = kernel->ranges();
      // Always four tasks; those past the output get empty ranges.
      ASSERT_EQ(ranges.size(), 4u) << count;
      Ranges filled;
      for (const auto& [start, end] : ranges)
        if (start < end) filled.emplace_back(start, end);
      EXPECT_EQ(filled, expected) << count;
    }
    // Modes 0 and 2 do not split: one call covers the whole output. This also relies on ranges()
    // having emptied the list after the visit before.
    for (int mode : {0, 2}) {
      ScopedRunMode serial(mode);
      visit(kernel.get());
      EXPECT_EQ(kernel->ranges(), (Ranges{{0, static_cast<std::uint32_t>(count)}})) << count << " mode " << mode;
    }
    // Mode 1 splits into four tasks just as mode 3 does.
    ScopedRunMode first_split(1);
    visit(kernel.get());
    EXPECT_EQ(kernel->ranges().size(), 4u);
  }
}

TEST(BinaryBase, ATaskExceptionReachesTheCaller) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {10}, "INT32");
  tarq::Op* b = g.data("b", {10}, "INT32");
  tarq::Op* y = binary_op(g, "y", {a, b}, {10});
  auto kernel = make_test_kernel<IntBinary>(y);
  // With 10 elements the chunk is 3 and the third range is [6, 9).
  kernel->throw_at_ = 7;  // in the third task's range
  // calculate() is called directly below, so the buffers have to be bound first; visit does this
  // by itself.
  kernel->read();
  {
    ScopedRunMode threaded(3);
    // The exception is raised inside a task and has to arrive here with its type kept, both from
    // calculate() and through visit.
    EXPECT_THROW(kernel->calculate(), std::runtime_error);
    EXPECT_THROW(visit(kernel.get()), std::runtime_error);
  }
  ScopedRunMode serial(0);
  // Without a split the single range [0, 10) holds 7 too, and the same exception comes out.
  EXPECT_THROW(kernel->calculate(), std::runtime_error);
}

TEST(BinaryBase, MissingBuffersThrowInRead) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {3}, "INT32");
  tarq::Op* b = g.data("b", {3}, "INT32");
  tarq::Op* y = binary_op(g, "y", {a, b}, {3});
  const tarq::Subgraph* sg = g.get()->get_leaf_subgraph(y);
  // The op has two inputs but only one buffer is passed. Construction accepts this, and the
  // missing entry is noticed when read() looks it up.
  IntBinary one(sg, y, CPUInputs{{"input", {buffer(a)}}}, buffer(y));
  EXPECT_THROW(one.read(), std::out_of_range);
  // Here even the "input" key is absent, and read() throws the same exception type.
  IntBinary none(sg, y, CPUInputs{}, buffer(y));
  EXPECT_THROW(none.read(), std::out_of_range);
}

TEST(BinaryBaseDeathTest, CheckParam) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {2, 3}, "INT32");
  tarq::Op* b = g.data("b", {2, 1}, "INT32");
  tarq::Op* c = g.data("c", {2, 2}, "INT32");
  tarq::Op* r = g.data("r", {3}, "INT32");
  auto good = make_test_kernel<IntBinary>(binary_op(g, "good", {a, b}, {2, 3}));
  // A column {2, 1} against {2, 3} is a valid broadcast, so the check run has to finish without a
  // failure.
  visit(good.get(), 11);
  // A lower-rank input is aligned at construction, so the check of a fresh kernel stays
  // within its dims.
  auto lower = make_test_kernel<IntBinary>(binary_op(g, "lower", {a, r}, {2, 3}));
  visit(lower.get(), 11);
  // The last dim of c is 2 where the output has 3, neither equal nor 1. Construction lets it pass,
  // which is why the kernel is made outside EXPECT_FATAL; the index in the message names the
  // offending input.
  auto bad_b = make_test_kernel<IntBinary>(binary_op(g, "bad_b", {a, c}, {2, 3}));
  EXPECT_FATAL(visit(bad_b.get(), 11), "Check failed: fmap_i_[1][dim_iter] == 1 ");
  auto bad_a = make_test_kernel<IntBinary>(binary_op(g, "bad_a", {c, a}, {2, 3}));
  EXPECT_FATAL(visit(bad_a.get(), 11), "Check failed: fmap_i_[0][dim_iter] == 1 ");
  // Three inputs pass construction, not the check.
  auto three = make_test_kernel<IntBinary>(binary_op(g, "three", {a, b, b}, {2, 3}));
  EXPECT_FATAL(visit(three.get(), 11), "Check failed: inputs_.at(ITName[INPUT]).size() == 2 ");
}

TEST(BinaryBaseDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {2, 3}, "INT32");
  tarq::Op* wide = g.data("wide", {1, 2, 3}, "INT32");
  tarq::Op* f64 = g.data("f64", {2, 3}, "FLOAT64");
  // The two inputs are checked one after the other, so an op with none fails at the first count
  // and an op with one at the second.
  tarq::Op* none = binary_op(g, "none", {}, {2, 3});
  EXPECT_FATAL(make_test_kernel<IntBinary>(none), "Check failed: input_num >= 1 , 0 < 1");
  tarq::Op* one = binary_op(g, "one", {a}, {2, 3});
  EXPECT_FATAL(make_test_kernel<IntBinary>(one), "Check failed: input_num >= 2 , 1 < 2");
  // Alignment can only add leading dims, so an input of higher rank than the output cannot be
  // fitted.
  tarq::Op* higher = binary_op(g, "higher", {a, wide}, {2, 3});
  EXPECT_FATAL(make_test_kernel<IntBinary>(higher), "Check failed: fmap_i_[1].ndims() <= fmap_o_.ndims() , 3 > 2");
  // A float instance over a FLOAT64 buffer would read past it.
  tarq::Op* mixed = binary_op(g, "mixed", {a, f64}, {2, 3}, "FLOAT32");
  // The check compares element sizes, not types: the INT32 input 0 has 4-byte elements like float
  // and passes, so the message is about input 1.
  EXPECT_FATAL((make_test_kernel<TestBinary<float, float, float>>(mixed)),
               "Check failed: input buffer 1->element_size() == 4 , 8 != 4");
}
