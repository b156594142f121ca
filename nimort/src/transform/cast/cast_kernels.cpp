/*
 * Finds and runs the conversion for a pair of element kinds. Names map to kinds and kinds to
 * widths, and resolve_cast_kernel turns two kinds into a function pointer that the caller can
 * keep. Equal kinds get a byte copy; the pairs in the dispatch table get a scalar or an AVX-512
 * kernel. Those kernels are thin wrappers that send their inner loop through run_disjoint, so the
 * loops do not meet overlapping buffers.
 */
#include "transform/cast/cast_kernels.h"

#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "transform/bf16_utils.h"
#include "transform/convert_loops.h"
#include "utils/cpu_features.h"
#include "utils/errors.h"

namespace nimort::cast {

namespace {

struct KindName {
  std::string_view name;
  uint8_t kind;
};

// Several names can share a kind. A kind is also an index into kKindWidths, so a new one needs an
// entry in both tables.
constexpr std::array<KindName, 22> kKindNames = {{
    {"boolean", 1}, {"bool", 1},     {"int4", 2},      {"int8", 3},    {"uint8", 4},    {"int16", 5},
    {"uint16", 6},  {"int32", 7},    {"uint32", 8},    {"int64", 9},   {"uint64", 10},  {"float16", 11},
    {"fp16", 11},   {"half", 11},    {"bfloat16", 12}, {"bf16", 12},   {"float32", 13}, {"fp32", 13},
    {"float", 13},  {"float64", 14}, {"fp64", 14},     {"double", 14},
}};

// Indexed by kind.
constexpr std::array<unsigned, 15> kKindWidths = {0, 1, 1, 1, 1, 2, 2, 4, 4, 8, 8, 2, 2, 4, 8};

// Adds just under half a unit of the kept 16 bits plus the lowest kept bit, so ties go to the even
// value: 0x3F808000 gives 0x3F80 and 0x3F818000 gives 0x3F82. The largest finite float,
// 0x7F7FFFFF, carries into 0x7F80, which is infinity. NaNs need a result of their own, because the
// same carry would turn 0x7FFFFFFF into 0x8000, negative zero.
struct CastRoundNearestEven {
  static uint16_t apply(uint32_t b) {
    const uint32_t quiet_nan = ((b >> 16) & 0xFFC0u) | 0x7FC0u;
    const uint32_t rounded = (b + 0x7FFFu + ((b >> 16) & 1u)) >> 16;
    return static_cast<uint16_t>((b & 0x7FFFFFFFu) > 0x7F800000u ? quiet_nan : rounded);
  }
};

// Runs a kernel that needs disjoint buffers: overlapping ones go through a copy of the
// source, so that an in-place conversion gives the same bytes as a separate one.
void run_disjoint(CastKernel kernel, const void* src, unsigned src_width, void* dst, unsigned dst_width,
                  uint64_t count) {
  const auto s = reinterpret_cast<uintptr_t>(src);
  const auto d = reinterpret_cast<uintptr_t>(dst);
  const uint64_t src_bytes = count * src_width;  // the caller's buffers hold these bytes
  const uint64_t dst_bytes = count * dst_width;
  // Buffers that only touch count as disjoint. Widening in place shows why overlap matters: the
  // first 4-byte result would overwrite the second 2-byte source element before it is read.
  if (count == 0 || s + src_bytes <= d || d + dst_bytes <= s) {
    kernel(src, dst, count);
    return;
  }
  const auto* first = static_cast<const uint8_t*>(src);
  const std::vector<uint8_t> copy(first, first + src_bytes);
  kernel(copy.data(), dst, count);
}

void fp32_to_bf16_rule_scalar(const void* src, void* dst, uint64_t count) {
  convert_loops::convert<uint32_t, uint16_t, CastRoundNearestEven>(src, dst, count);
}

BRELAN_TARGET_WIDE(NIMORT_BF16_AVX512_TARGET) void fp32_to_bf16_rule_avx512(const void* src, void* dst,
                                                                            uint64_t count) {
  convert_loops::convert<uint32_t, uint16_t, CastRoundNearestEven>(src, dst, count);
}

template <unsigned kWidth>
void copy_elements(const void* src, void* dst, uint64_t count) {
  uint64_t bytes = count;
  // A count of 2^61 at width 8 would wrap to 0 bytes. The memmove below accepts overlap, so this
  // kernel does without run_disjoint.
  if (kWidth > 1 && __builtin_mul_overflow(count, uint64_t{kWidth}, &bytes)) {
    NIMORT_THROW("Cast memcpy size overflows size_t");
  }
  std::memmove(dst, src, bytes);
}

struct DispatchEntry {
  uint8_t source_kind;
  uint8_t destination_kind;
  CastKernel scalar;
  CastKernel avx512;
};

constexpr DispatchEntry kDispatch[] = {
    {kFloat32Kind, kBfloat16Kind, cast_fp32_to_bf16_scalar, cast_fp32_to_bf16_avx512},
    {kBfloat16Kind, kFloat32Kind, cast_bf16_to_fp32_scalar, cast_bf16_to_fp32_avx512},
};

}  // namespace

uint8_t cast_kind_of(std::string_view name) {
  for (const KindName& entry : kKindNames) {
    if (entry.name == name) return entry.kind;
  }
  return kUnknownKind;
}

unsigned cast_kind_width(uint8_t kind) { return kind < kKindWidths.size() ? kKindWidths[kind] : 0; }

void cast_fp32_to_bf16_scalar(const void* src, void* dst, uint64_t count) {
  run_disjoint(fp32_to_bf16_rule_scalar, src, 4, dst, 2, count);
}
void cast_fp32_to_bf16_avx512(const void* src, void* dst, uint64_t count) {
  run_disjoint(fp32_to_bf16_rule_avx512, src, 4, dst, 2, count);
}
void cast_bf16_to_fp32_scalar(const void* src, void* dst, uint64_t count) {
  run_disjoint(bf16_to_fp32_scalar, src, 2, dst, 4, count);
}
void cast_bf16_to_fp32_avx512(const void* src, void* dst, uint64_t count) {
  run_disjoint(bf16_to_fp32_avx512, src, 2, dst, 4, count);
}

CastKernel resolve_cast_kernel(uint8_t source_kind, uint8_t destination_kind, bool avx512) {
  if (source_kind == kUnknownKind || destination_kind == kUnknownKind) return nullptr;
  // The width alone decides here, so float16 to float16 works although kDispatch has no float16
  // row, and the avx512 flag has no effect.
  if (source_kind == destination_kind) {
    switch (cast_kind_width(source_kind)) {
      case 1:
        return copy_elements<1>;
      case 2:
        return copy_elements<2>;
      case 4:
        return copy_elements<4>;
      case 8:
        return copy_elements<8>;
      default:
        return nullptr;
    }
  }
  for (const DispatchEntry& entry : kDispatch) {
    if (entry.source_kind == source_kind && entry.destination_kind == destination_kind) {
      return avx512 ? entry.avx512 : entry.scalar;
    }
  }
  return nullptr;
}

}  // namespace nimort::cast
