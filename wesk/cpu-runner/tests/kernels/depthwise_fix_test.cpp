// "depthwise-fix": ADD and MUL of fix-point inputs at their own fix points, with
// broadcasting, against values worked out by hand and a plain loop written here; the
// rounding of the int instance, the split over tasks and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brelan_test/env_suite.h"
#include "conv_reference.h"
#include "cpu_runner.h"
#include "kernel_harness.h"
#include "op/depthwise_fix.h"

using namespace kernel_test;

namespace {

// One input of the op under test: its shape, its fix point and its declared type. The type names
// what the graph records, not the words a test writes: INT8 and INT16 inputs are both filled with
// int words here.
struct In {
  std::vector<int> shape;
  int fix_point;
  std::string type = "INT8";
};

// The defaults describe an INT8 ADD with its output at fix point 0, so a test names only what it
// changes. The tests fill this with designated initializers, which must follow the order of
// declaration, so a member moved here breaks them.
struct DfSetup {
  std::vector<In> inputs;
  std::vector<int> output;
  int fp_output = 0;
  std::string type = "ADD";
  std::string output_type = "INT8";
  std::string round_mode = "KVU_ROUND";
};

// The ops of one built graph, with x in the order of the setup's inputs. The tests use them only
// while the KernelGraph that made them is still in scope.
struct DfOps {
  std::vector<tarq::Op*> x;
  tarq::Op* y = nullptr;
};

// Turns a setup into data ops and one "depthwise-fix" op in the caller's graph. Each input gets
// its fix point before the op over it is built, and the index in its name (x0, x1) keeps the names
// apart.
DfOps build_df(KernelGraph& g, const DfSetup& s) {
  DfOps ops;
  for (size_t i = 0; i < s.inputs.size(); ++i) {
    ops.x.push_back(g.data("x" + std::to_string(i), s.inputs[i].shape, s.inputs[i].type));
    set_fix_point(ops.x.back(), s.inputs[i].fix_point);
  }
  ops.y = g.op("depthwise-fix", "df")
              .inputs("input", ops.x)
              .attr("type", s.type)
              .output_type(s.output_type)
              .output_shape(s.output)
              .fix_point(s.fp_output)
              .round_mode(s.round_mode)
              .build();
  return ops;
}

// The op over the given words of each input (T the buffers' element type).
template <typename T>
std::vector<T> run_df(const DfSetup& s, const std::vector<std::vector<T>>& data) {
  // A fresh graph for each call, so no words or kernels carry over between two runs in one test. T
  // has to be the element the buffers hold: int for the integer types, float for FLOAT32, double
  // for FLOAT64.
  KernelGraph g;
  const DfOps ops = build_df(g, s);
  // Word list i belongs to input i; there must not be more lists than inputs, since ops.x is
  // indexed without a check.
  for (size_t i = 0; i < data.size(); ++i) set_words(ops.x[i], data[i]);
  run_op(ops.y);
  return words<T>(ops.y);
}

// Two one-element inputs with INT16 on both sides: a result such as 150 in the first worked
// example would not fit INT8 and would come back saturated.
DfSetup two_scalars(int fp0, int fp1, int fp_out, const std::string& type = "ADD") {
  return {.inputs = {{{1}, fp0, "INT16"}, {{1}, fp1, "INT16"}}, .output = {1}, .fp_output = fp_out, .type = type,
          .output_type = "INT16"};
}

TEST(DepthwiseFix, WorkedExamples) {
  // 6.25 + 12.5 = 18.75 at fix point 3.
  EXPECT_EQ(run_df<int>(two_scalars(4, 2, 3), {{100}, {50}}), (std::vector<int>{150}));
  // 3 * 5 = 15 at fix point 2.
  EXPECT_EQ(run_df<int>(two_scalars(2, 1, 2, "MUL"), {{12}, {10}}), (std::vector<int>{60}));
  // Lower case names the same type.
  EXPECT_EQ(run_df<int>(two_scalars(2, 1, 2, "mul"), {{12}, {10}}), (std::vector<int>{60}));
  // One input: a re-scaling to another fix point (5 at 1 is 2.5, 10 at 2).
  DfSetup one{.inputs = {{{2}, 1, "INT16"}}, .output = {2}, .fp_output = 2, .output_type = "INT16"};
  // -7 at fix point 1 is -3.5, which fix point 2 holds exactly as -14, so no rounding rule enters
  // here.
  EXPECT_EQ(run_df<int>(one, {{5, -7}}), (std::vector<int>{10, -14}));
}

TEST(DepthwiseFix, IntOutputSaturates) {
  // The sums are 200 and -200. The int words could hold them, so the limits 127 and -128 come from
  // the INT8 output type.
  DfSetup s{.inputs = {{{2}, 0}, {{2}, 0}}, .output = {2}};
  EXPECT_EQ(run_df<int>(s, {{100, -100}, {100, -100}}), (std::vector<int>{127, -128}));
}

TEST(DepthwiseFix, StdAndPy3TiesGoToEven) {
  for (const char* mode : {"STD_ROUND", "PY3_ROUND"}) {
    // 5 at fix point 1 is 2.5, and adding 0 keeps it an exact tie at output fix point 0. The even
    // neighbour is 2; a rule that rounds ties up would give 3.
    DfSetup s = two_scalars(1, 0, 0);
    s.round_mode = mode;
    EXPECT_EQ(run_df<int>(s, {{5}, {0}}), (std::vector<int>{2})) << mode;
  }
}

// One process per environment setting (CPU_KERNEL_EXPECT_KVU): 2.5 under KVU_ROUND is 3 by
// its default tie rule and 2 when the environment asks for ties to even; STD_ROUND and
// PY3_ROUND give 2 whatever the setting.
TEST(EnvDepthwiseFixRounding, TiesByRoundMode) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_kernel_env_fix_rounding_.*");
  const char* expect = std::getenv("CPU_KERNEL_EXPECT_KVU");
  // Building a std::string from a null pointer is undefined, so a missing variable has to end the
  // test before the next line.
  ASSERT_NE(expect, nullptr);
  const std::string rule = expect;
  for (const char* mode : {"KVU_ROUND", "STD_ROUND", "PY3_ROUND"}) {
    DfSetup s = two_scalars(1, 0, 0);
    s.round_mode = mode;
    // Only KVU_ROUND under the value "default" expects 3. Every other value of the variable is
    // taken as ties to even.
    const int want = std::string(mode) == "KVU_ROUND" && rule == "default" ? 3 : 2;
    EXPECT_EQ(run_df<int>(s, {{5}, {0}}), (std::vector<int>{want})) << mode << " under " << rule;
  }
}

