/*
 * Packs a strided byte tensor densely to the front of its own buffer, in place. The choice of
 * routine comes first: it validates shapes and strides, then picks by rank, pixel size, data size,
 * row width and processor flags. Most 4-D and 5-D layouts are then reduced to a RowSet, whose rows
 * are moved whole, pixel by pixel, byte by byte, or in 32-byte blocks described by a BlockPlan.
 * Other layouts go through an odometer over all indices, and a dense one is left untouched.
 */
#include "graph-engine/kernel_runners/utils/FastDepad.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "graph-engine/error.hpp"
#include "graph-engine/kernel_runners/utils/FastDepadKernels.hpp"

namespace GraphEngine {

namespace depad {

// The rank must be 4 or 5. The dimensions before the last two fill the three outer slots from the
// right, so shape {1, 8, 10, 3} sets outer[1] = 1 and outer[2] = 8 and leaves outer[0] at its
// initial value.
RowSet row_set(const std::vector<std::int32_t>& shapes, const std::vector<std::int32_t>& strides) {
  RowSet rows;
  const size_t rank = shapes.size();
  const size_t row_dims = rank - 2;  // 2 or 3
  for (size_t k = 0; k < row_dims; ++k) {
    rows.outer[3 - row_dims + k] = shapes[k];
    rows.stride[3 - row_dims + k] = strides[k];
  }
  rows.width = shapes[rank - 2];
  rows.pixel = strides[rank - 2];
  rows.data = shapes[rank - 1];
  rows.byte_stride = strides[rank - 1];
  rows.image_end = std::int64_t{strides[0]} * shapes[0];
  std::int64_t span = rows.width * rows.pixel;
  rows.ordered = true;
  // Goes from the innermost outer dimension outwards and checks that each stride clears everything
  // inside it. Width 10 and pixel 4 give a span of 40: a row stride of 48 over 8 rows passes and
  // makes the span 384, while a row stride of 32 clears ordered. An extent of 0 or 1 is skipped,
  // as its stride separates no two entries.
  for (size_t k = 3; k-- > 0;) {
    if (rows.outer[k] <= 1) continue;
    if (rows.stride[k] < span) rows.ordered = false;
    span = rows.stride[k] * rows.outer[k];
  }
  return rows;
}

// Correct only when pixel equals data and the data bytes are adjacent, since each row is copied as
// one run of width x data bytes. Source and destination share the buffer and can overlap, hence
// memmove.
void row_moves(const RowSet& rows, std::uint8_t* base) {
  const size_t row_bytes = static_cast<size_t>(rows.width * rows.data);
  for_each_row(rows, [&](std::int64_t src, std::int64_t dst) { std::memmove(base + dst, base + src, row_bytes); });
}

void pixel_moves(const RowSet& rows, std::uint8_t* base) {
  for_each_row(rows, [&](std::int64_t src, std::int64_t dst) { move_row_pixels(rows, base, src, dst); });
}

namespace {

// The first byte of every 2- or 4-byte pixel, 16 pixels per store: the pixels masked to
// their first byte and packed with saturation (which keeps values below 256 as they
// are). SSE2, which every x86-64 processor has. A store of 16 bytes lands on bytes already
// read when the destination is at or before the source; rows whose loads would pass the
// image end go byte by byte. Returns the pixels moved.
std::int64_t first_bytes_sse2(const RowSet& rows, std::uint8_t* base, std::int64_t src, std::int64_t dst) {
  const std::int64_t p = rows.pixel;
  const std::int64_t blocks = rows.width / 16;
  if ((p != 2 && p != 4) || blocks == 0 || src < dst || src + blocks * 16 * p > rows.image_end) return 0;
  const std::uint8_t* s = base + src;
  std::uint8_t* d = base + dst;
  auto load = [](const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  if (p == 2) {
    const __m128i low = _mm_set1_epi16(0xFF);
    for (std::int64_t b = 0; b < blocks; ++b, s += 32, d += 16) {
      const __m128i x = _mm_and_si128(load(s), low), y = _mm_and_si128(load(s + 16), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(x, y));
    }
  } else {
    const __m128i low = _mm_set1_epi32(0xFF);
    for (std::int64_t b = 0; b < blocks; ++b, s += 64, d += 16) {
      // All four loads of a block finish before its store, which can land on the block's own
      // source: with src == dst the first store covers bytes 0 to 15 of the 64 just read.
      const __m128i x = _mm_packs_epi32(_mm_and_si128(load(s), low), _mm_and_si128(load(s + 16), low));
      const __m128i y = _mm_packs_epi32(_mm_and_si128(load(s + 32), low), _mm_and_si128(load(s + 48), low));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(x, y));
    }
  }
  return blocks * 16;
}

}  // namespace

void single_bytes(const RowSet& rows, std::uint8_t* base) {
  for_each_row(rows, [&](std::int64_t src, std::int64_t dst) {
    // A row of 35 pixels of 4 bytes has 32 done by SSE2, and the last 3 are read from src + 128
    // and written from dst + 32. When the SSE2 step declines, done is 0 and move_pixels takes the
    // whole row.
    const std::int64_t done = first_bytes_sse2(rows, base, src, dst);
    move_pixels(base + dst + done, base + src + done * rows.pixel, rows.width - done, rows.pixel, 1);
  });
}

// Honours byte_stride, for data bytes that are not adjacent: with pixel 8 and byte_stride 2, data
// byte 1 of pixel 1 is read at src + 10.
void byte_gather_rows(const RowSet& rows, std::uint8_t* base) {
  for_each_row(rows, [&](std::int64_t src, std::int64_t dst) {
    std::uint8_t* d = base + dst;
    for (std::int64_t w = 0; w < rows.width; ++w)
      for (std::int64_t c = 0; c < rows.data; ++c) *d++ = base[src + w * rows.pixel + c * rows.byte_stride];
  });
}

void byte_gather(const std::vector<std::int32_t>& shapes, const std::vector<std::int32_t>& strides,
                 std::uint8_t* base) {
  const size_t rank = shapes.size();
  // Has to precede the walk, which copies an inner run before it looks at any outer extent, so a
  // zero outer extent would still move bytes.
  for (std::int32_t extent : shapes)
    if (extent == 0) return;
  if (rank == 0) return;
  // An odometer over all indices but the last, which runs inside.
  std::vector<std::int64_t> index(rank, 0);
  const std::int64_t inner = shapes[rank - 1];
  const std::int64_t inner_stride = strides[rank - 1];
  std::int64_t offset = 0;  // of the current index, last dimension at 0
  std::uint8_t* dst = base;
  while (true) {
    for (std::int64_t c = 0; c < inner; ++c) *dst++ = base[offset + c * inner_stride];
    size_t k = rank - 1;
    while (k > 0) {
      --k;
      // Steps dimension k and keeps offset in line with index. When index[k] reaches its extent,
      // the subtraction takes back all that this dimension added and the carry goes to k - 1.
      // Shapes {2, 2, 3} with strides {32, 8, 1} start their runs at offsets 0, 8, 32 and 40; the
      // carry out of dimension 0 ends the walk.
      offset += strides[k];
      if (++index[k] < shapes[k]) break;
      offset -= index[k] * strides[k];
      index[k] = 0;
      if (k == 0) return;
    }
    if (rank == 1) return;
  }
}

// Reads strides at every index of shapes, so the sizes must have been compared before the call, as
// choose does.
void check_layout(const char* owner, const std::vector<std::int32_t>& shapes,
                  const std::vector<std::int32_t>& strides) {
  for (size_t k = 0; k < shapes.size(); ++k)
    if (shapes[k] < 0 || strides[k] < 0)
      throw std::invalid_argument(std::string(owner) + ": srcShapes and srcStrides must not be negative");
  // The dense size and the last byte of the layout must be addressable: the kernels
  // compute offsets in 64 bits.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 4;
  std::int64_t dense = 1;
  std::int64_t last = 0;
  bool empty = false;
  for (size_t k = 0; k < shapes.size(); ++k) {
    if (shapes[k] == 0) empty = true;
    // A product past the limit sticks at kLimit + 1, because every later positive extent meets the
    // same condition again; the multiplication itself therefore cannot overflow.
    if (shapes[k] > 0 && dense > kLimit / shapes[k]) dense = kLimit + 1;
    else dense *= shapes[k] > 0 ? shapes[k] : 1;
    const std::int64_t term = std::int64_t{std::max(shapes[k] - 1, 0)} * strides[k];
    // Compared by subtraction so that the sum cannot overflow. Once last is kLimit + 1 the right
    // side is -1, and every later term, being at least 0, keeps it there.
    last = term > kLimit - last ? kLimit + 1 : last + term;
  }
  // With a zero extent there is no byte to address, so an empty tensor passes whatever its
  // strides.
  if (!empty && (dense > kLimit || last > kLimit))
    throw std::invalid_argument(std::string(owner) + ": srcShapes and srcStrides describe a tensor beyond the address space");
}

// The outermost stride is not compared; choose asks only when shapes[0] is 1, where that stride
// moves nothing. Shape {1, 2, 3, 4} is dense when the remaining strides are 12, 4 and 1.
bool is_dense(const std::vector<std::int32_t>& s, const std::vector<std::int32_t>& t) {
  if (s.size() != t.size()) return false;
  if (s.size() == 4)
    return t[3] == 1 && t[2] == s[3] && std::int64_t{t[1]} == std::int64_t{s[3]} * s[2];
  if (s.size() == 5)
    return t[4] == 1 && t[3] == s[4] && std::int64_t{t[2]} == std::int64_t{s[4]} * s[3] &&
           std::int64_t{t[1]} == std::int64_t{s[4]} * s[3] * s[2];
  return false;
}

// Narrows the requested flags to what the processor has, and drops a flag whose base extension is
// absent. With plain_arrays the AVX-512 flags stay as requested, since no such instruction will
// run, but AVX and AVX2 are still tied to the processor.
CpuFlags usable_flags(const DepadIsa& isa) {
  const CpuFlags cpu = cpu_flags();
  CpuFlags f = isa.flags;
  f.avx = f.avx && cpu.avx;
  f.avx2 = f.avx && f.avx2 && cpu.avx2;
  if (!isa.plain_arrays) {
    f.avx512f = f.avx512f && cpu.avx512f;
    f.avx512bw = f.avx512f && f.avx512bw && cpu.avx512bw;
    f.avx512vbmi2 = f.avx512f && f.avx512vbmi2 && cpu.avx512vbmi2;
    f.avx512vl = f.avx512f && f.avx512vl && cpu.avx512vl;
    f.avx512vbmi = f.avx512f && f.avx512vbmi && cpu.avx512vbmi;
  }
  return f;
}

Path vector_path(const DepadIsa& isa, const CpuFlags& usable, bool present, bool avx2_too) {
  if (present) return isa.plain_arrays ? Path::kArrays : Path::kAvx512;
  if (avx2_too && usable.avx && usable.avx2) return Path::kAvx2;
  return Path::kNone;
}

// Output byte i is data byte i % d of pixel i / d. For p = 4 and d = 3 the indices run 0, 1, 2, 4,
// 5, 6, 8 and so on; positions from out onwards hold 0xFF.
void fill_block_index(std::int64_t p, std::int64_t d, std::int64_t out, std::uint8_t* index64) {
  for (std::int64_t i = 0; i < 64; ++i)
    index64[i] = i < out ? static_cast<std::uint8_t>((i / d) * p + i % d) : std::uint8_t{0xFF};
}

BlockPlan block_plan(std::int64_t width, std::int64_t p, std::int64_t d, std::int64_t pixels_per_block,
                     std::int64_t blocks_per_row) {
  BlockPlan plan;
  plan.width = width;
  plan.step = pixels_per_block * p;
  plan.out = pixels_per_block * d;
  plan.blocks = blocks_per_row;
  plan.mask = low_bits(plan.out);
  fill_block_index(p, d, plan.out, plan.index.data());
  return plan;
}

// Fits as many whole pixels as possible into a load of width bytes and gives up unless the row is
// a whole number of such blocks. Width 32, p = 4, d = 3 and w = 16 give k = 8, hence 2 blocks that
// each step 32 bytes and yield 24.
std::optional<BlockPlan> plan_of(std::int64_t width, std::int64_t p, std::int64_t d, std::int64_t w) {
  if (!(0 < d && d < p && p <= width)) return std::nullopt;
  const std::int64_t k = width / p;
  if (w % k != 0) return std::nullopt;
  if (d * k < 1 || d * k > width) return std::nullopt;
  return block_plan(width, p, d, k, w / k);
}

std::optional<BlockPlan> avx2_blocks(const CpuFlags& usable, std::int64_t p, std::int64_t d, std::int64_t w) {
  if (!(usable.avx && usable.avx2)) return std::nullopt;
  std::optional<BlockPlan> plan = plan_of(32, p, d, w);
  // Only pixel sizes that divide 32 pass: p = 12 puts 2 pixels in a block and steps 24 bytes, so
  // it is refused.
  if (plan && plan->step != plan->width) plan.reset();
  return plan;
}

// Picks the smallest of the widths 4, 8, 16, 32 that holds out bytes, as an index: 4 gives 0, 5
// gives 1, 16 gives 2 and 24 gives 3.
int store_width_index(std::int64_t out) {
  int index = 0;
  for (std::int64_t width = 4; width < out; width *= 2) ++index;
  return index;
}

namespace {

struct FastKernelRow {
  std::int32_t data;
  std::int32_t padded;
  std::int32_t pixels_per_load;
  FastDepadRoutine routine;
};

// First match wins.
constexpr FastKernelRow kFastKernels[] = {
    {1, 4, 8, FastDepadRoutine::kVector1from4},     {1, 8, 4, FastDepadRoutine::kVector1from8},
    {1, 16, 2, FastDepadRoutine::kVector1from16},   {3, 4, 8, FastDepadRoutine::kVector3from4},
    {3, 8, 4, FastDepadRoutine::kVector3from8},     {10, 12, 2, FastDepadRoutine::kVector10from12},
    {3, 16, 2, FastDepadRoutine::kVector3from16},
};

// Null for a routine without a table row, so callers that dereference the result must already have
// dealt with the other routines.
const FastKernelRow* fast_kernel_row(FastDepadRoutine routine) {
  for (const FastKernelRow& row : kFastKernels)
    if (row.routine == routine) return &row;
  return nullptr;
}

// The 256-bit masked byte permutes: AVX2 with AVX-512 F, BW (byte masks), VL (256-bit
// forms), VBMI (vpermb) and VBMI2. Their plain-array forms run none of these instructions,
// so there the AVX2 flag counts as given, like the AVX-512 flags (`usable` ties it to the
// processor for the AVX2 machine code).
bool fast_kernel_flags(const DepadIsa& isa, const CpuFlags& usable) {
  const bool avx2 = isa.plain_arrays ? isa.flags.avx && isa.flags.avx2 : usable.avx2;
  return avx2 && usable.avx512f && usable.avx512bw && usable.avx512vl && usable.avx512vbmi && usable.avx512vbmi2;
}

struct Choice {
  FastDepadRoutine routine;
  depad::Path path = depad::Path::kNone;
  // usable_flags(isa) when the choice computed them, so that fastDepad need not again.
  std::optional<CpuFlags> usable = std::nullopt;
};

// Decides without touching the buffer. The size check precedes everything that indexes both
// vectors together, and the cheaper layouts are ruled in or out before the processor flags are
// consulted.
Choice choose(const std::vector<std::int32_t>& shapes, const std::vector<std::int32_t>& strides,
              const DepadIsa& isa) {
  if (shapes.size() != strides.size())
    GE_THROW(std::invalid_argument, "srcShapes and srcStrides must have same size!");
  check_layout("fastDepad", shapes, strides);
  const size_t rank = shapes.size();
  if ((rank != 4 && rank != 5) || shapes[0] != 1) return {FastDepadRoutine::kGather};
  if (is_dense(shapes, strides)) return {FastDepadRoutine::kDense};
  if (rank == 5) {
    // Runs move contiguous bytes: with spaced data bytes they are gathered byte by byte.
    if (strides[4] != 1 && shapes[4] > 1) return {FastDepadRoutine::kGather};
    return {FastDepadRoutine::kInnerRuns};
  }
  const std::int32_t w = shapes[2];
  const std::int32_t d = shapes[3];
  const std::int32_t p = strides[2];
  std::optional<CpuFlags> usable;
  if (strides[3] == 1) {
    usable = usable_flags(isa);
    const Path path = vector_path(isa, *usable, fast_kernel_flags(isa, *usable), true);
    if (path != Path::kNone) {
      for (const FastKernelRow& row : kFastKernels) {
        if (row.data != d || row.padded != p) continue;
        // The row width must be a multiple of the block. For 3 from 4, w = 16 takes the vector
        // kernel, while w = 12 leaves the loop and ends as pixel moves.
        if (w >= row.pixels_per_load && w % row.pixels_per_load == 0) return {row.routine, path};
        break;
      }
    }
  }
  if (strides[3] == 1 && d > 1)
    return {p == d ? FastDepadRoutine::kRowMoves : FastDepadRoutine::kPixelMoves, Path::kNone, usable};
  // Reached with one data byte per pixel, whose spacing then does not matter. What remains below
  // has spaced data bytes, or none at all.
  if (d == 1) return {FastDepadRoutine::kSingleBytes, Path::kNone, usable};
  return {FastDepadRoutine::kGather4d};
}

}  // namespace

}  // namespace depad

const char* to_string(FastDepadRoutine routine) {
  switch (routine) {
    case FastDepadRoutine::kDense: return "dense";
    case FastDepadRoutine::kVector1from4: return "1 from 4";
    case FastDepadRoutine::kVector1from8: return "1 from 8";
    case FastDepadRoutine::kVector1from16: return "1 from 16";
    case FastDepadRoutine::kVector3from4: return "3 from 4";
    case FastDepadRoutine::kVector3from8: return "3 from 8";
    case FastDepadRoutine::kVector10from12: return "10 from 12";
    case FastDepadRoutine::kVector3from16: return "3 from 16";
    case FastDepadRoutine::kRowMoves: return "row moves";
    case FastDepadRoutine::kPixelMoves: return "pixel moves";
    case FastDepadRoutine::kSingleBytes: return "single bytes";
    case FastDepadRoutine::kGather4d: return "4-D byte gather";
    case FastDepadRoutine::kInnerRuns: return "innermost-run moves";
    case FastDepadRoutine::kGather: return "byte gather";
  }
  return "?";
}

DepadIsa process_depad_isa() { return DepadIsa{cpu_flags(), false}; }

// Names the choice without moving data, and throws for the same bad layouts as fastDepad. For
// pixel moves, single bytes and innermost-run moves, fastDepad may still do the work in AVX2
// blocks.
FastDepadRoutine fast_depad_routine(const std::vector<std::int32_t>& srcShapes,
                                    const std::vector<std::int32_t>& srcStrides, const DepadIsa& isa) {
  return depad::choose(srcShapes, srcStrides, isa).routine;
}

void fastDepad(const std::vector<std::int32_t>& srcShapes, const std::vector<std::int32_t>& srcStrides,
               void* buffer) {
  fastDepad(srcShapes, srcStrides, buffer, process_depad_isa());
}

void fastDepad(const std::vector<std::int32_t>& srcShapes, const std::vector<std::int32_t>& srcStrides, void* buffer,
               const DepadIsa& isa) {
  using namespace depad;
  // Throws on a bad layout before any byte has moved.
  const Choice choice = choose(srcShapes, srcStrides, isa);
  auto* base = static_cast<std::uint8_t*>(buffer);
  switch (choice.routine) {
    case FastDepadRoutine::kDense: return;
    // Must return before row_set, which handles only ranks 4 and 5.
    case FastDepadRoutine::kGather: return byte_gather(srcShapes, srcStrides, base);
    default: break;
  }
  const RowSet rows = row_set(srcShapes, srcStrides);
  // Falls through to the scalar routines when no block plan fits, for instance 10 pixels of 8
  // bytes, which do not divide into blocks of 4.
  switch (choice.routine) {
    case FastDepadRoutine::kPixelMoves:
    case FastDepadRoutine::kSingleBytes:
    case FastDepadRoutine::kInnerRuns:
      // The same bytes in 32-byte AVX2 blocks where they fit.
      if (const std::optional<BlockPlan> plan =
              avx2_blocks(choice.usable ? *choice.usable : usable_flags(isa), rows.pixel, rows.data, rows.width))
        return kernels(Path::kAvx2).generic32[store_width_index(plan->out)](rows, base, *plan);
      break;
    default: break;
  }
  switch (choice.routine) {
    case FastDepadRoutine::kRowMoves: return row_moves(rows, base);
    case FastDepadRoutine::kPixelMoves: return pixel_moves(rows, base);
    case FastDepadRoutine::kSingleBytes: return single_bytes(rows, base);
    case FastDepadRoutine::kGather4d: return byte_gather_rows(rows, base);
    case FastDepadRoutine::kInnerRuns: return pixel_moves(rows, base);
    default: break;
  }
  // Only the kVector routines get this far, and each has a table row, so the pointer is not null.
  const FastKernelRow& row = *fast_kernel_row(choice.routine);
  // The kernel table is indexed by distance from kVector1from4, so the kVector enumerators must
  // stay consecutive and in the order of that table.
  const int kernel = static_cast<int>(choice.routine) - static_cast<int>(FastDepadRoutine::kVector1from4);
  // For 10 from 12 this gives a step of 24 and an output of 20 bytes per block, so the step is
  // smaller than the block width of 32.
  const BlockPlan plan = block_plan(32, row.padded, row.data, row.pixels_per_load, rows.width / row.pixels_per_load);
  kernels(choice.path).fast[kernel](rows, base, plan);
}

}  // namespace GraphEngine
