/*
 * Converts bfloat16 tensors to float32; init must run first, since run accepts only the element
 * count that init stored.
 */
#include "transform/precision/bf16_to_fp32.h"

#include "transform/bf16_utils.h"
#include "transform/precision/precision_common.h"

namespace nimort {

bool BF16toFP32Transform::init(const zav::ITensorTransformationInfoView* info) {
  expected_elements_ = precision::host_element_count(info, __FILE__, __LINE__);
  return true;
}

bool BF16toFP32Transform::run(const Tensor* input, Tensor* output) {
  // Throws before output is modified, so a rejected input leaves its shape and dtype unchanged.
  precision::check_run(input, output, "bfloat16", expected_elements_, 4, __FILE__, __LINE__);
  output->shape = input->shape;
  output->dtype = "float32";
  bf16_to_fp32(input->data, output->data, expected_elements_, true);
  return true;
}

}  // namespace nimort
