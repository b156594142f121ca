// "qlinear-pow": every input element to the power of the first exponent element, requantized
// with ties to even; checked on hand-computed values, against a plain double loop, and on
// saturation, NaN, attribute changes between runs and bad setups.
#include "op/qlinear_pow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"

using namespace kernel_test;
using wesk::cpu::QlinearPow;

namespace {

// The defaults leave values unchanged. A code q stands for (q - zero point) / scale, so a larger
// a_s shrinks the base while a larger y_s stretches the result.
struct PowQuant {
  float a_s = 1.0f, b_s = 1.0f, y_s = 1.0f;
  int a_zp = 0, b_zp = 0, y_zp = 0;
};

// The type applies to the output alone; x and e bring their own. Every list gets exactly one
// value, so tests that need longer or empty lists build the op themselves.
tarq::Op* qpow(KernelGraph& g, tarq::Op* x, tarq::Op* e, const PowQuant& q, const std::string& type,
               const std::string& name = "y") {
  return g.op("qlinear-pow", name)
      .input(x)
      .input("exponent", e)
      .attr("a_scale", std::vector<float>{q.a_s})
      .attr("a_zero_point", std::vector<int>{q.a_zp})
      .attr("b_scale", std::vector<float>{q.b_s})
      .attr("b_zero_point", std::vector<int>{q.b_zp})
      .attr("y_scale", std::vector<float>{q.y_s})
      .attr("y_zero_point", std::vector<int>{q.y_zp})
      .output_type(type)
      .build();
}

// Runs base ** exponent elementwise for one exponent on an output of `type`.
template <typename T>
std::vector<T> run_pow(const std::vector<T>& bases, T exponent, const PowQuant& q, const std::string& type) {
  // T is the word the buffers are read and written in, and must suit the type: int for the integer
  // types, float for FLOAT32, double for FLOAT64. The graph ends with the call, so the results
  // leave as a vector of their own.
  KernelGraph g;
  tarq::Op* x = g.data("x", {static_cast<int>(bases.size())}, type);
  tarq::Op* e = g.data("e", {1}, type);
  tarq::Op* y = qpow(g, x, e, q, type);
  set_words<T>(x, bases);
  set_words<T>(e, {exponent});
  run_op(y);
  return words<T>(y);
}

}  // namespace

TEST(QlinearPow, HandComputedPowersOnInt8) {
  const PowQuant unit;
  EXPECT_EQ(run_pow<int>({3, -3, 0, 1}, 2, unit, "INT8"), (std::vector<int>{9, 9, 0, 1}));
  // 2^7 = 128 is one above the INT8 range and is cut to 127, (-2)^7 = -128 just fits, and 3^7 =
  // 2187 is far outside.
  EXPECT_EQ(run_pow<int>({2, -2, 3}, 7, unit, "INT8"), (std::vector<int>{127, -128, 127}));
  EXPECT_EQ(run_pow<int>({-3, 3}, 3, unit, "INT8"), (std::vector<int>{-27, 27}));
  PowQuant half;
  half.y_s = 0.5f;  // 5 -> 2.5 -> 2, 7 -> 3.5 -> 4, -5 -> -2.5 -> -2
  EXPECT_EQ(run_pow<int>({5, 7, -5}, 1, half, "INT8"), (std::vector<int>{2, 4, -2}));
  PowQuant zero;
  zero.y_s = 3.0f;
  zero.y_zp = 2;
  // The 1 is then scaled and shifted: 1 * 3 + 2 = 5.
  EXPECT_EQ(run_pow<int>({0}, 0, zero, "INT8"), std::vector<int>{5});  // 0^0 = 1
}

