#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "utils/cpu_features.h"

// The padded layout engine: moves tensor bytes between a dense layout and a padded one
// whose innermost dimension is widened to a row of at most 64 bytes.
//
//   AlignUnalignDynamic       pad plans: a dense 4-D or 5-D tensor into a larger padded
//                             tensor, every byte outside the data zero
//   AlignUnalignDepadDynamic  depad plans: the valid bytes of a strided 4-D or 5-D
//                             source into a dense destination
//
// The engine knows nothing of element types: innermost extents, slices and strides are
// bytes (callers multiply by the element size); every other dimension counts rows.
//
// A plan is built once from the shapes (all analysis happens there) and then run on
// buffers. Its mode follows the processor flags of nimort::cpu_features() at
// construction, so a test can claim AVX-512 (platform::os::ScopedCpuidOverride) to build
// and inspect the plans of such a processor. Every vector member exists in two forms
// that give the same bytes: AVX-512 intrinsics, and the same loop over plain C++ arrays.
// `run` takes the intrinsic form when the processor really has (under the cap of
// BRELAN_CPU_FEATURES / ScopedCpuCap) what the member uses, else the plain form;
// `run_portable` always takes the plain form. So every plan runs correctly everywhere;
// the vector paths are only fast where the processor has them, which is what
// `simd_eligible` (pad) and the modes (depad) tell callers.
//
// `run` checks nothing: the caller passes buffers of the sizes documented below and the
// shapes the plan was built from. A plan is read-only while it runs, so several threads
// may run one plan at once on different buffers. Errors of construction are plain
// exceptions without a source location; callers catch them and use their own copies.
namespace nimort {

namespace padded_layout {

// The pad members. kRows is the plain row loop (rank 5, or an innermost slice that does
// not start at 0); the others are vector members.
enum class PadKernel {
  kRows,
  kZext1to2,
  kZext2to4,
  kZext4to8,
  kPermute,  // the general byte permute
  kPermute1x8,
  kPermute3x4,
  kPermute3x8,
  kPermute5x8,
  kPermute6x8,
  kPermute7x8,
};

// The row-compaction members: the general one of each rank, and those specialised to
// (M, N) at lane width 64.
enum class CompactKernel {
  kNone,  // not a row-compaction plan
  kGeneral,
  kM4N3,
  kM8N1,
  kM8N3,
  kM8N5,
  kM8N6,
  kM8N7,
  kM12N10,
};

const char* pad_kernel_name(PadKernel kernel);
const char* compact_kernel_name(CompactKernel kernel);

}  // namespace padded_layout

class AlignUnalignDynamic {
 public:
  enum ZextMode : int32_t { kGeneric = 0, kZext1to2 = 1, kZext2to4 = 2, kZext4to8 = 3 };

  // paddedShape: rank 4 or 5, the innermost extent in bytes; dstSlices: per dimension
  // the data's range [first, second) inside it, the innermost in bytes. Throws
  // std::runtime_error with one of the texts "AlignUnalignDynamic: ..." (the checks in
  // order: rank, slice count, positive extents, slice bounds, the innermost slice, the
  // 64-byte row, real padding in the generic mode, and a padded tensor below 2^31 bytes).
  AlignUnalignDynamic(std::vector<int32_t> paddedShape, std::vector<std::pair<int32_t, int32_t>> dstSlices);

  // Whether the vector path may be used on this processor (flags of construction): in a
  // zero-extension mode AVX-512F and BW; in kGeneric rank 4, an innermost slice starting
  // at 0, 0 < n < P <= 64, and AVX-512F, BW and VBMI.
  bool simd_eligible() const;
  ZextMode zext_mode() const { return zext_mode_; }
  // "kGeneric", "kZext1to2", "kZext2to4" or "kZext4to8".
  const char* zext_mode_name() const;

