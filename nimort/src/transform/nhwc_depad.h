#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transform/tensor_transform.h"

namespace nimort {

// "nhwc_depad": a channel-last tensor with padded channels back to a host tensor of the
// port's format (channel-last, or channel-major for an "NCHW" format).
class NhwcDepadTransform final : public ITensorTransform {
 public:
  bool init(const zav::ITensorTransformationInfoView* info) override;
  bool run(const Tensor* input, Tensor* output) override;
  TensorDesc output_desc(const TensorDesc& input) const override;

 private:
  uint64_t expected_bytes_ = 0;
  std::vector<uint64_t> host_shape_;
  std::string format_;
};

}  // namespace nimort
