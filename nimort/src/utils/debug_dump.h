#pragma once

// The subgraph debug dump: at up to three points of one execution ("pre", "post",
// "fail") the runner writes the kernel's control-code ELF, every runner buffer, the host
// and NPU input and output tensors, the layer tensors and the archive's constant data
// into "debug_dump/<subgraph>/run_<n>/<phase>", with a manifest "buffer_hash.txt" of
// content hashes. Nothing is written unless a switch asks for it. A file that cannot be
// written is logged and left out; a dump never fails an execution.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "nimort/runtime_config.h"
#include "nimort/tensor.h"
#include "utils/layer_slice_dump.h"
#include "zav/views.h"

namespace nimort {

class IBuffer;

struct TensorIoHashEntry {
  std::string tensor_name;  // the display name, unsanitised
  std::string side;         // "host_input", "host_output", "npu_input" or "npu_output"
  std::string hash;
};

struct ConstantHashEntry {
  std::string data_tag;
  std::string hash;
};

struct FullBoHashEntry {
  uint64_t idx = 0;  // position in the buffer list
  int32_t tag = -1;
  int32_t arg_idx = -1;
  std::string src_type;
  std::string hash;
};

using layer_slice_dump::LayerTensorDumpResult;

// True for exactly "1", "true", "yes" or "on".
bool is_truthy(const std::string& value);

// NIMORT_DUMP_ON_EXEC_FAILURE, else NIMORT_WRITE_INTERNAL_BUFS; read on every call.
bool dump_on_exec_failure_enabled();
// NIMORT_DUMP_ALL_SUBGRAPHS, else NIMORT_WRITE_INTERNAL_BUFS; read on every call.
bool dump_all_subgraphs_enabled();

// The text with "/", "\", ":", ",", "*", "?", "<", ">", "|", the double quote, the blank
// and the zero byte replaced by "_"; "unnamed" when empty. Forms dump file names.
std::string sanitize_dump_name(const std::string& name);

// A path component of the dump tree from an outside name (the subgraph's name, the
// phase): "/", "\" and the zero byte become "_", and a name of dots alone becomes as many
// underscores, so the component can neither leave its folder nor name another. Every
// other byte is kept ("conv:0" stays).
std::string sanitize_dump_dir_component(const std::string& name);

// The content checksum of the bytes as hash text.
std::string content_hash_text(const void* data, uint64_t size);

// A short-lived record the runner fills from one of its slots for one phase. Everything
// but the name is borrowed and may be null.
struct SubgraphDebugDumper {
  const zav::IZAVView* zav_view = nullptr;
  const NIMORuntimeConfig* config = nullptr;
  const std::vector<std::shared_ptr<IBuffer>>* buffers = nullptr;
  const std::vector<Tensor*>* inputs = nullptr;   // one per subgraph input; null when unbound
  const std::vector<Tensor*>* outputs = nullptr;  // one per subgraph output
  std::string subgraph_name;                      // empty for a runner made by index
  int32_t subgraph_index = -1;                    // -1 for a runner made by name
  uint64_t run_index = 0;                         // completed executions before this one

  SubgraphDebugDumper() = default;
  SubgraphDebugDumper(const SubgraphDebugDumper&) = default;
  SubgraphDebugDumper& operator=(const SubgraphDebugDumper&) = default;
  // A move leaves the source's name empty.
  SubgraphDebugDumper(SubgraphDebugDumper&& other) noexcept;
  SubgraphDebugDumper& operator=(SubgraphDebugDumper&& other) noexcept;

  // "debug_dump/<subgraph dir>/run_<n>/<phase>"; creates nothing.
  std::string phase_dir(const std::string& phase) const;
  // The subgraph's folder name: the sanitised name, or "subgraph_<index>" without one.
  std::string subgraph_dir_name() const;

  // Writes one phase: ELF, full buffers, host inputs, host outputs ("post" only), NPU
  // inputs and outputs, layer tensors, constants, then the manifest.
  void dump_phase(const std::string& phase) const;

  std::vector<uint8_t> dump_elf_artifact(const std::filesystem::path& dir, const zav::ISubgraphView* subgraph) const;
  std::vector<ConstantHashEntry> dump_constants(const std::filesystem::path& dir,
                                                const zav::ISubgraphView* subgraph) const;
  std::vector<FullBoHashEntry> dump_full_bos(const std::filesystem::path& dir) const;
  std::vector<TensorIoHashEntry> dump_npu_io_tensor_slices(const std::filesystem::path& dir,
                                                           const zav::ISubgraphView* subgraph, bool inputs) const;
  std::vector<TensorIoHashEntry> dump_host_io_tensors(const std::filesystem::path& dir,
                                                      const zav::ISubgraphView* subgraph, bool inputs) const;
  std::vector<LayerTensorDumpResult> dump_layer_tensor_slices(const std::filesystem::path& dir,
                                                              const zav::ISubgraphView* subgraph) const;
  void write_buffer_hash_manifest(const std::filesystem::path& dir, const std::string& phase,
                                  const std::string& elf_hash, bool has_elf,
                                  const std::vector<TensorIoHashEntry>& tensor_rows,
                                  const std::vector<LayerTensorDumpResult>& layer_rows,
                                  const std::vector<ConstantHashEntry>& constant_rows,
                                  const std::vector<FullBoHashEntry>& bo_rows) const;

 private:
  // The bytes of a data entry that supplies a file, read after the file is found under
  // root_dir and checked to lie inside it.
  std::vector<uint8_t> read_data_file(const std::string& file_name) const;
};

}  // namespace nimort
