#pragma once

// The settings a test-vector generator context receives: the subgraph's compiled IR, where
// to write, the Python environment, the device batch size and the kernel arguments of the
// ports.

#include <cstdint>
#include <set>
#include <string>

#include "backend/interfaces.h"
#include "zav/views.h"

namespace nimort {

// Fills the "tvg_*" keys; the subgraph folder "<root_dir>/<name>" must lie inside root_dir.
void populate_tvg_config(const zav::ISubgraphView& subgraph, const std::string& root_dir,
                         const std::string& python_options, ContextConfig& config);

// The "site-packages" folder of the active environment (VIRTUAL_ENV, else CONDA_PREFIX),
// or the environment root when it has none.
std::string resolve_tvg_python_path();

// "dp_size" of the partition file; 1 when the file or the member is absent.
int64_t read_tvg_dp_size(const std::string& partition_path);

// Every declared port must have its own kernel argument at offset 0.
void validate_tvg_ports(const zav::ISubgraphView& subgraph);
void check_tvg_port(std::set<int32_t>& seen, const std::string& kind, uint64_t index,
                    const zav::ITensorTransformationInfoView* port);

}  // namespace nimort
