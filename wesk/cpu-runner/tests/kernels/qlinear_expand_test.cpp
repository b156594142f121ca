// "qlinear-expand": broadcasting to the output shape with a fixed-point requantization,
// checked against a plain broadcast loop, on the constants made from scales, the rounding
// shift, the offset alignment, the informational log line and bad setups.
#include "op/qlinear_expand.h"

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "q_fixed_point.h"

using namespace kernel_test;
using wesk::cpu::QlinearExpand;

namespace {

// A scale counts steps per real unit, so a stored x stands for (x - x_zp) / x_scale and the output
// is that value times y_scale plus y_zp.
struct Scales {
  float x_scale, y_scale;
  int x_zp, y_zp;
};
// These go onto the op directly, without any scales. The output is x * c0_int * 2^-shift_c0 +
// c1_int * 2^-shift_c1, rounded once at the end.
struct Constants {
  int c0_int, c1_int, shift_c0, shift_c1;
};

// Hands back an unbuilt builder so that the caller can still add scales, constants or neither. The
// target shape goes in as a second input, a constant named after the op, so ops sharing a graph
// get names of their own.
OpBuilder expand_builder(KernelGraph& g, tarq::Op* x, const std::vector<int>& target, const std::string& type,
                         const std::string& name) {
  // The shape tensor has one dimension whose extent is the target's rank: a target of {2, 4, 3} is
  // stored as three INT32 values with dims {3}.
  tarq::Op* shape = g.constant<std::int32_t>(name + "_shape", {static_cast<int>(target.size())}, "INT32", target);
  return std::move(g.op("qlinear-expand", name).input(x).input("shape", shape).output_type(type));
}

// Takes the builder by value and finishes it, so a named builder has to be moved in. Each number
// is wrapped in a one-element list, the form in which the op takes its scales and zero points.
tarq::Op* with_scales(OpBuilder b, const Scales& s) {
  return b.attr("x_scale", std::vector<float>{s.x_scale})
      .attr("y_scale", std::vector<float>{s.y_scale})
      .attr("x_zero_point", std::vector<int>{s.x_zp})
      .attr("y_zero_point", std::vector<int>{s.y_zp})
      .build();
}

// Changes the caller's builder in place and returns the same reference, so either build() or
// with_scales can follow.
OpBuilder& with_constants(OpBuilder& b, const Constants& c) {
  return b.attr("c0_int", c.c0_int).attr("c1_int", c.c1_int).attr("shift_c0", c.shift_c0).attr("shift_c1", c.shift_c1);
}

// The messages glog hands to its sinks while the object lives.
class LogCapture : public google::LogSink {
 public:
  // glog keeps only the pointer and does not own the sink, so the destructor has to unregister it
  // before the object's memory goes away.
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t message_len) override {
    // The text comes with a length and need not end in a zero byte, hence the two-argument
    // construction. Warnings and errors are dropped.
    if (severity == google::GLOG_INFO) lines.emplace_back(message, message_len);
  }
  std::vector<std::string> lines;
};

// Right-aligns the extents and fills the front with ones: {2, 3} becomes {1, 1, 1, 2, 3}. It takes
// at most five dims, since a longer list would start copying before the vector's beginning.
std::vector<int> five(const std::vector<int>& dims) {
  std::vector<int> f(5, 1);
  std::copy(dims.begin(), dims.end(), f.end() - static_cast<std::ptrdiff_t>(dims.size()));
  return f;
}

// Plain broadcasting: every output coordinate, each input coordinate modulo its extent.
std::vector<int> broadcast(const std::vector<int>& in, const std::vector<int>& in_dims, const std::vector<int>& out_dims) {
  const std::vector<int> i5 = five(in_dims), o5 = five(out_dims);
  std::vector<int> out;
  // The modulo covers more than extents of 1: an input extent of 2 under an output extent of 4 is
  // read as 0, 1, 0, 1. Padded dims have extent 1, so their coordinate is 0 throughout.
  for (int a = 0; a < o5[0]; ++a)
    for (int b = 0; b < o5[1]; ++b)
      for (int c = 0; c < o5[2]; ++c)
        for (int d = 0; d < o5[3]; ++d)
          for (int e = 0; e < o5[4]; ++e)
            out.push_back(in[static_cast<size_t>(
                (((a % i5[0] * i5[1] + b % i5[1]) * i5[2] + c % i5[2]) * i5[3] + d % i5[3]) * i5[4] + e % i5[4])]);
  return out;
}

}  // namespace

