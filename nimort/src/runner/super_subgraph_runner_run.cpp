// The run: the variant the bound inputs select, the copies (or transforms) of the ports
// with their partial syncs, the kernel arguments, the runlists and the debug dumps
// around them.

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "nimort/super_subgraph_runner.h"
#include "runner/shared_dorv_runtime_pool.h"
#include "runner/super_subgraph_runner_internal.h"
#include "transform/tensor_transform.h"
#include "utils/bo_trace.h"
#include "utils/checked_access.h"
#include "utils/dtype.h"
#include "utils/fork_locks.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace nimort {

namespace super_runner {

std::vector<SuperSubgraphRunner::DynShapeLegendEntry> parse_dynshape_legend(std::string_view text) {
  std::vector<SuperSubgraphRunner::DynShapeLegendEntry> legend;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(';', start), text.size());
    const std::string_view entry = text.substr(start, end - start);
    start = end + 1;
    const size_t first = entry.find(':');
    if (first == std::string_view::npos) continue;
    const size_t second = entry.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    SuperSubgraphRunner::DynShapeLegendEntry item;
    item.name = std::string(entry.substr(0, first));
    item.input_idx = checked_stoull(entry.substr(first + 1, second - first - 1));
    item.shape_idx = checked_stoull(entry.substr(second + 1));
    legend.push_back(std::move(item));
  }
  return legend;
}

std::string build_dynamic_shape_run_key(const std::map<std::string, SuperSubgraphRunner::DORVRuntimeObj>& variants,
                                        const std::vector<SuperSubgraphRunner::DynShapeLegendEntry>& legend,
                                        const std::map<uint64_t, Tensor>& inputs) {
  const std::string first = variants.empty() ? std::string() : variants.begin()->first;
  if (variants.size() < 2 || legend.empty()) return first;
  // Inputs are placed by index: their number is one past the highest bound index.
  const uint64_t input_count = inputs.empty() ? 0 : inputs.rbegin()->first + 1;
  std::string key;
  for (const auto& entry : legend) {
    const auto bound = entry.input_idx < input_count ? inputs.find(entry.input_idx) : inputs.end();
    if (bound != inputs.end() && entry.shape_idx < bound->second.shape.size()) {
      key += entry.name + "_" + std::to_string(bound->second.shape[entry.shape_idx]) + "_";
    } else {
      NIMORT_LOG_WARN("build_dynamic_shape_run_key",
                      "[SuperSubgraphRunner] Invalid dynamic shape index (input_idx={}, shape_idx={})", entry.input_idx,
                      entry.shape_idx);
    }
  }
  return key.empty() ? first : key;
}

}  // namespace super_runner

namespace {

// The labels of a run name "run" as their function, whichever of its steps emits them.
#define RUN_LABEL_SITE \
  ::nimort::TraceSite { __FILE__, __LINE__, "run", ::nimort::BOTraceKind::RunMark }

// While a run goes on, runners that share memory buffers ("input", "output", "scratch")
// with this one wait: their ports would overwrite each other's bytes. The turns are
// taken in key order, so that two runners never wait for each other.
class SharedMemoryRunLock {
 public:
  explicit SharedMemoryRunLock(const std::map<std::string, std::shared_ptr<super_runner::TracedSharedBo>>& holders) {
    for (const auto& [name, holder] : holders) {
      if (holder && super_runner::is_shareable_kind(name)) holders_.push_back(holder);
    }
    for (const auto& holder : holders_) {
      locks_.push_back(take_turn(holder->run_turn(), "[SuperSubgraphRunner] run: a shared memory buffer's run lock"));
    }
  }

 private:
  // Declared first: the holders outlive the locks on their turns.
  std::vector<std::shared_ptr<super_runner::TracedSharedBo>> holders_;
  std::vector<std::unique_lock<platform::os::TurnLock>> locks_;
};

// One direction's ports of a variant as a run moves them: where each lies in its buffer,
// its transform (null: a plain copy) and its NPU-side tensor.
struct RunPorts {
  const std::vector<SuperSubgraphRunner::KernelArg>& args;
  const std::vector<std::unique_ptr<ITensorTransform>>& transforms;
  const std::vector<Tensor>& npu_tensors;
  dorv::bo buffer;

