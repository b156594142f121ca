#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transform/channel_blocked_convert.h"
#include "transform/tensor_transform.h"

// "auto_pre" / "auto_post": moves one port's data between the host tensor (cpu_*) and the
// NPU buffer (hw_*), converting elements, padding or depadding, and permuting between the
// host's flat layout (NCHW, NHWC) and the NPU layout (named, HCWNC4/8, NHCWC), all inferred
// from the two descriptions of the port's record.
namespace nimort {

// Layout codes of a tensor description.
namespace layout_code {
inline constexpr uint8_t kNCHW = 0;
inline constexpr uint8_t kNHWC = 1;
inline constexpr uint8_t kHCWNC4 = 2;
inline constexpr uint8_t kHCWNC8 = 3;
inline constexpr uint8_t kRowMajor = 5;
inline constexpr uint8_t kColMajor = 6;
inline constexpr uint8_t kNHW = 7;
inline constexpr uint8_t kGeneric = 9;
inline constexpr uint8_t kNHCWC = 10;
inline bool is_unordered(uint8_t code) { return code == kRowMajor || code == kColMajor || code == kGeneric; }
}  // namespace layout_code

// Axis codes.
inline constexpr int32_t kAxisN = 0;
inline constexpr int32_t kAxisC = 1;
inline constexpr int32_t kAxisH = 2;
inline constexpr int32_t kAxisW = 3;

// The NPU shape with the position of each named axis (-1: the layout has no such axis).
// For the channel-blocked codes the S channels of a block are position 4.
struct TensorDims {
  // Throws "AutoTransform: unsupported hw_format in TensorDims: <code>" for a code
  // without named axes.
  TensorDims(uint8_t hw_format, int32_t block, std::vector<uint64_t> dims);

  uint8_t hw_format = 0;
  int32_t block = 0;
  std::vector<uint64_t> dims;
  std::array<int32_t, 4> axis_pos{};  // position of N, C, H, W
  std::array<int32_t, 4> pos_axis{};  // axis at positions 0..3
};

// The position of `axis` in the flat layout NCHW or NHWC.
int32_t get_char(uint8_t flat_layout, int32_t axis);

class AutoTransform final : public ITensorTransform {
 public:
  bool init(const zav::ITensorTransformationInfoView* info) override;
  bool run(const Tensor* input, Tensor* output) override;
  TensorDesc output_desc(const TensorDesc& desc) const override;

  // Checked size arithmetic ("AutoTransform pad: ..." errors).
  static void check_pad_shapes(const std::vector<uint64_t>& src_shape, const std::vector<uint64_t>& dst_shape,
                               uint64_t e);
  static std::vector<uint64_t> dst_byte_strides(const std::vector<uint64_t>& dst_shape, uint64_t e);

  // Dense row-major src_shape placed at the origin of a zero-filled dst_shape, and back.
  static void pad_tensor(const void* src, void* dst, const std::vector<uint64_t>& src_shape,
                         const std::vector<uint64_t>& dst_shape, uint64_t e);
  static void depad_tensor(const void* src, void* dst, const std::vector<uint64_t>& padded_shape,
                           const std::vector<uint64_t>& dense_shape, uint64_t e);
  // dst extents shape[perm[j]]; destination index i takes the source element whose index
  // along axis perm[j] is i[j].
  static void transpose_nd(const void* src, void* dst, const std::vector<uint64_t>& shape,
                           const std::vector<uint64_t>& perm, uint64_t e);
  static void transpose_twice(const void* src, void* dst, const std::vector<uint64_t>& shape1,
                              const std::vector<uint64_t>& perm1, const std::vector<uint64_t>& shape2,
                              const std::vector<uint64_t>& perm2, uint64_t e);

  // Host layout to NPU layout with padding, and back (need hw_dims).
  void pad_and_permute(const void* src, void* dst, const std::vector<uint64_t>& cpu_shape, uint64_t e) const;
  void permute_and_depad(const void* src, void* dst, const std::vector<uint64_t>& cpu_shape, uint64_t e) const;

  bool is_pre() const { return is_pre_; }
  const std::vector<uint64_t>& cpu_shape() const { return cpu_shape_; }
  const std::string& cpu_dtype() const { return cpu_dtype_; }
  uint8_t cpu_format() const { return cpu_format_; }
  const std::vector<uint64_t>& padded_shape() const { return padded_shape_; }
  const std::vector<uint64_t>& hw_shape() const { return hw_shape_; }
  const std::string& hw_dtype() const { return hw_dtype_; }
  uint8_t hw_format() const { return hw_format_; }
  const std::optional<TensorDims>& hw_dims() const { return hw_dims_; }
  int32_t channel_block() const { return channel_block_; }
  int32_t nhcwc_block() const { return nhcwc_block_; }
  const ChannelBlockedPlan& plan() const { return plan_; }
  float scale() const { return scale_; }
  int32_t zero_point() const { return zero_point_; }

 private:
  struct Io;
  void copy_pre(const Io& io, uint64_t e) const;
  void copy_post(const Io& io, uint64_t e) const;
  void run_pre(const Io& io) const;
  void run_post(const Io& io) const;

  bool is_pre_ = true;
  std::vector<uint64_t> cpu_shape_;
  std::string cpu_dtype_;
  uint8_t cpu_format_ = 0;
  std::vector<uint64_t> padded_shape_;
  std::vector<uint64_t> hw_shape_;
  std::string hw_dtype_;
  uint8_t hw_format_ = 0;
  std::optional<TensorDims> hw_dims_;
  int32_t channel_block_ = 0;
  int32_t nhcwc_block_ = 0;
  ChannelBlockedPlan plan_;
  float scale_ = 1.0f;
  int32_t zero_point_ = 0;
};

}  // namespace nimort
