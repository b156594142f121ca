#pragma once

#include <cstdint>

#include "transform/tensor_transform.h"

namespace nimort {

// "copy": copies the storage size of the port's host tensor from input to output,
// leaving the output's description as it is.
class CopyTransform final : public ITensorTransform {
 public:
  bool init(const zav::ITensorTransformationInfoView* info) override;
  bool run(const Tensor* input, Tensor* output) override;
  TensorDesc output_desc(const TensorDesc& input) const override { return input; }

 private:
  uint64_t expected_bytes_ = 0;  // 0: not set
};

}  // namespace nimort
