// The quantized softmaxes: "qlinear-hard-softmax" (QlinearSoftmax) and "qlinear-log-softmax"
// (QlinearLogSoftmax), and the row rule they share with "hard-softmax".
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/qlinear_log_softmax.h"
#include "op/qlinear_softmax.h"

using namespace kernel_test;
using namespace kernel_test::limits;
using wesk::cpu::round_to_bf16;

namespace {

const char* const kHard = "qlinear-hard-softmax";
const char* const kLog = "qlinear-log-softmax";

// Tests fill this positionally as x_scale, y_scale, y_zero_point, axis. The distance to the row
// maximum is divided by x_scale before the exponential; y_scale and y_zero_point map the result to
// output codes.
struct Params {
  float x_scale = 10.0f;
  float y_scale = 255.0f;
  int y_zero_point = 0;
  int axis = -1;
};

// Keeps one graph with its input and its softmax op together. Construction only builds the op, so
// a setup that the kernel refuses can still be made and then handed to make_kernel or run_op
// inside EXPECT_FATAL.
struct SoftmaxOp {
  KernelGraph g;
  tarq::Op* x = nullptr;
  tarq::Op* y = nullptr;

  // When lists is given it replaces all three quantization lists, which lets a test pass an empty
  // one. When out_shape is empty the builder receives no output shape from here.
  SoftmaxOp(const std::string& type, const std::vector<int>& shape, const std::string& in_type,
            const std::string& out_type, const Params& s, const std::vector<int>& out_shape = {},
            const std::function<void(OpBuilder&)>& lists = {}) {
    x = g.data("x", shape, in_type);
    OpBuilder b = g.op(type, "y");
    b.input(x).output_type(out_type).attr("axis", s.axis).attr("type", "hard");
    if (lists) {
      lists(b);
    } else {
      b.attr("x_scale", std::vector<float>{s.x_scale})
          .attr("y_scale", std::vector<float>{s.y_scale})
          .attr("y_zero_point", std::vector<int>{s.y_zero_point});
    }
    if (!out_shape.empty()) b.output_shape(out_shape);
    y = b.build();
  }

