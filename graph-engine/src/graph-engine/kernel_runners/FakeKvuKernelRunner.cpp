/*
 * Stands in for a device run by loading each output buffer from a file named in the attrs. The
 * constructor settles that there are enough files, and run pairs files and outputs by index.
 */
#include "graph-engine/kernel_runners/FakeKvuKernelRunner.hpp"

#include <fstream>
#include <stdexcept>

#include "graph-engine/error.hpp"

FakeKvuKernelRunner::FakeKvuKernelRunner(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs* attrs)
    : KvuKernelRunner(engine, subgraph, attrs, JobSharing::kMayOverlap) {
  // The null test must come first, since has_attr is called through the same pointer.
  if (attrs == nullptr || !attrs->has_attr("fake_kvu_binary_output_files")) {
    throw std::runtime_error("FakeKvuKernelRunner cannot access metadata from attrs.");
  }
  output_files_ = attrs->get_attr<std::vector<std::string>>("fake_kvu_binary_output_files");
  // A run could only leave the outputs without a file as they were.
  if (output_files_.size() < output_tensors_.size()) {
    GE_THROW(std::runtime_error, "FakeKvuKernelRunner needs one file per output: "
                                     << output_files_.size() << " files in fake_kvu_binary_output_files for "
                                     << output_tensors_.size() << " outputs");
  }
}

void FakeKvuKernelRunner::run(const Buffers&, const Buffers& outputs) {
  for (std::size_t i = 0; i < outputs.size() && i < output_files_.size(); ++i) {
    // Skipping a null output does not shift the pairing: output 2 still reads file 2.
    if (outputs[i] == nullptr) continue;
    const auto [address, size] = outputs[i]->data({});
    std::ifstream file(output_files_[i], std::ios::binary);
    if (!file) continue;
    file.read(reinterpret_cast<char*>(address), static_cast<std::streamsize>(size));
  }
}
