/*
 * Runs a derived runner's work as jobs: execute_async wraps the virtual run in a closure and
 * submits it through jobs_, and both wait and execute_and_wait collect it by id from the same
 * jobs_. The tensor lists start empty and are filled by the derived runner; the getters and the
 * buffer makers read them.
 */
#include "graph-engine/host_runner.hpp"

#include <stdexcept>

#include "graph-engine/error.hpp"
#include "graph-engine/host_buffer.hpp"
#include "platform/os/turn_lock.h"

// The lock is made for both kinds, so job_turn() can dereference it either way, but jobs_ receives
// it only for kTakeTurns. turn_ must stay declared before jobs_, since jobs_ is built from its
// pointer.
template <typename Base>
HostRunner<Base>::HostRunner(Engine* engine, JobSharing sharing)
    : engine_(engine),
      turn_(std::make_unique<platform::os::TurnLock>()),
      jobs_(sharing == JobSharing::kTakeTurns ? RunnerJobs::Order::kOneAtATime : RunnerJobs::Order::kAny,
            sharing == JobSharing::kTakeTurns ? turn_.get() : nullptr) {}

template <typename Base>
HostRunner<Base>::~HostRunner() {
  end_jobs();
}

template <typename Base>
std::pair<std::uint32_t, int> HostRunner<Base>::execute_async(const Buffers& inputs, const Buffers& outputs) {
  if (engine_ == nullptr) GE_THROW(std::runtime_error, "Error: the runner has no engine to run on");
  // Copies of the two lists, as GraphRunner's jobs keep: callers pass temporaries.
  return {jobs_.submit(engine_, [this, inputs, outputs] { run(inputs, outputs); }), 0};
}

template <typename Base>
int HostRunner<Base>::wait(std::uint32_t job_id, int timeout_ms) {
  if (engine_ == nullptr) GE_THROW(std::runtime_error, "Error: the runner has no engine to wait on for job " << job_id);
  jobs_.wait(engine_, job_id, timeout_ms);
  return 0;
}

template <typename Base>
std::vector<const tarq::Tensor*> HostRunner<Base>::get_input_tensors() const {
  return input_tensors_;
}

template <typename Base>
std::vector<const tarq::Tensor*> HostRunner<Base>::get_output_tensors() const {
  return output_tensors_;
}

template <typename Base>
std::pair<std::uint32_t, int> HostRunner<Base>::execute_and_wait(const Buffers& inputs, const Buffers& outputs,
                                                                 int timeout_ms) {
  const std::uint32_t job_id = execute_async(inputs, outputs).first;
  // wait is called virtually, so a derived runner's override takes part; its result becomes the
  // pair's second value.
  return {job_id, jobs_.wait_or_give_up(engine_, job_id, [&] { return wait(job_id, timeout_ms); })};
}

template <typename Base>
std::vector<std::unique_ptr<wesk::TensorBuffer>> HostRunner<Base>::create_inputs() {
  return make_host_buffers(input_tensors_);
}

template <typename Base>
std::vector<std::unique_ptr<wesk::TensorBuffer>> HostRunner<Base>::create_outputs() {
  return make_host_buffers(output_tensors_);
}

// The members are defined in this source file, so another Base needs its own instantiation here.
template class HostRunner<wesk::Runner>;
template class HostRunner<wesk::RunnerExt>;
