#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "graph-engine/kernel_runner.hpp"
#include "graph-engine/kernel_runners/utils/ZeroPad.hpp"
#include "tarq/attrs/attrs.h"

// Zero-pads a subgraph's first input into its first output in one step, by the
// "paddings" of its "pad-fix" op (of several, the last one visited). Refuses at
// construction tensors that are not 4-D and paddings that are not one pair per
// dimension. Owns one zero-filled host buffer per tensor.
class BRELAN_EXPORT PadKernelRunner : public HostKernelRunner {
 public:
  PadKernelRunner(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs* attrs);
  ~PadKernelRunner() override { end_jobs(); }

  // Throws when a buffer is missing or smaller than its tensor.
  void run(const Buffers& inputs, const Buffers& outputs) override;

  const GraphEngine::ZeroPad& pad() const { return *pad_; }

 private:
  std::optional<GraphEngine::ZeroPad> pad_;
};
