// KvuKernelRunner: the parameters, the control packet that programs the shim DMA with the
// buffers' device addresses, the prepared runs, and the code register.

#include <cstring>
#include <map>

#include "graph-engine/KvuKernelRunner.hpp"
#include "graph-engine/KvuKernelRunner_internal.hpp"
#include "graph-engine/attr_access.hpp"

namespace GraphEngine {

namespace {

constexpr std::uint32_t kRegisterMask = 0xFFFFF;  // header bits 0 to 19
constexpr std::uint32_t kShimBdAddressFirst = 0x1D008;
constexpr std::uint32_t kShimBdAddressStep = 32;
constexpr std::uint32_t kShimBdCount = 16;

// Goes through memcpy because the packet may be plain char data with no promise of 4-byte
// alignment. The index counts words, not bytes, and is not checked here.
std::uint32_t word_at(const void* packet, std::size_t index) {
  std::uint32_t word;
  std::memcpy(&word, static_cast<const char*>(packet) + 4 * index, 4);
  return word;
}

// Bits 20 and 21 hold the number of data words less one, so an operation carries 1 to 4 of them.
// Header 0x31D004 gives 3: four data words, the first for register 0x1D004.
std::uint32_t data_count(std::uint32_t header) { return (header >> 20) & 0x3; }

// Accepts 0x1D008, 0x1D028 and so on up to 0x1D1E8 (0x1D008 + 15 * 32). The lower bound is tested
// first because the unsigned subtraction would wrap for a smaller register.
bool is_bd_address_register(std::uint32_t reg) {
  return reg >= kShimBdAddressFirst && (reg - kShimBdAddressFirst) % kShimBdAddressStep == 0 &&
         (reg - kShimBdAddressFirst) / kShimBdAddressStep < kShimBdCount;
}

// An operation takes 2 leading words and count + 1 data words. With padding the next one starts on
// a multiple of 8 words: from e = 0 and count = 3 the sum is 6, which is rounded up to 8.
std::size_t next_operation(std::size_t e, std::uint32_t count, bool padded) {
  e += 3 + count;
  return padded ? (e + 7) / 8 * 8 : e;
}

}  // namespace

// Walks the packet with the same stride as patch_control_packet, which reads and writes without
// bounds checks of its own. An empty packet passes. Padding after the last operation may be
// absent: a padded packet of 6 words with count 3 is accepted, since only the real data words must
// be present.
void check_control_packet(const void* packet, std::size_t byte_size, bool padded_operations) {
  const std::size_t n = byte_size / 4;
  for (std::size_t e = 0; e < n;) {
    // The header is word e + 1, the data words e + 2 to e + 2 + count.
    if (e + 1 >= n) {
      GE_THROW(std::runtime_error,
               "Control packet operation at word " << e << " has no header: the packet has " << n << " words");
    }
    const std::uint32_t count = data_count(word_at(packet, e + 1));
    if (e + 2 + count >= n) {
      GE_THROW(std::runtime_error, "Control packet operation at word "
                                       << e << " runs past the end of the packet: " << count + 1
                                       << " data words, the packet has " << n << " words");
    }
    e = next_operation(e, count, padded_operations);
  }
}

// Each address starts out as an offset plus a selector for one of the four bases. Patching
// overwrites the selector and adds the base in place, so the same words must not be patched twice;
// callers start from an unpatched copy.
int patch_control_packet(std::uint64_t input_base, std::uint64_t parameter_base, std::uint64_t output_base,
                         std::uint64_t intermediate_base, std::uint32_t* words, std::uint32_t byte_size,
                         bool padded_operations) {
  // Must come before the loop, which indexes header and data words on the strength of this check.
  check_control_packet(words, byte_size, padded_operations);
  const std::uint64_t bases[4] = {input_base, parameter_base, output_base, intermediate_base};
  const std::size_t n = byte_size / 4;
  for (std::size_t e = 0; e < n;) {
    const std::uint32_t header = words[e + 1];
    const std::uint32_t reg = header & kRegisterMask;
    const std::uint32_t count = data_count(header);
    for (std::uint32_t j = 0; j < count; ++j) {
      // Data word j belongs to register reg + 4 * j, so the register tested here is that of the
      // following word, the high half of the address. With reg 0x1D004, j = 0 tests 0x1D008 and
      // matches, making words e + 2 and e + 3 the pair to patch.
      if (!is_bd_address_register(reg + 4 * (j + 1))) continue;
      std::uint32_t& low = words[e + 2 + j];
      std::uint32_t& high = words[e + 3 + j];
      // Bits 12 to 15 of the high word select the base in the order of the array above. High
      // 0x2001 with low 0x100 is offset 0x100000100 from the output base; if that base is
      // 0x400000000, the words become low 0x100 and high 0x5.
      const std::uint32_t type = (high >> 12) & 0xF;
      std::uint64_t address = (std::uint64_t{high & 0xFFF} << 32) | low;
      // A selector of 4 or more has no base: the address keeps its value, though the selector bits
      // are still cleared below.
      if (type < 4) address += bases[type];
      low = static_cast<std::uint32_t>(address) & ~std::uint32_t{3};
      // Bits 16 to 31 are not part of the address and must survive. The lower 16 bits take address
      // bits 32 to 47, which replaces the selector.
      high = (high & 0xFFFF0000u) | static_cast<std::uint32_t>((address >> 32) & 0xFFFF);
    }
    e = next_operation(e, count, padded_operations);
  }
  return 0;
}

// The v2 attribute wins whenever it is present, even if it names no CODE register; the older one
// is not consulted then. With several CODE entries the first key in string order is returned, so
// "REG_10" comes before "REG_2". An empty string means that none was found.
std::string find_code_register(const tarq::Subgraph* subgraph) {
  using ContextTypes = std::map<std::string, std::string>;
  ContextTypes types;
  if (subgraph->has_attr("reg_id_to_context_type_v2")) {
    types = subgraph->get_attr<ContextTypes>("reg_id_to_context_type_v2");
  } else if (subgraph->has_attr("reg_id_to_context_type")) {
    types = subgraph->get_attr<ContextTypes>("reg_id_to_context_type");
  }
  for (const auto& [reg, type] : types) {
    if (type == "CODE") return reg;
  }
  return "";
}

}  // namespace GraphEngine

