#pragma once

#include <cstdint>

#include "transform/tensor_transform.h"

namespace nimort {

// "bf16tofp32": bfloat16 data widened to float32. The element count comes from the
// port's host tensor.
class BF16toFP32Transform final : public ITensorTransform {
 public:
  bool init(const zav::ITensorTransformationInfoView* info) override;
  bool run(const Tensor* input, Tensor* output) override;
  TensorDesc output_desc(const TensorDesc& input) const override { return {input.shape, "float32"}; }

 private:
  uint64_t expected_elements_ = 0;
};

}  // namespace nimort
