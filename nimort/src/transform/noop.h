#pragma once

#include "transform/tensor_transform.h"

namespace nimort {

// "noop": nothing to convert; run touches neither tensor.
class NoOpTransform final : public ITensorTransform {
 public:
  bool init(const zav::ITensorTransformationInfoView* info) override;
  bool run(const Tensor* /*input*/, Tensor* /*output*/) override { return true; }
  TensorDesc output_desc(const TensorDesc& input) const override { return input; }
};

}  // namespace nimort
