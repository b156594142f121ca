// "fix", "fix2float" and "float2fix": float values to fix words and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "brelan_test/env_suite.h"
#include "kernel_harness.h"
#include "op/fix.h"
#include "op/fix2float.h"
#include "op/float2fix.h"

using namespace kernel_test;
using namespace kernel_test::limits;
using FixF = wesk::cpu::Fix<float, int>;
using FixI = wesk::cpu::Fix<int, int>;
using FixD = wesk::cpu::Fix<double, int>;
using wesk::cpu::Fix2Float;
using wesk::cpu::Float2Fix;

namespace {

// With these defaults the scale is 2^2 = 4 and a signed 8-bit word spans -128 to 127, so
// representable outputs run from -32 to 31.75 in steps of 0.25. Tests change only the fields they
// are about.
struct FixSetup {
  std::string type = "fix";
  std::vector<int> shape = {4};
  std::string in_type = "FLOAT32";
  std::string out_type = "FLOAT32";
  int fix_point = 2;
  int bit_width = 8;
  bool if_signed = true;
  std::string round_mode = "STD_ROUND";  // empty: no attribute
  std::vector<int> out_shape;            // empty: as inferred
  bool const_input = false;
};

struct FixOp {
  KernelGraph g;
  tarq::Op* x = nullptr;
  tarq::Op* y = nullptr;

  // const_values is used only when s.const_input is set. With a data producer the caller has to
  // fill x through set_words before running the op.
  explicit FixOp(const FixSetup& s, const std::vector<float>& const_values = {}) {
    x = s.const_input ? g.constant<float>("x", s.shape, s.in_type, const_values) : g.data("x", s.shape, s.in_type);
    OpBuilder b = g.op(s.type, "y");
    b.input(x)
        .attr("fix_point", s.fix_point)
        .attr("bit_width", s.bit_width)
        .attr("if_signed", s.if_signed)
        .attr("round_mode", s.round_mode.empty() ? std::string("STD_ROUND") : s.round_mode)
        .output_type(s.out_type)
        .force_output_type(s.out_type);
    if (!s.out_shape.empty()) b.output_shape(s.out_shape);
    y = b.build();
    // The removal has to follow build(), which is given a placeholder mode above, and precede the
    // making of a kernel, so that the kernel meets an op without the attribute.
    if (s.round_mode.empty()) {
      // The op's definition asks for the attribute; the kernel has a default without it.
      auto attrs = y->get_attrs();
      attrs->del_attr("round_mode");
      y->set_attrs(std::move(attrs));
    }
  }

  // The fix words sit in y's buffer next to the output values and have their own count, fix_num().
  // They hold results only after the op has run.
  std::vector<int> fix_words() {
    const CPUTensorBuffer* tb = buffer(y);
    return std::vector<int>(tb->fix_data(), tb->fix_data() + tb->fix_num());
  }
};

// The "fix" op on float inputs: the fix words and the output.
struct FixResult {
  std::vector<int> fix;
  std::vector<float> out;
};
// The shape is taken from the length of `in`, overriding s.shape, so callers can pass any number
// of values. Input words are written before the run, and both results are copied out before the
// graph goes away with op.
FixResult run_fix(const FixSetup& s, const std::vector<float>& in) {
  FixSetup setup = s;
  setup.shape = {static_cast<int>(in.size())};
  FixOp op(setup);
  set_words(op.x, in);
  run_op(op.y);
  return {op.fix_words(), words<float>(op.y)};
}

}  // namespace

TEST(Fix, RoundModesOnTies) {
  // v = +-2.5: away from zero, ties to +infinity (the default KVU rule), ties to even.
  struct Case {
    const char* mode;
    std::vector<int> fix;
    std::vector<float> out;
  };
  const Case cases[] = {
      {"STD_ROUND", {3, -3}, {0.75f, -0.75f}},
      {"KVU_ROUND", {3, -2}, {0.75f, -0.5f}},
      {"PY3_ROUND", {2, -2}, {0.5f, -0.5f}},
  };
  for (const Case& c : cases) {
    FixSetup s;
    s.round_mode = c.mode;
    // 0.625 * 4 = 2.5 is exact in binary, so these are true ties and only the mode decides. The
    // output is the word divided by 4 again: 3 gives 0.75, -2 gives -0.5.
    const FixResult r = run_fix(s, {0.625f, -0.625f});
    EXPECT_EQ(r.fix, c.fix) << c.mode;
    EXPECT_TRUE(same_bits(r.out, c.out)) << c.mode;
  }
}

