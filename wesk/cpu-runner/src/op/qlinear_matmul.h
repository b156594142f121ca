#pragma once

// QMatmul<T>, the kernel of "qlinear-matmul": batched products of quantized integer
// matrices requantized wholly in 64-bit integer arithmetic from byte-blob constants:
//   acc[i][j] = M3[j] + M1[j] * colsum_B[j] + M2[j] * rowsum_A[i]
//             + M0[j] * sat(round_shift(sum_k A[i][k] * B[k][j], shift))
//   out[i][j] = clamp(round_shift(acc[i][j], sft), output min, output max)
// (per-channel tables give one value per output column, else the first counts; vec_M3 has
// one value or one per column). round_shift rounds ties to even (shift_round_even; 64 and
// more give 0; a negative shift is fatal). sat limits the raw product to the signed 32-bit
// range when either operand is signed, to [0, 2^32 - 1] only when both are unsigned. All
// other sums and products wrap in 64 bits.
//
// A is "input" 0, B "input" 1 or "weights" 0 (Y x K with transpose_b). B holds one matrix
// shared by every batch, or one per batch of A. Only QMatmul<int> computes: the float and
// double instances stop at their first product.

#include <cstdint>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT QMatmul : public CPUOPBase {
 public:
  QMatmul(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  void check_param() override {}
  void read() override;
  // One batch: A (X x K), B (K x Y, or Y x K with transpose_b), output (X x Y).
  virtual void qmatmul(const T* a, const T* b, T* out);

  int X() const { return X_; }
  int K() const { return K_; }
  int Y() const { return Y_; }
  bool per_channel() const { return per_channel_; }
  bool signed_product() const { return signed_product_; }

 private:
  std::int64_t batches() const;
  bool b_shared() const;

  Dimension fmap_Q1_{{1}};
  Dimension fmap_Q2_{{1}};
  Dimension fmap_Q3_{{1}};
  const T* data_a_ = nullptr;
  const T* data_b_ = nullptr;
  T* data_out_ = nullptr;
  std::vector<std::int64_t> vec_M3_;
  std::vector<std::int32_t> vec_M0_;
  std::vector<std::int64_t> vec_M1_;
  std::vector<std::int32_t> vec_M2_;
  int sft_ = 0;
  int shift_ = 0;
  int X_ = 0;
  int K_ = 0;
  int Y_ = 0;
  bool transpose_b_ = false;
  bool a_unsigned_b_signed_ = false;
  // Either operand signed: the raw product saturates to the signed 32-bit range.
  bool signed_product_ = false;
  bool per_channel_ = false;
};

extern template class QMatmul<int>;
extern template class QMatmul<float>;
extern template class QMatmul<double>;

}  // namespace wesk::cpu
