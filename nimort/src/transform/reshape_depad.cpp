/*
 * Reads the input under the shape that view_shape picks and hands this view to the embedded depad,
 * which writes the output. init fills the from and to lists and then initialises the depad from
 * the same info, so it must precede the other calls. run and output_desc both go through
 * view_shape, which keeps the described and the written output consistent.
 */
#include "transform/reshape_depad.h"

#include "transform/reshape.h"
#include "utils/dtype.h"
#include "utils/errors.h"

namespace nimort {

namespace {

// The product of the extents modulo 2^64: only compared, never used as a size.
uint64_t extent_product(const std::vector<uint64_t>& shape) {
  uint64_t product = 1;
  for (const uint64_t extent : shape) product *= extent;
  return product;
}

}  // namespace

bool ReshapeDepadTransform::init(const zav::ITensorTransformationInfoView* info) {
  if (info == nullptr) NIMORT_THROW("Null transform info pointer");
  // The attribute is optional, so a second init without it would otherwise keep the earlier lists.
  from_.clear();
  to_.clear();
  if (const std::optional<std::string> text = info->getAttribute("reshape")) {
    if (!parse_reshape_depad_attr(*text, from_, to_)) {
      NIMORT_THROW("Invalid reshape attribute format, expected 'from=[...];to=[...]'");
    }
    if (!from_.empty() && !to_.empty() && extent_product(from_) != extent_product(to_)) {
      NIMORT_THROW(format_message("Reshape element count mismatch: from product={} to product={}",
                                  extent_product(from_), extent_product(to_)));
    }
  }
  return depad_.init(info);
}

std::vector<uint64_t> ReshapeDepadTransform::view_shape(const std::vector<uint64_t>& input_shape) const {
  // From {1,4,6} to {4,6} the input keeps its three extents; from {4,6} to {2,12} the depad sees
  // {2,12}.
  return reshape_is_unit_only(from_, to_) ? input_shape : to_;
}

bool ReshapeDepadTransform::run(const Tensor* input, Tensor* output) {
  require_tensor_pointers(input, output, __FILE__, __LINE__);
  if (input->dtype != output->dtype) {
    NIMORT_THROW(
        format_message("reshape+depad input dtype ({}) does not match output dtype ({})", input->dtype, output->dtype));
  }
  if (!from_.empty() && input->shape != from_)
    NIMORT_THROW("Input tensor shape does not match reshape 'from' attribute");
  const Tensor view{input->data, view_shape(input->shape), input->dtype};
  const uint64_t input_bytes = tensor_size_bytes(*input);
  const uint64_t view_bytes = tensor_size_bytes(view);
  // init compared the products only modulo 2^64, so the real sizes must agree before the depad
  // reads through the view.
  if (input_bytes != view_bytes) {
    NIMORT_THROW(format_message("reshape+depad byte-size mismatch between input ({} bytes) and reshape view ({} bytes)",
                                input_bytes, view_bytes));
  }
  return depad_.run(&view, output);
}

TensorDesc ReshapeDepadTransform::output_desc(const TensorDesc& input) const {
  // What the depad's prepare_output would describe, without backing it with storage.
  return depad_.output_desc(TensorDesc{view_shape(input.shape), input.dtype});
}

}  // namespace nimort