TEST(DepthwiseFix, FloatAndDoubleScaleWithoutRounding) {
  // 1.0 at fix point 1 counts as 0.5, and with the 1.0 at fix point 0 the sum is 1.5. An integer
  // output at fix point 0 could not hold that half.
  DfSetup s{.inputs = {{{1}, 1, "FLOAT32"}, {{1}, 0, "FLOAT32"}}, .output = {1}, .output_type = "FLOAT32"};
  EXPECT_EQ(run_df<float>(s, {{1.0f}, {1.0f}}), (std::vector<float>{1.5f}));
  // Input and output types change together, because the double instance refuses inputs that hold
  // float elements.
  s.inputs = {{{1}, 1, "FLOAT64"}, {{1}, 0, "FLOAT64"}};
  s.output_type = "FLOAT64";
  EXPECT_EQ(run_df<double>(s, {{1.0}, {1.0}}), (std::vector<double>{1.5}));
}

// The plain broadcast loop: output coordinates, each pinned to 0 on an input dim of 1.
std::vector<int> broadcast_reference(const DfSetup& s, const std::vector<std::vector<int>>& data) {
  // Adds the words as they are: the op type, the fix points and the output range are ignored, so
  // it only fits ADD setups with all fix points at 0 and sums that stay within the output type.
  const std::vector<int>& out = s.output;
  std::vector<int> result;
  const size_t total = conv_ref::count_of(out);
  for (size_t o = 0; o < total; ++o) {
    std::vector<int> coord(out.size());
    size_t rest = o;
    // Unpacks the flat index with the last dim running fastest: for output {2, 3}, o = 4 gives 4 %
    // 3 = 1, then 4 / 3 = 1 for the row. The test of k comes before the decrement, so the unsigned
    // counter ends at 0 without wrapping.
    for (size_t k = out.size(); k-- > 0;) {
      coord[k] = static_cast<int>(rest % out[k]);
      rest /= out[k];
    }
    double acc = 0;
    for (size_t j = 0; j < s.inputs.size(); ++j) {
      const std::vector<int>& shape = s.inputs[j].shape;
      size_t p = 0;
      // Builds the input's own flat index from the left, so its rank must match the output's. For
      // shape {1, 3} at (1, 1) the first dim adds 0 and the second gives 0 * 3 + 1 = 1.
      for (size_t k = 0; k < shape.size(); ++k) p = p * shape[k] + (shape[k] == 1 ? 0 : coord[k]);
      acc += data[j][p];
    }
    result.push_back(static_cast<int>(acc));
  }
  return result;
}

