#pragma once

// The super subgraph runner: runs the super subgraphs (variants) of one ZAV archive on the
// NPU through the device runtime.
//
// The code is split by area, one source file each under nimort/src/runner:
//   super_subgraph_runner.cpp            construction, init, destruction, the device holder
//   super_subgraph_runner_kernels.cpp    variant metadata read from the archive (init_kernels)
//   super_subgraph_runner_variants.cpp   stage plans and the resident variant runtimes
//   super_subgraph_runner_buffers.cpp    named buffers, shared-memory buffers, the dummy buffer,
//                                        kernel-argument slices
//   super_subgraph_runner_const.cpp      the const buffer: sources, checksums, shared stores,
//                                        runtime const generations
//   super_subgraph_runner_trace.cpp      buffer tracing (shared holders, external buffers) and
//                                        the debug dumps of buffer slices
//   super_subgraph_runner_state.cpp      the state table, external tensors and buffers, bound
//                                        host tensors
//   super_subgraph_runner_transforms.cpp the host-side transforms of the ports
//   super_subgraph_runner_bind.cpp       argument binding of the shared variant runtimes
//   super_subgraph_runner_run.cpp        the run: variant key, port copies, runlists
//   super_subgraph_runner_profiling.cpp  profiling marks and their trace file
//   super_subgraph_runner_pages.cpp      paged models (pages, page runlists, the standby
//                                        update and swap)

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dorv/dorv.h"
#include "nimort/export.h"
#include "nimort/runner.h"
#include "nimort/runtime_config.h"
#include "nimort/tensor.h"

namespace zav {
class IZAVView;
}  // namespace zav

namespace nimort {

namespace concurrency {
class IExecutor;
}  // namespace concurrency

class ITensorTransform;
class SharedDorvRuntimePool;

namespace super_runner {
struct ConstBoSource;
class TracedSharedBo;
template <typename T>
class PerThreadTable;
struct RunTurns;
}  // namespace super_runner

namespace testing {
class SuperSubgraphRunnerPeer;
}  // namespace testing

class NIMORT_EXPORT SuperSubgraphRunner : public INIMORunner {
 public:
  // One argument of a kernel, or one port's place in the "input" or "output" buffer.
  struct KernelArg {
    int32_t dorv_idx = 0;  // argument index of the kernel; never negative
    std::string bo_key;    // name of the buffer in the runner's named buffers
    uint64_t offset = 0;   // bytes into that buffer
    uint64_t size = 0;
    int32_t state_idx = 0;  // entry of the state table that moves the argument
    uint64_t step = 0;      // bytes per state step; 0 for a fixed argument
    bool is_ext_buffer = false;
    uint64_t ext_buf_idx = 0;
    bool is_scalar = false;

    KernelArg() = default;
    // Derives the external and scalar fields from the key; a key "ext" + text reads the
    // text as the external index (std::invalid_argument "invalid stoull argument" or
    // std::out_of_range "stoull argument out of range" when it is not a number).
    KernelArg(int dorv_idx, std::string bo_key, uint64_t offset, uint64_t size, int state_idx, uint64_t step);
  };

  struct DynShapeLegendEntry {
    uint64_t shape_idx = 0;
    uint64_t input_idx = 0;
    std::string name;
  };

  // One control-code ELF of an op. The bytes are the archive's, never copied.
  struct ElfConfig {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    std::vector<uint8_t> checksum;
    std::string label;  // trace label prefix of the op
    std::string tag;    // the archive data record holding the ELF
  };

  // One run of a variant or page.
  struct RunEntry {
    std::string kernel_key;  // the op's kernel name
    uint64_t instance = 0;   // index of the run among the pool's runs of its key
    uint64_t op_idx = 0;
    dorv::run run;  // empty until materialised
    uint64_t page = 0;
    bool recover_second_to_last = false;
    int32_t iter_offset = 0;
  };

  struct ArgBinding {
    dorv::run run;
    dorv::bo* bo = nullptr;  // null for a scalar argument
    const KernelArg* arg = nullptr;
    uint64_t run_index = 0;
  };

