#pragma once

#include <cstdint>
#include <string>

#include "transform/cast/cast_kernels.h"
#include "transform/tensor_transform.h"

namespace nimort {

// "cast", "cast_pre", "cast_post" and the "cast" part of a composite tag: converts the
// element type between the port's host and NPU tensors, element by element. The
// direction comes from the tag or from the port's "cast" attribute ("from=..;to=..").
class CastTransform final : public ITensorTransform {
 public:
  bool init(const zav::ITensorTransformationInfoView* info) override;
  bool run(const Tensor* input, Tensor* output) override;
  TensorDesc output_desc(const TensorDesc& input) const override { return {input.shape, destination_dtype_}; }

  // The conversion chosen by init (null before).
  cast::CastKernel kernel() const { return kernel_; }

 private:
  bool is_pre_ = true;
  std::string source_dtype_;
  std::string destination_dtype_;
  uint8_t source_kind_ = cast::kUnknownKind;
  uint8_t destination_kind_ = cast::kUnknownKind;
  uint64_t expected_elements_ = 0;
  cast::CastKernel kernel_ = nullptr;
};

}  // namespace nimort
