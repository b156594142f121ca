/*
 * Builds one op runner for each "pad-fix" op of a subgraph and runs them one after another on the
 * caller's buffers. The constructor fixes the list and its order, and run only walks it.
 */
#include "graph-engine/kernel_runners/CpuKernelRunner.hpp"

#include <stdexcept>
#include <string>

CpuKernelRunner::CpuKernelRunner(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs* attrs)
    : HostKernelRunner(engine, subgraph) {
  // The creators are ours to register: a CPU kernel runner needs no graph runner first.
  OpRunnerFactory::register_builtin_creators();
  // Ops of other types are skipped without an error; construction fails only when the whole
  // subgraph yields no op runner.
  for (const tarq::Op* op : subgraph->topological_sort()) {
    if (op->get_type() == "pad-fix") op_runners_.push_back(OpRunnerFactory::create("PadOpRunner", engine, op, attrs));
  }
  if (op_runners_.empty())
    throw std::runtime_error(std::string("Error: ") + __FILE__ + ":" + std::to_string(__LINE__) +
                             " Could not determine OpRunner for any ops.");
  make_own_buffers();
}

void CpuKernelRunner::run(const Buffers& inputs, const Buffers& outputs) {
  for (const auto& op_runner : op_runners_) op_runner->run(inputs, outputs);
}
