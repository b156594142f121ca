#pragma once

// The output depad that inspects a strided layout once, when the runner is built, and
// then compacts the tensor in place after every device run (the layouts and the result
// are those of fastDepad, FastDepad.hpp).

#include <array>
#include <cstdint>
#include <vector>

#include "graph-engine/kernel_runners/utils/FastDepad.hpp"
#include "graph-engine/kernel_runners/utils/FastDepadKernels.hpp"
#include "tarq/export.h"

namespace GraphEngine {

class BRELAN_EXPORT AlignUnalignDepadDynamic {
 public:
  enum Kind : std::int32_t {
    kNoOp = 0,              // already dense
    kDownconvert2to1 = 1,   // 2-byte pixels keep their low byte
    kDownconvert4to2 = 2,   // 4-byte pixels keep their low 2 bytes
    kDownconvert8to4 = 3,   // 8-byte pixels keep their low 4 bytes
    k4dMtoN = 4,            // 4-D vector plan: blocks of M padded bytes become N data bytes
    k5dMtoN = 5,            // the same for 5-D
    k4dInnerStride2 = 6,    // 4-D, a row's pixels contiguous: one move per row
    k4dInnerStride1 = 7,    // 4-D, pixel data contiguous: one move per pixel
    k4dNoInner = 8,         // 4-D, 1-byte pixels: one byte per pixel
    k4dGeneric = 9,         // 4-D, byte by byte
    k5dGeneric = 10,        // 5-D, one move per innermost run
    kGeneric = 11,          // any other layout: byte by byte, any rank
  };

  // Copies the lists and chooses the kind with the process's processor flags. Throws
  // std::invalid_argument when the lists differ in length ("AlignUnalignDepadDynamic:
  // srcShapes and srcStrides must have same size"), hold a negative value, or describe a
  // tensor larger than the address space.
  AlignUnalignDepadDynamic(std::vector<std::int32_t> srcShapes, std::vector<std::int32_t> srcStrides);
  // The same with chosen extensions (see DepadIsa).
  AlignUnalignDepadDynamic(std::vector<std::int32_t> srcShapes, std::vector<std::int32_t> srcStrides,
                           const DepadIsa& isa);

  // Compacts the tensor at `buffer` in place.
  void run(void* buffer) const noexcept;

  Kind kind() const { return kind_; }
  std::int32_t fixed_kernel() const { return fixed_kernel_; }
  std::int32_t vector_width() const { return vector_width_; }
  std::int32_t padded_size() const { return padded_size_; }
  std::int32_t data_size() const { return data_size_; }
  std::int32_t pixels_per_block() const { return pixels_per_block_; }
  std::int32_t block_out_bytes() const { return block_out_bytes_; }
  std::int32_t blocks_per_row() const { return blocks_per_row_; }
  std::uint64_t store_mask() const { return store_mask_; }
  const std::vector<std::int32_t>& src_shapes() const { return src_shapes_; }
  const std::vector<std::int32_t>& src_strides() const { return src_strides_; }
  const std::array<std::uint8_t, 64>& block_index() const { return block_index_; }
  // Whether a scalar kind runs its rows in 32-byte AVX2 blocks instead (same bytes).
  bool uses_avx2_blocks() const { return avx2_blocks_; }

 private:
  bool try_plan(std::int32_t width);

  Kind kind_ = kGeneric;
  std::int32_t fixed_kernel_ = 0;
  std::int32_t vector_width_ = 0;
  std::int32_t padded_size_ = 0;
  std::int32_t data_size_ = 0;
  std::int32_t pixels_per_block_ = 0;
  std::int32_t block_out_bytes_ = 0;
  std::int32_t blocks_per_row_ = 0;
  std::uint64_t store_mask_ = 0;
  std::vector<std::int32_t> src_shapes_;
  std::vector<std::int32_t> src_strides_;
  alignas(64) std::array<std::uint8_t, 64> block_index_{};

  // How the chosen vector kernel runs, its rows and blocks, and the AVX2 blocks of a
  // scalar kind when the processor has AVX2 but not the AVX-512 flags.
  depad::Path path_ = depad::Path::kNone;
  depad::RowSet rows_;
  depad::BlockPlan plan_;
  bool avx2_blocks_ = false;
};

}  // namespace GraphEngine
