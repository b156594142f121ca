// The "conv2d" kernel on ConvBase: construction, the factory, the refusals, and every
// instance in every run mode against a plain reference loop written here.
#include "op/conv2d.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "alg/conv_direct.h"
#include "cpu_op_registrations.h"
#include "cpu_runner.h"
#include "conv_reference.h"
#include "kernel_harness.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;
using wesk::cpu::Conv2d;
using wesk::cpu::CPUInputs;
using wesk::cpu::CpuRunnerSettings;
using wesk::cpu::FMap_t;
using wesk::cpu::Kernel_t;
using wesk::cpu::Pad_t;
using wesk::cpu::Stride_t;
using FloatConv = Conv2d<float, float>;
using conv_ref::build_kernel;
using conv_ref::cap_name;
using conv_ref::count_of;
using conv_ref::RefGeometry;
using conv_ref::same_fmap;
using conv_ref::same_values;
using conv_ref::sample;
using conv_ref::type_name;
using conv_ref::reference;

namespace {

// ---------------------------------------------------------------------------------------
// Graphs of one convolution

struct ConvSetup {
  std::vector<int> input = {};    // n, h, w, c
  std::vector<int> weights = {};  // out c, kernel h, kernel w, in c / group
  std::vector<int> stride = {1, 1};
  std::vector<int> dilation = {1, 1};
  std::vector<int> pad = {0, 0, 0, 0};  // left, right, top, bottom
  std::string pad_mode = "FLOOR";
  int group = 1;
  bool bias = false;
  std::string input_type = "FLOAT32";
  std::string weights_type = "FLOAT32";
  std::string bias_type = {};  // the weights type when empty
};

struct ConvOps {
  tarq::Op* x = nullptr;
  tarq::Op* w = nullptr;
  tarq::Op* b = nullptr;
  tarq::Op* y = nullptr;
};

// Graph inputs for input, weights and bias (so the tests fill them), and the convolution;
// `extra` adds attributes or forces an output shape or type.
ConvOps build_conv(KernelGraph& g, const ConvSetup& s, const std::function<void(OpBuilder&)>& extra = {}) {
  ConvOps ops;
  ops.x = g.data("x", s.input, s.input_type);
  ops.w = g.data("w", s.weights, s.weights_type);
  OpBuilder conv = g.op("conv2d", "conv");
  conv.input(ops.x)
      .input("weights", ops.w)
      .attr("kernel", std::vector<int>{s.weights[2], s.weights[1]})
      .attr("stride", s.stride)
      .attr("dilation", s.dilation)
      .attr("pad", s.pad)
      .attr("pad_mode", s.pad_mode)
      .attr("group", s.group);
  if (s.bias) {
    ops.b = g.data("b", {s.weights[0]}, s.bias_type.empty() ? s.weights_type : s.bias_type);
    conv.input("bias", ops.b);
  }
  if (extra) extra(conv);
  ops.y = conv.build();
  return ops;
}

// Replaces an op's output tensor by one of another shape (same name and type), before any
// buffer of it exists: shapes the op definitions would not produce.
void reshape(tarq::Op* op, const std::vector<int>& shape) {
  const tarq::Tensor* old = op->get_output_tensor();
  auto tensor = tarq::Tensor::create(old->get_name(), shape, old->get_data_type());
  tensor->set_attrs(old->get_attrs());
  op->replace_output_tensor(std::move(tensor));
}

// The members of a convolution kernel, for the construction tests.
template <typename T_in, typename T_w>
struct Peek : Conv2d<T_in, T_w> {
  using Conv2d<T_in, T_w>::Conv2d;
  using Conv2d<T_in, T_w>::class_name_;
  using Conv2d<T_in, T_w>::thread_num_;
  using Conv2d<T_in, T_w>::thread_workload_;
  using Conv2d<T_in, T_w>::raw_fmap_i_;
  using Conv2d<T_in, T_w>::fmap_i_;
  using Conv2d<T_in, T_w>::raw_fmap_w_;
  using Conv2d<T_in, T_w>::fmap_w_;
  using Conv2d<T_in, T_w>::fmap_b_;
  using Conv2d<T_in, T_w>::fmap_o_;
  using Conv2d<T_in, T_w>::pad_;
  using Conv2d<T_in, T_w>::kernel_;
  using Conv2d<T_in, T_w>::stride_;
  using Conv2d<T_in, T_w>::dilation_;
  using Conv2d<T_in, T_w>::group_;
  using Conv2d<T_in, T_w>::shift_psum_;
  using Conv2d<T_in, T_w>::has_shift_psum_;
  using Conv2d<T_in, T_w>::ic_iter_;
  using Conv2d<T_in, T_w>::has_ic_iter_;
  using Conv2d<T_in, T_w>::layer1_;
  using Conv2d<T_in, T_w>::dirty_work_;
  using Conv2d<T_in, T_w>::is_autokvu_stride_conversion_;
  using Conv2d<T_in, T_w>::has_bias_;
  using Conv2d<T_in, T_w>::packed_w_;
  using Conv2d<T_in, T_w>::add_bias;
};

// ---------------------------------------------------------------------------------------
// The table of layers

struct LayerCase {
  const char* name;
  ConvSetup setup;
  // The leading pads the op ends with (by hand: SAME derives them).
  int top;
  int left;
};

std::vector<LayerCase> layer_cases() {
  // Totals below 4 and not divisible by 4, groups, dilations, strides, every pad mode, task
  // chunks that cut positions, channels off the vector width, more positions than a tile.
  return {
      {"one element", {.input = {1, 1, 1, 1}, .weights = {1, 1, 1, 1}}, 0, 0},
      {"three elements", {.input = {1, 1, 3, 2}, .weights = {1, 1, 1, 2}, .bias = true}, 0, 0},
      {"2 groups of 4 to 4",
       {.input = {1, 5, 5, 4}, .weights = {4, 3, 3, 2}, .pad = {1, 1, 1, 1}, .group = 2, .bias = true},
       1,
       1},
      {"3 groups of odd channels",
       {.input = {1, 6, 6, 9}, .weights = {6, 2, 2, 3}, .stride = {2, 2}, .group = 3},
       0,
       0},
      {"dilation 2", {.input = {1, 9, 9, 3}, .weights = {5, 3, 3, 3}, .dilation = {2, 2}}, 0, 0},
      {"dilation w 1 h 3",
       {.input = {1, 8, 7, 3}, .weights = {4, 2, 3, 3}, .dilation = {1, 3}, .pad = {1, 0, 0, 1}},
       0,
       1},
      {"stride w 1 h 2", {.input = {1, 7, 9, 3}, .weights = {6, 3, 3, 3}, .stride = {1, 2}, .bias = true}, 0, 0},
      // SAME: total 2 * 3 + 3 - 7 = 2 per axis, one pad before.
      {"SAME stride 2", {.input = {1, 7, 7, 5}, .weights = {9, 3, 3, 5}, .stride = {2, 2}, .pad_mode = "SAME"}, 1, 1},
      // SAME: total 1 per axis, the odd unit after.
      {"SAME odd total", {.input = {1, 6, 5, 3}, .weights = {4, 2, 2, 3}, .pad_mode = "SAME", .bias = true}, 0, 0},
      {"VALID", {.input = {1, 7, 7, 3}, .weights = {4, 3, 3, 3}, .stride = {2, 2}, .pad_mode = "VALID"}, 0, 0},
      {"CEIL", {.input = {1, 7, 7, 3}, .weights = {4, 3, 3, 3}, .stride = {2, 2}, .pad_mode = "CEIL"}, 0, 0},
      {"FLOOR uneven pads", {.input = {1, 6, 5, 3}, .weights = {7, 3, 3, 3}, .pad = {1, 2, 0, 1}}, 0, 1},
      {"negative pads crop", {.input = {1, 6, 6, 2}, .weights = {3, 2, 2, 2}, .pad = {-1, 0, 0, -1}}, 0, -1},
      {"batch 2, tasks cut positions",
       {.input = {2, 9, 17, 5}, .weights = {13, 3, 3, 5}, .pad = {1, 1, 1, 1}, .bias = true},
       1,
       1},
      {"tiles and register blocks", {.input = {1, 12, 20, 19}, .weights = {37, 3, 3, 19}}, 0, 0},
      // Pads the fast kernel reads in place (8 input channels or more a group): on every
      // side, on one side alone, with strides, on maps of one pixel and of 8 x 8.
      {"pad 1 all round, 8 channels", {.input = {1, 6, 7, 8}, .weights = {20, 3, 3, 8}, .pad = {1, 1, 1, 1},
                                       .bias = true}, 1, 1},
      {"pad left only", {.input = {1, 5, 6, 9}, .weights = {17, 3, 3, 9}, .pad = {1, 0, 0, 0}}, 0, 1},
      {"pad right only, stride 2", {.input = {1, 5, 7, 9}, .weights = {17, 3, 3, 9}, .stride = {2, 2},
                                    .pad = {0, 1, 0, 0}, .bias = true}, 0, 0},
      {"pad top only", {.input = {1, 6, 5, 10}, .weights = {16, 3, 3, 10}, .pad = {0, 0, 1, 0}}, 1, 0},
      {"pad bottom only, stride 2", {.input = {1, 7, 5, 10}, .weights = {33, 3, 3, 10}, .stride = {2, 2},
                                     .pad = {0, 0, 0, 1}}, 0, 0},
      {"1x1 map, 3x3, pad 1", {.input = {1, 1, 1, 12}, .weights = {24, 3, 3, 12}, .pad = {1, 1, 1, 1},
                               .bias = true}, 1, 1},
      {"8x8 map, 5x5, pad 2, batch 2", {.input = {2, 8, 8, 8}, .weights = {40, 5, 5, 8}, .pad = {2, 2, 2, 2}}, 2, 2},
      {"2 groups of 8 channels, pad 1",
       {.input = {1, 5, 6, 16}, .weights = {12, 3, 3, 8}, .pad = {1, 1, 1, 1}, .group = 2, .bias = true}, 1, 1},
      {"dilation 2, pad 2, 12 channels",
       {.input = {1, 7, 9, 12}, .weights = {18, 3, 3, 12}, .dilation = {2, 2}, .pad = {2, 2, 2, 2}}, 2, 2},
      // Dilated kernels: the direct paths step over the zeros between the taps.
      {"dilation 4 on 8x8, pad 4: taps wholly in the padding",
       {.input = {1, 8, 8, 5}, .weights = {7, 3, 3, 5}, .dilation = {4, 4}, .pad = {4, 4, 4, 4}, .bias = true},
       4,
       4},
      {"dilation 2, stride 2, pad left only",
       {.input = {1, 9, 10, 3}, .weights = {6, 3, 3, 3}, .stride = {2, 2}, .dilation = {2, 2}, .pad = {2, 0, 0, 0}},
       0,
       2},
      {"dilation w 2 h 3 of 2 groups, pad bottom only",
       {.input = {1, 10, 9, 4}, .weights = {6, 2, 3, 2}, .dilation = {2, 3}, .pad = {0, 0, 0, 3}, .group = 2},
       0,
       0},
      {"dilation 8 on 16x16, pad 8, 40 channels",
       {.input = {1, 16, 16, 6}, .weights = {40, 3, 3, 6}, .dilation = {8, 8}, .pad = {8, 8, 8, 8}, .bias = true},
       8,
       8},
      {"1x1, channels off the vector width", {.input = {1, 5, 7, 33}, .weights = {70, 1, 1, 33}, .bias = true}, 0, 0},
  };
}

// Whether the op's window fits an instance that keeps FLOOR with the given pads.
bool fits_with_given_pads(const ConvSetup& s, const std::vector<int>& out) {
  const int kh = (s.weights[1] - 1) * s.dilation[1] + 1, kw = (s.weights[2] - 1) * s.dilation[0] + 1;
  return (out[1] - 1) * s.stride[1] + kh <= s.input[1] + s.pad[2] + s.pad[3] &&
         (out[2] - 1) * s.stride[0] + kw <= s.input[2] + s.pad[0] + s.pad[1];
}

// Every run gets new data, so that nothing a run leaves in the kernel's scratch can pass for
// the next run's result.
template <typename T_in, typename T_w>
void check_layer(const LayerCase& layer, const std::vector<int>& modes = {0, 1, 2, 3, 7}) {
  const bool integral = std::is_integral_v<T_in>;
  ConvSetup s = layer.setup;
  s.input_type = type_name<T_in>();
  s.weights_type = type_name<T_w>();
  if (integral) s.bias = false;  // an int output takes no bias (the fix-point kernels add theirs)
  KernelGraph g;
  const ConvOps ops = build_conv(g, s);
  const std::vector<int> out = ops.y->get_output_tensor()->get_shape();
  int top = layer.top, left = layer.left;
  if (integral) {
    // Int instances keep FLOOR with the given pads.
    if (!fits_with_given_pads(s, out)) return;
    top = s.pad[2];
    left = s.pad[0];
  }
  const RefGeometry geometry{s.input[0],    s.input[1],   s.input[2],   s.input[3],  out[1],      out[2],
                             out[3],        s.weights[1], s.weights[2], s.stride[1], s.stride[0], s.dilation[1],
                             s.dilation[0], top,          left,         s.group};
  CPUOPBase* kernel = make_kernel(ops.y);
  ASSERT_NE((dynamic_cast<Conv2d<T_in, T_w>*>(kernel)), nullptr);
  unsigned seed = 11;
  for (platform::os::CpuCap cap : conv_ref::instance_caps<T_in, T_w>()) {
    platform::os::ScopedCpuCap scoped(cap);
    for (int mode : modes) {
      const std::vector<T_in> x = sample<T_in>(count_of(s.input), ++seed, false);
      const std::vector<T_w> w = sample<T_w>(count_of(s.weights), ++seed, true);
      const std::vector<T_w> bias = s.bias ? sample<T_w>(s.weights[0], ++seed, true) : std::vector<T_w>{};
      set_words(ops.x, x);
      set_words(ops.w, w);
      if (s.bias) set_words(ops.b, bias);
      ScopedRunMode run_mode(mode);
      visit(kernel);
      EXPECT_TRUE(same_values(words<T_in>(ops.y), reference<T_in, T_w>(x, w, bias, geometry)))
          << layer.name << ", run mode " << mode << ", cap " << cap_name(cap);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

TEST(Conv2dConstruction, KernelDilationAndStrideAreReadWidthFirst) {
  KernelGraph g;
  ConvSetup s{.input = {1, 12, 12, 2}, .weights = {4, 5, 3, 2}};
  s.dilation = {2, 1};
  s.stride = {2, 1};
  const ConvOps ops = build_conv(g, s);
  const auto k = build_kernel<Peek<float, float>>(ops.y);
  const Kernel_t& kernel = k->kernel_;
  EXPECT_EQ((std::vector<int>{kernel.raw_h, kernel.raw_w, kernel.raw_d, kernel.dilation_h, kernel.dilation_w,
                              kernel.dilation_d, kernel.h, kernel.w, kernel.d}),
            (std::vector<int>{5, 3, 1, 1, 2, 1, 5, 5, 1}));
  EXPECT_TRUE(same_fmap(k->raw_fmap_w_, FMap_t(4, 5, 3, 1, 2)));
  EXPECT_TRUE(same_fmap(k->fmap_w_, FMap_t(4, 5, 5, 1, 2)));
  EXPECT_EQ((std::vector<int>{k->stride_.h, k->stride_.w, k->stride_.d}), (std::vector<int>{1, 2, 1}));
  EXPECT_EQ((std::vector<int>{k->dilation_.h, k->dilation_.w, k->dilation_.d}), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(k->class_name_, "Conv2d<float,float>");

  // Dilation 1: the dilated extent is the size and the weights keep their shape.
  KernelGraph g2;
  s.dilation = {1, 1};
  const ConvOps plain = build_conv(g2, s);
  const auto k2 = build_kernel<Peek<float, float>>(plain.y);
  EXPECT_EQ(k2->kernel_.h, 5);
  EXPECT_EQ(k2->kernel_.w, 3);
  EXPECT_TRUE(same_fmap(k2->fmap_w_, k2->raw_fmap_w_));
}

TEST(Conv2dConstruction, PadsByMode) {
  struct Case {
    const char* name;
    std::vector<int> input;
    std::vector<int> pad;
    const char* mode;
    std::vector<int> lrtb;  // resolved left, right, top, bottom
    int padded_h;
    int padded_w;
  };
  const Case cases[] = {
      // needed total 2 * (3 - 1) + 3 - 5 = 2
      {"SAME width 5", {1, 5, 5, 1}, {0, 0, 0, 0}, "SAME", {1, 1, 1, 1}, 7, 7},
      // total 1: the odd unit goes right / bottom
      {"SAME width 6", {1, 6, 6, 1}, {0, 0, 0, 0}, "SAME", {0, 1, 0, 1}, 7, 7},
      {"FLOOR given pads", {1, 5, 5, 1}, {1, 2, 3, 4}, "FLOOR", {1, 2, 3, 4}, 12, 8},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    ConvSetup s;
    s.input = c.input;
    s.weights = {2, 3, 3, 1};
    s.stride = {2, 2};
    s.pad = c.pad;
    s.pad_mode = c.mode;
    const ConvOps ops = build_conv(g, s);
    const auto k = build_kernel<Peek<float, float>>(ops.y);
    EXPECT_EQ((std::vector<int>{k->pad_.l, k->pad_.r, k->pad_.t, k->pad_.b}), c.lrtb) << c.name;
    EXPECT_EQ(k->pad_.front + k->pad_.back, 0) << c.name;
    EXPECT_EQ(k->fmap_i_.h, c.padded_h) << c.name;
    EXPECT_EQ(k->fmap_i_.w, c.padded_w) << c.name;
    EXPECT_TRUE(same_fmap(k->raw_fmap_i_, FMap_t(c.input[0], c.input[1], c.input[2], 1, c.input[3]))) << c.name;
  }
}

TEST(Conv2dConstruction, IntInstancesKeepFloorWithTheGivenPads) {
  KernelGraph g;
  ConvSetup s{.input = {1, 8, 8, 16}, .weights = {4, 3, 3, 16}};
  s.pad_mode = "SAME";
  s.input_type = s.weights_type = "INT8";
  const ConvOps ops = build_conv(g, s);
  const auto k = build_kernel<Peek<int, int>>(ops.y);
  EXPECT_EQ(k->pad_, Pad_t(Pad_t::PAD_MODE_FLOOR, 0, 0, 0, 0));
  EXPECT_TRUE(same_fmap(k->raw_fmap_i_, FMap_t(1, 8, 8, 1, 16)));
  EXPECT_TRUE(same_fmap(k->fmap_i_, k->raw_fmap_i_));
  EXPECT_EQ(k->group_, 1);
  EXPECT_EQ(k->shift_psum_, 0);
  EXPECT_EQ(k->ic_iter_, 1);
  EXPECT_FALSE(k->has_shift_psum_ || k->has_ic_iter_ || k->layer1_ || k->dirty_work_ ||
               k->is_autokvu_stride_conversion_ || k->has_bias_);
  // Without a bias the bias shape keeps its default.
  EXPECT_TRUE(same_fmap(k->fmap_b_, FMap_t(0, 0, 0, 1, 0)));
  // The SAME output asks for padding the int instance does not add: its run refuses it.
  run_op(ops.x);
  EXPECT_FATAL(run_op(ops.y),
               "Check failed: (fmap_o_.h - 1) * stride_.h + kernel_.h <= fmap_i_.h , op conv: "
               "(8 - 1) * 1 + 3 = 10 > 8");
}

TEST(Conv2dConstruction, PartialSumFlagsTaskChunkAndBiasShape) {
  struct Case {
    bool shift_psum;
    bool ic_iter;
    int layer1;  // -1 absent
    bool dirty;
  };
  const Case cases[] = {{true, true, -1, true},   {true, true, 0, true},    {true, true, 1, false},
                        {true, false, -1, false}, {false, true, -1, false}, {false, false, 1, false}};
  for (const Case& c : cases) {
    KernelGraph g;
    ConvSetup s{.input = {1, 4, 4, 3}, .weights = {10, 1, 1, 3}};
    s.bias = true;
    const ConvOps ops = build_conv(g, s, [&](OpBuilder& b) {
      if (c.shift_psum) b.attr("shift_psum", 3);
      if (c.ic_iter) b.attr("ic_iter", 2u);
      if (c.layer1 >= 0) b.attr("layer1", c.layer1 == 1);
      b.attr("is_autokvu_stride_conversion", true);
    });
    const auto k = build_kernel<Peek<float, float>>(ops.y);
    EXPECT_EQ(k->dirty_work_, c.dirty) << c.shift_psum << c.ic_iter << c.layer1;
    EXPECT_EQ(k->shift_psum_, c.shift_psum ? 3 : 0);
    EXPECT_EQ(k->ic_iter_, c.ic_iter ? 2 : 1);
    EXPECT_TRUE(k->is_autokvu_stride_conversion_);
    EXPECT_EQ(k->thread_num_, 4);
    EXPECT_EQ(k->thread_workload_, 40);  // [1, 4, 4, 10] over 4 tasks
    EXPECT_TRUE(same_fmap(k->fmap_b_, FMap_t(1, 1, 1, 1, 10)));
  }
  KernelGraph g;
  ConvSetup s{.input = {1, 3, 3, 3}, .weights = {3, 1, 1, 3}};
  const auto k = build_kernel<Peek<float, float>>(build_conv(g, s).y);
  EXPECT_EQ(k->thread_workload_, 7);  // 27 / 4 rounded up
}

TEST(Conv2dConstruction, FiveDimensionalInputTakesDepthFromTheSecondDim) {
  KernelGraph g;
  ConvSetup s{.input = {1, 8, 8, 16}, .weights = {4, 3, 3, 16}};
  const ConvOps ops = build_conv(g, s);
  reshape(ops.x, {1, 2, 8, 8, 16});
  const auto k = build_kernel<Peek<float, float>>(ops.y);
  EXPECT_TRUE(same_fmap(k->raw_fmap_i_, FMap_t(1, 8, 8, 2, 16)));
  // A 2-D convolution computes depth 1 only.
  EXPECT_FATAL(k->read();
               k->calculate(),
               "Check failed: fmap_i_.d == 1 && fmap_w_.d == 1 && fmap_o_.d == 1 && kernel_.d == 1 , op conv: "
               "depth 2, 1, 1, kernel 1");
}

// ---------------------------------------------------------------------------------------
// The factory

TEST(Conv2dFactory, InstancesByInputAndWeightsTypes) {
  struct Case {
    const char* input;
    const char* weights;
    const char* instance;
  };
  const Case cases[] = {
      {"FLOAT32", "FLOAT32", "float,float"},   {"FLOAT32", "FLOAT64", "float,double"},
      {"FLOAT32", "INT8", "float,int"},        {"FLOAT64", "FLOAT32", "double,float"},
      {"FLOAT64", "FLOAT64", "double,double"}, {"FLOAT64", "XINT8", "double,int"},
      {"INT8", "FLOAT32", "int,float"},        {"XUINT16", "FLOAT64", "int,double"},
      {"BFLOAT16", "BFLOAT16", "float,float"}, {"INT8", "INT8", "int,int"},
      {"UINT8", "INT16", "int,int"},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    ConvSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}};
    s.input_type = c.input;
    s.weights_type = c.weights;
    const ConvOps ops = build_conv(g, s);
    CPUOPBase* kernel = make_kernel(ops.y);
    const std::string name = std::string(c.instance);
    bool matched = false;
    if (name == "float,float") matched = dynamic_cast<Conv2d<float, float>*>(kernel) != nullptr;
    if (name == "float,double") matched = dynamic_cast<Conv2d<float, double>*>(kernel) != nullptr;
    if (name == "float,int") matched = dynamic_cast<Conv2d<float, int>*>(kernel) != nullptr;
    if (name == "double,float") matched = dynamic_cast<Conv2d<double, float>*>(kernel) != nullptr;
    if (name == "double,double") matched = dynamic_cast<Conv2d<double, double>*>(kernel) != nullptr;
    if (name == "double,int") matched = dynamic_cast<Conv2d<double, int>*>(kernel) != nullptr;
    if (name == "int,float") matched = dynamic_cast<Conv2d<int, float>*>(kernel) != nullptr;
    if (name == "int,double") matched = dynamic_cast<Conv2d<int, double>*>(kernel) != nullptr;
    if (name == "int,int") matched = dynamic_cast<Conv2d<int, int>*>(kernel) != nullptr;
    EXPECT_TRUE(matched) << c.input << " with " << c.weights << " should give " << c.instance;
    // A second call builds (and checks) again and keeps the first kernel.
    EXPECT_EQ(make_kernel(ops.y), kernel);
  }
}

// Pairs that would read float buffers as integer codes.
TEST(Conv2dFactory, RefusesFloatDataReadAsIntegerCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"FLOAT32", "UINT8"}, {"BFLOAT16", "FLOAT32"}, {"UINT8", "FLOAT32"}, {"FLOAT32", "BFLOAT16"}};
  for (const auto& [input, weights] : cases) {
    KernelGraph g;
    ConvSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}};
    s.input_type = input;
    s.weights_type = weights;
    const ConvOps ops = build_conv(g, s);
    EXPECT_FATAL(make_kernel(ops.y), std::string("Not support Conv2d<") + input + ", " + weights + ">");
  }
}

