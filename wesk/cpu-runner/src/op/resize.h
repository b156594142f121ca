#pragma once

// Resize<T>, the kernel of "resize" and "upsample": height and width by nearest neighbour
// or bilinear interpolation, height, width and depth by trilinear interpolation, chosen by
// "mode"; "align_corners" and "half_pixel_centers" map output to input coordinates. All
// interpolation runs in single precision (the float bilinear one over channel vectors, the
// same steps per lane); data_out_float_ keeps the unrounded values of the last run for the
// fix-point kernels built on this one (for the float instance only when such a kernel asks
// for them: its output holds the same values).

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_types.h"

namespace wesk::cpu {

// One output coordinate of one dimension: the two source indices and the weight of the
// upper one. W is float for Resize<T>, double for the integer bilinear resize.
template <typename W>
struct BasicInterp {
  std::int32_t lower = 0;
  std::int32_t upper = 0;
  W lerp = 0;
};
using Interp_t = BasicInterp<float>;

// The scale of one dimension: (in - 1) / (out - 1) with align_corners and out > 1, else
// in / out, both sizes converted to W first.
template <typename W>
W resize_scale(std::int64_t in, std::int64_t out, bool align_corners) {
  if (align_corners && out > 1) return static_cast<W>(in - 1) / static_cast<W>(out - 1);
  return static_cast<W>(in) / static_cast<W>(out);
}

// The weight table of a dimension with `out` positions: out + 1 records, the last a
// sentinel {0, 0}. The source coordinate is (i + 0.5) * scale - 0.5 with half-pixel
// centres, else i * scale; lower = floor, upper = ceil, both kept inside [0, in - 1];
// lerp = coordinate - floor(coordinate).
template <typename W>
std::vector<BasicInterp<W>> compute_interp_weights(std::int64_t out, std::int64_t in, W scale, bool half_pixel_centers);

extern template std::vector<BasicInterp<float>> compute_interp_weights(std::int64_t, std::int64_t, float, bool);
extern template std::vector<BasicInterp<double>> compute_interp_weights(std::int64_t, std::int64_t, double, bool);

template <typename T>
class BRELAN_EXPORT Resize : public CPUOPBase {
 public:
  // Fatal for a missing tensor, more than 5 dims (or none), a dim below 1, a "mode" other
  // than NEAREST, BILINEAR or TRILINEAR, an output batch or channel count other than the
  // input's and, for NEAREST and BILINEAR, a depth other than 1 on either side. The three
  // attributes are required.
  Resize(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  // Binds the buffers; the input must hold fmap_i_.num() elements (fatal otherwise).
  void read() override;

  const std::string& mode() const { return mode_; }
  // Empty for the float instance unless a kernel built on it keeps them.
  const std::vector<float>& data_out_float() const { return data_out_float_; }

 protected:
  // For kernels that always interpolate bilinearly whatever "mode" says: any mode is
  // accepted, and the bilinear shape rules hold.
  struct AlwaysBilinear {};
  Resize(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output, AlwaysBilinear);

  // The method of mode_ on the bound pointers.
  void run_resize();
  // Keeps data_out_float_ from the next run on (the int and double instances always do).
  void keep_unrounded();

  std::string mode_;
  bool align_corners_ = false;
  bool half_pixel_centers_ = false;
  FMap_t fmap_i_;
  FMap_t fmap_o_;
  const T* data_in_ptr_ = nullptr;
  std::vector<float> data_out_float_;
  T* data_out_ptr_ = nullptr;

 private:
  Resize(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output, bool any_mode);

  // The float weight table of a dimension by the op's two flags.
  std::vector<Interp_t> weights(std::int64_t out, std::int64_t in) const;
  void nearest();
  void bilinear();
  void trilinear();
  // Stores an interpolated value: data_out_float_ and the output converted to T.
  void store(std::int64_t index, float value);
};

extern template class Resize<int>;
extern template class Resize<float>;
extern template class Resize<double>;

}  // namespace wesk::cpu
