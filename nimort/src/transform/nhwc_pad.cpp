/*
 * Rearranges host images into channel-last tensors with wider pixels, and holds the validation and
 * strided copy that the depad transform uses too. init stores the format, options and host size;
 * run checks both tensors against them and takes one of three paths: a fold for the conv7x7
 * option, a direct copy or permutation when the byte sizes match, or a strided copy into the wider
 * pixels. The fold moves 4 x 4 spatial neighbourhoods into channels, first filling the output and
 * then scattering the image over it.
 */
#include "transform/nhwc_pad.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "transform/transpose.h"
#include "utils/dtype.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace nimort {

namespace {

// An empty range gives 1, so the extents before a leading channel axis or after a trailing one
// count as a single step.
uint64_t product(const std::vector<uint64_t>& shape, size_t begin, size_t end) {
  uint64_t n = 1;
  for (size_t i = begin; i < end; ++i) n *= shape[i];
  return n;
}

// Scatters the image into the folded output. Called with constant extents for the
// specialised routes, so that the compiler folds the channel and fold arithmetic.
template <typename T, bool Nchw>
inline __attribute__((always_inline)) void scatter_fold(const T* in, T* out, int64_t channels, int64_t height,
                                                        int64_t width, int64_t pad_top, int64_t pad_left,
                                                        int64_t fold_h, int64_t fold_w, int64_t out_width,
                                                        int64_t out_channels) {
  const int64_t fold = fold_h * fold_w;
  for (int64_t h = 0; h < height; ++h) {
    const int64_t hp = h + pad_top;
    for (int64_t w = 0; w < width; ++w) {
      const int64_t wp = w + pad_left;
      // The padded position picks a cell by division and a slot inside the cell by remainder. With
      // 4 x 4 folds and padding 3, image position (5, 2) becomes (8, 5): cell row 2, cell column
      // 1, slot 0 x 4 + 1 = 1.
      T* pixel = out + ((hp / fold_h) * out_width + wp / fold_w) * out_channels + (hp % fold_h) * fold_w + wp % fold_w;
      for (int64_t c = 0; c < channels; ++c) {
        // Values of one channel fill fold adjacent slots, so the channels of one image position
        // lie fold apart: slot 1 with fold 16 goes to 1, 17 and 33 for three channels.
        pixel[c * fold] = Nchw ? in[(c * height + h) * width + w] : in[(h * width + w) * channels + c];
      }
    }
  }
}

// The fold factors are the output side's.
template <typename T, bool Nchw>
void fold_route(const ConvFoldTensor& in, const ConvFoldTensor& folded, const FoldDims& dims, T* out) {
  const T* src = static_cast<const T*>(in.buf);
  if constexpr (sizeof(T) == 1) {
    // This branch passes the same values as the general call below, only as constants, so both
    // give the same bytes.
    if (in.channels == 3 && folded.fold_h == 4 && folded.fold_w == 4) {
      // The common RGB image: three channel values per position, at offsets 0, 16 and 32.
      scatter_fold<T, Nchw>(src, out, 3, in.height, in.width, in.pad_top, in.pad_left, 4, 4, dims.width,
                            dims.channels);
      return;
    }
  }
  scatter_fold<T, Nchw>(src, out, in.channels, in.height, in.width, in.pad_top, in.pad_left, folded.fold_h,
                        folded.fold_w, dims.width, dims.channels);
}

}  // namespace

// The match is case-sensitive and may sit anywhere in the string; every other format is handled as
// channel-last.
bool is_channel_major(const std::string& format) {
  return format.size() >= 4 && format.find("NCHW") != std::string::npos;
}

// Channel-major counts from the end, so extra leading extents join the batch: rank 4 gives axis 1,
// rank 5 gives axis 2, rank 3 gives axis 1. The rank must not be 0 for a channel-last format,
// because rank - 1 would wrap; check_nhwc_run rejects empty shapes before calling.
size_t channel_axis(const std::string& format, size_t rank) {
  if (!is_channel_major(format)) return rank - 1;
  if (rank >= 4) return rank - 3;
  if (rank >= 2) return rank - 2;
  return 0;
}

