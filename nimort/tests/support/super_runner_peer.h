#pragma once

// White-box access to a SuperSubgraphRunner for its tests, and the reset of the runtime's
// process-wide state between them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dorv/testing.h"
#include "nimort/super_subgraph_runner.h"
#include "runner/super_subgraph_runner_internal.h"

namespace nimort::testing {

// The emulated device and the runners' process-wide stores as in a fresh process.
inline void reset_runtime_state() {
  dorv::testing::reset();
  reset_super_subgraph_runner_state();
}

// Resets the process-wide state when made and again when it goes.
class ScopedRuntimeReset {
 public:
  ScopedRuntimeReset() { reset_runtime_state(); }
  ~ScopedRuntimeReset() { reset_runtime_state(); }
  ScopedRuntimeReset(const ScopedRuntimeReset&) = delete;
  ScopedRuntimeReset& operator=(const ScopedRuntimeReset&) = delete;
};

// A runner together with the archive bytes it reads; the runner goes first.
struct OwnedRunner {
  std::unique_ptr<std::vector<uint8_t>> bytes;
  std::unique_ptr<SuperSubgraphRunner> runner;

  SuperSubgraphRunner* operator->() const { return runner.get(); }
  SuperSubgraphRunner& operator*() const { return *runner; }
  void reset() {
    runner.reset();
    bytes.reset();
  }
};

inline OwnedRunner make_runner(std::vector<uint8_t> archive, const NIMORuntimeConfig& config = {}) {
  OwnedRunner owned;
  owned.bytes = std::make_unique<std::vector<uint8_t>>(std::move(archive));
  owned.runner = std::make_unique<SuperSubgraphRunner>(owned.bytes.get(), config);
  return owned;
}

class SuperSubgraphRunnerPeer {
 public:
  using Runner = SuperSubgraphRunner;
  explicit SuperSubgraphRunnerPeer(Runner& runner) : r_(runner) {}

  std::map<std::string, dorv::bo>& bos() { return r_.bos_; }
  std::map<std::string, std::shared_ptr<super_runner::TracedSharedBo>>& shared_bos() { return r_.shared_bos_; }
  std::map<std::string, Runner::DORVRuntimeObj>& rtobjs() { return r_.rtobjs_; }
  std::map<std::string, std::vector<Runner::KernelArg>>& input_args() { return r_.input_args_; }
  std::map<std::string, std::vector<Runner::KernelArg>>& output_args() { return r_.output_args_; }
  std::map<uint64_t, Tensor>& bound_inputs() { return r_.bound_inputs_; }
  std::map<uint64_t, Tensor>& bound_outputs() { return r_.bound_outputs_; }
  super_runner::ConstBoSource* const_bo() { return r_.const_bo_.get(); }
  bool const_loaded() const { return r_.const_loaded_; }
  uint64_t const_base_key() const { return r_.const_base_key_; }
  uint64_t const_generation() const { return r_.const_generation_; }
  bool const_generation_changed() const { return r_.const_generation_changed_; }
  const std::string& root_dir() const { return r_.root_dir; }
  int model_type() const { return r_.model_type_; }
  bool lazy() const { return r_.lazy_variant_runtime_; }
  bool single_resident() const { return r_.single_resident_variant_; }
  bool override_stage_ids() const { return r_.override_runlist_stage_ids_; }
  bool rt_dbg() const { return r_.rt_dbg_; }
  bool ping_pong() const { return r_.enable_ping_pong; }
  bool ping_pong_async() const { return r_.ping_pong_async_; }
  bool write_internal_bufs() const { return r_.write_internal_bufs_; }
  bool paged() const { return r_.paged_; }
  bool shared_memory_enabled() const { return r_.shared_memory_enabled_; }
  bool jit_load_const_bo_enabled() const { return r_.jit_load_const_bo_enabled_; }
  bool multi_page() const { return r_.multi_page_; }
  const dorv::bo& dummy_bo() const { return r_.dummy_bo_; }
  const dorv::device& device() const { return r_.device_; }
  SharedDorvRuntimePool* runtime_pool() { return r_.runtime_pool_.get(); }
  const std::vector<uint8_t>* zav_bytes() const { return r_.zav_bytes_; }
  bool owns_zav_bytes() const { return r_.owned_zav_bytes_ != nullptr; }
  bool has_view() const { return r_.zav_ != nullptr; }
  void drop_view() { r_.zav_.reset(); }

  // Starts a thread as the standby update would.
  template <typename Work>
  void start_update_thread(Work&& work) {
    r_.update_thread_ = std::thread(std::forward<Work>(work));
  }
  void set_page_count(uint64_t pages) { r_.page_count_ = pages; }
  void set_standby_ready(bool ready) { r_.standby_ready_ = ready; }
  void refresh_const_runtime() { r_.refresh_const_runtime(); }
  bool ensure_const_bo(bool allow_jit) { return r_.ensure_const_bo(allow_jit); }

 private:
  Runner& r_;
};

}  // namespace nimort::testing
