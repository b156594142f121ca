// A relu, or an add (then a relu), right after a float conv2d or depthwise-conv2d that
// nothing else reads runs inside the convolution's tasks; the bits are those of the ops run
// one after the other,
// checked against plain loops in every run mode and under every cap. Where someone else
// reads the convolution's output the ops run apart. The relu family and the unary ops split
// over the tasks in contiguous ranges with the bits of one pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conv_reference.h"
#include "cpu_runner.h"
#include "cpu_split.h"
#include "kernel_harness.h"
#include "op/conv_base.h"
#include "op/dwconv_base.h"
#include "op/relu_base.h"
#include "platform/os/cpu_features.h"
#include "runner/runner_test_util.h"
#include "wesk/runner/tensor_buffer.h"

using namespace kernel_test;
using conv_ref::RefGeometry;
using conv_ref::reference;
using conv_ref::sample;
using wesk::cpu::ConvBase;
using wesk::cpu::DWConvCommon;
using wesk::cpu::RangeWorkSource;
using wesk::cpu::CPURunner;
using wesk::cpu::StoreClamp;

namespace {

// x [1, 64, 70, 16] * w [16, 3, 3, 16] + b [16], pad 1: the output [1, 64, 70, 16], more
// positions than one piece of the fast kernel's range work. The depthwise form takes w [1,
// 3, 3, 16]: a convolution of 16 groups of one channel each; its output (280 KB) is more
// than one piece of the depthwise kernel's range work.
constexpr int kH = 64, kW = 70;
const RefGeometry kGeometry{1, kH, kW, 16, kH, kW, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1};
const RefGeometry kDepthwiseGeometry{1, kH, kW, 16, kH, kW, 16, 3, 3, 1, 1, 1, 1, 1, 1, 16};
const std::vector<int> kShape{1, kH, kW, 16};
constexpr size_t kCount = kH * kW * 16;

// The producers the relu and the add may run inside.
enum class Producer { conv, depthwise };
const Producer kProducers[] = {Producer::conv, Producer::depthwise};
const char* name_of(Producer p) { return p == Producer::conv ? "conv2d" : "depthwise-conv2d"; }

struct Net {
  Producer producer = Producer::conv;
  tarq::Op* x = nullptr;
  tarq::Op* y = nullptr;  // the convolution
  tarq::Op* w_op = nullptr;
  tarq::Op* b_op = nullptr;
  std::vector<float> w, b;
  // The ops of the subgraph (x comes from outside): these and `more`.
  std::vector<tarq::Op*> with(std::vector<tarq::Op*> more) const {
    more.insert(more.begin(), {w_op, b_op, y});
    return more;
  }
};

Net conv_of(KernelGraph& g, Producer producer = Producer::conv) {
  Net n;
  n.producer = producer;
  const bool depthwise = producer == Producer::depthwise;
  n.w = sample<float>(depthwise ? 9 * 16 : 16 * 9 * 16, 4, true);
  n.b = sample<float>(16, 5, true);
  n.x = g.data("x", kShape, "FLOAT32");
  tarq::Op* w = n.w_op =
      g.constant<float>("w", depthwise ? std::vector<int>{1, 3, 3, 16} : std::vector<int>{16, 3, 3, 16}, "FLOAT32", n.w);
  tarq::Op* b = n.b_op = g.constant<float>("b", {16}, "FLOAT32", n.b);
  n.y = conv_ref::window_op(g, name_of(producer), "y", n.x, w, b, 3, 1);
  return n;
}

// The convolution's output: the reference sums, every NaN the one both convolutions store.
using conv_ref::stored_nans;

std::vector<float> stored_conv(const std::vector<float>& x, const Net& n) {
  if (n.producer == Producer::depthwise) {
    // Weights [1][ky][kx][c] as the grouped weights [c][ky][kx][1].
    std::vector<float> grouped(n.w.size());
    for (size_t c = 0; c < 16; ++c)
      for (size_t k = 0; k < 9; ++k) grouped[c * 9 + k] = n.w[k * 16 + c];
    return stored_nans(reference<float, float>(x, grouped, n.b, kDepthwiseGeometry));
  }
  return stored_nans(reference<float, float>(x, n.w, n.b, kGeometry));
}

std::vector<float> relu_ref(std::vector<float> v) { return conv_ref::clamp_ref(std::move(v), StoreClamp::relu); }

// Where two NaNs meet in a sum, which one it keeps is the compiler's choice of operand
// order (it takes + as commutative), in the kernel as in this test: the expected value
// there is this signalling NaN, which no arithmetic gives, and stands for any NaN.
constexpr std::uint32_t kAnyNaN = 0x7fa5a5a5u;

// The add's sum: every element from 0, input 0 first.
std::vector<float> add_ref(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    volatile float first = 0.0f + a[i];
    out[i] = a[i] != a[i] && b[i] != b[i] ? std::bit_cast<float>(kAnyNaN) : first + b[i];
  }
  return out;
}

