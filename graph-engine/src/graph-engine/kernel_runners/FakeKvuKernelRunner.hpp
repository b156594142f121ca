#pragma once

#include <string>
#include <vector>

#include "graph-engine/KvuKernelRunner.hpp"

// A KVU kernel runner that fills its outputs from files instead of running the device:
// output i receives the bytes of the i-th path of "fake_kvu_binary_output_files". It is
// built as a whole KvuKernelRunner; every operation but run is that runner's.
class BRELAN_EXPORT FakeKvuKernelRunner : public KvuKernelRunner {
 public:
  // Errors of the KvuKernelRunner construction first; then, without attrs or the
  // attribute, "FakeKvuKernelRunner cannot access metadata from attrs."; fewer files than
  // outputs are refused.
  FakeKvuKernelRunner(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs* attrs);
  ~FakeKvuKernelRunner() override { end_jobs(); }

  // Reads up to each output's size from its file; a file that cannot be opened or is
  // shorter leaves the rest of that output as it was. Inputs and the device are not touched.
  void run(const Buffers& inputs, const Buffers& outputs) override;

  const std::vector<std::string>& output_files() const { return output_files_; }

 private:
  std::vector<std::string> output_files_;
};
