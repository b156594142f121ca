// The 3-D convolutions "conv3d", "depthwise-conv3d", "transposed-conv3d",
// "transposed-depthwise-conv3d" and their "-fix" forms: every instance, op type and run mode
// against plain N, D, H, W, C loops written here (gather form for the direct types, scatter
// form with flipped weights for the transposed ones), with the output shape the graph's
// shape function gives; the geometry of construction, the refusals, the fix-point output
// stage and its rounding helpers.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "alg/conv_2_gemm.h"
#include "brelan_test/env_suite.h"
#include "conv_reference.h"
#include "cpu_runner.h"
#include "cpu_util.h"
#include "kernel_harness.h"
#include "op/conv3d_base.h"

using namespace kernel_test;
using conv_ref::count_of;
using conv_ref::ref_step;
using wesk::cpu::FMap_t;

namespace {

// ---------------------------------------------------------------------------------------
// Graphs of one 3-D op

// Geometry by axis, as a user thinks of it; attribute lists are formed per op type below.
struct Axes3 {
  // Unset axes keep 1, so a setup that names only a kernel gets stride and dilation 1 on every
  // axis.
  int d = 1, h = 1, w = 1;
};
// Pads are kept by side here; pad_list turns them into the flat six-value attribute. For
// transposed types they shorten the output instead of widening the input.
struct Pads3 {
  int front = 0, back = 0, top = 0, bottom = 0, left = 0, right = 0;
};

// One op described once for both sides of a comparison: build3d turns it into a graph and
// reference3d into loops. The tests fill it with designated initializers, which C++ requires in
// declaration order, so moving a field breaks the callers.
struct Setup3d {
  std::string op_type = "conv3d";
  std::vector<int> input = {};  // n, d, h, w, c
  // Read only for the types that are not depthwise; weights_shape and out_channels take the
  // input's channel count for the others.
  int out_c = 1;                // output channels (depthwise: the weights' and input's channels)
  Axes3 kernel = {};
  Axes3 stride = {};
  Axes3 dilation = {};
  Pads3 pad = {};
  bool bias = false;
  std::string input_type = "FLOAT32";
  std::string weights_type = "FLOAT32";
  std::string output_type = {};  // the input type when empty
  std::string nonlinear = "NONE";
  // Only differences of these reach the output stage: the cut shift is fp_input + fp_weights -
  // fp_output and the bias shift is fp_input + fp_weights - fp_bias.
  int fp_input = 0, fp_weights = 0, fp_bias = 0, fp_output = 0;
};

// The length check keeps size() - 4 from wrapping around for names shorter than the suffix.
bool is_fix(const std::string& type) { return type.size() > 4 && type.substr(type.size() - 4) == "-fix"; }
// rfind with start 0 can match only at the front, which makes it a prefix test without scanning
// the rest of the name.
bool is_transposed(const std::string& type) { return type.rfind("transposed", 0) == 0; }
bool is_depthwise(const std::string& type) { return type.find("depthwise") != std::string::npos; }

// The list order of the graph's shape functions: depth with element 0 and pads 0, 1, width
// with 1 and 2, 3, height with 2 and 4, 5; the transposed depthwise types height with 0 and
// pads 0, 1, depth with 1 and 2, 3, width with 2 and 4, 5.
std::vector<int> axis_list(const std::string& type, const Axes3& a) {
  // The prefix also covers the "-fix" form, so both transposed depthwise types share this order.
  if (type.rfind("transposed-depthwise", 0) == 0) return {a.h, a.d, a.w};
  return {a.d, a.w, a.h};
}
// Must name the axes in the same order as axis_list. If the two drift apart, a cubic setup with
// equal pads still passes while an uneven one pads the wrong axis.
std::vector<int> pad_list(const std::string& type, const Pads3& p) {
  if (type.rfind("transposed-depthwise", 0) == 0) return {p.top, p.bottom, p.front, p.back, p.left, p.right};
  return {p.front, p.back, p.left, p.right, p.top, p.bottom};
}

// The weights are laid out filter, depth, height, width, input channel. Depthwise weights have a
// single filter whose last axis holds one kernel per channel.
std::vector<int> weights_shape(const Setup3d& s) {
  const int c = s.input[4];
  if (is_depthwise(s.op_type)) return {1, s.kernel.d, s.kernel.h, s.kernel.w, c};
  return {s.out_c, s.kernel.d, s.kernel.h, s.kernel.w, c};
}
int out_channels(const Setup3d& s) { return is_depthwise(s.op_type) ? s.input[4] : s.out_c; }

// The op handles that tests need for setting data, running and reading back; b stays null when the
// setup has no bias.
struct Ops3d {
  tarq::Op* x = nullptr;
  tarq::Op* w = nullptr;
  tarq::Op* b = nullptr;
  tarq::Op* y = nullptr;
};

// Builds data ops, then the 3-D op with its attributes in the order its type expects. A test
// changes or adds attributes through extra, or forces an output shape that the geometry would not
// give.
Ops3d build3d(KernelGraph& g, const Setup3d& s, const std::function<void(OpBuilder&)>& extra = {}) {
  Ops3d ops;
  ops.x = g.data("x", s.input, s.input_type);
  ops.w = g.data("w", weights_shape(s), s.weights_type);
  set_fix_point(ops.x, s.fp_input);
  set_fix_point(ops.w, s.fp_weights);
  OpBuilder op = g.op(s.op_type, "conv");
  op.input(ops.x)
      .input("weights", ops.w)
      .attr("kernel", axis_list(s.op_type, s.kernel))
      .attr("stride", axis_list(s.op_type, s.stride))
      .attr("dilation", axis_list(s.op_type, s.dilation))
      .attr("pad", pad_list(s.op_type, s.pad))
      .output_type(s.output_type.empty() ? s.input_type : s.output_type);
  // The fix-point forms carry an activation and an output fix point, while the plain forms carry a
  // pad mode instead.
  if (is_fix(s.op_type))
    op.attr("nonlinear", s.nonlinear).fix_point(s.fp_output);
  else
    op.attr("pad_mode", "FLOOR");
  if (s.bias) {
    // The bias has one value per output channel and shares the weights' data type, not the
    // input's.
    ops.b = g.data("b", {out_channels(s)}, s.weights_type);
    set_fix_point(ops.b, s.fp_bias);
    op.input("bias", ops.b);
  }
  // Runs after all the standard attributes and just before build(), so a value set here comes
  // last; the refusal tests replace "kernel" this way.
  if (extra) extra(op);
  ops.y = op.build();
  return ops;
}

// ---------------------------------------------------------------------------------------
// Plain loops over N, D, H, W, C

// The output extents of a setup: the direct window count, or (in - 1) * stride + dilated
// kernel - pads of the transposed types.
std::array<int, 3> out_extents(const Setup3d& s) {
  // Extent of one axis. With input 5, kernel 3, stride 2, dilation 1 and pads 1 and 2, the direct
  // form gives (5 + 3 - 3) / 2 + 1 = 3 and the transposed form (5 - 1) * 2 + 3 - 3 = 8. The
  // integer division drops a last window that does not fit completely.
  auto one = [&](int in, int k, int st, int dl, int p0, int p1) {
    const int e = (k - 1) * dl + 1;
    if (is_transposed(s.op_type)) return (in - 1) * st + e - p0 - p1;
    return (in + p0 + p1 - e) / st + 1;
  };
  // Returned as depth, height, width, matching input[1] to input[3] and the order the callers
  // unpack.
  return {one(s.input[1], s.kernel.d, s.stride.d, s.dilation.d, s.pad.front, s.pad.back),
          one(s.input[2], s.kernel.h, s.stride.h, s.dilation.h, s.pad.top, s.pad.bottom),
          one(s.input[3], s.kernel.w, s.stride.w, s.dilation.w, s.pad.left, s.pad.right)};
}

// Direct types gather: out (n, od, oh, ow, o) sums over the taps h, w, d, then the input
// channels, x at od * sd + kd * dd - front (and so on) times w[o, kd, kh, kw, c]; depthwise
// output o reads channel o of x and of w[0]. Transposed types scatter: x (n, id, ih, iw, c)
// adds x * w[o, KD - 1 - kd, ...] (the weights flipped) to out (n, id * sd + kd * dd - front,
// ...). Per-step sums in the instance's arithmetic; the tests keep every sum exact where
// the order differs.
template <typename T_in, typename T_w>
std::vector<T_in> reference3d(const std::vector<T_in>& x, const std::vector<T_w>& w, const Setup3d& s) {
  // The input list is n, d, h, w, c; the lambdas below flatten their indices in that same order,
  // with the channel varying fastest.
  const int N = s.input[0], D = s.input[1], H = s.input[2], W = s.input[3], C = s.input[4];
  const auto [OD, OH, OW] = out_extents(s);
  const int O = out_channels(s);
  const bool dw = is_depthwise(s.op_type);
  const int KD = s.kernel.d, KH = s.kernel.h, KW = s.kernel.w;
  // Depthwise weights have only filter 0, so the output index is dropped for them. The cast comes
  // first so that the whole index is computed in size_t.
  auto wt = [&](int o, int kd, int kh, int kw, int c) {
    return w[(((static_cast<size_t>(dw ? 0 : o) * KD + kd) * KH + kh) * KW + kw) * C + c];
  };
  auto xt = [&](int n, int d, int h, int ww, int c) {
    return x[((((static_cast<size_t>(n) * D + d) * H + h) * W + ww) * C) + c];
  };
  // Starting from zero matters for the scatter form, which adds into this buffer and may leave
  // positions that no input reaches, for instance when the stride exceeds the dilated kernel.
  std::vector<T_in> out(static_cast<size_t>(N) * OD * OH * OW * O, T_in(0));
  // The extents are structured bindings, which some compilers do not let a lambda capture
  // directly; the init captures copy them into ordinary members.
  auto at = [&, OD = OD, OH = OH, OW = OW](int n, int d, int h, int ww, int o) -> T_in& {
    return out[((((static_cast<size_t>(n) * OD + d) * OH + h) * OW + ww) * O) + o];
  };
  if (!is_transposed(s.op_type)) {
    for (int n = 0; n < N; ++n)
      for (int od = 0; od < OD; ++od)
        for (int oh = 0; oh < OH; ++oh)
          for (int ow = 0; ow < OW; ++ow)
            for (int o = 0; o < O; ++o) {
              // Fresh for each output element. In floating point the order of additions can change
              // the result, so the loop order h, w, d, c is part of the definition.
              T_in acc = 0;
              for (int kh = 0; kh < KH; ++kh)
                for (int kw = 0; kw < KW; ++kw)
                  for (int kd = 0; kd < KD; ++kd) {
                    // Position of the tap in the unpadded input. With front 1, output 0 and tap 0
                    // fall on depth -1, inside the pad.
                    const int id = od * s.stride.d + kd * s.dilation.d - s.pad.front;
                    const int ih = oh * s.stride.h + kh * s.dilation.h - s.pad.top;
                    const int iw = ow * s.stride.w + kw * s.dilation.w - s.pad.left;
                    // A tap in the padding would multiply a zero, so skipping it gives the same
                    // sum and avoids reading outside x.
                    if (id < 0 || id >= D || ih < 0 || ih >= H || iw < 0 || iw >= W) continue;
                    if (dw)
                      acc = ref_step<T_in, T_w>(acc, xt(n, id, ih, iw, o), wt(0, kd, kh, kw, o));
                    else
                      for (int c = 0; c < C; ++c)
                        acc = ref_step<T_in, T_w>(acc, xt(n, id, ih, iw, c), wt(o, kd, kh, kw, c));
                  }
              at(n, od, oh, ow, o) = acc;
            }
    return out;
  }
  // Each input element spreads over the outputs it touches. An output is therefore complete only
  // when all the input loops have finished, unlike in the gather form above.
  for (int n = 0; n < N; ++n)
    for (int id = 0; id < D; ++id)
      for (int ih = 0; ih < H; ++ih)
        for (int iw = 0; iw < W; ++iw)
          for (int c = 0; c < C; ++c)
            for (int o = 0; o < O; ++o) {
              // A depthwise input channel feeds only the output channel with the same number.
              if (dw && o != c) continue;
              for (int kd = 0; kd < KD; ++kd)
                for (int kh = 0; kh < KH; ++kh)
                  for (int kw = 0; kw < KW; ++kw) {
                    // Output position reached by this input and tap. With stride 2, kernel 2 and
                    // front 2, input 0 lands on -2 and -1, both cropped, and input 1 on 0 and 1.
                    const int od = id * s.stride.d + kd * s.dilation.d - s.pad.front;
                    const int oh = ih * s.stride.h + kh * s.dilation.h - s.pad.top;
                    const int ow = iw * s.stride.w + kw * s.dilation.w - s.pad.left;
                    // The pads of a transposed type cut the border of the full result, so
                    // contributions beyond the extents are dropped.
                    if (od < 0 || od >= OD || oh < 0 || oh >= OH || ow < 0 || ow >= OW) continue;
                    T_in& e = at(n, od, oh, ow, o);
                    // The weights are flipped because the op is compared as a window sliding over
                    // the spaced input: there the tap that meets input id from output od counts
                    // from the far end. With kernel 3, kd 0 uses weight 2.
                    e = ref_step<T_in, T_w>(e, xt(n, id, ih, iw, c), wt(o, KD - 1 - kd, KH - 1 - kh, KW - 1 - kw, c));
                  }
            }
  return out;
}

// Plain forms first, then the fix-point forms in the same order. The helpers above derive
// everything else from the names.
const char* const kOpTypes[] = {"conv3d",     "depthwise-conv3d",     "transposed-conv3d",     "transposed-depthwise-conv3d",
                                "conv3d-fix", "depthwise-conv3d-fix", "transposed-conv3d-fix", "transposed-depthwise-conv3d-fix"};

// A named setup without op or data types; check_every_mode fills those in.
struct GeomCase {
  const char* name;
  Setup3d setup;
};

// Non-cubic windows, strides, dilations and pads, depth above 1.
std::vector<GeomCase> geometry_cases() {
  // Every case runs for all eight op types, so its pads must leave a positive extent in both
  // directions. The last one gives depth (3 + 2 - 2) / 2 + 1 = 2 when direct and (3 - 1) * 2 + 2 -
  // 2 = 4 when transposed. Depthwise types ignore out_c.
  return {
      {"kernel d2 h3 w1, stride d1 h2 w1, pads",
       {.input = {1, 3, 5, 4, 2}, .out_c = 3, .kernel = {2, 3, 1}, .stride = {1, 2, 1},
        .pad = {.front = 1, .back = 0, .top = 1, .bottom = 2, .left = 0, .right = 1}}},
      {"dilation d2 w2, batch 2, stride w2",
       {.input = {2, 4, 3, 5, 3}, .out_c = 2, .kernel = {2, 2, 3}, .stride = {1, 1, 2}, .dilation = {2, 1, 2},
        .pad = {.front = 0, .back = 1, .top = 1, .bottom = 0, .left = 2, .right = 0}}},
      {"stride 2 in all axes, 1 channel",
       {.input = {1, 3, 3, 2, 1}, .out_c = 2, .kernel = {3, 2, 2}, .stride = {2, 2, 2},
        .pad = {.front = 1, .back = 1, .top = 0, .bottom = 1, .left = 1, .right = 0}}},
      {"a pad beyond the extent - 1 (transposed: crops)",
       {.input = {1, 3, 3, 3, 2}, .out_c = 2, .kernel = {2, 2, 3}, .stride = {2, 1, 2},
        .pad = {.front = 2, .back = 0, .top = 2, .bottom = 1, .left = 3, .right = 1}}},
  };
}

// Tensor type name for an instance's word type. An int instance is declared INT8, although the
// tests hand over its values as int.
template <typename T>
const char* type_of() {
  if constexpr (std::is_same_v<T, int>) return "INT8";
  if constexpr (std::is_same_v<T, float>) return "FLOAT32";
  if constexpr (std::is_same_v<T, double>) return "FLOAT64";
}

template <typename T_in, typename T_w>
void check_every_mode(const std::string& type, const GeomCase& c) {
  // Works on a copy, since the type, the data types and the bias flag depend on the instance and
  // not on the geometry.
  Setup3d s = c.setup;
  s.op_type = type;
  s.input_type = type_of<T_in>();
  s.weights_type = type_of<T_w>();
  // Int outputs of the fix-point forms: a 32-bit range, no saturation of the sums.
  if (std::is_integral_v<T_in>) s.output_type = "INT32";
  // Fix-point forms add the bias at shift 0 (floor(2b) / 2 = b); "conv3d" adds it for float
  // and double outputs and refuses it for int ones.
  s.bias = is_fix(type) || !std::is_integral_v<T_in>;
  SCOPED_TRACE(type + ", " + c.name + ", <" + type_of<T_in>() + "," + type_of<T_w>() + ">");
  KernelGraph g;
  const Ops3d ops = build3d(g, s);
  const auto [OD, OH, OW] = out_extents(s);
  const std::vector<int> shape = ops.y->get_output_tensor()->get_shape();
  // Fatal on purpose: the loops below size their data by out_extents, so comparing values makes no
  // sense once the graph's shape disagrees.
  ASSERT_EQ(shape, (std::vector<int>{s.input[0], OD, OH, OW, out_channels(s)}));
  // Different seeds keep input, weights and bias independent of each other. The narrow ranges keep
  // the sums small, so one expected result serves all run modes.
  const std::vector<T_in> x = conv_ref::values_in<T_in>(count_of(s.input), 21, -3, 3);
  const std::vector<T_w> w = conv_ref::values_in<T_w>(count_of(weights_shape(s)), 22, -3, 3);
  const std::vector<T_w> b = conv_ref::values_in<T_w>(static_cast<size_t>(out_channels(s)), 23, -5, 5);
  set_words(ops.x, x);
  set_words(ops.w, w);
  if (s.bias) set_words(ops.b, b);
  std::vector<T_in> expected = reference3d(x, w, s);
  using Wide = std::conditional_t<std::is_same_v<T_in, double> || std::is_same_v<T_w, double>, double, float>;
  // The bias is added after the whole sum, in double if either type is double and in float
  // otherwise, then brought back to the output type. The channel is the last axis, so i % b.size()
  // is the channel: with 3 channels, element 4 takes b[1].
  if (s.bias)
    for (size_t i = 0; i < expected.size(); ++i)
      expected[i] = static_cast<T_in>(static_cast<Wide>(expected[i]) + static_cast<Wide>(b[i % b.size()]));
  // The same graph runs in all four modes against one expected result, so a mode that takes
  // another path through the kernel must still agree.
  for (int mode : {0, 1, 2, 3}) {
    ScopedRunMode run_mode(mode);
    // Overwrites the output of the previous mode, so a run that writes nothing cannot pass on old
    // values.
    set_words(ops.y, std::vector<T_in>(expected.size(), T_in(99)));
    run_op(ops.y);
    if constexpr (std::is_integral_v<T_in>)
      EXPECT_EQ(words<T_in>(ops.y), expected) << "run mode " << mode;
    else
      EXPECT_TRUE(same_bits(words<T_in>(ops.y), expected)) << "run mode " << mode;
  }
}

// Typed fixture without state of its own; each type in the list supplies the input type as In and
// the weights type as W.
template <typename P>
class Conv3dInstances : public ::testing::Test {};
TYPED_TEST_SUITE(Conv3dInstances, conv_ref::ConvInstances);

TYPED_TEST(Conv3dInstances, EveryOpTypeAndRunModeEqualsThePlainLoop) {
  using T_in = typename TypeParam::In;
  using T_w = typename TypeParam::W;
  // Eight op types times four geometries, 32 graphs for each pair of data types.
  for (const char* type : kOpTypes)
    for (const GeomCase& c : geometry_cases()) check_every_mode<T_in, T_w>(type, c);
}

// ---------------------------------------------------------------------------------------
// Construction

template <typename K>
struct Peek : K {
  using K::K;
  using K::data_dilated_w_;
  using K::data_padded_i_;
  using K::fmap_dilated_w_;
  using K::fmap_i_;
  using K::fmap_o_;
  using K::fmap_padded_i_;
  using K::fmap_w_;
  using K::group_;
  using K::has_bias_;
  using K::input_dilation_;
  using K::is_depthwise_;
  using K::kernel_;
  using K::num_per_thread_;
  using K::pad_;
  using K::stride_;
};

// Adds the output-stage members of the fix-point classes to those Peek already exposes. The using
// declarations make inherited members public for the tests without changing how the kernel
// behaves.
template <typename K>
struct PeekFix : Peek<K> {
  using Peek<K>::Peek;
  using K::act_type_;
  using K::alpha_;
  using K::fp_bias_;
  using K::hsigmoid_in_;
  using K::shift_bias_;
  using K::shift_cut_;
  using K::shift_hsigmoid_;
  using K::shift_hswish_;
};

using PeekConv = Peek<wesk::cpu::Conv3d<float, float>>;

// The input list is n, d, h, w, c while FMap_t takes n, h, w, d, c, so {1, 4, 8, 6, 3} becomes (1,
// 8, 6, 4, 3). Pad 1 on each side adds 2 to every spatial extent.
TEST(Conv3dConstruction, FeatureMapsPadsAndSteps) {
  KernelGraph g;
  const Ops3d ops = build3d(g, {.input = {1, 4, 8, 6, 3}, .out_c = 16, .kernel = {3, 3, 3},
                                .pad = {1, 1, 1, 1, 1, 1}});
  auto k = conv_ref::build_kernel<PeekConv>(ops.y);
  EXPECT_EQ(k->fmap_i_, FMap_t(1, 8, 6, 4, 3));
  EXPECT_EQ(k->fmap_padded_i_, FMap_t(1, 10, 8, 6, 3));
  EXPECT_EQ(k->fmap_w_, FMap_t(16, 3, 3, 3, 3));
  EXPECT_EQ(k->kernel_.h, 3);
  EXPECT_EQ(k->kernel_.d, 3);
  EXPECT_EQ(k->input_dilation_.h, 1);
  EXPECT_FALSE(k->is_depthwise_);
  EXPECT_FALSE(k->has_bias_);
  EXPECT_EQ(k->group_, 1);
}

// Each list element lands on the axis the op type's shape function gives it.
TEST(Conv3dConstruction, AttributeAxisOrderFollowsTheShapeFunction) {
  struct Case {
    const char* type;
    // Three different sizes, so any swap of two axes shows up.
    std::array<int, 3> hwd;           // kernel sizes from "kernel" {1, 3, 5}
    std::array<int, 6> t_b_l_r_f_bk;  // pads from "pad" {0, 1, 2, 3, 4, 5} (before conversion)
  };
  const Case cases[] = {
      {"conv3d", {5, 3, 1}, {4, 5, 2, 3, 0, 1}},
      {"depthwise-conv3d", {5, 3, 1}, {4, 5, 2, 3, 0, 1}},
      {"conv3d-fix", {5, 3, 1}, {4, 5, 2, 3, 0, 1}},
      {"depthwise-conv3d-fix", {5, 3, 1}, {4, 5, 2, 3, 0, 1}},
      {"transposed-conv3d", {5, 3, 1}, {4, 5, 2, 3, 0, 1}},
      {"transposed-conv3d-fix", {5, 3, 1}, {4, 5, 2, 3, 0, 1}},
      {"transposed-depthwise-conv3d", {1, 5, 3}, {0, 1, 4, 5, 2, 3}},
      {"transposed-depthwise-conv3d-fix", {1, 5, 3}, {0, 1, 4, 5, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    KernelGraph g;
    // An extent of 9 leaves room for a kernel of 5 on any axis, whichever order the type uses.
    tarq::Op* x = g.data("x", {1, 9, 9, 9, 2}, "FLOAT32");
    // Weights [o, kd, kh, kw, c] with the extents the case gives.
    const int kh = c.hwd[0], kw = c.hwd[1], kd = c.hwd[2];
    // One filter for depthwise types, two for the others; the spatial part stays in d, h, w order
    // even where the attribute lists do not.
    tarq::Op* w = g.data("w", {is_depthwise(c.type) ? 1 : 2, kd, kh, kw, 2}, "FLOAT32");
    set_fix_point(x, 0);
    set_fix_point(w, 0);
    OpBuilder op = g.op(c.type, "conv");
    op.input(x).input("weights", w).attr("kernel", std::vector<int>{1, 3, 5})
        .attr("stride", std::vector<int>{1, 1, 1}).attr("dilation", std::vector<int>{1, 1, 1})
        .attr("pad", std::vector<int>{0, 1, 2, 3, 4, 5}).output_type("FLOAT32");
    // Built by hand instead of through build3d, whose axis_list would reorder the lists and hide
    // the mapping under test.
    if (is_fix(c.type))
      op.attr("nonlinear", "NONE").fix_point(0);
    else
      op.attr("pad_mode", "FLOOR");
    tarq::Op* y = op.build();
    // The geometry is the base's, whichever class serves the type.
    auto k = conv_ref::build_kernel<PeekConv>(y);
    // The raw sizes are the kernel before dilation; h, w and d without the prefix hold the dilated
    // extents.
    EXPECT_EQ(k->kernel_.raw_h, kh);
    EXPECT_EQ(k->kernel_.raw_w, kw);
    EXPECT_EQ(k->kernel_.raw_d, kd);
    std::array<int, 6> pads = c.t_b_l_r_f_bk;
    if (is_transposed(c.type)) {
      // Transposed types store the padding of the equivalent direct convolution, kernel - 1 - pad.
      // For "transposed-conv3d" with height 5, top 4 becomes 0 and bottom 5 becomes -1, which
      // crops one row.
      const int ext[6] = {kh, kh, kw, kw, kd, kd};
      for (int i = 0; i < 6; ++i) pads[i] = ext[i] - 1 - pads[i];
    }
    EXPECT_EQ(k->pad_.t, pads[0]);
    EXPECT_EQ(k->pad_.b, pads[1]);
    EXPECT_EQ(k->pad_.l, pads[2]);
    EXPECT_EQ(k->pad_.r, pads[3]);
    EXPECT_EQ(k->pad_.front, pads[4]);
    EXPECT_EQ(k->pad_.back, pads[5]);
    EXPECT_EQ(k->is_depthwise_, is_depthwise(c.type));
  }
}

// "transposed-conv3d" of [1, 2, 3, 3, 8], kernel 3, stride 2, pads {0, 1} per axis: the pads
// become 2 and 1, the input spacing 2, the padded map h 8, w 8, d 6.
TEST(Conv3dConstruction, TransposedGeometryAndDilatedWeights) {
  KernelGraph g;
  const Ops3d ops = build3d(g, {.op_type = "transposed-conv3d", .input = {1, 2, 3, 3, 8}, .out_c = 4,
                                .kernel = {3, 3, 3}, .stride = {2, 2, 2},
                                .pad = {.front = 0, .back = 1, .top = 0, .bottom = 1, .left = 0, .right = 1}});
  auto k = conv_ref::build_kernel<PeekConv>(ops.y);
  EXPECT_EQ(k->input_dilation_.h, 2);
  EXPECT_EQ(k->input_dilation_.w, 2);
  EXPECT_EQ(k->input_dilation_.d, 2);
  // The stride has moved into the input spacing, so the window itself advances by 1.
  EXPECT_EQ(k->stride_.h, 1);
  EXPECT_EQ(k->stride_.d, 1);
  EXPECT_EQ(k->pad_.t, 2);
  EXPECT_EQ(k->pad_.b, 1);
  EXPECT_EQ(k->pad_.l, 2);
  EXPECT_EQ(k->pad_.r, 1);
  EXPECT_EQ(k->pad_.front, 2);
  EXPECT_EQ(k->pad_.back, 1);
  // Height is (3 - 1) * 2 + 1 = 5 after spacing, plus pads 2 and 1, giving 8; depth is (2 - 1) * 2
  // + 1 + 3 = 6. A window of 3 at stride 1 then leaves 6 and 4 outputs.
  EXPECT_EQ(k->fmap_padded_i_, FMap_t(1, 8, 8, 6, 8));
  EXPECT_EQ(k->fmap_o_, FMap_t(1, 6, 6, 4, 4));

  KernelGraph g2;
  // Axes3 lists depth first, so the dilations are 3 for depth, 2 for height and 1 for width. A
  // kernel of 3 spans (3 - 1) * dilation + 1, which gives 7, 5 and 3.
  const Ops3d dil = build3d(g2, {.input = {1, 9, 9, 9, 1}, .out_c = 2, .kernel = {3, 3, 3}, .dilation = {3, 2, 1}});
  auto kd = conv_ref::build_kernel<PeekConv>(dil.y);
  EXPECT_EQ(kd->kernel_.h, 5);
  EXPECT_EQ(kd->kernel_.w, 3);
  EXPECT_EQ(kd->kernel_.d, 7);
  EXPECT_EQ(kd->fmap_dilated_w_, FMap_t(2, 5, 3, 7, 1));
}

TEST(Conv3dConstruction, TasksSplitTheOutput) {
  struct Case {
    std::vector<int> input;
    int out_c;
    std::int64_t per_task;
  };
  // The first output has 3 * 3 * 3 * 16 = 432 elements and 108 per task; the second has 10 and 3
  // per task. Both are a quarter, rounded up, so the last task of the second case is shorter.
  for (const Case& c : {Case{{1, 3, 3, 3, 2}, 16, 108}, Case{{1, 1, 1, 10, 1}, 1, 3}}) {
    KernelGraph g;
    const Ops3d ops = build3d(g, {.input = c.input, .out_c = c.out_c});
    auto k = conv_ref::build_kernel<PeekConv>(ops.y);
    EXPECT_EQ(k->num_per_thread_, c.per_task) << k->fmap_o_.num() << " outputs";
  }
}

// Padding with spacing 2: a 2 x 2 plane becomes 3 x 3 with the inputs at its corners.
TEST(Conv3dRead, SpacedInputLandsOnTheCorners) {
  KernelGraph g;
  // Only height and width are spaced. A kernel of 1 with no pads becomes padding 0, so the spacing
  // is the only change to the input.
  const Ops3d ops = build3d(g, {.op_type = "transposed-conv3d", .input = {1, 1, 2, 2, 1}, .out_c = 1,
                                .kernel = {1, 1, 1}, .stride = {1, 2, 2}});
  set_words(ops.x, std::vector<float>{1, 2, 3, 4});
  set_words(ops.w, std::vector<float>{1});
  auto k = conv_ref::build_kernel<PeekConv>(ops.y);
  // The padded input is filled by read(), not by construction, so it must run before the buffer is
  // inspected.
  k->read();
  ASSERT_EQ(k->fmap_padded_i_, FMap_t(1, 3, 3, 1, 1));
  // The inserted row and column hold zeros, which add nothing to a window that covers them.
  EXPECT_EQ(std::vector<float>(k->data_padded_i_, k->data_padded_i_ + 9),
            (std::vector<float>{1, 0, 2, 0, 0, 0, 3, 0, 4}));
}

// Depth inside the data: the padded input and the dilated weights are laid out h, w, d.
TEST(Conv3dRead, DepthMovesInsideTheWidth) {
  KernelGraph g;
  const Ops3d ops = build3d(g, {.input = {1, 2, 1, 2, 1}, .out_c = 1, .kernel = {2, 1, 1}});
  set_words(ops.x, std::vector<float>{1, 2, 3, 4});  // d0: 1 2, d1: 3 4
  set_words(ops.w, std::vector<float>{5, 6});
  auto k = conv_ref::build_kernel<PeekConv>(ops.y);
  k->read();
  // For each width position both depths follow each other: width 0 gives 1 and 3, width 1 gives 2
  // and 4.
  EXPECT_EQ(std::vector<float>(k->data_padded_i_, k->data_padded_i_ + 4), (std::vector<float>{1, 3, 2, 4}));
  // Height and width of the kernel are 1, so moving depth inward leaves the two weights in their
  // order.
  EXPECT_EQ(std::vector<float>(k->data_dilated_w_, k->data_dilated_w_ + 2), (std::vector<float>{5, 6}));
}

TEST(Conv3dCalculate, FloatBiasGoesByChannel) {
  KernelGraph g;
  const Ops3d ops = build3d(g, {.input = {1, 1, 1, 2, 1}, .out_c = 3, .bias = true});
  // Zero input and weights leave only the bias, which must repeat over the three channels at each
  // of the two positions.
  set_words(ops.x, std::vector<float>{0, 0});
  set_words(ops.w, std::vector<float>{0, 0, 0});
  set_words(ops.b, std::vector<float>{0.5f, 1.0f, -2.0f});
  run_op(ops.y);
  EXPECT_EQ(words<float>(ops.y), (std::vector<float>{0.5f, 1, -2, 0.5f, 1, -2}));
}

TEST(Conv3dCalculateDeathTest, IntOutputRefusesTheBias) {
  KernelGraph g;
  // INT8 input makes the output integral, since build3d reuses the input type when none is given.
  // The weights type, here float, does not lift the refusal.
  const Ops3d ops = build3d(g, {.input = {1, 1, 1, 1, 1}, .out_c = 1, .bias = true, .input_type = "INT8",
                                .weights_type = "FLOAT32"});
  EXPECT_FATAL(run_op(ops.y), "Pls do not use conv_base's bias while do conv-fix!");
}

// The plain types share one class even when transposed or depthwise, while each fix-point type has
// a class of its own. The dynamic_cast yields null for an unrelated class, so a wrong registration
// fails the test.
TEST(Conv3dRegistration, FixTypesGetTheirClasses) {
  struct Case {
    const char* type;
    std::function<bool(CPUOPBase*)> is;
  };
  const Case cases[] = {
      {"conv3d", [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::Conv3d<float, float>*>(k) != nullptr; }},
      {"transposed-depthwise-conv3d",
       [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::Conv3d<float, float>*>(k) != nullptr; }},
      {"conv3d-fix", [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::Conv3dFix<float, float>*>(k) != nullptr; }},
      {"depthwise-conv3d-fix",
       [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::DWConv3dFix<float, float>*>(k) != nullptr; }},
      {"transposed-conv3d-fix",
       [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::TConv3dFix<float, float>*>(k) != nullptr; }},
      {"transposed-depthwise-conv3d-fix",
       [](CPUOPBase* k) { return dynamic_cast<wesk::cpu::TDWConv3dFix<float, float>*>(k) != nullptr; }},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    const Ops3d ops = build3d(g, {.op_type = c.type, .input = {1, 1, 1, 1, 1}});
    CPUOPBase* kernel = make_kernel(ops.y);
    EXPECT_TRUE(c.is(kernel)) << c.type;
    // A second request for the same op must return the same kernel object and not build another.
    EXPECT_EQ(make_kernel(ops.y), kernel) << c.type;
  }
}

TEST(Conv3dPool, BlocksStayFlatOverRuns) {
  for (const char* type : {"conv3d", "depthwise-conv3d-fix", "transposed-conv3d"}) {
    KernelGraph g;
    const Ops3d ops = build3d(g, {.op_type = type, .input = {1, 3, 3, 3, 2}, .out_c = 2, .kernel = {2, 2, 2}});
    // 54 is the element count of the [1, 3, 3, 3, 2] input.
    set_words(ops.x, conv_ref::values_in<float>(54, 1, -3, 3));
    conv_ref::expect_pool_flat(ops.y, {0, 1, 2, 3}, std::string(type) + ", ");
  }
}

// ---------------------------------------------------------------------------------------
// Block floating point in run mode 3

// The channels in blocks of 8 (the last shorter), each block over the taps h, w, d: before
// each addition the operand of the smaller exponent is rounded, ties to even, to the unit of
// the larger (2^(e - 150), e the exponent of a product's or the sum's leading field).
float bfp_reference(const std::vector<float>& in, const std::vector<float>& w, int KH, int KW, int KD,
                    const std::array<int, 4>& pdims /* P h, w, d, c */, int base) {
  // The exponent field of a float: shift out the 23 fraction bits and mask off the sign. 1.0 gives
  // 127, and zero gives 0.
  auto field = [](float v) { return static_cast<int>((std::bit_cast<std::uint32_t>(v) >> 23) & 0xFF); };
  auto max_field = [&](const float* p, int n) {
    int m = 0;
    for (int i = 0; i < n; ++i) m = std::max(m, field(p[i]));
    return m;
  };
  auto even = [](float v) { return std::nearbyint(v); };  // the default rounding direction: ties to even
  const int C = pdims[3];
  // Fewer than 8 channels form a single block; otherwise the count is rounded up, so 11 channels
  // give 2 blocks.
  const int blocks = C / 8 == 0 ? 1 : (C + 7) / 8;
  float out = 0;
  for (int b = 0; b < blocks; ++b) {
    // For 11 channels the lengths are 8 and then 3.
    const int first = b * 8, L = C / 8 == 0 ? C : std::min(8, C - first);
    for (int i = 0; i < KH; ++i)
      for (int j = 0; j < KW; ++j)
        for (int k = 0; k < KD; ++k) {
          // base is the flat index of the window's first element, and steps inside the window are
          // taken without dilation, so the caller must pass only windows that lie wholly in the
          // input.
          const float* pa = in.data() + base + ((i * pdims[1] + j) * pdims[2] + k) * C + first;
          const float* pw = w.data() + ((i * KW + j) * KD + k) * C + first;
          float partial = 0;
          for (int c = 0; c < L; ++c) partial += pw[c] * pa[c];
          // Adding two biased exponents counts the bias twice, so 127 is taken off once: fields
          // 128 and 130 stand for 2 and 8, and 131 is the field of 16. The block's largest values
          // set e, even if they sit in different channels.
          const int e = max_field(pa, L) + max_field(pw, L) - 127, E = field(out);
          // The unit is the last fraction bit of a float with field e: 2^(e - 127 - 23), so e =
          // 130 gives 2^-20. Equal fields need no rounding, and the guard leaves very small
          // exponents alone.
          if (E < e && e - 150 > -128) {
            const float unit = std::ldexp(1.0f, e - 150);
            out = even(out / unit) * unit;
          } else if (e < E && E - 150 > -128) {
            const float unit = std::ldexp(1.0f, E - 150);
            partial = even(partial / unit) * unit;
          }
          // The running sum carries over from one block to the next, so the order of blocks and
          // taps affects the rounding.
          out = partial + out;
        }
  }
  return out;
}

TEST(Conv3dBfp, FloatFloatInRunModeThreeRoundsByBlocks) {
  // 11 channels: a block of 8 and a shorter one of 3; no pads, so the padded input is the
  // input with depth moved inside the width.
  const Setup3d s{.input = {1, 3, 2, 2, 11}, .out_c = 2, .kernel = {2, 2, 1}};
  // Two depths, one height and two widths of windows for two filters give eight outputs to
  // compare.
  KernelGraph g;
  const Ops3d ops = build3d(g, s);
  std::vector<float> x(count_of(s.input)), w(count_of(weights_shape(s)));
  // Fractional values with scales from 1/8 to 8 make the exponents differ widely, so that aligning
  // them really loses bits; small whole numbers would hide the rounding.
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::ldexp(static_cast<float>(i % 13) - 6.3f, static_cast<int>(i % 7) - 3);
  for (size_t i = 0; i < w.size(); ++i) w[i] = std::ldexp(static_cast<float>(i % 5) + 0.37f, static_cast<int>(i % 9) - 4);
  set_words(ops.x, x);
  set_words(ops.w, w);
  // Working order: input (h, w, d, c), weights (o, h, w, d, c).
  const int D = 3, H = 2, W = 2, C = 11, KD = 2, KH = 2, KW = 1;
  std::vector<float> xp(x.size()), wp(w.size());
  for (int d = 0; d < D; ++d)
    for (int h = 0; h < H; ++h)
      for (int ww = 0; ww < W; ++ww)
        for (int c = 0; c < C; ++c) xp[((h * W + ww) * D + d) * C + c] = x[((d * H + h) * W + ww) * C + c];
  // Kernel width is 1, so its loop is left out and only KW remains in the index.
  for (int o = 0; o < 2; ++o)
    for (int d = 0; d < KD; ++d)
      for (int h = 0; h < KH; ++h)
        for (int c = 0; c < C; ++c)
          wp[(((o * KH + h) * KW) * KD + d) * C + c] = w[(((o * KD + d) * KH + h) * KW) * C + c];
  const auto [OD, OH, OW] = out_extents(s);
  std::vector<float> expected;
  // Walks the outputs in the tensor's own order, depth, height, width, channel, so push_back
  // yields the list that words() is compared with.
  for (int od = 0; od < OD; ++od)
    for (int oh = 0; oh < OH; ++oh)
      for (int ow = 0; ow < OW; ++ow)
        for (int o = 0; o < 2; ++o) {
          // One filter holds 2 * 1 * 2 * 11 = 44 weights; the slice hands bfp_reference weights
          // that start at index 0.
          const std::vector<float> filter(wp.begin() + o * KH * KW * KD * C, wp.begin() + (o + 1) * KH * KW * KD * C);
          // With stride 1 and no pads, the window's origin in the input has the same coordinates
          // as the output element.
          expected.push_back(bfp_reference(xp, filter, KH, KW, KD, {H, W, D, C}, ((oh * W + ow) * D + od) * C));
        }
  // The mode must be set before the run. The second guard below is declared in the same scope, so
  // the two are undone in reverse order.
  ScopedRunMode run_mode(3);
  run_op(ops.y);
  EXPECT_TRUE(same_bits(words<float>(ops.y), expected));
  // The block rounding shows: run mode 0 sums plainly and differs somewhere.
  ScopedRunMode plain(0);
  run_op(ops.y);
  EXPECT_FALSE(same_bits(words<float>(ops.y), expected));
}

// ---------------------------------------------------------------------------------------
// Refusals

struct Refusal {
  // Used as the trace label, so that a failure names its row.
  const char* name;
  Setup3d setup;
  // Applied before the op is built, for changes with which the graph can still be built.
  std::function<void(OpBuilder&)> extra;
  const char* text;
  // Attributes the graph's shape function refuses, set after the op is built.
  std::function<void(tarq::Op*)> after = {};
};

TEST(Conv3dGeometryDeathTest, ConvRefusesWhatItCannotCompute) {
  // The numbers in the messages follow from the setups. Kernel {2, 2, 1} is read as depth, width,
  // height, so height 1 meets weights of height 2. Output width 3 needs (3 - 1) * 1 + 1 = 3 input
  // columns where only 2 exist.
  const std::vector<Refusal> cases = {
      {"stride 0", {.input = {1, 2, 2, 2, 1}, .out_c = 1},
       [](OpBuilder&) {}, "Check failed: stride_.h >= 1 && stride_.w >= 1 && stride_.d >= 1 ",
       [](tarq::Op* op) { op->set_attr("stride", std::vector<int>{1, 0, 1}); }},
      {"dilation 0", {.input = {1, 2, 2, 2, 1}, .out_c = 1},
       [](OpBuilder&) {}, "Check failed: kernel_dilation_.h >= 1 && kernel_dilation_.w >= 1 && kernel_dilation_.d >= 1 ",
       [](tarq::Op* op) { op->set_attr("dilation", std::vector<int>{0, 1, 1}); }},
      {"weights other than the kernel", {.input = {1, 3, 3, 3, 1}, .out_c = 1, .kernel = {2, 2, 2}},
       [](OpBuilder& op) { op.attr("kernel", std::vector<int>{2, 2, 1}).output_shape({1, 2, 2, 2, 1}); },
       "Check failed: fmap_w_.h == kernel_.raw_h , 2 != 1"},
      {"output channels other than the weights'", {.input = {1, 2, 2, 2, 1}, .out_c = 2},
       [](OpBuilder& op) { op.output_shape({1, 2, 2, 2, 3}); }, "Check failed: fmap_w_.n == fmap_o_.c , 2 != 3"},
      {"depthwise output channels beyond the input's",
       {.op_type = "depthwise-conv3d", .input = {1, 2, 2, 2, 2}},
       [](OpBuilder& op) { op.output_shape({1, 2, 2, 2, 3}); },
       "Check failed: fmap_o_.c <= fmap_w_.c && fmap_o_.c <= fmap_i_.c "},
      {"group 2", {.input = {1, 2, 2, 2, 1}, .out_c = 1}, [](OpBuilder& op) { op.attr("group", 2); },
       "Check failed: group_ == 1 group convolution 3d is not supported."},
      {"another batch", {.input = {1, 2, 2, 2, 1}, .out_c = 1},
       [](OpBuilder& op) { op.output_shape({2, 2, 2, 2, 1}); }, "Check failed: fmap_o_.n == fmap_i_.n "},
      {"a window past the padded input", {.input = {1, 2, 2, 2, 1}, .out_c = 1},
       [](OpBuilder& op) { op.output_shape({1, 2, 2, 3, 1}); },
       "Check failed: (fmap_o_.w - 1) * stride_.w + kernel_.w <= fmap_padded_i_.w "},
      {"a depth past the padded input", {.input = {1, 2, 2, 2, 1}, .out_c = 1},
       [](OpBuilder& op) { op.output_shape({1, 3, 2, 2, 1}); },
       "Check failed: (fmap_o_.d - 1) * stride_.d + kernel_.d <= fmap_padded_i_.d "},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    KernelGraph g;
    const Ops3d ops = build3d(g, c.setup, c.extra);
    // The op already has its output shape here, so a zero stride or dilation reaches the kernel's
    // own check.
    if (c.after) c.after(ops.y);
    EXPECT_FATAL(run_op(ops.y), c.text);
  }
}

TEST(Conv3dGeometryDeathTest, ShortBiasIsRefused) {
  // One bias value for two output channels.
  KernelGraph g;
  // Built by hand because build3d always sizes the bias to the output channels.
  tarq::Op* x = g.data("x", {1, 1, 1, 1, 1}, "INT8");
  tarq::Op* w = g.data("w", {2, 1, 1, 1, 1}, "INT8");
  tarq::Op* b = g.data("b", {1}, "INT8");
  for (tarq::Op* t : {x, w, b}) set_fix_point(t, 0);
  tarq::Op* y = g.op("conv3d-fix", "conv").input(x).input("weights", w).input("bias", b)
                    .attr("kernel", std::vector<int>{1, 1, 1}).attr("stride", std::vector<int>{1, 1, 1})
                    .attr("dilation", std::vector<int>{1, 1, 1}).attr("pad", std::vector<int>{0, 0, 0, 0, 0, 0})
                    .attr("nonlinear", "NONE").output_type("INT8").fix_point(0).build();
  EXPECT_FATAL(run_op(y), "Check failed: bias");
}

// Lists the graph accepted and then shortened: the kernel needs three values of each window
// list and six pads.
TEST(Conv3dConstructionDeathTest, RefusesShortLists) {
  // The pairs give the attribute and the message; each list is cut to two values, so the three
  // window lists report 2 < 3 and the pads 2 < 6.
  const std::pair<const char*, const char*> cases[] = {
      {"kernel", "Check failed: kernel.size() >= 3 , 2 < 3"},
      {"stride", "Check failed: stride.size() >= 3 , 2 < 3"},
      {"dilation", "Check failed: dilation.size() >= 3 , 2 < 3"},
      {"pad", "Check failed: pad.size() >= 6 , 2 < 6"},
  };
  for (const auto& [name, text] : cases) {
    KernelGraph g;
    const Ops3d ops = build3d(g, {.input = {1, 2, 2, 2, 1}, .out_c = 1});
    // Set after build(), when the output shape has already been derived from the full list.
    ops.y->set_attr(name, std::vector<int>{1, 1});
    // The check sits in the constructor, so building the kernel is enough to trigger it and no
    // data has to be set.
    EXPECT_FATAL(conv_ref::build_kernel<PeekConv>(ops.y), text) << name;
  }
}

TEST(Conv3dCheckParamDeathTest, GroupTwoStopsAtTheSeventhCheck) {
  KernelGraph g;
  const Ops3d ops = build3d(g, {.input = {1, 2, 2, 2, 1}, .out_c = 1}, [](OpBuilder& op) { op.attr("group", 2); });
  // Creating the kernel succeeds with group 2, as this line stands outside the expected failure;
  // the refusal comes only from the visit below.
  CPUOPBase* kernel = make_kernel(ops.y);
  EXPECT_FATAL(visit(kernel, 11), "Check failed: group_ == 1 group convolution 3d is not supported.");
}

TEST(Conv3dFixDeathTest, UnsupportedActivations) {
  // Names are matched exactly: "relu" in lower case and the empty string are refused just like the
  // unsupported "PRELU". All four classes report "conv3d-fix" in the message.
  for (const char* type : {"conv3d-fix", "depthwise-conv3d-fix", "transposed-conv3d-fix",
                           "transposed-depthwise-conv3d-fix"})
    for (const char* act : {"PRELU", "relu", ""}) {
      KernelGraph g;
      const Ops3d ops = build3d(g, {.op_type = type, .input = {1, 1, 1, 1, 1}, .nonlinear = act});
      // Fails on construction, before any input is read.
      EXPECT_FATAL(make_kernel(ops.y),
                   std::string("Check failed: std::find(supported_.begin(), supported_.end(), act_type_) != "
                               "supported_.end() we do not activation type: ") +
                       act + " in conv3d-fix.")
          << type << " " << act;
    }
}

// ---------------------------------------------------------------------------------------
// Fix-point members and output stage

TEST(Conv3dFix, ShiftsFollowTheFixPointsOnly) {
  // The attributes ask for 1 and 2, but the fix points win: 6 + 7 - 5 = 8 for the bias and 6 + 7 -
  // 4 = 9 for the cut.
  KernelGraph g;
  const Ops3d ops = build3d(g, {.op_type = "conv3d-fix", .input = {1, 1, 1, 1, 1}, .bias = true,
                                .input_type = "INT8", .weights_type = "INT8", .fp_input = 6, .fp_weights = 7,
                                .fp_bias = 5, .fp_output = 4},
                            [](OpBuilder& op) { op.attr("shift_bias", 1).attr("shift_cut", 2); });
  auto k = conv_ref::build_kernel<PeekFix<wesk::cpu::Conv3dFix<int, int>>>(ops.y);
  EXPECT_EQ(k->shift_bias_, 8);
  EXPECT_EQ(k->shift_cut_, 9);
  EXPECT_EQ(k->fp_bias_, 5);
  // The value without a LEAKYRELU_alpha attribute is 13 / 128, which a double holds exactly.
  EXPECT_EQ(k->alpha_, 0.1015625);
  EXPECT_EQ(k->hsigmoid_in_, 0);  // NONE reads no activation attribute
}

TEST(Conv3dFix, LeakyReluAlphaIsTheWidenedFloat) {
  KernelGraph g;
  const Ops3d ops = build3d(g, {.op_type = "transposed-depthwise-conv3d-fix", .input = {1, 1, 1, 1, 1},
                                .input_type = "INT8", .weights_type = "INT8", .nonlinear = "LEAKYRELU"},
                            [](OpBuilder& op) { op.attr("LEAKYRELU_alpha", 0.1f); });
  auto k = conv_ref::build_kernel<PeekFix<wesk::cpu::TDWConv3dFix<int, int>>>(ops.y);
  // The attribute is a float, and 0.1f widened to double is not the double 0.1, so comparing with
  // the literal 0.1 would fail.
  EXPECT_EQ(k->alpha_, static_cast<double>(0.1f));
  EXPECT_TRUE(k->is_depthwise_);
}

TEST(Conv3dFixHelpers, RoundHalfUpClampInt8) {
  // Ties go towards plus infinity, so 2.5 gives 3 but -2.5 gives -2. Rounding precedes the clamp
  // to -128..127: -128.5 becomes -128 by rounding alone, while 300 and -1000 are clamped.
  const std::pair<double, double> cases[] = {{2.5, 3}, {-2.5, -2}, {-128.5, -128}, {300, 127}, {2.4, 2}, {-1000, -128}};
  for (const auto& [x, r] : cases) EXPECT_EQ(wesk::cpu::round_half_up_clamp_int8(x), r) << x;
}

// The KVU_ROUND tie rule as this process's environment chose it.
bool kvu_ties_up() { return wesk::cpu::ORT_ROUNDING_MODE == 0 && wesk::cpu::ORT_ROUNDING_MODE_EVEN == 0; }

// The tie rule comes from the environment, so this test runs only in the test entries that set it
// and is skipped elsewhere.
TEST(EnvConv3dFixRounding, FloatAndDoubleRoundClamp) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_kernel_env_fix_rounding_.*");
  EXPECT_EQ(wesk::cpu::kvu_round_clamp<float>(127.6, -128.0f, 127.0f), 127.0f);
  EXPECT_EQ(wesk::cpu::kvu_round_clamp<float>(-128.4, -128.0f, 127.0f), -128.0f);
  // Only ties between an odd value and an even one below it tell the rules apart: -3.5 goes up to
  // -3 or to the even -4. The 3.5 of the next line gives 4 under both.
  EXPECT_EQ(wesk::cpu::kvu_round_clamp<float>(-3.5, -128.0f, 127.0f), kvu_ties_up() ? -3.0f : -4.0f);
  EXPECT_EQ(wesk::cpu::kvu_round_clamp<double>(3.5, -128.0, 127.0), 4.0);
  // A value far beyond the 32-bit range must survive, so the rounding cannot pass through an int.
  EXPECT_EQ(wesk::cpu::kvu_round_clamp<double>(1e12 + 0.25, -1e13, 1e13), 1e12);
}

// One fix op over single-tap sums: input values times weight 1 give the accumulators.
std::vector<int> run_fix(const Setup3d& base, const std::vector<int>& acc, const std::vector<int>& bias = {},
                         const std::function<void(OpBuilder&)>& extra = {}) {
  // Changes a copy of the caller's setup, whose type, activation and fix points are kept.
  Setup3d s = base;
  // Each accumulator gets its own width position, so one run checks several values at once.
  s.input = {1, 1, 1, static_cast<int>(acc.size()), 1};
  s.out_c = 1;
  // An empty bias list means no bias input at all, not a bias of zero.
  s.bias = !bias.empty();
  // INT16 lets accumulators such as 2000 enter unchanged, which INT8 input could not hold.
  s.input_type = s.weights_type = "INT16";
  if (s.output_type.empty()) s.output_type = "INT8";
  KernelGraph g;
  const Ops3d ops = build3d(g, s, extra);
  set_words(ops.x, acc);
  set_words(ops.w, std::vector<int>{1});
  if (s.bias) set_words(ops.b, bias);
  run_op(ops.y);
  return words<int>(ops.y);
}

TEST(EnvConv3dFixRounding, OutputStage) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_kernel_env_fix_rounding_.*");
  const Setup3d fix{.op_type = "conv3d-fix"};
  // Accumulator 5, shift_cut 1: 10 / 4 = 2.5, a tie.
  Setup3d cut1 = fix;
  // The cut shift is 1 + 0 - 0 = 1, which halves the accumulator: 2.5 goes up to 3, or to the even
  // 2.
  cut1.fp_input = 1;
  EXPECT_EQ(run_fix(cut1, {5}), (std::vector<int>{kvu_ties_up() ? 3 : 2}));
  // shift_bias -2, bias 3, accumulator 0, shift_cut 0: floor(1.5) = 1, x = 0.5.
  Setup3d with_bias = fix;
  // The fix points 0 + 0 - 2 give the bias shift -2. The bias is floored at half-unit precision
  // before the final rounding, so 0.75 enters as 0.5 and becomes a tie.
  with_bias.fp_bias = 2;
  EXPECT_EQ(run_fix(with_bias, {0}, {3}), (std::vector<int>{kvu_ties_up() ? 1 : 0}));
}

TEST(Conv3dFix, Relu6CapsUpToFixPointFour) {
  // Equal input and output fix points make the cut shift 0, so the accumulators reach the
  // activation unchanged: 70 passes, 100 stops at 96 and -5 becomes 0.
  Setup3d s{.op_type = "depthwise-conv3d-fix", .nonlinear = "RELU6", .fp_input = 2, .fp_output = 2};
  EXPECT_EQ(run_fix(s, {70, 100, -5}), (std::vector<int>{70, 96, 0}));
  // At fix point 5 the cap of 96 no longer applies: 100 passes and 200 stops at the INT8 limit
  // 127.
  s.fp_input = s.fp_output = 5;
  EXPECT_EQ(run_fix(s, {100, 200}), (std::vector<int>{100, 127}));
}

TEST(Conv3dFix, HardSigmoidAndSwishClampTheirInput) {
  // shift_cut 1: accumulators 2000, 254, -5, -6 enter as 1000 (clamped to 127), 127, -2.5
  // (half up to -2) and -3.
  const auto extra = [](OpBuilder& op) {
    // shift_hsigmoid 12 gives the divisor 4096 and shift_hswish 7 the divisor 128. The shift_cut
    // attribute of 0 has no effect, since the cut comes from the fix points.
    op.attr("hsigmoid_in", 0).attr("shift_hsigmoid", 12).attr("shift_hswish", 7).attr("shift_bias", 0)
        .attr("shift_cut", 0);
  };
  // fp_input 1 sets the cut shift to 1. The INT32 output keeps the INT8 output clamp out of the
  // picture, so the results show the clamp on the activation's input.
  const Setup3d sig{.op_type = "transposed-conv3d-fix", .output_type = "INT32", .nonlinear = "HSIGMOID",
                    .fp_input = 1};
  // (2731 q + 8193) / 4096: 127 -> 86.68, -2 -> 0.67, -3 -> 0.
  EXPECT_EQ(run_fix(sig, {2000, 254, -5, -6}, {}, extra), (std::vector<int>{87, 87, 1, 0}));
  // Same geometry and shifts as the sigmoid case, so the sigmoid results 87, 87, 1 and 0 are the
  // factors h used here.
  Setup3d swish = sig;
  swish.nonlinear = "HSWISH";
  // h rounded half up and clamped, times q, / 128: 87 * 127 / 128 = 86.3, 1 * -2 / 128.
  EXPECT_EQ(run_fix(swish, {2000, 254, -5, -6}, {}, extra), (std::vector<int>{86, 86, 0, 0}));
}

TEST(Conv3dFix, FloatInstanceKeepsLargeNegativeValues) {
  KernelGraph g;
  // All fix points are 0 and the activation is NONE, so the output stage should return the
  // accumulators as they are.
  const Ops3d ops = build3d(g, {.op_type = "conv3d-fix", .input = {1, 1, 1, 2, 1}, .input_type = "FLOAT32",
                                .weights_type = "FLOAT32"});
  // 3.0e9 lies above the largest 32-bit int, and both values lie far outside the INT8 range, so an
  // integer conversion or an INT8 clamp on this path would show.
  set_words(ops.x, std::vector<float>{-1.0e7f, 3.0e9f});
  set_words(ops.w, std::vector<float>{1});
  run_op(ops.y);
  EXPECT_EQ(words<float>(ops.y), (std::vector<float>{-1.0e7f, 3.0e9f}));
}

}  // namespace
