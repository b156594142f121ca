// The kernel test harness itself, on the copy kernel of "identity": graphs of real op
// types, buffers, the factory and the run pass, run modes, the checks and a run through the
// CPU runner.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bf16_math.h"
#include "kernel_harness.h"
#include "op/copy.h"

using namespace kernel_test;
using wesk::cpu::Copy;
using wesk::cpu::CpuRunnerSettings;

TEST(KernelHarness, IdentityRunsThroughItsFactory) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3});
  tarq::Op* y = g.op("identity", "y").input(x).output_type("FLOAT32").build();
  set_words<float>(x, {1.5f, -2, 3, 4, 5, 6.25f});
  CPUOPBase* kernel = run_op(y);
  EXPECT_NE(dynamic_cast<Copy<float>*>(kernel), nullptr);
  EXPECT_EQ(kernel_as<Copy<float>>(y), kernel);  // the kept kernel
  EXPECT_EQ(words<float>(y), (std::vector<float>{1.5f, -2, 3, 4, 5, 6.25f}));
  // New inputs, a new run, a new result.
  set_words<float>(x, {0, 1, 2, 3, 4, 5});
  visit(kernel);
  EXPECT_EQ(words<float>(y), (std::vector<float>{0, 1, 2, 3, 4, 5}));

  tarq::Op* wide = g.data("wide", {3}, "FLOAT64");
  tarq::Op* copy = g.op("identity", "copy").input(wide).output_type("FLOAT64").build();
  set_words<double>(wide, {0.1, -1e300, 7});
  run_op(copy);
  EXPECT_EQ(words<double>(copy), (std::vector<double>{0.1, -1e300, 7}));
  EXPECT_THROW(set_words<float>(wide, {1, 2, 3}), std::invalid_argument);
  EXPECT_THROW(set_words<double>(wide, {1, 2}), std::invalid_argument);
}

TEST(KernelHarness, ConstantProducersRunBeforeTheirConsumer) {
  KernelGraph g;
  tarq::Op* c = g.constant<std::int8_t>("c", {4}, "INT8", {-128, -1, 0, 127});
  tarq::Op* y = g.op("identity", "y").input(c).output_type("INT8").build();
  run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{-128, -1, 0, 127}));
  EXPECT_EQ(external<std::int8_t>(y), (std::vector<std::int8_t>{-128, -1, 0, 127}));

  // A chain runs in topological order.
  tarq::Op* z = g.op("identity", "z").input(y).output_type("INT8").build();
  run_graph(g);
  EXPECT_EQ(words<int>(z), (std::vector<int>{-128, -1, 0, 127}));
}

// bfloat16 data in CPU buffers is a float with the pattern in its upper half and a zero
// lower half, for every kernel.
TEST(KernelHarness, BfloatWordsCarryThePatternInTheUpperHalf) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {5}, "BFLOAT16");
  tarq::Op* y = g.op("identity", "y").input(x).output_type("BFLOAT16").build();
  const std::vector<std::uint16_t> patterns = {0x3F80, 0xC000, 0x7FC0, 0x0001, 0x8000};
  set_external(x, patterns);
  const std::vector<float> in = words<float>(x);
  EXPECT_TRUE(same_bits(in, bf16_words(patterns)));
  for (float v : in) EXPECT_EQ(wesk::cpu::float_bits(v) & 0xFFFFu, 0u);
  EXPECT_EQ(in[0], 1.0f);
  EXPECT_EQ(in[1], -2.0f);
  run_op(y);
  EXPECT_EQ(external<std::uint16_t>(y), patterns);
  EXPECT_EQ(bf16_patterns(words<float>(y)), patterns);
}

