#include "runner/subgraph_kernel_layout.h"

namespace nimort {

std::shared_ptr<IBuffer> find_buffer_by_kernel_arg_idx(const std::vector<std::shared_ptr<IBuffer>>& buffers,
                                                       int32_t kernel_arg_idx) {
  for (const auto& buffer : buffers) {
    if (buffer && buffer->info().kernel_arg_idx == kernel_arg_idx) return buffer;
  }
  return nullptr;
}

}  // namespace nimort
