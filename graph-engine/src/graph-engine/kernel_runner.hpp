#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph-engine/engine.hpp"
#include "graph-engine/host_buffer.hpp"
#include "graph-engine/host_runner.hpp"
#include "tarq/attrs/attrs.h"
#include "tarq/export.h"
#include "tarq/graph/graph.h"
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
class BRELAN_EXPORT KernelRunner : public HostRunner<wesk::RunnerExt> {
 public:
  // Throws std::runtime_error when a resolved tensor lacks "ddr_addr" or "stride" (the
  // "ddr_addr" test first) or when resolve_reg_tensor finds no tensor.
  KernelRunner(Engine* engine, const tarq::Subgraph* subgraph, JobSharing sharing = JobSharing::kMayOverlap);
  ~KernelRunner() override;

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

  // Makes the runner the owner of the graph its subgraph belongs to (a graph read from a
  // file for this runner alone); the graph goes after everything else of the runner.
  void adopt_graph(std::unique_ptr<tarq::Graph> graph) { owned_graph_ = std::move(graph); }
  const tarq::Graph* owned_graph() const { return owned_graph_.get(); }

 private:
  // First member: destroyed after the others and after every derived runner's.
  std::unique_ptr<tarq::Graph> owned_graph_;

 protected:
  const tarq::Subgraph* subgraph_;
  // input_tensors_ and output_tensors_ (of HostRunner) are views of these.
  std::vector<std::unique_ptr<tarq::Tensor>> owned_input_tensors_;
  std::vector<std::unique_ptr<tarq::Tensor>> owned_output_tensors_;
};

// A kernel runner that works on the host and owns one zero-filled host buffer per
// tensor (get_inputs, get_outputs), made by make_own_buffers. Run attributes mean
// nothing to it.
class BRELAN_EXPORT HostKernelRunner : public KernelRunner {
 public:
  using KernelRunner::KernelRunner;
  ~HostKernelRunner() override { end_jobs(); }

  std::vector<wesk::TensorBuffer*> get_inputs() override { return inputs_; }
  std::vector<wesk::TensorBuffer*> get_outputs() override { return outputs_; }
  int set_run_attrs(std::unique_ptr<tarq::Attrs>&) override { return 0; }

 protected:
  void make_own_buffers();

  std::vector<std::unique_ptr<wesk::TensorBuffer>> input_buffers_;
  std::vector<std::unique_ptr<wesk::TensorBuffer>> output_buffers_;
  std::vector<wesk::TensorBuffer*> inputs_;
  std::vector<wesk::TensorBuffer*> outputs_;
};
