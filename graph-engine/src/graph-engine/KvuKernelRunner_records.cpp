// KvuKernelRunner: superlayer record 0 with the marks on the runner's tensors, and the
// instruction buffers.

#include "graph-engine/KvuKernelRunner.hpp"
#include "graph-engine/KvuKernelRunner_internal.hpp"
#include "graph-engine/attr_access.hpp"
#include "tarq/op/op.h"

using GraphEngine::internal::tensor_int;

// Replaces the characters that act as separators in paths, so the name stays one file in one
// directory: "conv/out:0" becomes "conv_out_0.bin".
std::string GraphEngine::to_dump_file_name(const std::string& name) {
  std::string file = name;
  for (char& c : file) {
    if (c == '/' || c == ':') c = '_';
  }
  return file + ".bin";
}

// Record 0 stands for the whole subgraph, and each PDI gets its own copy of it. run_pdi relies on
// this: it takes the name and workload from index 0 and starts its superlayer loops at index 1.
void KvuKernelRunner::build_record_zero() {
  SuperlayerInfo record;
  record.name = subgraph_->get_name();
  record.workload = GraphEngine::internal::subgraph_attr_or<std::uint64_t>(subgraph_, "workload", 0);
  const auto add = [](std::vector<SuperlayerTensor>& list, const tarq::Tensor* tensor, const char* missing) {
    if (!tensor->has_attr("ddr_addr") || !tensor->has_attr("reg_id")) KVU_THROW(missing << tensor->get_name());
    SuperlayerTensor entry;
    // The position in its own list, taken before the push, so inputs and outputs are each numbered
    // from 0.
    entry.layer_index = static_cast<std::uint32_t>(list.size());
    entry.reg_id = static_cast<std::uint32_t>(tensor_int(tensor, "reg_id"));
    entry.name = GraphEngine::to_dump_file_name(tensor->get_name());
    // A plain pointer: the tensor stays owned by the runner's list and must outlive the record.
    entry.tensor = tensor;
    // Going through int64 sign-extends a negative value: -4 becomes 0xFFFFFFFFFFFFFFFC.
    entry.ddr_addr = static_cast<std::uint64_t>(static_cast<std::int64_t>(tensor_int(tensor, "ddr_addr")));
    list.push_back(std::move(entry));
  };
  for (const std::unique_ptr<tarq::Tensor>& tensor : owned_input_tensors_) {
    tensor->set_attr("buffer_type", std::int32_t{2});
    // Stores the address of the member itself, so the attribute is valid only as long as this
    // runner stays where it is.
    tensor->set_attr("parent_bo", &input_);
    add(record.inputs, tensor.get(), "Input tensor missing reg_id or ddr_addr: ");
  }
  for (const std::unique_ptr<tarq::Tensor>& tensor : owned_output_tensors_) {
    tensor->set_attr("buffer_type", std::int32_t{2});
    tensor->set_attr("parent_bo", &output_);
    add(record.outputs, tensor.get(), "Output tensor missing reg_id or ddr_addr: ");
  }
  // Replaces whatever was there, leaving exactly one record per PDI.
  dbg_layers_.assign(static_cast<std::size_t>(pdi_count_), std::vector<SuperlayerInfo>{record});

  const tarq::Subgraph* root = subgraph_->get_root();
  if (root->has_attr("enable_ddr_memory_planner")) {
    enable_ddr_memory_planner_ = root->get_attr<bool>("enable_ddr_memory_planner");
    KVU_LOG << "enable_ddr_memory_planner " << enable_ddr_memory_planner_;
  }
  for (const tarq::Op* op : subgraph_->get_ops()) KVU_LOG << " op name: " << op->get_name();
  // The ELF flow runs no superlayer on its own.
  if (elf_flow_) debug_mode_ = false;
}

// Comparing against available - offset avoids the overflow that offset + size could have, and the
// first test keeps that subtraction from wrapping. With 4096 bytes available, offset 4000 and size
// 96 fit, while size 97 throws.
void KvuKernelRunner::check_fits_bo_sram(std::uint64_t offset, std::uint64_t size) const {
  const std::uint64_t available = instruction_bo_.size();
  if (offset > available || size > available - offset) {
    KVU_THROW("Instruction bytes [" << offset << ", " << offset + size << ") do not fit in bo_sram of " << available
                                    << " bytes");
  }
}

// Debug mode needs nothing from here because run_pdi then uses the code buffer of each superlayer
// record.
void KvuKernelRunner::create_instruction_buffers() {
  if (debug_mode_) return;
  const bool shared = attrs_->has_attr("bo_sram");
  if (shared) {
    KVU_LOG << " KVU runner create with bo_sram";
    const dorv::bo* sram = attrs_->get_attr<dorv::bo*>("bo_sram");
    if (sram == nullptr) KVU_THROW("bo_sram is a null buffer object");
    instruction_bo_ = *sram;
  } else if (!elf_flow_) {
    instruction_bo_ = dorv::bo(hw_context_, static_cast<std::size_t>(instruction_total_), dorv::bo::cacheable,
                               memory_group(kernel_args_.instructions_arg));
    KVU_LOG << " KVU runner instruction without default_initialize, bo address: " << instruction_bo_.address()
            << ",  bo size: " << instruction_bo_.size();
  }
  // Tested before the ELF flow, so the slices are also created when both flags are set.
  if (en_pdi_) {
    create_pdi_instruction_slices();
    return;
  }
  if (elf_flow_) return;

  const std::vector<char>& code = mc_codes_.at(0);
  // Only a buffer handed in from outside is checked, since its size was not chosen here.
  if (shared) check_fits_bo_sram(0, code.size());
  instruction_bos_.push_back(instruction_bo_);
  if (!code.empty()) instruction_bo_.write(code.data(), code.size(), 0);
  instruction_bo_.sync(dorv::host_to_device, instruction_bo_.size(), 0);
  if (has_fast_pm_mc_code_offset_) {
    // The short stream that fast-PM runlists use after their first build.
    if (fast_pm_mc_code_offset_ > code.size()) {
      // Past this test the subtraction below cannot wrap.
      KVU_THROW("fast_pm_mc_code_offset " << fast_pm_mc_code_offset_ << " lies past the " << code.size()
                                          << " bytes of mc_code");
    }
    const std::size_t offset = static_cast<std::size_t>(fast_pm_mc_code_offset_);
    // Holds just the tail of the code: with 1000 bytes and offset 800 it gets the last 200.
    // instruction_bo_ now names this buffer, while the full stream stays reachable through
    // instruction_bos_.
    instruction_bo_ =
        dorv::bo(hw_context_, code.size() - offset, dorv::bo::cacheable, memory_group(kernel_args_.instructions_arg));
    fast_pm_instruction_bos_.push_back(instruction_bo_);
    if (offset < code.size()) instruction_bo_.write(code.data() + offset, code.size() - offset, 0);
    instruction_bo_.sync(dorv::host_to_device, instruction_bo_.size(), 0);
  }
}
