#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph-engine/engine.hpp"
#include "graph-engine/host_runner.hpp"
#include "tarq/attrs/attrs.h"
#include "tarq/export.h"
#include "tarq/op/op.h"
#include "wesk/runner/runner.h"

// Runs one op of a CPU subgraph for CpuKernelRunner. Its tensors are the op's own: the
// input tensors in the op's order and its output tensor.
class BRELAN_EXPORT OpRunner : public HostRunner<wesk::Runner> {
 public:
  OpRunner(Engine* engine, const tarq::Op* op);
  ~OpRunner() override;

  virtual std::string get_op_name();

 protected:
  const tarq::Op* op_;
};

using OpRunnerCreator = std::function<std::unique_ptr<OpRunner>(Engine*, const tarq::Op*, tarq::Attrs*)>;

// The process-wide map from op-runner name to creator; the one built-in entry is
// "PadOpRunner".
class BRELAN_EXPORT OpRunnerFactory {
 public:
  // Once per process; safe from several threads at once.
  static void register_builtin_creators();
  static void register_creator(const std::string& name, OpRunnerCreator creator);
  // A name without a creator throws std::runtime_error "Error: OpRunnerFactory could not
  // find a creator function for opName: <name>".
  static std::unique_ptr<OpRunner> create(const std::string& name, Engine* engine, const tarq::Op* op,
                                          tarq::Attrs* attrs);
};