  // The materialised device side of a variant.
  struct VariantRuntime {
    std::vector<ElfConfig> elf_configs;
    std::vector<RunEntry> runs;
    std::vector<ArgBinding> dynamic_arg_bindings;
    std::vector<ArgBinding> const_arg_bindings;
    std::vector<dorv::runlist> runlists;
    std::vector<std::vector<uint64_t>> stage_groups;
    uint64_t page_count = 0;
    bool paged = false;
    bool has_stage_groups = false;
    bool arg_bindings_ready = false;
    bool materialized = false;
  };

  struct PageSlot {
    std::vector<dorv::run> runs;
    std::vector<RunEntry> run_entries;
    std::vector<std::map<std::string, uint64_t>> stage_counts;
    std::map<std::string, uint64_t> run_requirements;
  };

  // One variant.
  struct DORVRuntimeObj {
    std::array<std::vector<dorv::runlist>, 2> runlists;  // per page runlist slot
    std::vector<dorv::run> runs;
    std::vector<RunEntry> run_entries;
    bool staged = false;
    std::vector<uint64_t> page_stage_ids;
    std::vector<std::vector<uint64_t>> page_stage_ops;
    std::vector<std::map<std::string, uint64_t>> page_stage_counts;
    std::map<std::string, uint64_t> run_requirements;
    std::array<PageSlot, 2> slots;
    std::vector<std::vector<KernelArg>> kernel_plans;  // per op, its arguments in archive order
    std::vector<ElfConfig> elf_configs;                // per op that has an ELF
    VariantRuntime runtime;
    std::vector<uint64_t> mha_op_indices;  // the paged ops
    bool page_elf_registered = false;
    std::map<uint64_t, std::array<std::vector<uint64_t>, 2>> op_2_run_ids;
    std::vector<std::string> kernel_names;  // per op
    std::vector<uint64_t> stage_ids;        // per op; empty without valid stage metadata
  };

  // What a run executes.
  struct PreparedExecution {
    std::vector<dorv::runlist>* runlists = nullptr;
    VariantRuntime* runtime = nullptr;  // null for paged models
    uint64_t page_count = 0;
    bool paged = false;
    bool staged = false;
  };

  // One profiling mark; the name is a static text.
  struct ProfMark {
    int64_t ts_us = 0;
    const char* name = nullptr;
    int32_t iteration = 0;
  };

  // Reads the archive at `model_path`: mapped, or read whole when mapping fails. Throws
  // "ZAV file not found: " + path (a located runtime error) before any load when nothing
  // is at the path, std::invalid_argument for a bad NIMORT_LAZY_VARIANT_RUNTIME or
  // NIMORT_SINGLE_RESIDENT_VARIANT, std::runtime_error when the file is no archive.
  SuperSubgraphRunner(const std::string& model_path, const NIMORuntimeConfig& config);
  // Over the caller's archive bytes, which the caller keeps alive and unchanged for the
  // runner's life.
  SuperSubgraphRunner(std::vector<uint8_t>* zav_bundle, const NIMORuntimeConfig& config);
  ~SuperSubgraphRunner() override;

  SuperSubgraphRunner(const SuperSubgraphRunner&) = delete;
  SuperSubgraphRunner& operator=(const SuperSubgraphRunner&) = delete;

  // Reads the switches, opens the device and builds the variant metadata and the buffers.
  // May run again: it first releases everything the previous init built.
  void init() override;
  // Runs the variant the calling thread's bound inputs select: copies (or transforms) each
  // bound input into its port, executes the variant's runlists and copies (or transforms)
  // each port back into its bound output. The bound tensors' memory must stay valid during
  // the call; the run forgets them however it ends. Runs of one runner, and of runners
  // sharing memory buffers, take turns.
  void run() override;
  // Keep a copy of the descriptor for the calling thread's next run; binding an index again
  // replaces it. Each thread binds for its own runs; what a thread bound and did not run
  // goes when the thread ends, also when bound while it ends (from a destructor of a
  // thread_local or of a pthread key, in any round of them): the runtime's own cleanup
  // runs in each round of key destructors, which go in the order of their keys' numbers.
  // Its key is made when the runtime's library loads, or, when every key number is taken
  // then, at the first bind (or other call that keeps something for a thread) once a
  // number is free. Made while the process runs one thread (as at the load by a host that
  // links the library), the key takes the highest free number: the cleanup runs after
  // every other key destructor of each round, but for keys that held higher numbers then
  // (the last key number taken before). Made while other threads run (or where
  // /proc/self/status cannot be read), it takes the lowest free number, and the
  // destructors of keys with higher numbers (as most keys made later get) run after the
  // cleanup: what they bind in a round is cleaned in the next. A bind from a destructor
  // run after the cleanup in the thread's last round is refused (std::runtime_error
  // "... the calling thread has ended ...") when the runtime kept something for the
  // thread (a binding, a session slot, a long error text) before its key destructors
  // began; else it is taken and stays with the runner until the runner is destroyed.
  // While the runtime has no key and none can be made (every key number taken), every
  // bind is refused (std::runtime_error "... every pthread key is taken ...") and binds
  // nothing; the next bind after a host lets a number go makes the key and is taken.
  // After init an index that no variant has a port for is refused.
  void bind_input(uint64_t index, const Tensor& tensor) override;
  void bind_output(uint64_t index, Tensor& tensor) override;

