#include "transform/padded_layout_engine.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "transform/padded_layout_ops.h"
#include "transform/stream_stores.h"

namespace nimort {

namespace padded_layout {

namespace {

// Source prefetching from this many dense bytes on, this far ahead of each step.
constexpr int64_t kPrefetchThreshold = int64_t{1} << 24;
constexpr uint64_t kPrefetchDistance = 1024;
// Non-temporal stores from this many dense bytes on (single-run layout only).
constexpr int64_t kStreamThreshold = 3145728;
// Pad offsets stay below 2^31.
constexpr uint64_t kMaxPaddedBytes = uint64_t{1} << 31;

constexpr uint64_t low_bits(uint64_t count) { return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1; }

// The lane mask and shuffle index of a pad plan with rows of n data bytes in P bytes:
// one 64-byte store holds r = 64 / P padded rows built from r x n consecutive source
// bytes; the bytes from r x P to 63 stay zero.
struct PadTables {
  uint64_t lane_mask = 0;
  std::array<uint8_t, 64> shuffle_index{};
};

constexpr PadTables make_pad_tables(int n, int p) {
  PadTables t;
  const int r = 64 / p;
  for (int j = 0; j < r; ++j) {
    for (int k = 0; k < p; ++k) {
      const int position = j * p + k;
      const bool data = k < n && n * j + k < 64;
      if (data) t.lane_mask |= uint64_t{1} << position;
      t.shuffle_index[position] = data ? static_cast<uint8_t>(n * j + k) : 0;
    }
  }
  return t;
}

template <int kN, int kP>
struct PadConstants {
  static constexpr PadTables tables = make_pad_tables(kN, kP);
};

// Row compaction of groups of r = lane / M rows of M bytes, N kept of each: output byte
// i comes from byte (i / N) x M + (i mod N) of the group. A group loads only up to its
// last kept byte and stores only its out_bytes.
struct CompactTables {
  uint64_t rows_per_lane = 0;
  uint64_t group_src_bytes = 0;
  uint64_t out_bytes = 0;
  uint64_t load_mask = 0;
  uint64_t store_mask = 0;
  std::array<uint8_t, 64> gather_index{};
};

constexpr CompactTables make_compact_tables(uint64_t m, uint64_t n, uint64_t lane) {
  CompactTables t;
  t.rows_per_lane = lane / m;
  t.group_src_bytes = t.rows_per_lane * m;
  t.out_bytes = t.rows_per_lane * n;
  t.load_mask = low_bits((t.rows_per_lane - 1) * m + n);
  t.store_mask = low_bits(t.out_bytes);
  for (uint64_t i = 0; i < 64; ++i) {
    t.gather_index[i] = i < t.out_bytes ? static_cast<uint8_t>((i / n) * m + i % n) : uint8_t{0xFF};
  }
  return t;
}

template <int kM, int kN>
struct CompactConstants {
  static constexpr CompactTables tables = make_compact_tables(kM, kN, 64);
};

// What a pad member does: the vector steps of every plane. Plane (o, i) starts at
// dst + o x dst_outer_stride + i x dst_inner_stride and takes the next plane_src_bytes
// of the source.
struct PadSteps {
  const uint8_t* src;
  uint8_t* dst;
  uint64_t planes_outer;
  uint64_t planes_inner;
  uint64_t dst_outer_stride;
  uint64_t dst_inner_stride;
  uint64_t plane_src_bytes;
  uint64_t steps;
  uint64_t src_step;
  uint64_t dst_step;
  uint64_t lane_mask;
  const uint8_t* shuffle_index;
};
using PadFunction = void (*)(const PadSteps&);

// The blocks of a depad plan: up to three outer dimensions (unused ones count 1).
struct BlockWalk {
  uint64_t count[3];
  uint64_t stride[3];
};

struct DownconvertSteps {
  uint8_t* buffer;  // compacted in place
  BlockWalk blocks;
  uint64_t steps;  // 64-byte steps per block
};

struct CompactSteps {
  const uint8_t* src;
  uint8_t* dst;
  BlockWalk blocks;
  uint64_t groups;  // per block
  uint64_t group_src_bytes;
  uint64_t out_bytes;
  uint64_t load_mask;
  uint64_t store_mask;
  const uint8_t* gather_index;
};

namespace portable {
using Ops = PortableOps;
#define NIMORT_PLK_INLINE_F __attribute__((always_inline)) inline
#define NIMORT_PLK_INLINE_VBMI __attribute__((always_inline)) inline
#define NIMORT_PLK_BW
#define NIMORT_PLK_VBMI
#include "transform/padded_layout_kernels.inc"
#undef NIMORT_PLK_INLINE_F
#undef NIMORT_PLK_INLINE_VBMI
#undef NIMORT_PLK_BW
#undef NIMORT_PLK_VBMI
}  // namespace portable

namespace avx512 {
using Ops = Avx512Ops;
#define NIMORT_PLK_INLINE_F __attribute__((always_inline, target("avx512f"))) inline
#define NIMORT_PLK_INLINE_VBMI __attribute__((always_inline, target("avx512f,avx512bw,avx512vbmi"))) inline
#define NIMORT_PLK_BW __attribute__((target("avx512f,avx512bw")))
#define NIMORT_PLK_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))
#include "transform/padded_layout_kernels.inc"
#undef NIMORT_PLK_INLINE_F
#undef NIMORT_PLK_INLINE_VBMI
#undef NIMORT_PLK_BW
#undef NIMORT_PLK_VBMI
}  // namespace avx512

bool has_bw(const CpuFeatures& f) { return f.avx512f && f.avx512bw; }
bool has_vbmi(const CpuFeatures& f) { return f.avx512f && f.avx512bw && f.avx512vbmi; }

// Flags both claimed at construction and really there: the intrinsic forms run only
// where the processor has them, and not where a caller claims less.
CpuFeatures both(const CpuFeatures& a, const CpuFeatures& b) {
  CpuFeatures f;
  f.avx512f = a.avx512f && b.avx512f;
  f.avx512bw = a.avx512bw && b.avx512bw;
  f.avx512vbmi = a.avx512vbmi && b.avx512vbmi;
  f.avx512vl = a.avx512vl && b.avx512vl;
  return f;
}

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

}  // namespace

const char* pad_kernel_name(PadKernel kernel) {
  switch (kernel) {
    case PadKernel::kRows:
      return "rows";
    case PadKernel::kZext1to2:
      return "zext1to2";
    case PadKernel::kZext2to4:
      return "zext2to4";
    case PadKernel::kZext4to8:
      return "zext4to8";
    case PadKernel::kPermute:
      return "permute";
    case PadKernel::kPermute1x8:
      return "permute1x8";
    case PadKernel::kPermute3x4:
      return "permute3x4";
    case PadKernel::kPermute3x8:
      return "permute3x8";
    case PadKernel::kPermute5x8:
      return "permute5x8";
    case PadKernel::kPermute6x8:
      return "permute6x8";
    case PadKernel::kPermute7x8:
      return "permute7x8";
  }
  return "rows";
}

const char* compact_kernel_name(CompactKernel kernel) {
  switch (kernel) {
    case CompactKernel::kNone:
      return "none";
    case CompactKernel::kGeneral:
      return "general";
    case CompactKernel::kM4N3:
      return "m4n3";
    case CompactKernel::kM8N1:
      return "m8n1";
    case CompactKernel::kM8N3:
      return "m8n3";
    case CompactKernel::kM8N5:
      return "m8n5";
    case CompactKernel::kM8N6:
      return "m8n6";
    case CompactKernel::kM8N7:
      return "m8n7";
    case CompactKernel::kM12N10:
      return "m12n10";
  }
  return "none";
}

}  // namespace padded_layout

using padded_layout::CompactKernel;
using padded_layout::PadKernel;

// ---------------------------------------------------------------------------------------
// Pad plans

AlignUnalignDynamic::AlignUnalignDynamic(std::vector<int32_t> paddedShape,
                                         std::vector<std::pair<int32_t, int32_t>> dstSlices)
    : padded_shape_(std::move(paddedShape)), dst_slices_(std::move(dstSlices)) {
  using namespace padded_layout;
  const size_t rank = padded_shape_.size();
  if (rank != 4 && rank != 5) fail("AlignUnalignDynamic: paddedShape rank must be 4 or 5");
  if (dst_slices_.size() != rank) fail("AlignUnalignDynamic: dstSlices rank mismatch");
  for (size_t k = 0; k < rank; ++k) {
    if (padded_shape_[k] <= 0) fail("AlignUnalignDynamic: paddedShape must be positive");
    const auto [first, second] = dst_slices_[k];
    if (first < 0 || second < first || second > padded_shape_[k]) {
      fail("AlignUnalignDynamic: dstSlices out of padded bounds");
    }
  }
  const int32_t n = dst_slices_[rank - 1].second - dst_slices_[rank - 1].first;
  const int32_t p = padded_shape_[rank - 1];
  unpadded_size_ = n;
  padded_size_ = p;

  features_ = cpu_features();
  if (features_.avx512f) {
    if (n == 1 && p == 2) zext_mode_ = kZext1to2;
    if (n == 2 && p == 4) zext_mode_ = kZext2to4;
    if (n == 4 && p == 8) zext_mode_ = kZext4to8;
  }

  if (n <= 0) fail("AlignUnalignDynamic: UnPaddedSize must be positive");
  if (p <= 0) fail("AlignUnalignDynamic: PaddedSize must be positive");
  if (n > p) fail("AlignUnalignDynamic: UnPaddedSize cannot exceed PaddedSize");
  if (p > 64) fail("AlignUnalignDynamic: PaddedSize exceeds SIMD lane width");
  if (zext_mode_ == kGeneric && n == p) fail("AlignUnalignDynamic: generic mode requires real padding");
  padded_bytes_ = 1;
  for (const int32_t extent : padded_shape_) {
    padded_bytes_ *= static_cast<uint64_t>(extent);  // below 2^62 while every step checks
    if (padded_bytes_ >= kMaxPaddedBytes) fail("AlignUnalignDynamic: padded tensor exceeds the 32-bit offset range");
  }

  const PadTables tables = make_pad_tables(n, p);
  lane_mask_ = tables.lane_mask;
  shuffle_index_ = tables.shuffle_index;
  total_bytes_ = 1;
  for (const auto& [first, second] : dst_slices_) total_bytes_ *= second - first;

  if (rank != 4 || dst_slices_[3].first != 0) return;  // the row loop

  switch (zext_mode_) {
    case kZext1to2:
      kernel_ = PadKernel::kZext1to2;
      break;
    case kZext2to4:
      kernel_ = PadKernel::kZext2to4;
      break;
    case kZext4to8:
      kernel_ = PadKernel::kZext4to8;
      break;
    case kGeneric:
      kernel_ = PadKernel::kPermute;
      if (n == 1 && p == 8) kernel_ = PadKernel::kPermute1x8;
      if (n == 3 && p == 4) kernel_ = PadKernel::kPermute3x4;
      if (n == 3 && p == 8) kernel_ = PadKernel::kPermute3x8;
      if (n == 5 && p == 8) kernel_ = PadKernel::kPermute5x8;
      if (n == 6 && p == 8) kernel_ = PadKernel::kPermute6x8;
      if (n == 7 && p == 8) kernel_ = PadKernel::kPermute7x8;
      break;
  }
  const CpuFeatures usable = both(features_, runnable_cpu_features());
  intrinsics_ = zext_mode_ != kGeneric ? has_bw(usable) : has_vbmi(usable);
  prefetch_ = total_bytes_ >= kPrefetchThreshold;

  const auto extent = [&](size_t k) { return static_cast<uint64_t>(dst_slices_[k].second - dst_slices_[k].first); };
  const auto padded = [&](size_t k) { return static_cast<uint64_t>(padded_shape_[k]); };
  single_run_ = true;
  for (size_t k = 0; k < 3; ++k) {
    single_run_ = single_run_ && dst_slices_[k].first == 0 && dst_slices_[k].second == padded_shape_[k];
  }
  const uint64_t row = static_cast<uint64_t>(p);
  if (single_run_) {
    planes_outer_ = planes_inner_ = 1;
    plane_rows_ = extent(0) * extent(1) * extent(2);
  } else {
    planes_outer_ = extent(0);
    planes_inner_ = extent(1);
    dst_inner_stride_ = padded(2) * row;
    dst_outer_stride_ = padded(1) * dst_inner_stride_;
    dst_base_ = static_cast<uint64_t>(dst_slices_[0].first) * dst_outer_stride_ +
                static_cast<uint64_t>(dst_slices_[1].first) * dst_inner_stride_ +
                static_cast<uint64_t>(dst_slices_[2].first) * row;
    plane_rows_ = extent(2);
  }
  // Every 64-byte source read of a step stays inside the plane's source.
  const uint64_t plane_src = plane_rows_ * static_cast<uint64_t>(n);
  const uint64_t src_step = static_cast<uint64_t>(n) * static_cast<uint64_t>(rows_per_vector());
  steps_ = plane_src < 64 ? 0 : (plane_src - 64) / src_step + 1;
}

bool AlignUnalignDynamic::simd_eligible() const {
  if (zext_mode_ != kGeneric) return features_.avx512f && features_.avx512bw;
  const int32_t n = unpadded_size_;
  const int32_t p = padded_size_;
  return padded_shape_.size() == 4 && dst_slices_[3].first == 0 && 0 < n && n < p && p <= 64 && features_.avx512f &&
         features_.avx512bw && features_.avx512vbmi;
}

const char* AlignUnalignDynamic::zext_mode_name() const {
  switch (zext_mode_) {
    case kZext1to2:
      return "kZext1to2";
    case kZext2to4:
      return "kZext2to4";
    case kZext4to8:
      return "kZext4to8";
    case kGeneric:
      break;
  }
  return "kGeneric";
}

void AlignUnalignDynamic::run(const void* src, void* dst) const {
  run_with(intrinsics_, static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst));
}

