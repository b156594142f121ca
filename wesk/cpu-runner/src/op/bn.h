#pragma once

// BN<T>, the kernel of "batchnorm" and "batchnorm2d": inference batch normalization of a
// tensor of rank 2 or less along its last dimension (the channel) with the per-channel
// inputs "gamma", "beta", "moving_mean" and "moving_var" and the attribute "epsilon".
// Float and double: (beta - inv * mean * gamma) + gamma * inv * x with inv = 1 / sqrt(var +
// epsilon), every NaN stored as the canonical NaN (alg/canonical_nan.h). Int: beta + f * (x -
// mean) * gamma, wrapping at 32 bits, with f = 1 / sqrt(var + epsilon) truncated (epsilon
// truncated first); a sum of 0 or less gives f = 0.
//
// Construction is fatal for the ranks, for parameters of fewer than c elements and for an
// input of another element count than the output. Inputs whose buffers hold another kind
// than T (FLOAT32 parameters of an INT8 output) are read converted.

#include <vector>

#include "cpu_op_base.h"
#include "cpu_types.h"
#include "op/range_work.h"
#include "op/row_loops.h"
#include "tarq/util/data_type.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT BN : public CPUOPBase, public RangeWork {
 public:
  BN(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // Binds the buffers as read does, then normalizes (nothing when a producer already did).
  void calculate() override;
  void print_param() override {}
  void read() override;

  // Range work: the factors of the channels formed when bound, from the parameters of the run.
  void bind_range_work() override;
  void place_range_work(const RangePlaces& places) override;
  bool reads(const void* data) const override;
  bool runs_in_place(const void* data) const override { return data == data_in_; }
  // The input read in its buffer, not converted into a copy when bound.
  bool reads_in_step(const std::vector<int>& dims) const override;
  void* range_output() const override { return output_->data_as<T>(); }
  void run_range(std::int64_t begin, std::int64_t end) override;
  std::int64_t range_count() const override { return counts_[0]; }

  T epsilon() const { return epsilon_; }

 protected:
  FMap_t fmap_o_;
  const T* data_in_ = nullptr;
  const T* gamma_ = nullptr;
  const T* beta_ = nullptr;
  const T* moving_mean_ = nullptr;
  const T* moving_var_ = nullptr;
  T epsilon_ = T(0);
  T* data_out_ = nullptr;

 private:
  static constexpr int kArgs = 5;
  std::int64_t counts_[kArgs] = {};
  tarq::DataType types_[kArgs];
  std::vector<T> copies_[kArgs];
  // The factors of the channels from the bound parameters, and the path of the row loops.
  void form_factors();

  // Per channel: the factor of x (float: gamma * inv; int: f * gamma) and the float shift
  // beta - inv * mean * gamma; for float and double repeated up to period_ elements.
  std::vector<T> factor_;
  std::vector<T> shift_;
  std::int64_t period_ = 0;
  row_loops::Path path_ = row_loops::Path::plain;
};

extern template class BN<int>;
extern template class BN<float>;
extern template class BN<double>;

}  // namespace wesk::cpu
