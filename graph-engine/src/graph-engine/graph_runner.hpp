#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dorv/dorv.h"
#include "graph-engine/dorv_context.hpp"
#include "graph-engine/kernel_runner.hpp"
#include "graph-engine/runner_jobs.hpp"
#include "tarq/attrs/attrs.h"
#include "tarq/export.h"
#include "tarq/graph/graph.h"
#include "tarq/graph/subgraph.h"
#include "wesk/runner/runner.h"

// The graph engine's runner over one subgraph, usually the root of a partitioned graph:
// one or more kernel runners per child subgraph (or one for a subgraph whose own
// "device" is "KVU"), run one after another, kernel runner i writing straight into the
// input buffers of kernel runner i + 1.
//
// Construction settles the device context index from the runner attributes:
//
//   attrs  "ctx_idx"  device objects    effect
//   given  present    all three         the index as given (negative too); one user
//   given  present    not all three     the index as given; a negative one only when the
//                                       registry handed it out and it is in use, else
//                                       "All negative context_ids are reserved, cannot
//                                       be used by user!"; "default_initialize" = true;
//                                       one user
//   given  absent     all three         index 0, no user; "default_initialize" = false
//   given  absent     some              "dorv_device, dorv_kupabin or dorv_hw_context is
//                                       missing from attributes"
//   given  absent     none              an automatic index, written into the caller's
//                                       map; "default_initialize" = true; one user
//   null                                a map of the runner's own ("default_initialize",
//                                       "internal_attr_obj" and an automatic "ctx_idx");
//                                       one user
//
// ("device objects" are "dorv_device", "dorv_kupabin" and "dorv_hw_context".) A
// construction that fails gives its user back, QoS share included.
//
// Kernel runners per subgraph: "CpuKernelRunner" for a "CPU" subgraph of exactly one
// "pad-fix" op (unless the bypass_pad argument or "bypass_cpu"); for a "KVU" subgraph
// "KvuKernelRunner" after the workload and QoS figures and the default initialization
// (or the check of the host's kupabin against "kvu_fingerprint"), or
// "FakeKvuKernelRunner" with "fake_kvu"; and "TestKernelRunner" for a "kernel" of that
// name. A runner that ends with none throws "Could not determine KernelRunner for any
// subgraphs.".
//
// Building a runner without "async_exec" leaves the process-wide engine running, so
// asynchronous runners go on completing jobs; it starts no worker of it (the engine starts
// its workers at its first job). What a forked child may do with a runner: README.md.
class BRELAN_EXPORT GraphRunner : public wesk::RunnerExt {
 public:
  using Buffers = std::vector<wesk::TensorBuffer*>;
  using QosMap = DorvContext::QosMap;

  // attrs may be null; a given map is the caller's and must outlive the runner.
  GraphRunner(const tarq::Subgraph* subgraph, tarq::Attrs* attrs, bool bypass_pad);
  // Waits for the runner's jobs to end (RunnerJobs::close), then destroys the kernel
  // runners, then the buffers, gives the context index back (a failure of that is logged
  // as a WARNING) and deletes a map of its own.
  ~GraphRunner() override;
  GraphRunner(const GraphRunner&) = delete;
  GraphRunner& operator=(const GraphRunner&) = delete;

