// Builds a small network (a graph input, relu, a 2 x 2 max pooling, the mean over height
// and width, softmax over the channels, and a download), puts everything but the graph
// input into a subgraph run by the CPU runner, writes the graph to a graph file, reads the
// file back and runs the subgraph twice with new inputs each time. The outputs are compared
// with a plain computation of the same network in this program.
//
//   cpu_runner_demo [graph file]     (default: ./cpu_runner_demo.graph)
#include <algorithm>
#include <cmath>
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
// Input [1, 4, 4, 3]; pooling 2 x 2 with stride 2 gives [1, 2, 2, 3]; the mean over axes 1
// and 2 gives [1, 3]; softmax keeps [1, 3].
const int kH = 4, kW = 4, kC = 3, kPool = 2;
// Both divisions must be exact: the reference visits kPH x kPW whole windows, so a remainder would
// leave rows or columns out.
const int kPH = kH / kPool, kPW = kW / kPool;
const std::vector<int> kInputShape = {1, kH, kW, kC};
const std::vector<int> kOutputShape = {1, kC};

// Attributes for the "data" op, which has no input op from which a shape or type could come.
std::unique_ptr<tarq::Attrs> source_attrs(const std::vector<int>& shape) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  attrs->set_attr("data_type", std::string("FLOAT32"));
  return attrs;
}

// Adds the ops in data order, since each one needs the pointer of its producer, and then gathers
// all but the input into one named child of the root. main finds that child by its name after the
// file has been read back.
std::unique_ptr<tarq::Graph> build_graph() {
  auto graph = tarq::Graph::create("cpu_runner_demo");
  tarq::Op* input = graph->add_op("input", "data", source_attrs(kInputShape), {});
  tarq::Op* relu = graph->add_op("relu", "relu", nullptr, {{"input", {input}}});
  auto pool_attrs = tarq::Attrs::create();
  pool_attrs->set_attr("kernel", std::vector<int>{kPool, kPool});
  pool_attrs->set_attr("stride", std::vector<int>{kPool, kPool});
  pool_attrs->set_attr("pad_mode", std::string("FLOOR"));
  tarq::Op* pool = graph->add_op("pool", "maxpool2d", std::move(pool_attrs), {{"input", {relu}}});
  auto mean_attrs = tarq::Attrs::create();
  mean_attrs->set_attr("axis", std::vector<int>{1, 2});
  // Drops the two averaged axes, so [1, 2, 2, 3] becomes [1, 3], the shape in kOutputShape.
  mean_attrs->set_attr("keep_dims", false);
  tarq::Op* mean = graph->add_op("mean", "reduction_mean", std::move(mean_attrs), {{"input", {pool}}});
  auto softmax_attrs = tarq::Attrs::create();
  softmax_attrs->set_attr("axis", -1);
  tarq::Op* softmax = graph->add_op("softmax", "softmax", std::move(softmax_attrs), {{"input", {mean}}});
  tarq::Op* output = graph->add_op("output", "download", nullptr, {{"input", {softmax}}});

  tarq::Subgraph* root = graph->get_root_subgraph();
  // Has to come before the leaf lookups and the merge below, which work on the root's children.
  root->create_children();
  std::set<tarq::Subgraph*> cpu_ops;
  // The input's leaf stays out of the set, so its tensor crosses into the merged subgraph and
  // becomes the single input that main expects.
  for (tarq::Op* op : {relu, pool, mean, softmax, output}) cpu_ops.insert(graph->get_leaf_subgraph(op));
  tarq::Subgraph* cpu = root->merge_children(cpu_ops);
  cpu->set_name(kSubgraphName);
  cpu->set_attr("device", std::string("CPU"));
  // main passes nullptr as the second argument of create_runner, so the choice of runner has to
  // travel with the subgraph, through the graph file.
  cpu->set_attr("runner", std::map<std::string, std::string>{{"run", "wesk-cpu-runner"}});
  graph->get_leaf_subgraph(input)->set_attr("device", std::string("USER"));
  return graph;
}

