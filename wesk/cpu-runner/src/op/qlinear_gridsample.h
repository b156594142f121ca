#pragma once

// QGridsample<T>, the kernel of "qlinear-grid-sample": the quantized map (N, H, W, C) sampled
// bilinearly at the normalized locations of a quantized grid (N, Hout, Wout, 2), entry 0
// along W and entry 1 along H, giving (N, Hout, Wout, C). A value q of scale s and zero
// point z stands for (q - z) * (1 / s). Grid and corners are dequantized, interpolated in
// single precision and requantized by the output's round mode, then clamped to its range.

#include <string>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT QGridsample : public CPUOPBase {
 public:
  // Fatal for a "mode" other than "linear" or "bilinear", input or grid tensors of another
  // rank than 4, a grid whose last extent is not 2, N, Hout, Wout or C that disagree between
  // input, grid and output, empty scale or zero-point lists and a zero "g_scale".
  QGridsample(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // Fatal for a "padding_mode" other than "zeros", "border" and "reflection".
  void calculate() override;
  void print_param() override {}
  void check_param() override {}
  // Binds the buffers; each must hold its shape's elements. Input or grid held in another
  // element type than T are read through a copy in T.
  void read() override;

  struct Coords {
    float py;
    float px;
  };
  // Pixel coordinates of the normalized location (gy, gx) under the padding mode. Border
  // and reflection give values in [0, extent); zeros leaves the coordinate as it is.
  Coords source_coords(float gy, float gx) const;

 protected:
  void sample_pixel(int n, int h, int w, float gy, float gx);

  int align_corners_ = 0;
  std::string mode_;
  std::string padding_mode_;
  Dimension fmap_i_;
  Dimension fmap_grid_;
  Dimension fmap_o_;
  const T* input_data_ = nullptr;
  const T* grid_data_ = nullptr;
  T* output_data_ = nullptr;
  float x_scale_ = 0.0f;
  float g_scale_ = 0.0f;
  int x_zero_point_ = 0;
  int g_zero_point_ = 0;
  float y_scale_ = 0.0f;
  int y_zero_point_ = 0;

 private:
  enum class Padding { Unknown, Zeros, Border, Reflection };
  Padding padding_ = Padding::Unknown;
  std::vector<T> input_copy_;
  std::vector<T> grid_copy_;
};

extern template class QGridsample<int>;
extern template class QGridsample<float>;
extern template class QGridsample<double>;

}  // namespace wesk::cpu
