#pragma once

// Fixtures of the KvuKernelRunner tests: NPU subgraphs with registers and placed tensors,
// control packets in the shim DMA register-write format, a kupabin whose KVU kernel takes
// 8 arguments, runner attributes from default initialization, and a peer that reads the
// runner's members.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device_fixtures.hpp"
#include "dorv/dorv.h"
#include "dorv/formats.h"
#include "dorv/testing.h"
#include "graph-engine/KvuKernelRunner.hpp"
#include "graph-engine/dorv_context.hpp"
#include "graph-engine/kernel_creation.hpp"
#include "graph_engine_test/subgraph_builder.hpp"
#include "tarq/attrs/attrs.h"

// Reads and calls the runner's protected members (a friend of KvuKernelRunner).
struct KvuKernelRunnerPeer {
  KvuKernelRunner& r;

#define GE_KVU_PEER(name, member) \
  auto& name() const { return r.member; }
  GE_KVU_PEER(attrs, attrs_)
  GE_KVU_PEER(hw_context, hw_context_)
  GE_KVU_PEER(work_mode, work_mode_)
  GE_KVU_PEER(mem_reduce, mem_reduce_)
  GE_KVU_PEER(elf_flow, elf_flow_)
  GE_KVU_PEER(full_elf_flow, full_elf_flow_)
  GE_KVU_PEER(elf_flow_kind, elf_flow_kind_)
  GE_KVU_PEER(kernel_args, kernel_args_)
  GE_KVU_PEER(ctrl_code, ctrl_code_)
  GE_KVU_PEER(modules, modules_)
  GE_KVU_PEER(kernel_name, kernel_name_)
  GE_KVU_PEER(kernels, kernels_)
  GE_KVU_PEER(pdi_kernels, pdi_kernels_)
  GE_KVU_PEER(pdi_count, pdi_count_)
  GE_KVU_PEER(mc_codes, mc_codes_)
  GE_KVU_PEER(mc_code_words, mc_code_words_)
  GE_KVU_PEER(fast_pm_mc_code_offset, fast_pm_mc_code_offset_)
  GE_KVU_PEER(has_fast_pm_mc_code_offset, has_fast_pm_mc_code_offset_)
  GE_KVU_PEER(instruction_bo, instruction_bo_)
  GE_KVU_PEER(instruction_bos, instruction_bos_)
  GE_KVU_PEER(fast_pm_instruction_bos, fast_pm_instruction_bos_)
  GE_KVU_PEER(runs, runs_)
  GE_KVU_PEER(regid_addr_patch, regid_addr_patch_)
  GE_KVU_PEER(shim_dma_buffer, shim_dma_buffer_)
  GE_KVU_PEER(need_addr_patch, need_addr_patch_)
  GE_KVU_PEER(parameter, parameter_)
  GE_KVU_PEER(bo_mc, bo_mc_)
  GE_KVU_PEER(num_args, num_args_)
  GE_KVU_PEER(reg_id_to_size, reg_id_to_size_)
  GE_KVU_PEER(input, input_)
  GE_KVU_PEER(output, output_)
  GE_KVU_PEER(intermediate, intermediate_)
  GE_KVU_PEER(intermediate_size, intermediate_size_)
  GE_KVU_PEER(pad_needed, padNeeded_)
  GE_KVU_PEER(pad_infos, pad_infos_)
  GE_KVU_PEER(pad_total_size, pad_total_size_)
  GE_KVU_PEER(pad_input_bo, pad_input_bo_)
  GE_KVU_PEER(align_unalign, align_unalign_)
  GE_KVU_PEER(input_buffers, input_buffers_)
  GE_KVU_PEER(output_buffers, output_buffers_)
  GE_KVU_PEER(bypass_cpu, bypass_cpu_)
  GE_KVU_PEER(depad_infos, depad_infos_)
  GE_KVU_PEER(kernel_profilers, kernel_profilers_)
  GE_KVU_PEER(debug_mode, debug_mode_)
  GE_KVU_PEER(enable_ddr_memory_planner, enable_ddr_memory_planner_)
  GE_KVU_PEER(dbg_layers, dbg_layers_)
  GE_KVU_PEER(dump_mode, dump_mode_)
  GE_KVU_PEER(dump_bo_mode, dump_bo_mode_)
  GE_KVU_PEER(dump_name, dump_name_)
  GE_KVU_PEER(dump_folder, dump_folder_)
  GE_KVU_PEER(user_input_ptrs, user_input_ptrs_)
  GE_KVU_PEER(user_output_ptrs, user_output_ptrs_)
  GE_KVU_PEER(user_input_bos, user_input_bos_)
  GE_KVU_PEER(user_output_bos, user_output_bos_)
#undef GE_KVU_PEER