// same_bits, but a NaN of any bits where `expected` holds kAnyNaN.
::testing::AssertionResult same_stored_bits(const std::vector<float>& actual, std::vector<float> expected) {
  for (size_t i = 0; i < expected.size() && i < actual.size(); ++i)
    if (std::bit_cast<std::uint32_t>(expected[i]) == kAnyNaN && actual[i] != actual[i]) expected[i] = actual[i];
  return same_bits(actual, expected);
}

// The input: signed values, with a -0.0, a NaN and a 0 that the add passes on.
std::vector<float> input_values(unsigned seed) {
  std::vector<float> x = sample<float>(kCount, seed, false);
  x[3] = -0.0f;
  x[40] = std::bit_cast<float>(0x7FC01234u);
  x[77] = 0.0f;
  return x;
}

// The producer's kernel, as the runner plans its range work.
RangeWorkSource* conv_kernel(const CPURunner& runner) {
  for (wesk::cpu::CPUOPBase* k : runner.get_cpu_ops())
    if (dynamic_cast<ConvBase<float, float>*>(k) != nullptr || dynamic_cast<DWConvCommon<float, float>*>(k) != nullptr)
      return dynamic_cast<RangeWorkSource*>(k);
  return nullptr;
}

using Expected = std::vector<std::pair<const tarq::Op*, std::vector<float>>>;
// The expected outputs of a run on an input.
using ExpectedOf = std::function<Expected(const std::vector<float>& input)>;

// One run of the runner's job on `in` in that run mode.
void run_on(CPURunner& runner, const std::vector<float>& in, int mode) {
  ScopedRunMode run_mode(mode);
  const std::vector<wesk::TensorBuffer*> inputs = runner.get_inputs();
  ASSERT_EQ(inputs.size(), 1u);
  runner_test::put_floats(inputs[0], in);
  const auto [job, status] = runner.execute_async(inputs, runner.get_outputs());
  ASSERT_EQ(status, 0);
  ASSERT_EQ(runner.wait(job, 0), 0);
}

// Overwrites the host outputs, so that a run that leaves any buffer as it was shows.
void overwrite_outputs(CPURunner& runner, size_t count) {
  for (wesk::TensorBuffer* out : runner.get_outputs())
    runner_test::put_floats(out, std::vector<float>(count, -7777.0f));
}

// Checks each host output of the runner's last run against the values `expected` holds for
// its op.
::testing::AssertionResult outputs_are(CPURunner& runner, const Expected& expected, size_t count) {
  const std::vector<wesk::TensorBuffer*> outputs = runner.get_outputs();
  const std::vector<const tarq::Tensor*> tensors = runner.get_output_tensors();
  if (outputs.size() != expected.size())
    return ::testing::AssertionFailure() << outputs.size() << " outputs, expected " << expected.size();
  for (size_t o = 0; o < outputs.size(); ++o) {
    const std::vector<float>* values = nullptr;
    for (const auto& [op, v] : expected)
      if (op->get_output_tensor() == tensors[o]) values = &v;
    if (values == nullptr) return ::testing::AssertionFailure() << "unexpected output " << tensors[o]->get_name();
    ::testing::AssertionResult same = same_stored_bits(runner_test::floats_at(outputs[o], count), *values);
    if (!same) return same << " (output " << o << ")";
  }
  return ::testing::AssertionSuccess();
}

