/*
 * Turns a graph file, a graph or a subgraph into a runner, and forwards host calls to the concrete
 * runner behind a wesk interface pointer. The makers check their input, find the subgraph to run
 * and construct the runner; the file forms then hand over the graph they read, because the runner
 * refers to a subgraph inside it. The other calls mostly recover GraphRunner or KernelRunner with
 * a dynamic_cast: where that fails, buffer and scale queries answer with an empty vector, while
 * runlist calls throw.
 */
#include "graph-engine/graph_engine.hpp"

#include <stdexcept>

#include "graph-engine/attr_access.hpp"
#include "graph-engine/engine.hpp"
#include "graph-engine/error.hpp"
#include "graph-engine/kernel_runner_factory.hpp"

namespace GraphEngine {

namespace {

const tarq::Subgraph* root_of(const tarq::Graph* graph) {
  if (graph == nullptr) GE_THROW(std::invalid_argument, "no graph given");
  return graph->get_root_subgraph();
}

// The first child of the root whose "device" is "KVU", or null.
const tarq::Subgraph* first_npu_child(const tarq::Graph* graph) {
  // Looks at direct children only, not at deeper levels. With devices "CPU", "KVU", "KVU" in
  // topological order the second child is returned and the third is never reached.
  for (const tarq::Subgraph* child : root_of(graph)->children_topological_sort()) {
    if (internal::subgraph_string_is(child, "device", "KVU")) return child;
  }
  // Finding none is no error: the callers turn this null into an empty owner. A null subgraph
  // given by a host throws in make_kvu_runner instead.
  return nullptr;
}

std::unique_ptr<KernelRunner> make_kvu_runner(const tarq::Subgraph* subgraph, tarq::Attrs* attrs) {
  // Checked first, so a refused call neither registers creators nor makes the process-wide engine.
  if (subgraph == nullptr) GE_THROW(std::invalid_argument, "no subgraph given for the KVU kernel runner");
  // Must precede create, which looks the runner up by name among the registered creators.
  KernelRunnerFactory::register_builtin_creators();
  // instance() may make the engine here and throws on an unusable worker count; its threads start
  // only at the first submit.
  return KernelRunnerFactory::create("KvuKernelRunner", Engine::instance(), subgraph, attrs);
}

// A dynamic_cast of null gives null, so callers handle a null runner just like one of another
// class.
GraphRunner* as_graph_runner(wesk::RunnerExt* runner) { return dynamic_cast<GraphRunner*>(runner); }

}  // namespace

std::unique_ptr<wesk::RunnerExt> create_graph_runner(const std::string& path, tarq::Attrs* attrs, bool bypass_pad) {
  std::unique_ptr<tarq::Graph> graph = read_graph_file(path);
  auto runner = std::make_unique<GraphRunner>(graph->get_root_subgraph(), attrs, bypass_pad);
  // Moving the owner does not move the graph itself, so the root pointer given to the constructor
  // stays valid. If the constructor throws, the local owner still frees the graph.
  runner->adopt_graph(std::move(graph));
  return runner;
}

std::unique_ptr<wesk::RunnerExt> create_graph_runner(const tarq::Graph* graph, tarq::Attrs* attrs, bool bypass_pad) {
  return std::make_unique<GraphRunner>(root_of(graph), attrs, bypass_pad);
}

std::unique_ptr<wesk::RunnerExt> create_graph_runner(const tarq::Subgraph* subgraph, tarq::Attrs* attrs,
                                                     bool bypass_pad) {
  return std::make_unique<GraphRunner>(subgraph, attrs, bypass_pad);
}

std::unique_ptr<wesk::Runner> create_kvu_runner(const std::string& path, tarq::Attrs* attrs) {
  std::unique_ptr<tarq::Graph> graph = read_graph_file(path);
  const tarq::Subgraph* npu = first_npu_child(graph.get());
  // Returning here also frees the graph just read.
  if (npu == nullptr) return nullptr;
  std::unique_ptr<KernelRunner> runner = make_kvu_runner(npu, attrs);
  if (runner) runner->adopt_graph(std::move(graph));
  return runner;
}

std::unique_ptr<wesk::Runner> create_kvu_runner(const tarq::Graph* graph, tarq::Attrs* attrs) {
  const tarq::Subgraph* npu = first_npu_child(graph);
  if (npu == nullptr) return nullptr;
  return make_kvu_runner(npu, attrs);
}

std::unique_ptr<wesk::Runner> create_kvu_runner(const tarq::Subgraph* subgraph, tarq::Attrs* attrs) {
  return make_kvu_runner(subgraph, attrs);
}

std::vector<std::unique_ptr<wesk::TensorBuffer>> create_inputs(wesk::Runner* runner) {
  auto* kernel_runner = dynamic_cast<KernelRunner*>(runner);
  if (kernel_runner == nullptr) return {};
  return kernel_runner->create_inputs();
}

std::vector<std::unique_ptr<wesk::TensorBuffer>> create_outputs(wesk::Runner* runner) {
  auto* kernel_runner = dynamic_cast<KernelRunner*>(runner);
  if (kernel_runner == nullptr) return {};
  return kernel_runner->create_outputs();
}

std::vector<std::unique_ptr<wesk::TensorBuffer>> create_inputs(wesk::RunnerExt* runner) {
  GraphRunner* graph_runner = as_graph_runner(runner);
  if (graph_runner == nullptr) return {};
  return graph_runner->create_inputs();
}

std::vector<std::unique_ptr<wesk::TensorBuffer>> create_outputs(wesk::RunnerExt* runner) {
  GraphRunner* graph_runner = as_graph_runner(runner);
  if (graph_runner == nullptr) return {};
  return graph_runner->create_outputs();
}

// The owner forms only lend the pointer; an empty owner becomes null and so yields an empty
// vector.
std::vector<std::unique_ptr<wesk::TensorBuffer>> create_inputs(std::unique_ptr<wesk::Runner>& runner) {
  return create_inputs(runner.get());
}
std::vector<std::unique_ptr<wesk::TensorBuffer>> create_outputs(std::unique_ptr<wesk::Runner>& runner) {
  return create_outputs(runner.get());
}
std::vector<std::unique_ptr<wesk::TensorBuffer>> create_inputs(std::unique_ptr<wesk::RunnerExt>& runner) {
  return create_inputs(runner.get());
}
std::vector<std::unique_ptr<wesk::TensorBuffer>> create_outputs(std::unique_ptr<wesk::RunnerExt>& runner) {
  return create_outputs(runner.get());
}

// Needs no cast, since set_run_attrs belongs to the RunnerExt interface; its result is returned
// unchanged.
int set_run_attrs(std::unique_ptr<wesk::RunnerExt>& runner, std::unique_ptr<tarq::Attrs>& attrs) {
  if (!runner) GE_THROW(std::invalid_argument, "set_run_attrs: no runner given");
  return runner->set_run_attrs(attrs);
}

void submit_runlist(wesk::RunnerExt* runner, std::uint32_t index) {
  GraphRunner* graph_runner = as_graph_runner(runner);
  // Thrown without GE_THROW, so the text carries no "[file:line]" prefix.
  if (graph_runner == nullptr) throw std::invalid_argument("submit_runlist requires a GraphRunner");
  graph_runner->kernel_runners().front()->submit_runlist(index);
}

void wait_runlist(wesk::RunnerExt* runner, std::uint32_t index) {
  GraphRunner* graph_runner = as_graph_runner(runner);
  if (graph_runner == nullptr) throw std::invalid_argument("wait_runlist requires a GraphRunner");
  // Picks the same kernel runner as submit_runlist, so an index means the same runlist in both
  // calls.
  graph_runner->kernel_runners().front()->wait_runlist(index);
}

std::vector<float> get_input_scale_factors(wesk::RunnerExt* runner) {
  GraphRunner* graph_runner = as_graph_runner(runner);
  if (graph_runner == nullptr) return {};
  // With fix_point 6 the input factor is 64, so 0.5 becomes 32; the output factor 0.015625 turns
  // 32 back into 0.5.
  return wesk::get_input_scale(graph_runner->get_input_tensors());
}

std::vector<float> get_output_scale_factors(wesk::RunnerExt* runner) {
  GraphRunner* graph_runner = as_graph_runner(runner);
  if (graph_runner == nullptr) return {};
  return wesk::get_output_scale(graph_runner->get_output_tensors());
}

std::vector<float> get_input_scale_factors(std::unique_ptr<wesk::RunnerExt>& runner) {
  return get_input_scale_factors(runner.get());
}
std::vector<float> get_output_scale_factors(std::unique_ptr<wesk::RunnerExt>& runner) {
  return get_output_scale_factors(runner.get());
}

}  // namespace GraphEngine

// Each overload gets a name of its own, because a lookup by plain name cannot tell parameter types
// apart.
std::unique_ptr<wesk::RunnerExt> create_graph_runner_cif(const std::string& path, tarq::Attrs* attrs, bool bypass_pad) {
  return GraphEngine::create_graph_runner(path, attrs, bypass_pad);
}

std::unique_ptr<wesk::RunnerExt> create_graph_runner_graph_cif(const tarq::Graph* graph, tarq::Attrs* attrs,
                                                               bool bypass_pad) {
  return GraphEngine::create_graph_runner(graph, attrs, bypass_pad);
}

std::unique_ptr<wesk::RunnerExt> create_graph_runner_subgraph_cif(const tarq::Subgraph* subgraph, tarq::Attrs* attrs,
                                                                  bool bypass_pad) {
  return GraphEngine::create_graph_runner(subgraph, attrs, bypass_pad);
}
