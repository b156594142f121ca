#pragma once

// Helpers of the pad, depad and reshape transform tests: claimed AVX-512 processors and
// port records.

#include <optional>
#include <string>
#include <vector>

#include "fake_transform_info.h"
#include "platform/os/cpu_features.h"
#include "test_files.h"  // ScopedEnv

namespace nimort::testing {

// Registers of a processor with AVX2 and, as asked, AVX-512 F, BW and VBMI (the pad
// engine's fast paths) and VL.
inline platform::os::CpuidRegs claimed_regs(bool avx512, bool vl = false) {
  namespace bits = platform::os::cpuid_bits;
  platform::os::CpuidRegs r;
  r.max_leaf = 7;
  r.leaf1_ecx = bits::kAvx | bits::kOsxsave;
  r.leaf7_ebx = bits::kAvx2;
  if (avx512) r.leaf7_ebx |= bits::kAvx512f | bits::kAvx512bw | (vl ? bits::kAvx512vl : 0);
  r.leaf7_ecx = avx512 ? bits::kAvx512vbmi : 0;
  r.xcr0 = 0xE7;
  return r;
}

// Claims the registers for the scope's life: plans are chosen as on such a processor,
// while the engine still runs only what the processor really has.
class ClaimedProcessor {
 public:
  explicit ClaimedProcessor(bool avx512, bool vl = false) : override_(claimed_regs(avx512, vl)) {}

 private:
  platform::os::ScopedCpuidOverride override_;
};

// Element type codes of the archive.
inline constexpr uint8_t kFloat32 = 0;
inline constexpr uint8_t kBf16 = 3;
inline constexpr uint8_t kInt64 = 8;
inline constexpr uint8_t kUint8 = 9;
inline constexpr uint8_t kBlockPacked = 15;

inline const char* dtype_name_of(uint8_t code) {
  switch (code) {
    case kFloat32:
      return "float32";
    case kBf16:
      return "bfloat16";
    case kInt64:
      return "int64";
    default:
      return "uint8";
  }
}

inline uint8_t dtype_of_size(uint64_t e) {
  switch (e) {
    case 2:
      return kBf16;
    case 4:
      return kFloat32;
    case 8:
      return kInt64;
    default:
      return kUint8;
  }
}

inline std::string list_text(const std::vector<uint64_t>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out;
}

inline std::vector<uint32_t> dims32(const std::vector<uint64_t>& shape) {
  return std::vector<uint32_t>(shape.begin(), shape.end());
}

// A port record with a host and/or NPU tensor, the tag and one attribute.
inline FakeTransformInfoView port(const std::string& tag, std::optional<FakeTensor> host, std::optional<FakeTensor> npu,
                                  const std::string& key = "", const std::optional<std::string>& value = std::nullopt) {
  FakeTransformInfoView info;
  info.tag = tag;
  info.host = std::move(host);
  info.npu = std::move(npu);
  if (value) info.attributes.push_back({key, value});
  return info;
}

}  // namespace nimort::testing
