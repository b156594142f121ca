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
template <typename Base>
class BRELAN_EXPORT HostRunner : public Base {
 public:
  using Buffers = std::vector<wesk::TensorBuffer*>;

  explicit HostRunner(Engine* engine);
  // end_jobs(), for a derived runner that did not.
  ~HostRunner() override;

  // Hands run(inputs, outputs) to the engine; the job copies the two vectors of pointers,
  // and the caller keeps the buffers they point to until wait returns. Jobs of one runner
  // may run at the same time. Throws when the runner has no engine.
  std::pair<std::uint32_t, int> execute_async(const Buffers& inputs, const Buffers& outputs) override;
  // Engine::wait; 0. Passes on the engine's errors and the job's own.
  int wait(std::uint32_t job_id, int timeout_ms) override;
  std::vector<const tarq::Tensor*> get_input_tensors() const override;
  std::vector<const tarq::Tensor*> get_output_tensors() const override;

  // Runs on the calling thread.
  virtual void run(const Buffers& inputs, const Buffers& outputs) = 0;
  virtual std::pair<std::uint32_t, int> execute_and_wait(const Buffers& inputs, const Buffers& outputs,
                                                         int timeout_ms);
  // New zero-filled host buffers for the runner's tensors, owned by the caller.
  virtual std::vector<std::unique_ptr<wesk::TensorBuffer>> create_inputs();
  virtual std::vector<std::unique_ptr<wesk::TensorBuffer>> create_outputs();

 protected:
  // Waits until no job of this runner runs or can still run (RunnerJobs::close).
  void end_jobs() noexcept { jobs_.close(); }

  Engine* engine_;
  std::vector<const tarq::Tensor*> input_tensors_;
  std::vector<const tarq::Tensor*> output_tensors_;

 private:
  RunnerJobs jobs_{RunnerJobs::Order::kAny};
};

extern template class HostRunner<wesk::Runner>;
extern template class HostRunner<wesk::RunnerExt>;
