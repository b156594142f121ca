// The "qlinear-conv3d" kernel: the depth-major padder, the 3-D geometry, the matrix of
// quantization modes and activations against a naive 3-D reference with the exact
// requantization shared with the 2-D kernel's tests, the hand cases of the accumulation and
// the pre-shift, construction and its refusals, the factory, the parameter check and the
// task split.
#include "op/q_linear_conv3d.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "alg/conv_2_gemm.h"
#include "cpu_op_registrations.h"
#include "cpu_runner.h"
#include "kernel_harness.h"
#include "platform/os/cpu_features.h"
#include "qlinear_reference.h"

using namespace kernel_test;
using namespace qlinear_ref;
using wesk::cpu::FMap_t;
using wesk::cpu::FMapPadder;
using wesk::cpu::Pad_t;
using wesk::cpu::QLinearConv3d;
using wesk::cpu::Stride_t;

namespace {

// ---------------------------------------------------------------------------------------
// The depth-major padder

// A padder case: an NDHWC source, pads and insertion strides; the expected destination is
// formed by a plain mapping of every source element.
struct PadCase {
  const char* name;
  std::vector<int> src;  // n, d, h, w, c
  Pad_t pad;
  Stride_t stride;  // h, w, d
};

Pad_t pads(int front, int back, int l, int r, int t, int b) {
  Pad_t p(Pad_t::PAD_MODE_FLOOR, l, t, r, b);
  p.front = front;
  p.back = back;
  return p;
}

template <typename T>
void check_padder(const PadCase& c, T pad_value) {
  const int N = c.src[0], D = c.src[1], H = c.src[2], W = c.src[3], C = c.src[4];
  const int TD = c.stride.d * D - (c.stride.d - 1) + c.pad.front + c.pad.back;
  const int TH = c.stride.h * H - (c.stride.h - 1) + c.pad.t + c.pad.b;
  const int TW = c.stride.w * W - (c.stride.w - 1) + c.pad.l + c.pad.r;
  const FMap_t src_map(N, H, W, D, C), dst_map(N, TH, TW, TD, C);
  std::vector<T> src(static_cast<size_t>(src_map.num()));
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<T>(100 + i);
  std::vector<T> expected(static_cast<size_t>(dst_map.num()), pad_value);
  for (int n = 0; n < N; ++n)
    for (int d = 0; d < D; ++d)
      for (int h = 0; h < H; ++h)
        for (int w = 0; w < W; ++w)
          for (int ch = 0; ch < C; ++ch) {
            const int td = d * c.stride.d + c.pad.front, th = h * c.stride.h + c.pad.t, tw = w * c.stride.w + c.pad.l;
            expected[static_cast<size_t>((((n * TD + td) * TH + th) * TW + tw) * C + ch)] =
                src[static_cast<size_t>((((n * D + d) * H + h) * W + w) * C + ch)];
          }
  std::vector<T> dst(expected.size(), static_cast<T>(-1));
  FMapPadder(src_map, dst_map, c.pad, c.stride).run_ndhwc(src.data(), dst.data(), pad_value);
  EXPECT_EQ(dst, expected) << c.name << ", pad value " << pad_value;
}

}  // namespace

TEST(QLinearConv3dPadder, DepthMajorCasesAgainstAPlainMapping) {
  const PadCase cases[] = {
      {"no pads", {1, 2, 3, 2, 3}, pads(0, 0, 0, 0, 0, 0), {1, 1, 1}},
      {"a front plane", {1, 2, 1, 1, 3}, pads(1, 0, 0, 0, 0, 0), {1, 1, 1}},
      {"every side", {1, 2, 2, 3, 2}, pads(1, 2, 1, 0, 2, 1), {1, 1, 1}},
      {"height insertion", {1, 1, 3, 2, 2}, pads(0, 0, 0, 0, 0, 0), {2, 1, 1}},
      {"a batch of two", {2, 2, 2, 2, 2}, pads(1, 1, 1, 1, 1, 1), {1, 1, 1}},
  };
  for (const PadCase& c : cases) {
    check_padder<int>(c, 0);
    check_padder<int>(c, 5);
    check_padder<float>(c, 5.0f);
    check_padder<double>(c, -3.0);
  }
}

