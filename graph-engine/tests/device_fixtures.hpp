#pragma once

// Fixtures of the device-context tests: temporary folders, kupabin containers and
// control-code ELFs in the emulated device's formats, NPU subgraphs with PDI partitions,
// and a test base that starts every test on a fresh registry and device.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dorv/dorv.h"
#include "dorv/formats.h"
#include "dorv/testing.h"
#include "graph-engine/dorv_context.hpp"
#include "graph-engine/settings.hpp"
#include "graph_engine_test/subgraph_builder.hpp"
#include "tarq/attrs/attrs.h"

namespace graph_engine_test {

// A new folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ge_device_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  write_file(path, std::vector<char>(text.begin(), text.end()));
}

// A kupabin with the kernels (8 arguments each) and one QTE partition per fingerprint.
inline std::vector<char> kupabin_bytes(const std::vector<std::uint64_t>& fingerprints,
                                       const std::vector<std::string>& kernels = {"KVU_1x4_kernel"}) {
  dorv::format::kupabin_desc desc;
  for (const std::string& name : kernels) desc.kernels.push_back({name, 8});
  desc.fingerprints = fingerprints;
  return dorv::format::write_kupabin(desc);
}

inline std::string write_kupabin(const std::filesystem::path& path, const std::vector<std::uint64_t>& fingerprints,
                                 const std::vector<std::string>& kernels = {"KVU_1x4_kernel"}) {
  write_file(path, kupabin_bytes(fingerprints, kernels));
  return path.string();
}

// A control-code ELF listing the kernels.
inline std::vector<char> elf_bytes(const std::vector<std::string>& kernels) {
  dorv::format::elf_desc desc;
  desc.kernels = kernels;
  desc.control_code = {1, 2, 3, 4};
  return dorv::format::write_control_elf(desc);
}

inline std::vector<char> zlib_compress(const std::vector<char>& bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<char> out(size);
  if (compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
               static_cast<uLong>(bytes.size())) != Z_OK) {
    throw std::runtime_error("compress failed");
  }
  out.resize(size);
  return out;
}

// Logged calls of one type and method, by their names.
inline std::vector<std::string> call_names(const std::string& type, const std::string& method) {
  std::vector<std::string> names;
  for (const auto& record : dorv::testing::calls(type, method)) names.push_back(record.name);
  return names;
}

inline size_t call_count(const std::string& type, const std::string& method) {
  return dorv::testing::calls(type, method).size();
}

// The QoS maps of the logged update_qos calls, in order.
inline std::vector<dorv::qos_type> qos_updates() {
  std::vector<dorv::qos_type> maps;
  for (const auto& record : dorv::testing::calls("hw_context", "update_qos")) maps.push_back(record.qos);
  return maps;
}

// Subgraphs of one graph: `count` of them, each a child of the root holding one op,
// named "npu0", "npu1", ...
struct NpuSubgraphs {
  SubgraphBuilder builder;
  std::vector<tarq::Subgraph*> npu;
};

inline std::unique_ptr<NpuSubgraphs> make_npu_subgraphs(int count, std::uint64_t fingerprint = 17) {
  auto g = std::make_unique<NpuSubgraphs>();
  tarq::Op* previous = g->builder.input("in", {1, 4});
  std::vector<tarq::Op*> ops;
  for (int i = 0; i < count; ++i) {
    previous = g->builder.node("op" + std::to_string(i), {previous}, {1, 4});
    ops.push_back(previous);
  }
  for (int i = 0; i < count; ++i) {
    tarq::Subgraph* sg = g->builder.child({ops[i]}, "npu" + std::to_string(i));
    sg->set_attr("device", std::string("KVU"));
    sg->set_attr("kvu_fingerprint", fingerprint);
    g->npu.push_back(sg);
  }
  return g;
}

// One NPU subgraph (the root) whose children are PDI partitions with these names, in
// topological order; a child named "" gets "type" "PDI" without a "name".
struct PdiSubgraph {
  SubgraphBuilder builder;
  tarq::Subgraph* npu = nullptr;
  std::vector<tarq::Subgraph*> parts;
};

inline std::unique_ptr<PdiSubgraph> make_pdi_subgraph(const std::vector<std::string>& pdi_names) {
  auto g = std::make_unique<PdiSubgraph>();
  tarq::Op* previous = g->builder.input("in", {1, 4});
  std::vector<tarq::Op*> ops{previous};
  for (size_t i = 0; i < pdi_names.size(); ++i) {
    previous = g->builder.node("pdi_op" + std::to_string(i), {previous}, {1, 4});
    ops.push_back(previous);
  }
  g->builder.child({ops[0]}, "source");
  for (size_t i = 0; i < pdi_names.size(); ++i) {
    tarq::Subgraph* part = g->builder.child({ops[i + 1]}, "part" + std::to_string(i));
    part->set_attr("type", std::string("PDI"));
    if (!pdi_names[i].empty()) part->set_attr("name", pdi_names[i]);
    g->parts.push_back(part);
  }
  g->npu = g->builder.root();
  g->npu->set_attr("device", std::string("KVU"));
  g->npu->set_attr("kvu_fingerprint", std::uint64_t{17});
  g->npu->set_attr("enable_pdi", true);
  return g;
}

// Every test on a fresh registry and a fresh emulated device, with the default Norvane
// folder; the registry is reset again afterwards so that no test sees another's objects.
class DeviceContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry().reset_for_testing();
    GraphEngine::set_norvane_folder({});
  }
  void TearDown() override {
    registry().reset_for_testing();
    GraphEngine::set_norvane_folder({});
  }

  static DorvContext& registry() { return DorvContext::GetInstance(); }
  static DorvContext::Snapshot state() { return registry().snapshot(); }

  // The registry holds nothing of the index but, perhaps, its user count.
  static ::testing::AssertionResult uninitialized(int ctx_idx) {
    const DorvContext::Snapshot s = state();
    const auto fail = [&](const char* what) { return ::testing::AssertionFailure() << "index " << ctx_idx << ": " << what; };
    if (std::find(s.ctx_indices.begin(), s.ctx_indices.end(), ctx_idx) != s.ctx_indices.end()) return fail("initialized");
    if (s.kupabin_indices.count(ctx_idx) != 0) return fail("kupabin entry");
    if (s.hw_context_indices.count(ctx_idx) != 0) return fail("hardware context entry");
    for (const auto& [key, present] : s.kernels) {
      if (key.first == ctx_idx) return fail("kernel entry");
    }
    if (s.qos.count(ctx_idx) != 0 || s.qos_contributors.count(ctx_idx) != 0) return fail("QoS entry");
    if (s.elf_kernel_names.count(ctx_idx) != 0 || s.full_elf_contexts.count(ctx_idx) != 0) return fail("ELF entries");
    return ::testing::AssertionSuccess();
  }
};

}  // namespace graph_engine_test
