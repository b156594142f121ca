// One request on one runner slot: the input phase, the kernel, the output phase, with
// their timing, the debug dumps, the external debugger and the per-request buffers.

#include <chrono>
#include <exception>
#include <optional>

#include "backend/content_store.h"
#include "profiling_glue/backend_consumer.h"
#include "runner/session_buffer_store.h"
#include "runner/session_slot_router.h"
#include "runner/subgraph_runner.h"
#include "utils/env.h"
#include "utils/errors.h"
#include "utils/init.h"
#include "utils/logger.h"
#include "utils/ml_debug_session.h"

namespace nimort {

namespace {

constexpr const char* kInputPhase = "NIMO_INPUT_TRANSFORMS";
constexpr const char* kKernelPhase = "NIMO_DORV_KERNEL_EXECUTE";
constexpr const char* kHwEvent = "NIMO_EXECUTE_HW";
constexpr const char* kOutputPhase = "NIMO_OUTPUT_TRANSFORMS";

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool events_on() { return halden_profiling() != 0 || wesk::profiling::is_enabled(); }

// The scope, profiling event and timing sample of one phase.
class PhaseTimer {
 public:
  PhaseTimer(const char* name, bool events, PerfStats* stats) : name_(name), stats_(stats), events_(events) {
    scope_ = wesk::profiling::begin_scope(name);
    event_start_ = events_ ? now_ns() : 0;
    if (stats_ != nullptr && perf_timing_enabled()) sample_start_ = now_ns();
  }
  void end() {
    wesk::profiling::end_scope(name_, scope_, nullptr);
    if (events_) {
      const int64_t start = event_start_;
      wesk::profiling::record_event(0, name_, static_cast<uint64_t>((now_ns() - start) / 1000), &start, "us", "", 0);
    }
    if (sample_start_) stats_->records.push_back({name_, (now_ns() - *sample_start_) / 1000});
  }

