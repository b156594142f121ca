// KvuKernelRunner: the superlayer debug records of the ELF flow with dumps (with the
// fallback to the subgraph's ops) and of debug mode, each with its own control code.

#include <any>

#include "graph-engine/KvuKernelRunner.hpp"
#include "graph-engine/KvuKernelRunner_internal.hpp"
#include "graph-engine/attr_access.hpp"
#include "graph-engine/control_code.hpp"
#include "tarq/op/op.h"

using GraphEngine::internal::tensor_int;

namespace {

// Fills dbg_layers_, one list of records per partition, with each superlayer's name, tensors and,
// where it has any, its own code. build_superlayer_lists picks the path: the ELF flow with dumps,
// which falls back to the subgraph's ops when no order is stored, or debug mode. Apart from that
// fallback, records come from add_superlayer_info, which is handed running tensor indices by its
// caller. In debug mode a running offset also carves the code into the shared buffer and is stored
// back in bo_offset at the end.
constexpr std::uint64_t kSuperlayerSlice = 32768;

std::uint64_t round_to_slice(std::uint64_t size) {
  return (size + kSuperlayerSlice - 1) / kSuperlayerSlice * kSuperlayerSlice;
}

// An integer attribute of an op, whatever integer type it was stored with.
std::int64_t op_integer(const tarq::Op* op, const std::string& name) {
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so the types
  // can be tried in turn; a value of any other type counts as 0.
  const std::any value = op->get_attr(name);
  if (const auto* v = std::any_cast<std::int64_t>(&value)) return *v;
  if (const auto* v = std::any_cast<std::uint64_t>(&value)) return static_cast<std::int64_t>(*v);
  if (const auto* v = std::any_cast<std::int32_t>(&value)) return *v;
  if (const auto* v = std::any_cast<std::uint32_t>(&value)) return *v;
  return 0;
}

// The superlayer names of a subgraph's "children_topological_sort", resolved to its
// children; a name that is no child throws.
std::vector<const tarq::Subgraph*> named_children(const tarq::Subgraph* parent, const std::vector<std::string>& names,
                                                  bool log_missing) {
  // The result follows the order of the names, since the children come as a set sorted by pointer.
  // A name listed twice yields its child twice.
  std::vector<const tarq::Subgraph*> found;
  const std::set<const tarq::Subgraph*> children = parent->get_children();
  for (const std::string& name : names) {
    KVU_LOG << " elf flow init superlayer child name: " << name;
    const tarq::Subgraph* match = nullptr;
    for (const tarq::Subgraph* child : children) {
      if (child->get_name() == name) match = child;
    }
    if (match == nullptr) {
      // log_missing adds a log line naming the child; the throw happens either way.
      if (log_missing) LOG(INFO) << "child name: " << name << "Error: missing child layer info in tmodel";
      KVU_THROW("Error: missing child layer info in tmodel, please enable debug mode in tmodel compile");
    }
    found.push_back(match);
  }
  return found;
}

std::vector<std::string> order_of(const tarq::Subgraph* subgraph) {
  // A missing attribute and an empty list look the same to the callers.
  return GraphEngine::internal::subgraph_attr_or<std::vector<std::string>>(subgraph, "children_topological_sort", {});
}

// A superlayer whose "mc_code" is present but empty has no work of its own.
bool without_code(const tarq::Subgraph* superlayer) {
  // A superlayer that lacks the attribute altogether is not skipped: it gets a record with tensors
  // but no code.
  return superlayer->has_attr("mc_code") && superlayer->get_attr<std::vector<char>>("mc_code").empty();
}

}  // namespace

void KvuKernelRunner::build_superlayer_lists() {
  std::uint64_t start_offset = 0;
  if (attrs_->has_attr("bo_sram") && attrs_->has_attr("bo_offset")) {
    start_offset = attrs_->get_attr<std::uint64_t>("bo_offset");
  }
  if (elf_flow_) {
    // In the ELF flow without dumps, or with the DDR memory planner, nothing is built, even when
    // debug_mode_ is set.
    if (dump_mode_ && !enable_ddr_memory_planner_) {
      KVU_LOG << " elf flow init superlayer";
      build_elf_superlayers(start_offset);
    }
  } else if (debug_mode_) {
    build_debug_superlayers(start_offset);
  }
}

