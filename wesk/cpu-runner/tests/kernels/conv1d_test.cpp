// The "conv1d" kernel: construction, the factory, the parameter check, the refusals of
// unsound geometry, and every instance in every run mode against plain reference loops
// written here (the direct sum, and the block floating-point sum of <float,float> run mode 3).
#include "op/conv1d_base.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "alg/aligned_buffer_pool.h"
#include "conv_reference.h"
#include "cpu_runner.h"
#include "kernel_harness.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;
using wesk::cpu::Conv1d;
using wesk::cpu::CPUInputs;
using wesk::cpu::FMap_t;
using wesk::cpu::Pad_t;
using conv_ref::build_kernel;
using conv_ref::cap_name;
using conv_ref::count_of;
using conv_ref::RefGeometry;
using conv_ref::same_fmap;
using conv_ref::same_values;
using conv_ref::sample;
using conv_ref::type_name;
using FloatConv = Conv1d<float, float>;

namespace {

// One layer in terms of its shapes. The defaults have no padding and give an output of 10 - 3 + 1
// = 8 positions with 8 channels. The last entry of weights must equal the last entry of input, and
// the tests override fields by designated initializers, which have to follow the declaration
// order.
struct Conv1dSetup {
  std::vector<int> input = {1, 10, 4};   // n, length, c
  std::vector<int> weights = {8, 3, 4};  // out c, kernel, in c
  int stride = 1;
  int dilation = 1;
  std::vector<int> pad = {0, 0};
  std::string pad_mode = "FLOOR";
  bool bias = false;
  std::string input_type = "FLOAT32";
  std::string weights_type = "FLOAT32";
};

// The ops of one built layer. b stays null unless the setup asks for a bias, so it may only be
// used after checking that flag.
struct Ops {
  tarq::Op* x = nullptr;
  tarq::Op* w = nullptr;
  tarq::Op* b = nullptr;
  tarq::Op* y = nullptr;
};

// Builds the layer without stating an output shape: the graph infers it, and the tests read it
// back from y. The kernel attribute is copied from the weights, so the two agree until a test
// changes one of them on purpose.
Ops build(KernelGraph& g, const Conv1dSetup& s) {
  Ops ops;
  ops.x = g.data("x", s.input, s.input_type);
  ops.w = g.data("w", s.weights, s.weights_type);
  OpBuilder conv = g.op("conv1d", "conv");
  conv.input(ops.x)
      .input("weights", ops.w)
      .attr("kernel", std::vector<int>{s.weights[1]})
      .attr("stride", std::vector<int>{s.stride})
      .attr("dilation", std::vector<int>{s.dilation})
      .attr("pad", s.pad)
      .attr("pad_mode", s.pad_mode);
  if (s.bias) {
    // The bias has one value per output channel and shares the type of the weights. A test that
    // needs another bias type has to build the op by hand.
    ops.b = g.data("b", {s.weights[0]}, s.weights_type);
    conv.input("bias", ops.b);
  }
  ops.y = conv.build();
  return ops;
}

// Replaces an op's output tensor by one of another shape before any buffer of it exists.
void reshape(tarq::Op* op, const std::vector<int>& shape) {
  // The new tensor keeps the name, data type and attributes, so the shape is the only thing that
  // differs. This gives the kernel shapes that do not fit the rest of the op.
  const tarq::Tensor* old = op->get_output_tensor();
  auto tensor = tarq::Tensor::create(old->get_name(), shape, old->get_data_type());
  tensor->set_attrs(old->get_attrs());
  op->replace_output_tensor(std::move(tensor));
}

// The using-declarations make these members public, so tests can read the fields and also
// overwrite them to reach states that no op would produce. The inherited constructor lets
// build_kernel create it like the plain kernel.
template <typename T_in, typename T_w>
struct Peek : Conv1d<T_in, T_w> {
  using Conv1d<T_in, T_w>::Conv1d;
  using Conv1d<T_in, T_w>::thread_num_;
  using Conv1d<T_in, T_w>::thread_workload_;
  using Conv1d<T_in, T_w>::raw_fmap_i_;
  using Conv1d<T_in, T_w>::fmap_i_;
  using Conv1d<T_in, T_w>::raw_fmap_w_;
  using Conv1d<T_in, T_w>::fmap_w_;
  using Conv1d<T_in, T_w>::fmap_b_;
  using Conv1d<T_in, T_w>::fmap_o_;
  using Conv1d<T_in, T_w>::pad_;
  using Conv1d<T_in, T_w>::kernel_;
  using Conv1d<T_in, T_w>::stride_;
  using Conv1d<T_in, T_w>::dilation_;
  using Conv1d<T_in, T_w>::has_bias_;
  using Conv1d<T_in, T_w>::data_in_;
  using Conv1d<T_in, T_w>::data_w_;
  using Conv1d<T_in, T_w>::data_b_;
};

// The reference geometry of a 1-D op: height 1, `left` the effective leading pad.
RefGeometry geometry_of(const Conv1dSetup& s, const std::vector<int>& out, int left) {
  // The list is positional, so its order must follow the fields of RefGeometry. The batch comes
  // from the input, while the output width and channels come from the op's own shape; the trailing
  // pad is not passed.
  return RefGeometry{s.input[0], 1, s.input[1], s.input[2], 1, out[1], out[2], 1, s.weights[1],
                     1,          s.stride, 1, s.dilation, 0, left, 1};
}

// A layer together with the leading pad that the reference should use. It is stated rather than
// computed, so that an error in the kernel's own padding is not repeated in the expected values.
struct LayerCase {
  const char* name;
  Conv1dSetup setup;
  int left;  // the effective leading pad (by hand for SAME)
};

// For the SAME layer with an odd total, the padding is 5 * 1 + 2 - 6 = 1. Half of it rounds down
// to 0, so the one extra position goes behind the input and left is 0.
std::vector<LayerCase> layer_cases() {
  // Totals below 4 and not divisible by 4, channels off 4 and 8, strides, dilations, pads.
  return {
      {"one element", {.input = {1, 1, 1}, .weights = {1, 1, 1}}, 0},
      {"three elements", {.input = {1, 3, 2}, .weights = {1, 1, 2}, .bias = true}, 0},
      {"padded", {.input = {1, 10, 4}, .weights = {8, 3, 4}, .pad = {1, 1}, .bias = true}, 1},
      {"stride 2 odd channels", {.input = {2, 11, 5}, .weights = {3, 3, 5}, .stride = 2}, 0},
      {"dilation 2", {.input = {1, 12, 3}, .weights = {5, 3, 3}, .dilation = 2, .pad = {2, 1}}, 2},
      {"dilation 3 stride 2",
       {.input = {1, 17, 9}, .weights = {7, 2, 9}, .stride = 2, .dilation = 3, .bias = true},
       0},
      // SAME: total 2 * 4 + 3 - 9 = 2, one pad before.
      {"SAME stride 2", {.input = {1, 9, 6}, .weights = {4, 3, 6}, .stride = 2, .pad_mode = "SAME"}, 1},
      {"SAME odd total", {.input = {1, 6, 3}, .weights = {2, 2, 3}, .pad_mode = "SAME", .bias = true}, 0},
      {"VALID", {.input = {1, 9, 12}, .weights = {6, 3, 12}, .stride = 2, .pad_mode = "VALID"}, 0},
      {"CEIL", {.input = {1, 9, 20}, .weights = {9, 3, 20}, .stride = 2, .pad_mode = "CEIL", .bias = true}, 0},
      {"many positions", {.input = {1, 70, 8}, .weights = {17, 5, 8}, .pad = {2, 2}}, 2},
  };
}

// Tells whether the last window ends inside the input with the given pads. The SAME stride 2 layer
// has 5 outputs, so it needs 4 * 2 + 3 = 11 positions but has only 9, and the int instances skip
// it.
bool fits_with_given_pads(const Conv1dSetup& s, const std::vector<int>& out) {
  const int k = s.dilation * (s.weights[1] - 1) + 1;
  return (out[1] - 1) * s.stride + k <= s.input[1] + s.pad[0] + s.pad[1];
}

template <typename T_in, typename T_w>
void check_layer(const LayerCase& layer, const std::vector<int>& modes) {
  // Only the input type decides, since the output is read back in that type. An int input with
  // double weights therefore counts as integral.
  const bool integral = std::is_integral_v<T_in>;
  Conv1dSetup s = layer.setup;
  s.input_type = type_name<T_in>();
  s.weights_type = type_name<T_w>();
  if (integral) s.bias = false;  // an int output takes no bias
  KernelGraph g;
  const Ops ops = build(g, s);
  const std::vector<int> out = ops.y->get_output_tensor()->get_shape();
  int left = layer.left;
  if (integral) {
    // Int instances keep FLOOR with the given pads; what does not fit is refused elsewhere.
    if (!fits_with_given_pads(s, out)) return;
    left = s.pad[0];
  }
  CPUOPBase* kernel = make_kernel(ops.y);
  // The extra parentheses keep the comma of the template arguments from splitting the macro's
  // arguments. The same kernel object then serves every cap and mode below, so state kept from one
  // run would show in the next.
  ASSERT_NE((dynamic_cast<Conv1d<T_in, T_w>*>(kernel)), nullptr);
  // The seed grows before each draw, so every cap and mode gets new data. A result left over from
  // the previous run cannot pass as the current one.
  unsigned seed = 5;
  for (platform::os::CpuCap cap : conv_ref::instance_caps<T_in, T_w>()) {
    platform::os::ScopedCpuCap scoped(cap);
    for (int mode : modes) {
      const std::vector<T_in> x = sample<T_in>(count_of(s.input), ++seed, false);
      const std::vector<T_w> w = sample<T_w>(count_of(s.weights), ++seed, true);
      const std::vector<T_w> bias = s.bias ? sample<T_w>(s.weights[0], ++seed, true) : std::vector<T_w>{};
      set_words(ops.x, x);
      set_words(ops.w, w);
      if (s.bias) set_words(ops.b, bias);
      // The mode holds until the end of this loop body, so it covers the run but not the next
      // round's setup.
      ScopedRunMode run_mode(mode);
      visit(kernel);
      EXPECT_TRUE(same_values(words<T_in>(ops.y), conv_ref::reference<T_in, T_w>(x, w, bias, geometry_of(s, out, left))))
          << layer.name << ", run mode " << mode << ", cap " << cap_name(cap);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Block floating point written from its description: per block of 8 channels (the last
// one shorter) and tap, the float sum of the products; the block's exponent E is the
// largest weight exponent field plus the largest input one minus 127; the smaller of the
// running sum and the partial is rounded, ties to even, to a multiple of 2^(larger - 150)
// (when that stays above 2^-128), then the two are added.
float half_even(float x) {
  // floor keeps rest in the range 0 to 1 for negative values too: -2.5 gives f = -3 and rest =
  // 0.5.
  const float f = std::floor(x);
  const float rest = x - f;
  if (rest > 0.5f) return f + 1;
  // A tie moves up only from an odd f, so 2.5 stays at 2 and -2.5 goes from -3 to -2. The
  // remainder of a negative odd number is -1, which is why it is compared with 0 and not with 1.
  if (rest == 0.5f && static_cast<std::int64_t>(f) % 2 != 0) return f + 1;
  return f;
}

// Returns the biased exponent without the sign: 1.0 gives 127, 0.5 gives 126 and zero gives 0.
int field_of(float v) { return static_cast<int>((std::bit_cast<std::uint32_t>(v) >> 23) & 0xFF); }

// Computes one output value for batch 0 with neither padding nor dilation; pos is the first input
// position of the window, with the stride already applied. The running sum is rounded along the
// way, so blocks must stay the outer loop and taps the inner one: another order can give other
// bits.
float bfp_reference(const std::vector<float>& x, const std::vector<float>& w, int C, int K, int pos, int oc) {
  float out = 0;
  // 12 channels give (12 + 7) / 8 = 2 blocks of 8 and 4 channels, and 20 give 3 blocks of 8, 8 and
  // 4.
  const int blocks = C < 8 ? 1 : (C + 7) / 8;
  for (int b = 0; b < blocks; ++b) {
    const int first = b * 8, len = C < 8 ? C : std::min(8, C - first);
    for (int k = 0; k < K; ++k) {
      const float* xs = &x[static_cast<size_t>((pos + k) * C + first)];
      const float* ws = &w[static_cast<size_t>((oc * K + k) * C + first)];
      float partial = 0;
      int ex = 0, ew = 0;
      for (int c = 0; c < len; ++c) {
        const float product = ws[c] * xs[c];
        partial = partial + product;
        // The two maxima are taken separately and may come from different channels. E can
        // therefore be larger than the exponent of any single product in the block.
        ex = std::max(ex, field_of(xs[c]));
        ew = std::max(ew, field_of(ws[c]));
      }
      // With a largest input of 2.0 and a largest weight of 1.5 the fields are 128 and 127, so E
      // is 128. Subtracting 127 once removes the bias that was counted twice.
      const int E = ex + ew - 127, A = field_of(out);
      if (A < E && E - 150 > -128) {
        // 2^(E - 150) is the last bit of a float whose exponent field is E. For E = 127 it is
        // 2^-23, so lower bits of the running sum are rounded away before the addition.
        const float unit = std::ldexp(1.0f, E - 150);
        // Here A < E, so the quotient stays within 2^23 in size. It still has room for a half, and
        // it fits the integer cast in half_even.
        out = half_even(out / unit) * unit;
      } else if (A > E && A - 150 > -128) {
        const float unit = std::ldexp(1.0f, A - 150);
        partial = half_even(partial / unit) * unit;
      }
      out = out + partial;
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

TEST(Conv1dConstruction, FieldsOfAPaddedOp) {
  KernelGraph g;
  Conv1dSetup s{.pad = {1, 1}};
  const Ops ops = build(g, s);
  const auto k = build_kernel<Peek<float, float>>(ops.y);
  // The raw map keeps the tensor's width of 10, while fmap_i_ counts the padding: 1 + 10 + 1 = 12.
  // A kernel of 3 then leaves 12 - 3 + 1 = 10 output positions.
  EXPECT_TRUE(same_fmap(k->raw_fmap_i_, FMap_t(1, 1, 10, 1, 4)));
  EXPECT_TRUE(same_fmap(k->fmap_i_, FMap_t(1, 1, 12, 1, 4)));
  EXPECT_TRUE(same_fmap(k->fmap_w_, FMap_t(8, 1, 3, 1, 4)));
  EXPECT_TRUE(same_fmap(k->fmap_o_, FMap_t(1, 1, 10, 1, 8)));
  EXPECT_TRUE(same_fmap(k->fmap_b_, FMap_t()));
  EXPECT_EQ(k->kernel_.w, 3);
  EXPECT_EQ(k->stride_.h, 1);
  EXPECT_EQ(k->stride_.w, 1);
  EXPECT_EQ(k->stride_.d, 1);
  EXPECT_EQ(k->dilation_.w, 1);
  EXPECT_EQ(k->pad_.mode, Pad_t::PAD_MODE_FLOOR);
  EXPECT_EQ(k->pad_.l, 1);
  EXPECT_EQ(k->pad_.r, 1);
  EXPECT_EQ(k->pad_.t + k->pad_.b + k->pad_.front + k->pad_.back, 0);
  EXPECT_FALSE(k->has_bias_);
  EXPECT_EQ(k->thread_num_, 4);
  // The output has 10 * 8 = 80 elements, which is 20 for each of the 4 tasks.
  EXPECT_EQ(k->thread_workload_, 20);
  // Construction only works out shapes. The data pointers stay null until read is called, so
  // calculate depends on read having run first.
  EXPECT_EQ(k->data_in_, nullptr);
  // One multiplication and one addition for each of 3 taps, 8 output channels, 10 positions and 4
  // input channels, which is 1920.
  EXPECT_EQ(k->get_workload(), 2 * 3 * 8 * 10 * 4);
}

TEST(Conv1dConstruction, DilationSpreadsKernelAndWeights) {
  KernelGraph g;
  Conv1dSetup s{.input = {1, 10, 2}, .weights = {2, 3, 2}, .dilation = 2, .pad = {2, 2}};
  const Ops ops = build(g, s);
  const auto k = build_kernel<Peek<float, float>>(ops.y);
  const wesk::cpu::Kernel_t& kr = k->kernel_;
  // The raw sizes keep the 3 taps, while the effective width becomes 2 * (3 - 1) + 1 = 5. fmap_w_
  // must follow the effective width, because the spread weights are what gets multiplied.
  EXPECT_EQ((std::vector<int>{kr.raw_h, kr.raw_w, kr.raw_d, kr.dilation_h, kr.dilation_w, kr.dilation_d, kr.h, kr.w,
                              kr.d}),
            (std::vector<int>{1, 3, 1, 1, 2, 1, 1, 5, 1}));
  EXPECT_EQ(k->fmap_w_.w, 5);
  // The weights block: tap 0, zeros, tap 1, zeros, tap 2 (both channels of a position together).
  set_words<float>(ops.x, std::vector<float>(20, 1.0f));
  set_words<float>(ops.w, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  // read is the step that builds the spread block, so the pointer may only be inspected
  // afterwards. The 12 stored weights grow to 2 * 5 * 2 = 20 values.
  k->read();
  ASSERT_NE(k->data_w_, nullptr);
  // The zeros cannot be fitted into the op's own buffer, so the block must live in other memory
  // and leave the stored weights as they are.
  EXPECT_NE(static_cast<const void*>(k->data_w_), buffer(ops.w)->data_ptr());
  const std::vector<float> block(k->data_w_, k->data_w_ + 20);
  EXPECT_EQ(block, (std::vector<float>{1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 7, 8, 0, 0, 9, 10, 0, 0, 11, 12}));
  // Without dilation the weights are used in place.
  KernelGraph g2;
  const Ops plain = build(g2, Conv1dSetup{});
  const auto k2 = build_kernel<Peek<float, float>>(plain.y);
  k2->read();
  EXPECT_EQ(static_cast<const void*>(k2->data_w_), buffer(plain.w)->data_ptr());
}

TEST(Conv1dConstruction, PadModes) {
  {
    // Float SAME of width 10: total 2, one each side.
    KernelGraph g;
    const Ops ops = build(g, Conv1dSetup{.pad_mode = "SAME"});
    const auto k = build_kernel<Peek<float, float>>(ops.y);
    EXPECT_EQ(k->pad_.mode, Pad_t::PAD_MODE_SAME);
    EXPECT_EQ(k->pad_.l, 1);
    EXPECT_EQ(k->pad_.r, 1);
    EXPECT_EQ(k->fmap_i_.w, 12);
  }
  {
    // Int keeps FLOOR with the given pads.
    KernelGraph g;
    const Ops ops = build(g, Conv1dSetup{.pad = {1, 0}, .pad_mode = "SAME", .input_type = "INT8", .weights_type = "INT8"});
    const auto k = build_kernel<Peek<int, int>>(ops.y);
    EXPECT_EQ(k->pad_.mode, Pad_t::PAD_MODE_FLOOR);
    EXPECT_EQ(k->pad_.l, 1);
    EXPECT_EQ(k->pad_.r, 0);
    EXPECT_EQ(k->fmap_i_.w, 11);
    // Its SAME output of width 10 does not fit the FLOOR window: refused, never computed.
    const int width = ops.y->get_output_tensor()->get_shape()[1];
    // With 11 positions and a kernel of 3 at most 9 outputs fit. The assertion makes sure that the
    // inferred width really goes beyond that, so the refusal below has something to refuse.
    ASSERT_GT(width, 9);
    EXPECT_FATAL(run_op(ops.y), "Check failed: (fmap_o_.w - 1) * stride_.w + kernel_.w <= fmap_i_.w , op conv: (" +
                                    std::to_string(width) + " - 1) * 1 + 3 = " + std::to_string(width + 2) + " > 11");
  }
}

// The outputs hold 10, 8 and 3 elements. Over 4 tasks the shares are 3, 2 and 1: rounding down
// would leave elements without a task, while an exact division must not be raised.
TEST(Conv1dConstruction, ThreadWorkloadIsTheExactCeiling) {
  const struct {
    std::vector<int> input, weights;
    std::int64_t workload;
  } cases[] = {{{1, 5, 1}, {2, 1, 1}, 3}, {{1, 4, 1}, {2, 1, 1}, 2}, {{1, 1, 1}, {3, 1, 1}, 1}};
  for (const auto& c : cases) {
    KernelGraph g;
    const Ops ops = build(g, Conv1dSetup{.input = c.input, .weights = c.weights});
    EXPECT_EQ((build_kernel<Peek<float, float>>(ops.y)->thread_workload_), c.workload);
  }
}

// 2^24 + 1 outputs: a single-precision ceiling would give 2^22 per task and leave the last
// element uncomputed.
TEST(Conv1dConstruction, LastElementOfALargeOutputIsComputed) {
  const int length = (1 << 24) + 1;
  KernelGraph g;
  const Ops ops = build(g, Conv1dSetup{.input = {1, length, 1}, .weights = {1, 1, 1}, .input_type = "INT8",
                                 .weights_type = "INT8"});
  const auto k = build_kernel<Peek<int, int>>(ops.y);
  // A float holds whole numbers exactly only up to 2^24, so this count would lose its last 1. The
  // exact ceiling of (2^24 + 1) / 4 is 2^22 + 1.
  EXPECT_EQ(k->thread_workload_, (1 << 22) + 1);
  std::vector<int> x(static_cast<size_t>(length), 1);
  // The last input differs from all others, so its output 7 * 3 = 21 cannot be confused with a
  // neighbour's 3.
  x.back() = 7;
  set_words(ops.x, x);
  set_words<int>(ops.w, {3});
  for (int mode : {1, 3}) {
    ScopedRunMode run_mode(mode);
    visit(k.get());
    // The buffer is read in place, which avoids copying more than 16 million words to look at two
    // of them.
    const CPUTensorBuffer* y = buffer(ops.y);
    EXPECT_EQ(y->data_as<int>()[length - 1], 21) << mode;
    EXPECT_EQ(y->data_as<int>()[length - 2], 3) << mode;
  }
}

// The ops are built with valid shapes first and reshaped afterwards, so it is the kernel that
// meets the bad rank. Each replacement tensor keeps its element count apart from the output's, so
// a size check on an input would not notice.
TEST(Conv1dConstruction, RankAndBiasDeaths) {
  {
    KernelGraph g;
    Ops ops = build(g, Conv1dSetup{});
    reshape(ops.x, {1, 1, 10, 4});
    EXPECT_FATAL(make_kernel(ops.y), "Check failed: tarq_tensor_i_dims.size() <= 3 , 4 > max_dim");
  }
  {
    KernelGraph g;
    Ops ops = build(g, Conv1dSetup{});
    reshape(ops.w, {8, 1, 3, 4});
    EXPECT_FATAL(make_kernel(ops.y), "Check failed: tarq_tensor_i_dims.size() <= 3 , 4 > max_dim");
  }
  {
    KernelGraph g;
    Ops ops = build(g, Conv1dSetup{});
    reshape(ops.y, {1, 1, 10, 8});
    EXPECT_FATAL(make_kernel(ops.y), "Check failed: tarq_tensor_o_dims.size() <= 3 , 4 != max_dim");
  }
  {
    KernelGraph g;
    Ops ops = build(g, Conv1dSetup{.bias = true});
    reshape(ops.b, {1, 8});
    EXPECT_FATAL(make_kernel(ops.y), "Check failed: tarq_tensor_i_dims.size() == 1 , 2 != 1");
  }
}

// A kernel of the wrong element kind would read the bias or write the output in words of
// another size.
TEST(Conv1dConstruction, BiasAndOutputKindsAreChecked) {
  KernelGraph g;
  Ops ops = build(g, Conv1dSetup{});
  // The float instance expects 4-byte bias words, while these are 8 bytes each. The op is put
  // together by hand because build gives the bias the type of the weights.
  tarq::Op* b = g.data("b64", {8}, "FLOAT64");
  tarq::Op* y = g.op("conv1d", "conv_b64")
                    .input(ops.x)
                    .input("weights", ops.w)
                    .input("bias", b)
                    .attr("kernel", std::vector<int>{3})
                    .attr("stride", std::vector<int>{1})
                    .attr("dilation", std::vector<int>{1})
                    .attr("pad_mode", "FLOOR")
                    .build();
  EXPECT_FATAL(make_kernel(y), "Check failed: Conv1d<float,float> bias holds float elements");
}

TEST(Conv1dConstruction, ShortAttributeLists) {
  const struct {
    const char* attr;
    std::vector<int> value;
    const char* text;
  } cases[] = {
      {"kernel", {}, "Check failed: kernel.size() >= 1 , 0 < 1"},
      {"dilation", {}, "Check failed: dilation.size() >= 1 , 0 < 1"},
      {"stride", {}, "Check failed: stride.size() >= 1 , 0 < 1"},
      {"pad", {1}, "Check failed: pad.size() >= 2 , 1 < 2"},
  };
  for (const auto& c : cases) {
    KernelGraph g;
    Ops ops = build(g, Conv1dSetup{});
    // The attribute is replaced after the op is built, so graph construction has only seen valid
    // lists and the kernel is the one that has to check the length.
    ops.y->set_attr(c.attr, c.value);
    EXPECT_FATAL(make_kernel(ops.y), c.text) << c.attr;
  }
}

// ---------------------------------------------------------------------------------------
// Factory and check

TEST(Conv1dFactory, InstancesByType) {
  // Each row carries its own type test as a function pointer. A lambda without captures converts
  // to one, which lets a single table name different template instances.
  const struct {
    const char* input;
    const char* weights;
    bool (*is)(CPUOPBase*);
  } cases[] = {
      {"FLOAT32", "FLOAT32", [](CPUOPBase* k) { return dynamic_cast<Conv1d<float, float>*>(k) != nullptr; }},
      {"BFLOAT16", "BFLOAT16", [](CPUOPBase* k) { return dynamic_cast<Conv1d<float, float>*>(k) != nullptr; }},
      {"FLOAT32", "FLOAT64", [](CPUOPBase* k) { return dynamic_cast<Conv1d<float, double>*>(k) != nullptr; }},
      {"FLOAT64", "INT8", [](CPUOPBase* k) { return dynamic_cast<Conv1d<double, int>*>(k) != nullptr; }},
      {"INT8", "INT8", [](CPUOPBase* k) { return dynamic_cast<Conv1d<int, int>*>(k) != nullptr; }},
      {"XINT8", "FLOAT64", [](CPUOPBase* k) { return dynamic_cast<Conv1d<int, double>*>(k) != nullptr; }},
  };
  for (const auto& c : cases) {
    KernelGraph g;
    const Ops ops = build(g, Conv1dSetup{.input_type = c.input, .weights_type = c.weights});
    EXPECT_TRUE(c.is(make_kernel(ops.y))) << c.input << " " << c.weights;
  }
  // A float side with weights that are no float of the table would be read as int codes.
  KernelGraph g;
  const Ops ops = build(g, Conv1dSetup{.input_type = "FLOAT32", .weights_type = "UINT8"});
  EXPECT_FATAL(make_kernel(ops.y), "Not support Conv1d<FLOAT32, UINT8>");
}

TEST(Conv1dFactory, SecondCallReturnsTheFirstKernelAndStillChecks) {
  KernelGraph g;
  Ops ops = build(g, Conv1dSetup{});
  CPUOPBase* first = make_kernel(ops.y);
  EXPECT_EQ(make_kernel(ops.y), first);
  // The kernel already exists at this point, yet asking for it again must still report the short
  // pad list. Returning the stored kernel may not bypass the checks on the op's current
  // attributes.
  ops.y->set_attr("pad", std::vector<int>{1});
  EXPECT_FATAL(make_kernel(ops.y), "Check failed: pad.size() >= 2 , 1 < 2");
}

TEST(Conv1dCheckParam, CountsTheInputArguments) {
  KernelGraph g;
  const Ops ops = build(g, Conv1dSetup{});
  // The map is keyed by argument name, and without a bias it holds "input" and "weights". Erasing
  // one leaves 1 entry; adding "bias" and "extra" gives 4, which is just outside the accepted
  // range on each side.
  CPUInputs one = wesk::cpu::input_buffers_of(ops.y);
  CPUInputs four = one;
  one.erase("weights");
  four["bias"] = {buffer(ops.x)};
  four["extra"] = {buffer(ops.x)};
  // The unchanged map with 2 entries has to pass, so the two deaths that follow come from the
  // count alone.
  build_kernel<FloatConv>(ops.y)->check_param();
  EXPECT_FATAL(build_kernel<FloatConv>(ops.y, one)->check_param(),
               "Check failed: inputs_.size() >= 2 && inputs_.size() <= 3 , Err: inputs size is 1");
  EXPECT_FATAL(build_kernel<FloatConv>(ops.y, four)->check_param(),
               "Check failed: inputs_.size() >= 2 && inputs_.size() <= 3 , Err: inputs size is 4");
}

// Padded width 10, kernel 3, stride 2: FLOOR 4, CEIL 5, VALID 4, SAME (unpadded 10) 5.
TEST(Conv1dCheckParam, OutputWidthByPadMode) {
  KernelGraph g;
  const Ops ops = build(g, Conv1dSetup{.input = {1, 10, 4}, .stride = 2});
  const struct {
    std::int32_t mode;
    std::int64_t width;
  } cases[] = {{Pad_t::PAD_MODE_FLOOR, 4}, {Pad_t::PAD_MODE_CEIL, 5}, {Pad_t::PAD_MODE_VALID, 4},
               {Pad_t::PAD_MODE_SAME, 5}};
  for (const auto& c : cases) {
    // A new kernel is built for each case because the fields are overwritten below.
    const auto k = build_kernel<Peek<float, float>>(ops.y);
    // The mode is changed after a FLOOR construction without pads, so the input width stays 10.
    // (10 - 3) / 2 is 3.5, which gives 3 + 1 for FLOOR and 4 + 1 for CEIL.
    k->pad_.mode = c.mode;
    k->fmap_o_.w = c.width;
    k->check_param();
    // The right width has just passed, so one position more must be the sole cause of the stop.
    k->fmap_o_.w = c.width + 1;
    EXPECT_FATAL(k->check_param(), "Check failed: dst_w == fmap_o_.w , " + std::to_string(c.width) + " != " +
                                       std::to_string(c.width + 1))
        << c.mode;
  }
  const auto k = build_kernel<Peek<float, float>>(ops.y);
  k->pad_.mode = 9;
  EXPECT_FATAL(k->check_param(), "Not support pad mode 9");
}

// Each case starts from a valid kernel with a bias and breaks a single field, so the message shows
// which comparison noticed it.
TEST(Conv1dCheckParam, ShapeChecks) {
  const struct {
    const char* name;
    std::function<void(Peek<float, float>&)> change;
    const char* text;
  } cases[] = {
      {"height", [](auto& k) { k.fmap_o_.h = 2; }, "Check failed: fmap_o_.h == 1 , 2 != 1"},
      {"weights rows", [](auto& k) { k.fmap_w_.n = 7; }, "Check failed: fmap_w_.n == fmap_o_.c , 7 != 8"},
      {"weights height", [](auto& k) { k.fmap_w_.h = 2; }, "Check failed: fmap_w_.h == kernel_.h , 2 != 1"},
      {"weights width", [](auto& k) { k.fmap_w_.w = 4; }, "Check failed: fmap_w_.w == kernel_.w , 4 != 3"},
      {"channels", [](auto& k) { k.fmap_w_.c = 5; }, "Check failed: fmap_w_.c == fmap_i_.c , 5 != 4"},
      {"bias", [](auto& k) { k.fmap_b_.c = 3; }, "Check failed: fmap_b_.c == fmap_o_.c , 3 != 8"},
  };
  KernelGraph g;
  const Ops ops = build(g, Conv1dSetup{.bias = true});
  for (const auto& c : cases) {
    const auto k = build_kernel<Peek<float, float>>(ops.y);
    c.change(*k);
    EXPECT_FATAL(k->check_param(), c.text) << c.name;
  }
  // Without a bias the bias shape is not looked at.
  KernelGraph g2;
  const Ops plain = build(g2, Conv1dSetup{});
  const auto k = build_kernel<Peek<float, float>>(plain.y);
  // The same wrong value stops a kernel that has a bias, as the table above shows. Here
  // check_param must return normally.
  k->fmap_b_.c = 3;
  k->check_param();
}

// ---------------------------------------------------------------------------------------
// Refusals of geometry in every run mode

TEST(Conv1dRefusals, GeometryBeforeUse) {
  // setup edits the description before the op is built, and change edits the finished op. The
  // cases go through run_op and do not call check_param, so a run has to refuse them by itself.
  const struct {
    const char* name;
    std::function<void(Conv1dSetup&)> setup;
    std::function<void(Ops&)> change;
    const char* text;
  } cases[] = {
      {"stride 0", {}, [](Ops& o) { o.y->set_attr("stride", std::vector<int>{0}); },
       "Check failed: stride_.w >= 1 , op conv: stride 0"},
      {"dilation 0", {}, [](Ops& o) { o.y->set_attr("dilation", std::vector<int>{0}); },
       "Check failed: kernel_.dilation_w >= 1 , op conv: dilation 0"},
      {"weights for other output channels", {}, [](Ops& o) { reshape(o.y, {1, 10, 7}); },
       "Check failed: fmap_w_.n == fmap_o_.c , 8 != 7"},
      {"weights for other input channels", {}, [](Ops& o) { reshape(o.w, {8, 3, 3}); },
       "Check failed: fmap_w_.c == fmap_i_.c , 3 != 4"},
      {"kernel wider than the weights", {}, [](Ops& o) { o.y->set_attr("kernel", std::vector<int>{5}); },
       "Check failed: fmap_w_.w == kernel_.w , 3 != 5"},
      {"other batch", {}, [](Ops& o) { reshape(o.y, {2, 8, 8}); },
       "Check failed: fmap_o_.n == fmap_i_.n , op conv: batch 2 != 1"},
      {"window past the input", {}, [](Ops& o) { reshape(o.y, {1, 9, 8}); },
       "Check failed: (fmap_o_.w - 1) * stride_.w + kernel_.w <= fmap_i_.w , op conv: (9 - 1) * 1 + 3 = 11 > 10"},
      {"bias shorter than the output channels", [](Conv1dSetup& s) { s.bias = true; }, [](Ops& o) { reshape(o.b, {5}); },
       "Check failed: fmap_b_.c >= fmap_o_.c , 5 < 8"},
  };
  for (const auto& c : cases) {
    for (int mode : {0, 1, 2, 3, 7}) {
      // The graph is built anew for every mode, because reshape has to happen before any buffer of
      // the op exists.
      KernelGraph g;
      Conv1dSetup s{};
      // A case may leave either function empty. Calling an empty std::function throws, so both are
      // tested first.
      if (c.setup) c.setup(s);
      Ops ops = build(g, s);
      if (c.change) c.change(ops);
      ScopedRunMode run_mode(mode);
      EXPECT_FATAL(run_op(ops.y), c.text) << c.name << ", run mode " << mode;
    }
  }
}

// Tensors of at most 3 dims always give height 1; a kernel whose shapes say otherwise
// still computes nothing.
TEST(Conv1dRefusals, OutputHeightOtherThanOne) {
  KernelGraph g;
  const Ops ops = build(g, Conv1dSetup{});
  const auto k = build_kernel<Peek<float, float>>(ops.y);
  // read runs while the shapes are still valid, so the stop comes from calculate and its own check
  // of the height.
  k->read();
  k->fmap_o_.h = 2;
  EXPECT_FATAL(k->calculate(), "Check failed: fmap_o_.h == 1 , 2 != 1");
}

TEST(Conv1dRefusals, MissingInputThrows) {
  KernelGraph g;
  const Ops ops = build(g, Conv1dSetup{});
  CPUInputs none = wesk::cpu::input_buffers_of(ops.y);
  none.erase("input");
  // A missing argument is reported by an exception and not by a fatal check. The inner handler
  // compares the text and throws again, because EXPECT_THROW sees only the type of what leaves the
  // block.
  EXPECT_THROW(
      {
        try {
          build_kernel<FloatConv>(ops.y, none)->read();
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "invalid map<K, T> key");
          throw;
        }
      },
      std::out_of_range);
  CPUInputs empty = wesk::cpu::input_buffers_of(ops.y);
  // The key is still present here but its list is empty, which leads to a different text from the
  // missing key above.
  empty["weights"].clear();
  EXPECT_THROW(
      {
        try {
          build_kernel<FloatConv>(ops.y, empty)->read();
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "invalid vector subscript");
          throw;
        }
      },
      std::out_of_range);
}

// ---------------------------------------------------------------------------------------
// Numerics

template <typename P>
class Conv1dInstances : public ::testing::Test {};
// Every entry of the list supplies the types In and W, and the test below is instantiated once for
// each entry.
TYPED_TEST_SUITE(Conv1dInstances, conv_ref::ConvInstances);

TYPED_TEST(Conv1dInstances, EqualTheReferenceInEveryRunMode) {
  using T_in = typename TypeParam::In;
  using T_w = typename TypeParam::W;
  // <float,float> sums in block floating point in run mode 3 (its own test below).
  const bool bfp = std::is_same_v<T_in, float> && std::is_same_v<T_w, float>;
  const std::vector<int> modes = bfp ? std::vector<int>{0, 1, 2, 7} : std::vector<int>{0, 1, 2, 3, 7};
  // A failed ASSERT inside check_layer returns from that call only, so the remaining layers are
  // still checked.
  for (const LayerCase& layer : layer_cases()) check_layer<T_in, T_w>(layer, modes);
}

TEST(Conv1dNumerics, IntOutputTruncatesAfterEveryStep) {
  // 0 + 0.6 truncates to 0, twice: the exact sum 1.2 would give 1.
  KernelGraph g;
  // Only the input type is changed. The weights stay FLOAT32, which gives an int output with float
  // weights, the combination where a fraction is lost at each addition.
  const Ops ops = build(g, Conv1dSetup{.input = {1, 1, 2}, .weights = {1, 1, 2}, .input_type = "INT8"});
  set_words<int>(ops.x, {1, 1});
  set_words<float>(ops.w, {0.6f, 0.6f});
  for (int mode : {0, 1, 2, 3, 7}) {
    ScopedRunMode run_mode(mode);
    run_op(ops.y);
    EXPECT_EQ(words<int>(ops.y), std::vector<int>{0}) << mode;
  }
}

TEST(Conv1dNumerics, FloatRunMode3SumsInBlockFloatingPoint) {
  std::mt19937 rng(3);
  // Magnitudes of very different exponents, so that the alignment rounds.
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::uniform_real_distribution<float> mantissa(-2, 2);
  // The expected values are computed from these same draws, so the test does not depend on how the
  // library's distributions turn the generator's output into numbers.
  auto draw = [&](size_t n) {
    std::vector<float> v(n);
    for (float& e : v) e = std::ldexp(mantissa(rng), exponent(rng));
    return v;
  };
  // The channel counts cover one short block, one full block, a full block with a rest of 4, and
  // two full blocks with a rest of 4.
  for (int C : {4, 8, 12, 20}) {
    KernelGraph g;
    const Conv1dSetup s{.input = {1, 9, C}, .weights = {3, 3, C}, .stride = 2};
    const Ops ops = build(g, s);
    const std::vector<float> x = draw(count_of(s.input)), w = draw(count_of(s.weights));
    set_words(ops.x, x);
    set_words(ops.w, w);
    std::vector<float> expected;
    // The width is (9 - 3) / 2 + 1 = 4, and position p starts at input 2 * p. Channels form the
    // inner loop because they lie next to each other in the output.
    for (int p = 0; p < 4; ++p)
      for (int oc = 0; oc < 3; ++oc) expected.push_back(bfp_reference(x, w, C, 3, p * 2, oc));
    ScopedRunMode run_mode(3);
    run_op(ops.y);
    const std::vector<float> y = words<float>(ops.y);
    EXPECT_TRUE(same_bits(y, expected)) << C << " channels";
    // The direct sum of run mode 7 is another result.
    const std::vector<float> direct = conv_ref::reference<float, float>(x, w, {}, geometry_of(s, {1, 4, 3}, 0));
    // This mode is set while the object for mode 3 is still alive. The two are destroyed in
    // reverse order, so the inner one ends first.
    ScopedRunMode direct_mode(7);
    run_op(ops.y);
    EXPECT_TRUE(same_bits(words<float>(ops.y), direct)) << C << " channels";
    // If both sums agreed on these data, the checks above could not tell which one the kernel
    // used. This line keeps the choice of data meaningful.
    EXPECT_FALSE(same_bits(direct, expected)) << C << " channels: the data do not tell the sums apart";
  }
}

TEST(Conv1dNumerics, Bias) {
  {
    // Float output, int bias: each value converted and added.
    KernelGraph g;
    // The products are 0.5 * 1 and 0.5 * 2. Adding 3 and -4 gives 3.5 and -3, so the fraction must
    // survive the int bias.
    const Ops ops = build(g, Conv1dSetup{.input = {1, 1, 1}, .weights = {2, 1, 1}, .bias = true, .weights_type = "INT8"});
    set_words<float>(ops.x, {0.5f});
    set_words<int>(ops.w, {1, 2});
    set_words<int>(ops.b, {3, -4});
    run_op(ops.y);
    EXPECT_EQ(words<float>(ops.y), (std::vector<float>{3.5f, -3.0f}));
  }
  {
    // Float output, double bias: added in double, the sum rounded to float once.
    KernelGraph g;
    const Ops ops = build(g, Conv1dSetup{.input = {1, 1, 1}, .weights = {1, 1, 1}, .bias = true, .weights_type = "FLOAT64"});
    set_words<float>(ops.x, {1.0f});
    set_words<double>(ops.w, {1.0});
    // Just above half a float step of 1; float(b) is 2^-24 alone.
    const double b = std::ldexp(1.0, -24) + std::ldexp(1.0, -50);
    // The float step at 1 is 2^-23, so half a step is 2^-24. The extra 2^-50 lifts the sum above
    // the tie, but it is lost if the bias is turned into a float first.
    set_words<double>(ops.b, {b});
    run_op(ops.y);
    // float(1 + b) rounds up; 1 + float(b) would round to even (1).
    EXPECT_TRUE(same_bits(words<float>(ops.y)[0], std::nextafter(1.0f, 2.0f)));
  }
  {
    // Int output with a bias: read succeeds, calculate stops.
    KernelGraph g;
    const Ops ops = build(g, Conv1dSetup{.bias = true, .input_type = "INT8", .weights_type = "INT8"});
    const auto k = build_kernel<Conv1d<int, int>>(ops.y);
    // read is called outside the death check, so it must succeed with a bias present. Only
    // calculate may stop.
    k->read();
    EXPECT_FATAL(k->calculate(), "Pls do not use conv_base's bias while do conv-fix!");
  }
}

// Where an input NaN meets the 0 x Inf of another tap, or a NaN bias is added, the float
// output holds the one stored NaN under every cap, in one thread, split over tasks and on
// the columns-and-product path. Run mode 3 sums in block floating point, a result of its own.
TEST(Conv1dNumerics, NaNResultsHaveTheSameBitsOnEveryPathAndSplit) {
  for (const conv_ref::NanMeeting& c : conv_ref::nan_meetings()) {
    KernelGraph g;
    // The kernel width is 1, so each output depends on the two channels of a single position and
    // the bias, if there is one.
    const Conv1dSetup s{.input = {1, static_cast<int>(c.positions), 2},
                        .weights = {static_cast<int>(c.channels), 1, 2},
                        .bias = c.bias != 0};
    const Ops ops = build(g, s);
    conv_ref::expect_nan_meeting(c, ops.x, ops.w, ops.b, ops.y, {0, 1, 2});
    // A fatal failure in a helper ends only that helper. Without this check the loop would go on
    // to the next case.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Conv1dScratch, PoolIsFlatOverRuns) {
  KernelGraph g;
  // Dilation is chosen because the spread weights need memory beyond the op's own buffer, and the
  // padded input adds to the work. Repeated runs must not make the pool grow.
  const Ops ops = build(g, Conv1dSetup{.input = {1, 16, 4}, .weights = {8, 3, 4}, .dilation = 2, .pad = {2, 2}});
  conv_ref::expect_pool_flat(ops.y, {0, 1, 2, 3});
  KernelGraph g2;
  // The int instance gets the same dilation and pads, so its scratch use is checked in the same
  // modes as the float one.
  const Ops ints = build(g2, Conv1dSetup{.dilation = 2, .pad = {2, 2}, .input_type = "INT8", .weights_type = "INT8"});
  conv_ref::expect_pool_flat(ints.y, {0, 1, 2, 3}, "<int,int> ");
}
