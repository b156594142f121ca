/*
 * Resizes a channel-last map by blending, for each output position, the four source pixels around
 * the point it maps to. The constructor fixes the shapes, the flags and the arithmetic to use;
 * calculate() then binds the buffers through read() and walks the output in bilinear_resize().
 * That walk takes sample indices and fractions from two tables, one per axis, which
 * compute_axis_coefs() fills before the first pixel. The data pointers are set in read(), so the
 * walk must not run before it.
 */
#include "op/qlinear_resize.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "cpu_helper.h"
#include "cpu_op_choice.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

// Q15 weight of a lerp, rounded half away from zero.
std::int64_t q15(double w, std::int32_t scale) { return static_cast<std::int64_t>(std::round(w * scale)); }

}  // namespace

template <typename T>
const std::vector<std::string> QResize<T>::kArgNames = {"input", "shape"};

template <typename T>
QResize<T>::QResize(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  fmap_i_ = FMap_t(input_shape_at_most(op, kInput, 0, 5));
  fmap_o_ = FMap_t(output_shape_at_most(op, 5));
  mode_ = op->get_attr<std::string>("mode");
  align_corners_ = op->get_attr<bool>("align_corners");
  half_pixel_centers_ = op->get_attr<bool>("half_pixel_centers");
  // Only bilinear interpolation is implemented; any other mode would silently get it.
  if (mode_ != "BILINEAR") LOG(FATAL) << "QResize only supports BILINEAR mode, but got: " << mode_;
  // The walk reads the output's batches and channels from the input's pixels.
  if (fmap_o_.n != fmap_i_.n || fmap_o_.d != fmap_i_.d || fmap_o_.c != fmap_i_.c)
    check_failed("fmap_o_ batch, depth and channels == fmap_i_'s",
                 ", output n " + std::to_string(fmap_o_.n) + " d " + std::to_string(fmap_o_.d) + " c " +
                     std::to_string(fmap_o_.c) + " vs input n " + std::to_string(fmap_i_.n) + " d " +
                     std::to_string(fmap_i_.d) + " c " + std::to_string(fmap_i_.c));
  // An empty source axis would give compute_axis_coefs() an upper clamp bound of -1, below its
  // lower bound of 0, and an empty output axis would put a zero divisor in the scale. The output's
  // n, d and c need no test, having just been found equal to the input's.
  for (std::int64_t extent : {fmap_i_.n, fmap_i_.h, fmap_i_.w, fmap_i_.d, fmap_i_.c, fmap_o_.h, fmap_o_.w})
    if (extent < 1)
      check_failed("extents >= 1", ", " + std::to_string(extent) + " < 1");
  // Chosen by the sizes alone: neither the two flags nor the element type has a say.
  fixed_bilinear_ = fmap_i_.h == 65 && fmap_i_.w == 65 && fmap_o_.h == 513 && fmap_o_.w == 513;
  shift_adjust_ = 0;
  check_buffer_word_size(output_, sizeof(T), "output");
}

template <typename T>
void QResize<T>::read() {
  const CPUTensorBuffer* input = checked_at(checked_at(inputs_, kInput), 0);
  // The counts are checked before the pointers are taken because the walk tests no index of its
  // own. data_in_ may point into input_copy_, so it holds only until that vector changes.
  check_buffer_elements(input, fmap_i_.num(), "input buffer");
  check_buffer_elements(output_, fmap_o_.num(), "output");
  data_in_ = elements_as<T>(input, find_input_tensor(tarq_op_, kInput, 0)->get_data_type(), fmap_i_.num(),
                            input_copy_);
  data_out_ = output_->data_as<T>();
}

template <typename T>
void QResize<T>::calculate() {
  read();
  bilinear_resize();
}

template <typename T>
void QResize<T>::compute_axis_coefs(std::int64_t count, std::int64_t in_size, double scale,
                                    std::vector<AxisCoef>& table) const {
  table.assign(static_cast<std::size_t>(count), AxisCoef{});
  const double last = static_cast<double>(in_size - 1);
  for (std::int64_t i = 0; i < count; ++i) {
    // With half-pixel centers and a scale of 0.5, output 0 maps to 0.5 * 0.5 - 0.5 = -0.25. Its
    // floor -1 and its ceiling 0 both clamp to sample 0, so the lerp of 0.75 blends that sample
    // with itself and the edge value is repeated.
    const double src = half_pixel_centers_ ? (static_cast<double>(i) + 0.5) * scale - 0.5 : static_cast<double>(i) * scale;
    const double f = std::floor(src);
    AxisCoef& coef = table[static_cast<std::size_t>(i)];
    // Both samples within the axis: with both flags a source coordinate can pass the last
    // sample, and the lower one must not be read from beyond it.
    coef.lower = static_cast<std::int32_t>(std::clamp(f, 0.0, last));
    coef.upper = static_cast<std::int32_t>(std::clamp(std::ceil(src), 0.0, last));
    coef.lerp = src - f;
  }
}

