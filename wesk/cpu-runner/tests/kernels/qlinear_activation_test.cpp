// The quantized-linear activations over the eltwise base: "qlinear-sigmoid",
// "qlinear-hsigmoid", "qlinear-hswish" and "qlinear-swish".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/qsigmoid.h"

using namespace kernel_test;

namespace {

using Extra = std::function<void(OpBuilder&)>;

struct Quant {
  float x_scale = 16.0f;
  float y_scale = 16.0f;
  int x_zero_point = 0;
  int y_zero_point = 0;
};

// The lambda holds copies of q and more, because some tests keep the returned builder after the
// temporaries passed in here are gone.
Extra with_quant(const Quant& q, const Extra& more = {}) {
  return [q, more](OpBuilder& o) {
    o.attr("x_scale", std::vector<float>{q.x_scale})
        .attr("y_scale", std::vector<float>{q.y_scale})
        .attr("x_zero_point", std::vector<int>{q.x_zero_point})
        .attr("y_zero_point", std::vector<int>{q.y_zero_point});
    // An empty std::function would throw when called, so the default {} is skipped. Running more
    // last lets builders nest: with_quant(q, pattern(name, alpha)) sets the quantization, then the
    // pattern, then alpha.
    if (more) more(o);
  };
}

Extra pattern(const std::string& name, const Extra& more = {}) {
  return [name, more](OpBuilder& o) {
    o.attr("pattern_type", name);
    if (more) more(o);
  };
}

// One activation op on a graph input of `count` elements.
struct Act {
  KernelGraph g;
  tarq::Op* x = nullptr;
  tarq::Op* y = nullptr;

  Act(const std::string& type, const std::string& in_type, int count, const std::string& out_type,
      const Extra& extra) {
    x = g.data("x", {count}, in_type);
    OpBuilder b = g.op(type, "y");
    b.input(x).output_type(out_type);
    // Called without a test for emptiness, so extra must hold a function. The constructor stops at
    // the built op and makes no kernel, which lets the construction checks call make_kernel on y
    // themselves.
    extra(b);
    y = b.build();
  }

