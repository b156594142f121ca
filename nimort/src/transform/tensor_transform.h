#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "nimort/tensor.h"
#include "zav/views.h"

namespace nimort {

namespace concurrency {
class IExecutor;
}

// A host-side conversion between the tensor a caller binds to a port and the region of a
// kernel argument the NPU reads or writes. Created by tag (TransformOpsRegistry),
// initialised once with the port's transformation info, then run once per execution on
// the calling thread. A transform serves one caller at a time and never owns tensor data.
class ITensorTransform {
 public:
  virtual ~ITensorTransform() = default;

  // Copies what the transform needs out of the port's record (which may be null). The
  // built-in transforms throw on failure and return true otherwise.
  virtual bool init(const zav::ITensorTransformationInfoView* info) = 0;

  // Converts input into output's data; some transforms also set output's shape and dtype.
  virtual bool run(const Tensor* input, Tensor* output) = 0;

  // Gives output the description run would produce for input (output_desc) and backs its
  // data with storage, resized to the output's storage size.
  virtual void prepare_output(const Tensor& input, Tensor& output, std::vector<uint8_t>& storage);

  virtual TensorDesc output_desc(const TensorDesc& input) const = 0;
};

// Stored by the registry: makes a transform for an executor (which may be null).
using TransformFactory = std::function<std::unique_ptr<ITensorTransform>(concurrency::IExecutor*)>;
// Handed out by the registry: each call makes a fresh, uninitialised transform.
using TransformCreator = std::function<std::unique_ptr<ITensorTransform>()>;

// The element count of a shape: 0 for an empty shape, else the product of the extents;
// nothing when the product exceeds 64 bits.
template <typename Extent>
std::optional<uint64_t> element_count(const std::vector<Extent>& shape) {
  if (shape.empty()) return uint64_t{0};
  uint64_t n = 1;
  for (const Extent extent : shape) {
    if (__builtin_mul_overflow(n, static_cast<uint64_t>(extent), &n)) return std::nullopt;
  }
  return n;
}

// The output must hold `conversion_elements` elements of `element_bytes` each (the product
// saturates), else "Output tensor size ({}) is smaller than conversion size ({})" is thrown
// with the caller's source location. An output with a shape but without a dtype name holds
// its element count times `element_bytes`; one with neither is taken as it is.
void check_output_holds(const Tensor& output, uint64_t conversion_elements, uint64_t element_bytes, const char* file,
                        uint64_t line);

}  // namespace nimort
