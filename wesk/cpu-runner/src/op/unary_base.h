#pragma once

// The unary ops: one input of at most 4 dims mapped element by element to an output of the
// same shape (in run modes 1 and 3 large maps in contiguous ranges over the split's tasks). UnaryBase<T> holds the shapes and the data pointers;
// each op supplies its element function in unary_compute (slot 8):
//   UnaryExp          "exp"               int: trunc(exp(x)); float expf; double exp
//   UnaryNeg          "neg"               int: -x, wrapping; float and double: sign flipped
//   UnarySigmoid      "sigmoid"           1 / (exp(-x) + 1)
//   UnaryTanh         "tanh"              (e - 1) / (e + 1) with e = exp(2x); 1 where e overflows
//   UnaryHSigmoid     "hard-sigmoid"      min(max(x + 3, 0), 6) / 6
//   UnaryHSigmoidFix  "hard-sigmoid-fix"  (2^"hsigmoid_in" * 8193 + 2731 x), clamped to
//                                         [0, 2^32], / 2^"shift_hsigmoid"; int rounded by
//                                         the round mode into the output range
// The int instances truncate toward zero and saturate (NaN gives 0); their integer steps are
// 32-bit and wrap.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"
#include "cpu_split.h"
#include "op/range_work.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT UnaryBase : public CPUOPBase {
 public:
  UnaryBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // unary_compute.
  void calculate() override;
  void print_param() override {}
  void check_param() override;
  void read() override;
  // The output element count.
  std::int64_t get_workload() override;

  // The element function over the whole output; empty here.
  virtual void unary_compute() {}

  // The input arguments the kernel reads.
  static const std::vector<std::string> arg_names;

  const Dimension& fmap_i() const { return fmap_i_; }
  const Dimension& fmap_o() const { return fmap_o_; }
  // exp 0, neg 1, sigmoid and both hard sigmoids 2, tanh 3; 4 as the base leaves it.
  int unary_type() const { return unary_type_; }

 protected:
  // data_out_[i] = f(data_in_[i]) for every output element, by for_ranges.
  template <typename F>
  void map(F f) {
    for_ranges([this, &f](std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i) data_out_[i] = f(data_in_[i]);
    });
  }
  // body(begin, end) over the output elements, by run_element_split.
  void for_ranges(const TaskBody& body) const { run_element_split(fmap_o_.count(), body); }

  Dimension fmap_i_;
  Dimension fmap_o_;
  int unary_type_ = 4;
  const T* data_in_ = nullptr;
  T* data_out_ = nullptr;
};

// One op class per element function: the UnaryBase construction, then the op's tag.
#define WESK_CPU_UNARY_OP(Name, tag)                                                                    \
  template <typename T>                                                                                 \
  class BRELAN_EXPORT Name : public UnaryBase<T> {                                                      \
   public:                                                                                              \
    Name(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output) \
        : UnaryBase<T>(subgraph, op, std::move(inputs), output) {                                       \
      this->unary_type_ = tag;                                                                          \
    }                                                                                                   \
    void unary_compute() override;                                                                      \
  };

WESK_CPU_UNARY_OP(UnaryExp, 0)
WESK_CPU_UNARY_OP(UnaryNeg, 1)
WESK_CPU_UNARY_OP(UnarySigmoid, 2)
WESK_CPU_UNARY_OP(UnaryTanh, 3)

#undef WESK_CPU_UNARY_OP

// "hard-sigmoid", which also runs as range work of the producer before it.
template <typename T>
class BRELAN_EXPORT UnaryHSigmoid : public UnaryBase<T>, public RangeWork {
 public:
  UnaryHSigmoid(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
      : UnaryBase<T>(subgraph, op, std::move(inputs), output) {
    this->unary_type_ = 2;
  }
  // run_range over the whole output; nothing when a producer already computed it.
  void unary_compute() override;

  void bind_range_work() override { this->read(); }
  void place_range_work(const RangePlaces& places) override { places.place(this->data_in_, this->data_out_); }
  bool reads(const void* data) const override { return data == this->data_in_; }
  bool runs_in_place(const void* data) const override { return data == this->data_in_; }
  void* range_output() const override { return this->output_->template data_as<T>(); }
  void run_range(std::int64_t begin, std::int64_t end) override;
  std::int64_t range_count() const override { return this->fmap_o_.count(); }
};

template <typename T>
class BRELAN_EXPORT UnaryHSigmoidFix : public UnaryBase<T> {
 public:
  UnaryHSigmoidFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  void unary_compute() override;

  int hsigmoid_in() const { return hsigmoid_in_; }
  int shift_hsigmoid() const { return shift_hsigmoid_; }

 private:
  // The powers of two of the offset term and of the divisor.
  int hsigmoid_in_ = 0;
  int shift_hsigmoid_ = 0;
};

extern template class UnaryBase<int>;
extern template class UnaryBase<float>;
extern template class UnaryBase<double>;
extern template class UnaryExp<int>;
extern template class UnaryExp<float>;
extern template class UnaryExp<double>;
extern template class UnaryNeg<int>;
extern template class UnaryNeg<float>;
extern template class UnaryNeg<double>;
extern template class UnarySigmoid<int>;
extern template class UnarySigmoid<float>;
extern template class UnarySigmoid<double>;
extern template class UnaryTanh<int>;
extern template class UnaryTanh<float>;
extern template class UnaryTanh<double>;
extern template class UnaryHSigmoid<int>;
extern template class UnaryHSigmoid<float>;
extern template class UnaryHSigmoid<double>;
extern template class UnaryHSigmoidFix<int>;
extern template class UnaryHSigmoidFix<float>;
extern template class UnaryHSigmoidFix<double>;

}  // namespace wesk::cpu