  // Values go in and out as int words whatever the declared types are, so the FLOAT64 tests bypass
  // this method and use the double accessors. The input should have as many elements as the count
  // given to the constructor.
  std::vector<int> run(const std::vector<int>& in) {
    set_words<int>(x, in);
    run_op(y);
    return words<int>(y);
  }
};

std::vector<int> run_int(const std::string& type, const std::string& in_type, const std::string& out_type,
                         const Extra& extra, const std::vector<int>& in) {
  Act op(type, in_type, static_cast<int>(in.size()), out_type, extra);
  return op.run(in);
}

// Nearest with ties to even, clamped: what requantizing a real value gives.
int requantize(double r, double y_scale, int y_zero_point, int lo, int hi) {
  // std::nearbyint follows the current rounding mode, by default nearest-even. The zero point is
  // inside the rounding, so the parity of the sum decides a tie: 1 + 2.5 = 3.5 goes to 4, while
  // rounding 2.5 first would end at 3.
  const double v = std::nearbyint(y_zero_point + r * y_scale);
  return static_cast<int>(std::min<double>(hi, std::max<double>(lo, v)));
}

// The counter is an int because an 8-bit one could not pass 127 to end the loop.
std::vector<int> all_int8() {
  std::vector<int> v;
  for (int x = -128; x <= 127; ++x) v.push_back(x);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// qlinear-sigmoid

TEST(QlinearSigmoid, EightAndSixteenBitRows) {
  // With y_scale 256 and zero point -128, the sigmoid's range 0..1 covers the whole int8 range. x
  // = 16 stands for 1.0: 0.7311 * 256 - 128 = 59.15, stored as 59. x = 127 gives 127.9, which
  // rounds to 128 and is clamped to 127.
  const Quant q8{16.0f, 256.0f, 0, -128};
  for (int mode : {0, 3}) {
    ScopedRunMode run_mode(mode);
    EXPECT_EQ(run_int("qlinear-sigmoid", "INT8", "INT8", with_quant(q8), {0, 16, -16, 48, 127, -128}),
              (std::vector<int>{0, 59, -59, 116, 127, -128}));
    // The 16-bit rows pin an approximation, not the exact sigmoid: 256 * sigmoid(1) is 187.15, yet
    // 192 is expected, and 256 * sigmoid(2) is 225.5 against 228. Don't replace them with values
    // computed from std::exp.
    EXPECT_EQ(run_int("qlinear-sigmoid", "INT16", "INT16", with_quant({16.0f, 256.0f, 0, 0}), {0, 16, -16, 32, 100}),
              (std::vector<int>{128, 192, 64, 228, 256}));
  }
}

TEST(QlinearSigmoid, Float64OutputsClampToTheInt32Range) {
  // A [0, 0] range would turn every result into the zero point.
  Act op("qlinear-sigmoid", "FLOAT64", 5, "FLOAT64", with_quant({16.0f, 256.0f, 0, 0}));
  set_words<double>(op.x, {0, 16, -16, 32, 100});
  run_op(op.y);
  EXPECT_EQ(words<double>(op.y), (std::vector<double>{128, 192, 64, 228, 256}));
}

TEST(QlinearSigmoid, LinearFit) {
  Act op("qlinear-sigmoid", "INT8", 1, "INT8", with_quant({16.0f, 256.0f, 0, -128}));
  auto* k = kernel_as<wesk::cpu::Qsigmoid<int>>(op.y);
  ASSERT_NE(k, nullptr);
  // 7 and 9 are sentinels; the degenerate fits below must leave them untouched.
  int slope = 7;
  int intercept = 9;
  // The points lie on y = 2x + 1. By least squares the denominator is 4 * 14 - 6 * 6 = 20, the
  // slope (4 * 34 - 6 * 16) / 20 = 2 and the intercept (14 * 16 - 34 * 6) / 20 = 1. The ints
  // receive the bit patterns of the floats 2.0 and 1.0, not the numbers 2 and 1.
  k->linear_fit({0, 1, 2, 3}, {1, 3, 5, 7}, &slope, &intercept);
  EXPECT_EQ(static_cast<std::uint32_t>(slope), 0x40000000u);
  EXPECT_EQ(static_cast<std::uint32_t>(intercept), 0x3F800000u);
  // Both inputs make the denominator n * sum(x * x) - sum(x)^2 zero: 3 * 12 - 6 * 6 for three
  // equal points, and 0 for no points. Such a fit reports on stderr and returns without writing
  // its results.
  for (const std::vector<int>& x : {std::vector<int>{2, 2, 2}, std::vector<int>{}}) {
    slope = 7;
    intercept = 9;
    ::testing::internal::CaptureStderr();
    k->linear_fit(x, x, &slope, &intercept);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error\n");
    EXPECT_EQ(slope, 7);
    EXPECT_EQ(intercept, 9);
  }
  EXPECT_FATAL(k->linear_fit({0, 1, 2, 3}, {1, 3, 5}, &slope, &intercept), "Check failed: y.size() >= 4 , 3 < 4");
}

TEST(QlinearSigmoid, SegmentFitMatchesALeastSquaresReference) {
  const Quant q{16.0f, 256.0f, 0, -128};
  Act op("qlinear-sigmoid", "INT8", 1, "INT8", with_quant(q));
  auto* k = kernel_as<wesk::cpu::Qsigmoid<int>>(op.y);
  ASSERT_NE(k, nullptr);
  // One slot more than the two segments fitted, so that a write past the requested count would
  // overwrite the last -1.
  std::vector<int> slopes(3, -1);
  std::vector<int> intercepts(3, -1);
  k->sigmoid_segment_fit(2, 8, slopes, intercepts);
  for (int i = 0; i < 2; ++i) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int j = 0; j < 8; ++j) {
      const int xj = i * 8 + j;
      // The sample is computed in float and truncated toward zero, not rounded. x = 8 gives 256 /
      // (exp(-0.5) + 1) - 128 = 31.35, so 31. Rounding here would move the fitted lines away from
      // the expected bits.
      const int yj = static_cast<int>(256.0f / (std::exp((0.0f - static_cast<float>(xj)) / 16.0f) + 1.0f) - 128.0f);
      sx += xj;
      sy += yj;
      sxx += double(xj) * xj;
      sxy += double(xj) * yj;
    }
    // Eight consecutive integers give 336 wherever the segment starts, so the division below is
    // never by zero.
    const double d = 8 * sxx - sx * sx;
    const float a = static_cast<float>((8 * sxy - sy * sx) / d);
    const float b = static_cast<float>((sxx * sy - sxy * sx) / d);
    // The comparison is on exact bits with no tolerance, so the order matters: double sums,
    // narrowed to float, then rounded to bf16, then reinterpreted as int.
    EXPECT_EQ(slopes[i], static_cast<int>(wesk::cpu::float_bits(wesk::cpu::round_to_bf16(a)))) << i;
    EXPECT_EQ(intercepts[i], static_cast<int>(wesk::cpu::float_bits(wesk::cpu::round_to_bf16(b)))) << i;
  }
  EXPECT_EQ(slopes[2], -1);
  std::vector<int> short_list(1);
  EXPECT_FATAL(k->sigmoid_segment_fit(2, 8, short_list, intercepts), "Check failed: slopes.size() >= 2 , 1 < 2");
  EXPECT_FATAL(k->sigmoid_segment_fit(2, 8, slopes, short_list), "Check failed: intercepts.size() >= 2 , 1 < 2");
  // Both lists are long enough for one segment, so the size checks pass and the exception is due
  // to the length of -1.
  EXPECT_THROW(k->sigmoid_segment_fit(1, -1, slopes, intercepts), std::length_error);
}