TEST(QLinearConv3dPadder, FrontPlaneAndInsertedRowsByHand) {
  // 1 x 2 x 1 x 1 x 3 with a front plane: plane 0 holds the pad value, planes 1 and 2 the
  // source planes.
  const std::vector<int> src = {1, 2, 3, 4, 5, 6};
  std::vector<int> dst(9, -1);
  FMapPadder(FMap_t(1, 1, 1, 2, 3), FMap_t(1, 1, 1, 3, 3), pads(1, 0, 0, 0, 0, 0), Stride_t{1, 1, 1})
      .run_ndhwc(src.data(), dst.data(), 5);
  EXPECT_EQ(dst, (std::vector<int>{5, 5, 5, 1, 2, 3, 4, 5, 6}));
  // Height 3 with insertion stride 2 in h: height 5, rows 1 and 3 hold the pad value.
  const std::vector<int> rows = {7, 8, 9};
  std::vector<int> out(5, -1);
  FMapPadder(FMap_t(1, 3, 1, 1, 1), FMap_t(1, 5, 1, 1, 1), pads(0, 0, 0, 0, 0, 0), Stride_t{2, 1, 1})
      .run_ndhwc(rows.data(), out.data(), 0);
  EXPECT_EQ(out, (std::vector<int>{7, 0, 8, 0, 9}));
}

