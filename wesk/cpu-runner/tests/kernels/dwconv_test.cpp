// The depthwise convolutions: "depthwise-conv2d", "depthwise-conv1d", "depthwise-conv2d-fix",
// "transposed-depthwise-conv2d" and "transposed-depthwise-conv2d-fix". Every instance in
// every run mode against a plain depthwise loop written here; construction, refusals, the
// fix-point stage's parameter rules and the transposed geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "conv_reference.h"
#include "cpu_op_registrations.h"
#include "cpu_runner.h"
#include "kernel_harness.h"
#include "op/dwconv.h"
#include "op/dwconv1d_base.h"
#include "op/dwconv_fix.h"
#include "op/tdwconv.h"
#include "op/tdwconv_fix.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;
using conv_ref::count_of;
using conv_ref::type_name;
using wesk::cpu::CPUInputs;
using wesk::cpu::FMap_t;
using wesk::cpu::Pad_t;
using DwFF = wesk::cpu::DWConv<float, float>;
using DwII = wesk::cpu::DWConv<int, int>;
using Dw1FF = wesk::cpu::DWConv1d<float, float>;
using Dw1II = wesk::cpu::DWConv1d<int, int>;
using TdwFF = wesk::cpu::TDWConv<float, float>;
using DwFixII = wesk::cpu::DWConvFix<int, int>;
using TdwFixII = wesk::cpu::TDWConvFix<int, int>;

