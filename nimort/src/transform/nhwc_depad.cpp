#include "transform/nhwc_depad.h"

#include <cstring>

#include "transform/nhwc_pad.h"
#include "transform/transpose.h"
#include "utils/errors.h"

namespace nimort {

bool NhwcDepadTransform::init(const zav::ITensorTransformationInfoView* info) {
  std::string format = read_nhwc_format(info, __FILE__);
  read_nhwc_host(*info, expected_bytes_, host_shape_);
  format_ = std::move(format);
  return true;
}

TensorDesc NhwcDepadTransform::output_desc(const TensorDesc& input) const {
  return nhwc_output_desc(input, host_shape_);
}

bool NhwcDepadTransform::run(const Tensor* input, Tensor* output) {
  const NhwcRunSetup s = check_nhwc_run(input, output, expected_bytes_, format_, false, __FILE__);
  const bool nchw = is_channel_major(format_);
  const uint64_t e = s.element_size;
  const uint64_t c = s.channels;
  const auto* in = static_cast<const uint8_t*>(input->data);
  auto* out = static_cast<uint8_t*>(output->data);
  if (s.input_bytes == s.output_bytes) {
    if (nchw) {
      permute_data(in, out, {s.outer, s.inner, c}, {0, 2, 1}, e);
    } else {
      std::memcpy(out, in, s.output_bytes);
    }
    return true;
  }
  const uint64_t c_in = input->shape.back();  // a shape of 0 bytes failed the size checks
  uint64_t p_in = 1;
  for (size_t i = 0; i + 1 < input->shape.size(); ++i) p_in *= input->shape[i];
  uint64_t pixels = s.outer * s.inner;
  if (!nchw) {
    pixels = 1;
    for (size_t i = 0; i + 1 < output->shape.size(); ++i) pixels *= output->shape[i];
  }
  if (pixels > p_in) {
    NIMORT_THROW(format_message(
        "Output tensor outer channel size ({}) is not the same as padded outer channel size ({}) ", pixels, p_in));
  }
  // Wider pixels than the padded ones would read past the input's last pixel.
  if (c > c_in) {
    NIMORT_THROW(
        format_message("Output tensor channel size ({}) is larger than padded channel size ({}) ", c, c_in));
  }
  if (!nchw) {
    for (uint64_t r = 0; r < pixels; ++r) std::memcpy(out + r * c * e, in + r * c_in * e, c * e);
    return true;
  }
  for (uint64_t o = 0; o < s.outer; ++o) {
    for (uint64_t ch = 0; ch < c; ++ch) {
      uint8_t* dst = out + (o * c + ch) * s.inner * e;
      const uint8_t* src = in + (o * s.inner * c_in + ch) * e;
      for (uint64_t i = 0; i < s.inner; ++i) std::memcpy(dst + i * e, src + i * c_in * e, e);
    }
  }
  return true;
}

}  // namespace nimort
