#include "zav_archive_builder.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "zav/zav_generated.h"

namespace zav::testing {

namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
template <typename T>
using Vec = flatbuffers::Vector<T>;

class Writer {
 public:
  explicit Writer(bool sort_keys) : sort_keys_(sort_keys) {}
  FlatBufferBuilder fbb{1024};

  Offset<flatbuffers::String> str(const std::string& s) { return fbb.CreateString(s); }

  template <typename T, typename Desc, typename Fn>
  Offset<Vec<Offset<T>>> tables(const std::vector<Desc>& items, Fn make) {
    std::vector<Offset<T>> offsets;
    for (const Desc& d : items) offsets.push_back(make(d));
    return fbb.CreateVector(offsets);
  }

  Offset<Vec<Offset<flatbuffers::String>>> strings(const std::vector<std::string>& items) {
    std::vector<Offset<flatbuffers::String>> offsets;
    for (const auto& s : items) offsets.push_back(str(s));
    return fbb.CreateVector(offsets);
  }

  Offset<Vec<Offset<fb::Attribute>>> attributes(const std::vector<AttributeDesc>& items) {
    if (items.empty()) return 0;
    return tables<fb::Attribute>(items, [&](const AttributeDesc& a) {
      auto key = str(a.key);
      Offset<flatbuffers::String> value = a.value ? str(*a.value) : 0;
      fb::AttributeBuilder b(fbb);
      b.add_key(key);
      if (a.value) b.add_value(value);
      return b.Finish();
    });
  }

  Offset<Vec<uint32_t>> u32(const std::optional<std::vector<uint32_t>>& v) {
    return v ? fbb.CreateVector(*v) : 0;
  }

  Offset<fb::TensorInfo> tensor(const TensorDesc& t) {
    auto name = str(t.name);
    auto shape = u32(t.shape), dims_b = u32(t.dims_b), dims_c = u32(t.dims_c), dims_d = u32(t.dims_d);
    auto attrs = attributes(t.attributes);
    fb::TensorInfoBuilder b(fbb);
    b.add_name(name);
    b.add_type(static_cast<fb::TensorDataType>(t.type));
    b.add_format(static_cast<fb::TensorFormat>(t.format));
    if (t.shape) b.add_shape(shape);
    if (t.dims_b) b.add_dims_b(dims_b);
    if (t.dims_c) b.add_dims_c(dims_c);
    if (t.float_value) {
      fbb.ForceDefaults(true);
      b.add_float_value(*t.float_value);
      fbb.ForceDefaults(false);
    }
    b.add_int_value(t.int_value);
    if (!t.attributes.empty()) b.add_attributes(attrs);
    if (t.dims_d) b.add_dims_d(dims_d);
    return b.Finish();
  }

  Offset<fb::NpuBufferSpan> span(const SpanDesc& s) {
    return fb::CreateNpuBufferSpan(fbb, s.kernel_arg_idx, s.offset, s.size);
  }

  Offset<fb::TensorTransformationInfo> port(const PortDesc& p) {
    Offset<fb::TensorInfo> host = p.host_tensor ? tensor(*p.host_tensor) : 0;
    Offset<fb::TensorInfo> npu = p.npu_tensor ? tensor(*p.npu_tensor) : 0;
    Offset<fb::NpuBufferSpan> npu_span = p.npu_span ? span(*p.npu_span) : 0;
    Offset<flatbuffers::String> transform = p.transform ? str(*p.transform) : 0;
    auto attrs = attributes(p.attributes);
    Offset<fb::TensorInfo> source = p.source_tensor ? tensor(*p.source_tensor) : 0;
    Offset<fb::NpuBufferSpan> source_span = p.source_span ? span(*p.source_span) : 0;
    fb::TensorTransformationInfoBuilder b(fbb);
    if (p.host_tensor) b.add_host_tensor(host);
    if (p.npu_tensor) b.add_npu_tensor(npu);
    if (p.npu_span) b.add_npu_span(npu_span);
    if (p.transform) b.add_transform(transform);
    if (!p.attributes.empty()) b.add_attributes(attrs);
    if (p.source_tensor) b.add_source_tensor(source);
    if (p.source_span) b.add_source_span(source_span);
    return b.Finish();
  }

