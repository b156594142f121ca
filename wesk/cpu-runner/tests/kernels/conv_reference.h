#pragma once

// What the tests of the convolution kernels share: the plain convolution loop they are
// checked against (padding by bounds tests, dilation by index products, the per-step sums of
// the instance's arithmetic: product and sum in the wider type, the sum back in T_in after
// every step, so an int output truncates at each step and int * int wraps), the nine
// instances for typed tests, data draws, and kernels built directly on an op.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "alg/aligned_buffer_pool.h"
#include "alg/store_clamp.h"
#include "cpu_runner.h"
#include "cpu_types.h"
#include "kernel_harness.h"
#include "platform/os/cpu_features.h"

namespace conv_ref {

// The relu or relu6 a pass after a convolution makes of each stored value: x < 0 becomes 0,
// then (relu6) x > 6 becomes 6; NaN and -0 stay.
inline std::vector<float> clamp_ref(std::vector<float> values, wesk::cpu::StoreClamp clamp) {
  if (clamp == wesk::cpu::StoreClamp::none) return values;
  for (float& x : values) {
    if (x < 0.0f) x = 0.0f;
    if (clamp == wesk::cpu::StoreClamp::relu6 && x > 6.0f) x = 6.0f;
  }
  return values;
}

// The clamps a convolution can apply as it stores.
inline constexpr wesk::cpu::StoreClamp kClamps[] = {wesk::cpu::StoreClamp::none, wesk::cpu::StoreClamp::relu,
                                                    wesk::cpu::StoreClamp::relu6};
inline const char* clamp_name(wesk::cpu::StoreClamp clamp) {
  return clamp == wesk::cpu::StoreClamp::none ? "no clamp" : clamp == wesk::cpu::StoreClamp::relu ? "relu" : "relu6";
}

template <typename T_in, typename T_w>
T_in ref_step(T_in acc, T_in x, T_w w) {
  if constexpr (std::is_integral_v<T_in> && std::is_integral_v<T_w>) {
    return static_cast<T_in>(static_cast<std::uint32_t>(acc) +
                             static_cast<std::uint32_t>(x) * static_cast<std::uint32_t>(w));
  } else if constexpr (std::is_same_v<T_in, double> || std::is_same_v<T_w, double>) {
    const double sum = static_cast<double>(acc) + static_cast<double>(x) * static_cast<double>(w);
    return static_cast<T_in>(std::is_integral_v<T_in> ? std::trunc(sum) : sum);
  } else {
    const float sum = static_cast<float>(acc) + static_cast<float>(x) * static_cast<float>(w);
    return static_cast<T_in>(std::is_integral_v<T_in> ? std::trunc(sum) : sum);
  }
}

// An op of `type` ("conv2d", "depthwise-conv2d") of a k x k window, stride 1, no dilation,
// `pad` on every side (FLOOR).
inline tarq::Op* window_op(kernel_test::KernelGraph& g, const std::string& type, const std::string& name, tarq::Op* x,
                           tarq::Op* w, tarq::Op* b, int k, int pad) {
  return g.op(type, name)
      .input(x)
      .input("weights", w)
      .input("bias", b)
      .attr("kernel", std::vector<int>{k, k})
      .attr("stride", std::vector<int>{1, 1})
      .attr("dilation", std::vector<int>{1, 1})
      .attr("pad", std::vector<int>{pad, pad, pad, pad})
      .attr("pad_mode", "FLOOR")
      .build();
}

// A conv2d of a 3 x 3 window, stride 1, no dilation, pad 1 on every side (FLOOR).
inline tarq::Op* padded_conv3x3(kernel_test::KernelGraph& g, const std::string& name, tarq::Op* x, tarq::Op* w,
                                tarq::Op* b) {
  return window_op(g, "conv2d", name, x, w, b, 3, 1);
}

struct RefGeometry {
  int n, h, w, c;      // input
  int oh, ow, oc;      // output
  int kh, kw;          // weights extent (not dilated)
  int sh, sw, dh, dw;  // stride, dilation
  int top, left;       // the effective leading pads
  int group;
};

// The sums over the channels [c_begin, c_end) of each output element's group (all of them
// when c_end is -1), in the order ky, kx, c; `bias` (empty for none) added in the wider type.
template <typename T_in, typename T_w>
std::vector<T_in> reference(const std::vector<T_in>& x, const std::vector<T_w>& w, const std::vector<T_w>& bias,
                            const RefGeometry& g, int c_begin = 0, int c_end = -1) {
  const int cpg = g.c / g.group, opg = g.oc / g.group;
  if (c_end < 0) c_end = cpg;
  std::vector<T_in> out;
  for (int n = 0; n < g.n; ++n)
    for (int oy = 0; oy < g.oh; ++oy)
      for (int ox = 0; ox < g.ow; ++ox)
        for (int oc = 0; oc < g.oc; ++oc) {
          const int c0 = oc / opg * cpg;
          T_in acc = 0;
          for (int ky = 0; ky < g.kh; ++ky)
            for (int kx = 0; kx < g.kw; ++kx)
              for (int c = c_begin; c < c_end; ++c) {
                const int iy = oy * g.sh + ky * g.dh - g.top, ix = ox * g.sw + kx * g.dw - g.left;
                const bool inside = iy >= 0 && iy < g.h && ix >= 0 && ix < g.w;
                const T_in v = inside ? x[((n * g.h + iy) * g.w + ix) * g.c + c0 + c] : T_in(0);
                acc = ref_step<T_in, T_w>(acc, v, w[((oc * g.kh + ky) * g.kw + kx) * cpg + c]);
              }
          if (!bias.empty()) {
            using Wide = std::conditional_t<std::is_same_v<T_in, double> || std::is_same_v<T_w, double>, double, float>;
            acc = static_cast<T_in>(static_cast<Wide>(acc) + static_cast<Wide>(bias[oc]));
          }
          out.push_back(acc);
        }
  return out;
}

// The nine <T_in, T_w> instances of the convolution kernels, for typed tests.
template <typename A, typename B>
struct Instance {
  using In = A;
  using W = B;
};
using ConvInstances = ::testing::Types<Instance<int, int>, Instance<int, float>, Instance<int, double>,
                                       Instance<float, int>, Instance<float, float>, Instance<float, double>,
                                       Instance<double, int>, Instance<double, float>, Instance<double, double>>;

// The data type of a test tensor whose buffer holds T.
template <typename T>
const char* type_name() {
  if constexpr (std::is_same_v<T, int>) return "INT8";
  if constexpr (std::is_same_v<T, float>) return "FLOAT32";
  if constexpr (std::is_same_v<T, double>) return "FLOAT64";
}

// The element count of a shape.
inline size_t count_of(const std::vector<int>& shape) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  return n;
}

