#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph-engine/engine.hpp"
#include "graph-engine/host_buffer.hpp"
#include "tarq/export.h"
#include "tarq/graph/subgraph.h"
#include "tarq/tensor/tensor.h"
#include "wesk/runner/runner.h"

// The unit of work of the graph engine: runs one child subgraph. It is a full runner,
// so a single kernel runner can be handed to a host.
//
// The runner's tensors are its own copies of the subgraph's inputs and outputs (sorted by
// name), each carrying the attributes of the tensor that holds its device placement
// ("ddr_addr", "stride", "reg_id", ...): see resolve_reg_tensor. Inputs take the shape of
// that tensor, outputs keep the subgraph's own shape.
//
// The extension operations of wesk::RunnerExt keep its defaults here (no effect, 0,
// no buffer object); runners on the device override them.
class BRELAN_EXPORT KernelRunner : public wesk::RunnerExt {
 public:
  using Buffers = std::vector<wesk::TensorBuffer*>;

  // Throws std::runtime_error when a resolved tensor lacks "ddr_addr" or "stride" (the
  // "ddr_addr" test first) or when resolve_reg_tensor finds no tensor.
  KernelRunner(Engine* engine, const tarq::Subgraph* subgraph);
  ~KernelRunner() override;

  // Hands run(inputs, outputs) to the engine; the job holds the two vectors by
  // reference, so the caller keeps them, and the buffers, until wait returns.
  std::pair<std::uint32_t, int> execute_async(const Buffers& inputs, const Buffers& outputs) override;
  // Engine::wait; 0. Passes on the engine's errors and the job's own.
  int wait(std::uint32_t job_id, int timeout_ms) override;
  std::vector<const tarq::Tensor*> get_input_tensors() const override;
  std::vector<const tarq::Tensor*> get_output_tensors() const override;

  // Runs the kernel on the calling thread.
  virtual void run(const Buffers& inputs, const Buffers& outputs) = 0;
  virtual std::pair<std::uint32_t, int> execute_and_wait(const Buffers& inputs, const Buffers& outputs,
                                                         int timeout_ms);
  // New zero-filled host buffers for the runner's tensors, owned by the caller.
  virtual std::vector<std::unique_ptr<wesk::TensorBuffer>> create_inputs();
  virtual std::vector<std::unique_ptr<wesk::TensorBuffer>> create_outputs();
  // The subgraph's string attribute "kernel"; std::runtime_error naming the subgraph
  // when it has none.
  virtual std::string get_kernel_name();
  virtual void submit_runlist(std::uint32_t index);
  virtual void wait_runlist(std::uint32_t index);

  // The tensor that carries the device placement of a subgraph input (is_input) or
  // output: for an output made by a "download" op, the output of the op on its "input"
  // argument; else the producer's output when it has "reg_id"; else the output of the
  // first op (by identity) that consumes the producer's output inside the subgraph.
  // Throws std::runtime_error naming the tensor when no op qualifies.
  static const tarq::Tensor* resolve_reg_tensor(const tarq::Tensor* tensor, const tarq::Subgraph* subgraph,
                                                bool is_input);

 protected:
  Engine* engine_;
  const tarq::Subgraph* subgraph_;
  std::vector<const tarq::Tensor*> input_tensors_;
  std::vector<std::unique_ptr<tarq::Tensor>> owned_input_tensors_;
  std::vector<std::unique_ptr<tarq::Tensor>> owned_output_tensors_;
  std::vector<const tarq::Tensor*> output_tensors_;
};

namespace GraphEngine {

// Submits `job` to the engine as a runner's asynchronous run: (job id, 0). Throws when
// there is no engine.
BRELAN_EXPORT std::pair<std::uint32_t, int> submit_job(Engine* engine, std::function<void()> job);
// Engine::wait for a runner's job; 0.
BRELAN_EXPORT int wait_job(Engine* engine, std::uint32_t job_id, int timeout_ms);

}  // namespace GraphEngine
