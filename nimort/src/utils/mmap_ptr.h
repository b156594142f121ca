#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <typeinfo>

#include "platform/os/file_map.h"

namespace nimort {

// Exclusive owner of a byte region (a file mapping, a decoded copy): the release action
// runs once, with the pointer, when the owner is dropped while the pointer is not null.
using MmapPtr = std::unique_ptr<uint8_t, std::function<void(uint8_t*)>>;

// Release action of a whole file mapping, the only kind of region that is made of whole
// pages: the bytes between its end and the end of its last page may be read (as zeros)
// and written (privately), so a device may be given the region rounded up to a page.
// Code that maps a file into an MmapPtr uses this release type.
class FileMappingRelease {
 public:
  explicit FileMappingRelease(std::shared_ptr<platform::os::FileMap> map) : map_(std::move(map)) {}
  void operator()(uint8_t*) const {
    if (map_) map_->close();
  }
  // Bytes of the file that are mapped (0 once released).
  size_t mapped_size() const { return map_ ? map_->size() : 0; }

 private:
  std::shared_ptr<platform::os::FileMap> map_;
};

// Takes over a mapping of a whole file: the owner points at its first byte. Empty when
// the map is not valid. A copy-on-write map gives a region that may be written.
inline MmapPtr file_mapping_ptr(platform::os::FileMap map) {
  if (!map.valid()) return MmapPtr(nullptr, [](uint8_t*) {});
  auto* start = const_cast<uint8_t*>(map.data());
  return MmapPtr(start, FileMappingRelease(std::make_shared<platform::os::FileMap>(std::move(map))));
}

// True when the owner holds a whole file mapping (its release action is a FileMappingRelease).
inline bool is_file_mapping(const MmapPtr& ptr) {
  return ptr != nullptr && ptr.get_deleter().target_type() == typeid(FileMappingRelease);
}

}  // namespace nimort
