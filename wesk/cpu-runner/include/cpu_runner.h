#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_tensor_buffer.h"
#include "cpu_util.h"
#include "op/range_work.h"
#include "tarq/attrs/attrs.h"
#include "tarq/export.h"
#include "tarq/graph/graph.h"
#include "tarq/graph/subgraph.h"
#include "wesk/runner/runner.h"

namespace wesk::cpu {

class JobThread;
struct JobGroup;
struct JobLine;

// Runs one subgraph op by op on the host: the runner plug-in "wesk-cpu-runner".
//
// The run list, the ops' "cpu_run_id" attributes, the working buffers and the kernels are
// fixed at construction. Each execute_async starts one job on an asynchronous task: the
// host's inputs are copied into the working buffers of the subgraph's input producers,
// every kernel is visited in run order, and the results are copied to the host's outputs.
// A runner's jobs run on one thread of its own, made at its first job, each in the
// floating-point environment of the thread that started it.
// Runners over the same ops share kernels and working buffers, so their jobs run one at a
// time: the jobs of runners whose ops (run list, the producers they read, the subgraph's
// boundary producers) meet, also through other runners, take turns; runners that share no
// op run their jobs at the same time. Such groups only merge: once a runner meeting two
// parts has been built, the parts' jobs take turns while runners over them live, also after
// that runner is gone; an op whose last runner is gone leaves its group. Construction writes op attributes of the graph and kernels other runners
// share: a construction runs once no job and no other construction holds a group its ops
// meet (it takes them all at once, never one while it waits for another), and
// constructions whose ops meet no common group run at the same time; a construction that
// throws joins no runner's turns. A runner may be built inside a kernel's constructor or
// job, and a job may start and wait for other runners' jobs, also from the tasks it splits
// its work into (cpu_split.h). A wait that would never end (a runner built over the ops of
// the job or construction it runs in; execute_async or wait on the runner whose job it runs;
// any wait that would close a cycle of waits through other threads' jobs, constructions,
// split tasks and waits, however long) gets std::runtime_error ("... (it would wait for
// itself)") instead, on the thread whose wait would close the cycle: thrown by the
// constructor, execute_async or wait, and in a job it fails the job. Any other wait waits
// its turn: a job started from a job over the same group runs once the starter's job ends.
// Each job works in the settings (run mode, dumping and its folder, weight layout) of its
// execute_async, whatever a host sets while it runs (see JobSettings).
class BRELAN_EXPORT CPURunner : public wesk::RunnerExt {
 public:
  // `attrs` is not used here; the plug-in factory reads "dump_op_output" from it.
  CPURunner(const tarq::Subgraph* subgraph, tarq::Attrs* attrs);
  // Waits for a running job first (in a forked child, not for one the parent's other threads
  // ran; one the forking thread works in goes on in the child, and is waited for). Where
  // that wait would never end (the runner's own job, or one that waits for the calling
  // thread), the process ends with the error: a destructor cannot throw it.
  ~CPURunner() override;

  // Starts a job after the previous one of this runner finished (also one another thread
  // started meanwhile): (job id, 0). The buffers must stay valid until wait returns.
  std::pair<std::uint32_t, int> execute_async(const std::vector<wesk::TensorBuffer*>& inputs,
                                              const std::vector<wesk::TensorBuffer*>& outputs) override;
  // Waits for the latest job (whatever the id) up to `timeout_ms`, or without limit for 0
  // or less: 0 when it succeeded, -1 when an exception ended it, or when it was under way
  // on another thread than the forking one while the process forked and this is the child
  // (which logs why, without the logging library's lock). A job that does not finish in
  // time ends the process; no job yet throws a future error ("no state").
  int wait(std::uint32_t job_id, int timeout_ms) override;

  // The subgraph's input and output tensors, in the order execute_async matches buffers.
  std::vector<const tarq::Tensor*> get_input_tensors() const override;
  std::vector<const tarq::Tensor*> get_output_tensors() const override;
  // Host buffers of this runner for those tensors, created on the first request (from any
  // thread: every caller gets the same buffers, each made once while the other first
  // callers wait). A buffer that cannot be made throws (std::bad_alloc) to that caller, and
  // the next request tries again.
  std::vector<wesk::TensorBuffer*> get_inputs() override;
  std::vector<wesk::TensorBuffer*> get_outputs() override;
  int set_run_attrs(std::unique_ptr<tarq::Attrs>& attrs) override;

  // The run list (an op may occur several times) and the kernels, in run order.
  const std::vector<const tarq::Op*>& get_run_ops() const { return run_ops_; }
  const std::vector<CPUOPBase*>& get_cpu_ops() const { return cpu_ops_; }

 private:
  void build_run_list();
  void create_kernels();
  // Which element-wise kernels run inside the kernel before them (see RangeWorkSource), and handing the plan to the kernels again: the kernels are
  // shared with other runners over the same ops, which may plan otherwise.
  void plan_range_work();
  void apply_range_work();
  // The job body: copy-in, one visitor pass, copy-out, as the job's run mode asks; every
  // kernel works in `settings`, held until the job ends.
  void run(std::shared_ptr<const JobSettings> settings);
  void copy_inputs();
  void copy_outputs();
  // A job of the parent still under way when this process forked never ends here where its
  // thread is not the one that forked: it counts as failed, and the parent's job thread is
  // left. Under job_mutex_.
  void settle_forked_job();
  // The latest job, for a wait: its status and its place on the job line (none before the
  // first job). Throws std::runtime_error where the caller is a job of this runner.
  struct LastJob {
    std::shared_future<int> future;
    const JobLine* line;
    std::uint64_t number;
  };
  LastJob last_job();
  // Waits for the latest job's end, if any (throws as last_job, or where the wait would
  // close a cycle of waits).
  void wait_for_last_job();
  // The host buffers of one list of tensors: made at the first request, from whichever thread,
  // then read without a lock (`made` set under job_mutex_ once `buffers` holds them).
  struct HostBuffers {
    std::atomic<bool> made{false};
    std::vector<wesk::TensorBuffer*> buffers;
  };
  std::vector<wesk::TensorBuffer*> host_buffers(HostBuffers& list, const std::vector<const tarq::Op*>& producers);