TEST(Conv2dFactory, RegisteredBetweenTheConstantsAndTheCopies) {
  const std::vector<std::string>& types = wesk::cpu::registered_op_types();
  const auto at = [&](const std::string& type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  ASSERT_LT(at("conv2d"), static_cast<std::ptrdiff_t>(types.size()));
  EXPECT_LT(at("const-fix"), at("conv2d"));
  EXPECT_LT(at("conv2d"), at("identity"));
}

// ---------------------------------------------------------------------------------------
// Every instance, every run mode, against the reference

template <typename Pair>
class Conv2dInstances : public ::testing::Test {};

TYPED_TEST_SUITE(Conv2dInstances, conv_ref::ConvInstances);

TYPED_TEST(Conv2dInstances, EqualTheReferenceInEveryRunMode) {
  for (const LayerCase& layer : layer_cases()) check_layer<typename TypeParam::In, typename TypeParam::W>(layer);
}

// Maps large enough that read() pads the input, clears the output and repacks the weights
// on tasks in run modes 1 and 3.
TEST(Conv2dNumerics, LargeCopiesOnTasks) {
  const LayerCase cases[] = {
      {"padding and clearing on tasks",
       {.input = {4, 64, 64, 16}, .weights = {16, 1, 1, 16}, .pad = {1, 1, 1, 1}},
       1,
       1},
      {"packing on tasks", {.input = {1, 2, 2, 256}, .weights = {1024, 1, 1, 256}, .bias = true}, 0, 0},
  };
  for (const LayerCase& layer : cases) check_layer<float, float>(layer, {1, 3});
}

TEST(Conv2dNumerics, IntOutputTruncatesAfterEveryStep) {
  // 0 + 0.6 truncates to 0, twice: the exact sum 1.2 would give 1.
  KernelGraph g;
  ConvSetup s{.input = {1, 1, 1, 2}, .weights = {1, 1, 1, 2}};
  s.input_type = "INT8";
  const ConvOps ops = build_conv(g, s);
  set_words<int>(ops.x, {1, 1});
  set_words<float>(ops.w, {0.6f, 0.6f});
  for (int mode : {0, 1, 2, 3, 7}) {
    ScopedRunMode run_mode(mode);
    run_op(ops.y);
    EXPECT_EQ(words<int>(ops.y), std::vector<int>{0}) << mode;
  }
}

TEST(Conv2dNumerics, IntTimesIntWrapsAround) {
  KernelGraph g;
  ConvSetup s{.input = {1, 1, 1, 3}, .weights = {1, 1, 1, 3}};
  s.input_type = s.weights_type = "INT32";
  const ConvOps ops = build_conv(g, s);
  set_words<int>(ops.x, {1 << 30, 1 << 30, 1 << 30});
  set_words<int>(ops.w, {2, 2, 2});
  for (int mode : {0, 1, 2, 3}) {
    ScopedRunMode run_mode(mode);
    run_op(ops.y);
    // 3 * 2^31 modulo 2^32
    EXPECT_EQ(words<int>(ops.y), std::vector<int>{std::numeric_limits<int>::min()}) << mode;
  }
}

// Every tap is multiplied: a NaN under a zero weight, in a dilation gap or an infinite
// weight over the padding all give NaN, on every path.
TEST(Conv2dNumerics, EveryTapIsMultiplied) {
  struct Case {
    const char* name;
    ConvSetup setup;
    std::vector<float> x;
    std::vector<float> w;
    std::vector<bool> nan;  // which outputs are NaN
  };
  std::vector<Case> cases;
  {
    ConvSetup s{.input = {1, 1, 2, 1}, .weights = {1, 1, 2, 1}};
    cases.push_back({"NaN under a zero weight", s, {limits::kNaNf, 2}, {0, 1}, {true}});
  }
  {
    ConvSetup s{.input = {1, 1, 3, 1}, .weights = {1, 1, 2, 1}};
    s.dilation = {2, 1};
    // One window of taps 0 and 2; the gap between them lies on the NaN.
    cases.push_back({"NaN in a dilation gap", s, {1, limits::kNaNf, 3}, {1, 1}, {true}});
  }
  {
    ConvSetup s{.input = {1, 1, 3, 1}, .weights = {1, 1, 2, 1}};
    s.dilation = {2, 1};
    cases.push_back({"infinite input in a dilation gap", s, {1, limits::kInff, 3}, {1, 1}, {true}});
  }
  {
    // Two windows of taps 0 and 3: the NaN lies in the first one's gap and is the second
    // one's tap; the Inf is a gap of the second only.
    ConvSetup s{.input = {1, 1, 5, 1}, .weights = {1, 1, 2, 1}};
    s.dilation = {3, 1};
    cases.push_back({"NaN and Inf in the gaps of two windows", s, {1, limits::kNaNf, 3, 2, limits::kInff}, {1, 1},
                     {true, true}});
  }
  {
    ConvSetup s{.input = {1, 1, 2, 1}, .weights = {1, 1, 3, 1}};
    s.pad = {1, 1, 0, 0};
    // 0 * inf over the left padding.
    cases.push_back({"infinite weight over the padding", s, {1, 2}, {limits::kInff, 0, 0}, {true, false}});
  }
  for (const Case& c : cases) {
    KernelGraph g;
    const ConvOps ops = build_conv(g, c.setup);
    set_words(ops.x, c.x);
    set_words(ops.w, c.w);
    CPUOPBase* kernel = make_kernel(ops.y);
    for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
      platform::os::ScopedCpuCap scoped(cap);
      for (int mode : {0, 1, 2, 3}) {
        ScopedRunMode run_mode(mode);
        visit(kernel);
        const std::vector<float> y = words<float>(ops.y);
        ASSERT_EQ(y.size(), c.nan.size()) << c.name;
        for (size_t i = 0; i < y.size(); ++i)
          EXPECT_EQ(std::isnan(y[i]), c.nan[i])
              << c.name << " output " << i << " mode " << mode << " cap " << cap_name(cap);
      }
    }
  }
}

