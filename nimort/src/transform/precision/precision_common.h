#pragma once

#include <cstdint>

#include "transform/tensor_transform.h"

// What the two precision transforms share; failures carry the calling transform's source
// location.
namespace nimort::precision {

// The element count of the port's host tensor (0 for an empty shape).
uint64_t host_element_count(const zav::ITensorTransformationInfoView* info, const char* file, uint64_t line);

// The checks of run before anything is written: tensors, input dtype, data pointers, the
// element count against `expected`, and room in the output for `expected` elements of
// `output_width` bytes.
void check_run(const Tensor* input, const Tensor* output, const char* input_dtype, uint64_t expected,
               unsigned output_width, const char* file, uint64_t line);

}  // namespace nimort::precision
