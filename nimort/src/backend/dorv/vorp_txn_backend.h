#pragma once

// Transaction-flow kernels of the vorp family. The kernel is a fixed device program that
// executes an instruction stream in a buffer (raw transaction flow) or a control-code ELF
// (ELF flow), and finds every data buffer through device addresses it receives as
// arguments or reads from control packets. The runner chooses this backend for subgraphs
// whose attribute "vorp.flow" is "txn".
//
// Kernel arguments (defaults; every index is configurable):
//   0                     opcode, 8-byte value (2; 3 in the ELF flow)
//   instr_arg_idx (1)     raw: the instruction buffer; ELF: the value 0
//   instr_size_arg_idx (2) raw: its length in 32-bit words; ELF: the value 0
//   first_addr_arg_idx (3) .. last_addr_arg_idx (7)
//                         raw: ddr_addr_offset + the buffer's device address (8-byte
//                         value); ELF: the buffer object
//   patch_target_arg_idx (7) the buffer whose control packets receive device addresses,
//                         as the control-packet patch blob says
//
// Control-packet patch blob ("VPAT", little-endian): a 16-byte header (magic "VPAT",
// version 1, record count, a reserved word) and 12-byte records (patch offset, addend,
// kernel argument index, field width 6); bytes after the last record are ignored. Each
// record names a 48-bit little-endian field of the patch target that receives
// ddr_addr_offset + the device address of the argument's buffer + the addend.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/interfaces.h"

namespace zav {
class ISubgraphView;
}

namespace nimort {

struct VorpTxnConfig {
  uint64_t opcode = 2;
  bool use_elf = false;
  std::vector<uint8_t> elf_blob;  // loaded by the caller from the "vorp.elf_tag" entry
  uint64_t ddr_addr_offset = 0x80000000ull;
  int32_t instr_arg_idx = 1;
  int32_t instr_size_arg_idx = 2;
  int32_t first_addr_arg_idx = 3;
  int32_t last_addr_arg_idx = 7;
  int32_t patch_target_arg_idx = 7;
  std::vector<uint8_t> ctrl_patch_blob;  // loaded by the caller from the "vorp.ctrl_patch_tag" entry
};

// The configuration the subgraph's attributes give, with empty byte strings:
// "vorp.use_elf" (an integer, not 0 is true; it makes the opcode default 3),
// "vorp.opcode", "vorp.ddr_addr_offset" (unsigned 64-bit), then "vorp.instr_arg_idx",
// "vorp.instr_size_arg_idx", "vorp.first_addr_arg_idx", "vorp.last_addr_arg_idx",
// "vorp.patch_target_arg_idx" (signed 32-bit). An absent or empty attribute keeps the
// default; otherwise the text is read with automatic base ("0x" hexadecimal, a leading
// "0" octal, else decimal) and what follows the number is ignored. A text without digits
// throws std::invalid_argument "invalid stoull argument" / "invalid stol argument", a
// value outside the type std::out_of_range "stoull argument out of range" / "stol
// argument out of range". The tag outputs, when given, receive "vorp.ctrl_patch_tag" and
// "vorp.elf_tag" (empty when absent).
VorpTxnConfig read_vorp_txn_config(const zav::ISubgraphView& view, std::string* ctrl_patch_tag = nullptr,
                                   std::string* elf_tag = nullptr);

// One record of a control-packet patch blob.
struct CtrlPatchRecord {
  uint32_t patch_offset = 0;
  uint32_t addend = 0;
  uint16_t arg_idx = 0;
  uint16_t field_width = 0;
  bool operator==(const CtrlPatchRecord&) const = default;
};

inline constexpr char kCtrlPatchMagic[4] = {'V', 'P', 'A', 'T'};
inline constexpr uint32_t kCtrlPatchVersion = 1;
inline constexpr uint64_t kCtrlPatchHeaderSize = 16;
inline constexpr uint64_t kCtrlPatchRecordSize = 12;
inline constexpr uint16_t kCtrlPatchFieldWidth = 6;

// The parsed blob: each argument's records in blob order, arguments visited in
// ascending order; `patch_count` is the record count of the last blob parsed whole.
struct CtrlPatches {
  std::map<int32_t, std::vector<CtrlPatchRecord>> patches;
  uint32_t patch_count = 0;
};

// Parses the blob into `out`, which it clears first. An empty blob gives no patches. On
// an error `out` keeps the records accepted before it and a count of 0.
void parse_patch_blob(const std::vector<uint8_t>& blob, CtrlPatches& out);

// Runs a transaction-flow kernel through the device runtime on a DORV context.
// Calling order: constructor, configure, init_kernel, setup_runs, then per run any
// set_run_arg or bind_run_arg and execute. Buffers are not synchronised here except the
// patch target after patching: the caller synchronises inputs and outputs.
class VorpTxnBackend final : public Backend {
 public:
  // Gets its allocator from createAllocator.
  explicit VorpTxnBackend(std::shared_ptr<IContext> context);
  ~VorpTxnBackend() override;

  // Replaces configuration and patches: checks the address range and the ELF, then
  // parses the patch blob.
  void configure(VorpTxnConfig config);

  // Makes the kernel (from the ELF's module in the ELF flow, by name on the hardware
  // context in the raw flow) and its run. A failed call leaves the earlier kernel.
  void init_kernel(const std::string& kernel_name) override;
  // Forgets earlier bindings, keeps each non-empty buffer by its record's kernel
  // argument index (0 or more), binds the opcode, instruction and address arguments and
  // writes every patch into the patch target, which it synchronises once.
  void setup_runs(const std::vector<std::shared_ptr<IBuffer>>& buffers) override;
  // Re-binds one argument: the instruction argument as setup_runs binds it (in the ELF
  // flow it keeps the value 0 and binds nothing), an address argument as setup_runs
  // binds it, any other the buffer object. Then the argument's patched fields are
  // rewritten and the patch target synchronised; re-binding the patch target itself
  // writes every patch into the new target.
  void set_run_arg(int32_t kernel_arg_idx, const std::shared_ptr<IBuffer>& buffer) override;
  // Starts the run and waits for it; throws unless it completes.
  void execute() override;
  BackendKind kind() const override { return BackendKind::DORV; }
  std::vector<DeviceKind> supported_device_kinds() const override { return {DeviceKind::NPU}; }
  bool supports_device_kind(DeviceKind kind) const override { return kind == DeviceKind::NPU; }

  // The patches of the last configure.
  const CtrlPatches& patches() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimort
