// "batchnorm": the float, double and int instances against hand values and a plain loop,
// the factor of a non-positive variance, the construction checks.
#include "op/bn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;
using wesk::cpu::BN;

namespace {

// The channel count is the last entry of dims. Tests that only construct a kernel may leave the
// four statistics empty, because batchnorm fills them up with zeros.
struct BnSetup {
  std::vector<int> dims = {2, 3};
  std::vector<float> gamma, beta, mean, var;
  float epsilon = 0.0f;
  std::string type = "FLOAT32";
  int stats = -1;  // length of moving_mean and moving_var; the channel count when negative
};

// The batch normalization "y" of x over the producers of gamma, beta, moving_mean and
// moving_var, in that order; the caller adds what else it needs and builds it.
OpBuilder batchnorm_over(KernelGraph& g, tarq::Op* x, const std::vector<tarq::Op*>& params, int axis, float epsilon) {
  // The list must hold gamma, beta, mean and variance in exactly this order, since position alone
  // ties a producer to its input name; at() throws if one is missing.
  OpBuilder b = g.op("batchnorm", "y");
  b.input(x)
      .input("gamma", params.at(0))
      .input("beta", params.at(1))
      .input("moving_mean", params.at(2))
      .input("moving_var", params.at(3))
      .attr("axis", axis)
      .attr("epsilon", epsilon);
  return b;
}

tarq::Op* batchnorm(KernelGraph& g, const BnSetup& s) {
  auto param = [&](const char* name, const std::vector<float>& v) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It lets `stats` shorten the two moving statistics while gamma and beta keep the channel
    // count: dims {2, 3} with stats 2 gives lengths 3, 3, 2, 2.
    const bool stat = std::string(name).rfind("moving_", 0) == 0;
    const int c = stat && s.stats >= 0 ? s.stats : s.dims.back();
    std::vector<float> values = v;
    // Resizing pads with zeros or cuts, so the constant's values always agree with its declared
    // shape.
    values.resize(static_cast<size_t>(c), 0.0f);
    return g.constant<float>(name, {c}, "FLOAT32", values);
  };
  tarq::Op* x = g.data("x", s.dims, s.type);
  const std::vector<tarq::Op*> params = {param("gamma", s.gamma), param("beta", s.beta),
                                         param("moving_mean", s.mean), param("moving_var", s.var)};
  // The statistics stay FLOAT32 whatever type the data has, so the INT32 and FLOAT64 setups also
  // start from float constants.
  return batchnorm_over(g, x, params, static_cast<int>(s.dims.size()) - 1, s.epsilon).output_type(s.type).build();
}

// T has to be the word type that belongs to s.type. Every call builds a graph of its own, so no
// factors carry over between calls, and the kernel is made and run under the CPU cap the caller
// has in force.
template <typename T>
std::vector<T> run_bn(const BnSetup& s, const std::vector<T>& in) {
  KernelGraph g;
  tarq::Op* y = batchnorm(g, s);
  set_words<T>(const_cast<tarq::Op*>(y->get_input_ops("input").at(0)), in);
  run_op(y);
  return words<T>(y);
}

// The float and double batch normalization as a plain loop over the elements, in T and in
// the kernel's evaluation order, each channel's factors formed again for every element.
template <typename T>
std::vector<T> bn_plain(const BnSetup& s, const std::vector<float>& x) {
  // The channel count is taken from gamma here, so unlike batchnorm this needs all four vectors
  // filled to full length. Channels are the last dimension, which makes e % channels the channel
  // of element e.
  const size_t channels = s.gamma.size();
  std::vector<T> out(x.size());
  for (size_t e = 0; e < x.size(); ++e) {
    const size_t l = e % channels;
    // Variance and epsilon are widened to T before they are added; a sum formed in float would
    // already have lost bits the double instance keeps.
    const T inv = T(1) / std::sqrt(static_cast<T>(s.var[l]) + static_cast<T>(s.epsilon));
    // The grouping matters: floating-point products are not associative, and the callers compare
    // bit for bit, so multiplying mean by gamma first could change the last bit.
    const T a = (inv * static_cast<T>(s.mean[l])) * static_cast<T>(s.gamma[l]);
    const T b = static_cast<T>(s.gamma[l]) * inv;
    // Algebraically this is beta + (x - mean) * gamma * inv, split into a constant part and a
    // factor of x. Rewriting it in the shorter form would round differently.
    out[e] = (static_cast<T>(s.beta[l]) - a) + b * static_cast<T>(x[e]);
  }
  return out;
}

}  // namespace