using ParameterValues = std::map<std::string, std::vector<char>>;

// The check and the patch must both use this one answer, or they would look for headers at
// different words.
bool KvuKernelRunner::padded_operations() const {
  return GraphEngine::internal::subgraph_attr_or<bool>(subgraph_, "enable_pad_control_packet", true);
}

// Relies on num_args_, which load_parameters sets outside the full ELF flow, so the answer holds
// only after that call.
bool KvuKernelRunner::packet_in_bo_mc() const {
  return need_addr_patch_ && !full_elf_flow_ && kernel_args_.bo_mc_arg < num_args_;
}

// The order matters: the packet is looked up first, which may clear regid_addr_patch_, then
// need_addr_patch_ is derived from it, and only then is bo_mc_ sized.
void KvuKernelRunner::load_parameters() {
  KVU_LOG << "load parameters";
  KVU_LOG << "full_elf_flow_: " << full_elf_flow_;
  if (subgraph_->has_attr("reg_id_to_parameter_value")) {
    KVU_LOG << " KVU runner load parameters from subgraph attr reg_id_to_parameter_value";
    const auto values = subgraph_->get_attr<ParameterValues>("reg_id_to_parameter_value");
    const auto parameters = values.find("REG_0");
    const std::vector<char> none;
    const std::vector<char>& v = parameters != values.end() ? parameters->second : none;
    // Without parameter bytes a 4-byte buffer is still allocated, so that there is a buffer to
    // bind as the parameter argument.
    parameter_ = allocate_dorv_bo(v.empty() ? 4 : v.size(), dorv::bo::host_only, kernel_args_.parameters_arg);
    if (!v.empty()) {
      parameter_.write(v.data(), v.size(), 0);
      parameter_.sync(dorv::host_to_device, parameter_.size(), 0);
    }
    KVU_LOG << " KVU runner parameter size: " << v.size() << ",  bo address: " << parameter_.address();
    const auto packet = values.find(regid_addr_patch_);
    shim_dma_buffer_ = packet != values.end() ? packet->second : std::vector<char>();
    if (shim_dma_buffer_.empty()) {
      // Clearing the register name is what switches patching off: need_addr_patch_ below tests it
      // for emptiness.
      regid_addr_patch_.clear();
      KVU_LOG << " KVU runner shim dma buffer size = 0 ";
    }
  } else {
    KVU_LOG << "load parameters from allocate_dorv_bo " << kernel_args_.parameters_arg;
    parameter_ = allocate_dorv_bo(4, dorv::bo::host_only, kernel_args_.parameters_arg);
  }
  need_addr_patch_ = !regid_addr_patch_.empty() && !elf_flow_;
  // A packet that is patched must hold whole operations.
  if (need_addr_patch_) {
    GraphEngine::check_control_packet(shim_dma_buffer_.data(), shim_dma_buffer_.size(), padded_operations());
  }

  if (!full_elf_flow_) {
    num_args_ = static_cast<std::int32_t>(kupabin_->get_kernel(kernel_name_).get_num_args());
    KVU_LOG << " KVU runner args num = " << num_args_;
    // The argument count had to be read from the kernel first. The packet goes in unpatched here;
    // the addresses are filled in by init_run_obj_patch.
    const bool for_packet = kernel_args_.bo_mc_arg < num_args_ && need_addr_patch_;
    bo_mc_ = allocate_dorv_bo(for_packet ? shim_dma_buffer_.size() : 16, dorv::bo::host_only, kernel_args_.bo_mc_arg);
    // A bo_mc_ not made for the packet keeps its 16 zero bytes: the packet would not fit.
    if (for_packet) bo_mc_.write(shim_dma_buffer_.data(), shim_dma_buffer_.size(), 0);
  }
}

