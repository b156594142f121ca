// "permute" / "transpose": the dims of a tensor reordered by "order".
#include "op/permute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "kernel_harness.h"
#include "layout_test_util.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;
using wesk::cpu::Permute;

namespace {

// "permute" has no op definition of its own: its output shape and type are given, as a
// converter writes them; "transpose" infers them.
tarq::Op* permute(KernelGraph& g, const std::string& name, tarq::Op* x, const std::vector<int>& order,
                  const std::string& type = "INT32", const std::string& op_type = "permute") {
  OpBuilder b = g.op(op_type, name);
  b.input(x).attr("order", order).output_type(type);
  if (op_type == "permute") {
    const std::vector<int> in = x->get_output_tensor()->get_shape();
    std::vector<int> out(in.size());
    for (size_t j = 0; j < in.size(); ++j) out[j] = in.size() == 1 ? in[j] : in[static_cast<size_t>(order[j])];
    b.attr("shape", out).attr("data_type", type);
  }
  return b.build();
}

}  // namespace

TEST(Permute, TwoByThreeByOneZeroInBothTypes) {
  for (const char* op_type : {"permute", "transpose"}) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {2, 3}, "INT32");
    tarq::Op* y = permute(g, "y", x, {1, 0}, "INT32", op_type);
    ASSERT_EQ(y->get_output_tensor()->get_shape(), (std::vector<int>{3, 2}));
    set_words(x, std::vector<int>{1, 2, 3, 4, 5, 6});
    run_op(y);
    EXPECT_EQ(words<int>(y), (std::vector<int>{1, 4, 2, 5, 3, 6})) << op_type;
  }
}

TEST(Permute, IdentityAndRankOneCopy) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3, 4}, "FLOAT32");
  tarq::Op* y = permute(g, "y", x, {0, 1, 2}, "FLOAT32");
  std::vector<float> in(24);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.25f * static_cast<float>(i) - 2;
  set_words(x, in);
  run_op(y);
  EXPECT_TRUE(same_bits(words<float>(y), in));
  tarq::Op* v = g.data("v", {4}, "INT32");
  tarq::Op* w = permute(g, "w", v, {0}, "INT32");
  set_words(v, std::vector<int>{4, 3, 2, 1});
  run_op(w);
  EXPECT_EQ(words<int>(w), (std::vector<int>{4, 3, 2, 1}));
}

// Random shapes and permutations: output coordinate j is input coordinate order[j].
TEST(Permute, AgreesWithAReferenceOnRandomPermutations) {
  std::mt19937 rng(204);
  for (int trial = 0; trial < 20; ++trial) {
    // The last trials take dims past the kernel's 16 x 16 tiles, with ragged edges.
    const bool wide = trial >= 16;
    const size_t rank = wide ? 3 : 2 + rng() % 4;
    std::vector<int> shape(rank), order(rank);
    for (size_t k = 0; k < rank; ++k) {
      shape[k] = 1 + static_cast<int>(rng() % (wide ? 40 : 4));
      order[k] = static_cast<int>(k);
    }
    std::shuffle(order.begin(), order.end(), rng);
    KernelGraph g;
    tarq::Op* x = g.data("x", shape, "FLOAT64");
    tarq::Op* y = permute(g, "y", x, order, "FLOAT64");
    const std::int64_t count = element_count(shape);
    std::vector<double> in(static_cast<size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) in[static_cast<size_t>(i)] = 0.5 * static_cast<double>(i);
    set_words(x, in);
    run_op(y);
    std::vector<int> out_shape(rank);
    for (size_t j = 0; j < rank; ++j) out_shape[j] = shape[static_cast<size_t>(order[j])];
    std::vector<double> expected(in.size());
    for (std::int64_t i = 0; i < count; ++i) {
      std::vector<int> c(rank);
      std::int64_t r = i;
      for (size_t k = rank; k-- > 0;) {
        c[k] = static_cast<int>(r % shape[k]);
        r /= shape[k];
      }
      std::int64_t dst = 0;
      for (size_t j = 0; j < rank; ++j) dst = dst * out_shape[j] + c[static_cast<size_t>(order[j])];
      expected[static_cast<size_t>(dst)] = in[static_cast<size_t>(i)];
    }
    EXPECT_EQ(words<double>(y), expected) << "trial " << trial;
  }
}

TEST(PermuteDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3, 4}, "INT32");
  tarq::Op* d = g.data("d", {2, 3, 4}, "FLOAT64");
  auto bare = [&](const std::string& name, tarq::Op* in, const std::vector<int>& shape, const std::vector<int>& order) {
    tarq::Op* op = bare_op(g, name, in, shape, "INT32", [&](OpBuilder& b) { b.attr("order", order); });
    construct<Permute<int>>(g, op, in);
  };
  EXPECT_FATAL(bare("none", nullptr, {4, 3, 2}, {2, 1, 0}), "Check failed: tarq_tensor_i != nullptr ");
  EXPECT_FATAL(bare("rank", x, {12, 2}, {1, 0}), "Check failed: o_shape_.size() == i_shape_.size() , 2 != 3");
  EXPECT_FATAL(bare("short", x, {4, 3, 2}, {2, 1}), "Check failed: order_ is a permutation of 0 .. 2 , [2, 1]");
  EXPECT_FATAL(bare("twice", x, {4, 3, 4}, {2, 1, 2}), "Check failed: order_ is a permutation of 0 .. 2 , [2, 1, 2]");
  EXPECT_FATAL(bare("range", x, {4, 3, 2}, {3, 1, 0}), "Check failed: order_ is a permutation of 0 .. 2 , [3, 1, 0]");
  EXPECT_FATAL(bare("neg", x, {4, 3, 2}, {-1, 1, 0}), "Check failed: order_ is a permutation of 0 .. 2 , [-1, 1, 0]");
  EXPECT_FATAL(bare("shape", x, {4, 2, 3}, {2, 1, 0}),
               "Check failed: o_shape_[j] == i_shape_[order_[j]] , [4, 2, 3] from [2, 3, 4]");
  EXPECT_FATAL(bare("wide", d, {4, 3, 2}, {2, 1, 0}), "Check failed: input buffer->element_size() == 4 , 8 != 4");
}

