#pragma once

// Graphs and reference pieces of the normalization kernel tests: an op with "input",
// "weights" and "bias" fed by graph inputs, the zero points and scales of the quantized
// forms, and the plain roundings the references use.

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/norm_util.h"

namespace kernel_test {

struct NormOp {
  tarq::Op* x;
  tarq::Op* w;
  tarq::Op* b;
  tarq::Op* y;
};

// An op of `type` over an input of `shape`; weights and bias hold C = shape.back() values of
// `wb_type` (the input's type when empty). `attrs` adds the op's attributes.
inline NormOp build_norm(KernelGraph& g, const std::string& type, const std::vector<int>& shape,
                         const std::string& in_type, const std::string& out_type,
                         const std::function<void(OpBuilder&)>& attrs, const std::string& wb_type = "") {
  const int c = shape.empty() ? 1 : shape.back();
  const std::string t = wb_type.empty() ? in_type : wb_type;
  NormOp n{};
  n.x = g.data("x", shape, in_type);
  n.w = g.data("w", {c}, t);
  n.b = g.data("b", {c}, t);
  OpBuilder ob = g.op(type, "y");
  ob.input(n.x).input("weights", n.w).input("bias", n.b).output_type(out_type);
  // Attributes the op definitions require that the kernels do not read.
  if (type.find("instancenorm") != std::string::npos || type.find("groupnorm") != std::string::npos)
    ob.attr("affine", true);
  if (type.find("groupnorm") != std::string::npos) ob.attr("num_channels", c);
  attrs(ob);
  n.y = ob.build();
  return n;
}

// The zero points and scales, in the kernels' own record: x, w, b, y, each zero point and scale.
using Quant = wesk::cpu::NormQuant;

inline void quant_attrs(OpBuilder& ob, const Quant& q) {
  ob.attr("x_zero_point", std::vector<int>{q.x_zero_point})
      .attr("w_zero_point", std::vector<int>{q.w_zero_point})
      .attr("b_zero_point", std::vector<int>{q.b_zero_point})
      .attr("y_zero_point", std::vector<int>{q.y_zero_point})
      .attr("x_scale", std::vector<float>{q.x_scale})
      .attr("w_scale", std::vector<float>{q.w_scale})
      .attr("b_scale", std::vector<float>{q.b_scale})
      .attr("y_scale", std::vector<float>{q.y_scale});
}

// v >> s rounded to nearest, ties to even.
inline std::int64_t shift_even(std::int64_t v, int s) {
  if (s == 0) return v;
  std::int64_t q = v >> s;
  const std::int64_t rem = v - q * (std::int64_t{1} << s);
  const std::int64_t half = std::int64_t{1} << (s - 1);
  if (rem > half || (rem == half && (q & 1) != 0)) ++q;
  return q;
}

// Nearest with ties to even, clamped to [lo, hi]; NaN gives 0 (moved into the bounds).
inline int round_even_in(double v, int lo, int hi) {
  const double r = std::isnan(v) ? 0.0 : std::nearbyint(v);
  return static_cast<int>(r < lo ? lo : (r > hi ? hi : r));
}

// A pseudo-random code in [lo, hi] (a fixed linear congruence, so cases are repeatable).
inline std::vector<int> codes(std::size_t n, int lo, int hi, std::uint32_t seed) {
  std::vector<int> v(n);
  for (auto& e : v) {
    seed = seed * 1664525u + 1013904223u;
    e = lo + static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(hi - lo + 1));
  }
  return v;
}

// Three bfloat16 ulps of |v| (the ulp of the bfloat16 binade holding it, at least 2^-8).
inline double bf16_ulps3(double v) {
  const double a = std::fabs(v) < 1.0 ? 1.0 : std::fabs(v);
  return 3.0 * std::ldexp(1.0, std::ilogb(a) - 7);
}

}  // namespace kernel_test
