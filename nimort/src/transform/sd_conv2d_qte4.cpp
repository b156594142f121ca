/*
 * Pads NHWC images from the model's size to the NPU's, or crops them back, with the direction
 * fixed by the transform's tag. init parses the attributes, checks them against the host and NPU
 * descriptors and stores the byte sizes and shapes that output_desc and run rely on, so it must
 * succeed first. run checks both buffers against those sizes, then takes one of three paths: a
 * byte copy for block formats, a pixel-by-pixel copy when the extents differ, or one plain copy
 * when they are equal.
 */
#include "transform/sd_conv2d_qte4.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <sstream>

#include "utils/dtype.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace nimort {

namespace {

constexpr const char* kPre = "sd_conv2d_qte4_pre";
constexpr const char* kPost = "sd_conv2d_qte4_post";
constexpr uint8_t kNhwcFormat = 1;

// The products of the sizes, refused when they wrap: a wrapped size would pass run's
// checks against a much smaller tensor.
uint64_t checked_product(std::initializer_list<uint64_t> factors, const char* attribute) {
  uint64_t n = 1;
  for (const uint64_t f : factors) {
    // Factors are taken in order: a leading 0 holds the product at 0, but an overflow reached
    // before a later 0 still throws.
    if (__builtin_mul_overflow(n, f, &n)) {
      NIMORT_THROW(std::string("SdConv2dQte4Transform: size overflow in ") + attribute);
    }
  }
  return n;
}

uint64_t block_bytes_checked(uint64_t elements, const char* attribute) {
  const uint64_t bytes = block_format_byte_size(elements);  // the multiple-of-8 check first
  // The product above may already have wrapped; unsigned wrapping is well defined, and this throw
  // keeps the wrapped value from being returned.
  if (elements / 8 > UINT64_MAX / 9) NIMORT_THROW(std::string("SdConv2dQte4Transform: size overflow in ") + attribute);
  return bytes;
}

// Widens the descriptor's 32-bit extents so that they compare directly with the 64-bit shapes
// built from the attributes.
std::vector<uint64_t> widened(const std::vector<uint32_t>& dims) { return {dims.begin(), dims.end()}; }

// Copies pixels between an image of `from` extents and one of `to` extents (pixels of
// p_from and p_to bytes), over the extents both share: the smaller of each.
void copy_pixels(const uint8_t* src, uint8_t* dst, uint64_t batch, const HwcTriple& from, uint64_t p_from,
                 const HwcTriple& to, uint64_t p_to, uint64_t pixel_bytes) {
  const uint64_t rows = std::min(from.h, to.h);
  const uint64_t cols = std::min(from.w, to.w);
  for (uint64_t b = 0; b < batch; ++b) {
    for (uint64_t h = 0; h < rows; ++h) {
      for (uint64_t w = 0; w < cols; ++w) {
        // Each side is indexed with its own extents. Going from 2x2 to 4x4 images, the pixel b=1,
        // h=1, w=0 is read at index (1*2+1)*2+0 = 6 and written at (1*4+1)*4+0 = 20.
        std::memcpy(dst + ((b * to.h + h) * to.w + w) * p_to, src + ((b * from.h + h) * from.w + w) * p_from,
                    pixel_bytes);
      }
    }
  }
}

}  // namespace

HwcTriple parse_hwc_triple(const std::string& text, const std::string& key) {
  std::istringstream reader(text);
  std::string token;
  uint64_t values[3] = {};
  size_t count = 0;
  while (std::getline(reader, token, ',')) {
    // Tested before the store below, so a fourth token can't write past the array. "1,2,3," passes
    // because getline yields no token after the final comma, while "1,,3" fails on its empty
    // token.
    if (count == 3) NIMORT_THROW("SdConv2dQte4Transform: " + key + " must have exactly 3 comma-separated values");
    if (token.empty()) NIMORT_THROW("SdConv2dQte4Transform: empty token in " + key);
    values[count++] = checked_stoull(token);
  }
  // Empty text yields no token at all, so it is refused here and not by the empty-token check.
  if (count != 3) NIMORT_THROW("SdConv2dQte4Transform: " + key + " must have exactly 3 comma-separated values");
  return {values[0], values[1], values[2]};
}