// The floating-point environment of the caller decides whether a dilation's zeros change a
// sum: rounded downward, +0 plus the -0 of a negative input times a zero weight is -0;
// with denormal operands read as 0 a negative denormal sum turns into -0, and adding +0
// to that gives +0. The kernel gives what every tap gives in that environment, on every
// path, whatever ran before it.
class ScopedMxcsr {
 public:
  explicit ScopedMxcsr(unsigned bits) : saved_(_mm_getcsr()) { _mm_setcsr((saved_ & ~0x6040u) | bits); }
  ~ScopedMxcsr() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
};

TEST(Conv2dNumerics, DilationZerosCountInTheCallersFloatingPointEnvironment) {
  struct Case {
    const char* name;
    unsigned mxcsr;
    std::vector<float> x;
    std::vector<float> w;
    float want;
  };
  const Case cases[] = {
      // +0, then +0 + (-1 x 0) = -0 rounding downward, then -0 + 0 x 1 = -0.
      {"rounding downward", 0x2000u, {0.0f, -1.0f, 0.0f}, {1.0f, 1.0f, 0.0f}, -0.0f},
      // -1.5e-38 + 1.4e-38 is a negative denormal, read as -0 by the next sum: -0 + 0 (the
      // gap) = +0, then +0 + (0 x -1 = -0) = +0; without the gap -0 + -0 = -0.
      {"denormal operands as 0", 0x0040u, {-1.5e-38f, 7.0f, 1.4e-38f, 7.0f, 0.0f}, {1.0f, 1.0f, -1.0f}, 0.0f},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    // Taps 0, 2 and 4 of a dilated 1 x 3 kernel (1 x 2 for the 3-wide input).
    const int taps = static_cast<int>(c.x.size() + 1) / 2;
    ConvSetup s{.input = {1, 1, static_cast<int>(c.x.size()), 1}, .weights = {1, 1, taps, 1}};
    s.dilation = {2, 1};
    const ConvOps ops = build_conv(g, s);
    set_words(ops.x, c.x);
    set_words(ops.w, std::vector<float>(c.w.begin(), c.w.begin() + taps));
    CPUOPBase* kernel = make_kernel(ops.y);
    for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
      platform::os::ScopedCpuCap scoped(cap);
      for (int mode : {0, 1, 2, 3}) {
        ScopedRunMode run_mode(mode);
        // A run in the default environment first, which the next must not take after.
        visit(kernel);
        std::vector<float> y;
        {
          ScopedMxcsr env(c.mxcsr);
          visit(kernel);
          y = words<float>(ops.y);
        }
        ASSERT_EQ(y.size(), 1u);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(y[0]), std::bit_cast<std::uint32_t>(c.want))
            << c.name << ", run mode " << mode << ", cap " << cap_name(cap) << ": " << y[0];
      }
    }
  }
}

