// Builds a small graph (a graph input, an identity and a download), puts the identity
// and the download into a subgraph run by the CPU runner, writes the graph to a graph
// file, reads the file back and runs the subgraph twice with new inputs each time.
//
//   cpu_runner_demo [graph file]     (default: ./cpu_runner_demo.graph)
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarq/graph/graph.h"
#include "tarq/graph/subgraph.h"
#include "wesk/runner/runner.h"

namespace {

const char* const kSubgraphName = "cpu_subgraph";
const std::vector<int> kShape = {2, 3};

std::unique_ptr<tarq::Attrs> shape_attrs() {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", kShape);
  attrs->set_attr("data_type", std::string("FLOAT32"));
  return attrs;
}

std::unique_ptr<tarq::Graph> build_graph() {
  auto graph = tarq::Graph::create("cpu_runner_demo");
  tarq::Op* input = graph->add_op("input", "data", shape_attrs(), {});
  tarq::Op* identity = graph->add_op("identity", "identity", shape_attrs(), {{"input", {input}}});
  tarq::Op* output = graph->add_op("output", "download", shape_attrs(), {{"input", {identity}}});

  tarq::Subgraph* root = graph->get_root_subgraph();
  root->create_children();
  tarq::Subgraph* cpu = root->merge_children({graph->get_leaf_subgraph(identity), graph->get_leaf_subgraph(output)});
  cpu->set_name(kSubgraphName);
  cpu->set_attr("device", std::string("CPU"));
  cpu->set_attr("runner", std::map<std::string, std::string>{{"run", "wesk-cpu-runner"}});
  graph->get_leaf_subgraph(input)->set_attr("device", std::string("USER"));
  return graph;
}

std::vector<float> read_floats(wesk::TensorBuffer* tb, size_t count) {
  const auto [address, size] = tb->data(wesk::get_index_zeros(tb->get_tensor()));
  std::vector<float> values(count);
  if (count * sizeof(float) <= size) std::memcpy(values.data(), reinterpret_cast<const void*>(address), count * sizeof(float));
  return values;
}

void write_floats(wesk::TensorBuffer* tb, const std::vector<float>& values) {
  const auto [address, size] = tb->data(wesk::get_index_zeros(tb->get_tensor()));
  if (values.size() * sizeof(float) <= size) std::memcpy(reinterpret_cast<void*>(address), values.data(), values.size() * sizeof(float));
}

void print(const std::string& label, const tarq::Tensor* tensor, const std::vector<float>& values) {
  std::cout << "  " << label << " " << tensor->get_name() << " " << tensor->get_data_type().to_string() << " [";
  for (size_t i = 0; i < values.size(); ++i) std::cout << (i ? ", " : "") << values[i];
  std::cout << "]\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "./cpu_runner_demo.graph";

  build_graph()->serialize(path);
  std::cout << "graph written to " << path << "\n";
  std::unique_ptr<tarq::Graph> graph = tarq::Graph::deserialize(path);
  std::cout << "graph read back: " << graph->get_name() << ", " << graph->get_op_num() << " ops\n";

  const tarq::Subgraph* subgraph = graph->get_subgraph(kSubgraphName);
  if (subgraph == nullptr) {
    std::cerr << "no subgraph " << kSubgraphName << " in " << path << "\n";
    return 1;
  }
  std::unique_ptr<wesk::RunnerExt> runner = wesk::RunnerExt::create_runner(subgraph, nullptr);
  const std::vector<const tarq::Tensor*> input_tensors = runner->get_input_tensors();
  const std::vector<const tarq::Tensor*> output_tensors = runner->get_output_tensors();
  const std::vector<wesk::TensorBuffer*> inputs = runner->get_inputs();
  const std::vector<wesk::TensorBuffer*> outputs = runner->get_outputs();
  const size_t count = static_cast<size_t>(kShape[0] * kShape[1]);

  bool same = true;
  for (int run = 0; run < 2; ++run) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(run * 10) + 0.5f * static_cast<float>(i);
    for (wesk::TensorBuffer* tb : inputs) write_floats(tb, values);
    const auto [job, status] = runner->execute_async(inputs, outputs);
    const int result = runner->wait(job, 0);
    std::cout << "run " << run << " (job " << job << "): status " << status << ", wait " << result << "\n";
    if (status != 0 || result != 0) return 1;
    for (size_t i = 0; i < inputs.size(); ++i) print("input ", input_tensors[i], read_floats(inputs[i], count));
    for (size_t i = 0; i < outputs.size(); ++i) {
      const std::vector<float> out = read_floats(outputs[i], count);
      print("output", output_tensors[i], out);
      same = same && out == values;
    }
  }
  std::cout << (same ? "outputs equal inputs" : "outputs differ from inputs") << "\n";
  return same ? 0 : 1;
}
