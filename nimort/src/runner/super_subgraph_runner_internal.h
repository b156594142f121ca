#pragma once

// Helpers of the super subgraph runner shared by its source files (one per area, see
// nimort/super_subgraph_runner.h). Nothing here is exported.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorv/dorv.h"
#include "nimort/super_subgraph_runner.h"
#include "platform/os/turn_lock.h"
#include "runner/shared_dorv_runtime_pool.h"
#include "utils/bo_trace.h"
#include "utils/fork_locks.h"
#include "zav/views.h"

namespace nimort {

// The text of the error for a model path with nothing behind it, or that cannot be read:
// "ZAV file not found: " + path, "Failed to inspect ZAV path '" + path + "': " + the
// system's message, or "Failed to load ZAV (file is invalid or unreadable): " + path.
std::string describe_zav_load_failure(const std::string& path);

namespace super_runner {

using KernelArg = SuperSubgraphRunner::KernelArg;

// ---------------------------------------------------------------- the device

// The process's one device (index 0), opened on first use and kept.
dorv::device shared_device();

// ---------------------------------------------------------------- tracing

// Hands a buffer event (allocation, release, attach, detach) to the trace hooks with the
// calling thread's model type. Builds nothing while no callback is registered.
void emit_buffer_event(BOTraceKind kind, const void* owner, const std::string& name, uint64_t size,
                       const TraceSite& site);

// The site of a buffer event: this statement, in `function`.
#define NIMORT_EVENT_SITE(function) \
  ::nimort::TraceSite { __FILE__, __LINE__, function, ::nimort::BOTraceKind::Mark }

// What a runner holds for a long step, and what a forked child learns from it.
struct RunTurns {
  // The paged runlists' updates (update_runlist, swap_runlist, the standby update).
  platform::os::TurnLock runlist;
  // The pages' short-held lock: one of the library's object locks, found once.
  std::mutex& pages = platform::os::next_object_lock();
  // The process of the run under way (0: none), set and cleared under the run lock: a
  // child that takes the lock and finds an ancestor's there took over a run its thread
  // left unfinished.
  uint64_t run_process = 0;
  // The process that started update_thread_.
  uint64_t update_process = 0;
};

// A buffer shared by runners (shared memory, const buffers): announces itself when it is
// made and when its last handle goes. Only ever held through a shared_ptr; its address
// is its owner value in trace events.
class TracedSharedBo {
 public:
  TracedSharedBo(dorv::bo&& bo, const std::string& name);
  ~TracedSharedBo();
  TracedSharedBo(const TracedSharedBo&) = delete;
  TracedSharedBo& operator=(const TracedSharedBo&) = delete;

  dorv::bo& bo() { return bo_; }
  const std::string& name() const { return name_; }
  // Runs of the runners that share this buffer take its turn for their length, so that
  // their runs do not overwrite each other's bytes. A forked child finds it free where the
  // run that held it is not there.
  platform::os::TurnLock& run_turn() { return run_turn_; }

 private:
  dorv::bo bo_;
  std::string name_;
  platform::os::TurnLock run_turn_;
};

// A shared buffer as a runner keeps it: the buffer (into bos_) and its holder (into
// shared_bos_) under one name.
struct SharedBoRef {
  dorv::bo bo;
  std::shared_ptr<TracedSharedBo> holder;
};

// A process-wide map of weak references to shared buffers. It never keeps a buffer
// alive; expired entries stay until a new buffer is stored under their key. Callers hold
// mutex() around every use, including the creation and filling of a new buffer. Each
// store is made at load, its mutex held across forks (utils/fork_locks.h).
template <typename Key>
class SharedBoStore {
 public:
  std::mutex& mutex() { return mutex_; }
  std::shared_ptr<TracedSharedBo> find(const Key& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.lock();
  }
  void put(const Key& key, const std::shared_ptr<TracedSharedBo>& holder) { entries_[key] = holder; }
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

