/*
 * Adds zero padding around a tensor's axes or strips it again, through a plan built at init or
 * through byte copies. Pad lists are first read as before/after pairs per axis; output shapes,
 * plan inputs and copy offsets derive from those pairs, so they have to agree on how a short list
 * is read. Init takes the pads and the element width from the port's record and, where geometry
 * and CPU allow, keeps a plan together with the one input shape it serves. Run tries that plan
 * first, otherwise uses the copies, and checks the byte sizes of both tensors before data moves.
 * Init has to come before run and output_desc, which use the pads it stored.
 */
#include "transform/pad.h"

#include <cstring>
#include <stdexcept>

#include "transform/pad_rows.h"
#include "utils/cpu_features.h"
#include "utils/dtype.h"
#include "utils/env.h"
#include "utils/errors.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace nimort {

namespace {

using Shape = std::vector<uint64_t>;

// Log text only; whether the CPU qualifies is decided by avx512_vbmi_ready.
constexpr const char* kArch = "x64_avx512";

// An eight-entry list on a tensor of rank 1 to 3 fits when it pads none of the axes the
// tensor lacks and, for ranks 2 and 3, has no before-pads: only then do the trailing-only
// view and the copies read it alike, so that no copy writes more than pad_output_shape
// reports. Every other list fits.
bool pad_list_fits(size_t rank, const Shape& pads) {
  // Rank 4 and above, rank 0 and lists of other lengths pass here because expand_pads gives them a
  // single reading.
  if (rank == 0 || rank >= 4 || pads.size() != 8) return true;
  // Eight entries are the pairs of four axes, so the first 2 * (4 - rank) belong to axes the
  // tensor lacks: entries 0 and 1 for rank 3, entries 0 to 5 for rank 1.
  for (size_t i = 0; i < 2 * (4 - rank); ++i) {
    if (pads[i] != 0) return false;
  }
  // A rank-1 tensor may have a before-pad in entry 6, since padded_shape and copy_pads both read
  // entries 6 and 7 for its only axis.
  if (rank == 1) return true;
  return pads[0] == 0 && pads[2] == 0 && pads[4] == 0 && pads[6] == 0;
}

// Raised by padded_shape, depadded_shape and copy_pads before they derive an extent or an offset
// from the list.
void require_pad_list_fits(size_t rank, const Shape& pads) {
  if (!pad_list_fits(rank, pads)) {
    NIMORT_THROW(format_message("Pad list of 8 entries does not fit a rank-{} tensor", rank));
  }
}

// The pairs the copies read, one per axis: an accepted eight-entry list of a tensor of
// rank below 4 gives the pairs of the tensor's own (last) axes.
Shape copy_pads(const Shape& pads, size_t rank) {
  require_pad_list_fits(rank, pads);
  Shape expanded = expand_pads(pads, rank);
  // For rank 2 the list {0,0,0,0,0,1,0,3} becomes {0,1,0,3}, so the copies can index pair j for
  // axis j.
  if (rank < 4 && expanded.size() == 8) return Shape(expanded.end() - static_cast<ptrdiff_t>(2 * rank), expanded.end());
  return expanded;
}

// Both additions are checked because a wrapped extent would look like a small output, and the size
// check before the copies would then pass for too small a buffer. The axis serves the message
// only.
uint64_t padded_extent(uint64_t extent, uint64_t before, uint64_t after, size_t axis) {
  uint64_t out = 0;
  if (__builtin_add_overflow(extent, before, &out) || __builtin_add_overflow(out, after, &out)) {
    NIMORT_THROW(format_message("Padded extent exceeds 64 bits at axis {}", axis));
  }
  return out;
}

// The pad sum is compared before the subtraction, as unsigned extents would wrap instead of going
// negative: extent 8 with pads 1 and 2 gives 5, with pads 1 and 8 it throws.
uint64_t depadded_extent(uint64_t extent, uint64_t before, uint64_t after, size_t axis) {
  uint64_t pad = 0;
  if (__builtin_add_overflow(before, after, &pad) || extent < pad) {
    NIMORT_THROW(format_message("Depad exceeds current dimension at axis {}", axis));
  }
  return extent - pad;
}

// Drops the leading axes that normalize_pad_layout put in front, so callers get back a shape of
// the tensor's own rank. The count must not exceed the shape's size.
Shape last_extents(const Shape& shape, size_t count) {
  return Shape(shape.end() - static_cast<ptrdiff_t>(count), shape.end());
}

// Bytes of a dense tensor of the shape (0 for an empty shape).
uint64_t shape_bytes(const Shape& shape, uint64_t e) {
  // A missing count and an overflowing byte product end in the same error, so no size check
  // compares against a wrapped number.
  const std::optional<uint64_t> count = element_count(shape);
  uint64_t bytes = 0;
  if (!count || __builtin_mul_overflow(*count, e, &bytes)) {
    throw std::overflow_error("tensor storage size overflows uint64_t");
  }
  return bytes;
}

// Byte strides of a dense tensor of the shape, the innermost being e.
Shape byte_strides(const Shape& shape, uint64_t e) {
  // Without this return, shape.size() - 1 below would wrap for an empty shape.
  if (shape.empty()) return {};
  Shape stride(shape.size(), e);
  // Runs from the second innermost axis outward, each stride building on the one inside it: shape
  // {2,3,4} with e = 2 gives {24,8,2}.
  for (size_t i = shape.size() - 1; i-- > 0;) stride[i] = stride[i + 1] * shape[i + 1];
  return stride;
}

using pad_rows::move_bytes;
using pad_rows::zero_bytes;

// Calls visit(offsets...) for every index tuple of the first `dims` axes in row-major
// order, with the summed offsets of both sides; a single call for dims 0, none when an
// extent is 0.
template <typename Visit>
void for_each_outer_index(const Shape& shape, size_t dims, const Shape& src_step, const Shape& dst_step,
                          Visit&& visit) {
  // Checked up front because the loop below visits before it tests an extent.
  for (size_t k = 0; k < dims; ++k) {
    if (shape[k] == 0) return;
  }
  Shape index(dims, 0);
  uint64_t src = 0;
  uint64_t dst = 0;
  while (true) {
    visit(src, dst);
    // Advances like an odometer, innermost axis first. With shape {2,3} and steps {24,8} the
    // offsets visited are 0, 8, 16, 24, 32, 40.
    size_t k = dims;
    while (true) {
      // Reached when the outermost axis has run out too, and at once for dims 0, after the single
      // visit.
      if (k == 0) return;
      --k;
      src += src_step[k];
      dst += dst_step[k];
      if (++index[k] < shape[k]) break;
      // The axis has stepped shape[k] times, so taking all of those steps back returns the offset
      // to its start before the next outer axis advances.
      src -= src_step[k] * shape[k];
      dst -= dst_step[k] * shape[k];
      index[k] = 0;
    }
  }
}

// The generic copies: every axis from L, the last padded one, inward is one block of B
// bytes in both tensors.
struct GenericCopy {
  size_t outer;    // L
  uint64_t block;  // B
};

GenericCopy generic_copy(const Shape& shape, const Shape& pads, uint64_t e) {
  // Stays 0 when no axis is padded, or only axis 0 is; the whole tensor is then one block.
  size_t last = 0;
  for (size_t j = 0; j < shape.size(); ++j) {
    if (pads[2 * j] != 0 || pads[2 * j + 1] != 0) last = j;
  }
  // The block covers the padded axis's own data as well, since its padding lies before and after
  // that run: shape {2,3,4} padded on axis 1 with e = 2 gives 2 * 3 * 4 = 24 bytes. The shape must
  // be the unpadded one in both directions.
  uint64_t block = e;
  for (size_t j = last; j < shape.size(); ++j) block *= shape[j];
  return {last, block};
}

void log_copy_path(const char* function, const char* side, const GenericCopy& copy) {
  if (copy.outer == 0) {
    NIMORT_LOG_DEBUG(function, "{} scalar path: generic_single_chunk", side);
  } else {
    NIMORT_LOG_DEBUG(function, "{} scalar path: generic_outer_loop outer_rank={}", side, copy.outer);
  }
}

// Rank 4 without N padding: per sample, C' = C + pads[2] + pads[3] planes of H' rows of
// W' elements; only the padding is zeroed, every output byte is written once.
void pad_nchw(uint8_t* dst, const uint8_t* src, const Shape& shape, const Shape& pads, uint64_t e) {
  const uint64_t n_count = shape[0], c_count = shape[1], h = shape[2], w = shape[3];
  // The sizes build up from row to plane to sample. Shape {1,2,3,4} with one channel after, two
  // elements right of each row and e = 1 gives 3 planes of 3 rows of 6 bytes, 54 bytes in all, fed
  // from rows of 4 bytes.
  const uint64_t c_out = c_count + pads[2] + pads[3];
  const uint64_t row_out = e * (w + pads[6] + pads[7]);
  const uint64_t plane_out = row_out * (h + pads[4] + pads[5]);
  const uint64_t row_in = e * w;
  const uint64_t plane_in = row_in * h;
  const bool planes_whole = pads[4] == 0 && pads[5] == 0 && pads[6] == 0 && pads[7] == 0;
  for (uint64_t n = 0; n < n_count; ++n) {
    uint8_t* block = dst + n * c_out * plane_out;
    // Whole channels of padding are cleared here, before and after the data planes; the branches
    // below deal only with the planes that hold data.
    if (pads[2] > 0) std::memset(block, 0, pads[2] * plane_out);
    if (pads[3] > 0) std::memset(block + (pads[2] + c_count) * plane_out, 0, pads[3] * plane_out);
    if (planes_whole) {  // no H or W padding: the sample's planes are one block
      if (c_count * plane_in > 0) {
        std::memcpy(block + pads[2] * plane_out, src + n * c_count * plane_in, c_count * plane_in);
      }
      continue;
    }
    // Without H padding plane_out is exactly h * row_out, so the rows of consecutive planes follow
    // each other evenly and c_count * h of them can go in one call.
    if (pads[4] == 0 && pads[5] == 0) {  // no H padding: the rows of the sample's planes are one run
      copy_rows_with_margins(block + pads[2] * plane_out, row_out, src + n * c_count * plane_in, row_in, c_count * h,
                             e * pads[6], row_in, e * pads[7]);
      continue;
    }
    for (uint64_t c = 0; c < c_count; ++c) {
      uint8_t* plane = block + (pads[2] + c) * plane_out;
      // Clears the full-width padding rows above and below the data. The left and right margins of
      // the data rows are not cleared here but passed to the row copy as byte counts.
      if (pads[4] > 0) std::memset(plane, 0, pads[4] * row_out);
      if (pads[5] > 0) std::memset(plane + (pads[4] + h) * row_out, 0, pads[5] * row_out);
      copy_rows_with_margins(plane + pads[4] * row_out, row_out, src + (n * c_count + c) * plane_in, row_in, h,
                             e * pads[6], row_in, e * pads[7]);
    }
  }
}

// The mirror of pad_nchw: source planes of padded[2] x padded[3] elements, the planes of
// a sample C (no C padding) or padded[1].
void depad_nchw(uint8_t* dst, const uint8_t* src, const Shape& shape, const Shape& pads, const Shape& padded,
                uint64_t e, bool channels_padded) {
  const uint64_t n_count = shape[0], c_count = shape[1], h = shape[2], w = shape[3];
  // The source's plane count per sample sets the distance from one sample to the next; dst holds
  // c_count planes per sample either way.
  const uint64_t c_in = channels_padded ? padded[1] : c_count;
  const uint64_t row_in = e * padded[3];
  const uint64_t plane_in = row_in * padded[2];
  const uint64_t row_out = e * w;
  const uint64_t plane_out = row_out * h;
  const bool planes_whole = pads[4] == 0 && pads[5] == 0 && pads[6] == 0 && pads[7] == 0;
  // The padded extents are compared as well as the pads, because one block copy is right only if
  // the source rows and planes have no gaps.
  if (planes_whole && padded[2] == h && padded[3] == w) {  // the sample's planes are one block
    for (uint64_t n = 0; n < n_count; ++n) {
      if (c_count * plane_out > 0) {
        // Skips n whole source samples and then the leading channel padding, counted in source
        // planes.
        std::memcpy(dst + n * c_count * plane_out, src + (n * c_in + pads[2]) * plane_in, c_count * plane_out);
      }
    }
    return;
  }
  // Rows of whole 16-byte pieces go through the engine's row copies, which stream large
  // outputs past the caches, where its 32-bit lists hold the layout; other rows are moved
  // here (short rows faster than there).
  const uint64_t first = pads[2] * plane_in + pads[4] * row_in + e * pads[6];
  // These values are narrowed to 32 bits for the engine call, so one that is too large sends the
  // tensor to the loops below. The start offset is not among them, as it is added to the pointer
  // in 64 bits.
  const uint64_t lists[] = {n_count, c_count, h, row_out, c_in * plane_in, plane_in, row_in};
  bool fits = row_out > 0 && row_out % 16 == 0;
  for (const uint64_t v : lists) fits = fits && v <= static_cast<uint64_t>(INT32_MAX);
  if (fits) {
    const auto i32 = [](uint64_t v) { return static_cast<int32_t>(v); };
    // The innermost axis is counted in bytes, hence its stride of 1. The source pointer already
    // stands past the leading padding, so the strides alone step over the rest.
    depad_inner_stride1({i32(n_count), i32(c_count), i32(h), i32(row_out)},
                        {i32(c_in * plane_in), i32(plane_in), i32(row_in), 1}, src + first, dst);
    return;
  }
  // The same geometry spelled out per plane: the plane index counts source planes, then the H and
  // W before-pads lead to the first data byte.
  for (uint64_t n = 0; n < n_count; ++n) {
    for (uint64_t c = 0; c < c_count; ++c) {
      const uint8_t* plane = src + (n * c_in + pads[2] + c) * plane_in;
      copy_rows(dst + (n * c_count + c) * plane_out, row_out, plane + pads[4] * row_in + e * pads[6], row_in, h,
                row_out);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Attribute texts

std::vector<std::pair<std::string, std::string>> key_value_pieces(std::string_view text) {
  // Pieces without '=' are dropped, and only the first '=' splits, so a value may contain more of
  // them: "from=[1,2];x" gives the one pair "from" and "[1,2]".
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // With <= an empty text or a trailing ';' yields one last empty piece, which has no '=' and adds
  // nothing; start then moves past the size and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      out.emplace_back(trim_whitespace(piece.substr(0, eq)), trim_whitespace(piece.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

// The first "from" whose list is not empty wins; an empty list lets the search go on to a later
// "from".
std::optional<std::vector<uint64_t>> parse_reshape_from(std::string_view text) {
  for (const auto& [key, value] : key_value_pieces(text)) {
    if (key != "from") continue;
    std::vector<uint64_t> list = parse_bracketed_list(value);
    if (!list.empty()) return list;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Geometry

std::vector<uint64_t> expand_pads(const std::vector<uint64_t>& pads, size_t rank) {
  // An eight-entry list on a rank below 4 comes back unshortened, so a caller must test for size 8
  // before taking pair i as that of axis i.
  if ((rank < 4 && pads.size() == 8) || pads.size() == 2 * rank) return pads;
  if (rank == 4) {
    const auto zero_until = [&](size_t count) {
      for (size_t i = 0; i < count; ++i) {
        if (pads[i] != 0) return false;
      }
      return true;
    };
    // Short rank-4 lists that mean the last axis: {1,2} pads it by 1 before and 2 after, and
    // {0,0,0,5} by 5 after. Read from the front, the latter would pad axis 1 instead.
    if (pads.size() == 2) return {0, 0, 0, 0, 0, 0, pads[0], pads[1]};
    if (pads.size() == 4 && zero_until(3)) return {0, 0, 0, 0, 0, 0, 0, pads[3]};
    if (pads.size() == 6 && zero_until(5)) return {0, 0, 0, 0, 0, 0, 0, pads[5]};
  }
  // Other lists are read from axis 0 on, with missing entries zero and surplus ones ignored:
  // {0,0,1,0} on rank 4 puts one channel before the data.
  Shape out(2 * rank, 0);
  for (size_t i = 0; i < out.size() && i < pads.size(); ++i) out[i] = pads[i];
  return out;
}

std::vector<uint64_t> padded_shape(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads) {
  if (shape.empty()) return {};
  const size_t rank = shape.size();
  require_pad_list_fits(rank, pads);
  const Shape e = expand_pads(pads, rank);
  Shape out = shape;
  // Only the last axis takes part in this reading. Trailing pads on the other axes of a rank 2 or
  // 3 tensor count through the four-axis view, which is why pad_output_shape tries that view
  // first.
  if (rank < 4 && e.size() == 8) {
    out[rank - 1] = padded_extent(shape[rank - 1], e[6], e[7], rank - 1);
    return out;
  }
  // For example {1,3,4,5} with the list {1,2} becomes {1,3,4,8}.
  for (size_t i = 0; i < rank; ++i) out[i] = padded_extent(shape[i], e[2 * i], e[2 * i + 1], i);
  return out;
}

std::vector<uint64_t> depadded_shape(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads) {
  if (shape.empty()) return {};
  const size_t rank = shape.size();
  require_pad_list_fits(rank, pads);
  const Shape e = expand_pads(pads, rank);
  Shape out = shape;
  const bool eight = rank < 4 && e.size() == 8;
  for (size_t i = 0; i < rank; ++i) {
    // With an eight-entry list the last axis takes pair 3, entries 6 and 7, as in padded_shape:
    // {4,8} with a final entry of 3 gives {4,5}.
    const size_t pair = eight && i == rank - 1 ? 3 : i;
    out[i] = depadded_extent(shape[i], e[2 * pair], e[2 * pair + 1], i);
  }
  return out;
}

// Lifts ranks 2 and 3 to rank 4 with leading extents of 1, so that one set of four-axis paths
// serves them, and marks views whose padding only follows the data. Shape {4,5} with pads
// {0,1,0,3} becomes {1,1,4,5} with {0,0,0,0,0,1,0,3}.
NormalizedPadLayout normalize_pad_layout(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads) {
  NormalizedPadLayout view;
  if (shape.empty() || pads.empty()) return view;
  const size_t rank = shape.size();
  if (rank == 2 || rank == 3) {
    const size_t added = 4 - rank;
    view.shape.assign(added, 1);
    view.shape.insert(view.shape.end(), shape.begin(), shape.end());
    // Such a list already holds four pairs, so it matches the lifted shape as it stands.
    if (pads.size() == 8) {
      view.pads = pads;
    } else if (pads.size() == 2 * rank) {
      view.pads.assign(2 * added, 0);
      view.pads.insert(view.pads.end(), pads.begin(), pads.end());
    } else {
      // A list of another length returns with the lifted shape but no pads; callers then work from
      // the original shape and list.
      return view;
    }
    // No before-pads and no pad on the added axes (the zero pairs of a short list).
    view.trailing_only = pad_list_fits(rank, view.pads);
    return view;
  }
  view.shape = shape;
  view.pads = pads;
  // Rank 1 goes through the direct shape functions and the generic copy.
  if (rank == 1) return view;
  // From rank 4 on, the view needs one full pair per axis and a first extent of 1, besides having
  // no before-pads. Short lists are not expanded here.
  bool trailing = pads.size() == 2 * rank && shape[0] == 1;
  for (size_t i = 0; trailing && i < rank; ++i) trailing = pads[2 * i] == 0;
  view.trailing_only = trailing;
  return view;
}

std::vector<uint64_t> pad_output_shape(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads) {
  const NormalizedPadLayout view = normalize_pad_layout(shape, pads);
  // Pads in the lifted form and cuts the added axes off again: {4,5} with {0,1,0,3} gives {5,8}.
  // Run uses the same view, so the reported shape matches the bytes it writes.
  if (view.trailing_only) return last_extents(padded_shape(view.shape, view.pads), shape.size());
  return padded_shape(shape, pads);
}

std::vector<uint64_t> depad_output_shape(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads) {
  const NormalizedPadLayout view = normalize_pad_layout(shape, pads);
  // Makes the same choice of view as DePadTransform::run when it derives the dense shape from the
  // input.
  if (view.trailing_only) return last_extents(depadded_shape(view.shape, view.pads), shape.size());
  return depadded_shape(shape, pads);
}

bool layout_is_consistent(const std::vector<uint64_t>& unpadded, const std::vector<uint64_t>& padded,
                          const std::vector<uint64_t>& pads) {
  try {
    // Both directions must agree. For an eight-entry list on a lower rank padded_shape reads only
    // the last pair while depadded_shape also reads earlier ones, so one direction alone could
    // accept a layout the other contradicts.
    return depadded_shape(padded, pads) == unpadded && padded_shape(unpadded, pads) == padded;
  } catch (const std::runtime_error&) {
    // A runtime_error from either shape function counts as a mismatch, which lets callers probe
    // candidate shapes.
    return false;
  }
}

// ---------------------------------------------------------------------------------------
// Copies

void copy_rows(uint8_t* dst, uint64_t dst_stride, const uint8_t* src, uint64_t src_stride, uint64_t rows,
               uint64_t row_bytes) {
  // An empty copy returns before the pointers are used.
  if (rows == 0 || row_bytes == 0) return;
  // Rows without gaps on both sides merge into a single copy.
  if (dst_stride == row_bytes && src_stride == row_bytes) {
    std::memcpy(dst, src, rows * row_bytes);
    return;
  }
  // Destination bytes between the rows are left alone; the generic pad path relies on having
  // zeroed them beforehand.
  for (uint64_t r = 0; r < rows; ++r, dst += dst_stride, src += src_stride) move_bytes(dst, src, row_bytes);
}

void copy_rows_with_margins(uint8_t* dst, uint64_t dst_stride, const uint8_t* src, uint64_t src_stride, uint64_t rows,
                            uint64_t left, uint64_t row_bytes, uint64_t right) {
  // Without margins the rows may still have gaps between them, which copy_rows handles by stride.
  if (left == 0 && right == 0) return copy_rows(dst, dst_stride, src, src_stride, rows, row_bytes);
  // Rows back to back on both sides: narrow ones move with vector loads and stores, the
  // others row by row as below.
  if (src_stride == row_bytes && dst_stride == left + row_bytes + right) {
    return pad_rows::pad_dense_rows(dst, src, rows, left, row_bytes, right);
  }
  // Here at least one side has gaps between rows, so each row is placed by its own stride.
  for (uint64_t r = 0; r < rows; ++r, dst += dst_stride, src += src_stride) {
    pad_rows::pad_row(dst, src, left, row_bytes, right);
  }
}

// Places the dense data of shape inside the larger out_shape. out_shape must be the padded shape
// of the same shape and list, because offsets come from the pads and strides from out_shape.
// Bounds are not checked here; run compares the byte sizes first.
void copy_with_pad_impl(void* dst_data, const void* src_data, const std::vector<uint64_t>& shape,
                        const std::vector<uint64_t>& pad_list, const std::vector<uint64_t>& out_shape, uint64_t e) {
  const size_t rank = shape.size();
  if (rank == 0) NIMORT_THROW("Empty tensor rank is not supported");
  const Shape pads = copy_pads(pad_list, rank);
  auto* dst = static_cast<uint8_t*>(dst_data);
  const auto* src = static_cast<const uint8_t*>(src_data);

  // The four-axis path needs N unpadded, as its samples lie one after another. It clears the
  // padding itself, so it has to branch off before the full clear below.
  if (rank == 4 && pads[0] == 0 && pads[1] == 0) {
    if (pads[2] == 0 && pads[3] == 0) {
      NIMORT_LOG_DEBUG("copy_with_pad_impl", "{}", "pad scalar path: nchw_hw");
    } else {
      NIMORT_LOG_DEBUG("copy_with_pad_impl", "{}", "pad scalar path: nchw_chw");
    }
    pad_nchw(dst, src, shape, pads, e);
    return;
  }

  const Shape in_stride = byte_strides(shape, e);
  const Shape out_stride = byte_strides(out_shape, e);
  // Must come before the copies, which write data only and leave all padding bytes as they find
  // them.
  std::memset(dst, 0, out_shape[0] * out_stride[0]);
  const GenericCopy copy = generic_copy(shape, pads, e);
  const size_t last = copy.outer;
  uint64_t base = 0;
  // Axes inside the last padded one have zero pads, so only that axis's before-pad contributes.
  for (size_t j = last; j < rank; ++j) base += out_stride[j] * pads[2 * j];
  log_copy_path("copy_with_pad_impl", "pad", copy);
  if (last == 0) {
    if (copy.block > 0) std::memcpy(dst + base, src, copy.block);
    return;
  }
  // The start skips the before-pads of the outer axes too. Shape {2,3} with pads {1,0,1,1} and e =
  // 1 has an output of {3,5}: base is 1, the start is 1 + 1 * 5 = 6, and two rows of 3 bytes land
  // at offsets 6 and 11.
  uint64_t dst_start = base + pads[2 * (last - 1)] * out_stride[last - 1];
  for (size_t k = 0; k + 1 < last; ++k) dst_start += pads[2 * k] * out_stride[k];
  // The axis just outside the block becomes the rows of copy_rows, so the walk covers only the
  // last - 1 axes before it.
  for_each_outer_index(shape, last - 1, in_stride, out_stride, [&](uint64_t src_offset, uint64_t dst_offset) {
    copy_rows(dst + dst_start + dst_offset, out_stride[last - 1], src + src_offset, in_stride[last - 1],
              shape[last - 1], copy.block);
  });
}

// The reverse of copy_with_pad_impl: shape is the dense result and padded the source it is cut
// from. Nothing is cleared, since the blocks fill the dense output without gaps.
void copy_with_depad_impl(void* dst_data, const void* src_data, const std::vector<uint64_t>& shape,
                          const std::vector<uint64_t>& pad_list, const std::vector<uint64_t>& padded, uint64_t e) {
  const size_t rank = shape.size();
  if (rank == 0) NIMORT_THROW("Empty tensor rank is not supported");
  const Shape pads = copy_pads(pad_list, rank);
  auto* dst = static_cast<uint8_t*>(dst_data);
  const auto* src = static_cast<const uint8_t*>(src_data);

  if (rank == 4 && pads[0] == 0 && pads[1] == 0) {
    const bool channels_padded = pads[2] != 0 || pads[3] != 0;
    NIMORT_LOG_DEBUG("copy_with_depad_impl", "{}",
                     channels_padded ? "depad scalar path: nchw_chw" : "depad scalar path: nchw_hw");
    depad_nchw(dst, src, shape, pads, padded, e, channels_padded);
    return;
  }

  const Shape in_stride = byte_strides(padded, e);
  const Shape out_stride = byte_strides(shape, e);
  const GenericCopy copy = generic_copy(shape, pads, e);
  const size_t last = copy.outer;
  uint64_t base = 0;
  // The before-pads now shift the source pointer, so they are weighted with the source strides.
  for (size_t j = last; j < rank; ++j) base += in_stride[j] * pads[2 * j];
  log_copy_path("copy_with_depad_impl", "depad", copy);
  if (last == 0) {
    if (copy.block > 0) std::memcpy(dst, src + base, copy.block);
    return;
  }
  // With the {3,5} source of the pad example, the two rows are read from offsets 6 and 11 and
  // written to 0 and 3.
  uint64_t src_start = base + pads[2 * (last - 1)] * in_stride[last - 1];
  for (size_t k = 0; k + 1 < last; ++k) src_start += pads[2 * k] * in_stride[k];
  for_each_outer_index(shape, last - 1, in_stride, out_stride, [&](uint64_t src_offset, uint64_t dst_offset) {
    copy_rows(dst + dst_offset, out_stride[last - 1], src + src_start + src_offset, in_stride[last - 1],
              shape[last - 1], copy.block);
  });
}

// ---------------------------------------------------------------------------------------
// Path selection

bool chain_has_cast(const zav::ITensorTransformationInfoView& info) {
  if (!info.hasTransform()) return false;
  const std::string tag = info.transform();
  size_t start = 0;
  while (start <= tag.size()) {
    size_t end = tag.find('+', start);
    if (end == std::string::npos) end = tag.size();
    // Compares whole '+'-separated names: "pad+cast" matches, "broadcast" does not.
    if (std::string_view(tag).substr(start, end - start) == "cast") return true;
    start = end + 1;
  }
  return false;
}

bool pad_fallback_forced() {
  const std::string value = get_env_or("NIMORT_PAD_FORCE_FALLBACK", "");
  // Only the first character counts, so "1" and "10" force the copies while "0", "true" and an
  // unset variable do not. The environment is consulted at each call.
  return !value.empty() && value[0] == '1';
}

bool simd_layout_eligible(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads) {
  if (pad_fallback_forced()) return false;
  const NormalizedPadLayout view = normalize_pad_layout(shape, pads);
  // Ranks 2 and 3 arrive here as rank 4. Rank 1 and ranks above 5 stay with the copies.
  return view.trailing_only && (view.shape.size() == 4 || view.shape.size() == 5);
}

// Asked before a plan is built and again when it is adopted, so a plan is not enabled without all
// three features.
bool avx512_vbmi_ready() {
  const CpuFeatures f = cpu_features();
  return f.avx512f && f.avx512bw && f.avx512vbmi;
}

bool pad_kernel_eligible(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads, uint64_t e) {
  const NormalizedPadLayout view = normalize_pad_layout(shape, pads);
  if (!view.trailing_only || !simd_layout_eligible(shape, pads)) return false;
  const size_t rank = view.shape.size();
  // Row bytes u of data in p padded bytes; a sum or product beyond 64 bits is no row.
  const auto row = [&](uint64_t& u, uint64_t& p) {
    const uint64_t x = view.shape[rank - 1];
    uint64_t padded = 0;
    return !__builtin_add_overflow(x, view.pads[2 * rank - 2], &padded) &&
           !__builtin_add_overflow(padded, view.pads[2 * rank - 1], &padded) && !__builtin_mul_overflow(e, x, &u) &&
           !__builtin_mul_overflow(e, padded, &p);
  };
  uint64_t u = 0;
  uint64_t p = 0;
  if (!row(u, p)) return false;
  // Doubling a row of 1, 2 or 4 bytes is accepted for rank 5 too. Other rows need rank 4, some
  // data, some padding and at most 64 padded bytes: 30 bytes padded to 32 pass, 100 padded to 128
  // do not.
  const bool zero_extension = (u == 1 && p == 2) || (u == 2 && p == 4) || (u == 4 && p == 8);
  if (!zero_extension && !(rank == 4 && 0 < u && u < p && p <= 64)) return false;
  return avx512_vbmi_ready();
}

namespace {

int32_t to_i32(uint64_t value) {
  // out_of_range is not a runtime_error, so the probing catches in this code would not absorb it;
  // the transforms' inits catch std::exception and go on with the copies.
  if (value > static_cast<uint64_t>(INT32_MAX)) throw std::out_of_range("pad plan value exceeds 32 bits");
  return static_cast<int32_t>(value);
}

uint64_t times(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  // Stops a wrapped product before to_i32 could take it for a small valid value.
  if (__builtin_mul_overflow(a, b, &out)) throw std::out_of_range("pad plan value exceeds 32 bits");
  return out;
}

}  // namespace

// Indexes the list directly, so it needs a full pair per axis; init passes the normalized view for
// that reason.
PadPlanInputs build_pad_plan_inputs(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads, uint64_t e) {
  const Shape q = padded_shape(shape, pads);
  const size_t rank = shape.size();
  PadPlanInputs in;
  for (size_t i = 0; i < rank; ++i) {
    // The last axis is counted in bytes, the others in elements. Shape {1,1,4,30} with 2 elements
    // after and e = 2 gives a padded shape of {1,1,4,64} and a last slice from 0 to 60.
    const uint64_t scale = i + 1 == rank ? e : 1;
    in.padded_shape.push_back(to_i32(times(q[i], scale)));
    in.dst_slices.emplace_back(to_i32(times(pads[2 * i], scale)),
                               to_i32(times(padded_extent(pads[2 * i], shape[i], 0, i), scale)));
  }
  return in;
}

// The host shape may be the padded or the dense one, and the padded reading is tried first.
// {1,3,4,8} with a final pad of 3 is read as padded, giving a dense width of 5; a width of 2 is
// too small for that and is read as dense, giving a padded width of 5.
DepadLayout infer_layout_from_host_shape(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads) {
  try {
    const NormalizedPadLayout view = normalize_pad_layout(shape, pads);
    if (view.trailing_only) {
      const Shape g = depadded_shape(view.shape, view.pads);
      if (layout_is_consistent(g, view.shape, view.pads)) return {last_extents(g, shape.size()), shape};
    }
  } catch (const std::runtime_error&) {
  }
  // The same padded reading on the tensor's own axes, for lists the trailing-only view does not
  // cover.
  try {
    const Shape g = depadded_shape(shape, pads);
    if (layout_is_consistent(g, shape, pads)) return {g, shape};
  } catch (const std::runtime_error&) {
  }
  // Reached when the pads cannot be taken off: the host shape is then tried as the dense side.
  try {
    const Shape q = padded_shape(shape, pads);
    if (layout_is_consistent(shape, q, pads)) return {shape, q};
  } catch (const std::runtime_error&) {
  }
  // No reading fits. The caller tests the pair again, and equal shapes pass only if the pads
  // change nothing.
  return {shape, shape};
}

namespace {

std::unique_ptr<zav::ITensorInfoView> host_tensor(const zav::ITensorTransformationInfoView& info) {
  return info.hasHostTensor() ? info.getHostTensor() : nullptr;
}

std::unique_ptr<zav::ITensorInfoView> npu_tensor(const zav::ITensorTransformationInfoView& info) {
  return info.hasNpuTensor() ? info.getNpuTensor() : nullptr;
}

Shape shape_of(const zav::ITensorInfoView& tensor) {
  // Extents are widened to 64 bits before pads are added or sizes multiplied.
  const std::vector<uint32_t> dims = tensor.shape();
  return Shape(dims.begin(), dims.end());
}

// Bits per element of a tensor's type; a type without an element size (the block-packed
// one, unknown codes) fails with "Unknown dtype: " and its name.
uint64_t element_bits_of(const zav::ITensorInfoView& tensor) {
  // A whole number of bytes per element, so the transforms can divide by 8 without a remainder.
  return 8 * uint64_t{element_size_of(dtype_to_string(static_cast<uint8_t>(tensor.type())))};
}

}  // namespace

std::optional<DepadLayout> resolve_depad_layout(const zav::ITensorTransformationInfoView& info,
                                                const std::vector<uint64_t>& pads) {
  // An NPU tensor settles the question: its shape is the padded one, and if the pads do not fit it
  // the result is empty without a look at the other sources.
  if (const auto npu = npu_tensor(info)) {
    const Shape padded = shape_of(*npu);
    try {
      Shape unpadded = depadded_shape(padded, pads);
      if (layout_is_consistent(unpadded, padded, pads)) return DepadLayout{std::move(unpadded), padded};
    } catch (const std::runtime_error&) {
    }
    return std::nullopt;
  }
  std::optional<Shape> from;
  // Next comes the "from" shape of the "reshape" attribute, taken as the dense side.
  if (const auto text = info.getAttribute("reshape")) from = parse_reshape_from(*text);
  if (from) {
    try {
      // A list without one pair per axis is read through the lifted view. If that view is not
      // trailing-only, control falls through to the host shape, whereas a full list that fails
      // ends the search.
      if (pads.size() != 2 * from->size()) {
        const NormalizedPadLayout view = normalize_pad_layout(*from, pads);
        if (view.trailing_only) {
          return DepadLayout{*from, last_extents(padded_shape(view.shape, view.pads), from->size())};
        }
      } else {
        Shape padded = padded_shape(*from, pads);
        if (layout_is_consistent(*from, padded, pads)) return DepadLayout{*from, std::move(padded)};
        return std::nullopt;
      }
    } catch (const std::runtime_error&) {
      return std::nullopt;
    }
  }
  if (const auto host = host_tensor(info)) {
    DepadLayout layout = infer_layout_from_host_shape(shape_of(*host), pads);
    // Needed because infer_layout_from_host_shape returns a pair even when no reading fitted.
    if (layout_is_consistent(layout.unpadded, layout.padded, pads)) return layout;
  }
  return std::nullopt;
}

DepadPlanInputs build_depad_plan_inputs(const std::vector<uint64_t>& dense, const std::vector<uint64_t>& pads,
                                        uint64_t e) {
  const Shape q = padded_shape(dense, pads);
  const size_t rank = dense.size();
  DepadPlanInputs in;
  in.src_shapes.resize(rank);
  in.src_strides.resize(rank);
  // Strides are in bytes and grow with the padded extents, while the shapes hold the data to keep.
  // Dense {1,1,4,30} with 2 elements after and e = 2 gives shapes {1,1,4,60} and strides
  // {256,256,64,2}.
  uint64_t stride = e;
  for (size_t i = rank; i-- > 0;) {
    in.src_strides[i] = to_i32(stride);
    in.src_shapes[i] = to_i32(i + 1 == rank ? times(dense[i], e) : dense[i]);
    stride = times(stride, q[i]);
  }
  return in;
}

bool depad_plan_accepted(const std::vector<int32_t>& src_shapes, const std::vector<int32_t>& src_strides) {
  const size_t n = src_shapes.size();
  if (src_strides.size() != n || (n != 4 && n != 5) || src_shapes[0] != 1) return false;
  // If each stride equals the packed size inside it there is no padding to strip, and the plan is
  // refused. Axis 0 is left out of the test because its extent is 1.
  bool dense = src_strides[n - 1] == 1;
  int64_t inner = src_shapes[n - 1];
  for (size_t k = n - 1; k-- > 1;) {
    dense = dense && src_strides[k] == inner;
    inner *= src_shapes[k];
  }
  if (dense) return false;
  // pitch is the padded row in bytes and kept the data at its start.
  const int64_t pitch = src_strides[n - 2];
  const int64_t kept = src_shapes[n - 1];
  const int64_t rows = src_shapes[n - 2];
  // Rows that keep exactly half of 2, 4 or 8 bytes are left to the copies.
  if ((pitch == 2 && kept == 1) || (pitch == 4 && kept == 2) || (pitch == 8 && kept == 4)) return false;
  const auto compacts = [&](int64_t lane) {
    // kept < pitch also keeps pitch above zero for the division below.
    if (!(0 < kept && kept < pitch && pitch <= lane)) return false;
    const int64_t per_lane = lane / pitch;
    // The rows must fill whole lanes. With a pitch of 16 and 12 bytes kept, a 64-byte lane takes 4
    // rows, so 8 rows pass and 6 do not; a 32-byte lane takes 2, so 6 rows pass there.
    return rows % per_lane == 0 && kept * per_lane <= lane;
  };
  if (compacts(64)) return true;
  if (cpu_features().avx512vl && compacts(32)) return true;
  // Remaining rank-4 layouts pass with one-byte elements and more than one byte kept, or with a
  // single byte kept per row.
  return n == 4 && ((src_strides[3] == 1 && src_shapes[3] > 1) || src_shapes[3] == 1);
}

// ---------------------------------------------------------------------------------------
// Transforms

void require_tensor_pointers(const Tensor* input, const Tensor* output, const char* file, uint64_t line) {
  // The tensors are tested before their data pointers are read. File and line come from the
  // caller, so the error names the run that was called.
  if (input == nullptr || output == nullptr) throw_runtime_error("Null tensor pointer", file, line);
  if (input->data == nullptr) throw_runtime_error("Input data pointer can't be NULL", file, line);
  if (output->data == nullptr) throw_runtime_error("Output data pointer can't be NULL", file, line);
}

namespace {

std::string forced_note() { return pad_fallback_forced() ? " (NIMORT_PAD_FORCE_FALLBACK)" : ""; }

// What a plan reads and writes, and the mode its run lines name.
uint64_t plan_reads(const AlignUnalignDynamic& plan) { return static_cast<uint64_t>(plan.total_bytes()); }
uint64_t plan_writes(const AlignUnalignDynamic& plan) { return plan.padded_bytes(); }
const char* plan_mode(const AlignUnalignDynamic& plan) { return plan.zext_mode_name(); }
uint64_t plan_reads(const AlignUnalignDepadDynamic& plan) { return static_cast<uint64_t>(plan.src_bytes()); }
uint64_t plan_writes(const AlignUnalignDepadDynamic& plan) { return static_cast<uint64_t>(plan.dense_bytes()); }
const char* plan_mode(const AlignUnalignDepadDynamic& plan) { return plan.mode_name(); }

}  // namespace

// Clears the plan, its flag and its shape together, so no shape of an earlier plan is left to
// match.
template <typename Plan>
void PaddedLayoutTransform<Plan>::reset_plan() {
  plan_.reset();
  simd_enabled_ = false;
  planned_shape_.clear();
}

template <typename Plan>
void PaddedLayoutTransform<Plan>::adopt_plan(bool usable, const std::vector<uint64_t>& shape, const char* mode,
                                             const std::string& detail) {
  if (usable) {
    simd_enabled_ = true;
    // This is the shape in the caller's own rank, not the lifted one, because run_planned compares
    // it with input.shape.
    planned_shape_ = shape;
    NIMORT_LOG_INFO(name_, "{} init: simd_fast arch={} mode={}{}", name_, kArch, mode, detail);
  } else {
    reset_plan();
    NIMORT_LOG_INFO(name_, "{} init: scalar_fallback (kernel rejected)", name_);
  }
}

// Also covers a failure after the plan was constructed, so a half-adopted plan is not kept.
template <typename Plan>
void PaddedLayoutTransform<Plan>::plan_failed() {
  reset_plan();
  NIMORT_LOG_INFO(name_, "{} init: scalar_fallback (kernel construction failed)", name_);
}

template <typename Plan>
void PaddedLayoutTransform<Plan>::require_sizes(const Tensor& input, uint64_t reads, const Tensor& output,
                                                uint64_t writes) const {
  // Larger tensors are accepted; only too few bytes throw.
  const uint64_t input_bytes = tensor_size_bytes(input);
  if (input_bytes < reads) {
    NIMORT_THROW(format_message("{}: input tensor holds {} bytes, {} needed", name_, input_bytes, reads));
  }
  const uint64_t output_bytes = tensor_size_bytes(output);
  if (output_bytes < writes) {
    NIMORT_THROW(format_message("{}: output tensor holds {} bytes, {} needed", name_, output_bytes, writes));
  }
}

// Returns false before a byte is written, so the caller can go on to the copies. A tensor too
// small for the plan throws instead of falling back.
template <typename Plan>
bool PaddedLayoutTransform<Plan>::run_planned(const Tensor& input, Tensor& output) const {
  if (!plan_ || !simd_enabled_) return false;
  // The plan holds the layout of init; any other input shape takes the copies.
  if (input.shape != planned_shape_) {
    NIMORT_LOG_INFO(name_, "{} run: scalar_fallback (shape mismatch)", name_);
    return false;
  }
  require_sizes(input, plan_reads(*plan_), output, plan_writes(*plan_));
  NIMORT_LOG_INFO(name_, "{} run: simd_fast arch={} mode={}", name_, kArch, plan_mode(*plan_));
  plan_->run(input.data, output.data);
  return true;
}

// The member templates are defined in this source file, so both plan types have to be instantiated
// here for other sources to link.
template class PaddedLayoutTransform<AlignUnalignDynamic>;
template class PaddedLayoutTransform<AlignUnalignDepadDynamic>;

bool PadTransform::init(const zav::ITensorTransformationInfoView* info) {
  if (info == nullptr) NIMORT_THROW("Null transform info pointer");
  // Without the attribute the pads already held stay in place.
  if (const auto text = info->getAttribute("pad")) pads_ = parse_u64_list(*text);
  // A plan of an earlier init never outlives the pads it was built for.
  reset_plan();
  const auto npu = npu_tensor(*info);
  // With a cast in the chain the element width is that of the NPU tensor, and no plan is built.
  if (chain_has_cast(*info) && npu) {
    element_bits_ = element_bits_of(*npu);
    return true;
  }
  const auto host = host_tensor(*info);
  if (!host) {
    // Without a host tensor there is no shape to plan for, so only the width is taken.
    if (npu) element_bits_ = element_bits_of(*npu);
    return true;
  }
  element_bits_ = element_bits_of(*host);
  const Shape shape = shape_of(*host);
  const uint64_t e = element_bits_ / 8;

  if (!pad_kernel_eligible(shape, pads_, e)) {
    NIMORT_LOG_INFO("PadTransform::init", "PadTransform init: scalar_fallback arch={}{} (not eligible)", kArch,
                    forced_note());
    return true;
  }
  try {
    const NormalizedPadLayout view = normalize_pad_layout(shape, pads_);
    // The plan gets the lifted view, since it needs four or five axes with a full pair each.
    const PadPlanInputs in = build_pad_plan_inputs(view.shape, view.pads, e);
    plan_.emplace(in.padded_shape, in.dst_slices);
    const bool zext = plan_->zext_mode() != AlignUnalignDynamic::kGeneric;
    adopt_plan(plan_->simd_eligible() && avx512_vbmi_ready(), shape, plan_->zext_mode_name(),
               zext ? " zext=1" : " zext=0");
  } catch (const std::exception&) {
    // A failed plan does not fail init; run then uses the copies.
    plan_failed();
  }
  return true;
}

bool PadTransform::run(const Tensor* input, Tensor* output) {
  require_tensor_pointers(input, output, __FILE__, __LINE__);
  if (run_planned(*input, *output)) return true;
  const uint64_t e = element_bits_ / 8;
  const NormalizedPadLayout view = normalize_pad_layout(input->shape, pads_);
  // A lifted rank 2 or 3 tensor thereby reaches the four-axis path of copy_with_pad_impl. The
  // bytes are the same, as the added extents are 1.
  const Shape& shape = view.trailing_only ? view.shape : input->shape;
  const Shape& pads = view.trailing_only ? view.pads : pads_;
  const Shape out_shape = padded_shape(shape, pads);
  // The needed sizes follow from the input's shape and the pads; the output tensor is judged by
  // its bytes, not by its shape.
  require_sizes(*input, shape_bytes(shape, e), *output, shape_bytes(out_shape, e));
  NIMORT_LOG_INFO("PadTransform::run", "{}",
                  view.trailing_only ? "PadTransform run: scalar_norm" : "PadTransform run: scalar_generic");
  copy_with_pad_impl(output->data, input->data, shape, pads, out_shape, e);
  return true;
}

TensorDesc PadTransform::output_desc(const TensorDesc& input) const {
  TensorDesc out = input;
  if (!pads_.empty()) out.shape = pad_output_shape(input.shape, pads_);
  return out;
}

bool DePadTransform::init(const zav::ITensorTransformationInfoView* info) {
  if (info == nullptr) NIMORT_THROW("Null transform info pointer");
  if (const auto text = info->getAttribute("depad")) pads_ = parse_u64_list(*text);
  const auto npu = npu_tensor(*info);
  const auto host = host_tensor(*info);
  // The width comes from the NPU tensor when the chain casts, else from the host tensor, else from
  // the NPU tensor.
  if (chain_has_cast(*info) && npu) {
    element_bits_ = element_bits_of(*npu);
  } else if (host) {
    element_bits_ = element_bits_of(*host);
  } else if (npu) {
    element_bits_ = element_bits_of(*npu);
  }
  reset_plan();
  // Without pads or a tensor to take a shape from there is no layout to resolve, and run uses the
  // copies.
  if (pads_.empty() || (!host && !npu)) return true;
  const uint64_t e = element_bits_ / 8;

  const std::optional<DepadLayout> layout = resolve_depad_layout(*info, pads_);
  if (!layout) {
    NIMORT_LOG_INFO("DePadTransform::init", "{}", "DePadTransform init: scalar_fallback (layout resolve failed)");
    return true;
  }
  const NormalizedPadLayout view = normalize_pad_layout(layout->padded, pads_);
  if (!view.trailing_only || !simd_layout_eligible(layout->padded, pads_) || !avx512_vbmi_ready()) {
    NIMORT_LOG_INFO("DePadTransform::init", "DePadTransform init: scalar_fallback arch={}{} (layout ineligible)", kArch,
                    forced_note());
    return true;
  }
  try {
    // A layout the engine would not serve with a row copy is left to the copies silently.
    const Shape dense = depadded_shape(view.shape, view.pads);
    if (!layout_is_consistent(dense, view.shape, view.pads)) return true;
    const DepadPlanInputs in = build_depad_plan_inputs(dense, view.pads, e);
    if (!depad_plan_accepted(in.src_shapes, in.src_strides)) return true;
    // The lists give the element size as the innermost stride, but the plan walks the
    // bytes of a row, and an element's bytes lie one after the other.
    std::vector<int32_t> byte_strides = in.src_strides;
    byte_strides.back() = 1;
    plan_.emplace(in.src_shapes, byte_strides);
    // The padded shape is stored because it is the one run receives as its input.
    adopt_plan(plan_->is_fast_copy_mode() && avx512_vbmi_ready(), layout->padded, plan_->mode_name(),
               plan_->is_downconvert_mode() ? " downconvert=1" : " downconvert=0");
  } catch (const std::exception&) {
    plan_failed();
  }
  return true;
}

bool DePadTransform::run(const Tensor* input, Tensor* output) {
  require_tensor_pointers(input, output, __FILE__, __LINE__);
  if (run_planned(*input, *output)) return true;
  const uint64_t e = element_bits_ / 8;
  const NormalizedPadLayout view = normalize_pad_layout(input->shape, pads_);
  // Here the input's shape alone fixes the dense layout, and the output tensor has to supply only
  // enough bytes.
  if (view.trailing_only) {
    const Shape dense = depadded_shape(view.shape, view.pads);
    require_sizes(*input, shape_bytes(view.shape, e), *output, shape_bytes(dense, e));
    NIMORT_LOG_INFO("DePadTransform::run", "{}", "DePadTransform run: scalar_norm");
    copy_with_depad_impl(output->data, input->data, dense, view.pads, view.shape, e);
    return true;
  }
  // The source layout follows from the output shape and the pads.
  const Shape padded = padded_shape(output->shape, pads_);
  // On this path output->shape has to hold the dense shape before the call, since both byte counts
  // and the source strides derive from it.
  require_sizes(*input, shape_bytes(padded, e), *output, shape_bytes(output->shape, e));
  NIMORT_LOG_INFO("DePadTransform::run", "{}", "DePadTransform run: scalar_generic");
  copy_with_depad_impl(output->data, input->data, output->shape, pads_, padded, e);
  return true;
}

TensorDesc DePadTransform::output_desc(const TensorDesc& input) const {
  TensorDesc out = input;
  // An empty pad list leaves the shape as it came.
  if (!pads_.empty()) out.shape = depad_output_shape(input.shape, pads_);
  return out;
}

}  // namespace nimort