namespace {

// ---------------------------------------------------------------------------------------
// Graphs of one depthwise op

struct DwSetup {
  // Selects the layout of every list below: "depthwise-conv1d" reads n, w, c shapes and one-value
  // strides and dilations, every other type the 2-D layout. A type that ends in "-fix" also makes
  // build_dw use the fix points and `nonlinear`.
  std::string op_type = "depthwise-conv2d";
  std::vector<int> input = {};    // n, h, w, c (1-D: n, w, c)
  std::vector<int> weights = {};  // m, kh, kw, c (1-D: m, k, c)
  // Stride and dilation are listed width first, unlike the shapes, which are height first: {1, 2}
  // moves 1 to the right and 2 down. The 1-D op has one value, so a 1-D setup must replace these
  // two-value defaults and the four-value pad.
  std::vector<int> stride = {1, 1};
  std::vector<int> dilation = {1, 1};
  std::vector<int> pad = {0, 0, 0, 0};  // left, right, top, bottom (1-D: left, right)
  std::string pad_mode = "FLOOR";
  bool bias = false;
  std::string input_type = "FLOAT32";
  std::string weights_type = "FLOAT32";
  std::vector<int> output = {};  // forced output shape; none: the op's own inference
  // Fix-point ops
  std::string nonlinear = "NONE";
  // Read by build_dw only for the "-fix" types; in other setups they have no effect.
  int fp_input = 0, fp_weights = 0, fp_bias = 0, fp_output = 0;
};

bool one_d(const DwSetup& s) { return s.op_type == "depthwise-conv1d"; }
// The size test comes first because size() - 4 is unsigned: for a type of under four characters it
// would wrap and compare() would throw std::out_of_range.
bool fix(const DwSetup& s) { return s.op_type.size() > 4 && s.op_type.compare(s.op_type.size() - 4, 4, "-fix") == 0; }

// The ops of one built graph: input, weights, bias and the depthwise op itself. `b` stays null
// unless the setup asks for a bias, also when a caller attaches one of its own through `extra`.
struct DwOps {
  tarq::Op* x = nullptr;
  tarq::Op* w = nullptr;
  tarq::Op* b = nullptr;
  tarq::Op* y = nullptr;
};

// Turns a setup into data ops and one depthwise op that reads them. `extra` runs last before
// build(), so what it sets comes after the defaults here; fix_one relies on this to replace the
// output type.
DwOps build_dw(KernelGraph& g, const DwSetup& s, const std::function<void(OpBuilder&)>& extra = {}) {
  DwOps ops;
  ops.x = g.data("x", s.input, s.input_type);
  ops.w = g.data("w", s.weights, s.weights_type);
  // The multiplier is the first weights dimension and the channel count the last one in both
  // layouts, so these two lines serve 1-D and 2-D alike.
  const int m = s.weights[0];
  const int c = s.weights.back();
  OpBuilder op = g.op(s.op_type, "dw");
  op.input(ops.x).input("weights", ops.w).attr("stride", s.stride).attr("dilation", s.dilation).attr("pad", s.pad);
  op.attr("pad_mode", s.pad_mode);
  // "kernel" is given width first while the weights are m, kh, kw, c, hence index 2 before index
  // 1: weights {1, 3, 2, 2} give kernel {2, 3}. In 1-D the only extent is at index 1.
  if (one_d(s))
    op.attr("kernel", std::vector<int>{s.weights[1]});
  else
    op.attr("kernel", std::vector<int>{s.weights[2], s.weights[1]});
  // One bias value per output channel, in the weights' type: multiplier 2 on 3 channels takes 6
  // values.
  if (s.bias) {
    ops.b = g.data("b", {m * c}, s.weights_type);
    op.input("bias", ops.b);
  }
  // The fix points belong to the tensors of the data ops and to the output, so each op gets its
  // own. The bias op exists only when the setup asked for one, hence the null test.
  if (fix(s)) {
    set_fix_point(ops.x, s.fp_input);
    set_fix_point(ops.w, s.fp_weights);
    if (ops.b != nullptr) set_fix_point(ops.b, s.fp_bias);
    op.fix_point(s.fp_output).attr("nonlinear", s.nonlinear);
  }
  // The output has the input's type unless `extra` says otherwise; the shape is left to the op
  // definition when the setup forces none.
  op.output_type(s.input_type);
  if (!s.output.empty()) op.output_shape(s.output);
  if (extra) extra(op);
  ops.y = op.build();
  return ops;
}

// ---------------------------------------------------------------------------------------
// The plain depthwise loop: output channel c * M + m of position (n, oy, ox) sums, over ky
// and kx, input (n, oy * sh + ky * dh - top, ox * sw + kx * dw - left, c) (0 outside) times
// weights [m][ky][kx][c], each step in the instance's arithmetic.

struct DwGeometry {
  int n, h, w, c;  // input
  int oh, ow, m;   // output extent, multiplier
  int kh, kw;      // weights extent (not dilated)
  int sh, sw, dh, dw;
  // Only the leading pads are kept: they shift the window's start. The right and bottom pads count
  // solely towards oh and ow, which geometry_of has already worked out.
  int top, left;
};

// The expected values of most comparisons here. An empty `bias` means none. Taps outside the input
// take a step with 0, and the gaps of a dilated kernel are never visited, which gives the same
// result as zero taps as long as the input is finite.
template <typename T_in, typename T_w>
std::vector<T_in> dw_reference(const std::vector<T_in>& x, const std::vector<T_w>& w, const std::vector<T_w>& bias,
                               const DwGeometry& g) {
  // The cast to size_t on the first factor makes the whole product 64-bit on the usual platforms,
  // instead of an int product that could overflow.
  std::vector<T_in> out(static_cast<size_t>(g.n) * g.oh * g.ow * g.c * g.m);
  for (int n = 0; n < g.n; ++n)
    for (int oy = 0; oy < g.oh; ++oy)
      for (int ox = 0; ox < g.ow; ++ox)
        for (int c = 0; c < g.c; ++c)
          for (int m = 0; m < g.m; ++m) {
            // The sum is held in the output's own type between taps, so an int instance loses its
            // fraction at every step and not once at the end.
            T_in acc = 0;
            for (int ky = 0; ky < g.kh; ++ky)
              for (int kx = 0; kx < g.kw; ++kx) {
                // Input coordinates may be negative or past the end. With a top pad of 1, oy = 0
                // and ky = 0 give iy = -1, a padded row.
                const int iy = oy * g.sh + ky * g.dh - g.top, ix = ox * g.sw + kx * g.dw - g.left;
                const bool inside = iy >= 0 && iy < g.h && ix >= 0 && ix < g.w;
                // The index is only formed when the position is inside; the conditional keeps a
                // padded tap from reading out of the vector.
                const T_in v = inside ? x[((n * g.h + iy) * g.w + ix) * g.c + c] : T_in(0);
                acc = conv_ref::ref_step<T_in, T_w>(acc, v, w[((m * g.kh + ky) * g.kw + kx) * g.c + c]);
              }
            // The multiplier's outputs of one input channel lie side by side: with g.m = 2,
            // channel 1 gives output channels 2 and 3.
            const int oc = c * g.m + m;
            // The bias is added once, after the last tap, in float unless one of the two types is
            // double. Adding it before the taps would round differently and break the comparison
            // bit for bit.
            if (!bias.empty()) {
              using Wide =
                  std::conditional_t<std::is_same_v<T_in, double> || std::is_same_v<T_w, double>, double, float>;
              acc = static_cast<T_in>(static_cast<Wide>(acc) + static_cast<Wide>(bias[oc]));
            }
            out[((static_cast<size_t>(n) * g.oh + oy) * g.ow + ox) * g.c * g.m + oc] = acc;
          }
  return out;
}

// The geometry a setup gives for an instance (int instances keep FLOOR and the given pads).
DwGeometry geometry_of(const DwSetup& s, bool integral) {
  // Works out in one place the extents the kernel is expected to find for itself, from the setup's
  // width-first lists. `integral` is that of the input type, whatever the weights are.
  DwGeometry g{};
  if (one_d(s)) {
    // A 1-D op becomes a 2-D one of height 1: one row, kernel height 1, vertical stride and
    // dilation 1, no top pad. The same reference loop then serves both.
    g = {s.input[0], 1, s.input[1], s.input[2], 1, 0, s.weights[0], 1, s.weights[1], 1, s.stride[0], 1,
         s.dilation[0], 0, s.pad[0]};
  } else {
    // Index 1 of stride and dilation is the vertical value and goes first, to match the h, w order
    // of DwGeometry; pad index 2 is the top and index 0 the left. The zeros are the output
    // extents, filled in below.
    g = {s.input[0], s.input[1], s.input[2], s.input[3], 0, 0, s.weights[0], s.weights[1], s.weights[2],
         s.stride[1], s.stride[0], s.dilation[1], s.dilation[0], s.pad[2], s.pad[0]};
  }
  // The reach of a dilated kernel, gaps included: 3 taps at dilation 2 span (3 - 1) * 2 + 1 = 5.
  // The extents below need this reach, while the loop keeps the count of real taps.
  const int ekh = (g.kh - 1) * g.dh + 1, ekw = (g.kw - 1) * g.dw + 1;
  // Int instances ignore the pad mode altogether, so for them both flags are false and the last
  // formula applies with the given pads. PadModeByInstance checks the same of the kernels.
  const bool same = !integral && s.pad_mode == "SAME";
  const bool valid = !integral && s.pad_mode == "VALID";
  // `lead` comes in as the given left or top pad and is overwritten only for SAME.
  auto extent = [&](int in, int k, int st, int before, int after, int& lead) {
    // SAME rounds up: 7 wide at stride 2 gives 4 outputs, which need (4 - 1) * 2 + 3 - 7 = 2 of
    // padding for a kernel of 3, so lead 1. At 6 wide the total is 1 and lead 0: the odd element
    // goes after the data.
    if (same) {
      const int out = (in + st - 1) / st;
      // A stride larger than the kernel can make the need negative, as for 4 wide, kernel 1,
      // stride 2: 2 + 1 - 4 = -1. No padding is meant then, not a window that starts inside the
      // input.
      const int total = std::max((out - 1) * st + k - in, 0);
      lead = total / 2;
      return out;
    }
    // Adding the stride before the division counts the first window: 7 wide, kernel 3, stride 2
    // gives (7 - 3 + 2) / 2 = 3. The given pads are left out of the extent, so VALID setups have
    // to keep them at 0.
    if (valid) return (in - k + st) / st;
    return (in + before + after - k + st) / st;
  };
  g.ow = extent(g.w, ekw, g.sw, s.pad[0], s.pad[1], g.left);
  // The extent formula is not applied to the height of a 1-D op, which is 1 by definition.
  if (one_d(s))
    g.oh = 1;
  else
    g.oh = extent(g.h, ekh, g.sh, s.pad[2], s.pad[3], g.top);
  return g;
}

// The shape to force on the op, in its own rank. The channel count is that of the input times the
// multiplier.
std::vector<int> output_shape(const DwSetup& s, const DwGeometry& g) {
  if (one_d(s)) return {g.n, g.ow, g.c * g.m};
  return {g.n, g.oh, g.ow, g.c * g.m};
}

// Values of [-5, 5]: integers for int, with a fraction for float and double.
template <typename T>
std::vector<T> sample(size_t count, unsigned seed) {
  std::vector<T> v = conv_ref::values_in<T>(count, seed, -5, 5);
  // 0.37 and 0.11 have no exact binary form, so products and sums round at nearly every step. A
  // kernel that adds in another order or width is then likely to show in the bits; whole numbers
  // would hide it. A drawn 5 becomes 1.96.
  if constexpr (!std::is_integral_v<T>)
    for (T& e : v) e = static_cast<T>(e * 0.37 + 0.11);
  return v;
}

// Compares bytes and not values: 0 and -0 differ here, and a NaN equals one with the same bits.
// The sizes are compared first, since the loop reads both vectors up to the length of `a`.
template <typename T>
bool same_bits_all(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return false;
  return true;
}

// `name` is a borrowed pointer that is read when a failure is printed, so a name composed at run
// time must outlive the check.
struct DwCase {
  const char* name;
  DwSetup setup;
};

// The small shapes aim at the split into four tasks by output elements, rounded up. 1 x 1 x 5 x 3
// has 15 elements, so chunks of 4 cut through positions of 3 channels; 1 x 4 x 4 x 3 has 48, so
// chunks of 12 are whole rows; 2 elements leave tasks without work.
std::vector<DwCase> dw_cases_2d() {
  return {
      {"3x3, pad 1", {.input = {1, 5, 6, 3}, .weights = {1, 3, 3, 3}, .pad = {1, 1, 1, 1}}},
      {"multiplier 2 on 3 channels, stride 2, bias",
       {.input = {2, 7, 7, 3}, .weights = {2, 3, 3, 3}, .stride = {2, 2}, .pad = {1, 1, 1, 1}, .bias = true}},
      {"dilation 2 (5 x 5 with zero taps)", {.input = {1, 9, 8, 2}, .weights = {1, 3, 3, 2}, .dilation = {2, 2}}},
      {"SAME, stride 2", {.input = {1, 7, 6, 2}, .weights = {2, 3, 3, 2}, .stride = {2, 2}, .pad_mode = "SAME"}},
      {"VALID, stride {w 1, h 2}", {.input = {1, 7, 6, 2}, .weights = {1, 3, 2, 2}, .stride = {1, 2},
                                    .pad_mode = "VALID"}},
      {"fewer elements than tasks", {.input = {1, 1, 1, 1}, .weights = {2, 1, 1, 1}}},
      {"positions straddling chunks", {.input = {1, 1, 5, 3}, .weights = {1, 1, 1, 3}}},
      {"1x4x4x3, chunks of 12", {.input = {1, 4, 4, 3}, .weights = {1, 3, 3, 3}, .pad = {1, 1, 1, 1}}},
  };
}

// The same themes as in 2-D for the kernel with its own 1-D class. Every list is spelled out,
// since the defaults of DwSetup have the 2-D lengths.
std::vector<DwCase> dw_cases_1d() {
  // Sets the op type in one place; without it the setup would be read as 2-D, with its width taken
  // for a height.
  auto one = [](DwSetup s) {
    s.op_type = "depthwise-conv1d";
    return s;
  };
  return {
      {"k 3, pad 1, bias", one({.input = {2, 10, 3}, .weights = {1, 3, 3}, .stride = {1}, .dilation = {1},
                                .pad = {1, 1}, .bias = true})},
      {"multiplier 2 on 3 channels, stride 2",
       one({.input = {1, 11, 3}, .weights = {2, 3, 3}, .stride = {2}, .dilation = {1}, .pad = {1, 0}})},
      {"dilation 2", one({.input = {1, 9, 2}, .weights = {1, 3, 2}, .stride = {1}, .dilation = {2}, .pad = {0, 0}})},
      {"SAME, stride 3",
       one({.input = {1, 10, 2}, .weights = {1, 3, 2}, .stride = {3}, .dilation = {1}, .pad = {0, 0},
            .pad_mode = "SAME"})},
      {"VALID", one({.input = {1, 8, 2}, .weights = {2, 4, 2}, .stride = {2}, .dilation = {1}, .pad = {0, 0},
                     .pad_mode = "VALID"})},
      {"fewer elements than tasks",
       one({.input = {1, 1, 1}, .weights = {2, 1, 1}, .stride = {1}, .dilation = {1}, .pad = {0, 0}})},
      {"positions straddling chunks",
       one({.input = {1, 5, 3}, .weights = {1, 1, 3}, .stride = {1}, .dilation = {1}, .pad = {0, 0}})},
  };
}

// The case against the plain loop in every run mode of `modes`, under every cap of `caps`.
template <typename T_in, typename T_w>
void check_case(const DwCase& c, const std::vector<platform::os::CpuCap>& caps = {platform::os::current_cpu_cap()},
                const std::vector<int>& modes = {0, 1, 2, 3, 7}) {
  // A copy, because the types, the output and the bias are adapted to the instance, while the same
  // case serves all of them.
  DwSetup s = c.setup;
  s.input_type = type_name<T_in>();
  s.weights_type = type_name<T_w>();
  // Must follow the types and precede the build, which takes the forced output shape. The shape is
  // forced because int instances keep FLOOR: for 7 x 6, 3 x 3, stride 2 under SAME they give 3 x
  // 2, where a float instance gives 4 x 3.
  const DwGeometry g = geometry_of(s, std::is_integral_v<T_in>);
  s.output = output_shape(s, g);
  // An int output takes no bias.
  if (std::is_integral_v<T_in>) s.bias = false;
  KernelGraph graph;
  const DwOps ops = build_dw(graph, s);
  // Each tensor has its own seed, so that a kernel that mixed up input, weights and bias would not
  // meet equal values.
  const std::vector<T_in> x = sample<T_in>(count_of(s.input), 1);
  const std::vector<T_w> w = sample<T_w>(count_of(s.weights), 2);
  const std::vector<T_w> b = s.bias ? sample<T_w>(static_cast<size_t>(g.c * g.m), 3) : std::vector<T_w>{};
  set_words(ops.x, x);
  set_words(ops.w, w);
  if (s.bias) set_words(ops.b, b);
  // Computed once, outside the loops: neither the cap nor the run mode may change a single bit of
  // the result.
  const std::vector<T_in> expected = dw_reference(x, w, b, g);
  // One kernel object goes through all caps and run modes, so a run that left something behind in
  // it would disturb the next one.
  CPUOPBase* kernel = make_kernel(ops.y);
  for (platform::os::CpuCap cap : caps) {
    // The cap is in force for this iteration only, around every run mode below.
    platform::os::ScopedCpuCap scoped(cap);
    for (int mode : modes) {
      ScopedRunMode run_mode(mode);
      // The output is overwritten before each run; otherwise elements a run mode failed to write
      // would still hold the right values from the run before.
      set_words(ops.y, std::vector<T_in>(expected.size(), T_in(99)));
      visit(kernel);
      EXPECT_TRUE(same_bits_all(words<T_in>(ops.y), expected))
          << c.name << ", cap " << conv_ref::cap_name(cap) << ", run mode " << mode;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Every instance, every run mode

template <typename Pair>
class DwConvInstances : public ::testing::Test {};
// One test class per pair of input and weights type; the pair's In and W members name the template
// arguments of check_case.
TYPED_TEST_SUITE(DwConvInstances, conv_ref::ConvInstances);

// Runs under the current cap only, with check_case's default run modes. The sweep over all caps
// and channel counts is left to DwConvVectorInstances, which covers the types with vector code.
TYPED_TEST(DwConvInstances, TwoDEqualsTheReferenceInEveryRunMode) {
  for (const DwCase& c : dw_cases_2d()) check_case<typename TypeParam::In, typename TypeParam::W>(c);
}

// Goes through DWConv1d, with the reference fed the height-1 geometry that geometry_of makes for
// 1-D setups.
TYPED_TEST(DwConvInstances, OneDEqualsTheReferenceInEveryRunMode) {
  for (const DwCase& c : dw_cases_1d()) check_case<typename TypeParam::In, typename TypeParam::W>(c);
}

TEST(DwConvNumerics, IntOutputTruncatesAfterEveryTap) {
  for (const char* type : {"depthwise-conv2d", "depthwise-conv1d"}) {
    KernelGraph g;
    // The weights keep the default FLOAT32, so this is an int input with float weights, the mix in
    // which a step can have a fraction to lose.
    DwSetup s{.op_type = type, .input = {1, 1, 2, 1}, .weights = {1, 1, 2, 1}, .input_type = "INT8"};
    // The whole setup is replaced, since the 1-D op needs other ranks and list lengths; the loop's
    // op type is passed again.
    if (one_d(s)) s = {.op_type = type, .input = {1, 2, 1}, .weights = {1, 2, 1}, .stride = {1}, .dilation = {1},
                       .pad = {0, 0}, .input_type = "INT8"};
    const DwOps ops = build_dw(g, s);
    set_words<int>(ops.x, {1, 1});
    set_words<float>(ops.w, {0.6f, 0.6f});
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      run_op(ops.y);
      // 0 + 0.6 truncates to 0 twice; the exact 1.2 would give 1.
      EXPECT_EQ(words<int>(ops.y), std::vector<int>{0}) << type << ", run mode " << mode;
    }
  }
}

// The zeros between dilated taps take part in the sum as real products. 0 * NaN is NaN, so a
// kernel that skipped the gaps would give another result.
TEST(DwConvNumerics, NaNUnderAZeroTapGivesNaN) {
  for (const char* type : {"depthwise-conv2d", "depthwise-conv1d"}) {
    KernelGraph g;
    // Taps 0 and 2 of a dilated kernel; the gap lies on the NaN.
    DwSetup s{.op_type = type, .input = {1, 1, 3, 1}, .weights = {1, 1, 2, 1}, .dilation = {2, 1}};
    if (one_d(s))
      s = {.op_type = type, .input = {1, 3, 1}, .weights = {1, 2, 1}, .stride = {1}, .dilation = {2}, .pad = {0, 0}};
    const DwOps ops = build_dw(g, s);
    // The dilated kernel is {1, 0, 1} over {1, NaN, 3}. Summing only the real taps would give 1 +
    // 3 = 4; with the gap's product the result is NaN.
    set_words<float>(ops.x, {1, limits::kNaNf, 3});
    set_words<float>(ops.w, {1, 1});
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      run_op(ops.y);
      const std::vector<float> y = words<float>(ops.y);
      ASSERT_EQ(y.size(), 1u);
      // isnan and not a comparison, because a NaN is unequal to every value, itself included.
      EXPECT_TRUE(std::isnan(y[0])) << type << ", run mode " << mode;
    }
  }
}

// Where two NaNs meet in a product (input 0xffc00000, weight 0x7fc01234), the path's operand
// order would pick one: every NaN result is stored as the canonical quiet NaN, under every
// cap, in run modes 0 and 3, for one position and for runs of four, with and without a bias,
// channels of whole vectors and of their rests.
template <typename T_in, typename T_w>
void check_canonical_nan() {
  using Bits = std::conditional_t<sizeof(T_in) == 8, std::uint64_t, std::uint32_t>;
  using WBits = std::conditional_t<sizeof(T_w) == 8, std::uint64_t, std::uint32_t>;
  // bit_cast builds the NaN from its pattern, where arithmetic or a literal might settle on
  // another one. The input has the sign bit set, the weight a payload of 0x1234.
  const T_in x = std::bit_cast<T_in>(Bits(sizeof(T_in) == 8 ? 0xfff8000000000000 : 0xffc00000));
  const T_w w = std::bit_cast<T_w>(WBits(sizeof(T_w) == 8 ? 0x7ff8000000001234 : 0x7fc01234));
  // Sign clear and no payload: neither operand has these bits, so a result that merely passes one
  // of them on fails the comparison.
  const Bits want = Bits(sizeof(T_in) == 8 ? 0x7ff8000000000000 : 0x7fc00000);
  // 16 channels fill whole vectors of 4, 8 or 16 lanes; 5 and 21 leave rests, and 1 is nothing but
  // a rest. Both the vector code and the code for the rests have to store the same NaN.
  for (int channels : {1, 5, 16, 21})
    for (int width : {1, 6})
      for (bool bias : {false, true}) {
        KernelGraph g;
        // One row with a 3 x 3 kernel and pads of 1 keeps the output at 1 x width x channels. Each
        // window covers at least one real pixel, so every output element has a NaN in its sum.
        DwSetup s{.input = {1, 1, width, channels}, .weights = {1, 3, 3, channels}, .pad = {1, 1, 1, 1},
                  .bias = bias, .input_type = type_name<T_in>(), .weights_type = type_name<T_w>()};
        const DwOps ops = build_dw(g, s);
        set_words(ops.x, std::vector<T_in>(count_of(s.input), x));
        set_words(ops.w, std::vector<T_w>(count_of(s.weights), w));
        // A finite bias keeps the sum NaN but adds one more step in which the NaN's bits could
        // change.
        if (bias) set_words(ops.b, std::vector<T_w>(static_cast<size_t>(channels), T_w(1)));
        CPUOPBase* kernel = make_kernel(ops.y);
        for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
          platform::os::ScopedCpuCap scoped(cap);
          for (int mode : {0, 3}) {
            ScopedRunMode run_mode(mode);
            visit(kernel);
            const std::vector<T_in> y = words<T_in>(ops.y);
            // Confirms the count first: an empty or short output would otherwise pass the loop
            // below without a comparison.
            ASSERT_EQ(y.size(), static_cast<size_t>(width * channels));
            // Compared as integers, since two NaNs never compare equal as floating-point values.
            for (size_t i = 0; i < y.size(); ++i)
              ASSERT_EQ(std::bit_cast<Bits>(y[i]), want)
                  << type_name<T_in>() << "/" << type_name<T_w>() << ", " << channels << " channels, width "
                  << width << (bias ? ", bias" : "") << ", cap " << conv_ref::cap_name(cap) << ", run mode "
                  << mode << ", element " << i;
          }
        }
      }
}

// The third pair stores float results from double weights, so the pattern is judged in the
// output's width and not in that of the weights.
TEST(DwConvNumerics, EveryNaNResultHasTheCanonicalBits) {
  check_canonical_nan<float, float>();
  check_canonical_nan<double, double>();
  check_canonical_nan<float, double>();
}

// The 1 x 1 weights of 1 leave y = x + bias of the channel: 1 + 10 = 11, 2 + 20 = 22. The second
// batch item starts again at bias 10 (5 + 10 = 15), so the bias follows the channel and not the
// running element.
TEST(DwConvNumerics, FloatBiasPerChannel) {
  KernelGraph g;
  DwSetup s{.input = {2, 1, 2, 2}, .weights = {1, 1, 1, 2}, .bias = true};
  const DwOps ops = build_dw(g, s);
  set_words<float>(ops.x, {1, 2, 3, 4, 5, 6, 7, 8});
  set_words<float>(ops.w, {1, 1});
  set_words<float>(ops.b, {10, 20});
  run_op(ops.y);
  EXPECT_EQ(words<float>(ops.y), (std::vector<float>{11, 22, 13, 24, 15, 26, 17, 28}));
}

// ---------------------------------------------------------------------------------------
// Construction

template <typename K>
struct Peek : K {
  using K::K;
  using K::fmap_b_;
  using K::fmap_i_;
  using K::fmap_o_;
  using K::fmap_w_;
  using K::has_bias_;
  using K::kernel_;
  using K::pad_;
  using K::raw_fmap_i_;
  using K::stride_;
  using K::dilation_;
  using K::thread_workload_;
  using K::get_workload;
};

// Constructs the kernel class directly instead of through make_kernel, so the caller has to choose
// the K that fits the op's types. Peek's using-declarations make the listed members public for the
// tests to read.
template <typename K>
std::unique_ptr<Peek<K>> peek(const tarq::Op* op) {
  return std::make_unique<Peek<K>>(op->get_graph()->get_leaf_subgraph(op), op, CPUInputs{}, nullptr);
}

TEST(DwConvConstruction, TaskChunksAreExact) {
  struct Case {
    const char* name;
    DwSetup setup;
    // Expected elements per task: the output count divided by four, rounded up. 192 gives 48 and
    // 193 gives 49. 2^24 + 1 is the first integer that a float cannot hold; a division in float
    // would lose the last element and give 2^22.
    std::int64_t chunk;
  };
  const Case cases[] = {
      {"192 outputs", {.input = {1, 8, 8, 3}, .weights = {1, 1, 1, 3}, .output = {1, 8, 8, 3}}, 48},
      {"193 outputs", {.input = {1, 1, 193, 1}, .weights = {1, 1, 1, 1}, .output = {1, 1, 193, 1}}, 49},
      {"1-D 10 outputs",
       {.op_type = "depthwise-conv1d", .input = {1, 10, 1}, .weights = {1, 1, 1}, .stride = {1}, .dilation = {1},
        .pad = {0, 0}, .output = {1, 10, 1}},
       3},
      {"1-D 2^24 + 1 outputs",
       {.op_type = "depthwise-conv1d", .input = {1, (1 << 24) + 1, 1}, .weights = {1, 1, 1}, .stride = {1},
        .dilation = {1}, .pad = {0, 0}, .output = {1, (1 << 24) + 1, 1}},
       (1 << 22) + 1},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    const DwOps ops = build_dw(g, c.setup);
    // The 1-D op has its own kernel class, so the setup decides which one is built; the member
    // read is the same.
    const std::int64_t chunk = one_d(c.setup) ? peek<Dw1FF>(ops.y)->thread_workload_
                                              : peek<DwFF>(ops.y)->thread_workload_;
    EXPECT_EQ(chunk, c.chunk) << c.name;
  }
}

TEST(DwConvConstruction, PadModeByInstance) {
  // SAME on a 7 x 7 input, 3 x 3, stride 2: float ops resolve pads 1 on every side; int ops
  // keep FLOOR and the given pads.
  KernelGraph g;
  // SAME with given pads of 0, so that the pads seen afterwards can only have been resolved by the
  // kernel.
  DwSetup s{.input = {1, 7, 7, 2}, .weights = {1, 3, 3, 2}, .stride = {2, 2}, .pad = {0, 0, 0, 0}, .pad_mode = "SAME"};
  const DwOps ops = build_dw(g, s);
  const auto f = peek<DwFF>(ops.y);
  EXPECT_EQ(f->pad_, Pad_t(Pad_t::PAD_MODE_SAME, 1, 1, 1, 1));
  // fmap_i_ holds the padded extent: 7 + 1 + 1 = 9 in each direction. The arguments of FMap_t are
  // n, h, w, then 1, then the channels.
  EXPECT_EQ(f->fmap_i_, FMap_t(1, 9, 9, 1, 2));
  KernelGraph gi;
  // Only the types change; the graph is rebuilt from the same setup, so the different pads below
  // come from the instance alone.
  s.input_type = s.weights_type = "INT8";
  const DwOps int_ops = build_dw(gi, s);
  const auto i = peek<DwII>(int_ops.y);
  EXPECT_EQ(i->pad_, Pad_t(Pad_t::PAD_MODE_FLOOR, 0, 0, 0, 0));
  EXPECT_EQ(i->fmap_i_, FMap_t(1, 7, 7, 1, 2));
  // 1-D: int stays FLOOR, float resolves.
  DwSetup s1{.op_type = "depthwise-conv1d", .input = {1, 10, 2}, .weights = {1, 3, 2}, .stride = {1},
             .dilation = {1}, .pad = {0, 0}, .pad_mode = "SAME"};
  KernelGraph g1;
  // SAME at stride 1 keeps 10 outputs, which a kernel of 3 needs 12 inputs for: (10 - 1) * 1 + 3.
  // The int kernel below stays at 10.
  EXPECT_EQ(peek<Dw1FF>(build_dw(g1, s1).y)->fmap_i_, FMap_t(1, 1, 12, 1, 2));
  s1.input_type = s1.weights_type = "INT8";
  KernelGraph g2;
  EXPECT_EQ(peek<Dw1II>(build_dw(g2, s1).y)->fmap_i_, FMap_t(1, 1, 10, 1, 2));
}

TEST(DwConvConstruction, GeometryAndWorkload) {
  KernelGraph g;
  // Four different pads, so that a swap of any two would show in the Pad_t compared below, which
  // takes left, top, right, bottom.
  DwSetup s{.input = {1, 10, 10, 16}, .weights = {1, 3, 3, 16}, .stride = {1, 1}, .pad = {1, 2, 3, 4}};
  // Forced to 8 x 8, smaller than the 15 x 11 the padded geometry allows; the expected workload
  // uses this output.
  s.output = {1, 8, 8, 16};
  const DwOps ops = build_dw(g, s);
  const auto k = peek<DwFF>(ops.y);
  // "pad" is left, right, top, bottom.
  EXPECT_EQ(k->pad_, Pad_t(Pad_t::PAD_MODE_FLOOR, 1, 3, 2, 4));
  EXPECT_FALSE(k->has_bias_);
  // Without a bias the map stays default-constructed.
  EXPECT_EQ(k->fmap_b_, FMap_t());
  // 2 * 3 * 3 * 8 * 8 * 16
  EXPECT_EQ(k->get_workload(), 18432);

  KernelGraph g2;
  // Stride {1, 2} is width 1, height 2, and dilation 2 turns the 3 x 3 kernel into 5 x 5. The
  // kernel's fields are expected to hold the dilated extents, not the attribute's.
  DwSetup d{.input = {1, 9, 9, 2}, .weights = {1, 3, 3, 2}, .stride = {1, 2}, .dilation = {2, 2}};
  const DwOps ops2 = build_dw(g2, d);
  const auto k2 = peek<DwFF>(ops2.y);
  EXPECT_EQ(k2->kernel_.h, 5);
  EXPECT_EQ(k2->kernel_.w, 5);
  EXPECT_EQ(k2->fmap_w_, FMap_t(1, 5, 5, 1, 2));
  EXPECT_EQ(k2->stride_.h, 2);
  EXPECT_EQ(k2->stride_.w, 1);

  KernelGraph g3;
  DwSetup d1{.op_type = "depthwise-conv1d", .input = {2, 10, 8}, .weights = {2, 3, 8}, .stride = {1},
             .dilation = {2}, .pad = {1, 2}, .bias = true};
  const DwOps ops3 = build_dw(g3, d1);
  const auto k3 = peek<Dw1FF>(ops3.y);
  // The raw map is the input as given, 10 wide; fmap_i_ adds the pads, 10 + 1 + 2 = 13. Dilation 2
  // makes the kernel of 3 reach 5, and the bias has 2 * 8 = 16 channels.
  EXPECT_EQ(k3->raw_fmap_i_, FMap_t(2, 1, 10, 1, 8));
  EXPECT_EQ(k3->fmap_i_, FMap_t(2, 1, 13, 1, 8));
  EXPECT_EQ(k3->fmap_w_, FMap_t(2, 1, 5, 1, 8));
  EXPECT_EQ(k3->kernel_.w, 5);
  EXPECT_EQ(k3->fmap_b_, FMap_t(1, 1, 1, 1, 16));
  // The last factor is the 8 channels of the weights, not the 16 of the output.
  EXPECT_EQ(k3->get_workload(), 2 * 5 * k3->fmap_o_.w * 8);
}

// Replaces an op's output tensor by one of another shape (same name, type and attributes):
// shapes the op definitions would not infer.
void reshape(tarq::Op* op, const std::vector<int>& shape) {
  const tarq::Tensor* old = op->get_output_tensor();
  auto tensor = tarq::Tensor::create(old->get_name(), shape, old->get_data_type());
  // All that is wanted from `old` is taken over before the replacement below, after which the
  // pointer is not used again. Only the description moves to the new tensor; the tests that call
  // this expect a refusal and set no values afterwards.
  tensor->set_attrs(old->get_attrs());
  op->replace_output_tensor(std::move(tensor));
}

// A valid 1 x 1 setup that the refusal tests copy and then damage in one respect, so that the
// message can only come from that change.
const DwSetup kPlain2d{.input = {1, 4, 4, 2}, .weights = {1, 1, 1, 2}};
const DwSetup kPlain1d{.op_type = "depthwise-conv1d", .input = {1, 4, 2}, .weights = {1, 1, 2}, .stride = {1},
                       .dilation = {1}, .pad = {0, 0}};

TEST(DwConvConstructionDeathTest, RefusesRanksAndListSizes) {
  struct Case {
    const char* name;
    DwSetup setup;
    // Applied after the build, because the damaged shapes and attributes must reach the kernel
    // without passing through the op definition.
    std::function<void(const DwOps&)> after;  // changes the built graph
    std::string text;
  };
  const Case cases[] = {
      {"3-D input", kPlain2d, [](const DwOps& o) { reshape(o.x, {1, 4, 2}); },
       "Check failed: tarq_tensor_i_dims.size() >= 4 , 3 < 4"},
      {"3-D output", kPlain2d, [](const DwOps& o) { reshape(o.y, {1, 4, 2}); },
       "Check failed: tarq_tensor_o_dims.size() >= 4 , 3 < 4"},
      {"one stride value", kPlain2d, [](const DwOps& o) { o.y->set_attr("stride", std::vector<int>{1}); },
       "Check failed: stride.size() >= 2"},
      {"one kernel value", kPlain2d, [](const DwOps& o) { o.y->set_attr("kernel", std::vector<int>{1}); },
       "Check failed: kernel.size() >= 2"},
      {"three pad values", kPlain2d, [](const DwOps& o) { o.y->set_attr("pad", std::vector<int>{0, 0, 0}); },
       "Check failed: pad.size() >= 4"},
      {"1-D 4-D input", kPlain1d, [](const DwOps& o) { reshape(o.x, {1, 1, 4, 2}); },
       "Check failed: tarq_tensor_i_dims.size() <= 3 , 4 > max_dim"},
      {"1-D 4-D output", kPlain1d, [](const DwOps& o) { reshape(o.y, {1, 1, 4, 2}); },
       "Check failed: tarq_tensor_o_dims.size() <= 3 , 4 != max_dim"},
      {"1-D no pad value", kPlain1d, [](const DwOps& o) { o.y->set_attr("pad", std::vector<int>{0}); },
       "Check failed: pad.size() >= 2"},
      {"1-D no stride value", kPlain1d, [](const DwOps& o) { o.y->set_attr("stride", std::vector<int>{}); },
       "Check failed: stride.size() >= 1"},
      {"1-D VALID with a pad", kPlain1d,
       [](const DwOps& o) {
         // Both attributes change: VALID allows no pad, so a left pad of 1 is what the check
         // rejects.
         o.y->set_attr("pad_mode", std::string("VALID"));
         o.y->set_attr("pad", std::vector<int>{1, 0});
       },
       "Check failed: pad.l == 0 "},
  };
  // The order matters: build a valid graph, damage it, then construct. Only make_kernel is inside
  // EXPECT_FATAL, so the refusal has to come from construction and not from a run.
  for (const Case& c : cases) {
    KernelGraph g;
    const DwOps ops = build_dw(g, c.setup);
    c.after(ops);
    EXPECT_FATAL(make_kernel(ops.y), c.text) << c.name;
  }
  // A bias of 2 dims.
  KernelGraph g;
  DwSetup s = kPlain2d;
  s.bias = true;
  const DwOps ops = build_dw(g, s);
  // {1, 2} still holds the two values the two output channels need, so the rank alone is at fault.
  reshape(ops.b, {1, 2});
  EXPECT_FATAL(make_kernel(ops.y), "Check failed: tarq_tensor_i_dims.size() == 1 , 2 != 1");
}

// ---------------------------------------------------------------------------------------
// Refusals of a run and of check_param

TEST(DwConvDeathTest, IntOutputWithABiasDies) {
  // Covers the plain ops only. The "-fix" ops do take a bias with int data, shifted by their
  // stage, as ShiftBiasAttributeByKernel shows.
  for (const char* type : {"depthwise-conv2d", "transposed-depthwise-conv2d", "depthwise-conv1d"}) {
    KernelGraph g;
    DwSetup s{.op_type = type, .input = {1, 2, 2, 1}, .weights = {1, 1, 1, 1}, .bias = true, .input_type = "INT8",
              .weights_type = "INT8", .output = {1, 2, 2, 1}};
    if (one_d(s))
      s = {.op_type = type, .input = {1, 2, 1}, .weights = {1, 1, 1}, .stride = {1}, .dilation = {1}, .pad = {0, 0},
           .bias = true, .input_type = "INT8", .weights_type = "INT8", .output = {1, 2, 1}};
    const DwOps ops = build_dw(g, s);
    EXPECT_FATAL(run_op(ops.y), "Pls do not use dwconv_base's bias while do dwconv-fix!") << type;
  }
}

// Geometry the kernel cannot compute in bounds is refused before any element is written,
// in every run mode.
TEST(DwConvDeathTest, DwconvRefusesGeometry) {
  struct Case {
    const char* name;
    DwSetup setup;
    // Given apart from the setup because the shape is imposed after the build; setup.output would
    // go through the op definition.
    std::vector<int> output;   // the output reshaped to this after the build
    std::vector<int> weights;  // the weights likewise, when not empty
    std::string text;
  };
  // The bounds are those of the last window. "Output too high" asks for 3 rows of a 4-row input:
  // (3 - 1) * 1 + 3 = 5 > 4. In the transposed case 2 inputs at stride 2 spread to 3 and get 2
  // more on either side, 7 in all, while 6 outputs need 5 + 3 = 8.
  const Case cases[] = {
      {"output channels", {.input = {1, 4, 4, 2}, .weights = {2, 1, 1, 2}}, {1, 4, 4, 3}, {},
       "Check failed: fmap_w_.n * fmap_w_.c == fmap_o_.c , 2*2 != 3"},
      {"weights channels", {.input = {1, 4, 4, 2}, .weights = {2, 1, 1, 2}}, {1, 4, 4, 2}, {2, 1, 1, 1},
       "Check failed: fmap_w_.c == fmap_i_.c , 1 != 2"},
      {"batch", {.input = {1, 4, 4, 1}, .weights = {1, 1, 1, 1}}, {2, 4, 4, 1}, {},
       "Check failed: fmap_o_.n == fmap_i_.n"},
      {"output too high", {.input = {1, 4, 4, 1}, .weights = {1, 3, 3, 1}}, {1, 3, 2, 1}, {},
       "Check failed: (fmap_o_.h - 1) * stride_.h + fmap_w_.h <= fmap_i_.h"},
      {"output too wide", {.input = {1, 4, 4, 1}, .weights = {1, 3, 3, 1}}, {1, 2, 3, 1}, {},
       "Check failed: (fmap_o_.w - 1) * stride_.w + fmap_w_.w <= fmap_i_.w"},
      {"transposed output too wide",
       {.op_type = "transposed-depthwise-conv2d", .input = {1, 2, 2, 1}, .weights = {1, 3, 3, 1}, .stride = {2, 2}},
       {1, 5, 6, 1}, {}, "Check failed: (fmap_o_.w - 1) * stride_.w + fmap_w_.w <= fmap_i_.w"},
      {"1-D output too wide", kPlain1d, {1, 5, 2}, {},
       "Check failed: (fmap_o_.w - 1) * stride_.w + fmap_w_.w <= fmap_i_.w"},
  };
  for (const Case& c : cases)
    for (int mode : {0, 3}) {
      // Graph and shapes are made anew for each run mode, with the run mode in force only around
      // the run.
      KernelGraph g;
      const DwOps ops = build_dw(g, c.setup);
      reshape(ops.y, c.output);
      if (!c.weights.empty()) reshape(ops.w, c.weights);
      ScopedRunMode run_mode(mode);
      EXPECT_FATAL(run_op(ops.y), c.text) << c.name << ", run mode " << mode;
    }
  // Window attributes the op definition refuses, set on a built op.
  const std::pair<const char*, std::string> attrs[] = {
      {"stride", "Check failed: stride_.h >= 1 && stride_.w >= 1"},
      {"dilation", "Check failed: kernel_.dilation_h >= 1 && kernel_.dilation_w >= 1"},
  };
  // Each attribute is set to {1, 0}, width 1 and height 0, so the check has to look at the second
  // value too.
  for (const auto& [name, text] : attrs)
    for (const char* type : {"depthwise-conv2d", "transposed-depthwise-conv2d"}) {
      KernelGraph g;
      DwSetup s{.op_type = type, .input = {1, 4, 4, 1}, .weights = {1, 1, 1, 1}, .output = {1, 4, 4, 1}};
      const DwOps ops = build_dw(g, s);
      // Set on the finished op, past the op definition. The other setup values are valid for both
      // op types, with 1 x 1 weights and a 4 x 4 output.
      ops.y->set_attr(name, std::vector<int>{1, 0});
      // The transposed kernel's stride is the spread of its input.
      const std::string expected =
          std::string(type) == "depthwise-conv2d" || std::string(name) == "dilation"
              ? text
              : "Check failed: dilation_.h >= 1 && dilation_.w >= 1 && dilation_.d >= 1";
      EXPECT_FATAL(run_op(ops.y), expected) << name << " " << type;
    }
}

TEST(DwConvConstructionDeathTest, RefusesBuffersOfOtherElements) {
  // A FLOAT64 bias under <float,float> would be read in words of the wrong size.
  KernelGraph g;
  DwSetup s{.input = {1, 2, 2, 2}, .weights = {1, 1, 1, 2}};
  // The setup leaves `bias` off and the bias comes through `extra`, since build_dw would give it
  // the weights' type. Its two elements fit the two channels; only the element type is wrong.
  const DwOps ops = build_dw(g, s, [&g](OpBuilder& op) { op.input("bias", g.data("b", {2}, "FLOAT64")); });
  EXPECT_FATAL(make_kernel(ops.y), "Check failed: DWConv<float,float> bias holds float elements , b is FLOAT64");
}

TEST(DwConvDeathTest, ShortBiasIsRefused) {
  KernelGraph g;
  DwSetup s{.input = {1, 2, 2, 2}, .weights = {1, 1, 1, 2}, .bias = true};
  const DwOps ops = build_dw(g, s);
  // Still one dimension, so the rank check of construction is met and the refusal is about the
  // length: 1 value for 2 output channels.
  reshape(ops.b, {1});
  EXPECT_FATAL(run_op(ops.y), "Check failed: fmap_b_.c >= fmap_o_.c , 1 < 2");
}

TEST(DwConvDeathTest, CheckParamTexts) {
  struct Case {
    const char* name;
    DwSetup setup;
    std::vector<int> output;
    std::string text;
  };
  // check_param demands the exact extent where a run only demands that the windows fit. The
  // "height" case has 1 row where (4 - 3) / 1 + 1 = 2 are expected: in bounds for a run, refused
  // here.
  const Case cases[] = {
      {"height", {.input = {1, 4, 4, 1}, .weights = {1, 3, 3, 1}}, {1, 1, 2, 1},
       "Check failed: dst_h == fmap_o_.h , 2 != 1"},
      {"n*c", {.input = {1, 4, 4, 2}, .weights = {2, 1, 1, 2}}, {1, 4, 4, 3},
       "Check failed: fmap_w_.n * fmap_w_.c == fmap_o_.c , 2*2 != 3"},
      {"1-D width", kPlain1d, {1, 3, 2}, "Check failed: dst_w == fmap_o_.w , 4 != 3"},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    const DwOps ops = build_dw(g, c.setup);
    reshape(ops.y, c.output);
    // Mode 11 takes visit() to the parameter check instead of a computation, so no tensor values
    // need to be set.
    EXPECT_FATAL(visit(make_kernel(ops.y), 11), c.text) << c.name;
  }
}

TEST(DwConvCheck, SameExpectsTheInputOverTheStride) {
  // Input height 7, stride 2: SAME expects 4 whatever the padded height.
  KernelGraph g;
  DwSetup s{.input = {1, 7, 7, 1}, .weights = {1, 3, 3, 1}, .stride = {2, 2}, .pad_mode = "SAME",
            .output = {1, 4, 4, 1}};
  // The expected 4 is (7 + 2 - 1) / 2. Nothing is compared afterwards: the test passes when the
  // check returns without a fatal message.
  const DwOps ops = build_dw(g, s);
  visit(make_kernel(ops.y), 11);
}

// ---------------------------------------------------------------------------------------
// Splits and scratch

TEST(DwConvKernel, ScratchStaysFlatOverRuns) {
  KernelGraph g;
  // Dilation, padding, a multiplier and a bias together, so that the runs go through the kernel's
  // handling of each while the pool is watched.
  DwSetup s{.input = {1, 9, 9, 4}, .weights = {2, 3, 3, 4}, .dilation = {2, 2}, .pad = {1, 1, 1, 1}, .bias = true};
  const DwOps ops = build_dw(g, s);
  set_words<float>(ops.x, sample<float>(9 * 9 * 4, 1));
  // 2 * 9 * 4 is multiplier times the 3 x 3 taps times channels: the weights as given, without the
  // gaps of the dilation.
  set_words<float>(ops.w, sample<float>(2 * 9 * 4, 2));
  set_words<float>(ops.b, sample<float>(8, 3));
  conv_ref::expect_pool_flat(ops.y, {3, 0});
}

TEST(DwConvRegistrations, FiveRowsInTheirPlaces) {
  const std::vector<std::string>& types = wesk::cpu::registered_op_types();
  // Position of a type in the registration list; a type that is absent gives the list's size.
  const auto at = [&](const std::string& type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(types.size());
  // Presence is checked before order. A missing type has the largest position of all, so a
  // comparison that expects it to come later would hold without it.
  for (const char* type : {"depthwise-conv2d", "depthwise-conv1d", "depthwise-conv2d-fix",
                           "transposed-depthwise-conv2d", "transposed-depthwise-conv2d-fix"})
    EXPECT_LT(at(type), end) << type;
  EXPECT_LT(at("download"), at("depthwise-conv2d"));
  EXPECT_LT(at("depthwise-conv2d"), at("depthwise-conv1d"));
  EXPECT_LT(at("depthwise-conv1d"), at("depthwise-conv2d-fix"));
  EXPECT_LT(at("depthwise-conv2d-fix"), at("data"));
  EXPECT_LT(at("transposed-depthwise-conv2d"), at("transposed-depthwise-conv2d-fix"));
  EXPECT_LT(at("transposed-depthwise-conv2d-fix"), at("threshold"));
}

TEST(DwConvFactory, InstancesByInputAndWeights) {
  struct Case {
    const char* input;
    const char* weights;
    // The lambdas return the dynamic_cast pointer, which converts to true when the kernel is of
    // that instance and to false when it is null.
    std::function<bool(CPUOPBase*)> is;
  };
  const Case cases[] = {
      {"BFLOAT16", "BFLOAT16", [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::DWConv<float, float>*>(k); }},
      {"INT8", "INT8", [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::DWConv<int, int>*>(k); }},
      {"FLOAT32", "XINT8", [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::DWConv<float, int>*>(k); }},
      {"INT8", "FLOAT64", [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::DWConv<int, double>*>(k); }},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    // The types are the only thing that varies. The expected classes show that BFLOAT16 is
    // computed as float, and INT8 and XINT8 as int.
    DwSetup s{.input = {1, 2, 2, 1}, .weights = {1, 1, 1, 1}, .input_type = c.input, .weights_type = c.weights,
              .output = {1, 2, 2, 1}};
    const DwOps ops = build_dw(g, s);
    EXPECT_TRUE(c.is(make_kernel(ops.y))) << c.input << " " << c.weights;
  }
}

// ---------------------------------------------------------------------------------------
// Fix-point depthwise

struct FixCase {
  const char* name;
  std::string nonlinear;
  std::function<void(OpBuilder&)> extra;
  // The raw sum before any shift; `expected` is the element after slope, shift, rounding and
  // saturation to int8.
  int sum;
  int expected;
};

// One INT8 output element of a 1 x 1 depthwise convolution whose sum is `sum` (input sum,
// weight 1), fix points 6, 7, 5: shift_cut 8.
int fix_one(const std::string& op_type, const std::string& nonlinear, const std::function<void(OpBuilder&)>& extra,
            int sum) {
  KernelGraph g;
  // The input is INT32 so that one element can carry a whole sum such as -40000, which INT8 could
  // not hold. shift_cut is 6 + 7 - 5 = 8, a division by 256.
  DwSetup s{.op_type = op_type, .input = {1, 1, 1, 1}, .weights = {1, 1, 1, 1}, .input_type = "INT32",
            .weights_type = "INT8", .output = {1, 1, 1, 1}, .nonlinear = nonlinear, .fp_input = 6, .fp_weights = 7,
            .fp_output = 5};
  const DwOps ops = build_dw(g, s, [&](OpBuilder& op) {
    // build_dw has already set the output type to the input's INT32; setting INT8 here, later,
    // gives the stage its range of -128 to 127.
    op.output_type("INT8");
    // A case without attributes passes an empty function, and calling one would throw
    // std::bad_function_call.
    if (extra) extra(op);
  });
  set_words<int>(ops.x, {sum});
  set_words<int>(ops.w, {1});
  run_op(ops.y);
  return words<int>(ops.y)[0];
}

TEST(DwConvFix, WorkedExample) {
  // The division comes first, then the slope, then rounding: 1000 / 256 = 3.91 gives 4, and -40000
  // / 256 = -156.25 times 0.1015625 = -15.87 gives -16. Without a slope -156.25 is below the int8
  // range and becomes -128.
  const FixCase cases[] = {
      {"RELU 1000 / 256", "RELU", {}, 1000, 4},
      {"LEAKYRELU -40000 / 256 * 0.1015625", "LEAKYRELU", {}, -40000, -16},
      {"NONE saturates", "NONE", {}, -40000, -128},
      {"PRELU 200 is -56 / 128",
       "PRELU",
       [](OpBuilder& op) { op.attr("prelu_in", 200).attr("prelu_shift", 7); },
       -2560,
       4},  // -10 * -56 / 128 = 4.375
  };
  for (const FixCase& c : cases)
    EXPECT_EQ(fix_one("depthwise-conv2d-fix", c.nonlinear, c.extra, c.sum), c.expected) << c.name;
}

// Builds the kernel only to read the stage it derived from the op. The local struct opens the
// member to this function, and the stage is returned by value because the kernel is a temporary
// that ends with the return.
template <typename K>
wesk::cpu::FixOutputStage stage_of(const tarq::Op* op) {
  struct P : K {
    using K::K;
    using K::stage_;
  };
  return P(op->get_graph()->get_leaf_subgraph(op), op, CPUInputs{}, nullptr).stage_;
}
template <typename K>
double alpha_of(const tarq::Op* op) {
  return stage_of<K>(op).alpha;
}

TEST(DwConvFix, ShiftsOfTheFixPoints) {
  for (const char* type : {"depthwise-conv2d-fix", "transposed-depthwise-conv2d-fix"}) {
    KernelGraph g;
    DwSetup s{.op_type = type, .input = {1, 1, 1, 1}, .weights = {1, 1, 1, 1}, .bias = true, .input_type = "INT8",
              .weights_type = "INT8", .output = {1, 1, 1, 1}, .fp_input = 6, .fp_weights = 7, .fp_bias = 9,
              .fp_output = 5};
    // Input 6 and weights 7 give the product 13 fractional bits. Cutting to the output's 5 takes a
    // shift of 8; lifting a bias with 9 takes a shift of 4. All four fix points differ, so a
    // mix-up changes a shift.
    const DwOps ops = build_dw(g, s);
    const wesk::cpu::FixOutputStage stage = std::string(type) == "depthwise-conv2d-fix"
                                                ? stage_of<DwFixII>(ops.y)
                                                : stage_of<TdwFixII>(ops.y);
    EXPECT_EQ(stage.shift_cut, 8) << type;
    EXPECT_EQ(stage.shift_bias, 4) << type;
    EXPECT_EQ(stage.alpha, 0.1015625) << type;
  }
}

TEST(DwConvFix, SlopesAndShifts) {
  KernelGraph g;
  DwSetup s{.op_type = "depthwise-conv2d-fix", .input = {1, 1, 1, 1}, .weights = {1, 1, 1, 1}, .input_type = "INT8",
            .weights_type = "INT8", .output = {1, 1, 1, 1}, .nonlinear = "PRELU"};
  const DwOps p = build_dw(g, s, [](OpBuilder& op) { op.attr("prelu_in", 200).attr("prelu_shift", 7); });
  // 200 is read as a signed byte, 200 - 256 = -56, and divided by 2^7: -0.4375.
  EXPECT_EQ(alpha_of<DwFixII>(p.y), -56.0 / 128);
  KernelGraph g2;
  s.nonlinear = "LEAKYRELU";
  const DwOps l = build_dw(g2, s);
  // No "LEAKYRELU_alpha" is set, so this is the depthwise kernel's default slope. The transposed
  // kernel has no such default and dies without the attribute, as TransposedCheckParamAndLeakyRelu
  // shows.
  EXPECT_EQ(alpha_of<DwFixII>(l.y), 0.1015625);
  KernelGraph g3;
  const DwOps la = build_dw(g3, s, [](OpBuilder& op) { op.attr("LEAKYRELU_alpha", 0.1f); });
  // The attribute is a float, so the expected slope is 0.1f widened to double, which is not the
  // double 0.1.
  EXPECT_EQ(alpha_of<DwFixII>(la.y), static_cast<double>(0.1f));
  // The transposed kernel takes the whole "prelu_in".
  KernelGraph g4;
  DwSetup t = s;
  t.op_type = "transposed-depthwise-conv2d-fix";
  t.nonlinear = "PRELU";
  const DwOps tp = build_dw(g4, t, [](OpBuilder& op) { op.attr("prelu_in", 300).attr("prelu_shift", 8); });
  // 300 / 2^8 = 1.171875. Read as a signed byte, 300 would be 44 and the slope 0.171875.
  EXPECT_EQ(alpha_of<TdwFixII>(tp.y), 1.171875);
}

TEST(DwConvFix, ShiftBiasAttributeByKernel) {
  // Sum 0, bias 1 at fix point 0, input and weights 0, output 0: shift_bias 0 gives 1; an op
  // "shift_bias" 2 gives 4 in the depthwise kernel and is ignored by the transposed one.
  for (const char* type : {"depthwise-conv2d-fix", "transposed-depthwise-conv2d-fix"}) {
    KernelGraph g;
    DwSetup s{.op_type = type, .input = {1, 1, 1, 1}, .weights = {1, 1, 1, 1}, .bias = true, .input_type = "INT8",
              .weights_type = "INT8", .output = {1, 1, 1, 1}, .nonlinear = "RELU"};
    const DwOps ops = build_dw(g, s, [](OpBuilder& op) { op.attr("shift_bias", 2); });
    set_words<int>(ops.x, {0});
    set_words<int>(ops.w, {1});
    set_words<int>(ops.b, {1});
    run_op(ops.y);
    EXPECT_EQ(words<int>(ops.y), std::vector<int>{std::string(type) == "depthwise-conv2d-fix" ? 4 : 1}) << type;
  }
}

TEST(DwConvFix, FloatInstanceStoresFractions) {
  KernelGraph g;
  DwSetup s{.op_type = "depthwise-conv2d-fix", .input = {1, 1, 1, 1}, .weights = {1, 1, 1, 1}, .output = {1, 1, 1, 1},
            .fp_input = 1, .fp_weights = 0, .fp_output = 0};
  // shift_cut is 1 + 0 - 0 = 1, so the sum 3 is halved to 1.5. With a float output the stage must
  // neither round nor saturate it; an int output could not hold the fraction.
  const DwOps ops = build_dw(g, s);
  set_words<float>(ops.x, {3});
  set_words<float>(ops.w, {1});
  run_op(ops.y);
  EXPECT_EQ(words<float>(ops.y), std::vector<float>{1.5f});
}

TEST(DwConvFix, EqualsTheReferenceThroughTheStage) {
  // Multiplier 2, stride 2, pad 1, a bias: the sums of the plain loop through the stage.
  KernelGraph g;
  DwSetup s{.op_type = "depthwise-conv2d-fix", .input = {1, 6, 6, 3}, .weights = {2, 3, 3, 3}, .stride = {2, 2},
            .pad = {1, 1, 1, 1}, .bias = true, .input_type = "INT8", .weights_type = "INT8",
            .nonlinear = "RELU", .fp_input = 2, .fp_weights = 3, .fp_bias = 4, .fp_output = 2};
  // `true` selects the int rules: FLOOR with the given pads, (6 + 1 + 1 - 3 + 2) / 2 = 3 in each
  // direction.
  const DwGeometry geo = geometry_of(s, true);
  s.output = output_shape(s, geo);
  const DwOps ops = build_dw(g, s);
  const std::vector<int> x = conv_ref::values_in<int>(count_of(s.input), 4, -100, 100);
  const std::vector<int> w = conv_ref::values_in<int>(count_of(s.weights), 5, -20, 20);
  const std::vector<int> b = conv_ref::values_in<int>(6, 6, -500, 500);
  set_words(ops.x, x);
  set_words(ops.w, w);
  set_words(ops.b, b);
  // The bias is left out here on purpose: the stage adds it after shifting it to the sums' fix
  // point. Passing it here as well would count it twice, the first time unshifted.
  std::vector<int> expected = dw_reference<int, int>(x, w, {}, geo);
  wesk::cpu::FixOutputStage stage;
  // The shifts are worked out by hand from the fix points 2, 3, 4 and 2 (1 for the bias, 3 for the
  // cut) instead of being read from the kernel, so its own derivation is under test as well.
  stage.shift_bias = 2 + 3 - 4;
  stage.shift_cut = 2 + 3 - 2;
  stage.nonlinear_type = wesk::cpu::FIX_RELU;
  stage.fp_output = 2;
  stage.output_min = -128;
  stage.output_max = 127;
  // Works in place on the raw sums. 6 is the number of bias values, one for each of the 3 * 2
  // output channels.
  wesk::cpu::fix_output_stage(expected.data(), b.data(), static_cast<std::int64_t>(expected.size()), 6, stage);
  for (int mode : {0, 3}) {
    ScopedRunMode run_mode(mode);
    run_op(ops.y);
    EXPECT_EQ(words<int>(ops.y), expected) << "run mode " << mode;
  }
}

TEST(DwConvFixDeathTest, TransposedCheckParamAndLeakyRelu) {
  for (const char* nonlinear : {"PRELU", "HSIGMOID", "HSWISH"}) {
    KernelGraph g;
    DwSetup s{.op_type = "transposed-depthwise-conv2d-fix", .input = {1, 1, 1, 1}, .weights = {1, 1, 1, 1},
              .input_type = "INT8", .weights_type = "INT8", .output = {1, 1, 1, 1}, .nonlinear = nonlinear};
    const DwOps ops = build_dw(g, s, [](OpBuilder& op) {
      // Every attribute these codes could ask for is present, so that the message can only be
      // about the code and not about a missing attribute.
      op.attr("prelu_in", 1).attr("prelu_shift", 0).attr("shift_bias", 0).attr("shift_cut", 0);
      op.attr("hsigmoid_in", 0).attr("shift_hsigmoid", 0).attr("shift_hswish", 0);
    });
    EXPECT_FATAL(visit(make_kernel(ops.y), 11),
                 "Check failed: nonlinear_type_ == 0 || nonlinear_type_ == 1 || nonlinear_type_ == 3 || "
                 "nonlinear_type_ == 4  not supported. ")
        << nonlinear;
  }
  KernelGraph g;
  DwSetup s{.op_type = "transposed-depthwise-conv2d-fix", .input = {1, 1, 1, 1}, .weights = {1, 1, 1, 1},
            .input_type = "INT8", .weights_type = "INT8", .output = {1, 1, 1, 1}, .nonlinear = "LEAKYRELU"};
  const DwOps ops = build_dw(g, s);
  // Refused at construction already, for want of the slope attribute, whereas the codes above get
  // as far as the check.
  EXPECT_FATAL(make_kernel(ops.y), "LEAKYRELU_alpha");
  KernelGraph g2;
  // Nonlinear names are matched with their case: "RELU" is known, "relu" is not.
  s.nonlinear = "relu";
  const DwOps bad = build_dw(g2, s);
  EXPECT_FATAL(make_kernel(bad.y), "Unsupported nonlinear type: relu.");
}

// ---------------------------------------------------------------------------------------
// Transposed depthwise

// The scatter form: every input pixel adds x * the weights flipped in both axes to the
// outputs it reaches: out (i * sh + p - pad_top, j * sw + q - pad_left) gains x[i, j, c] *
// w[m, KH - 1 - p, KW - 1 - q, c] over the dilated kernel (zeros between its taps), cut to
// the output.
std::vector<float> scatter_reference(const std::vector<float>& x, const std::vector<float>& w, int N, int H, int W,
                                     int C, int M, int KH, int KW, int sh, int sw, int dh, int dw, int top, int left,
                                     int OH, int OW) {
  // Writes the dilated kernel out in full, with zeros between the taps: 3 taps at dilation 2 fill
  // rows 0, 2 and 4 of 5. The flip in the main loop then applies to the full extent, gaps
  // included.
  const int EH = (KH - 1) * dh + 1, EW = (KW - 1) * dw + 1;
  std::vector<float> wd(static_cast<size_t>(M) * EH * EW * C, 0.0f);
  for (int m = 0; m < M; ++m)
    for (int p = 0; p < KH; ++p)
      for (int q = 0; q < KW; ++q)
        for (int c = 0; c < C; ++c) wd[((m * EH + p * dh) * EW + q * dw) * C + c] = w[((m * KH + p) * KW + q) * C + c];
  std::vector<float> out(static_cast<size_t>(N) * OH * OW * C * M, 0.0f);
  for (int n = 0; n < N; ++n)
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j)
        for (int c = 0; c < C; ++c)
          for (int m = 0; m < M; ++m)
            for (int p = 0; p < EH; ++p)
              for (int q = 0; q < EW; ++q) {
                // Where tap (p, q) of this input pixel lands. At stride 2 and no pad, input row 1
                // with 3 taps reaches output rows 2, 3 and 4, and row 0 reaches 0 to 2, so
                // neighbours overlap in row 2.
                const int y = i * sh + p - top, z = j * sw + q - left;
                // Contributions cut off by the pads or by a smaller output are dropped, which is
                // how a pad larger than the kernel's reach crops the result.
                if (y < 0 || y >= OH || z < 0 || z >= OW) continue;
                // Accumulates, since overlapping windows write the same element; this is why `out`
                // starts at zero. The weight is read from the far end in both axes: p = 0 takes
                // row EH - 1.
                out[((static_cast<size_t>(n) * OH + y) * OW + z) * C * M + c * M + m] +=
                    x[((n * H + i) * W + j) * C + c] * wd[((m * EH + (EH - 1 - p)) * EW + (EW - 1 - q)) * C + c];
              }
  return out;
}

struct TransposedCase {
  const char* name;
  DwSetup setup;
  std::vector<int> out;  // output h, w
};

TEST(TDWConv, EqualsTheScatterForm) {
  // The full extent is (in - 1) * stride + reach - pads: 3 * 2 + 3 = 9 in the first case. In the
  // crop case 6 + 3 - 7 = 2 is left. The last case has a full extent of 2 * 2 + 2 = 6 and asks for
  // only 4 x 3 of it.
  const TransposedCase cases[] = {
      {"1x4x4x2, multiplier 2, stride 2, no pad",
       {.op_type = "transposed-depthwise-conv2d", .input = {1, 4, 4, 2}, .weights = {2, 3, 3, 2}, .stride = {2, 2}},
       {9, 9}},
      {"pad 1, stride {w 2, h 1}, dilation 2",
       {.op_type = "transposed-depthwise-conv2d", .input = {2, 3, 4, 1}, .weights = {1, 3, 2, 1}, .stride = {2, 1},
        .dilation = {2, 2}, .pad = {1, 1, 1, 1}},
       {5, 7}},
      {"pad above the extent - 1 crops",
       {.op_type = "transposed-depthwise-conv2d", .input = {1, 4, 4, 1}, .weights = {1, 3, 3, 1}, .stride = {2, 2},
        .pad = {3, 4, 4, 3}},
       {2, 2}},
      {"output smaller than the geometry: its top-left part",
       {.op_type = "transposed-depthwise-conv2d", .input = {1, 3, 3, 2}, .weights = {1, 2, 2, 2}, .stride = {2, 2}},
       {4, 3}},
  };
  for (const TransposedCase& c : cases) {
    DwSetup s = c.setup;
    const int N = s.input[0], H = s.input[1], W = s.input[2], C = s.input[3], M = s.weights[0];
    // The output is always forced, so that the case with a smaller output goes through the same
    // path as the others.
    s.output = {N, c.out[0], c.out[1], C * M};
    KernelGraph g;
    const DwOps ops = build_dw(g, s);
    // Drawn without the fractions of sample(): the scatter form adds its terms in another order
    // than a loop over outputs, and exact equality asks for sums that do not depend on the order.
    const std::vector<float> x = conv_ref::values_in<float>(count_of(s.input), 7, -4, 4);
    const std::vector<float> w = conv_ref::values_in<float>(count_of(s.weights), 8, -3, 3);
    set_words(ops.x, x);
    set_words(ops.w, w);
    // The vertical stride and dilation at index 1 go before the horizontal ones, and pad[2] is the
    // top, pad[0] the left.
    const std::vector<float> expected =
        scatter_reference(x, w, N, H, W, C, M, s.weights[1], s.weights[2], s.stride[1], s.stride[0], s.dilation[1],
                          s.dilation[0], s.pad[2], s.pad[0], c.out[0], c.out[1]);
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      run_op(ops.y);
      EXPECT_EQ(words<float>(ops.y), expected) << c.name << ", run mode " << mode;
    }
  }
}

