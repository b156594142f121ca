// The op types of the CPU runner and their factories, registered while the library loads.
// The table keeps one fixed order; an op type gets its row once its kernel exists.
#include "cpu_op_registrations.h"

#include "cpu_op_choice.h"
#include "cpu_reg_func.h"
#include "op/const.h"
#include "op/conv2d.h"
#include "op/conv2d_fix.h"
#include "op/copy.h"
#include "op/data.h"
#include "op/dequantize_linear.h"
#include "op/eltwise.h"
#include "op/fix.h"
#include "op/fix2float.h"
#include "op/flatten.h"
#include "op/float2fix.h"
#include "op/priorbox.h"
#include "op/q_linear_conv2d.h"
#include "op/relu_base.h"
#include "op/reshape.h"
#include "op/shape.h"
#include "op/softmax.h"
#include "op/squeeze.h"
#include "op/threshold.h"
#include "op/unary_base.h"
#include "op/unary_fix.h"
#include "sample/example.h"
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
      {"conv2d-fix", rule_w<Conv2dFix>("Conv2dFix")},
      {"identity", rule_o<Copy>()},
      {"upload", rule_o<Copy>()},
      {"download", rule_o<Copy>()},
      {"data", rule_o<Data>()},
      {"data-fix", rule_o<Data>()},
      {"dequantize-linear", rule_s<DequantizeLinear_impl>()},
      {"eltwise", rule_o<Eltwise>()},
      {"example", rule_o<Example>()},
      {"fix", &make_by_output<Fix<int, int>, Fix<float, int>, Fix<double, int>>},
      {"fix2float", rule_s<Fix2Float>()},
      {"flatten", rule_o<Flatten>()},
      {"float2fix", rule_s<Float2Fix>()},
      {"leaky-relu", rule_o<LeakyRelu>()},
      {"prelu", rule_o<PRelu>()},
      {"priorbox", rule_o<PriorBox>()},
      {"qlinear-conv2d", rule_w<QLinearConv2d>("QLinearConv2d")},
      {"relu", rule_o<Relu>()},
      {"relu6", rule_o<Relu6>()},
      {"reshape", rule_o<Reshape>()},
      {"reshape-fix", rule_o<Reshape>()},
      {"qlinear-reshape", rule_o<Reshape>()},
      {"shape", rule_o<Shape>()},
      {"softmax", rule_o<Softmax>()},
      {"squeeze", rule_o<Squeeze>()},
      {"threshold", rule_o<Threshold>()},
      {"exp", rule_o<UnaryExp>()},
      {"exp-fix", rule_o<UnaryExpFix>()},
      {"hard-sigmoid", rule_o<UnaryHSigmoid>()},
      {"hard-sigmoid-fix", rule_o<UnaryHSigmoidFix>()},
      {"neg", rule_o<UnaryNeg>()},
      {"sigmoid", rule_o<UnarySigmoid>()},
      {"sigmoid-fix", rule_o<UnarySigmoidFix>()},
      {"tanh", rule_o<UnaryTanh>()},
      {"tanh-fix", rule_o<UnaryTanhFix>()},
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
