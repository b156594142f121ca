#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transform/padded_layout_engine.h"
#include "transform/tensor_transform.h"

// Pad geometry, the portable pad and depad copies, and the "pad" and "depad" transforms.
//
// A pad list holds element counts in pairs per axis, outermost first: entry 2i is the
// before-pad of axis i, entry 2i + 1 its after-pad. A list may be shorter or longer than
// two entries per axis; expand_pads gives it its meaning for a rank. An eight-entry list
// addresses the axes N, C, H and W; on a tensor of rank 1 to 3 (which has the last of
// them only) it is accepted only when it pads none of the axes the tensor lacks and,
// for ranks 2 and 3, has no before-pads (a trailing-only view). Any other such list
// fails with "Pad list of 8 entries does not fit a rank-R tensor" wherever a shape is
// padded or depadded, so that no reading of it writes more than pad_output_shape says.
//
// Shapes and pads count elements; the copies count bytes (e bytes per element). Failures
// are runtime errors located in this file, except the list parser's own errors.
namespace nimort {

// ---------------------------------------------------------------------------------------
// Attribute texts

// The pieces of a key-value text: cut at every ";", pieces without "=" (and empty ones)
// skipped, each split at its first "=" into a trimmed key and a trimmed value.
std::vector<std::pair<std::string, std::string>> key_value_pieces(std::string_view text);

// The bracketed list of the first "from" piece whose list is not empty; a malformed
// number throws the list parser's error.
std::optional<std::vector<uint64_t>> parse_reshape_from(std::string_view text);

// ---------------------------------------------------------------------------------------
// Geometry

// The list read for a rank (the first rule that applies):
//   rank < 4 with 8 entries, or exactly 2 x rank entries: unchanged;
//   rank 4 with 2 entries (p0, p1): the pair pads the last axis;
//   rank 4 with 4 entries: [0 x7, p3] when p0 = p1 = p2 = 0, else the four, then zeros;
//   rank 4 with 6 entries: [0 x7, p5] when p0 to p4 are 0, else the six, then zeros;
//   otherwise 2 x rank entries: the list's first ones, then zeros.
std::vector<uint64_t> expand_pads(const std::vector<uint64_t>& pads, size_t rank);

// Each extent plus its two pads; a rank below 4 with an eight-entry list widens only the
// last extent (by the last pair). An extent beyond 64 bits fails.
std::vector<uint64_t> padded_shape(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads);

// Each extent minus its two pads (a rank below 4 with an eight-entry list: the leading
// pairs from the leading axes, the last pair from the last one). Fails with "Depad
// exceeds current dimension at axis i" when the pads of an axis exceed its extent.
std::vector<uint64_t> depadded_shape(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads);

// A layout seen as four (or more) axes: ranks 2 and 3 get leading axes of extent 1 and
// zero pairs in front of a list of 2 x rank entries; an eight-entry list is used as it
// is. `trailing_only`: one pair per axis, no before-pads, the first extent 1, and no pad
// on an axis the tensor lacks. Only a view with the flag set means anything.
struct NormalizedPadLayout {
  std::vector<uint64_t> shape;
  std::vector<uint64_t> pads;
  bool trailing_only = false;
};
NormalizedPadLayout normalize_pad_layout(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads);

// The shapes the pad and depad transforms report: through the trailing-only view when
// there is one (the last rank extents of its padded or depadded shape), else
// padded_shape / depadded_shape of the shape itself.
std::vector<uint64_t> pad_output_shape(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads);
std::vector<uint64_t> depad_output_shape(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads);

// Whether depadding `padded` gives `unpadded` and padding `unpadded` gives `padded`;
// false where either fails.
bool layout_is_consistent(const std::vector<uint64_t>& unpadded, const std::vector<uint64_t>& padded,
                          const std::vector<uint64_t>& pads);

// ---------------------------------------------------------------------------------------
// Portable copies (the caller sizes the buffers: dst of the padded tensor for the pad,
// of the dense one for the depad; src of the other). A rank-0 shape fails with "Empty
// tensor rank is not supported". Each logs its path at debug level:
//   "nchw_hw"   rank 4, neither N nor C padded: row by row with zeroed margins
//   "nchw_chw"  rank 4 with C padding: the same per channel, whole padding planes zeroed
//   "generic_single_chunk", "generic_outer_loop outer_rank=L": every axis behind the
//               last padded one L moves as one block
void copy_with_pad_impl(void* dst, const void* src, const std::vector<uint64_t>& shape,
                        const std::vector<uint64_t>& pads, const std::vector<uint64_t>& out_shape, uint64_t e);
void copy_with_depad_impl(void* dst, const void* src, const std::vector<uint64_t>& shape,
                          const std::vector<uint64_t>& pads, const std::vector<uint64_t>& padded, uint64_t e);

// `rows` rows of `row_bytes`, the two sides advancing by their strides; one copy when both
// are contiguous. Short rows are moved inline.
void copy_rows(uint8_t* dst, uint64_t dst_stride, const uint8_t* src, uint64_t src_stride, uint64_t rows,
               uint64_t row_bytes);
// The same, each destination row framed by `left` and `right` zero bytes; narrow rows
// back to back on both sides move with vector loads and stores (pad_rows.h).
void copy_rows_with_margins(uint8_t* dst, uint64_t dst_stride, const uint8_t* src, uint64_t src_stride, uint64_t rows,
                            uint64_t left, uint64_t row_bytes, uint64_t right);

// ---------------------------------------------------------------------------------------
// Path selection of the transforms

// Whether the port's tag has a part that is exactly "cast".
bool chain_has_cast(const zav::ITensorTransformationInfoView& info);

// NIMORT_PAD_FORCE_FALLBACK, read at every call: set and beginning with "1".
bool pad_fallback_forced();

// Not forced, and a trailing-only view of rank 4 or 5.
bool simd_layout_eligible(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads);

// AVX-512F, BW and VBMI (as nimort::cpu_features reports them).
bool avx512_vbmi_ready();

// Whether a pad of this layout may use the engine: zero-extension rows (1 to 2, 2 to 4,
// 4 to 8 bytes), or 4-D rows of at most 64 padded bytes with real padding; and
// avx512_vbmi_ready().
bool pad_kernel_eligible(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads, uint64_t e);

struct PadPlanInputs {
  std::vector<int32_t> padded_shape;
  std::vector<std::pair<int32_t, int32_t>> dst_slices;
};
// The engine's lists for a (view) shape and its pads, the innermost in bytes. Values
// beyond 32 bits throw std::out_of_range.
PadPlanInputs build_pad_plan_inputs(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads, uint64_t e);

struct DepadLayout {
  std::vector<uint64_t> unpadded;
  std::vector<uint64_t> padded;
};
// The depad's layout from the port: the NPU tensor, else the "from" list of the
// "reshape" attribute, else the host tensor; nothing when the source that applies does
// not give a consistent layout. A malformed "from" list throws.
std::optional<DepadLayout> resolve_depad_layout(const zav::ITensorTransformationInfoView& info,
                                                const std::vector<uint64_t>& pads);
// A host shape read as the padded shape when subtracting the pads fits, else as the
// unpadded one.
DepadLayout infer_layout_from_host_shape(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& pads);

struct DepadPlanInputs {
  std::vector<int32_t> src_shapes;
  std::vector<int32_t> src_strides;
};
// The engine's lists for a dense (view) shape: byte strides of its padded form, the
// innermost extent in bytes. Values beyond 32 bits throw std::out_of_range.
DepadPlanInputs build_depad_plan_inputs(const std::vector<uint64_t>& dense, const std::vector<uint64_t>& pads,
                                        uint64_t e);
// Whether a depad plan of these lists would take a row-compaction or row-copy mode.
bool depad_plan_accepted(const std::vector<int32_t>& src_shapes, const std::vector<int32_t>& src_strides);

// ---------------------------------------------------------------------------------------
// Transforms

// The run checks of the pad family, in order: both tensors ("Null tensor pointer"), the
// input's data ("Input data pointer can't be NULL"), the output's ("Output data pointer
// can't be NULL"); thrown with the caller's source location.
void require_tensor_pointers(const Tensor* input, const Tensor* output, const char* file, uint64_t line);

// What the pad and depad transforms share: the pad list, the element size, the engine
// plan of init with the input shape it serves, and the engine's run.
template <typename Plan>
class PaddedLayoutTransform : public ITensorTransform {
 public:
  const std::vector<uint64_t>& pads() const { return pads_; }
  uint64_t element_bits() const { return element_bits_; }
  bool plan_built() const { return plan_.has_value(); }
  bool simd_enabled() const { return simd_enabled_; }
  // The input shape the engine was planned for (empty without a plan).
  const std::vector<uint64_t>& planned_shape() const { return planned_shape_; }

