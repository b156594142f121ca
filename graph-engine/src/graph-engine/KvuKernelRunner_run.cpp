// KvuKernelRunner: the run sequence, the device run with its failure handler, the
// intermediate memory of memory-reduction level 1, the trace events and the memory report.

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <typeinfo>

#include "graph-engine/KvuKernelRunner.hpp"
#include "graph-engine/KvuKernelRunner_internal.hpp"
#include "graph-engine/layer_dump_client.hpp"
#include "graph-engine/step_events.hpp"
#include "platform/os/process_memory.h"
#include "wesk/trace/trace.h"

using GraphEngine::internal::ProfiledStep;

namespace GraphEngine {

// Does nothing when tracing is off or the trace class is not known, so callers need no test of
// their own.
void emit_runner_event(const char* class_name, const std::string& subgraph, int batch, std::uint64_t workload,
                       std::uint64_t depth) {
  namespace trace = brelan::ai::trace;
  if (!trace::is_enabled()) return;
  if (const trace::traceclass* cls = trace::find_traceclass(class_name)) cls->trace(subgraph, batch, workload, depth);
}

// Callers send state 1 before device work and 0 after it; the number is cast to the trace state
// unchecked.
void emit_controller_event(const char* class_name, int state, int device_core_idx, int hwconuter) {
  namespace trace = brelan::ai::trace;
  if (!trace::is_enabled()) return;
  if (const trace::traceclass* cls = trace::find_traceclass(class_name)) {
    cls->trace(static_cast<trace::state>(state), device_core_idx, hwconuter);
  }
}

// The figures are shifted right by 10 to turn bytes into KB, so 1048576 is logged as 1024. Failing
// to read them is only a warning and does not disturb the job.
void log_process_memory(const std::string& label) {
  const std::optional<platform::os::ProcessMemory> figures = platform::os::process_memory();
  if (!figures) {
    LOG(WARNING) << "Failed to get memory size";
    return;
  }
  if (!label.empty()) {
    KVU_LOG << label << ": ";
  }
  KVU_LOG << "(Working Set): " << (figures->working_set >> 10) << " KB";
  KVU_LOG << "(Pagefile Usage): " << (figures->pagefile_usage >> 10) << " KB";
  KVU_LOG << "(Peak Working Set): " << (figures->peak_working_set >> 10) << " KB";
}

}  // namespace GraphEngine

