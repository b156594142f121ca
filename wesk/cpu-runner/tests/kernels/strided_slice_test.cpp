// "strided_slice" / "strided_slice-fix": the normalised slice gathered on four tasks or
// one, the fix variant rescaling every element.
#include "op/strided_slice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kernel_harness.h"
#include "layout_test_util.h"
#include "op/strided_slice_fix.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;
using wesk::cpu::StridedSlice;
using wesk::cpu::StridedSliceFix;

namespace {

// A slice as the op's attributes give it, one entry per axis. Bit k of begin_mask or end_mask
// opens that side of axis k; bit k of shrink_axis_mask keeps the single position begin[k] and
// drops the axis from the output shape.
struct Slice {
  std::vector<int> begin, end, strides;
  int begin_mask = 0, end_mask = 0, shrink_axis_mask = 0;
};

// Hands back the builder it was given, so callers can chain build() after their own type or
// fix-point settings. Masks of zero are not written, which leaves the op with its defaults.
OpBuilder& with_slice(OpBuilder& b, const Slice& s) {
  b.attr("begin", s.begin).attr("end", s.end).attr("strides", s.strides);
  if (s.begin_mask) b.attr("begin_mask", s.begin_mask);
  if (s.end_mask) b.attr("end_mask", s.end_mask);
  if (s.shrink_axis_mask) b.attr("shrink_axis_mask", s.shrink_axis_mask);
  return b;
}

// Builds the plain op with the output type stated by the caller; the fix tests use with_slice
// directly, because they also need a fix point and a round mode.
tarq::Op* slice(KernelGraph& g, const std::string& name, tarq::Op* x, const Slice& s, const std::string& type = "INT32",
                const std::string& op_type = "strided_slice") {
  OpBuilder b = g.op(op_type, name);
  b.input(x).output_type(type);
  return with_slice(b, s).build();
}

// The slice's elements by plain loops over the full-range bounds each dim gives
// (begin_mask / end_mask widen a dim; a shrunk dim keeps its one position).
std::vector<int> slice_reference(const std::vector<int>& in, const std::vector<int>& shape, const Slice& s) {
  const size_t n = shape.size();
  std::vector<std::vector<int>> picks(n);
  for (size_t k = 0; k < n; ++k) {
    const int d = shape[k], st = s.strides[k];
    // A shrunk axis ignores its end, stride and other mask bits. For begin -1 on an axis of 4 the
    // one pick is -1 + 4 = 3.
    if (s.shrink_axis_mask >> k & 1) {
      picks[k].push_back(s.begin[k] < 0 ? s.begin[k] + d : s.begin[k]);
      continue;
    }
    // Python's rule: a negative index counts from the end (x + d), then it is clamped to
    // [0, d] or [-1, d - 1].
    auto wrap = [d](int v) { return v >= 0 ? v : v + d; };
    // A masked begin is the first index the walk can visit: 0 going up, d - 1 going down. The
    // clamp range moves with the sign too: with d = 5 and stride -1, a begin of 7 becomes 4, while
    // with stride 1 it becomes 5 and the axis is empty.
    const int b = (s.begin_mask >> k & 1) ? (st > 0 ? 0 : d - 1)
                                          : std::clamp(wrap(s.begin[k]), st > 0 ? 0 : -1, st > 0 ? d : d - 1);
    // Under a negative stride an open end has to be -1, one before index 0, since the end itself
    // is excluded. It must not pass through wrap, which would turn -1 into d - 1 and lose the
    // elements down to 0.
    const int e = (s.end_mask >> k & 1) ? (st > 0 ? d : -1)
                                        : std::clamp(wrap(s.end[k]), st > 0 ? 0 : -1, st > 0 ? d : d - 1);
    for (int v = b; st > 0 ? v < e : v > e; v += st) picks[k].push_back(v);
  }
  std::vector<int> out;
  std::vector<size_t> at(n, 0);
  // One axis without picks makes the whole product empty. This has to be settled before the loop
  // below, which reads picks[k][0] on its first pass.
  for (const auto& p : picks)
    if (p.empty()) return out;
  while (true) {
    // Folds the picked positions into a row-major index: for shape {2, 3, 4} and picks 1, 2, 2 it
    // is (1 * 3 + 2) * 4 + 2 = 22.
    std::int64_t src = 0;
    for (size_t k = 0; k < n; ++k) src = src * shape[k] + picks[k][at[k]];
    out.push_back(in[static_cast<size_t>(src)]);
    // Steps `at` like an odometer, last axis fastest: an axis that runs out returns to 0 and
    // carries into the one before it. k reaches 0 only when the first axis has run out as well,
    // which ends the walk.
    size_t k = n;
    while (k > 0 && ++at[k - 1] == picks[k - 1].size()) at[--k] = 0;
    if (k == 0) return out;
  }
}

// Records the ranges the split hands to slice_range.
class RecordingSlice : public StridedSlice<int> {
 public:
  using StridedSlice<int>::StridedSlice;
  // Notes the range and then does the real work, so a test can check both the split and the
  // output. Tasks may arrive here at the same time.
  void slice_range(std::int64_t start, std::int64_t end) override {
    {
      // Held for the push only; the base call stays outside the lock, so the tasks can still copy
      // side by side.
      std::lock_guard<std::mutex> lock(mutex_);
      ranges_.emplace_back(start, end);
    }
    StridedSlice<int>::slice_range(start, end);
  }
  // Tasks may record in any order, so the ranges are sorted before they are compared. This sorts
  // the member in place without the lock, so call it only after calculate() has returned.
  std::vector<std::pair<std::int64_t, std::int64_t>> sorted_ranges() {
    std::sort(ranges_.begin(), ranges_.end());
    return ranges_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges_;
};

}  // namespace

// Compares three things per slice: the shape from the graph, the dimensions the kernel works with,
// and the elements. Two slices are then repeated with literal outputs, which do not lean on
// slice_reference.
TEST(StridedSlice, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<int> shape;
    Slice s;
    std::vector<int> out_shape;
    // The output shape padded with leading ones to four dimensions, so {5} is {1, 1, 1, 5}.
    std::vector<int> kernel_dims;
  };
  // In "reversal" both masks are set, so the 0 given as begin and end is ignored and the walk is 4
  // down to 0. "empty" goes up from 3 to 1 and picks nothing. "shrink" takes row -1 + 4 = 3 of a 4
  // x 6 input and drops that axis.
  const std::vector<Case> cases = {
      {"box", {2, 3, 4}, {{0, 1, 0}, {2, 3, 4}, {1, 1, 2}}, {2, 2, 2}, {1, 2, 2, 2}},
      {"reversal", {5}, {{0}, {0}, {-1}, 1, 1}, {5}, {1, 1, 1, 5}},
      {"empty", {5}, {{3}, {1}, {1}}, {0}, {1, 1, 1, 0}},
      {"shrink", {4, 6}, {{-1, 0}, {0, 6}, {1, 1}, 0, 0, 1}, {6}, {1, 1, 1, 6}},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    tarq::Op* x = g.data("x", c.shape, "INT32");
    tarq::Op* y = slice(g, "y", x, c.s);
    ASSERT_EQ(y->get_output_tensor()->get_shape(), c.out_shape) << c.name;
    const std::vector<int> in = iota_words(static_cast<int>(element_count(c.shape)));
    set_words(x, in);
    auto* kernel = kernel_as<StridedSlice<int>>(y);
    // The kernel pointer is used on the next line, so a kernel of another type has to stop the
    // test here.
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->output_dims(), c.kernel_dims) << c.name;
    run_op(y);
    EXPECT_EQ(words<int>(y), slice_reference(in, c.shape, c.s)) << c.name;
  }
  // The box by hand: output[0, h, w, c] = input[h, 1 + w, 2c].
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3, 4}, "INT32");
  tarq::Op* y = slice(g, "y", x, {{0, 1, 0}, {2, 3, 4}, {1, 1, 2}});
  set_words(x, iota_words(24));
  run_op(y);
  // A step in h is worth 12 and a step in the middle axis 4, so the first element is 0 * 12 + 1 *
  // 4 + 0 = 4 and the second half is the first plus 12.
  EXPECT_EQ(words<int>(y), (std::vector<int>{4, 6, 8, 10, 16, 18, 20, 22}));
  tarq::Op* v = g.data("v", {5}, "INT32");
  tarq::Op* r = slice(g, "r", v, {{0}, {0}, {-1}, 1, 1});
  set_words(v, std::vector<int>{1, 2, 3, 4, 5});
  run_op(r);
  EXPECT_EQ(words<int>(r), (std::vector<int>{5, 4, 3, 2, 1}));
}

