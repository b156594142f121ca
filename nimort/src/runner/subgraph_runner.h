#pragma once

// The runner of one subgraph of a ZAV archive on one execution backend. A runner owns one
// or more slots, each a complete instance of the subgraph (configuration copy, context,
// backend, buffers, port transforms, bindings); every request-level call goes to the slot
// the session slot router leases to the calling request.
//
// The code is split by area, one source file each under nimort/src/runner:
//   subgraph_runner.cpp          construction, routing, destruction, init, secondary slots
//   subgraph_runner_execute.cpp  one request: phases, timing, dumps, the debugger, the
//                                per-request buffers
//   subgraph_runner_bind.cpp     host tensors, external buffers, peer-fed inputs
//   subgraph_runner_ports.cpp    the port records and transforms

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/buffer_info.h"
#include "backend/buffer_manager.h"
#include "backend/interfaces.h"
#include "concurrency/executor.h"
#include "nimort/runner.h"
#include "nimort/runtime_config.h"
#include "nimort/tensor.h"
#include "runner/subgraph_buffer_allocator.h"
#include "runner/subgraph_context.h"
#include "transform/tensor_transform.h"
#include "utils/debug_dump.h"
#include "utils/meta_io.h"
#include "utils/perf_stats.h"
#include "zav/views.h"

struct nimort_buffer;

namespace nimort {

// A port of a slot: the NPU tensor inside its kernel argument's buffer (data points into
// the buffer's host mapping) and the buffer's index.
struct PortBinding : Tensor {
  uint64_t buffer_index = 0;
};

// An input read from a buffer another subgraph of the session publishes under a tag.
struct PeerFedInput {
  bool peer_fed = false;
  int32_t source_tag = 0;
  uint32_t source_offset = 0;
  uint32_t source_size = 0;
  uint32_t npu_offset = 0;
  uint32_t npu_size = 0;
  std::vector<uint64_t> shape;
  std::string dtype;
};

// The record a debug dump reads from a slot.
using DumpContext = SubgraphDebugDumper;

// Owns a slot's timing samples and reports them when it goes.
class PerfStatsHolder {
 public:
  explicit PerfStatsHolder(std::string subgraph) { stats_.subgraph = std::move(subgraph); }
  ~PerfStatsHolder() { report_perf_stats(stats_); }
  PerfStatsHolder(const PerfStatsHolder&) = delete;
  PerfStatsHolder& operator=(const PerfStatsHolder&) = delete;
  PerfStats& stats() { return stats_; }

 private:
  PerfStats stats_;
};

// Session ids handed to runners configured with session 0: 2^62, then one more per call.
// Past 2^63 - 1 every call throws std::overflow_error.
uint64_t next_session_id();
// The per-request timing samples are taken once any slot's init asked for profiling.
bool perf_timing_enabled();
// True when the tag names a transform that changes bytes (not empty, "noop" or "copy").
bool is_effective_transform_name(const std::string& tag);

namespace testing {
void set_next_session_id(uint64_t next);
}  // namespace testing

class SubGraphRunner final : public INIMORunner {
 public:
  struct Impl;

  SubGraphRunner(const zav::IZAVView& view, const std::string& subgraph_name, const NIMORuntimeConfig& config,
                 std::shared_ptr<IContext> context = nullptr);
  SubGraphRunner(const zav::IZAVView& view, int32_t subgraph_index, const NIMORuntimeConfig& config,
                 std::shared_ptr<IContext> context = nullptr);
  // The bytes are viewed in place: they must outlive the runner.
  SubGraphRunner(const void* data, uint64_t size, const std::string& subgraph_name, MetaIOAPI* io,
                 const NIMORuntimeConfig& config, std::shared_ptr<IContext> context = nullptr);
  ~SubGraphRunner() override;
  SubGraphRunner(const SubGraphRunner&) = delete;
  SubGraphRunner& operator=(const SubGraphRunner&) = delete;

  void init() override;
  void run() override;
  void bind_input(uint64_t index, const Tensor& tensor) override;
  void bind_output(uint64_t index, Tensor& tensor) override;
  void reserve_external_buffer(int32_t kernel_arg_idx);
  void bind_external_buffer(int32_t kernel_arg_idx, nimort_buffer* buffer);
  void bind_external_buffer(int32_t kernel_arg_idx, void* host_ptr, uint64_t size);
  bool is_peer_fed_input(uint64_t index) const;
  bool is_device_only_output(uint64_t index) const;

  // Slot 0, for tests and diagnostics.
  Impl& slot0() { return *impl_; }

 private:
  uint64_t route() const;
  Impl& leased_slot(bool* new_lease);