// KVU_ROUND's tie rule depends on the process environment, so this test takes the rule to expect
// from CPU_KERNEL_EXPECT_KVU instead of fixing one.
TEST(EnvFixRounding, KvuTiesFollowTheEnvironment) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_kernel_env_fix_convert_.*");
  const char* expect = std::getenv("CPU_KERNEL_EXPECT_KVU");
  // Has to stop the test here: building a std::string from a null pointer is undefined.
  ASSERT_NE(expect, nullptr);
  const std::string rule = expect;
  // The comparison below treats every rule other than "default" as ties to even, so a misspelt
  // value must be stopped here or it would silently pick that branch.
  ASSERT_TRUE(rule == "default" || rule == "even" || rule == "mode") << rule;
  FixSetup s;
  s.round_mode = "KVU_ROUND";
  // 2.5, -2.5, 3.5, -3.5 and a value off the tie.
  const FixResult r = run_fix(s, {0.625f, -0.625f, 0.875f, -0.875f, 0.7f});
  // Ties to +infinity take 2.5 to 3 and -3.5 to -3; ties to even take them to 2 and -4. 3.5
  // becomes 4 and -2.5 becomes -2 under both rules, and 0.7 * 4 = 2.8 is no tie, so it gives 3
  // either way.
  EXPECT_EQ(r.fix, rule == "default" ? (std::vector<int>{3, -2, 4, -3, 3}) : (std::vector<int>{2, -2, 4, -4, 3}));
  // The conversion's own STD_ROUND keeps ties away from zero whatever the environment says.
  s.round_mode = "STD_ROUND";
  EXPECT_EQ(run_fix(s, {0.625f, -0.625f, 0.875f, -0.875f, 0.7f}).fix, (std::vector<int>{3, -3, 4, -4, 3}));
}

// Checks scaling, clamping and conversion back. No scaled value here is a tie (5.48, 400, 7.4 and
// so on), so the expected words hold for either KVU tie rule.
TEST(Fix, ValuesAndBounds) {
  struct Case {
    int fix_point;
    bool if_signed;
    std::vector<float> in;
    std::vector<int> fix;
    std::vector<float> out;
  };
  // The clamp acts on the scaled value and the output is rebuilt from the clamped word: 100 * 4 =
  // 400 becomes 127, and 127 / 4 = 31.75. Without a sign the range is 0 to 255, so -3 becomes 0.
  const Case cases[] = {
      // 1.37 * 4 = 5.48; 400 beyond 127.
      {2, true, {1.37f, 100.0f, -100.0f}, {5, 127, -128}, {1.25f, 31.75f, -32.0f}},
      {0, true, {1000.0f, -1000.0f}, {127, -128}, {127.0f, -128.0f}},
      {0, false, {-3.0f, 300.0f, 7.4f}, {0, 255, 7}, {0.0f, 255.0f, 7.0f}},
  };
  for (const Case& c : cases) {
    FixSetup s;
    s.fix_point = c.fix_point;
    s.if_signed = c.if_signed;
    s.round_mode = "KVU_ROUND";
    const FixResult r = run_fix(s, c.in);
    EXPECT_EQ(r.fix, c.fix) << c.fix_point << " " << c.if_signed;
    EXPECT_TRUE(same_bits(r.out, c.out)) << c.fix_point << " " << c.if_signed;
  }
}

