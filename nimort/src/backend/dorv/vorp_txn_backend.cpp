/*
 * Drives one kernel run whose arguments are device addresses or buffer objects, and writes those
 * addresses into the control packets of a patch-target buffer as well. The configuration fixes the
 * argument layout, and configure parses the patch blob into a map keyed by argument. Both
 * setup_runs and set_run_arg record buffers in arg_buffers before patching, because the patch step
 * finds its addresses and its target through that map. configure must come before init_kernel,
 * which reads the flow and the ELF bytes, and init_kernel before setup_runs, which refuses to work
 * without a run.
 */
#include "backend/dorv/vorp_txn_backend.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "backend/dorv/dorv_allocator.h"
#include "backend/dorv/dorv_backend.h"
#include "dorv/dorv.h"
#include "utils/errors.h"
#include "utils/logger.h"
#include "utils/text.h"
#include "zav/views.h"

namespace nimort {

// ---------------------------------------------------------------- configuration

namespace {

// An empty attribute counts as absent, so callers use their fallback instead of handing an empty
// text to the number parser.
std::optional<std::string> attribute_text(const zav::ISubgraphView& view, const char* key) {
  std::optional<std::string> text = view.getAttribute(key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

uint64_t unsigned_attribute(const zav::ISubgraphView& view, const char* key, uint64_t fallback) {
  const std::optional<std::string> text = attribute_text(view, key);
  // Base 0 lets the text choose its own base: "0x10" gives 16, "010" gives 8 and "10" gives 10.
  return text ? checked_stoull(*text, nullptr, 0) : fallback;
}

// Signed indices are 32-bit: checked_stol refuses what does not fit.
int32_t signed_attribute(const zav::ISubgraphView& view, const char* key, int32_t fallback) {
  const std::optional<std::string> text = attribute_text(view, key);
  return text ? checked_stol(*text, nullptr, 0) : fallback;
}

// Builds the value byte by byte, so neither host byte order nor the alignment of p matters: bytes
// 01 02 00 00 give 0x0201, which is 513. The caller must have checked that four bytes are
// readable.
uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

VorpTxnConfig read_vorp_txn_config(const zav::ISubgraphView& view, std::string* ctrl_patch_tag,
                                   std::string* elf_tag) {
  VorpTxnConfig config;
  config.use_elf = signed_attribute(view, "vorp.use_elf", 0) != 0;
  // Has to come before the opcode attribute is read, because it only changes the fallback: with
  // the ELF flow on, "vorp.opcode" set to "5" still gives 5, and no attribute gives 3.
  if (config.use_elf) config.opcode = 3;
  config.opcode = unsigned_attribute(view, "vorp.opcode", config.opcode);
  config.ddr_addr_offset = unsigned_attribute(view, "vorp.ddr_addr_offset", config.ddr_addr_offset);
  config.instr_arg_idx = signed_attribute(view, "vorp.instr_arg_idx", config.instr_arg_idx);
  config.instr_size_arg_idx = signed_attribute(view, "vorp.instr_size_arg_idx", config.instr_size_arg_idx);
  config.first_addr_arg_idx = signed_attribute(view, "vorp.first_addr_arg_idx", config.first_addr_arg_idx);
  config.last_addr_arg_idx = signed_attribute(view, "vorp.last_addr_arg_idx", config.last_addr_arg_idx);
  config.patch_target_arg_idx = signed_attribute(view, "vorp.patch_target_arg_idx", config.patch_target_arg_idx);
  if (ctrl_patch_tag != nullptr) *ctrl_patch_tag = view.getAttribute("vorp.ctrl_patch_tag").value_or("");
  if (elf_tag != nullptr) *elf_tag = view.getAttribute("vorp.elf_tag").value_or("");
  return config;
}

// ---------------------------------------------------------------- patch blob

void parse_patch_blob(const std::vector<uint8_t>& blob, CtrlPatches& out) {
  out.patches.clear();
  out.patch_count = 0;
  if (blob.empty()) return;
  if (blob.size() < kCtrlPatchHeaderSize) NIMORT_THROW("VorpTxnBackend - control-packet patch blob is truncated");
  // The size check above keeps this comparison and the header reads at offsets 4 and 8 inside the
  // blob.
  if (std::memcmp(blob.data(), kCtrlPatchMagic, sizeof(kCtrlPatchMagic)) != 0) {
    NIMORT_THROW("VorpTxnBackend - control-packet patch blob has a bad magic");
  }
  const uint32_t version = read_u32(blob.data() + 4);
  if (version != kCtrlPatchVersion) {
    NIMORT_THROW(format_message("VorpTxnBackend - unsupported control-packet patch blob version {}", version));
  }
  // The count comes from the blob itself, so it is held against the real size before the loop
  // reads a record: 3 records need 16 + 3 * 12 = 52 bytes, and a blob of 51 is refused.
  const uint32_t record_count = read_u32(blob.data() + 8);
  // 64-bit: the product cannot wrap.
  if (static_cast<uint64_t>(blob.size()) < kCtrlPatchHeaderSize + kCtrlPatchRecordSize * record_count) {
    NIMORT_THROW(format_message("VorpTxnBackend - control-packet patch blob declares {} records but is only {} bytes",
                                record_count, blob.size()));
  }
  for (uint32_t i = 0; i < record_count; ++i) {
    const uint8_t* p = blob.data() + kCtrlPatchHeaderSize + kCtrlPatchRecordSize * i;
    CtrlPatchRecord record;
    record.patch_offset = read_u32(p);
    record.addend = read_u32(p + 4);
    record.arg_idx = read_u16(p + 8);
    record.field_width = read_u16(p + 10);
    // apply_patches_for_arg writes exactly six bytes per field but checks its bounds with
    // field_width, so another width would let the check and the write disagree.
    if (record.field_width != kCtrlPatchFieldWidth) {
      NIMORT_THROW(format_message("VorpTxnBackend - patch record {} has field width {}, expected {}", i,
                                  record.field_width, kCtrlPatchFieldWidth));
    }
    // Widening a 16-bit index cannot make it negative, so the keys lie between 0 and 65535.
    // Appending keeps blob order, so when two records of one argument name the same offset, the
    // later one decides the final bytes.
    out.patches[static_cast<int32_t>(record.arg_idx)].push_back(record);
  }
  out.patch_count = record_count;
}

// ---------------------------------------------------------------- backend

struct VorpTxnBackend::Impl {
  // Members are destroyed in reverse order of declaration: the run goes before the kernel, module
  // and ELF it was built from, and this reference to the context goes last. Reordering the fields
  // changes that.
  std::shared_ptr<IContext> context;
  std::string kernel_name;
  std::shared_ptr<dorv::elf> elf;
  std::shared_ptr<dorv::module> module;
  dorv::kernel kernel;
  dorv::run run;
  VorpTxnConfig config;
  CtrlPatches patches;
  // The shared references keep bound buffers alive between runs, and patching looks up addresses
  // here long after the binding call has returned.
  std::unordered_map<int32_t, std::shared_ptr<IBuffer>> arg_buffers;

  // Both ends belong to the range: with the defaults 3 and 7, arguments 3, 4, 5, 6 and 7 are
  // address arguments.
  bool in_address_range(int64_t arg) const {
    return arg >= config.first_addr_arg_idx && arg <= config.last_addr_arg_idx;
  }

  std::shared_ptr<IBuffer> buffer_at(int32_t arg) const {
    auto it = arg_buffers.find(arg);
    return it == arg_buffers.end() ? nullptr : it->second;
  }

  void configure(VorpTxnConfig next);
  dorv::bo& require_dorv_bo(const std::shared_ptr<IBuffer>& buffer, int32_t arg) const;
  void bind_instruction(const std::shared_ptr<IBuffer>& buffer);
  void bind_address(int32_t arg, const std::shared_ptr<IBuffer>& buffer);
  std::shared_ptr<IBuffer> patch_target() const { return buffer_at(config.patch_target_arg_idx); }
  void sync_patch_target();
  void apply_patches_for_arg(int32_t arg, bool sync);
  void apply_all_patches();
};

// Both checks run while the old configuration is still in place, so an empty range or a missing
// ELF changes nothing. A range of one argument, with first equal to last, is accepted. The
// existing run is not touched here, so new settings reach the kernel only through later
// init_kernel and setup_runs calls.
void VorpTxnBackend::Impl::configure(VorpTxnConfig next) {
  if (next.last_addr_arg_idx < next.first_addr_arg_idx) {
    NIMORT_THROW("VorpTxnBackend::configure - empty address-arg range");
  }
  if (next.use_elf && next.elf_blob.empty()) {
    NIMORT_THROW("VorpTxnBackend::configure - ELF flow requires a non-empty elf_blob (vorp.elf_tag data missing)");
  }
  config = std::move(next);
  parse_patch_blob(config.ctrl_patch_blob, patches);
  NIMORT_LOG_DEBUG("nimort::VorpTxnBackend::configure",
                   "VorpTxnBackend configured: use_elf={}, opcode={}, ddr_offset=0x{:x}, patches={}",
                   config.use_elf ? 1 : 0, config.opcode, config.ddr_addr_offset, patches.patch_count);
}

// The order of the checks matters: native_handle returns an untyped pointer, which may be read as
// a dorv::bo only once the buffer is known to be an NPU one, and it must be non-null before the
// object behind it is tested. The result refers to that object and is not a copy, so the buffer
// has to stay alive while it is used.
dorv::bo& VorpTxnBackend::Impl::require_dorv_bo(const std::shared_ptr<IBuffer>& buffer, int32_t arg) const {
  if (!buffer) NIMORT_THROW(format_message("VorpTxnBackend - null buffer for kernel_arg_idx={}", arg));
  if (buffer->kind() != DeviceKind::NPU) {
    NIMORT_THROW(format_message("VorpTxnBackend - buffer for kernel_arg_idx={} is not an DORV buffer", arg));
  }
  auto* bo = static_cast<dorv::bo*>(buffer->native_handle());
  if (bo == nullptr) {
    NIMORT_THROW(format_message("VorpTxnBackend - buffer for kernel_arg_idx={} has no native handle", arg));
  }
  if (!*bo) NIMORT_THROW(format_message("VorpTxnBackend - buffer for kernel_arg_idx={} has an invalid dorv::bo", arg));
  return *bo;
}

void VorpTxnBackend::Impl::bind_instruction(const std::shared_ptr<IBuffer>& buffer) {
  dorv::bo& bo = require_dorv_bo(buffer, config.instr_arg_idx);
  const uint64_t bytes = bo.size();
  // One to three bytes are refused as well, since they would give the kernel a length of 0 words.
  if (bytes < 4) NIMORT_THROW("VorpTxnBackend - instruction buffer is empty");
  // The length is that of the whole buffer object, whatever part of it the instructions fill: 4096
  // bytes are passed as 1024 words.
  const uint64_t words = bytes / 4;  // a remainder of bytes is not counted
  run.set_arg_at_index(config.instr_arg_idx, bo);
  run.set_arg_at_index(config.instr_size_arg_idx, words);
  NIMORT_LOG_DEBUG("nimort::VorpTxnBackend::bind_instruction", "VorpTxnBackend bound instruction BO: {} words", words);
}

void VorpTxnBackend::Impl::bind_address(int32_t arg, const std::shared_ptr<IBuffer>& buffer) {
  dorv::bo& bo = require_dorv_bo(buffer, arg);
  if (config.use_elf) {
    run.set_arg_at_index(arg, bo);
  } else {
    // With the default offset 0x80000000, a buffer at device address 0x1000 is passed as
    // 0x80001000. The ELF flow above passes the object without the offset, yet patched fields
    // include the offset in both flows.
    run.set_arg_at_index(arg, static_cast<uint64_t>(config.ddr_addr_offset + bo.address()));
  }
}

void VorpTxnBackend::Impl::sync_patch_target() {
  if (std::shared_ptr<IBuffer> target = patch_target()) target->sync_to_device();
}

// Writes the address of one argument's buffer into each field that its records name. Passing false
// for sync lets apply_all_patches go through every argument and synchronise the target once at the
// end.
void VorpTxnBackend::Impl::apply_patches_for_arg(int32_t arg, bool sync) {
  auto list = patches.patches.find(arg);
  if (list == patches.patches.end() || list->second.empty()) return;
  const std::shared_ptr<IBuffer> target = patch_target();
  if (!target) return;  // nothing to patch into yet
  const std::shared_ptr<IBuffer> buffer = buffer_at(arg);
  // Reached only when records exist and a target is bound. Skipping the argument here would leave
  // the device an address field that was never filled or belongs to an earlier buffer.
  if (!buffer) {
    NIMORT_THROW(
        format_message("VorpTxnBackend - control packet references kernel arg {} but no buffer is bound to it", arg));
  }
  const uint64_t address = config.ddr_addr_offset + require_dorv_bo(buffer, arg).address();
  auto* bytes = static_cast<uint8_t*>(target->data());
  if (bytes == nullptr) NIMORT_THROW("VorpTxnBackend - patch target buffer is not host-mapped");
  const uint64_t tsize = target->size();
  for (const CtrlPatchRecord& record : list->second) {
    // 64-bit: an offset near the top of 32 bits cannot wrap past the check.
    if (static_cast<uint64_t>(record.patch_offset) + record.field_width > tsize) {
      NIMORT_THROW(format_message("VorpTxnBackend - patch at offset {} runs past the {}-byte patch target",
                                  record.patch_offset, tsize));
    }
    // The sum replaces the field and does not build on its old content, so applying the same
    // patches again gives the same bytes.
    const uint64_t value = address + record.addend;  // wraps; bits 48 to 63 are dropped
    uint8_t* field = bytes + record.patch_offset;
    // Low byte first, one byte at a time, so the field needs no alignment: address 0x80001000 with
    // addend 0x20 gives 0x80001020, stored as 20 10 00 80 00 00.
    for (int b = 0; b < 4; ++b) field[b] = static_cast<uint8_t>(value >> (8 * b));
    field[4] = static_cast<uint8_t>(value >> 32);
    field[5] = static_cast<uint8_t>(value >> 40);
  }
  if (sync) sync_patch_target();
}

void VorpTxnBackend::Impl::apply_all_patches() {
  if (patches.patches.empty()) return;
  for (const auto& entry : patches.patches) apply_patches_for_arg(entry.first, false);
  sync_patch_target();
  NIMORT_LOG_DEBUG("nimort::VorpTxnBackend::apply_all_patches", "VorpTxnBackend applied {} control-packet patches",
                   patches.patch_count);
}

VorpTxnBackend::VorpTxnBackend(std::shared_ptr<IContext> context)
    : Backend(std::move(context), nullptr), impl_(std::make_unique<Impl>()) {
  // The parameter has been moved into the base class, so the checks must use context_. They come
  // before createAllocator, which therefore gets a non-null NPU context.
  if (!context_) NIMORT_THROW("Context must not be null");
  if (context_->device_kind() != DeviceKind::NPU) NIMORT_THROW("VorpTxnBackend requires NPU device context");
  impl_->context = context_;
  allocator_ = createAllocator(context_);
  NIMORT_LOG_INFO("nimort::VorpTxnBackend::VorpTxnBackend", "VorpTxnBackend initialized with injected context");
}

VorpTxnBackend::~VorpTxnBackend() {
  NIMORT_LOG_TRACE("nimort::VorpTxnBackend::~VorpTxnBackend", "VorpTxnBackend destroyed");
}

void VorpTxnBackend::configure(VorpTxnConfig config) { impl_->configure(std::move(config)); }

const CtrlPatches& VorpTxnBackend::patches() const { return impl_->patches; }

void VorpTxnBackend::init_kernel(const std::string& kernel_name) {
  const char* const where = "nimort::VorpTxnBackend::init_kernel";
  if (kernel_name.empty()) NIMORT_THROW("Kernel name must not be empty");
  dorv::hw_context* hw = impl_->context->hw_context();
  if (hw == nullptr) NIMORT_THROW("Context does not provide hw_context (not an DORV context?)");
  if (impl_->context->device_kind() != DeviceKind::NPU) {
    NIMORT_THROW("Device kind is not supported by VorpTxnBackend in VorpTxnBackend::init_kernel");
  }
  const bool use_elf = impl_->config.use_elf;
  std::shared_ptr<dorv::elf> elf;
  std::shared_ptr<dorv::module> module;
  dorv::kernel kernel;
  try {
    if (use_elf) {
      const std::vector<uint8_t>& blob = impl_->config.elf_blob;
      // Building the string from an iterator range keeps the zero bytes that binary ELF data
      // contains.
      std::istringstream stream(std::string(blob.begin(), blob.end()));
      elf = std::make_shared<dorv::elf>(stream);
      module = std::make_shared<dorv::module>(*elf);
      kernel = dorv::ext::kernel(*hw, *module, kernel_name);
    } else {
      kernel = dorv::kernel(*hw, kernel_name);
    }
  } catch (const std::exception& e) {
    NIMORT_LOG_ERROR(where, "Exception initializing txn kernel: {}", e.what());
    throw;
  }
  // Made from the local kernel before a member changes, so a failure here also leaves the earlier
  // kernel and run in place. Arguments were set on the earlier run object, so setup_runs has to
  // follow each init_kernel.
  dorv::run run(kernel);
  impl_->kernel_name = kernel_name;
  impl_->elf = std::move(elf);
  impl_->module = std::move(module);
  impl_->kernel = std::move(kernel);
  impl_->run = std::move(run);
  NIMORT_LOG_INFO(where, "VORP txn kernel initialized: {}{}", kernel_name, use_elf ? " (ELF/module)" : " (raw txn)");
}

void VorpTxnBackend::setup_runs(const std::vector<std::shared_ptr<IBuffer>>& buffers) {
  Impl& s = *impl_;
  if (!s.run) NIMORT_THROW("VorpTxnBackend::setup_runs - init_kernel() not called");
  s.arg_buffers.clear();
  for (const std::shared_ptr<IBuffer>& buffer : buffers) {
    // Null entries and negative indices are skipped, and when two buffers carry the same index,
    // the later one in the list is kept.
    if (buffer && buffer->info().kernel_arg_idx >= 0) s.arg_buffers[buffer->info().kernel_arg_idx] = buffer;
  }
  s.run.set_arg_at_index(0, static_cast<uint64_t>(s.config.opcode));
  // 64-bit counter: a range ending at the largest index still ends.
  const int64_t first = s.config.first_addr_arg_idx;
  const int64_t last = s.config.last_addr_arg_idx;
  if (s.config.use_elf) {
    s.run.set_arg_at_index(s.config.instr_arg_idx, uint64_t{0});
    s.run.set_arg_at_index(s.config.instr_size_arg_idx, uint64_t{0});
    for (int64_t i = first; i <= last; ++i) {
      const auto arg = static_cast<int32_t>(i);
      const std::shared_ptr<IBuffer> buffer = s.buffer_at(arg);
      // Gaps are not allowed: with the default range, a list that lacks a buffer for argument 5
      // fails here even if the other four are present.
      if (!buffer) NIMORT_THROW(format_message("VorpTxnBackend::setup_runs - no buffer for arg {}", arg));
      s.bind_address(arg, buffer);
    }
  } else {
    const std::shared_ptr<IBuffer> instructions = s.buffer_at(s.config.instr_arg_idx);
    if (!instructions) {
      NIMORT_THROW(format_message("VorpTxnBackend::setup_runs - no instruction buffer at kernel_arg_idx={}",
                                  s.config.instr_arg_idx));
    }
    s.bind_instruction(instructions);
    for (int64_t i = first; i <= last; ++i) {
      const auto arg = static_cast<int32_t>(i);
      const std::shared_ptr<IBuffer> buffer = s.buffer_at(arg);
      if (!buffer) NIMORT_THROW(format_message("VorpTxnBackend::setup_runs - no buffer for address arg {}", arg));
      s.bind_address(arg, buffer);
    }
  }
  // Comes after the map is filled, because a record may name an argument outside the address range
  // and its buffer is found only there.
  s.apply_all_patches();
  NIMORT_LOG_INFO("nimort::VorpTxnBackend::setup_runs", "VORP txn run configured with {} buffers",
                  s.arg_buffers.size());
}

void VorpTxnBackend::set_run_arg(int32_t kernel_arg_idx, const std::shared_ptr<IBuffer>& buffer) {
  Impl& s = *impl_;
  const int32_t arg = kernel_arg_idx;
  if (!buffer) NIMORT_THROW(format_message("VorpTxnBackend::set_run_arg - null buffer for kernel_arg_idx={}", arg));
  // Stored before the patch calls below, which look the buffer up by index and would otherwise
  // write the address of the previous one.
  s.arg_buffers[arg] = buffer;
  const bool address_arg = arg != s.config.instr_arg_idx && s.in_address_range(arg);
  if (arg == s.config.instr_arg_idx) {
    // The ELF flow keeps the 0 that setup_runs bound there.
    if (!s.config.use_elf) s.bind_instruction(buffer);
  } else if (address_arg) {
    s.bind_address(arg, buffer);
  } else {
    s.run.set_arg_at_index(arg, s.require_dorv_bo(buffer, arg));
  }
  // The target must always hold the current addresses: a new target gets every field,
  // another argument its own.
  if (arg == s.config.patch_target_arg_idx) {
    // With the defaults, argument 7 is both the last address argument and the patch target, so it
    // is first bound like any address argument and then filled with every patch.
    s.apply_all_patches();
  } else {
    s.apply_patches_for_arg(arg, true);
  }
  if (address_arg) {
    NIMORT_LOG_DEBUG("nimort::VorpTxnBackend::set_run_arg", "VorpTxnBackend re-bound address arg {}", arg);
  }
}

void VorpTxnBackend::execute() {
  const char* const where = "nimort::VorpTxnBackend::execute";
  const std::string& name = impl_->kernel_name;
  NIMORT_LOG_DEBUG(where, "Executing VORP txn kernel: {}", name);
  try {
    // The same run object is started on each call, so arguments stay as setup_runs and set_run_arg
    // left them, and only changed ones need binding again.
    impl_->run.start();
    const dorv::run::state state = impl_->run.wait2(std::chrono::milliseconds(0));
    // A run that ends in any other state did not produce its outputs.
    if (state != dorv::run::state::completed) {
      NIMORT_THROW(format_message("VORP txn kernel '{}' ended in state {}", name, dorv_run_state_name(state)));
    }
  } catch (const std::exception& e) {
    NIMORT_LOG_ERROR(where, "Exception executing txn kernel: {}", e.what());
    throw;
  }
  NIMORT_LOG_INFO(where, "VORP txn kernel execution complete: {}", name);
}

}  // namespace nimort