  std::unique_ptr<Impl> impl_;
};

struct SubGraphRunner::Impl {
  struct SlotPool {
    // Short-held, a leaf: one of the library's object locks (utils/fork_locks.h), found once.
    std::mutex& mutex() const { return mutex_; }
    std::mutex& mutex_;
    SlotPool();
    std::vector<int32_t> reserved_args;
    std::vector<std::unique_ptr<Impl>> secondary_slots;
    void record_reserved_arg(int32_t kernel_arg_idx);
  };

  Impl(const zav::IZAVView* view, std::string subgraph_name, int32_t subgraph_index, const NIMORuntimeConfig& config,
       std::shared_ptr<IContext> context);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Set-up (subgraph_runner.cpp).
  void clamp_tvg_num_runners();
  void init();
  void init_secondary_slots();
  std::unique_ptr<Impl> make_secondary_slot(uint64_t slot_index);
  void load_zav_from_memory(const void* data, uint64_t size);
  void init_backend(const std::shared_ptr<IContext>& context, bool is_txn);
  void snapshot_buffer_metadata();
  const BufferInfo& buffer_metadata_at(uint64_t buffer_index) const;
  int64_t find_buffer_index(int32_t kernel_arg_idx) const;
  Impl& slot(uint64_t index);
  uint64_t route() const { return config.slot_route_id != 0 ? config.slot_route_id : config.session_id; }
  std::unique_ptr<zav::ISubgraphView> subgraph_view() const;
  SlotSetup setup();

  // One request (subgraph_runner_execute.cpp).
  void execute();
  void ensure_execute_buffers();
  void release_execute_buffers();
  void release_execute_buffers_noexcept() noexcept;
  DumpContext make_debug_dumper() const;
  // The external binding of a port's buffer, failing when it is only reserved.
  const ExternalBinding* supplied_external(uint64_t buffer_index, const char* kind, uint64_t port) const;

  // Bindings (subgraph_runner_bind.cpp).
  void bind_input(uint64_t index, const Tensor& tensor);
  void bind_output(uint64_t index, Tensor& tensor);
  void reserve_external_buffer(int32_t kernel_arg_idx);
  void bind_external_buffer(int32_t kernel_arg_idx, nimort_buffer* handle);
  void bind_external_host_ptr(int32_t kernel_arg_idx, void* host_ptr, uint64_t size);
  void republish_tag(int32_t kernel_arg_idx, uint64_t buffer_index, const std::shared_ptr<IBuffer>& buffer);
  const ExternalBinding* external_binding_for(uint64_t buffer_index) const;
  PeerFedInput make_peer_fed_input(uint64_t port, const zav::ITensorTransformationInfoView& info,
                                   const IBuffer& npu_buffer) const;
  void feed_peer_input(uint64_t index);
  bool is_peer_fed_input(uint64_t index) const;
  bool is_device_only_output(uint64_t index) const;

  // Ports (subgraph_runner_ports.cpp).
  void init_transform_operations(const zav::ISubgraphView& subgraph);
  void refresh_transform_staging();

  std::shared_ptr<concurrency::IExecutor> executor;
  std::unique_ptr<zav::IZAVView> owned_view;
  const zav::IZAVView* view = nullptr;
  NIMORuntimeConfig config;
  std::shared_ptr<Backend> backend;
  std::unique_ptr<BufferManager> buffer_manager;
  std::unique_ptr<SubgraphBufferAllocator> allocator;
  std::vector<std::shared_ptr<IBuffer>> buffers;
  std::vector<BufferInfo> buffer_metadata;
  std::string subgraph_name;
  std::vector<std::unique_ptr<ITensorTransform>> input_transforms;
  std::vector<std::unique_ptr<ITensorTransform>> output_transforms;
  int32_t subgraph_index = -1;
  bool initialized = false;
  uint64_t run_count = 0;
  std::vector<Tensor> bound_inputs;
  std::vector<Tensor> bound_outputs;
  std::vector<Tensor*> input_ptrs;
  std::vector<Tensor*> output_ptrs;
  ExternalBindings external_bindings;
  ArgToBufferIndex arg_to_buffer_index;
  std::vector<PortBinding> input_ports;
  std::vector<PortBinding> output_ports;
  std::vector<PeerFedInput> peer_inputs;
  std::vector<bool> device_only_outputs;
  KernelElfStore kernel_elfs;
  HostReaderStore host_readers;
  MetaIOAPI* io = nullptr;
  std::unique_ptr<PerfStatsHolder> perf_stats;
  std::shared_ptr<IContext> context;
  std::shared_ptr<IContext> external_context;
  std::string name;
  uint32_t slot_index = 0;
  bool registered = false;
  std::unique_ptr<SlotPool> pool;
};

}  // namespace nimort
