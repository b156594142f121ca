/*
 * Pads one op's first input into its output, with shapes and paddings read from the op at
 * construction.
 */
#include "graph-engine/kernel_runners/PadOpRunner.hpp"

#include <stdexcept>

#include "graph-engine/error.hpp"

namespace {

// Guards the member initializer of pad_, which needs the shape before the constructor body could
// check anything.
const tarq::Tensor* first_input(const tarq::Op* op) {
  const std::vector<const tarq::Tensor*> inputs = op->get_input_tensors();
  if (inputs.empty()) GE_THROW(std::runtime_error, "Error: PadOpRunner for op " << op->get_name() << ": it has no input");
  return inputs.front();
}

std::vector<std::int32_t> paddings_of(const tarq::Op* op) {
  if (!op->has_attr("paddings")) return {};
  return op->get_attr<std::vector<std::int32_t>>("paddings");
}

}  // namespace

PadOpRunner::PadOpRunner(Engine* engine, const tarq::Op* op, tarq::Attrs*)
    : OpRunner(engine, op),
      pad_("PadOpRunner for op " + op->get_name(), first_input(op)->get_shape(), op->get_output_tensor()->get_shape(),
           paddings_of(op)) {}

// Both front() calls have an element: an op without inputs was refused at construction, and
// OpRunner stores exactly one output tensor.
void PadOpRunner::run(const Buffers& inputs, const Buffers& outputs) {
  pad_.run(inputs, outputs, input_tensors_.front(), output_tensors_.front());
}
