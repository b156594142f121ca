/*
 * Removes the padding between pixels and rows of a tensor in place, using a method picked once
 * from its layout and the processor's flags. The constructor tries the cases from most to least
 * specialised: nothing to do, halving kernels, AVX-512 block plans, then scalar moves that AVX2
 * blocks may replace. It records the choice in kind_, path_, rows_ and plan_, and run only
 * dispatches on them. The order of the tests matters, because a layout can fit several cases and
 * the first match wins.
 */
#include "graph-engine/kernel_runners/utils/AlignUnalignDepadDynamic.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

namespace GraphEngine {

namespace {

using depad::BlockPlan;

// The value is a 1-based position in the table of fixed kernels, which leaves 0 free to mean that
// no fixed kernel matches.
struct PairRow {
  std::int32_t padded;
  std::int32_t data;
  std::int32_t value;
};

// The fixed 64-byte kernels by (padded, data) bytes per pixel.
constexpr PairRow kFixedKernels[] = {{4, 1, 1}, {8, 1, 2},  {16, 1, 3},  {4, 3, 4}, {8, 3, 5},
                                     {8, 6, 6}, {12, 10, 7}, {16, 10, 8}, {16, 3, 9}};

// Down-conversions by half: (padded, data, pixels per 64 bytes) and the kind.
struct DownRow {
  std::int32_t padded;
  std::int32_t data;
  std::int32_t pixels;
  AlignUnalignDepadDynamic::Kind kind;
};
// In each row pixels times padded is 64 and pixels times data is 32 (16 * 4 and 16 * 2, for
// example), so the constructor can use one step and one output size for all three.
constexpr DownRow kDownconversions[] = {{2, 1, 32, AlignUnalignDepadDynamic::kDownconvert2to1},
                                        {4, 2, 16, AlignUnalignDepadDynamic::kDownconvert4to2},
                                        {8, 4, 8, AlignUnalignDepadDynamic::kDownconvert8to4}};

}  // namespace

AlignUnalignDepadDynamic::AlignUnalignDepadDynamic(std::vector<std::int32_t> srcShapes,
                                                   std::vector<std::int32_t> srcStrides)
    : AlignUnalignDepadDynamic(std::move(srcShapes), std::move(srcStrides), process_depad_isa()) {}

AlignUnalignDepadDynamic::AlignUnalignDepadDynamic(std::vector<std::int32_t> srcShapes,
                                                   std::vector<std::int32_t> srcStrides, const DepadIsa& isa)
    : src_shapes_(std::move(srcShapes)), src_strides_(std::move(srcStrides)) {
  // Must come before anything that indexes both lists with the same position.
  if (src_shapes_.size() != src_strides_.size())
    throw std::invalid_argument("AlignUnalignDepadDynamic: srcShapes and srcStrides must have same size");
  depad::check_layout("AlignUnalignDepadDynamic", src_shapes_, src_strides_);
  const size_t r = src_shapes_.size();
  // This precedes the dense test, so a dense tensor of another rank or with a first dimension
  // other than 1 is still kGeneric. rows_ stays unset on this path; run passes the shapes and
  // strides to byte_gather instead.
  if ((r != 4 && r != 5) || src_shapes_[0] != 1) {
    kind_ = kGeneric;
    return;
  }
  if (depad::is_dense(src_shapes_, src_strides_)) {
    kind_ = kNoOp;
    return;
  }
  rows_ = depad::row_set(src_shapes_, src_strides_);
  const std::int32_t w = src_shapes_[r - 2];
  const std::int32_t p = src_strides_[r - 2];
  const std::int32_t d = src_shapes_[r - 1];
  // Blocks move a pixel's data bytes as they lie: they must be contiguous.
  const bool contiguous = src_strides_[r - 1] == 1 || d <= 1;
  const CpuFlags f = depad::usable_flags(isa);

  if (contiguous && f.avx512bw && (f.avx512f || f.avx512vl)) {
    for (const DownRow& row : kDownconversions) {
      // The row width must be a whole number of blocks. For 2-to-1, a width of 64 gives 2 blocks,
      // while 48 is not a multiple of 32 and falls through to the plans below.
      if (row.padded != p || row.data != d || w % row.pixels != 0) continue;
      kind_ = row.kind;
      path_ = depad::vector_path(isa, f, true, false);
      plan_.width = 64;
      plan_.step = 64;
      plan_.out = 32;
      plan_.blocks = w / row.pixels;
      return;
    }
  }
  // Byte permutes: VBMI besides the plan's flags.
  const bool plan64 = f.avx512f && f.avx512bw && f.avx512vbmi2 && f.avx512vbmi;
  const bool plan32 = f.avx512vl && f.avx512bw && f.avx512vbmi2 && f.avx512vbmi;
  // The 32-byte plan is tried only when the 64-byte one is unavailable or does not fit.
  if (contiguous && ((plan64 && try_plan(64)) || (plan32 && try_plan(32)))) {
    kind_ = r == 4 ? k4dMtoN : k5dMtoN;
    for (const PairRow& row : kFixedKernels)
      if (row.padded == p && row.data == d) fixed_kernel_ = row.value;
    path_ = depad::vector_path(isa, f, true, false);
    return;
  }

  if (r == 5) {
    // Innermost runs are contiguous bytes; spaced data bytes are gathered one by one.
    kind_ = contiguous ? k5dGeneric : kGeneric;
  } else if (src_strides_[3] == 1 && d > 1) {
    // With padded size equal to data size the pixels of a row touch, so one move covers the row;
    // padding remains only outside the rows, since fully dense layouts have already returned.
    kind_ = p == d ? k4dInnerStride2 : k4dInnerStride1;
  } else {
    kind_ = d == 1 ? k4dNoInner : k4dGeneric;
  }
  // Without the AVX-512 flags, AVX2 produces the same bytes in 32-byte blocks.
  if (kind_ == k4dInnerStride1 || kind_ == k4dNoInner || kind_ == k5dGeneric) {
    if (const std::optional<BlockPlan> plan = depad::avx2_blocks(f, p, d, w)) {
      plan_ = *plan;
      path_ = depad::Path::kAvx2;
      avx2_blocks_ = true;
    }
  }
}

// Asks for a block plan of the given vector width and stores it only on success, so a failed
// 64-byte attempt leaves nothing behind for the 32-byte one. The separate fields repeat the plan
// for the accessors: 16-byte pixels at width 64 give pixels_per_block_ 4. Of these, run reads only
// vector_width_; the kernels receive plan_.
bool AlignUnalignDepadDynamic::try_plan(std::int32_t width) {
  const size_t r = src_shapes_.size();
  const std::optional<BlockPlan> plan = depad::plan_of(width, src_strides_[r - 2], src_shapes_[r - 1], src_shapes_[r - 2]);
  if (!plan) return false;
  plan_ = *plan;
  vector_width_ = width;
  padded_size_ = src_strides_[r - 2];
  data_size_ = src_shapes_[r - 1];
  pixels_per_block_ = static_cast<std::int32_t>(width / padded_size_);
  block_out_bytes_ = static_cast<std::int32_t>(plan_.out);
  blocks_per_row_ = static_cast<std::int32_t>(plan_.blocks);
  store_mask_ = plan_.mask;
  block_index_ = plan_.index;
  return true;
}

void AlignUnalignDepadDynamic::run(void* buffer) const noexcept {
  using namespace depad;
  auto* base = static_cast<std::uint8_t*>(buffer);
  switch (kind_) {
    case kNoOp: return;
    case kGeneric: return byte_gather(src_shapes_, src_strides_, base);
    case kDownconvert2to1:
    case kDownconvert4to2:
    // The subtraction turns the kind into index 0 to 2, so the three enumerators must stay
    // consecutive and in the order of the down table.
    case kDownconvert8to4: return kernels(path_).down[kind_ - kDownconvert2to1](rows_, base, plan_);
    case k4dMtoN:
    case k5dMtoN: {
      // A block that does not span the vector width in the source would read beyond it.
      if (plan_.step != plan_.width) return pixel_moves(rows_, base);
      const KernelSet& set = kernels(path_);
      // Fixed kernels exist for 64-byte blocks only; fixed_kernel_ may be set with a 32-byte plan
      // too, so the width is tested as well. Padded 16 and data 10 have value 8 and use fixed[7].
      if (vector_width_ == 64 && fixed_kernel_ != 0) return set.fixed[fixed_kernel_ - 1](rows_, base, plan_);
      const int store = store_width_index(plan_.out);
      return (vector_width_ == 64 ? set.generic64[store] : set.generic32[store])(rows_, base, plan_);
    }
    default: break;
  }
  // Has to stand before the second switch, which would otherwise run the scalar method for the
  // same kind.
  if (avx2_blocks_) return kernels(Path::kAvx2).generic32[store_width_index(plan_.out)](rows_, base, plan_);
  switch (kind_) {
    case k4dInnerStride2: return row_moves(rows_, base);
    case k4dInnerStride1: return pixel_moves(rows_, base);
    case k4dNoInner: return single_bytes(rows_, base);
    case k4dGeneric: return byte_gather_rows(rows_, base);
    case k5dGeneric: return pixel_moves(rows_, base);
    default: return;
  }
}

}  // namespace GraphEngine
