#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimort {

// A host tensor as the runtime receives and describes it. The memory behind `data` is
// borrowed: the runtime never owns or frees it, and a runner that binds the tensor keeps
// only this descriptor.
struct Tensor {
  void* data = nullptr;
  std::vector<uint64_t> shape;  // outermost first
  std::string dtype;            // element type name such as "float32" or "bfloat16"
};

// A tensor's description without its data.
struct TensorDesc {
  std::vector<uint64_t> shape;
  std::string dtype;
};

}  // namespace nimort