TEST(BatchNorm, FloatRows) {
  BnSetup s;
  s.gamma = {1, 1, 1};
  s.beta = {0, 0, 0};
  s.mean = {0, 1, 2};
  s.var = {1, 1, 1};
  // With gamma 1, beta 0, variance 1 and epsilon 0 the output is x - mean: {5, 5, 5} less {0, 1,
  // 2} is {5, 4, 3}.
  EXPECT_TRUE(same_bits(run_bn<float>(s, {5, 5, 5, -1, 0, 1}), std::vector<float>{5, 4, 3, -1, -1, -1}));
  BnSetup one;
  one.dims = {1};
  one.gamma = {2};
  one.beta = {1};
  one.mean = {4};
  one.var = {3};
  one.epsilon = 1.0f;
  // Variance 3 plus epsilon 1 gives an inverse root of 0.5, the constant part is 1 - (0.5 * 4) * 2
  // = -3, the factor is 2 * 0.5 = 1, and -3 + 6 = 3.
  EXPECT_TRUE(same_bits(run_bn<float>(one, {6}), std::vector<float>{3}));
  BnSetup negative = one;
  // The root is taken of -3 + 1 = -2, so the result is NaN; the integer instance treats such a
  // variance differently.
  negative.var = {-3};
  EXPECT_TRUE(std::isnan(run_bn<float>(negative, {6})[0]));
}

TEST(BatchNorm, FloatAndDoubleFollowTheEvaluationOrder) {
  BnSetup s;
  s.dims = {3, 2};
  s.gamma = {0.7f, -1.3f};
  s.beta = {0.1f, 2.5f};
  s.mean = {0.3f, -0.9f};
  s.var = {0.2f, 5.0f};
  s.epsilon = 0.001f;
  const std::vector<float> in = {1.1f, -2.2f, 3.3f, 0.4f, -0.5f, 7.0f};
  EXPECT_TRUE(same_bits(run_bn<float>(s, in), bn_plain<float>(s, in)));
  s.type = "FLOAT64";
  // The doubles are widened from the floats rather than written as decimals again, because
  // bn_plain takes the float values and 1.1 as a double is another number than 1.1f.
  const std::vector<double> in64(in.begin(), in.end());
  EXPECT_TRUE(same_bits(run_bn<double>(s, in64), bn_plain<double>(s, in)));
}

TEST(BatchNorm, IntInstance) {
  BnSetup s;
  s.dims = {2, 2};
  s.type = "INT32";
  s.gamma = {3, 2};
  s.beta = {10, -5};
  s.mean = {1, 4};
  s.var = {1, 4};
  s.epsilon = 0.001f;  // truncated to 0
  // Channel 0: 10 + (x - 1) * 3; channel 1: var 4 gives factor 0, so beta.
  EXPECT_EQ(run_bn<int>(s, {5, 100, -2, -100}), (std::vector<int>{22, -5, 1, -5}));
  // moving_var + epsilon of 0 or less: factor 0, the output is beta.
  s.var = {0, -7};
  // With a factor of 0 the input no longer matters, so both rows are the same.
  EXPECT_EQ(run_bn<int>(s, {5, 100, -2, -100}), (std::vector<int>{10, -5, 10, -5}));
  // Wraps at 32 bits.
  s.var = {1, 1};
  s.gamma = {65536, 1};
  s.mean = {0, 0};
  s.beta = {0, 0};
  // 65536 * 65536 is 2^32, which leaves 0 in 32 bits, while 1 * 65536 still fits. Channel 1 has
  // gamma 1 and passes its input through.
  EXPECT_EQ(run_bn<int>(s, {65536, 1, 1, 1}), (std::vector<int>{0, 1, 65536, 1}));
}

TEST(BatchNorm, OutputTypeChoosesTheInstance) {
  KernelGraph g;
  BnSetup s;
  s.type = "BFLOAT16";
  // Only the kernel's class is looked at, so the statistics can stay at their zero padding.
  EXPECT_NE(kernel_as<BN<float>>(batchnorm(g, s)), nullptr);
}

TEST(BatchNormDeathTest, ShapesAreCheckedAtConstruction) {
  {
    KernelGraph g;
    BnSetup s;
    // Gamma and beta still have three values, so the mean is the first length that falls short.
    s.stats = 2;  // c is 3
    tarq::Op* y = batchnorm(g, s);
    EXPECT_FATAL(make_kernel(y), "Check failed: moving_mean.num() >= c , 2 < 3");
  }
  {
    KernelGraph g;
    BnSetup s;
    // The axis and the constants follow the new last dimension, 3, which leaves the rank as the
    // only thing wrong.
    s.dims = {2, 2, 3};
    EXPECT_FATAL(make_kernel(batchnorm(g, s)), "Check failed: tarq_tensor_i_dims.size() <= 2 , 3 > max_dim");
  }
  {
    KernelGraph g;
    tarq::Op* x = g.data("x", {4, 3});
    std::vector<tarq::Op*> p;
    for (const char* name : {"gamma", "beta", "moving_mean", "moving_var"})
      p.push_back(g.constant<float>(name, {3}, "FLOAT32", {1, 1, 1}));
    // The forced output keeps the three channels but has two rows instead of four, so just the
    // element counts differ.
    tarq::Op* y = batchnorm_over(g, x, p, 1, 0.0f).output_shape({2, 3}).build();
    EXPECT_FATAL(make_kernel(y), "Check failed: fmap_i_.num() == fmap_o_.num() , 12 != 6");
  }
}

