/*
 * Validates a subgraph's tensors and paddings once, builds a ZeroPad from them, and leaves run
 * with only the buffers to handle.
 */
#include "graph-engine/kernel_runners/PadKernelRunner.hpp"

#include <stdexcept>

#include "graph-engine/error.hpp"

PadKernelRunner::PadKernelRunner(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs*)
    : HostKernelRunner(engine, subgraph) {
  const std::string owner = "PadKernelRunner for subgraph " + subgraph->get_name();
  // This must precede the front() calls below, which are undefined on an empty vector.
  if (input_tensors_.empty() || output_tensors_.empty())
    GE_THROW(std::runtime_error, "Error: " << owner << ": it needs an input and an output tensor");
  std::vector<std::int32_t> paddings;
  for (const tarq::Op* op : subgraph->get_ops()) {
    if (op->get_type() == "pad-fix" && op->has_attr("paddings"))
      paddings = op->get_attr<std::vector<std::int32_t>>("paddings");
  }
  // The pad is built here and not in the initializer list because the checks and the search for
  // paddings come first. Without a "paddings" attribute the list is empty, which ZeroPad refuses.
  pad_.emplace(owner, input_tensors_.front()->get_shape(), output_tensors_.front()->get_shape(), std::move(paddings));
  make_own_buffers();
}

void PadKernelRunner::run(const Buffers& inputs, const Buffers& outputs) {
  pad_->run(inputs, outputs, input_tensors_.front(), output_tensors_.front());
}