TEST(KernelHarness, AttributesOutputTypeAndForcedShape) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3}, "INT8");
  set_fix_point(x, 4);
  tarq::Op* y = g.op("identity", "y")
                    .input(x)
                    .attr("note", "kept")
                    .attr("axes", std::vector<int>{1, -1})
                    .output_type("XINT8")
                    .output_shape({6})
                    .fix_point(3)
                    .round_mode("PY3_ROUND")
                    .build();
  EXPECT_EQ(x->get_output_tensor()->get_attr<int>("fix_point"), 4);
  const tarq::Tensor* out = y->get_output_tensor();
  EXPECT_EQ(out->get_shape(), std::vector<int>{6});
  EXPECT_EQ(out->get_data_type().to_string(), "XINT8");
  EXPECT_EQ(out->get_name(), "y");
  EXPECT_EQ(out->get_attr<int>("fix_point"), 3);
  EXPECT_EQ(out->get_attr<std::string>("round_mode"), "PY3_ROUND");
  EXPECT_EQ(y->get_attr<std::string>("note"), "kept");
  EXPECT_EQ(y->get_attr<std::vector<int>>("axes"), (std::vector<int>{1, -1}));
  EXPECT_EQ(g.get()->get_tensor("y"), out);
  // The same element count in another shape copies through.
  set_words<int>(x, {1, 2, 3, 4, 5, 6});
  run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST(KernelHarnessDeathTest, CheckPassAndFatalTexts) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3});
  tarq::Op* y = g.op("identity", "y").input(x).output_type("FLOAT32").output_shape({5}).build();
  CPUOPBase* kernel = make_kernel(y);
  // The check pass refuses the counts; a plain run stays within both buffers.
  EXPECT_FATAL(visit(kernel, 11), "Check failed: fmap_i_.num() == fmap_o_.num() ");
  set_words<float>(x, {1, 2, 3, 4, 5, 6});
  visit(kernel);
  EXPECT_EQ(words<float>(y), (std::vector<float>{1, 2, 3, 4, 5}));
  tarq::Op* unknown =
      g.op("no-such-kernel", "n").input(x).attr("shape", std::vector<int>{6}).attr("data_type", "FLOAT32").build();
  EXPECT_FATAL(make_kernel(unknown), "Err: Not found no-such-kernel register func!");
}

TEST(KernelHarness, ScopedRunModeRestores) {
  const int before = CpuRunnerSettings::instance().get_run_mode();
  {
    ScopedRunMode outer(0);
    EXPECT_EQ(CpuRunnerSettings::instance().get_run_mode(), 0);
    {
      ScopedRunMode inner(1);
      EXPECT_EQ(CpuRunnerSettings::instance().get_run_mode(), 1);
    }
    EXPECT_EQ(CpuRunnerSettings::instance().get_run_mode(), 0);
  }
  EXPECT_EQ(CpuRunnerSettings::instance().get_run_mode(), before);
}

TEST(KernelHarness, StdoutCaptureAndBitCompare) {
  EXPECT_EQ(captured_stdout([] { std::cout << "one" << std::endl << "two"; }), "one\ntwo");
  EXPECT_EQ(captured_stdout([] {}), "");
  // A throwing body ends the capture and passes the exception on.
  EXPECT_THROW(captured_stdout([] {
                 std::cout << "lost";
                 throw std::runtime_error("body");
               }),
               std::runtime_error);
  EXPECT_EQ(captured_stdout([] { std::cout << "again"; }), "again");

  EXPECT_TRUE(same_bits(std::vector<float>{1.0f, -0.0f}, std::vector<float>{1.0f, -0.0f}));
  const ::testing::AssertionResult zero = same_bits(0.0f, -0.0f);
  EXPECT_FALSE(zero);
  EXPECT_EQ(std::string(zero.message()), "value 0 is 0 (0x00000000), expected -0 (0x80000000)");
  EXPECT_FALSE(same_bits(std::vector<double>{1.0}, std::vector<double>{1.0, 2.0}));
  EXPECT_FALSE(same_bits(wesk::cpu::float_from_bits(0x7FC00000u), wesk::cpu::float_from_bits(0x7FC00001u)));
  EXPECT_TRUE(same_bits(wesk::cpu::float_from_bits(0x7FC00001u), wesk::cpu::float_from_bits(0x7FC00001u)));
}

TEST(KernelHarness, GraphRunThroughTheCpuRunner) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 2}, "INT8");
  tarq::Op* id = g.op("identity", "id").input(x).output_type("INT8").build();
  tarq::Op* dl = g.op("download", "dl").input(id).output_type("INT8").build();
  RunnerRun run(g, {id, dl});
  ASSERT_EQ(run.inputs().size(), 1u);
  ASSERT_EQ(run.outputs().size(), 1u);
  run.set_input<std::int8_t>(0, {1, -2, 127, -128});
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.output<std::int8_t>(0), (std::vector<std::int8_t>{1, -2, 127, -128}));
  run.set_input<std::int8_t>(0, {9, 8, 7, 6});
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.output<std::int8_t>(0), (std::vector<std::int8_t>{9, 8, 7, 6}));
}