// Integers of [lo, hi] as T, the same draw for every T.
template <typename T>
std::vector<T> values_in(size_t count, unsigned seed, int lo, int hi) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<T> v(count);
  for (T& e : v) e = static_cast<T>(dist(rng));
  return v;
}

// Whether two feature-map shapes agree, printing both when not.
inline ::testing::AssertionResult same_fmap(const wesk::cpu::FMap_t& a, const wesk::cpu::FMap_t& b) {
  if (a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "{" << a.n << ", " << a.h << ", " << a.w << ", " << a.d << ", " << a.c
                                       << "} != {" << b.n << ", " << b.h << ", " << b.w << ", " << b.d << ", " << b.c
                                       << "}";
}

// Weights [oc][kh][kw][c] spread by a dilation of `d` on both axes: [oc][(kh - 1) d + 1]
// [(kw - 1) d + 1][c], zeros between the taps (the kernel a plain loop without dilation runs).
template <typename T>
std::vector<T> spread_weights(const std::vector<T>& w, int oc, int kh, int kw, int c, int d) {
  const int sh = (kh - 1) * d + 1, sw = (kw - 1) * d + 1;
  std::vector<T> spread(static_cast<size_t>(oc * sh * sw * c), T(0));
  for (int o = 0; o < oc; ++o)
    for (int ky = 0; ky < kh; ++ky)
      for (int kx = 0; kx < kw; ++kx)
        for (int i = 0; i < c; ++i)
          spread[static_cast<size_t>(((o * sh + d * ky) * sw + d * kx) * c + i)] =
              w[static_cast<size_t>(((o * kh + ky) * kw + kx) * c + i)];
  return spread;
}

// Small values as T: weights from [-3, 3] (ints) or [-1.5, 1.5], inputs from [-5, 5] or [-4, 4].
template <typename T>
std::vector<T> sample(size_t count, unsigned seed, bool weights) {
  std::mt19937 rng(seed);
  std::vector<T> v(count);
  if constexpr (std::is_integral_v<T>) {
    std::uniform_int_distribution<int> dist(weights ? -3 : -5, weights ? 3 : 5);
    for (T& e : v) e = dist(rng);
  } else {
    std::uniform_real_distribution<T> dist(weights ? T(-1.5) : T(-4), weights ? T(1.5) : T(4));
    for (T& e : v) e = dist(rng);
  }
  return v;
}

// Ints equal, floats bit for bit; the first difference named.
template <typename T>
::testing::AssertionResult same_values(const std::vector<T>& actual, const std::vector<T>& expected) {
  if constexpr (std::is_integral_v<T>) {
    if (actual == expected) return ::testing::AssertionSuccess();
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
      if (actual[i] != expected[i])
        return ::testing::AssertionFailure() << "value " << i << " is " << actual[i] << ", expected " << expected[i];
    return ::testing::AssertionFailure() << actual.size() << " values, expected " << expected.size();
  } else {
    return kernel_test::same_bits(actual, expected);
  }
}

// A kernel built directly on the op (not through the cache), with its producers' buffers
// or a map of one's own.
template <typename K>
std::unique_ptr<K> build_kernel(const tarq::Op* op, const wesk::cpu::CPUInputs& inputs) {
  return std::make_unique<K>(op->get_graph()->get_leaf_subgraph(op), op, inputs, kernel_test::buffer(op));
}
template <typename K>
std::unique_ptr<K> build_kernel(const tarq::Op* op) {
  return build_kernel<K>(op, wesk::cpu::input_buffers_of(op));
}

// After one run in each mode, 100 more runs of the op leave the pool's outstanding blocks
// where they were: every run's scratch goes back. `what` leads the failure text.
inline void expect_pool_flat(const tarq::Op* op, std::initializer_list<int> modes, const std::string& what = {}) {
  wesk::cpu::AlignedBufferPool& pool = wesk::cpu::AlignedBufferPool::instance();
  for (int mode : modes) {
    kernel_test::ScopedRunMode run_mode(mode);
    kernel_test::run_op(op);
    const std::uint64_t held = pool.outstanding();
    for (int i = 0; i < 100; ++i) kernel_test::run_op(op);
    EXPECT_EQ(pool.outstanding(), held) << what << "run mode " << mode;
  }
}

inline std::string cap_name(platform::os::CpuCap cap) { return platform::os::cpu_cap_name(cap); }

// Reference sums as the float convolutions store them: every NaN the quiet NaN 0x7fc00000.
inline std::vector<float> stored_nans(std::vector<float> y) {
  for (float& e : y)
    if (std::isnan(e)) e = std::numeric_limits<float>::quiet_NaN();
  return y;
}

// The processor caps to run an instance under: every cap the machine has for <float,float>,
// whose direct paths have vector code, the current one for the others.
template <typename T_in, typename T_w>
std::vector<platform::os::CpuCap> instance_caps() {
  if (std::is_same_v<T_in, float> && std::is_same_v<T_w, float>) return platform::os::available_cpu_caps();
  return {platform::os::current_cpu_cap()};
}

// A float convolution of 1 x 1 windows over 2 input channels where NaNs meet: an input NaN
// against the 0 x Inf of the other tap, and the bits every NaN result must be stored as.
// Position p's window holds the case's NaN and a 0, except every third position (p % 3 == 2),
// which holds 3 and 0; output channel oc weighs the NaN's tap by 1 and the 0's tap by Inf
// (even oc) or by 2 (odd oc). The NaN comes first or second in the window, the weights in
// the same order. So an element is a NaN unless its position holds 3 and its channel is odd
// and its bias is a number: then 3 + bias. `bias` 0: none; 1: 0.5 for every channel; 2:
// 0.5 for even channels and the case's NaN for odd ones.
struct NanMeeting {
  static constexpr std::uint32_t kStoredNaN = 0x7fc00000;
  std::int64_t positions;
  std::int64_t channels;
  std::uint32_t nan;
  bool nan_first;
  int bias;

  static float of_bits(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  static bool number_at(std::int64_t p) { return p % 3 == 2; }
  // Puts the NaN's tap value and the zero's tap value in the window's order.
  void taps(float nan_tap, float zero_tap, float* out) const {
    out[nan_first ? 0 : 1] = nan_tap;
    out[nan_first ? 1 : 0] = zero_tap;
  }
  std::vector<float> input() const {
    std::vector<float> x(static_cast<size_t>(positions) * 2);
    for (std::int64_t p = 0; p < positions; ++p) taps(number_at(p) ? 3.0f : of_bits(nan), 0.0f, &x[p * 2]);
    return x;
  }
  std::vector<float> weights() const {
    std::vector<float> w(static_cast<size_t>(channels) * 2);
    for (std::int64_t oc = 0; oc < channels; ++oc)
      taps(1.0f, oc % 2 == 0 ? std::numeric_limits<float>::infinity() : 2.0f, &w[oc * 2]);
    return w;
  }
  std::vector<float> biases() const {
    std::vector<float> b;
    for (std::int64_t oc = 0; bias != 0 && oc < channels; ++oc)
      b.push_back(bias == 2 && oc % 2 == 1 ? of_bits(nan) : 0.5f);
    return b;
  }
  std::vector<float> expected() const {
    std::vector<float> y;
    for (std::int64_t p = 0; p < positions; ++p)
      for (std::int64_t oc = 0; oc < channels; ++oc)
        y.push_back(number_at(p) && oc % 2 == 1 && bias != 2 ? (bias == 1 ? 3.5f : 3.0f) : of_bits(kStoredNaN));
    return y;
  }
  std::string name() const {
    char text[128];
    std::snprintf(text, sizeof text, "%lld positions, %lld channels, NaN %08x %s, bias %d",
                  static_cast<long long>(positions), static_cast<long long>(channels), nan,
                  nan_first ? "first" : "second", bias);
    return text;
  }
};

// Register blocks of 1, 6 and 12 positions and beyond a tile, 1, 16, 32 and 40 channels;
// the NaN quiet, x86's default, signed, with a payload and signalling.
inline std::vector<NanMeeting> nan_meetings() {
  std::vector<NanMeeting> cases;
  for (const std::int64_t positions : {1, 6, 12, 13, 50})
    for (const std::int64_t channels : {1, 16, 32, 40})
      for (const std::uint32_t nan : {0x7fc00000u, 0xffc00000u, 0x7fc12345u, 0xffd00001u, 0x7f800001u})
        for (const bool nan_first : {true, false})
          for (const int bias : {0, 1, 2}) cases.push_back({positions, channels, nan, nan_first, bias});
  return cases;
}

// Sets the case's input, weights and (when `b` is given) bias on the ops, then runs the
// kernel of `y` under every cap in each of `modes`: its output holds the case's bits.
inline void expect_nan_meeting(const NanMeeting& c, const tarq::Op* x, const tarq::Op* w, const tarq::Op* b,
                               const tarq::Op* y, std::initializer_list<int> modes) {
  kernel_test::set_words(x, c.input());
  kernel_test::set_words(w, c.weights());
  if (b != nullptr) kernel_test::set_words(b, c.biases());
  wesk::cpu::CPUOPBase* kernel = kernel_test::make_kernel(y);
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    for (int mode : modes) {
      kernel_test::ScopedRunMode run_mode(mode);
      // A run that leaves an element unwritten shows.
      kernel_test::set_words(y, std::vector<float>(c.expected().size(), -7777.0f));
      kernel_test::visit(kernel);
      ASSERT_TRUE(kernel_test::same_bits(kernel_test::words<float>(y), c.expected()))
          << c.name() << ", run mode " << mode << ", cap " << cap_name(cap);
    }
  }
}

}  // namespace conv_ref
