#pragma once

// Small pieces the data-movement kernel tests share.

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_harness.h"

namespace kernel_test {

inline std::vector<int> iota_words(int n, int start = 0) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = start + i;
  return v;
}

// The element count of a shape.
inline std::int64_t element_count(const std::vector<int>& shape) {
  std::int64_t n = 1;
  for (int d : shape) n *= d;
  return n;
}

// An op of a type no definition covers, so that no shape inference refuses the shape under
// test: its output shape and type come from "shape" and "data_type"; `attrs` are the
// kernel's own attributes (set by the callable).
template <typename SetAttrs>
tarq::Op* bare_op(KernelGraph& g, const std::string& name, tarq::Op* input, const std::vector<int>& shape,
                  const std::string& type, SetAttrs set_attrs) {
  OpBuilder b = g.op("layout-test", name);
  b.attr("shape", shape).attr("data_type", type);
  set_attrs(b);
  if (input != nullptr) b.input(input);
  return b.build();
}

// The kernel K built directly on `op`, its "input" the buffer of `input` (none when null).
template <typename K>
void construct(KernelGraph& g, tarq::Op* op, tarq::Op* input) {
  wesk::cpu::CPUInputs inputs;
  if (input != nullptr) inputs["input"] = {buffer(input)};
  K kernel(g.get()->get_leaf_subgraph(op), op, inputs, buffer(op));
}

}  // namespace kernel_test