  const tarq::Subgraph* subgraph_;
  const tarq::Graph* graph_;
  // The producers of the subgraph's input and output tensors, in the order of the tensor
  // sets, worked out at construction.
  std::vector<const tarq::Op*> input_producers_;
  std::vector<const tarq::Op*> output_producers_;
  std::vector<CPUOPBase*> cpu_ops_;
  // Per kernel that can take range work: the chain planned for it (maybe none).
  std::vector<std::pair<RangeWorkSource*, RangeChain>> range_work_plan_;
  std::vector<const tarq::Op*> run_ops_;
  std::vector<wesk::TensorBuffer*> outer_subg_input_tbs_;
  std::vector<wesk::TensorBuffer*> outer_subg_output_tbs_;
  std::vector<std::string> assign_tensors_;
  std::vector<std::string> run_from_tensors_;
  // The settings of the latest job, taken by execute_async: an object apart from the
  // runner, which the job holds for its whole length, so that its tasks read them to their
  // end. A child forked from a task on a thread of the pool has not the job's thread, which
  // never lets go of them there, also where a thread of the child destroys the runner.
  std::shared_ptr<const JobSettings> job_settings_;
  // Guards job_future_, job_thread_, what execute_async sets for a job (its buffers and
  // settings), which a wait from another runner's job, or another thread's execute_async,
  // may read while the host starts a job, and the host buffers while they are made. The runner's
  // object lock (platform/os/fork.h), one of a few the objects of the library share, which
  // the forking thread holds across a fork, so a child finds it free and what it guards
  // whole. Held for a few steps, never during a wait.
  std::mutex& job_mutex_;
  // The job's status: 0, or -1 when an exception ended it. Shared so that wait can read it
  // again for the same job.
  std::shared_future<int> job_future_;
  // The host buffers by tensor (an input's may be an output's too), under job_mutex_, and
  // the lists get_inputs and get_outputs give.
  std::map<const tarq::Tensor*, std::unique_ptr<CPUTensorBuffer>> host_tbs_;
  HostBuffers host_inputs_;
  HostBuffers host_outputs_;
  // Under job_mutex_: the identity of the process whose thread is making host buffers now
  // (one thread at a time, for both lists), 0 while none is. A forked child's own identity
  // differs, so there a maker of the parent's counts as none.
  std::uint64_t host_maker_ = 0;
  // Counted up under job_mutex_ as each maker's turn ends: the other first callers sleep on
  // it without the lock.
  std::atomic<std::uint32_t> host_turns_{0};
  // The thread the jobs run on, made at the first job (and again in a forked child).
  std::unique_ptr<JobThread> job_thread_;
  // The ops whose kernels and buffers the jobs touch, and the group whose jobs take turns
  // with this runner's (maybe merged into another since).
  std::vector<const tarq::Op*> job_ops_;
  std::shared_ptr<JobGroup> job_group_;
  // Whether the last job in a run mode that splits started a split (read and written by the
  // jobs alone, which run one at a time).
  bool last_run_split_ = true;
  // How long the last job ran, in nanoseconds: wait() looks for the end of a job this short
  // before it sleeps on it.
  std::atomic<std::int64_t> last_job_ns_{0};
};

// The input buffers a kernel of `op` is built with: by argument name, the working buffer
// of each producer (created on first request), in argument order.
BRELAN_EXPORT CPUInputs input_buffers_of(const tarq::Op* op);

// The plug-in factory: a true "dump_op_output" (a bool; another type throws "bad cast")
// switches dumping on for the rest of the process.
BRELAN_EXPORT wesk::Runner* create_cpu_runner_with_attrs(const tarq::Subgraph* subgraph, tarq::Attrs* attrs);

// The passes of a job, chosen by the run mode.
class BRELAN_EXPORT RunVisitor : public CPUOPVisitor {
 public:
  // print_param when dumping, get_workload (into the process-wide total), read, calculate, write.
  void visit(CPUOPBase* op) override;
};
class BRELAN_EXPORT ReadVisitor : public CPUOPVisitor {
 public:
  void visit(CPUOPBase* op) override;
};
class BRELAN_EXPORT PrintParamVisitor : public CPUOPVisitor {
 public:
  void visit(CPUOPBase* op) override;
};
class BRELAN_EXPORT CheckParamVisitor : public CPUOPVisitor {
 public:
  void visit(CPUOPBase* op) override;
};
class BRELAN_EXPORT WorkloadVisitor : public CPUOPVisitor {
 public:
  // get_workload, added to the process-wide total.
  void visit(CPUOPBase* op) override;
};
class BRELAN_EXPORT OpListVisitor : public CPUOPVisitor {
 public:
  void visit(CPUOPBase* op) override;
};

// The visitor of a run mode: 10 print_param, 11 check_param, 12 get_workload, 13 nothing,
// 14 read, any other the full run.
BRELAN_EXPORT std::unique_ptr<CPUOPVisitor> make_visitor(int run_mode);
// Whether a run mode copies inputs in and outputs out (all but 10 to 13).
BRELAN_EXPORT bool run_mode_copies(int run_mode);

// The header of the compare script "diff.sh" that dumping writes into the dump directory.
BRELAN_EXPORT const std::string& diff_script_header();

}  // namespace wesk::cpu