// A dilated kernel's runs over finite inputs and over inputs with an infinity in a gap,
// one after the other, each give what every tap gives: the plain loop over the kernel with
// its zeros put in.
TEST(Conv2dNumerics, DilatedRunsAlternatingFiniteAndInfiniteInputs) {
  KernelGraph g;
  ConvSetup s{.input = {1, 6, 7, 4}, .weights = {20, 3, 3, 4}, .dilation = {2, 2}, .pad = {2, 2, 2, 2}, .bias = true};
  const ConvOps ops = build_conv(g, s);
  const std::vector<float> w = sample<float>(count_of(s.weights), 5, true);
  const std::vector<float> bias = sample<float>(20, 6, true);
  set_words(ops.w, w);
  set_words(ops.b, bias);
  // [20][3][3][4] spread to [20][5][5][4].
  const std::vector<float> spread = conv_ref::spread_weights(w, 20, 3, 3, 4, 2);
  const RefGeometry geometry{1, 6, 7, 4, 6, 7, 20, 5, 5, 1, 1, 1, 1, 2, 2, 1};
  CPUOPBase* kernel = make_kernel(ops.y);
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    for (int mode : {0, 3})
      for (int run = 0; run < 4; ++run) {
        std::vector<float> x = sample<float>(count_of(s.input), 7 + run, false);
        // Pixel (2, 3): a gap of the windows of positions (1, 2) and (2, 2), among others.
        if (run % 2 == 1) x[(2 * 7 + 3) * 4 + 1] = run == 1 ? limits::kInff : -limits::kInff;
        set_words(ops.x, x);
        ScopedRunMode run_mode(mode);
        visit(kernel);
        EXPECT_TRUE(same_values(words<float>(ops.y), conv_ref::stored_nans(reference<float, float>(x, spread, bias, geometry))))
            << "run " << run << ", run mode " << mode << ", cap " << cap_name(cap);
      }
  }
}