// Runs the subgraph twice in each run mode under every cap, input x, and checks the output
// of each op `expected_of` names against its values: the same bits whether the ops ran in
// the convolution's tasks (the direct modes) or apart (run mode 2). Before each of those
// runs the ops run apart on another input, after the fused run before: that run's outputs
// are checked too. The host outputs are overwritten before every run.
void check_runs(CPURunner& runner, const std::vector<float>& x, const ExpectedOf& expected_of, size_t count = kCount) {
  ASSERT_EQ(runner.get_inputs().size(), 1u);
  const std::vector<float> other(x.rbegin(), x.rend());
  const Expected expected = expected_of(x), expected_other = expected_of(other);
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    for (int mode : {0, 1, 2, 3})
      for (int run = 0; run < 2; ++run) {
        const std::string what = "run mode " + std::to_string(mode) + ", run " + std::to_string(run) + ", cap " +
                                 platform::os::cpu_cap_name(cap);
        overwrite_outputs(runner, count);
        run_on(runner, other, 2);
        EXPECT_TRUE(outputs_are(runner, expected_other, count)) << "apart on the other input, before " << what;
        overwrite_outputs(runner, count);
        run_on(runner, x, mode);
        EXPECT_TRUE(outputs_are(runner, expected, count)) << what;
      }
  }
}

// The convolution clamps its sums as it stores them: values past 6 and below 0 are there.
TEST(ConvRangeWork, ReluAfterTheConvRunsInItsTasks) {
  for (Producer p : kProducers)
    for (StoreClamp clamp : {StoreClamp::relu, StoreClamp::relu6}) {
      SCOPED_TRACE(std::string(name_of(p)) + ", " + conv_ref::clamp_name(clamp));
      KernelGraph g;
      Net n = conv_of(g, p);
      tarq::Op* r = g.op(conv_ref::clamp_name(clamp), "r").input(n.y).build();
      CPURunner runner(g.cpu_subgraph(n.with({r})), nullptr);
      RangeWorkSource* conv = conv_kernel(runner);
      ASSERT_NE(conv, nullptr);
      EXPECT_EQ(conv->range_work().size(), 1u);
      const std::vector<float> x = input_values(7);
      const std::vector<float> y = stored_conv(x, n);
      ASSERT_TRUE(std::any_of(y.begin(), y.end(), [](float v) { return v > 6.0f; }));
      ASSERT_TRUE(std::any_of(y.begin(), y.end(), [](float v) { return v < 0.0f; }));
      check_runs(runner, x, [&](const std::vector<float>& in) -> Expected {
        return {{r, conv_ref::clamp_ref(stored_conv(in, n), clamp)}};
      });
    }
}

// Either operand order of the add: the sum is (0 + input 0) + input 1, then the relu.
TEST(ConvRangeWork, AddThenReluAfterTheConvRunInItsTasks) {
  for (Producer p : kProducers)
    for (bool conv_first : {true, false}) {
      SCOPED_TRACE(name_of(p));
      KernelGraph g;
      Net n = conv_of(g, p);
      tarq::Op* s = g.op("add", "s").inputs("input", conv_first ? std::vector<tarq::Op*>{n.y, n.x}
                                                                : std::vector<tarq::Op*>{n.x, n.y})
                        .build();
      tarq::Op* r = g.op("relu", "r").input(s).build();
      CPURunner runner(g.cpu_subgraph(n.with({s, r})), nullptr);
      RangeWorkSource* conv = conv_kernel(runner);
      ASSERT_NE(conv, nullptr);
      EXPECT_EQ(conv->range_work().size(), 2u) << conv_first;
      check_runs(runner, input_values(8), [&](const std::vector<float>& in) -> Expected {
        const std::vector<float> y = stored_conv(in, n);
        return {{r, relu_ref(conv_first ? add_ref(y, in) : add_ref(in, y))}};
      });
    }
}

// The add alone when its sum is read twice: the relu after it runs apart.
TEST(ConvRangeWork, AnAddWhoseSumIsReadTwiceTakesNoReluAlong) {
  for (Producer p : kProducers) {
    SCOPED_TRACE(name_of(p));
    KernelGraph g;
    Net n = conv_of(g, p);
    tarq::Op* s = g.op("add", "s").inputs("input", {n.y, n.x}).build();
    tarq::Op* r = g.op("relu", "r").input(s).build();
    tarq::Op* r2 = g.op("relu6", "r2").input(s).build();
    CPURunner runner(g.cpu_subgraph(n.with({s, r, r2})), nullptr);
    RangeWorkSource* conv = conv_kernel(runner);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->range_work().size(), 1u);
    check_runs(runner, input_values(9), [&](const std::vector<float>& in) -> Expected {
      const std::vector<float> sum = add_ref(stored_conv(in, n), in);
      return {{r, relu_ref(sum)}, {r2, conv_ref::clamp_ref(sum, StoreClamp::relu6)}};
    });
  }
}

