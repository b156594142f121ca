// The transposed convolutions "transposed-conv2d" and "transposed-conv2d-fix": every
// instance in every run mode against the scatter form written here (each input pixel adds
// itself times the flipped weights to the outputs it reaches), the geometry of the pads,
// the refusals, and the fix-point stage against a stage written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "conv2d_fix_graph.h"
#include "conv_reference.h"
#include "cpu_op_registrations.h"
#include "cpu_runner.h"
#include "kernel_harness.h"
#include "op/tconv2d.h"
#include "op/tconv2d_fix.h"

using namespace kernel_test;
using conv_ref::count_of;
using conv_ref::type_name;
using wesk::cpu::CPUInputs;
using wesk::cpu::FMap_t;
using wesk::cpu::Pad_t;

namespace {

// ---------------------------------------------------------------------------------------
// Graphs of one transposed op

struct TSetup {
  // Designated initialisers must name members in declaration order, so moving a field breaks the
  // setups below that use it.
  std::string op_type = "transposed-conv2d";
  std::vector<int> input = {};    // n, h, w, c
  std::vector<int> weights = {};  // o, kh, kw, c / group
  // Width first, then height, as for dilation; `out` below runs the other way, height first.
  std::vector<int> stride = {1, 1};
  std::vector<int> dilation = {1, 1};
  std::vector<int> pad = {0, 0, 0, 0};  // left, right, top, bottom
  std::string pad_mode = "FLOOR";
  // Left unset, the attribute is not written on the op at all.
  std::optional<std::vector<int>> output_padding = std::nullopt;  // {w, h}
  int group = 1;
  bool bias = false;
  std::string input_type = "FLOAT32";
  std::string weights_type = "FLOAT32";
  // Stated by each setup and never computed, so a test can ask for a size the geometry does not
  // give.
  std::vector<int> out = {};  // output h, w
  // Fix-point ops
  std::string nonlinear = "NONE";
  // Fractional bits per tensor: a code c at fix point f stands for c / 2^f.
  int fp_input = 0, fp_weights = 0, fp_bias = 0, fp_output = 0;
};

using TOps = fix_test::FixOps;

bool is_fix(const TSetup& s) { return s.op_type == "transposed-conv2d-fix"; }

// The convolution graph of the fix-point tests with the transposed op's own attributes.
TOps build_t(KernelGraph& g, const TSetup& s, const std::function<void(OpBuilder&)>& extra = {}) {
  const fix_test::FixSetup f{.input = s.input, .weights = s.weights, .stride = s.stride, .dilation = s.dilation,
                             .pad = s.pad, .group = s.group, .bias = s.bias, .input_type = s.input_type,
                             .weights_type = s.weights_type, .fp_input = s.fp_input, .fp_weights = s.fp_weights,
                             .fp_bias = s.fp_bias, .fp_output = s.fp_output, .op_type = s.op_type};
  // The callback adds what the ordinary convolution does not have. `extra` runs last, so it can
  // replace a value set before it, as the test with too few weight rows does with the output
  // shape.
  return fix_test::build_fix(g, f, [&](OpBuilder& op) {
    op.attr("pad_mode", s.pad_mode).output_shape({s.input[0], s.out[0], s.out[1], s.weights[0]});
    if (s.output_padding) op.attr("output_padding", *s.output_padding);
    // Only the fix-point op is given this attribute, so TSetup::nonlinear has no effect on
    // "transposed-conv2d".
    if (is_fix(s)) op.attr("nonlinear", s.nonlinear);
    if (extra) extra(op);
  });
}

// The members the tests look at, on a kernel built directly on the op.
template <typename K>
struct Peek : K {
  using K::K;
  using K::data_in_;
  using K::dilation_;
  using K::fmap_i_;
  using K::fmap_w_;
  using K::kernel_;
  using K::pad_;
  using K::stride_;
};

// Builds a kernel for the caller alone, which is then free to call read() and look at its members.
template <typename K>
std::unique_ptr<Peek<K>> peek(const tarq::Op* op) {
  return conv_ref::build_kernel<Peek<K>>(op);
}

// ---------------------------------------------------------------------------------------
// The scatter form: input (n, i, j, c) adds x * w[o, EH - 1 - p, EW - 1 - q, c] to output
// (n, i * sh + p - top, j * sw + q - left, o) for the o of c's group, over the dilated
// kernel (zeros between its taps), cut to the output. `top` and `left` are the rows and
// columns the op crops from the full result: the given pads, or for SAME the dilated
// extent - 1 - its leading pad ceil((stride + extent - 2) / 2). Sums in double.

int leading_crop(const TSetup& s, int extent, int stride, int given) {
  if (s.pad_mode != "SAME") return given;
  // Dividing by 2.0 keeps the half that ceil rounds up. Extent 3, stride 2: the pad is ceil(1.5) =
  // 2 and the crop 0, where integer division would give a crop of 1. Extent 4, stride 1: the pad
  // is 2 and the crop 1.
  return extent - 1 - static_cast<int>(std::ceil((stride + extent - 2) / 2.0));
}

// Works from the inputs outwards and needs no padded map or inserted zeros, so it shares none of
// the geometry the kernel sets up. No bias is added; callers do that, since the fix-point tests
// scale it first.
template <typename T_in, typename T_w>
std::vector<double> scatter_reference(const std::vector<T_in>& x, const std::vector<T_w>& w, const TSetup& s) {
  const int N = s.input[0], H = s.input[1], W = s.input[2], C = s.input[3];
  const int O = s.weights[0], KH = s.weights[1], KW = s.weights[2], CG = s.weights[3];
  const int sh = s.stride[1], sw = s.stride[0], dh = s.dilation[1], dw = s.dilation[0];
  // The span of the kernel with its gaps: 3 taps at dilation 2 cover (3 - 1) * 2 + 1 = 5
  // positions.
  const int EH = (KH - 1) * dh + 1, EW = (KW - 1) * dw + 1;
  const int top = leading_crop(s, EH, sh, s.pad[2]), left = leading_crop(s, EW, sw, s.pad[0]);
  const int OH = s.out[0], OW = s.out[1], OG = O / s.group;
  // The weights spread over that span. It starts at zero and only positions that are multiples of
  // the dilation are filled, so the loops below need not know about dilation.
  std::vector<double> wd(static_cast<size_t>(O) * EH * EW * CG, 0.0);
  for (int o = 0; o < O; ++o)
    for (int p = 0; p < KH; ++p)
      for (int q = 0; q < KW; ++q)
        for (int c = 0; c < CG; ++c)
          wd[((o * EH + p * dh) * EW + q * dw) * CG + c] = static_cast<double>(w[((o * KH + p) * KW + q) * CG + c]);
  std::vector<double> out(static_cast<size_t>(N) * OH * OW * O, 0.0);
  for (int n = 0; n < N; ++n)
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j)
        for (int c = 0; c < C; ++c) {
          // With 4 input channels and weights 2 deep, channel 3 is channel 1 of group 1, and it
          // feeds only that group's OG outputs.
          const int grp = c / CG, cg = c % CG;
          for (int o = grp * OG; o < (grp + 1) * OG; ++o)
            for (int p = 0; p < EH; ++p)
              for (int q = 0; q < EW; ++q) {
                // Where this tap lands after the crop. With stride 2 and pad 1, input row 0 and
                // tap 0 land on row -1 and are dropped; input row 1 and tap 0 land on row 1.
                const int y = i * sh + p - top, z = j * sw + q - left;
                // Cuts at the far side as well, which is how an output smaller than the full
                // result becomes its top-left part.
                if (y < 0 || y >= OH || z < 0 || z >= OW) continue;
                // Several inputs reach the same output where the kernel is longer than the stride,
                // so this has to accumulate. The weights are read back to front in both
                // directions: for extent 3, tap 0 uses weight row 2.
                out[((static_cast<size_t>(n) * OH + y) * OW + z) * O + o] +=
                    static_cast<double>(x[((n * H + i) * W + j) * C + c]) *
                    wd[((o * EH + (EH - 1 - p)) * EW + (EW - 1 - q)) * CG + cg];
              }
        }
  return out;
}