// ---------------------------------------------------------------------------------------
// qlinear-hsigmoid

TEST(QlinearHsigmoid, FloatAndFixedPointRows) {
  // x = 25 stands for 2.5, where 0.2 * 2.5 + 0.5 reaches 1; 257 - 127 = 130 is then clamped to
  // 127.
  const Extra q8 = with_quant({10.0f, 257.0f, 0, -127}, [](OpBuilder& o) { o.attr("alpha", 0.2f).attr("beta", 0.5f); });
  // 128.5 - 127 = 1.5: the zero point is added before the tie goes to even.
  EXPECT_EQ(run_int("qlinear-hsigmoid", "INT8", "INT8", q8, {0, 25, -25}), (std::vector<int>{2, 127, -127}));
  // The rows agree with x * 3 / 2^4 + 64 / 2^7: 10 gives 2.375, stored as 2, and 2000 gives 375.5,
  // held at 255. The FLOAT64 op below expects the same 0 and 255, so these limits don't depend on
  // an 8-bit output.
  const Extra coefficients = with_quant({1.0f, 255.0f, 0, 0}, [](OpBuilder& o) {
    o.attr("c0_int", 3).attr("shift_c0", 4).attr("c1_int", 64).attr("shift_c1", 7);
  });
  for (int mode : {0, 3}) {
    ScopedRunMode run_mode(mode);
    EXPECT_EQ(run_int("qlinear-hsigmoid", "INT16", "UINT8", coefficients, {10, 0, -100, 2000}),
              (std::vector<int>{2, 0, 0, 255}));
  }
  // Without the four coefficients every element is the zero point, clamped.
  EXPECT_EQ(run_int("qlinear-hsigmoid", "INT16", "INT8", with_quant({1.0f, 255.0f, 0, 3}), {10, -5000}),
            (std::vector<int>{3, 3}));
  Act wide("qlinear-hsigmoid", "FLOAT64", 4, "FLOAT64", coefficients);
  set_words<double>(wide.x, {10, 0, -100, 2000});
  run_op(wide.y);
  EXPECT_EQ(words<double>(wide.y), (std::vector<double>{2, 0, 0, 255}));
}

