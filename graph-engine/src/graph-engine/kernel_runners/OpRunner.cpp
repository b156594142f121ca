/*
 * Holds the common part of runners that execute a single op, and the registry that creates them by
 * name. The constructor takes the tensors from the op, and derived runners read them through
 * input_tensors_ and output_tensors_.
 */
#include "graph-engine/kernel_runners/OpRunner.hpp"

#include <stdexcept>

#include "graph-engine/creator_registry.hpp"
#include "graph-engine/kernel_runners/PadOpRunner.hpp"

OpRunner::OpRunner(Engine* engine, const tarq::Op* op) : HostRunner<wesk::Runner>(engine), op_(op) {
  input_tensors_ = op->get_input_tensors();
  output_tensors_ = {op->get_output_tensor()};
}

// Members of a derived runner are already destroyed when this body runs, so a derived class whose
// run uses its own members must also call end_jobs in its own destructor, as PadOpRunner does.
OpRunner::~OpRunner() { end_jobs(); }

std::string OpRunner::get_op_name() { return op_->get_name(); }

namespace {

// Internal to this source file, so it is a separate map from the kernel runner registry of the
// same function name.
GraphEngine::internal::CreatorRegistry<OpRunnerCreator>& registry() {
  static auto& r = *new GraphEngine::internal::CreatorRegistry<OpRunnerCreator>();
  return r;
}

// Made while the library loads (see CreatorRegistry).
[[maybe_unused]] const bool g_registry_made = (registry(), true);

std::unique_ptr<OpRunner> create_pad(Engine* engine, const tarq::Op* op, tarq::Attrs* attrs) {
  return std::make_unique<PadOpRunner>(engine, op, attrs);
}

}  // namespace

void OpRunnerFactory::register_builtin_creators() {
  registry().register_once([] { register_creator("PadOpRunner", &create_pad); });
}

void OpRunnerFactory::register_creator(const std::string& name, OpRunnerCreator creator) {
  registry().put(name, std::move(creator));
}

std::unique_ptr<OpRunner> OpRunnerFactory::create(const std::string& name, Engine* engine, const tarq::Op* op,
                                                  tarq::Attrs* attrs) {
  const OpRunnerCreator creator = registry().find(name);
  if (!creator) throw std::runtime_error("Error: OpRunnerFactory could not find a creator function for opName: " + name);
  return creator(engine, op, attrs);
}