// Where an input NaN meets the 0 x Inf of another tap, the float kernel stores the same NaN
// under every cap, in one thread and split over tasks (whose ranges cut positions), and the
// columns-and-product path of run mode 2 stores that NaN too.
TEST(Conv2dNumerics, NaNResultsHaveTheSameBitsOnEveryPathAndSplit) {
  for (const conv_ref::NanMeeting& c : conv_ref::nan_meetings()) {
    KernelGraph g;
    ConvSetup s{.input = {1, 1, static_cast<int>(c.positions), 2}, .weights = {static_cast<int>(c.channels), 1, 1, 2}};
    s.bias = c.bias != 0;
    const ConvOps ops = build_conv(g, s);
    conv_ref::expect_nan_meeting(c, ops.x, ops.w, s.bias ? ops.b : nullptr, ops.y, {0, 1, 2, 3});
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Conv2dNumerics, BiasGoesToEveryPixelOfItsChannel) {
  KernelGraph g;
  ConvSetup s{.input = {1, 2, 2, 1}, .weights = {3, 1, 1, 1}};
  s.bias = true;
  const ConvOps ops = build_conv(g, s);
  set_words<float>(ops.x, {5, 6, 7, 8});
  set_words<float>(ops.w, {0, 0, 0});
  set_words<float>(ops.b, {1, 2, 3});
  run_op(ops.y);
  EXPECT_EQ(words<float>(ops.y), (std::vector<float>{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}));
}

// The partial-sum path adds its bias itself, so add_bias leaves such ops alone.
TEST(Conv2dNumerics, PartialSumOpsTakeNoBiasFromAddBias) {
  KernelGraph g;
  ConvSetup s{.input = {1, 1, 1, 2}, .weights = {2, 1, 1, 2}};
  s.bias = true;
  const ConvOps ops = build_conv(g, s, [](OpBuilder& b) { b.attr("shift_psum", 1).attr("ic_iter", 1u); });
  set_words<float>(ops.b, {5, 6});
  const auto k = build_kernel<Peek<float, float>>(ops.y);
  ASSERT_TRUE(k->dirty_work_);
  k->read();  // clears the output
  k->add_bias();
  EXPECT_EQ(words<float>(ops.y), (std::vector<float>{0, 0}));
}

// The weights are repacked by every read: new weights, new results.
TEST(Conv2dNumerics, EveryRunReadsTheWeightsAfresh) {
  KernelGraph g;
  ConvSetup s{.input = {1, 1, 1, 2}, .weights = {2, 1, 1, 2}};
  const ConvOps ops = build_conv(g, s);
  set_words<float>(ops.x, {1, 2});
  set_words<float>(ops.w, {1, 1, 2, 2});
  run_op(ops.y);
  EXPECT_EQ(words<float>(ops.y), (std::vector<float>{3, 6}));
  set_words<float>(ops.w, {-1, 0, 0, 10});
  run_op(ops.y);
  EXPECT_EQ(words<float>(ops.y), (std::vector<float>{-1, 20}));
}

TEST(Conv2dNumerics, EmptyKernelLeavesTheSumsAtZero) {
  KernelGraph g;
  ConvSetup s{.input = {1, 2, 2, 3}, .weights = {2, 1, 1, 3}};
  s.bias = true;
  ConvOps ops = build_conv(g, s);
  // Graph ops take no empty dims: the kernel of 0 x 0 is set on the built op.
  reshape(ops.w, {2, 0, 0, 3});
  ops.y->set_attr("kernel", std::vector<int>{0, 0});
  set_words<float>(ops.x, std::vector<float>(12, 1.0f));
  set_words<float>(ops.b, {0.5f, -1});
  const std::vector<int> out = ops.y->get_output_tensor()->get_shape();
  for (int mode : {0, 1, 2, 3}) {
    ScopedRunMode run_mode(mode);
    run_op(ops.y);
    const std::vector<float> y = words<float>(ops.y);
    ASSERT_EQ(y.size(), static_cast<size_t>(out[0] * out[1] * out[2] * 2));
    for (size_t i = 0; i < y.size(); ++i) EXPECT_EQ(y[i], i % 2 == 0 ? 0.5f : -1.0f) << i << " mode " << mode;
  }
}

// The fast direct kernel computes the float instance in the direct run modes, from weights
// packed by each read; the GEMM mode does without.
TEST(Conv2dNumerics, FloatDirectModesTakeTheFastKernel) {
  KernelGraph g;
  ConvSetup s{.input = {1, 4, 4, 3}, .weights = {5, 3, 3, 3}};
  const ConvOps ops = build_conv(g, s);
  const auto k = build_kernel<Peek<float, float>>(ops.y);
  for (int mode : {0, 1, 3, 7}) {
    ScopedRunMode run_mode(mode);
    k->read();
    EXPECT_NE(k->packed_w_, nullptr) << mode;
  }
  ScopedRunMode gemm_mode(2);
  k->read();
  EXPECT_EQ(k->packed_w_, nullptr);
  // Other instances sum element by element.
  KernelGraph g2;
  s.weights_type = "FLOAT64";
  const auto d = build_kernel<Peek<float, double>>(build_conv(g2, s).y);
  ScopedRunMode direct_mode(3);
  d->read();
  EXPECT_EQ(d->packed_w_, nullptr);
}

// A pad on one side alone: the padded input is one row or column longer than the input on
// that side only, so it cannot be read in place.
TEST(Conv2dNumerics, APadOnOneSideAloneGivesTheReference) {
  const LayerCase cases[] = {
      {"left only", {.input = {1, 6, 9, 16}, .weights = {16, 2, 2, 16}, .pad = {1, 0, 0, 0}, .bias = true}, 0, 1},
      {"right only", {.input = {1, 6, 9, 16}, .weights = {16, 2, 2, 16}, .pad = {0, 1, 0, 0}, .bias = true}, 0, 0},
      {"top only", {.input = {1, 6, 9, 16}, .weights = {16, 2, 2, 16}, .pad = {0, 0, 1, 0}, .bias = true}, 1, 0},
      {"bottom only", {.input = {1, 6, 9, 16}, .weights = {16, 2, 2, 16}, .pad = {0, 0, 0, 1}, .bias = true}, 0, 0},
      // SAME of a 1 x 2 window: a total of 1, after (right); of a 2 x 1 window: below.
      {"SAME 1x2, right", {.input = {1, 5, 13, 8}, .weights = {32, 1, 2, 8}, .pad_mode = "SAME"}, 0, 0},
      {"SAME 2x1, bottom", {.input = {1, 5, 13, 8}, .weights = {32, 2, 1, 8}, .pad_mode = "SAME"}, 0, 0},
  };
  for (const LayerCase& layer : cases) {
    check_layer<float, float>(layer);
    check_layer<double, double>(layer);
    check_layer<int, int>(layer);
  }
}

// The read-only pass (run mode 14) binds and clears the output and computes nothing: a
// float convolution that a run left its sums in holds zeros after it, whether it reads its
// input in place or pads it.
TEST(Conv2dNumerics, TheReadOnlyPassLeavesTheOutputCleared) {
  const ConvSetup cases[] = {
      {.input = {1, 5, 7, 16}, .weights = {16, 1, 1, 16}, .bias = true},
      {.input = {1, 5, 7, 16}, .weights = {32, 3, 3, 16}, .pad = {1, 1, 1, 1}, .bias = true},
  };
  for (const ConvSetup& s : cases)
    for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
      platform::os::ScopedCpuCap scoped(cap);
      KernelGraph g;
      const ConvOps ops = build_conv(g, s);
      set_words<float>(ops.x, sample<float>(count_of(s.input), 1, false));
      set_words<float>(ops.w, sample<float>(count_of(s.weights), 2, true));
      set_words<float>(ops.b, sample<float>(s.weights[0], 3, true));
      CPUOPBase* kernel = make_kernel(ops.y);
      for (int before : {0, 3}) {
        {
          ScopedRunMode run_mode(before);
          visit(kernel, before);
        }
        const std::vector<float> sums = words<float>(ops.y);
        ASSERT_TRUE(std::any_of(sums.begin(), sums.end(), [](float v) { return v != 0.0f; }));
        ScopedRunMode read_only(14);
        visit(kernel, 14);
        EXPECT_TRUE(same_bits(words<float>(ops.y), std::vector<float>(sums.size(), 0.0f)))
            << s.weights[1] << "x" << s.weights[2] << ", after run mode " << before << ", cap " << cap_name(cap);
      }
    }
}

