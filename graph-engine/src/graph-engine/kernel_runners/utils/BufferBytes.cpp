/*
 * Looks up one tensor buffer's host address and size, and throws before a kernel runner can touch
 * bytes that are not there.
 */
#include "graph-engine/kernel_runners/utils/BufferBytes.hpp"

#include <stdexcept>

#include "graph-engine/error.hpp"

namespace GraphEngine {

BufferBytes buffer_bytes(const std::string& owner, const char* what, const std::vector<wesk::TensorBuffer*>& buffers,
                         size_t index, size_t min_bytes) {
  // The index test has to come first, because the second operand reads buffers[index]; an index
  // equal to the list's size already counts as missing.
  if (index >= buffers.size() || buffers[index] == nullptr)
    GE_THROW(std::runtime_error, "Error: " << owner << ": " << what << " buffer " << index << " is missing");
  const auto [address, size] = buffers[index]->data({});
  if (address == 0)
    GE_THROW(std::runtime_error, "Error: " << owner << ": " << what << " buffer " << index << " has no host address");
  if (size < min_bytes)
    GE_THROW(std::runtime_error, "Error: " << owner << ": " << what << " buffer " << index << " holds " << size
                                           << " bytes, fewer than the " << min_bytes << " it needs");
  return {reinterpret_cast<std::int8_t*>(address), size};
}

}  // namespace GraphEngine