namespace {

// The run-time type name of the exception, demangled where the ABI can.
std::string type_name_of(const std::exception& error) {
  // typeid on the reference gives the dynamic type, so a derived exception is reported under its
  // own name.
  const char* mangled = typeid(error).name();
  int status = 0;
  // __cxa_demangle returns malloc memory, hence std::free as the deleter. If it fails, the mangled
  // name is used.
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(mangled);
}

// What a device run reports when its wait ends in another state than completed.
class RunStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// The mode decides how a failed run ends. Mode 0 reports a fatal error at once, modes 1 and 2 do
// so after a pause, and mode 3 waits for the dump client instead. Setting
// ZOLT_DISABLE_ML_DEBUG_HANG to something other than "0" skips the pause and the fatal error in
// modes 0 to 2. The function can therefore return, and device_run throws afterwards.
void KvuKernelRunner::handle_run_failure(const std::exception& error, const std::string& layer_name) {
  const std::string hang = GraphEngine::get_env_or_default("ZOLT_DISABLE_ML_DEBUG_HANG", "0");
  LOG(WARNING) << "DORV run exception...";
  const int mode = GraphEngine::ENABLE_ML_DEBUG;
  const auto timeout = [&] {
    LOG(FATAL) << "KVU timeout: " << "(Exception type: " << type_name_of(error) << "), Timeout layer name:["
               << layer_name << "], " << error.what();
  };
  if (mode < 0 || mode > 3) LOG(FATAL) << "Invalid ML DEBUG MODE: " << mode;
  std::unique_ptr<LayerDumpClient> client;
  // Created before the pause or the join so that it exists during them. Without an intermediate
  // buffer it receives a null pointer.
  if (mode == 2 || mode == 3) {
    client = std::make_unique<LayerDumpClient>(intermediate_.empty() ? nullptr : &intermediate_[0],
                                               GraphEngine::layer_dump_port());
  }
  if (mode == 1 || mode == 2) {
    if (hang == "0") {
      // In mode 2 the debugger fetches dumps through the client meanwhile.
      std::this_thread::sleep_for(GraphEngine::ml_debug_hang());
      timeout();
    }
  } else if (mode == 3) {
    client->join();
  } else if (hang == "0") {
    timeout();
  }
  client.reset();
}

// In the ELF flow the run already carries its arguments from init_run_obj_patch, and instructions
// and instruction_words are not used. Otherwise all eight arguments are bound here.
void KvuKernelRunner::device_run(dorv::run& run, dorv::bo& instructions, std::int32_t instruction_words,
                                 const std::string& layer_name) {
  // A dry run returns before any binding, start or profiling event, and counts as success.
  if (GraphEngine::ZOLT_DORV_CU_DRY_RUN != 0) return;
  const dorv::bo none;
  const dorv::bo& intermediate = intermediate_.empty() ? none : intermediate_[0];
  KVU_LOG << " KVU runner kernel run, input: " << input_.address() << ",  out: " << output_.address()
          << ",  parameter: " << parameter_.address() << ",  inter: " << intermediate.address();
  const auto scope = brelan::ai::profiling::begin_scope("KERNEL_RUN");
  const bool timed = GraphEngine::HALDEN_PROFILING != 0 || brelan::ai::profiling::is_enabled();
  const std::int64_t start_ns = timed ? GraphEngine::internal::steady_now_ns() : 0;

  // Binding before each start is needed because one run object serves several superlayers in debug
  // mode, each with its own instruction buffer and word count.
  if (!elf_flow_) {
    run.set_arg_at_index(0, std::uint64_t{1});
    run.set_arg_at_index(1, input_);
    run.set_arg_at_index(2, parameter_);
    run.set_arg_at_index(3, output_);
    run.set_arg_at_index(4, intermediate);
    run.set_arg_at_index(5, instructions);
    run.set_arg_at_index(6, instruction_words);
    run.set_arg_at_index(7, bo_mc_);
  }
  std::string failure;
  try {
    run.start();
    const dorv::run::state state = run.wait2(std::chrono::milliseconds(0));
    if (state != dorv::run::state::completed) {
      // Thrown inside the try so that a bad end state takes the same path as an exception from the
      // library.
      throw RunStateError("kernel run ended in state " + dorv::state_name(state));
    }
  } catch (const std::exception& error) {
    // The scope is closed before the handler runs, since the handler may end the process.
    if (scope.active) brelan::ai::profiling::end_scope("KERNEL_RUN", scope, "");
    handle_run_failure(error, layer_name);
    // The handler returned: the run failed all the same, and the caller must know.
    throw std::runtime_error("KVU run failed: (Exception type: " + type_name_of(error) + "), layer name:[" +
                             layer_name + "], " + error.what());
  }

  if (scope.active) brelan::ai::profiling::end_scope("KERNEL_RUN", scope, "");
  if (timed) {
    // Nanoseconds to whole microseconds, rounded down: 2500999 ns is recorded as 2500.
    const std::int64_t elapsed_us = (GraphEngine::internal::steady_now_ns() - start_ns) / 1000;
    void* context = attrs_->get_attr<dorv::hw_context*>("dorv_hw_context")->native_handle();
    brelan::ai::profiling::record_event(0, "KERNEL_RUN", elapsed_us, &start_ns, "us", subgraph_->get_name(), context);
  }
  KVU_LOG << " KVU runner kernel done";
}

// Outside debug mode one device run covers the whole PDI. In debug mode the same run object is
// started once per superlayer, so the records must be in execution order.
void KvuKernelRunner::run_pdi(std::size_t pdi) {
  const std::vector<SuperlayerInfo>& records = dbg_layers_.at(pdi);
  if (!debug_mode_) {
    const SuperlayerInfo& record = records.at(0);
    GraphEngine::emit_runner_event("kvu-runner", record.name, 1, record.workload,
                                   static_cast<std::uint64_t>(record.depth));
    GraphEngine::emit_controller_event("kvu-controller", 1, 0, 0);
    if (elf_flow_) {
      // bo_mc_ and 0 only fill the parameters here; device_run does not read them in the ELF flow.
      device_run(runs_.at(pdi), bo_mc_, 0, record.name);
      // With the memory planner enabled the superlayer outputs are not dumped; run_phases dumps
      // the outputs of record 0 instead.
      if (dump_mode_ && !enable_ddr_memory_planner_) {
        for (std::size_t k = 1; k < records.size(); ++k) {
          KVU_LOG << " KVU runner dump superlayer tensor, layer_index: " << k << ",  name: " << records[k].name;
          for (const SuperlayerTensor& output : records[k].outputs) dump_superlayer_tensor(output, 1);
        }
      }
    } else {
      // instruction_bos_ and mc_code_words_ are indexed by PDI like runs_, and at() throws if one
      // of them is shorter.
      device_run(runs_.at(pdi), instruction_bos_.at(pdi), static_cast<std::int32_t>(mc_code_words_.at(pdi)),
                 record.name);
    }
    GraphEngine::emit_controller_event("kvu-controller", 0, 0, 0);
    return;
  }
  // Debug mode: each superlayer on its own with its own control code, its outputs dumped
  // right after it.
  for (std::size_t k = 1; k < records.size(); ++k) {
    // A copy, because the records are const here and device_run takes the code buffer by non-const
    // reference.
    SuperlayerInfo record = records[k];
    GraphEngine::emit_runner_event("kvu-runner", record.name, 1, record.workload,
                                   static_cast<std::uint64_t>(record.depth));
    GraphEngine::emit_controller_event("kvu-controller", 1, 0, 0);
    // A superlayer without control code is not run, but its trace events and dumps still happen.
    // The word count is bytes / 4, so a 4096-byte buffer gives 1024.
    if (record.code_bo && record.code_bo.size() != 0) {
      device_run(runs_.at(pdi), record.code_bo, static_cast<std::int32_t>(record.code_bo.size() / 4), record.name);
    }
    GraphEngine::emit_controller_event("kvu-controller", 0, 0, 0);
    if (dump_mode_) {
      for (const SuperlayerTensor& output : record.outputs) dump_superlayer_tensor(output, 1);
    }
  }
}

// A non-empty list counts as allocated. A job that threw before its release step leaves its buffer
// behind, and the next job uses it again.
void KvuKernelRunner::allocate_run_intermediate() {
  if (!intermediate_.empty()) return;
  intermediate_.resize(1);
  try {
    intermediate_[0] = allocate_intermediate(static_cast<std::size_t>(intermediate_size_));
  } catch (...) {
    // No empty entry stays behind: the next run allocates again.
    intermediate_.clear();
    throw;
  }
}

void KvuKernelRunner::dynamic_memory_deallocation() {
  if (mem_reduce_ != 1) return;
  GraphEngine::log_process_memory("before swap intermediate");
  KVU_LOG << "KVU runner dynamic memory deallocation of intermediate buffer: "
          << (intermediate_.empty() ? 0 : intermediate_[0].size());
  // Swapping with an empty vector destroys the entries and also gives up the vector's storage. The
  // next job finds the list empty, allocates anew and rebuilds its runs.
  std::vector<dorv::bo>().swap(intermediate_);
  GraphEngine::log_process_memory("after swap intermediate");
}

// Tells the copy steps that a caller's buffer already lies in the runner's own memory, so copying
// is skipped. Only the start address is tested.
bool KvuKernelRunner::owns_host_memory(std::uint64_t address) const {
  const auto inside = [address](const dorv::bo& bo) {
    if (!bo || bo.size() == 0) return false;
    const auto first = reinterpret_cast<std::uint64_t>(bo.map());
    // Subtracting instead of computing first + size avoids overflow. For a buffer at 0x1000 of
    // 0x100 bytes, 0x10FF is inside and 0x1100 is not.
    return address >= first && address - first < bo.size();
  };
  if (inside(input_) || inside(output_) || inside(pad_input_bo_)) return true;
  for (const auto* list : {&user_input_bos_, &user_output_bos_, &user_input_sub_bos_, &user_output_sub_bos_}) {
    for (const std::unique_ptr<dorv::bo>& bo : *list) {
      if (bo && inside(*bo)) return true;
    }
  }
  return inside(user_input_bo_) || inside(user_output_bo_);
}

namespace {

// Copies up to `size` bytes between host memory and [offset, ...) of a buffer object's
// host view, never past the buffer object's end.
std::size_t bounded(const dorv::bo& bo, std::int64_t offset, std::size_t size) {
  // Only the count is worked out here; the memcpy is done by the callers, which skip it on 0. In a
  // buffer of 1000 bytes, offset 900 and size 256 give 100, and a negative offset gives 0.
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= bo.size()) return 0;
  return std::min<std::size_t>(size, bo.size() - static_cast<std::size_t>(offset));
}

}  // namespace