struct TCase {
  const char* name;
  TSetup setup;
  // False for the row whose output is smaller than the geometry gives: 5 x 4 where (3 - 1) * 2 + 3
  // = 7 would be the full size. Runs accept that, but the check mode does not.
  bool check_passes = true;  // the check run mode expects the whole geometry
};

// Under FLOOR the full size per axis is (in - 1) * stride + extent - both pads + output_padding: 3
// * 2 + 3 = 9 without pads, 7 with pad 1 on both sides, 8 with one row of output padding. Under
// SAME it is in * stride.
std::vector<TCase> transposed_cases() {
  return {
      {"FLOOR, no pad, kernel 3, stride 2", {.input = {1, 4, 4, 2}, .weights = {3, 3, 3, 2}, .stride = {2, 2},
                                             .out = {9, 9}}},
      {"FLOOR, pad 1, kernel 3, stride 2",
       {.input = {1, 4, 4, 2}, .weights = {3, 3, 3, 2}, .stride = {2, 2}, .pad = {1, 1, 1, 1}, .out = {7, 7}}},
      {"FLOOR, uneven pads, stride {w 1, h 2}, batch 2",
       {.input = {2, 3, 4, 3}, .weights = {2, 3, 2, 3}, .stride = {1, 2}, .pad = {0, 1, 1, 0}, .out = {6, 4}}},
      {"SAME, kernel 3, stride 2",
       {.input = {1, 3, 4, 2}, .weights = {2, 3, 3, 2}, .stride = {2, 2}, .pad_mode = "SAME", .out = {6, 8}}},
      {"SAME, kernel 4, stride 2",
       {.input = {1, 3, 4, 2}, .weights = {2, 4, 4, 2}, .stride = {2, 2}, .pad_mode = "SAME", .out = {6, 8}}},
      {"SAME, kernel 3, stride 1",
       {.input = {1, 3, 4, 2}, .weights = {2, 3, 3, 2}, .stride = {1, 1}, .pad_mode = "SAME", .out = {3, 4}}},
      {"SAME, kernel 4, stride 1",
       {.input = {1, 3, 4, 2}, .weights = {2, 4, 4, 2}, .stride = {1, 1}, .pad_mode = "SAME", .out = {3, 4}}},
      {"dilation 2, kernel 3, stride 2, pad 1",
       {.input = {1, 3, 3, 2}, .weights = {2, 3, 3, 2}, .stride = {2, 2}, .dilation = {2, 2}, .pad = {1, 1, 1, 1},
        .out = {7, 7}}},
      {"output_padding {w 1, h 1}, pad 1",
       {.input = {1, 4, 4, 2}, .weights = {2, 3, 3, 2}, .stride = {2, 2}, .pad = {1, 1, 1, 1},
        .output_padding = std::vector<int>{1, 1}, .out = {8, 8}}},
      {"output_padding {w 1, h 0}, no pad",
       {.input = {1, 3, 3, 1}, .weights = {2, 3, 3, 1}, .stride = {2, 2}, .output_padding = std::vector<int>{1, 0},
        .out = {7, 8}}},
      {"a pad beyond the extent - 1 crops",
       {.input = {1, 4, 4, 1}, .weights = {2, 3, 3, 1}, .stride = {2, 2}, .pad = {3, 4, 4, 3}, .out = {2, 2}}},
      {"group 2", {.input = {1, 3, 3, 4}, .weights = {4, 3, 3, 2}, .stride = {2, 2}, .group = 2, .out = {7, 7}}},
      {"a smaller output is the top-left part",
       {.input = {1, 3, 3, 2}, .weights = {2, 3, 3, 2}, .stride = {2, 2}, .out = {5, 4}},
       false},
  };
}

