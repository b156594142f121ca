/*
 * Checks the arithmetic a kernel relies on before it touches data: shapes and strides, feature
 * maps, pad resolution, the split of work over threads, and queries on a small graph. The cases
 * stand alone and compare plain values, so they can run in any order. Refused input is tested with
 * death tests, which match the text of the failed check, so a reworded check or message breaks
 * them too. The expected splits hold for four threads only.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_helper.h"
#include "cpu_test_util.h"
#include "cpu_types.h"

using namespace wesk::cpu;
using cpu_test::escape_regex;

// Strides are the products of the extents to the right: 3*4 = 12, then 4, then 1. num(1) is the
// product from axis 1 on, 3*4 = 12. An offset is taken apart by the strides: 13 = 1*12 + 0*4 + 1
// gives {1, 0, 1}.
TEST(CpuDimension, StridesCountAndCoordinates) {
  const Dimension d({2, 3, 4});
  EXPECT_EQ(d.strides(), (std::vector<int>{12, 4, 1}));
  EXPECT_EQ(d.count(), 24);
  EXPECT_EQ(d.num(), 24);
  EXPECT_EQ(d.num(1), 12);
  EXPECT_EQ(d.offset_to_coord(23), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(d.offset_to_coord(0), (std::vector<int>{0, 0, 0}));
  std::vector<int> coord = {9, 9, 9, 9};
  d.offset_to_coord_into(13, coord);
  EXPECT_EQ(coord, (std::vector<int>{1, 0, 1, 9}));  // only ndims() entries written

  const Dimension single({5});
  EXPECT_EQ(single.strides(), (std::vector<int>{1}));
  EXPECT_EQ(single.count(), 5);
}

TEST(CpuDimension, RefusesEmptyAndNonPositiveShapes) {
  EXPECT_DEATH(Dimension({}), escape_regex("Check failed: v.size() > 0 "));
  EXPECT_DEATH(Dimension({2, 0, 3}), escape_regex("Check failed: v[i] > 0 "));
  const Dimension d({2, 3});
  // A start axis must lie in 0 to ndims() - 1, so with two axes 2 is already refused, not taken as
  // an empty product.
  EXPECT_DEATH(d.num(2), escape_regex("Check failed: start_idx < ndims() "));
  EXPECT_DEATH(d.num(-1), escape_regex("Check failed: start_idx >= 0 "));
  // A count beyond 32 bits is refused instead of wrapping.
  EXPECT_DEATH(Dimension({65536, 65536}), escape_regex("Check failed: product <= std::numeric_limits<int>::max() "));
}

TEST(CpuTypes, VecToString) {
  EXPECT_EQ(vec_to_string({1, -2, 30}, ", "), "1, -2, 30");
  EXPECT_EQ(vec_to_string({}, ", "), "");
  EXPECT_EQ(vec_to_string({7}, "x"), "7");
}

// The expected maps are in the five-argument constructor's order. Below rank five the last extent
// goes to the last argument, the fourth argument is 1, and the other extents fill the first three
// from the right, with 1 for those not given.
TEST(CpuTypes, FeatureMapsFromRanksOneToFive) {
  EXPECT_EQ(FMap_t(std::vector<int>{7}), FMap_t(1, 1, 1, 1, 7));
  EXPECT_EQ(FMap_t(std::vector<int>{2, 3}), FMap_t(1, 1, 2, 1, 3));
  EXPECT_EQ(FMap_t(std::vector<int>{4, 2, 3}), FMap_t(1, 4, 2, 1, 3));
  EXPECT_EQ(FMap_t(std::vector<int>{1, 8, 8, 3}), FMap_t(1, 8, 8, 1, 3));
  const FMap_t five(std::vector<int>{1, 2, 3, 4, 5});
  EXPECT_EQ(five.n, 1);
  EXPECT_EQ(five.d, 2);
  EXPECT_EQ(five.h, 3);
  EXPECT_EQ(five.w, 4);
  EXPECT_EQ(five.c, 5);
  EXPECT_EQ(five.num(), 120);
  // 65536 * 65536 * 2 is 2^33, so the count has to be formed in 64 bits.
  EXPECT_EQ(FMap_t(std::vector<int>{65536, 65536, 2, 1}).num(), 8589934592LL);
  EXPECT_EQ(FMap_t(), FMap_t(0, 0, 0, 1, 0));
  EXPECT_DEATH(FMap_t(std::vector<int>{}), escape_regex("Not support dim: "));
  EXPECT_DEATH(FMap_t(std::vector<int>{1, 2, 3, 4, 5, 6}), escape_regex("Not support dim: 1, 2, 3, 4, 5, 6"));
}

TEST(CpuTypes, PadModes) {
  const Pad_t same("SAME", 1, 2, 3, 4);
  EXPECT_EQ(same.mode, Pad_t::PAD_MODE_SAME);
  EXPECT_EQ(same.l, 1);
  EXPECT_EQ(same.t, 2);
  EXPECT_EQ(same.r, 3);
  EXPECT_EQ(same.b, 4);
  EXPECT_EQ(same.front, 0);
  EXPECT_EQ(same.back, 0);
  EXPECT_EQ(same, Pad_t(Pad_t::PAD_MODE_SAME, 1, 2, 3, 4));
  EXPECT_FALSE(same == Pad_t(Pad_t::PAD_MODE_SAME, 1, 2, 3, 5));
  const char* names[] = {"FLOOR", "CEIL", "SAME", "VALID", "CONSTANT", "REFLECT", "SYMMETRIC"};
  // The index doubles as the expected mode code, so the names must stay in the order of the codes.
  for (int code = 0; code < 7; ++code) EXPECT_EQ(Pad_t(names[code], 0, 0, 0, 0).mode, code) << names[code];
  EXPECT_EQ(Pad_t(), Pad_t("FLOOR", 0, 0, 0, 0));
  const std::string message =
      "We only support pad_mode: FLOOR, CEIL, SAME, VALID. For Pad op, we support pad_mode: CONSTANT, REFLECT, "
      "SYMMETRIC";
  // Names match by case and in full: neither a lower-case name nor a longer one that starts with a
  // known name is taken.
  EXPECT_DEATH(Pad_t("same", 0, 0, 0, 0), escape_regex(message));
  EXPECT_DEATH(Pad_t("FLOORX", 0, 0, 0, 0), escape_regex(message));
}

namespace {

// One axis of a SAME case: the extents, the pads given, and the pads expected back.
struct ResolveCase {
  std::int64_t in, out;
  std::int32_t kernel, stride, given_front, given_back;
  std::int32_t front, back;
};

}  // namespace

// The padding an axis needs is (out - 1) * stride + kernel - in, and the rest is that less the
// given pads' front. First case: 2*2 + 3 - 5 = 2, split 1 and 1. Fourth: 3*1 + 6 - 4 = 5, less the
// given front 2 leaves 3 for the back. Last: 2*2 + 2 - 6 = 0, less the given front 1 leaves -1,
// which is expected as it is, not raised to 0.
TEST(CpuHelper, ResolveSamePads) {
  const ResolveCase cases[] = {
      {5, 3, 3, 2, 0, 0, 1, 1},  // rest 2: even split
      {4, 2, 3, 2, 0, 0, 0, 1},  // rest 1: the odd unit goes to the back
      {4, 4, 1, 1, 0, 0, 0, 0},  // nothing to pad
      {4, 4, 6, 1, 2, 5, 2, 3},  // rest 3 below the given back 5: the back becomes rest
      {7, 4, 3, 2, 0, 0, 1, 1},
      {6, 3, 2, 2, 1, 0, 1, -1},
  };
  for (const ResolveCase& c : cases) {
    Kernel_t kernel;
    kernel.h = c.kernel;
    kernel.w = c.kernel;
    const Stride_t stride{c.stride, c.stride, 1};
    // The same geometry on both axes, so each axis must give the same pair.
    Pad_t pad(Pad_t::PAD_MODE_SAME, c.given_front, c.given_front, c.given_back, c.given_back);
    // Nonzero on purpose: the zeros expected below then show that resolving SAME drops these two.
    pad.front = 5;
    pad.back = 6;
    const Pad_t r = resolve_pad(FMap_t(1, c.in, c.in, 1, 1), FMap_t(1, c.out, c.out, 1, 1), kernel, stride, pad);
    EXPECT_EQ(r.mode, Pad_t::PAD_MODE_SAME);
    EXPECT_EQ(r.l, c.front) << c.in << " " << c.out;
    EXPECT_EQ(r.t, c.front) << c.in << " " << c.out;
    EXPECT_EQ(r.r, c.back) << c.in << " " << c.out;
    EXPECT_EQ(r.b, c.back) << c.in << " " << c.out;
    EXPECT_EQ(r.front, 0);
    EXPECT_EQ(r.back, 0);
  }
}

// The 5 to 3 axis goes with kernel.h and needs 2*2 + 3 - 5 = 2, so t and b are 1. The 4 to 4 axis
// with kernel.w needs 3*1 + 1 - 4 = 0, so l and r stay 0. Mixed-up axes would show here, where the
// case table above uses equal ones.
TEST(CpuHelper, ResolveSameAxesIndependently) {
  Kernel_t kernel;
  kernel.h = 3;
  kernel.w = 1;
  const Pad_t r = resolve_pad(FMap_t(1, 5, 4, 1, 1), FMap_t(1, 3, 4, 1, 1), kernel, Stride_t{2, 1, 1},
                              Pad_t(Pad_t::PAD_MODE_SAME, 0, 0, 0, 0));
  EXPECT_EQ(r, Pad_t(Pad_t::PAD_MODE_SAME, 0, 1, 0, 1));
}

TEST(CpuHelper, ResolveValidAndOtherModes) {
  const Kernel_t kernel;
  const Stride_t stride;
  const FMap_t fmap(1, 4, 4, 1, 1);
  EXPECT_EQ(resolve_pad(fmap, fmap, kernel, stride, Pad_t(Pad_t::PAD_MODE_VALID, 0, 0, 0, 0)),
            Pad_t(Pad_t::PAD_MODE_VALID, 0, 0, 0, 0));
  EXPECT_DEATH(resolve_pad(fmap, fmap, kernel, stride, Pad_t(Pad_t::PAD_MODE_VALID, 0, 1, 0, 0)),
               escape_regex("Check failed: pad.t == 0 , 1 != 0"));
  // With two pads nonzero the message names l, so l is checked before t.
  EXPECT_DEATH(resolve_pad(fmap, fmap, kernel, stride, Pad_t(Pad_t::PAD_MODE_VALID, 2, 1, 0, 0)),
               escape_regex("Check failed: pad.l == 0 , 2 != 0"));
  EXPECT_DEATH(resolve_pad(fmap, fmap, kernel, stride, Pad_t(Pad_t::PAD_MODE_VALID, 0, 0, 0, 3)),
               escape_regex("Check failed: pad.b == 0 , 3 != 0"));
  // Every mode but SAME and VALID hands the given pads back unresolved.
  for (int mode : {Pad_t::PAD_MODE_FLOOR, Pad_t::PAD_MODE_CEIL, Pad_t::PAD_MODE_CONSTANT, Pad_t::PAD_MODE_REFLECT,
                   Pad_t::PAD_MODE_SYMMETRIC}) {
    Pad_t pad(mode, 1, 2, 3, 4);
    pad.front = 7;
    EXPECT_EQ(resolve_pad(fmap, fmap, kernel, stride, pad), pad) << mode;
  }
}

TEST(CpuHelper, TaskSplitUsesAnExactCeiling) {
  // The shares below are totals divided by four, so another thread count would fail them all.
  EXPECT_EQ(get_thread_num(), 4);
  const std::int64_t cases[][2] = {{40, 10}, {7, 2}, {48, 12}, {49, 13}, {20, 5}, {3, 1}, {0, 0}, {1, 1},
                                   // float would give 4194304 here and lose the last element
                                   {16777217, 4194305}, {(1LL << 40) + 1, (1LL << 38) + 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(thread_workload(c[0]), c[1]) << c[0];
    // Four shares must reach the total: for 7, 4 * 2 = 8 covers it, while a share rounded down to
    // 1 would leave three elements out.
    EXPECT_GE(thread_workload(c[0]) * 4, c[0]) << c[0];
  }
  EXPECT_EQ(ceil_div(10, 3), 4);
  EXPECT_EQ(ceil_div(9, 3), 3);
}

// The callback is expected four times whatever the total, so for 0, 1 or 3 elements some calls get
// an empty range and a task has to cope with that.
TEST(CpuHelper, RunTasksCoversEveryElementOnce) {
  for (std::int64_t total : {0, 1, 3, 7, 40, 49}) {
    // Tasks may run on several threads at once, hence atomic counters here and a lock around the
    // list of ranges.
    std::vector<std::atomic<int>> seen(static_cast<size_t>(total));
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    run_tasks(total, [&](std::int64_t begin, std::int64_t end) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ranges.emplace_back(begin, end);
      }
      for (std::int64_t i = begin; i < end; ++i) seen[i]++;
    });
    EXPECT_EQ(ranges.size(), 4u) << total;
    for (std::int64_t i = 0; i < total; ++i) EXPECT_EQ(seen[i].load(), 1) << total << " " << i;
  }
  // The throw depends on a range that begins at 4, as it does when 8 elements are cut into four
  // pairs. The exception must reach the caller with its type kept.
  EXPECT_THROW(run_tasks(8, [](std::int64_t begin, std::int64_t) {
                 if (begin == 4) throw std::runtime_error("task failed");
               }),
               std::runtime_error);
}

TEST(CpuHelper, DataTypeNamesAndSignedness) {
  cpu_test::TestGraph g;
  const struct {
    const char* type;
    const char* text;
    bool is_signed;
  } cases[] = {{"INT8", "int_8bit", true},       {"UINT16", "uint_16bit", false},    {"XINT4", "xint_4bit", true},
               {"XUINT4", "xuint_4bit", false},  {"FLOAT32", "float_32bit", true},   {"BFLOAT16", "bfloat_16bit", false}};
  int i = 0;
  for (const auto& c : cases) {
    tarq::Op* op = g.node("t" + std::to_string(i++), {1, 2}, c.type);
    EXPECT_EQ(data_type_str(op->get_output_tensor()), c.text);
    EXPECT_EQ(is_signed(op->get_output_tensor()->get_data_type()), c.is_signed) << c.type;
  }
  EXPECT_DEATH(data_type_str(nullptr), escape_regex("Check failed: tarq_tensor != nullptr "));
}

// Producers are grouped by argument name in the order they were given, and an op without inputs
// yields an empty map.
TEST(CpuHelper, InputOpsAndSubgraphProducers) {
  cpu_test::TestGraph g;
  tarq::Op* a = g.node("a", {1, 4});
  tarq::Op* b = g.node("b", {1, 4});
  tarq::Op* c = g.node("c", {1, 4}, "FLOAT32", {a, b});
  const auto by_arg = get_input_ops_by_arg(c);
  ASSERT_EQ(by_arg.size(), 1u);
  EXPECT_EQ(by_arg.at("input"), (std::vector<const tarq::Op*>{a, b}));
  EXPECT_TRUE(get_input_ops_by_arg(a).empty());

  tarq::Subgraph* root = g.root();
  root->create_children();
  const tarq::Subgraph* child = g.g->get_leaf_subgraph(c);
  const auto inputs = get_subgraph_input_ops(child);
  // Compared as sets, so the order of a subgraph's inputs is left open. Both a and b count as
  // inputs because they are produced outside the leaf that holds c.
  EXPECT_EQ(std::set<const tarq::Op*>(inputs.begin(), inputs.end()), (std::set<const tarq::Op*>{a, b}));
  EXPECT_EQ(get_subgraph_output_ops(child), (std::vector<const tarq::Op*>{c}));
}
