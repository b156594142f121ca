// Builds a small graph (a graph input, an identity, a 3 x 3 convolution with constant
// weights and bias, and a download), puts everything but the graph input into a subgraph
// run by the CPU runner, writes the graph to a graph file, reads the file back and runs the
// subgraph twice with new inputs each time. The outputs are compared with a plain
// convolution loop of this program.
//
//   cpu_runner_demo [graph file]     (default: ./cpu_runner_demo.graph)
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tarq/graph/graph.h"
#include "tarq/graph/subgraph.h"
#include "wesk/runner/runner.h"

namespace {

const char* const kSubgraphName = "cpu_subgraph";
// Input [1, 4, 4, 2]; weights [3, 3, 3, 2]; SAME padding keeps 4 x 4; output [1, 4, 4, 3].
const int kH = 4, kW = 4, kC = 2, kOC = 3, kK = 3;
const std::vector<int> kInputShape = {1, kH, kW, kC};
const std::vector<int> kOutputShape = {1, kH, kW, kOC};

std::vector<float> demo_weights() {
  std::vector<float> w(kOC * kK * kK * kC);
  for (size_t i = 0; i < w.size(); ++i) w[i] = 0.25f * static_cast<float>(static_cast<int>(i % 7) - 3);
  return w;
}
const std::vector<float> kBias = {0.5f, -1.0f, 2.0f};

std::unique_ptr<tarq::Attrs> source_attrs(const std::vector<int>& shape) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  attrs->set_attr("data_type", std::string("FLOAT32"));
  return attrs;
}

std::unique_ptr<tarq::Attrs> const_attrs(const std::vector<int>& shape, const std::vector<float>& values) {
  auto attrs = source_attrs(shape);
  std::vector<char> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  attrs->set_attr("data", bytes);
  return attrs;
}

std::unique_ptr<tarq::Graph> build_graph() {
  auto graph = tarq::Graph::create("cpu_runner_demo");
  tarq::Op* input = graph->add_op("input", "data", source_attrs(kInputShape), {});
  tarq::Op* identity = graph->add_op("identity", "identity", source_attrs(kInputShape), {{"input", {input}}});
  tarq::Op* weights = graph->add_op("weights", "const", const_attrs({kOC, kK, kK, kC}, demo_weights()), {});
  tarq::Op* bias = graph->add_op("bias", "const", const_attrs({kOC}, kBias), {});
  auto conv_attrs = tarq::Attrs::create();
  conv_attrs->set_attr("kernel", std::vector<int>{kK, kK});
  conv_attrs->set_attr("stride", std::vector<int>{1, 1});
  conv_attrs->set_attr("pad_mode", std::string("SAME"));
  tarq::Op* conv = graph->add_op("conv", "conv2d", std::move(conv_attrs),
                                 {{"input", {identity}}, {"weights", {weights}}, {"bias", {bias}}});
  tarq::Op* output = graph->add_op("output", "download", nullptr, {{"input", {conv}}});

  tarq::Subgraph* root = graph->get_root_subgraph();
  root->create_children();
  std::set<tarq::Subgraph*> cpu_ops;
  for (tarq::Op* op : {identity, weights, bias, conv, output}) cpu_ops.insert(graph->get_leaf_subgraph(op));
  tarq::Subgraph* cpu = root->merge_children(cpu_ops);
  cpu->set_name(kSubgraphName);
  cpu->set_attr("device", std::string("CPU"));
  cpu->set_attr("runner", std::map<std::string, std::string>{{"run", "wesk-cpu-runner"}});
  graph->get_leaf_subgraph(input)->set_attr("device", std::string("USER"));
  return graph;
}

// The convolution as a plain loop: SAME padding of one pixel, every output element from 0
// over ky, kx and c, then the bias.
std::vector<float> reference(const std::vector<float>& in) {
  const std::vector<float> w = demo_weights();
  std::vector<float> out;
  for (int oy = 0; oy < kH; ++oy)
    for (int ox = 0; ox < kW; ++ox)
      for (int oc = 0; oc < kOC; ++oc) {
        float acc = 0;
        for (int ky = 0; ky < kK; ++ky)
          for (int kx = 0; kx < kK; ++kx)
            for (int c = 0; c < kC; ++c) {
              const int iy = oy + ky - 1, ix = ox + kx - 1;
              const bool inside = iy >= 0 && iy < kH && ix >= 0 && ix < kW;
              const float x = inside ? in[(iy * kW + ix) * kC + c] : 0.0f;
              acc = acc + x * w[((oc * kK + ky) * kK + kx) * kC + c];
            }
        out.push_back(acc + kBias[oc]);
      }
  return out;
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

size_t count_of(const std::vector<int>& shape) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  return n;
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
  if (inputs.size() != 1 || outputs.size() != 1) {
    std::cerr << "expected one input and one output, got " << inputs.size() << " and " << outputs.size() << "\n";
    return 1;
  }

  bool same = true;
  for (int run = 0; run < 2; ++run) {
    std::vector<float> values(count_of(kInputShape));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(run * 10) + 0.5f * static_cast<float>(i);
    write_floats(inputs[0], values);
    const auto [job, status] = runner->execute_async(inputs, outputs);
    const int result = runner->wait(job, 0);
    std::cout << "run " << run << " (job " << job << "): status " << status << ", wait " << result << "\n";
    if (status != 0 || result != 0) return 1;
    print("input ", input_tensors[0], read_floats(inputs[0], values.size()));
    const std::vector<float> out = read_floats(outputs[0], count_of(kOutputShape));
    print("output", output_tensors[0], out);
    same = same && out == reference(values);
  }
  std::cout << (same ? "outputs equal the reference convolution" : "outputs differ from the reference convolution")
            << "\n";
  return same ? 0 : 1;
}