// Runs one geometry in one pair of element types. The setup's own types and bias flag are
// overwritten here, so the values in the table do not matter.
template <typename T_in, typename T_w>
void check_transposed(const TCase& c) {
  TSetup s = c.setup;
  s.input_type = type_name<T_in>();
  s.weights_type = type_name<T_w>();
  // Float outputs add a bias; int outputs refuse one.
  s.bias = !std::is_integral_v<T_in>;
  KernelGraph g;
  const TOps ops = build_t(g, s);
  // Small integers: every sum is exact in each instance's arithmetic, whatever its order.
  const std::vector<T_in> x = conv_ref::values_in<T_in>(count_of(s.input), 11, -3, 3);
  const std::vector<T_w> w = conv_ref::values_in<T_w>(count_of(s.weights), 12, -3, 3);
  const std::vector<T_w> b = conv_ref::values_in<T_w>(static_cast<size_t>(s.weights[0]), 13, -5, 5);
  set_words(ops.x, x);
  set_words(ops.w, w);
  if (s.bias) set_words(ops.b, b);
  const std::vector<double> sums = scatter_reference(x, w, s);
  std::vector<T_in> expected(sums.size());
  // The output channel is the last axis, so i modulo the number of biases is the channel of
  // element i.
  for (size_t i = 0; i < sums.size(); ++i)
    expected[i] = static_cast<T_in>(sums[i] + (s.bias ? static_cast<double>(b[i % b.size()]) : 0.0));
  // One kernel serves the check and all the run modes, so anything a run leaves behind in it would
  // show in the next.
  CPUOPBase* kernel = make_kernel(ops.y);
  if (c.check_passes) visit(kernel, 11);
  for (int mode : {0, 1, 2, 3}) {
    ScopedRunMode run_mode(mode);
    // Refilled before each mode, so a run that writes only part of the output cannot pass on the
    // previous mode's result.
    set_words(ops.y, std::vector<T_in>(expected.size(), T_in(99)));
    visit(kernel);
    EXPECT_EQ(words<T_in>(ops.y), expected) << c.name << ", run mode " << mode;
  }
}

// One test class per pair of input and weight types; the pairs come from conv_ref::ConvInstances.
template <typename Pair>
class TConv2dInstances : public ::testing::Test {};
TYPED_TEST_SUITE(TConv2dInstances, conv_ref::ConvInstances);

// Goes through the whole table for each pair, so a row added to transposed_cases() must hold for
// the int instances too, which run without bias.
TYPED_TEST(TConv2dInstances, EqualsTheScatterFormInEveryRunMode) {
  for (const TCase& c : transposed_cases())
    check_transposed<typename TypeParam::In, typename TypeParam::W>(c);
}

// ---------------------------------------------------------------------------------------
// Geometry

