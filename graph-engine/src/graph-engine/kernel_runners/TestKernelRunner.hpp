#pragma once

#include <memory>
#include <vector>

#include "graph-engine/kernel_runner.hpp"

// A kernel runner for tests of the engine around it: each run prints one line and
// writes every input into the output of the same index with each byte increased by one
// (wrapping in 8 bits). It owns no buffers: get_inputs and get_outputs are empty.
class BRELAN_EXPORT TestKernelRunner : public HostKernelRunner {
 public:
  TestKernelRunner(Engine* engine, const tarq::Subgraph* subgraph);
  ~TestKernelRunner() override { end_jobs(); }

  // Throws when an output is missing, or a buffer is smaller than its tensor or an
  // output smaller than its input.
  void run(const Buffers& inputs, const Buffers& outputs) override;
};