TEST(QlinearExpand, EqualScalesBroadcastTheInput) {
  // The seed is fixed, so a failure comes back with the same data on the next run.
  std::mt19937 rng(108);
  struct Case {
    std::vector<int> in, out;
  };
  // Besides stretching ones, the cases repeat longer extents (2 to 4, 3 to 6) and add leading dims
  // ({3} to {2, 2, 3}).
  const std::vector<Case> cases = {{{1, 2}, {1, 4}},          {{2, 1, 3}, {2, 4, 3}},       {{1, 2, 1, 3}, {3, 4, 2, 6}},
                                   {{2, 1, 1, 2, 2}, {2, 3, 2, 4, 2}}, {{3}, {2, 2, 3}}};
  for (const Case& c : cases) {
    int n = 1;
    for (int d : c.in) n *= d;
    std::vector<int> in(static_cast<size_t>(n));
    // Covers the full INT8 range, -128 to 127, so with a ratio of 1 no output saturates.
    for (int& v : in) v = static_cast<int>(rng() % 256) - 128;
    KernelGraph g;
    tarq::Op* x = g.data("x", c.in, "INT8");
    tarq::Op* y = with_scales(expand_builder(g, x, c.out, "INT8", "y"), Scales{0.25f, 0.25f, 0, 0});
    ASSERT_EQ(y->get_output_tensor()->get_shape(), c.out);
    set_words(x, in);
    run_op(y);
    EXPECT_EQ(words<int>(y), broadcast(in, c.in, c.out));
    auto* k = kernel_as<QlinearExpand<int>>(y);
    // 536870912 is 2^29, so with a shift of 29 the multiplier is exactly 1. Both zero points are
    // 0, which leaves an offset of 0.
    EXPECT_EQ(k->c0_int(), 536870912);
    EXPECT_EQ(k->shift_c0(), 29);
    EXPECT_EQ(k->c1_int(), 0);
    EXPECT_EQ(k->shift_c1(), 156);
  }
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 2}, "INT8");
  tarq::Op* y = with_scales(expand_builder(g, x, {1, 4}, "INT8", "y"), Scales{1.0f, 1.0f, 0, 0});
  set_words<int>(x, {-7, 9});
  run_op(y);
  // These expected values are written out by hand, so this check does not lean on broadcast()
  // above.
  EXPECT_EQ(words<int>(y), (std::vector<int>{-7, 9, -7, 9}));
}

TEST(QlinearExpand, ScalesAndZeroPointsRequantize) {
  // Ratio 1 / 2, offset 3 - 10 / 2 = -2: 10 -> 3, 13 -> 4.5 -> 4, 15 -> 5.5 -> 6.
  for (const char* type : {"INT8", "FLOAT64"}) {
    KernelGraph g;
    const bool dbl = std::string(type) == "FLOAT64";
    tarq::Op* x = g.data("x", {3}, type);
    tarq::Op* y = with_scales(expand_builder(g, x, {3}, type, "y"), Scales{2.0f, 1.0f, 10, 3});
    if (dbl)
      set_words<double>(x, {10.0, 13.0, 15.0});
    else
      set_words<int>(x, {10, 13, 15});
    run_op(y);
    if (dbl)
      EXPECT_EQ(words<double>(y), (std::vector<double>{3.0, 4.0, 6.0}));
    else
      EXPECT_EQ(words<int>(y), (std::vector<int>{3, 4, 6}));
    CPUOPBase* k = make_kernel(y);
    // The two kernel instances are unrelated types with the same accessors, so a generic lambda
    // lets one set of expectations serve both.
    auto constants = [&](auto* e) {
      // 2^29 * 2^-30 is the ratio 1 / 2, and -2^29 * 2^-28 is the offset -2.
      EXPECT_EQ(e->c0_int(), 536870912);
      EXPECT_EQ(e->shift_c0(), 30);
      EXPECT_EQ(e->c1_int(), -536870912);
      EXPECT_EQ(e->shift_c1(), 28);
    };
    if (dbl)
      constants(dynamic_cast<QlinearExpand<double>*>(k));
    else
      constants(dynamic_cast<QlinearExpand<int>*>(k));
  }
}