  // src: total_bytes() dense bytes; dst: padded_bytes() bytes. Each row of the slice
  // region receives its n source bytes at its padded offset; every other byte of dst
  // becomes zero.
  void run(const void* src, void* dst) const;
  void run_portable(const void* src, void* dst) const;
  // Whether run() takes the intrinsic form of the plan's member.
  bool runs_intrinsics() const { return intrinsics_; }

  // Bit i: byte i of a 64-byte destination vector carries data.
  uint64_t lane_mask() const { return lane_mask_; }
  // Per destination byte of a vector, its position in the 64-byte source window.
  const std::array<uint8_t, 64>& shuffle_index() const { return shuffle_index_; }
  int32_t unpadded_size() const { return unpadded_size_; }  // n
  int32_t padded_size() const { return padded_size_; }      // P
  int32_t rows_per_vector() const { return 64 / padded_size_; }
  const std::vector<int32_t>& padded_shape() const { return padded_shape_; }
  const std::vector<std::pair<int32_t, int32_t>>& dst_slices() const { return dst_slices_; }
  int64_t total_bytes() const { return total_bytes_; }     // the dense source
  uint64_t padded_bytes() const { return padded_bytes_; }  // the padded destination

  // How run() works: the member, whether it prefetches the source (total_bytes() >=
  // 2^24) and whether all rows form one run (the three outer dimensions unpadded).
  padded_layout::PadKernel kernel() const { return kernel_; }
  const char* kernel_name() const { return padded_layout::pad_kernel_name(kernel_); }
  bool prefetching() const { return prefetch_; }
  bool single_run() const { return single_run_; }

 private:
  void run_with(bool intrinsics, const uint8_t* src, uint8_t* dst) const;
  void run_rows(const uint8_t* src, uint8_t* dst) const;

  uint64_t lane_mask_ = 0;
  std::array<uint8_t, 64> shuffle_index_{};
  int32_t unpadded_size_ = 0;
  int32_t padded_size_ = 0;
  ZextMode zext_mode_ = kGeneric;
  std::vector<int32_t> padded_shape_;
  std::vector<std::pair<int32_t, int32_t>> dst_slices_;
  int64_t total_bytes_ = 0;

  CpuFeatures features_;  // as claimed at construction
  uint64_t padded_bytes_ = 0;
  padded_layout::PadKernel kernel_ = padded_layout::PadKernel::kRows;
  bool intrinsics_ = false;
  bool prefetch_ = false;
  bool single_run_ = false;
  // The vector layout: planes of (i0, i1), or one plane of every row.
  uint64_t planes_outer_ = 0;
  uint64_t planes_inner_ = 0;
  uint64_t dst_outer_stride_ = 0;
  uint64_t dst_inner_stride_ = 0;
  uint64_t dst_base_ = 0;
  uint64_t plane_rows_ = 0;
  uint64_t steps_ = 0;  // vector steps per plane
};

class AlignUnalignDepadDynamic {
 public:
  enum Mode : int32_t {
    kNoOp = 0,
    kDownconvert2to1 = 1,
    kDownconvert4to2 = 2,
    kDownconvert8to4 = 3,
    k4dMtoN = 4,
    k5dMtoN = 5,
    k4dInnerStride2 = 6,
    k4dInnerStride1 = 7,
    k4dNoInner = 8,
    k4dGeneric = 9,
    k5dGeneric = 10,
    kGeneric = 11,
  };

  // srcShapes: the extents of the dense result, the innermost in bytes; srcStrides: the
  // byte strides of the padded source. Throws std::invalid_argument
  // ("AlignUnalignDepadDynamic: srcShapes and srcStrides must have same size") when the
  // lengths differ; every other input gets a mode, at worst kGeneric (which callers
  // treat as not eligible; so are negative extents or strides).
  AlignUnalignDepadDynamic(std::vector<int32_t> srcShapes, std::vector<int32_t> srcStrides);

  int32_t mode() const { return mode_; }
  const char* mode_name() const { return mode_name(mode_); }
  // The name of a mode value; "kGeneric" outside 0 to 10.
  static const char* mode_name(int32_t mode);
  bool is_downconvert_mode() const { return mode_ >= kDownconvert2to1 && mode_ <= kDownconvert8to4; }
  bool is_fast_copy_mode() const { return mode_ >= k4dMtoN && mode_ <= k4dNoInner; }