  // Inline (id 0) unless "async_exec": then an engine job whose id wait collects. The job
  // copies the two vectors of pointers; the buffers they point to must stay alive, and
  // unchanged, until wait returns. All jobs of a runner share its intermediate buffers, so
  // the jobs of one runner run one after another, whatever thread starts them:
  // - asynchronous: in the order of their execute_async calls; a second job started before
  //   the first is waited for runs once the first has ended, and neither call blocks (an
  //   engine of one worker too). Each wait collects its own job, in any order, with that
  //   job's own error.
  // - inline (and run called directly): a second caller waits in its call until the job
  //   under way has ended, then runs its own.
  // Different runners run at the same time. A job that runs or waits for a job of its own
  // runner that can only run after it, or whose wait would close a cycle of such waits
  // through other runners, gets std::runtime_error ("... would wait for itself") instead
  // of a hang.
  //
  // A request that timed out in execute_and_wait ("Error: task timeout: <id>"): its job
  // never runs where it had not started and runs to its end where it had, and its id goes
  // back once the job has ended (a wait on it is refused). The caller may reuse or free the
  // request's buffers once the wait of a job of this runner started after the time-out has
  // collected it (returned, or thrown that job's own error: jobs run in order), once
  // wait_for_timed_out_jobs() has returned, or once the runner is destroyed; not before.
  // A plain wait(id, timeout_ms) that times out keeps the job in use: a later wait collects
  // it, and its buffers are the runner's until then.
  std::pair<std::uint32_t, int> execute_async(const Buffers& inputs, const Buffers& outputs) override;
  // Engine::wait for an asynchronous runner (its timeout error and the job's own error
  // pass on, and a wait that would never end is refused with JobWaitRefused); 0.
  int wait(std::uint32_t job_id, int timeout_ms) override;
  // The tensors of the buffers of list 0 / of the last list.
  std::vector<const tarq::Tensor*> get_input_tensors() const override;
  std::vector<const tarq::Tensor*> get_output_tensors() const override;
  // Copies of list 0 / of the last list.
  Buffers get_inputs() override;
  Buffers get_outputs() override;
  // The performance preference between runs; QoS parameters are refused with a warning.
  int set_run_attrs(std::unique_ptr<tarq::Attrs>& attrs) override;

  // To every kernel runner, in order.
  void set_input_ptrs(const std::vector<void*>& ptrs) override;
  void set_output_ptrs(const std::vector<void*>& ptrs) override;
  // The first non-zero size of the kernel runners, in order; 0 when all give 0.
  std::uint32_t get_input_buffer_size() override;
  std::uint32_t get_output_buffer_size() override;
  // To the first kernel runner.
  dorv::bo* create_input_bo(const std::vector<void*>& ptrs, std::vector<size_t> sizes) override;
  dorv::bo* create_input_sub_bo(dorv::bo* parent, size_t size, size_t offset) override;
  dorv::bo* create_output_bo(const std::vector<void*>& ptrs, std::vector<size_t> sizes) override;
  dorv::bo* create_output_sub_bo(dorv::bo* parent, size_t size, size_t offset) override;
  void sync_bos(dorv::bo* first, dorv::bo* second) override;
  void sync_bo_from_device(dorv::bo* bo) override;
  void build_runlist(void* arg0, void* arg1, std::uint32_t index) override;
  void execute_runlist(std::uint32_t index) override;
  void clear_runlists() override;

  // execute_async, then wait; (job id, 0). A wait that timed out or was refused gives the
  // job up (above) before its error passes on.
  virtual std::pair<std::uint32_t, int> execute_and_wait(const Buffers& inputs, const Buffers& outputs,
                                                         int timeout_ms);
  // Returns once no job whose execute_and_wait timed out is under way; from inside such a
  // job, JobWaitRefused.
  void wait_for_timed_out_jobs() { jobs_.wait_for_given_up(); }
  // New buffers of the first / last kernel runner, owned by the caller.
  virtual std::vector<std::unique_ptr<wesk::TensorBuffer>> create_inputs();
  virtual std::vector<std::unique_ptr<wesk::TensorBuffer>> create_outputs();

  // One job, on the calling thread, holding the runner's turn. An error of a kernel runner
  // leaves at once; the kernel runners after it do not run.
  void run(const Buffers& inputs, const Buffers& outputs);

  // Reads "performance_preference" and "qos_params" of the runner's attributes: QoS
  // entries join qos_map_ (entries already there keep their values), the preference
  // becomes "perf_pref" (1 "HighEfficiencyMode", 0 "Default") in `perf_map`. Realtime
  // priority ("priority" 256) with "HighEfficiencyMode" throws.
  void parse_qos_attrs(std::map<std::string, std::uint32_t>& perf_map);

  // Makes the runner the owner of the graph its subgraph belongs to; the graph goes after
  // the kernel runners and buffers.
  void adopt_graph(std::unique_ptr<tarq::Graph> graph);

