#pragma once

// Compact descriptions of archives for the super subgraph runner, turned into archives by
// the test-archive builder: ops (one subgraph each, with its kernel name, an optional
// control-code ELF written by the emulator's writer and its kernel arguments), variants
// (super subgraphs listing ops, with ports and attributes), global buffers and data
// records (inline, zlib and file const data).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zav_archive_builder.h"

namespace nimort::testing {

// Buffer tags of the archive.
inline constexpr int32_t kTagInput = 0;
inline constexpr int32_t kTagOutput = 1;
inline constexpr int32_t kTagScratch = 2;
inline constexpr int32_t kTagConst = 3;
inline constexpr int32_t kTagScalar = 4;
inline constexpr int32_t kTagExt0 = 5;

struct FixtureArg {
  int32_t tag = kTagInput;
  int32_t dorv_idx = 0;
  uint64_t offset = 0;  // inside the named buffer
  uint64_t size = 0;
  std::optional<std::string> state_idx;  // "pq.state_idx"
  std::optional<std::string> step;       // "pq.step"

  FixtureArg(int32_t tag_in, int32_t dorv_idx_in, uint64_t offset_in, uint64_t size_in,
             std::optional<std::string> state_idx_in = std::nullopt, std::optional<std::string> step_in = std::nullopt)
      : tag(tag_in),
        dorv_idx(dorv_idx_in),
        offset(offset_in),
        size(size_in),
        state_idx(std::move(state_idx_in)),
        step(std::move(step_in)) {}
};

struct FixtureOp {
  std::string name;    // the subgraph's name
  std::string kernel;  // kernel name
  // An ELF listing the kernel, stored inline as data record elf_tag(name).
  bool has_elf = true;
  std::vector<uint8_t> elf_checksum;  // stored with the ELF record; empty: none
  std::vector<FixtureArg> args;
  // Further kernels the ELF lists (kernels of ops without an ELF of their own).
  std::vector<std::string> elf_kernels = {};
  // The member's ports: their transform infos.
  std::vector<zav::testing::PortDesc> inputs = {};
  std::vector<zav::testing::PortDesc> outputs = {};
};

struct FixturePort {
  uint64_t offset = 0;
  uint64_t size = 0;
};

struct FixtureVariant {
  std::string name;
  std::vector<uint32_t> ops;  // indices into SuperArchive::ops, in run order
  std::vector<FixturePort> inputs;
  std::vector<FixturePort> outputs;
  std::vector<zav::testing::AttributeDesc> attributes;
};

struct SuperArchive {
  std::vector<FixtureOp> ops;
  std::vector<FixtureVariant> variants;
  std::vector<zav::testing::BufferDesc> global_buffers;
  std::vector<zav::testing::DataDesc> data;                  // besides the ELFs
  std::vector<zav::testing::AttributeDesc> attributes = {};  // of the archive
};

// The data tag of an op's ELF.
std::string elf_tag(const std::string& op_name);
// The ELF bytes the fixture stores for kernels.
std::vector<uint8_t> fixture_elf(const std::vector<std::string>& kernels);
inline std::vector<uint8_t> fixture_elf(const std::string& kernel) {
  return fixture_elf(std::vector<std::string>{kernel});
}
// The ELF of an op: its kernel, then its further ELF kernels.
std::vector<uint8_t> op_elf(const FixtureOp& op);

// 8 bytes: the FNV-1a 64 of the bytes, least significant first.
std::vector<uint8_t> fnv_checksum(const std::vector<uint8_t>& bytes);

// A global buffer record of a tag and size.
zav::testing::BufferDesc global_buffer(int32_t tag, uint64_t size);
// A global "const" record over data ranges (source type ConstInitialized by default).
zav::testing::BufferDesc const_buffer(uint64_t size, std::vector<zav::testing::CopyRangeDesc> ranges,
                                      uint8_t source_type = 2);
// A range of the whole data record `tag` at destination 0.
zav::testing::CopyRangeDesc whole_range(const std::string& tag, uint64_t size);
// Data records. Inline: recorded size = the stored (encoded) length. File: the name is
// relative to the runner's root directory.
zav::testing::DataDesc inline_data(const std::string& tag, const std::vector<uint8_t>& bytes,
                                   std::vector<uint8_t> checksum = {});
zav::testing::DataDesc zlib_data(const std::string& tag, const std::vector<uint8_t>& bytes,
                                 std::vector<uint8_t> checksum = {});
zav::testing::DataDesc file_data(const std::string& tag, const std::string& file_name, int64_t recorded_size,
                                 std::vector<uint8_t> checksum = {}, std::optional<std::string> compression = {});

// A whole file written from bytes, and read back.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_bytes(const std::string& path);

// Bytes 0, 1, 2, ... (mod 251) after `seed`.
std::vector<uint8_t> pattern_bytes(size_t size, uint8_t seed = 0);

// Two variants over three ops:
//   ops: 0 "embed" (kernel "k_embed", ELF): input[0,64) idx 0, const[0,32) idx 1, output[0,64) idx 2
//        1 "attn" (kernel "k_attn", ELF with a stored checksum): ext0 at 16 size 64 idx 3 with
//          state index 0 and step 64, scratch[0,128) idx 0
//        2 "head" (kernel "k_head", no ELF; the ELF of "embed" lists it): scratch[0,128) idx 0,
//          output[64,64) idx 1
//   variants: "seq_128_" = ops 0, 1, 2 with stage ids "0,0,1", input port [0,64),
//             output ports [0,64) and [64,64); "seq_64_" = ops 0, 2, input port at 64 of
//             size 0, output port [0,64)
//   globals: input 256, output 128, scratch 0, ext0 64, const of 32 inline bytes
//            (pattern_bytes(32, 7), data record "wts")
SuperArchive sample_super_archive();

// Two variants whose one op copies its argument 0 into its argument 1 (kernel
// "emu.copy"), chosen by the archive's "pq.dynshape_legend" "seq:0:1":
//   ops: 0 "copy_a": input[0,128) idx 0, output[0,128) idx 1, const[0,16) idx 2, a scalar
//          idx 3 at offset 8 with state index 0 and step 4
//        1 "copy_b": input[128,64) idx 0, output[64,64) idx 1, const[0,16) idx 2
//   variants: "seq_128_" = op 0 with input port [0,128), output port [0,128);
//             "seq_64_" = op 1 with input port [128,64), output port [64,64)
//   globals: input 256, output 128, const of 16 inline bytes (pattern_bytes(16, 3),
//            data record "wts")
// Both ELFs list "emu.copy": equal bytes, one checksum.
SuperArchive copy_archive();

// One variant "seq_1_" over two ops:
//   0 "mark" (kernel `paged_kernel`, paged): ext0 of size 8 idx 0 with state index 0 and
//     step 8; ext1[0,4) idx 1
//   1 "head" (kernel "emu.copy"): input[0,16) idx 0, output[0,16) idx 1
// No ports; globals input 64, output 64, const of 16 inline bytes.
SuperArchive page_archive(const std::string& paged_kernel);

zav::testing::ArchiveDesc to_archive_desc(const SuperArchive& archive);
std::vector<uint8_t> build_super_archive(const SuperArchive& archive);

}  // namespace nimort::testing