void AlignUnalignDynamic::run_portable(const void* src, void* dst) const {
  run_with(false, static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst));
}

void AlignUnalignDynamic::run_rows(const uint8_t* src, uint8_t* dst) const {
  std::memset(dst, 0, padded_bytes_);
  // The outer dimensions as four, leading ones of extent 1 added for rank 4.
  const size_t rank = padded_shape_.size();
  uint64_t first[4] = {0, 0, 0, 0};
  uint64_t second[4] = {1, 1, 1, 1};
  uint64_t stride[4] = {0, 0, 0, 0};
  uint64_t s = static_cast<uint64_t>(padded_shape_[rank - 1]);
  for (size_t k = rank - 1; k-- > 0;) {
    const size_t slot = k + 5 - rank;
    first[slot] = static_cast<uint64_t>(dst_slices_[k].first);
    second[slot] = static_cast<uint64_t>(dst_slices_[k].second);
    stride[slot] = s;
    s *= static_cast<uint64_t>(padded_shape_[k]);
  }
  const uint64_t n = static_cast<uint64_t>(unpadded_size_);
  uint8_t* const base = dst + static_cast<uint64_t>(dst_slices_[rank - 1].first);
  for (uint64_t a = first[0]; a < second[0]; ++a) {
    for (uint64_t b = first[1]; b < second[1]; ++b) {
      for (uint64_t c = first[2]; c < second[2]; ++c) {
        for (uint64_t d = first[3]; d < second[3]; ++d, src += n) {
          std::memcpy(base + a * stride[0] + b * stride[1] + c * stride[2] + d * stride[3], src, n);
        }
      }
    }
  }
}