// Buffers and tensors are paired by position, and surplus entries on either side are ignored. This
// writes host memory only, so the sync to the device must follow.
void KvuKernelRunner::copy_inputs_in(const Buffers& inputs) {
  for (std::size_t i = 0; i < inputs.size() && i < input_tensors_.size(); ++i) {
    wesk::TensorBuffer* buffer = inputs[i];
    if (buffer == nullptr) continue;
    const tarq::Tensor* tensor = input_tensors_[i];
    const auto pad = pad_infos_.find(tensor->get_name());
    if (padNeeded_ && pad != pad_infos_.end() && pad->second.pad_needed) continue;  // INPUT_PAD read it
    const auto [address, size] = buffer->data({});
    if (address == 0 || owns_host_memory(address)) continue;
    const std::int32_t reg_id = GraphEngine::internal::tensor_int(tensor, "reg_id");
    const std::int32_t ddr_addr = GraphEngine::internal::tensor_int(tensor, "ddr_addr");
    // An input in register 3 lives in output_, which is why the SYNC_INPUT_BO phase chooses the
    // sync direction of output_ by the same test.
    const dorv::bo& target = reg_id == 3 ? output_ : input_;
    const std::size_t n = bounded(target, ddr_addr, std::min<std::size_t>(size, tensor->get_data_size()));
    if (n != 0) std::memcpy(target.map<char*>() + ddr_addr, reinterpret_cast<const void*>(address), n);
  }
}

