// Paged models: pages of external buffers, the page runs and their arguments, the page
// runlists of the two slots, the standby update and the swap, and the paged branches of
// the run.

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nimort/super_subgraph_runner.h"
#include "runner/shared_dorv_runtime_pool.h"
#include "runner/super_subgraph_runner_internal.h"
#include "utils/bo_trace.h"
#include "utils/checked_access.h"
#include "utils/dtype.h"
#include "utils/logger.h"

namespace nimort {

namespace {

// Called before any bind, so that indices[i] exists for each buffer i in the bind loops, which do
// not check it again.
void check_tensor_idxs(size_t count, const std::vector<size_t>& indices, const char* name) {
  if (indices.size() == count) return;
  const std::string text = std::string(name) + ": " + std::to_string(count) + " buffers but " +
                           std::to_string(indices.size()) + " tensor indices";
  NIMORT_LOG_ERROR(name, "{}", text);
  throw std::runtime_error(text);
}

// Logs and throws the same text, so the log and the exception agree. Being noreturn, it lets
// callers go on without a return after a failed check.
[[noreturn]] void throw_logged(const char* function, const std::string& text) {
  NIMORT_LOG_ERROR(function, "{}", text);
  throw std::runtime_error(text);
}

// Label events of the page steps; built only while a trace callback is registered.
void page_label(const char* function, int line, const char* text) {
  if (!has_bo_trace_callback()) return;
  emit_bo_trace_label(TraceSite{__FILE__, static_cast<uint32_t>(line), function, BOTraceKind::RunMark}, text);
}

bool contains(const std::vector<uint64_t>& items, uint64_t value) {
  return std::find(items.begin(), items.end(), value) != items.end();
}

// The run table of a slot: the slot record's when staged, else the common one.
struct RunTable {
  // Both members are references into the variant's object, so a push through them changes the real
  // table. They belong together: entry i describes run i.
  std::vector<dorv::run>& runs;
  std::vector<SuperSubgraphRunner::RunEntry>& entries;
};

// An unstaged variant has one table for both slots, and slot is then ignored. In a staged one run
// ids count from 0 in each slot, so an id means nothing without its slot.
RunTable table_of(SuperSubgraphRunner::DORVRuntimeObj& obj, size_t slot) {
  if (!obj.staged) return RunTable{obj.runs, obj.run_entries};
  if (slot > 1) throw std::out_of_range("page runlist slot is out of range");
  return RunTable{obj.slots[slot].runs, obj.slots[slot].run_entries};
}

const std::vector<dorv::run>& runs_of(const SuperSubgraphRunner::DORVRuntimeObj& obj, size_t slot) {
  if (!obj.staged) return obj.runs;
  if (slot > 1) throw std::out_of_range("page runlist slot is out of range");
  return obj.slots[slot].runs;
}

SuperSubgraphRunner::DORVRuntimeObj& find_variant(std::map<std::string, SuperSubgraphRunner::DORVRuntimeObj>& variants,
                                                  const std::string& key) {
  const auto found = variants.find(key);
  if (found == variants.end()) throw std::runtime_error("Variant key not found: " + key);
  return found->second;
}

// The ping-pong operations do nothing without ping-pong, but say so.
bool ping_pong_or_warn(bool enabled, const char* function) {
  if (!enabled) NIMORT_LOG_WARN(function, "{}", "Ping-pong mode not enabled. Call enable_ping_pong() first.");
  return enabled;
}

// A new run of each paged op, numbered after the runs its stage already hands out:
// (op, occurrence) in op order; the pool requirements grow to cover them.
std::vector<std::pair<uint64_t, uint64_t>> plan_page_op_runs(
    const SuperSubgraphRunner::DORVRuntimeObj& obj, std::vector<std::map<std::string, uint64_t>>& stage_counts,
    std::map<std::string, uint64_t>& requirements) {
  // The counters live in stage_counts and go on from call to call. If a stage already hands out 2
  // runs of a kernel and two paged ops use that kernel, they get occurrences 2 and 3, and the
  // requirement rises to 4.
  std::vector<std::pair<uint64_t, uint64_t>> planned;
  for (const uint64_t op : obj.mha_op_indices) {
    if (op >= obj.kernel_names.size()) continue;
    const std::string& name = obj.kernel_names[op];
    auto& counts = vec_at(stage_counts, static_cast<size_t>(vec_at(obj.page_stage_ids, op)));
    const uint64_t occurrence = counts[name]++;
    uint64_t& required = requirements[name];
    // A maximum and not a sum, because ops of different stages may use the same pooled run. Only
    // the stage with the most runs of a kernel sets the pool's size.
    required = std::max(required, occurrence + 1);
    planned.emplace_back(op, occurrence);
  }
  return planned;
}

void clear_page_runtime(SuperSubgraphRunner::DORVRuntimeObj& obj) {
  for (auto& lists : obj.runlists) lists.clear();
  obj.op_2_run_ids.clear();
  // Swapping with an empty vector also gives the memory back, which clear() would not do.
  // setup_paged_runlist reserves the room again.
  std::vector<dorv::run>().swap(obj.runs);
  std::vector<SuperSubgraphRunner::RunEntry>().swap(obj.run_entries);
  obj.staged = false;
  obj.page_stage_ids.clear();
  obj.page_stage_ops.clear();
  obj.page_stage_counts.clear();
  obj.run_requirements.clear();
  for (auto& slot : obj.slots) slot = SuperSubgraphRunner::PageSlot();
}

}  // namespace

// ---------------------------------------------------------------- pages

void SuperSubgraphRunner::increase_external_bo_page_cnt() {
  // Adding a page only counts it: the buffers come with the update_page_external calls and the
  // runs with update_runlist. The standby slot is marked not ready because it was built for one
  // page fewer.
  multi_page_ = true;
  const uint64_t pages = page_count_.fetch_add(1) + 1;
  standby_ready_ = false;
  NIMORT_LOG_INFO("increase_external_bo_page_cnt", "External BO page count increased to {}", pages);
}

// The lambda is called before this method returns, so capturing the arguments by reference is
// enough.
void SuperSubgraphRunner::update_page_external_tensors(const std::vector<Tensor>& tensors,
                                                       const std::vector<size_t>& indices) {
  update_current_page("update_page_external_tensors", tensors.size(), indices, " external BOs from tensors",
                      [&](uint64_t page) { bind_page_external_tensors(page, tensors, indices); });
}

// offsets may be shorter than buffers or empty. A buffer without an entry starts at 0.
void SuperSubgraphRunner::update_page_external_bos(const std::vector<dorv::bo>& buffers, std::vector<size_t> offsets,
                                                   const std::vector<size_t>& indices) {
  update_current_page("update_page_external_bos", buffers.size(), indices, " external BOs",
                      [&](uint64_t page) { bind_page_external_bos(page, buffers, offsets, indices); });
}

void SuperSubgraphRunner::require_paged(const char* function) const {
  if (!paged_) throw_logged(function, std::string(function) + ": the model has no pages (none of its ops is paged)");
}

void SuperSubgraphRunner::require_page(const char* function) const {
  require_init(function);
  require_paged(function);
  if (page_count_.load() == 0) {
    throw_logged(function,
                 std::string(function) + ": no page has been added (increase_external_bo_page_cnt adds one)");
  }
}

// Passes for a model without pages, as there is nothing to set up. Otherwise it needs
// page_variant_key_, which setup_paged_runlist sets and reset_page_external_bos clears.
void SuperSubgraphRunner::require_page_setup(const char* function, bool logged) const {
  if (!paged_ || !page_variant_key_.empty()) return;
  const std::string text = "[SuperSubgraphRunner] " + std::string(function) + " called before setup_page_runlist";
  if (logged) throw_logged(function, text);
  throw std::runtime_error(text);
}

// The order matters for the message: an unpaged model is refused by the first check, since the
// second one would let it through.
void SuperSubgraphRunner::require_page_runlists(const char* function) const {
  require_paged(function);
  require_page_setup(function, true);
}

// Shared frame of the two bind calls. All checks come before bind, so a wrong count or index
// leaves the buffers of the page as they were.
void SuperSubgraphRunner::update_current_page(const char* name, size_t count, const std::vector<size_t>& indices,
                                              const char* what, const std::function<void(uint64_t)>& bind) {
  ScopedBoTraceModelType model_type(model_type_);
  BoTracePhaseScope phase(this, has_bo_trace_callback() ? name : "", __FILE__, __LINE__, name);
  NIMORT_LOG_INFO(name, "Paging mode operation: {}", name);
  require_page(name);
  multi_page_ = true;
  check_tensor_idxs(count, indices, name);
  // A buffer under an index that no kernel argument reads would be bound for nothing.
  for (const size_t index : indices) {
    // Relies on external_indices_ being sorted, which init_kernels sees to. The list covers all
    // variants, so an index that just one of them reads is accepted.
    if (!std::binary_search(external_indices_.begin(), external_indices_.end(), uint64_t{index})) {
      throw_logged(name, std::string(name) + ": tensor index " + std::to_string(index) +
                             " is not the external buffer of any kernel argument");
    }
  }
  // The page is read once, so that the buffers and the log line speak of the same page.
  const uint64_t page = current_page_idx();
  bind(page);
  // The standby runs may still hold the buffers that were just replaced, so the slot has to be
  // updated before it counts as ready again.
  standby_ready_ = false;
  NIMORT_LOG_INFO(name, "Updated page {} with {}{}. Total pages: {}", page, count, what, page_count_.load());
}

void SuperSubgraphRunner::bind_page_external_tensors(size_t page, const std::vector<Tensor>& tensors,
                                                     const std::vector<size_t>& indices) {
  // The buffers are made and synced before the lock: a run may go on meanwhile.
  std::vector<std::pair<std::string, dorv::bo>> made;
  for (size_t i = 0; i < tensors.size(); ++i) {
    dorv::bo bo = dorv::ext::bo(device_, tensors[i].data, tensor_size_bytes(tensors[i]));
    bo.sync(dorv::host_to_device, bo.size(), 0);
    made.emplace_back(super_runner::page_ext_key(page, indices[i]), std::move(bo));
  }
  // From here on bos_ and the offsets change together under the lock that the argument binds hold
  // as well. A bind thus sees either the old buffer or the new one with its matching offset.
  std::lock_guard<std::mutex> lock(page_lock());
  for (auto& [key, bo] : made) {
    // The release is traced before the entry is overwritten, while the old buffer is still at
    // hand.
    if (const auto old = bos_.find(key); old != bos_.end())
      super_runner::trace_external_bo_release(this, old->second, key);
    bos_[key] = std::move(bo);
    // A buffer made over the tensor starts at its data.
    ext_base_offsets_.erase(key);
    super_runner::trace_external_bo_allocate(this, bos_[key], key);
  }
}

// Stores the caller's buffers without syncing them, unlike the tensor path. Data written on the
// host has to be synced separately, for instance with sync_paged_external_tensor_for_device.
void SuperSubgraphRunner::bind_page_external_bos(size_t page, const std::vector<dorv::bo>& buffers,
                                                 const std::vector<size_t>& offsets,
                                                 const std::vector<size_t>& indices) {
  std::lock_guard<std::mutex> lock(page_lock());
  for (size_t i = 0; i < buffers.size(); ++i) {
    const std::string key = super_runner::page_ext_key(page, indices[i]);
    if (const auto old = bos_.find(key); old != bos_.end())
      super_runner::trace_external_bo_release(this, old->second, key);
    bos_[key] = buffers[i];
    super_runner::trace_external_bo_allocate(this, bos_[key], key);
    // Every bind sets the offset: an entry kept from an earlier buffer would read the new
    // one at a stale place.
    if (i < offsets.size() && offsets[i] != 0) {
      // Only offsets other than 0 are stored. Offsets {0, 4096} for indices {3, 7} leave an entry
      // for 7 and remove one that 3 may have had.
      ext_base_offsets_[key] = offsets[i];
    } else {
      ext_base_offsets_.erase(key);
    }
  }
}

void SuperSubgraphRunner::sync_paged_external_tensor_for_host(unsigned page, unsigned index) {
  sync_paged_external_tensor(page, index, false);
}

void SuperSubgraphRunner::sync_paged_external_tensor_for_device(unsigned page, unsigned index) {
  sync_paged_external_tensor(page, index, true);
}

void SuperSubgraphRunner::sync_paged_external_tensor(unsigned page, unsigned index, bool to_device) {
  const std::string name =
      to_device ? "sync_paged_external_tensor_for_device" : "sync_paged_external_tensor_for_host";
  NIMORT_LOG_INFO("sync_paged_external_tensor", "Paging mode operation: {}", name);
  require_init(name.c_str());
  // Pages count from 0, so with a count of 2 the pages 0 and 1 are accepted. The check also
  // refuses every page after a reset, when the count is 0.
  if (page >= page_count_.load()) {
    throw std::runtime_error(name + ": page_idx " + std::to_string(page) + " out of range");
  }
  const std::string key = super_runner::page_ext_key(page, index);
  // Held until the sync is done, so the buffer cannot be replaced under this key halfway.
  std::lock_guard<std::mutex> lock(page_lock());
  const auto found = bos_.find(key);
  if (found == bos_.end()) {
    throw std::runtime_error(name + ": tensor_idx " + std::to_string(index) + " not found for page " +
                             std::to_string(page));
  }
  dorv::bo bo = found->second;
  // Syncs the whole buffer from 0, whatever start offset is noted for the key, so data in front of
  // that offset is transferred too.
  bo.sync(to_device ? dorv::host_to_device : dorv::device_to_host, bo.size(), 0);
  NIMORT_LOG_INFO("sync_paged_external_tensor", "Synced page {} tensor {} bo_key: {} {}", page, index, key,
                  to_device ? "from host to device" : "from device to host");
}

// Takes the paged state back to the point before the first page. The next use must add pages, bind
// their buffers and run setup_paged_runlist again, as the prepared mark and the page variant key
// are gone too.
void SuperSubgraphRunner::reset_page_external_bos() {
  ScopedBoTraceModelType model_type(model_type_);
  BoTracePhaseScope phase(this, has_bo_trace_callback() ? "reset_page_external_bos" : "", __FILE__, __LINE__,
                          __func__);
  NIMORT_LOG_INFO("reset_page_external_bos", "{}", "Paging mode operation: reset_page_external_bos");
  NIMORT_LOG_INFO("reset_page_external_bos", "{}", "Resetting all paged external BOs");
  std::lock_guard<std::mutex> lock(page_lock());
  // Page buffers share the map with the model's other buffers and are told apart by the "page"
  // prefix of their keys. erase returns the next iterator, so the loop steps on by itself only
  // when it keeps an entry.
  for (auto it = bos_.begin(); it != bos_.end();) {
    if (it->first.size() >= 4 && it->first.compare(0, 4, "page") == 0) {
      super_runner::trace_external_bo_release(this, it->second, it->first);
      it = bos_.erase(it);
    } else {
      ++it;
    }
  }
  ext_base_offsets_.clear();
  page_count_ = 0;
  // The Free event is sent only if a dummy buffer was really made, so that the trace stays
  // balanced.
  if (dummy_bo_.size() != 0) {
    super_runner::emit_buffer_event(BOTraceKind::Free, this, "dummy", 0, NIMORT_TRACE_SITE);
    dummy_bo_ = dorv::bo();
  }
  slot_page_counts_ = {0, 0};
  active_slot_ = 0;
  standby_ready_ = false;
  updating_runlist_ = false;
  paged_mha_iter_offset_vec.clear();
  // Done for every variant and not just the current one, since the runs of each may be bound to
  // buffers erased above.
  for (auto& [key, obj] : rtobjs_) clear_page_runtime(obj);
  prepared_keys_.clear();
  page_variant_key_.clear();
  NIMORT_LOG_INFO("reset_page_external_bos", "{}", "Cleared all paged state");
}

// ---------------------------------------------------------------- page runs

bool SuperSubgraphRunner::has_subbo(const std::vector<KernelArg>& args) {
  // A step other than 0 marks an argument that has to be bound again from iteration to iteration.
  // Ops with such an argument are the ones that get a second, pong run in an unstaged ping-pong
  // set-up.
  return std::any_of(args.begin(), args.end(), [](const KernelArg& a) { return a.step != 0; });
}

bool SuperSubgraphRunner::has_ext_bo(const std::vector<KernelArg>& args) {
  return std::any_of(args.begin(), args.end(), [](const KernelArg& a) { return a.is_ext_buffer; });
}

// Binds the arguments of one run for one page and iteration. Callers hold the page lock, because
// bos_ and ext_base_offsets_ are read here without taking it.
void SuperSubgraphRunner::set_page_args(dorv::run& run, const std::vector<KernelArg>& args, size_t page,
                                        bool only_dynamic_bo, bool recover_second_to_last, int iter_offset) {
  page_label("set_page_args", __LINE__, "      nimort.run.set_page_args [START]");
  // The sum is made in signed 64-bit arithmetic before the cast. With iter_num 7 an offset of 1
  // binds the run for iteration 8, which is how a standby run is prepared one step ahead.
  const uint64_t iter = static_cast<uint64_t>(static_cast<int64_t>(iter_offset) + iter_num.load());
  for (const KernelArg& a : args) {
    // init_kernels already refuses scalars in paged models, so reaching this is a logic error and
    // not bad input.
    if (a.is_scalar) {
      throw std::logic_error("set_page_args: scalar kernel arg dorv_idx=" + std::to_string(a.dorv_idx) +
                             " in a paged model");
    }
    // The short form for runs that are bound already: arguments without a step keep what an
    // earlier full bind gave them, so that full bind must have happened for the same page.
    if (only_dynamic_bo && a.step == 0) continue;
    // Argument 5 of a paged op gets the dummy buffer on every page but the last. With 3 pages,
    // pages 0 and 1 take the dummy and page 2 the real buffer.
    if (recover_second_to_last && a.dorv_idx == 5) {
      run.set_arg_at_index(5, dummy_bo_);
      // A dummy smaller than the argument stops the bind with an exception. setup_paged_runlist
      // sizes it from the plans of the paged ops to satisfy this.
      if (dummy_bo_.size() < a.size) {
        throw_logged("set_page_args", "dummy_bo_.size is less than arg.size: " + std::to_string(a.size));
      }
      NIMORT_LOG_INFO("set_page_args", "set_page_args, dorv_idx: 5 using dummy_bo_.size: {}", dummy_bo_.size());
      continue;
    }
    const super_runner::ArgSlice slice = super_runner::get_arg_bo_and_offset(
        a, page, iter, bos_, ext_base_offsets_, state_table, paged_mha_iter_offset_vec);
    if (slice.bo == nullptr) throw_logged("set_page_args", "BO not found for arg at dorv_idx=" + std::to_string(a.dorv_idx));
    // Built for the trace and error texts; the buffer itself has been found by
    // get_arg_bo_and_offset.
    const std::string key = a.is_ext_buffer ? super_runner::page_ext_key(page, a.ext_buf_idx) : a.bo_key;
    const uint64_t bo_size = slice.bo->size();
    NIMORT_LOG_TRACE("set_page_args",
                     "set_page_args, dorv_idx: {} offset: {} bo_size: {} actual_size: {} bo_key: {} page_idx: {} "
                     "step: {} state_idx: {} is_ext_buffer: {} ext_buf_idx: {} only_dynamic_bo: {} "
                     "recover_second_to_last: {} iter_offset: {} arg_offset: {}",
                     a.dorv_idx, slice.offset, bo_size, slice.size, key, page, a.step, a.state_idx,
                     a.is_ext_buffer ? 1 : 0, a.ext_buf_idx, only_dynamic_bo ? 1 : 0, recover_second_to_last ? 1 : 0,
                     iter_offset, a.offset);
    // An offset equal to the size is refused too, as offset 4096 in a buffer of 4096 bytes leaves
    // nothing to read.
    if (slice.offset >= bo_size) {
      throw_logged("set_page_args", "BO offset out of range: " + key + " offset=" + std::to_string(slice.offset) +
                                        " size=" + std::to_string(bo_size));
    }
    // The constructor takes the size before the offset. Both are integers, so swapped arguments
    // would still compile.
    run.set_arg_at_index(a.dorv_idx, dorv::bo(*slice.bo, slice.size, slice.offset));
  }
  page_label("set_page_args", __LINE__, "      nimort.run.set_page_args [END]");
}

// Appends a pooled run to the slot's table and returns its index there, the id that op_2_run_ids
// and the runlists use. The caller holds the page lock and has made the occurrence available
// through materialize_page_runs.
size_t SuperSubgraphRunner::add_run_to_rtobj(DORVRuntimeObj& obj, size_t op, size_t occurrence, size_t page,
                                             bool only_dynamic_bo, bool recover_second_to_last, int iter_offset,
                                             size_t slot) {
  page_label("add_run_to_rtobj", __LINE__, "      nimort.run.add_run_to_rtobj [START]");
  if (op >= obj.kernel_names.size() || op >= obj.kernel_plans.size()) {
    throw std::out_of_range("page run op index is out of range");
  }
  const std::string& name = obj.kernel_names[op];
  NIMORT_LOG_TRACE("add_run_to_rtobj", "add_run_to_rtobj, kernel_name: {}", name);
  // Kernel name, slot and occurrence pick the run from the pool; op and page do not. Two callers
  // with the same three values therefore share one run.
  dorv::run run = *runtime_pool_->get_run_for_key(super_runner::page_run_key(name, slot, obj.staged), occurrence);
  RunTable table = table_of(obj, slot);
  // The id is the size before the push, so the first run of a table has id 0.
  const size_t id = table.runs.size();
  table.runs.push_back(run);
  table.entries.push_back(RunEntry{name, occurrence, op, run, page, recover_second_to_last, iter_offset});
  // Comes after both pushes, because bind_page_run finds the run and its entry by id.
  bind_page_run(obj, id, page, only_dynamic_bo, recover_second_to_last, iter_offset, slot);
  page_label("add_run_to_rtobj", __LINE__, "      nimort.run.add_run_to_rtobj [END]");
  return id;
}

void SuperSubgraphRunner::bind_page_run(DORVRuntimeObj& obj, size_t id, size_t page, bool only_dynamic_bo,
                                        bool recover_second_to_last, int iter_offset, size_t slot) {
  RunTable table = table_of(obj, slot);
  if (id >= table.runs.size() || id >= table.entries.size()) throw std::out_of_range("page run id is out of range");
  RunEntry& entry = table.entries[id];
  // The entry records how the run is bound, so that bind_page_stage and rebind_page_runs can
  // repeat the bind later without knowing the reason for its settings.
  entry.iter_offset = iter_offset;
  entry.page = page;
  entry.recover_second_to_last = recover_second_to_last;
  set_page_args(table.runs[id], vec_at(obj.kernel_plans, entry.op_idx), page, only_dynamic_bo,
                recover_second_to_last, iter_offset);
}

// Binds every argument of the stage's runs again from their entries. Stages share pooled runs by
// kernel name and occurrence, so an earlier stage may have left its own arguments in them.
void SuperSubgraphRunner::bind_page_stage(DORVRuntimeObj& obj, size_t slot, size_t stage) {
  if (!obj.staged || stage >= obj.page_stage_ops.size()) throw std::out_of_range("page runlist stage is out of range");
  std::lock_guard<std::mutex> lock(page_lock());
  for (const uint64_t op : obj.page_stage_ops[stage]) {
    for (const uint64_t id : page_op_run_ids(obj, op, slot)) {
      const RunEntry entry = vec_at(obj.slots[slot].run_entries, id);
      bind_page_run(obj, id, entry.page, false, entry.recover_second_to_last, entry.iter_offset, slot);
    }
  }
}

// Restores the recorded bindings after another variant has used the pooled runs. For a staged
// variant only stage 0 is bound here, since each later stage needs its own bind just before it
// runs.
void SuperSubgraphRunner::rebind_page_runs(DORVRuntimeObj& obj) {
  if (obj.staged) {
    bind_page_stage(obj, active_slot_.load(), 0);
    return;
  }
  std::lock_guard<std::mutex> lock(page_lock());
  for (size_t id = 0; id < obj.runs.size(); ++id) {
    const RunEntry& entry = vec_at(obj.run_entries, id);
    set_page_args(obj.runs[id], vec_at(obj.kernel_plans, entry.op_idx), entry.page, false,
                  entry.recover_second_to_last, entry.iter_offset);
  }
}

// Raises the pool to at least the given number of runs per kernel and creates them. It must
// precede add_run_to_rtobj, which asks for these occurrences. A staged variant has separate keys
// for each slot.
void SuperSubgraphRunner::materialize_page_runs(const std::map<std::string, uint64_t>& requirements, size_t slot,
                                                bool staged) {
  for (const auto& [name, count] : requirements) {
    if (count == 0) continue;
    const std::string key = super_runner::page_run_key(name, slot, staged);
    runtime_pool_->require_runs(key, name, count);
    runtime_pool_->materialize_kernel_for_key(key);
  }
}

// Grows one slot of a staged variant to the given number of pages without touching the other
// slot's runs or runlists.
void SuperSubgraphRunner::sync_page_stage_slot(const std::string& key, DORVRuntimeObj& obj, size_t slot,
                                               size_t pages) {
  if (!obj.staged || slot > 1) throw std::logic_error("page stage slot synchronization is unavailable");
  const uint64_t have = slot_page_counts_[slot];
  // A slot that already has enough pages is left alone; it is not cut down either.
  if (have >= pages) return;
  struct NewRun {
    uint64_t op, occurrence, page;
  };
  std::vector<NewRun> planned;
  PageSlot& rec = obj.slots[slot];
  // Only the pages still lacking are planned: with 2 present and 4 wanted, pages 2 and 3. Planning
  // and creating the runs come before the lock, so page buffers can be bound meanwhile.
  for (uint64_t p = have; p < pages; ++p) {
    for (const auto& [op, occurrence] : plan_page_op_runs(obj, rec.stage_counts, rec.run_requirements)) {
      planned.push_back(NewRun{op, occurrence, p});
    }
  }
  materialize_page_runs(rec.run_requirements, slot, true);
  std::lock_guard<std::mutex> lock(page_lock());
  for (const NewRun& item : planned) {
    std::vector<uint64_t>& ids = map_at(obj.op_2_run_ids, item.op)[slot];
    // The run that was last until now gets the dummy as argument 5 and keeps its page. Going from
    // 1 page to 3, run A of page 0 is changed when page 1 comes, and the run of page 1 when page 2
    // comes.
    if (!ids.empty()) {
      const uint64_t last = ids.back();
      bind_page_run(obj, last, vec_at(rec.run_entries, last).page, false, true, 0, slot);
    }
    const size_t id = add_run_to_rtobj(obj, item.op, item.occurrence, item.page, false, false, 0, slot);
    map_at(obj.op_2_run_ids, item.op)[slot].push_back(id);
  }
  // Ops that are not paged have one run per slot, which must follow the last page: with 4 pages it
  // is bound to page 3.
  for (uint64_t o = 0; o < obj.kernel_names.size(); ++o) {
    if (contains(obj.mha_op_indices, o)) continue;
    const std::vector<uint64_t>& ids = map_at(obj.op_2_run_ids, o)[slot];
    if (!ids.empty()) bind_page_run(obj, ids.back(), pages - 1, false, false, 0, slot);
  }
  // swap_runlist compares this count with page_count_ and refuses a slot that lags behind.
  slot_page_counts_[slot] = pages;
  rebuild_page_runlist(key, slot);
}

// ---------------------------------------------------------------- page runlists

const std::string& SuperSubgraphRunner::page_variant_key() const {
  // Falls back to the current variant until a set-up has named the one the page runs belong to.
  return page_variant_key_.empty() ? current_variant_key : page_variant_key_;
}

// Builds the page runs and runlists of the current variant from nothing. The order is fixed: plan
// the counts, create the pooled runs, size the dummy buffer, bind each run, then fill the
// runlists.
void SuperSubgraphRunner::setup_paged_runlist(size_t page_count) {
  NIMORT_LOG_INFO("setup_page_runlist", "{}", "Paging mode operation: setup_page_runlist");
  // The argument is the index of the last page, so 2 stands for the pages 0, 1 and 2 and gives 3.
  const uint64_t pages = page_count + 1;
  const bool ping_pong = enable_ping_pong;
  const bool multi_page = multi_page_;
  NIMORT_LOG_INFO("setup_page_runlist", "setup_page_runlist with {} pages, enable_multi_page={}, enable_ping_pong={}",
                  pages, multi_page ? 1 : 0, ping_pong ? 1 : 0);

  prof_mark("run.load_const");
  refresh_const_runtime();
  // The constants are in place before any run is bound. Without a source to load them from, the
  // set-up stops here.
  if (!const_loaded_) {
    if (!const_bo_) throw std::runtime_error("[ConstBO] const source was not initialized before execution");
    ensure_const_bo(false);
  }
  prof_mark("run.load_const.end");

  const std::string key = current_variant_key;
  DORVRuntimeObj& obj = find_variant(rtobjs_, key);
  slot_page_counts_[0] = pages;
  if (ping_pong) slot_page_counts_[1] = pages;
  // Offsets already present are kept and new entries start at 0, so each state index has one.
  paged_mha_iter_offset_vec.resize(state_table.size(), 0);
  page_variant_key_ = key;
  const bool tracing = has_bo_trace_callback();
  const TraceSite site = NIMORT_TRACE_SITE;
  BoTracePhaseScope variant_phase(this, tracing ? "variant[" + key + "]" : std::string(), site.file, site.line,
                                  site.function);

  materialize_page_variant(key);
  // Ids of an earlier set-up must go first. The loop below appends to the tables and starts
  // counting from 0 again.
  clear_page_runtime(obj);
  {
    BoTracePhaseScope phase(this, tracing ? "reserve_runs" : "", site.file, site.line, site.function);
    if (tracing) emit_bo_trace_label(site, "    nimort.reserve_runs [START]");
    // Room up to the largest permitted number of runs, so the tables do not move while pages are
    // added within that bound.
    obj.runs.reserve(max_num_pages);
    obj.run_entries.reserve(max_num_pages);
    for (PageSlot& slot : obj.slots) {
      slot.runs.reserve(max_num_pages);
      slot.run_entries.reserve(max_num_pages);
    }
    if (tracing) emit_bo_trace_label(site, "    nimort.reserve_runs [END]");
  }

  const size_t ops = obj.kernel_names.size();
  // While multi-page mode is off no op counts as paged, and each one gets a single run on the last
  // page.
  const auto is_paged_op = [&](size_t i) { return multi_page && contains(obj.mha_op_indices, i); };
  std::vector<uint64_t> counts(ops, 1);
  for (size_t i = 0; i < ops; ++i) {
    if (is_paged_op(i)) counts[i] = pages;
  }
  const auto op_has_subbo = [&](size_t i) { return has_subbo(vec_at(obj.kernel_plans, i)); };
  std::vector<uint64_t> base(ops, 0);
  std::optional<super_runner::StagePlan> plan;
  // Stages need one runlist each, while debug mode needs one per op, so debug mode takes the
  // unstaged way. A plan that cannot be built leads there too.
  if (lazy_variant_runtime_ && !rt_dbg_) plan = super_runner::StagePlan::build(obj.kernel_names, obj.stage_ids, counts);
  const size_t slot_count = ping_pong ? 2 : 1;
  if (plan) {
    obj.staged = true;
    obj.page_stage_ids = plan->stage_ids;
    obj.page_stage_ops = plan->stage_ops;
    base = plan->run_base;
    // Each slot gets its own copy of the counters and its own pooled runs, so the standby slot can
    // grow while the active one is running.
    for (size_t s = 0; s < slot_count; ++s) {
      obj.slots[s].stage_counts = plan->stage_counts;
      obj.slots[s].run_requirements = plan->max_runs;
      materialize_page_runs(obj.slots[s].run_requirements, s, true);
    }
  } else {
    for (size_t i = 0; i < ops; ++i) {
      if (is_paged_op(i)) {
        // The additional run is the pong run, which differs from the last page's run in its
        // stepped arguments. With 3 pages and ping-pong, a paged op with a stepped argument needs
        // 4 runs, an unpaged one 2, and ops without a step 3 and 1.
        counts[i] = ping_pong && op_has_subbo(i) ? pages + 1 : pages;
      } else if (ping_pong && op_has_subbo(i)) {
        counts[i] = 2;
      }
    }
    obj.page_stage_ids.assign(ops, 0);
    obj.page_stage_ops.assign(1, std::vector<uint64_t>());
    for (size_t i = 0; i < ops; ++i) obj.page_stage_ops[0].push_back(i);
    obj.page_stage_counts.assign(1, std::map<std::string, uint64_t>());
    for (size_t i = 0; i < ops; ++i) {
      // Occurrences are counted per kernel name, as the pool hands them out by name. Two ops of
      // the same kernel needing 3 and 1 runs get the bases 0 and 3, and the kernel's requirement
      // ends at 4.
      uint64_t& count = obj.page_stage_counts[0][obj.kernel_names[i]];
      base[i] = count;
      count += counts[i];
      obj.run_requirements[obj.kernel_names[i]] = count;
    }
    materialize_page_runs(obj.run_requirements, 0, false);
  }

  uint64_t dummy_size = 0;
  // One dummy buffer serves all paged ops, so it takes the largest size: arguments 5 of 4096 and
  // 8192 bytes give 8192.
  for (const uint64_t op : obj.mha_op_indices) {
    if (op >= obj.kernel_plans.size()) continue;
    for (const KernelArg& a : obj.kernel_plans[op]) {
      if (a.dorv_idx != 5) continue;
      dummy_size = std::max(dummy_size, a.size);
      break;
    }
  }
  ensure_dummy_bo(dummy_size);

  {
    // Held once for every bind of the loop: page buffers may be rebound meanwhile.
    std::lock_guard<std::mutex> lock(page_lock());
    for (size_t i = 0; i < ops; ++i) {
      const std::string label =
          tracing ? "      nimort.variant[" + key + "].op[" + std::to_string(i) + "].run[" + obj.kernel_names[i] + "]"
                  : std::string();
      BoTracePhaseScope op_phase(this, tracing ? "op[" + std::to_string(i) + "]" : std::string(), site.file,
                                 site.line, site.function);
      if (tracing) emit_bo_trace_label(site, label + " [START]");
      auto& lists = obj.op_2_run_ids[i];
      lists = {};
      const bool paged = is_paged_op(i);
      const bool subbo = op_has_subbo(i);
      uint64_t c = base[i];
      // Each call takes the next occurrence of the op, starting from its base. The ids are pushed
      // in page order, which becomes the order in the runlist.
      const auto add = [&](uint64_t page, bool more, int iter_offset, size_t slot) {
        return add_run_to_rtobj(obj, i, c++, page, false, more, iter_offset, slot);
      };
      const auto check_count = [&] {
        // Guards against a mismatch between the runs planned above and those added here. One too
        // many would take an occurrence that belongs to the next op of the same kernel.
        if (c != base[i] + counts[i]) throw std::logic_error("page run occurrence count mismatch");
      };
      if (obj.staged) {
        for (size_t s = 0; s < slot_count; ++s) {
          // The count starts over for each slot, because the slots draw from different pool keys
          // and occurrence 0 exists in both.
          c = base[i];
          if (paged) {
            for (uint64_t p = 0; p < pages; ++p) lists[s].push_back(add(p, p + 1 < pages, 0, s));
          } else {
            lists[s].push_back(add(page_count, false, 0, s));
          }
          check_count();
        }
      } else if (paged) {
        lists[0].push_back(add(0, pages > 1, 0, 0));
        NIMORT_LOG_INFO("setup_page_runlist", "Created base run_id={}", lists[0].back());
        for (uint64_t p = 1; p < pages; ++p) {
          lists[0].push_back(add(p, p + 1 < pages, 0, 0));
          NIMORT_LOG_INFO("setup_page_runlist", "Created run_id={} for page={}", lists[0].back(), p);
        }
        if (ping_pong && subbo) {
          // The pong run sits on the last page like the final ping run but is bound one iteration
          // ahead. At iteration 0 the ping run is ready for 0 and this one for 1.
          lists[1].push_back(add(page_count, false, 1, 0));
          NIMORT_LOG_INFO("setup_page_runlist", "Created pong run_id={}", lists[1].back());
        }
      } else if (ping_pong && subbo) {
        lists[0].push_back(add(page_count, false, 0, 0));
        NIMORT_LOG_INFO("setup_page_runlist", "Created ping run_id={}", lists[0].back());
        lists[1].push_back(add(page_count, false, 1, 0));
        NIMORT_LOG_INFO("setup_page_runlist", "Created pong run_id={}", lists[1].back());
      } else {
        lists[0].push_back(add(page_count, false, 0, 0));
        NIMORT_LOG_INFO("setup_page_runlist", "Created base run_id={}", lists[0].back());
      }
      if (!obj.staged) check_count();
      if (tracing) emit_bo_trace_label(site, label + " [END]");
    }
  }

  // The runlists take their runs from the finished tables, so they are built after the loop and
  // after the page lock is released.
  rebuild_page_runlist(key, 0);
  if (ping_pong) rebuild_page_runlist(key, 1);
  // A set-up that breaks the bound is not prepared: the next run sets it up again.
  if (obj.runs.size() > max_num_pages || obj.slots[0].runs.size() > max_num_pages ||
      obj.slots[1].runs.size() > max_num_pages) {
    throw std::runtime_error("page runtime run count exceeds MAX_RUN_NUM");
  }
  // Set after the bound check, so that later runs may skip the set-up.
  prepared_keys_[key] = 1;
  active_slot_ = 0;
  standby_ready_ = false;
  updating_runlist_ = false;
  const size_t logical_runs = obj.staged ? obj.slots[0].runs.size() + obj.slots[1].runs.size() : obj.runs.size();
  NIMORT_LOG_INFO("setup_page_runlist",
                  "setup_page_runlist complete: variant={}, stages={}, logical_runs={}, page_pooled_runs={}", key,
                  obj.page_stage_ops.size(), logical_runs, runtime_pool_->run_count_with_prefix("page:"));
  // The binds above have read the current state table, so there is no change left to apply.
  state_table_changed_ = false;
}

// Gives the ids of an op's runs in page order as the given slot executes them. The runlists and
// their run counts both go through here, so they agree on the order and the slot rules.
std::vector<uint64_t> SuperSubgraphRunner::page_op_run_ids(const DORVRuntimeObj& obj, uint64_t op,
                                                           size_t slot) const {
  if (slot > 1) throw std::out_of_range("page runlist slot is out of range");
  const auto found = obj.op_2_run_ids.find(op);
  // List 0 is filled for every op by the set-up in both modes, so an empty one means that the op
  // was not set up.
  if (found == obj.op_2_run_ids.end() || found->second[0].empty()) {
    throw std::runtime_error("page run ids not found for op " + std::to_string(op));
  }
  const auto& lists = found->second;
  if (obj.staged) {
    if (lists[slot].empty()) {
      throw std::runtime_error("page run ids not found for op " + std::to_string(op) + " slot " +
                               std::to_string(slot));
    }
    return lists[slot];
  }
  // An op without a pong run has the same runs in both slots.
  if (lists[1].empty() || slot == 0) return lists[0];
  // The slots differ only in the op's last run: slot 1 ends with the pong run.
  std::vector<uint64_t> ids(lists[0].begin(), lists[0].end() - 1);
  // With list 0 = {4, 5, 6} and list 1 = {7}, slot 0 runs 4, 5, 6 and slot 1 runs 4, 5, 7.
  ids.push_back(lists[1].front());
  return ids;
}

void SuperSubgraphRunner::append_page_op_runs(const DORVRuntimeObj& obj, uint64_t op, size_t slot,
                                              dorv::runlist& runlist, const std::vector<dorv::run>& table) const {
  for (const uint64_t id : page_op_run_ids(obj, op, slot)) runlist.add(vec_at(table, id));
}

void SuperSubgraphRunner::count_page_op_runs(const DORVRuntimeObj& obj, uint64_t op, size_t slot,
                                             uint64_t& count) const {
  count += page_op_run_ids(obj, op, slot).size();
}

// Builds the runlists of one slot from the current run ids. It binds nothing: the runs must
// already have their arguments.
void SuperSubgraphRunner::rebuild_page_runlist(const std::string& variant_key, size_t slot) {
  const bool tracing = has_bo_trace_callback();
  const TraceSite site = NIMORT_TRACE_SITE;
  BoTracePhaseScope phase(this, tracing ? "create_runlists" : "", site.file, site.line, site.function);
  NIMORT_LOG_INFO("rebuild_page_runlist", "{}", "Paging mode operation: rebuild_page_runlist");
  if (tracing) emit_bo_trace_label(site, "    nimort.create_runlists [START]");
  const auto found = rtobjs_.find(variant_key);
  if (found == rtobjs_.end()) throw_logged("rebuild_page_runlist", "Variant key not found: " + variant_key);
  if (slot > 1) throw std::out_of_range("page runlist slot is out of range");
  DORVRuntimeObj& obj = found->second;
  // The old lists are dropped first and the new ones put in place when complete, so an exception
  // in between leaves the slot without runlists, not with half of them.
  obj.runlists[slot].clear();
  const std::vector<dorv::run>& table = runs_of(obj, slot);
  runtime_pool_->ensure_context();
  const dorv::hw_context& context = *runtime_pool_->hw_context();
  uint64_t count = 0;
  std::vector<dorv::runlist> lists;
  if (!rt_dbg_) {
    // One runlist per stage in stage order, so a runlist's index is its stage number. An unstaged
    // variant has a single stage that holds all ops.
    for (const auto& stage : obj.page_stage_ops) {
      dorv::runlist& list = lists.emplace_back(context);
      for (const uint64_t op : stage) {
        append_page_op_runs(obj, op, slot, list, table);
        count_page_op_runs(obj, op, slot, count);
      }
    }
  } else {
    // In debug mode each op has its own runlist, so the runlist index is the op index.
    // dump_paged_runlist_args relies on this.
    for (uint64_t op = 0; op < obj.kernel_names.size(); ++op) {
      dorv::runlist& list = lists.emplace_back(context);
      append_page_op_runs(obj, op, slot, list, table);
      NIMORT_LOG_INFO("rebuild_page_runlist", "op_idx: {}", op);
      count += obj.op_2_run_ids[op][slot].size();
    }
  }
  obj.runlists[slot] = std::move(lists);
  // Kept so that update_paged_dorv_runlist can tell when one slot's runlist has fallen behind the
  // other's.
  slot_run_counts_[variant_key][slot] = count;
  NIMORT_LOG_INFO("rebuild_page_runlist",
                  "rt_dbg_ mode: {}, runlists.size: {}, active_run_number: {}, variant_key: {}, target_slot: {}",
                  rt_dbg_ ? 1 : 0, obj.runlists[slot].size(), count, variant_key, slot);
  NIMORT_LOG_INFO("rebuild_page_runlist", "Rebuilt runlist for variant {}, slot {}, total runs: {}", variant_key, slot,
                  count);
  if (tracing) emit_bo_trace_label(site, "    nimort.create_runlists [END]");
}

// ---------------------------------------------------------------- standby update and swap

void SuperSubgraphRunner::update_runlist() {
  ScopedBoTraceModelType model_type(model_type_);
  NIMORT_LOG_INFO("update_runlist", "{}", "Paging mode operation: update_runlist");
  require_init("update_runlist");
  if (!ping_pong_or_warn(enable_ping_pong, "update_runlist")) return;
  require_page_runlists("update_runlist");
  const std::string key = page_variant_key();
  DORVRuntimeObj& obj = find_variant(rtobjs_, key);
  const auto runlists = take_turn(turns_->runlist, "update_runlist - the runlist lock");
  // Cleared first and set again at the very end, so the slot stays not ready if anything in
  // between throws.
  standby_ready_ = false;
  const uint64_t pages = page_count_.load();
  // The slots are 0 and 1, so 1 minus the active one is the other.
  const size_t standby = 1 - active_slot_.load();
  if (obj.staged) {
    // With no page there is nothing to add, and the slot counts as ready as it is.
    if (pages != 0) {
      sync_page_stage_slot(key, obj, standby, pages);
      NIMORT_LOG_INFO("update_runlist", "Rebuilt independent stage-sharing standby slot {} with {} pages", standby,
                      pages);
    }
    standby_ready_ = true;
    return;
  }
  // Stays set until swap_runlist clears it. Meanwhile the paged run keeps using the active slot
  // instead of alternating, and update_paged_dorv_runlist binds that slot.
  updating_runlist_ = true;
  slot_page_counts_[standby] = pages;
  NIMORT_LOG_INFO("update_runlist", "Rebuilding standby runlist (slot {}) with {} pages", standby, pages);
  // One new run for each paged op, for the newest page. It is planned and created before the page
  // lock is taken.
  const auto planned = plan_page_op_runs(obj, obj.page_stage_counts, obj.run_requirements);
  materialize_page_runs(obj.run_requirements, 0, false);
  {
    std::lock_guard<std::mutex> page_guard(page_lock());
    for (const auto& [op, n] : planned) {
      // The new run takes the dummy as argument 5 for now; swap_runlist gives the last run its
      // real buffer.
      const size_t id = add_run_to_rtobj(obj, op, n, pages - 1, false, true, 0, 0);
      // List 0 serves both slots of an unstaged variant, but the active slot's runlist was filled
      // earlier and does not contain the new run until it is rebuilt.
      obj.op_2_run_ids[op][0].push_back(id);
      NIMORT_LOG_INFO("update_runlist", "Created new run {} for MHA op {} page {}", id, op, pages - 1);
    }
  }
  rebuild_page_runlist(key, standby);
  if (obj.runs.size() > max_num_pages) {
    NIMORT_LOG_ERROR("update_runlist", "rtobj.runs.size: {} > max_num_pages: {}", obj.runs.size(), max_num_pages);
    throw std::runtime_error("rtobj.runs.size > max_num_pages");
  }
  NIMORT_LOG_INFO("update_runlist", "{}", "Standby runlist rebuilt successfully");
  NIMORT_LOG_INFO("update_runlist", "page shared pool high-water runs={}", runtime_pool_->run_count_with_prefix("page:"));
  standby_ready_ = true;
}

// Rebinds arguments between iterations. A staged variant with bind_stage set gets all arguments of
// one stage in the active slot; otherwise the stepped arguments of one run per op are moved on.
void SuperSubgraphRunner::update_paged_dorv_runlist(bool bind_stage, size_t stage) {
  NIMORT_LOG_INFO("update_dorv_runlist", "{}", "Paging mode operation: update_dorv_runlist");
  const std::string key = current_variant_key;
  DORVRuntimeObj& obj = find_variant(rtobjs_, key);
  if (obj.staged && bind_stage) {
    bind_page_stage(obj, active_slot_.load(), stage);
    resident_variant_key = key;
    return;
  }
  const auto runlists = take_turn(turns_->runlist, "update_dorv_runlist - the runlist lock");
  const bool ping_pong = enable_ping_pong;
  size_t target = 0;
  uint64_t minus = 0;
  int standby_flag = 0;
  // Three cases: with an update pending, the active slot is bound for the current iteration; with
  // plain ping-pong, the other slot for the next one; without ping-pong, slot 0 for the current
  // one.
  if (ping_pong && updating_runlist_) {
    target = active_slot_.load();
    minus = 1;
  } else if (ping_pong) {
    target = 1 - active_slot_.load();
    standby_flag = 1;
  }
  NIMORT_LOG_INFO("update_dorv_runlist",
                  "update_dorv_runlist: standby_slot={}, one_runlist_mode={}, enable_ping_pong={}, enable_multi_page={}",
                  target, updating_runlist_ ? 1 : 0, ping_pong ? 1 : 0, multi_page_ ? 1 : 0);
  {
    std::lock_guard<std::mutex> page_guard(page_lock());
    for (auto& [op, lists] : obj.op_2_run_ids) {
      // Ops without a stepped argument have nothing that depends on the iteration.
      if (op >= obj.kernel_plans.size() || !has_subbo(obj.kernel_plans[op])) continue;
      NIMORT_LOG_TRACE("update_dorv_runlist", "Updating sub-BO for op {} standby_slot={}", op, target);
      const std::vector<uint64_t>& ids = lists[target];
      // update_runlist has appended a run to list 0 that the active runlist does not contain, so
      // the last one in use is one further back. With {4, 5, 7} and an update pending, k is 2 and
      // run 5 is bound. List 1 is not extended and needs no such step.
      const uint64_t k = ids.size() - (target == 0 ? std::min<uint64_t>(minus, ids.size()) : 0);
      const uint64_t j = k == 0 ? 0 : k - 1;
      NIMORT_LOG_TRACE("update_dorv_runlist", "  standby_ids_idx={} standby_runs.size={} page_num_minus_offset={}", j,
                       ids.size(), minus);
      // Also catches an empty list, where j is 0 and the size is 0 too.
      if (j >= ids.size()) {
        throw_logged("update_dorv_runlist", "standby_ids_idx is out of range: " + std::to_string(j) +
                                                " standby_runs.size: " + std::to_string(ids.size()));
      }
      const uint64_t id = ids[j];
      if (id >= obj.runs.size()) {
        throw_logged("update_dorv_runlist", "run_id is out of range: " + std::to_string(id) +
                                                " rtobj.runs.size: " + std::to_string(obj.runs.size()));
      }
      // The last page as the target slot knows it, which during a pending update can be one less
      // than page_count_.
      const uint64_t page = slot_page_counts_[target] - 1;
      // Only stepped arguments are set; the others still hold from the full bind. The flag makes
      // the iteration offset 1 for a standby run.
      bind_page_run(obj, id, page, true, false, standby_flag, 0);
      NIMORT_LOG_INFO("update_dorv_runlist", "Updated sub-BO for op {} run {} page {}", op, id, page);
    }
  }
  if (ping_pong && !updating_runlist_) {
    const auto counts = slot_run_counts_.find(key);
    if (counts != slot_run_counts_.end()) {
      const uint64_t a = counts->second[target];
      const uint64_t b = std::max(counts->second[0], counts->second[1]);
      // After a swap the former active slot still has its shorter runlist. If it holds 12 runs and
      // the other 13, it is rebuilt here, before its next turn.
      if (a < b) {
        NIMORT_LOG_INFO("update_dorv_runlist", "Variant {} standby size {} < max {}, rebuilding", key, a, b);
        rebuild_page_runlist(key, target);
      }
    }
  }
  NIMORT_LOG_INFO("update_dorv_runlist", "{}", "update_dorv_runlist complete");
}

// Makes the standby slot the active one once a page is complete and sets the state offsets for the
// iterations that follow. An empty new_state_table keeps the present table.
void SuperSubgraphRunner::swap_runlist(std::vector<uint32_t> new_state_table) {
  ScopedBoTraceModelType model_type(model_type_);
  require_init("swap_runlist");
  // The pool mutex first: a run holds it throughout and never sees a half-swapped slot.
  const std::unique_lock<platform::os::TurnLock> pool_lock = runtime_pool_->lock();
  const auto runlists = take_turn(turns_->runlist, "swap_runlist - the runlist lock");
  NIMORT_LOG_INFO("swap_runlist", "{}", "Paging mode operation: swap_runlist");
  if (!ping_pong_or_warn(enable_ping_pong, "swap_runlist")) return;
  require_page_runlists("swap_runlist");
  DORVRuntimeObj& obj = find_variant(rtobjs_, page_variant_key());
  const uint64_t old = active_slot_.load();
  // Changed before the binds below, which are meant for the slot that runs next.
  active_slot_ = 1 - old;
  const size_t active = active_slot_.load();
  // Unstaged slots share list 0, so both now have the new page. Staged slots keep their own
  // counts, since the other slot has yet to be extended.
  if (!obj.staged) slot_page_counts_ = {page_count_.load(), page_count_.load()};
  const uint32_t iter = static_cast<uint32_t>(iter_num.load());
  const bool keep_table = new_state_table.empty();
  if (!keep_table) state_table = std::move(new_state_table);
  // One offset per state index, whatever length the table had before.
  paged_mha_iter_offset_vec.resize(state_table.size(), 0);
  for (size_t i = 0; i < state_table.size(); ++i) {
    // At iteration 5 a kept table {2, 0} gives the offsets {7, 5}. A new table gives {5, 5},
    // whatever its values are.
    paged_mha_iter_offset_vec[i] = keep_table ? iter + state_table[i] : iter;
  }
  NIMORT_LOG_INFO("swap_runlist", "Swapped from slot {} to slot {}", old, active);
  if (obj.staged) {
    // The staged slot was fully prepared by update_runlist, so nothing is bound here. A page added
    // since then without another update ends in this exception.
    if (page_count_.load() != slot_page_counts_[active]) {
      throw std::logic_error("staged page standby slot is not synchronized");
    }
  } else {
    std::lock_guard<std::mutex> page_guard(page_lock());
    for (uint64_t i = 0; i < obj.kernel_names.size(); ++i) {
      const auto& plan = vec_at(obj.kernel_plans, i);
      const bool sub = has_subbo(plan);
      const bool ext = has_ext_bo(plan);
      const auto entry = obj.op_2_run_ids.find(i);
      if (entry == obj.op_2_run_ids.end()) {
        throw_logged("swap_runlist", "op_idx not found in op_2_run_ids: " + std::to_string(i));
      }
      NIMORT_LOG_INFO("swap_runlist", "op_idx: {} op_has_subbo: {} op_has_ext_bo: {}", i, sub ? 1 : 0, ext ? 1 : 0);
      // An op with neither stepped nor external arguments uses the same buffers on every page, so
      // its runs stay as they are.
      if (!sub && !ext) continue;
      const auto& lists = entry->second;
      // An op without a pong run has an empty list 1 and uses list 0 in both slots.
      const size_t s = lists[active].empty() ? 0 : active;
      if (!lists[s].empty() && lists[s].back() < obj.runs.size()) {
        const uint64_t r = lists[s].back();
        const uint64_t page = slot_page_counts_[s] - 1;
        // A full bind with the real argument 5, because the run may have been made with the dummy
        // by update_runlist.
        bind_page_run(obj, r, page, false, false, 0, 0);
        NIMORT_LOG_INFO("swap_runlist", "Updated active last run {} for page {}", r, page);
      }
      // The run before it on list 0 is no longer the last page's and goes over to the dummy. With
      // {4, 5, 7} and 3 pages, run 7 is bound to page 2 and run 5 to page 1 with the dummy.
      if (lists[0].size() >= 2 && lists[0][lists[0].size() - 2] < obj.runs.size()) {
        const uint64_t r = lists[0][lists[0].size() - 2];
        bind_page_run(obj, r, slot_page_counts_[active] - 2, false, true, 0, 0);
        NIMORT_LOG_INFO("swap_runlist", "Recovered run {} to non-sub-bo", r);
      }
      // With slot 0 active the pong run has not been bound above, yet it must move to the new last
      // page too. A full bind is needed, since update_paged_dorv_runlist later sets just its
      // stepped arguments.
      if (s == 0 && !lists[1].empty() && lists[1].front() < obj.runs.size()) {
        const uint64_t r = lists[1].front();
        const uint64_t page = slot_page_counts_[1] - 1;
        bind_page_run(obj, r, page, false, false, 0, 0);
        NIMORT_LOG_INFO("swap_runlist", "Updated pong run {} for page {}", r, page);
      }
    }
  }
  // Both flags belong to the update that has now been used up. Ping-pong alternates again, and a
  // new page needs another update_runlist.
  standby_ready_ = false;
  updating_runlist_ = false;
}

void SuperSubgraphRunner::update_standby_thread_main() {
  // An exception leaving a thread's function would end the process, so it is stored for
  // finish_paged_run or join_update_after_run, which read it after the join.
  try {
    update_dorv_runlist(false, 0);
  } catch (...) {
    // The run that joins the thread reports it.
    update_error_ = std::current_exception();
  }
}

// ---------------------------------------------------------------- the paged run

SuperSubgraphRunner::PreparedExecution SuperSubgraphRunner::prepare_paged_execution(const std::string& key,
                                                                                    bool was_prepared) {
  DORVRuntimeObj& obj = map_at(rtobjs_, key);
  // The first run after a set-up, and any run at iteration 0, skips this step, as the set-up has
  // just bound the runs.
  if (was_prepared && iter_num.load() > 0) {
    // Pooled page runs are keyed by kernel name, slot and mode, not by variant, so another variant
    // that ran in between may have changed their arguments.
    if (key != resident_variant_key) rebind_page_runs(obj);
    if (!obj.staged && ping_pong_async_ && !updating_runlist_) {
      NIMORT_LOG_TRACE("setup_or_update_kernel_args", "{}", "update_dorv_runlist async start");
      // The earlier thread has to end before a new one starts, since both would write the same run
      // entries and update_error_.
      join_update_thread();
      update_error_ = nullptr;
      start_update_thread([this] {
        ScopedBoTraceModelType model_type(model_type_);
        update_standby_thread_main();
      });
    } else if (obj.staged) {
      NIMORT_LOG_TRACE("setup_or_update_kernel_args", "{}", "skip standby update for staged page runtime");
    } else {
      NIMORT_LOG_TRACE("setup_or_update_kernel_args", "{}", "update_dorv_runlist sync");
      // Without async mode the standby runs are bound on this thread, and an exception goes
      // straight to the caller.
      update_dorv_runlist(false, 0);
    }
  }
  // Stage 0 is bound before every run, the first included, because binding a later stage may have
  // overwritten the shared pooled runs.
  if (obj.staged) update_dorv_runlist(true, 0);
  resident_variant_key = current_variant_key;
  const size_t active = active_slot_.load();
  // The runlist pointer refers to the variant's own vector, so rebuilding that slot changes what
  // the caller sees through it.
  return PreparedExecution{&obj.runlists[active], nullptr, slot_page_counts_[active], true, obj.staged};
}

void SuperSubgraphRunner::finish_paged_run(const PreparedExecution& pe) {
  // The join comes first: the thread binds the standby runs, and the slot may change over only
  // when it is done.
  join_update_thread();
  if (update_error_) {
    // The exchange clears the stored error, so it is reported once and does not come up again in
    // the next run.
    std::exception_ptr error = std::exchange(update_error_, nullptr);
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      NIMORT_LOG_ERROR("run", "standby runlist update failed: {}", e.what());
    }
    std::rethrow_exception(error);
  }
  // The standby slot was bound one iteration ahead and now takes its turn. There is no change
  // while an update is pending, because then swap_runlist makes it, nor for staged slots, which
  // change only there.
  if (enable_ping_pong && !pe.staged && !updating_runlist_) active_slot_ = 1 - active_slot_.load();
}

