// The op types of the CPU runner and their factories, registered while the library loads.
// The table keeps one fixed order; an op type gets its row once its kernel exists.
#include "cpu_op_registrations.h"

#include "cpu_op_choice.h"
#include "cpu_reg_func.h"
#include "op/const.h"
#include "op/conv2d.h"
#include "op/copy.h"
#include "op/data.h"
#include "wesk/util/env.h"

namespace wesk::cpu {

const int USE_QTE_API = ::brelan::ai::env_int_param("USE_QTE_API", "0");

namespace {

struct Registration {
  const char* op_type;
  RegFunc factory;
};

std::vector<std::string>& types_in_order() {
  static std::vector<std::string>* types = new std::vector<std::string>();  // filled by a static initialiser
  return *types;
}

std::vector<Registration> registration_table() {
  return {
      {"const", rule_o<Const>()},
      {"const-fix", rule_o<Const>()},
      {"conv2d", rule_w<Conv2d>("Conv2d")},
      {"identity", rule_o<Copy>()},
      {"upload", rule_o<Copy>()},
      {"download", rule_o<Copy>()},
      {"data", rule_o<Data>()},
      {"data-fix", rule_o<Data>()},
  };
}

struct RegisterAll {
  RegisterAll() {
    for (Registration& row : registration_table()) {
      CPUOPRegistry::instance().register_op(row.op_type, std::move(row.factory));
      types_in_order().push_back(row.op_type);
    }
  }
};

const RegisterAll register_all;

}  // namespace

const std::vector<std::string>& registered_op_types() { return types_in_order(); }

}  // namespace wesk::cpu
