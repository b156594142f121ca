/*
 * Resamples a quantized image at the locations of a quantized grid, blending four neighbouring
 * pixels for each output value. The constructor reads the attributes and checks the shapes; read()
 * binds the buffers and has to run before calculate(), which does not call it. calculate()
 * dequantizes each grid pair and passes it to sample_pixel(), which gets pixel coordinates from
 * source_coords(), blends and requantizes. The padding mode acts in two places: source_coords()
 * clamps or folds the location, and sample_pixel() decides what a corner off the map yields.
 */
#include "op/qlinear_gridsample.h"

#include <glog/logging.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "cpu_helper.h"
#include "cpu_op_choice.h"
#include "op/norm_util.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
const char* const kGrid = "grid";
constexpr std::size_t kRank = 4;

// Both accepted names lead to the same bilinear computation. This runs in the initializer list
// ahead of the shape lookups, so an unsupported mode ends construction first.
std::string checked_mode(const tarq::Op* op) {
  std::string mode = op->get_attr<std::string>("mode");
  if (mode != "linear" && mode != "bilinear") LOG(FATAL) << "QGridsample only support linear mode, but got: " << mode;
  return mode;
}

// The first tensor's shape of `arg`, every tensor validated; four dims required, since the
// sampling addresses (n, y, x, c).
Dimension four_dims_of_arg(const tarq::Op* op, const std::string& arg, const std::string& name) {
  Dimension first = input_shapes_at_most(op, arg, kRank).front();
  if (first.ndims() != static_cast<int>(kRank))
    check_failed(name + ".ndims() == 4", ", " + std::to_string(first.ndims()) + " != 4");
  return first;
}

Dimension four_dims_of_output(const tarq::Op* op) {
  Dimension d(output_shape_at_most(op, kRank));
  if (d.ndims() != static_cast<int>(kRank))
    check_failed("fmap_o_.ndims() == 4", ", " + std::to_string(d.ndims()) + " != 4");
  return d;
}

// (v - zero_point) * (1 / scale), the difference taken in 64 bits.
template <typename T>
float dequantize(T v, int zero_point, float scale) {
  // The scale counts codes per unit: with zero point 128 and scale 64, code 160 gives 32 * (1 /
  // 64) = 0.5.
  return static_cast<float>(saturate_add64(sum_term(v), -static_cast<std::int64_t>(zero_point))) * (1.0f / scale);
}

// Needs a shape of four dims, which the constructor enforces for all three tensors. The 64-bit
// coordinates make the products and their sum 64-bit too.
inline std::int64_t offset4(const Dimension& d, std::int64_t c0, std::int64_t c1, std::int64_t c2, std::int64_t c3) {
  const std::vector<int>& s = d.strides();
  return c0 * s[0] + c1 * s[1] + c2 * s[2] + c3 * s[3];
}

// Mirrors at 0 and extent - 1: folding modulo 2 * (extent - 1) gives what repeated mirroring
// gives, also where single-precision steps would no longer move a huge value. Values in
// [extent - 1, extent) stay. Extent 1, infinities and NaN give 0.
float reflect(float v, int extent) {
  // Extent 1 has to leave here, since its period would be 0 and fmod by 0 gives NaN.
  if (!std::isfinite(v) || extent <= 1) return 0.0f;
  const float period = static_cast<float>(2 * (extent - 1));
  const float m = std::fmod(std::fabs(v), period);
  // With extent 5 the period is 8: -1 gives 1, 6 gives 8 - 6 = 2 and 13 gives 5, then 3. A value
  // such as 4.5 stays, and sample_pixel() then reads row 4 for both of its rows.
  return m < static_cast<float>(extent) ? m : period - m;
}

float clamp_border(float v, int extent) {
  // NaN would pass through std::min and std::max below, as comparisons with it are false.
  // Infinities need no such test and end at 0 or extent - 1.
  if (std::isnan(v)) return 0.0f;
  return std::max(std::min(v, static_cast<float>(extent - 1)), 0.0f);
}

}  // namespace

