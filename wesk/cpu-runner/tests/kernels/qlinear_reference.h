#pragma once

// The exact reference of the quantized-linear convolutions, shared by their tests: the
// quantization attributes of an op (QParams, Quant), exact rationals (128-bit integers,
// ties to even), the output codes an element may take given its plain sums, and the matrix
// of quantization modes and activations the kernels are run through.

#include <algorithm>
#include <cmath>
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

#include "cpu_runner.h"
#include "kernel_harness.h"

namespace qlinear_ref {

using kernel_test::OpBuilder;
using Extra = std::function<void(OpBuilder&)>;

// The quantization attributes of a convolution and its element types.
struct QParams {
  std::string input_type = "INT8";
  std::string weights_type = "INT8";
  std::string bias_type = "INT32";
  std::string output_type = "INT8";
  std::vector<float> x_scale = {16};
  std::vector<int> x_zero_point = {5};
  std::vector<float> w_scale = {64};
  std::vector<int> w_zero_point = {3};
  std::vector<float> b_scale = {512};
  std::vector<float> y_scale = {32};
  std::vector<int> y_zero_point = {-7};
  std::string nonlinear = "NONE";
};

// Sets the quantization attributes of `params` on a convolution being built.
inline void set_quant_attrs(OpBuilder& b, const QParams& s) {
  b.attr("x_scale", s.x_scale)
      .attr("x_zero_point", s.x_zero_point)
      .attr("w_scale", s.w_scale)
      .attr("w_zero_point", s.w_zero_point)
      .attr("b_scale", s.b_scale)
      .attr("y_scale", s.y_scale)
      .attr("y_zero_point", s.y_zero_point)
      .attr("nonlinear", s.nonlinear)
      .output_type(s.output_type);
}

using i128 = __int128;

inline i128 abs128(i128 v) { return v < 0 ? -v : v; }
inline i128 gcd128(i128 a, i128 b) {
  a = abs128(a);
  b = abs128(b);
  while (b != 0) {
    const i128 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

struct Frac {
  i128 n = 0;
  i128 d = 1;  // > 0
};

inline Frac frac(i128 n, i128 d = 1) {
  if (d < 0) {
    n = -n;
    d = -d;
  }
  const i128 g = gcd128(n, d);
  return g > 1 ? Frac{n / g, d / g} : Frac{n, d};
}
inline Frac operator*(Frac a, Frac b) {
  const i128 g1 = std::max<i128>(gcd128(a.n, b.d), 1), g2 = std::max<i128>(gcd128(b.n, a.d), 1);
  return frac((a.n / g1) * (b.n / g2), (a.d / g2) * (b.d / g1));
}
inline Frac operator+(Frac a, Frac b) {
  const i128 g = gcd128(a.d, b.d);
  return frac(a.n * (b.d / g) + b.n * (a.d / g), a.d * (b.d / g));
}
inline Frac operator/(Frac a, Frac b) { return a * frac(b.d, b.n); }
inline bool operator<(Frac a, Frac b) { return a.n * b.d < b.n * a.d; }

// The exact value of a float.
inline Frac of_float(float f) {
  int e = 0;
  const float m = std::frexp(f, &e);
  const i128 mantissa = static_cast<i128>(std::ldexp(m, 24));
  const int exp = e - 24;
  return exp >= 0 ? frac(mantissa * (i128(1) << exp)) : frac(mantissa, i128(1) << -exp);
}

// Round to nearest, ties to even.
inline std::int64_t rne(Frac f) {
  i128 q = f.n / f.d, r = f.n % f.d;
  if (r < 0) {
    r += f.d;
    q -= 1;
  }
  if (2 * r > f.d || (2 * r == f.d && (q & 1) != 0)) ++q;
  return static_cast<std::int64_t>(q);
}
// Toward zero.
inline std::int64_t trunc_of(Frac f) { return static_cast<std::int64_t>(f.n / f.d); }

inline std::int64_t clamp64(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::max(lo, std::min(v, hi)); }

// The reference: what the quantized convolution means, computed exactly. A code q of scale
// s and zero point z stands for (q - z) / s; an output code is the real value times the
// scale plus the zero point, rounded (the zero point is added after the activation's own
// clamp for RELU6 and HSIGMOID, whose bounds are real values).

struct Quant {
  std::string nonlinear = "NONE";
  bool bias_scale = false;
  bool qxint8 = false;
  bool fusion = false;
  float fusion_scale = 0;
  int fusion_zero_point = 0;
  int dq0 = 0;
  int dq65535 = 0;
  float alpha = 0;  // LEAKYRELU
  int prelu_in = 0;
  int prelu_shift = 0;
  std::vector<float> c2;  // BATCHNORM
  std::vector<float> c3;
  std::vector<int> out_q;
  std::vector<int> out_q_255;
  // Exact results, or within one code of the exact value (where the kernel's multipliers
  // are roundings of the scale ratios); at a threshold of the fusion test or of the
  // BATCHNORM tables, either side of it.
  bool exact = true;
};

// The op attributes of a Quant.
inline Extra quant_attrs(const Quant& q) {
  return [q](OpBuilder& b) {
    if (q.bias_scale) b.attr("with_bias_scale", true);
    if (q.qxint8) b.attr("is_qxint8_kernel", true);
    if (q.fusion) {
      b.attr("fusion_conv_output_scale", std::vector<float>{q.fusion_scale})
          .attr("fusion_conv_output_zero_point", std::vector<int>{q.fusion_zero_point})
          .attr("dq_output_0_q", q.dq0)
          .attr("dq_output_65535_q", q.dq65535);
    }
    if (q.nonlinear == "LEAKYRELU") b.attr("LEAKYRELU_alpha", q.alpha);
    if (q.nonlinear == "PRELU") b.attr("prelu_in", q.prelu_in).attr("prelu_shift", q.prelu_shift);
    if (!q.c2.empty()) b.attr("c2_f", q.c2).attr("c3_f", q.c3);
    if (!q.out_q.empty()) b.attr("batchnorm_out_q", q.out_q).attr("batchnorm_out_q_255", q.out_q_255);
  };
}

template <typename V>
V channel_value(const std::vector<V>& values, int c) {
  return values.size() == 1 ? values[0] : values[static_cast<size_t>(c)];
}

// The output codes element (S, Sq, b) of output channel oc may take, in [lo, hi]: S is
// the sum of (x - xz)(w - wz) over the element's window (padding holding xz), Sq that of
// (x - xz) w (the power-of-two form), b the bias code (0 without a bias).
inline std::set<int> expected_codes(const QParams& s, const Quant& q, int oc, std::int64_t S, std::int64_t Sq,
                                    std::int64_t b, int lo, int hi) {
  const int yz = s.y_zero_point[0];
  const Frac xs = of_float(s.x_scale[0]), ys = of_float(s.y_scale[0]);
  const Frac ws = of_float(channel_value(s.w_scale, oc));
  auto around = [&](std::int64_t v) {
    const std::int64_t c = clamp64(v, lo, hi);
    std::set<int> out{static_cast<int>(c)};
    if (!q.exact) {
      out.insert(static_cast<int>(clamp64(c - 1, lo, hi)));
      out.insert(static_cast<int>(clamp64(c + 1, lo, hi)));
    }
    return out;
  };
  auto candidates = [&](std::int64_t v) {
    return q.exact ? std::vector<std::int64_t>{v} : std::vector<std::int64_t>{v - 1, v, v + 1};
  };
  const Frac acc_ratio = ys / (xs * ws);
  const Frac bias_ratio = q.bias_scale ? ys / of_float(channel_value(s.b_scale, oc)) : acc_ratio;
  // The convolution's result in output codes, before the zero point.
  const Frac v = frac(S) * acc_ratio + frac(b) * bias_ratio;
  std::set<int> ok;
  if (q.qxint8) {
    ok = around(rne((frac(Sq) + frac(b)) * acc_ratio + frac(yz)));
  } else if (q.nonlinear == "NONE") {
    ok = around(rne(v + frac(yz)));
  } else if (q.nonlinear == "RELU") {
    ok = around(rne((v < frac(0) ? frac(0) : v) + frac(yz)));
  } else if (q.nonlinear == "LEAKYRELU" || q.nonlinear == "PRELU") {
    const Frac alpha =
        q.nonlinear == "LEAKYRELU" ? of_float(q.alpha) : frac(q.prelu_in, i128(1) << q.prelu_shift);
    const std::int64_t value = rne((v < frac(0) ? alpha * v : v) + frac(yz));
    if (q.fusion) {
      const Frac fusion_ratio = of_float(q.fusion_scale) / (xs * ws);
      const Frac fusion_bias_ratio =
          q.bias_scale ? of_float(q.fusion_scale) / of_float(channel_value(s.b_scale, oc)) : fusion_ratio;
      const Frac vf = frac(S) * fusion_ratio + frac(b) * fusion_bias_ratio;
      for (std::int64_t phi : candidates(rne(vf + frac(q.fusion_zero_point)))) {
        const std::int64_t m = std::min<std::int64_t>(phi, hi);
        if (m <= lo)
          ok.insert(q.dq0);
        else if (m == hi)
          ok.insert(q.dq65535);
        else
          for (int e : around(value)) ok.insert(e);
      }
    } else {
      ok = around(value);
    }
  } else if (q.nonlinear == "RELU6") {
    const std::int64_t six = trunc_of(ys * frac(6));
    ok = around(clamp64(rne(v), 0, six) + yz);
  } else if (q.nonlinear == "HSIGMOID") {
    const std::int64_t half = trunc_of(ys * frac(1, 2));
    const std::int64_t offset = trunc_of(ys * frac(1, 2) + frac(yz));
    ok = around(clamp64(rne(v / frac(6)), -half, half) + offset);
  } else if (q.nonlinear == "BATCHNORM") {
    // The plain requantized value picks the table ends; between them c2 * (the
    // sum with the bias at the scale of the accumulators) + c3.
    const Frac bias_acc = q.bias_scale ? frac(b) * bias_ratio / acc_ratio : frac(b);
    const Frac bn = of_float(q.c2[oc]) * (frac(S) + bias_acc) + of_float(q.c3[oc]);
    for (std::int64_t q0 : candidates(rne(v + frac(yz)))) {
      if (q0 <= 0)
        ok.insert(q.out_q[oc] & 0xFF);
      else if (q0 >= 255)
        ok.insert(q.out_q_255[oc] & 0xFF);
      else
        for (int e : around(rne(bn))) ok.insert(e);
    }
  }
  return ok;
}

inline std::string set_text(const std::set<int>& values) {
  std::string text;
  for (int v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
  return "{" + text + "}";
}

// ---------------------------------------------------------------------------------------
// The matrix

// Scales of powers of two (the kernel's multipliers are exact) and others.
struct Scales {
  const char* name;
  bool power_of_two;
  float x;
  float w;
  std::vector<float> w_per_channel;
  float y;
  float b;
  std::vector<float> b_per_channel;
  float fusion;
  float alpha;
  std::vector<float> c2;
  std::vector<float> c3;
};

inline const Scales kPowerOfTwo{.name = "powers of two",
                         .power_of_two = true,
                         .x = 16,
                         .w = 64,
                         .w_per_channel = {64, 32, 128, 64},
                         .y = 32,
                         .b = 512,
                         .b_per_channel = {512, 256, 1024, 512},
                         .fusion = 64,
                         .alpha = 0.25f,
                         .c2 = {0.03125f, 0.015625f, 0.0625f, 0.03125f},
                         .c3 = {60.5f, 70.25f, 50.75f, 65.5f}};
inline const Scales kOther{.name = "other scales",
                    .power_of_two = false,
                    .x = 20,
                    .w = 50,
                    .w_per_channel = {50, 40, 65, 55},
                    .y = 30,
                    .b = 1500,
                    .b_per_channel = {1500, 1200, 2000, 1700},
                    .fusion = 60,
                    .alpha = 0.1f,
                    .c2 = {0.031f, 0.029f, 0.035f, 0.03f},
                    .c3 = {60.3f, 70.1f, 50.7f, 65.2f}};

// One row of the matrix: the quantization attributes and what the reference expects.
struct QuantRow {
  std::string name;
  QParams params;
  Quant quant;
};

inline std::vector<QuantRow> quant_rows() {
  std::vector<QuantRow> rows;
  const std::vector<std::string> types = {"NONE", "RELU", "RELU6", "HSIGMOID", "LEAKYRELU", "PRELU", "BATCHNORM"};
  for (const Scales* sc : {&kPowerOfTwo, &kOther})
    for (bool per_channel : {false, true})
      for (size_t t = 0; t < types.size(); ++t) {
        const std::string& type = types[t];
        if (per_channel && type == "BATCHNORM") continue;  // refused at construction
        for (bool bias_scale : {false, true}) {
          const bool slopes = type == "LEAKYRELU" || type == "PRELU";
          for (bool fusion : per_channel&& slopes ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
            QuantRow row;
            row.name = std::string(sc->name) + (per_channel ? ", per channel, " : ", per tensor, ") + type +
                       (bias_scale ? ", bias scale" : "") + (fusion ? ", fusion" : "");
            QParams& s = row.params;
            Quant& q = row.quant;
            s.nonlinear = type;
            s.x_scale = {sc->x};
            s.y_scale = {sc->y};
            s.w_scale = per_channel ? sc->w_per_channel : std::vector<float>{sc->w};
            // One-value lists beside per-channel ones serve every channel.
            s.w_zero_point = per_channel && t % 2 == 1 ? std::vector<int>{3} : std::vector<int>{3, -2, 0, 5};
            if (!per_channel) s.w_zero_point = {3};
            s.b_scale = per_channel && t % 2 == 0 ? sc->b_per_channel : std::vector<float>{sc->b};
            q.nonlinear = type;
            q.bias_scale = bias_scale;
            q.exact = sc->power_of_two && type != "HSIGMOID";  // a sixth is no power of two
            q.alpha = sc->alpha;
            q.prelu_in = 3;
            q.prelu_shift = 4;
            if (fusion) {
              q.fusion = true;
              q.fusion_scale = sc->fusion;
              q.fusion_zero_point = 3;
              q.dq0 = -77;
              q.dq65535 = 99;
            }
            if (type == "BATCHNORM") {
              // The tables serve 8-bit unsigned outputs of symmetric weights.
              s.output_type = "UINT8";
              s.y_zero_point = {40};
              s.w_zero_point = {0};
              q.c2 = sc->c2;
              q.c3 = sc->c3;
              q.out_q = {300, 7, 511, 12};
              q.out_q_255 = {250, 1000, 3, 254};
            }
            rows.push_back(row);
          }
        }
      }
  // The power-of-two form: shifts alone, whatever the activation (RELU leaves negative
  // results), symmetric weights.
  QuantRow qx;
  qx.name = "power-of-two form with RELU";
  qx.params.nonlinear = "RELU";
  qx.params.w_zero_point = {0};
  qx.quant.nonlinear = "RELU";
  qx.quant.qxint8 = true;
  rows.push_back(qx);
  return rows;
}

// Window layouts: padding all round; a batch of 2 with a stride, a dilation and uneven

// ---------------------------------------------------------------------------------------
// Graph and kernel helpers of the convolution tests

// The producers of a convolution and the convolution.
struct QOps {
  tarq::Op* x = nullptr;
  tarq::Op* w = nullptr;
  tarq::Op* b = nullptr;
  tarq::Op* y = nullptr;
};

// Completes a convolution whose window attributes are set: the quantization attributes,
// a bias input of `channels` codes when `bias`, the extra attributes; then builds it.
inline QOps finish_qconv(kernel_test::KernelGraph& g, OpBuilder& conv, QOps ops, const QParams& s, bool bias,
                         int channels, const Extra& extra) {
  set_quant_attrs(conv, s);
  if (bias) {
    ops.b = g.data("b", {channels}, s.bias_type);
    conv.input("bias", ops.b);
  }
  if (extra) extra(conv);
  ops.y = conv.build();
  return ops;
}

// Scales 1 and zero points 0.
inline void set_unit_quant(QParams& s) {
  s.x_scale = s.w_scale = s.b_scale = s.y_scale = {1};
  s.x_zero_point = s.w_zero_point = s.y_zero_point = {0};
}

// A kernel of class K for the op, outside the factory's cache.
template <typename K>
std::unique_ptr<K> build_kernel(const tarq::Op* op, wesk::cpu::CPUTensorBuffer* output) {
  return std::make_unique<K>(op->get_graph()->get_leaf_subgraph(op), op, wesk::cpu::input_buffers_of(op), output);
}
template <typename K>
std::unique_ptr<K> build_kernel(const tarq::Op* op) {
  return build_kernel<K>(op, kernel_test::buffer(op));
}

inline size_t count_of(const std::vector<int>& shape) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  return n;
}

inline std::vector<int> uniform(size_t n, int lo, int hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<int> v(n);
  for (int& e : v) e = dist(rng);
  return v;
}

// Every output code within its accepted set; the first five that are not are reported.
inline void expect_codes(const std::vector<int>& y, const std::vector<std::set<int>>& expected,
                         const std::string& label) {
  ASSERT_EQ(y.size(), expected.size()) << label;
  int wrong = 0;
  for (size_t i = 0; i < y.size() && wrong < 5; ++i)
    if (expected[i].count(y[i]) == 0) {
      ++wrong;
      ADD_FAILURE() << label << ": element " << i << " is " << y[i] << ", expected " << set_text(expected[i]);
    }
}

// A kernel that records the ranges of its accumulation tasks and throws in the task that
// starts at `fail`.
template <typename Kernel>
struct RecordingTasks : Kernel {
  using Kernel::Kernel;
  void accumulate_range(std::int64_t begin, std::int64_t end) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ranges.insert({begin, end});
    }
    if (begin == fail) throw std::runtime_error("task failed");
    Kernel::accumulate_range(begin, end);
  }
  std::mutex mutex;
  std::set<std::pair<std::int64_t, std::int64_t>> ranges;
  std::int64_t fail = -1;
};

}  // namespace qlinear_ref
