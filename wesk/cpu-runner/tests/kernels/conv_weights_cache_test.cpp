// The float conv2d kernel keeps the weights of a "const" op packed between runs and packs
// them again whenever the buffer it reads holds other weights; the bias is added as the
// fast kernel stores each sum. Every run is checked against the plain loops.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "brelan_test/forked_children.h"
#include "conv_reference.h"
#include "kernel_harness.h"
#include "op/conv2d.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;
using conv_ref::RefGeometry;
using conv_ref::reference;
using conv_ref::sample;
using wesk::cpu::Conv2d;

namespace {

struct ConstConv {
  tarq::Op* x = nullptr;
  tarq::Op* w = nullptr;
  tarq::Op* b = nullptr;
  tarq::Op* y = nullptr;
};

// x [1, 5, 6, 7] * w [9, 3, 3, 7] + b [9], pad 1 on every side: the output [1, 5, 6, 9].
ConstConv build(KernelGraph& g, const std::vector<float>& weights, const std::vector<float>& bias,
                bool constant_weights) {
  ConstConv c;
  c.x = g.data("x", {1, 5, 6, 7}, "FLOAT32");
  c.w = constant_weights ? g.constant<float>("w", {9, 3, 3, 7}, "FLOAT32", weights)
                         : g.data("w", {9, 3, 3, 7}, "FLOAT32");
  c.b = g.constant<float>("b", {9}, "FLOAT32", bias);
  c.y = conv_ref::padded_conv3x3(g, "y", c.x, c.w, c.b);
  return c;
}

const RefGeometry kGeometry{1, 5, 6, 7, 5, 6, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1};

}  // namespace

TEST(Conv2dConstWeights, PackedOnceThenAgainWhenTheirBufferChanges) {
  const std::vector<float> w0 = sample<float>(9 * 3 * 3 * 7, 1, true), bias = sample<float>(9, 2, true);
  KernelGraph g;
  const ConstConv c = build(g, w0, bias, true);
  auto* conv = kernel_as<Conv2d<float, float>>(c.y);
  ASSERT_NE(conv, nullptr);
  unsigned seed = 10;
  // Runs as the runner makes them (the constants, then the conv), in every run mode that
  // packs and under every cap: one packing.
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    for (int mode : {0, 1, 3}) {
      ScopedRunMode run_mode(mode);
      const std::vector<float> x = sample<float>(5 * 6 * 7, ++seed, false);
      set_words(c.x, x);
      run_op(c.y);
      EXPECT_TRUE(same_bits(words<float>(c.y), reference<float, float>(x, w0, bias, kGeometry)))
          << "run mode " << mode << ", cap " << platform::os::cpu_cap_name(cap);
    }
  }
  EXPECT_EQ(conv->weight_packs(), 1);

  // The constant's buffer rewritten behind the kernel: the next run packs what it holds.
  std::vector<float> w1 = sample<float>(w0.size(), 3, true);
  set_words(c.w, w1);
  {
    const std::vector<float> x = sample<float>(5 * 6 * 7, ++seed, false);
    set_words(c.x, x);
    visit(conv);
    EXPECT_TRUE(same_bits(words<float>(c.y), reference<float, float>(x, w1, bias, kGeometry)));
  }
  EXPECT_EQ(conv->weight_packs(), 2);
  // One weight, the last, changed.
  w1.back() = w1.back() + 1.0f;
  set_words(c.w, w1);
  {
    const std::vector<float> x = sample<float>(5 * 6 * 7, ++seed, false);
    set_words(c.x, x);
    visit(conv);
    EXPECT_TRUE(same_bits(words<float>(c.y), reference<float, float>(x, w1, bias, kGeometry)));
  }
  EXPECT_EQ(conv->weight_packs(), 3);
  // The constant runs again and puts its own weights back: packed again, once.
  for (int run = 0; run < 2; ++run) {
    const std::vector<float> x = sample<float>(5 * 6 * 7, ++seed, false);
    set_words(c.x, x);
    run_op(c.y);
    EXPECT_TRUE(same_bits(words<float>(c.y), reference<float, float>(x, w0, bias, kGeometry)));
  }
  EXPECT_EQ(conv->weight_packs(), 4);
  // Run mode 2 (columns and GEMM) does not use the packing; the next direct run still can.
  for (int mode : {2, 0}) {
    ScopedRunMode run_mode(mode);
    const std::vector<float> x = sample<float>(5 * 6 * 7, ++seed, false);
    set_words(c.x, x);
    run_op(c.y);
    EXPECT_TRUE(same_bits(words<float>(c.y), reference<float, float>(x, w0, bias, kGeometry))) << mode;
  }
  EXPECT_EQ(conv->weight_packs(), 4);
}

// Weights from any other producer may change at every run: packed at every run.
TEST(Conv2dConstWeights, OtherWeightsArePackedEveryRun) {
  const std::vector<float> bias = sample<float>(9, 2, true);
  KernelGraph g;
  const ConstConv c = build(g, {}, bias, false);
  auto* conv = kernel_as<Conv2d<float, float>>(c.y);
  ASSERT_NE(conv, nullptr);
  ScopedRunMode run_mode(3);
  for (unsigned run = 0; run < 3; ++run) {
    const std::vector<float> w = sample<float>(9 * 3 * 3 * 7, 40 + run % 2, true);
    const std::vector<float> x = sample<float>(5 * 6 * 7, 50 + run, false);
    set_words(c.w, w);
    set_words(c.x, x);
    run_op(c.y);
    EXPECT_TRUE(same_bits(words<float>(c.y), reference<float, float>(x, w, bias, kGeometry))) << run;
  }
  EXPECT_EQ(conv->weight_packs(), 3);
}