TEST(TConv2dGeometry, PadsPaddedMapAndOutput) {
  using K = wesk::cpu::TConv2d<float, float>;
  {
    // Pad 1: transposed pads 1, a 9 x 9 map with the input at rows and columns 1, 3, 5, 7.
    KernelGraph g;
    // A transposed pad is extent - 1 - pad = 3 - 1 - 1 = 1. The input spread at stride 2 spans (4
    // - 1) * 2 + 1 = 7, and one row on either side makes 9. A kernel of 3 over 9 rows gives 7.
    const TOps ops = build_t(g, {.input = {1, 4, 4, 1}, .weights = {1, 3, 3, 1}, .stride = {2, 2},
                                 .pad = {1, 1, 1, 1}, .out = {7, 7}});
    std::vector<float> x(16);
    // Starts at 1, so no input value can be taken for an inserted zero.
    for (int i = 0; i < 16; ++i) x[i] = static_cast<float>(i + 1);
    set_words(ops.x, x);
    set_words(ops.w, std::vector<float>(9, 1.0f));
    const auto k = peek<K>(ops.y);
    EXPECT_EQ(k->pad_, Pad_t(Pad_t::PAD_MODE_FLOOR, 1, 1, 1, 1));
    EXPECT_EQ(k->fmap_i_, FMap_t(1, 9, 9, 1, 1));
    // The op's stride has become the spacing of the input inside the map, and the convolution over
    // the map moves one step at a time.
    EXPECT_EQ(k->dilation_.h, 2);
    EXPECT_EQ(k->stride_.h, 1);
    // The map is filled by read(), so data_in_ is meaningful only after it.
    k->read();
    for (int r = 0; r < 9; ++r)
      for (int col = 0; col < 9; ++col) {
        // With one pad row, input pixels sit on odd rows and columns, and r / 2 rounds down to the
        // input row: map row 3 is input row 1.
        const bool placed = r % 2 == 1 && col % 2 == 1;
        const float want = placed ? x[(r / 2) * 4 + col / 2] : 0.0f;
        EXPECT_EQ(k->data_in_[r * 9 + col], want) << r << ", " << col;
      }
    visit(make_kernel(ops.y), 11);
  }
  {
    // No pad: pads 2, an 11 x 11 map, 9 x 9 out.
    KernelGraph g;
    // Pads of 3 - 1 - 0 = 2 around the 7 spread rows make 11, and 11 - 3 + 1 = 9.
    const TOps ops = build_t(g, {.input = {1, 4, 4, 1}, .weights = {1, 3, 3, 1}, .stride = {2, 2}, .out = {9, 9}});
    const auto k = peek<K>(ops.y);
    EXPECT_EQ(k->pad_, Pad_t(Pad_t::PAD_MODE_FLOOR, 2, 2, 2, 2));
    EXPECT_EQ(k->fmap_i_, FMap_t(1, 11, 11, 1, 1));
    visit(make_kernel(ops.y), 11);
  }
  {
    // SAME, kernel 3, stride 2: t = l = 2, b = r = 1, 2H x 2W.
    KernelGraph g;
    // The leading pad is ceil((2 + 3 - 2) / 2) = 2. Spread height 7 plus 2 and 1 is 10, so the
    // output is 10 - 3 + 1 = 8 rows, twice the input; the width goes from 5 to 10 likewise.
    const TOps ops = build_t(g, {.input = {1, 4, 5, 1}, .weights = {1, 3, 3, 1}, .stride = {2, 2},
                                 .pad_mode = "SAME", .out = {8, 10}});
    const auto k = peek<K>(ops.y);
    EXPECT_EQ(k->pad_, Pad_t(Pad_t::PAD_MODE_SAME, 2, 2, 1, 1));
    // check_param expects H * stride by W * stride, the size the run produces.
    visit(make_kernel(ops.y), 11);
  }
  {
    // Dilation 2: extent 5 for weights and pads.
    KernelGraph g;
    // The weights are widened before the pads are worked out: pads 5 - 1 = 4, map 7 + 4 + 4 = 15,
    // output 15 - 5 + 1 = 11. Pads taken from the 3 taps would be too small.
    const TOps ops = build_t(g, {.input = {1, 4, 4, 1}, .weights = {1, 3, 3, 1}, .stride = {2, 2},
                                 .dilation = {2, 2}, .out = {11, 11}});
    const auto k = peek<K>(ops.y);
    EXPECT_EQ(k->kernel_.h, 5);
    EXPECT_EQ(k->fmap_w_, FMap_t(1, 5, 5, 1, 1));
    EXPECT_EQ(k->pad_, Pad_t(Pad_t::PAD_MODE_FLOOR, 4, 4, 4, 4));
  }
}

TEST(TConv2dGeometry, IntInstancesByOpType) {
  // "transposed-conv2d" int instances follow the pad mode; the fix-point op keeps FLOOR.
  KernelGraph g;
  // Int element types alone do not switch off SAME: the pads are 2 and 1, and the output is 4 * 2
  // = 8.
  const TOps plain = build_t(g, {.input = {1, 4, 4, 1}, .weights = {1, 3, 3, 1}, .stride = {2, 2},
                                 .pad_mode = "SAME", .input_type = "INT8", .weights_type = "INT8", .out = {8, 8}});
  EXPECT_EQ((peek<wesk::cpu::TConv2d<int, int>>(plain.y)->pad_), Pad_t(Pad_t::PAD_MODE_SAME, 2, 2, 1, 1));
  KernelGraph gf;
  // The same pad_mode attribute on the fix op has no effect. Its output is the FLOOR size 9 where
  // SAME would give 8, and the check visit below accepts it.
  const TOps fixed = build_t(gf, {.op_type = "transposed-conv2d-fix", .input = {1, 4, 4, 1}, .weights = {1, 3, 3, 1},
                                  .stride = {2, 2}, .pad_mode = "SAME", .input_type = "INT8", .weights_type = "INT8",
                                  .out = {9, 9}});
  EXPECT_EQ((peek<wesk::cpu::TConv2dFix<int, int>>(fixed.y)->pad_), Pad_t(Pad_t::PAD_MODE_FLOOR, 2, 2, 2, 2));
  visit(make_kernel(fixed.y), 11);
}

