// The table of built-in op types. Every registration object lives in this one unit so
// that the makers reach the list in table order; the families are added here as their
// shape functions become available.
#include "tarq/op/built_in_ops.h"

BuiltInOPsRegister::BuiltInOPsRegister(tarq::OpDef (*maker)()) { makers().push_back(maker); }

std::vector<tarq::OpDef (*)()>& BuiltInOPsRegister::makers() {
  static std::vector<tarq::OpDef (*)()> registered;
  return registered;
}

void register_built_in_ops(tarq::OpDefFactory* factory) {
  for (auto maker : BuiltInOPsRegister::makers()) {
    const tarq::OpDef def = maker();
    factory->register_h(def);
  }
}
