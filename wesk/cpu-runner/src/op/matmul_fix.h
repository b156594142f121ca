#pragma once

// MatmulFix<A, B, Y>, the kernel of "matmul-fix": Matmul's operands, shapes, transposes,
// broadcasting, bias and checks, with fixed-point arithmetic per output element:
//   acc  = sum over k in order of p(a, b) in float (double products are added in double and
//          rounded to float after each step; int products wrap in 32 bits first)
//   v    = float(double(acc) / 2^(fix_point_ia + fix_point_ib))
//   v    = float(double(bias[n]) / 2^fix_point_bias + double(v))        with a bias
//   w    = float(2^fix_point_o * double(v))
//   out  = matmul_fix_round(w, round_mode) as A (to int toward zero, saturating; NaN 0)
// The result is not limited to the output type's range (300 stays 300 in an INT8 output).

#include <cstdint>
#include <string>

#include "op/matmul.h"

namespace wesk::cpu {

// "STD_ROUND": nearest, halves away from zero; "KVU_ROUND": nearest, halves toward +infinity
// (whatever the environment settings say); "PY3_ROUND": nearest, halves to even, under
// round-to-nearest whatever the thread's mode (restored after). Any other name is fatal
// "<name> is not supported.".
BRELAN_EXPORT float matmul_fix_round(float value, const std::string& round_mode);

template <typename A, typename B, typename Y>
class BRELAN_EXPORT MatmulFix : public Matmul<A, B, Y> {
 public:
  MatmulFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  // Reads data_b_ as K x N rows.
  bool packs_float_b() const override { return false; }

  int fix_point_ia() const { return fix_point_ia_; }
  int fix_point_ib() const { return fix_point_ib_; }
  int fix_point_bias() const { return fix_point_bias_; }
  int fix_point_o() const { return fix_point_o_; }
  const std::string& fix_round_mode() const { return fix_round_mode_; }

 private:
  std::int32_t fix_point_ia_ = 0;
  std::int32_t fix_point_ib_ = 0;
  std::int32_t fix_point_bias_ = 0;
  std::int32_t fix_point_o_ = 0;
  std::string fix_round_mode_;
};

#define WESK_CPU_EXTERN_MATMUL_FIX(A, B, Y) extern template class MatmulFix<A, B, Y>;
WESK_CPU_MATMUL_TRIPLES(WESK_CPU_EXTERN_MATMUL_FIX)

}  // namespace wesk::cpu