// Channel counts below, at and across the vector widths, every instance, under every cap:
// the plain per-element loop (the factors formed for each element), bit for bit.
TEST(BatchNorm, RowsEqualThePerElementLoopUnderEveryCap) {
  for (int c : {1, 7, 8, 17, 64, 100}) {
    BnSetup s;
    s.dims = {13, c};
    s.epsilon = 1e-3f;
    for (int l = 0; l < c; ++l) {
      // The four statistics repeat with periods 5, 3, 7 and 4, which coincide only after 420
      // channels. No two channels of a row therefore share all four, and a kernel that used a
      // neighbour's factors would be noticed.
      s.gamma.push_back(0.7f + 0.13f * static_cast<float>(l % 5));
      s.beta.push_back(-0.4f + 0.21f * static_cast<float>(l % 3));
      s.mean.push_back(0.05f * static_cast<float>(l % 7) - 0.1f);
      s.var.push_back(0.3f + 0.11f * static_cast<float>(l % 4));
    }
    std::vector<float> x(static_cast<size_t>(13 * c));
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 29) % 31) * 0.19f - 2.7f;
    const std::vector<float> want_f = bn_plain<float>(s, x);
    const std::vector<double> want_d = bn_plain<double>(s, x);
    // Int: integer statistics, f = trunc(1 / sqrt(var + eps)) of 1 or 0, wrapping steps.
    BnSetup si = s;
    si.type = "INT32";
    si.epsilon = 0.0f;
    std::vector<int> xi(x.size());
    // The multiplication spreads the inputs over the whole 32-bit range once the cast has kept the
    // low bits, so the steps below really do wrap.
    for (size_t i = 0; i < xi.size(); ++i) xi[i] = static_cast<int>(i * 2654435761u);
    for (int l = 0; l < c; ++l) {
      // The largest magnitude, 99 * 977 - 30000 = 66723, is well inside what a float holds
      // exactly, so converting back to an integer loses nothing.
      si.gamma[l] = static_cast<float>(l * 977 - 30000);
      si.beta[l] = static_cast<float>(l * 13 - 7);
      si.mean[l] = static_cast<float>(l - 3);
      si.var[l] = static_cast<float>(l % 3 - 1);  // -1, 0, 1: factors 0, 0, 1
    }
    std::vector<int> want_i(xi.size());
    for (size_t e = 0; e < xi.size(); ++e) {
      const size_t l = e % static_cast<size_t>(c);
      const int f = si.var[l] > 0 ? 1 : 0;
      // Through int32 first: a negative float has no unsigned value.
      auto word = [](float v) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(v)); };
      // The arithmetic is done unsigned because wrapping is defined there, whereas signed overflow
      // is undefined behaviour.
      const std::uint32_t centred = static_cast<std::uint32_t>(xi[e]) - word(si.mean[l]);
      want_i[e] = static_cast<int>(word(si.beta[l]) + static_cast<std::uint32_t>(f) * centred * word(si.gamma[l]));
    }
    for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
      // The cap has to be in force before run_bn is called, since that is where the kernels are
      // made and run; it ends with each pass of the loop.
      platform::os::ScopedCpuCap scoped(cap);
      BnSetup sd = s;
      sd.type = "FLOAT64";
      EXPECT_TRUE(same_bits(run_bn<float>(s, x), want_f)) << c << " channels, cap " << platform::os::cpu_cap_name(cap);
      EXPECT_TRUE(same_bits(run_bn<double>(sd, std::vector<double>(x.begin(), x.end())), want_d))
          << c << " channels, cap " << platform::os::cpu_cap_name(cap);
      EXPECT_EQ(run_bn<int>(si, xi), want_i) << c << " channels, cap " << platform::os::cpu_cap_name(cap);
    }
  }
}

