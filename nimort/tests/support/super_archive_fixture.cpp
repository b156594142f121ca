/*
 * Turns compact descriptions of ops, variants and buffers into archive bytes for the runner's
 * tests. The small helpers make buffer and data records, the three sample functions combine them
 * into a SuperArchive, and to_archive_desc expands that into the builder's description, which
 * build_super_archive encodes. Ops and variants are tied together by position, ELFs and const data
 * by tag, so reordering ops or renaming a tag must be followed through wherever it is used.
 */
#include "super_archive_fixture.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "dorv/formats.h"

namespace nimort::testing {

using zav::testing::AttributeDesc;
using zav::testing::BufferDesc;
using zav::testing::CopyRangeDesc;
using zav::testing::DataDesc;

std::string elf_tag(const std::string& op_name) { return "elf." + op_name; }

std::vector<uint8_t> fixture_elf(const std::vector<std::string>& kernels) {
  const std::vector<char> bytes = dorv::format::write_control_elf({kernels, {}});
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> op_elf(const FixtureOp& op) {
  // The op's own kernel comes first: "embed" in the sample archive yields {"k_embed", "k_head"}.
  std::vector<std::string> kernels = {op.kernel};
  kernels.insert(kernels.end(), op.elf_kernels.begin(), op.elf_kernels.end());
  return fixture_elf(kernels);
}

std::vector<uint8_t> fnv_checksum(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  // XOR comes before the multiplication, which wraps modulo 2^64. Empty input leaves the start
  // value, so its checksum is the bytes 25 23 22 84 e4 9c f2 cb.
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  std::vector<uint8_t> out(8);
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(h >> (8 * i));
  return out;
}

BufferDesc global_buffer(int32_t tag, uint64_t size) {
  BufferDesc b;
  b.buffer_tag = tag;
  b.size = size;
  return b;
}

// The size is stored as given and not compared with the ranges, so the caller keeps the two
// consistent.
BufferDesc const_buffer(uint64_t size, std::vector<CopyRangeDesc> ranges, uint8_t source_type) {
  BufferDesc b = global_buffer(kTagConst, size);
  b.source_type = source_type;
  b.data_ranges = std::move(ranges);
  return b;
}

CopyRangeDesc whole_range(const std::string& tag, uint64_t size) { return CopyRangeDesc{tag, size, 0, 0, "", 0}; }

DataDesc inline_data(const std::string& tag, const std::vector<uint8_t>& bytes, std::vector<uint8_t> checksum) {
  return DataDesc{
      tag, true, std::nullopt, bytes, std::nullopt, static_cast<int64_t>(bytes.size()), std::move(checksum)};
}

DataDesc zlib_data(const std::string& tag, const std::vector<uint8_t>& bytes, std::vector<uint8_t> checksum) {
  std::vector<uint8_t> packed = zav::testing::zlib_compress(bytes);
  // Taken before packed is moved into the record below; the size is the compressed length, not
  // that of the input.
  const auto recorded = static_cast<int64_t>(packed.size());
  return DataDesc{tag, true, std::nullopt, std::move(packed), std::string("zlib"), recorded, std::move(checksum)};
}

// Makes the record but no file; a test writes that itself, for example with write_bytes. The
// recorded size is the caller's and is not checked against the file.
DataDesc file_data(const std::string& tag, const std::string& file_name, int64_t recorded_size,
                   std::vector<uint8_t> checksum, std::optional<std::string> compression) {
  return DataDesc{tag, true, file_name, std::nullopt, std::move(compression), recorded_size, std::move(checksum)};
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also ends up here, because writing to a stream that did not open leaves it
  // failed.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty vector rather than throwing.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> pattern_bytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size);
  // With seed 7 the bytes run 7, 8, ... 250 and return to 0 at index 244, since (7 + 244) % 251 =
  // 0.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((seed + i) % 251);
  return out;
}

SuperArchive sample_super_archive() {
  SuperArchive a;
  FixtureArg ext{kTagExt0, 3, 16, 64, std::string("0"), std::string("64")};
  // The checksum of "attn" is taken over an ELF listing just "k_attn". That equals op_elf of the
  // op while its elf_kernels stays empty; adding a kernel there would make the stored checksum
  // differ.
  a.ops = {
      {"embed",
       "k_embed",
       true,
       {},
       {{kTagInput, 0, 0, 64}, {kTagConst, 1, 0, 32}, {kTagOutput, 2, 0, 64}},
       {"k_head"}},
      {"attn", "k_attn", true, fnv_checksum(fixture_elf("k_attn")), {ext, {kTagScratch, 0, 0, 128}}},
      {"head", "k_head", false, {}, {{kTagScratch, 0, 0, 128}, {kTagOutput, 1, 64, 64}}},
  };
  // The numbers are positions in a.ops above. The stage id list of "seq_128_" has three entries,
  // as many as the variant has ops.
  a.variants = {
      {"seq_128_", {0, 1, 2}, {{0, 64}}, {{0, 64}, {64, 64}}, {{"pq.runlist_stage_ids", std::string("0,0,1")}}},
      {"seq_64_", {0, 2}, {{64, 0}}, {{0, 64}}, {}},
  };
  a.global_buffers = {global_buffer(kTagInput, 256), global_buffer(kTagOutput, 128), global_buffer(kTagScratch, 0),
                      global_buffer(kTagExt0, 64), const_buffer(32, {whole_range("wts", 32)})};
  a.data = {inline_data("wts", pattern_bytes(32, 7))};
  return a;
}

SuperArchive copy_archive() {
  SuperArchive a;
  // The two ops read separate input ranges, [0,128) and [128,192), so distinct input bytes show
  // which variant ran. Both output ranges end at 128, the size of the global output buffer.
  a.ops = {
      {"copy_a",
       "emu.copy",
       true,
       {},
       {{kTagInput, 0, 0, 128},
        {kTagOutput, 1, 0, 128},
        {kTagConst, 2, 0, 16},
        {kTagScalar, 3, 8, 8, std::string("0"), std::string("4")}}},
      {"copy_b", "emu.copy", true, {}, {{kTagInput, 0, 128, 64}, {kTagOutput, 1, 64, 64}, {kTagConst, 2, 0, 16}}},
  };
  // The ports repeat the input and output ranges of the variant's op, so a change to one needs the
  // same change in the other.
  a.variants = {
      {"seq_128_", {0}, {{0, 128}}, {{0, 128}}, {}},
      {"seq_64_", {1}, {{128, 64}}, {{64, 64}}, {}},
  };
  a.global_buffers = {global_buffer(kTagInput, 256), global_buffer(kTagOutput, 128),
                      const_buffer(16, {whole_range("wts", 16)})};
  a.data = {inline_data("wts", pattern_bytes(16, 3))};
  a.attributes = {{"pq.dynshape_legend", std::string("seq:0:1")}};
  return a;
}

SuperArchive page_archive(const std::string& paged_kernel) {
  SuperArchive a;
  a.ops = {
      {"mark", paged_kernel, true, {}, {{kTagExt0, 0, 0, 8, std::string("0"), std::string("8")},
                                        {kTagExt0 + 1, 1, 0, 4}}},
      {"head", "emu.copy", true, {}, {{kTagInput, 0, 0, 16}, {kTagOutput, 1, 0, 16}}},
  };
  // The "0" in the attribute is the position of "mark", both in a.ops and in this variant's list.
  a.variants = {{"seq_1_", {0, 1}, {}, {}, {{"pq.mha_op_indices", std::string("0")}}}};
  // Neither external buffer that "mark" uses has a global record here, and no op takes the const
  // buffer as an argument.
  a.global_buffers = {global_buffer(kTagInput, 64), global_buffer(kTagOutput, 64),
                      const_buffer(16, {whole_range("wts", 16)})};
  a.data = {inline_data("wts", pattern_bytes(16, 3))};
  return a;
}

zav::testing::ArchiveDesc to_archive_desc(const SuperArchive& archive) {
  zav::testing::ArchiveDesc desc;
  desc.version = zav::testing::VersionDesc{1, 0, 0};
  desc.name = "super_fixture";
  std::vector<zav::testing::SubgraphDesc> subgraphs;
  // A copy, because the ELF records are appended to it; they follow the archive's own data records
  // in op order.
  std::vector<DataDesc> data = archive.data;
  for (const FixtureOp& op : archive.ops) {
    zav::testing::VariantDesc kernel;
    kernel.name = "Default";
    kernel.kernel_name = op.kernel;
    if (op.has_elf) {
      // The library name and the data record's tag must both come from elf_tag, as this is what
      // links them. An op without an ELF leaves lib_name at its default and adds no record.
      kernel.lib_name = elf_tag(op.name);
      const std::vector<uint8_t> elf = op_elf(op);
      data.push_back(DataDesc{elf_tag(op.name), true, std::nullopt, elf, std::nullopt, static_cast<int64_t>(elf.size()),
                              op.elf_checksum});
    }
    for (const FixtureArg& arg : op.args) {
      BufferDesc b;
      b.buffer_tag = arg.tag;
      b.kernel_arg_idx = arg.dorv_idx;
      b.offset = arg.offset;
      b.size = arg.size;
      // An unset optional adds no attribute at all, which differs from an attribute with an empty
      // value.
      if (arg.state_idx) b.attributes.push_back(AttributeDesc{"pq.state_idx", arg.state_idx});
      if (arg.step) b.attributes.push_back(AttributeDesc{"pq.step", arg.step});
      kernel.buffers.push_back(std::move(b));
    }
    zav::testing::SubgraphDesc sg;
    sg.name = op.name;
    sg.inputs = op.inputs;
    sg.outputs = op.outputs;
    sg.variants = std::vector<zav::testing::VariantDesc>{kernel};
    // Pushed in op order, one per op, so that the op indices of a variant are valid subgraph
    // indices as well.
    subgraphs.push_back(std::move(sg));
  }
  std::vector<zav::testing::SuperDesc> supers;
  for (const FixtureVariant& v : archive.variants) {
    zav::testing::SuperDesc s;
    s.name = v.name;
    // Copied without a range check: {0, 2} in the sample archive refers to "embed" and "head".
    s.members = v.ops;
    for (const FixturePort& p : v.inputs) {
      // global_buffer fills in tag and size, so the port's offset is set separately. Input ports
      // go to buffers, output ports to extra_buffers.
      BufferDesc b = global_buffer(kTagInput, p.size);
      b.offset = p.offset;
      s.buffers.push_back(b);
    }
    for (const FixturePort& p : v.outputs) {
      BufferDesc b = global_buffer(kTagOutput, p.size);
      b.offset = p.offset;
      s.extra_buffers.push_back(b);
    }
    s.attributes = v.attributes;
    supers.push_back(std::move(s));
  }
  desc.subgraphs = std::move(subgraphs);
  desc.super_subgraphs = std::move(supers);
  desc.data_infos = std::move(data);
  desc.buffer_infos = archive.global_buffers;
  desc.attributes = archive.attributes;
  return desc;
}

std::vector<uint8_t> build_super_archive(const SuperArchive& archive) {
  return zav::testing::build_archive(to_archive_desc(archive));
}

}  // namespace nimort::testing
