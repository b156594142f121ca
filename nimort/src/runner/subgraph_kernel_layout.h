#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/interfaces.h"

namespace nimort {

// The first non-empty buffer of a slot's list whose own record names the kernel argument,
// or an empty pointer; callers turn that into their own error.
std::shared_ptr<IBuffer> find_buffer_by_kernel_arg_idx(const std::vector<std::shared_ptr<IBuffer>>& buffers,
                                                       int32_t kernel_arg_idx);

}  // namespace nimort
