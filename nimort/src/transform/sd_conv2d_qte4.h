#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transform/tensor_transform.h"

namespace nimort {

struct HwcTriple {
  uint64_t h = 0;
  uint64_t w = 0;
  uint64_t c = 0;
};

// "H,W,C" as a stream reader splits it at commas: exactly three tokens (a trailing comma
// after the third is accepted), none empty, each read by checked_stoull (its errors pass
// through). `key` names the attribute in the messages.
HwcTriple parse_hwc_triple(const std::string& text, const std::string& key);

// Bytes of n elements of the block formats ("bfp16ebs8", "mxint8_ebs8"): 9 per block of 8;
// n must be a multiple of 8.
uint64_t block_format_byte_size(uint64_t n);

// "sd_conv2d_qte4_pre" pads a host NHWC tensor of the model size ("ori_HWC") to the NPU's
// size ("hw_HWC"), zeroing the padding; "sd_conv2d_qte4_post" crops it back. Block-format
// tensors are moved unchanged as byte streams.
class SdConv2dQte4Transform final : public ITensorTransform {
 public:
  bool init(const zav::ITensorTransformationInfoView* info) override;
  bool run(const Tensor* input, Tensor* output) override;
  TensorDesc output_desc(const TensorDesc& input) const override;

 private:
  bool is_pre_ = false;
  bool is_block_format_ = false;
  uint64_t batch_ = 0;
  HwcTriple ori_;
  HwcTriple hw_;
  uint64_t element_size_ = 0;
  uint64_t ori_bytes_ = 0;
  uint64_t hw_bytes_ = 0;
  std::vector<uint64_t> host_shape_;
  std::string host_dtype_;
  std::vector<uint64_t> npu_shape_;
  std::string npu_dtype_;
};

}  // namespace nimort