// Reads host memory, so it must run after output_ was synced back and the depad has been applied.
void KvuKernelRunner::copy_outputs_out(const Buffers& outputs) {
  for (std::size_t i = 0; i < outputs.size() && i < output_tensors_.size(); ++i) {
    wesk::TensorBuffer* buffer = outputs[i];
    if (buffer == nullptr) continue;
    const auto [address, size] = buffer->data({});
    if (address == 0 || owns_host_memory(address)) continue;
    const tarq::Tensor* tensor = output_tensors_[i];
    // The dense bytes: where the depad compacted them, else the output's place in output_.
    const dorv::bo* source = &output_;
    std::int64_t offset = GraphEngine::internal::tensor_int(tensor, "ddr_addr");
    // There is no early exit, so with several records of the same name the last one decides.
    for (const DepadInfo& record : depad_infos_) {
      if (record.name == tensor->get_name()) {
        source = &record.bo;
        offset = record.offset;
      }
    }
    const std::size_t n = bounded(*source, offset, std::min<std::size_t>(size, tensor->get_data_size()));
    if (n != 0) std::memcpy(reinterpret_cast<void*>(address), source->map<const char*>() + offset, n);
  }
}

// Called while the job turn is held, before any phase. Outside level 1 the runs are rebuilt at
// once, because level 0 has no later step that would do it.
void KvuKernelRunner::renew_after_lost_job() {
  KVU_LOG << "KVU runner: the last job was cut off (its thread is not in this process); its runs are made anew";
  if (mem_reduce_ == 1) {
    // The next job allocates it and prepares its runs, as every job of level 1 does.
    intermediate_.clear();
    return;
  }
  init_run_obj_patch();
}