namespace {

// ---------------------------------------------------------------------------------------
// Graphs of one quantized 3-D convolution

struct Q3Setup : QParams {
  std::vector<int> input = {1, 3, 4, 5, 3};    // n, d, h, w, c
  std::vector<int> weights = {4, 2, 3, 2, 3};  // out c, kernel d, h, w, in c
  std::vector<int> stride = {1, 1, 1};         // d, w, h
  std::vector<int> dilation = {1, 1, 1};
  std::vector<int> pad = {1, 0, 1, 1, 0, 1};  // front, back, left, right, top, bottom
  bool bias = true;
};

QOps build_qconv3d(KernelGraph& g, const Q3Setup& s, const Extra& extra = {}) {
  QOps ops;
  ops.x = g.data("x", s.input, s.input_type);
  ops.w = g.data("w", s.weights, s.weights_type);
  OpBuilder conv = g.op("qlinear-conv3d", "q3");
  conv.input(ops.x)
      .input("weights", ops.w)
      .attr("kernel", std::vector<int>{s.weights[1], s.weights[3], s.weights[2]})
      .attr("stride", s.stride)
      .attr("dilation", s.dilation)
      .attr("pad", s.pad)
      .attr("auto_pad", "FLOOR");
  return finish_qconv(g, conv, ops, s, s.bias, s.weights[0], extra);
}

// A convolution without padding or bias, of scales 1 and zero points 0.
Q3Setup plain(const std::vector<int>& input, const std::vector<int>& weights) {
  Q3Setup s;
  s.input = input;
  s.weights = weights;
  s.pad = {0, 0, 0, 0, 0, 0};
  s.bias = false;
  set_unit_quant(s);
  return s;
}

template <typename T_in, typename T_w>
struct Peek : QLinearConv3d<T_in, T_w> {
  using Base = QLinearConv3d<T_in, T_w>;
  using Base::accumulators_;
  using Base::Base;
  using Base::fmap_i_;
  using Base::kernel_;
  using Base::nonlinear_type_;
  using Base::pad_;
  using Base::per_channel_;
  using Base::qlinearconv3d_conv;
  using Base::stride_;
  using Base::task_chunk_;
  using Base::task_num_;
  using Base::window_sums;
};

// The naive reference: for every output element the sums over its 3-D window of
// (x - xz)(w - wz) and (x - xz) w, the padding holding xz, then the exact requantization.
std::vector<std::set<int>> reference(const Q3Setup& s, const Quant& q, const std::vector<int>& x,
                                     const std::vector<int>& w, const std::vector<int>& bias,
                                     const std::vector<int>& out_shape, int lo, int hi) {
  const int N = s.input[0], D = s.input[1], H = s.input[2], W = s.input[3], C = s.input[4];
  const int OC = s.weights[0], KD = s.weights[1], KH = s.weights[2], KW = s.weights[3];
  const int OD = out_shape[1], OH = out_shape[2], OW = out_shape[3];
  const int sd = s.stride[0], sw = s.stride[1], sh = s.stride[2];
  const int front = s.pad[0], left = s.pad[2], top = s.pad[4];
  const int xz = s.x_zero_point[0];
  std::vector<std::set<int>> result;
  for (int n = 0; n < N; ++n)
    for (int od = 0; od < OD; ++od)
      for (int oh = 0; oh < OH; ++oh)
        for (int ow = 0; ow < OW; ++ow)
          for (int oc = 0; oc < OC; ++oc) {
            const int wz = channel_value(s.w_zero_point, oc);
            std::int64_t S = 0, Sq = 0;
            for (int kd = 0; kd < KD; ++kd)
              for (int kh = 0; kh < KH; ++kh)
                for (int kw = 0; kw < KW; ++kw)
                  for (int c = 0; c < C; ++c) {
                    const int id = od * sd + kd - front, ih = oh * sh + kh - top, iw = ow * sw + kw - left;
                    const bool inside = id >= 0 && id < D && ih >= 0 && ih < H && iw >= 0 && iw < W;
                    const std::int64_t xv = inside ? x[(((n * D + id) * H + ih) * W + iw) * C + c] : xz;
                    const std::int64_t wv = w[(((oc * KD + kd) * KH + kh) * KW + kw) * C + c];
                    S += (xv - xz) * (wv - wz);
                    Sq += (xv - xz) * wv;
                  }
            result.push_back(expected_codes(s, q, oc, S, Sq, s.bias ? bias[oc] : 0, lo, hi));
          }
  return result;
}

// Window layouts: padding on most sides; a batch of two without bias, depth stride 2 and a
// height stride.
void set_geometry(Q3Setup& s, int which) {
  if (which == 1) {
    s.input = {2, 5, 4, 3, 2};
    s.weights = {4, 3, 2, 2, 2};
    s.stride = {2, 1, 2};
    s.pad = {1, 1, 0, 1, 1, 0};
    s.bias = false;
  }
}

// The shared matrix, and rows whose bias shift lies 8 above the main shift: the aligned
// multiplier reaches 2^38 and is brought below it.
std::vector<QuantRow> matrix_rows() {
  std::vector<QuantRow> rows = quant_rows();
  for (const char* type : {"NONE", "RELU", "PRELU"})
    for (bool per_channel : {false, true}) {
      QuantRow row;
      row.name = std::string("bias shift 8 above, ") + (per_channel ? "per channel, " : "per tensor, ") + type;
      row.params.nonlinear = type;
      row.params.b_scale = {16.0f * 64.0f * 256.0f};
      if (per_channel) {
        row.params.w_scale = {64, 32, 128, 64};
        row.params.w_zero_point = {3, -2, 0, 5};
        row.params.b_scale = {262144, 131072, 524288, 262144};
      }
      row.quant.nonlinear = type;
      row.quant.bias_scale = true;
      row.quant.prelu_in = 3;
      row.quant.prelu_shift = 4;
      rows.push_back(row);
    }
  return rows;
}

void check_row(const QuantRow& row, int geometry, int run_mode) {
  Q3Setup s;
  static_cast<QParams&>(s) = row.params;
  set_geometry(s, geometry);
  KernelGraph g;
  const QOps ops = build_qconv3d(g, s, quant_attrs(row.quant));
  const std::vector<int> out = ops.y->get_output_tensor()->get_shape();
  const int lo = s.output_type == "UINT8" ? 0 : -128, hi = s.output_type == "UINT8" ? 255 : 127;
  CPUOPBase* kernel = make_kernel(ops.y);
  ASSERT_NE((dynamic_cast<QLinearConv3d<int, int>*>(kernel)), nullptr);
  unsigned seed = 300 + static_cast<unsigned>(geometry);
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    const std::vector<int> x = uniform(count_of(s.input), -40, 40, ++seed);
    const std::vector<int> w = uniform(count_of(s.weights), -30, 30, ++seed);
    const std::vector<int> b = uniform(static_cast<size_t>(s.weights[0]), -600, 600, ++seed);
    set_words(ops.x, x);
    set_words(ops.w, w);
    if (s.bias) set_words(ops.b, b);
    visit(kernel, run_mode);
    const std::vector<int> y = words<int>(ops.y);
    const std::vector<std::set<int>> expected = reference(s, row.quant, x, w, b, out, lo, hi);
    expect_codes(y, expected,
                 row.name + ", geometry " + std::to_string(geometry) + ", run mode " +
                     std::to_string(run_mode) + ", cap " + platform::os::cpu_cap_name(cap));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The matrix against the reference

TEST(QLinearConv3dMatrix, EveryModeAndActivationAgainstTheNaiveReference) {
  if (!platform::os::cpu_features().avx2) std::printf("skipped: the avx2 inner products (the processor lacks avx2)\n");
  for (const QuantRow& row : matrix_rows())
    for (int geometry : {0, 1})
      for (int run_mode : {0, 3}) check_row(row, geometry, run_mode);
}

// ---------------------------------------------------------------------------------------
// Geometry and construction

TEST(QLinearConv3dConstruction, GeometryFromTheThreeDimensionalLists) {
  KernelGraph g;
  Q3Setup s = plain({1, 4, 4, 3, 2}, {2, 3, 5, 1, 2});  // kernel d 3, h 5, w 1
  s.pad = {1, 2, 3, 4, 5, 6};
  s.stride = {2, 1, 3};
  const QOps ops = build_qconv3d(g, s);
  const auto k = build_kernel<Peek<int, int>>(ops.y);
  EXPECT_EQ(k->pad_, [] {
    Pad_t p(Pad_t::PAD_MODE_FLOOR, 3, 5, 4, 6);
    p.front = 1;
    p.back = 2;
    return p;
  }());
  EXPECT_EQ(k->fmap_i_, FMap_t(1, 4 + 11, 3 + 7, 4 + 3, 2));
  EXPECT_EQ(k->kernel_.d, 3);
  EXPECT_EQ(k->kernel_.w, 1);
  EXPECT_EQ(k->kernel_.h, 5);
  EXPECT_EQ(k->stride_.d, 2);
  EXPECT_EQ(k->stride_.w, 1);
  EXPECT_EQ(k->stride_.h, 3);
  // Output [1, 3, 4, 10, 2]: the parameter check agrees with the inferred shape.
  EXPECT_EQ(ops.y->get_output_tensor()->get_shape(), (std::vector<int>{1, 3, 4, 10, 2}));
  visit(k.get(), 11);
  EXPECT_EQ(k->accumulators_.size(), 3u * 4 * 10 * 2);
  EXPECT_EQ(k->task_num_, 4);
}

TEST(QLinearConv3dConstruction, NonlinearCodes) {
  const std::pair<const char*, int> cases[] = {{"NONE", 0}, {"", 0}, {"RELU", 1}, {"HSIGMOID", 5}, {"RELU6", 9}};
  for (const auto& [text, code] : cases) {
    KernelGraph g;
    Q3Setup s;
    s.nonlinear = text;
    const auto k = build_kernel<Peek<int, int>>(build_qconv3d(g, s).y);
    EXPECT_EQ(k->nonlinear_type_, code) << text;
  }
  KernelGraph g;
  Q3Setup s;
  s.nonlinear = "relu";
  EXPECT_FATAL(make_kernel(build_qconv3d(g, s).y), "Unsupported nonlinear type: relu.");
}

TEST(QLinearConv3dConstruction, RefusesShortListsAndDilations) {
  struct Case {
    const char* name;
    std::function<void(Q3Setup&)> change;
    const char* key;  // an attribute replaced once the shape is inferred
    std::vector<int> value;
    const char* text;
  };
  const Case cases[] = {
      {"two kernel values", {}, "kernel", {2, 2}, "Check failed: kernel.size() >= 3 , 2 < 3"},
      {"two stride values", {}, "stride", {1, 1}, "Check failed: stride.size() >= 3 , 2 < 3"},
      {"two dilation values", {}, "dilation", {1, 1}, "Check failed: dilation.size() >= 3 , 2 < 3"},
      {"four pad values", {}, "pad", {0, 0, 0, 0}, "Check failed: pad.size() >= 6 , 4 < 6"},
      {"depth dilation", {}, "dilation", {1, 1, 2},
       "Check failed: dilation_.h == 1 && dilation_.w == 1 && dilation_.d == 1 , op q3: dilation [1, 1, 2] is not "
       "supported"},
      {"width dilation", {}, "dilation", {2, 1, 1}, "op q3: dilation [2, 1, 1] is not supported"},
      {"per-channel BATCHNORM",
       [](Q3Setup& s) {
         s.nonlinear = "BATCHNORM";
         s.w_scale = {64, 32, 128, 64};
       },
       nullptr, {}, "BATCHNORM takes per-tensor weights scales"},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    Q3Setup s;
    if (c.change) c.change(s);
    const QOps ops = build_qconv3d(g, s);
    if (c.key != nullptr) ops.y->set_attr(c.key, c.value);
    EXPECT_FATAL(make_kernel(ops.y), c.text) << c.name;
  }
}

TEST(QLinearConv3dConstruction, RefusesOutputsOf2To31Elements) {
  KernelGraph g;
  const QOps ops = build_qconv3d(g, plain({1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}));
  const tarq::Tensor* old = ops.y->get_output_tensor();
  ops.y->replace_output_tensor(tarq::Tensor::create(old->get_name(), {1, 2, 32768, 32768, 1}, old->get_data_type()));
  using IntConv3d = QLinearConv3d<int, int>;
  // No buffer of that size is made: the kernel is built on none.
  EXPECT_FATAL(IntConv3d(ops.y->get_graph()->get_leaf_subgraph(ops.y), ops.y, wesk::cpu::input_buffers_of(ops.y),
                         nullptr),
               "Check failed: fmap_o_.num() <= 2147483647 , op q3: 2147483648 output elements");
}

TEST(QLinearConv3dConstruction, RefusesWindowsOutsideTheWeights) {
  // The kernel attribute says depth 2, the weights hold 3 planes.
  KernelGraph g;
  const QOps ops = build_qconv3d(g, plain({1, 4, 2, 2, 1}, {1, 3, 1, 1, 1}), [](OpBuilder& b) {
    b.attr("kernel", std::vector<int>{2, 1, 1});
  });
  EXPECT_FATAL(run_op(ops.y), "Check failed: fmap_w_ == [oc, kernel_.d, kernel_.h, kernel_.w, ic] , op q3: weights "
                              "[1, 3, 1, 1, 1]");
}

// ---------------------------------------------------------------------------------------
// Factory

TEST(QLinearConv3dFactory, InstancesByInputAndWeightsTypes) {
  struct Case {
    const char* input;
    const char* weights;
    const char* output;
    std::function<bool(CPUOPBase*)> is;
  };
  const Case cases[] = {
      {"INT8", "INT8", "INT8", [](CPUOPBase* k) { return dynamic_cast<QLinearConv3d<int, int>*>(k) != nullptr; }},
      {"BFLOAT16", "BFLOAT16", "BFLOAT16",
       [](CPUOPBase* k) { return dynamic_cast<QLinearConv3d<float, float>*>(k) != nullptr; }},
      {"XINT8", "FLOAT32", "XINT8",
       [](CPUOPBase* k) { return dynamic_cast<QLinearConv3d<int, float>*>(k) != nullptr; }},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    Q3Setup s;
    s.bias = false;
    s.input_type = c.input;
    s.weights_type = c.weights;
    s.output_type = c.output;
    const QOps ops = build_qconv3d(g, s, [](OpBuilder& b) { b.attr("pad_mode", "FLOOR"); });
    CPUOPBase* kernel = make_kernel(ops.y);
    EXPECT_TRUE(c.is(kernel)) << c.input << " with " << c.weights;
    EXPECT_EQ(make_kernel(ops.y), kernel);
  }
  // FLOAT32 input read as integer codes is refused.
  KernelGraph g;
  Q3Setup s;
  s.bias = false;
  s.input_type = "FLOAT32";
  s.weights_type = "UINT8";
  EXPECT_FATAL(make_kernel(build_qconv3d(g, s).y), "Not support QLinearConv3d<FLOAT32, UINT8>");
}

TEST(QLinearConv3dFactory, FloatInputStopsAtTheBitWidths) {
  KernelGraph g;
  Q3Setup s;
  s.bias = false;
  s.input_type = s.weights_type = s.output_type = "FLOAT32";
  const QOps ops = build_qconv3d(g, s, [](OpBuilder& b) { b.attr("pad_mode", "FLOOR"); });
  EXPECT_FATAL(visit(make_kernel(ops.y)), "Unsupported bit_width 32 32");
}

TEST(QLinearConv3dFactory, RegisteredAfterTheTwoDimensionalKernel) {
  const std::vector<std::string>& types = wesk::cpu::registered_op_types();
  const auto at = [&](const std::string& type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  ASSERT_LT(at("qlinear-conv3d"), static_cast<std::ptrdiff_t>(types.size()));
  EXPECT_EQ(at("qlinear-conv3d"), at("qlinear-conv2d") + 1);
}

// ---------------------------------------------------------------------------------------
// Accumulation and the pre-shift

TEST(QLinearConv3dAccumulation, IntCodesOverTwentySevenTapsAndSixtyFourChannels) {
  KernelGraph g;
  Q3Setup s = plain({1, 3, 3, 3, 64}, {1, 3, 3, 3, 64});
  s.input_type = "INT16";
  const QOps ops = build_qconv3d(g, s);
  set_words(ops.x, std::vector<int>(27 * 64, 200));
  set_words(ops.w, std::vector<int>(27 * 64, 100));
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    const auto k = build_kernel<Peek<int, int>>(ops.y);
    k->read();
    k->calculate();
    EXPECT_EQ(k->accumulators_, std::vector<std::int64_t>{34560000}) << platform::os::cpu_cap_name(cap);
    EXPECT_EQ(k->window_sums(), std::vector<std::int32_t>{27 * 64 * 200});
  }
}

TEST(QLinearConv3dAccumulation, FloatInstancesTruncateEveryStep) {
  KernelGraph g;
  Q3Setup s = plain({1, 2, 2, 1, 1}, {1, 2, 2, 1, 1});
  s.input_type = s.weights_type = s.output_type = "FLOAT32";
  const QOps ops = build_qconv3d(g, s, [](OpBuilder& b) { b.attr("pad_mode", "FLOOR"); });
  set_words<float>(ops.x, {0.5f, 0.5f, 0.5f, 0.5f});
  set_words<float>(ops.w, {1.0f, 1.0f, 1.0f, 1.0f});
  const auto k = build_kernel<Peek<float, float>>(ops.y);
  k->read();
  k->accumulators_.assign(1, -1);
  // The padded input is laid out by calculate; here it is the input itself (no pads).
  k->qlinearconv3d_conv();
  // trunc(0.5) = 0 after every one of the four taps; the exact sum is 2.
  EXPECT_EQ(k->accumulators_, std::vector<std::int64_t>{0});
  EXPECT_FATAL(k->calculate(), "Unsupported bit_width 32 32");
}

TEST(QLinearConv3dAccumulation, SixteenBitInputOverAThousandProductsShiftsByTwo) {
  // K = 1000 with 16-bit input and 8-bit weights: p = 2, so the accumulator is divided by 4
  // with ties to even before the multiplier (scaled by 4) meets it; scales 1 give 4 * that.
  KernelGraph g;
  Q3Setup s = plain({1, 1, 1, 2, 1000}, {1, 1, 1, 1, 1000});
  s.input_type = "INT16";
  s.output_type = "INT16";
  const QOps ops = build_qconv3d(g, s);
  std::vector<int> x(2000, 1);
  for (int i = 1000; i < 1006; ++i) x[static_cast<size_t>(i)] = 2;
  std::vector<int> w(1000, 1);
  w[0] = w[1] = 2;  // 1002 at the first position
  set_words(ops.x, x);
  set_words(ops.w, w);
  run_op(ops.y);
  // 1002 / 4 = 250.5 -> 250; the second position sums 8 + 8 + 994 = 1010: 252.5 -> 252.
  EXPECT_EQ(words<int>(ops.y), (std::vector<int>{1000, 1008}));
}

TEST(QLinearConv3dAccumulation, BiasShiftFarAboveTheMainShiftKeepsItsRoom) {
  // Bias scale 2^36 against x 16 * w 64: the bias shift lies 26 above the main one, so the
  // aligned multiplier is 2^56 before it is brought below 2^38; left there, its products
  // with sums of 2^17 would leave 64 bits.
  Q3Setup s = plain({1, 1, 1, 1, 8}, {1, 1, 1, 1, 8});
  s.x_scale = {16};
  s.w_scale = {64};
  s.y_scale = {32};
  s.b_scale = {68719476736.0f};
  s.bias = true;
  s.output_type = "INT16";
  Quant q;
  q.bias_scale = true;
  q.exact = false;
  for (int sign : {1, -1}) {
    KernelGraph g;
    const QOps ops = build_qconv3d(g, s, quant_attrs(q));
    const std::vector<int> x(8, 120 * sign), w(8, 125), b = {1000};
    set_words(ops.x, x);
    set_words(ops.w, w);
    set_words(ops.b, b);
    run_op(ops.y);
    const std::vector<std::set<int>> expected = reference(s, q, x, w, b, {1, 1, 1, 1, 1}, -32768, 32767);
    const int y = words<int>(ops.y)[0];
    EXPECT_EQ(expected[0].count(y), 1u) << y << " expected " << set_text(expected[0]);
  }
}

// ---------------------------------------------------------------------------------------
// Runs, tasks and the parameter check

namespace {

// Records the ranges of the accumulation tasks; throws in the task that starts at `fail`.
struct Recording : RecordingTasks<QLinearConv3d<int, int>> {
  using RecordingTasks<QLinearConv3d<int, int>>::RecordingTasks;
  using QLinearConv3d<int, int>::task_chunk_;
};

}  // namespace

TEST(QLinearConv3dRuns, TenOutputsOnFourTasksInEveryRunMode) {
  KernelGraph g;
  const QOps ops = build_qconv3d(g, plain({1, 5, 1, 1, 2}, {2, 1, 1, 1, 2}));
  const auto k = build_kernel<Recording>(ops.y);
  EXPECT_EQ(k->task_chunk_, 3);
  const std::set<std::pair<std::int64_t, std::int64_t>> expected = {{0, 3}, {3, 6}, {6, 9}, {9, 10}};
  for (int mode : {0, 1, 2, 3}) {
    k->ranges.clear();
    visit(k.get(), mode);
    EXPECT_EQ(k->ranges, expected) << "run mode " << mode;
  }
  k->fail = 6;
  k->read();
  EXPECT_THROW(k->calculate(), std::runtime_error);
}

TEST(QLinearConv3dCheckParam, AcceptsCodesUpToThreeWhileRunsComputeTheOthers) {
  const Extra slopes = [](OpBuilder& b) { b.attr("LEAKYRELU_alpha", 0.5f).attr("prelu_in", 1).attr("prelu_shift", 3); };
  for (const char* type : {"NONE", "RELU", "LEAKYRELU", "PRELU"}) {
    KernelGraph g;
    Q3Setup s;
    s.nonlinear = type;
    visit(make_kernel(build_qconv3d(g, s, slopes).y), 11);
  }
  for (const char* type : {"HSIGMOID", "BATCHNORM", "RELU6"}) {
    KernelGraph g;
    Q3Setup s;
    s.nonlinear = type;
    if (std::string(type) == "BATCHNORM") s.w_zero_point = {0};
    const QOps ops = build_qconv3d(g, s);
    EXPECT_FATAL(visit(make_kernel(ops.y), 11),
                 "Check failed: nonlinear_type_ == 0 || nonlinear_type_ == 1 || nonlinear_type_ == 2 || "
                 "nonlinear_type_ == 3  not supported. ")
        << type;
    // A run without the check computes them.
    set_words(ops.x, uniform(count_of(s.input), -40, 40, 5));
    set_words(ops.w, uniform(count_of(s.weights), -30, 30, 6));
    set_words(ops.b, uniform(4, -600, 600, 7));
    visit(make_kernel(ops.y), 3);
  }
}