// Pins how calculate() divides the output elements: four ranges in run mode 3, a single one in run
// mode 0.
TEST(StridedSlice, FiveElementsOverFourTasks) {
  for (int count : {5, 0}) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {5}, "INT32");
    tarq::Op* y = slice(g, "y", x, {{0}, {count}, {1}});
    set_words(x, iota_words(5, 1));
    // Built by hand on the op's own buffers, outside the graph's runner, so the test has to call
    // read() before calculate() itself.
    RecordingSlice kernel(g.get()->get_leaf_subgraph(y), y, {{"input", {buffer(x)}}}, buffer(y));
    ScopedRunMode threads(3);
    kernel.read();
    kernel.calculate();
    if (count == 5) {
      // The share is 5 / 4 rounded up, 2 elements, with the bounds cut at 5. The last task is
      // therefore handed {5, 5}, so slice_range has to accept a range with no elements.
      EXPECT_EQ(kernel.sorted_ranges(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 2}, {2, 4}, {4, 5}, {5, 5}}));
      EXPECT_EQ(words<int>(y), iota_words(5, 1));
    } else {
      // With nothing to copy the four tasks still run, each on {0, 0}.
      EXPECT_EQ(kernel.sorted_ranges(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}, {0, 0}, {0, 0}, {0, 0}}));
    }
  }
  KernelGraph g;
  tarq::Op* x = g.data("x", {5}, "INT32");
  tarq::Op* y = slice(g, "y", x, {{0}, {5}, {1}});
  RecordingSlice kernel(g.get()->get_leaf_subgraph(y), y, {{"input", {buffer(x)}}}, buffer(y));
  // Run mode 0 makes one call over the whole output.
  ScopedRunMode one(0);
  kernel.read();
  kernel.calculate();
  EXPECT_EQ(kernel.sorted_ranges(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 5}}));
}