TEST(QlinearPow, MatchesPlainLoopWithZeroPointsAndScales) {
  std::mt19937 rng(109);
  for (int trial = 0; trial < 4; ++trial) {
    PowQuant q;
    q.a_s = 4.0f;
    q.a_zp = static_cast<int>(rng() % 9) - 4;
    q.b_s = 2.0f;
    q.b_zp = static_cast<int>(rng() % 5) - 2;
    q.y_s = 3.0f;
    q.y_zp = static_cast<int>(rng() % 11) - 5;
    // Exponent codes run from -1 to 5. With b_zp from -2 to 2 and scale 2 the real exponent lies
    // between -1.5 and 3.5 in steps of a half, which brings in roots and reciprocals.
    const int exponent = static_cast<int>(rng() % 7) - 1;
    std::vector<int> bases(40);
    // Codes from -10 to 30 give real bases between -3.5 and 8.5, so negative bases can meet
    // fractional exponents and produce NaN.
    for (int& v : bases) v = static_cast<int>(rng() % 41) - 10;
    const std::vector<int> got = run_pow<int>(bases, exponent, q, "INT8");
    const double e = (exponent - q.b_zp) / 2.0;
    for (size_t i = 0; i < bases.size(); ++i) {
      const double v = std::pow((bases[i] - q.a_zp) / 4.0, e) * 3.0 + q.y_zp;
      // A NaN would pass through std::max and std::min below unchanged and fail EXPECT_NEAR, so it
      // is compared here with the zero point, which at -5 to 5 needs no clamp. An infinity, from a
      // zero base with a negative exponent, takes the normal path to 127.
      if (std::isnan(v)) {
        EXPECT_EQ(got[i], q.y_zp) << bases[i] << " ^ " << e;
        continue;
      }
      const double want = std::min(std::max(std::nearbyint(v), -128.0), 127.0);
      // One code of difference is accepted, for values close to a rounding boundary.
      EXPECT_NEAR(got[i], want, 1) << bases[i] << " ^ " << e;
    }
  }
}

TEST(QlinearPow, OutOfRangeAndNaNSaturate) {
  PowQuant q;
  q.y_zp = 7;
  // (-2)^0.5 is NaN: the zero point. 10^20 lies beyond 32 bits: the bound.
  q.b_s = 2.0f;
  EXPECT_EQ(run_pow<int>({-2, 4}, 1, q, "INT32"), (std::vector<int>{7, 9}));
  q.b_s = 1.0f;
  q.y_zp = 0;
  // The odd exponent keeps the sign of -10, so a single run reaches both bounds.
  EXPECT_EQ(run_pow<int>({10, -10}, 21, q, "INT32"), (std::vector<int>{limits::kMax32, limits::kMin32}));
  // FLOAT64 outputs keep their values within the 32-bit range.
  EXPECT_EQ(run_pow<double>({3.0, -3.0, 10.0}, 3.0, q, "FLOAT64"), (std::vector<double>{27.0, -27.0, 1000.0}));
  // A double could hold 10^12, yet the result is cut to 2^31 - 1.
  EXPECT_EQ(run_pow<double>({10.0}, 12.0, q, "FLOAT64"), std::vector<double>{2147483647.0});
  q.y_zp = 200;  // a NaN's zero point is clamped to the range too
  q.b_s = 2.0f;
  EXPECT_EQ(run_pow<int>({-2}, 1, q, "INT8"), std::vector<int>{127});
}

TEST(QlinearPow, FirstExponentElementServesEveryOutput) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3}, "INT8");
  tarq::Op* e = g.data("e", {3}, "INT8");
  // Built without qpow because a_scale and a_zero_point need a second entry. Those 9s, like the
  // exponents 5 and 7, must have no effect: with an exponent of 5 the second output would be 32
  // and not 4.
  tarq::Op* y = g.op("qlinear-pow", "y")
                    .input(x)
                    .input("exponent", e)
                    .attr("a_scale", std::vector<float>{1.0f, 9.0f})
                    .attr("a_zero_point", std::vector<int>{0, 9})
                    .attr("b_scale", std::vector<float>{1.0f})
                    .attr("b_zero_point", std::vector<int>{0})
                    .attr("y_scale", std::vector<float>{1.0f})
                    .attr("y_zero_point", std::vector<int>{0})
                    .output_type("INT8")
                    .build();
  set_words<int>(x, {1, 2, 3, 4, 5, -1});
  set_words<int>(e, {2, 5, 7});
  run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{1, 4, 9, 16, 25, 1}));
}

