#pragma once

// QResize<T>, the kernel of "qlinear-resize": a bilinear resize of a channel-last map along
// height and width on the quantized values themselves (no scale or zero point is read). The
// int instance rounds each result by the output's round mode into its range; the float and
// double instances store the interpolated value. A 65 x 65 map enlarged to 513 x 513 takes
// a fixed-point form with Q15 weights and 16-bit intermediates instead of double arithmetic.

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_types.h"

namespace wesk::cpu {

// One output coordinate along one axis: the lower and upper source samples (both within
// [0, size - 1]) and the source coordinate minus its floor.
struct AxisCoef {
  std::int32_t lower = 0;
  std::int32_t upper = 0;
  double lerp = 0.0;
};

template <typename T>
class BRELAN_EXPORT QResize : public CPUOPBase {
 public:
  static const std::vector<std::string> kArgNames;

  // Fatal for a missing tensor, more than 5 dims, a "mode" other than "BILINEAR" (named in
  // the message) and an output whose batch, depth or channels differ from the input's.
  QResize(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  // Binds the buffers; each must hold its shape's elements. An input held in another
  // element type than T is read through a copy in T.
  void read() override;

  // The table of `count` output coordinates over a source axis of `in_size` samples.
  void compute_axis_coefs(std::int64_t count, std::int64_t in_size, double scale, std::vector<AxisCoef>& table) const;
  bool fixed_bilinear() const { return fixed_bilinear_; }

 protected:
  void bilinear_resize();

  std::int32_t shift_adjust_ = 0;
  std::string mode_;
  bool align_corners_ = false;
  bool half_pixel_centers_ = false;
  bool fixed_bilinear_ = false;
  std::int32_t weight_scale_ = 32768;
  std::int32_t mid_shift_ = 8;
  std::int32_t out_shift_ = 22;
  FMap_t fmap_i_{0, 0, 0, 1, 0};
  FMap_t fmap_o_{0, 0, 0, 1, 0};
  const T* data_in_ = nullptr;
  T* data_out_ = nullptr;

 private:
  std::vector<T> input_copy_;
};

extern template class QResize<int>;
extern template class QResize<float>;
extern template class QResize<double>;

}  // namespace wesk::cpu
