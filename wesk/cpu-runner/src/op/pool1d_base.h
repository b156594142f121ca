#pragma once

// Pool1dBase<T>, the geometry of the 1-D pooling kernels over (N, L, C) maps, and
// MaxPool1d<T>, the kernel of "maxpool1d". The tensor is mapped to a feature map of height
// 1 and width L; window, stride and pad then act on the width only, with the same geometry,
// padded copy, checks and window pass as the 2-D pooling kernels (pool_base.h).

#include <cstdint>

#include "op/pool_base.h"

namespace wesk::cpu {

// The base of the 1-D pooling kernels; computes nothing.
template <typename T>
class BRELAN_EXPORT Pool1dBase : public PoolCommon<T> {
 public:
  Pool1dBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
      : PoolCommon<T>(subgraph, op, std::move(inputs), output, 1) {}
};

template <typename T>
class BRELAN_EXPORT MaxPool1d : public virtual Pool1dBase<T> {
 public:
  MaxPool1d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override { max_pool(); }

 protected:
  void max_pool();
};

extern template class MaxPool1d<int>;
extern template class MaxPool1d<float>;
extern template class MaxPool1d<double>;

}  // namespace wesk::cpu