// Statistics that are inputs of the run (graph inputs, not constants): each run's factors
// come from that run's gamma, beta, mean and variance. Three runs with other values each,
// every instance, under every cap and in run modes 0 and 3.
TEST(BatchNorm, StatisticsThatAreRunInputsTakeEachRunsValues) {
  constexpr int rows = 5, c = 19;
  for (const char* type : {"FLOAT32", "FLOAT64", "INT32"}) {
    // Unlike the constants used by batchnorm, the statistics of the integer instance are INT32
    // tensors here, so they are written as int words further down.
    const bool integral = std::string(type) == "INT32";
    const std::string stats_type = integral ? "INT32" : "FLOAT32";
    KernelGraph g;
    tarq::Op* x = g.data("x", {rows, c}, type);
    std::vector<tarq::Op*> p;
    for (const char* name : {"gamma", "beta", "moving_mean", "moving_var"}) p.push_back(g.data(name, {c}, stats_type));
    // The graph is built once per type and then run under every cap and mode, so factors computed
    // once and kept would give wrong results from the second run on.
    tarq::Op* y = batchnorm_over(g, x, p, 1, 1e-3f).output_type(type).build();
    std::vector<float> xf(rows * c);
    for (size_t i = 0; i < xf.size(); ++i) xf[i] = static_cast<float>((i * 29) % 31) * 0.19f - 2.7f;
    std::vector<int> xi(xf.size());
    for (size_t i = 0; i < xi.size(); ++i) xi[i] = static_cast<int>(i * 7) - 40;
    // The counter goes on across caps and modes instead of restarting, so each run's beta differs
    // from that of the run before.
    int run = 0;
    for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
      platform::os::ScopedCpuCap scoped(cap);
      for (int mode : {0, 3})
        for (int change = 0; change < 3; ++change, ++run) {
          ScopedRunMode run_mode(mode);
          BnSetup s;
          s.epsilon = 1e-3f;
          for (int l = 0; l < c; ++l) {
            const float k = static_cast<float>((l + 3 * run) % 11);
            if (integral) {
              s.gamma.push_back(k - 5);
              s.beta.push_back(static_cast<float>(run * 100 + l));
              s.mean.push_back(static_cast<float>(run - l));
              // The pattern shifts by one channel per run: channel 0 has variance -1, 0, 1 in runs
              // 0, 1, 2, so its factor switches on and off between runs.
              s.var.push_back(static_cast<float>((l + run) % 3 - 1));  // factors 0, 0, 1
            } else {
              s.gamma.push_back(0.5f + 0.1f * k);
              s.beta.push_back(-1.0f + 0.3f * static_cast<float>(run) + 0.01f * k);
              s.mean.push_back(0.2f * k - 1.0f);
              // Taking the run modulo 4 keeps the variance between 0.25 and 1.95, always positive,
              // so no NaN enters the bitwise comparison.
              s.var.push_back(0.25f + 0.5f * static_cast<float>(run % 4) + 0.02f * k);
            }
          }
          const std::string what = std::string(type) + ", run " + std::to_string(run) + ", mode " +
                                   std::to_string(mode) + ", cap " + platform::os::cpu_cap_name(cap);
          // The order must match that of the producers in p, because the loop pairs them by index.
          const std::vector<float>* stats[] = {&s.gamma, &s.beta, &s.mean, &s.var};
          for (int i = 0; i < 4; ++i) {
            if (integral)
              set_words<int>(p[i], std::vector<int>(stats[i]->begin(), stats[i]->end()));
            else
              set_words<float>(p[i], *stats[i]);
          }
          if (integral) {
            set_words<int>(x, xi);
            std::vector<int> want(xi.size());
            for (size_t e = 0; e < xi.size(); ++e) {
              const size_t l = e % c;
              // This relies on epsilon 1e-3 becoming 0 as an integer. Kept as a fraction, it would
              // give a variance of 0 the factor 1 / sqrt(0.001), about 31.
              const std::uint32_t f = s.var[l] > 0 ? 1u : 0u;
              auto word = [](float v) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(v)); };
              const std::uint32_t centred = static_cast<std::uint32_t>(xi[e]) - word(s.mean[l]);
              want[e] = static_cast<int>(word(s.beta[l]) + f * centred * word(s.gamma[l]));
            }
            run_op(y);
            EXPECT_EQ(words<int>(y), want) << what;
          } else if (std::string(type) == "FLOAT32") {
            set_words<float>(x, xf);
            run_op(y);
            EXPECT_TRUE(same_bits(words<float>(y), bn_plain<float>(s, xf))) << what;
          } else {
            set_words<double>(x, std::vector<double>(xf.begin(), xf.end()));
            run_op(y);
            EXPECT_TRUE(same_bits(words<double>(y), bn_plain<double>(s, xf))) << what;
          }
        }
    }
  }
}