// Drops the trailing rows and columns that no full kernel step reaches, then rounds up to whole
// cells. For height 224, padding 3 + 3, kernel 7, stride 4 and fold 4: hp = 230, rh = 223 mod 4 =
// 3, and (227 + 3) / 4 = 57 cells. The last image row sits at 226, in cell 56, so it is still
// covered.
FoldDims fold_dims(const ConvFoldTensor& in, const ConvFoldTensor& out, int32_t channels_override) {
  FoldDims d;
  const int64_t hp = int64_t{in.height} + in.pad_top + in.pad_bottom;
  const int64_t wp = int64_t{in.width} + in.pad_left + in.pad_right;
  const int64_t rh = (hp - in.kernel_h) % in.stride_h;
  const int64_t rw = (wp - in.kernel_w) % in.stride_w;
  d.height = (hp - rh + out.fold_h - 1) / out.fold_h;
  d.width = (wp - rw + out.fold_w - 1) / out.fold_w;
  d.channels = channels_override > 0 ? channels_override : int64_t{out.fold_h} * out.fold_w * in.channels;
  return d;
}

void conv_folding(const ConvFoldTensor& in, ConvFoldTensor& out, int32_t channels_override, int32_t fill_value) {
  if (out.buf == nullptr) throw std::runtime_error("conv_folding: out.buf is null");
  if (out.nchw) throw std::runtime_error("conv_folding: output must be NHWC");
  if (in.buf == nullptr) throw std::runtime_error("conv_folding: in.buf is null");
  if (in.element_size != 1 && in.element_size != 2) throw std::runtime_error("conv_folding: element size must be 1 or 2");
  if (in.stride_h <= 0 || in.stride_w <= 0 || out.fold_h <= 0 || out.fold_w <= 0) {
    throw std::runtime_error("conv_folding: strides and folds must be positive");
  }
  // fold_dims divides by the strides and folds, so the test that they are positive has to stay
  // ahead of it.
  const FoldDims dims = fold_dims(in, out, channels_override);
  // Every image element must land inside the folded extents: its channel below C_out, its
  // pixel inside H_out x W_out.
  if (dims.channels < int64_t{out.fold_h} * out.fold_w * in.channels ||
      (in.height > 0 && (int64_t{in.height} - 1 + in.pad_top) / out.fold_h >= dims.height) ||
      (in.width > 0 && (int64_t{in.width} - 1 + in.pad_left) / out.fold_w >= dims.width) || in.pad_top < 0 ||
      in.pad_left < 0 || dims.height > std::numeric_limits<int32_t>::max() ||
      dims.width > std::numeric_limits<int32_t>::max() || dims.channels > std::numeric_limits<int32_t>::max()) {
    throw std::runtime_error("conv_folding: the image does not fit the folded extents");
  }
  // The extents are handed back through out only after the checks, so a throw leaves both the
  // descriptor and the buffer unchanged.
  out.height = static_cast<int32_t>(dims.height);
  out.width = static_cast<int32_t>(dims.width);
  out.channels = static_cast<int32_t>(dims.channels);
  const uint64_t elements = static_cast<uint64_t>(dims.height * dims.width * dims.channels);
  if (in.element_size == 2) {
    auto* dst = static_cast<uint16_t*>(out.buf);
    // The fill must precede the scatter, which writes image elements only; spatial padding and
    // surplus channels keep this value. The cast keeps the low bits: -128 becomes 0xFF80 here and
    // 0x80 on the byte path.
    const auto value = static_cast<uint16_t>(fill_value);
    for (uint64_t i = 0; i < elements; ++i) dst[i] = value;
    if (in.nchw) {
      fold_route<uint16_t, true>(in, out, dims, dst);
    } else {
      fold_route<uint16_t, false>(in, out, dims, dst);
    }
    return;
  }
  auto* dst = static_cast<uint8_t*>(out.buf);
  std::memset(dst, static_cast<uint8_t>(fill_value), elements);
  if (in.nchw) {
    fold_route<uint8_t, true>(in, out, dims, dst);
  } else {
    fold_route<uint8_t, false>(in, out, dims, dst);
  }
}

