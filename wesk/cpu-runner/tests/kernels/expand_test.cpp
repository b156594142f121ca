// "expand": the input broadcast to the output's shape, each element through single precision.
#include "op/expand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "layout_test_util.h"

using namespace kernel_test;
using wesk::cpu::Expand;

namespace {

tarq::Op* expand(KernelGraph& g, const std::string& name, tarq::Op* x, const std::vector<int>& target,
                 const std::string& type) {
  // The target shape is an INT32 constant fed as a second input, named after the op so that
  // several expands can share a graph. The output's shape is not given here, which is why the
  // tests can check the inferred one.
  tarq::Op* shape = g.constant<std::int32_t>(name + "_shape", {static_cast<int>(target.size())}, "INT32", target);
  return g.op("expand", name).input(x).input("shape", shape).output_type(type).build();
}

// Reference: dims aligned at the last ones, each output coordinate modulo the input extent.
template <typename T>
std::vector<T> expand_reference(const std::vector<T>& in, std::vector<int> in_shape, const std::vector<int>& out_shape) {
  // Leading ones bring the input to the output's rank. The input must not have the higher rank, or
  // the unsigned difference would wrap to a huge count.
  in_shape.insert(in_shape.begin(), out_shape.size() - in_shape.size(), 1);
  std::vector<T> out;
  for (std::int64_t j = 0; j < element_count(out_shape); ++j) {
    std::int64_t r = j, src = 0, stride = 1;
    // Peels the row-major index j from the last dim to the first while building the input's
    // stride. For input {2, 1} and output {2, 3}, j = 4 gives last coordinate 1 % 1 = 0, then 1 %
    // 2 = 1 with stride 1, so src = 1. An extent of 1 always contributes 0.
    for (size_t k = out_shape.size(); k-- > 0;) {
      src += (r % out_shape[k]) % in_shape[k] * stride;
      r /= out_shape[k];
      stride *= in_shape[k];
    }
    out.push_back(in[static_cast<size_t>(src)]);
  }
  return out;
}

}  // namespace

TEST(Expand, Broadcasts) {
  struct Case {
    std::vector<int> in_shape, target, out_shape;
    std::vector<int> in, out;
  };
  // The third case goes beyond the usual broadcast from 1: an extent of 2 is tiled over 5 and cut
  // off mid-repeat, giving 6, 7, 6, 7, 6.
  const std::vector<Case> cases = {
      {{3}, {2, 3}, {2, 3}, {1, 2, 3}, {1, 2, 3, 1, 2, 3}},
      {{2, 1}, {2, 3}, {2, 3}, {4, 9}, {4, 4, 4, 9, 9, 9}},
      {{2}, {5}, {5}, {6, 7}, {6, 7, 6, 7, 6}},
      {{2, 2}, {2, 2}, {2, 2}, {1, -2, 3, -4}, {1, -2, 3, -4}},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    tarq::Op* x = g.data("x", c.in_shape, "INT32");
    tarq::Op* y = expand(g, "y", x, c.target, "INT32");
    ASSERT_EQ(y->get_output_tensor()->get_shape(), c.out_shape);
    set_words(x, c.in);
    run_op(y);
    EXPECT_EQ(words<int>(y), c.out);
  }
  // Every output pixel holds the four channels.
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 1, 1, 4}, "FLOAT32");
  tarq::Op* y = expand(g, "y", x, {2, 3, 5, 4}, "FLOAT32");
  set_words(x, std::vector<float>{0.5f, -1, 3, 1e-3f});
  run_op(y);
  std::vector<float> expected;
  // 30 = 2 * 3 * 5 pixels, each a copy of the same four channels.
  for (int p = 0; p < 30; ++p)
    for (float v : {0.5f, -1.0f, 3.0f, 1e-3f}) expected.push_back(v);
  EXPECT_TRUE(same_bits(words<float>(y), expected));
}

TEST(Expand, ValuesPassThroughSinglePrecision) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {3}, "INT32");
  tarq::Op* y = expand(g, "y", x, {3}, "INT32");
  // 2^24 + 1 rounds to 2^24; INT32_MAX rounds to 2^31 and saturates back.
  set_words(x, std::vector<int>{16777217, limits::kMax32, limits::kMin32});
  run_op(y);
  // INT32_MIN is a power of two in magnitude, so it passes through a float unchanged.
  EXPECT_EQ(words<int>(y), (std::vector<int>{16777216, limits::kMax32, limits::kMin32}));
  tarq::Op* d = g.data("d", {1}, "FLOAT64");
  tarq::Op* e = expand(g, "e", d, {2}, "FLOAT64");
  set_words(d, std::vector<double>{0.1});
  run_op(e);
  // The expected value is the float nearest to 0.1 widened to double, and not the double 0.1 that
  // went in. Comparing bits keeps the two apart.
  EXPECT_TRUE(same_bits(words<double>(e), std::vector<double>{0.100000001490116119384765625, 0.100000001490116119384765625}));
}