  // The port's bytes, or fewer when its NPU-side tensor is smaller.
  uint64_t sync_bytes(uint64_t i) const {
    const uint64_t npu_bytes = transforms[i] ? tensor_size_bytes(npu_tensors[i]) : args[i].size;
    return std::min(args[i].size, npu_bytes);
  }
};

// Copies (or, with a transform, converts) a port's tensor into another: the smaller of
// the two byte sizes for a copy.
void move_port_bytes(const Tensor& from, Tensor& to, ITensorTransform* transform, const char* direction,
                     uint64_t index) {
  const auto port = [&] { return std::string(direction) + " " + std::to_string(index); };
  if (transform != nullptr) {
    if (!transform->run(&from, &to)) {
      throw std::runtime_error("[SuperSubgraphRunner] transform of " + port() + " failed");
    }
    return;
  }
  const uint64_t bytes = std::min(tensor_size_bytes(from), tensor_size_bytes(to));
  if (bytes == 0) return;
  if (from.data == nullptr || to.data == nullptr) {
    throw std::runtime_error("[SuperSubgraphRunner] " + port() + " is bound without data");
  }
  std::memcpy(to.data, from.data, bytes);
}

RunPorts ports_of(const std::string& key,
                  const std::map<std::string, std::vector<SuperSubgraphRunner::KernelArg>>& args,
                  const std::map<std::string, std::vector<std::unique_ptr<ITensorTransform>>>& transforms,
                  const std::map<std::string, std::vector<Tensor>>& npu_tensors, std::mutex& page_lock,
                  const std::map<std::string, dorv::bo>& bos, const char* buffer_name) {
  dorv::bo buffer;
  {
    std::lock_guard<std::mutex> lock(page_lock);
    buffer = map_at(bos, buffer_name);
  }
  return RunPorts{map_at(args, key), map_at(transforms, key), map_at(npu_tensors, key), std::move(buffer)};
}

void check_bound_indices(const std::map<uint64_t, Tensor>& bound, size_t ports, const char* direction) {
  const auto outside = bound.lower_bound(ports);
  if (outside == bound.end()) return;
  const std::string text = "[SuperSubgraphRunner] " + std::string(direction) + " index " +
                           std::to_string(outside->first) + " is out of range (ports: " + std::to_string(ports) + ")";
  NIMORT_LOG_ERROR("run", "{}", text);
  throw std::runtime_error(text);
}

}  // namespace

void SuperSubgraphRunner::parse_dynshape_legend_attribute() {
  if (const auto text = zav_->getAttribute("pq.dynshape_legend")) {
    dynshape_legend_ = super_runner::parse_dynshape_legend(*text);
  }
}

void SuperSubgraphRunner::update_current_variant_key(const std::map<uint64_t, Tensor>& inputs) {
  current_variant_key = super_runner::build_dynamic_shape_run_key(rtobjs_, dynshape_legend_, inputs);
  NIMORT_LOG_INFO("update_current_variant_key", "update_current_variant_key: current_variant_key={}",
                  current_variant_key);
}

void SuperSubgraphRunner::select_variant(const std::map<uint64_t, Tensor>& inputs) {
  if (rtobjs_.empty()) throw std::runtime_error("[SuperSubgraphRunner] the archive has no variant");
  update_current_variant_key(inputs);
  if (rtobjs_.count(current_variant_key) == 0) {
    NIMORT_LOG_WARN("run", "dynshape key '{}' not found, using default '{}'", current_variant_key,
                    rtobjs_.begin()->first);
    current_variant_key = rtobjs_.begin()->first;
  }
}