 protected:
  // `name` ("PadTransform", "DePadTransform") begins the log lines and size errors.
  explicit PaddedLayoutTransform(const char* name) : name_(name) {}

  void reset_plan();
  // After the plan is built: the fast state for `shape` with the init line "<name> init:
  // simd_fast arch=x64_avx512 mode=..." followed by `detail`, or, when the plan may not
  // be used, no plan and "<name> init: scalar_fallback (kernel rejected)".
  void adopt_plan(bool usable, const std::vector<uint64_t>& shape, const char* mode, const std::string& detail);
  // A plan that could not be built: "<name> init: scalar_fallback (kernel construction failed)".
  void plan_failed();
  // Runs the engine when init planned it for this input's shape (true), after checking the
  // tensors' sizes; logs "<name> run: scalar_fallback (shape mismatch)" for another shape.
  bool run_planned(const Tensor& input, Tensor& output) const;
  // Before anything is written: the input must hold `reads` bytes, the output `writes`.
  void require_sizes(const Tensor& input, uint64_t reads, const Tensor& output, uint64_t writes) const;

  const char* name_;
  std::vector<uint64_t> pads_;
  uint64_t element_bits_ = 8;
  std::optional<Plan> plan_;
  bool simd_enabled_ = false;
  std::vector<uint64_t> planned_shape_;
};

// "pad": a dense host tensor into the padded layout of the port's NPU tensor. init picks
// the engine ("simd_fast") or the portable copies ("scalar"); run takes the engine only
// for the host shape it was planned for. Before writing, run checks that the input holds
// the bytes the chosen path reads and the output the bytes it writes.
class PadTransform final : public PaddedLayoutTransform<AlignUnalignDynamic> {
 public:
  PadTransform() : PaddedLayoutTransform("PadTransform") {}
  bool init(const zav::ITensorTransformationInfoView* info) override;
  bool run(const Tensor* input, Tensor* output) override;
  TensorDesc output_desc(const TensorDesc& input) const override;
};

// "depad": a padded NPU tensor back into a dense host tensor. The engine runs only for
// an input of the padded shape resolved at init; every other input takes the portable
// copies. The same size checks as the pad side.
class DePadTransform final : public PaddedLayoutTransform<AlignUnalignDepadDynamic> {
 public:
  DePadTransform() : PaddedLayoutTransform("DePadTransform") {}
  bool init(const zav::ITensorTransformationInfoView* info) override;
  bool run(const Tensor* input, Tensor* output) override;
  TensorDesc output_desc(const TensorDesc& input) const override;
};

}  // namespace nimort