TEST(QlinearHsigmoid, MulYScalesTheFactor) {
  // alpha and beta are left at their defaults. x = 100 stands for 10.0, which saturates the
  // hsigmoid at 1 and gives 1 * 0.5 * 100 = 50.
  const Extra q = with_quant({10.0f, 100.0f, 0, 0}, [](OpBuilder& o) { o.attr("mul_y", 0.5f); });
  // hsigmoid(0) = 0.5, times 0.5 times 100.
  EXPECT_EQ(run_int("qlinear-hsigmoid", "INT8", "INT8", q, {0, 100}), (std::vector<int>{25, 50}));
}

// ---------------------------------------------------------------------------------------
// qlinear-hswish

TEST(QlinearHswish, EightBitRowsForEveryPattern) {
  // Equal scales cancel, so "sigmoid_mul" returns x * f and "native" returns 16 * f, with f =
  // clamp(x / 16 / 6 + 0.5, 0, 1). For x = 8, f is 0.5833: 4.67 becomes 5 and 9.33 becomes 9.
  const Quant q;
  const auto alpha = [](OpBuilder& o) { o.attr("alpha", 0.166666667f).attr("beta", 0.5f); };
  for (int mode : {0, 3}) {
    ScopedRunMode run_mode(mode);
    EXPECT_EQ(run_int("qlinear-hswish", "INT8", "INT8", with_quant(q, pattern("sigmoid_mul", alpha)),
                      {48, -48, 16, 8, -16}),
              (std::vector<int>{48, 0, 11, 5, -5}));
    EXPECT_EQ(run_int("qlinear-hswish", "INT8", "INT8", with_quant(q, pattern("native", alpha)), {48, 16, 8, 0, -16}),
              (std::vector<int>{16, 11, 9, 8, 5}));
    // Letter case matters: this counts as a pattern that does not multiply.
    EXPECT_EQ(run_int("qlinear-hswish", "INT8", "INT8", with_quant(q, pattern("Sigmoid_mul", alpha)), {48, 16}),
              (std::vector<int>{16, 11}));
  }
  // "qsigmoid_mul" stores f as an 8-bit value and reads it back before multiplying. At scale 256
  // and zero point 0, x = 16 has f = 0.667, which becomes 171 and is clamped to 127 just as f = 1
  // is; 16 * 127 / 256 = 7.94 gives 8.
  const auto qsig = [alpha](int zero_point) {
    return [alpha, zero_point](OpBuilder& o) {
      alpha(o);
      o.attr("sigmoid_q_scale", std::vector<float>{256.0f}).attr("sigmoid_q_zero_point", std::vector<int>{zero_point});
    };
  };
  // f = 1 quantizes to 256, clamped to 127: f = 127 / 256.
  EXPECT_EQ(run_int("qlinear-hswish", "INT8", "INT8", with_quant(q, pattern("qsigmoid_mul", qsig(0))), {48, 16}),
            (std::vector<int>{24, 8}));
  // With the zero point -128 the lower bound is 0: f = 0 becomes 0.5.
  EXPECT_EQ(run_int("qlinear-hswish", "INT8", "INT8", with_quant(q, pattern("qsigmoid_mul", qsig(-128))), {-48}),
            (std::vector<int>{-24}));
}

