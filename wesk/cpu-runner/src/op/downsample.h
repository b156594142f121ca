#pragma once

// DownSample<T>, the kernel of "downsample", and DownSampleFix<T>, that of "downsample-fix":
// output pixel (n, y, x) of an NHWC map copies the first fmap_o_.c channels of input pixel
// (n, trunc(y * scale[1]), trunc(x * scale[0])), the products formed in float. Every mode
// samples this way. The fix form then moves the values from the input's fix point to the
// output's (fix_rescale).

#include <cstdint>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_types.h"

namespace wesk::cpu {

// The input row or column that output index `index` samples with `step`: the product in
// float, truncated toward zero (saturating).
BRELAN_EXPORT std::int64_t downsample_source(std::int64_t index, float step);

template <typename T>
class BRELAN_EXPORT DownSample : public CPUOPBase {
 public:
  // Fatal, besides the tensor and rank checks, unless "scale" holds at least two
  // non-negative values, every sampled row and column lies inside the input, the output's
  // batch and depth are the input's (depth 1) and its channels at most the input's.
  DownSample(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  void check_param() override;
  // Binds the buffers; the input must hold fmap_i_.num() elements (fatal otherwise).
  void read() override;

  int mode() const { return mode_; }
  const std::vector<float>& scale() const { return scale_; }

 protected:
  FMap_t fmap_i_;
  FMap_t fmap_o_;
  int mode_ = 0;
  std::vector<float> scale_;
  const T* data_in_ = nullptr;
  T* data_out_ = nullptr;
};

template <typename T>
class BRELAN_EXPORT DownSampleFix : public DownSample<T> {
 public:
  DownSampleFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;

  int fix_shift() const { return fix_shift_; }

 private:
  std::int32_t fix_point_i_ = 0;
  std::int32_t fix_point_o_ = 0;
  std::int32_t fix_shift_ = 0;
};

extern template class DownSample<int>;
extern template class DownSample<float>;
extern template class DownSample<double>;
extern template class DownSampleFix<int>;
extern template class DownSampleFix<float>;
extern template class DownSampleFix<double>;

}  // namespace wesk::cpu
