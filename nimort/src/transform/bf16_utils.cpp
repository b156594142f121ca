/*
 * Converts between float32 and bfloat16 bit patterns, and crops a dense bfloat16 tensor while
 * widening it. Small rule types hold the arithmetic of one element, and one shared loop template
 * is instantiated with them for several instruction targets, so the kernels of a rule give the
 * same bytes. The conversion entry points ask a chooser for a kernel, run it and return the flag
 * that came with it. The depad derives source strides from the shapes and passes each kept row to
 * the widening kernel.
 */
#include "transform/bf16_utils.h"

#include <algorithm>
#include <array>

#include "transform/convert_loops.h"
#include "utils/cpu_features.h"
#include "utils/errors.h"

namespace nimort {

namespace {

// Ties go to the even result: 0x3F808000 has bit 16 clear, sums to 0x3F80FFFF and gives 0x3F80,
// while 0x3F818000 has it set, sums to 0x3F820000 and gives 0x3F82.
struct RoundNearestEven {
  static uint16_t apply(uint32_t b) { return fp32_to_bf16_rne_bits(b); }
};

struct Truncate {
  // The comparison is unsigned, so the cap touches only patterns with the sign bit set: 0xFFC00000
  // becomes 0xFF00, while 0x7FC00000 passes as 0x7FC0.
  static uint16_t apply(uint32_t b) { return static_cast<uint16_t>(std::min(b, 0xFF000000u) >> 16); }
};

struct Widen {
  // The cast comes before the shift because a uint16_t promotes to signed int, where moving bit 15
  // into the sign position would overflow.
  static uint32_t apply(uint16_t h) { return static_cast<uint32_t>(h) << 16; }
};

}  // namespace

void fp32_to_bf16_rne_scalar(const void* src, void* dst, uint64_t count) {
  convert_loops::convert<uint32_t, uint16_t, RoundNearestEven>(src, dst, count);
}
void fp32_to_bf16_trunc_scalar(const void* src, void* dst, uint64_t count) {
  convert_loops::convert<uint32_t, uint16_t, Truncate>(src, dst, count);
}
void bf16_to_fp32_scalar(const void* src, void* dst, uint64_t count) {
  convert_loops::convert<uint16_t, uint32_t, Widen>(src, dst, count);
}

__attribute__((target("avx2"))) void fp32_to_bf16_rne_avx2(const void* src, void* dst, uint64_t count) {
  convert_loops::convert<uint32_t, uint16_t, RoundNearestEven>(src, dst, count);
}
__attribute__((target("avx2"))) void fp32_to_bf16_trunc_avx2(const void* src, void* dst, uint64_t count) {
  convert_loops::convert<uint32_t, uint16_t, Truncate>(src, dst, count);
}

BRELAN_TARGET_WIDE(NIMORT_BF16_AVX512_TARGET) void fp32_to_bf16_rne_avx512(const void* src, void* dst,
                                                                           uint64_t count) {
  convert_loops::convert<uint32_t, uint16_t, RoundNearestEven>(src, dst, count);
}
BRELAN_TARGET_WIDE(NIMORT_BF16_AVX512_TARGET) void fp32_to_bf16_trunc_avx512(const void* src, void* dst,
                                                                             uint64_t count) {
  convert_loops::convert<uint32_t, uint16_t, Truncate>(src, dst, count);
}
BRELAN_TARGET_WIDE(NIMORT_BF16_AVX512_TARGET) void bf16_to_fp32_avx512(const void* src, void* dst,
                                                                       uint64_t count) {
  convert_loops::convert<uint16_t, uint32_t, Widen>(src, dst, count);
}

namespace {

using Kernel = void (*)(const void*, void*, uint64_t);

struct Choice {
  Kernel kernel;
  int32_t vector;  // 1 for the AVX-512 member
};

Choice choose_narrow(int32_t mode, bool allow_simd) {
  // Without allow_simd the feature set is empty, so both vector tests fail and the scalar kernel
  // is taken.
  const CpuFeatures cpu = allow_simd ? cpu_features() : CpuFeatures{};
  const bool rne = mode == 0;
  if (bf16_avx512_usable(cpu)) return {rne ? fp32_to_bf16_rne_avx512 : fp32_to_bf16_trunc_avx512, 1};
  // The AVX2 kernels also report 0, so a caller cannot tell them from the scalar ones.
  if (cpu.avx2) return {rne ? fp32_to_bf16_rne_avx2 : fp32_to_bf16_trunc_avx2, 0};
  return {rne ? fp32_to_bf16_rne_scalar : fp32_to_bf16_trunc_scalar, 0};
}

Choice choose_widen(bool allow_simd) {
  const CpuFeatures cpu = allow_simd ? cpu_features() : CpuFeatures{};
  // An AVX2 member would not be faster than the baseline's own vector code here.
  return bf16_avx512_usable(cpu) ? Choice{bf16_to_fp32_avx512, 1} : Choice{bf16_to_fp32_scalar, 0};
}

}  // namespace

int32_t fp32_to_bf16(const void* src, void* dst, uint64_t count, int32_t mode, bool allow_simd) {
  const Choice choice = choose_narrow(mode, allow_simd);
  choice.kernel(src, dst, count);
  return choice.vector;
}

int32_t bf16_to_fp32(const void* src, void* dst, uint64_t count, bool allow_simd) {
  const Choice choice = choose_widen(allow_simd);
  choice.kernel(src, dst, count);
  return choice.vector;
}

int32_t bf16_depad_to_fp32(const void* src, void* dst, const std::vector<uint64_t>& src_shape,
                           const std::vector<uint64_t>& dst_shape, bool allow_simd) {
  if (src_shape.size() != dst_shape.size()) NIMORT_THROW("BF16 depad requires equal source and destination ranks");
  const size_t rank = src_shape.size();
  // The fixed arrays below hold six axes, and stride[rank - 1] needs at least one.
  if (rank < 1 || rank > 6) NIMORT_THROW("BF16 depad supports ranks 1 through 6");

  std::array<uint64_t, 6> stride{};
  stride[rank - 1] = 1;
  // Runs from the last axis inward to the first, as each stride builds on the one behind it: a
  // source of {2, 3, 4} gets strides {12, 4, 1}.
  for (size_t k = rank; k-- > 0;) {
    if (dst_shape[k] > src_shape[k]) NIMORT_THROW("BF16 depad destination extent exceeds source extent");
    if (k + 1 < rank && __builtin_mul_overflow(src_shape[k + 1], stride[k + 1], &stride[k])) {
      NIMORT_THROW("BF16 depad source shape overflows size_t");
    }
  }
  // A row is one run along the last axis. Rank 1 leaves this at a single row, and a zero extent in
  // front makes it 0, so nothing is converted.
  uint64_t rows = 1;
  for (size_t k = 0; k + 1 < rank; ++k) {
    if (__builtin_mul_overflow(rows, dst_shape[k], &rows))
      NIMORT_THROW("BF16 depad destination shape overflows size_t");
  }
  const uint64_t cols = dst_shape[rank - 1];
  uint64_t total = 0;
  // The product serves only as a check: once it fits, row x cols below cannot wrap.
  if (rows > 0 && __builtin_mul_overflow(rows, cols, &total)) {
    NIMORT_THROW("BF16 depad destination offset overflows size_t");
  }

  const auto* in = static_cast<const uint16_t*>(src);
  auto* out = static_cast<uint32_t*>(dst);
  std::array<uint64_t, 6> index{};  // of the axes in front of the last, row-major
  const Choice widen = choose_widen(allow_simd);
  for (uint64_t row = 0; row < rows; ++row) {
    uint64_t offset = 0;
    for (size_t k = 0; k + 1 < rank; ++k) {
      uint64_t term = 0;
      if (__builtin_mul_overflow(index[k], stride[k], &term) || __builtin_add_overflow(offset, term, &offset)) {
        NIMORT_THROW("BF16 depad source offset overflows size_t");
      }
    }
    // Without columns nothing is read; the offsets are still checked.
    if (cols > 0) widen.kernel(in + offset, out + row * cols, cols);
    // Advances the index like an odometer, the axis next to the last turning fastest. Cropping {2,
    // 3, 4} to {2, 2, 3} visits source offsets 0, 4, 12 and 16. At rank 1 the loop has no axis to
    // turn.
    for (size_t k = rank - 1; k-- > 0;) {
      if (++index[k] < dst_shape[k]) break;
      index[k] = 0;
    }
  }
  // With no rows the result is 2 even if the AVX-512 kernel was chosen, since it did not run.
  return rows > 0 && widen.vector == 1 ? 3 : 2;
}

}  // namespace nimort
