/*
 * Strips the channel padding from a channel-last tensor and writes host data that is channel-last
 * or channel-major. init records the host size, host shape and format that run depends on. run
 * validates through the helpers it shares with the pad transform, then copies or permutes directly
 * when the byte sizes match and goes through copy_strided otherwise.
 */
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
  if (nchw) {
    // With c = 3, s.inner = 4 and c_in = 8, channel 1 of pixel 2 is read at element 2 x 8 + 1 = 17
    // and written at 1 x 4 + 2 = 6.
    copy_strided(out, {c * s.inner, s.inner, 1}, in, {s.inner * c_in, 1, c_in}, s.outer, c, s.inner, e);
  } else {
    // Each padded pixel loses its tail: with c = 3 and c_in = 8, pixel 2 is read from element 16
    // and lands at 6.
    copy_strided(out, {c, 0, 1}, in, {c_in, 0, 1}, pixels, 1, c, e);
  }
  return true;
}

}  // namespace nimort