TEST(QlinearHswish, TiesGoToEvenBeforeTheZeroPoint) {
  const auto alpha = [](OpBuilder& o) { o.attr("alpha", 0.166666667f).attr("beta", 0.5f); };
  // hsigmoid(0) = 0.5: o = 2.5 and 3.5.
  EXPECT_EQ(run_int("qlinear-hswish", "INT8", "INT8", with_quant({16.0f, 5.0f, 0, 0}, pattern("native", alpha)), {0}),
            std::vector<int>{2});
  // The two ties are needed together: rounding half up would fail on 2.5, and truncation would
  // fail on 3.5.
  EXPECT_EQ(run_int("qlinear-hswish", "INT8", "INT8", with_quant({16.0f, 7.0f, 0, 0}, pattern("native", alpha)), {0}),
            std::vector<int>{4});
  // 1 + rne(2.5) = 3, where rounding 3.5 would give 4.
  EXPECT_EQ(run_int("qlinear-hswish", "INT8", "INT8", with_quant({16.0f, 5.0f, 0, 1}, pattern("native", alpha)), {0}),
            std::vector<int>{3});
}

TEST(QlinearHswish, SixteenBitMatchesTheBfloat16Rule) {
  using wesk::cpu::round_to_bf16;
  const float alpha = 0.166666667f;
  // Nonzero zero points on both sides make a missed or doubled offset show up in the results.
  const Quant q{16.0f, 16.0f, 3, -2};
  const std::vector<int> in = {48, -48, 16, 8, -16, 0, 3, 200, -200, 1000, 32767, -32768};
  for (const char* name : {"sigmoid_mul", "native"}) {
    const bool multiplies = std::string(name) == "sigmoid_mul";
    const auto extra = with_quant(q, pattern(name, [alpha](OpBuilder& o) { o.attr("alpha", alpha).attr("beta", 0.5f); }));
    std::vector<int> expected;
    for (int x : in) {
      // The reciprocal is rounded to bf16 before the multiplication, and the product stays in
      // float.
      const float xb = static_cast<float>(x - q.x_zero_point) * round_to_bf16(1.0f / q.x_scale);
      // This rounding is visible in the results: x = 16 has xb = 0.8125 and f = 0.6354, which
      // becomes 0.63671875 in bf16. "native" then gives 16 * f = 10.19, rounded to 10, and 8 after
      // the zero point.
      const float f = round_to_bf16(std::min(std::max(xb * alpha + 0.5f, 0.0f), 1.0f));
      const float o = multiplies ? round_to_bf16(q.y_scale) * (f * xb) : round_to_bf16(q.y_scale) * f;
      // The 2.0f is minus y_zero_point. The zero point is added after the clamp, so the bounds are
      // shifted to keep the final sum within -32768..32767; they must change together with q.
      const float c = std::min(std::max(o, -32768.0f + 2.0f), 32767.0f + 2.0f);
      expected.push_back(static_cast<int>(std::nearbyint(c)) + q.y_zero_point);
    }
    EXPECT_EQ(run_int("qlinear-hswish", "INT16", "INT16", extra, in), expected) << name;
  }
  // x_scale 0: xb of a zero difference is NaN, and NaN takes the factor 1.
  const auto nan_case =
      with_quant({0.0f, 16.0f, 0, 0}, pattern("native", [](OpBuilder& o) { o.attr("alpha", 0.2f).attr("beta", 0.5f); }));
  EXPECT_EQ(run_int("qlinear-hswish", "INT16", "INT16", nan_case, {0}), std::vector<int>{16});
}

// ---------------------------------------------------------------------------------------
// qlinear-swish

