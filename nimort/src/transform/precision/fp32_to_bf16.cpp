/*
 * Narrows float32 tensors to bfloat16, with init storing the element count that run then requires
 * and converts.
 */
#include "transform/precision/fp32_to_bf16.h"

#include "transform/bf16_utils.h"
#include "transform/precision/precision_common.h"

namespace nimort {

bool FP32toBF16Transform::init(const zav::ITensorTransformationInfoView* info) {
  expected_elements_ = precision::host_element_count(info, __FILE__, __LINE__);
  return true;
}

bool FP32toBF16Transform::run(const Tensor* input, Tensor* output) {
  // The 2 is bytes per output element: 10 floats occupy 40 bytes and need 20 here.
  precision::check_run(input, output, "float32", expected_elements_, 2, __FILE__, __LINE__);
  output->shape = input->shape;
  output->dtype = "bfloat16";
  fp32_to_bf16(input->data, output->data, expected_elements_, 0, true);
  return true;
}

}  // namespace nimort
