#pragma once

#include <cstdint>
#include <vector>

#include "transform/pad.h"
#include "transform/tensor_transform.h"

namespace nimort {

// "reshape+depad": reads a padded NPU tensor under the "to" shape of the "reshape"
// attribute (when it differs from "from" in more than extents of 1; else under the
// input's own shape) and removes the padding with an embedded depad. No bytes move for
// the reshape; the only copy is the depad's.
class ReshapeDepadTransform final : public ITensorTransform {
 public:
  bool init(const zav::ITensorTransformationInfoView* info) override;
  bool run(const Tensor* input, Tensor* output) override;
  TensorDesc output_desc(const TensorDesc& input) const override;

  const std::vector<uint64_t>& from() const { return from_; }
  const std::vector<uint64_t>& to() const { return to_; }
  const DePadTransform& depad() const { return depad_; }
  // The shape the depad step sees for an input of this shape.
  std::vector<uint64_t> view_shape(const std::vector<uint64_t>& input_shape) const;

 private:
  std::vector<uint64_t> from_;
  std::vector<uint64_t> to_;
  DePadTransform depad_;
};

}  // namespace nimort