// The four codes the transposed fix-point check admits, each checked and run on the sums of
// the scatter form through the stage written out here. Fix points 0 leave the sums unshifted;
// even inputs and weights make every sum a multiple of 4, so LEAKYRELU's quarter is exact;
// RELU6 bounds at 96 (6.0 at four fractional bits); the store saturates to int8. PRELU and
// the hard sigmoids are refused (DwConvFixDeathTest.TransposedCheckParamAndLeakyRelu).
TEST(DwConvFixCheck, TransposedAdmitsFourCodesAndComputesThem) {
  const std::pair<const char*, double (*)(double)> codes[] = {
      {"NONE", [](double v) { return v; }},
      {"RELU", [](double v) { return std::max(v, 0.0); }},
      {"LEAKYRELU", [](double v) { return v < 0 ? v * 0.25 : v; }},
      {"RELU6", [](double v) { return std::clamp(v, 0.0, 96.0); }},
  };
  // 18 values are the 3 x 3 x 2 input and 8 the 2 x 2 x 2 weights. They are doubled below, before
  // the sums are taken, so that reference and kernel see the same even numbers.
  std::vector<int> x = conv_ref::values_in<int>(18, 41, -20, 20);
  std::vector<int> w = conv_ref::values_in<int>(8, 42, -4, 4);
  for (int& v : x) v *= 2;
  for (int& v : w) v *= 2;
  // 1 x 3 x 3 x 2 by 2 x 2, stride 1, no pad: a 4 x 4 output.
  const std::vector<float> sums = scatter_reference(std::vector<float>(x.begin(), x.end()),
                                                    std::vector<float>(w.begin(), w.end()), 1, 3, 3, 2, 1, 2, 2, 1,
                                                    1, 1, 1, 0, 0, 4, 4);
  // The sums reach every part of the codes: below 0, between 0 and 96, above 127.
  ASSERT_LT(*std::min_element(sums.begin(), sums.end()), 0.0f);
  // Guards the data: without a sum above 127 neither the saturation nor the RELU6 bound would be
  // shown to act.
  ASSERT_GT(*std::max_element(sums.begin(), sums.end()), 127.0f);
  ASSERT_TRUE(std::any_of(sums.begin(), sums.end(), [](float v) { return v > 0 && v < 96; }));
  for (const auto& [nonlinear, activation] : codes) {
    KernelGraph g;
    DwSetup s{.op_type = "transposed-depthwise-conv2d-fix", .input = {1, 3, 3, 2}, .weights = {1, 2, 2, 2},
              .input_type = "INT8", .weights_type = "INT8", .output = {1, 4, 4, 2}, .nonlinear = nonlinear};
    // Given with every code for simplicity; LEAKYRELU needs it, as the transposed kernel has no
    // default slope.
    const DwOps ops = build_dw(g, s, [](OpBuilder& op) { op.attr("LEAKYRELU_alpha", 0.25f); });
    set_words(ops.x, x);
    set_words(ops.w, w);
    std::vector<int> expected;
    // The clamp to the int8 range follows the activation, as a sum of 200 under RELU must end at
    // 127. The cast drops nothing, because the activated values are whole numbers.
    for (float sum : sums) expected.push_back(static_cast<int>(std::clamp(activation(sum), -128.0, 127.0)));
    CPUOPBase* kernel = make_kernel(ops.y);
    // The check has to return without a fatal message before the same kernel is run.
    visit(kernel, 11);
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      set_words(ops.y, std::vector<int>(expected.size(), 99));
      visit(kernel, mode);
      EXPECT_EQ(words<int>(ops.y), expected) << nonlinear << ", run mode " << mode;
    }
  }
}