  Offset<Vec<Offset<fb::TensorTransformationInfo>>> ports(const std::vector<PortDesc>& items) {
    if (items.empty()) return 0;
    return tables<fb::TensorTransformationInfo>(items, [&](const PortDesc& p) { return port(p); });
  }

  Offset<fb::CopyRange> range(const CopyRangeDesc& r) {
    return fb::CreateCopyRange(fbb, str(r.data_tag), r.size, r.src_offset, r.dst_offset, str(r.value),
                               static_cast<fb::RegionMode>(r.mode));
  }

  Offset<Vec<Offset<fb::CopyRange>>> ranges(const std::vector<CopyRangeDesc>& items) {
    if (items.empty()) return 0;
    return tables<fb::CopyRange>(items, [&](const CopyRangeDesc& r) { return range(r); });
  }

  Offset<fb::BufferInfo> buffer(const BufferDesc& d) {
    auto data_ranges = ranges(d.data_ranges);
    auto attrs = attributes(d.attributes);
    Offset<Vec<Offset<fb::BufferProducer>>> producers = 0;
    if (!d.producers.empty()) {
      producers = tables<fb::BufferProducer>(d.producers, [&](const ProducerDesc& p) {
        return fb::CreateBufferProducer(fbb, str(p.name), str(p.lib), str(p.symbol), static_cast<fb::FormatAbi>(p.abi),
                                        p.version, ranges(p.ranges), attributes(p.params));
      });
    }
    fb::BufferInfoBuilder b(fbb);
    b.add_buffer_tag(d.buffer_tag);
    b.add_kernel_arg_idx(d.kernel_arg_idx);
    b.add_size(d.size);
    b.add_source_type(static_cast<fb::SrcType>(d.source_type));
    b.add_flag(d.flag);
    b.add_category(d.category);
    if (!d.data_ranges.empty()) b.add_data_ranges(data_ranges);
    if (!d.attributes.empty()) b.add_attributes(attrs);
    if (d.access) b.add_access(static_cast<fb::AccessMode>(*d.access));
    if (d.parent_tag) b.add_parent_tag(*d.parent_tag);
    b.add_offset(d.offset);
    if (!d.producers.empty()) b.add_producers(producers);
    return b.Finish();
  }

  Offset<Vec<Offset<fb::BufferInfo>>> buffers(const std::vector<BufferDesc>& items) {
    if (items.empty()) return 0;
    return tables<fb::BufferInfo>(items, [&](const BufferDesc& d) { return buffer(d); });
  }

  Offset<fb::DebugInfo> debug_info(const DebugInfoDesc& d) {
    Offset<Vec<Offset<fb::TensorMapEntry>>> map = 0;
    if (!d.tensor_map.empty()) {
      map = tables<fb::TensorMapEntry>(d.tensor_map, [&](const TensorMapDesc& e) {
        return fb::CreateTensorMapEntry(fbb, str(e.tensor_name), e.buffer_tag, e.bo_offset, e.size_in_bo,
                                        fbb.CreateVector(e.tensor_shape), fbb.CreateVector(e.tensor_stride));
      });
    }
    Offset<Vec<Offset<fb::ProfileGroup>>> groups = 0;
    if (!d.profile_groups.empty()) {
      groups = tables<fb::ProfileGroup>(d.profile_groups, [&](const std::vector<ProfileRecordDesc>& g) {
        auto records = tables<fb::ProfileRecord>(g, [&](const ProfileRecordDesc& r) {
          return fb::CreateProfileRecord(fbb, str(r.name), str(r.label), r.id_a, r.id_b, r.record_id, str(r.note),
                                         strings(r.note_list));
        });
        return fb::CreateProfileGroup(fbb, records);
      });
    }
    return fb::CreateDebugInfo(fbb, map, groups);
  }

  Offset<fb::SubgraphInfo> variant(const VariantDesc& v) {
    auto name = str(v.name);
    Offset<flatbuffers::String> lib = v.lib_name ? str(*v.lib_name) : 0;
    auto kernel = str(v.kernel_name);
    auto bufs = buffers(v.buffers);
    Offset<Vec<Offset<fb::DebugInfo>>> debug = 0;
    if (!v.debug_infos.empty()) {
      debug = tables<fb::DebugInfo>(v.debug_infos, [&](const DebugInfoDesc& d) { return debug_info(d); });
    }
    auto attrs = attributes(v.attributes);
    return fb::CreateSubgraphInfo(fbb, name, lib, kernel, bufs, debug, attrs);
  }