void AlignUnalignDynamic::run_with(bool intrinsics, const uint8_t* src, uint8_t* dst) const {
  using namespace padded_layout;
  if (kernel_ == PadKernel::kRows) return run_rows(src, dst);

  const uint64_t n = static_cast<uint64_t>(unpadded_size_);
  const uint64_t p = static_cast<uint64_t>(padded_size_);
  const uint64_t r = static_cast<uint64_t>(rows_per_vector());
  const PadSteps steps{
      src,    dst + dst_base_, planes_outer_, planes_inner_, dst_outer_stride_,    dst_inner_stride_, plane_rows_ * n,
      steps_, n * r,           p * r,         lane_mask_,    shuffle_index_.data()};
  const bool stream = single_run_ && total_bytes_ >= kStreamThreshold && (reinterpret_cast<uintptr_t>(dst) & 63u) == 0;
  const PadFunction member =
      intrinsics ? avx512::pad_member(kernel_, prefetch_, stream) : portable::pad_member(kernel_, prefetch_, stream);
  member(steps);

  // The rows after the last step of each plane, and zeros in every byte the steps did
  // not write: rows outside the slices of the outer dimensions and the padding of the
  // rows copied here. A step never writes outside its plane.
  const uint64_t vector_rows = steps_ * r;
  const uint64_t plane_bytes = plane_rows_ * p;
  const uint8_t* plane_src = src;
  uint64_t zeroed_to = 0;  // everything before is written
  for (uint64_t o = 0; o < planes_outer_; ++o) {
    for (uint64_t i = 0; i < planes_inner_; ++i, plane_src += plane_rows_ * n) {
      const uint64_t start = dst_base_ + o * dst_outer_stride_ + i * dst_inner_stride_;
      std::memset(dst + zeroed_to, 0, start - zeroed_to);
      const uint64_t tail = start + vector_rows * p;
      std::memset(dst + tail, 0, start + plane_bytes - tail);
      for (uint64_t row = vector_rows; row < plane_rows_; ++row) {
        std::memcpy(dst + start + row * p, plane_src + row * n, n);
      }
      zeroed_to = start + plane_bytes;
    }
  }
  std::memset(dst + zeroed_to, 0, padded_bytes_ - zeroed_to);
}

