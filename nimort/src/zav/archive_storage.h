#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/file_map.h"
#include "zav/zav_generated.h"

namespace zav {

// A whole archive file mapped read-only; closed once, by close() or the destructor.
class MappedFile {
 public:
  MappedFile() = default;
  explicit MappedFile(platform::os::FileMap map) : map_(std::move(map)) {}
  const uint8_t* view() const { return map_.data(); }
  uint64_t size() const { return map_.size(); }
  bool is_open() const { return map_.valid(); }
  void close() { map_.close(); }

 private:
  platform::os::FileMap map_;
};

// The bytes of an opened archive: a vector read or handed over, a file mapping, or memory
// borrowed from the caller; `root` points at the verified Main table inside them.
struct ArchiveStorage {
  std::vector<uint8_t> bytes;
  std::optional<MappedFile> mapping;
  const uint8_t* borrowed_data = nullptr;
  uint64_t borrowed_size = 0;
  const fb::Main* root = nullptr;

  const uint8_t* data() const;
  uint64_t size() const;
};

}  // namespace zav