// The network as plain loops: relu, the 2 x 2 window maxima, per channel the sum over the
// pooled height and then width times 1/4 (the mean factor of two axes of 2: 1/2 x 1/2),
// then softmax over the channels.
std::vector<float> reference(const std::vector<float>& in) {
  // Applies relu while reading, so no separate map is needed. The index is that of an NHWC map
  // with batch 1: y = 1, x = 2, c = 1 reads element (1 * 4 + 2) * 3 + 1 = 19.
  auto at = [&](int y, int x, int c) { return std::max(0.0f, in[(y * kW + x) * kC + c]); };
  std::vector<float> pooled(kPH * kPW * kC);
  for (int py = 0; py < kPH; ++py)
    for (int px = 0; px < kPW; ++px)
      for (int c = 0; c < kC; ++c) {
        // Starts from the window's first element; the loops visit it again, which leaves a maximum
        // unchanged.
        float m = at(py * kPool, px * kPool, c);
        for (int ky = 0; ky < kPool; ++ky)
          for (int kx = 0; kx < kPool; ++kx) m = std::max(m, at(py * kPool + ky, px * kPool + kx, c));
        pooled[(py * kPW + px) * kC + c] = m;
      }
  std::vector<float> mean(kC);
  for (int c = 0; c < kC; ++c) {
    float sum = 0.0f;
    for (int px = 0; px < kPW; ++px) {
      // Float addition depends on its order, so a change of loop order here can change the last
      // bits of the mean.
      float column = pooled[px * kC + c];
      for (int py = 1; py < kPH; ++py) column += pooled[(py * kPW + px) * kC + c];
      sum = px == 0 ? column : sum + column;
    }
    // Multiplies in double and rounds to float once. The factor is written out for 2 x 2 pooled
    // positions and must change along with kPH or kPW.
    mean[c] = static_cast<float>(static_cast<double>(sum) * 0.25);
  }
  // Subtracting the largest mean keeps each exponent at or below 0, so exp cannot overflow. The
  // common factor cancels in the division: means 1 and 3 become exp(-2) and exp(0).
  const float top = *std::max_element(mean.begin(), mean.end());
  std::vector<float> out(kC);
  float total = 0.0f;
  for (int c = 0; c < kC; ++c) {
    out[c] = std::exp(mean[c] - top);
    total += out[c];
  }
  for (float& v : out) v /= total;
  return out;
}

// The tolerance is 1e-6 for references up to 1 in magnitude and grows with them above that, so 4
// allows 4e-6. The negated comparison makes a NaN count as a difference.
bool close(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(std::fabs(a[i] - b[i]) <= 1e-6f * std::max(1.0f, std::fabs(b[i])))) return false;
  return true;
}

// Copies count floats from the start of the buffer. If the buffer holds fewer bytes than that,
// nothing is copied and the result is all zeros.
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

// Product of the dimensions: {1, 4, 4, 3} gives 48, and an empty shape gives 1.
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

  // The built graph is a temporary that is gone after this statement, so the run below depends
  // only on what the file holds.
  build_graph()->serialize(path);
  std::cout << "graph written to " << path << "\n";
  std::unique_ptr<tarq::Graph> graph = tarq::Graph::deserialize(path);
  std::cout << "graph read back: " << graph->get_name() << ", " << graph->get_op_num() << " ops\n";

  const tarq::Subgraph* subgraph = graph->get_subgraph(kSubgraphName);
  if (subgraph == nullptr) {
    std::cerr << "no subgraph " << kSubgraphName << " in " << path << "\n";
    return 1;
  }
  // The subgraph belongs to graph, which is declared earlier and is therefore destroyed after the
  // runner.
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
    // The values are (remainder - 8) / 4 with remainders 0 to 22, so they span -2.0 to 3.5.
    // Element 0 is -2.0 in the first run and (5 - 8) / 4 = -0.75 in the second.
    std::vector<float> values(count_of(kInputShape));
    // Some negative values, so that relu matters; the second run shifts them.
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = 0.25f * static_cast<float>(static_cast<int>((i * 7 + static_cast<size_t>(run) * 5) % 23) - 8);
    write_floats(inputs[0], values);
    // The call may return before the job has finished, so the outputs are read only after wait.
    const auto [job, status] = runner->execute_async(inputs, outputs);
    const int result = runner->wait(job, 0);
    std::cout << "run " << run << " (job " << job << "): status " << status << ", wait " << result << "\n";
    if (status != 0 || result != 0) return 1;
    print("input ", input_tensors[0], read_floats(inputs[0], values.size()));
    const std::vector<float> out = read_floats(outputs[0], count_of(kOutputShape));
    print("output", output_tensors[0], out);
    const std::vector<float> expected = reference(values);
    print("expect", output_tensors[0], expected);
    // One mismatch keeps the result false, while the remaining run is still executed and printed.
    same = same && close(out, expected);
  }
  std::cout << (same ? "outputs equal the reference network" : "outputs differ from the reference network")
            << "\n";
  return same ? 0 : 1;
}
