/*
 * Computes a matrix product in which a float sum per output element is scaled by powers of two,
 * optionally biased, rescaled and rounded by a named mode. The constructor lets Matmul settle
 * shapes and operands first, then reads the fix points and mode that calculate turns into scales.
 * calculate walks the output matrices through for_each_matrix, using the operand pointers and
 * extents kept in the base class, and finishes one output row at a time.
 */
#include "op/matmul_fix.h"

#include <glog/logging.h>

#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu_helper.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

enum class FixRound { Std, Kvu, Py3 };

FixRound fix_round_of(const std::string& round_mode) {
  if (round_mode == "STD_ROUND") return FixRound::Std;
  if (round_mode == "KVU_ROUND") return FixRound::Kvu;
  if (round_mode == "PY3_ROUND") return FixRound::Py3;
  LOG(FATAL) << round_mode << " is not supported.";
  return FixRound::Std;
}

// KVU differs from STD only on negative halves: -2.5 - floor(-2.5) is 0.5, so ceil gives -2 where
// std::round gives -3.
float round_by(FixRound mode, float value) {
  switch (mode) {
    case FixRound::Std:
      return std::round(value);
    case FixRound::Kvu:
      if (value >= 0) return std::round(value);
      if (value - std::floor(value) == 0.5f) return std::ceil(value);
      return std::round(value);
    case FixRound::Py3:
      // Half to even whatever the thread's mode: the helper's file keeps the mode switch
      // in place (-frounding-math), which this one cannot promise.
      return py3_round(value);
  }
  return value;
}

// acc + p(a, b) in the instance's accumulation.
template <typename A, typename B, typename Y>
inline float fix_step(float acc, A a, B b) {
  if constexpr (std::is_same_v<A, int> && std::is_same_v<B, int>) {
    // The product wraps in 32 bits before the conversion, so 65536 * 65536 adds 0.
    return acc + static_cast<float>(wrap_mul<std::int32_t>(a, b));
  } else if constexpr (std::is_same_v<Y, float>) {
    return acc + static_cast<float>(a) * static_cast<float>(b);
  } else {
    return static_cast<float>(static_cast<double>(acc) + static_cast<double>(a) * static_cast<double>(b));
  }
}

}  // namespace

// Looks the name up on every call; calculate resolves it once and calls round_by directly, so both
// round alike.
float matmul_fix_round(float value, const std::string& round_mode) { return round_by(fix_round_of(round_mode), value); }

template <typename A, typename B, typename Y>
MatmulFix<A, B, Y>::MatmulFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                              CPUTensorBuffer* output)
    : Matmul<A, B, Y>(subgraph, op, std::move(inputs), output) {
  fix_point_ia_ = op->get_input_tensor("input", 0)->get_attr<int>("fix_point");
  // has_weights_ and has_bias_ come from the base constructor, so these reads must follow it.
  fix_point_ib_ = this->has_weights_ ? op->get_input_tensor("weights", 0)->get_attr<int>("fix_point")
                                     : op->get_input_tensor("input", 1)->get_attr<int>("fix_point");
  if (this->has_bias_) fix_point_bias_ = op->get_input_tensor("bias", 0)->get_attr<int>("fix_point");
  fix_point_o_ = op->get_output_tensor()->get_attr<int>("fix_point");
  fix_round_mode_ = op->get_output_tensor()->get_attr<std::string>("round_mode");
}

template <typename A, typename B, typename Y>
void MatmulFix<A, B, Y>::calculate() {
  const std::int64_t M = this->M_, N = this->N_, K = this->K_;
  // for_each_matrix divides by M * N, so an empty output has to leave before it.
  if (this->fmap_o_.num() == 0) return;
  // An unknown mode ends the run before any element is written.
  const FixRound mode = fix_round_of(fix_round_mode_);
  const double in_scale = std::pow(2.0, wrap_add<std::int32_t>(fix_point_ia_, fix_point_ib_));
  const double bias_scale = std::pow(2.0, fix_point_bias_);
  const double out_scale = std::pow(2.0, fix_point_o_);
  // One row of running sums, reused for every row and therefore cleared at the start of each.
  std::vector<float> acc(static_cast<size_t>(N));
  this->for_each_matrix([&](std::int64_t oa, std::int64_t ob, std::int64_t oo) {
    for (std::int64_t m = 0; m < M; ++m) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      const A* arow = this->data_a_ + oa + m * K;
      for (std::int64_t k = 0; k < K; ++k) {
        const A av = arow[k];
        const B* brow = this->data_b_ + ob + k * N;
        // With k outside n, B is read along its rows while each column still adds its products in
        // k order; float sums depend on that order.
        for (std::int64_t n = 0; n < N; ++n) acc[static_cast<size_t>(n)] = fix_step<A, B, Y>(acc[n], av, brow[n]);
      }
      A* out = this->data_out_ + oo + m * N;
      for (std::int64_t n = 0; n < N; ++n) {
        // With fix points 3 and 2, a sum of 80 becomes 80 / 32 = 2.5; a bias of 8 at fix point 4
        // adds 0.5, and output fix point 1 scales 3 to 6.
        float v = static_cast<float>(static_cast<double>(acc[static_cast<size_t>(n)]) / in_scale);
        if (this->has_bias_)
          v = static_cast<float>(static_cast<double>(this->data_bias_[n]) / bias_scale + static_cast<double>(v));
        const float w = static_cast<float>(out_scale * static_cast<double>(v));
        const float r = round_by(mode, w);
        if constexpr (std::is_same_v<A, int>)
          out[n] = trunc_to_int32(static_cast<double>(r));
        else
          out[n] = static_cast<A>(r);
      }
    }
  });
}

#define WESK_CPU_MATMUL_FIX(A, B, Y) template class MatmulFix<A, B, Y>;
// The header declares these instances extern, so this list must cover the same triples or users
// fail to link.
WESK_CPU_MATMUL_TRIPLES(WESK_CPU_MATMUL_FIX)

}  // namespace wesk::cpu