  // The positions (in steps) of the stepped arguments of the coming runs, per state
  // index; the run count starts again at 0 and the next run binds every stepped
  // argument anew.
  void initialize_state_table(const std::vector<uint32_t>& table);
  // External buffers under "ext" + n (paged: "page0_ext" + n) from `start` (0 when
  // negative): new device buffers over the tensors' memory, synced to the device, or the
  // caller's buffers. A key in use is replaced. Call after init.
  void setup_external_tensors(const std::vector<Tensor>& tensors, int start);
  void setup_external_bos(const std::vector<dorv::bo>& buffers, int start);
  // Forgets every external buffer (of every page); the runner's own buffers stay.
  void clear_external_bos();
  // Syncs external index `index` of every page from or to the device; throws
  // "external tensor not found at ext index " + index when no page has it.
  void sync_external_tensor_for_host(unsigned index);
  void sync_external_tensor_for_device(unsigned index);

  // Prepares the runlists of the variant the calling thread's bound inputs select (the
  // first variant without them) and binds its kernel arguments; `page_count` is for paged
  // models. Call after init.
  void setup_page_runlist(size_t page_count);
  // Makes the current variant's runs carry current kernel arguments: everything when
  // `bind_stage` is set, the variant changed or it was never bound, else only its stepped
  // and scalar arguments (and its const ones with just-in-time const loading). `stage`
  // selects the stage of a variant whose ops run in stages.
  void update_dorv_runlist(bool bind_stage, size_t stage);

  // Pages of external buffers (paged models). Page p's external index n lives under
  // "page" + p + "_ext" + n; the binds work on the current page (current_page_idx()) and
  // need init, a model with paged ops, a page, and indices that the external buffer of
  // some kernel argument has.
  void increase_external_bo_page_cnt();
  void update_page_external_tensors(const std::vector<Tensor>& tensors, const std::vector<size_t>& indices);
  // A non-zero offset is where the key's data starts in its buffer; zero or none: at 0.
  void update_page_external_bos(const std::vector<dorv::bo>& buffers, std::vector<size_t> offsets,
                                const std::vector<size_t>& indices);
  void sync_paged_external_tensor_for_host(unsigned page, unsigned index);
  void sync_paged_external_tensor_for_device(unsigned page, unsigned index);
  // Drops every page buffer and all page state; the variants and "ext" + n stay.
  void reset_page_external_bos();

  // Ping-pong slots of the page runlists: rebuilds the standby slot for the current page
  // count, then swap_runlist makes it active (a non-empty table becomes the state table).
  // Both need a paged model whose page runlists are set up.
  void update_runlist();
  void swap_runlist(std::vector<uint32_t> state_table);

  void enable_multi_page(bool enabled) { multi_page_ = enabled; }
  bool is_standby_ready() const { return standby_ready_.load(); }
  // One less than the page count, 0 without pages.
  uint64_t current_page_idx() const;

  // The named buffer an argument uses; null for a scalar argument. A name without a
  // buffer throws std::out_of_range "invalid map<K, T> key".
  dorv::bo* resolve_arg_bo(const KernelArg& arg);

