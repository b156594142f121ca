#pragma once

// Helpers of the diagnostics tests beside those of the archive fixtures: a working
// directory of the test's own, hash texts computed independently of the runtime,
// device-runtime buffers on the emulated device and archive views over built archives.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/dorv/dorv_buffer.h"
#include "brelan_test/temp_dir.h"
#include "dorv/dorv.h"
#include "dorv/testing.h"
#include "super_archive_fixture.h"
#include "zav/loader.h"
#include "zav_archive_builder.h"

namespace nimort::testing {

// A temp folder made the working directory for the test's life.
struct WorkDir {
  brelan_test::TempDir folder{"nimort_diag_test"};
  std::filesystem::path path{folder.path()};
  WorkDir() { folder.enter(); }
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// FNV-1a 64 of the bytes then their count, both little-endian, as 32 hexadecimal digits.
inline std::string hash_text(const uint8_t* data, size_t size) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const uint64_t word : {h, static_cast<uint64_t>(size)}) {
    for (int i = 0; i < 8; ++i) {
      const auto b = static_cast<uint8_t>(word >> (8 * i));
      out += kDigits[b >> 4];
      out += kDigits[b & 0xF];
    }
  }
  return out;
}
inline std::string hash_text(const std::vector<uint8_t>& bytes) { return hash_text(bytes.data(), bytes.size()); }

// Archive pieces by their few fields that matter here.
inline zav::testing::TensorDesc tensor_named(const std::string& name, uint8_t type = 0) {
  zav::testing::TensorDesc t;
  t.name = name;
  t.type = type;
  return t;
}

inline zav::testing::BufferDesc buffer_desc(int32_t tag, int32_t kernel_arg_idx, uint64_t size, uint8_t source_type,
                                            std::vector<zav::testing::CopyRangeDesc> ranges = {}) {
  zav::testing::BufferDesc b = global_buffer(tag, size);
  b.kernel_arg_idx = kernel_arg_idx;
  b.source_type = source_type;
  b.data_ranges = std::move(ranges);
  return b;
}

// A device-runtime buffer on emulated NPU 0 with a record of the tag and argument.
inline std::shared_ptr<DORVBuffer> device_buffer(size_t size, int32_t tag, int32_t kernel_arg_idx,
                                                 SrcType source = SrcType::Uninitialized) {
  auto buffer = std::make_shared<DORVBuffer>(dorv::ext::bo(dorv::device(0), size));
  BufferInfo info;
  info.tag = tag;
  info.kernel_arg_idx = kernel_arg_idx;
  info.size = size;
  info.source_type = source;
  buffer->set_info(info);
  return buffer;
}

// A buffer of `size` zero bytes whose device read fails with "device lost".
class FailingSyncBuffer final : public IBuffer {
 public:
  explicit FailingSyncBuffer(size_t size, int32_t tag = -1) : bytes_(size) {
    BufferInfo info;
    info.tag = tag;
    set_info(info);
  }
  uint64_t size() const override { return bytes_.size(); }
  const void* data() const override { return bytes_.data(); }
  void* data() override { return bytes_.data(); }
  void sync_to_device() override {}
  void sync_from_device() override { throw std::runtime_error("device lost"); }
  DeviceKind kind() const override { return DeviceKind::NPU; }
  void init_impl(const BufferInfo&) override {}

 private:
  std::vector<uint8_t> bytes_;
};

// The emulated device reset before and after the test.
struct FreshDevice {
  explicit FreshDevice(dorv::testing::memory_mode mode = dorv::testing::memory_mode::coherent) {
    dorv::testing::reset();
    dorv::testing::set_memory_mode(mode);
  }
  ~FreshDevice() { dorv::testing::reset(); }
};

// An archive built from a description with its view; the bytes live as long as the view.
struct Archive {
  std::vector<uint8_t> bytes;
  std::unique_ptr<zav::IZAVView> view;
  explicit Archive(const zav::testing::ArchiveDesc& desc)
      : bytes(zav::testing::build_archive(desc)), view(zav::load_from_memory(bytes.data(), bytes.size())) {}
};

}  // namespace nimort::testing