TEST(QlinearPow, AttributeChangesTakeEffectAtTheNextRun) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2}, "INT8");
  tarq::Op* e = g.data("e", {1}, "INT8");
  tarq::Op* y = qpow(g, x, e, PowQuant{}, "INT8");
  set_words<int>(x, {3, 4});
  set_words<int>(e, {2});
  run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{9, 16}));
  // The same op is run again with no rebuild. The bases become 3 / 0.5 = 6 and 4 / 0.5 = 8, giving
  // 36 - 10 = 26 and 64 - 10 = 54; constants kept from the first run would repeat 9 and 16.
  y->set_attr("y_zero_point", std::vector<int>{-10});
  y->set_attr("a_scale", std::vector<float>{0.5f});
  run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{26, 54}));
}

TEST(QlinearPow, FloatInstanceSubtractsZeroPointsInFloat) {
  PowQuant q;
  // If 2.5 were cut to an integer before this is subtracted, the first result would be (2 - 1)^2 *
  // 2 = 2 and not 4.
  q.a_zp = 1;
  q.y_s = 2.0f;
  // (2.5 - 1)^2 * 2 = 4.5 -> 4; (3.75 - 1)^2 * 2 = 15.125 -> 15.
  EXPECT_TRUE(same_bits(run_pow<float>({2.5f, 3.75f}, 2.0f, q, "FLOAT32"), std::vector<float>{4.0f, 15.0f}));
}

TEST(QlinearPowDeathTest, BadSetupsAreFatal) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {3}, "INT8");
  tarq::Op* e23 = g.data("e23", {2, 3}, "INT8");
  // The op itself can be built, with the exponent's shape widening the output to [2, 3]. The
  // kernel then refuses it, as it wants input and output of equal shape.
  tarq::Op* broadcast = qpow(g, x, e23, PowQuant{}, "INT8", "broadcast");
  ASSERT_EQ(broadcast->get_output_tensor()->get_shape(), (std::vector<int>{2, 3}));
  EXPECT_FATAL(make_kernel(broadcast), "Check failed: fmap_i_[0].dims() == fmap_o_.dims() , [3] vs [2, 3]");
  tarq::Op* e = g.data("e", {1}, "INT8");
  PowQuant zero;
  // The base is divided by this scale, so zero has no meaning there.
  zero.a_s = 0.0f;
  EXPECT_FATAL(run_op(qpow(g, x, e, zero, "INT8", "zero")), "Check failed: a_scale != 0");
  tarq::Op* empty = g.op("qlinear-pow", "empty")
                        .input(x)
                        .input("exponent", e)
                        .attr("a_scale", std::vector<float>{1.0f})
                        .attr("a_zero_point", std::vector<int>{})
                        .attr("b_scale", std::vector<float>{1.0f})
                        .attr("b_zero_point", std::vector<int>{0})
                        .attr("y_scale", std::vector<float>{1.0f})
                        .attr("y_zero_point", std::vector<int>{0})
                        .output_type("INT8")
                        .build();
  EXPECT_FATAL(run_op(empty), "Check failed: a_zero_point.size() >= 1 , 0 < 1");
  // Six dimensions, one more than the limit of five named in the message.
  tarq::Op* x6 = g.data("x6", {1, 1, 1, 1, 1, 2}, "INT8");
  EXPECT_FATAL(make_kernel(qpow(g, x6, e, PowQuant{}, "INT8", "six")),
               "Check failed: tarq_tensor_i_dims.size() <= 5 , 6 > max_dim");
}
