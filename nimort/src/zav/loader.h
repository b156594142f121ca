#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zav/views.h"

namespace zav {

// Largest buffer the FlatBuffers verifier accepts (it asserts on larger ones).
inline constexpr uint64_t kMaxArchiveBytes = 0x7FFFFFFEull;

// Loads archives. A load gives no view (nothing thrown, nothing logged) for bytes that
// cannot be read or do not verify; it throws LoaderException for an archive that verifies
// but is incompatible or inconsistent.
class IDeserializerBackend {
 public:
  virtual ~IDeserializerBackend() = default;
  virtual bool verify(const uint8_t* data, uint64_t size) const = 0;
  virtual std::unique_ptr<IZAVView> load(const std::string& path) const = 0;
  virtual std::unique_ptr<IZAVView> load_mapped(const std::string& path) const = 0;
  // Borrows the memory: it must stay alive and unchanged while any view of it exists.
  virtual std::unique_ptr<IZAVView> load_buffer(const uint8_t* data, uint64_t size) const = 0;
  virtual std::unique_ptr<IZAVView> load(std::vector<uint8_t> bytes) const = 0;
  virtual std::string name() const = 0;
  virtual std::vector<std::string> extensions() const = 0;
};

namespace internal {

class FlatBuffersDeserializerBackend final : public IDeserializerBackend {
 public:
  bool verify(const uint8_t* data, uint64_t size) const override;
  std::unique_ptr<IZAVView> load(const std::string& path) const override;
  std::unique_ptr<IZAVView> load_mapped(const std::string& path) const override;
  std::unique_ptr<IZAVView> load_buffer(const uint8_t* data, uint64_t size) const override;
  std::unique_ptr<IZAVView> load(std::vector<uint8_t> bytes) const override;
  std::string name() const override { return "FlatBuffers"; }
  std::vector<std::string> extensions() const override { return {".zav", ".zavb"}; }
};

// The verified root of an archive buffer, or null.
const fb::Main* check_archive_buffer(const uint8_t* data, uint64_t size);

// The path load_mapped opens, or "" when it is refused (empty, a NUL inside, or a ".."
// element left after normalisation).
std::string normalize_mapped_path(const std::string& path);

}  // namespace internal

std::unique_ptr<IZAVView> load_mapped(const std::string& path);
std::unique_ptr<IZAVView> load_from_memory(const uint8_t* data, uint64_t size);

}  // namespace zav
