#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "graph-engine/engine.hpp"
#include "graph-engine/runner_jobs.hpp"
#include "tarq/export.h"
#include "tarq/tensor/tensor.h"
#include "wesk/runner/runner.h"
#include "wesk/runner/tensor_buffer.h"

// What kernel runners and op runners share over their wesk interface (`Base`): runs
// handed to the engine, the tensor lists, and host buffers made for those tensors. The
// operations added follow the interface's own, in this order: run, execute_and_wait,
// create_inputs, create_outputs. Instantiated for wesk::Runner and wesk::RunnerExt only.
//
// A job calls the derived runner's run, so every runner that overrides run calls
// end_jobs() first thing in its destructor, while all of it is still there.
//
// Whether jobs of one runner may run at the same time is the kind's (JobSharing):
// - they take turns (kTakeTurns) in KvuKernelRunner, whose jobs share its buffer objects,
//   device runs and their arguments, control packet, intermediate and pad records: one job
//   at a time whatever thread starts it, through execute_async or run called directly (as
//   a GraphRunner's job does), a second one waiting for the first one's end; the jobs of
//   execute_async in the order of their calls. Its calls that change what a job reads
//   (set_input_ptrs, set_output_ptrs, create_input_bo, create_output_bo,
//   create_input_sub_bo, create_output_sub_bo, create_inputs, create_outputs) wait for the
//   job under way too.
// - they may overlap (kMayOverlap) in CpuKernelRunner, PadKernelRunner, TestKernelRunner,
//   FakeKvuKernelRunner and the op runners (PadOpRunner): their jobs read only what
//   construction made and write only the caller's buffers, so jobs on different buffers
//   run at the same time.
// A job of a runner whose jobs take turns that runs or waits for a job of its own runner
// that can only run after it, or whose wait would close a cycle of such waits through
// other runners, gets std::runtime_error ("... would wait for itself") instead of a hang.
//
// A request that timed out in execute_and_wait (timeout_ms > 0, "Error: task timeout:
// <id>"): its job never runs where it had not started, and runs to its end where it had;
// its id goes back once the job has ended (nobody can collect it any more: a wait on it is
// refused). The job's buffers are the runner's until the job has ended: the caller may
// reuse or free them once
//   - the wait of a job of the same runner started after the time-out has collected it
//     (returned, or thrown that job's own error), for a runner whose jobs take turns (they
//     run in the order they were started);
//   - wait_for_timed_out_jobs() has returned, for any runner; or
//   - the runner is destroyed.
// A plain wait(id, timeout_ms) that times out keeps the job: the caller collects it with a
// later wait and keeps its buffers until then.
enum class JobSharing { kMayOverlap, kTakeTurns };

template <typename Base>
class BRELAN_EXPORT HostRunner : public Base {
 public:
  using Buffers = std::vector<wesk::TensorBuffer*>;

  explicit HostRunner(Engine* engine, JobSharing sharing = JobSharing::kMayOverlap);
  // end_jobs(), for a derived runner that did not.
  ~HostRunner() override;

  // Hands run(inputs, outputs) to the engine; the job copies the two vectors of pointers,
  // and the caller keeps the buffers they point to until wait returns. Throws when the
  // runner has no engine.
  std::pair<std::uint32_t, int> execute_async(const Buffers& inputs, const Buffers& outputs) override;
  // Engine::wait; 0. Passes on the engine's errors and the job's own, and refuses a wait
  // that would never end (JobWaitRefused).
  int wait(std::uint32_t job_id, int timeout_ms) override;
  std::vector<const tarq::Tensor*> get_input_tensors() const override;
  std::vector<const tarq::Tensor*> get_output_tensors() const override;

  // Runs on the calling thread.
  virtual void run(const Buffers& inputs, const Buffers& outputs) = 0;
  // execute_async, then wait; (job id, 0). A wait that timed out or was refused gives the
  // job up (above) before its error passes on.
  virtual std::pair<std::uint32_t, int> execute_and_wait(const Buffers& inputs, const Buffers& outputs,
                                                         int timeout_ms);
  // Returns once no job whose execute_and_wait timed out is under way; from inside such a
  // job, JobWaitRefused.
  void wait_for_timed_out_jobs() { jobs_.wait_for_given_up(); }
  // New zero-filled host buffers for the runner's tensors, owned by the caller.
  virtual std::vector<std::unique_ptr<wesk::TensorBuffer>> create_inputs();
  virtual std::vector<std::unique_ptr<wesk::TensorBuffer>> create_outputs();

 protected:
  // Waits until no job of this runner runs or can still run (RunnerJobs::close).
  void end_jobs() noexcept { jobs_.close(); }
  // The turn a job of a runner whose jobs take turns holds for its whole run (JobTurn).
  platform::os::TurnLock& job_turn() { return *turn_; }

  Engine* engine_;
  std::vector<const tarq::Tensor*> input_tensors_;
  std::vector<const tarq::Tensor*> output_tensors_;

 private:
  std::unique_ptr<platform::os::TurnLock> turn_;
  RunnerJobs jobs_;
};

extern template class HostRunner<wesk::Runner>;
extern template class HostRunner<wesk::RunnerExt>;
