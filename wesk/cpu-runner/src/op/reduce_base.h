#pragma once

// The reductions of the CPU runner: ReduceBase<T> and the plain reductions ReduceMax,
// ReduceMin, ReduceSum, ReduceProd ("reduce_max" / "reduction_max", "reduction_min",
// "reduction_sum", "reduction_product") and ReduceMean ("mean" / "reduction_mean").
//
// ReduceBase copies the input into a working copy laid out as the input; the concrete class
// folds it in place along every entry of "axis", in the order given (repeated entries fold
// again), leaving each result at coordinate 0 of the reduced axes; the base then gathers
// those positions into the output in row-major order. "keep_dims" changes only the output's
// declared shape. The first slice along an axis is the starting value; int sums and
// products wrap at 32 bits. The mean multiplies the sum by M / 2^S per axis, not by 1 / N.
//
// Construction is fatal for an axis outside [-rank, rank) and for an output whose element
// count is not the reduced one; check_param keeps the checks of the parameter pass.

#include <cstdint>
#include <utility>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT ReduceBase : public CPUOPBase {
 public:
  ReduceBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // The fold, then the gather of the results at the reduced coordinates 0.
  void calculate() override;
  void print_param() override;
  // One input argument, no more axes than input dims, every axis below the input rank.
  void check_param() override;
  // Copies the input into the working copy (converted to T when its buffer holds another
  // kind) and binds the output.
  void read() override;
  // Folds the working copy in place; the base folds nothing.
  virtual void reduce() {}

  const Dimension& fmap_i() const { return fmap_i_; }
  const Dimension& fmap_o() const { return fmap_o_; }
  const std::vector<int>& reduce_dims() const { return reduce_dims_; }
  bool keep_dims() const { return keep_dims_; }

 protected:
  // Folds slices 1 .. d - 1 of every block along each axis into slice 0 with step(o, v).
  template <typename Step>
  void fold(Step step);

  Dimension fmap_i_;
  Dimension fmap_o_;
  std::vector<int> reduce_dims_;
  bool keep_dims_ = false;
  std::vector<T> data_buf_;
  T* data_in_ = nullptr;
  T* data_out_ = nullptr;
};

template <typename T>
template <typename Step>
void ReduceBase<T>::fold(Step step) {
  const std::int64_t num = fmap_i_.num();
  for (int a : reduce_dims_) {
    const std::int64_t d = fmap_i_.dim(a);
    const std::int64_t s = fmap_i_.strides()[static_cast<std::size_t>(a)];
    const std::int64_t blocks = num / (d * s);
    for (std::int64_t b = 0; b < blocks; ++b) {
      T* p = data_in_ + b * d * s;
      for (std::int64_t k = 1; k < d; ++k)
        for (std::int64_t j = 0; j < s; ++j) p[j] = step(p[j], p[k * s + j]);
    }
  }
}

template <typename T>
class BRELAN_EXPORT ReduceMax : public ReduceBase<T> {
 public:
  using ReduceBase<T>::ReduceBase;
  // A NaN of a later slice is never taken; one of the first slice stays.
  void reduce() override;
};

template <typename T>
class BRELAN_EXPORT ReduceMin : public ReduceBase<T> {
 public:
  using ReduceBase<T>::ReduceBase;
  void reduce() override;
};

template <typename T>
class BRELAN_EXPORT ReduceSum : public ReduceBase<T> {
 public:
  using ReduceBase<T>::ReduceBase;
  void reduce() override;
};

template <typename T>
class BRELAN_EXPORT ReduceProd : public ReduceBase<T> {
 public:
  using ReduceBase<T>::ReduceBase;
  void reduce() override;
};

// M / 2^S approximating 1 / n: the search of the average pooling factor
// (reciprocal_multiplier), N x 128 formed in 64 bits. (0, 0) for n below 1.
BRELAN_EXPORT std::pair<int, int> mean_multiplier_shift(int n);

template <typename T>
class BRELAN_EXPORT ReduceMean : public ReduceBase<T> {
 public:
  using ReduceBase<T>::ReduceBase;
  // The sum along every axis, then every element times F = prod(M) / prod(2^S); the int
  // instance truncates toward zero, saturating.
  void reduce() override;

 protected:
  // The fold by addition with the running products: P (double) and Q (float) of M and 2^S.
  void sum_with_factor(double& p, float& q);
};

extern template class ReduceBase<int>;
extern template class ReduceBase<float>;
extern template class ReduceBase<double>;
extern template class ReduceMax<int>;
extern template class ReduceMax<float>;
extern template class ReduceMax<double>;
extern template class ReduceMin<int>;
extern template class ReduceMin<float>;
extern template class ReduceMin<double>;
extern template class ReduceSum<int>;
extern template class ReduceSum<float>;
extern template class ReduceSum<double>;
extern template class ReduceProd<int>;
extern template class ReduceProd<float>;
extern template class ReduceProd<double>;
extern template class ReduceMean<int>;
extern template class ReduceMean<float>;
extern template class ReduceMean<double>;

}  // namespace wesk::cpu