uint64_t block_format_byte_size(uint64_t n) {
  if (n % 8 != 0) {
    NIMORT_THROW("SdConv2dQte4Transform: BFP element count must be a multiple of 8, got " + std::to_string(n));
  }
  // 16 elements are 2 blocks, so 2 * 9 = 18 bytes. The product can wrap for a huge n;
  // block_bytes_checked adds the overflow check.
  return n / 8 * 9;
}

bool SdConv2dQte4Transform::init(const zav::ITensorTransformationInfoView* info) {
  if (info == nullptr) NIMORT_THROW("SdConv2dQte4Transform: null transform info");
  if (!info->hasTransform()) NIMORT_THROW("SdConv2dQte4Transform: missing tag");
  const std::string tag = info->transform();
  if (tag != kPre && tag != kPost) NIMORT_THROW("SdConv2dQte4Transform: unexpected tag " + tag);
  const bool is_pre = tag == kPre;
  if (!info->hasHostTensor()) NIMORT_THROW("SdConv2dQte4Transform: missing host tensor");
  if (!info->hasNpuTensor()) NIMORT_THROW("SdConv2dQte4Transform: missing npu tensor");

  const std::optional<std::string> dtype = info->getAttribute("dtype");
  if (!dtype) NIMORT_THROW("SdConv2dQte4Transform: missing dtype attribute");
  const bool block = *dtype == "mxint8_ebs8" || *dtype == "bfp16ebs8";
  // The 1 is never used to size a block tensor: its bytes come from block_bytes_checked, and run
  // returns before it reads element_size_.
  const uint64_t element_size = block ? 1 : dtype_size(parse_dtype(*dtype));

  const std::optional<std::string> batch_text = info->getAttribute("batch");
  if (!batch_text) NIMORT_THROW("SdConv2dQte4Transform: missing batch attribute");
  const uint64_t batch = checked_stoull(*batch_text);
  const std::optional<std::string> ori_text = info->getAttribute("ori_HWC");
  if (!ori_text) NIMORT_THROW("SdConv2dQte4Transform: missing ori_HWC attribute");
  const std::optional<std::string> hw_text = info->getAttribute("hw_HWC");
  if (!hw_text) NIMORT_THROW("SdConv2dQte4Transform: missing hw_HWC attribute");
  const HwcTriple ori = parse_hwc_triple(*ori_text, "ori_HWC");
  const HwcTriple hw = parse_hwc_triple(*hw_text, "hw_HWC");
  // With this rule the extents both images share are exactly ori's, and an ori pixel fits inside
  // an hw pixel in either direction.
  if (ori.h > hw.h || ori.w > hw.w || ori.c > hw.c) NIMORT_THROW("SdConv2dQte4Transform: ori_HWC exceeds hw_HWC");

  const uint64_t ori_elements = checked_product({batch, ori.h, ori.w, ori.c}, "ori_HWC");
  const uint64_t hw_elements = checked_product({batch, hw.h, hw.w, hw.c}, "hw_HWC");
  uint64_t ori_bytes = 0;
  uint64_t hw_bytes = 0;
  if (block) {
    ori_bytes = block_bytes_checked(ori_elements, "ori_HWC");
    hw_bytes = block_bytes_checked(hw_elements, "hw_HWC");
    // run moves block data as one stream and can't insert padding, so both sides need the same
    // length. A batch of 1 with 8,8,8 has 512 elements, hence 576 bytes on each side.
    if (ori_bytes != hw_bytes) NIMORT_THROW("SdConv2dQte4Transform: BFP path requires ori and hw byte sizes to match");
  } else {
    ori_bytes = checked_product({ori_elements, element_size}, "ori_HWC");
    hw_bytes = checked_product({hw_elements, element_size}, "hw_HWC");
  }

  const std::unique_ptr<zav::ITensorInfoView> host = info->getHostTensor();
  const std::unique_ptr<zav::ITensorInfoView> npu = info->getNpuTensor();
  if (!host) NIMORT_THROW("SdConv2dQte4Transform: missing host tensor");
  if (!npu) NIMORT_THROW("SdConv2dQte4Transform: missing npu tensor");
  std::vector<uint64_t> host_shape = widened(host->shape());
  std::vector<uint64_t> npu_shape = widened(npu->shape());
  std::string host_dtype = dtype_to_string(static_cast<uint32_t>(host->type()));
  std::string npu_dtype = dtype_to_string(static_cast<uint32_t>(npu->type()));
  if (block) {
    // Block tensors are described by their byte count alone: the 576-byte case needs the shape
    // {576} on both descriptors, not four extents.
    if (host_shape != std::vector<uint64_t>{ori_bytes} || npu_shape != std::vector<uint64_t>{hw_bytes}) {
      NIMORT_THROW("SdConv2dQte4Transform: BFP descriptors must use compressed byte-stream shapes");
    }
    if (host_dtype != "uint8" || npu_dtype != "uint8") {
      NIMORT_THROW("SdConv2dQte4Transform: BFP descriptors must use uint8");
    }
  } else {
    if (host_shape != std::vector<uint64_t>{batch, ori.h, ori.w, ori.c} ||
        npu_shape != std::vector<uint64_t>{batch, hw.h, hw.w, hw.c}) {
      NIMORT_THROW("SdConv2dQte4Transform: tensor descriptors do not match batch/ori_HWC/hw_HWC attributes");
    }
    if (static_cast<uint8_t>(host->format()) != kNhwcFormat || static_cast<uint8_t>(npu->format()) != kNhwcFormat) {
      NIMORT_THROW("SdConv2dQte4Transform: non-BFP descriptors must use NHWC");
    }
  }
  // Members are set only after the last check, so an init that throws leaves the previous
  // configuration whole.
  is_pre_ = is_pre;
  is_block_format_ = block;
  batch_ = batch;
  ori_ = ori;
  hw_ = hw;
  element_size_ = element_size;
  ori_bytes_ = ori_bytes;
  hw_bytes_ = hw_bytes;
  host_shape_ = std::move(host_shape);
  host_dtype_ = std::move(host_dtype);
  npu_shape_ = std::move(npu_shape);
  npu_dtype_ = std::move(npu_dtype);
  return true;
}

