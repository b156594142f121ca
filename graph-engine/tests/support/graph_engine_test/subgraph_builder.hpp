#pragma once

// Graphs for the tests of the graph engine and its kernel runners: source ops, "pad-fix"
// ops, child subgraphs of the root (CPU pad children among them), and tensors carrying
// the placement attributes kernel runners read ("reg_id", "ddr_addr", "stride").

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarq/attrs/attrs.h"
#include "tarq/graph/graph.h"
#include "tarq/graph/subgraph.h"
#include "tarq/op/op.h"
#include "tarq/tensor/tensor.h"
#include "wesk/runner/tensor_buffer.h"

namespace graph_engine_test {

// The placement of a tensor. Each attribute can be left out to test its absence:
// Placement().reg(7).ddr(64), Placement().without_stride().
struct Placement {
  int reg_id = 0;  // 0: the builder's next id
  int ddr_addr = 0;
  std::vector<std::int32_t> stride;  // empty: dense byte strides of the shape
  bool with_reg_id = true;
  bool with_ddr_addr = true;
  bool with_stride = true;

  Placement& reg(int id) { reg_id = id; return *this; }
  Placement& ddr(int address) { ddr_addr = address; return *this; }
  Placement& strides(std::vector<std::int32_t> values) { stride = std::move(values); return *this; }
  Placement& without_reg_id() { with_reg_id = false; return *this; }
  Placement& without_ddr_addr() { with_ddr_addr = false; return *this; }
  Placement& without_stride() { with_stride = false; return *this; }
};

// Dense strides in bytes, outermost first, of a shape of `element_bytes` elements.
inline std::vector<std::int32_t> dense_strides(const std::vector<int>& shape, int element_bytes) {
  std::vector<std::int32_t> strides(shape.size());
  std::int32_t step = element_bytes;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = step;
    step *= shape[i];
  }
  return strides;
}

class SubgraphBuilder {
 public:
  explicit SubgraphBuilder(const std::string& graph_name = "graph_engine_test") : graph_(tarq::Graph::create(graph_name)) {}

  tarq::Graph* graph() const { return graph_.get(); }
  tarq::Subgraph* root() const { return graph_->get_root_subgraph(); }

  // A "data-fix" source op of that shape and data type.
  tarq::Op* input(const std::string& name, const std::vector<int>& shape, const std::string& data_type = "XINT8") {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("shape", shape);
    attrs->set_attr("data_type", data_type);
    return graph_->add_op(name, "data-fix", std::move(attrs), {});
  }

  // A "pad-fix" op over `input`: the output shape grows by each (before, after) pair.
  tarq::Op* pad_fix(const std::string& name, tarq::Op* input, const std::vector<std::int32_t>& paddings) {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("paddings", paddings);
    attrs->set_attr("mode", std::string("CONSTANT"));
    return graph_->add_op(name, "pad-fix", std::move(attrs), {{"input", {input}}});
  }

  // An op of any type on argument "input"; for types without a definition the output
  // shape and data type come from the attributes "shape" and "data_type".
  tarq::Op* op(const std::string& type, const std::string& name, const std::vector<tarq::Op*>& inputs,
               std::unique_ptr<tarq::Attrs> attrs) {
    tarq::Graph::InputOps input_ops;
    if (!inputs.empty()) input_ops["input"] = inputs;
    return graph_->add_op(name, type, std::move(attrs), input_ops);
  }

  // An op of a type nobody defines, shaped by its attributes.
  tarq::Op* node(const std::string& name, const std::vector<tarq::Op*>& inputs, const std::vector<int>& shape,
                 const std::string& data_type = "XINT8") {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("shape", shape);
    attrs->set_attr("data_type", data_type);
    return op("ge_test_node", name, inputs, std::move(attrs));
  }

  // Puts the placement attributes on the op's output tensor; reg_id 0 takes the next
  // free id (1, 2, ...).
  tarq::Tensor* place(tarq::Op* op, Placement placement = {}) {
    tarq::Tensor* tensor = op->get_output_tensor();
    if (placement.with_reg_id) tensor->set_attr("reg_id", placement.reg_id != 0 ? placement.reg_id : next_reg_id_++);
    if (placement.with_ddr_addr) tensor->set_attr("ddr_addr", placement.ddr_addr);
    if (placement.with_stride) {
      const int element_bytes = (tensor->get_data_type().bit_width + 7) / 8;
      tensor->set_attr("stride", placement.stride.empty() ? dense_strides(tensor->get_shape(), element_bytes)
                                                          : placement.stride);
    }
    return tensor;
  }

  // A child of the root holding exactly `ops`; the first call splits the root into one
  // child per op.
  tarq::Subgraph* child(const std::vector<tarq::Op*>& ops, const std::string& name) {
    tarq::Subgraph* r = root();
    if (r->get_children_num() == 0) r->create_children();
    std::set<tarq::Subgraph*> leaves;
    for (tarq::Op* op : ops) leaves.insert(graph_->get_leaf_subgraph(op));
    tarq::Subgraph* sg = leaves.size() == 1 ? *leaves.begin() : r->merge_children(leaves);
    sg->set_name(name);
    return sg;
  }

  // A child with "device" "CPU": with one "pad-fix" op, the host pad child the graph
  // runner gives a CpuKernelRunner.
  tarq::Subgraph* cpu_child(const std::vector<tarq::Op*>& ops, const std::string& name) {
    tarq::Subgraph* sg = child(ops, name);
    sg->set_attr("device", std::string("CPU"));
    return sg;
  }

 private:
  std::unique_ptr<tarq::Graph> graph_;
  int next_reg_id_ = 1;
};

// One placed "data-fix" input padded by one "pad-fix" op in a CPU child of its own.
struct PadGraph {
  SubgraphBuilder builder;
  tarq::Op* input = nullptr;
  tarq::Op* pad = nullptr;
  tarq::Subgraph* cpu = nullptr;
};

inline std::unique_ptr<PadGraph> make_pad_graph(const std::vector<int>& input_shape,
                                                const std::vector<std::int32_t>& paddings,
                                                const std::string& data_type = "XINT8") {
  auto g = std::make_unique<PadGraph>();
  g->input = g->builder.input("pad_in", input_shape, data_type);
  g->pad = g->builder.pad_fix("pad", g->input, paddings);
  g->builder.place(g->input);
  g->builder.place(g->pad);
  g->builder.child({g->input}, "source");
  g->cpu = g->builder.cpu_child({g->pad}, "cpu_pad");
  return g;
}

// The bytes of a buffer at its host address.
inline std::vector<std::int8_t> bytes_of(wesk::TensorBuffer* buffer) {
  const auto [address, size] = buffer->data({});
  std::vector<std::int8_t> bytes(size);
  if (size != 0) std::memcpy(bytes.data(), reinterpret_cast<const void*>(address), size);
  return bytes;
}

// Writes bytes at the buffer's host address; throws when they do not fit.
inline void put_bytes(wesk::TensorBuffer* buffer, const std::vector<std::int8_t>& bytes) {
  const auto [address, size] = buffer->data({});
  if (bytes.size() > size) throw std::length_error("put_bytes: more bytes than the buffer holds");
  if (!bytes.empty()) std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
}

}  // namespace graph_engine_test