// Copies an na x nb x nc block whose strides are counted in elements of e bytes, separately for
// each side. Swapping the strides of the last two axes between the sides is what transposes
// channels and pixels. The regions must not overlap, since the bytes move by memcpy.
void copy_strided(uint8_t* dst, Strides3 d, const uint8_t* src, Strides3 s, uint64_t na, uint64_t nb, uint64_t nc,
                  uint64_t e) {
  for (uint64_t i = 0; i < na; ++i) {
    for (uint64_t j = 0; j < nb; ++j) {
      uint8_t* to = dst + (i * d.a + j * d.b) * e;
      const uint8_t* from = src + (i * s.a + j * s.b) * e;
      if (d.c == 1 && s.c == 1) {
        std::memcpy(to, from, nc * e);  // whole pixels
        continue;
      }
      for (uint64_t k = 0; k < nc; ++k) std::memcpy(to + k * d.c * e, from + k * s.c * e, e);
    }
  }
}

// Works for both directions: the host-side tensor, which is the input when padding and the output
// when depadding, supplies the channel count and the outer and inner extents. The file argument
// makes errors name the calling transform. Sizes may exceed expected_bytes but not fall below it,
// and the dtypes must agree because one element size serves both sides.
NhwcRunSetup check_nhwc_run(const Tensor* input, const Tensor* output, uint64_t expected_bytes,
                            const std::string& format, bool pad, const char* file) {
  if (input == nullptr || output == nullptr) throw_runtime_error("Null tensor pointer", file, __LINE__);
  if (input->data == nullptr) throw_runtime_error("Input data pointer can't be NULL", file, __LINE__);
  if (output->data == nullptr) throw_runtime_error("Output data pointer can't be NULL", file, __LINE__);
  if (expected_bytes == 0) throw_runtime_error("Expected data size not set in transform info", file, __LINE__);
  NhwcRunSetup s;
  s.input_bytes = tensor_size_bytes(*input);
  if (s.input_bytes < expected_bytes) {
    throw_runtime_error(
        format_message("Input tensor size ({}) is smaller than copy size ({})", s.input_bytes, expected_bytes), file,
        __LINE__);
  }
  s.output_bytes = tensor_size_bytes(*output);
  if (s.output_bytes < expected_bytes) {
    throw_runtime_error(
        format_message("Output tensor size ({}) is smaller than copy size ({})", s.output_bytes, expected_bytes), file,
        __LINE__);
  }
  const Tensor& layout = pad ? *input : *output;
  if (layout.shape.empty()) {
    throw_runtime_error(pad ? "NhwcPadTransform: input tensor shape must not be empty"
                            : "NhwcDepadTransform: output tensor shape must not be empty",
                        file, __LINE__);
  }
  const size_t axis = channel_axis(format, layout.shape.size());
  s.channels = layout.shape[axis];
  s.element_size = element_size_of(layout.dtype);
  if (input->dtype != output->dtype) {
    throw_runtime_error(format_message(pad ? "Pad input tensor datatype({}) is not the same as output tensor datatype({}) "
                                           : "Depad input tensor datatype({}) is not the same as output tensor datatype({}) ",
                                       input->dtype, output->dtype),
                        file, __LINE__);
  }
  // For a channel-major [2, 3, 8, 8] this gives outer 2, channels 3 and inner 64; for a
  // channel-last [2, 8, 8, 3] it gives outer 128 and inner 1.
  s.outer = product(layout.shape, 0, axis);
  s.inner = product(layout.shape, axis + 1, layout.shape.size());
  return s;
}

// The format attribute is mandatory: value() throws std::bad_optional_access when it is absent.
std::string read_nhwc_format(const zav::ITensorTransformationInfoView* info, const char* file) {
  if (info == nullptr) throw_runtime_error("Null transform info pointer", file, __LINE__);
  return info->getAttribute("format").value();
}