// The input's description is ignored: the result is the descriptor init recorded for the side
// being written.
TensorDesc SdConv2dQte4Transform::output_desc(const TensorDesc& /*input*/) const {
  return is_pre_ ? TensorDesc{npu_shape_, npu_dtype_} : TensorDesc{host_shape_, host_dtype_};
}

bool SdConv2dQte4Transform::run(const Tensor* input, Tensor* output) {
  if (input == nullptr || output == nullptr) NIMORT_THROW("SdConv2dQte4Transform: null tensor pointer");
  if (input->data == nullptr || output->data == nullptr) NIMORT_THROW("SdConv2dQte4Transform: null tensor data");
  const uint64_t in_side = is_pre_ ? ori_bytes_ : hw_bytes_;
  const uint64_t out_side = is_pre_ ? hw_bytes_ : ori_bytes_;
  // Only a lower bound: larger tensors are accepted, and just the leading in_side or out_side
  // bytes are used.
  if (tensor_size_bytes(*input) < in_side) NIMORT_THROW("SdConv2dQte4Transform: input tensor is smaller than expected");
  if (tensor_size_bytes(*output) < out_side) {
    NIMORT_THROW("SdConv2dQte4Transform: output tensor is smaller than expected");
  }
  const auto* in = static_cast<const uint8_t*>(input->data);
  auto* out = static_cast<uint8_t*>(output->data);
  if (is_block_format_) {
    std::memcpy(out, in, ori_bytes_);
    return true;
  }
  if (batch_ == 0) return true;
  const uint64_t p_ori = ori_.c * element_size_;
  const uint64_t p_hw = hw_.c * element_size_;
  // The whole output is cleared first because the copy below touches only model pixels; the rest
  // would keep old bytes. Cropping needs no clearing, since it writes every output byte.
  if (is_pre_ && hw_bytes_ != ori_bytes_) std::memset(out, 0, hw_bytes_);
  if (hw_.h != ori_.h || hw_.w != ori_.w || hw_.c != ori_.c) {
    // Pixel by pixel over the model-size image; with equal H and W this walks every pixel.
    if (is_pre_) {
      // Both directions copy p_ori bytes per pixel. With 3 model channels, 4 NPU channels and
      // 2-byte elements, p_ori is 6 and p_hw is 8: padding leaves the last 2 bytes zero, and
      // cropping skips them.
      copy_pixels(in, out, batch_, ori_, p_ori, hw_, p_hw, p_ori);
    } else {
      copy_pixels(in, out, batch_, hw_, p_hw, ori_, p_ori, p_ori);
    }
    return true;
  }
  // With equal extents the two layouts are identical, so a single copy covers the whole batch.
  std::memcpy(out, in, ori_bytes_);
  return true;
}

}  // namespace nimort
