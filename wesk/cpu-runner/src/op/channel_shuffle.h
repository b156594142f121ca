#pragma once

// ChannelShuffle<T>, the kernel of "channel-shuffle": the C channels of every pixel of an
// [N, H, W, C] map, seen as "group" groups of C / group channels, are transposed so that the
// output takes the first channel of every group, then the second, and so on.

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_op_base.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT ChannelShuffle : public CPUOPBase {
 public:
  // Fatal unless "input" has a tensor, both shapes are 4-D and equal, and "group" is at
  // least 1 and divides C.
  ChannelShuffle(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  void check_param() override {}
  // Binds the buffers; the input must hold the shape's element count (fatal otherwise).
  void read() override;

  int group() const { return group_; }

 private:
  std::vector<std::int32_t> in_shape_;
  std::vector<std::int32_t> out_shape_;
  std::int32_t group_ = 1;
  const T* data_in_ = nullptr;
  T* data_out_ = nullptr;
};

extern template class ChannelShuffle<int>;
extern template class ChannelShuffle<float>;
extern template class ChannelShuffle<double>;

}  // namespace wesk::cpu