  // src: src_bytes() bytes of padded source; dst: dense_bytes() bytes. Element (i0, ...)
  // of the result is the source byte at the sum of ik x srcStrides[k] in every mode (the
  // downconvert and row-compaction modes are chosen only for an innermost stride of 1).
  void run(const void* src, void* dst) const;
  void run_portable(const void* src, void* dst) const;
  // Whether run() takes the intrinsic form: the downconvert and row-compaction modes,
  // and the byte gathers of k4dGeneric and k4dNoInner whose bytes lie two apart (SSE2
  // or AVX2 packs, by what the processor runs).
  bool runs_intrinsics() const { return intrinsics_; }

  const std::vector<int32_t>& src_shapes() const { return src_shapes_; }
  const std::vector<int32_t>& src_strides() const { return src_strides_; }
  int64_t src_bytes() const { return src_bytes_; }
  int64_t dense_bytes() const { return dense_bytes_; }

  // Row compaction (k4dMtoN, k5dMtoN; zero otherwise).
  uint64_t rank() const { return rank_; }
  uint64_t lane_width() const { return lane_width_; }
  uint64_t row_pitch() const { return row_pitch_; }  // M
  uint64_t row_bytes() const { return row_bytes_; }  // N
  uint64_t rows_per_lane() const { return rows_per_lane_; }
  uint64_t out_bytes() const { return out_bytes_; }
  uint64_t groups() const { return groups_; }
  uint64_t store_mask() const { return store_mask_; }
  // The bytes a group loads: (rows_per_lane - 1) x M + N, as a mask.
  uint64_t load_mask() const { return load_mask_; }
  // Output byte i of a group comes from byte gather_index()[i] of its rows (0xFF above
  // out_bytes()).
  const std::array<uint8_t, 64>& gather_index() const { return gather_index_; }
  padded_layout::CompactKernel compact_kernel() const { return compact_kernel_; }

 private:
  void run_with(bool intrinsics, const uint8_t* src, uint8_t* dst) const;
  bool try_row_compaction(uint64_t lane_width);

  Mode mode_ = kGeneric;
  int64_t src_bytes_ = 0;
  uint64_t rank_ = 0;
  uint64_t lane_width_ = 0;
  uint64_t row_pitch_ = 0;
  uint64_t row_bytes_ = 0;
  uint64_t rows_per_lane_ = 0;
  uint64_t out_bytes_ = 0;
  uint64_t groups_ = 0;
  uint64_t store_mask_ = 0;
  std::vector<int32_t> src_shapes_;
  std::vector<int32_t> src_strides_;
  std::array<uint8_t, 64> gather_index_{};

  int64_t dense_bytes_ = 0;
  uint64_t load_mask_ = 0;
  padded_layout::CompactKernel compact_kernel_ = padded_layout::CompactKernel::kNone;
  bool intrinsics_ = false;
};

// The row copies of the modes k4dInnerStride2 (one copy of srcShapes[2] x srcShapes[3]
// bytes per (i0, i1)), k4dInnerStride1 (one copy of srcShapes[3] bytes per (i0, i1, i2))
// and k4dNoInner (one byte per (i0, i1, i2)), on any 4-D lists: the source offsets use
// srcStrides (64-bit), the destination advances densely. Lists of another length throw
// std::invalid_argument; negative extents copy nothing.
void depad_inner_stride2(const std::vector<int32_t>& srcShapes, const std::vector<int32_t>& srcStrides, const void* src,
                         void* dst);
void depad_inner_stride1(const std::vector<int32_t>& srcShapes, const std::vector<int32_t>& srcStrides, const void* src,
                         void* dst);
void depad_no_inner(const std::vector<int32_t>& srcShapes, const std::vector<int32_t>& srcStrides, const void* src,
                    void* dst);

}  // namespace nimort