// Both results are cleared first, so a second init without a host tensor cannot keep old values.
// The size then stays 0, which check_nhwc_run refuses.
void read_nhwc_host(const zav::ITensorTransformationInfoView& info, uint64_t& expected_bytes,
                    std::vector<uint64_t>& host_shape) {
  expected_bytes = 0;
  host_shape.clear();
  if (!info.hasHostTensor()) return;
  const std::unique_ptr<zav::ITensorInfoView> host = info.getHostTensor();
  if (!host) return;
  const std::vector<uint32_t> dims = host->shape();
  host_shape.assign(dims.begin(), dims.end());
  expected_bytes = tensor_storage_bytes(dims, static_cast<uint8_t>(host->type()));
}

// Replaces only the shape; everything else, and the shape itself when no host shape is known,
// comes from the input.
TensorDesc nhwc_output_desc(const TensorDesc& input, const std::vector<uint64_t>& host_shape) {
  TensorDesc out = input;
  if (!host_shape.empty()) out.shape = host_shape;
  return out;
}

bool NhwcPadTransform::init(const zav::ITensorTransformationInfoView* info) {
  // The attributes are read into locals, so a throw while reading them leaves the members as they
  // were. Assigning the whole option map also drops options left from an earlier init.
  std::string format = read_nhwc_format(info, __FILE__);
  std::map<std::string, int32_t> options;
  if (const std::optional<std::string> zero = info->getAttribute("ifm_zero_point")) {
    options["ifm_zero_point"] = checked_stoi(*zero);
  }
  // Only the exact text "1" turns the fold on; an absent attribute compares unequal.
  if (info->getAttribute("conv7x7_fold") == std::optional<std::string>("1")) options["conv7x7"] = 1;
  read_nhwc_host(*info, expected_bytes_, host_shape_);
  format_ = std::move(format);
  options_ = std::move(options);
  return true;
}

TensorDesc NhwcPadTransform::output_desc(const TensorDesc& input) const { return nhwc_output_desc(input, host_shape_); }

void NhwcPadTransform::fold(const Tensor& input, Tensor& output, const NhwcRunSetup& setup) const {
  // The fold is defined for 4-D images of 1- or 2-byte elements whose folded form fits the
  // output; anything else is refused before a byte is written.
  if (input.shape.size() != 4) {
    NIMORT_THROW(format_message("conv7x7_fold: input must be 4-D, got rank {}", input.shape.size()));
  }
  if (setup.element_size != 1 && setup.element_size != 2) {
    NIMORT_THROW(format_message("conv7x7_fold: element size must be 1 or 2, got {}", setup.element_size));
  }
  const bool nchw = is_channel_major(format_);
  const uint64_t c = input.shape[nchw ? 1 : 3];
  const uint64_t h = input.shape[nchw ? 2 : 1];
  const uint64_t w = input.shape[nchw ? 3 : 2];
  const uint64_t last = output.shape.empty() ? 0 : output.shape.back();
  constexpr uint64_t kI32 = std::numeric_limits<int32_t>::max();
  // The margin of 6 is the 3 + 3 padding added to each spatial extent, and the limits make the
  // narrowing casts below exact.
  if (c > kI32 || h > kI32 - 6 || w > kI32 - 6 || last > kI32) {
    NIMORT_THROW("conv7x7_fold: tensor extents exceed the fold's 32-bit range");
  }
  const auto e = static_cast<int32_t>(setup.element_size);
  // Describes a 7 x 7 kernel with stride 4 and padding 3. Folding by the stride turns it into the
  // 2 x 2 kernel with stride 1 of out_desc.
  ConvFoldTensor in_desc{static_cast<int32_t>(c), static_cast<int32_t>(h), static_cast<int32_t>(w), 7, 7, 4, 4, 3, 3,
                         3, 3, 1, 1, e, nchw, input.data};
  ConvFoldTensor out_desc{0, 0, 0, 2, 2, 1, 1, 0, 0, 0, 0, 4, 4, e, false, output.data};
  // A larger output may have pixels wider than the fold needs, so its last extent becomes the
  // pixel step; otherwise 0 selects the packed 16 x c. Three channels need 48, so a last extent of
  // 64 leaves 16 filled channels per pixel, while 32 is refused below.
  const int32_t channels_override = setup.input_bytes < setup.output_bytes ? static_cast<int32_t>(last) : 0;
  const FoldDims dims = fold_dims(in_desc, out_desc, channels_override);
  const uint64_t folded_channels = 16 * c;
  if (dims.channels <= 0 || static_cast<uint64_t>(dims.channels) < folded_channels) {
    NIMORT_THROW(format_message("conv7x7_fold: {} output channels cannot hold the {} folded channels",
                                channels_override > 0 ? channels_override : 0, folded_channels));
  }
  // H_out and W_out stay below 2^30 and C_out below 2^31, so the product fits 64 bits.
  const uint64_t folded_bytes = static_cast<uint64_t>(dims.height) * static_cast<uint64_t>(dims.width) *
                                static_cast<uint64_t>(dims.channels) * setup.element_size;
  if (folded_bytes > setup.output_bytes) {
    NIMORT_THROW(format_message("conv7x7_fold: output of {} bytes cannot hold the folded image of {} bytes",
                                setup.output_bytes, folded_bytes));
  }
  const auto zero = options_.find("ifm_zero_point");
  conv_folding(in_desc, out_desc, channels_override, zero == options_.end() ? 0 : zero->second);
}