// ---------------------------------------------------------------------------------------
// Depad plans

namespace {

void require_4d(const std::vector<int32_t>& shapes, const std::vector<int32_t>& strides, const char* what) {
  if (shapes.size() != 4 || strides.size() != 4) {
    throw std::invalid_argument(std::string(what) + ": srcShapes and srcStrides must be 4-D");
  }
}

bool any_negative(const std::vector<int32_t>& values) {
  for (const int32_t v : values) {
    if (v < 0) return true;
  }
  return false;
}

uint64_t u64(int32_t v) { return static_cast<uint64_t>(v); }

// A copy of a short row: 16-byte pieces inline (a library call per row of a few dozen
// bytes costs as much as its bytes), longer rows by the library.
inline void copy_bytes(uint8_t* dst, const uint8_t* src, uint64_t bytes) {
  if (bytes > 256) {
    std::memcpy(dst, src, bytes);
    return;
  }
  uint64_t i = 0;
  for (; i + 16 <= bytes; i += 16) std::memcpy(dst + i, src + i, 16);
  for (; i < bytes; ++i) dst[i] = src[i];
}

// Dense outputs of kStreamStoreBytes and more, in rows of whole 16-byte pieces at a
// 16-byte aligned destination, are written with non-temporal stores: a row copy reads
// more source lines than it writes, and fetching each destination line before its store
// would add as much again.
inline void stream_row(uint8_t* dst, const uint8_t* src, uint64_t bytes) {
  for (uint64_t i = 0; i < bytes; i += 16) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
  }
}

