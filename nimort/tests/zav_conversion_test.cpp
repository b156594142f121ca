// Buffer records of archives in their runtime form: conversion, the reuse comparison,
// their text, the private file mapping and the system error text.

#include "runner/zav_conversion_impl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/expect_error.h"
#include "support/subgraph_archive.h"
#include "support/test_files.h"
#include "utils/mmap_ptr.h"

namespace {

using namespace nimort;
using nimort::testing::subgraph_archive;
using zav::testing::BufferDesc;
using zav::testing::CopyRangeDesc;
using zav::testing::ProducerDesc;

// Builds an archive holding just this record and converts record 0. The local archive handle goes
// away on return, so callers read the result without holding the archive.
BufferInfo convert(const BufferDesc& desc) {
  const auto archive = subgraph_archive({desc});
  return to_buffer_info(*archive->subgraph->getBufferInfo(0));
}

TEST(ToBufferInfo, CodesOutsideTheirTablesFallBack) {
  struct Case {
    std::optional<uint8_t> access;
    uint8_t source;
    BufferAccess want_access;
    SrcType want_source;
  };
  // Access codes 0 to 3 and source codes 1 to 5 each have their own value. Access 7 and an absent
  // access both become ReadWrite, the same result as code 1, and source 9 becomes Uninitialized.
  const Case cases[] = {
      {0, 3, BufferAccess::ReadOnly, SrcType::CopyData},
      {1, 4, BufferAccess::ReadWrite, SrcType::MMapFile},
      {2, 5, BufferAccess::KernelReadOnly, SrcType::ProduceBuffer},
      {3, 2, BufferAccess::KernelWriteOnly, SrcType::ConstInitialized},
      {7, 9, BufferAccess::ReadWrite, SrcType::Uninitialized},
      {std::nullopt, 1, BufferAccess::ReadWrite, SrcType::ZeroInitialized},
  };
  for (const Case& c : cases) {
    BufferDesc desc;
    desc.access = c.access;
    desc.source_type = c.source;
    const BufferInfo info = convert(desc);
    // The cast to int makes the failure message print a number rather than a character; an absent
    // access shows as 255.
    EXPECT_EQ(info.access, c.want_access) << int(c.access.value_or(255));
    EXPECT_EQ(info.source_type, c.want_source) << int(c.source);
  }
}

TEST(ToBufferInfo, CopiesFieldsRangesAndProducers) {
  BufferDesc desc;
  desc.buffer_tag = 12;
  desc.kernel_arg_idx = 3;
  // Needs more than 32 bits: cut to 32 it would become 0, so the check below catches a narrowing.
  desc.size = 1ull << 33;
  desc.source_type = 5;
  desc.parent_tag = 4;
  desc.offset = 4096;
  desc.attributes = {{"const_value", std::string("7")}};
  // The archive record puts the size before the two offsets, while CopyRange puts it after them:
  // {"w", 16, 1, 2} becomes src 1, dst 2, size 16. Region code 2 becomes Copy.
  desc.data_ranges = {{"w", 16, 1, 2, "first", 2}, {"x", 8, 0, 32, "", 5}};
  // ABI code 0 converts to WgtFormatV1 with version 3 kept, and the argument's region code 1
  // becomes Value. The next producer has ABI code 3, which converts to Unsupported.
  ProducerDesc good{"pack", "lib", "wgt_format_v1", 0, 3, {{"p", 0, 0, 0, "params", 1}}, {{"k", std::string("v")}}};
  ProducerDesc odd{"", "lib", "other", 3, 0, {}, {}};
  desc.producers = {good, odd};
  const BufferInfo info = convert(desc);
  EXPECT_EQ(info.tag, 12);
  EXPECT_EQ(info.kernel_arg_idx, 3);
  EXPECT_EQ(info.size, 1ull << 33);
  EXPECT_EQ(info.parent_tag, 4);
  EXPECT_EQ(info.offset, 4096u);
  EXPECT_TRUE(info.attributes.empty()) << "attributes are left empty";
  EXPECT_TRUE(info.checksum.empty());
  ASSERT_EQ(info.data_ranges.size(), 2u);
  EXPECT_EQ(info.data_ranges[0], (CopyRange{"w", 1, 2, 16, "first", RegionMode::Copy}));
  EXPECT_EQ(info.data_ranges[1].region, RegionMode::Null) << "region code 5";
  ASSERT_EQ(info.producers.size(), 2u);
  EXPECT_EQ(info.producers[0].name, "pack");
  EXPECT_EQ(info.producers[0].abi, FormatAbi::WgtFormatV1);
  EXPECT_EQ(info.producers[0].abi_version, 3u);
  EXPECT_EQ(info.producers[0].args, (std::vector<CopyRange>{{"p", 0, 0, 0, "params", RegionMode::Value}}));
  EXPECT_EQ(info.producers[0].metadata, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
  EXPECT_EQ(info.producers[1].abi, FormatAbi::Unsupported);
  // The Unsupported ABI is printed as "Unknown". The closing bracket in the searched text also
  // pins this producer as the last one, so the archive's order is kept.
  EXPECT_NE(to_string(info).find("name=, lib=lib, symbol=other, abi=Unknown, ver=0]"), std::string::npos)
      << to_string(info);

  desc.source_type = 3;  // CopyData keeps no producers
  EXPECT_TRUE(convert(desc).producers.empty());
  desc.parent_tag.reset();
  EXPECT_EQ(convert(desc).parent_tag, kNoParentTag);
}

// An absent parent tag is stored as a reserved value, so a buffer using INT32_MIN as its own tag
// could not be told from "no parent"; conversion throws instead of accepting it.
TEST(ToBufferInfo, ParentSentinelAsTagFails) {
  BufferDesc desc;
  desc.buffer_tag = INT32_MIN;
  const auto archive = subgraph_archive({desc});
  EXPECT_NIMORT_ERROR(to_buffer_info(*archive->subgraph->getBufferInfo(0)), "runner/zav_conversion_impl.cpp",
                      "Invalid buffer_tag: INT32_MIN is reserved as the parent-tag sentinel");
}

TEST(BufferInfoText, DefaultRangesAndProducers) {
  EXPECT_EQ(to_string(BufferInfo{}), "source_type=Uninitialized, data_ranges=[]");
  BufferInfo info;
  info.source_type = SrcType::ProduceBuffer;
  info.data_ranges = {{"a", 1, 2, 3, "n", RegionMode::Copy}, {"b", 0, 8, 4, "", RegionMode::Null}};
  info.producers = {{"p", "lib", "sym", FormatAbi::WgtFormatV1, 2, {}, {}}};
  // The text leaves out a range's name and region: "n" and the Null region appear nowhere in it.
  // Ranges are separated by semicolons.
  EXPECT_EQ(to_string(info),
            "source_type=ProduceBuffer, data_ranges=[tag=a, src=1, dst=2, size=3; tag=b, src=0, dst=8, size=4], "
            "producers=[name=p, lib=lib, symbol=sym, abi=WgtFormatV1, ver=2]");
  EXPECT_EQ(to_string(RegionMode::Reserve), "Reserve");
  EXPECT_EQ(to_string(static_cast<RegionMode>(9)), "Unknown");
}

TEST(SameInitialization, ComparesSourceRangesAndProducersOnly) {
  BufferInfo a;
  a.source_type = SrcType::CopyData;
  a.data_ranges = {{"w", 0, 0, 16, "", RegionMode::Null}};
  BufferInfo b = a;
  // These five fields differ between a and b, yet the two must still compare as the same
  // initialization.
  b.tag = 9;
  b.size = 99;
  b.access = BufferAccess::ReadOnly;
  b.checksum = {1, 2};
  b.parent_tag = 3;
  EXPECT_TRUE(same_initialization(a, b));
  BufferInfo named = a;
  named.data_ranges[0].name = "other";
  EXPECT_FALSE(same_initialization(a, named));
  BufferInfo source = a;
  source.source_type = SrcType::MMapFile;
  EXPECT_FALSE(same_initialization(a, source));
  BufferInfo produced = a;
  produced.producers = {{"p", "l", "s", FormatAbi::WgtFormatV1, 0, {}, {{"k", "v"}}}};
  BufferInfo other_meta = produced;
  // Only a metadata value inside the producer differs here, so the comparison has to reach into
  // the nested pairs and not stop at the producer's name or symbol.
  other_meta.producers[0].metadata[0].second = "w";
  EXPECT_FALSE(same_initialization(produced, other_meta));
}

TEST(ContentChecksumOfRecords, AbcAndHex) {
  // The checksum is 16 bytes: the 64-bit hash, then the input length, both with the lowest byte
  // first. For "abc" byte 0 is 0x4b, byte 7 is 0xe7 and byte 8 is 3.
  const std::vector<uint8_t> sum = content_checksum("abc", 3);
  const uint64_t fnv = 0xe71fa2190541574bull;  // FNV-1a 64 of "abc"
  for (int i = 0; i < 8; ++i) EXPECT_EQ(sum[i], static_cast<uint8_t>(fnv >> (8 * i)));
  EXPECT_EQ(std::vector<uint8_t>(sum.begin() + 8, sum.end()), (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(to_hex_string(4096), "0x1000");
}

// Reads in binary mode so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string, which fails the caller's comparison.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(MmapFile, PrivateMappingWithTheSizeAndAFileMappingOwner) {
  nimort::testing::TempDir dir;
  const auto file = dir.write("model.bin", std::vector<char>{'w', 'e', 'i', 'g', 'h', 't', 's'});
  uint64_t size = 0;
  {
    // The inner scope ends the mapping before the file is read back, so a change written out at
    // unmapping would show up too.
    MmapPtr map = mmap_file(file.string(), &size);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(size, 7u);
    EXPECT_TRUE(is_file_mapping(map));
    // The length is passed explicitly because the file's seven bytes include no terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.get()), 7), "weights");
    map.get()[0] = 'X';  // writable, privately
    EXPECT_EQ(map.get()[0], 'X');
  }
  EXPECT_EQ(read_file(file), "weights") << "the model file never changes";
  EXPECT_NE(mmap_file(file.string()), nullptr) << "the size is optional";
}

TEST(MmapFile, FailuresNameTheStepAndTheSystemError) {
  nimort::testing::TempDir dir;
  const auto empty = dir.write("empty.bin", std::vector<char>{});
  const std::string missing = (dir.path / "missing.bin").string();
  struct Case {
    std::string path;
    std::string text;
  };
  // The first two cases fail while opening, and their text quotes the path. The empty file opens,
  // but a mapping of length zero is refused, so its error names the mapping step and has no path.
  const Case cases[] = {
      {missing, "CreateFileW \"" + missing + "\" failed: No such file or directory (error code: 2)"},
      {dir.path.string(), "CreateFileW \"" + dir.path.string() + "\" failed: Is a directory (error code: 21)"},
      {empty.string(), "CreateFileMappingW failed: Invalid argument (error code: 22)"},
  };
  for (const Case& c : cases) {
    // A starting value that is no file's size here: even storing the empty file's true size, 0,
    // before the failure would be noticed.
    uint64_t size = 77;
    try {
      mmap_file(c.path, &size);
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(size, 77u) << "the size is left alone on failure";
  }
}

TEST(LastErrorText, NoErrorOrTextWithCode) {
  // Called without an argument, last_error_text reads errno, so errno is set right before each
  // such call. An explicit code, as in the last check, is used in its place.
  errno = 0;
  EXPECT_EQ(last_error_text(), "No error");
  errno = ENOENT;
  EXPECT_EQ(last_error_text(), "No such file or directory (error code: 2)");
  EXPECT_EQ(last_error_text(EACCES), "Permission denied (error code: 13)");
}

}  // namespace
