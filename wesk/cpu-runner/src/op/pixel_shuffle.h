#pragma once

// PixelShuffle<T>, the kernel of "pixel-shuffle" on [N, H, W, C] maps: with "upscale" true,
// groups of s * s channels become s x s blocks of pixels (s = "scale"); with "upscale"
// false the inverse. Pixel (h, w) of channel c on the large side is channel
// c * s^2 + (h mod s) * s + (w mod s) of pixel (h / s, w / s) on the small side.

#include <cstdint>
#include <vector>

#include "cpu_op_base.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT PixelShuffle : public CPUOPBase {
 public:
  // Fatal unless "input" has a tensor, both shapes are 4-D, "scale" is at least 1 and the
  // output is [I0, I1 * s, I2 * s, I3 / s^2] (I3 a multiple of s^2) when upscaling,
  // [I0, I1 / s, I2 / s, I3 * s^2] (I1 and I2 multiples of s) when not.
  PixelShuffle(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  // Binds the buffers; the input must hold the shape's element count (fatal otherwise).
  void read() override;

 private:
  std::vector<int> i_shape_;
  std::vector<int> o_shape_;
  bool upscale_ = false;
  int scale_ = 1;
  const T* data_in_ptr_ = nullptr;
  T* data_out_ptr_ = nullptr;
};

extern template class PixelShuffle<int>;
extern template class PixelShuffle<float>;
extern template class PixelShuffle<double>;

}  // namespace wesk::cpu