// One copy of `bytes` per index of the first `dims` dimensions (2 to 4), the source at
// the sum of ik x strides[k], the destination dense.
void copy_rows(const std::vector<int32_t>& shapes, const std::vector<int32_t>& strides, size_t dims, uint64_t bytes,
               const uint8_t* src, uint8_t* dst) {
  uint64_t count[4] = {1, 1, 1, 1};
  uint64_t stride[4] = {0, 0, 0, 0};
  uint64_t total = bytes;
  for (size_t k = 0; k < dims; ++k) {
    count[k] = u64(shapes[k]);
    stride[k] = u64(strides[k]);
    total *= count[k];
  }
  const bool stream = total >= kStreamStoreBytes && bytes % 16 == 0 && (reinterpret_cast<uintptr_t>(dst) & 15u) == 0;
  for (uint64_t a = 0; a < count[0]; ++a) {
    for (uint64_t b = 0; b < count[1]; ++b) {
      for (uint64_t c = 0; c < count[2]; ++c) {
        const uint8_t* row = src + a * stride[0] + b * stride[1] + c * stride[2];
        for (uint64_t d = 0; d < count[3]; ++d, dst += bytes) {
          if (stream) {
            stream_row(dst, row + d * stride[3], bytes);
          } else {
            copy_bytes(dst, row + d * stride[3], bytes);
          }
        }
      }
    }
  }
  if (stream) _mm_sfence();  // the streamed rows before anything the caller stores or publishes
}

// Bytes `stride` apart into a dense row. Stride 2 (the low byte of every 2-byte unit)
// moves with vector packs: 32 bytes per step with AVX2, else 16 with SSE2, which every
// x86-64 processor has; a step never loads past the last byte it keeps, the rest of the
// row goes one byte at a time. Streamed rows store aligned vectors past the caches (the
// caller fences). Other strides move one byte at a time.
template <bool kStream>
__attribute__((target("avx2"))) uint64_t gather_stride2_avx2(uint8_t* dst, const uint8_t* src, uint64_t count) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  uint64_t i = 0;
  for (; i + 32 < count; i += 32) {
    const __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i)), low);
    const __m256i b = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i + 32)), low);
    // The pack works per 128-bit half: quads a0-7, b0-7, a8-15, b8-15 come back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    if constexpr (kStream) {
      _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), packed);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), packed);
    }
  }
  return i;
}

template <bool kStream>
uint64_t gather_stride2_sse2(uint8_t* dst, const uint8_t* src, uint64_t count) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  uint64_t i = 0;
  for (; i + 16 < count; i += 16) {
    const __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i)), low);
    const __m128i b = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 16)), low);
    const __m128i packed = _mm_packus_epi16(a, b);
    if constexpr (kStream) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), packed);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), packed);
    }
  }
  return i;
}

enum class GatherForm { kBytes, kSse2, kAvx2 };

void gather_row(uint8_t* dst, const uint8_t* src, uint64_t count, uint64_t stride, GatherForm form, bool stream) {
  uint64_t i = 0;
  if (stride == 2 && form != GatherForm::kBytes) {
    const uint64_t lane = form == GatherForm::kAvx2 ? 32 : 16;
    if (stream) {  // one byte at a time up to the first aligned store
      const uint64_t head = std::min(count, (lane - (reinterpret_cast<uintptr_t>(dst) & (lane - 1))) & (lane - 1));
      for (; i < head; ++i) dst[i] = src[2 * i];
    }
    const uint64_t rest = count - i;
    if (form == GatherForm::kAvx2) {
      i += stream ? gather_stride2_avx2<true>(dst + i, src + 2 * i, rest)
                  : gather_stride2_avx2<false>(dst + i, src + 2 * i, rest);
    } else {
      i += stream ? gather_stride2_sse2<true>(dst + i, src + 2 * i, rest)
                  : gather_stride2_sse2<false>(dst + i, src + 2 * i, rest);
    }
  }
  for (; i < count; ++i) dst[i] = src[i * stride];
}

