#pragma once

// QlinearWhere<T_a,T_b,T_out>, the kernel of "qlinear-where": output element i is the input's
// element where the condition is non-zero, else the other's, converted to T_out (values are
// copied, not requantized; the scale and zero-point attributes are only kept). Operands of
// lower rank are aligned to the output at their last dims; an operand dim that divides the
// output's repeats its elements along it (1 repeats one element).
//
// The input is read as T_a, the other as T_b and the condition in the words its own buffer
// holds (int, float or double). The kernel prints "[DEBUG]" lines to stdout when it is built,
// read and run.

#include <cstdint>

#include "cpu_dimension.h"
#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_op_choice.h"

namespace wesk::cpu {

template <typename T_a, typename T_b, typename T_out>
class BRELAN_EXPORT QlinearWhere : public CPUOPBase {
 public:
  // Fatal for fewer than two "input" or no "condition" tensors, a null tensor, and an operand
  // that does not broadcast to the output (more dims, or a dim that does not divide the
  // output's).
  QlinearWhere(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override;
  void check_param() override {}
  // Binds the buffers; each must hold its shape's elements.
  void read() override;
  std::int64_t get_workload() override { return fmap_o_.count(); }

  bool broadcast() const { return broadcast_; }

 protected:
  const void* data_condition_ = nullptr;
  const T_a* data_input_ = nullptr;
  const T_b* data_other_ = nullptr;
  T_out* data_out_ = nullptr;
  float a_scale_ = 1.0f;
  float b_scale_ = 1.0f;
  std::int32_t a_zero_point_ = 0;
  std::int32_t b_zero_point_ = 0;
  float y_scale_ = 1.0f;
  std::int32_t y_zero_point_ = 0;
  Dimension fmap_input_;
  Dimension fmap_other_;
  Dimension fmap_condition_;
  Dimension fmap_o_;
  bool broadcast_ = false;

 private:
  template <typename C>
  void select(const C* condition);

  Elem condition_elem_ = Elem::Int;
};

// The factory of "qlinear-where": fatal for fewer than two "input" tensors or no "condition"
// tensor, then rule B on the two "input" tensors and the output.
BRELAN_EXPORT CPUOPBase* make_qlinear_where(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                            CPUTensorBuffer* output);

extern template class QlinearWhere<int, int, int>;
extern template class QlinearWhere<int, float, float>;
extern template class QlinearWhere<int, double, double>;
extern template class QlinearWhere<float, int, float>;
extern template class QlinearWhere<float, float, float>;
extern template class QlinearWhere<float, double, double>;
extern template class QlinearWhere<double, int, double>;
extern template class QlinearWhere<double, float, double>;
extern template class QlinearWhere<double, double, double>;

}  // namespace wesk::cpu
