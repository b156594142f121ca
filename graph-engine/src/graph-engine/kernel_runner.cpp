/*
 * Gives a kernel runner its own input and output tensors, and host-side runners the buffers for
 * them. For each boundary tensor of the subgraph, the constructor finds the tensor that carries
 * its device placement, checks it, and makes a copy under the boundary tensor's name with the
 * placement's attributes. The owning lists back the raw pointer lists of the base class, from
 * which buffers are later made.
 */
#include "graph-engine/kernel_runner.hpp"

#include <algorithm>
#include <set>

#include "graph-engine/error.hpp"
#include "tarq/op/op.h"

// With one-byte elements the element count equals the tensor's data size, and the vector inside
// each buffer starts at zero.
std::vector<std::unique_ptr<wesk::TensorBuffer>> make_host_buffers(const std::vector<const tarq::Tensor*>& tensors) {
  std::vector<std::unique_ptr<wesk::TensorBuffer>> buffers;
  buffers.reserve(tensors.size());
  for (const tarq::Tensor* tensor : tensors) buffers.push_back(std::make_unique<HostBuffer<int8_t>>(tensor));
  return buffers;
}


namespace {

// The attributes a kernel runner's tensor copies from its placement tensor; "ddr_addr"
// is tested before "stride".
void check_placement(const tarq::Tensor* placed, const char* direction) {
  if (!placed->has_attr("ddr_addr"))
    GE_THROW(std::runtime_error, "No " << direction << " ddr_addr exists for this tensor: " << placed->get_name());
  if (!placed->has_attr("stride"))
    GE_THROW(std::runtime_error, "No " << direction << " stride exists for this tensor: " << placed->get_name());
}

std::unique_ptr<tarq::Tensor> placed_copy(const std::string& name, const std::vector<int>& shape,
                                          const tarq::DataType& data_type, const tarq::Tensor* placed) {
  std::unique_ptr<tarq::Tensor> tensor = tarq::Tensor::create(name, shape, data_type);
  tensor->set_attrs(placed->get_attrs());
  return tensor;
}

}  // namespace

KernelRunner::KernelRunner(Engine* engine, const tarq::Subgraph* subgraph, JobSharing sharing)
    : HostRunner<wesk::RunnerExt>(engine, sharing), subgraph_(subgraph) {
  // Sorting fixes the positions: entry i of input_tensors_ follows the lexicographical order, and
  // so do buffers made from the list.
  for (const tarq::Tensor* t : subgraph->get_sorted_input_tensors(&tarq::TensorLexicographicalOrder)) {
    const tarq::Tensor* placed = resolve_reg_tensor(t, subgraph, true);
    check_placement(placed, "input");
    // An input takes the shape of its placement tensor, while an output below keeps its own; both
    // keep their own name and data type.
    owned_input_tensors_.push_back(placed_copy(t->get_name(), placed->get_shape(), t->get_data_type(), placed));
  }
  for (const tarq::Tensor* t : subgraph->get_sorted_output_tensors(&tarq::TensorLexicographicalOrder)) {
    const tarq::Tensor* placed = resolve_reg_tensor(t, subgraph, false);
    check_placement(placed, "output");
    owned_output_tensors_.push_back(placed_copy(t->get_name(), t->get_shape(), t->get_data_type(), placed));
  }
  // These pointers stay valid only while the owned lists keep their tensors.
  input_tensors_ = brelan::ai::vec_map(owned_input_tensors_, [](const auto& t) -> const tarq::Tensor* { return t.get(); });
  output_tensors_ =
      brelan::ai::vec_map(owned_output_tensors_, [](const auto& t) -> const tarq::Tensor* { return t.get(); });
}

// Jobs end here, before the owned tensors are destroyed with the members.
KernelRunner::~KernelRunner() { end_jobs(); }

const tarq::Tensor* KernelRunner::resolve_reg_tensor(const tarq::Tensor* tensor, const tarq::Subgraph* subgraph,
                                                     bool is_input) {
  const tarq::Op* producer = tensor->get_producer();
  if (producer == nullptr) GE_THROW(std::runtime_error, "Error: tensor " << tensor->get_name() << " has no producer");
  // An output made by a download op is placed where the op feeding it writes, so the search goes
  // one step back, to the first "input" op.
  if (!is_input && producer->get_type() == "download") {
    const std::vector<const tarq::Op*> sources = producer->get_input_ops("input");
    if (sources.empty())
      GE_THROW(std::runtime_error, "Error: no op feeds the download op " << producer->get_name()
                                                                         << " that produces tensor "
                                                                         << tensor->get_name());
    return sources.front()->get_output_tensor();
  }
  // Without a "reg_id" on the producer's output, the placement is taken from the output of a
  // consumer inside this subgraph.
  if (producer->get_output_tensor()->has_attr("reg_id")) return producer->get_output_tensor();
  const std::vector<const tarq::Op*> fanout = producer->get_fanout_ops();
  const std::set<const tarq::Op*> consumers(fanout.begin(), fanout.end());
  // The first match in get_ops order wins; consumers in other subgraphs are not considered.
  for (const tarq::Op* op : subgraph->get_ops()) {
    if (consumers.count(op) != 0) return op->get_output_tensor();
  }
  GE_THROW(std::runtime_error, "Error: tensor " << tensor->get_name() << " has no \"reg_id\" and no consumer in subgraph "
                                                << subgraph->get_name());
}

// Reads "kernel", not the "kernel_name" that GraphEngine::get_kernel_name reads, and has no
// default.
std::string KernelRunner::get_kernel_name() {
  if (!subgraph_->has_attr("kernel"))
    GE_THROW(std::runtime_error, "Error: subgraph " << subgraph_->get_name() << " has no attribute \"kernel\"");
  return subgraph_->get_attr<std::string>("kernel");
}

void KernelRunner::submit_runlist(std::uint32_t) {}

void KernelRunner::wait_runlist(std::uint32_t) {}

// Needs the tensor lists filled. A second call replaces the buffers, so pointers taken earlier
// from inputs_ or outputs_ become invalid.
void HostKernelRunner::make_own_buffers() {
  input_buffers_ = make_host_buffers(input_tensors_);
  output_buffers_ = make_host_buffers(output_tensors_);
  inputs_ = brelan::ai::vector_unique_ptr_get(input_buffers_);
  outputs_ = brelan::ai::vector_unique_ptr_get(output_buffers_);
}
