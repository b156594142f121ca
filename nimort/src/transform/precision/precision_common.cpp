/*
 * Holds the checks shared by the precision transforms: one function derives the element count at
 * setup, the other holds each run's tensors to it. Both report failure by throwing with the
 * caller's file and line.
 */
#include "transform/precision/precision_common.h"

#include <limits>

#include "utils/errors.h"

namespace nimort::precision {

uint64_t host_element_count(const zav::ITensorTransformationInfoView* info, const char* file, uint64_t line) {
  if (info == nullptr) throw_runtime_error("Null transform info pointer", file, line);
  if (!info->hasHostTensor()) throw_runtime_error("Missing host tensor", file, line);
  const std::unique_ptr<zav::ITensorInfoView> host = info->getHostTensor();
  if (!host) throw_runtime_error("Null host tensor", file, line);
  const std::optional<uint64_t> count = element_count(host->shape());
  // Tests whether a count exists, not its value, so a count of zero is returned normally.
  if (!count) throw_runtime_error("Input tensor element count overflows size_t", file, line);
  return *count;
}

void check_run(const Tensor* input, const Tensor* output, const char* input_dtype, uint64_t expected,
               unsigned output_width, const char* file, uint64_t line) {
  // Must come first, because the later checks dereference both pointers.
  if (input == nullptr || output == nullptr) throw_runtime_error("Null tensor pointer", file, line);
  if (input->dtype != input_dtype) {
    throw_runtime_error(std::string("Input tensor must be ") + input_dtype + ", got: " + input->dtype, file, line);
  }
  if (input->data == nullptr) throw_runtime_error("Input data pointer can't be NULL", file, line);
  if (output->data == nullptr) throw_runtime_error("Data pointer can't be NULL", file, line);
  const std::optional<uint64_t> count = element_count(input->shape);
  if (!count) throw_runtime_error("Runtime input tensor element count overflows size_t", file, line);
  // Only totals are compared: with 24 expected, a 4x6 input passes for a 2x3x4 host shape, while
  // 5x5 throws.
  if (*count != expected) {
    throw_runtime_error(format_message("Input tensor element count ({}) doesn't match expected ({})", *count, expected),
                        file, line);
  }
  check_output_holds(*output, expected, output_width, file, line);
}

}  // namespace nimort::precision