  void apply_depad(const DepadInfo& record) const { r.apply_depad(record); }
  void init_run_obj_patch() const { r.init_run_obj_patch(); }
  void dump_superlayer_tensor(const SuperlayerTensor& record) const { r.dump_superlayer_tensor(record, 1); }
  void repatch_control_packet() const { r.repatch_control_packet(); }
  dorv::bo allocate_dorv_bo(std::size_t size, int argument_index) const {
    return r.allocate_dorv_bo(size, dorv::bo::host_only, argument_index);
  }
};

namespace graph_engine_test {

// The name of the KVU kernel of kvu_kupabin.
inline const std::string kKvuKernel = "KVU_1x4_kernel";
// The fingerprint of make_kvu_graph's subgraphs.
inline constexpr std::uint64_t kKvuFingerprint = 17;

// A kupabin with one KVU kernel of `num_args` arguments (8: the runner's whole layout).
inline std::vector<char> kvu_kupabin(std::uint32_t num_args = 8) {
  dorv::format::kupabin_desc desc;
  desc.kernels.push_back({kKvuKernel, num_args});
  desc.fingerprints = {kKvuFingerprint};
  return dorv::format::write_kupabin(desc);
}

// Control packets: register-write operations, each an operation word, a header (register
// in bits 0-19, data-word count minus one in bits 20-21) and 1 to 4 data words; padded
// packets start each operation at a multiple of 8 words.
class ControlPacket {
 public:
  static constexpr std::uint32_t kBdAddressLow = 0x1D004;  // + 32 k: low word of BD k's address

  explicit ControlPacket(bool padded = true) : padded_(padded) {}

  // Writes `data` (1 to 4 words) to registers reg, reg + 4, ...; returns the operation's
  // first word index.
  std::size_t write(std::uint32_t reg, const std::vector<std::uint32_t>& data) {
    const std::size_t e = words_.size();
    words_.push_back(0x0000000Fu);
    words_.push_back(reg | (static_cast<std::uint32_t>(data.size() - 1) << 20));
    words_.insert(words_.end(), data.begin(), data.end());
    while (padded_ && words_.size() % 8 != 0) words_.push_back(0);
    return e;
  }
  // An operation that writes one address field of shim BD `bd` (0-15): `offset` inside the
  // buffer of `type` (0 input, 1 parameters, 2 output, 3 intermediate), `upper` in bits
  // 16-31 of the high word.
  std::size_t address(int bd, std::uint64_t offset, std::uint32_t type, std::uint16_t upper = 0) {
    return write(kBdAddressLow + 32u * static_cast<std::uint32_t>(bd), field(offset, type, upper));
  }
  // The two unpatched words of an address field.
  static std::vector<std::uint32_t> field(std::uint64_t offset, std::uint32_t type, std::uint16_t upper = 0) {
    return {static_cast<std::uint32_t>(offset),
            (std::uint32_t{upper} << 16) | ((type & 0xF) << 12) | static_cast<std::uint32_t>((offset >> 32) & 0xFFF)};
  }
  // The two words of a field patched with `base` (the buffer's address plus 0x80000000, or
  // 0 for a type that adds nothing): low bits 0 and 1 clear, upper bits kept.
  static std::pair<std::uint32_t, std::uint32_t> patched(std::uint64_t base, std::uint64_t offset,
                                                         std::uint16_t upper = 0) {
    const std::uint64_t sum = base + offset;
    return {static_cast<std::uint32_t>(sum) & ~3u,
            (std::uint32_t{upper} << 16) | static_cast<std::uint32_t>(sum >> 32)};
  }

