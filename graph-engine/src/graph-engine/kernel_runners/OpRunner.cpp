#include "graph-engine/kernel_runners/OpRunner.hpp"

#include <stdexcept>

#include "graph-engine/creator_registry.hpp"
#include "graph-engine/kernel_runner.hpp"
#include "graph-engine/kernel_runners/PadOpRunner.hpp"

OpRunner::OpRunner(Engine* engine, const tarq::Op* op)
    : engine_(engine), op_(op), input_tensors_(op->get_input_tensors()), output_tensors_{op->get_output_tensor()} {}

OpRunner::~OpRunner() = default;

std::pair<std::uint32_t, int> OpRunner::execute_async(const Buffers& inputs, const Buffers& outputs) {
  return GraphEngine::submit_job(engine_, [this, &inputs, &outputs] { run(inputs, outputs); });
}

int OpRunner::wait(std::uint32_t job_id, int timeout_ms) { return GraphEngine::wait_job(engine_, job_id, timeout_ms); }

std::vector<const tarq::Tensor*> OpRunner::get_input_tensors() const { return input_tensors_; }

std::vector<const tarq::Tensor*> OpRunner::get_output_tensors() const { return output_tensors_; }

std::pair<std::uint32_t, int> OpRunner::execute_and_wait(const Buffers& inputs, const Buffers& outputs, int timeout_ms) {
  const std::uint32_t job_id = execute_async(inputs, outputs).first;
  return {job_id, wait(job_id, timeout_ms)};
}

std::vector<std::unique_ptr<wesk::TensorBuffer>> OpRunner::create_inputs() { return make_host_buffers(input_tensors_); }

std::vector<std::unique_ptr<wesk::TensorBuffer>> OpRunner::create_outputs() { return make_host_buffers(output_tensors_); }

std::string OpRunner::get_op_name() { return op_->get_name(); }

namespace {

GraphEngine::internal::CreatorRegistry<OpRunnerCreator>& registry() {
  static GraphEngine::internal::CreatorRegistry<OpRunnerCreator> r;
  return r;
}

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
