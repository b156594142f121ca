#pragma once

// Archives of the CPU op "add_bf16" for runner tests: arguments 0 to 2 are ReadWrite
// buffers of 2n bytes, argument 3 a ReadOnly CopyData buffer holding n; the inputs are
// "fp32tobf16" float32 [n] ports and the output a "bf16tofp32" port. The plain reference
// of a run rounds the inputs to bfloat16 (nearest even), adds them in single precision,
// truncates the sum to bfloat16 and widens it again.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "zav_archive_builder.h"

namespace nimort::testing {

inline constexpr uint8_t kFloat32Code = 0, kBfloat16Code = 3;
inline constexpr uint8_t kUninitSource = 0, kCopySource = 3, kMmapSource = 4;
inline constexpr uint8_t kReadOnlyAccess = 0, kReadWriteAccess = 1;

inline uint16_t bf16_nearest_even(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t rounded = bits + 0x7FFF + ((bits >> 16) & 1);
  return static_cast<uint16_t>(rounded >> 16);
}

inline float widen_bf16(uint16_t half) {
  const uint32_t bits = uint32_t{half} << 16;
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

inline float add_bf16_reference(float a, float b) {
  const float sum = widen_bf16(bf16_nearest_even(a)) + widen_bf16(bf16_nearest_even(b));
  uint32_t bits;
  std::memcpy(&bits, &sum, 4);
  return widen_bf16(static_cast<uint16_t>(bits >> 16));
}

inline zav::testing::TensorDesc tensor(uint8_t type, uint32_t n) {
  zav::testing::TensorDesc t;
  t.type = type;
  t.shape = std::vector<uint32_t>{n};
  return t;
}

// A host-fed port of argument `arg`.
inline zav::testing::PortDesc host_port(int32_t arg, uint32_t n, const std::string& transform, bool input) {
  zav::testing::PortDesc p;
  p.host_tensor = tensor(kFloat32Code, n);
  p.npu_tensor = tensor(kBfloat16Code, n);
  p.npu_span = zav::testing::SpanDesc{arg, 0, 2 * n};
  p.transform = transform;
  (void)input;
  return p;
}

inline zav::testing::BufferDesc buffer_record(int32_t tag, int32_t arg, uint64_t size, uint8_t source, uint8_t access) {
  zav::testing::BufferDesc b;
  b.buffer_tag = tag;
  b.kernel_arg_idx = arg;
  b.size = size;
  b.source_type = source;
  b.access = access;
  return b;
}

// One add_bf16 subgraph; its buffer tags are tag_base + argument index.
struct AddModel {
  std::string name = "add";
  uint32_t n = 64;
  int32_t tag_base = 10;
  std::vector<zav::testing::PortDesc> inputs;
  std::vector<zav::testing::PortDesc> outputs;
  std::vector<zav::testing::BufferDesc> buffers;
  std::optional<std::string> lib_name;

  explicit AddModel(std::string name_ = "add", uint32_t n_ = 64, int32_t tag_base_ = 10)
      : name(std::move(name_)), n(n_), tag_base(tag_base_) {
    inputs = {host_port(0, n, "fp32tobf16", true), host_port(1, n, "fp32tobf16", true)};
    outputs = {host_port(2, n, "bf16tofp32", false)};
    for (int32_t arg = 0; arg < 3; ++arg) {
      buffers.push_back(buffer_record(tag_base + arg, arg, 2ull * n, kUninitSource, kReadWriteAccess));
    }
    zav::testing::BufferDesc params = buffer_record(tag_base + 3, 3, 4, kCopySource, kReadOnlyAccess);
    params.data_ranges = {zav::testing::CopyRangeDesc{count_tag(), 4, 0, 0, "", 0}};
    buffers.push_back(params);
  }
  std::string count_tag() const { return "count_" + std::to_string(n); }
  zav::testing::DataDesc count_data() const {
    zav::testing::DataDesc d;
    d.tag = count_tag();
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &n, 4);
    d.source_size = 4;
    d.inline_data = bytes;
    return d;
  }
  zav::testing::SubgraphDesc subgraph() const {
    zav::testing::SubgraphDesc sg;
    sg.name = name;
    sg.inputs = inputs;
    sg.outputs = outputs;
    zav::testing::VariantDesc variant;
    variant.name = "Default";
    variant.kernel_name = "add_bf16";
    variant.lib_name = lib_name;
    variant.buffers = buffers;
    sg.variants = std::vector<zav::testing::VariantDesc>{variant};
    return sg;
  }
};

// An archive of the models (their count records deduplicated).
inline std::vector<uint8_t> add_archive(const std::vector<AddModel>& models, uint32_t acv = 2,
                                        std::vector<zav::testing::DataDesc> extra_data = {}) {
  zav::testing::ArchiveDesc desc;
  desc.acv = acv;
  std::vector<zav::testing::SubgraphDesc> subgraphs;
  std::vector<zav::testing::DataDesc> data = std::move(extra_data);
  for (const AddModel& m : models) {
    subgraphs.push_back(m.subgraph());
    bool known = false;
    for (const auto& d : data) known = known || d.tag == m.count_tag();
    if (!known) data.push_back(m.count_data());
  }
  desc.subgraphs = subgraphs;
  desc.data_infos = data;
  return zav::testing::build_archive(desc);
}

}  // namespace nimort::testing