  std::vector<std::uint32_t>& words() { return words_; }
  const std::vector<std::uint32_t>& words() const { return words_; }
  std::vector<char> bytes() const {
    std::vector<char> out(words_.size() * 4);
    if (!out.empty()) std::memcpy(out.data(), words_.data(), out.size());
    return out;
  }

 private:
  bool padded_;
  std::vector<std::uint32_t> words_;
};

// The words of a byte list (little-endian).
inline std::vector<std::uint32_t> words_of(const void* bytes, std::size_t size) {
  std::vector<std::uint32_t> words(size / 4);
  if (!words.empty()) std::memcpy(words.data(), bytes, words.size() * 4);
  return words;
}
inline std::vector<std::uint32_t> words_of(const dorv::bo& bo) { return words_of(bo.map(), bo.size()); }

// One placed tensor of a KVU subgraph; strides count elements (dense when empty).
struct KvuTensor {
  KvuTensor(std::string name_, std::vector<int> shape_, int reg_id_ = 2, int ddr_addr_ = 0,
            std::vector<std::int32_t> stride_ = {}, std::string data_type_ = "XINT8")
      : name(std::move(name_)),
        shape(std::move(shape_)),
        reg_id(reg_id_),
        ddr_addr(ddr_addr_),
        stride(std::move(stride_)),
        data_type(std::move(data_type_)) {}

