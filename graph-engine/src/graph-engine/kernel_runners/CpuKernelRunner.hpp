#pragma once

#include <memory>
#include <vector>

#include "graph-engine/kernel_runner.hpp"
#include "graph-engine/kernel_runners/OpRunner.hpp"
#include "tarq/attrs/attrs.h"

// Runs the "pad-fix" ops of a CPU subgraph, one op runner each in topological order, all
// on the same buffers. Owns one zero-filled host buffer per tensor (get_inputs /
// get_outputs).
class BRELAN_EXPORT CpuKernelRunner : public HostKernelRunner {
 public:
  // Registers the op-runner creators itself. A subgraph without a "pad-fix" op throws
  // "Error: <source>:<line> Could not determine OpRunner for any ops.".
  CpuKernelRunner(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs* attrs);
  ~CpuKernelRunner() override { end_jobs(); }

  void run(const Buffers& inputs, const Buffers& outputs) override;

 private:
  std::vector<std::unique_ptr<OpRunner>> op_runners_;
};
