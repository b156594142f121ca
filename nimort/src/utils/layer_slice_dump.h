#pragma once

// Writes the layer tensors of one executed subgraph: each slice of a runner buffer that
// the archive's tensor map names is copied out, its padded hardware shape recovered from
// the strides, the padding removed where the logical shape is smaller, and one file per
// tensor plus a text manifest "manifest.txt" written into "<dump dir>/layers".

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zav/views.h"

namespace nimort {
class IBuffer;
}

namespace nimort::layer_slice_dump {

// Element size in bytes (0 for a block-packed type) and element type name, by tensor name.
struct GraphTensorType {
  uint64_t elem_size = 0;
  std::string dtype;
};
using GraphTensorTypes = std::unordered_map<std::string, GraphTensorType>;

struct HwRecovery {
  std::vector<int32_t> hw_shape;
  uint64_t elem_size = 0;
  bool ok = false;
  std::string error;  // empty when ok
};

struct LayerTensorDumpResult {
  std::string tensor_name;
  uint64_t bo_index = 0;  // position of the buffer with the tag; 0 when none has it
  int32_t buffer_tag = -1;
  uint64_t bo_offset = 0;
  uint64_t size_in_bo = 0;
  uint64_t file_bytes = 0;  // 0: nothing written
  bool depadded = false;
  bool written = false;
  std::string hash;  // content checksum of the written bytes as hexadecimal text
};

// The tensors of the archive's graph with a known element type; the first of a name wins.
GraphTensorTypes graph_tensor_types(const zav::IZAVView* view);

// The hardware shape whose row-major strides are `strides` and whose elements of
// `elem_size` bytes fill `size_in_bo` bytes, checked against the logical shape.
HwRecovery recover_hw_with_elem_size(const std::vector<int32_t>& strides, uint64_t size_in_bo,
                                     const std::vector<int32_t>& logical, uint64_t elem_size);

// As above with the graph's element size of the tensor when known, else the first of the
// sizes 1, 2 and 4 that fits.
HwRecovery recover_hw_from_aligned_stride(const std::vector<int32_t>& strides, uint64_t size_in_bo,
                                          const std::vector<int32_t>& logical, const GraphTensorTypes* types,
                                          const std::string& tensor_name);

// True when both shapes are non-empty, of one rank, differ, and the logical one is the
// smaller at the first dimension where they differ.
bool needs_depad(const std::vector<int32_t>& logical, const std::vector<int32_t>& hw);

// Copies the logical part of a padded row-major tensor into a dense zero-initialised
// array. False (nothing copied) when the shapes cannot be used or a read would pass the
// `src_size` bytes at `src`.
bool depad_row_major(const uint8_t* src, uint64_t src_size, const std::vector<int32_t>& logical,
                     const std::vector<int32_t>& hw, const std::vector<int32_t>& strides, uint64_t elem_size,
                     std::vector<uint8_t>& out);

// `stem` + `extension`, or `stem` + "_" + n + `extension` for the first n = 1, 2, ...
// that is free in `used`; the chosen name is marked used.
std::string unique_file_name(const std::string& stem, const std::string& extension,
                             std::unordered_set<std::string>& used);

// The file name of a layer tensor: ASCII letters, digits, "_", "-" and "." are kept, every
// other byte becomes "_", an empty result is "tensor"; then ".bin", de-duplicated.
std::string sanitize_file_name(const std::string& tensor_name, std::unordered_set<std::string>& used);

// Notes a written file on a result: its size, whether it is depadded and its hash.
void record_written(LayerTensorDumpResult& result, const void* data, uint64_t bytes, bool depadded);

// One entry of the manifest; optional lines are left out when empty (or 0).
struct ManifestEntry {
  std::string tensor_name;
  std::string file;
  bool dump_ok = false;
  int32_t buffer_tag = -1;
  int64_t bo_offset = 0;
  int64_t size_in_bo = 0;
  bool depadded = false;
  uint64_t elem_size = 0;
  std::string graph_dtype;
  std::vector<int32_t> tensor_shape;
  std::vector<int32_t> tensor_stride;
  std::vector<int32_t> hw_shape;
  std::string detail;
};
void write_manifest_entry(std::string& out, const ManifestEntry& entry);

// Writes the tensors of `records` into "<dump_dir>/layers" with a manifest, one result per
// record in order. Per-tensor failures become manifest entries; a folder or manifest that
// cannot be made ends the call with an error line and no results. Nothing is made for an
// empty record list. Never throws for a tensor.
std::vector<LayerTensorDumpResult> dump_layer_tensors(const std::string& dump_dir, const std::string& phase,
                                                      const std::vector<zav::SubgraphTensorRecord>& records,
                                                      const std::vector<std::shared_ptr<IBuffer>>& buffers,
                                                      const zav::IZAVView* view);

}  // namespace nimort::layer_slice_dump
