#pragma once

// Quantized-linear sigmoid and hard sigmoid over Eltwise<T> (its shapes, task split, read and
// checks). Element i of input 0 stands for (x - x_zero_point) / x_scale; a real result r is
// stored as y_zero_point + r y_scale, ties to even, in the output range ([min, max] of
// CPUOPBase; FLOAT64 outputs the int32 range). The input's bit width picks the datapath:
//   Qsigmoid   "qlinear-sigmoid"   width 8: float, y_scale / (expf(-a) + 1);
//                                  other widths: bfloat16, (1 + tanh_bf16_approx(a / 2)) / 2
//   Qhsigmoid  "qlinear-hsigmoid"  width 8: float, max(0, min(1, alpha a + beta)) mul_y;
//                                  other widths: fixed point from "c0_int", "c1_int",
//                                  "shift_c0" and "shift_c1" (all four, or all 0)
// Input 0 holds the output's element count, and the four lists hold a value each (fatal at
// construction otherwise).

#include <cstdint>
#include <vector>

#include "op/eltwise.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT Qsigmoid : public Eltwise<T> {
 public:
  Qsigmoid(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void print_param() override;
  void eltwise_range(std::uint32_t start, std::uint32_t end) override;

  // A least-squares line y ~ slope x + intercept; the bfloat16 patterns of both (as floats
  // widened to 32 bits) are stored where slope and intercept point. Equal x (or none) write
  // "error" to standard error and leave both. Fatal when y is shorter than x.
  virtual void linear_fit(const std::vector<T>& x, const std::vector<T>& y, int* slope, int* intercept);
  // For segment i of `segments`: linear_fit of the quantized sigmoid over the `length`
  // inputs from i length on. Fatal when slopes or intercepts hold fewer than `segments`
  // entries; a negative length throws std::length_error.
  virtual void sigmoid_segment_fit(std::int16_t segments, std::int16_t length, std::vector<int>& slopes,
                                   std::vector<int>& intercepts);

  float x_scale() const { return x_scale_; }
  float y_scale() const { return y_scale_; }
  int x_zero_point() const { return x_zero_point_; }
  int y_zero_point() const { return y_zero_point_; }
  float y_lo() const { return y_lo_; }
  float y_hi() const { return y_hi_; }

 private:
  float x_scale_ = 0.0f;
  float y_scale_ = 0.0f;
  std::int32_t x_zero_point_ = 0;
  std::int32_t y_zero_point_ = 0;
  float y_lo_ = 0.0f;
  float y_hi_ = 0.0f;
};

template <typename T>
class BRELAN_EXPORT Qhsigmoid : public Eltwise<T> {
 public:
  Qhsigmoid(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void print_param() override;
  void eltwise_range(std::uint32_t start, std::uint32_t end) override;

  float alpha() const { return alpha_; }
  float beta() const { return beta_; }
  float mul_y() const { return mul_y_; }

 private:
  float alpha_ = 0.0f;
  float beta_ = 0.0f;
  float x_scale_ = 0.0f;
  float y_scale_ = 0.0f;
  float mul_y_ = 1.0f;
  std::int32_t x_zero_point_ = 0;
  std::int32_t y_zero_point_ = 0;
  std::int32_t c0_int_ = 0;
  std::int32_t c1_int_ = 0;
  std::int32_t shift_c0_ = 0;
  std::int32_t shift_c1_ = 0;
};

extern template class Qsigmoid<int>;
extern template class Qsigmoid<float>;
extern template class Qsigmoid<double>;
extern template class Qhsigmoid<int>;
extern template class Qhsigmoid<float>;
extern template class Qhsigmoid<double>;

}  // namespace wesk::cpu