void KvuKernelRunner::build_elf_superlayers(std::uint64_t start_offset) {
  const std::vector<std::string> order = order_of(subgraph_);
  KVU_LOG << " child_order_pdi size: " << order.size();
  if (order.empty()) {
    build_op_fallback_records();
    return;
  }
  // Record 0 of list 0 must exist already, or at() throws. Its tensors hold the first indices: if
  // it has 2 inputs, a superlayer with 3 inputs takes 2 to 4 and the next one starts at 5.
  int inputs = static_cast<int>(dbg_layers_.at(0).at(0).inputs.size());
  int outputs = static_cast<int>(dbg_layers_.at(0).at(0).outputs.size());
  for (const tarq::Subgraph* child : named_children(subgraph_, order, true)) {
    const std::vector<std::string> names = order_of(child);
    // Only the outer order has a fallback; a partition without an order of its own is an error.
    if (names.empty()) {
      KVU_THROW("must have children_topological_sort in subgraph, please enable debug mode in tmodel compile");
    }
    for (const tarq::Subgraph* superlayer : named_children(child, names, true)) {
      // Skipped superlayers do not advance the tensor indices, so the recorded ones stay
      // consecutive.
      if (without_code(superlayer)) continue;
      add_superlayer_info(0, subgraph_, superlayer, hw_context_, kernels_.at(0), static_cast<int>(start_offset),
                          inputs, outputs);
      inputs += static_cast<int>(superlayer->get_input_tensors().size());
      outputs += static_cast<int>(superlayer->get_output_tensors().size());
    }
  }
}

void KvuKernelRunner::build_op_fallback_records() {
  KVU_LOG << " child_order_pdi is empty, fallback to subgraph->get_ops()";
  // The set is sorted by pointer, so records and tensor indices follow that order and not the
  // order of execution.
  const std::set<const tarq::Op*> ops = subgraph_->get_ops();
  KVU_LOG << " fallback op count: " << ops.size();
  std::vector<SuperlayerInfo>& records = dbg_layers_.at(0);
  std::uint32_t inputs = static_cast<std::uint32_t>(records.at(0).inputs.size());
  std::uint32_t outputs = static_cast<std::uint32_t>(records.at(0).outputs.size());
  // A tensor is recorded only where its device placement is known.
  const auto entry = [this](const tarq::Tensor* tensor, bool is_input, std::uint32_t index,
                            std::vector<SuperlayerTensor>& list, const char* status) {
    const tarq::Tensor* placed = KernelRunner::resolve_reg_tensor(tensor, subgraph_, is_input);
    if (placed == nullptr || !placed->has_attr("ddr_addr")) {
      KVU_LOG << " skip " << (is_input ? "input" : "output") << " tensor without ddr_addr: " << tensor->get_name();
      return false;
    }
    SuperlayerTensor record;
    record.fusion_memory_status = status;
    record.layer_index = index;
    record.reg_id = placed->has_attr("reg_id") ? static_cast<std::uint32_t>(tensor_int(placed, "reg_id")) : 255;
    // The name comes from the op's own tensor, while address and register id come from the tensor
    // it resolves to.
    record.name = GraphEngine::to_dump_file_name(tensor->get_name());
    record.tensor = tensor;
    record.ddr_addr = static_cast<std::uint64_t>(static_cast<std::int64_t>(tensor_int(placed, "ddr_addr")));
    list.push_back(std::move(record));
    return true;
  };
  // Catches std::runtime_error alone; other exceptions, such as std::bad_any_cast, still reach the
  // caller. entry appends as its last step, so a throw leaves the list as it was.
  const auto resolved = [](auto&& work) {
    // A tensor that no placement resolves to is left out like one without "ddr_addr".
    try {
      return work();
    } catch (const std::runtime_error&) {
      return false;
    }
  };
  for (const tarq::Op* op : ops) {
    if (op == nullptr) {
      KVU_LOG << " fallback skip null op";
      continue;
    }
    // These records carry name, workload, depth and tensors; their code, module and kernel fields
    // keep their defaults.
    SuperlayerInfo layer;
    layer.name = op->get_name();
    if (op->has_attr("workload")) layer.workload = static_cast<std::uint64_t>(op_integer(op, "workload"));
    if (op->has_attr("depth")) layer.depth = op_integer(op, "depth");
    for (const tarq::Tensor* tensor : op->get_input_tensors()) {
      // The index moves on only for a recorded tensor, which leaves no gaps: starting at 4 with
      // three inputs of which the middle one is unplaced, the others get 4 and 5, and the next op
      // continues at 6.
      if (resolved([&] { return entry(tensor, true, inputs, layer.inputs, ""); })) ++inputs;
    }
    if (const tarq::Tensor* tensor = op->get_output_tensor()) {
      if (resolved([&] { return entry(tensor, false, outputs, layer.outputs, "None"); })) ++outputs;
    }
    if (layer.inputs.empty() && layer.outputs.empty()) {
      KVU_LOG << " skip fallback layer without valid io: " << layer.name;
      continue;
    }
    KVU_LOG << " append fallback layer: " << layer.name << ", inputs: " << layer.inputs.size()
            << ", outputs: " << layer.outputs.size();
    records.push_back(std::move(layer));
  }
  KVU_LOG << " fallback build done, dbg_layers_[0] size: " << records.size();
}