// One gathered row of shapes[dims] bytes at stride strides[dims] per index of the first
// `dims` dimensions (2 or 3), the source at the sum of ik x strides[k], the destination
// dense. `vectors`: the stride-2 rows use the vector form the processor runs.
void gather_rows(const std::vector<int32_t>& shapes, const std::vector<int32_t>& strides, size_t dims,
                 const uint8_t* src, uint8_t* dst, bool vectors) {
  uint64_t count[3] = {1, 1, 1};
  uint64_t stride[3] = {0, 0, 0};
  uint64_t total = u64(shapes[dims]);
  for (size_t k = 0; k < dims; ++k) {
    count[k] = u64(shapes[k]);
    stride[k] = u64(strides[k]);
    total *= count[k];
  }
  const uint64_t row = u64(shapes[dims]);
  const uint64_t step = u64(strides[dims]);
  GatherForm form = GatherForm::kBytes;
  if (vectors && step == 2) form = runnable_cpu_features().avx2 ? GatherForm::kAvx2 : GatherForm::kSse2;
  // Large outputs as the row copies stream them, when rows are long enough to align.
  const bool stream = form != GatherForm::kBytes && total >= kStreamStoreBytes && row >= 256;
  for (uint64_t a = 0; a < count[0]; ++a) {
    for (uint64_t b = 0; b < count[1]; ++b) {
      for (uint64_t c = 0; c < count[2]; ++c, dst += row) {
        gather_row(dst, src + a * stride[0] + b * stride[1] + c * stride[2], row, step, form, stream);
      }
    }
  }
  if (stream) _mm_sfence();
}

// The definition itself: every element of any rank, all strides consulted.
void gather_any_rank(const std::vector<int32_t>& shapes, const std::vector<int32_t>& strides, const uint8_t* src,
                     uint8_t* dst) {
  const size_t rank = shapes.size();
  if (rank == 0) return;
  for (const int32_t extent : shapes) {
    if (extent == 0) return;
  }
  const uint64_t inner = u64(shapes[rank - 1]);
  const uint64_t inner_stride = u64(strides[rank - 1]);
  std::vector<uint64_t> index(rank, 0);
  while (true) {
    uint64_t offset = 0;
    for (size_t k = 0; k + 1 < rank; ++k) offset += index[k] * u64(strides[k]);
    if (inner_stride == 1) {
      std::memcpy(dst, src + offset, inner);
    } else {
      for (uint64_t i = 0; i < inner; ++i) dst[i] = src[offset + i * inner_stride];
    }
    dst += inner;
    size_t k = rank - 1;
    while (k > 0) {
      --k;
      if (++index[k] < u64(shapes[k])) break;
      index[k] = 0;
      if (k == 0) return;
    }
    if (rank == 1) return;
  }
}

padded_layout::BlockWalk block_walk(const std::vector<int32_t>& shapes, const std::vector<int32_t>& strides) {
  padded_layout::BlockWalk w{{1, 1, 1}, {0, 0, 0}};
  for (size_t k = 0; k + 2 < shapes.size(); ++k) {
    w.count[k] = u64(shapes[k]);
    w.stride[k] = u64(strides[k]);
  }
  return w;
}

}  // namespace