TEST(QlinearSwish, RowsForEveryPatternAndWidth) {
  // For x = 16 the sigmoid is 0.731, so both patterns give 12. Input 0 tells them apart, with 0
  // when multiplying and 8 for "native", which is why the default-pattern check includes it.
  const Quant q;
  for (int mode : {0, 3}) {
    ScopedRunMode run_mode(mode);
    EXPECT_EQ(run_int("qlinear-swish", "INT8", "INT8", with_quant(q, pattern("sigmoid_mul")), {16, 0, -16, 48}),
              (std::vector<int>{12, 0, -4, 46}));
    EXPECT_EQ(run_int("qlinear-swish", "INT8", "INT8", with_quant(q, pattern("native")), {16, 0, -16, 48}),
              (std::vector<int>{12, 8, 4, 15}));
    // bf16(1.77734375) = 1.78125 and o = 28.5 goes to 28.
    EXPECT_EQ(run_int("qlinear-swish", "INT16", "INT16", with_quant(q, pattern("sigmoid_mul")), {16, 32, -16, -32, 1000}),
              (std::vector<int>{12, 28, -4, -4, 1000}));
    // 16-bit "native": bf(f) bf(y_scale) / 2, f being twice the sigmoid.
    EXPECT_EQ(run_int("qlinear-swish", "INT16", "INT16", with_quant(q, pattern("native")), {16, 0, 48}),
              (std::vector<int>{12, 8, 15}));
  }
  // The default pattern is "native".
  EXPECT_EQ(run_int("qlinear-swish", "INT8", "INT8", with_quant(q), {16, 0}), (std::vector<int>{12, 8}));
  // Other widths take the factor 0: every output is the zero point.
  EXPECT_EQ(run_int("qlinear-swish", "INT32", "INT8", with_quant({16.0f, 16.0f, 0, 5}, pattern("sigmoid_mul")),
                    {100, -7, 0}),
            (std::vector<int>{5, 5, 5}));
}

TEST(QlinearSwish, QsigmoidMulQuantizesTheFactor) {
  const auto qsig = [](OpBuilder& o) {
    // A scale this coarse makes the quantization of f visible: x = 48 gives 48 here, while plain
    // "sigmoid_mul" gives 46.
    o.attr("sigmoid_q_scale", std::vector<float>{4.0f}).attr("sigmoid_q_zero_point", std::vector<int>{0});
  };
  // x = 16: sigmoid(1) = 0.731 -> rne(2.92) / 4 = 0.75, o = 0.75 * 1 * 16 = 12;
  // x = 48: sigmoid(3) = 0.953 -> 4 / 4 = 1, o = 48.
  EXPECT_EQ(run_int("qlinear-swish", "INT8", "INT8", with_quant({}, pattern("qsigmoid_mul", qsig)), {16, 48, 0}),
            (std::vector<int>{12, 48, 0}));
}

// ---------------------------------------------------------------------------------------
// All four against a real-valued reference

