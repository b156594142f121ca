#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarq/export.h"
#include "wesk/runner/tensor_buffer.h"

namespace GraphEngine {

// The host bytes of buffer `index` of a run's list, as the host kernel runners read and
// write them. Throws std::runtime_error naming `owner` and the list (`what`) when the
// buffer is missing, has no host address, or holds fewer than `min_bytes` bytes.
struct BufferBytes {
  std::int8_t* data = nullptr;
  size_t size = 0;
};
BufferBytes buffer_bytes(const std::string& owner, const char* what,
                         const std::vector<wesk::TensorBuffer*>& buffers, size_t index,
                         size_t min_bytes);

}  // namespace GraphEngine