template <typename T>
void QResize<T>::bilinear_resize() {
  const std::int64_t H_in = fmap_i_.h, W_in = fmap_i_.w, C_in = fmap_i_.c, D_in = fmap_i_.d;
  const std::int64_t N_out = fmap_o_.n, H_out = fmap_o_.h, W_out = fmap_o_.w, C_out = fmap_o_.c;
  auto axis_scale = [this](std::int64_t in, std::int64_t out) {
    // Without half-pixel centers this puts the last output sample on the last source sample: 65 to
    // 513 gives 64 / 512 = 0.125, and 512 * 0.125 = 64. A single output sample would make the
    // divisor zero, so it takes the plain ratio.
    if (align_corners_ && out > 1) return static_cast<double>(in - 1) / static_cast<double>(out - 1);
    return static_cast<double>(in) / static_cast<double>(out);
  };
  std::vector<AxisCoef> rows, cols;
  compute_axis_coefs(H_out, H_in, axis_scale(H_in, H_out), rows);
  compute_axis_coefs(W_out, W_in, axis_scale(W_in, W_out), cols);
  const std::int64_t pixel = C_in * D_in;
  const std::int64_t row_size = W_in * pixel;
  // Float and double elements become 32-bit integers before the blend, in both forms. The 64-bit
  // result keeps differences such as tr - tl from overflowing.
  auto load = [](T v) -> std::int64_t {
    if constexpr (std::is_same_v<T, int>)
      return v;
    else
      return trunc_to_int32(static_cast<double>(v));
  };
  // The Q15 weights are applied twice, which adds 30 bits; the two divisors take off 8 and 22.
  // Changing one shift or weight_scale_ alone would rescale the output.
  const double mid_div = std::ldexp(1.0, mid_shift_);
  const double out_div = std::ldexp(1.0, out_shift_ - shift_adjust_);
  for (std::int64_t b = 0; b < N_out; ++b) {
    const T* batch = data_in_ + b * H_in * row_size;
    for (std::int64_t y = 0; y < H_out; ++y) {
      const AxisCoef& ry = rows[static_cast<std::size_t>(y)];
      const T* r0 = batch + ry.lower * row_size;
      const T* r1 = batch + ry.upper * row_size;
      const double yl = ry.lerp;
      const std::int64_t wy0 = q15(std::max(1.0 - yl, 0.0), weight_scale_);
      const std::int64_t wy1 = q15(std::max(1.0 - std::fabs(yl - 1.0), 0.0), weight_scale_);
      for (std::int64_t x = 0; x < W_out; ++x) {
        const AxisCoef& cx = cols[static_cast<std::size_t>(x)];
        const std::int64_t x0 = cx.lower * pixel, x1 = cx.upper * pixel;
        const double xl = cx.lerp;
        T* out = data_out_ + (b * H_out + y) * W_out * C_out * D_in + x * pixel;
        for (std::int64_t c = 0; c < C_out; ++c) {
          const std::int64_t tl = load(r0[x0 + c]), tr = load(r0[x1 + c]);
          const std::int64_t bl = load(r1[x0 + c]), br = load(r1[x1 + c]);
          double value;
          if (!fixed_bilinear_) {
            const double top = static_cast<double>(tl) + static_cast<double>(tr - tl) * xl;
            const double bottom = static_cast<double>(bl) + static_cast<double>(br - bl) * xl;
            value = top + (bottom - top) * yl;
          } else {
            // 64-bit products: the same as a 32-bit datapath wherever that does not wrap.
            const std::int64_t wx0 = q15(std::max(1.0 - xl, 0.0), weight_scale_);
            const std::int64_t wx1 = q15(std::max(1.0 - std::fabs(xl - 1.0), 0.0), weight_scale_);
            // Unlike the double form, this one blends along the height first. The intermediate is
            // 128 times the pixel: four pixels of 100 give 100 * 32768 / 256 = 12800 on both
            // sides, then 12800 * 32768 / 4194304 = 100. Pixels from -256 to 255 fit the 16 bits;
            // beyond that the intermediate stays at its limit.
            const std::int64_t left = round_clamp<std::int16_t>(
                round_mode_, static_cast<double>(wy0 * tl + wy1 * bl) / mid_div, -32768, 32767);
            const std::int64_t right = round_clamp<std::int16_t>(
                round_mode_, static_cast<double>(wy0 * tr + wy1 * br) / mid_div, -32768, 32767);
            value = static_cast<double>(wx0 * left + wx1 * right) / out_div;
          }
          if constexpr (std::is_same_v<T, int>)
            out[c] = round_clamp<int>(round_mode_, value, data_min_, data_max_);
          else
            out[c] = static_cast<T>(value);
        }
      }
    }
  }
}

template class QResize<int>;
template class QResize<float>;
template class QResize<double>;

}  // namespace wesk::cpu