// The output type selects the template instance: FLOAT32 and BFLOAT16 share the float one, the
// integer types share the int one, and FLOAT64 has the double one.
TEST(Fix, InstancesByOutputType) {
  // The bool is the same for both entries and only shows up in the failure message.
  const std::pair<const char*, bool> float_types[] = {{"FLOAT32", true}, {"BFLOAT16", true}};
  for (const auto& [type, is_float] : float_types) {
    FixSetup s;
    s.out_type = type;
    s.in_type = type;
    FixOp op(s);
    EXPECT_NE(kernel_as<FixF>(op.y), nullptr) << type << is_float;
  }
  for (const char* type : {"INT8", "INT32", "UINT8", "XINT8"}) {
    FixSetup s;
    s.out_type = type;
    // Held at INT32 while the output type varies, so the choice of instance can't come from a
    // changing input type. It also matches the 4-byte elements the int instance reads.
    s.in_type = "INT32";
    FixOp op(s);
    EXPECT_NE(kernel_as<FixI>(op.y), nullptr) << type;
  }
  FixSetup s;
  s.out_type = "FLOAT64";
  s.in_type = "FLOAT64";
  FixOp op(s);
  EXPECT_NE(kernel_as<FixD>(op.y), nullptr);
}

TEST(Fix, IntegerInstance) {
  // Integer products, the truncating division and bounds that are integer quotients.
  const auto p = wesk::cpu::make_fix_params<int>(2, 8, true);
  EXPECT_EQ(p.scale, 4);
  // Integer quotients drop the fraction: -128 / 4 = -32 is exact, while 127 / 4 = 31.75 becomes
  // 31.
  EXPECT_EQ(p.float_min, -32);
  EXPECT_EQ(p.float_max, 31);
  EXPECT_EQ(wesk::cpu::fix_to_float<int>(7, p), 1);
  // Division truncates toward zero, so -7 / 4 gives -1. An arithmetic right shift would floor to
  // -2.
  EXPECT_EQ(wesk::cpu::fix_to_float<int>(-7, p), -1);
  EXPECT_EQ(wesk::cpu::fix_to_float<int>(127, p), 31);
  EXPECT_EQ(wesk::cpu::fix_to_float<int>(-128, p), -32);
  FixSetup s;
  s.out_type = "INT32";
  s.in_type = "INT32";
  s.shape = {4};
  FixOp op(s);
  // The last value overflows on purpose: 2147483647 * 4 wraps modulo 2^32 to -4, which lies inside
  // the clamp range and so passes through as an ordinary word.
  set_words<int>(op.x, {1, 40, -40, kMax32});
  run_op(op.y);
  // 4, 160, -160 and the wrapped product -4, clamped to [-128, 127].
  EXPECT_EQ(op.fix_words(), (std::vector<int>{4, 127, -128, -4}));
  // Each output is its clamped word over 4, truncated: 4 gives 1, 127 gives 31, -128 gives -32, -4
  // gives -1.
  EXPECT_EQ(words<int>(op.y), (std::vector<int>{1, 31, -32, -1}));
  // Unsigned bounds of the integer instance.
  const auto u = wesk::cpu::make_fix_params<int>(1, 8, false);
  EXPECT_EQ(u.fix_min, 0);
  EXPECT_EQ(u.fix_max, 255);
  // 255 / 2 in integers; the half is dropped.
  EXPECT_EQ(u.float_max, 127);
}

// When the op has no "round_mode", the default depends on the producer of the input: STD_ROUND for
// a constant, KVU_ROUND for anything computed or fed.
TEST(Fix, ConstProducerDefaultsToStdRound) {
  // The graph's definition of the fix ops asks for "round_mode"; the kernel's own default
  // shows on an op of a type of its own without it.
  for (const bool const_input : {true, false}) {
    SCOPED_TRACE(const_input ? "const producer" : "data producer");
    KernelGraph g;
    tarq::Op* x = const_input ? g.constant<float>("x", {2}, "FLOAT32", {0.625f, -0.625f}) : g.data("x", {2});
    tarq::Op* y = g.op("float2fix-probe", "y")
                      .input(x)
                      .attr("fix_point", 2)
                      .attr("bit_width", 8)
                      .attr("if_signed", true)
                      .attr("shape", std::vector<int>{2})
                      .attr("data_type", "INT8")
                      .build();
    // Writes the same values for both producers, so the kind of producer is the only difference
    // between the two passes.
    set_words<float>(x, {0.625f, -0.625f});
    // The kernel is constructed by hand for the probe type instead of through run_op, so the test
    // itself has to call read() before calculate().
    std::unique_ptr<Float2Fix> kernel(new Float2Fix(g.root(), y, {{"input", {buffer(x)}}}, buffer(y)));
    EXPECT_EQ(kernel->is_const_input(), const_input);
    EXPECT_EQ(kernel->fix_round_mode(), const_input ? "STD_ROUND" : "KVU_ROUND");
    kernel->read();
    kernel->calculate();
    // The words confirm the reported mode: only -2.5 tells the two apart, going to -3 away from
    // zero and to -2 toward +infinity.
    EXPECT_EQ(words<int>(y), const_input ? (std::vector<int>{3, -3}) : (std::vector<int>{3, -2}));
  }
}