TEST(DepthwiseFix, Broadcasts) {
  {
    // Output element 4 (coordinates 1, 1) meets element 4 of the first input, 1 of the second.
    DfSetup s{.inputs = {{{2, 3}, 0}, {{1, 3}, 0}}, .output = {2, 3}};
    EXPECT_EQ(run_df<int>(s, {{0, 10, 20, 30, 40, 50}, {1, 2, 3}}), (std::vector<int>{1, 12, 23, 31, 42, 53}));
  }
  // Per channel, per row and a full map against the loop, in every run mode.
  DfSetup s{.inputs = {{{1, 1, 1, 5}, 0}, {{2, 3, 4, 5}, 0}, {{2, 3, 1, 1}, 0}}, .output = {2, 3, 4, 5}};
  // Words within -40 to 40 keep the sum of three inputs within -120 to 120, inside INT8, so the
  // reference needs no saturation.
  std::vector<std::vector<int>> data;
  for (size_t j = 0; j < s.inputs.size(); ++j)
    data.push_back(conv_ref::values_in<int>(conv_ref::count_of(s.inputs[j].shape), 30 + j, -40, 40));
  const std::vector<int> expected = broadcast_reference(s, data);
  KernelGraph g;
  const DfOps ops = build_df(g, s);
  for (size_t i = 0; i < data.size(); ++i) set_words(ops.x[i], data[i]);
  CPUOPBase* kernel = make_kernel(ops.y);
  visit(kernel, 11);
  for (int mode : {0, 1, 2, 3}) {
    ScopedRunMode run_mode(mode);
    // Overwrites the previous mode's result, so a mode that writes nothing, or only part of the
    // output, cannot pass on old words.
    set_words(ops.y, std::vector<int>(expected.size(), 99));
    visit(kernel);
    EXPECT_EQ(words<int>(ops.y), expected) << "run mode " << mode;
  }
}

// Records the ranges the split hands to slot 8.
struct RangeRecorder : wesk::cpu::DepthwiseFix<int> {
  using DepthwiseFix::DepthwiseFix;
  using DepthwiseFix::chunk_size_;
  // Notes the range, then hands it on to the base class, so the output is still computed and can
  // be checked along with the split.
  void calculate_range(std::uint32_t start, std::uint32_t end) override {
    {
      // The lock covers the insert alone and is released before the base class computes, so the
      // recorder does not make the chunks run one after another.
      std::lock_guard<std::mutex> lock(mutex);
      ranges.insert({start, end});
    }
    DepthwiseFix::calculate_range(start, end);
  }
  std::mutex mutex;
  // Being a set, it compares the same in whatever order the ranges arrive, and a range seen twice
  // leaves one entry.
  std::set<std::pair<std::uint32_t, std::uint32_t>> ranges;
};

