#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transform/tensor_transform.h"

namespace nimort {

// One side of the image fold for a 7x7, stride-4 convolution: the input side describes the
// convolution on the unfolded image, the output side the folded tensor and the 2x2,
// stride-1 convolution run on it.
struct ConvFoldTensor {
  int32_t channels = 0;
  int32_t height = 0;
  int32_t width = 0;
  int32_t kernel_h = 0;
  int32_t kernel_w = 0;
  int32_t stride_h = 0;
  int32_t stride_w = 0;
  int32_t pad_top = 0;
  int32_t pad_bottom = 0;
  int32_t pad_left = 0;
  int32_t pad_right = 0;
  int32_t fold_h = 0;
  int32_t fold_w = 0;
  int32_t element_size = 0;
  bool nchw = false;
  void* buf = nullptr;
};

// The folded extents of `in` under the fold of `out`: channels_override when positive,
// else fold_h * fold_w * in.channels.
struct FoldDims {
  int64_t height = 0;
  int64_t width = 0;
  int64_t channels = 0;
};
FoldDims fold_dims(const ConvFoldTensor& in, const ConvFoldTensor& out, int32_t channels_override);

// Folds in.buf into out.buf (channel-last, which must hold the folded extents of
// fold_dims in elements of in.element_size bytes) and sets out's channels, height and
// width. Every element not covered by the image takes fill_value (its low 16 bits for
// 2-byte elements, else its low 8 bits).
void conv_folding(const ConvFoldTensor& in, ConvFoldTensor& out, int32_t channels_override, int32_t fill_value);

// The channel axis of a rank of a layout: "NCHW" formats put channels before the spatial
// axes, every other format last.
bool is_channel_major(const std::string& format);
size_t channel_axis(const std::string& format, size_t rank);

// What both NHWC transforms' runs establish before they move data.
struct NhwcRunSetup {
  uint64_t input_bytes = 0;
  uint64_t output_bytes = 0;
  uint64_t channels = 0;  // extent of the layout shape's channel axis
  uint64_t element_size = 0;
  uint64_t outer = 0;  // product of the layout shape's extents before / after the channel axis
  uint64_t inner = 0;
};

// Element strides of a three-axis walk.
struct Strides3 {
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t c = 0;
};

// dst[i*d.a + j*d.b + k*d.c] = src[i*s.a + j*s.b + k*s.c] for i < na, j < nb, k < nc, in
// elements of e bytes.
void copy_strided(uint8_t* dst, Strides3 d, const uint8_t* src, Strides3 s, uint64_t na, uint64_t nb, uint64_t nc,
                  uint64_t e);

// The checks shared by both runs, thrown with `file` as source: `pad` picks the input as
// the shape that fixes the layout (else the output) and the messages' wording.
NhwcRunSetup check_nhwc_run(const Tensor* input, const Tensor* output, uint64_t expected_bytes,
                            const std::string& format, bool pad, const char* file);

// "nhwc_pad": a host tensor (channel-last, or channel-major for an "NCHW" format) into a
// channel-last tensor with padded channels, or, with "conv7x7_fold" = "1", the image
// folded for a 7x7 stride-4 convolution. Padding channels keep the output's earlier bytes.
class NhwcPadTransform final : public ITensorTransform {
 public:
  bool init(const zav::ITensorTransformationInfoView* info) override;
  bool run(const Tensor* input, Tensor* output) override;
  TensorDesc output_desc(const TensorDesc& input) const override;

 private:
  void fold(const Tensor& input, Tensor& output, const NhwcRunSetup& setup) const;

  uint64_t expected_bytes_ = 0;
  std::vector<uint64_t> host_shape_;
  std::string format_;
  std::map<std::string, int32_t> options_;  // "ifm_zero_point", "conv7x7"
};

// The port's "format" (a missing attribute throws std::bad_optional_access); a null
// record throws with `file` as source.
std::string read_nhwc_format(const zav::ITensorTransformationInfoView* info, const char* file);

// The port's host tensor shape and storage bytes; empty and 0 without a host tensor.
void read_nhwc_host(const zav::ITensorTransformationInfoView& info, uint64_t& expected_bytes,
                    std::vector<uint64_t>& host_shape);

// The output description of both: the host shape when the port has one.
TensorDesc nhwc_output_desc(const TensorDesc& input, const std::vector<uint64_t>& host_shape);

}  // namespace nimort