 private:
  std::mutex mutex_;
  std::map<Key, std::weak_ptr<TracedSharedBo>> entries_;
};

// Host buffers bound under external keys: one allocation event per device address when
// it is first bound, one release when its last binding goes, and an attach or detach of
// the runner at every bind and unbind.
void trace_external_bo_allocate(const SuperSubgraphRunner* runner, const dorv::bo& bo, const std::string& name);
void trace_external_bo_release(const SuperSubgraphRunner* runner, const dorv::bo& bo, const std::string& name);

// Writes `size` bytes at `offset` of the buffer (synced from the device first) to
// dir/name + suffix + ".bin". Never throws: failures are logged.
void dump_bo_slice(const std::string& dir, const std::string& name, const std::string& suffix, dorv::bo& bo,
                   uint64_t offset, uint64_t size);

// Dumps the arguments of kernel `kernel_index`: each fixed argument's slice of the last
// page, then the whole external buffers of every page.
void dump_kernel_args(const std::string& dir, uint64_t kernel_index, const std::string& suffix,
                      const std::vector<KernelArg>& args, uint64_t page_count, uint64_t iter,
                      const std::map<std::string, dorv::bo>& bos,
                      const std::map<std::string, uint64_t>& ext_base_offsets, const std::vector<uint32_t>& state_table,
                      const std::vector<uint32_t>& iter_offsets);

// "ker" + the index, at least four digits.
std::string kernel_dump_prefix(uint64_t kernel_index);

// ---------------------------------------------------------------- per-thread entries

// A table that a thread removes its entries from when it ends. Threads are told apart by
// keys that no other thread of the process ever gets: a std::thread::id comes back for a
// new thread once its thread has ended, and with it whatever that thread left behind.
// A thread holds the tables it wrote to weakly, so a table may go before or after the
// threads that used it. A thread's entries go at its end after every C++ thread_local of
// the thread, so writes from their destructors (and from the host's pthread key
// destructors) are cleaned too; a write so late in the thread's end that nothing would
// clean it any more throws instead.
class ThreadOwnedTable : public std::enable_shared_from_this<ThreadOwnedTable> {
 public:
  virtual ~ThreadOwnedTable() = default;
  // The calling thread's key, given at its first call.
  static uint64_t this_thread_key();

 protected:
  // The calling thread calls forget_thread with its key on this table when it ends, if
  // the table still lives then. Once per table and thread, however often it is asked.
  // Throws when the thread is too far in its end for that.
  void forget_at_thread_exit();

 private:
  friend class ThreadEndCleanup;
  virtual void forget_thread(uint64_t key) = 0;
};

// One value per live thread: made by the thread's first write, gone when the thread takes
// it or ends. Every member may be called from any thread.
template <typename T>
class PerThreadTable final : public ThreadOwnedTable {
 public:
  // Changes the calling thread's value (made first when missing; see
  // forget_at_thread_exit for when that throws).
  template <typename Change>
  void change(Change&& change) {
    change_if([] {}, std::forward<Change>(change));
  }
  // The same after check() (which may throw, and then nothing changes) under the table's
  // lock, so that what it checks against (set under with_lock) holds for the change.
  template <typename Check, typename Change>
  void change_if(Check&& check, Change&& change) {
    std::lock_guard<std::mutex> lock(mutex());
    check();
    const uint64_t key = this_thread_key();
    auto found = values_.find(key);
    if (found == values_.end()) {
      forget_at_thread_exit();
      found = values_.emplace(key, T{}).first;
    }
    change(found->second);
  }
  // The calling thread's value, taken away; a default value when it has none.
  T take() {
    std::lock_guard<std::mutex> lock(mutex());
    const auto found = values_.find(this_thread_key());
    if (found == values_.end()) return T{};
    T taken = std::move(found->second);
    values_.erase(found);
    return taken;
  }
  T copy() {
    std::lock_guard<std::mutex> lock(mutex());
    const auto found = values_.find(this_thread_key());
    return found == values_.end() ? T{} : found->second;
  }
  // Every thread's value.
  void clear() {
    with_lock([this] { values_.clear(); });
  }
  // Runs `step` under the table's lock, then clears every thread's value.
  template <typename Step>
  void clear_after(Step&& step) {
    with_lock([&] {
      step();
      values_.clear();
    });
  }
  // Runs `step` under the table's lock.
  template <typename Step>
  void with_lock(Step&& step) {
    std::lock_guard<std::mutex> lock(mutex());
    step();
  }
  // Threads that have a value.
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex());
    return values_.size();
  }

 private:
  void forget_thread(uint64_t key) override {
    // The value goes after the mutex: its destruction must not run under it.
    T gone;
    std::lock_guard<std::mutex> lock(mutex());
    const auto found = values_.find(key);
    if (found == values_.end()) return;
    gone = std::move(found->second);
    values_.erase(found);
  }

