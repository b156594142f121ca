#pragma once

#include "graph-engine/kernel_runners/OpRunner.hpp"
#include "graph-engine/kernel_runners/utils/ZeroPad.hpp"

// Zero-pads the first input of a "pad-fix" op into its output by the op's "paddings".
// Refuses at construction an op whose tensors are not 4-D or whose "paddings" (missing
// counts as empty) is not one pair per dimension.
class BRELAN_EXPORT PadOpRunner : public OpRunner {
 public:
  // The attrs are not used.
  PadOpRunner(Engine* engine, const tarq::Op* op, tarq::Attrs* attrs);
  ~PadOpRunner() override { end_jobs(); }

  // Throws when a buffer is missing or smaller than its tensor.
  void run(const Buffers& inputs, const Buffers& outputs) override;

  const GraphEngine::ZeroPad& pad() const { return pad_; }

 private:
  GraphEngine::ZeroPad pad_;
};