// The mode name is not examined until the kernel runs, so a bad name gets through construction and
// aborts in run_op. Both conversion directions behave this way.
TEST(Fix, UnknownRoundModeAbortsAtTheFirstRun) {
  FixSetup s;
  s.round_mode = "ROUND_X";
  FixOp op(s);
  ASSERT_NE(make_kernel(op.y), nullptr);  // construction accepts it
  EXPECT_FATAL(run_op(op.y), "Not supported round mode ROUND_X");
  FixSetup t = s;
  t.type = "fix2float";
  t.in_type = "INT8";
  FixOp back(t);
  ASSERT_NE(make_kernel(back.y), nullptr);
  EXPECT_FATAL(run_op(back.y), "Not supported round mode ROUND_X");
}

// Run mode 1 works through the elements in two chunks; its results must be identical, bit for bit,
// to those of run mode 3.
TEST(Fix, RunModeOneSplitsIntoTwoTasks) {
  const std::vector<float> in = {0.625f, -0.625f, 1.37f, 100.0f, -0.3f};
  FixSetup s;
  s.round_mode = "KVU_ROUND";
  s.shape = {5};
  FixOp op(s);
  auto* kernel = kernel_as<FixF>(op.y);
  ASSERT_NE(kernel, nullptr);
  // Two tasks of 3: elements 0 to 2 and 3 to 4.
  EXPECT_EQ(kernel->thread_num(), 2);
  // The chunk size rounds up, (5 + 1) / 2 = 3, so the second task gets the shorter remainder.
  EXPECT_EQ(kernel->chunk_size(), 3);
  set_words(op.x, in);
  std::vector<int> fix_by_mode[2];
  std::vector<float> out_by_mode[2];
  const int modes[2] = {1, 3};
  for (int m = 0; m < 2; ++m) {
    ScopedRunMode mode(modes[m]);
    // Overwrites the words left by the previous mode. 99 is none of the expected words, so an
    // element that a task skipped would show.
    std::fill(buffer(op.y)->fix_data(), buffer(op.y)->fix_data() + 5, 99);
    run_op(op.y);
    fix_by_mode[m] = op.fix_words();
    out_by_mode[m] = words<float>(op.y);
  }
  // Scaled values are 2.5, -2.5, 5.48, 400 and -1.2. The clamped 400 and the negative -1.2 fall to
  // the second task, so its start offset is checked too.
  EXPECT_EQ(fix_by_mode[0], (std::vector<int>{3, -2, 5, 127, -1}));
  EXPECT_EQ(fix_by_mode[0], fix_by_mode[1]);
  EXPECT_TRUE(same_bits(out_by_mode[0], out_by_mode[1]));
  // One element: the second task has nothing to do.
  FixSetup one = s;
  one.shape = {1};
  FixOp single(one);
  // One element still needs a chunk of 1, which the first task uses up; the second task's range is
  // then empty and must not be processed.
  EXPECT_EQ(kernel_as<FixF>(single.y)->chunk_size(), 1);
  set_words<float>(single.x, {1.37f});
  ScopedRunMode mode(1);
  run_op(single.y);
  EXPECT_EQ(single.fix_words(), std::vector<int>{5});
}