// Writing the unpatched bytes again before each patch restores offsets and selectors, so repeated
// calls do not add the bases twice. shim_dma_buffer_ itself is never patched. The sync comes last,
// or the device would miss the patched words.
void KvuKernelRunner::write_patched_packet(dorv::bo& packet) {
  packet.write(shim_dma_buffer_.data(), shim_dma_buffer_.size(), 0);
  const dorv::bo none;
  const dorv::bo& intermediate = intermediate_.empty() ? none : intermediate_[0];
  GraphEngine::patch_control_packet(input_.address() + GraphEngine::kControlPacketAddressBias,
                                    parameter_.address() + GraphEngine::kControlPacketAddressBias,
                                    output_.address() + GraphEngine::kControlPacketAddressBias,
                                    intermediate.address() + GraphEngine::kControlPacketAddressBias,
                                    packet.map<std::uint32_t*>(), static_cast<std::uint32_t>(shim_dma_buffer_.size()),
                                    padded_operations());
  packet.sync(dorv::host_to_device, packet.size(), 0);
}

// Takes the packet from the subgraph attribute again, for when its content has changed since
// loading. bo_mc_ stays the same buffer, so the prepared runs are not rebuilt.
void KvuKernelRunner::repatch_control_packet() {
  if (!need_addr_patch_ || !packet_in_bo_mc()) return;
  const auto values =
      GraphEngine::internal::subgraph_attr_or<ParameterValues>(subgraph_, "reg_id_to_parameter_value", {});
  const auto packet = values.find(regid_addr_patch_);
  std::vector<char> fresh = packet != values.end() ? packet->second : std::vector<char>();
  // The packet is patched in place in bo_mc_, which was made for the loaded one.
  if (fresh.size() != bo_mc_.size()) {
    KVU_THROW("The control packet of " << regid_addr_patch_ << " changed size from " << bo_mc_.size() << " to "
                                       << fresh.size() << " bytes");
  }
  // Checked before the move, so a malformed packet throws while shim_dma_buffer_ still holds the
  // previous one.
  GraphEngine::check_control_packet(fresh.data(), fresh.size(), padded_operations());
  shim_dma_buffer_ = std::move(fresh);
  write_patched_packet(bo_mc_);
}

