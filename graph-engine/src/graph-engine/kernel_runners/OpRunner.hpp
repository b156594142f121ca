#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph-engine/engine.hpp"
#include "tarq/attrs/attrs.h"
#include "tarq/export.h"
#include "tarq/op/op.h"
#include "wesk/runner/runner.h"

// Runs one op of a CPU subgraph for CpuKernelRunner. Its tensors are the op's own: the
// input tensors in the op's order and its output tensor.
class BRELAN_EXPORT OpRunner : public wesk::Runner {
 public:
  using Buffers = std::vector<wesk::TensorBuffer*>;

  OpRunner(Engine* engine, const tarq::Op* op);
  ~OpRunner() override;

  // As the KernelRunner operations of the same names.
  std::pair<std::uint32_t, int> execute_async(const Buffers& inputs, const Buffers& outputs) override;
  int wait(std::uint32_t job_id, int timeout_ms) override;
  std::vector<const tarq::Tensor*> get_input_tensors() const override;
  std::vector<const tarq::Tensor*> get_output_tensors() const override;
  virtual void run(const Buffers& inputs, const Buffers& outputs) = 0;
  virtual std::pair<std::uint32_t, int> execute_and_wait(const Buffers& inputs, const Buffers& outputs,
                                                         int timeout_ms);
  virtual std::vector<std::unique_ptr<wesk::TensorBuffer>> create_inputs();
  virtual std::vector<std::unique_ptr<wesk::TensorBuffer>> create_outputs();
  virtual std::string get_op_name();

 protected:
  Engine* engine_;
  const tarq::Op* op_;
  std::vector<const tarq::Tensor*> input_tensors_;
  std::vector<const tarq::Tensor*> output_tensors_;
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
