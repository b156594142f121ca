#pragma once

// Cast<T_in, T_out>, the kernel of "cast": every element of the one "input" tensor converted
// to the output's type. Buffers hold the CPU runner's words: int32 for every integer kind
// (UINT16 and INT64 too), float for FLOAT32 and BFLOAT16 (the value rounded to bfloat16),
// double for FLOAT64. So a UINT16 input is read as int32 words, a BFLOAT16 input as its
// float value, a BFLOAT16 output gets the float rounded to bfloat16 (nearest, ties to even),
// and an INT64 output gets the 64-bit result saturated into its int32 word. Float to int
// truncates toward zero and saturates (NaN gives 0). Integer results are not clamped to the
// output's bit width (300.7 to XINT8 stays 300). Input and output must have the same element
// count (fatal at construction).

#include <cstdint>
#include <vector>

#include "cpu_op_base.h"
#include "tarq/util/data_type.h"

namespace wesk::cpu {

template <typename T_in, typename T_out>
class BRELAN_EXPORT Cast : public CPUOPBase {
 public:
  Cast(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  void check_param() override;
  void read() override;

  const std::vector<int>& fmap_i() const { return fmap_i_; }
  const std::vector<int>& fmap_o() const { return fmap_o_; }

 private:
  // The words the buffers hold: int32 for unsigned short and int64_t.
  using InWord = std::conditional_t<std::is_same_v<T_in, unsigned short>, std::int32_t, T_in>;
  using OutWord = std::conditional_t<std::is_same_v<T_out, std::int64_t>, std::int32_t, T_out>;

  OutWord convert(InWord value) const;

  std::vector<int> fmap_i_;
  std::vector<int> fmap_o_;
  tarq::DataType::Type input_type_ = tarq::DataType::Type::UNKNOWN;
  tarq::DataType::Type output_type_ = tarq::DataType::Type::UNKNOWN;
  std::int64_t count_ = 0;
  const InWord* data_in_ = nullptr;
  OutWord* data_out_ = nullptr;
};

extern template class Cast<unsigned short, float>;
extern template class Cast<int, int>;
extern template class Cast<int, float>;
extern template class Cast<int, double>;
extern template class Cast<int, std::int64_t>;
extern template class Cast<float, int>;
extern template class Cast<float, float>;
extern template class Cast<float, double>;
extern template class Cast<float, std::int64_t>;

}  // namespace wesk::cpu