void KvuKernelRunner::run(const Buffers& inputs, const Buffers& outputs) {
  // Held to the end of the function, so jobs on this turn follow one another and job_under_way_ is
  // read and set under it.
  const JobTurn turn(job_turn(), "a job of this KVU kernel runner");
  // A mark still set at this point means that the previous job never reached its end. If the
  // renewal throws, the mark stays and the next job tries again.
  if (job_under_way_) renew_after_lost_job();
  job_under_way_ = true;
  // A job that throws ends here too; only a job whose thread is gone leaves the mark.
  struct Ended {
    // ended is declared after turn and so destroyed before it: the mark is cleared while the turn
    // is still held.
    bool& under_way;
    ~Ended() { under_way = false; }
  } ended{job_under_way_};
  run_phases(inputs, outputs);
}

// The order of the phases carries the data: allocate, patch, pad, copy and sync in, run, sync out,
// depad, copy out, release. An exception in one phase skips all later ones.
void KvuKernelRunner::run_phases(const Buffers& inputs, const Buffers& outputs) {
  const auto phase = [](const char* name, auto&& work) {
    ProfiledStep step(name);
    work();
    // Reached only when the work returned normally.
    step.finish();
  };
  const bool user_buffers = user_buffer_mode();

  phase("RMM_LAZY_INITIALIZATION", [] {
    // Construction refuses lazy initialization: this system has no RMM.
  });
  phase("ENABLE_DYNAMIC_MEMORY_DEALLOCATION", [] {});
  // Must precede INIT_RUN_OBJ_PATCH, which puts the address of the intermediate buffer into the
  // control packet or binds it to the runs.
  phase("INTERMEDIATE_BUFFER_ALLOCATION", [&] {
    if (mem_reduce_ != 1) return;
    KVU_LOG << "enable_dynamic_memory_deallocation 1";
    allocate_run_intermediate();
  });
  phase("INIT_RUN_OBJ_PATCH", [&] {
    // At level 0 the runs made earlier are kept, since no phase here replaces the intermediate
    // buffer.
    if (mem_reduce_ > 0) init_run_obj_patch();
  });
  phase("INPUT_PAD", [&] {
    if (!padNeeded_) return;
    for (wesk::TensorBuffer* buffer : inputs) {
      if (buffer == nullptr) continue;
      const auto source = reinterpret_cast<const std::uint8_t*>(buffer->data({}).first);
      const std::string name = buffer->get_tensor()->get_name();
      // operator[] adds an entry for a name that is not in the map yet.
      PadInfo& info = pad_infos_[name];
      KVU_LOG << " KVU runner input pad for " << name << ", pad needed " << info.pad_needed
              << ", input tensor reg = " << buffer->get_tensor()->get_attr<std::int32_t>("reg_id");
      if (!info.pad_needed) continue;
      auto* destination = info.sub_bo.map<std::uint8_t*>();
      Profiler::Scope timer(info.profiler.get());
      const auto dynamic = align_unalign_.find(name);
      // A null entry counts as absent and falls back to fastPad.
      if (dynamic != align_unalign_.end() && dynamic->second) {
        KVU_LOG << " KVU runner input pad (AlignUnalignDynamic) for " << name;
        dynamic->second->run(source, destination);
      } else {
        KVU_LOG << " KVU runner input pad (legacy fastPad) for " << name;
        GraphEngine::fastPad(source, destination, info.padded_shape, info.dst_slices);
      }
    }
  });
  phase("SYNC_INPUT_BO", [&] {
    // Done even in user buffer mode, where the syncs are skipped. It must come before the sync, or
    // the device would read the old bytes.
    copy_inputs_in(inputs);
    if (user_buffers) return;
    input_.sync(dorv::host_to_device, input_.size(), 0);
    // An input in register 3 was written on the host: reading output_ back would lose it.
    const bool input_in_output = std::any_of(input_tensors_.begin(), input_tensors_.end(), [](const tarq::Tensor* t) {
      return t->has_attr("reg_id") && t->get_attr<std::int32_t>("reg_id") == 3;
    });
    output_.sync(input_in_output ? dorv::host_to_device : dorv::device_to_host, output_.size(), 0);
  });
  phase("DEBUG_MODE_AND_ELF_FLOW_CHECK", [&] {
    // The ELF flow and debug mode send their start events in run_pdi.
    if (debug_mode_ || elf_flow_) return;
    const SuperlayerInfo& record = dbg_layers_.at(0).at(0);
    GraphEngine::emit_runner_event("kvu-runner", record.name, 1, record.workload,
                                   static_cast<std::uint64_t>(record.depth));
    GraphEngine::emit_controller_event("kvu-controller", 1, 0, 0);
  });
  phase("DUMP_MODE_CHECK", [&] {
    if (!dump_mode_) return;
    // The inputs are the same in the record 0 that build_record_zero gives each PDI, so those of
    // PDI 0 suffice.
    for (const SuperlayerTensor& input : dbg_layers_.at(0).at(0).inputs) dump_superlayer_tensor(input, 0);
  });
  phase("PDI_ITER_LOOP", [&] {
    // Runs go one after another, each waited for inside device_run. A failure throws and leaves
    // the remaining ones unstarted.
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      Profiler::Scope timer(i < kernel_profilers_.size() ? kernel_profilers_[i].get() : nullptr);
      run_pdi(i);
    }
  });
  phase("DEBUG_MODE_AND_ELF_FLOW_CHECK_2", [&] {
    if (debug_mode_) return;
    const std::vector<SuperlayerTensor>& outputs = dbg_layers_.at(0).at(0).outputs;
    if (dump_mode_ && enable_ddr_memory_planner_) {
      for (const SuperlayerTensor& output : outputs) dump_superlayer_tensor(output, 1);
    }
    if (elf_flow_ && dump_mode_ && !dbg_layers_.at(0).empty()) {
      for (const SuperlayerTensor& output : outputs) dump_superlayer_tensor(output, 1);
    }
    // Pairs with the start event sent in DEBUG_MODE_AND_ELF_FLOW_CHECK.
    if (!elf_flow_) GraphEngine::emit_controller_event("kvu-controller", 0, 0, 0);
  });
  phase("DUMP_MODE_AND_DUMP_BO_MODE_CHECK", [&] {
    // The intermediate buffer must still exist here: at level 1 it is released only near the end.
    if (!dump_mode_ && !dump_bo_mode_) return;
    dump_intermediate_buffer();
    dump_input_buffer();
    dump_output_buffer();
  });
  phase("SYNC_OUTPUT_BO", [&] {
    // Needed before the depad and the copy out, which work on the host view of the results.
    if (!user_buffers) output_.sync(dorv::device_to_host, output_.size(), 0);
  });
  phase("OUTPUT_DEPAD", [&] {
    if (!bypass_cpu_) {
      for (const DepadInfo& record : depad_infos_) apply_depad(record);
    }
    copy_outputs_out(outputs);
  });
  // Runs after the dumps and the copies, and only when nothing threw before it.
  phase("ENABLE_DYNAMIC_MEMORY_DEALLOCATION_2", [&] { dynamic_memory_deallocation(); });
  phase("DYNAMIC_KERNEL_DESTROY", [] {});
  phase("RMM_BUFFER_CLEAR", [] {});
}
