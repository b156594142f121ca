// An op library for the OPS_LIBRARY tests. Built twice: TEST_OP_TYPE names the type each
// copy registers. The annotation records which other test type was already registered,
// so a test can see the loading order.
#include <algorithm>

#include "tarq/attrs/attr_def.h"
#include "tarq/op/op_def_factory.h"
#include "tarq/op/shape_inference.h"

extern "C" __attribute__((visibility("default"))) void register_ops(tarq::OpDefFactory* factory) {
  std::string seen = "seen:";
  if (auto* imp = dynamic_cast<tarq::OpDefFactoryImp*>(factory)) {
    auto names = imp->get_registered_ops();
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (name.rfind("plugin_op_", 0) == 0) seen += " " + name;
    }
  }
  tarq::OpDef def(TEST_OP_TYPE);
  def.add_input_arg(tarq::OpArgDef{"input", tarq::OpArgDef::REQUIRED, tarq::DataType::FLOAT, ""})
      .set_annotation(seen)
      .set_shape_infer([](tarq::Op*) {});
  factory->register_h(def);
}
