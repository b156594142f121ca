/*
 * Gives engine tests a kernel whose effect is easy to predict: output bytes are input bytes plus
 * one. run first collects checked buffer pairs, then writes.
 */
#include "graph-engine/kernel_runners/TestKernelRunner.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "graph-engine/kernel_runners/utils/BufferBytes.hpp"

namespace {

// An index beyond the tensor list gives 0, so an extra buffer has no tensor size to meet.
size_t tensor_bytes(const std::vector<const tarq::Tensor*>& tensors, size_t i) {
  return i < tensors.size() ? static_cast<size_t>(tensors[i]->get_data_size()) : 0;
}

}  // namespace

TestKernelRunner::TestKernelRunner(Engine* engine, const tarq::Subgraph* subgraph) : HostKernelRunner(engine, subgraph) {}

void TestKernelRunner::run(const Buffers& inputs, const Buffers& outputs) {
  std::fputs("TestKernelRunner run function was called!\n", stdout);
  std::fflush(stdout);
  const std::string owner = "TestKernelRunner for subgraph " + subgraph_->get_name();
  // Every buffer is checked before any byte is written.
  std::vector<std::pair<GraphEngine::BufferBytes, GraphEngine::BufferBytes>> pairs;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const GraphEngine::BufferBytes in =
        GraphEngine::buffer_bytes(owner, "input", inputs, i, tensor_bytes(input_tensors_, i));
    // The output must hold the whole input buffer as well as its own tensor: a 64-byte input with
    // a 48-byte output tensor needs 64 bytes.
    const GraphEngine::BufferBytes out =
        GraphEngine::buffer_bytes(owner, "output", outputs, i, std::max(in.size, tensor_bytes(output_tensors_, i)));
    pairs.emplace_back(in, out);
  }
  for (const auto& [in, out] : pairs) {
    // Adding in unsigned arithmetic avoids signed overflow: 127 becomes -128, and -1 (255
    // unsigned) becomes 256, which narrows to 0.
    for (size_t k = 0; k < in.size; ++k)
      out.data[k] = static_cast<std::int8_t>(static_cast<std::uint8_t>(in.data[k]) + 1u);
  }
}