  // Read by the next init: "input", "output" and "scratch" come from buffers shared by
  // every runner of the device.
  void set_shared_memory_enabled(bool enabled) { shared_memory_enabled_ = enabled; }
  // The const buffer is taken from the just-in-time store at every runlist update.
  void set_jit_load_const_bo_enabled(bool enabled) { jit_load_const_bo_enabled_ = enabled; }

  // Grows the placeholder buffer of unbound arguments to at least `size` bytes.
  void ensure_dummy_bo(uint64_t size);

  // The first construction from a path, or a later first construction from bytes:
  // the origin of profiling times.
  static std::chrono::system_clock::time_point session_start() {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(session_start_.load()));
  }

 private:
  friend class testing::SuperSubgraphRunnerPeer;

  // Construction steps shared by both constructors.
  void read_config(const NIMORuntimeConfig& config);
  void load_from_path(const std::string& model_path);
  void load_from_bytes(std::vector<uint8_t>* zav_bundle);

  // Releases what an init built (buffers with their trace events, runtime objects, the
  // pool); `function` names the caller in the trace events.
  void release_initialised_state(const char* function);
  void release_buffers_traced(const char* function);
  // Joins a running standby update. One a thread that is not in this process was running
  // (the process forked meanwhile) is not joined: its failure is left for the run.
  void join_update_thread();
  // Starts the standby update on a thread of its own.
  void start_update_thread(std::function<void()> work);
  // The run lock is taken; a run of an ancestor process under way at its fork, whose thread
  // is not in this process, never ended here: what it left half done is made whole.
  void take_over_abandoned_run();
  // The pages' short-held lock (one of the library's object locks).
  std::mutex& page_lock() const;

  // Reads "pq.dynshape_legend" into dynshape_legend_.
  void parse_dynshape_legend_attribute();
  // Throws "[SuperSubgraphRunner] " + function + " called before init" until init has
  // completed.
  void require_init(const char* function) const;
  // Throws, logged, "<function>: the model has no pages ..." unless some op is paged.
  void require_paged(const char* function) const;
  // The checks of the page binds, in this order: init, paged ops, a page.
  void require_page(const char* function) const;
  // With paged ops, throws "[SuperSubgraphRunner] <function> called before
  // setup_page_runlist" until their runlists are set up; `logged` also logs it as an error.
  void require_page_setup(const char* function, bool logged) const;
  // The ping-pong operations need paged ops and their page runlists.
  void require_page_runlists(const char* function) const;
  void init_kernels();
  void init_buffers();
  // Per variant, the transform and the NPU-side tensor of each port.
  void init_transforms();

  // Resident variant runtimes. Unless lazy, init makes every variant resident.
  void make_variants_resident();
  // The materialised runtime of a variant for a run without pages (`paged_run` false)
  // or with them; an unknown key throws "invalid map<K, T> key".
  VariantRuntime& prepare_shared_runtime(const std::string& key, bool paged_run);
  void materialize_variant_runtime(const std::string& key, VariantRuntime& rt);
  // Registers the variant's ELF configs once (paged models; their runs come with the
  // page runlists).
  void materialize_page_variant(const std::string& key);
  // Drops every variant's runtime and empties the pool.
  void release_resident_variants();

  // Argument binding of the shared variant runtimes.
  ArgBinding make_arg_binding(const RunEntry& entry, const KernelArg& arg, uint64_t run_index);
  void set_run_argument(const ArgBinding& binding);

  void sync_external_tensor_all_pages(unsigned index, bool to_device);

  // The tensors a thread bound for its next run.
  struct BoundTensors {
    std::map<uint64_t, Tensor> inputs;
    std::map<uint64_t, Tensor> outputs;
  };
  // The calling thread's bindings, taken away (the run owns them) or copied.
  BoundTensors take_bound_tensors();
  std::map<uint64_t, Tensor> bound_inputs_copy();

  // The run.
  void update_current_variant_key(const std::map<uint64_t, Tensor>& inputs);
  // The variant of the inputs, or the first one when no variant has their key.
  void select_variant(const std::map<uint64_t, Tensor>& inputs);
  // setup_page_runlist for current_variant_key.
  void prepare_page_runlist(size_t page_count);
  PreparedExecution setup_or_update_kernel_args(const std::string& key);
  void prepare_inputs(const std::string& key, const std::map<uint64_t, Tensor>& inputs);
  void execute_runlists(const PreparedExecution& pe);
  void fetch_outputs(const std::string& key, std::map<uint64_t, Tensor>& outputs);
  void dump_runlist_args(const std::string& dir, size_t runlist_index, const char* suffix, const PreparedExecution& pe);

