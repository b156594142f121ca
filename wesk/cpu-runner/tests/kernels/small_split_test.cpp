// Kernels whose work is too small to pay for a split of four tasks take fewer in run modes
// 1 and 3 (one task runs on the calling thread without the pool): convolutions by their
// multiply-adds, the softmax by its rows, pooling by its windows, the add and the concat
// by their outputs. The task count decides no result's bits: every result against a plain loop here,
// in run modes 0 and 3 under every cap, beside whether the kernel split at all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "conv_reference.h"
#include "cpu_split.h"
#include "kernel_harness.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;

namespace {

// Runs the op in `mode`; whether the calling thread started a split of two or more tasks.
bool run_splits(const tarq::Op* op, int mode) {
  ScopedRunMode scoped(mode);
  const std::uint64_t before = wesk::cpu::splits_started_here();
  run_op(op);
  return wesk::cpu::splits_started_here() != before;
}

// For every cap and in run modes 0 and 3: the op's output has the expected bits, and it
// split in run mode 3 exactly when `splits` says so (never in run mode 0).
template <typename T>
void check_modes(const tarq::Op* op, const std::vector<T>& expected, bool splits) {
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    for (int mode : {0, 3}) {
      SCOPED_TRACE("run mode " + std::to_string(mode) + ", cap " + platform::os::cpu_cap_name(cap));
      set_words<T>(op, std::vector<T>(expected.size(), std::numeric_limits<T>::quiet_NaN()));
      EXPECT_EQ(run_splits(op, mode), mode == 3 && splits);
      EXPECT_TRUE(same_bits(words<T>(op), expected));
    }
  }
}

template <typename T>
class SmallSplitConv : public ::testing::Test {};
using ConvTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SmallSplitConv, ConvTypes);

// Outputs of (pixels x oc) elements of k*k*ic multiply-adds each: fewer than a task's worth
// stays on the calling thread (a squeeze-and-excitation conv of one pixel among them), two
// to four tasks' worth splits.
TYPED_TEST(SmallSplitConv, TakesTasksByItsMultiplyAddsWithTheBitsOfThePlainLoop) {
  using T = TypeParam;
  struct Case {
    const char* name;
    int h, w, ic, oc, k;
    bool splits;
  };
  const Case cases[] = {
      {"one pixel, 48 to 12", 1, 1, 48, 12, 1, false},
      {"16x16 pointwise, 8 to 8", 16, 16, 8, 8, 1, false},
      {"4x4 3x3, 16 to 16", 4, 4, 16, 16, 3, false},
      {"6x6 3x3, 16 to 16 (two tasks)", 6, 6, 16, 16, 3, true},
      {"8x8 3x3, 16 to 16 (four tasks)", 8, 8, 16, 16, 3, true},
      {"24x24 pointwise, 32 to 40", 24, 24, 32, 40, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelGraph g;
    const std::vector<T> x = conv_ref::sample<T>(size_t(c.h) * c.w * c.ic, 21, false);
    const std::vector<T> w = conv_ref::sample<T>(size_t(c.oc) * c.k * c.k * c.ic, 22, true);
    const std::vector<T> b = conv_ref::sample<T>(size_t(c.oc), 23, true);
    const char* type = conv_ref::type_name<T>();
    tarq::Op* x_op = g.data("x", {1, c.h, c.w, c.ic}, type);
    tarq::Op* w_op = g.constant<T>("w", {c.oc, c.k, c.k, c.ic}, type, w);
    tarq::Op* b_op = g.constant<T>("b", {c.oc}, type, b);
    tarq::Op* y = conv_ref::window_op(g, "conv2d", "y", x_op, w_op, b_op, c.k, c.k / 2);
    set_words<T>(x_op, x);
    const int pad = c.k / 2;
    const conv_ref::RefGeometry r{1, c.h, c.w, c.ic, c.h, c.w, c.oc, c.k, c.k, 1, 1, 1, 1, pad, pad, 1};
    check_modes<T>(y, conv_ref::reference<T, T>(x, w, b, r), c.splits);
  }
}

// The softmax of each row: the maximum, exp(x - max) summed in order, each divided by the sum.
std::vector<float> softmax_ref(const std::vector<float>& x, int rows, int len) {
  std::vector<float> out(x.size());
  for (int r = 0; r < rows; ++r) {
    const float* in = x.data() + size_t(r) * len;
    float* o = out.data() + size_t(r) * len;
    float m = in[0];
    for (int i = 1; i < len; ++i) m = in[i] > m ? in[i] : m;
    float sum = 0.0f;
    for (int i = 0; i < len; ++i) {
      o[i] = std::exp(in[i] - m);
      sum += o[i];
    }
    for (int i = 0; i < len; ++i) o[i] = o[i] / sum;
  }
  return out;
}

// A dense head's softmax (one row of 160) and a few rows stay on the calling thread; many
// rows split.
TEST(SmallSplit, TheSoftmaxTakesTasksByItsRows) {
  struct Case {
    int rows, len;
    bool splits;
  };
  for (const Case& c : {Case{1, 160, false}, Case{2, 160, false}, Case{8, 160, true}, Case{64, 160, true}}) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows of " + std::to_string(c.len));
    KernelGraph g;
    const std::vector<float> x = conv_ref::sample<float>(size_t(c.rows) * c.len, 31, false);
    tarq::Op* x_op = g.data("x", {c.rows, c.len});
    tarq::Op* y = g.op("softmax", "y").input(x_op).attr("axis", -1).build();
    set_words<float>(x_op, x);
    check_modes<float>(y, softmax_ref(x, c.rows, c.len), c.splits);
  }
}

