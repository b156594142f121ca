#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "utils/buffer_codes.h"

namespace nimort {

// How a producer argument slot is supplied.
enum class RegionMode : uint8_t {
  Null = 0,
  Value = 1,
  Copy = 2,
  Reserve = 3,
  Zero = 4,
};

// Calling convention of a weight-formatter producer; only WgtFormatV1 is supported.
enum class FormatAbi : uint8_t {
  WgtFormatV1 = 0,
  Unsupported = 1,
};

// "Null", "Value", "Copy", "Reserve", "Zero", else "Unknown".
std::string to_string(RegionMode mode);
// "WgtFormatV1", else "Unknown".
std::string to_string(FormatAbi abi);

// One byte range: a CopyData range, the range of an MMapFile buffer or a producer slot.
struct CopyRange {
  std::string dataTag;  // archive data record supplying the bytes; may be empty
  uint64_t src_offset = 0;
  uint64_t dst_offset = 0;
  uint64_t size = 0;    // producer slots: 0 means up to the end of the source
  std::string name;     // slot name used in producer messages
  RegionMode region = RegionMode::Null;

  bool operator==(const CopyRange&) const = default;
};

// One call of a formatter-library function writing part of a ProduceBuffer buffer.
struct BufferProducer {
  std::string name;    // display name; messages use `symbol` when empty
  std::string lib;     // data record holding the library
  std::string symbol;  // exported function
  FormatAbi abi = FormatAbi::WgtFormatV1;
  uint32_t abi_version = 0;  // 0: not compared
  std::vector<CopyRange> args;
  std::vector<std::pair<std::string, std::string>> metadata;

  bool operator==(const BufferProducer&) const = default;
};

// Parent tag of a root buffer; never a valid buffer tag.
inline constexpr int32_t kNoParentTag = std::numeric_limits<int32_t>::min();

// The runtime record of one archive buffer. Every IBuffer carries one. Copies are deep.
struct BufferInfo {
  int32_t tag = -1;
  int32_t kernel_arg_idx = -1;
  uint64_t size = 0;
  SrcType source_type = SrcType::Uninitialized;
  BufferAccess access = BufferAccess::ReadWrite;
  std::vector<CopyRange> data_ranges;
  std::vector<BufferProducer> producers;  // ProduceBuffer only
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<uint8_t> checksum;  // empty or all zero: none
  int32_t parent_tag = kNoParentTag;
  uint64_t offset = 0;  // inside the parent

  bool has_parent() const { return parent_tag != kNoParentTag; }
  bool operator==(const BufferInfo&) const = default;
};

}  // namespace nimort