TEST(TConv2dGeometry, WorkloadCountsTheInsertedZeros) {
  KernelGraph g;
  const TOps ops = build_t(g, {.input = {2, 4, 4, 3}, .weights = {5, 3, 3, 3}, .stride = {2, 2}, .out = {9, 9}});
  // Batch times kernel taps times output positions times output and input channels, 21870 in all.
  // Counting only real input pixels would give 2 * 4 * 4 * 9 * 5 * 3 = 4320. The LL keeps the
  // product in 64 bits.
  EXPECT_EQ(make_kernel(ops.y)->get_workload(), 2LL * 3 * 3 * 9 * 9 * 5 * 3);
}

// The refusals come at three stages: while the kernel is built, in the check run mode, and in an
// ordinary run. The call inside EXPECT_FATAL shows which one is meant.
TEST(TConv2dDeathTest, Refusals) {
  {
    KernelGraph g;
    // SAME works out its own pads, so a given top pad of 1 contradicts it and construction stops.
    const TOps ops = build_t(g, {.input = {1, 4, 4, 1}, .weights = {1, 3, 3, 1}, .stride = {2, 2},
                                 .pad = {0, 0, 1, 0}, .pad_mode = "SAME", .out = {8, 8}});
    EXPECT_FATAL(make_kernel(ops.y), "Check failed: pad_ == Pad_t(Pad_t::PAD_MODE_SAME, 0, 0, 0, 0) ");
  }
  {
    // The check run mode refuses an output the geometry does not give.
    KernelGraph g;
    // The height is 9 by the geometry. An ordinary run would take the smaller 8 as a crop, so only
    // mode 11 can catch this.
    const TOps ops = build_t(g, {.input = {1, 4, 4, 1}, .weights = {1, 3, 3, 1}, .stride = {2, 2}, .out = {8, 9}});
    EXPECT_FATAL(visit(make_kernel(ops.y), 11), "Check failed: dst_h == fmap_o_.h , 9 != 8");
  }
  {
    // An output beyond the geometry would read past the padded input: the run refuses it.
    KernelGraph g;
    // Ten rows at stride 1 under a kernel of 3 need (10 - 1) * 1 + 3 = 12 map rows, and the padded
    // map has 11.
    const TOps ops = build_t(g, {.input = {1, 4, 4, 1}, .weights = {1, 3, 3, 1}, .stride = {2, 2}, .out = {10, 9}});
    EXPECT_FATAL(run_op(ops.y), "Check failed: (fmap_o_.h - 1) * stride_.h + kernel_.h <= fmap_i_.h");
  }
  {
    // Grouped weights with fewer rows than output channels.
    KernelGraph g;
    // The callback replaces the output shape build_t derived from the 2 weight rows, which would
    // have had 2 channels, with one of 4.
    const TOps ops = build_t(g, {.input = {1, 3, 3, 4}, .weights = {2, 3, 3, 2}, .stride = {2, 2}, .group = 2,
                                 .out = {7, 7}},
                             [](OpBuilder& b) { b.output_shape({1, 7, 7, 4}); });
    EXPECT_FATAL(run_op(ops.y), "Check failed: fmap_w_.n == fmap_o_.c , 2 != 4");
  }
  {
    KernelGraph g;
    // The int instances of the plain op have no fix points to align a bias with the sums, so a
    // bias is fatal once the kernel runs.
    const TOps ops = build_t(g, {.input = {1, 3, 3, 1}, .weights = {1, 3, 3, 1}, .bias = true, .input_type = "INT8",
                                 .weights_type = "INT8", .out = {5, 5}});
    EXPECT_FATAL(run_op(ops.y), "Pls do not use conv_base's bias while do conv-fix!");
  }
  {
    // A float input with integer codes as weights would read floats as codes.
    KernelGraph g;
    // The type pair is rejected when the kernel is chosen, so no data has to be set.
    const TOps ops = build_t(g, {.input = {1, 3, 3, 1}, .weights = {1, 3, 3, 1}, .weights_type = "UINT8",
                                 .out = {5, 5}});
    EXPECT_FATAL(make_kernel(ops.y), "Not support TConv2d");
  }
}

// Checks which template instance a pair of tensor types leads to. BFLOAT16 tensors are computed in
// the float instance, and INT8 weights beside a FLOAT64 input are held as int.
TEST(TConv2dFactory, InstancesAndOneKernelPerOp) {
  struct Case {
    const char* input;
    const char* weights;
    // A lambda without captures converts to this pointer, which lets each row carry its own
    // dynamic_cast; the cast gives null for any other instance.
    bool (*is)(CPUOPBase*);
  };
  const Case cases[] = {
      {"FLOAT32", "FLOAT32", [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::TConv2d<float, float>*>(k) != nullptr; }},
      {"BFLOAT16", "BFLOAT16",
       [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::TConv2d<float, float>*>(k) != nullptr; }},
      {"FLOAT64", "INT8", [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::TConv2d<double, int>*>(k) != nullptr; }},
      {"INT8", "INT8", [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::TConv2d<int, int>*>(k) != nullptr; }},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    const TOps ops = build_t(g, {.input = {1, 2, 2, 1}, .weights = {1, 3, 3, 1}, .input_type = c.input,
                                 .weights_type = c.weights, .out = {4, 4}});
    CPUOPBase* first = make_kernel(ops.y);
    EXPECT_TRUE(c.is(first)) << c.input << " " << c.weights;
    // A second request for the same op returns the same object. Other tests rely on this when they
    // call make_kernel again instead of keeping the pointer.
    EXPECT_EQ(make_kernel(ops.y), first);
  }
}