AlignUnalignDepadDynamic::AlignUnalignDepadDynamic(std::vector<int32_t> srcShapes, std::vector<int32_t> srcStrides)
    : src_shapes_(std::move(srcShapes)), src_strides_(std::move(srcStrides)) {
  using namespace padded_layout;
  if (src_shapes_.size() != src_strides_.size()) {
    throw std::invalid_argument("AlignUnalignDepadDynamic: srcShapes and srcStrides must have same size");
  }
  const size_t rank = src_shapes_.size();
  if (rank > 0) src_bytes_ = int64_t{src_strides_[0]} * src_shapes_[0];
  // Negative extents or strides describe no tensor, and a dense size beyond 2^62 bytes
  // none in memory: such plans are kGeneric and copy nothing.
  bool fits = !any_negative(src_shapes_) && !any_negative(src_strides_);
  uint64_t product = 1;
  for (const int32_t extent : src_shapes_) {
    fits = fits && !__builtin_mul_overflow(product, u64(extent), &product) && product <= (uint64_t{1} << 62);
  }
  if (fits) dense_bytes_ = static_cast<int64_t>(product);

  if ((rank != 4 && rank != 5) || src_shapes_[0] != 1 || !fits) {
    mode_ = kGeneric;
    return;
  }

  bool dense = src_strides_[rank - 1] == 1;
  int64_t inner = src_shapes_[rank - 1];
  for (size_t k = rank - 1; k-- > 1;) {
    dense = dense && src_strides_[k] == inner;
    inner *= src_shapes_[k];
  }
  if (dense) {
    mode_ = kNoOp;
    return;
  }

  const int32_t pitch = src_strides_[rank - 2];
  const int32_t kept = src_shapes_[rank - 1];
  const int32_t rows = src_shapes_[rank - 2];
  // The downconverts and the row compaction move a row's kept bytes as they lie, one
  // after the other: only for bytes one apart, so that every processor gives the same
  // result.
  const bool contiguous = src_strides_[rank - 1] == 1;
  const CpuFeatures f = cpu_features();
  const CpuFeatures usable = both(f, runnable_cpu_features());
  if (contiguous && has_bw(f)) {
    // The in-place compaction needs blocks that do not overlap and lie inside the source.
    bool nested = true;
    for (size_t k = 1; k + 1 < rank; ++k) {
      nested = nested && int64_t{src_strides_[k - 1]} >= int64_t{src_strides_[k]} * src_shapes_[k];
    }
    Mode candidate = kGeneric;
    if (pitch == 2 && kept == 1 && rows % 32 == 0) candidate = kDownconvert2to1;
    if (pitch == 4 && kept == 2 && rows % 16 == 0) candidate = kDownconvert4to2;
    if (pitch == 8 && kept == 4 && rows % 8 == 0) candidate = kDownconvert8to4;
    if (candidate != kGeneric && nested) {
      mode_ = candidate;
      intrinsics_ = has_bw(usable);
      return;
    }
  }

  const bool lane64 = has_vbmi(f);
  const bool lane32 = f.avx512vl && f.avx512bw && f.avx512vbmi;
  if (contiguous && ((lane64 && try_row_compaction(64)) || (lane32 && try_row_compaction(32)))) {
    intrinsics_ = has_vbmi(usable);
    return;
  }

  if (rank == 5) {
    mode_ = k5dGeneric;
  } else if (src_strides_[3] == 1 && src_shapes_[3] > 1) {
    mode_ = src_strides_[2] == src_shapes_[3] ? k4dInnerStride2 : k4dInnerStride1;
  } else {
    mode_ = src_shapes_[3] == 1 ? k4dNoInner : k4dGeneric;
    // Bytes two apart move with the vector packs every x86-64 processor has.
    intrinsics_ = src_strides_[mode_ == k4dNoInner ? 2 : 3] == 2;
  }
}

bool AlignUnalignDepadDynamic::try_row_compaction(uint64_t lane_width) {
  using namespace padded_layout;
  const size_t rank = src_shapes_.size();
  const int64_t m = src_strides_[rank - 2];
  const int64_t n = src_shapes_[rank - 1];
  const int64_t rows = src_shapes_[rank - 2];
  const int64_t lane = static_cast<int64_t>(lane_width);
  if (!(0 < n && n < m && m <= lane)) return false;
  const int64_t per_lane = lane / m;
  if (rows % per_lane != 0) return false;
  const int64_t out = per_lane * n;
  if (out < 1 || out > lane) return false;

  const CompactTables t = make_compact_tables(static_cast<uint64_t>(m), static_cast<uint64_t>(n), lane_width);
  mode_ = rank == 4 ? k4dMtoN : k5dMtoN;
  rank_ = rank;
  lane_width_ = lane_width;
  row_pitch_ = static_cast<uint64_t>(m);
  row_bytes_ = static_cast<uint64_t>(n);
  rows_per_lane_ = t.rows_per_lane;
  out_bytes_ = t.out_bytes;
  groups_ = static_cast<uint64_t>(rows / per_lane);
  store_mask_ = t.store_mask;
  load_mask_ = t.load_mask;
  gather_index_ = t.gather_index;

  compact_kernel_ = CompactKernel::kGeneral;
  if (lane_width == 64) {
    if (m == 4 && n == 3) compact_kernel_ = CompactKernel::kM4N3;
    if (m == 8 && n == 1) compact_kernel_ = CompactKernel::kM8N1;
    if (m == 8 && n == 3) compact_kernel_ = CompactKernel::kM8N3;
    if (m == 8 && n == 5) compact_kernel_ = CompactKernel::kM8N5;
    if (m == 8 && n == 6) compact_kernel_ = CompactKernel::kM8N6;
    if (m == 8 && n == 7) compact_kernel_ = CompactKernel::kM8N7;
    if (m == 12 && n == 10) compact_kernel_ = CompactKernel::kM12N10;
  }
  return true;
}

const char* AlignUnalignDepadDynamic::mode_name(int32_t mode) {
  switch (mode) {
    case kNoOp:
      return "kNoOp";
    case kDownconvert2to1:
      return "kDownconvert2to1";
    case kDownconvert4to2:
      return "kDownconvert4to2";
    case kDownconvert8to4:
      return "kDownconvert8to4";
    case k4dMtoN:
      return "k4dMtoN";
    case k5dMtoN:
      return "k5dMtoN";
    case k4dInnerStride2:
      return "k4dInnerStride2";
    case k4dInnerStride1:
      return "k4dInnerStride1";
    case k4dNoInner:
      return "k4dNoInner";
    case k4dGeneric:
      return "k4dGeneric";
    case k5dGeneric:
      return "k5dGeneric";
    default:
      break;
  }
  return "kGeneric";
}

