#pragma once

// Builds ZAV archives for tests from plain descriptions. Empty lists are left out of the
// archive; std::optional marks fields whose absence a test wants to control. Enum fields
// are raw bytes so that out-of-range values can be stored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zav::testing {

struct AttributeDesc {
  std::string key;
  std::optional<std::string> value;
};

struct TensorDesc {
  std::string name;
  uint8_t type = 0;
  uint8_t format = 0;
  std::optional<std::vector<uint32_t>> shape;
  std::optional<std::vector<uint32_t>> dims_b;
  std::optional<std::vector<uint32_t>> dims_c;
  std::optional<float> float_value;
  int32_t int_value = 0;
  std::vector<AttributeDesc> attributes;
  std::optional<std::vector<uint32_t>> dims_d;
};

struct SpanDesc {
  int32_t kernel_arg_idx = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
};

struct PortDesc {
  std::optional<TensorDesc> host_tensor;
  std::optional<TensorDesc> npu_tensor;
  std::optional<SpanDesc> npu_span;
  std::optional<std::string> transform;
  std::vector<AttributeDesc> attributes;
  std::optional<TensorDesc> source_tensor;
  std::optional<SpanDesc> source_span;
};

struct CopyRangeDesc {
  std::string data_tag;
  uint64_t size = 0;
  uint64_t src_offset = 0;
  uint64_t dst_offset = 0;
  std::string value;
  uint8_t mode = 0;
};

struct ProducerDesc {
  std::string name;
  std::string lib;
  std::string symbol;
  uint8_t abi = 0;
  int32_t version = 0;
  std::vector<CopyRangeDesc> ranges;
  std::vector<AttributeDesc> params;
};

struct BufferDesc {
  int32_t buffer_tag = 0;
  int32_t kernel_arg_idx = 0;
  uint64_t size = 0;
  uint8_t source_type = 0;
  uint8_t flag = 0;
  uint8_t category = 0;
  std::vector<CopyRangeDesc> data_ranges;
  std::vector<AttributeDesc> attributes;
  std::optional<uint8_t> access;
  std::optional<int32_t> parent_tag;
  uint64_t offset = 0;
  std::vector<ProducerDesc> producers;
};

struct TensorMapDesc {
  std::string tensor_name;
  int32_t buffer_tag = 0;
  int64_t bo_offset = 0;
  int64_t size_in_bo = 0;
  std::vector<int32_t> tensor_shape;
  std::vector<int32_t> tensor_stride;
};

struct ProfileRecordDesc {
  std::string name;
  std::string label;
  int32_t id_a = 0;
  int32_t id_b = 0;
  int32_t record_id = 0;
  std::string note;
  std::vector<std::string> note_list;
};

struct DebugInfoDesc {
  std::vector<TensorMapDesc> tensor_map;
  std::vector<std::vector<ProfileRecordDesc>> profile_groups;
};

struct VariantDesc {
  std::string name;
  std::optional<std::string> lib_name;
  std::string kernel_name;
  std::vector<BufferDesc> buffers;
  std::vector<DebugInfoDesc> debug_infos;
  std::vector<AttributeDesc> attributes;
};

struct SubgraphDesc {
  std::string name;
  uint8_t kind = 0;
  std::vector<PortDesc> inputs;
  std::vector<PortDesc> outputs;
  std::optional<int32_t> int_value;
  std::vector<AttributeDesc> attributes;
  std::optional<std::vector<VariantDesc>> variants;  // absent: no subgraph_infos at all
};

struct SuperDesc {
  std::string name;
  std::string label;
  std::optional<std::vector<uint32_t>> members;
  std::vector<BufferDesc> buffers;
  std::vector<BufferDesc> extra_buffers;
  std::vector<PortDesc> inputs;
  std::vector<PortDesc> outputs;
  std::vector<AttributeDesc> attributes;
};

struct DataDesc {
  std::string tag;
  bool has_storage = true;
  std::optional<std::string> filename;
  std::optional<std::vector<uint8_t>> inline_data;
  std::optional<std::string> compression;
  int64_t source_size = 0;
  std::vector<uint8_t> checksum;
};

struct GraphNodeDesc {
  std::string name;
  std::optional<int32_t> code;
  std::vector<std::string> name_list_a;
  std::vector<std::string> name_list_b;
  std::vector<AttributeDesc> attributes;
};

struct GraphDesc {
  std::vector<GraphNodeDesc> nodes;
  std::vector<TensorDesc> tensors;
  std::vector<std::string> name_list_a;
  std::vector<std::string> name_list_b;
  std::vector<AttributeDesc> attributes;
};

struct VersionDesc {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t patch = 0;
};

struct ArchiveDesc {
  std::optional<VersionDesc> version;
  std::optional<std::string> name;
  uint8_t model_type = 0;
  std::optional<GraphDesc> graph;
  std::optional<std::vector<SubgraphDesc>> subgraphs;
  std::vector<AttributeDesc> metadata;
  std::optional<std::vector<DataDesc>> data_infos;
  std::vector<AttributeDesc> attributes;
  uint32_t acv = 2;  // 0 leaves the field out
  std::optional<std::vector<SuperDesc>> super_subgraphs;
  std::vector<BufferDesc> buffer_infos;
  // Keyed vectors (data infos, super subgraphs, variants) are sorted as readers expect;
  // false stores them in the given order.
  bool sort_keys = true;
};

std::vector<uint8_t> build_archive(const ArchiveDesc& desc);

// One zlib stream of the bytes.
std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& bytes);

// An archive that uses every table: graph, two subgraphs with variants, a super subgraph,
// inline, compressed and file data, producers, ports and debug infos.
ArchiveDesc sample_archive();

}  // namespace zav::testing
