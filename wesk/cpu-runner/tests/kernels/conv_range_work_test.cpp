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

// Runs the subgraph twice in each run mode under every cap, input x, and checks the output
// of each op of `expected` against its values: the same bits whether the ops ran in the
// convolution's tasks (the direct modes) or apart (run mode 2). Before each checked run the
// ops run apart on another input and the host outputs are overwritten, so a run that
// leaves any buffer as it was shows.
void check_runs(CPURunner& runner, const std::vector<float>& x, const Expected& expected, size_t count = kCount) {
  const std::vector<wesk::TensorBuffer*> inputs = runner.get_inputs();
  const std::vector<wesk::TensorBuffer*> outputs = runner.get_outputs();
  const std::vector<const tarq::Tensor*> tensors = runner.get_output_tensors();
  ASSERT_EQ(inputs.size(), 1u);
  ASSERT_EQ(outputs.size(), expected.size());
  auto values_of = [&](size_t o) -> const std::vector<float>& {
    for (const auto& [op, values] : expected)
      if (op->get_output_tensor() == tensors[o]) return values;
    ADD_FAILURE() << "unexpected output " << tensors[o]->get_name();
    return expected.front().second;
  };
  auto run_on = [&](const std::vector<float>& in, int mode) {
    ScopedRunMode run_mode(mode);
    runner_test::put_floats(inputs[0], in);
    const auto [job, status] = runner.execute_async(inputs, outputs);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(runner.wait(job, 0), 0);
  };
  const std::vector<float> other(x.rbegin(), x.rend());
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    for (int mode : {0, 1, 2, 3})
      for (int run = 0; run < 2; ++run) {
        run_on(other, 2);
        for (wesk::TensorBuffer* out : outputs) runner_test::put_floats(out, std::vector<float>(count, -7777.0f));
        run_on(x, mode);
        for (size_t o = 0; o < outputs.size(); ++o)
          EXPECT_TRUE(same_stored_bits(runner_test::floats_at(outputs[o], count), values_of(o)))
              << "output " << o << ", run mode " << mode << ", run " << run << ", cap "
              << platform::os::cpu_cap_name(cap);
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
      check_runs(runner, x, {{r, conv_ref::clamp_ref(y, clamp)}});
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
      const std::vector<float> x = input_values(8);
      const std::vector<float> y = stored_conv(x, n);
      check_runs(runner, x, {{r, relu_ref(conv_first ? add_ref(y, x) : add_ref(x, y))}});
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
    const std::vector<float> x = input_values(9);
    const std::vector<float> sum = add_ref(stored_conv(x, n), x);
    check_runs(runner, x, {{r, relu_ref(sum)}, {r2, conv_ref::clamp_ref(sum, StoreClamp::relu6)}});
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
      const std::vector<float> x = input_values(10);
      const std::vector<float> relu = relu_ref(stored_conv(x, n));
      check_runs(runner, x, {{r, relu}, {r6, conv_ref::clamp_ref(relu, StoreClamp::relu6)}});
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
      const std::vector<float> x = input_values(11);
      const std::vector<float> y = stored_conv(x, n);
      check_runs(runner, x, {{n.y, y}, {after, relu_ref(y)}});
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
  const std::vector<float> in = input_values(16);
  const std::vector<float> expected = stored_nans(
      reference<float, float>(in, w, b, RefGeometry{1, kH, kW, 16, kH, kW, 24, 1, 1, 1, 1, 1, 1, 0, 0, 1}));
  check_runs(runner, in, {{r, relu_ref(expected)}}, expected.size());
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
