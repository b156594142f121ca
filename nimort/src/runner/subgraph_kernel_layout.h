#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/interfaces.h"
#include "zav/views.h"

namespace nimort {

// True when the subgraph declares exactly one output, whose kernel argument index is
// written; no outputs write -1 and give false. A malformed port or a second output throws.
bool query_subgraph_ofm_arg(const zav::ISubgraphView& subgraph, int32_t& kernel_arg_idx);

// The kernel argument index of every declared input (outputs), in port order; true when
// there is at least one. A malformed port throws.
bool query_subgraph_ifm_args(const zav::ISubgraphView& subgraph, std::vector<int32_t>& kernel_arg_idxs);
bool query_subgraph_ofm_args(const zav::ISubgraphView& subgraph, std::vector<int32_t>& kernel_arg_idxs);

// The configured weights path when given; else "wts32.bin" beside the library, then three
// folders above it (written without ".."); else empty.
std::string resolve_x86sim_weights_path(const std::string& lib_path, const std::string& configured_wts_path);

// The first non-empty buffer of a slot's list whose own record names the kernel argument,
// or an empty pointer; callers turn that into their own error.
std::shared_ptr<IBuffer> find_buffer_by_kernel_arg_idx(const std::vector<std::shared_ptr<IBuffer>>& buffers,
                                                       int32_t kernel_arg_idx);

}  // namespace nimort