// Repeated runs must not take further blocks from the memory pool. Stride, dilation and bias are
// all in use, so the spread input and the widened weights are both part of what is run.
TEST(TConv2dKernel, PoolBlocksStayFlatOverRuns) {
  KernelGraph g;
  // The extent is (3 - 1) * 2 + 1 = 5, so the full output is (8 - 1) * 2 + 5 = 19.
  const TOps ops = build_t(g, {.input = {1, 8, 8, 4}, .weights = {4, 3, 3, 4}, .stride = {2, 2},
                               .dilation = {2, 2}, .bias = true, .out = {19, 19}});
  set_words(ops.x, conv_ref::values_in<float>(8 * 8 * 4, 1, -3, 3));
  set_words(ops.w, conv_ref::values_in<float>(4 * 9 * 4, 2, -3, 3));
  set_words(ops.b, conv_ref::values_in<float>(4, 3, -3, 3));
  conv_ref::expect_pool_flat(ops.y, {3, 2, 0});
}

// Pins the relative order of the registered op types, not their absolute positions, so rows may be
// added in between.
TEST(TConv2dRegistrations, ThreeRowsInTheirPlaces) {
  const std::vector<std::string>& types = wesk::cpu::registered_op_types();
  // A type that is not registered gets the size of the list as its position.
  const auto at = [&](const std::string& type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(types.size());
  // Presence comes first: a missing type would count as last and could satisfy an order check when
  // it stands on the right-hand side.
  for (const char* type : {"depthwise-fix", "transposed-conv2d", "transposed-conv2d-fix"})
    EXPECT_LT(at(type), end) << type;
  EXPECT_LT(at("data-fix"), at("depthwise-fix"));
  EXPECT_LT(at("depthwise-fix"), at("dequantize-linear"));
  EXPECT_LT(at("squeeze"), at("transposed-conv2d"));
  EXPECT_LT(at("transposed-conv2d"), at("transposed-conv2d-fix"));
  EXPECT_LT(at("transposed-conv2d-fix"), at("transposed-depthwise-conv2d"));
}

// ---------------------------------------------------------------------------------------
// The fix-point kernel

using TFixII = wesk::cpu::TConv2dFix<int, int>;

// Opens the stage member of a fix kernel to the tests, as Peek does for the geometry.
template <typename K>
struct StagePeek : K {
  using K::K;
  using K::stage_;
};

// The kernel is a temporary, so its stage is returned by value. The stage is read straight after
// construction, with no run before it.
wesk::cpu::FixOutputStage stage_of(const tarq::Op* op) {
  return conv_ref::build_kernel<StagePeek<TFixII>>(op)->stage_;
}

// With a 1 x 1 weight and stride 1 an output pixel depends on one input pixel, so the stage can be
// worked out by hand. The fix points 2, 1, 1 and 1 make both shifts 2.
TSetup fix_setup(const std::string& nonlinear) {
  return {.op_type = "transposed-conv2d-fix", .input = {1, 2, 2, 1}, .weights = {1, 1, 1, 1}, .bias = true,
          .input_type = "INT8", .weights_type = "INT8", .out = {2, 2}, .nonlinear = nonlinear, .fp_input = 2,
          .fp_weights = 1, .fp_bias = 1, .fp_output = 1};
}

TEST(TConv2dFixParams, CodesSlopesAndShifts) {
  {
    KernelGraph g;
    // An empty name gives code 0, no nonlinearity. shift_bias is fp_input + fp_weights - fp_bias
    // and shift_cut is fp_input + fp_weights - fp_output.
    const wesk::cpu::FixOutputStage st = stage_of(build_t(g, fix_setup("")).y);
    EXPECT_EQ(st.nonlinear_type, 0);
    EXPECT_EQ(st.shift_bias, 2);  // 2 + 1 - 1
    EXPECT_EQ(st.shift_cut, 2);   // 2 + 1 - 1
  }
  {
    KernelGraph g;
    // The slope is prelu_in / 2^prelu_shift: 300 / 256 = 1.171875, which double holds exactly, so
    // EXPECT_EQ is fine.
    const TOps ops = build_t(g, fix_setup("PRELU"), [](OpBuilder& b) { b.attr("prelu_in", 300).attr("prelu_shift", 8); });
    EXPECT_EQ(stage_of(ops.y).alpha, 1.171875);
  }
  {
    // "shift_bias" on the op counts under HSIGMOID and HSWISH only.
    KernelGraph g;
    const TOps relu = build_t(g, fix_setup("RELU"), [](OpBuilder& b) { b.attr("shift_bias", 7); });
    // Still the 2 from the fix points; the 7 on the op is ignored.
    EXPECT_EQ(stage_of(relu.y).shift_bias, 2);
    for (const char* type : {"HSIGMOID", "HSWISH"}) {
      KernelGraph gh;
      const TOps ops = build_t(gh, fix_setup(type), [](OpBuilder& b) {
        b.attr("shift_bias", 7).attr("shift_cut", 3).attr("hsigmoid_in", 1).attr("shift_hsigmoid", 4).attr(
            "shift_hswish", 5);
      });
      const wesk::cpu::FixOutputStage st = stage_of(ops.y);
      // The op's 7 and 3 replace the derived 2 and 2.
      EXPECT_EQ(st.shift_bias, 7) << type;
      EXPECT_EQ(st.shift_cut, 3) << type;
    }
  }
}

// Names are matched by case, so "relu" is unknown. LEAKYRELU takes its slope from an attribute and
// has no default for it.
TEST(TConv2dFixDeathTest, NonlinearRefusals) {
  {
    KernelGraph g;
    const TOps ops = build_t(g, fix_setup("relu"));
    EXPECT_FATAL(make_kernel(ops.y), "Unsupported nonlinear type: relu.");
  }
  {
    KernelGraph g;
    const TOps ops = build_t(g, fix_setup("LEAKYRELU"));
    EXPECT_FATAL(make_kernel(ops.y), "Attrs doesn't contain attribute LEAKYRELU_alpha");
  }
  // The attributes each type needs, in the order of `types` below. Without them construction would
  // already stop on a missing attribute, and the check this test is about would not be reached.
  const std::function<void(OpBuilder&)> extras[] = {
      [](OpBuilder& b) { b.attr("prelu_in", 3).attr("prelu_shift", 2); },
      [](OpBuilder& b) {
        b.attr("shift_bias", 0).attr("shift_cut", 0).attr("hsigmoid_in", 0).attr("shift_hsigmoid", 0);
      },
      [](OpBuilder& b) {
        b.attr("shift_bias", 0).attr("shift_cut", 0).attr("hsigmoid_in", 0).attr("shift_hsigmoid", 0).attr(
            "shift_hswish", 0);
      },
  };
  const char* types[] = {"PRELU", "HSIGMOID", "HSWISH"};
  for (int i = 0; i < 3; ++i) {
    KernelGraph g;
    const TOps ops = build_t(g, fix_setup(types[i]), extras[i]);
    // Building the kernel succeeds for these three; it is mode 11 that turns their codes away.
    EXPECT_FATAL(visit(make_kernel(ops.y), 11),
                 "Check failed: nonlinear_type_ == 0 || nonlinear_type_ == 1 || nonlinear_type_ == 3 || "
                 "nonlinear_type_ == 4  not supported. ")
        << types[i];
  }
}

// The four codes the check admits, each checked and run: inputs x times the weight 4 plus
// the bias 1 at shift_bias 2, cut by 2^2, give x + 1 exactly; the codes' results worked out
// by hand (LEAKYRELU's slope 0.25; RELU6 bounds at 96, 6.0 at four fractional bits; the
// store saturates to int8).
TEST(TConv2dFixCheck, AdmitsFourCodesAndComputesThem) {
  struct Case {
    const char* nonlinear;
    std::vector<int> expected;
  };
  // The first pixel in full: -41 * 4 + 1 * 2^2 = -160, and -160 / 4 = -40. The last gives 128, one
  // beyond int8, so it is stored as 127 unless RELU6 has bounded it first.
  const std::vector<int> x = {-41, 20, 109, 127};  // x + 1: -40, 21, 110, 128
  const Case cases[] = {
      {"NONE", {-40, 21, 110, 127}},
      {"RELU", {0, 21, 110, 127}},
      {"LEAKYRELU", {-10, 21, 110, 127}},
      {"RELU6", {0, 21, 96, 96}},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    // Needed to build the LEAKYRELU kernel; the expected values of the other codes do not depend
    // on it.
    const TOps ops = build_t(g, fix_setup(c.nonlinear), [](OpBuilder& b) { b.attr("LEAKYRELU_alpha", 0.25f); });
    set_words(ops.x, x);
    set_words<int>(ops.w, {4});
    set_words<int>(ops.b, {1});
    CPUOPBase* kernel = make_kernel(ops.y);
    visit(kernel, 11);
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      // 99 is in none of the expected lists, so an unwritten element shows.
      set_words(ops.y, std::vector<int>(4, 99));
      visit(kernel, mode);
      EXPECT_EQ(words<int>(ops.y), c.expected) << c.nonlinear << ", run mode " << mode;
    }
  }
}

