// A host of the installed runtime: builds a graph with one CPU subgraph (a 1x1
// convolution), runs it on the CPU runner and checks the outputs against values worked
// out by hand. Prints the file of the runtime library it runs on.
#include <dlfcn.h>

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tarq/graph/graph.h"
#include "tarq/graph/subgraph.h"
#include "tarq/util/version.h"
#include "wesk/runner/runner.h"

namespace {

std::unique_ptr<tarq::Attrs> float_attrs(const std::vector<int>& shape) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  attrs->set_attr("data_type", std::string("FLOAT32"));
  return attrs;
}

// The floats are stored as raw bytes in host order, so two weights become 8 bytes. The shape is
// not checked against the number of values; callers keep them equal, as {1, 1, 1, 2} does with
// two.
std::unique_ptr<tarq::Attrs> const_attrs(const std::vector<int>& shape, const std::vector<float>& values) {
  auto attrs = float_attrs(shape);
  std::vector<char> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  attrs->set_attr("data", bytes);
  return attrs;
}

}  // namespace

int main() {
  // Input [1, 1, 2, 2] (two pixels of two channels), weights [1, 1, 1, 2] = {2, -1}, bias 0.5:
  // each output is 2 * c0 - c1 + 0.5.
  auto graph = tarq::Graph::create("host");
  tarq::Op* input = graph->add_op("input", "data", float_attrs({1, 1, 2, 2}), {});
  tarq::Op* identity = graph->add_op("identity", "identity", float_attrs({1, 1, 2, 2}), {{"input", {input}}});
  tarq::Op* weights = graph->add_op("weights", "const", const_attrs({1, 1, 1, 2}, {2.0f, -1.0f}), {});
  tarq::Op* bias = graph->add_op("bias", "const", const_attrs({1}, {0.5f}), {});
  auto conv_attrs = tarq::Attrs::create();
  conv_attrs->set_attr("kernel", std::vector<int>{1, 1});
  conv_attrs->set_attr("stride", std::vector<int>{1, 1});
  conv_attrs->set_attr("pad_mode", std::string("SAME"));
  tarq::Op* conv = graph->add_op("conv", "conv2d", std::move(conv_attrs),
                                 {{"input", {identity}}, {"weights", {weights}}, {"bias", {bias}}});
  tarq::Op* output = graph->add_op("output", "download", nullptr, {{"input", {conv}}});
  tarq::Subgraph* root = graph->get_root_subgraph();
  // The children must exist before ops are looked up by their leaf subgraphs and merged below.
  root->create_children();
  std::set<tarq::Subgraph*> cpu_ops;
  // The input op is left out, so its tensor enters the merged subgraph from outside as the
  // runner's single input; the constants go in with the convolution that reads them.
  for (tarq::Op* op : {identity, weights, bias, conv, output}) cpu_ops.insert(graph->get_leaf_subgraph(op));
  tarq::Subgraph* cpu = root->merge_children(cpu_ops);
  cpu->set_name("cpu");
  cpu->set_attr("device", std::string("CPU"));
  cpu->set_attr("runner", std::map<std::string, std::string>{{"run", "wesk-cpu-runner"}});
  graph->get_leaf_subgraph(input)->set_attr("device", std::string("USER"));

  // The runner is created from the subgraph's attributes, so device and runner have to be set
  // before this call.
  std::unique_ptr<wesk::RunnerExt> runner = wesk::RunnerExt::create_runner(cpu, nullptr);
  const std::vector<wesk::TensorBuffer*> inputs = runner->get_inputs();
  const std::vector<wesk::TensorBuffer*> outputs = runner->get_outputs();
  // Only element 0 of each list is used below, so any other count ends the test here.
  if (inputs.size() != 1 || outputs.size() != 1) {
    std::cerr << "expected one input and one output, got " << inputs.size() << " and " << outputs.size() << "\n";
    return 1;
  }
  const float in[4] = {1.0f, 2.0f, 3.0f, 5.0f};
  // First pixel (1, 2): 2 * 1 - 2 + 0.5 = 0.5. Second pixel (3, 5): 2 * 3 - 5 + 0.5 = 1.5. All
  // these values are exact in binary floating point, which lets the check below compare bytes
  // instead of using a tolerance.
  const float expected[2] = {0.5f, 1.5f};
  const auto [in_address, in_size] = inputs[0]->data(wesk::get_index_zeros(inputs[0]->get_tensor()));
  const auto [out_address, out_size] = outputs[0]->data(wesk::get_index_zeros(outputs[0]->get_tensor()));
  // The input needs 16 bytes and the output 8; checking first keeps both copies inside the
  // buffers.
  if (in_size < sizeof(in) || out_size < sizeof(expected)) {
    std::cerr << "buffers of " << in_size << " and " << out_size << " bytes are too small\n";
    return 1;
  }
  // The input has to be in place before the job is submitted.
  std::memcpy(reinterpret_cast<void*>(in_address), in, sizeof(in));
  const auto [job, status] = runner->execute_async(inputs, outputs);
  const int waited = runner->wait(job, 0);
  float out[2];
  // The output buffer is read only after wait has returned, since the job is submitted
  // asynchronously.
  std::memcpy(out, reinterpret_cast<const void*>(out_address), sizeof(out));
  std::cout << "status " << status << ", wait " << waited << ", outputs " << out[0] << " " << out[1] << "\n";
  if (status != 0 || waited != 0 || std::memcmp(out, expected, sizeof(out)) != 0) return 1;

  Dl_info info{};
  // Looking up the address of a runtime function gives the file it was really loaded from, which
  // tells an installed library from another copy on the search path.
  if (dladdr(reinterpret_cast<void*>(&brelan_ai_runtime_get_version), &info) == 0 || info.dli_fname == nullptr) return 1;
  std::cout << "runtime " << brelan_ai_runtime_get_version() << " from " << info.dli_fname << "\n";
  std::cout << "graph host: outputs equal the hand-computed values\n";
  return 0;
}