 private:
  const char* name_;
  PerfStats* stats_;
  wesk::profiling::Scope scope_;
  bool events_;
  int64_t event_start_ = 0;
  std::optional<int64_t> sample_start_;
};

// Releases the per-request buffers when the request ends, however it ends.
struct ReleaseAtEnd {
  SubGraphRunner::Impl* slot;
  ~ReleaseAtEnd() {
    if (slot != nullptr) slot->release_execute_buffers_noexcept();
  }
};

}  // namespace

DumpContext SubGraphRunner::Impl::make_debug_dumper() const {
  DumpContext dump;
  dump.zav_view = view;
  dump.config = &config;
  dump.buffers = &buffers;
  dump.inputs = &input_ptrs;
  dump.outputs = &output_ptrs;
  dump.subgraph_name = subgraph_name;
  dump.subgraph_index = subgraph_index;
  dump.run_index = run_count;
  return dump;
}

const ExternalBinding* SubGraphRunner::Impl::supplied_external(uint64_t buffer_index, const char* kind,
                                                               uint64_t port) const {
  const ExternalBinding* external = external_binding_for(buffer_index);
  if (external != nullptr && external->data == nullptr) {
    NIMORT_THROW(format_message("External pointer for kernel_arg_idx={} ({} {}) not supplied before run()",
                                buffers[buffer_index]->info().kernel_arg_idx, kind, port));
  }
  return external;
}

void SubGraphRunner::Impl::execute() {
  if (!initialized || !backend) NIMORT_THROW("SubGraphRunner::execute - init() must be called before execute()");
  ReleaseAtEnd release{nullptr};
  if (config.eager_bo_dealloc) {
    release.slot = this;
    ensure_execute_buffers();
  }
  const bool dump_all = dump_all_subgraphs_enabled();
  const bool has_external = !external_bindings.empty();
  PerfStats* stats = perf_stats ? &perf_stats->stats() : nullptr;
  // Asked once per request: without a provider every question looks for one anew.
  const bool events = events_on();

  PhaseTimer input_phase(kInputPhase, events, stats);
  for (size_t j = 0; j < input_ptrs.size(); ++j) {
    if (peer_inputs[j].peer_fed) {
      feed_peer_input(j);
      continue;
    }
    const uint64_t buffer_index = input_ports[j].buffer_index;
    if (const ExternalBinding* external = has_external ? supplied_external(buffer_index, "input", j) : nullptr) {
      external->buffer->sync_to_device();
      NIMORT_LOG_TRACE("execute", "Skipping input transform for external buffer (zero-copy), buffer_idx={}",
                       buffer_index);
      continue;
    }
    if (input_ptrs[j] == nullptr) {
      NIMORT_THROW(format_message("Input tensor at index {} not bound. Call bind_input() before execute()", j));
    }
    input_transforms[j]->run(input_ptrs[j], &input_ports[j]);
    buffers[buffer_index]->sync_to_device();
  }
  input_phase.end();

  if (dump_all) make_debug_dumper().dump_phase("pre");

  void* hw_handle = context ? static_cast<void*>(context->hw_context()) : nullptr;
  PhaseTimer kernel_phase(kKernelPhase, events, stats);
  const int64_t hw_start = events ? now_ns() : 0;
  ml_debug::DebugSession debug(context.get(), &buffers);
  debug.start_client_if_early();
  try {
    backend->execute();
  } catch (...) {
    if (dump_on_exec_failure_enabled() || dump_all) make_debug_dumper().dump_phase("fail");
    if (backend->kind() != BackendKind::DORV) throw;
    if (!debug.suppress_on_mldebug_done()) {
      sleep_on_dorv_execute_failure();
      throw;
    }
    NIMORT_LOG_WARN("execute", "{}",
                    "SubGraphRunner::execute - suppressing NPU failure for Vexscope; output tensors are not updated");
    // The debugger has had the failure; the request still failed, and the caller must
    // not read outputs that were never written.
    NIMORT_THROW("SubGraphRunner::execute - NPU failure handed to the ML debugger; output tensors are not updated");
  }
  if (events) {
    wesk::profiling::record_event_with_ids(0, kHwEvent, static_cast<uint64_t>((now_ns() - hw_start) / 1000),
                                           &hw_start, "us", name, reinterpret_cast<uint64_t>(hw_handle), 2, 0);
  }
  kernel_phase.end();

  PhaseTimer output_phase(kOutputPhase, events, stats);
  for (size_t i = 0; i < output_ptrs.size(); ++i) {
    if (device_only_outputs[i]) continue;
    const uint64_t buffer_index = output_ports[i].buffer_index;
    if (const ExternalBinding* external = has_external ? supplied_external(buffer_index, "output", i) : nullptr) {
      external->buffer->sync_from_device();
      NIMORT_LOG_TRACE("execute", "Skipping output transform for external buffer (zero-copy), buffer_idx={}",
                       buffer_index);
      continue;
    }
    buffers[buffer_index]->sync_from_device();
    output_transforms[i]->run(&output_ports[i], output_ptrs[i]);
  }
  output_phase.end();

  if (dump_all) make_debug_dumper().dump_phase("post");
  ++run_count;
  NIMORT_LOG_DEBUG("execute", "{}", "SubGraphRunner::execute completed");
}

void SubGraphRunner::Impl::ensure_execute_buffers() {
  if (!config.eager_bo_dealloc) return;
  std::unique_ptr<zav::ISubgraphView> sg = subgraph_view();
  if (!sg) NIMORT_THROW("SubGraphRunner::ensure_execute_buffers - no subgraph");
  buffers = allocator->allocate_buffers(*sg, config.session_id, &external_bindings, &arg_to_buffer_index, &buffers);
  backend->setup_runs(buffers);
  refresh_transform_staging();
}

void SubGraphRunner::Impl::release_execute_buffers() {
  if (!config.eager_bo_dealloc) return;
  backend->setup_runs({});
  const size_t n = buffers.size();
  auto same = [](const std::shared_ptr<IBuffer>& a, const std::shared_ptr<IBuffer>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  };
  std::vector<bool> marked(n, false);
  for (size_t i = 0; i < n; ++i) {
    const std::shared_ptr<IBuffer>& b = buffers[i];
    if (!b || b->info().has_parent()) continue;
    bool keep = false;
    long held = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!buffers[k] || !same(buffers[k], b)) continue;
      ++held;
      if (k < buffer_metadata.size() && buffer_metadata[k].source_type == SrcType::MMapFile) keep = true;
    }
    for (const auto& [arg, binding] : external_bindings) {
      if (!binding.buffer || !same(binding.buffer, b)) continue;
      ++held;
      if (arg == b->info().kernel_arg_idx) keep = true;
    }
    if (b.use_count() > held) keep = true;
    marked[i] = !keep;
  }
  for (size_t i = 0; i < n; ++i) {
    if (!buffers[i] || !buffers[i]->info().has_parent()) continue;
    for (size_t k = 0; k < n; ++k) {
      if (marked[k] && !buffers[k]->info().has_parent() && same(buffers[i], buffers[k])) marked[i] = true;
    }
  }
  // Output buffers are published for peers of the session, whose peer-fed inputs may read
  // them after this runner's part of the request: they go when the request has run in
  // every runner of the session (or failed), not now.
  std::vector<std::shared_ptr<void>> holders;
  for (const PortBinding& port : output_ports) {
    const uint64_t i = port.buffer_index;
    if (i >= n || !marked[i]) continue;
    if (std::shared_ptr<IBuffer> parent = buffers[i]->parent.lock()) holders.push_back(std::move(parent));
    holders.push_back(buffers[i]);
  }
  if (!holders.empty()) SessionSlotRouter::hold_until_request_ends(route(), std::move(holders));
  for (size_t i = 0; i < n; ++i) {
    if (marked[i]) buffers[i].reset();
  }
  session_buffer_store().prune_expired();
  content_store().prune_expired();
}

void SubGraphRunner::Impl::release_execute_buffers_noexcept() noexcept {
  try {
    release_execute_buffers();
  } catch (const std::exception& e) {
    NIMORT_LOG_ERROR("release_execute_buffers", "Failed to release execute-scoped BOs: {}", e.what());
  } catch (...) {
    NIMORT_LOG_ERROR("release_execute_buffers", "{}", "Failed to release execute-scoped BOs");
  }
}

}  // namespace nimort