void SuperSubgraphRunner::run() {
  ScopedBoTraceModelType model_type(model_type_);
  // The calling thread's bindings are this run's alone and gone after it, however it
  // ends: a failed run must not leave tensors the host may free for the next one.
  BoundTensors bound = take_bound_tensors();
  require_init("run");
  const std::unique_lock<platform::os::TurnLock> pool_lock = runtime_pool_->lock();
  take_over_abandoned_run();
  // Marks the run under way for the length of the run lock.
  struct RunMark {
    uint64_t& process;
    explicit RunMark(uint64_t& p) : process(p) { process = platform::os::process_identity(); }
    ~RunMark() { process = 0; }
  } run_mark{turns_->run_process};
  const SharedMemoryRunLock shared_memory_lock(shared_bos_);
  // The standby update is joined on every way out, before the pool's mutex goes.
  struct UpdateJoin {
    SuperSubgraphRunner* runner;
    ~UpdateJoin() { runner->join_update_after_run(); }
  } update_join{this};
  if (rtobjs_.empty()) throw std::runtime_error("[SuperSubgraphRunner] the archive has no variant");

  const TraceSite site = RUN_LABEL_SITE;
  const bool tracing = has_bo_trace_callback();
  const auto label = [&](const char* text) {
    if (tracing) emit_bo_trace_label(site, text);
  };

  refresh_const_runtime();
  label("    nimort.run [START]");
  prof_mark("run.total");

  label("      nimort.run.select_variant [START]");
  prof_mark("run.select_variant");
  select_variant(bound.inputs);
  const std::string key = current_variant_key;
  prof_mark("run.select_variant.end");
  label("      nimort.run.select_variant [END]");

  // Nothing is copied unless every bound tensor has a port.
  const size_t input_ports = map_at(input_npu_tensors_, key).size();
  if (bound.inputs.empty() && input_ports != 0) {
    NIMORT_LOG_ERROR("run", "{}", "run: no inputs");
    throw std::runtime_error("run: no inputs");
  }
  check_bound_indices(bound.inputs, input_ports, "input");
  check_bound_indices(bound.outputs, map_at(output_npu_tensors_, key).size(), "output");

  label("      nimort.run.prepare_inputs [START]");
  prof_mark("run.prepare_inputs");
  prepare_inputs(key, bound.inputs);
  prof_mark("run.prepare_inputs.end");
  label("      nimort.run.prepare_inputs [END]");

  label("      nimort.run.setup_or_update_kernel_args [START]");
  prof_mark("run.bind_args");
  const PreparedExecution pe = setup_or_update_kernel_args(key);
  prof_mark("run.bind_args.end");
  label("      nimort.run.setup_or_update_kernel_args [END]");

  execute_runlists(pe);

  label("      nimort.run.fetch_outputs [START]");
  prof_mark("run.fetch_outputs");
  fetch_outputs(key, bound.outputs);
  prof_mark("run.fetch_outputs.end");
  label("      nimort.run.fetch_outputs [END]");

  label("      nimort.run.cleanup [START]");
  if (pe.paged) finish_paged_run(pe);
  prof_mark("run.total.end");
  label("      nimort.run.cleanup [END]");
  label("    nimort.run [END]");
  ++iter_num;
}

void SuperSubgraphRunner::take_over_abandoned_run() {
  const uint64_t left_by = turns_->run_process;
  if (left_by == 0 || left_by == platform::os::process_identity()) return;
  // The run's thread is not in this process. Its standby update (if any) is not joined and
  // counts for nothing: the next paged run updates the standby slot again. What the run
  // set for its own length only goes back.
  join_update_thread();
  update_error_ = nullptr;
  updating_runlist_ = false;
  turns_->run_process = 0;
}

std::mutex& SuperSubgraphRunner::page_lock() const { return turns_->pages; }