  // Paged forms (the pages area).
  void setup_paged_runlist(size_t page_count);
  void update_paged_dorv_runlist(bool bind_stage, size_t stage);
  PreparedExecution prepare_paged_execution(const std::string& key, bool was_prepared);
  // Joins the standby update; its failure is thrown here, before the slot switch.
  void finish_paged_run(const PreparedExecution& pe);
  void dump_paged_runlist_args(const std::string& dir, size_t runlist_index, const char* suffix);
  // Joins the update thread on every way out of a run; a failure of the update that is
  // still unreported (the run failed first) is logged.
  void join_update_after_run();
  void update_standby_thread_main();

  // Pages. None of these lock unless said: the callers hold page_lock() once around their
  // rebinding loops (the lock is not recursive).
  // The binds of the current page: `bind` gets the page.
  void update_current_page(const char* name, size_t count, const std::vector<size_t>& indices, const char* what,
                           const std::function<void(uint64_t)>& bind);
  void bind_page_external_tensors(size_t page, const std::vector<Tensor>& tensors, const std::vector<size_t>& indices);
  void bind_page_external_bos(size_t page, const std::vector<dorv::bo>& buffers, const std::vector<size_t>& offsets,
                              const std::vector<size_t>& indices);
  void sync_paged_external_tensor(unsigned page, unsigned index, bool to_device);
  void set_page_args(dorv::run& run, const std::vector<KernelArg>& args, size_t page, bool only_dynamic_bo,
                     bool recover_second_to_last, int iter_offset);
  size_t add_run_to_rtobj(DORVRuntimeObj& obj, size_t op, size_t occurrence, size_t page, bool only_dynamic_bo,
                          bool recover_second_to_last, int iter_offset, size_t slot);
  void bind_page_run(DORVRuntimeObj& obj, size_t id, size_t page, bool only_dynamic_bo, bool recover_second_to_last,
                     int iter_offset, size_t slot);
  // Takes page_lock().
  void bind_page_stage(DORVRuntimeObj& obj, size_t slot, size_t stage);
  // Takes page_lock().
  void rebind_page_runs(DORVRuntimeObj& obj);
  void materialize_page_runs(const std::map<std::string, uint64_t>& requirements, size_t slot, bool staged);
  // Takes page_lock() while it binds.
  void sync_page_stage_slot(const std::string& key, DORVRuntimeObj& obj, size_t slot, size_t pages);
  static bool has_subbo(const std::vector<KernelArg>& args);
  static bool has_ext_bo(const std::vector<KernelArg>& args);
  void rebuild_page_runlist(const std::string& variant_key, size_t slot);
  // The run ids of an op a slot runs, in order; append and count share this selection.
  std::vector<uint64_t> page_op_run_ids(const DORVRuntimeObj& obj, uint64_t op, size_t slot) const;
  void append_page_op_runs(const DORVRuntimeObj& obj, uint64_t op, size_t slot, dorv::runlist& runlist,
                           const std::vector<dorv::run>& table) const;
  void count_page_op_runs(const DORVRuntimeObj& obj, uint64_t op, size_t slot, uint64_t& count) const;
  // page_variant_key_, else current_variant_key.
  const std::string& page_variant_key() const;

  // Run profiling: the marks cost one flag test while profiling is off.
  void enable_profiling(const std::string& dir);
  void prof_mark(const char* name, const char* second_name = nullptr);
  void output_profiling_results();

  // Takes the generation of the runtime const patch of the const file into account.
  void refresh_const_runtime();
  // The order every user of the const buffer keeps: refresh the generation, then, when
  // the buffer is needed (JIT loading allowed and enabled, or the current generation is
  // not loaded), acquire it and attach it as "const". True when it was attached now.
  bool ensure_const_bo(bool allow_jit);

