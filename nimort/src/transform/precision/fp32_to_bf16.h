#pragma once

#include <cstdint>

#include "transform/tensor_transform.h"

namespace nimort {

// "fp32tobf16": float32 host data to bfloat16, rounding to nearest even with the 0xFF7F
// hold of the bf16 utilities. The element count comes from the port's host tensor.
class FP32toBF16Transform final : public ITensorTransform {
 public:
  bool init(const zav::ITensorTransformationInfoView* info) override;
  bool run(const Tensor* input, Tensor* output) override;
  TensorDesc output_desc(const TensorDesc& input) const override { return {input.shape, "bfloat16"}; }

 private:
  uint64_t expected_elements_ = 0;
};

}  // namespace nimort