// Windows of k x k at stride k over an h x w map of c channels (no padding): per output
// pixel the average (the sum from 0 in window order, times 1 / k / k in double) or the
// maximum (from the lowest float, a tap taken where strictly greater).
std::vector<float> pool_ref(const std::vector<float>& x, int h, int w, int c, int k, bool average) {
  const int oh = h / k, ow = w / k;
  std::vector<float> out;
  for (int oy = 0; oy < oh; ++oy)
    for (int ox = 0; ox < ow; ++ox)
      for (int ch = 0; ch < c; ++ch) {
        float acc = average ? 0.0f : std::numeric_limits<float>::lowest();
        for (int ky = 0; ky < k; ++ky)
          for (int kx = 0; kx < k; ++kx) {
            const float v = x[(size_t(oy * k + ky) * w + (ox * k + kx)) * c + ch];
            if (average)
              acc += v;
            else
              acc = v > acc ? v : acc;
          }
        if (average) acc = static_cast<float>(static_cast<double>(acc) * ((1.0 / k) / k));
        out.push_back(acc);
      }
  return out;
}

// A global pooling's one pixel stays on the calling thread; a map of many windows splits.
TEST(SmallSplit, PoolingTakesTasksByItsWindows) {
  struct Case {
    int h, w, c, k;
    bool splits;
  };
  for (const char* type : {"avgpool2d", "maxpool2d"})
    for (const Case& c : {Case{6, 6, 32, 6, false}, Case{4, 4, 8, 2, false}, Case{64, 64, 32, 2, true}}) {
      SCOPED_TRACE(std::string(type) + " " + std::to_string(c.h) + "x" + std::to_string(c.w) + "x" +
                   std::to_string(c.c) + " by " + std::to_string(c.k));
      KernelGraph g;
      const std::vector<float> x = conv_ref::sample<float>(size_t(c.h) * c.w * c.c, 41, false);
      tarq::Op* x_op = g.data("x", {1, c.h, c.w, c.c});
      tarq::Op* y = g.op(type, "y")
                        .input(x_op)
                        .attr("kernel", std::vector<int>{c.k, c.k})
                        .attr("stride", std::vector<int>{c.k, c.k})
                        .attr("pad_mode", "FLOOR")
                        .build();
      set_words<float>(x_op, x);
      check_modes<float>(y, pool_ref(x, c.h, c.w, c.c, c.k, std::string(type) == "avgpool2d"), c.splits);
    }
}

// An add's output below 8192 elements (two tasks of 4096) stays on the calling thread; its
// sum is taken from 0, input 0 first. (The ops on the binary base keep their four ranges:
// a kernel derived from it sees them.)
TEST(SmallSplit, TheAddTakesTasksByItsOutput) {
  struct Case {
    int count;
    bool splits;
  };
  for (const Case& c : {Case{7, false}, Case{5000, false}, Case{8191, false}, Case{8192, true}, Case{20000, true}}) {
    SCOPED_TRACE("add of " + std::to_string(c.count));
    KernelGraph g;
    const std::vector<float> a = conv_ref::sample<float>(size_t(c.count), 51, false);
    const std::vector<float> b = conv_ref::sample<float>(size_t(c.count), 52, false);
    tarq::Op* a_op = g.data("a", {c.count});
    tarq::Op* b_op = g.data("b", {c.count});
    tarq::Op* y = g.op("add", "y").input(a_op).input(b_op).build();
    set_words<float>(a_op, a);
    set_words<float>(b_op, b);
    std::vector<float> expected(a.size());
    for (size_t i = 0; i < a.size(); ++i) expected[i] = (0.0f + a[i]) + b[i];
    check_modes<float>(y, expected, c.splits);
  }
}

// A concat's one task per input: an output below 8192 elements is copied input after
// input on the calling thread, a larger one on the pool; the same values either way.
TEST(SmallSplit, AConcatCopiesSmallInputsOnTheCallingThread) {
  struct Case {
    int rows;
    bool splits;
  };
  for (const Case& c : {Case{2, false}, Case{100, false}, Case{600, true}}) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows");
    KernelGraph g;
    const int widths[] = {3, 8, 5};
    std::vector<tarq::Op*> inputs;
    std::vector<std::vector<float>> values;
    OpBuilder op = g.op("concat", "y");
    for (int k = 0; k < 3; ++k) {
      inputs.push_back(g.data("x" + std::to_string(k), {c.rows, widths[k]}));
      values.push_back(conv_ref::sample<float>(size_t(c.rows) * widths[k], 61 + k, false));
      set_words<float>(inputs.back(), values.back());
      op.input(inputs.back());
    }
    tarq::Op* y = op.attr("axis", 1).output_type("FLOAT32").build();
    std::vector<float> expected;
    for (int r = 0; r < c.rows; ++r)
      for (int k = 0; k < 3; ++k)
        for (int i = 0; i < widths[k]; ++i) expected.push_back(values[k][size_t(r) * widths[k] + i]);
    check_modes<float>(y, expected, c.splits);
  }
}

}  // namespace