TEST(TDWConv, GeometryAndSameLikeFloor) {
  KernelGraph g;
  DwSetup s{.op_type = "transposed-depthwise-conv2d", .input = {1, 4, 4, 2}, .weights = {2, 3, 3, 2},
            .stride = {2, 2}, .output = {1, 9, 9, 4}};
  const DwOps ops = build_dw(g, s);
  const auto k = peek<TdwFF>(ops.y);
  // The transposed op is computed as a plain one over a spread input, padded by the kernel's reach
  // - 1 - the given pad: 3 - 1 - 0 = 2 on each side.
  EXPECT_EQ(k->pad_, Pad_t(Pad_t::PAD_MODE_FLOOR, 2, 2, 2, 2));
  // 4 inputs at stride 2 spread to (4 - 1) * 2 + 1 = 7, and the pads of 2 make 11. A window of 3
  // at stride 1 then gives the 9 outputs.
  EXPECT_EQ(k->fmap_i_, FMap_t(1, 11, 11, 1, 2));
  // The op's stride turns up as the spread of the input, and the window itself moves by 1.
  EXPECT_EQ(k->dilation_.h, 2);
  EXPECT_EQ(k->stride_.h, 1);
  visit(make_kernel(ops.y), 11);

  // SAME with pad {1, 1, 1, 1}: pads 1 on every side, as FLOOR; check_param expects the 7 x 7
  // of the transposed geometry for both.
  std::vector<float> results[2];
  int i = 0;
  // Both rounds use the same shapes and seeds and differ in the pad mode alone, so equal results
  // at the end mean that SAME changes nothing here.
  for (const char* mode : {"SAME", "FLOOR"}) {
    KernelGraph gm;
    DwSetup m{.op_type = "transposed-depthwise-conv2d", .input = {1, 4, 4, 2}, .weights = {1, 3, 3, 2},
              .stride = {2, 2}, .pad = {1, 1, 1, 1}, .pad_mode = mode, .output = {1, 7, 7, 2}};
    const DwOps mo = build_dw(gm, m);
    // 3 - 1 - 1 = 1; the spread input of 7 grows to 9 and gives the 7 outputs that the check below
    // accepts.
    EXPECT_EQ(peek<TdwFF>(mo.y)->pad_.l, 1) << mode;
    set_words(mo.x, conv_ref::values_in<float>(32, 9, -4, 4));
    set_words(mo.w, conv_ref::values_in<float>(18, 10, -3, 3));
    visit(make_kernel(mo.y), 11);
    run_op(mo.y);
    results[i++] = words<float>(mo.y);
  }
  EXPECT_EQ(results[0], results[1]);
}

