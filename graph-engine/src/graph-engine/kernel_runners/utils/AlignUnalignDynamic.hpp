#pragma once

// AlignUnalignDynamic: the input pad that analyses its layout once and then widens
// pixels in 64-byte blocks. It does fastPad's job: a dense source into the padded layout
// the NPU reads.

#include <cstdint>
#include <utility>
#include <vector>

#include "graph-engine/kernel_runners/utils/FastPad.hpp"
#include "graph-engine/settings.hpp"
#include "tarq/export.h"

namespace GraphEngine {

namespace align_unalign_detail {

// The kernels of the vector path.
enum class Kernel { none, k3to4, k3to8, k3to16, k6to8, widen, generic };

// The vector path's layout, derived once.
struct VectorPlan {
  Kernel kernel = Kernel::none;
  std::int64_t pixels_per_block = 0;  // k = 64 / PaddedSize
  std::int64_t source_step = 0;       // k x UnPaddedSize
  std::int64_t destination_step = 0;  // k x PaddedSize
  bool whole_tensor = false;          // one run of `whole_bytes` source bytes
  std::int64_t whole_bytes = 0;
  std::int64_t image_first = 0, image_end = 0, row_first = 0, row_end = 0;
  std::int64_t image_stride = 0, row_stride = 0;
  std::int64_t row_offset = 0;  // first column x PaddedSize
  std::int64_t row_bytes = 0;   // source bytes of a row
  bool prefetch = false;        // input of 16 MiB or more
  bool may_stream = false;      // input of 3 MiB or more
  // The same permutation in 16-byte chunks for 128/256-bit byte shuffles: output chunk q
  // takes bytes from the 16 source bytes at chunk_base[q]; 0x80 gives a zero byte.
  alignas(32) std::uint8_t chunk_shuffle[64] = {};
  std::int32_t chunk_base[4] = {};
};

// How a vector run went, for tests: block stores (of them streaming), pixels written by
// the tail, prefetches issued, and streaming stores at an address that is not 64-byte
// aligned (counted by the plain form only; the instruction would fault).
struct VectorStats {
  std::uint64_t blocks = 0;
  std::uint64_t streamed_blocks = 0;
  std::uint64_t tail_pixels = 0;
  std::uint64_t prefetches = 0;
  std::uint64_t misaligned_streams = 0;
};

}  // namespace align_unalign_detail

// 64-byte aligned (its lane_index_ is a vector constant), also when made with new.
class BRELAN_EXPORT AlignUnalignDynamic {
 public:
  // The paths of `run`.
  enum class Path {
    avx512,     // 64-byte byte permutes (AVX-512 F, BW, VBMI)
    avx2,       // the same bytes with 256-bit byte shuffles
    five_d,     // clears the destination, copies the innermost runs
    scalar_4d,  // clears what the copies leave, copies rows or pixels
  };
  // How the vector path runs when tests choose: the intrinsics of either path, or the
  // AVX-512 code in its plain-array form (any processor).
  enum class VectorForm { avx512, avx2, avx512_plain };

  // `paddedShape` and `dstSlices` as for fastPad; checked as fastPad checks them, with
  // its exceptions and texts.
  AlignUnalignDynamic(const PadShape& paddedShape, const PadSlices& dstSlices);

  // Writes the padded tensor: `source` holds input_bytes() bytes, `destination`
  // output_bytes(), and they do not overlap. On the vector path the pixels inside the
  // slices are written whole (their padding bytes 0) and every other byte keeps its
  // value, so the destination must have been cleared once before; the other paths write
  // every byte.
  void run(const std::uint8_t* source, std::uint8_t* destination) const noexcept;

  // The path `run` takes under these processor flags.
  Path path(const CpuFlags& flags) const noexcept;
  // True when the layout suits the vector path: 4-D, a padded pixel of at most 64
  // bytes, wider than its data, data starting at its byte 0.
  bool vector_layout() const noexcept { return plan_.kernel != align_unalign_detail::Kernel::none; }
  // Runs the vector path in `form`; false, with nothing written, when the layout does not
  // suit it or the processor lacks the form's extensions.
  bool run_vector(VectorForm form, const std::uint8_t* source, std::uint8_t* destination,
                  align_unalign_detail::VectorStats* stats = nullptr) const noexcept;

  std::uint64_t lane_mask() const noexcept { return lane_mask_; }
  const std::uint8_t* lane_index() const noexcept { return lane_index_; }
  std::int32_t unpadded_size() const noexcept { return UnPaddedSize; }
  std::int32_t padded_size() const noexcept { return PaddedSize; }
  std::int32_t widen_mode() const noexcept { return widen_mode_; }
  std::int32_t load_class() const noexcept { return load_class_; }
  const PadShape& padded_shape() const noexcept { return padded_shape_; }
  const PadSlices& dst_slices() const noexcept { return dst_slices_; }
  std::int64_t input_bytes() const noexcept { return input_bytes_; }
  std::uint64_t output_bytes() const noexcept { return output_bytes_; }
  align_unalign_detail::Kernel kernel() const noexcept { return plan_.kernel; }

 private:
  bool run_vector(const CpuFlags& flags, VectorForm form, const std::uint8_t* source, std::uint8_t* destination,
                  align_unalign_detail::VectorStats* stats) const noexcept;

  // Bit b: byte b of a 64-byte destination block holds data.
  std::uint64_t lane_mask_ = 0;
  // Byte b of a block comes from source byte lane_index_[b] of its run.
  alignas(64) std::uint8_t lane_index_[64] = {};
  std::int32_t UnPaddedSize = 0;  // data bytes of a pixel
  std::int32_t PaddedSize = 0;    // bytes of a padded pixel
  std::int32_t widen_mode_ = 0;   // 1: 1 -> 2, 2: 2 -> 4, 3: 4 -> 8 bytes, else 0
  std::int32_t load_class_ = 0;   // mode 0: 16-, 32- or 64-byte loads
  PadShape padded_shape_;
  PadSlices dst_slices_;
  std::int64_t input_bytes_ = 0;
  std::uint64_t output_bytes_ = 0;
  align_unalign_detail::VectorPlan plan_;
};

}  // namespace GraphEngine