  // Short-held, a leaf: one of the library's object locks, found once.
  std::mutex& mutex() const { return mutex_; }
  std::mutex& mutex_ = platform::os::next_object_lock();

  std::map<uint64_t, T> values_;
};

// ---------------------------------------------------------------- buffers

// Names of buffers by archive tag: 0 "input", 1 "output", 2 "scratch", 3 "const",
// 4 "scalar", every other tag "ext" + (tag - 5).
std::string kernel_arg_kind_name(int32_t tag);
bool is_external_bo_key(const std::string& key);
bool is_shareable_kind(const std::string& name);
std::string shared_memory_key(int device_index, const std::string& kind);
std::string page_ext_key(uint64_t page, uint64_t ext_index);
std::string page_run_key(const std::string& name, uint64_t slot, bool with_slot);

// Where the input ports (the super subgraph's first buffer list) lie in "input", or the
// output ports (its second list) in "output"; a port of size 0 takes one byte.
std::vector<KernelArg> port_kernel_args(const zav::ISuperSubgraphView& super, bool outputs);

// A kernel argument of an op, from its archive buffer record ("pq.state_idx" and
// "pq.step" read with the standard conversions and their errors).
KernelArg make_kernel_arg(const zav::IBufferInfoView& record);

// The shared "input", "output" or "scratch" buffer of a device: reused while a live one
// holds at least `size` bytes, else a new one (named kind + "#" + a process-wide count).
SharedBoRef acquire_shared_memory_bo(int device_index, const dorv::device& device, const std::string& kind,
                                     uint64_t size);

struct ArgSlice {
  uint64_t size = 0;
  uint64_t offset = 0;
  const dorv::bo* bo = nullptr;  // null when no buffer has the argument's key
};

// Where an argument's bytes lie for a page and iteration. A stepped argument moves by
// step x (iter + state_table[i] - iter_offsets[i]); a state index outside the table
// throws "[SuperSubgraphRunner] Invalid state index: " + i.
ArgSlice get_arg_bo_and_offset(const KernelArg& arg, uint64_t page, uint64_t iter,
                               const std::map<std::string, dorv::bo>& bos,
                               const std::map<std::string, uint64_t>& ext_base_offsets,
                               const std::vector<uint32_t>& state_table, const std::vector<uint32_t>& iter_offsets);

// Entry i of the state table; an index outside it throws
// "[SuperSubgraphRunner] Invalid state index: " + i (logged first).
uint32_t checked_state_value(const std::vector<uint32_t>& state_table, int32_t state_idx);

// An offset past the end of "ext" + k continues in "ext" + (k + 1) and so on; `offset`
// becomes relative to the buffer found (the end when the chain runs out).
std::map<std::string, dorv::bo>::const_iterator find_ext_bo_for_offset(const std::map<std::string, dorv::bo>& bos,
                                                                       const std::string& key, uint64_t& offset);

// ---------------------------------------------------------------- variant metadata

// "pq.mha_op_indices": items separated by ","; empty items are skipped, the others read
// by the standard unsigned conversion (its errors pass through).
std::vector<uint64_t> parse_mha_op_indices(std::string_view text);
// True when the text names at least one op.
bool has_mha_op_items(std::string_view text);
// "pq.runlist_stage_ids": non-empty runs of decimal digits fitting 64 bits separated by
// ","; anything else counts as no stage ids.
std::optional<std::vector<uint64_t>> parse_runlist_stage_ids(std::string_view text);
// The stored checksum, or the 8 bytes of the FNV-1a 64 of the ELF, least significant
// first.
std::vector<uint8_t> elf_config_checksum(const std::vector<uint8_t>& stored, const uint8_t* data, uint64_t size);

// How a variant's ops are cut into stages that run as runlists of their own. Runs of a
// kernel are numbered from 0 again in every stage, so the pool holds only as many runs
// of a kernel as the busiest stage needs.
struct StagePlan {
  std::vector<uint64_t> stage_ids;                            // per op
  std::vector<uint64_t> run_base;                             // per op, the instance of its first run
  std::vector<std::vector<uint64_t>> stage_ops;               // per stage, its ops in order
  std::vector<std::map<std::string, uint64_t>> stage_counts;  // per stage, runs per kernel name
  std::map<std::string, uint64_t> max_runs;                   // per kernel name, the largest stage count

