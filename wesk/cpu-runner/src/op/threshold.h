#pragma once

// Threshold<T>, the kernel of "threshold": fix-point inputs become 4-bit codes. Channel c
// (the innermost axis) has one 24-bit word in the "threshold" tensor: bit 0 the signal
// (1 mirrors the code to 15 - code), bits 1..10 the unsigned step delta, bits 11..23 the
// signed base, both in quarter units; bits 24..31 are ignored. An input x gets the code
// 8 + floor((4x - base) / delta) clamped to 0..15 (delta 0: 15 when 4x >= base, else 0), and
// a signed output (INT, XINT, FLOAT) gets code - 8. A NaN input gives code 0 whatever delta
// is, before the mirror and the signed shift.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_types.h"

namespace wesk::cpu {

// One decoded threshold word.
struct ThresholdParam {
  bool signal = false;
  std::int32_t base = 0;
  std::int32_t delta = 0;
};

// The fields of a threshold word (the upper 8 bits ignored).
BRELAN_EXPORT ThresholdParam decode_threshold(std::uint32_t word);
// The code 0..15 of x under one word, before the signed shift.
BRELAN_EXPORT int threshold_code(const ThresholdParam& param, double x);

template <typename T>
class BRELAN_EXPORT Threshold : public CPUOPBase {
 public:
  Threshold(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  void check_param() override;
  // Binds the buffers: the input must hold fmap_i_.num() elements and the threshold table
  // fmap_i_.c words (fatal otherwise).
  void read() override;

  // The input arguments the kernel reads.
  static const std::vector<std::string> arg_names_;

  const FMap_t& fmap_i() const { return fmap_i_; }
  const FMap_t& fmap_t() const { return fmap_t_; }
  const FMap_t& fmap_o() const { return fmap_o_; }
  const std::vector<ThresholdParam>& params() const { return params_; }

 private:
  FMap_t fmap_i_;
  FMap_t fmap_t_;
  FMap_t fmap_o_;
  std::vector<ThresholdParam> params_;
  const std::uint32_t* data_threshold_ = nullptr;
  const T* data_in_ = nullptr;
  T* data_out_ = nullptr;
};

extern template class Threshold<int>;
extern template class Threshold<float>;
extern template class Threshold<double>;

}  // namespace wesk::cpu