template <typename T>
QGridsample<T>::QGridsample(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                            CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      align_corners_(op->get_attr<int>("align_corners")),
      mode_(checked_mode(op)),
      padding_mode_(op->get_attr<std::string>("padding_mode")),
      fmap_i_(four_dims_of_arg(op, kInput, "fmap_i_")),
      fmap_grid_(four_dims_of_arg(op, kGrid, "fmap_grid_")),
      fmap_o_(four_dims_of_output(op)) {
  // Only the first entry of each list is used, so one scale and zero point serve the whole tensor.
  x_zero_point_ = get_op_list_attr<int>(op, "x_zero_point", 1).front();
  g_zero_point_ = get_op_list_attr<int>(op, "g_zero_point", 1).front();
  y_zero_point_ = get_op_list_attr<int>(op, "y_zero_point", 1).front();
  x_scale_ = get_op_list_attr<float>(op, "x_scale", 1).front();
  g_scale_ = get_op_list_attr<float>(op, "g_scale", 1).front();
  y_scale_ = get_op_list_attr<float>(op, "y_scale", 1).front();
  // An unknown padding mode passes construction and ends the first run.
  if (padding_mode_ == "zeros")
    padding_ = Padding::Zeros;
  else if (padding_mode_ == "border")
    padding_ = Padding::Border;
  else if (padding_mode_ == "reflection")
    padding_ = Padding::Reflection;
  // dequantize() takes the reciprocal of the scale, which a zero would make infinite.
  if (g_scale_ == 0.0f) check_failed("g_scale_ != 0", ", a zero grid scale");
  if (fmap_grid_.dim(3) != 2) check_failed("fmap_grid_.dim(3) == 2", ", " + std::to_string(fmap_grid_.dim(3)) + " != 2");
  // Batch and channels come from the input, height and width from the grid: input [2, 8, 8, 3]
  // with grid [2, 5, 6, 2] requires output [2, 5, 6, 3].
  const std::vector<int> expected = {fmap_i_.dim(0), fmap_grid_.dim(1), fmap_grid_.dim(2), fmap_i_.dim(3)};
  if (fmap_grid_.dim(0) != fmap_i_.dim(0) || fmap_o_.dims() != expected)
    check_failed("fmap_o_ == (N, Hout, Wout, C) of input and grid",
                 ", input [" + vec_to_string(fmap_i_.dims(), ", ") + "], grid [" +
                     vec_to_string(fmap_grid_.dims(), ", ") + "], output [" + vec_to_string(fmap_o_.dims(), ", ") +
                     "]");
  check_buffer_word_size(output_, sizeof(T), "output");
}

template <typename T>
void QGridsample<T>::read() {
  const CPUTensorBuffer* input = checked_at(checked_at(inputs_, kInput), 0);
  const CPUTensorBuffer* grid = checked_at(checked_at(inputs_, kGrid), 0);
  check_buffer_elements(input, fmap_i_.count(), "input buffer");
  check_buffer_elements(grid, fmap_grid_.count(), "grid buffer");
  check_buffer_elements(output_, fmap_o_.count(), "output");
  // The pointers may refer to input_copy_ and grid_copy_, so those have to live as long as the
  // pointers are used.
  input_data_ = elements_as<T>(input, find_input_tensor(tarq_op_, kInput, 0)->get_data_type(), fmap_i_.count(),
                               input_copy_);
  grid_data_ = elements_as<T>(grid, find_input_tensor(tarq_op_, kGrid, 0)->get_data_type(), fmap_grid_.count(),
                              grid_copy_);
  output_data_ = output_->data_as<T>();
}

template <typename T>
typename QGridsample<T>::Coords QGridsample<T>::source_coords(float gy, float gx) const {
  const int H = fmap_i_.dim(1);
  const int W = fmap_i_.dim(2);
  float py, px;
  // Aligned, -1 and 1 meet the centres of the first and last pixel; otherwise they meet the outer
  // edges of the map. For W = 4 that is 0 and 3 against -0.5 and 3.5, while 0 gives 1.5 either
  // way.
  if (align_corners_ != 0) {
    py = (static_cast<float>(H - 1) * (gy + 1.0f)) * 0.5f;
    px = (static_cast<float>(W - 1) * (gx + 1.0f)) * 0.5f;
  } else {
    py = (static_cast<float>(H) * (gy + 1.0f) - 1.0f) * 0.5f;
    px = (static_cast<float>(W) * (gx + 1.0f) - 1.0f) * 0.5f;
  }
  switch (padding_) {
    case Padding::Border:
      return {clamp_border(py, H), clamp_border(px, W)};
    case Padding::Reflection:
      return {reflect(py, H), reflect(px, W)};
    case Padding::Zeros:
      break;
    // Needed besides the test in calculate() because this method is public and can be called on
    // its own.
    case Padding::Unknown:
      LOG(FATAL) << "QGridsample unsupport padding mode: " << padding_mode_;
  }
  return {py, px};
}

template <typename T>
void QGridsample<T>::sample_pixel(int n, int h, int w, float gy, float gx) {
  const int H = fmap_i_.dim(1);
  const int W = fmap_i_.dim(2);
  const int C = fmap_i_.dim(3);
  const Coords p = source_coords(gy, gx);
  // A location that is not finite (possible under zeros only) lies outside the map: every
  // corner is padding. A finite one far outside saturates, its corners padding as well.
  std::int64_t y0 = -2, x0 = -2;
  float dy = 0.0f, dx = 0.0f;
  if (std::isfinite(p.py) && std::isfinite(p.px)) {
    // The floor is limited to 32 bits but kept in 64, so adding 1 for the far corner cannot
    // overflow.
    y0 = trunc_to_int32(std::floor(p.py));
    x0 = trunc_to_int32(std::floor(p.px));
    dy = p.py - static_cast<float>(y0);
    dx = p.px - static_cast<float>(x0);
  }
  const bool zeros = padding_ == Padding::Zeros;
  auto inside = [](std::int64_t v, int extent) { return v >= 0 && v < extent; };
  // Border and reflection keep coordinates in [0, extent): only the corner one past the
  // last row or column can fall outside, and it takes that last row or column.
  auto edge = [](std::int64_t v, int extent) { return v < 0 ? 0 : (v >= extent ? extent - 1 : v); };
  // The padding is stored as the input's zero point, so that dequantize() turns it into 0.
  const T pad = static_cast<T>(x_zero_point_);
  auto corner = [&](std::int64_t y, std::int64_t x, int c) -> T {
    // Each corner is tested by itself, so a location near the border blends into the padding: for
    // W = 4 and px = 3.25, column 3 weighs 0.75 and the padding 0.25.
    if (zeros) return inside(y, H) && inside(x, W) ? input_data_[offset4(fmap_i_, n, y, x, c)] : pad;
    return input_data_[offset4(fmap_i_, n, edge(y, H), edge(x, W), c)];
  };
  const float one_dx = 1.0f - dx;
  const float one_dy = 1.0f - dy;
  for (int c = 0; c < C; ++c) {
    const float a = dequantize(corner(y0, x0, c), x_zero_point_, x_scale_);
    const float b = dequantize(corner(y0, x0 + 1, c), x_zero_point_, x_scale_);
    const float cc = dequantize(corner(y0 + 1, x0, c), x_zero_point_, x_scale_);
    const float d = dequantize(corner(y0 + 1, x0 + 1, c), x_zero_point_, x_scale_);
    // dx weighs the right column and dy the lower row. For a = 0, b = 4, cc = 8, d = 12, dx = 0.25
    // and dy = 0.5, the rows give 1 and 9 and r is 5.
    const float r = (d * dx + cc * one_dx) * dy + (a * one_dx + b * dx) * one_dy;
    // Dividing by the reciprocal can differ in the last bit from multiplying by y_scale_, so the
    // two forms are not interchangeable.
    const float t = r / (1.0f / y_scale_);
    // Rounding comes before the zero point is added, which matters for ties: under half-to-even,
    // 2.5 with zero point 1 gives 2 + 1 = 3, while rounding 3.5 would give 4.
    const std::int64_t rounded =
        round_clamp<std::int64_t>(round_mode_, static_cast<double>(t), std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max());
    const double u = static_cast<double>(saturate_add64(rounded, y_zero_point_));
    T& out = output_data_[offset4(fmap_o_, n, h, w, c)];
    // u is already a whole number, so this step only limits it to the output range and converts it
    // to T.
    if constexpr (std::is_same_v<T, int>)
      out = round_even_clamp(u, data_min_, data_max_);
    else if constexpr (std::is_same_v<T, float>)
      out = round_even_clamp_f(u, static_cast<float>(data_min_), static_cast<float>(data_max_));
    else
      out = round_even_clamp_d(u, data_min_, data_max_);
  }
}

template <typename T>
void QGridsample<T>::calculate() {
  // Tested ahead of the loops so that an unknown mode ends the run even when there is no location
  // to sample.
  if (padding_ == Padding::Unknown) LOG(FATAL) << "QGridsample unsupport padding mode: " << padding_mode_;
  const int N = fmap_o_.dim(0);
  const int Hout = fmap_grid_.dim(1);
  const int Wout = fmap_grid_.dim(2);
  // Each output pixel is written once at an explicit offset, so the result does not depend on the
  // nesting of these loops.
  for (int h = 0; h < Hout; ++h)
    for (int w = 0; w < Wout; ++w)
      for (int n = 0; n < N; ++n) {
        const float gy = dequantize(grid_data_[offset4(fmap_grid_, n, h, w, 1)], g_zero_point_, g_scale_);
        const float gx = dequantize(grid_data_[offset4(fmap_grid_, n, h, w, 0)], g_zero_point_, g_scale_);
        sample_pixel(n, h, w, gy, gx);
      }
}

template class QGridsample<int>;
template class QGridsample<float>;
template class QGridsample<double>;

}  // namespace wesk::cpu