// Someone else reads the convolution's output: a second consumer, or the graph's caller.
TEST(ConvRangeWork, AConvReadElsewhereRunsApart) {
  for (Producer p : kProducers) {
    SCOPED_TRACE(name_of(p));
    {
      KernelGraph g;
      Net n = conv_of(g, p);
      tarq::Op* r = g.op("relu", "r").input(n.y).build();
      tarq::Op* r6 = g.op("relu6", "r6").input(n.y).build();
      CPURunner runner(g.cpu_subgraph(n.with({r, r6})), nullptr);
      RangeWorkSource* conv = conv_kernel(runner);
      ASSERT_NE(conv, nullptr);
      EXPECT_TRUE(conv->range_work().empty());
      check_runs(runner, input_values(10), [&](const std::vector<float>& in) -> Expected {
        const std::vector<float> relu = relu_ref(stored_conv(in, n));
        return {{r, relu}, {r6, conv_ref::clamp_ref(relu, StoreClamp::relu6)}};
      });
    }
    {
      KernelGraph g;
      Net n = conv_of(g, p);
      tarq::Op* r = g.op("relu", "r").input(n.y).build();
      tarq::Op* after = g.op("relu", "after").input(r).build();
      // The conv's own output leaves the subgraph: its consumer outside reads it.
      tarq::Op* outside = g.op("relu6", "outside").input(n.y).build();
      (void)outside;
      CPURunner runner(g.cpu_subgraph(n.with({r, after})), nullptr);
      RangeWorkSource* conv = conv_kernel(runner);
      ASSERT_NE(conv, nullptr);
      EXPECT_TRUE(conv->range_work().empty());
      check_runs(runner, input_values(11), [&](const std::vector<float>& in) -> Expected {
        const std::vector<float> y = stored_conv(in, n);
        return {{n.y, y}, {after, relu_ref(y)}};
      });
    }
  }
}

// A 1x1 conv2d without padding reads its input in place: the bits of the plain loop, in
// every run mode and under every cap, with the relu after it inside its tasks.
TEST(ConvRangeWork, AnUnpaddedPointwiseConvWithTheReluAfterItGivesThePlainLoopsBits) {
  KernelGraph g;
  const std::vector<float> w = sample<float>(24 * 16, 14, true), b = sample<float>(24, 15, true);
  tarq::Op* x = g.data("x", kShape, "FLOAT32");
  tarq::Op* w_op = g.constant<float>("w", {24, 1, 1, 16}, "FLOAT32", w);
  tarq::Op* b_op = g.constant<float>("b", {24}, "FLOAT32", b);
  tarq::Op* y = conv_ref::window_op(g, "conv2d", "y", x, w_op, b_op, 1, 0);
  tarq::Op* r = g.op("relu", "r").input(y).build();
  CPURunner runner(g.cpu_subgraph({w_op, b_op, y, r}), nullptr);
  RangeWorkSource* conv = conv_kernel(runner);
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->range_work().size(), 1u);
  const size_t count = kH * kW * 24;
  check_runs(
      runner, input_values(16),
      [&](const std::vector<float>& in) -> Expected {
        return {{r, relu_ref(stored_nans(reference<float, float>(
                        in, w, b, RefGeometry{1, kH, kW, 16, kH, kW, 24, 1, 1, 1, 1, 1, 1, 0, 0, 1})))}};
      },
      count);
}