  Offset<fb::Subgraph> subgraph(const SubgraphDesc& s) {
    auto name = str(s.name);
    auto inputs = ports(s.inputs);
    auto outputs = ports(s.outputs);
    auto attrs = attributes(s.attributes);
    Offset<Vec<Offset<fb::SubgraphInfo>>> infos = 0;
    if (s.variants) {
      std::vector<VariantDesc> variants = *s.variants;
      if (sort_keys_) {
        std::sort(variants.begin(), variants.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
      }
      infos = tables<fb::SubgraphInfo>(variants, [&](const VariantDesc& v) { return variant(v); });
    }
    fb::SubgraphBuilder b(fbb);
    b.add_name(name);
    b.add_kind(static_cast<fb::SubgraphKind>(s.kind));
    if (!s.inputs.empty()) b.add_inputs(inputs);
    if (!s.outputs.empty()) b.add_outputs(outputs);
    if (s.int_value) {
      fbb.ForceDefaults(true);
      b.add_int_value(*s.int_value);
      fbb.ForceDefaults(false);
    }
    if (!s.attributes.empty()) b.add_attributes(attrs);
    if (s.variants) b.add_subgraph_infos(infos);
    return b.Finish();
  }

  Offset<fb::SuperSubGraph> super(const SuperDesc& s) {
    auto name = str(s.name);
    auto label = str(s.label);
    Offset<Vec<uint32_t>> members = s.members ? fbb.CreateVector(*s.members) : 0;
    return fb::CreateSuperSubGraph(fbb, name, label, members, buffers(s.buffers), buffers(s.extra_buffers),
                                   ports(s.inputs), ports(s.outputs), attributes(s.attributes));
  }

  Offset<fb::DataInfo> data(const DataDesc& d) {
    auto tag = str(d.tag);
    Offset<fb::DataStorage> storage = 0;
    if (d.has_storage) {
      Offset<flatbuffers::String> filename = d.filename ? str(*d.filename) : 0;
      Offset<Vec<uint8_t>> inline_data = d.inline_data ? fbb.CreateVector(*d.inline_data) : 0;
      Offset<flatbuffers::String> compression = d.compression ? str(*d.compression) : 0;
      storage = fb::CreateDataStorage(fbb, filename, inline_data, compression);
    }
    Offset<Vec<uint8_t>> checksum = d.checksum.empty() ? 0 : fbb.CreateVector(d.checksum);
    return fb::CreateDataInfo(fbb, tag, storage, d.source_size, checksum);
  }

  Offset<fb::Graph> graph(const GraphDesc& g) {
    Offset<Vec<Offset<fb::GraphNode>>> nodes = 0;
    if (!g.nodes.empty()) {
      nodes = tables<fb::GraphNode>(g.nodes, [&](const GraphNodeDesc& n) {
        auto name = str(n.name);
        auto a = n.name_list_a.empty() ? 0 : strings(n.name_list_a);
        auto b2 = n.name_list_b.empty() ? 0 : strings(n.name_list_b);
        auto attrs = attributes(n.attributes);
        fb::GraphNodeBuilder b(fbb);
        b.add_name(name);
        if (n.code) b.add_code(*n.code);
        if (!n.name_list_a.empty()) b.add_name_list_a(a);
        if (!n.name_list_b.empty()) b.add_name_list_b(b2);
        if (!n.attributes.empty()) b.add_attributes(attrs);
        return b.Finish();
      });
    }
    Offset<Vec<Offset<fb::TensorInfo>>> tensors = 0;
    if (!g.tensors.empty()) tensors = tables<fb::TensorInfo>(g.tensors, [&](const TensorDesc& t) { return tensor(t); });
    return fb::CreateGraph(fbb, nodes, tensors, g.name_list_a.empty() ? 0 : strings(g.name_list_a),
                           g.name_list_b.empty() ? 0 : strings(g.name_list_b), attributes(g.attributes));
  }

  bool sort_keys_;
};

}  // namespace

std::vector<uint8_t> build_archive(const ArchiveDesc& desc) {
  Writer w(desc.sort_keys);
  auto& fbb = w.fbb;
  Offset<fb::Version> version = desc.version ? fb::CreateVersion(fbb, desc.version->major, desc.version->minor,
                                                                 desc.version->patch)
                                             : 0;
  Offset<flatbuffers::String> name = desc.name ? w.str(*desc.name) : 0;
  Offset<fb::Graph> graph = desc.graph ? w.graph(*desc.graph) : 0;
  Offset<Vec<Offset<fb::Subgraph>>> subgraphs = 0;
  if (desc.subgraphs) {
    subgraphs = w.tables<fb::Subgraph>(*desc.subgraphs, [&](const SubgraphDesc& s) { return w.subgraph(s); });
  }
  Offset<fb::Metadata> metadata = desc.metadata.empty() ? 0 : fb::CreateMetadata(fbb, w.attributes(desc.metadata));
  Offset<Vec<Offset<fb::DataInfo>>> data_infos = 0;
  if (desc.data_infos) {
    std::vector<DataDesc> items = *desc.data_infos;
    if (desc.sort_keys) std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
    data_infos = w.tables<fb::DataInfo>(items, [&](const DataDesc& d) { return w.data(d); });
  }
  auto attributes = w.attributes(desc.attributes);
  Offset<Vec<Offset<fb::SuperSubGraph>>> supers = 0;
  if (desc.super_subgraphs) {
    std::vector<SuperDesc> items = *desc.super_subgraphs;
    if (desc.sort_keys) std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    supers = w.tables<fb::SuperSubGraph>(items, [&](const SuperDesc& s) { return w.super(s); });
  }
  auto buffer_infos = w.buffers(desc.buffer_infos);

  fb::MainBuilder b(fbb);
  if (desc.version) b.add_version(version);
  if (desc.name) b.add_name(name);
  b.add_model_type(static_cast<fb::ModelType>(desc.model_type));
  if (desc.graph) b.add_graph(graph);
  if (desc.subgraphs) b.add_subgraphs(subgraphs);
  if (!desc.metadata.empty()) b.add_metadata(metadata);
  if (desc.data_infos) b.add_data_infos(data_infos);
  if (!desc.attributes.empty()) b.add_attributes(attributes);
  b.add_acv(desc.acv);
  if (desc.super_subgraphs) b.add_super_subgraphs(supers);
  if (!desc.buffer_infos.empty()) b.add_buffer_infos(buffer_infos);
  fbb.Finish(b.Finish());
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<uint8_t> out(size);
  if (compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(size);
  return out;
}

ArchiveDesc sample_archive() {
  ArchiveDesc a;
  a.version = VersionDesc{1, 2, 3};
  a.name = "sample-model";
  a.model_type = 3;
  a.acv = 2;
  a.attributes = {{"producer", std::string("tests")}, {"empty", std::nullopt}, {"producer", std::string("second")}};
  a.metadata = {{"meta", std::string("carried")}};

  GraphDesc g;
  g.nodes = {{"conv0", 7, {"in"}, {"out"}, {{"op", std::string("conv")}}}, {"relu0", std::nullopt, {}, {}, {}}};
  TensorDesc gt;
  gt.name = "act0";
  gt.type = 3;
  gt.shape = std::vector<uint32_t>{1, 8, 8, 16};
  g.tensors = {gt};
  g.name_list_a = {"a1", "a2"};
  g.name_list_b = {"b1"};
  g.attributes = {{"graph-attr", std::string("g")}};
  a.graph = g;

  TensorDesc host;
  host.name = "input";
  host.type = 0;
  host.format = 2;
  host.shape = std::vector<uint32_t>{1, 3, 224, 224};
  host.dims_b = std::vector<uint32_t>{4};
  host.dims_c = std::vector<uint32_t>{5, 6};
  host.dims_d = std::vector<uint32_t>{0xFFFFFFFFu};
  host.float_value = 0.5f;
  host.int_value = -9;
  host.attributes = {{"layout", std::string("NCHW")}};
  TensorDesc npu = host;
  npu.name = "input_npu";
  npu.type = 3;
  PortDesc in;
  in.host_tensor = host;
  in.npu_tensor = npu;
  in.npu_span = SpanDesc{1, 64, 4096};
  in.transform = "pad+cast";
  in.attributes = {{"format", std::string("nhwc")}};
  PortDesc out;
  out.npu_tensor = npu;
  out.transform = "";
  TensorDesc source = npu;
  source.name = "peer_out";
  out.source_tensor = source;
  out.source_span = SpanDesc{2, 0, 128};

  BufferDesc weights;
  weights.buffer_tag = 10;
  weights.kernel_arg_idx = 1;
  weights.size = 4096;
  weights.source_type = 3;
  weights.flag = 1;
  weights.category = 2;
  weights.access = 0;
  weights.data_ranges = {{"wts", 4096, 0, 0, "", 2}, {"", 16, 0, 4080, "0xA1", 1}};
  weights.attributes = {{"const_value", std::string("0")}};
  BufferDesc sub;
  sub.buffer_tag = 11;
  sub.kernel_arg_idx = 2;
  sub.size = 128;
  sub.parent_tag = 10;
  sub.offset = 256;
  BufferDesc produced;
  produced.buffer_tag = 12;
  produced.kernel_arg_idx = 3;
  produced.size = 64;
  produced.source_type = 5;
  produced.access = 2;
  produced.producers = {{"fmt0", "fmtlib", "produce_weights", 0, 1, {{"wts", 32, 8, 0, "", 2}}, {{"k", std::string("v")}}}};

  DebugInfoDesc d1;
  d1.tensor_map = {{"act0", 10, 0, 256, {1, 8}, {8, 1}}, {"act1", 11, 256, 128, {}, {}}};
  d1.profile_groups = {{{"layer0", "L0", 1, 2, 3, "n", {"x", "y"}}}};
  DebugInfoDesc d2;
  d2.tensor_map = {{"act2", 12, 0, 64, {64}, {1}}, {"act3", 12, 0, 0, {}, {}}, {"act4", 10, 8, 8, {}, {}}};

  VariantDesc def;
  def.name = "Default";
  def.lib_name = "kernel.elf";
  def.kernel_name = "main_kernel";
  def.buffers = {weights, sub, produced};
  def.debug_infos = {d1, d2};
  def.attributes = {{"variant-attr", std::string("default")}};
  VariantDesc fast;
  fast.name = "fast";
  fast.lib_name = "";
  fast.kernel_name = "fast_kernel";
  fast.buffers = {sub};

  SubgraphDesc sg0;
  sg0.name = "sg0";
  sg0.kind = 2;
  sg0.inputs = {in};
  sg0.outputs = {out};
  sg0.int_value = 7;
  sg0.attributes = {{"vorp.flow", std::string("txn")}};
  sg0.variants = std::vector<VariantDesc>{fast, def};  // builder sorts them
  SubgraphDesc sg1;
  sg1.name = "sg1";
  VariantDesc only_default;
  only_default.name = "Default";
  only_default.kernel_name = "k1";
  sg1.variants = std::vector<VariantDesc>{only_default};
  a.subgraphs = std::vector<SubgraphDesc>{sg0, sg1};

  SuperDesc super;
  super.name = "fast";
  super.label = "paged";
  super.members = std::vector<uint32_t>{0, 1};
  super.buffers = {weights};
  super.extra_buffers = {sub, produced};
  super.inputs = {in};
  super.outputs = {out, out};
  super.attributes = {{"pages", std::string("2")}};
  SuperDesc plain;
  plain.name = "all";
  plain.members = std::vector<uint32_t>{1};
  a.super_subgraphs = std::vector<SuperDesc>{super, plain};

  std::vector<uint8_t> payload(5000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
  DataDesc wts{"wts", true, std::nullopt, payload, std::nullopt, 5000, {1, 2, 3}};
  DataDesc packed{"packed", true, std::nullopt, zlib_compress(payload), std::string("zlib"), 5000, {}};
  DataDesc file{"kernel.elf", true, std::string("kernels/kernel.elf"), std::nullopt, std::nullopt, 0, {}};
  DataDesc bare{"bare", false, std::nullopt, std::nullopt, std::nullopt, 0, {}};
  a.data_infos = std::vector<DataDesc>{wts, packed, file, bare};

  a.buffer_infos = {weights, sub};
  return a;
}

}  // namespace zav::testing