// With bit width 32 the clamp range can exceed what an int word holds, so the conversion to int
// needs its own saturation.
TEST(Fix, FixWordSaturatesAndNaNGivesZero) {
  FixSetup s;
  s.fix_point = 0;
  s.bit_width = 32;
  s.if_signed = false;
  const FixResult r = run_fix(s, {1e10f, kNaNf, -5.0f});
  // The unsigned 32-bit upper bound is 4294967295, yet the word stops at 2147483647 because it is
  // stored as an int. NaN gives 0, and -5 is raised to the lower bound 0.
  EXPECT_EQ(r.fix, (std::vector<int>{kMax32, 0, 0}));
  s.if_signed = true;
  const FixResult t = run_fix(s, {1e10f, -1e10f, kInff});
  EXPECT_EQ(t.fix, (std::vector<int>{kMax32, kMin32, kMax32}));
  s.round_mode = "PY3_ROUND";
  // Repeated under PY3_ROUND to show that this mode saturates and handles NaN the same way; 3e9
  // exceeds 2147483647 but not the unsigned range.
  EXPECT_EQ(run_fix(s, {kNaNf, 3e9f}).fix, (std::vector<int>{0, kMax32}));
}

TEST(Fix, EmptyOutputConvertsNothing) {
  FixSetup s;
  s.shape = {1};
  FixOp op(s);
  // An output of no dims (the graph gives every tensor some).
  op.y->replace_output_tensor(tarq::Tensor::create("y_scalar", {}, tarq::DataType("FLOAT32")));
  // No dims counts as zero elements here, not as one scalar. The run that follows must then
  // complete without converting anything.
  EXPECT_EQ(kernel_as<FixF>(op.y)->elem_num(), 0);
  run_op(op.y);
}

TEST(Fix, Float64ThroughFloat2FixAndFix2Float) {
  // -(1 + 2^-9 + 2^-40) * 2^8 lies just below the tie -256.5: read as a double it rounds to
  // -257; narrowed to float it would be the tie itself, and KVU's default would give -256.
  const double below_tie = -(1.0 + std::ldexp(1.0, -9) + std::ldexp(1.0, -40));
  // Each value times 256 is a whole number (320, -769, 25728, 0, 1) within 16 bits, so the round
  // trip must return it bit for bit.
  const std::vector<double> exact = {1.25, -3.00390625, 100.5, 0.0, std::ldexp(1.0, -8)};
  std::vector<double> in = exact;
  in.push_back(below_tie);
  KernelGraph g;
  tarq::Op* x = g.data("x", {static_cast<int>(in.size())}, "FLOAT64");
  auto fix_attrs = [](OpBuilder& b) -> OpBuilder& {
    return b.attr("fix_point", 8).attr("bit_width", 16).attr("if_signed", true).attr("round_mode", "KVU_ROUND");
  };
  OpBuilder to_fix = g.op("float2fix", "to_fix");
  tarq::Op* q = fix_attrs(to_fix.input(x)).output_type("INT16").build();
  OpBuilder to_float = g.op("fix2float", "to_float");
  tarq::Op* y = fix_attrs(to_float.input(q)).force_output_type("FLOAT64").build();
  set_words<double>(x, in);
  // wide() reports that the kernel works on 8-byte floating values; the input type decides it for
  // float2fix and the output type for fix2float.
  EXPECT_TRUE(kernel_as<Float2Fix>(q)->wide());
  EXPECT_TRUE(kernel_as<Fix2Float>(y)->wide());
  run_op(q);
  run_op(y);
  EXPECT_EQ(words<int>(q), (std::vector<int>{320, -769, 25728, 0, 1, -257}));
  std::vector<double> expected = exact;
  // The rounded value doesn't come back as it went in: -257 / 256 = -1.00390625, which is exact
  // because the divisor is a power of two.
  expected.push_back(-257.0 / 256.0);
  EXPECT_TRUE(same_bits(words<double>(y), expected));
}