void KvuKernelRunner::build_debug_superlayers(std::uint64_t start_offset) {
  const bool shared = attrs_->has_attr("bo_sram");
  if (shared) {
    // Debug mode makes no instruction buffers of its own: the superlayers' code goes into
    // the shared buffer.
    const dorv::bo* sram = attrs_->get_attr<dorv::bo*>("bo_sram");
    // The attribute can be present and still hold a null pointer, which must not be dereferenced
    // below.
    if (sram == nullptr) KVU_THROW("bo_sram is a null buffer object");
    instruction_bo_ = *sram;
  }
  std::vector<const tarq::Subgraph*> partitions;
  // With PDI each partition fills its own record list; without it the whole subgraph is the single
  // partition.
  if (en_pdi_) {
    for (const tarq::Subgraph* child : subgraph_->children_topological_sort()) {
      if (GraphEngine::internal::subgraph_string_is(child, "type", "PDI")) partitions.push_back(child);
    }
  } else {
    partitions.push_back(subgraph_);
  }
  std::uint64_t offset = start_offset;
  // Stops at the shorter of the two, so no partition is recorded without a list to hold it.
  for (std::size_t p = 0; p < partitions.size() && p < dbg_layers_.size(); ++p) {
    const tarq::Subgraph* partition = partitions[p];
    const std::vector<std::string> names = order_of(partition);
    std::vector<const tarq::Subgraph*> superlayers;
    // Without a stored order the children are taken in the graph's topological order.
    if (names.empty()) {
      for (const tarq::Subgraph* child : partition->children_topological_sort()) superlayers.push_back(child);
    } else {
      superlayers = named_children(partition, names, false);
    }
    dorv::kernel& kernel = p < pdi_kernels_.size() ? pdi_kernels_[p] : kernels_.at(0);
    // Indices restart at 0 for every partition, unlike the ELF path, which counts on from record
    // 0.
    int inputs = 0;
    int outputs = 0;
    for (const tarq::Subgraph* superlayer : superlayers) {
      if (without_code(superlayer)) continue;
      const std::size_t before = dbg_layers_[p].size();
      add_superlayer_info(static_cast<int>(p), subgraph_, superlayer, hw_context_, kernel, static_cast<int>(offset),
                          inputs, outputs);
      // Consecutive superlayers (and runners) carve the shared buffer one after the other.
      if (shared && dbg_layers_[p].size() > before && dbg_layers_[p].back().code_bo) {
        offset += dbg_layers_[p].back().code_bo.size();
      }
      inputs += static_cast<int>(superlayer->get_input_tensors().size());
      outputs += static_cast<int>(superlayer->get_output_tensors().size());
    }
  }
  // Stored once after all partitions, so the next runner on the shared buffer starts behind them.
  if (shared) attrs_->set_attr("bo_offset", offset);
}