TEST(DepthwiseFix, ChunksAndWorkload) {
  KernelGraph g;
  const DfOps ops = build_df(g, {.inputs = {{{5}, 0}}, .output = {5}});
  set_words<int>(ops.x[0], {1, 2, 3, 4, 5});
  const auto k = conv_ref::build_kernel<RangeRecorder>(ops.y);
  EXPECT_EQ(k->chunk_size_, 2);
  k->read();
  k->depthwise_thread();
  // Five elements in chunks of 2, the end being exclusive: the last chunk is cut to the one
  // element left.
  const std::set<std::pair<std::uint32_t, std::uint32_t>> full = {{0, 2}, {2, 4}, {4, 5}};
  std::set<std::pair<std::uint32_t, std::uint32_t>> nonempty;
  // Ranges that hold nothing are dropped, so the test does not fix how many of them the split may
  // hand out.
  for (const auto& r : k->ranges)
    if (r.first < r.second) nonempty.insert(r);
  EXPECT_EQ(nonempty, full);
  EXPECT_EQ(words<int>(ops.y), (std::vector<int>{1, 2, 3, 4, 5}));

  KernelGraph g2;
  const DfOps big = build_df(g2, {.inputs = {{{2, 3, 4}, 0}}, .output = {2, 3, 4}});
  // The workload is the number of output elements, 2 * 3 * 4.
  EXPECT_EQ(make_kernel(big.y)->get_workload(), 24);
}

TEST(DepthwiseFixFactory, InstanceByOutputType) {
  struct Case {
    const char* type;
    bool (*is)(CPUOPBase*);
  };
  const Case cases[] = {
      {"INT8", [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::DepthwiseFix<int>*>(k) != nullptr; }},
      {"FLOAT32", [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::DepthwiseFix<float>*>(k) != nullptr; }},
      {"BFLOAT16", [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::DepthwiseFix<float>*>(k) != nullptr; }},
      {"FLOAT64", [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::DepthwiseFix<double>*>(k) != nullptr; }},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    const DfOps ops = build_df(g, {.inputs = {{{2}, 0, c.type}}, .output = {2}, .output_type = c.type});
    CPUOPBase* first = make_kernel(ops.y);
    EXPECT_TRUE(c.is(first)) << c.type;
    // Asking again for the same op must give back the same kernel object, not a second one.
    EXPECT_EQ(make_kernel(ops.y), first);
  }
}

TEST(DepthwiseFixDeathTest, Refusals) {
  {
    KernelGraph g;
    DfSetup s = two_scalars(0, 0, 0, "SUB");
    EXPECT_FATAL(make_kernel(build_df(g, s).y), "Check failed: type_ == \"ADD\" || type_ == \"MUL\" , op df: "
                                                "unsupported type \"SUB\"");
  }
  {
    KernelGraph g;
    // The shorter shape is not padded to {1, 3}: broadcasting wants a dim of 1 written out.
    const DfOps ops = build_df(g, {.inputs = {{{2, 3}, 0}, {{3}, 0}}, .output = {2, 3}});
    EXPECT_FATAL(make_kernel(ops.y), "Check failed: fmap_i_[i].ndims() == fmap_o_.ndims() , op df: input 1 has 1 "
                                     "dims, the output 2");
  }
  {
    // A FLOAT64 output over FLOAT32 inputs would read eight-byte words from four-byte buffers.
    KernelGraph g;
    const DfOps ops = build_df(g, {.inputs = {{{2}, 0, "FLOAT32"}}, .output = {2}, .output_type = "FLOAT64"});
    EXPECT_FATAL(make_kernel(ops.y), "Check failed: DepthwiseFix<double> input 0 holds double elements");
  }
  {
    KernelGraph g;
    // The ranks agree, so the kernel is built. The last dim, 2 against 3 and not 1, is refused
    // only in the visit.
    const DfOps ops = build_df(g, {.inputs = {{{2, 2}, 0}}, .output = {2, 3}});
    EXPECT_FATAL(visit(make_kernel(ops.y), 11), "Check failed: fmap_i_[fp_iter][dim_iter] == 1 ");
  }
  {
    KernelGraph g;
    // Input and output match here, so it is the limit of five dims alone that refuses the op.
    const DfOps ops = build_df(g, {.inputs = {{{1, 2, 3, 4, 5, 6}, 0}}, .output = {1, 2, 3, 4, 5, 6}});
    EXPECT_FATAL(make_kernel(ops.y), "Check failed: tarq_tensor_i_dims.size() <= 5 , 6 > max_dim");
  }
}

}  // namespace