// ---------------------------------------------------------------------------------------
// Parameter check, print and workload

TEST(Conv2dCheckParam, AcceptsTheGeometryItsOpsHave) {
  struct Case {
    const char* name;
    ConvSetup setup;
  };
  std::vector<Case> cases;
  for (const LayerCase& layer : layer_cases()) cases.push_back({layer.name, layer.setup});
  for (const Case& c : cases) {
    KernelGraph g;
    const ConvOps ops = build_conv(g, c.setup);
    visit(make_kernel(ops.y), 11);  // returns: every check holds, grouped ops included
    SUCCEED() << c.name;
  }
}

TEST(Conv2dCheckParam, RefusesWithItsTexts) {
  struct Case {
    const char* name;
    std::function<void(ConvSetup&)> setup;
    std::function<void(ConvOps&)> change;  // after the op is built
    const char* text;
  };
  const Case cases[] = {
      {"output height",
       {},
       [](ConvOps& o) {
         reshape(o.y, {1, 6, 3, 4});
       },
       "Check failed: dst_h == fmap_o_.h , 3 != 6"},
      {"output width",
       {},
       [](ConvOps& o) {
         reshape(o.y, {1, 3, 2, 4});
       },
       "Check failed: dst_w == fmap_o_.w , 3 != 2"},
      {"output channels",
       {},
       [](ConvOps& o) {
         reshape(o.y, {1, 3, 3, 5});
       },
       "Check failed: fmap_w_.n == fmap_o_.c , 4 != 5"},
      {"kernel height",
       {},
       [](ConvOps& o) {
         o.y->set_attr("kernel", std::vector<int>{3, 2});
       },
       "Check failed: dst_h == fmap_o_.h , 4 != 3"},
      {"grouped weights",
       [](ConvSetup& s) {
         s.weights = {4, 3, 3, 3};
       },
       [](ConvOps& o) { o.y->set_attr("group", 3); }, "Check failed: fmap_w_.c * group_ == fmap_i_.c , 3 * 3 != 3"},
      {"bias length", [](ConvSetup& s) { s.bias = true; }, [](ConvOps& o) { reshape(o.b, {5}); },
       "Check failed: fmap_b_.c == fmap_o_.c , 5 != 4"},
      {"pad mode",
       {},
       [](ConvOps& o) { o.y->set_attr("pad_mode", std::string("CONSTANT")); },
       "Not support pad mode 4"},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    ConvSetup s{.input = {1, 5, 5, 3}, .weights = {4, 3, 3, 3}};
    if (c.setup) c.setup(s);
    ConvOps ops = build_conv(g, s);
    c.change(ops);
    EXPECT_FATAL(visit(make_kernel(ops.y), 11), c.text) << c.name;
  }
}

