// "mac-fix": the fix-point alignment and rounding on hand values, the clamp, the broadcast
// offsets (also the cyclic read), the input count and fix-point checks, and kernels built
// twice through the cache (the virtual base).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cpu_runner.h"
#include "kernel_harness.h"
#include "op/mac_fix.h"

using namespace kernel_test;
using wesk::cpu::MacFix;

namespace {

struct Term {
  std::vector<int> shape;
  int fix_point;
};

// A "mac-fix" over three XINT8 inputs (in0 * in2 + in1) with these shapes and fix points.
struct MacGraph {
  KernelGraph g;
  tarq::Op* in[3] = {};
  tarq::Op* mac = nullptr;

  MacGraph(const Term (&terms)[3], int fp_o, const std::string& type = "XINT8",
           const std::string& round = "STD_ROUND") {
    for (int k = 0; k < 3; ++k) {
      in[k] = g.data("in" + std::to_string(k), terms[k].shape, type);
      set_fix_point(in[k], terms[k].fix_point);
    }
    mac = g.op("mac-fix", "mac").inputs("input", {in[0], in[1], in[2]}).output_type(type).fix_point(fp_o)
              .round_mode(round).build();
  }
};

}  // namespace

TEST(MacFix, AlignsRoundsAndClamps) {
  struct Case {
    int fp0, fp1, fp2, fpo;
    int x0, x1, x2;
    int expected;
  };
  const Case cases[] = {
      // 1.5 * 1.25 + 1.0 = 2.875 at fix point 2: 11.5 rounds to 12.
      {1, 2, 2, 2, 3, 4, 5, 12},
      // All fix points 0: in0 * in2 + in1.
      {0, 0, 0, 0, 7, -3, 5, 32},
      // Clamped to the XINT8 range before rounding.
      {0, 0, 0, 0, 20, 5, 10, 127},
      {0, 0, 0, 0, -20, -5, 10, -128},
      // fp_1 above fp_0 + fp_2: the product is scaled up to the addend's fix point.
      // 2 * 3 (fix point 0) + 12 (fix point 3, 1.5) = 7.5 at fix point 1 = 15.
      {0, 3, 0, 1, 2, 12, 3, 15},
      // STD_ROUND takes ties to even: -2.5 -> -2.
      {1, 1, 0, 0, -5, 0, 1, -2},
  };
  for (const Case& c : cases) {
    MacGraph m({{{1}, c.fp0}, {{1}, c.fp1}, {{1}, c.fp2}}, c.fpo);
    set_words<int>(m.in[0], {c.x0});
    set_words<int>(m.in[1], {c.x1});
    set_words<int>(m.in[2], {c.x2});
    run_op(m.mac);
    EXPECT_EQ(words<int>(m.mac), std::vector<int>{c.expected}) << c.x0 << " " << c.x1 << " " << c.x2;
  }
  MacGraph acc({{{1}, 1}, {{1}, 2}, {{1}, 2}}, 2);
  EXPECT_EQ(kernel_as<MacFix<int>>(acc.mac)->fp_acc(), 3);
}

TEST(MacFix, BroadcastOffsetsAndTheCyclicRead) {
  // [1, 3] and [3] against [2, 3]: every row reads the same values.
  MacGraph m({{{2, 3}, 0}, {{1, 3}, 0}, {{3}, 0}}, 0, "XINT16");
  set_words<int>(m.in[0], {1, 2, 3, 4, 5, 6});
  set_words<int>(m.in[1], {10, 20, 30});
  set_words<int>(m.in[2], {2, 3, 4});
  run_op(m.mac);
  EXPECT_EQ(words<int>(m.mac), (std::vector<int>{12, 26, 42, 18, 35, 54}));

  // A dim of 2 against 4 wraps: coordinates 0, 1, 2, 3 read 0, 1, 0, 1.
  MacGraph c({{{4}, 0}, {{4}, 0}, {{1}, 0}}, 0, "XINT16");
  auto* k = kernel_as<MacFix<int>>(c.mac);
  const wesk::cpu::Dimension two({2});
  EXPECT_EQ((std::vector<int>{k->input_offset(0, two), k->input_offset(1, two), k->input_offset(2, two),
                              k->input_offset(3, two)}),
            (std::vector<int>{0, 1, 0, 1}));
}