// Five dims with a depth above 1 broadcast along the depth too.
TEST(Expand, AgreesWithAReferenceUpToFiveDims) {
  std::mt19937 rng(207);
  for (int trial = 0; trial < 14; ++trial) {
    // The first four trials are forced to rank 5 so that the depth dim always gets covered; the
    // rest draw a rank from 1 to 5.
    const size_t rank = trial < 4 ? 5 : 1 + rng() % 5;
    std::vector<int> out_shape(rank), in_shape(rank);
    for (size_t k = 0; k < rank; ++k) {
      out_shape[k] = 1 + static_cast<int>(rng() % 4);
      const unsigned pick = rng() % 3;
      // The third choice ignores the output extent, so the input's may fail to divide it or even
      // exceed it. With 3 over 2, only input coordinates 0 and 1 are read.
      in_shape[k] = pick == 0 ? 1 : pick == 1 ? out_shape[k] : 1 + static_cast<int>(rng() % 3);
    }
    if (trial < 4) out_shape[1] = 2 + trial % 2;  // depth above 1
    // dropped is at most rank - 1, so the input keeps at least one dim.
    const size_t dropped = rng() % rank;           // leading dims the input leaves out
    in_shape.erase(in_shape.begin(), in_shape.begin() + static_cast<std::ptrdiff_t>(dropped));
    KernelGraph g;
    tarq::Op* x = g.data("x", in_shape, "INT32");
    // The output shape is stated directly instead of being inferred from a target, which allows
    // the arbitrary extent pairs drawn above. The kernel is then built by hand with only the
    // "input" buffer.
    tarq::Op* y = bare_op(g, "y", x, out_shape, "INT32", [](OpBuilder&) {});
    const std::vector<int> in = iota_words(static_cast<int>(element_count(in_shape)), -50);
    set_words(x, in);
    Expand<int> kernel(g.get()->get_leaf_subgraph(y), y, {{"input", {buffer(x)}}}, buffer(y));
    // read() has to come before calculate(), as it fetches the input that calculate() works on.
    kernel.read();
    kernel.calculate();
    EXPECT_EQ(words<int>(y), expand_reference(in, in_shape, out_shape)) << "trial " << trial;
  }
}

TEST(ExpandDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3}, "INT32");
  tarq::Op* x6 = g.data("x6", {1, 1, 1, 1, 2, 3}, "INT32");
  // An empty slice is one producer of an extent of 0.
  tarq::Op* zero = g.op("strided_slice", "zero").input(x).attr("begin", std::vector<int>{0, 2})
                       .attr("end", std::vector<int>{2, 1}).attr("strides", std::vector<int>{1, 1})
                       .output_type("INT32").build();
  tarq::Op* d = g.data("d", {2, 3}, "FLOAT64");
  // Builds the op with a stated output shape and constructs the int instance whatever the input's
  // type. That lets a null input, six dims or 8-byte elements reach the constructor's own checks.
  auto bare = [&](const std::string& name, tarq::Op* in, const std::vector<int>& shape) {
    construct<Expand<int>>(g, bare_op(g, name, in, shape, "INT32", [](OpBuilder&) {}), in);
  };
  EXPECT_FATAL(bare("none", nullptr, {2, 3}), "Check failed: tarq_tensor_i != nullptr ");
  EXPECT_FATAL(bare("i6", x6, {2, 3}), "Check failed: tarq_tensor_i_dims.size() <= 5 , 6 > max_dim");
  EXPECT_FATAL(bare("o6", x, {1, 1, 1, 1, 2, 3}), "Check failed: tarq_tensor_o_dims.size() <= 5 , 6 != max_dim");
  // Slicing from 2 to 1 with stride 1 selects nothing, so the input is [2, 0]. An extent of 0 has
  // no element to repeat, unlike an extent of 1.
  EXPECT_FATAL(bare("ezero", zero, {2, 3}), "Check failed: input extents >= 1 , Err: [2, 0]");
  EXPECT_FATAL(bare("wide", d, {2, 3}), "Check failed: input buffer->element_size() == 4 , 8 != 4");
}
