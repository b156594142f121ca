#pragma once

// The relu family: one input of at most 5 dims, an output of the same shape. Each kernel
// writes every output element in one pass over the input (in run modes 1 and 3 large maps
// go in contiguous ranges over the split's tasks): the input element itself, or what its
// rule makes of it:
//   Relu       "relu"        x < 0 becomes 0
//   Relu6      "relu6"       x < 0 becomes 0, else x > 6 becomes 6
//   LeakyRelu  "leaky-relu"  x < 0 becomes x * "alpha" (int: the float product truncated)
//   PRelu      "prelu"       x < 0 becomes x * slope[i mod slope count] ("weight", along the
//                            innermost axis)
// The comparisons are ordered: NaN and -0.0 stay as they are, 0 and 6 are not rewritten.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"
#include "op/range_work.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT ReluBase : public CPUOPBase, public RangeWork {
 public:
  ReluBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // run_range over the whole output, by run_element_split; nothing when a producer already
  // computed it.
  void calculate() override;
  void print_param() override;
  void check_param() override;
  void read() override;

  // The input arguments the kernel reads.
  static const std::vector<std::string> arg_names;

  const Dimension& fmap_i() const { return fmap_i_; }
  const Dimension& fmap_o() const { return fmap_o_; }

  void bind_range_work() override { read(); }
  void place_range_work(const RangePlaces& places) override;
  bool reads(const void* data) const override;
  // Every member reads element i only to write element i (the slopes apart).
  bool runs_in_place(const void* data) const override { return data == data_in_; }
  void* range_output() const override { return output_->data_as<T>(); }
  // The base family member writes nothing.
  void run_range(std::int64_t, std::int64_t) override {}
  std::int64_t range_count() const override { return fmap_o_.count(); }

 protected:
  // Writes each output element of [begin, end): rule(i, x) where the input element x < 0,
  // else x.
  template <typename Rule>
  void rewrite(std::int64_t begin, std::int64_t end, Rule rule);

  Dimension fmap_i_;
  Dimension fmap_o_;
  const T* data_in_ = nullptr;
  T* data_out_ = nullptr;
};

template <typename T>
class BRELAN_EXPORT Relu : public ReluBase<T> {
 public:
  using ReluBase<T>::ReluBase;
  void run_range(std::int64_t begin, std::int64_t end) override;
  StoreClamp store_clamp() const override { return StoreClamp::relu; }
};

template <typename T>
class BRELAN_EXPORT Relu6 : public ReluBase<T> {
 public:
  using ReluBase<T>::ReluBase;
  void run_range(std::int64_t begin, std::int64_t end) override;
  StoreClamp store_clamp() const override { return StoreClamp::relu6; }
};

template <typename T>
class BRELAN_EXPORT LeakyRelu : public ReluBase<T> {
 public:
  LeakyRelu(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  void run_range(std::int64_t begin, std::int64_t end) override;
  void print_param() override;

  float alpha() const { return alpha_; }

 private:
  float alpha_ = 0.0f;
};

template <typename T>
class BRELAN_EXPORT PRelu : public ReluBase<T> {
 public:
  PRelu(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  void run_range(std::int64_t begin, std::int64_t end) override;
  void print_param() override;
  void check_param() override;
  void read() override;
  bool reads(const void* data) const override { return ReluBase<T>::reads(data) || data == data_alpha_; }

  // The input arguments the kernel reads.
  static const std::vector<std::string> arg_names;

  const Dimension& fmap_alpha() const { return fmap_alpha_; }

 private:
  Dimension fmap_alpha_;
  const T* data_alpha_ = nullptr;
};

extern template class ReluBase<int>;
extern template class ReluBase<float>;
extern template class ReluBase<double>;
extern template class Relu<int>;
extern template class Relu<float>;
extern template class Relu<double>;
extern template class Relu6<int>;
extern template class Relu6<float>;
extern template class Relu6<double>;
extern template class LeakyRelu<int>;
extern template class LeakyRelu<float>;
extern template class LeakyRelu<double>;
extern template class PRelu<int>;
extern template class PRelu<float>;
extern template class PRelu<double>;

}  // namespace wesk::cpu