void KvuKernelRunner::add_superlayer_info(int pdi, const tarq::Subgraph* kvu_subgraph,
                                          const tarq::Subgraph* superlayer, dorv::hw_context& hw_context,
                                          dorv::kernel& kernel, int sram_offset, int input_base, int output_base) {
  SuperlayerInfo info;
  info.name = superlayer->get_name();
  info.workload = GraphEngine::internal::subgraph_attr_or<std::uint64_t>(superlayer, "workload", 0);
  info.depth = superlayer->get_depth();
  if (superlayer->has_attr("mc_code")) {
    const std::vector<char> code = superlayer->get_attr<std::vector<char>>("mc_code");
    if (!code.empty()) {
      // Where the code goes depends on two settings. Outside the ELF flow it gets a slice of the
      // shared buffer, or a buffer of its own when none is shared. In the ELF flow it becomes a
      // module with its own kernel, but only without a shared buffer; with one, the record stays
      // without code.
      dorv::bo code_bo;
      if (attrs_->has_attr("bo_sram")) {
        if (!elf_flow_) {
          const std::uint64_t size = round_to_slice(static_cast<std::uint32_t>(code.size()));
          // The offset arrives as int, so values from 2 GiB up come in negative. Going through the
          // unsigned 32-bit type restores them: 3 GiB arrives as -1073741824 and becomes
          // 3221225472 again.
          const auto offset = static_cast<std::uint64_t>(static_cast<std::uint32_t>(sram_offset));
          // Checked before the sub-buffer is made, with the rounded size, because the slice and
          // not just the code has to fit.
          check_fits_bo_sram(offset, size);
          code_bo = dorv::bo(instruction_bo_, static_cast<std::size_t>(size), static_cast<std::size_t>(offset));
        }
      } else if (elf_flow_) {
        // The record keeps the module next to the kernel built from it, filed under the
        // superlayer's name.
        info.modules[info.name] = dorv::module(GraphEngine::internal::elf_from_bytes(code));
        info.kernel = std::make_shared<dorv::kernel>(dorv::ext::kernel(hw_context, info.modules[info.name], kernel_name_));
      } else {
        code_bo = dorv::bo(hw_context, code.size(), dorv::bo::cacheable,
                           static_cast<std::uint32_t>(kernel.group_id(kernel_args_.instructions_arg)));
      }
      if (!elf_flow_ && code_bo) {
        KVU_LOG << " KVU runner superlayer subgraph info: " << info.name << ",  sub bo: " << code_bo.address()
                << ",  size: " << code.size();
        code_bo.write(code.data(), code.size(), 0);
        code_bo.sync(dorv::host_to_device, code_bo.size(), 0);
        // Counted from the buffer, not the code: a 32768-byte slice gives 8192 words however short
        // its code is.
        info.instruction_words = static_cast<std::uint32_t>(code_bo.size() / 4);
        info.code_bo = code_bo;
      }
    }
  }

  const auto record = [&](const tarq::Tensor* tensor, bool is_input, int index, const std::string& status) {
    const tarq::Tensor* placed = KernelRunner::resolve_reg_tensor(tensor, kvu_subgraph, is_input);
    const std::uint32_t reg_id =
        placed->has_attr("reg_id") ? static_cast<std::uint32_t>(tensor_int(placed, "reg_id")) : 255;
    // Stricter than the op fallback: an unplaced tensor aborts the build here instead of being
    // left out.
    if (!placed->has_attr("ddr_addr")) {
      // The texts tools match on carry fixed positions.
      throw std::runtime_error(std::string("KvuKernelRunner.hpp: ") + (is_input ? "1276" : "1302") + "] " +
                               (is_input ? "Input" : "Output") + " tensor missing ddr_addr: " + placed->get_name());
    }
    SuperlayerTensor entry;
    entry.fusion_memory_status = status;
    entry.layer_index = static_cast<std::uint32_t>(index);
    entry.reg_id = reg_id;
    entry.name = GraphEngine::to_dump_file_name(tensor->get_name());
    entry.tensor = tensor;
    entry.ddr_addr = static_cast<std::uint64_t>(static_cast<std::int64_t>(tensor_int(placed, "ddr_addr")));
    if (is_input) {
      KVU_LOG << " KVU runner superlayer subgraph input tensor: " << tensor->get_name() << ",  reg_id: " << reg_id
              << ",  ddr_addr: " << entry.ddr_addr;
    } else {
      KVU_LOG << " KVU runner superlayer subgraph output tensor: " << tensor->get_name() << ",  reg_id: " << reg_id
              << ",  ddr_addr: " << entry.ddr_addr << ", output_layer_index: " << entry.layer_index;
    }
    (is_input ? info.inputs : info.outputs).push_back(std::move(entry));
  };
  int k = 0;
  for (const tarq::Tensor* tensor : superlayer->get_input_tensors()) record(tensor, true, input_base + k++, "");
  // One status serves all outputs of the superlayer: the first in its list, or "None" when the
  // attribute is missing or its list is empty.
  std::string status = "None";
  if (superlayer->has_attr("fusion_memory_status")) {
    const auto statuses = superlayer->get_attr<std::vector<std::string>>("fusion_memory_status");
    if (!statuses.empty()) status = statuses.front();
  }
  k = 0;
  for (const tarq::Tensor* tensor : superlayer->get_output_tensors()) record(tensor, false, output_base + k++, status);
  // Appended last, so a throw while recording tensors leaves no half-filled record behind. A
  // partition number without a list throws here.
  dbg_layers_.at(static_cast<std::size_t>(pdi)).push_back(std::move(info));
}