void SuperSubgraphRunner::prepare_inputs(const std::string& key, const std::map<uint64_t, Tensor>& inputs) {
  if (inputs.empty()) return;
  const TraceSite site = RUN_LABEL_SITE;
  const bool tracing = has_bo_trace_callback();
  RunPorts ports = ports_of(key, input_args_, input_transforms_, input_npu_tensors_, page_lock(), bos_, "input");
  for (const auto& [i, bound] : inputs) {
    const std::string port = tracing ? "        nimort.run.input[" + std::to_string(i) + "]" : std::string();
    if (tracing) emit_bo_trace_label(site, port + ".memcpy [START]");
    // A copy of the descriptor: a transform may describe its output anew.
    Tensor npu = ports.npu_tensors[i];
    move_port_bytes(bound, npu, ports.transforms[i].get(), "input", i);
    if (tracing) {
      emit_bo_trace_label(site, port + ".memcpy [END]");
      emit_bo_trace_label(site, port + ".sync_h2d [START]");
    }
    ports.buffer.sync(dorv::host_to_device, ports.sync_bytes(i), ports.args[i].offset);
    if (tracing) emit_bo_trace_label(site, port + ".sync_h2d [END]");
  }
}

void SuperSubgraphRunner::fetch_outputs(const std::string& key, std::map<uint64_t, Tensor>& outputs) {
  if (outputs.empty()) return;
  const TraceSite site = RUN_LABEL_SITE;
  const bool tracing = has_bo_trace_callback();
  RunPorts ports = ports_of(key, output_args_, output_transforms_, output_npu_tensors_, page_lock(), bos_, "output");
  for (auto& [i, bound] : outputs) {
    const std::string port = tracing ? "        nimort.run.output[" + std::to_string(i) + "]" : std::string();
    if (tracing) emit_bo_trace_label(site, port + ".sync_d2h [START]");
    ports.buffer.sync(dorv::device_to_host, ports.sync_bytes(i), ports.args[i].offset);
    if (tracing) {
      emit_bo_trace_label(site, port + ".sync_d2h [END]");
      emit_bo_trace_label(site, port + ".memcpy [START]");
    }
    move_port_bytes(ports.npu_tensors[i], bound, ports.transforms[i].get(), "output", i);
    if (tracing) emit_bo_trace_label(site, port + ".memcpy [END]");
  }
}

void SuperSubgraphRunner::execute_runlists(const PreparedExecution& pe) {
  const TraceSite site = RUN_LABEL_SITE;
  const bool tracing = has_bo_trace_callback();
  const bool dumping = paged_ ? write_internal_bufs_ : rt_dbg_;
  std::string dump_dir;
  if (dumping) {
    dump_dir = "dump/" + super_runner::local_time_stamp(std::chrono::system_clock::now());
    NIMORT_LOG_INFO("run", "[DUMP] Debug mode enabled, dump directory: {}", dump_dir);
  }
  std::vector<dorv::runlist>& runlists = *pe.runlists;
  NIMORT_LOG_TRACE("run", "runlists_to_execute.size: {}", runlists.size());
  if (tracing) emit_bo_trace_label(site, "      nimort.run.execute_runlists [START]");
  prof_mark("run.execute");
  for (size_t i = 0; i < runlists.size(); ++i) {
    try {
      if (dumping) dump_runlist_args(dump_dir, i, "_pre", pe);
      const std::string name = tracing ? "        nimort.run.runlist[" + std::to_string(i) + "]" : std::string();
      if (tracing) {
        emit_bo_trace_label(site, name + ".execute_and_wait [START]");
        emit_bo_trace_label(site, name + ".submit [START]");
      }
      runlists[i].execute();
      if (tracing) {
        emit_bo_trace_label(site, name + ".submit [END]");
        emit_bo_trace_label(site, name + ".wait [START]");
      }
      const dorv::run::state state = runlists[i].wait(std::chrono::milliseconds(0));
      // A list that did not complete has not produced its outputs.
      if (state != dorv::run::state::completed) {
        throw std::runtime_error("runlist[" + std::to_string(i) + "] ended in state " + dorv::state_name(state));
      }
      if (tracing) {
        emit_bo_trace_label(site, name + ".wait [END]");
        emit_bo_trace_label(site, name + ".execute_and_wait [END]");
      }
      if (dumping) dump_runlist_args(dump_dir, i, "_post", pe);
      if (pe.staged && i + 1 < runlists.size()) update_dorv_runlist(true, i + 1);
    } catch (const std::exception& e) {
      NIMORT_LOG_ERROR("run", "runlist[{}] execute failed: {}", i, e.what());
      throw;
    }
  }
  prof_mark("run.execute.end");
  if (tracing) emit_bo_trace_label(site, "      nimort.run.execute_runlists [END]");
}