TEST(QlinearActivations, MatchADequantizeRequantizeReference) {
  // The zero point -20 is even, so adding it before or after rounding settles ties the same way,
  // and one reference can serve all four types.
  const Quant q{20.0f, 100.0f, 3, -20};
  const std::vector<int> in = all_int8();
  struct Case {
    const char* type;
    Extra extra;
    std::function<double(double)> r;
  };
  const auto sigmoid = [](double a) { return 1.0 / (1.0 + std::exp(-a)); };
  // The constants must match the alpha and beta set in the cases below and also the defaults of
  // "qlinear-hsigmoid", whose case sets neither.
  const auto hsig = [](double a) { return std::min(1.0, std::max(0.0, 0.2 * a + 0.5)); };
  const Case cases[] = {
      {"qlinear-sigmoid", with_quant(q), sigmoid},
      {"qlinear-hsigmoid", with_quant(q), hsig},
      {"qlinear-hswish",
       with_quant(q, pattern("sigmoid_mul", [](OpBuilder& o) { o.attr("alpha", 0.2f).attr("beta", 0.5f); })),
       [hsig](double a) { return a * hsig(a); }},
      {"qlinear-hswish",
       with_quant(q, pattern("native", [](OpBuilder& o) { o.attr("alpha", 0.2f).attr("beta", 0.5f); })), hsig},
      {"qlinear-swish", with_quant(q, pattern("sigmoid_mul")), [sigmoid](double a) { return a * sigmoid(a); }},
      {"qlinear-swish", with_quant(q, pattern("native")), sigmoid},
  };
  for (int mode : {0, 3}) {
    ScopedRunMode run_mode(mode);
    for (const Case& c : cases) {
      const std::vector<int> out = run_int(c.type, "INT8", "INT8", c.extra, in);
      ASSERT_EQ(out.size(), in.size());
      for (std::size_t i = 0; i < in.size(); ++i) {
        const double a = (in[i] - q.x_zero_point) / static_cast<double>(q.x_scale);
        const int expected = requantize(c.r(a), q.y_scale, q.y_zero_point, -128, 127);
        // The reference works in double, so a difference of one output step is accepted.
        EXPECT_LE(std::abs(out[i] - expected), 1) << c.type << " x = " << in[i] << " mode " << mode;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Construction checks

TEST(QlinearActivations, FatalChecksAtConstruction) {
  const char* const types[] = {"qlinear-sigmoid", "qlinear-hsigmoid", "qlinear-hswish", "qlinear-swish"};
  for (const char* type : types) {
    const Extra base = pattern("sigmoid_mul");
    // Taking the names as std::string makes the == tests below compare text, not pointers, and
    // lets the expected message be built with +. One list is left empty on each pass and the other
    // three hold one element, so the failure can be tied to that list.
    for (const std::string list : {"x_scale", "y_scale", "x_zero_point", "y_zero_point"}) {
      KernelGraph g;
      tarq::Op* x = g.data("x", {4}, "INT8");
      OpBuilder b = g.op(type, "y");
      b.input(x).output_type("INT8");
      base(b);
      b.attr("x_scale", std::vector<float>(list == "x_scale" ? 0 : 1, 16.0f))
          .attr("y_scale", std::vector<float>(list == "y_scale" ? 0 : 1, 16.0f))
          .attr("x_zero_point", std::vector<int>(list == "x_zero_point" ? 0 : 1, 0))
          .attr("y_zero_point", std::vector<int>(list == "y_zero_point" ? 0 : 1, 0));
      tarq::Op* y = b.build();
      EXPECT_FATAL(make_kernel(y), "Check failed: " + list + ".size() >= 1 , 0 < 1") << type;
    }
    // Input 0 of one element against four outputs: read at every output index.
    KernelGraph g;
    tarq::Op* x = g.data("x", {1}, "INT8");
    OpBuilder b = g.op(type, "y");
    b.input(x).output_type("INT8").output_shape({4});
    // All the quantization lists are valid here, which leaves the element count as the fault to
    // report.
    with_quant({}, base)(b);
    tarq::Op* y = b.build();
    EXPECT_FATAL(make_kernel(y), "Check failed: fmap_i_.num() == fmap_o_.num() , 1 != 4") << type;
  }
  for (const char* type : {"qlinear-hswish", "qlinear-swish"}) {
    for (const std::string list : {"sigmoid_q_scale", "sigmoid_q_zero_point"}) {
      const Extra lists = pattern("qsigmoid_mul", [list](OpBuilder& o) {
        o.attr("sigmoid_q_scale", std::vector<float>(list == "sigmoid_q_scale" ? 0 : 1, 256.0f))
            .attr("sigmoid_q_zero_point", std::vector<int>(list == "sigmoid_q_zero_point" ? 0 : 1, 0));
      });
      Act op(type, "INT8", 2, "INT8", with_quant({}, lists));
      EXPECT_FATAL(make_kernel(op.y), "Check failed: " + list + ".size() >= 1 , 0 < 1") << type;
    }
  }
  // "qlinear-hswish" rejects a 32-bit input outright, whereas "qlinear-swish" accepts one and
  // yields the zero point.
  Act wide("qlinear-hswish", "INT32", 2, "INT8", with_quant({}, pattern("native")));
  EXPECT_FATAL(make_kernel(wide.y), "Check failed: x_bit_width == 8 || x_bit_width == 16 , 32");
}
