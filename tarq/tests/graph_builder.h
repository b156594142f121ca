#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarq/attrs/attr_def.h"
#include "tarq/graph/graph.h"
#include "tarq/op/op_def_factory.h"
#include "tarq/op/shape_inference.h"

namespace tarq_test {

// Op types of the tests, registered once into the process-wide factory:
//   "t_src":   no inputs; output from "shape" and "data_type"
//   "t_unary": REQUIRED "input"; OPTIONAL "alpha" (float, 0.5); output shaped like the input
//   "t_multi": OPTIONAL "a", REQUIRED_AND_REPEATED "b", REPEATED "input"; REQUIRED "mode" (string)
inline void register_test_types() {
  static std::once_flag once;
  std::call_once(once, [] {
    using namespace tarq;
    auto* factory = op_def_factory();
    OpDef src("t_src");
    src.add_attr(AttrDefBuilder<std::vector<int>>::build("shape", AttrDef::REQUIRED, 0, ""))
        .add_attr(AttrDefBuilder<std::string>::build("data_type", AttrDef::REQUIRED, ""))
        .set_shape_infer(&shape_infer_data);
    factory->register_h(src);

    OpDef unary("t_unary");
    unary.add_input_arg(OpArgDef{"input", OpArgDef::REQUIRED, DataType::FLOAT, ""})
        .add_attr(AttrDefBuilder<float>::build("alpha", AttrDef::OPTIONAL, "", 0.5f))
        .set_shape_infer([](Op* op) {
          const Tensor* in = op->get_input_tensor("input", 0);
          op->replace_output_tensor(Tensor::create(op->get_output_tensor()->get_name(), in->get_shape(),
                                                   op->get_output_tensor()->get_data_type()));
        });
    factory->register_h(unary);

    OpDef multi("t_multi");
    multi.add_input_arg(OpArgDef{"a", OpArgDef::OPTIONAL, DataType::FLOAT, ""})
        .add_input_arg(OpArgDef{"b", OpArgDef::REQUIRED_AND_REPEATED, DataType::FLOAT, ""})
        .add_input_arg(OpArgDef{"input", OpArgDef::REPEATED, DataType::FLOAT, ""})
        .add_attr(AttrDefBuilder<std::string>::build("mode", AttrDef::REQUIRED, ""))
        .set_shape_infer([](Op*) {});
    factory->register_h(multi);
  });
}

inline std::unique_ptr<tarq::Attrs> src_attrs(const std::vector<int>& shape, const std::string& type = "FLOAT32") {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  attrs->set_attr("data_type", type);
  return attrs;
}

inline tarq::Op* add_src(tarq::Graph* g, const std::string& name, const std::vector<int>& shape = {1, 4},
                         tarq::Subgraph* subgraph = nullptr) {
  register_test_types();
  return g->add_op(name, "t_src", src_attrs(shape), {}, subgraph);
}

inline tarq::Op* add_unary(tarq::Graph* g, const std::string& name, tarq::Op* input,
                           tarq::Subgraph* subgraph = nullptr) {
  register_test_types();
  return g->add_op(name, "t_unary", tarq::Attrs::create(), {{"input", {input}}}, subgraph);
}

inline std::vector<std::string> names_of(const std::vector<tarq::Op*>& ops) {
  std::vector<std::string> names;
  for (const tarq::Op* op : ops) names.push_back(op->get_name());
  return names;
}

template <typename Set>
std::set<std::string> name_set(const Set& items) {
  std::set<std::string> names;
  for (const auto* item : items) names.insert(item->get_name());
  return names;
}

}  // namespace tarq_test