void SuperSubgraphRunner::dump_runlist_args(const std::string& dir, size_t runlist_index, const char* suffix,
                                            const PreparedExecution& pe) {
  if (paged_) {
    dump_paged_runlist_args(dir, runlist_index, suffix);
    return;
  }
  if (pe.runtime == nullptr || runlist_index >= pe.runtime->runs.size()) return;
  const DORVRuntimeObj& obj = map_at(rtobjs_, current_variant_key);
  const uint64_t op = pe.runtime->runs[runlist_index].op_idx;
  if (op >= obj.kernel_plans.size()) throw std::out_of_range("shared runtime op index is out of range");
  const uint64_t iter = static_cast<uint64_t>(static_cast<int64_t>(iter_num.load()));
  const std::string prefix = super_runner::kernel_dump_prefix(runlist_index);
  for (const KernelArg& arg : obj.kernel_plans[op]) {
    if (arg.is_scalar) continue;
    const auto found = bos_.find(arg.bo_key);
    if (found == bos_.end()) continue;
    uint64_t offset = arg.offset;
    if (arg.step != 0) offset += arg.step * (iter + super_runner::checked_state_value(state_table, arg.state_idx));
    dorv::bo buffer = found->second;
    const uint64_t size = arg.size != 0 ? arg.size : buffer.size();
    super_runner::dump_bo_slice(dir, prefix + "_arg" + std::to_string(arg.dorv_idx) + "_" + arg.bo_key, suffix, buffer,
                                offset, size);
  }
}

SuperSubgraphRunner::PreparedExecution SuperSubgraphRunner::setup_or_update_kernel_args(const std::string& key) {
  NIMORT_LOG_INFO("setup_or_update_kernel_args", "{}", "Runtime operation: setup_or_update_kernel_args");
  const bool was_prepared = prepared_keys_.count(key) != 0;
  if (!was_prepared) {
    prepare_page_runlist(0);
  } else if (iter_num.load() <= 0) {
    if (state_table_changed_) {
      NIMORT_LOG_INFO("setup_or_update_kernel_args", "{}", "got new state_table, need set synamic args again");
      struct OneRunlistMode {
        bool& flag;
        ~OneRunlistMode() { flag = false; }
      } one_runlist_mode{updating_runlist_};
      updating_runlist_ = true;
      update_dorv_runlist(false, 0);
      state_table_changed_ = false;
    }
    NIMORT_LOG_INFO("setup_or_update_kernel_args", "{}", "runlist setup already, do nothing");
  } else if (!paged_ && !map_at(rtobjs_, key).runtime.has_stage_groups) {
    NIMORT_LOG_TRACE("setup_or_update_kernel_args", "{}", "update_dorv_runlist sync");
    update_dorv_runlist(false, 0);
  }
  if (paged_) return prepare_paged_execution(key, was_prepared);

  VariantRuntime& rt = map_at(rtobjs_, current_variant_key).runtime;
  const bool staged = rt.has_stage_groups;
  if (staged && was_prepared) update_dorv_runlist(true, 0);
  resident_variant_key = current_variant_key;
  return PreparedExecution{&rt.runlists, &rt, rt.page_count, false, staged};
}

}  // namespace nimort
