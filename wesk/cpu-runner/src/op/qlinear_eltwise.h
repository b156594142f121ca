#pragma once

// QLinearEltwise<T>: the kernel of "qlinear-eltwise". One output element from the elements
// of its quantized inputs (broadcast to the output's shape) by the operation "type" names.
// A code q of scale s and zero point z stands for (q - z) / s; a real v is stored as
// v * s + z.
//
// The int and double instances (integer and FLOAT 64 outputs, FLOAT 16 in the int one) run
// one template: twelve modes in fixed point on a table of four coefficients c_i * 2^-shift_i
// (precomputed from the eight attributes "c0_int" .. "shift_c3", or derived from the scales
// and zero points), twelve in single precision, several of them emulating bfloat16. The float
// instance (FLOAT 32 and BFLOAT 16 outputs) computes five modes on plain floats rounded to
// bfloat16: ADD, MUL, MAX, LEAKY-RELU and L2NORM.
//
// Construction refuses, fatally, what a run could not compute: a type the instance does not
// know, the wrong number of inputs for the mode, an input that does not broadcast to the
// output, and for the float MAX, LEAKY-RELU and L2NORM an input of another shape.

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"

namespace wesk::cpu {

// The piecewise-linear GELU of the 16-bit outputs: 256 tangents of GELU at the left ends of
// equal segments over [-5, 5), evaluated in bfloat16; 0 below -5, the argument from 5 on.
class BRELAN_EXPORT GeluSegmentTable {
 public:
  GeluSegmentTable();
  float evaluate(float g) const;

  float slope(int j) const { return slopes_[static_cast<std::size_t>(j)]; }
  float intercept(int j) const { return intercepts_[static_cast<std::size_t>(j)]; }
  // The segment evaluate uses for g (limited to 0 .. 255).
  int segment(float g) const;

 private:
  std::int32_t segment_count_ = 256;
  float lower_ = -5.0f;
  float upper_ = 5.0f;
  float inv_range_ = 0.0f;  // 1/10 in bfloat16, set by the constructor
  float below_value_ = 0.0f;
  float pi_ = 3.1415927f;
  std::vector<float> slopes_;
  std::vector<float> intercepts_;
};

template <typename T>
class BRELAN_EXPORT QLinearEltwise : public CPUOPBase {
 public:
  static const std::vector<std::string> kArgNames;

  // The operations, resolved from type_ once at construction.
  enum class Mode {
    Add, Sub, Mul, Requantize, Relu, LeakyRelu, Less, Equal, Greater, LessEqual, GreaterEqual, Clamp,
    Tanh, Sqrt, Sin, Cos, Gelu, Abs, Softplus, Neg, Elu, Div, Max, Min, L2norm,
  };

  QLinearEltwise(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  void check_param() override;
  // Binds the buffers and fills the output with 1 for MUL, else 0.
  void read() override;
  std::int64_t get_workload() override;
  // Output elements [start, end); the whole output is refilled first.
  virtual void calculate_range(std::uint32_t start, std::uint32_t end);

  // The offset in input i of the element output element k reads.
  int input_offset(int k, int i) const;

  const std::string& type() const { return type_; }
  Mode mode() const { return mode_; }
  bool broadcast() const { return broadcast_; }
  std::int32_t coefficient(int i) const { return c_int_[static_cast<std::size_t>(i)]; }
  std::int32_t shift(int i) const { return shift_c_[static_cast<std::size_t>(i)]; }
  float leakyrelu_alpha() const { return leakyrelu_alpha_; }

 private:
  void derive_coefficients();
  void calculate_quantized(std::uint32_t start, std::uint32_t end);
  void calculate_float(std::uint32_t start, std::uint32_t end);
  void l2norm();

  std::vector<Dimension> fmap_i_;
  Dimension fmap_o_;
  std::string type_;
  Mode mode_ = Mode::Add;
  std::int32_t input_num_ = 0;
  bool broadcast_ = false;
  std::vector<const T*> input_data_;
  T* output_data_ = nullptr;
  std::int32_t c_int_[4] = {0, 0, 0, 0};
  std::int32_t shift_c_[4] = {0, 0, 0, 0};
  float leakyrelu_alpha_ = 0.0f;
  std::vector<std::vector<T>> input_copies_;
};

extern template class QLinearEltwise<int>;
extern template class QLinearEltwise<float>;
extern template class QLinearEltwise<double>;

}  // namespace wesk::cpu
