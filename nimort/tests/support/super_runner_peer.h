#pragma once

// White-box access to a SuperSubgraphRunner for its tests, and the reset of the runtime's
// process-wide state between them.

#include <cstdint>
#include <array>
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
  // The calling thread's bindings for its next run.
  std::map<uint64_t, Tensor> bound_inputs() { return bound_of_this_thread().inputs; }
  std::map<uint64_t, Tensor> bound_outputs() { return bound_of_this_thread().outputs; }
  // Threads with bindings kept for a next run.
  size_t threads_with_bindings() { return r_.bound_->size(); }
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
    r_.start_update_thread(std::forward<Work>(work));
  }
  void set_page_count(uint64_t pages) { r_.page_count_ = pages; }
  uint64_t page_count() const { return r_.page_count_.load(); }

  // Pages, page runlists, the standby update.
  void set_max_num_pages(uint64_t n) { r_.max_num_pages = n; }
  void set_ping_pong(bool on, bool async) {
    r_.enable_ping_pong = on;
    r_.ping_pong_async_ = async && on;
  }
  void set_rt_dbg(bool on) { r_.rt_dbg_ = on; }
  void set_write_internal_bufs(bool on) { r_.write_internal_bufs_ = on; }
  void set_lazy(bool on) { r_.lazy_variant_runtime_ = on; }
  uint64_t active_slot() const { return r_.active_slot_.load(); }
  std::array<uint64_t, 2>& slot_page_counts() { return r_.slot_page_counts_; }
  std::map<std::string, std::array<uint64_t, 2>>& slot_run_counts() { return r_.slot_run_counts_; }
  bool updating_runlist() const { return r_.updating_runlist_; }
  bool update_thread_joinable() const { return r_.update_thread_.joinable(); }
  std::string& page_variant_key() { return r_.page_variant_key_; }
  void set_page_args(dorv::run& run, const std::vector<Runner::KernelArg>& args, size_t page, bool only_dynamic_bo,
                     bool recover, int iter_offset) {
    r_.set_page_args(run, args, page, only_dynamic_bo, recover, iter_offset);
  }
  void update_dorv_runlist(bool bind_stage, size_t stage) { r_.update_dorv_runlist(bind_stage, stage); }
  void set_standby_ready(bool ready) { r_.standby_ready_ = ready; }
  void refresh_const_runtime() { r_.refresh_const_runtime(); }
  bool ensure_const_bo(bool allow_jit) { return r_.ensure_const_bo(allow_jit); }

  // Variant runtimes, argument binding and the run.
  Runner::VariantRuntime& prepare_shared_runtime(const std::string& key, bool paged_run = false) {
    return r_.prepare_shared_runtime(key, paged_run);
  }
  void release_resident_variants() { r_.release_resident_variants(); }
  std::map<std::string, int>& prepared_keys() { return r_.prepared_keys_; }
  std::string& current_variant_key() { return r_.current_variant_key; }
  const std::string& resident_variant_key() const { return r_.resident_variant_key; }
  void set_iter_num(int iter) { r_.iter_num = iter; }
  int iter_num() const { return r_.iter_num.load(); }
  const std::vector<uint32_t>& state_table() const { return r_.state_table; }
  std::vector<uint32_t>& iter_offsets() { return r_.paged_mha_iter_offset_vec; }
  bool state_table_changed() const { return r_.state_table_changed_; }
  std::map<std::string, uint64_t>& ext_base_offsets() { return r_.ext_base_offsets_; }
  const std::vector<Runner::DynShapeLegendEntry>& dynshape_legend() const { return r_.dynshape_legend_; }
  void update_current_variant_key() { r_.update_current_variant_key(bound_inputs()); }

  // Port transforms.
  void init_transforms() { r_.init_transforms(); }
  std::map<std::string, std::vector<std::unique_ptr<ITensorTransform>>>& input_transforms() {
    return r_.input_transforms_;
  }
  std::map<std::string, std::vector<std::unique_ptr<ITensorTransform>>>& output_transforms() {
    return r_.output_transforms_;
  }
  std::map<std::string, std::vector<Tensor>>& input_npu_tensors() { return r_.input_npu_tensors_; }
  std::map<std::string, std::vector<Tensor>>& output_npu_tensors() { return r_.output_npu_tensors_; }

  // Profiling.
  bool profiling() const { return r_.profiling_; }
  const std::string& profiling_dir() const { return r_.profiling_dir_; }
  std::vector<Runner::ProfMark>& prof_events() { return r_.prof_events_; }
  void prof_mark(const char* name, const char* second_name = nullptr) { r_.prof_mark(name, second_name); }
  void output_profiling_results() { r_.output_profiling_results(); }

 private:
  Runner::BoundTensors bound_of_this_thread() { return r_.bound_->copy(); }

  Runner& r_;
};

}  // namespace nimort::testing