// Random shapes and slices (with masks) against the reference; run modes 0 and 3 agree.
TEST(StridedSlice, AgreesWithAReferenceInEveryRunMode) {
  // The seed is fixed and the draws use % instead of a standard distribution, so the same trials
  // come up on every run and with every standard library.
  std::mt19937 rng(105);
  for (int trial = 0; trial < 24; ++trial) {
    const size_t rank = 1 + rng() % 4;
    std::vector<int> shape(rank);
    Slice s;
    for (size_t k = 0; k < rank; ++k) {
      shape[k] = 1 + static_cast<int>(rng() % 5);
      const int d = shape[k];
      // Steps of 1 to 3, turned negative in about a third of the draws. With axes of at most 5
      // elements, a step often jumps past the end bound instead of landing on it.
      int st = 1 + static_cast<int>(rng() % 3);
      if (rng() % 3 == 0) st = -st;
      s.strides.push_back(st);
      // Lies in [-d, d]: both signs, plus d itself, one past the last element.
      s.begin.push_back(static_cast<int>(rng() % static_cast<unsigned>(2 * d + 1)) - d);
      // Lies in [-d - 1, d + 1], so it can miss the axis by one on either side. For d = 3 the
      // range is -4 to 4.
      s.end.push_back(static_cast<int>(rng() % static_cast<unsigned>(2 * d + 3)) - d - 1);
      if (rng() % 4 == 0) s.begin_mask |= 1 << k;
      if (rng() % 4 == 0) s.end_mask |= 1 << k;
      // A shrunk axis is rewritten to describe one valid position: begin in [0, d), end one past
      // it, step 1, and no mask bit that would open it again. A begin left at d would be out of
      // bounds for the op.
      if (rng() % 6 == 0) {
        s.shrink_axis_mask |= 1 << k;
        s.begin.back() = static_cast<int>(rng() % static_cast<unsigned>(d));
        s.end.back() = s.begin.back() + 1;
        s.strides.back() = 1;
        s.begin_mask &= ~(1 << k);
        s.end_mask &= ~(1 << k);
      }
    }
    KernelGraph g;
    tarq::Op* x = g.data("x", shape, "INT32");
    tarq::Op* y = slice(g, "y", x, s);
    const std::vector<int> in = iota_words(static_cast<int>(element_count(shape)), 1);
    set_words(x, in);
    const std::vector<int> expected = slice_reference(in, shape, s);
    // Compares the number of elements only, since the output shape may have lost shrunk axes. It
    // has to hold before the runs, as the output buffer is filled with expected.size() words.
    ASSERT_EQ(element_count(y->get_output_tensor()->get_shape()), static_cast<std::int64_t>(expected.size()))
        << "trial " << trial << " shape " << ::testing::PrintToString(shape) << " begin "
        << ::testing::PrintToString(s.begin) << " end " << ::testing::PrintToString(s.end) << " strides "
        << ::testing::PrintToString(s.strides) << " masks " << s.begin_mask << " " << s.end_mask << " "
        << s.shrink_axis_mask;
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      // The input holds no negative values, so an element still at -1 was never written, and the
      // result of the earlier mode cannot stand in for this one.
      set_words(y, std::vector<int>(expected.size(), -1));
      run_op(y);
      EXPECT_EQ(words<int>(y), expected) << "trial " << trial << " mode " << mode;
    }
  }
}

