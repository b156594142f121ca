#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nimort/nimort.h"

// The record every runner copies at construction. nimort_runtime_config_handle points
// to one. Fields x86sim_lib_path and x86sim_wts_path have no C setter.
struct NIMORuntimeConfig {
  uint32_t backend = 0;  // a nimort_backend_kind
  uint32_t context_id = 0;
  uint32_t device_id = 0;
  uint64_t session_id = 0;  // 0: the runner takes the next automatic session id
  std::string root_dir;     // files the archive names relatively lie under it
  std::string qtesim_sim_path;
  int32_t model_type = -1;
  bool profiling = false;
  bool eager_bo_dealloc = false;
  bool lazy_variant_runtime = true;
  bool single_resident_variant = false;
  bool override_runlist_stage_ids = false;
  std::map<std::string, std::vector<uint64_t>> runlist_stage_ids;  // by variant key
  std::map<std::string, int32_t> qos;
  std::string x86sim_lib_path;  // empty: NIMORT_X86SIM_LIB_PATH
  std::string x86sim_wts_path;
  uint32_t num_runners = 1;    // slots of a subgraph runner
  uint64_t slot_route_id = 0;  // non-zero: the session key for slot routing
  bool use_unique_context_across_runner = false;
  std::vector<uint32_t> slot_context_ids;  // of slots 1, 2, ...; empty: automatic ids
  std::string tvg_python_options;

  NIMORuntimeConfig() = default;
  NIMORuntimeConfig(const NIMORuntimeConfig&) = default;
  NIMORuntimeConfig& operator=(const NIMORuntimeConfig&) = default;
  ~NIMORuntimeConfig() = default;

  // Takes over the texts, maps and vector, which the source is left without; numbers
  // and flags are copied.
  NIMORuntimeConfig(NIMORuntimeConfig&& other) noexcept { take(other); }
  NIMORuntimeConfig& operator=(NIMORuntimeConfig&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }

 private:
  template <typename T>
  static T taken(T& from) noexcept {
    T out = std::move(from);
    from.clear();
    return out;
  }

  void take(NIMORuntimeConfig& o) noexcept {
    backend = o.backend;
    context_id = o.context_id;
    device_id = o.device_id;
    session_id = o.session_id;
    root_dir = taken(o.root_dir);
    qtesim_sim_path = taken(o.qtesim_sim_path);
    model_type = o.model_type;
    profiling = o.profiling;
    eager_bo_dealloc = o.eager_bo_dealloc;
    lazy_variant_runtime = o.lazy_variant_runtime;
    single_resident_variant = o.single_resident_variant;
    override_runlist_stage_ids = o.override_runlist_stage_ids;
    runlist_stage_ids = taken(o.runlist_stage_ids);
    qos = taken(o.qos);
    x86sim_lib_path = taken(o.x86sim_lib_path);
    x86sim_wts_path = taken(o.x86sim_wts_path);
    num_runners = o.num_runners;
    slot_route_id = o.slot_route_id;
    use_unique_context_across_runner = o.use_unique_context_across_runner;
    slot_context_ids = taken(o.slot_context_ids);
    tvg_python_options = taken(o.tvg_python_options);
  }
};

namespace nimort {
using ::NIMORuntimeConfig;
}  // namespace nimort