  const tarq::Subgraph* subgraph() const { return subgraph_; }
  tarq::Attrs* attrs() const { return attrs_; }
  bool owns_attrs() const { return owned_attrs_ != nullptr; }
  int ctx_idx() const { return ctx_idx_; }
  // Whether the runner is a user of its context index.
  bool releases_ctx_idx() const { return release_ctx_idx_; }
  bool async_exec() const { return async_exec_; }
  const QosMap& qos_map() const { return qos_map_; }
  const std::vector<std::unique_ptr<KernelRunner>>& kernel_runners() const { return kernel_runners_; }
  // List i (i below the number of kernel runners) holds the inputs of kernel runner i, the
  // last list the outputs of the last one.
  const std::vector<Buffers>& buffer_lists() const { return tensor_buffer_ptrs_; }
  // The hardware context the performance preference goes to: the one the NPU kernel
  // runners were handed ("dorv_hw_context"); null before an NPU subgraph.
  dorv::hw_context* preference_context() const { return preference_context_; }

 private:
  // The root subgraph of the graph file named after the FNV-1a hash of a child's
  // "mc_code" ("<hash>.tmodel" below the override folder), or `given`.
  const tarq::Subgraph* find_model_override(const tarq::Subgraph* given);
  void apply_context_index_rules();
  void take_user();
  // The part of the construction that a failure undoes.
  void build(bool bypass_pad);
  void add_kernel_runners(const tarq::Subgraph* subgraph, bool bypass_pad);
  void add_npu_kernel_runner(const tarq::Subgraph* subgraph);
  void create_kernel_runner(const std::string& kind, const tarq::Subgraph* subgraph);
  void destroy_runners_and_buffers();
  // Gives the context index back; true when it went without an error.
  bool release_user() noexcept;

  // First: graphs go after everything that points into them.
  std::vector<std::unique_ptr<tarq::Graph>> owned_graphs_;
  const tarq::Subgraph* subgraph_ = nullptr;
  tarq::Attrs* attrs_ = nullptr;
  std::unique_ptr<tarq::Attrs> owned_attrs_;
  std::vector<std::unique_ptr<KernelRunner>> kernel_runners_;
  std::vector<Buffers> tensor_buffer_ptrs_;
  std::vector<std::vector<std::unique_ptr<wesk::TensorBuffer>>> tensor_buffers_;
  bool async_exec_ = false;
  int ctx_idx_ = -1;
  bool release_ctx_idx_ = false;
  // Whether the index's context was set up when the construction ended: a runner that
  // had none (no NPU subgraph, or the host's own device objects) leaves an index whose
  // last release finds nothing to tear down.
  bool index_initialized_ = false;
  QosMap qos_map_;
  DorvContext* dorv_context_ = nullptr;
  dorv::hw_context* preference_context_ = nullptr;
  // Held by each job for its whole run, inline or asynchronous.
  std::unique_ptr<platform::os::TurnLock> turn_;
  RunnerJobs jobs_{RunnerJobs::Order::kOneAtATime, turn_.get()};
};

namespace GraphEngine {

// The plug-in factories of the static plug-in table ("libgraph-engine.so" and
// "graph-engine.dll"). create_runner: a GraphRunner over the subgraph without attributes
// (a KVU subgraph too: its kernel runner then gets the runner's own map, default
// initialization included). create_runner_with_attrs: a GraphRunner over a subgraph
// whose "device" is "KVU", with attrs; null for any other. Both give the runner to the
// caller.
BRELAN_EXPORT wesk::Runner* create_runner(const tarq::Subgraph* subgraph);
BRELAN_EXPORT wesk::Runner* create_runner_with_attrs(const tarq::Subgraph* subgraph, tarq::Attrs* attrs);

// Reads a graph file. A path that cannot be opened as a file throws std::runtime_error
// "[file:line] cannot open graph file = <path>" before the graph reader runs; a file the
// reader refuses is its fatal check.
BRELAN_EXPORT std::unique_ptr<tarq::Graph> read_graph_file(const std::string& path);

}  // namespace GraphEngine
