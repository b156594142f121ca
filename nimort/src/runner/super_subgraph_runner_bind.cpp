// Argument binding of the shared variant runtimes (models without paged ops): the set-up
// of a variant's runlists with the index of its stepped, scalar and const arguments, and
// the binding of kernel arguments into the runner's buffers before each run.

#include <algorithm>
#include <stdexcept>
#include <string>

#include "nimort/super_subgraph_runner.h"
#include "runner/super_subgraph_runner_internal.h"
#include "utils/bo_trace.h"
#include "utils/checked_access.h"
#include "utils/logger.h"

namespace nimort {

// Points kernel arguments at the runner's buffers and keeps that cheap from run to run. A set-up
// selects a variant, binds its arguments in full through update_dorv_runlist, and then indexes
// those that change between runs. Later updates of the same variant set just the indexed
// arguments, unless the variant, the const data or the caller calls for a full pass. Each argument
// ends in set_run_argument, which computes its scalar value or its buffer slice from the iteration
// number and the state table. Paged models branch off to set-up and update functions of their own.
SuperSubgraphRunner::ArgBinding SuperSubgraphRunner::make_arg_binding(const RunEntry& entry, const KernelArg& arg,
                                                                      uint64_t run_index) {
  // External buffers are looked up again at every binding: the host may replace them.
  dorv::bo* bo = arg.is_ext_buffer ? nullptr : resolve_arg_bo(arg);
  // The binding holds addresses, not copies: of the argument in its kernel plan and of the buffer
  // in the runner's map. Both must stay in place for as long as the stored lists are used.
  return ArgBinding{entry.run, bo, &arg, run_index};
}

void SuperSubgraphRunner::setup_page_runlist(size_t page_count) {
  require_init("setup_page_runlist");
  // The set-up binds runs to pages 0 to page_count: pages the runner does not have would
  // only size the run pool for nothing.
  const uint64_t pages = std::max<uint64_t>(page_count_.load(), 1);
  // page_count acts as a last index here: with 4 pages, 0 to 3 pass and 4 is refused. A page count
  // of zero is taken as one, so 0 still passes.
  if (paged_ && page_count >= pages) {
    throw std::out_of_range("setup_page_runlist: page_count " + std::to_string(page_count) +
                            " is past the last page (pages: " + std::to_string(pages) + ")");
  }
  // Paged set-ups take the variant of the calling thread's bindings; the others keep the
  // variant of the last run, and before any run take the one the bindings select.
  if (paged_ || current_variant_key.empty()) select_variant(bound_inputs_copy());
  prepare_page_runlist(page_count);
}

// For shared runtimes, makes or finds the variant's runtime, binds it fully and then builds the
// index once per runtime.
void SuperSubgraphRunner::prepare_page_runlist(size_t page_count) {
  ScopedBoTraceModelType model_type(model_type_);
  if (paged_) {
    setup_paged_runlist(page_count);
    return;
  }
  NIMORT_LOG_INFO("setup_page_runlist", "{}", "Shared runtime operation: setup_page_runlist");
  VariantRuntime& rt = prepare_shared_runtime(current_variant_key, false);
  DORVRuntimeObj& obj = map_at(rtobjs_, current_variant_key);
  // The full pass must come first: arguments left out of the index keep the value they get here.
  update_dorv_runlist(true, 0);
  if (rt.arg_bindings_ready) return;
  // Runtimes with stage groups need no index, since an update binds the whole group of its stage.
  if (!rt.has_stage_groups) {
    std::vector<ArgBinding> dynamic;
    std::vector<ArgBinding> constant;
    for (size_t j = 0; j < rt.runs.size(); ++j) {
      const RunEntry& entry = rt.runs[j];
      if (entry.op_idx >= obj.kernel_plans.size()) throw std::out_of_range("shared runtime op index is out of range");
      for (const KernelArg& arg : obj.kernel_plans[entry.op_idx]) {
        // Scalars and stepped arguments change with the iteration. A const argument with a step
        // lands here and not in the second list, so it is not bound twice; an "input" argument
        // without a step goes in neither.
        if (arg.step != 0 || arg.is_scalar) {
          dynamic.push_back(make_arg_binding(entry, arg, j));
        } else if (arg.bo_key == "const") {
          constant.push_back(make_arg_binding(entry, arg, j));
        }
      }
    }
    // Filled as locals and moved in at the end, so a throw in the loop leaves no half-built index
    // behind.
    rt.dynamic_arg_bindings = std::move(dynamic);
    rt.const_arg_bindings = std::move(constant);
  }
  rt.arg_bindings_ready = true;
}

// Refreshes the variant's arguments for the next run: const data first, then the bindings.
// bind_stage forces a full pass where there are no stage groups; with groups, stage picks the one
// to bind.
void SuperSubgraphRunner::update_dorv_runlist(bool bind_stage, size_t stage) {
  ScopedBoTraceModelType model_type(model_type_);
  require_init("update_dorv_runlist");
  require_page_setup("update_dorv_runlist", false);
  // Called by the host before any run: the variant its bindings select.
  if (current_variant_key.empty()) select_variant(bound_inputs_copy());
  if (paged_) {
    update_paged_dorv_runlist(bind_stage, stage);
    return;
  }
  NIMORT_LOG_INFO("update_dorv_runlist", "{}", "Shared runtime operation: update_dorv_runlist");
  VariantRuntime& rt = prepare_shared_runtime(current_variant_key, false);
  if (rt.has_stage_groups && stage >= rt.stage_groups.size()) {
    throw std::out_of_range("shared runlist index is out of range");
  }
  refresh_const_runtime();
  bool force = bind_stage;
  // Runs may still be bound to the earlier const buffer, so a new generation forces a full pass.
  // The flag is cleared once it has been noted in force.
  if (const_generation_changed_) {
    const_generation_changed_ = false;
    force = true;
  }

  const TraceSite site = NIMORT_RUN_TRACE_SITE;
  const bool tracing = has_bo_trace_callback();
  // With stage groups, const data is acquired at stage 0 and the later stages build on it. Without
  // just-in-time loading, the step is skipped once const_loaded_ is set.
  if ((!rt.has_stage_groups || stage == 0) && (jit_load_const_bo_enabled_ || !const_loaded_)) {
    if (!const_bo_) throw std::runtime_error("[ConstBO] const source was not initialized before execution");
    if (tracing) emit_bo_trace_label(site, "      nimort.run.acquire_const_bo [START]");
    prof_mark("run.load_const");
    ensure_const_bo(true);
    prof_mark("run.load_const.end");
    if (tracing) emit_bo_trace_label(site, "      nimort.run.acquire_const_bo [END]");
  }

  DORVRuntimeObj& obj = map_at(rtobjs_, current_variant_key);
  if (tracing) emit_bo_trace_label(site, "      nimort.run.bind_args [START]");
  const auto bind_runs = [&](auto&& run_indices) {
    for (const uint64_t j : run_indices) {
      const RunEntry& entry = rt.runs[j];
      if (entry.op_idx >= obj.kernel_plans.size()) throw std::out_of_range("shared runtime op index is out of range");
      for (const KernelArg& arg : obj.kernel_plans[entry.op_idx]) set_run_argument(make_arg_binding(entry, arg, j));
    }
  };
  if (rt.has_stage_groups) {
    bind_runs(rt.stage_groups[stage]);
  } else if (force || current_variant_key != resident_variant_key || prepared_keys_.count(current_variant_key) == 0) {
    // Full pass: forced, or the variant was not the last one bound, or it was never prepared. It
    // lists the indices 0 to runs.size() - 1.
    std::vector<uint64_t> all(rt.runs.size());
    for (size_t j = 0; j < all.size(); ++j) all[j] = j;
    bind_runs(all);
  } else {
    // Quick pass: with 32 runs of 10 arguments, 2 of them stepped, this sets 64 arguments and not
    // 320.
    for (const ArgBinding& binding : rt.dynamic_arg_bindings) set_run_argument(binding);
    // Just-in-time loading asks for the const buffer again at each update, so the arguments on it
    // are set again too.
    if (jit_load_const_bo_enabled_) {
      for (const ArgBinding& binding : rt.const_arg_bindings) set_run_argument(binding);
    }
  }
  // Recorded after the bindings, so a first or switched variant whose binding throws gets a full
  // pass next time.
  prepared_keys_[current_variant_key] = 1;
  resident_variant_key = current_variant_key;
  if (tracing) emit_bo_trace_label(site, "      nimort.run.bind_args [END]");
}

void SuperSubgraphRunner::set_run_argument(const ArgBinding& binding) {
  const KernelArg& arg = *binding.arg;
  dorv::run run = binding.run;
  // Going through int64_t keeps a negative iteration meaningful in the modular sums below: -2 with
  // a state of 5 gives 3.
  const uint64_t iter = static_cast<uint64_t>(static_cast<int64_t>(iter_num.load()));
  if (arg.is_scalar) {
    uint64_t position = 0;
    uint64_t value = 0;
    if (arg.step != 0) {
      // Checked here and not through checked_state_value so that the message can name the
      // argument. The negative test comes first, as the cast would turn -1 into a huge index.
      if (arg.state_idx < 0 || static_cast<uint64_t>(arg.state_idx) >= state_table.size()) {
        throw std::runtime_error("[SuperSubgraphRunner] scalar kernel arg dorv_idx=" + std::to_string(arg.dorv_idx) +
                                 " uses state_idx=" + std::to_string(arg.state_idx) + " but the state table has " +
                                 std::to_string(state_table.size()) + " entries (initialize_state_table not called?)");
      }
      // Step 4, iteration 10, state 2 and offset 16 give position 12, value 48 and a scalar of 64.
      // Without a step the scalar is the offset alone.
      position = iter + state_table[static_cast<size_t>(arg.state_idx)];
      value = arg.step * position;
    }
    const uint64_t bytes = value + arg.offset;  // little-endian on this platform
    run.set_arg_at_index(arg.dorv_idx, &bytes, sizeof(bytes));
    NIMORT_LOG_DEBUG("set_run_argument", "[ARG] op_idx={}, arg_idx={}, scalar position={}", binding.run_index,
                     arg.dorv_idx, position);
    return;
  }

  const uint64_t dynamic =
      arg.step != 0 ? arg.step * (iter + super_runner::checked_state_value(state_table, arg.state_idx)) : 0;
  // Not const: for an external tensor the lookup below reduces it to the offset inside the buffer
  // it finds.
  uint64_t total = arg.offset + dynamic;
  const dorv::bo* buffer = binding.bo;
  std::string tag = arg.bo_key;
  if (arg.is_ext_buffer) {
    // One external tensor may span consecutive external buffers.
    const auto found = super_runner::find_ext_bo_for_offset(bos_, arg.bo_key, total);
    if (found == bos_.end()) throw std::runtime_error("external tensor not found: " + arg.bo_key);
    buffer = &found->second;
    tag = found->first;
  }
  if (buffer == nullptr) throw std::out_of_range("invalid map<K, T> key");
  const uint64_t buffer_size = buffer->size();
  // A fixed argument at offset 0 gets the whole buffer, whatever arg.size says. The test is on
  // step and not on total, so a stepped argument at position 0 still gets a slice of its own size.
  if (arg.step == 0 && arg.offset == 0) {
    run.set_arg_at_index(arg.dorv_idx, *buffer);
    NIMORT_LOG_DEBUG("set_run_argument", "[ARG] op_idx={}, arg_idx={}, tag={}, offset=0, size={}", binding.run_index,
                     arg.dorv_idx, tag, buffer_size);
    return;
  }
  if (total >= buffer_size) {
    // Keeping the previous binding would run the kernel on the wrong bytes.
    const std::string text = "sub_bo offset is out of range: " + tag + ", offset: " + std::to_string(total) +
                             ", size: " + std::to_string(buffer_size);
    NIMORT_LOG_ERROR("set_run_argument", "{}", text);
    throw std::runtime_error(text);
  }
  // Size 0 asks for the rest of the buffer. In a buffer of 1000 at offset 900, a size of 256 and a
  // size of 0 both end as 100 bytes.
  const uint64_t wanted = arg.size == 0 ? buffer_size : arg.size;
  const uint64_t sub_size = std::min(wanted, buffer_size - total);
  run.set_arg_at_index(arg.dorv_idx, dorv::bo(*buffer, sub_size, total));
  NIMORT_LOG_DEBUG("set_run_argument",
                   "[ARG] op_idx={}, arg_idx={}, tag={}, offset={}, size={}, dynamic_offset={}, tensor_offset={}",
                   binding.run_index, arg.dorv_idx, tag, total, sub_size, dynamic, arg.offset);
}

}  // namespace nimort
