#pragma once

// Default initialization of a runner's device objects: the context index, the kupabin or
// the control-code ELF, the hardware context and kernels of that index in the registry,
// and the runner attributes the KVU kernel runner reads them from.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "graph-engine/dorv_context.hpp"
#include "tarq/attrs/attrs.h"
#include "tarq/export.h"
#include "tarq/graph/subgraph.h"

namespace GraphEngine {

// Fills "ctx_idx" (when the runner has none), "dorv_device", "dorv_kupabin",
// "dorv_hw_context_sptr", "dorv_hw_context" and the kernel attributes ("dorv_kernel", or
// one per PDI partition) for one NPU subgraph, creating or joining the index's context.
// The runner configuration may gain "is_preemptible"; it identifies the runner's QoS
// share in the registry, so a runner passes the same map for all its subgraphs and to
// DorvContext::release.
BRELAN_EXPORT void default_initialize_attrs(const tarq::Subgraph* subgraph, tarq::Attrs* attrs,
                                            DorvContext::QosMap& runner_config, DorvContext* registry);

// Creates (first runner of the index) or joins (later runners) the index's hardware
// context and creates the subgraph's kernels, under the registry's mutex. The kupabin
// comes from `kupabin_bytes` when given, else from the search for `kupabin_path`; the
// full-ELF flow takes the subgraph's "mc_code" instead. Returns the registry key of the
// subgraph's kernel: its own "KVU_ELF_<n>" name for a full-ELF subgraph that joins, the
// kupabin's KVU kernel in the kupabin flow (empty in PDI mode). A failure while the index
// is first initialized leaves it uninitialized.
BRELAN_EXPORT std::string create_context_and_kernels(DorvContext* registry, int ctx_idx,
                                                     const tarq::Subgraph* subgraph,
                                                     DorvContext::QosMap& runner_config, tarq::Attrs* attrs,
                                                     const std::string& kupabin_path,
                                                     const std::vector<char>* kupabin_bytes, bool full_elf);

// PDI mode: the subgraph's "enable_pdi", unless it is a transaction-ELF subgraph
// ("enable_txn_elf") or it runs fast PM ("enable_fast_pm") outside debug mode (debug mode:
// ZOLT_ENABLE_DEBUG_MODE as a decimal number not 0, or the runner's
// "force_enable_debug"). A ZOLT_ENABLE_DEBUG_MODE that is no number throws
// std::invalid_argument.
BRELAN_EXPORT bool is_pdi_enabled(const tarq::Subgraph* subgraph, const tarq::Attrs* attrs);
// The subgraph's "enable_fast_pm"; false when absent.
BRELAN_EXPORT bool is_fast_pm_enabled(const tarq::Subgraph* subgraph);
// The subgraph's "kernel_name", or "KVU".
BRELAN_EXPORT std::string get_kernel_name(const tarq::Subgraph* subgraph);

}  // namespace GraphEngine