// ---------------------------------------------------------------------------------------
// The channel vectors: every instance with vector code (float, double and int) under every
// cap the machine has and in every run mode, over channel counts below, at and across the
// vector widths, against the plain loop bit for bit.

struct DwShape {
  const char* name;
  DwSetup setup;  // input and weights with c = 0: the channel count is filled in
};

// Several shapes pad one side only, so that the border code of each side is met on its own. The
// channel count 0 has to be replaced in both input and weights before a graph is built.
std::vector<DwShape> vector_shapes() {
  return {
      {"3x3, pad 1", {.input = {1, 6, 9, 0}, .weights = {1, 3, 3, 0}, .pad = {1, 1, 1, 1}}},
      {"3x3, stride 2, pads left 0 right 1 top 1 bottom 0",
       {.input = {1, 7, 8, 0}, .weights = {1, 3, 3, 0}, .stride = {2, 2}, .pad = {0, 1, 1, 0}}},
      {"dilation 2, pad 2", {.input = {1, 7, 7, 0}, .weights = {1, 3, 3, 0}, .dilation = {2, 2},
                             .pad = {2, 2, 2, 2}}},
      {"multiplier 2, pad 1, bias",
       {.input = {1, 5, 6, 0}, .weights = {2, 3, 3, 0}, .pad = {1, 1, 1, 1}, .bias = true}},
      {"3 wide 5 high, stride w 2 h 1, two items, bias",
       {.input = {2, 6, 9, 0}, .weights = {1, 5, 3, 0}, .stride = {2, 1}, .pad = {1, 2, 0, 1}, .bias = true}},
      {"no padding, 1x1", {.input = {1, 3, 11, 0}, .weights = {1, 1, 1, 0}}},
      {"3x3, pad left only", {.input = {1, 4, 5, 0}, .weights = {1, 3, 3, 0}, .pad = {1, 0, 0, 0}}},
      {"3x3, stride 2, pad right only", {.input = {1, 5, 6, 0}, .weights = {1, 3, 3, 0}, .stride = {2, 2},
                                         .pad = {0, 1, 0, 0}}},
      {"3x3, pad top only, bias", {.input = {1, 5, 4, 0}, .weights = {1, 3, 3, 0}, .pad = {0, 0, 1, 0},
                                   .bias = true}},
      {"3x3, stride 2, pad bottom only", {.input = {1, 6, 5, 0}, .weights = {1, 3, 3, 0}, .stride = {2, 2},
                                          .pad = {0, 0, 0, 1}}},
      {"1x1 map, 3x3, pad 1, bias", {.input = {1, 1, 1, 0}, .weights = {1, 3, 3, 0}, .pad = {1, 1, 1, 1},
                                     .bias = true}},
      {"8x8 map, 3x3, stride 2, pad 1", {.input = {1, 8, 8, 0}, .weights = {1, 3, 3, 0}, .stride = {2, 2},
                                         .pad = {1, 1, 1, 1}}},
  };
}