  // The input is written again before each run, so one object can be run repeatedly.
  template <typename T>
  std::vector<T> run(const std::vector<T>& in) {
    set_words<T>(x, in);
    run_op(y);
    return words<T>(y);
  }
};

// Input and output share one type, and the values travel as int words whatever that type is, so a
// test can hold numbers outside the type's range, such as -200 for INT8.
std::vector<int> run_int(const std::string& type, const std::vector<int>& shape, const std::string& in_type,
                         const Params& s, const std::vector<int>& in) {
  SoftmaxOp op(type, shape, in_type, in_type, s);
  return op.run<int>(in);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Rows of both kernels

TEST(QlinearSoftmaxes, EightBitRows) {
  // One set of expected values serves both kernels: on 8-bit inputs the log softmax must give the
  // same codes as the plain one. In the second check -200 is 327 below 127 and must act like -128,
  // which is 255 below.
  for (const char* type : {kHard, kLog}) {
    // Equal values: e = 1, S = 4, bf16(255 / 4) - 128 = -64.25.
    EXPECT_EQ(run_int(type, {2, 4}, "INT8", {10.0f, 255.0f, -128}, std::vector<int>(8, 7)),
              std::vector<int>(8, -64))
        << type;
    // More than 255 below the maximum counts as exactly 255 below it.
    EXPECT_EQ(run_int(type, {2}, "INT8", {100.0f, 255.0f, -128}, {127, -200}),
              run_int(type, {2}, "INT8", {100.0f, 255.0f, -128}, {127, -128}))
        << type;
    // The zero point is added before the clamp to the input type's range.
    EXPECT_EQ(run_int(type, {1}, "INT8", {10.0f, 255.0f, 100}, {5}), std::vector<int>{127}) << type;
    // For the unsigned types the range is 0 to 255: 255 + 300 = 555 is cut to 255, and 255 - 300 =
    // -45 is cut to 0.
    for (const char* unsigned_type : {"XINT8", "UINT8"}) {
      EXPECT_EQ(run_int(type, {1}, unsigned_type, {10.0f, 255.0f, 300}, {5}), std::vector<int>{255}) << type;
      EXPECT_EQ(run_int(type, {1}, unsigned_type, {10.0f, 255.0f, -300}, {5}), std::vector<int>{0}) << type;
    }
    // The same -45 lies inside the signed range and is kept.
    EXPECT_EQ(run_int(type, {1}, "INT8", {10.0f, 255.0f, -300}, {5}), std::vector<int>{-45}) << type;
    // Ties to even: bf16(y_scale) + 0.
    EXPECT_EQ(run_int(type, {1}, "INT8", {10.0f, 2.5f, 0}, {5}), std::vector<int>{2}) << type;
    // Both ties are needed: 2.5 -> 2 alone would also fit truncation, and 3.5 -> 4 alone would
    // also fit rounding halves up.
    EXPECT_EQ(run_int(type, {1}, "INT8", {10.0f, 3.5f, 0}, {5}), std::vector<int>{4}) << type;
  }
}

TEST(QlinearSoftmax, WiderRows) {
  // bf16(1000 / 3) = 334, then the zero point.
  EXPECT_EQ(run_int(kHard, {3}, "INT16", {10.0f, 1000.0f, 100}, {9, 9, 9}), (std::vector<int>{434, 434, 434}));
  // 39936 clamped to 32767, then 100 added: the zero point comes after the clamp.
  EXPECT_EQ(run_int(kHard, {1}, "INT16", {10.0f, 40000.0f, 100}, {9}), std::vector<int>{32867});
  // 256 a + b: e = bf16(bf16(exp(-b / xs)) bf16(exp(-256 a / xs))).
  const float e = round_to_bf16(round_to_bf16(std::exp(3.0f / -100.0f)) * round_to_bf16(std::exp(256.0f / -100.0f)));
  // The distance 259 splits into a = 1 and b = 3. The maximum itself has distance 0 and adds
  // exactly 1, so the sum is e + 1; the maximum then yields k and the other element k * e.
  const float k = round_to_bf16(1000.0f / (e + 1.0f));
  EXPECT_EQ(run_int(kHard, {2}, "INT16", {100.0f, 1000.0f, 0}, {0, -259}),
            (std::vector<int>{static_cast<int>(std::nearbyint(k)), static_cast<int>(std::nearbyint(k * e))}));
  // 65536 below the maximum: only the low 16 bits count, e = 1.
  EXPECT_EQ(run_int(kHard, {2}, "INT32", {65536.0f, 1000.0f, 0}, {0, -65536}), (std::vector<int>{500, 500}));
  // A result beyond int32 saturates.
  EXPECT_EQ(run_int(kHard, {1}, "INT32", {10.0f, 3e9f, 0}, {1}), std::vector<int>{kMax32});
  // The unsigned type does not raise the ceiling: 5e9 still ends at the signed 32-bit maximum.
  EXPECT_EQ(run_int(kHard, {1}, "UINT32", {10.0f, 5e9f, 0}, {1}), std::vector<int>{kMax32});
}

TEST(QlinearLogSoftmax, WiderRows) {
  // Equal values: t = 0, 100 - 1000 log 3 = -998.6.
  EXPECT_EQ(run_int(kLog, {3}, "INT16", {10.0f, 1000.0f, 100}, {9, 9, 9}), (std::vector<int>{-999, -999, -999}));
  // 65536 below the maximum adds 1 to S, but its own output uses the whole distance:
  // c = -100 log 2, k = bf16(100 / -65536), t = 65536.
  EXPECT_EQ(run_int(kLog, {2}, "INT32", {65536.0f, 100.0f, 0}, {0, -65536}), (std::vector<int>{-69, -169}));
  // 256 a + b: the product of the two byte exponentials is not rounded.
  const float e = round_to_bf16(std::exp(3.0f / -100.0f)) * round_to_bf16(std::exp(256.0f / -100.0f));
  // c is the zero point minus y_scale times the log of the sum. The maximum has distance 0, so its
  // output is c alone.
  const float c = 0.0f - 100.0f * std::log(1.0f + e);
  // k is the output change per unit of distance, y_scale / -x_scale. In the expected value the
  // distance is rounded as well: 259 needs nine significant bits and bfloat16 holds eight, so
  // multiplying by 259 itself could shift the result by one.
  const float k = round_to_bf16(100.0f / -100.0f);
  EXPECT_EQ(run_int(kLog, {2}, "INT16", {100.0f, 100.0f, 0}, {0, -259}),
            (std::vector<int>{static_cast<int>(std::nearbyint(c)), static_cast<int>(std::nearbyint(k * round_to_bf16(259.0f) + c))}));
  // The zero point at the int32 bound: 2^31 as a float saturates.
  EXPECT_EQ(run_int(kLog, {1}, "INT32", {1.0f, 1.0f, kMax32}, {4}), std::vector<int>{kMax32});
  // One element has sum 1 and log 0, which leaves only the zero point. Here it is added before the
  // clamp, so 70000 is cut to 65535, unlike the hard INT16 row above that ends at 32867.
  EXPECT_EQ(run_int(kLog, {1}, "UINT16", {1.0f, 1.0f, 70000}, {4}), std::vector<int>{65535});
}

TEST(QlinearSoftmaxes, DoubleInstancesAndTheRoundingModeLeftAtNearest) {
  for (const char* type : {kHard, kLog}) {
    SoftmaxOp op(type, {2, 4}, "FLOAT64", "FLOAT64", {10.0f, 100.0f, 500});
    const std::vector<double> out = op.run<double>(std::vector<double>(8, 7.0));
    // FLOAT64 inputs are 64 bits wide and unsigned: the wide form. Equal values:
    // q(bf16(100 / 4)) + 500 for the softmax, 500 - 100 log 4 for the log softmax.
    const double expected = std::string(type) == kHard ? 525.0 : std::nearbyint(500.0f - 100.0f * std::log(4.0f));
    EXPECT_EQ(out, std::vector<double>(8, expected)) << type;
    // The caller's mode is changed on purpose: after the run it must be nearest, not the upward
    // mode that was set before.
    std::fesetround(FE_UPWARD);
    op.run<double>(std::vector<double>(8, 7.0));
    EXPECT_EQ(std::fegetround(), FE_TONEAREST) << type;
    // Restores the mode even if the check above failed, so the next kernel and later tests do not
    // round upward.
    std::fesetround(FE_TONEAREST);
  }
}

TEST(QlinearSoftmaxes, AnyRankIsComputedRowByRow) {
  std::mt19937 gen(66);
  std::uniform_int_distribution<int> dist(-128, 127);
  // The shapes put unit dims in the middle and at the front; they flatten to 6 rows of 5 and 12
  // rows of 4.
  const std::vector<std::vector<int>> shapes = {{2, 1, 3, 1, 5}, {1, 2, 1, 2, 3, 4}};
  for (const char* type : {kHard, kLog}) {
    for (const char* in_type : {"INT8", "INT16"}) {
      for (const std::vector<int>& shape : shapes) {
        int count = 1;
        for (int d : shape) count *= d;
        std::vector<int> in(static_cast<std::size_t>(count));
        for (int& v : in) v = dist(gen);
        const Params s{12.0f, 200.0f, -20};
        // The same rows as a 2-D input.
        const std::vector<int> rows = run_int(type, {count / shape.back(), shape.back()}, in_type, s, in);
        EXPECT_EQ(run_int(type, shape, in_type, s, in), rows) << type << " " << in_type << " rank " << shape.size();
        std::vector<double> in_d(in.begin(), in.end());
        SoftmaxOp wide(type, shape, "FLOAT64", "FLOAT64", s);
        const std::vector<double> out_d = wide.run<double>(in_d);
        // The double run is compared with a UINT64 run rather than with in_type, because both of
        // these take the wide form and should agree exactly.
        const std::vector<int> rows_d =
            run_int(type, {count / shape.back(), shape.back()}, "UINT64", s, in);
        EXPECT_EQ(std::vector<double>(rows_d.begin(), rows_d.end()), out_d) << type << " rank " << shape.size();
      }
    }
  }
}

// The reference uses exact exponentials while the kernels round to bfloat16 along the way, hence
// an allowance of two output steps instead of equality.
TEST(QlinearSoftmaxes, MatchARealValuedReference) {
  std::mt19937 gen(661);
  std::uniform_int_distribution<int> dist(-128, 127);
  const int rows = 8;
  const int n = 20;
  std::vector<int> in(rows * n);
  for (int& v : in) v = dist(gen);
  const Params s{16.0f, 255.0f, -128};
  // The same bounds must hold in both run modes.
  for (int mode : {0, 3}) {
    ScopedRunMode run_mode(mode);
    for (const char* type : {kHard, kLog}) {
      const std::vector<int> out = run_int(type, {rows, n}, "INT8", s, in);
      for (int r = 0; r < rows; ++r) {
        double sum = 0;
        for (int j = 0; j < n; ++j) sum += std::exp(in[r * n + j] / 16.0);
        for (int j = 0; j < n; ++j) {
          // On INT8 both kernels are held against the plain softmax, not its logarithm. With
          // y_scale 255 and zero point -128, probability 0 maps to -128 and probability 1 to 127.
          const double v = std::nearbyint(-128 + 255 * std::exp(in[r * n + j] / 16.0) / sum);
          const int expected = static_cast<int>(std::min(127.0, std::max(-128.0, v)));
          EXPECT_LE(std::abs(out[r * n + j] - expected), 2) << type << " row " << r << " element " << j;
        }
      }
    }
    // The log form on 16-bit inputs.
    std::vector<int> in16(in.begin(), in.end());
    // Halving keeps the values within -64 to 63, so with x_scale 8 no exponent is larger than 8 in
    // magnitude.
    for (int& v : in16) v /= 2;
    // With x_scale equal to y_scale the slope is 1: a step of one in the input moves the log
    // output by one.
    const Params s16{8.0f, 8.0f, 10};
    const std::vector<int> out = run_int(kLog, {rows, n}, "INT16", s16, in16);
    for (int r = 0; r < rows; ++r) {
      double sum = 0;
      for (int j = 0; j < n; ++j) sum += std::exp(in16[r * n + j] / 8.0);
      for (int j = 0; j < n; ++j) {
        const double expected = std::nearbyint(10 + 8 * (in16[r * n + j] / 8.0 - std::log(sum)));
        EXPECT_LE(std::abs(out[r * n + j] - expected), 2) << "log row " << r << " element " << j;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// The float instance of "qlinear-hard-softmax"

TEST(QlinearSoftmaxFloat, Bfloat16Exponential) {
  using wesk::cpu::softmax_bf16_exp;
  EXPECT_TRUE(same_bits(softmax_bf16_exp(0.0f), 1.0f));
  // exp(-1) = 0.36788 rounds to 188 / 512 = 0.3671875, the nearest value with eight significant
  // bits.
  EXPECT_TRUE(same_bits(softmax_bf16_exp(-1.0f), 0.3671875f));
  // exp(-88) is about 6e-39, below the smallest normal float, and is already expected to be zero.
  for (float t : {-88.0f, -100.0f, -1e30f}) EXPECT_TRUE(same_bits(softmax_bf16_exp(t), 0.0f)) << t;
}

TEST(QlinearSoftmaxFloat, GroupsAlongTheAxis) {
  {
    SoftmaxOp op(kHard, {2}, "FLOAT32", "FLOAT32", {1.0f, 1.0f, 0, 0});
    // The sum is 1.3671875 and its rounded reciprocal 0.73046875. The second output is 0.73046875
    // * 0.3671875 rounded, 0.267578125; dividing 0.3671875 by the sum would round to 0.26953125
    // instead.
    EXPECT_TRUE(same_bits(op.run<float>({0.0f, -1.0f}), {0.73046875f, 0.267578125f}));
  }
  {
    SoftmaxOp op(kHard, {3}, "FLOAT32", "FLOAT32", {});
    // 1 / 3 rounds up to 171 / 512, so the three outputs add up to slightly more than 1.
    EXPECT_TRUE(same_bits(op.run<float>({2.0f, 2.0f, 2.0f}), {0.333984375f, 0.333984375f, 0.333984375f}));
  }
  {
    // "axis" 0 on a 2-D input: down each column.
    SoftmaxOp op(kHard, {2, 2}, "FLOAT32", "FLOAT32", {1.0f, 1.0f, 0, 0});
    // Column 0 holds 0 and -1, column 1 holds 5 and 5; grouping by rows would give quite different
    // numbers.
    EXPECT_TRUE(same_bits(op.run<float>({0.0f, 5.0f, -1.0f, 5.0f}), {0.73046875f, 0.5f, 0.267578125f, 0.5f}));
  }
  {
    // Values far below -8388609 still have a maximum of their own.
    SoftmaxOp op(kHard, {2}, "FLOAT32", "FLOAT32", {});
    EXPECT_TRUE(same_bits(op.run<float>({-1e10f, -1e10f}), {0.5f, 0.5f}));
  }
  {
    // Five and six dims are computed too.
    SoftmaxOp op(kHard, {1, 1, 1, 1, 1, 2}, "FLOAT32", "FLOAT32", {});
    // The default scales 10 and 255 apply here, yet the result equals that of the first case with
    // scales of 1: the float instance does not use them.
    EXPECT_TRUE(same_bits(op.run<float>({0.0f, -1.0f}), {0.73046875f, 0.267578125f}));
  }
}

TEST(QlinearSoftmaxFloat, WritesTheAxisOnEveryRun) {
  SoftmaxOp op(kHard, {1, 1, 2, 2}, "FLOAT32", "FLOAT32", {1.0f, 1.0f, 0, 3});
  set_words<float>(op.x, {0.0f, -1.0f, 1.0f, 1.0f});
  // The text is compared in full, so a run must print this one line and nothing else, the second
  // time as well as the first.
  for (int run = 0; run < 2; ++run) EXPECT_EQ(captured_stdout([&] { run_op(op.y); }), "axis_ = 3\n") << run;
  EXPECT_TRUE(same_bits(words<float>(op.y), {0.73046875f, 0.267578125f, 0.5f, 0.5f}));
}

// ---------------------------------------------------------------------------------------
// Checks

TEST(QlinearSoftmaxes, AxisRule) {
  // Two equal values give 255 / 2 - 128 = -0.5, a tie that goes to the even 0.
  for (const char* type : {kHard, kLog}) {
    // -1 names the last axis.
    EXPECT_EQ(run_int(type, {1, 1, 2}, "INT8", {10.0f, 255.0f, -128, -1}, {3, 3}), (std::vector<int>{0, 0})) << type;
    // Only -1 is translated; -2 reaches the check unchanged and appears so in the message. The
    // quantized kernels check the axis when they run, so the input has to be set first.
    for (int axis : {0, -2}) {
      SoftmaxOp op(type, {2, 2}, "INT8", "INT8", {10.0f, 255.0f, 0, axis});
      set_words<int>(op.x, {1, 2, 3, 4});
      EXPECT_FATAL(run_op(op.y), "Check failed: axis_ == 1 , " + std::to_string(axis) + " != 1") << type;
    }
    SoftmaxOp op5(type, {1, 1, 1, 2, 2}, "INT8", "INT8", {10.0f, 255.0f, 0, 2});
    set_words<int>(op5.x, {1, 2, 3, 4});
    EXPECT_FATAL(run_op(op5.y), "Check failed: axis_ == 4 , 2 != 4") << type;
  }
  // The float instance accepts axes other than the last but bounds them to 0 to 3, and it does so
  // when the kernel is created.
  for (int axis : {4, -2}) {
    SoftmaxOp op(kHard, {1, 1, 2, 2}, "FLOAT32", "FLOAT32", {1.0f, 1.0f, 0, axis});
    EXPECT_FATAL(make_kernel(op.y), "Check failed: axis_ >= 0 && axis_ < 4 , " + std::to_string(axis) + " out of range");
  }
}

TEST(QlinearSoftmaxes, ShapeAndListChecks) {
  const Params s;
  for (const char* type : {kHard, kLog}) {
    {
      SoftmaxOp op(type, {2, 3}, "INT8", "INT8", s, {2, 4});
      EXPECT_FATAL(make_kernel(op.y), "Check failed: fmap_i_.num() == fmap_o_.num() , 6 != 8") << type;
    }
    {
      SoftmaxOp op(type, {2, 3}, "INT8", "INT8", s, {3, 2});
      // Both shapes hold 6 elements, so creation succeeds and the mismatch is only found in the
      // visit. The rank check below is reached the same way.
      EXPECT_FATAL(visit(make_kernel(op.y), 11), "Check failed: fmap_i_[i] == fmap_o_[i] , 2 != 3") << type;
    }
    {
      SoftmaxOp op(type, {6}, "INT8", "INT8", s, {2, 3});
      EXPECT_FATAL(visit(make_kernel(op.y), 11), "Check failed: fmap_i_.ndims() == fmap_o_.ndims() 1 != 2") << type;
    }
    {
      // The double instance would read 8-byte words from a buffer of 4-byte ones.
      SoftmaxOp op(type, {2}, "INT8", "FLOAT64", s);
      EXPECT_FATAL(make_kernel(op.y), "Check failed: input buffer->element_size() == 8 , 4 != 8") << type;
    }
    // One list at a time is left empty while the other two keep one entry, so the message has to
    // name the right one.
    for (const std::string list : {"x_scale", "y_scale", "y_zero_point"}) {
      SoftmaxOp op(type, {2}, "INT8", "INT8", s, {}, [list](OpBuilder& o) {
        // Parentheses select the count-and-value constructor; braces would make a list of two
        // elements.
        o.attr("x_scale", std::vector<float>(list == "x_scale" ? 0 : 1, 1.0f))
            .attr("y_scale", std::vector<float>(list == "y_scale" ? 0 : 1, 1.0f))
            .attr("y_zero_point", std::vector<int>(list == "y_zero_point" ? 0 : 1, 0));
      });
      EXPECT_FATAL(make_kernel(op.y), "Check failed: " + list + ".size() >= 1 , 0 < 1") << type;
    }
  }
}