namespace {

// The input elements a slice picks, as input indices.
std::vector<int> picked_indices(const std::vector<int>& shape, const Slice& s) {
  // Slicing an input whose element i holds i returns the positions themselves, which can then
  // index data of another type.
  return slice_reference(iota_words(static_cast<int>(element_count(shape))), shape, s);
}

// Runs the long-row slices for one element type, under each CPU capability the processor offers
// and in run modes 0 and 3. The expected elements are looked up by position, so one reference
// serves all types.
template <typename T>
void check_long_rows(const std::string& type) {
  struct Case {
    std::vector<int> shape;
    Slice s;
  };
  // Rows long enough for the vector gathers, with tails; slices that end on the input's
  // last element; unit steps (copies), other and negative steps.
  const std::vector<Case> cases = {
      {{1, 6, 9, 37}, {{0, 0, 0, 0}, {1, 6, 9, 37}, {1, 2, 1, 2}}},
      {{2, 5, 40}, {{0, 1, 1}, {2, 5, 40}, {1, 2, 2}}},
      {{3, 17}, {{0, 0}, {3, 17}, {1, 2}}},
      {{3, 18}, {{0, 1}, {3, 18}, {1, 2}}},
      {{2, 9, 8, 16}, {{0, 0, 0, 0}, {2, 9, 8, 16}, {1, 2, 2, 2}}},
      {{1, 8, 8, 64}, {{0, 1, 2, 0}, {1, 7, 8, 64}, {1, 1, 1, 1}}},
      {{1, 8, 8, 64}, {{0, 0, 0, 1}, {1, 8, 8, 64}, {1, 3, 1, 3}}},
      {{4, 33}, {{0, -1}, {4, 0}, {2, -2}, 0, 2}},
      {{5, 21}, {{-1, 0}, {0, 21}, {-1, 2}, 1, 1}},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    tarq::Op* x = g.data("x", c.shape, type);
    tarq::Op* y = slice(g, "y", x, c.s, type);
    // For {4, 33} with strides {2, -2} and the end of axis 1 open, these are rows 0 and 2, columns
    // 32, 30, ... 0: 34 picks.
    const std::vector<int> picks = picked_indices(c.shape, c.s);
    std::vector<T> in(static_cast<size_t>(element_count(c.shape)));
    // Distinct and never zero, so a wrong position or an element left at T{} shows. The largest
    // input has 4096 elements and ends at 12286, which float holds exactly.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<T>(3 * i + 1);
    std::vector<T> expected;
    for (int i : picks) expected.push_back(in[static_cast<size_t>(i)]);
    set_words(x, in);
    for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
      // Limits the kernels to this capability until the end of the loop body; it has to be in
      // force before run_op.
      platform::os::ScopedCpuCap scoped(cap);
      for (int mode : {0, 3}) {
        ScopedRunMode run_mode(mode);
        set_words(y, std::vector<T>(expected.size(), T{}));
        run_op(y);
        EXPECT_EQ(words<T>(y), expected) << type << " shape " << ::testing::PrintToString(c.shape) << " strides "
                                         << ::testing::PrintToString(c.s.strides) << " cap "
                                         << platform::os::cpu_cap_name(cap) << " mode " << mode;
      }
    }
  }
}

}  // namespace

