#pragma once

// Builds ops of built-in types in one graph: inputs are "data" ops named i0, i1, ...;
// the op under test is named "op" unless told otherwise.
#include <any>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graph_builder.h"
#include "tarq/op/built_in_ops.h"
#include "tarq/graph/graph.h"

namespace tarq_test {

using AttrList = std::vector<std::pair<std::string, std::any>>;

struct In {
  std::string arg;
  std::vector<int> shape;
  std::string data_type = "FLOAT32";
};

// One graph holding the ops of a test.
class Builder {
 public:
  tarq::Op* source(const std::vector<int>& shape, const std::string& data_type = "FLOAT32") {
    return graph_->add_op("i" + std::to_string(count_++), "data", tarq_test::src_attrs(shape, data_type), {});
  }

  // A "const" op holding int32 values.
  tarq::Op* ints(const std::vector<int>& values) {
    auto attrs = tarq_test::src_attrs({static_cast<int>(values.size())}, "INT32");
    std::vector<char> bytes(values.size() * sizeof(int));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    attrs->set_attr("data", bytes);
    return graph_->add_op("c" + std::to_string(count_++), "const", std::move(attrs), {});
  }

  tarq::Op* add(const std::string& type, const std::vector<In>& inputs, const AttrList& attrs,
                const std::string& name = "op") {
    tarq::Graph::InputOps ops;
    for (const In& in : inputs) ops[in.arg].push_back(source(in.shape, in.data_type));
    return add_ops(type, ops, attrs, name);
  }

  tarq::Op* add_ops(const std::string& type, const tarq::Graph::InputOps& ops, const AttrList& attrs,
                    const std::string& name = "op") {
    auto map = tarq::Attrs::create();
    for (const auto& [key, value] : attrs) map->set_attr(key, value);
    return graph_->add_op(name, type, std::move(map), ops);
  }

  tarq::Graph* graph() { return graph_.get(); }

 private:
  std::unique_ptr<tarq::Graph> graph_ = tarq::Graph::create("g");
  int count_ = 0;
};

inline std::vector<int> out_shape(const std::string& type, const std::vector<In>& inputs, const AttrList& attrs) {
  Builder b;
  return b.add(type, inputs, attrs)->get_output_tensor()->get_shape();
}

// The text form of the op under test in fatal messages.
inline std::string op_text(const std::string& type) { return "tarq::Op{name = op, type = " + type + "}"; }

// An op of `type` made from "data" inputs and `attrs`, and the shape it must get.
struct ShapeCase {
  std::string label;
  std::string type;
  std::vector<In> inputs;
  AttrList attrs;
  std::vector<int> expected;
};

// The same, and the message its fatal check must log.
struct DeathCase {
  std::string label;
  std::string type;
  std::vector<In> inputs;
  AttrList attrs;
  std::string message;
};

// The built-in types registered from `first` up to, not including, `stop` ("" for the end).
inline std::vector<std::string> built_in_types(const std::string& first, const std::string& stop) {
  std::vector<std::string> types;
  bool from_here = false;
  for (auto maker : BuiltInOPsRegister::makers()) {
    const std::string type = maker().name();
    if (type == first) from_here = true;
    if (type == stop) break;
    if (from_here) types.push_back(type);
  }
  return types;
}

// The types that `cases` and `extra` name.
inline std::set<std::string> covered_types(const std::vector<ShapeCase>& cases, std::set<std::string> extra) {
  for (const ShapeCase& c : cases) extra.insert(c.type);
  return extra;
}

}  // namespace tarq_test