TEST(Fix, Float32ThroughFloat2FixAndFix2Float) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {3}, "FLOAT32");
  tarq::Op* q = g.op("float2fix", "q")
                    .input(x)
                    .attr("fix_point", 2)
                    .attr("bit_width", 8)
                    .attr("if_signed", true)
                    .attr("round_mode", "STD_ROUND")
                    .output_type("INT8")
                    .build();
  tarq::Op* y = g.op("fix2float", "y")
                    .input(q)
                    .attr("fix_point", 2)
                    .attr("bit_width", 8)
                    .attr("if_signed", true)
                    .attr("round_mode", "STD_ROUND")
                    .output_type("FLOAT32")
                    .build();
  // A FLOAT32 input keeps the conversion on the narrow path, in contrast to the FLOAT64 test.
  EXPECT_FALSE(kernel_as<Float2Fix>(q)->wide());
  set_words<float>(x, {0.625f, -0.625f, 100.0f});
  run_op(q);
  run_op(y);
  // 100 * 4 = 400 saturates at 127, so the way back gives 31.75 and the clamping loss is
  // permanent.
  EXPECT_EQ(words<int>(q), (std::vector<int>{3, -3, 127}));
  EXPECT_TRUE(same_bits(words<float>(y), {0.75f, -0.75f, 31.75f}));
}

TEST(Fix, ConstructionRefusals) {
  struct Case {
    const char* name;
    FixSetup setup;
    const char* text;
  };
  // Lets each table row state only its departures from the defaults, inside the initializer of a
  // const array.
  auto setup = [](auto change) {
    FixSetup s;
    change(s);
    return s;
  };
  // Each row is meant to trip one check. The seven-dim row, for example, keeps 4 elements on both
  // sides, so the element count is fine and only the rank is refused. A negative fix point fails
  // for int because 2^-1 has no integer value.
  const Case cases[] = {
      {"negative fix point, int instance",
       setup([](FixSetup& s) {
         s.out_type = "INT32";
         s.in_type = "INT32";
         s.fix_point = -1;
       }),
       "Check failed: fix_point >= 0 , -1 < 0 in Fix<int,int>"},
      {"bit width 0", setup([](FixSetup& s) { s.bit_width = 0; }),
       "Check failed: bit_width >= 1 && bit_width <= 32 , 0 out of range"},
      {"bit width 33", setup([](FixSetup& s) { s.bit_width = 33; }),
       "Check failed: bit_width >= 1 && bit_width <= 32 , 33 out of range"},
      {"input shorter than the output", setup([](FixSetup& s) { s.out_shape = {8}; }),
       "Check failed: input buffer->data_num() >= 8 , 4 < 8"},
      {"double input under the float instance", setup([](FixSetup& s) { s.in_type = "FLOAT64"; }),
       "Check failed: input buffer->element_size() == 4 , 8 != 4"},
      {"double fix words into fix2float", setup([](FixSetup& s) {
         s.type = "fix2float";
         s.in_type = "FLOAT64";
       }),
       "Check failed: input buffer->element_size() == 4 , 8 != 4"},
      {"float2fix into a double output", setup([](FixSetup& s) {
         s.type = "float2fix";
         s.out_type = "FLOAT64";
       }),
       "Check failed: output->element_size() == 4 , 8 != 4"},
      {"seven input dims", setup([](FixSetup& s) {
         s.shape = {1, 1, 1, 1, 1, 1, 4};
         s.out_shape = {4};
       }),
       "Check failed: tarq_tensor_i_dims.size() <= 6 , 7 > max_dim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the op is inside the fatal block as well, so the expected message may come from
    // graph construction or from the kernel's constructor.
    EXPECT_FATAL(
        {
          FixOp op(c.setup);
          make_kernel(op.y);
        },
        c.text);
  }
  // A negative fix point is fine where the scale is a floating value.
  FixSetup s;
  s.fix_point = -1;
  EXPECT_TRUE(same_bits(run_fix(s, {5.0f}).out, {6.0f}));  // 2.5 -> 3 (away from zero) -> 6
}

TEST(Fix, CheckParam) {
  FixSetup s;
  s.shape = {1, 4, 4, 16};
  s.out_shape = {2, 4, 4, 8};
  FixOp op(s);
  CPUOPBase* kernel = make_kernel(op.y);
  // Both shapes hold 256 elements, so construction, which compares counts, succeeds. Only this
  // visit compares the shapes dim by dim, and it refuses them.
  EXPECT_FATAL(visit(kernel, 11), "Check failed: fmap_i_ == fmap_o_ , 1, 4, 4, 16 != 2, 4, 4, 8");
  FixSetup same;
  FixOp ok(same);
  visit(make_kernel(ok.y), 11);
}