namespace {

// Distinct bit patterns, some of them NaNs with payloads: the kernel moves bits.
template <typename T>
std::vector<T> patterns(std::int64_t count) {
  std::vector<T> v(static_cast<size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    if constexpr (std::is_same_v<T, int>) {
      v[static_cast<size_t>(i)] = static_cast<int>(i * 7 + 1);
    } else if constexpr (std::is_same_v<T, float>) {
      const std::uint32_t bits = i % 5 == 4 ? 0x7fc00000u + static_cast<std::uint32_t>(i) : 0x3f800000u + static_cast<std::uint32_t>(i);
      std::memcpy(&v[static_cast<size_t>(i)], &bits, 4);
    } else {
      const std::uint64_t bits = i % 5 == 4 ? 0x7ff8000000000000ull + static_cast<std::uint64_t>(i)
                                            : 0x3ff0000000000000ull + (static_cast<std::uint64_t>(i) << 20);
      std::memcpy(&v[static_cast<size_t>(i)], &bits, 8);
    }
  }
  return v;
}

// The plain scatter over the input: output coordinate j is input coordinate order[j].
template <typename T>
std::vector<T> permute_reference(const std::vector<T>& in, const std::vector<int>& shape, const std::vector<int>& order) {
  const size_t rank = shape.size();
  std::vector<int> out_shape(rank);
  for (size_t j = 0; j < rank; ++j) out_shape[j] = shape[static_cast<size_t>(order[j])];
  std::vector<T> out(in.size());
  std::vector<int> c(rank);
  for (size_t i = 0; i < in.size(); ++i) {
    std::int64_t r = static_cast<std::int64_t>(i);
    for (size_t k = rank; k-- > 0;) {
      c[k] = static_cast<int>(r % shape[k]);
      r /= shape[k];
    }
    std::int64_t dst = 0;
    for (size_t j = 0; j < rank; ++j) dst = dst * out_shape[j] + c[static_cast<size_t>(order[j])];
    out[static_cast<size_t>(dst)] = in[i];
  }
  return out;
}

struct PermuteCase {
  std::vector<int> shape;
  std::vector<int> order;
};

// Transposed planes with vector blocks and ragged edges, tiles past their first size,
// rows copied whole, merged and dropped dims, and several outer dims.
const PermuteCase kPermuteCases[] = {
    {{1, 5, 7, 13}, {0, 3, 1, 2}},       // NHWC to NCHW, nothing a multiple of the lanes
    {{2, 9, 11, 17}, {0, 3, 1, 2}},      // batch 2
    {{1, 16, 24, 72}, {0, 3, 1, 2}},     // whole blocks, 72 channels: tiles of 64 plus 8
    {{130, 67}, {1, 0}},                 // 64 x 64 tiles with edges of 2 and 3
    {{3, 4100}, {1, 0}},                 // 3 output columns: tall tiles
    {{5000, 3}, {1, 0}},                 // 3 output rows: wide tiles
    {{2, 19, 23, 5}, {0, 2, 1, 3}},      // middle swap: rows of 5 elements
    {{1, 70, 66, 3}, {0, 2, 1, 3}},      // rows in 64 x 64 tiles with edges
    {{2, 3, 4, 5, 6}, {4, 1, 3, 0, 2}},  // rank 5, three outer dims
    {{1, 8, 1, 9}, {3, 2, 0, 1}},        // unit dims dropped: an 8 x 9 transpose
    {{4, 6, 10}, {2, 0, 1}},             // dims 0 and 1 stay neighbours: merged
    {{1, 1, 1}, {2, 1, 0}},              // one element
    {{3, 1, 4}, {1, 0, 2}},              // only a unit dim moves: one copy
};

template <typename T>
void check_permute_cases(const std::string& type) {
  for (const PermuteCase& c : kPermuteCases) {
    KernelGraph g;
    tarq::Op* x = g.data("x", c.shape, type);
    tarq::Op* y = permute(g, "y", x, c.order, type);
    const std::vector<T> in = patterns<T>(element_count(c.shape));
    const std::vector<T> expected = permute_reference(in, c.shape, c.order);
    set_words(x, in);
    for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
      platform::os::ScopedCpuCap scoped(cap);
      set_words(y, std::vector<T>(in.size(), T{}));
      run_op(y);
      const std::string where = type + " " + ::testing::PrintToString(c.shape) + " order " +
                                ::testing::PrintToString(c.order) + " cap " + platform::os::cpu_cap_name(cap);
      if constexpr (std::is_same_v<T, int>)
        EXPECT_EQ(words<int>(y), expected) << where;
      else
        EXPECT_TRUE(same_bits(words<T>(y), expected)) << where;
    }
  }
}

}  // namespace

// Every vector path the processor has (the SSE2 baseline under the cap "none"), on the
// three element instances.
TEST(Permute, AgreesWithAReferenceOnEveryVectorPath) {
  check_permute_cases<int>("INT32");
  check_permute_cases<float>("FLOAT32");
  check_permute_cases<double>("FLOAT64");
}