// The gathers on every path the processor has, in one pass and split over tasks.
TEST(StridedSlice, LongRowsAgreeWithAReferenceOnEveryPath) {
  // Covers elements of four bytes, as integers and as floats, and of eight bytes.
  check_long_rows<int>("INT32");
  check_long_rows<float>("FLOAT32");
  check_long_rows<double>("FLOAT64");
}

// Covers three uses of the fix op: rescaling between two fix points, saturation when a wider input
// is narrowed, and plain copying under "qdq_enabled".
TEST(StridedSliceFix, RescalesRoundsAndSaturates) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {4}, "INT8");
  // Input codes count sixteenths and output codes quarters, so a code is multiplied by 2^(2 - 4),
  // that is divided by 4. -6 becomes -1.5 and is expected as -2, so ties go away from zero.
  set_fix_point(x, 4);
  OpBuilder b = g.op("strided_slice-fix", "y");
  b.input(x).output_type("INT8").fix_point(2).round_mode("STD_ROUND");
  tarq::Op* y = with_slice(b, {{0}, {4}, {1}}).build();
  set_words(x, std::vector<int>{100, 6, -6, 127});
  for (int mode : {0, 3}) {
    ScopedRunMode run_mode(mode);
    run_op(y);
    // 100 is 6.25 and gives 25; 6 is 1.5 and gives 2; 127 gives 31.75, so 32.
    EXPECT_EQ(words<int>(y), (std::vector<int>{25, 2, -2, 32})) << mode;
  }
  tarq::Op* w = g.data("w", {2}, "INT16");
  set_fix_point(w, 4);
  OpBuilder c = g.op("strided_slice-fix", "z");
  c.input(w).output_type("INT8").fix_point(2).round_mode("STD_ROUND");
  tarq::Op* z = with_slice(c, {{0}, {2}, {1}}).build();
  // 600 / 4 = 150 and -150 both lie outside INT8, so they stop at its limits.
  set_words(w, std::vector<int>{600, -600});
  run_op(z);
  EXPECT_EQ(words<int>(z), (std::vector<int>{127, -128}));
  // "qdq_enabled": no fix point read, the values copied within the output's range.
  tarq::Op* q = g.data("q", {3}, "INT32");
  // Neither q nor this op is given a fix point. 300 is cut to 127 by the INT8 range alone.
  OpBuilder d = g.op("strided_slice-fix", "qd");
  d.input(q).output_type("INT8").attr("qdq_enabled", true);
  tarq::Op* qd = with_slice(d, {{0}, {3}, {1}}).build();
  set_words(q, std::vector<int>{5, 300, -7});
  ASSERT_NE(kernel_as<StridedSliceFix<int>>(qd), nullptr);
  run_op(qd);
  EXPECT_EQ(words<int>(qd), (std::vector<int>{5, 127, -7}));
}