// The stage written out for an INT8 output under KVU_ROUND (ties toward plus infinity):
// x = (acc + bias * 2^shift_bias) / 2^shift_cut, the nonlinearity, rounded and saturated.
int stage_ref(double acc, double bias, int shift_bias, int shift_cut, const std::string& nonlinear, double alpha) {
  // Brings the bias to the scale of the sums before adding it. With acc 10, bias 37, shift_bias 1
  // and shift_cut 3: (10 + 74) / 8 = 10.5, stored as 11. ldexp also takes negative shifts.
  double x = (acc + bias * std::ldexp(1.0, shift_bias)) / std::ldexp(1.0, shift_cut);
  if (nonlinear == "RELU" && x < 0) x = 0;
  // The slope is applied to the unrounded value; rounding first could give a different code.
  if (nonlinear == "LEAKYRELU" && x < 0) x *= alpha;
  // Adding 0.5 and taking the floor sends ties upwards: -2.5 becomes -2, where rounding away from
  // zero would give -3. Clamping comes last, on the rounded value.
  return static_cast<int>(std::clamp(std::floor(x + 0.5), -128.0, 127.0));
}

// Puts the two references in line, scatter sums and then stage, with stride, pad and several
// channels, where the hand-worked cases use a single 1 x 1 weight.
TEST(TConv2dFix, EqualsTheScatterFormThroughTheStage) {
  for (const char* nonlinear : {"NONE", "RELU", "LEAKYRELU"}) {
    TSetup s{.op_type = "transposed-conv2d-fix", .input = {1, 3, 3, 2}, .weights = {3, 3, 3, 2}, .stride = {2, 2},
             .pad = {1, 1, 1, 1}, .bias = true, .input_type = "INT8", .weights_type = "INT8", .out = {5, 5},
             .nonlinear = nonlinear, .fp_input = 3, .fp_weights = 2, .fp_bias = 4, .fp_output = 2};
    KernelGraph g;
    const TOps ops = build_t(g, s, [](OpBuilder& b) { b.attr("LEAKYRELU_alpha", 0.25f); });
    const std::vector<int> x = conv_ref::values_in<int>(count_of(s.input), 21, -20, 20);
    const std::vector<int> w = conv_ref::values_in<int>(count_of(s.weights), 22, -9, 9);
    const std::vector<int> b = {37, -50, 3};
    set_words(ops.x, x);
    set_words(ops.w, w);
    set_words(ops.b, b);
    const std::vector<double> sums = scatter_reference(x, w, s);
    std::vector<int> expected;
    // The shifts follow from the setup's fix points: the bias is moved up by 3 + 2 - 4 = 1 and the
    // sum cut by 3 + 2 - 2 = 3. There are three output channels, so i % 3 picks the bias.
    for (size_t i = 0; i < sums.size(); ++i)
      expected.push_back(stage_ref(sums[i], b[i % 3], 3 + 2 - 4, 3 + 2 - 2, nonlinear, 0.25));
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      run_op(ops.y);
      EXPECT_EQ(words<int>(ops.y), expected) << nonlinear << ", run mode " << mode;
    }
  }
}