// Ends the thread like finish_paged_run, but logs its error instead of throwing it, whatever its
// type, so the caller can go on with its own outcome.
void SuperSubgraphRunner::join_update_after_run() {
  join_update_thread();
  if (!update_error_) return;
  const std::exception_ptr error = std::exchange(update_error_, nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    NIMORT_LOG_ERROR("run", "standby runlist update failed: {}", e.what());
  } catch (...) {
    NIMORT_LOG_ERROR("run", "{}", "standby runlist update failed");
  }
}

// Writes the argument buffers of the current variant's ops, under the page lock so that no buffer
// is replaced during the dump.
void SuperSubgraphRunner::dump_paged_runlist_args(const std::string& dir, size_t runlist_index, const char* suffix) {
  std::lock_guard<std::mutex> lock(page_lock());
  if (!write_internal_bufs_) return;
  const DORVRuntimeObj& obj = map_at(rtobjs_, current_variant_key);
  // At least one page, so that the dump also covers a slot with no page counted yet.
  const uint64_t pages = std::max<uint64_t>(1, slot_page_counts_[active_slot_.load()]);
  const uint64_t iter = static_cast<uint64_t>(static_cast<int64_t>(iter_num.load()));
  const auto dump_op = [&](size_t op) {
    super_runner::dump_kernel_args(dir, op, suffix, obj.kernel_plans[op], pages, iter, bos_, ext_base_offsets_,
                                   state_table, paged_mha_iter_offset_vec);
  };
  // Debug runlists hold one op each, so the index names the op to dump, and one past the last op
  // writes nothing. In normal mode the index is not used and all ops are written.
  if (rt_dbg_) {
    if (runlist_index < obj.kernel_plans.size()) dump_op(runlist_index);
    return;
  }
  for (size_t op = 0; op < obj.kernel_plans.size(); ++op) dump_op(op);
}

}  // namespace nimort