bool NhwcPadTransform::run(const Tensor* input, Tensor* output) {
  const NhwcRunSetup s = check_nhwc_run(input, output, expected_bytes_, format_, true, __FILE__);
  if (options_.count("conv7x7") != 0) {
    fold(*input, *output, s);
    return true;
  }
  const bool nchw = is_channel_major(format_);
  const uint64_t e = s.element_size;
  const uint64_t c = s.channels;
  const auto* in = static_cast<const uint8_t*>(input->data);
  auto* out = static_cast<uint8_t*>(output->data);
  // Equal byte sizes are taken to mean that there is no padding, leaving at most a change of axis
  // order.
  if (s.input_bytes == s.output_bytes) {
    if (nchw) {
      permute_data(in, out, {s.outer, c, s.inner}, {0, 2, 1}, e);
    } else {
      std::memcpy(out, in, s.input_bytes);
    }
    return true;
  }
  const uint64_t c_out = output->shape.empty() ? 0 : output->shape.back();
  const uint64_t p_out = output->shape.empty() ? 0 : product(output->shape, 0, output->shape.size() - 1);
  const uint64_t pixels = nchw ? s.outer * s.inner : product(input->shape, 0, input->shape.size() - 1);
  // Fewer pixels than the output holds are accepted. The copies below write image elements only,
  // so the remaining output positions keep their contents.
  if (pixels > p_out) {
    NIMORT_THROW(format_message("Input tensor outer channel size ({}) is not the same as padded outer channel size ({}) ",
                                pixels, p_out));
  }
  // Wider pixels than the padded ones would run past the output's last pixel.
  if (c > c_out) {
    NIMORT_THROW(
        format_message("Input tensor channel size ({}) is larger than padded channel size ({}) ", c, c_out));
  }
  if (nchw) {
    // With c = 3, s.inner = 4 and c_out = 8, channel 1 of pixel 2 is read at element 1 x 4 + 2 = 6
    // and written at 2 x 8 + 1 = 17. The next outer step starts 12 elements on in the input and 32
    // on in the output.
    copy_strided(out, {s.inner * c_out, 1, c_out}, in, {c * s.inner, s.inner, 1}, s.outer, c, s.inner, e);
  } else {
    copy_strided(out, {c_out, 0, 1}, in, {c, 0, 1}, pixels, 1, c, e);
  }
  return true;
}

}  // namespace nimort
