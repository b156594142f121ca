#pragma once

// MaxPool<T>, the kernel of "maxpool2d": the maximum of every channel over the window,
// starting at the lowest finite T (the pad value too), taken only from strictly greater
// values, so NaNs and the pad never win.

#include "op/pool_base.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT MaxPool : public virtual PoolBase<T> {
 public:
  MaxPool(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override { max_pool(); }

 protected:
  void max_pool();
};

extern template class MaxPool<int>;
extern template class MaxPool<float>;
extern template class MaxPool<double>;

}  // namespace wesk::cpu