// Around the vector widths: 4 (AVX2 doubles), 8 (AVX2 floats and ints, AVX-512 doubles) and
// 16 lanes (AVX-512 floats and ints), with rests of every length.
constexpr int kVectorChannels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 31, 32, 33, 47, 48, 100};

template <typename Pair>
class DwConvVectorInstances : public ::testing::Test {};
using VectorInstances = ::testing::Types<conv_ref::Instance<float, float>, conv_ref::Instance<double, double>,
                                         conv_ref::Instance<int, int>>;
// Limited to equal input and weights types; the mixed pairs are compared by DwConvInstances.
TYPED_TEST_SUITE(DwConvVectorInstances, VectorInstances);

TYPED_TEST(DwConvVectorInstances, EqualsThePlainLoopUnderEveryCapAndRunMode) {
  for (const DwShape& shape : vector_shapes())
    for (int channels : kVectorChannels) {
      DwCase c{shape.name, shape.setup};
      // Input and weights get the same count, since the kernel refuses weights with other channels
      // than the input. The output follows in check_case.
      c.setup.input.back() = channels;
      c.setup.weights.back() = channels;
      const std::string name = std::string(shape.name) + ", " + std::to_string(channels) + " channels";
      // `c` only borrows the characters; `name` lives until the end of this iteration and so
      // outlasts the check that prints it.
      c.name = name.c_str();
      check_case<typename TypeParam::In, typename TypeParam::W>(c, platform::os::available_cpu_caps(), {0, 1, 3, 7});
    }
}