// Needs the input, output, parameter and intermediate buffers in place, as it takes their current
// addresses. It can be called again: run_phases does so in each job when mem_reduce_ is above 0.
void KvuKernelRunner::init_run_obj_patch() {
  if (need_addr_patch_ && packet_in_bo_mc()) {
    KVU_LOG << " KVU runner shim DMA patch input_addr: " << input_.address() << ",  outut_addr: " << output_.address()
            << ",  mc_size: " << shim_dma_buffer_.size();
    write_patched_packet(bo_mc_);
  }
  runs_.clear();
  KVU_LOG << "start set arg";
  const KernelArgs& a = kernel_args_;
  for (const dorv::kernel& kernel : pdi_kernels_) {
    dorv::run run(kernel);
    // This kind has a fixed argument layout and ignores the indices in kernel_args_. An
    // intermediate buffer is required: at(0) throws if there is none.
    if (elf_flow_ && elf_flow_kind_ == 0) {
      run.set_arg_at_index(0, std::uint32_t{3});
      run.set_arg_at_index(1, input_);
      run.set_arg_at_index(2, parameter_);
      run.set_arg_at_index(3, output_);
      run.set_arg_at_index(4, intermediate_.at(0));
      run.set_arg_at_index(5, std::uint32_t{0});
      run.set_arg_at_index(6, std::uint32_t{0});
      if (a.bo_mc_arg < num_args_) run.set_arg_at_index(7, bo_mc_);
      KVU_LOG << "start set arg dibe";
    } else if (elf_flow_) {
      KVU_LOG << " KVU runner set arg for elf flow";
      KVU_LOG << " KVU runner set arg for elf flow run0 address: ";
      if (!full_elf_flow_) {
        // Zeros go in first so that arguments without a buffer still have a value; the real
        // buffers then overwrite their own indices. Reversing the order would wipe them.
        for (int i = 1; i <= 7; ++i) {
          run.set_arg_at_index(i, std::uint32_t{0});
          KVU_LOG << " KVU runner set default arg for elf flow run0 arg " << i;
        }
      }
      // An index of -1 means that the kernel takes no such argument, here and in the three tests
      // that follow.
      if (a.input_arg != -1) {
        run.set_arg_at_index(a.input_arg, input_);
        KVU_LOG << " KVU runner set arg for elf flow run0 input address: " << input_.address();
      }
      if (a.parameters_arg != -1) {
        run.set_arg_at_index(a.parameters_arg, parameter_);
        KVU_LOG << " KVU runner set arg for elf flow run0 parameters address: " << parameter_.address();
      }
      if (a.output_arg != -1) {
        run.set_arg_at_index(a.output_arg, output_);
        KVU_LOG << " KVU runner set arg for elf flow run0 output address: " << output_.address();
      }
      if (a.intermediate_arg != -1) {
        KVU_LOG << " intermediate_arg: " << a.intermediate_arg
                << " intermediate_[0].size: " << intermediate_.at(0).size();
        run.set_arg_at_index(a.intermediate_arg, intermediate_.at(0));
        KVU_LOG << " KVU runner set arg for elf flow run0 intermediate address: " << intermediate_.at(0).address();
      }
      if (!full_elf_flow_) run.set_arg_at_index(0, std::uint32_t{3});
      KVU_LOG << "start set arg3";
      KVU_LOG << "start set arg dibe";
    }
    // Outside the ELF flow every argument is bound before each start.
    runs_.push_back(std::move(run));
  }
  // Kept parallel to runs_, with a null entry when profiling is off, because run_phases looks the
  // profiler up by run index.
  kernel_profilers_.clear();
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    kernel_profilers_.push_back(GraphEngine::ENABLE_GRAPH_ENGINE_PROFILING
                                    ? std::make_unique<Profiler>("kernel_" + std::to_string(i), true, "KERNEL")
                                    : nullptr);
  }
}