// A float conv2d with a pad on one side alone pads its input (it cannot read it in place),
// run alone and with the relu after it inside its tasks: the plain loop's bits.
TEST(ConvRangeWork, APadOnOneSideAloneWithAndWithoutTheReluAfterGivesThePlainLoopsBits) {
  struct Case {
    const char* name;
    std::vector<int> kernel;  // w, h
    std::vector<int> pad;     // left, right, top, bottom
    const char* pad_mode;
    int top, left;  // the leading pads the op ends with
  };
  const Case cases[] = {
      {"left", {2, 2}, {1, 0, 0, 0}, "FLOOR", 0, 1},  {"right", {2, 2}, {0, 1, 0, 0}, "FLOOR", 0, 0},
      {"top", {2, 2}, {0, 0, 1, 0}, "FLOOR", 1, 0},   {"bottom", {2, 2}, {0, 0, 0, 1}, "FLOOR", 0, 0},
      {"SAME 1x2, right", {2, 1}, {0, 0, 0, 0}, "SAME", 0, 0},
  };
  constexpr int H = 9, W = 13, C = 16, OC = 16;
  for (const Case& c : cases)
    for (bool relu : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (relu ? ", relu after" : ", alone"));
      KernelGraph g;
      const int kw = c.kernel[0], kh = c.kernel[1];
      const std::vector<float> w = sample<float>(static_cast<size_t>(OC * kh * kw * C), 21, true);
      const std::vector<float> b = sample<float>(OC, 22, true);
      tarq::Op* x = g.data("x", {1, H, W, C}, "FLOAT32");
      tarq::Op* w_op = g.constant<float>("w", {OC, kh, kw, C}, "FLOAT32", w);
      tarq::Op* b_op = g.constant<float>("b", {OC}, "FLOAT32", b);
      tarq::Op* y = g.op("conv2d", "y")
                        .input(x)
                        .input("weights", w_op)
                        .input("bias", b_op)
                        .attr("kernel", c.kernel)
                        .attr("stride", std::vector<int>{1, 1})
                        .attr("dilation", std::vector<int>{1, 1})
                        .attr("pad", c.pad)
                        .attr("pad_mode", c.pad_mode)
                        .build();
      const std::vector<int> out = y->get_output_tensor()->get_shape();
      const RefGeometry geometry{1, H, W, C, out[1], out[2], OC, kh, kw, 1, 1, 1, 1, c.top, c.left, 1};
      const size_t count = static_cast<size_t>(out[1]) * out[2] * OC;
      std::vector<float> in = sample<float>(static_cast<size_t>(H * W * C), 23, false);
      in[5] = -0.0f;
      std::vector<tarq::Op*> ops = {w_op, b_op, y};
      tarq::Op* r = relu ? g.op("relu", "r").input(y).build() : nullptr;
      if (relu) ops.push_back(r);
      CPURunner runner(g.cpu_subgraph(ops), nullptr);
      RangeWorkSource* conv = conv_kernel(runner);
      ASSERT_NE(conv, nullptr);
      EXPECT_EQ(conv->range_work().size(), relu ? 1u : 0u);
      check_runs(
          runner, in,
          [&](const std::vector<float>& v) -> Expected {
            const std::vector<float> sums = stored_nans(reference<float, float>(v, w, b, geometry));
            if (relu) return {{r, relu_ref(sums)}};
            return {{y, sums}};
          },
          count);
    }
}