// Through the runner, whose constants read only by convolutions keep their values in their
// buffers: the weights are packed once and no copy of them is kept to compare. A runner
// over the convolution alone takes the weights' tensor as an input, so its host's weights
// are copied into the constant's buffer; the constant still runs right before the
// convolution there and puts its own weights back, which are packed again and used, and
// the next runs of the whole subgraph have them without another packing.
TEST(Conv2dConstWeights, KeptConstantsArePackedOnceAndAgainAfterAFill) {
  const std::vector<float> w0 = sample<float>(9 * 3 * 3 * 7, 1, true), bias = sample<float>(9, 2, true);
  const std::vector<float> w1 = sample<float>(w0.size(), 3, true);
  KernelGraph g;
  const ConstConv c = build(g, w0, bias, true);
  RunnerRun inner(g, {c.y});
  RunnerRun whole(g, {c.w, c.b, c.y});
  auto* conv = kernel_as<Conv2d<float, float>>(c.y);
  ASSERT_NE(conv, nullptr);
  auto index_of = [&](const tarq::Op* op) {
    const std::vector<const tarq::Tensor*> tensors = inner.runner().get_input_tensors();
    for (size_t i = 0; i < tensors.size(); ++i)
      if (tensors[i] == op->get_output_tensor()) return i;
    ADD_FAILURE() << "no input " << op->get_name();
    return size_t{0};
  };
  unsigned seed = 60;
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      const std::vector<float> x = sample<float>(5 * 6 * 7, ++seed, false);
      whole.set_input(0, x);
      ASSERT_EQ(whole.run(), 0);
      EXPECT_TRUE(same_bits(whole.output<float>(0), reference<float, float>(x, w0, bias, kGeometry)))
          << "run mode " << mode << ", cap " << platform::os::cpu_cap_name(cap);
    }
  }
  EXPECT_EQ(conv->weight_packs(), 1);
  EXPECT_EQ(conv->weights_kept_for_comparison(), 0u);

  const std::vector<float> x = sample<float>(5 * 6 * 7, ++seed, false);
  inner.set_input(index_of(c.x), x);
  inner.set_input(index_of(c.w), w1);
  inner.set_input(index_of(c.b), bias);
  ASSERT_EQ(inner.run(), 0);
  EXPECT_TRUE(same_bits(inner.output<float>(0), reference<float, float>(x, w0, bias, kGeometry)));
  EXPECT_EQ(conv->weight_packs(), 2);
  for (int run = 0; run < 2; ++run) {
    whole.set_input(0, x);
    ASSERT_EQ(whole.run(), 0);
    EXPECT_TRUE(same_bits(whole.output<float>(0), reference<float, float>(x, w0, bias, kGeometry))) << run;
  }
  EXPECT_EQ(conv->weight_packs(), 2);
  EXPECT_EQ(conv->weights_kept_for_comparison(), 0u);
}

// Children forked while a parent thread's job packs a constant's weights (the first job of a
// new convolution): the child holds the pack half-made, and the job that would finish it
// does not run there. Every later job of the child, on the parent's runner and on a runner
// built in the child, computes the plain loop's outputs. The forks are spread over the
// first half of the parent's job, where the packing is, in the run modes that pack: some
// land inside it.
TEST(Conv2dConstWeights, ChildrenForkedWhileAJobPacksComputeRight) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  // Weights of 512 x 3 x 3 x 512 over a 2 x 2 input: the packing is a good part of the job.
  constexpr int kChannels = 512;
  constexpr int kForks = 20;
  const RefGeometry geometry{1, 2, 2, kChannels, 2, 2, kChannels, 3, 3, 1, 1, 1, 1, 1, 1, 1};
  const size_t weight_count = size_t{kChannels} * 3 * 3 * kChannels;
  const std::vector<float> bias = sample<float>(kChannels, 2, true);
  const std::vector<float> x = sample<float>(2 * 2 * kChannels, 3, false);
  const std::vector<float> child_x = sample<float>(2 * 2 * kChannels, 4, false);
  struct Net {
    KernelGraph g;
    std::vector<tarq::Op*> ops;
  };
  auto net = [&](const std::vector<float>& weights) {
    auto n = std::make_unique<Net>();
    tarq::Op* w = n->g.constant<float>("w", {kChannels, 3, 3, kChannels}, "FLOAT32", weights);
    tarq::Op* b = n->g.constant<float>("b", {kChannels}, "FLOAT32", bias);
    n->ops = {w, b, conv_ref::padded_conv3x3(n->g, "y", n->g.data("x", {1, 2, 2, kChannels}, "FLOAT32"), w, b)};
    return n;
  };
  // The forks are spread by how long a first job takes here.
  std::chrono::nanoseconds job_time{0};
  {
    std::unique_ptr<Net> n = net(sample<float>(weight_count, 1, true));
    RunnerRun run(n->g, n->ops);
    run.set_input(0, x);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run.run(), 0);
    job_time = std::chrono::steady_clock::now() - start;
  }
  unsigned seed = 100;
  for (int mode : {0, 1, 3}) {
    ScopedRunMode run_mode(mode);
    int wrong = 0;
    for (int i = 0; i < kForks; ++i) {
      // Other weights each time: a pack left half-made holds another's in the rest (its
      // scratch may be the block of an earlier pack).
      const std::vector<float> w = sample<float>(weight_count, ++seed, true);
      std::unique_ptr<Net> n = net(w);
      RunnerRun parent(n->g, n->ops);
      parent.set_input(0, x);
      if (!forked_child_jobs_right(n->g, parent, n->ops, spread_pause(i, kForks, job_time), child_x,
                                   reference<float, float>(child_x, w, bias, geometry)))
        ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "children of " << kForks << " wrong, run mode " << mode;
  }
}