TEST(Conv2dCheckParam, CountsTheInputArguments) {
  KernelGraph g;
  ConvSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}};
  const ConvOps ops = build_conv(g, s);
  CPUInputs one = wesk::cpu::input_buffers_of(ops.y);
  CPUInputs four = one;
  one.erase("weights");
  four["bias"] = {buffer(ops.x)};
  four["extra"] = {buffer(ops.x)};
  EXPECT_FATAL(build_kernel<FloatConv>(ops.y, one)->check_param(),
               "Check failed: inputs_.size() >= 2 && inputs_.size() <= 3 , Err: inputs size is 1");
  EXPECT_FATAL(build_kernel<FloatConv>(ops.y, four)->check_param(),
               "Check failed: inputs_.size() >= 2 && inputs_.size() <= 3 , Err: inputs size is 4");
}

TEST(Conv2dKernel, WorkloadAndQuietPrint) {
  KernelGraph g;
  ConvSetup s{.input = {2, 7, 7, 6}, .weights = {4, 3, 3, 3}};
  s.group = 2;
  s.stride = {2, 2};
  s.pad_mode = "SAME";
  const ConvOps ops = build_conv(g, s);
  CPUOPBase* kernel = make_kernel(ops.y);
  // 2 * output 4 x 4 x 4 * kernel 3 x 3 * input channels 6: batch and groups not counted
  EXPECT_EQ(kernel->get_workload(), 2 * 4 * 4 * 4 * 3 * 3 * 6);
  ASSERT_FALSE(CpuRunnerSettings::instance().get_dump_op_output());
  ::testing::internal::CaptureStderr();
  const std::string out = captured_stdout([&] { visit(kernel, 10); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------------------------------
// Refusals

TEST(Conv2dRefusals, GeometryTheKernelsCannotComputeInBounds) {
  struct Case {
    const char* name;
    std::function<void(ConvSetup&)> setup;
    std::function<void(ConvOps&)> change;
    const char* text;
  };
  const Case cases[] = {
      {"stride 0",
       {},
       [](ConvOps& o) {
         o.y->set_attr("stride", std::vector<int>{0, 1});
       },
       "Check failed: stride_.h >= 1 && stride_.w >= 1 , op conv: stride h 1, w 0"},
      {"dilation 0",
       {},
       [](ConvOps& o) {
         o.y->set_attr("dilation", std::vector<int>{1, 0});
       },
       "Check failed: kernel_.dilation_h >= 1 && kernel_.dilation_w >= 1 , op conv: dilation h 0, w 1"},
      {"weights for other output channels",
       {},
       [](ConvOps& o) {
         reshape(o.y, {1, 3, 3, 3});
       },
       "Check failed: fmap_w_.n == fmap_o_.c , 4 != 3"},
      {"weights for other input channels",
       {},
       [](ConvOps& o) {
         reshape(o.w, {4, 3, 3, 2});
       },
       "Check failed: fmap_w_.c == fmap_i_.c , 2 != 3"},
      {"grouped weights for other input channels",
       [](ConvSetup& s) {
         s.input = {1, 5, 5, 4};
         s.weights = {4, 3, 3, 4};
       },
       [](ConvOps& o) { o.y->set_attr("group", 2); }, "Check failed: fmap_w_.c * group_ == fmap_i_.c , 4 * 2 != 4"},
      {"output channels not divisible by the group",
       [](ConvSetup& s) {
         s.input = {1, 5, 5, 4};
         s.weights = {4, 3, 3, 2};
         s.group = 2;
       },
       [](ConvOps& o) {
         reshape(o.w, {5, 3, 3, 2});
         reshape(o.y, {1, 3, 3, 5});
       },
       "Check failed: fmap_o_.c % group_ == 0 , op conv: 5 output channels in 2 groups"},
      {"group 0", {}, [](ConvOps& o) { o.y->set_attr("group", 0); }, "Check failed: group_ >= 1 , op conv: group 0"},
      {"weights taller than the kernel",
       {},
       [](ConvOps& o) {
         o.y->set_attr("kernel", std::vector<int>{3, 2});
       },
       "Check failed: fmap_w_.h == kernel_.h , 3 != 2"},
      {"weights narrower than the kernel",
       {},
       [](ConvOps& o) {
         o.y->set_attr("kernel", std::vector<int>{4, 3});
       },
       "Check failed: fmap_w_.w == kernel_.w , 3 != 4"},
      {"another batch",
       {},
       [](ConvOps& o) {
         reshape(o.y, {2, 3, 3, 4});
       },
       "Check failed: fmap_o_.n == fmap_i_.n , op conv: batch 2 != 1"},
      {"window past the bottom",
       {},
       [](ConvOps& o) {
         reshape(o.y, {1, 4, 3, 4});
       },
       "Check failed: (fmap_o_.h - 1) * stride_.h + kernel_.h <= fmap_i_.h , op conv: (4 - 1) * 1 + 3 = 6 > 5"},
      {"window past the right",
       {},
       [](ConvOps& o) {
         reshape(o.y, {1, 3, 5, 4});
       },
       "Check failed: (fmap_o_.w - 1) * stride_.w + kernel_.w <= fmap_i_.w , op conv: (5 - 1) * 1 + 3 = 7 > 5"},
      {"CEIL window past the input",
       [](ConvSetup& s) {
         s.input = {1, 7, 7, 3};
         s.weights = {4, 2, 2, 3};
         s.stride = {2, 2};
         s.pad_mode = "CEIL";
       },
       {},
       "Check failed: (fmap_o_.h - 1) * stride_.h + kernel_.h <= fmap_i_.h , op conv: (4 - 1) * 2 + 2 = 8 > 7"},
      {"bias shorter than the output channels", [](ConvSetup& s) { s.bias = true; },
       [](ConvOps& o) { reshape(o.b, {3}); }, "Check failed: fmap_b_.c >= fmap_o_.c , 3 < 4"},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    ConvSetup s{.input = {1, 5, 5, 3}, .weights = {4, 3, 3, 3}};
    if (c.setup) c.setup(s);
    ConvOps ops = build_conv(g, s);
    if (c.change) c.change(ops);
    EXPECT_FATAL(run_op(ops.y), c.text) << c.name;
  }
}

// A derived kernel whose padded input shape does not follow from the input and the pads
// gets no padded input from read(), and conv refuses to compute.
TEST(Conv2dRefusals, UnpaddableInput) {
  KernelGraph g;
  ConvSetup s{.input = {1, 5, 5, 3}, .weights = {4, 3, 3, 3}};
  const ConvOps ops = build_conv(g, s);
  const auto k = build_kernel<Peek<float, float>>(ops.y);
  k->fmap_i_.h += 2;
  EXPECT_FATAL(k->read();
               k->calculate(), "Check failed: data_in_ != nullptr , op conv: the padded input cannot be formed");
}

TEST(Conv2dRefusals, ShortWindowAndPadLists) {
  struct Case {
    const char* attr;
    std::vector<int> value;
    const char* text;
  };
  const Case cases[] = {
      {"kernel", {3}, "Check failed: kernel.size() >= 2 , 1 < 2"},
      {"stride", {1}, "Check failed: stride.size() >= 2 , 1 < 2"},
      {"dilation", {}, "Check failed: dilation.size() >= 2 , 0 < 2"},
      {"pad", {1, 1}, "Check failed: pad.size() >= 4 , 2 < 4"},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    ConvSetup s{.input = {1, 5, 5, 3}, .weights = {4, 3, 3, 3}};
    ConvOps ops = build_conv(g, s);
    ops.y->set_attr(c.attr, c.value);
    EXPECT_FATAL(make_kernel(ops.y), c.text) << c.attr;
  }
  // The op definition takes a dilation of one value; the kernel needs both.
  KernelGraph g;
  ConvSetup s{.input = {1, 9, 9, 3}, .weights = {4, 3, 3, 3}};
  s.dilation = {2};
  EXPECT_FATAL(make_kernel(build_conv(g, s).y), "Check failed: dilation.size() >= 2 , 1 < 2");
}

TEST(Conv2dRefusals, OutputAndBiasOfAnotherElementKind) {
  struct Case {
    const char* name;
    std::function<void(ConvSetup&)> setup;
    const char* output_type;
    const char* text;
  };
  const Case cases[] = {
      {"double bias in a float kernel",
       [](ConvSetup& s) {
         s.bias = true;
         s.bias_type = "FLOAT64";
       },
       nullptr, "Check failed: Conv2d<float,float> bias holds float elements , b is FLOAT64"},
      {"float bias of int weights",
       [](ConvSetup& s) {
         s.weights_type = "INT8";
         s.bias = true;
         s.bias_type = "FLOAT32";
       },
       nullptr, "Check failed: Conv2d<float,int> bias holds int elements , b is FLOAT32"},
      {"float output of int data", [](ConvSetup& s) { s.input_type = s.weights_type = "INT8"; }, "FLOAT32",
       "Check failed: Conv2d<int,int> output holds int elements , conv is FLOAT32"},
      {"double output of float data",
       {},
       "FLOAT64",
       "Check failed: Conv2d<float,float> output holds float elements , conv is FLOAT64"},
      {"float output of double data", [](ConvSetup& s) { s.input_type = s.weights_type = "FLOAT64"; }, "FLOAT32",
       "Check failed: Conv2d<double,double> output holds double elements , conv is FLOAT32"},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    ConvSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}};
    if (c.setup) c.setup(s);
    const ConvOps ops = build_conv(g, s, [&](OpBuilder& b) {
      if (c.output_type) b.output_type(c.output_type);
    });
    EXPECT_FATAL(make_kernel(ops.y), c.text) << c.name;
  }
  // A BFLOAT16 output is a float buffer.
  KernelGraph g;
  ConvSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}};
  const ConvOps ops = build_conv(g, s, [](OpBuilder& b) { b.output_type("BFLOAT16"); });
  EXPECT_NE(dynamic_cast<FloatConv*>(make_kernel(ops.y)), nullptr);
}

