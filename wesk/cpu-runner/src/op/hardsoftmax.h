#pragma once

// HardSoftmax<T>, the kernel of "hard-softmax" and "hard-softmax-fix": a softmax along the
// last axis as a bfloat16 vector unit computes it. Each exponential is rounded to bfloat16,
// a row is summed with sum_16lane, 1 / sum comes from bf16_recip_table (bf16_table_recip)
// and each product is rounded again; the result of an element is a bfloat16 pattern.
//
// Elements: an input is an int8 (the element as an integer, low 8 bits, two's complement)
// scaled by 2^-fix_point, or, for a BFLOAT16 input, the pattern in the upper half of the
// buffer's word. The input is read in the words its buffer holds (an INT8 input of a
// BFLOAT16 output is read as ints). A BFLOAT16 output holds each pattern as its float; any other output the
// fixed-point value of the pattern at the output's fix point, clamped to the output range
// of CPUOPBase (FLOAT64: the int32 range).
//
// A row whose exponential sum overflows to infinity is computed again with the row's
// largest element subtracted first, so it keeps finite results; every other row takes no
// subtraction.

#include <cstdint>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"
#include "cpu_op_choice.h"

namespace wesk::cpu {

// The softmax of one row of n elements as bfloat16 patterns, written to `out` (results
// below 2^-126 give 0). `in` holds the elements of T; `fix_point` scales int8 elements,
// `bf16` reads patterns instead (float elements only). E is the input buffer's word.
template <typename E>
BRELAN_EXPORT void hard_softmax_row(const E* in, std::int64_t n, std::uint16_t* out, int fix_point, bool bf16);

// The fixed-point value of a pattern p: t = bf16(float(double(float(p) * scale) + 0.5)),
// truncated toward zero (saturating beyond int32), then clamped to [min, max].
BRELAN_EXPORT std::int32_t hard_softmax_fix(std::uint16_t pattern, float scale, std::int32_t min, std::int32_t max);

template <typename T>
class BRELAN_EXPORT HardSoftmax : public CPUOPBase {
 public:
  HardSoftmax(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override;
  void check_param() override;
  void read() override;

  int axis() const { return axis_; }
  int fp_input() const { return fp_input_; }
  int fp_output() const { return fp_output_; }

 private:
  // The output row of n elements from its patterns: the float of each pattern for a
  // BFLOAT16 output, else its fixed-point value.
  void bf16_to_fix(std::int64_t n, const std::uint16_t* patterns, T* out) const;
  // Every row along the last axis; fatal unless "axis" names it.
  void calculate_rows();

  Dimension fmap_i_;
  Dimension fmap_o_;
  int axis_ = 0;
  int fp_input_ = 0;
  int fp_output_ = 0;
  bool bf16_input_ = false;
  bool bf16_output_ = false;
  // The input buffer's words: int, float or double, as the input's data type holds them.
  Elem input_elem_ = Elem::Int;
  const void* input_data_ = nullptr;
  T* output_data_ = nullptr;
};

extern template class HardSoftmax<int>;
extern template class HardSoftmax<float>;
extern template class HardSoftmax<double>;

}  // namespace wesk::cpu