  // A plan needs one stage id per op (and one run count per op, or none: one run each),
  // ids that start at 0 and grow by 0 or 1 from op to op, at least two stages and no
  // run count of 0; otherwise there is none.
  static std::optional<StagePlan> build(const std::vector<std::string>& kernel_names,
                                        const std::vector<uint64_t>& stage_ids,
                                        const std::vector<uint64_t>& run_counts);
};

// ---------------------------------------------------------------- port transforms

// Port index to (member index, member port index), from a text such as "0:0:0,1:2:0".
// Empty entries and fields are skipped, entries without exactly three numbers ignored,
// a later entry for a port replaces an earlier one; the numbers are read by the standard
// unsigned conversion (its errors pass through).
std::map<uint64_t, std::pair<uint64_t, uint64_t>> parse_transform_mapping(std::string_view text);

// ---------------------------------------------------------------- the run

// "pq.dynshape_legend": entries "name:input index:shape index" separated by ";"; an
// entry with fewer than two ":" is skipped; the numbers are read by the standard
// unsigned conversion (its errors pass through).
std::vector<SuperSubgraphRunner::DynShapeLegendEntry> parse_dynshape_legend(std::string_view text);

// The variant a run takes: with two or more variants and a legend, name + "_" +
// dimension + "_" for each entry that names a dimension of a bound input (inputs are
// placed by index; an unbound index has no dimensions); else, or when no entry matched,
// the first variant key.
std::string build_dynamic_shape_run_key(const std::map<std::string, SuperSubgraphRunner::DORVRuntimeObj>& variants,
                                        const std::vector<SuperSubgraphRunner::DynShapeLegendEntry>& legend,
                                        const std::map<uint64_t, Tensor>& inputs);

// The local time of `when` as "%Y%m%d_%H%M%S" + "_" + its milliseconds in three digits.
std::string local_time_stamp(std::chrono::system_clock::time_point when);

// ---------------------------------------------------------------- const buffers

// Where the content of the "const" buffer comes from.
struct ConstBoSource {
  uint64_t hash = 0;  // sharing key of the content; 0: never shared
  uint64_t size = 0;
  std::vector<uint8_t> inline_bytes;
  std::string file_name;
  std::string path;  // file_name resolved under the runner's root_dir
  uint64_t recorded_size = 0;
  std::vector<uint8_t> checksum;
  std::string compression;
  bool optional_empty = false;
  // The normalised path while a runtime const patch is in force, else empty: patched
  // contents of different files never share a buffer.
  std::string patch_key;
};

// `archive_bytes`: the size of the archive the record is read from (unknown: the largest
// value), which with the record's ranges bounds the size it may declare.
ConstBoSource resolve_const_source(const zav::IZAVView& zav, const zav::IBufferInfoView& record, uint64_t size,
                                   const std::string& root_dir, uint64_t archive_bytes = UINT64_MAX);
uint64_t parse_checksum(const std::vector<uint8_t>& bytes, const std::string& label);
void verify_checksum(const uint8_t* data, uint64_t size, const std::vector<uint8_t>& checksum,
                     const std::string& label);
void read_const_file(const ConstBoSource& src, uint8_t* dst);
void fill_const_destination(const ConstBoSource& src, uint8_t* dst, uint64_t dst_size);
void load_const_bo_content(dorv::bo& bo, const ConstBoSource& src);
SharedBoRef acquire_const_bo(const dorv::device& device, const ConstBoSource& src);
SharedBoRef acquire_jit_const_bo(const dorv::device& device, const ConstBoSource& src);

// The store entries, for tests: keys of live or expired entries of each store.
size_t const_store_size();
size_t jit_const_store_size();

// Per-area parts of testing::reset_super_subgraph_runner_state.
void reset_device_holder();
void reset_shared_memory_store();
void reset_const_stores();
void reset_external_registry();

}  // namespace super_runner

namespace testing {

// Forgets the process-wide state of the super subgraph runners (the device holder, the
// shared-memory, const and JIT const stores, the external-buffer registry), as for a fresh
// process. Meant to go with dorv::testing::reset(), when no runner is alive.
void reset_super_subgraph_runner_state();

// While set, mapping a model file fails as if the file could not be mapped, so that the
// runner reads it with buffered I/O.
void set_mapped_zav_load_failure(bool fail);

}  // namespace testing

}  // namespace nimort