TEST(QlinearExpand, PrecomputedConstantsRoundTiesToEvenAndWin) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {4}, "INT8");
  OpBuilder b = expand_builder(g, x, {4}, "INT8", "y");
  // A multiplier of 1 with a shift of 1 halves the input, so odd inputs land exactly on ties.
  with_constants(b, Constants{1, 0, 1, 1});
  // Scales that would give other constants are present too.
  tarq::Op* y = with_scales(std::move(b), Scales{2.0f, 1.0f, 10, 3});
  set_words<int>(x, {1, 3, 5, -1});
  run_op(y);
  // 1 -> 0.5 -> 0, 3 -> 1.5 -> 2, 5 -> 2.5 -> 2 and -1 -> -0.5 -> 0. The scales would have
  // subtracted 2 as well.
  EXPECT_EQ(words<int>(y), (std::vector<int>{0, 2, 2, 0}));
  // The kernel keeps the given constants; derived from the scales they would be 536870912 and, for
  // shift_c1, 28.
  EXPECT_EQ(kernel_as<QlinearExpand<int>>(y)->c0_int(), 1);
  EXPECT_EQ(kernel_as<QlinearExpand<int>>(y)->shift_c1(), 1);
}

TEST(QlinearExpand, OffsetIsAlignedToTheAccumulatorShift) {
  // shift_c0 29 below shift_c1 31: 2^30 * 2^-31 = 2^28 * 2^-29, a half; with x * 2^29 added,
  // 0 -> 0.5 -> 0, 1 -> 1.5 -> 2, 2 -> 2.5 -> 2.
  KernelGraph g;
  tarq::Op* x = g.data("x", {3}, "INT8");
  OpBuilder b = expand_builder(g, x, {3}, "INT8", "y");
  tarq::Op* y = with_constants(b, Constants{536870912, 1073741824, 29, 31}).build();
  set_words<int>(x, {0, 1, 2});
  run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{0, 2, 2}));
  // The arguments are the offset, the accumulator's shift and the offset's own shift, and the
  // result is offset * 2^(second - third). Here 2^30 moves down by 2 bits to 2^28.
  EXPECT_EQ(wesk::cpu::offset_at_shift(1073741824, 29, 31), 268435456);
  EXPECT_EQ(wesk::cpu::offset_at_shift(0, 0, 156), 0);
  // Moving down rounds toward minus infinity, so a small negative offset ends at -1 and not at 0,
  // even when the distance exceeds 64 bits.
  EXPECT_EQ(wesk::cpu::offset_at_shift(-5, 0, 100), -1);
  // Moving 3 up by 100 bits does not fit, so the result stops at the largest 64-bit value. The
  // next line moves up by 2 bits, which fits: -3 * 4 = -12.
  EXPECT_EQ(wesk::cpu::offset_at_shift(3, 100, 0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(wesk::cpu::offset_at_shift(-3, 29, 27), -12);
}

TEST(QlinearExpand, LargeShiftsAndAccumulatorsSaturate) {
  // An offset aligned 73 bits up saturates; shifted back by 63 it is 1 and the INT8 output
  // holds it. Products of huge float inputs saturate instead of wrapping.
  KernelGraph g;
  tarq::Op* x = g.data("x", {2}, "INT8");
  OpBuilder b = expand_builder(g, x, {2}, "INT8", "y");
  // c0_int is 0, so the input has no influence, and 5 and -5 must give the same output. The offset
  // moves up by 63 - (-10) = 73 bits, and the largest 64-bit value times 2^-63 rounds to 1.
  tarq::Op* y = with_constants(b, Constants{0, 1, 63, -10}).build();
  set_words<int>(x, {5, -5});
  run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{1, 1}));
  tarq::Op* xf = g.data("xf", {2}, "FLOAT32");
  OpBuilder bf = expand_builder(g, xf, {2}, "FLOAT32", "yf");
  // 1e30 * 2^30 is about 1e39, far beyond 64 bits. A wrapped product could change sign, so the
  // test looks at both signs.
  tarq::Op* yf = with_constants(bf, Constants{1073741824, 0, 0, 0}).build();
  set_words<float>(xf, {1e30f, -1e30f});
  run_op(yf);
  const std::vector<float> got = words<float>(yf);
  // The literal itself rounds to 2139095040 as a float, because floats of this size are 128 apart;
  // the comparison is between floats, so both sides round alike.
  EXPECT_EQ(got[0], 2139095039.0f);  // the FLOAT32 bound words of the output range
  EXPECT_EQ(got[1], -8388609.0f);
}