// The kernel called on position ranges that start and end inside rows (as tasks cut them),
// reading the unpadded input with its pads: every range writes its positions, the same bits
// as the plain loop (then the relu or relu6 a pass after it would make, when asked for),
// and nothing outside them; multipliers 1 and 2.
TEST(DwConvVectorRows, RangesThatCutRowsWriteTheirPositionsOnly) {
  using wesk::cpu::StoreClamp;
  for (int channels : kVectorChannels)
    for (int m : {1, 2})
      for (const StoreClamp clamp : conv_ref::kClamps) {
        // 2 items of 5 x 7, 3 x 3, stride 1, pads left 1 top 2 (bottom 0, right 1): output 5 x 7.
        const DwGeometry g{2, 5, 7, channels, 5, 7, m, 3, 3, 1, 1, 1, 1, 2, 1};
        const std::vector<float> x = sample<float>(static_cast<size_t>(2 * 5 * 7 * channels), 7);
        const std::vector<float> w = sample<float>(static_cast<size_t>(9 * channels * m), 8);
        const std::vector<float> b = sample<float>(static_cast<size_t>(channels * m), 9);
        // The clamp is applied to the finished reference, bias included, as a later activation
        // pass would do it; the kernel has to give the same bits while storing.
        const std::vector<float> expected = conv_ref::clamp_ref(dw_reference(x, w, b, g), clamp);
        const FMap_t weights(m, 3, 3, 1, channels);
        const FMap_t out(2, 5, 7, 1, channels * m);
        // The map is handed over without padding as height 5, width 7, top pad 2, left pad 1; the
        // rows have to treat taps outside it as zeros themselves.
        const wesk::cpu::DWConvSource<float> src{x.data(), 5, 7, 2, 1};
        // Ranges count positions, while the output vector counts elements; this is the factor
        // between the two.
        const std::int64_t oc = channels * m;
        for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
          platform::os::ScopedCpuCap scoped(cap);
          // Filled once per cap and then written range by range, so that positions not yet reached
          // still hold 99.
          std::vector<float> y(expected.size(), 99.0f);
          const wesk::cpu::DWConvView<float, float> v{weights, out, {1, 1, 1}, w.data(), y.data()};
          // Ranges of 1, 2, 3 ... positions over the 70.
          std::int64_t begin = 0;
          // The growing lengths give [0, 1), [1, 3), [3, 6), [6, 10) and so on, against rows of 7.
          // [28, 36) also runs from the first item into the second at position 35, and the last
          // range is cut to [66, 70).
          for (std::int64_t len = 1; begin < 70; ++len) {
            const std::int64_t end = std::min<std::int64_t>(70, begin + len);
            // Taken before the call, so that a write outside the range shows as a change, whether
            // it hits a finished position or one still to come.
            const std::vector<float> before = y;
            wesk::cpu::dwconv_rows(v, src, b.data(), clamp, begin, end);
            for (std::int64_t i = 0; i < static_cast<std::int64_t>(y.size()); ++i) {
              // Dividing by oc gives the position of an element: with 6 output channels, element
              // 20 belongs to position 3.
              const bool mine = i / oc >= begin && i / oc < end;
              const float want = mine ? expected[static_cast<size_t>(i)] : before[static_cast<size_t>(i)];
              ASSERT_EQ(std::memcmp(&y[static_cast<size_t>(i)], &want, sizeof(float)), 0)
                  << channels << " channels, multiplier " << m << ", " << conv_ref::clamp_name(clamp) << ", cap "
                  << conv_ref::cap_name(cap) << ", range [" << begin << ", " << end << "), element " << i;
            }
            // The next range starts where this one ended, so after the last one all 70 positions
            // have been written exactly once.
            begin = end;
          }
        }
      }
}

}  // namespace