TEST(StridedSliceDeathTest, ConstructionAndRunChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {4}, "INT32");
  tarq::Op* x5 = g.data("x5", {1, 1, 1, 2, 2}, "INT32");
  tarq::Op* d = g.data("d", {4}, "FLOAT64");
  // States the output shape by hand, so shapes that contradict the input or the slice reach the
  // kernel's constructor. A null `in` leaves the op without its input.
  auto bare = [&](const std::string& name, tarq::Op* in, const std::vector<int>& shape, const Slice& s) {
    tarq::Op* op = bare_op(g, name, in, shape, "INT32", [&](OpBuilder& b) { with_slice(b, s); });
    construct<StridedSlice<int>>(g, op, in);
  };
  EXPECT_FATAL(bare("none", nullptr, {4}, {{0}, {4}, {1}}), "Check failed: tarq_tensor_i != nullptr ");
  EXPECT_FATAL(bare("i5", x5, {4}, {{0}, {4}, {1}}), "Check failed: tarq_tensor_i_dims.size() <= 4 , 5 > max_dim");
  EXPECT_FATAL(bare("o5", x, {1, 1, 1, 1, 4}, {{0}, {4}, {1}}),
               "Check failed: tarq_tensor_o_dims.size() <= 4 , 5 != max_dim");
  // Only the shrink bit makes 5 an error on an axis of 4: as an ordinary begin it would be clamped
  // and give an empty slice.
  EXPECT_FATAL(bare("bound", x, {1}, {{5}, {6}, {1}, 0, 0, 1}), "slice index 5 of dimension 0 out of bounds.");
  // The slice yields 4 elements, while the op declares room for 3.
  EXPECT_FATAL(bare("count", x, {3}, {{0}, {4}, {1}}), "Check failed: count_ == output element count , 4 != 3");
  // FLOAT64 elements are 8 bytes wide, and the int kernel reads 4.
  EXPECT_FATAL(bare("wide", d, {4}, {{0}, {4}, {1}}), "Check failed: input buffer->element_size() == 4 , 8 != 4");
  // An empty "begin" passes construction; the first run stops at the length check.
  auto run_empty_begin = [&] {
    tarq::Op* op = bare_op(g, "empty", x, {4}, "INT32", [&](OpBuilder& b) { with_slice(b, {{}, {4}, {1}}); });
    StridedSlice<int> kernel(g.get()->get_leaf_subgraph(op), op, {{"input", {buffer(x)}}}, buffer(op));
    kernel.read();
    kernel.calculate();
  };
  EXPECT_FATAL(run_empty_begin(), "Check failed: begin_origin_.size() == strides_origin_.size() , 0 != 1");
  auto run_two_inputs = [&] {
    // The slice itself is valid here, so the second input name handed to the kernel is what the
    // message is about.
    tarq::Op* op = bare_op(g, "two", x, {4}, "INT32", [&](OpBuilder& b) { with_slice(b, {{0}, {4}, {1}}); });
    StridedSlice<int> kernel(g.get()->get_leaf_subgraph(op), op, {{"input", {buffer(x)}}, {"more", {buffer(x)}}},
                             buffer(op));
    kernel.read();
    kernel.calculate();
  };
  EXPECT_FATAL(run_two_inputs(), "Check failed: inputs_.size() == 1 ");
}
