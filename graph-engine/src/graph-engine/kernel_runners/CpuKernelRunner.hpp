#pragma once

#include <memory>
#include <vector>

#include "graph-engine/kernel_runner.hpp"
#include "graph-engine/kernel_runners/OpRunner.hpp"
#include "tarq/attrs/attrs.h"

// Runs the "pad-fix" ops of a CPU subgraph, one op runner each in topological order, all
// on the same buffers. Owns one zero-filled host buffer per tensor (get_inputs /
// get_outputs).
class BRELAN_EXPORT CpuKernelRunner : public KernelRunner {
 public:
  // Registers the op-runner creators itself. A subgraph without a "pad-fix" op throws
  // "Error: <source>:<line> Could not determine OpRunner for any ops.".
  CpuKernelRunner(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs* attrs);

  std::vector<wesk::TensorBuffer*> get_inputs() override;
  std::vector<wesk::TensorBuffer*> get_outputs() override;
  int set_run_attrs(std::unique_ptr<tarq::Attrs>& attrs) override;
  void run(const Buffers& inputs, const Buffers& outputs) override;

 private:
  std::vector<std::unique_ptr<OpRunner>> op_runners_;
  std::vector<std::unique_ptr<wesk::TensorBuffer>> input_buffers_;
  std::vector<std::unique_ptr<wesk::TensorBuffer>> output_buffers_;
  std::vector<wesk::TensorBuffer*> inputs_;
  std::vector<wesk::TensorBuffer*> outputs_;
};