TEST(Conv2dRefusals, IntOutputWithBiasStopsAtTheRun) {
  KernelGraph g;
  ConvSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}};
  s.input_type = s.weights_type = "INT8";
  s.bias = true;
  const ConvOps ops = build_conv(g, s);
  CPUOPBase* kernel = make_kernel(ops.y);  // constructs
  EXPECT_NE((dynamic_cast<Conv2d<int, int>*>(kernel)), nullptr);
  EXPECT_FATAL(visit(kernel), "Pls do not use conv_base's bias while do conv-fix!");
}

// The partial-sum path itself is tested with the fix-point convolution (conv_psum_test.cpp).
TEST(Conv2dKernel, Layer1KeepsThePartialSumPathOff) {
  ConvSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}};
  s.input_type = s.weights_type = "INT8";
  KernelGraph g2;
  const ConvOps plain =
      build_conv(g2, s, [](OpBuilder& b) { b.attr("shift_psum", 1).attr("ic_iter", 1u).attr("layer1", true); });
  set_words<int>(plain.x, std::vector<int>(18, 1));
  set_words<int>(plain.w, {1, 2, 3, 4});
  run_op(plain.y);
  EXPECT_EQ(words<int>(plain.y), (std::vector<int>{3, 7, 3, 7, 3, 7, 3, 7, 3, 7, 3, 7, 3, 7, 3, 7, 3, 7}));
}

TEST(Conv2dRefusals, MissingTensorsAndRanks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {4, 4});
  tarq::Op* copy = g.op("identity", "copy").input(x).build();
  EXPECT_FATAL(build_kernel<FloatConv>(copy), "Check failed: tarq_tensor_i_dims.size() >= 4 , 2 < 4");
  tarq::Op* x4 = g.data("x4", {1, 2, 2, 1});
  tarq::Op* copy4 = g.op("identity", "copy4").input(x4).build();
  EXPECT_FATAL(build_kernel<FloatConv>(copy4), "Check failed: tarq_tensor_i != nullptr ");

  KernelGraph g2;
  ConvSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}};
  s.bias = true;
  const ConvOps ops = build_conv(g2, s);
  reshape(ops.b, {1, 2});
  EXPECT_FATAL(build_kernel<FloatConv>(ops.y), "Check failed: tarq_tensor_i_dims.size() == 1 , 2 != 1");
  reshape(ops.b, {2});
  reshape(ops.w, {2, 1, 2});
  EXPECT_FATAL(build_kernel<FloatConv>(ops.y), "Check failed: tarq_tensor_i_dims.size() >= 4 , 3 < 4");
  reshape(ops.w, {2, 1, 1, 2});
  reshape(ops.y, {9, 2});
  EXPECT_FATAL(build_kernel<FloatConv>(ops.y), "Check failed: tarq_tensor_o_dims.size() >= 4 , 2 < 4");
}

TEST(Conv2dRefusals, ReadThrowsForMissingInputBuffers) {
  KernelGraph g;
  ConvSetup s{.input = {1, 3, 3, 2}, .weights = {2, 1, 1, 2}};
  const ConvOps ops = build_conv(g, s);
  CPUInputs missing = wesk::cpu::input_buffers_of(ops.y);
  missing.erase("weights");
  try {
    build_kernel<FloatConv>(ops.y, missing)->read();
    ADD_FAILURE() << "read without weights returned";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }
  CPUInputs empty = wesk::cpu::input_buffers_of(ops.y);
  empty["input"].clear();
  try {
    build_kernel<FloatConv>(ops.y, empty)->read();
    ADD_FAILURE() << "read without an input buffer returned";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid vector subscript");
  }
}

// ---------------------------------------------------------------------------------------
// Memory and the runner

TEST(Conv2dKernel, ScratchStaysFlatOverRuns) {
  KernelGraph g;
  ConvSetup s{.input = {1, 9, 9, 4}, .weights = {6, 3, 3, 2}};
  s.group = 2;
  s.dilation = {2, 2};
  s.pad = {1, 1, 1, 1};
  s.bias = true;
  const ConvOps ops = build_conv(g, s);
  set_words<float>(ops.x, sample<float>(9 * 9 * 4, 1, false));
  set_words<float>(ops.w, sample<float>(6 * 9 * 2, 2, true));
  set_words<float>(ops.b, sample<float>(6, 3, true));
  conv_ref::expect_pool_flat(ops.y, {3, 2, 0});
}

TEST(Conv2dRunner, DataConvDownloadGivesTheReference) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 6, 5, 3});
  const std::vector<float> w = sample<float>(4 * 3 * 3 * 3, 5, true);
  const std::vector<float> b = sample<float>(4, 6, true);
  tarq::Op* wc = g.constant<float>("w", {4, 3, 3, 3}, "FLOAT32", w);
  tarq::Op* bc = g.constant<float>("b", {4}, "FLOAT32", b);
  tarq::Op* conv = g.op("conv2d", "conv")
                       .input(x)
                       .input("weights", wc)
                       .input("bias", bc)
                       .attr("kernel", std::vector<int>{3, 3})
                       .attr("stride", std::vector<int>{1, 2})
                       .attr("pad_mode", "SAME")
                       .build();
  tarq::Op* down = g.op("download", "down").input(conv).build();
  ASSERT_EQ(down->get_output_tensor()->get_shape(), (std::vector<int>{1, 3, 5, 4}));
  const std::vector<float> in = sample<float>(6 * 5 * 3, 7, false);
  // SAME: height total 2 * 2 + 3 - 6 = 1 (top 0), width total 4 + 3 - 5 = 2 (left 1).
  const std::vector<float> expected =
      reference<float, float>(in, w, b, RefGeometry{1, 6, 5, 3, 3, 5, 4, 3, 3, 2, 1, 1, 1, 0, 1, 1});
  RunnerRun run(g, {wc, bc, conv, down});
  ASSERT_EQ(run.inputs().size(), 1u);
  ASSERT_EQ(run.outputs().size(), 1u);
  for (int pass = 0; pass < 2; ++pass) {
    run.set_input(0, in);
    ASSERT_EQ(run.run(), 0);
    EXPECT_TRUE(same_bits(run.output<float>(0), expected)) << "pass " << pass;
  }
}
