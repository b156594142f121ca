/*
 * Turns the archive's buffer records into the runner's own structures and maps model files into
 * memory. Raw enum values are checked during conversion, and unknown ones are replaced by a
 * defined fallback. The converted infos can then be compared by how they are initialised or
 * printed for messages. File mapping stands apart from this and reports each failed step as an
 * exception with the system's error text.
 */
#include "runner/zav_conversion_impl.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/os/file_map.h"
#include "utils/errors.h"

namespace nimort {

namespace {

CopyRange to_copy_range(const zav::CopyRangeRecord& record) {
  CopyRange range;
  range.dataTag = record.data_tag;
  range.src_offset = record.src_offset;
  range.dst_offset = record.dst_offset;
  range.size = record.size;
  range.name = record.value;
  const auto region = static_cast<uint8_t>(record.mode);
  // Only 1 to 4 are taken over; 0 and anything from 5 up become Null, so no undefined enum value
  // gets through.
  range.region = region >= 1 && region <= 4 ? static_cast<RegionMode>(region) : RegionMode::Null;
  return range;
}

std::vector<CopyRange> to_copy_ranges(const std::vector<zav::CopyRangeRecord>& records) {
  std::vector<CopyRange> out;
  out.reserve(records.size());
  for (const zav::CopyRangeRecord& record : records) out.push_back(to_copy_range(record));
  return out;
}

}  // namespace

// Copies all fields out of the view. Only the reserved tag is refused with an exception; unknown
// enum values get a fallback.
BufferInfo to_buffer_info(const zav::IBufferInfoView& view) {
  BufferInfo info;
  info.tag = view.bufferTag();
  // A buffer with this tag could not be told apart from "no parent" when another buffer names it
  // in parent_tag.
  if (info.tag == kNoParentTag) NIMORT_THROW("Invalid buffer_tag: INT32_MIN is reserved as the parent-tag sentinel");
  info.kernel_arg_idx = view.kernelArgIdx();
  info.size = view.size();
  const auto source = static_cast<uint8_t>(view.sourceType());
  info.source_type = source <= 5 ? static_cast<SrcType>(source) : SrcType::Uninitialized;
  const auto access = static_cast<uint8_t>(view.access());
  // The values 0, 2 and 3 are kept; 1 and anything above 3 become ReadWrite.
  info.access = access == 0 || access == 2 || access == 3 ? static_cast<BufferAccess>(access) : BufferAccess::ReadWrite;
  info.parent_tag = view.parentTag();
  info.offset = view.offset();
  info.data_ranges = to_copy_ranges(view.dataRanges());
  // Producers are copied for this source type only. For others the list stays empty, even if the
  // record has some, so comparison and printing don't see them.
  if (info.source_type == SrcType::ProduceBuffer) {
    for (const zav::BufferProducer& record : view.producers()) {
      BufferProducer producer;
      producer.name = record.name;
      producer.lib = record.lib;
      producer.symbol = record.symbol;
      producer.abi = record.abi == 0 ? FormatAbi::WgtFormatV1 : FormatAbi::Unsupported;
      producer.abi_version = static_cast<uint32_t>(record.version);
      producer.args = to_copy_ranges(record.ranges);
      producer.metadata = record.params;
      info.producers.push_back(std::move(producer));
    }
  }
  return info;
}

// Compares only where the content comes from. Tag, size, offset, access and kernel argument may
// differ, while the same ranges in another order count as different.
bool same_initialization(const BufferInfo& a, const BufferInfo& b) {
  return a.source_type == b.source_type && a.data_ranges == b.data_ranges && a.producers == b.producers;
}

// A shortened form for messages: the region and name of a range and the args and metadata of a
// producer are left out, so different infos can print alike.
std::string to_string(const BufferInfo& info) {
  std::string out = "source_type=" + to_string(info.source_type) + ", data_ranges=[";
  for (size_t i = 0; i < info.data_ranges.size(); ++i) {
    const CopyRange& r = info.data_ranges[i];
    if (i != 0) out += "; ";
    out += format_message("tag={}, src={}, dst={}, size={}", r.dataTag, r.src_offset, r.dst_offset, r.size);
  }
  out += "]";
  if (!info.producers.empty()) {
    out += ", producers=[";
    for (size_t i = 0; i < info.producers.size(); ++i) {
      const BufferProducer& p = info.producers[i];
      if (i != 0) out += "; ";
      out += format_message("name={}, lib={}, symbol={}, abi={}, ver={}", p.name, p.lib, p.symbol, to_string(p.abi),
                            p.abi_version);
    }
    out += "]";
  }
  return out;
}

// Code 2, for example, gives "No such file or directory (error code: 2)". A negative code is
// printed as unsigned, so -1 appears as 4294967295.
std::string last_error_text(int code) {
  if (code == 0) return "No error";
  char buffer[256];
  // The GNU form gives the text, in the buffer or a static string.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  std::string message = text != nullptr ? text : "";
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) message.pop_back();
  return message + " (error code: " + std::to_string(static_cast<unsigned>(code)) + ")";
}

// Call it right after the failure, since other library calls may overwrite errno.
std::string last_error_text() { return last_error_text(errno); }

// size may be null if the caller does not need it, and it is written only on success. The returned
// pointer takes over the mapping.
MmapPtr mmap_file(const std::string& path, uint64_t* size) {
  using Step = platform::os::FileMapError::Step;
  // Opened for reading only and mapped copy-on-write: the model file never changes.
  platform::os::FileMapError error;
  platform::os::FileMap map = platform::os::FileMap::open_copy_on_write(path, &error);
  if (!map.valid()) {
    // Each step throws with the code saved in error, not with errno, which may have changed by
    // now.
    switch (error.step) {
      case Step::Open:
      case Step::None:
        throw std::runtime_error("CreateFileW \"" + path + "\" failed: " + last_error_text(error.code));
      case Step::Size: throw std::runtime_error("GetFileSize failed: " + last_error_text(error.code));
      case Step::Empty:
      case Step::Mapping: throw std::runtime_error("CreateFileMappingW failed: " + last_error_text(error.code));
      case Step::View: throw std::runtime_error("MapViewOfFile failed: " + last_error_text(error.code));
    }
  }
  // The size must be read before the map is moved away in the next line.
  if (size) *size = map.size();
  return file_mapping_ptr(std::move(map));
}

}  // namespace nimort