TEST(MacFix, FloatAndDoubleInstances) {
  // FLOAT64 outputs clamp to the int32 range the base records for them.
  MacGraph d({{{2}, 0}, {{2}, 0}, {{2}, 0}}, 0, "FLOAT64");
  auto* kd = kernel_as<MacFix<double>>(d.mac);
  ASSERT_NE(kd, nullptr);
  set_words<double>(d.in[0], {3.0e9, 1.25});
  set_words<double>(d.in[1], {0, 0.5});
  set_words<double>(d.in[2], {2, 2});
  run_op(d.mac);
  EXPECT_EQ(words<double>(d.mac), (std::vector<double>{2147483647.0, 3.0}));
}

TEST(MacFix, KernelsMadeTwiceThroughTheCacheAreOne) {
  MacGraph m({{{3}, 0}, {{3}, 0}, {{3}, 0}}, 0);
  CPUOPBase* first = make_kernel(m.mac);
  // The second call builds a kernel and destroys it through its virtual base.
  CPUOPBase* second = make_kernel(m.mac);
  EXPECT_EQ(first, second);
  ASSERT_NE(dynamic_cast<MacFix<int>*>(first), nullptr);
  set_words<int>(m.in[0], {1, 2, 3});
  set_words<int>(m.in[1], {1, 1, 1});
  set_words<int>(m.in[2], {2, 2, 2});
  run_op(m.mac);
  EXPECT_EQ(words<int>(m.mac), (std::vector<int>{3, 5, 7}));
  // Kernels of their own, destroyed here through the base pointer.
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<CPUOPBase> own(new MacFix<int>(m.g.get()->get_leaf_subgraph(m.mac), m.mac,
                                                   wesk::cpu::input_buffers_of(m.mac), buffer(m.mac)));
    visit(own.get(), 0);
    EXPECT_EQ(words<int>(m.mac), (std::vector<int>{3, 5, 7}));
  }
}

TEST(MacFixDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {2}, "XINT8");
  tarq::Op* b = g.data("b", {2}, "XINT8");
  set_fix_point(a, 0);
  set_fix_point(b, 0);
  // Two inputs (the graph's own inference refuses them for "mac-fix"; the kernel too).
  tarq::Op* two = g.op("mac-test", "two").inputs("input", {a, b}).attr("shape", std::vector<int>{2})
                      .attr("data_type", "XINT8").fix_point(0).build();
  EXPECT_FATAL(MacFix<int>(g.get()->get_leaf_subgraph(two), two, wesk::cpu::input_buffers_of(two), buffer(two)),
               "Check failed: input_num == 3 , 2 != 3");
  tarq::Op* c = g.data("c", {2}, "XINT8");
  tarq::Op* no_fp = g.op("mac-fix", "no_fp").inputs("input", {a, b, c}).output_type("XINT8").fix_point(0).build();
  EXPECT_FATAL(make_kernel(no_fp), "Check failed: tensor_fp_2_->has_attr(\"fix_point\") can't read fix_point of input_2");
  set_fix_point(c, 1);
  tarq::Op* no_out = g.op("mac-fix", "no_out").inputs("input", {a, b, c}).output_type("XINT8").build();
  EXPECT_FATAL(make_kernel(no_out),
               "Check failed: tensor_output->has_attr(\"fix_point\") can't read fix_point of tensor_output");
  tarq::Op* deep = g.data("deep", {1, 1, 1, 1, 1, 2}, "XINT8");
  set_fix_point(deep, 0);
  tarq::Op* six = g.op("mac-fix", "six").inputs("input", {deep, b, c}).output_type("XINT8").fix_point(0).build();
  EXPECT_FATAL(make_kernel(six), "Check failed: tarq_tensor_i_dims.size() <= 5 , 6 > max_dim");
  // A FLOAT32 input under an integer output would be read as int words.
  tarq::Op* f = g.data("f", {2}, "FLOAT32");
  set_fix_point(f, 0);
  tarq::Op* mixed = g.op("mac-fix", "mixed").inputs("input", {a, f, c}).output_type("XINT8").fix_point(0).build();
  EXPECT_FATAL(make_kernel(mixed), "Check failed: MacFix<int> input 1 holds int elements , f is FLOAT32");
}