TEST(QlinearExpand, WithoutConstantsEveryOutputIsZeroAndNothingIsLogged) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {3}, "INT8");
  tarq::Op* y = expand_builder(g, x, {3}, "INT8", "y").build();
  set_words<int>(x, {5, -9, 100});
  // Created after the graph is set up and just before the run, so only messages from run_op are
  // collected.
  LogCapture log;
  run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{0, 0, 0}));
  // Other INFO lines are allowed; only the line carrying the constants must be absent.
  for (const std::string& line : log.lines) EXPECT_EQ(line.find("QDQ info : "), std::string::npos) << line;
}

TEST(QlinearExpand, LogsTheConstantsOncePerCalculate) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2}, "INT8");
  tarq::Op* y = with_scales(expand_builder(g, x, {2}, "INT8", "y"), Scales{1.0f, 1.0f, 0, 0});
  set_words<int>(x, {1, 2});
  // One capture spans both runs, so the count below shows that the line is written again on the
  // second run.
  LogCapture log;
  run_op(y);
  run_op(y);
  int count = 0;
  for (const std::string& line : log.lines)
    if (line.find("QDQ info : ") != std::string::npos) {
      // The order in the line is shift_c0, c0_int, shift_c1, c1_int.
      EXPECT_EQ(line, "QDQ info : 29 536870912 156 0");
      ++count;
    }
  EXPECT_EQ(count, 2);
}

TEST(QlinearExpandDeathTest, BadSetupsAreFatal) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2}, "INT8");
  // The ratio is y_scale / x_scale, so an x_scale of 0 would be a division by zero.
  tarq::Op* zero = with_scales(expand_builder(g, x, {2}, "INT8", "zero"), Scales{0.0f, 1.0f, 0, 0});
  EXPECT_FATAL(run_op(zero), "Check failed: x_scale != 0");
  // Spelled out by hand because with_scales puts exactly one element in each list and cannot make
  // an empty one.
  tarq::Op* empty = expand_builder(g, x, {2}, "INT8", "empty")
                        .attr("x_scale", std::vector<float>{1.0f})
                        .attr("y_scale", std::vector<float>{})
                        .attr("x_zero_point", std::vector<int>{0})
                        .attr("y_zero_point", std::vector<int>{0})
                        .build();
  EXPECT_FATAL(run_op(empty), "Check failed: y_scale.size() >= 1 , 0 < 1");
  // An input with an extent of 0 has no element to repeat, and a coordinate modulo 0 is undefined.
  tarq::Op* hollow = g.op("identity", "hollow").input(x).output_shape({1, 0}).build();
  tarq::Op* from_hollow = with_scales(expand_builder(g, hollow, {3, 4}, "INT8", "from_hollow"), Scales{1, 1, 0, 0});
  // The graph accepts the op and gives it the target shape; the extents are refused when the
  // kernel is made.
  ASSERT_EQ(from_hollow->get_output_tensor()->get_shape(), (std::vector<int>{3, 4}));
  EXPECT_FATAL(make_kernel(from_hollow), "Check failed: input extents >= 1 , [1, 0]");
}
