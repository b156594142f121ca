#pragma once

#include <vector>

#include "tarq/export.h"
#include "tarq/op/op_def.h"
#include "tarq/op/op_def_factory.h"

// One static object per built-in op type appends its maker at load; the factory drains
// the list on first use.
class BRELAN_EXPORT BuiltInOPsRegister {
 public:
  explicit BuiltInOPsRegister(tarq::OpDef (*maker)());
  static std::vector<tarq::OpDef (*)()>& makers();
};

// Registers every built-in definition, in list order, into `factory`.
BRELAN_EXPORT void register_built_in_ops(tarq::OpDefFactory* factory);