  std::shared_ptr<concurrency::IExecutor> executor_;
  std::unique_ptr<SharedDorvRuntimePool> runtime_pool_;
  std::map<std::string, DORVRuntimeObj> rtobjs_;
  // The external buffer indices some kernel argument of some variant reads, sorted; set
  // with the kernel plans by init_kernels.
  std::vector<uint64_t> external_indices_;
  std::string current_variant_key;
  std::map<std::string, dorv::bo> bos_;
  std::map<std::string, std::shared_ptr<super_runner::TracedSharedBo>> shared_bos_;
  std::unique_ptr<super_runner::ConstBoSource> const_bo_;
  bool const_loaded_ = false;
  uint64_t const_base_key_ = 0;
  uint64_t const_generation_ = 0;
  bool const_generation_changed_ = false;
  std::vector<uint32_t> state_table;
  dorv::device device_;
  int device_index_ = 0;
  std::atomic<int> iter_num{0};
  std::vector<DynShapeLegendEntry> dynshape_legend_;
  std::map<std::string, std::vector<KernelArg>> input_args_;
  std::map<std::string, std::vector<KernelArg>> output_args_;
  // Bindings per thread: a thread's binds and its next run are one request, whatever other
  // threads bind meanwhile. A thread's bindings go when it ends, and a later thread never
  // sees them, even one with the same std::thread::id.
  std::shared_ptr<super_runner::PerThreadTable<BoundTensors>> bound_;
  // Set once init has completed, with the most ports any variant has per direction (the
  // bind checks); written under the binding table's lock (PerThreadTable::with_lock).
  std::atomic<bool> initialized_{false};
  uint64_t input_port_limit_ = 0;
  uint64_t output_port_limit_ = 0;
  std::vector<uint8_t>* zav_bytes_ = nullptr;
  // Bytes read from the file; zav_bytes_ then points at them.
  std::unique_ptr<std::vector<uint8_t>> owned_zav_bytes_;
  std::unique_ptr<zav::IZAVView> zav_;
  // The archive's size in bytes (the largest value when it could not be told): no buffer
  // without data behind it comes from an archive this small.
  uint64_t archive_bytes_ = UINT64_MAX;
  std::map<std::string, int> prepared_keys_;
  std::string resident_variant_key;
  std::string root_dir;
  bool rt_dbg_ = false;
  bool shared_memory_enabled_ = false;
  bool jit_load_const_bo_enabled_ = false;
  int model_type_ = -1;
  bool lazy_variant_runtime_ = false;
  bool single_resident_variant_ = false;
  bool override_runlist_stage_ids_ = false;
  std::map<std::string, std::vector<uint64_t>> runlist_stage_ids;
  bool write_internal_bufs_ = false;
  bool paged_ = false;
  bool state_table_changed_ = false;
  std::map<std::string, uint64_t> ext_base_offsets_;
  std::atomic<uint64_t> page_count_{0};
  std::string page_variant_key_;
  std::atomic<bool> multi_page_{false};
  uint64_t max_num_pages = 10000;
  std::atomic<uint64_t> active_slot_{0};
  std::atomic<bool> standby_ready_{false};
  bool enable_ping_pong = true;
  bool ping_pong_async_ = true;
  std::thread update_thread_;
  // The run's and the standby updates' turns, and what a forked child learns from them.
  std::unique_ptr<super_runner::RunTurns> turns_;
  // The failure of the last standby update, until the run that joins it reports it.
  std::exception_ptr update_error_;
  std::array<uint64_t, 2> slot_page_counts_{};
  std::map<std::string, std::array<uint64_t, 2>> slot_run_counts_;
  bool updating_runlist_ = false;
  std::vector<uint32_t> paged_mha_iter_offset_vec;
  dorv::bo dummy_bo_;
  std::vector<ProfMark> prof_events_;
  bool profiling_ = false;
  std::string profiling_dir_;
  std::map<std::string, std::vector<std::unique_ptr<ITensorTransform>>> input_transforms_;
  std::map<std::string, std::vector<std::unique_ptr<ITensorTransform>>> output_transforms_;
  std::map<std::string, std::vector<Tensor>> input_npu_tensors_;
  std::map<std::string, std::vector<Tensor>> output_npu_tensors_;

  // Ticks of the system clock since its epoch.
  static std::atomic<std::chrono::system_clock::rep> session_start_;
};

}  // namespace nimort