// Same stage and shifts as the int kernel, but the result is neither rounded nor saturated: 1 * 3
// + 4 = 7, and 7 / 4 stays 1.75.
TEST(TConv2dFix, FloatInstanceStoresFractions) {
  TSetup s = fix_setup("NONE");
  s.input_type = s.weights_type = "FLOAT32";
  KernelGraph g;
  const TOps ops = build_t(g, s);
  set_words<float>(ops.x, {1, 2, 3, -4});
  set_words<float>(ops.w, {3});
  set_words<float>(ops.b, {1});
  run_op(ops.y);
  // (x * 3 + 1 * 4) / 4
  EXPECT_EQ(words<float>(ops.y), (std::vector<float>{1.75f, 2.5f, 3.25f, -2.0f}));
}

// The ordinary path and the partial-sum path must give the same output from the same data, so both
// are held to one reference.
TEST(TConv2dFix, PartialSumPathAddsTheBiasOnce) {
  // Two input channels in two halves of one group, grid 2^0: the path's sums are the plain
  // sums plus the bias at the scale 2^(fp_input + fp_weights - fp_bias) = 2.
  TSetup s{.op_type = "transposed-conv2d-fix", .input = {1, 2, 2, 2}, .weights = {2, 1, 1, 2}, .bias = true,
           .input_type = "INT16", .weights_type = "INT16", .out = {2, 2}, .fp_input = 1, .fp_weights = 1,
           .fp_bias = 1, .fp_output = 0};
  for (bool psum : {false, true}) {
    KernelGraph g;
    const TOps ops = build_t(g, s, [psum](OpBuilder& b) {
      // One input channel per pass, so the two channels are summed in two passes. A bias added in
      // both would be counted twice.
      if (psum) b.attr("shift_psum", 0).attr("ic_iter", 1u);
    });
    const std::vector<int> x = {1, 2, 3, 4, -5, 6, 7, -8};
    const std::vector<int> w = {1, 2, -3, 1};
    const std::vector<int> b = {5, -7};
    set_words(ops.x, x);
    set_words(ops.w, w);
    set_words(ops.b, b);
    const std::vector<double> sums = scatter_reference(x, w, s);
    std::vector<int> expected;
    for (size_t i = 0; i < sums.size(); ++i) {
      // The first pixel, channel 0: 1 * 1 + 2 * 2 = 5, plus 5 * 2 is 15, and 15 / 4 = 3.75 rounds
      // to 4. With the bias added twice it would be 25 / 4 = 6.25, so 6.
      const double v = (sums[i] + b[i % 2] * 2.0) / 4.0;
      expected.push_back(static_cast<int>(std::floor(v + 0.5)));
    }
    run_op(ops.y);
    EXPECT_EQ(words<int>(ops.y), expected) << (psum ? "partial-sum path" : "ordinary path");
  }
}

}  // namespace