void AlignUnalignDepadDynamic::run(const void* src, void* dst) const {
  run_with(intrinsics_, static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst));
}

void AlignUnalignDepadDynamic::run_portable(const void* src, void* dst) const {
  run_with(false, static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst));
}

void AlignUnalignDepadDynamic::run_with(bool intrinsics, const uint8_t* src, uint8_t* dst) const {
  using namespace padded_layout;
  const std::vector<int32_t>& shapes = src_shapes_;
  const std::vector<int32_t>& strides = src_strides_;
  // An empty tensor may come without memory: its null pointers must reach no copy, even
  // one of no bytes.
  if (dense_bytes_ == 0) return;
  switch (mode_) {
    case kNoOp:
      std::memcpy(dst, src, static_cast<size_t>(dense_bytes_));
      return;
    case kDownconvert2to1:
    case kDownconvert4to2:
    case kDownconvert8to4: {
      // A scratch copy of the whole source per run (so that threads may share the plan),
      // compacted in place: in nested blocks a dense offset never exceeds its source
      // offset. The copy overwrites every byte, so the scratch is not cleared first.
      const size_t bytes = static_cast<size_t>(src_bytes_);
      const auto scratch = std::make_unique_for_overwrite<uint8_t[]>(bytes == 0 ? 1 : bytes);
      std::memcpy(scratch.get(), src, bytes);
      const int pitch = src_strides_[shapes.size() - 2];
      const DownconvertSteps steps{scratch.get(), block_walk(shapes, strides),
                                   u64(shapes[shapes.size() - 2]) * u64(pitch) / 64};
      if (intrinsics) {
        avx512::run_downconvert(pitch, steps);
      } else {
        portable::run_downconvert(pitch, steps);
      }
      std::memcpy(dst, scratch.get(), static_cast<size_t>(dense_bytes_));
      return;
    }
    case k4dMtoN:
    case k5dMtoN: {
      const CompactSteps steps{
          src,        dst,         block_walk(shapes, strides), groups_, rows_per_lane_ * row_pitch_, out_bytes_,
          load_mask_, store_mask_, gather_index_.data()};
      if (intrinsics) {
        avx512::run_compact(compact_kernel_, mode_ == k4dMtoN, steps);
      } else {
        portable::run_compact(compact_kernel_, mode_ == k4dMtoN, steps);
      }
      return;
    }
    case k4dInnerStride2:
      return depad_inner_stride2(shapes, strides, src, dst);
    case k4dInnerStride1:
      return depad_inner_stride1(shapes, strides, src, dst);
    case k4dNoInner:
      return gather_rows(shapes, strides, 2, src, dst, intrinsics);
    case k4dGeneric:
      return gather_rows(shapes, strides, 3, src, dst, intrinsics);
    case k5dGeneric:
      // One copy per innermost run where its bytes are one apart, else byte by byte.
      if (strides[4] == 1 || shapes[4] <= 1) return copy_rows(shapes, strides, 4, u64(shapes[4]), src, dst);
      return gather_any_rank(shapes, strides, src, dst);
    case kGeneric:
      return gather_any_rank(shapes, strides, src, dst);
  }
}

// ---------------------------------------------------------------------------------------
// Row copies usable without a plan

void depad_inner_stride2(const std::vector<int32_t>& srcShapes, const std::vector<int32_t>& srcStrides, const void* src,
                         void* dst) {
  require_4d(srcShapes, srcStrides, "depad_inner_stride2");
  if (any_negative(srcShapes) || any_negative(srcStrides)) return;
  copy_rows(srcShapes, srcStrides, 2, u64(srcShapes[2]) * u64(srcShapes[3]), static_cast<const uint8_t*>(src),
            static_cast<uint8_t*>(dst));
}

void depad_inner_stride1(const std::vector<int32_t>& srcShapes, const std::vector<int32_t>& srcStrides, const void* src,
                         void* dst) {
  require_4d(srcShapes, srcStrides, "depad_inner_stride1");
  if (any_negative(srcShapes) || any_negative(srcStrides)) return;
  copy_rows(srcShapes, srcStrides, 3, u64(srcShapes[3]), static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst));
}

void depad_no_inner(const std::vector<int32_t>& srcShapes, const std::vector<int32_t>& srcStrides, const void* src,
                    void* dst) {
  require_4d(srcShapes, srcStrides, "depad_no_inner");
  if (any_negative(srcShapes) || any_negative(srcStrides)) return;
  gather_rows(srcShapes, srcStrides, 2, static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), true);
}

}  // namespace nimort
