#pragma once

// EltwiseFix<T>: the kernel of "eltwise-fix". One output element from the elements of its
// inputs by the operation "type" names (30 of them: sums, products and quotients,
// comparisons and logic, single-input activations), on fix-point data (x with fix point f
// stands for x * 2^-f), with an optional nonlinearity ("nonlinear") fused behind it.
//
// Over Eltwise<T>: its shapes (inputs aligned to the output's rank), task split, read and
// check_param. Every input is scaled by 2^-shift_in_[j] (by 2^(7 - shift_in_[j]) for the
// sums and comparisons, a 7-bit guard), the result by 2^-shift_out_; the int instance rounds
// the result into the output range by the output's round mode, the float instance takes
// the nearest float, the double one keeps it. DIV, SQRT, ELU and L2NORM work in bfloat16
// (eltwise_fix_util.h).
//
// Construction checks, besides the base's: "type" (upper-cased) must be one of the 30
// names and "nonlinear" one of NONE, "", RELU, PRELU, LEAKYRELU, RELU6, HSIGMOID; L2NORM
// needs input 0 of the output's dims and axes in [-rank, rank); HSWISH input 0 of the
// output's element count; DIV two inputs or more; PRELU at most two; QLINEARSIGMOID
// non-empty scale and zero-point lists.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "op/eltwise.h"
#include "op/eltwise_fix_util.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT EltwiseFix : public Eltwise<T> {
 public:
  // Codes of "nonlinear".
  enum Nonlinear { NONE = 0, RELU = 1, PRELU = 2, LEAKYRELU = 3, RELU6 = 4, HSIGMOID = 5 };
  // The operation types, in the order of kTypeNames.
  enum class Kind {
    Add, Sub, Max, Min, Relu, Relu6, Prelu, LeakyRelu, Abs, Neg, Mul, Div, Equal, Less, LessEqual, Greater,
    GreaterEqual, Not, And, Or, Sqrt, Clamp, Tanh, Sigmoid, Elu, QlinearSigmoid, L2norm, Hsigmoid, Hswish, Gelu,
  };

  EltwiseFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void eltwise_range(std::uint32_t start, std::uint32_t end) override;

  // The offset in input j of the element output element i reads.
  int input_offset(int i, int j) const {
    return wesk::cpu::input_offset(this->fmap_o_, this->fmap_i_[static_cast<std::size_t>(j)], this->broadcast_, i);
  }

  // The L2NORM pre-pass over the float copy of input 0: along each axis in turn, every
  // element becomes its scaled bfloat16 value and coordinate 0 of the axis the bfloat16 sum
  // of the squares (16 lanes by position, each lane rounded, added in lane order).
  void l2norm_square_sum();

  int nonlinear() const { return nonlinear_; }
  Kind kind() const { return kind_; }
  const std::vector<int>& fix_point_in() const { return fix_point_in_; }
  int fix_point_out() const { return fix_point_out_; }
  const std::vector<int>& shift_in() const { return shift_in_; }
  int shift_out() const { return shift_out_; }
  int prelu_in() const { return prelu_in_; }
  double alpha() const { return alpha_; }
  const std::vector<int>& axis() const { return axis_; }
  // Input 0 as float after read, the pre-pass's results after an L2NORM calculate.
  const std::vector<float>& data_in0_f() const { return this->data_in0_f_; }

 private:
  // v stored as an output element.
  T to_out(double v) const;
  // The fused nonlinearity behind the operation.
  double fuse(double v) const;

  Kind kind_ = Kind::Add;
  int nonlinear_ = NONE;
  std::vector<int> fix_point_in_;
  int fix_point_out_ = 0;
  std::string fix_round_mode_;
  std::vector<int> shift_in_;
  int shift_out_ = 0;
  int hsigmoid_in_ = 0;
  int shift_hsigmoid_ = 0;
  int shift_hswish_ = 0;
  int prelu_in_ = 0;
  int prelu_shift_ = 0;
  int clamp_min_ = 0;
  int clamp_max_ = 0;
  float elu_alpha_ = 0.0f;
  float x_scale_ = 0.0f;
  float y_scale_ = 0.0f;
  int x_zero_point_ = 0;
  int y_zero_point_ = 0;
  double alpha_ = 0.0;
  std::vector<int> axis_;
};

extern template class EltwiseFix<int>;
extern template class EltwiseFix<float>;
extern template class EltwiseFix<double>;

}  // namespace wesk::cpu