  std::string name;
  std::vector<int> shape;
  int reg_id;
  int ddr_addr;
  std::vector<std::int32_t> stride;
  std::string data_type;
  bool with_reg_id = true;
  bool with_stride = true;
};

// Register sizes of make_kvu_graph's subgraphs.
inline std::map<std::string, std::int32_t> kvu_register_sizes() {
  return {{"REG_0", 64}, {"REG_1", 8192}, {"REG_2", 8192}, {"REG_3", 8192}};
}

// An NPU child "kvu" of the root: its inputs are "data-fix" sources outside it, its
// outputs the ops inside it (each consuming every input). Attributes: "device" "KVU",
// "kvu_fingerprint", "reg_id_to_size" (kvu_register_sizes) and 64 bytes of "mc_code".
struct KvuGraph {
  SubgraphBuilder builder;
  tarq::Subgraph* npu = nullptr;
  std::vector<tarq::Op*> sources;
  std::vector<tarq::Op*> ops;
};

inline std::unique_ptr<KvuGraph> make_kvu_graph(const std::vector<KvuTensor>& inputs,
                                                const std::vector<KvuTensor>& outputs,
                                                const std::string& name = "kvu") {
  auto g = std::make_unique<KvuGraph>();
  const auto place = [&](tarq::Op* op, const KvuTensor& t) {
    Placement placement;
    placement.reg(t.reg_id).ddr(t.ddr_addr).strides(t.stride.empty() ? dense_strides(t.shape, 1) : t.stride);
    if (!t.with_reg_id) placement.without_reg_id();
    if (!t.with_stride) placement.without_stride();
    g->builder.place(op, placement);
  };
  for (const KvuTensor& t : inputs) {
    g->sources.push_back(g->builder.input(t.name, t.shape, t.data_type));
    place(g->sources.back(), t);
  }
  for (const KvuTensor& t : outputs) {
    g->ops.push_back(g->builder.node(t.name, g->sources, t.shape, t.data_type));
    place(g->ops.back(), t);
  }
  g->npu = g->builder.child(g->ops, name);
  g->npu->set_attr("device", std::string("KVU"));
  g->npu->set_attr("kvu_fingerprint", kKvuFingerprint);
  g->npu->set_attr("reg_id_to_size", kvu_register_sizes());
  std::vector<char> code(64);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<char>(i);
  g->npu->set_attr("mc_code", code);
  return g;
}

// One 8-bit input [1, 4, 4, 4] at "REG_2" offset 0 and one output of that shape at "REG_3"
// offset 0, both dense.
inline std::unique_ptr<KvuGraph> make_simple_kvu_graph() {
  return make_kvu_graph({{"in", {1, 4, 4, 4}, 2, 0}}, {{"out", {1, 4, 4, 4}, 3, 0}});
}

// Two chained ops "a" (REG_3 offset 64) and "b" (REG_3 offset 0) on the input "in" (REG_2
// offset 0) in the KVU child "kvu", which is split into one child per op.
inline std::unique_ptr<KvuGraph> make_chained_kvu_graph() {
  auto g = std::make_unique<KvuGraph>();
  SubgraphBuilder& b = g->builder;
  tarq::Op* in = b.input("in", {1, 4, 4, 4});
  b.place(in, Placement().reg(2).ddr(0));
  tarq::Op* a = b.node("a", {in}, {1, 4, 4, 4});
  b.place(a, Placement().reg(3).ddr(64));
  tarq::Op* c = b.node("b", {a}, {1, 4, 4, 4});
  b.place(c, Placement().reg(3).ddr(0));
  g->sources = {in};
  g->ops = {a, c};
  g->npu = b.child({a, c}, "kvu");
  g->npu->set_attr("device", std::string("KVU"));
  g->npu->set_attr("kvu_fingerprint", kKvuFingerprint);
  g->npu->set_attr("reg_id_to_size", kvu_register_sizes());
  g->npu->create_children();
  return g;
}

// Removes an attribute of the subgraph.
inline void erase_attr(tarq::Subgraph* subgraph, const std::string& name) {
  std::unique_ptr<tarq::Attrs> attrs = subgraph->get_attrs();
  attrs->del_attr(name);
  subgraph->set_attrs(std::move(attrs));
}

// Makes "REG_4" the subgraph's code register with `packet` as its parameter value, beside
// `parameters` for "REG_0".
inline void set_control_packet(tarq::Subgraph* npu, const std::vector<char>& packet,
                               const std::vector<char>& parameters = {}) {
  npu->set_attr("reg_id_to_context_type_v2", std::map<std::string, std::string>{{"REG_4", "CODE"}});
  std::map<std::string, std::vector<char>> values{{"REG_4", packet}};
  if (!parameters.empty()) values["REG_0"] = parameters;
  npu->set_attr("reg_id_to_parameter_value", values);
}

// A device-context test that builds KVU runners on attributes from default initialization.
class KvuRunnerTest : public DeviceContextTest {
 protected:
  // The runner attributes default initialization leaves for `subgraph` on `ctx_idx`, from
  // `kupabin` bytes.
  std::unique_ptr<tarq::Attrs> kvu_attrs(const tarq::Subgraph* subgraph, int ctx_idx = 0,
                                         const std::vector<char>& kupabin = kvu_kupabin()) {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("ctx_idx", ctx_idx);
    attrs->set_attr("kupabin_raw_data", kupabin);
    GraphEngine::default_initialize_attrs(subgraph, attrs.get(), configs_.emplace_back(), &registry());
    return attrs;
  }

  static std::unique_ptr<KvuKernelRunner> make_runner(const tarq::Subgraph* subgraph, tarq::Attrs* attrs) {
    return std::make_unique<KvuKernelRunner>(nullptr, subgraph, attrs);
  }

  // A runner on fresh default attributes, kept by the test.
  KvuKernelRunner& runner_for(const tarq::Subgraph* subgraph) {
    attrs_.push_back(kvu_attrs(subgraph));
    runners_.push_back(make_runner(subgraph, attrs_.back().get()));
    return *runners_.back();
  }

  void TearDown() override {
    runners_.clear();
    attrs_.clear();
    DeviceContextTest::TearDown();
  }

 private:
  // Runner configurations stay where they are: the registry knows runners by them.
  std::deque<DorvContext::QosMap> configs_;
  std::vector<std::unique_ptr<tarq::Attrs>> attrs_;
  std::vector<std::unique_ptr<KvuKernelRunner>> runners_;
};

// "KvuKernelRunner.hpp: <line>] <message>": the runner's positioned error texts.
inline bool positioned(const std::string& text, const std::string& message) {
  const std::string head = "KvuKernelRunner.hpp: ";
  if (text.compare(0, head.size(), head) != 0) return false;
  size_t pos = head.size();
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  return pos > head.size() && text.substr(pos) == "] " + message;
}

}  // namespace graph_engine_test