// Two runners over nested subgraphs share the convolution's kernel: the inner one ends at the
// convolution, the outer one has the relu after it, which runs in the convolution's tasks
// there. Each run, in whatever order they interleave and whichever runner was made last,
// gives its own runner's results.
TEST(ConvRangeWork, RunnersOfNestedSubgraphsSharingAConvEachGetTheirOwnResults) {
  for (bool inner_first : {true, false}) {
    SCOPED_TRACE(inner_first ? "inner runner made first" : "outer runner made first");
    KernelGraph g;
    Net n = conv_of(g);
    tarq::Op* r = g.op("relu", "r").input(n.y).build();
    tarq::Subgraph* outer = g.cpu_subgraph(n.with({r}), "outer");
    outer->create_children();
    tarq::Subgraph* inner =
        outer->merge_children({outer->find_op(n.w_op), outer->find_op(n.b_op), outer->find_op(n.y)});
    inner->set_name("inner");
    std::unique_ptr<CPURunner> inner_runner, outer_runner;
    if (inner_first) inner_runner = std::make_unique<CPURunner>(inner, nullptr);
    outer_runner = std::make_unique<CPURunner>(outer, nullptr);
    if (!inner_first) inner_runner = std::make_unique<CPURunner>(inner, nullptr);
    ASSERT_EQ(inner_runner->get_output_tensors(), (std::vector<const tarq::Tensor*>{n.y->get_output_tensor()}));
    ASSERT_EQ(outer_runner->get_output_tensors(), (std::vector<const tarq::Tensor*>{r->get_output_tensor()}));
    const std::vector<float> a = input_values(31), b(a.rbegin(), a.rend());
    const std::vector<float> conv_a = stored_conv(a, n), conv_b = stored_conv(b, n);
    const Expected inner_a = {{n.y, conv_a}}, inner_b = {{n.y, conv_b}};
    const Expected outer_a = {{r, relu_ref(conv_a)}}, outer_b = {{r, relu_ref(conv_b)}};
    for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
      platform::os::ScopedCpuCap scoped(cap);
      for (int mode : {0, 1, 2, 3}) {
        const std::string what = std::string("run mode ") + std::to_string(mode) + ", cap " +
                                 platform::os::cpu_cap_name(cap);
        struct Step {
          CPURunner* runner;
          const std::vector<float>* input;
          const Expected* expected;
          const char* name;
        };
        const Step steps[] = {{inner_runner.get(), &a, &inner_a, "inner on a"},
                              {outer_runner.get(), &b, &outer_b, "outer on b"},
                              {outer_runner.get(), &a, &outer_a, "outer on a"},
                              {inner_runner.get(), &b, &inner_b, "inner on b"},
                              {inner_runner.get(), &a, &inner_a, "inner on a again"},
                              {outer_runner.get(), &b, &outer_b, "outer on b again"}};
        for (const Step& step : steps) {
          overwrite_outputs(*step.runner, kCount);
          run_on(*step.runner, *step.input, mode);
          EXPECT_TRUE(outputs_are(*step.runner, *step.expected, kCount)) << step.name << ", " << what;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// The relu family and the unary ops over the split's tasks

TEST(ReluSplit, EveryRunModeAndCapGivesTheBitsOfOnePass) {
  // An odd count past the split threshold: the tasks' ranges start inside slope cycles.
  const int channels = 7;
  const std::int64_t count = (wesk::cpu::kElementSplitMin * 3 / channels + 5) * channels;
  std::vector<float> x = sample<float>(static_cast<size_t>(count), 12, false);
  x[1] = -0.0f;
  x[5] = std::bit_cast<float>(0x7FC00042u);
  x[9] = 6.0f;
  x[10] = 6.5f;
  const std::vector<float> slopes = sample<float>(channels, 13, true);
  struct Case {
    const char* type;
    float (*rule)(float x, std::int64_t i, const std::vector<float>& slopes);
  };
  const Case cases[] = {
      {"relu", [](float v, std::int64_t, const std::vector<float>&) { return v < 0.0f ? 0.0f : v; }},
      {"relu6",
       [](float v, std::int64_t, const std::vector<float>&) {
         const float r = v < 0.0f ? 0.0f : v;
         return r > 6.0f ? 6.0f : r;
       }},
      {"leaky-relu", [](float v, std::int64_t, const std::vector<float>&) { return v < 0.0f ? v * 0.125f : v; }},
      {"prelu",
       [](float v, std::int64_t i, const std::vector<float>& s) {
         return v < 0.0f ? v * s[static_cast<size_t>(i % 7)] : v;
       }},
      // The other unary forms split alike.
      {"neg",
       [](float v, std::int64_t, const std::vector<float>&) {
         return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) ^ 0x80000000u);
       }},
      {"exp", [](float v, std::int64_t, const std::vector<float>&) { return std::exp(v); }},
      {"sigmoid",
       [](float v, std::int64_t, const std::vector<float>&) {
         const float e = std::exp(-v);
         return static_cast<float>(1.0 / (static_cast<double>(e) + 1.0));
       }},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    const std::vector<int> shape{1, static_cast<int>(count / channels), 1, channels};
    ASSERT_EQ(count % channels, 0);
    tarq::Op* in = g.data("x", shape, "FLOAT32");
    OpBuilder b = g.op(c.type, "r");
    b.input(in);
    if (std::string(c.type) == "leaky-relu") b.attr("alpha", 0.125f);
    if (std::string(c.type) == "prelu") b.input("weight", g.constant<float>("s", {channels}, "FLOAT32", slopes));
    tarq::Op* r = b.build();
    std::vector<float> expected(x.size());
    for (size_t i = 0; i < x.size(); ++i) expected[i] = c.rule(x[i], static_cast<std::int64_t>(i), slopes);
    for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
      platform::os::ScopedCpuCap scoped(cap);
      for (int mode : {0, 1, 3}) {
        ScopedRunMode run_mode(mode);
        set_words<float>(in, x);
        set_words<float>(r, std::vector<float>(x.size(), -1.0f));
        run_op(r);
        EXPECT_TRUE(same_bits(words<float>(r), expected))
            << c.type << ", run mode " << mode << ", cap " << platform::os::cpu_cap_name(cap);
      }
    }
  }
}

}  // namespace
