#include "op/resize_bilinear_fix.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

// A real weight in [0, 1] as a 15-bit integer weight (halves away from zero).
std::int64_t integer_weight(std::int32_t unit, double weight) {
  return static_cast<std::uint16_t>(static_cast<int>(std::round(unit * weight)));
}

template <typename T>
std::int32_t as_int(T value) {
  if constexpr (std::is_same_v<T, int>)
    return value;
  else
    return trunc_to_int32(static_cast<double>(value));
}

}  // namespace

template <typename T>
ResizeBilinearFix<T>::ResizeBilinearFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                        CPUTensorBuffer* output)
    : Resize<T>(subgraph, op, std::move(inputs), output, typename Resize<T>::AlwaysBilinear{}) {
  fix_point_i_ = find_input_tensor(op, "input", 0)->template get_attr<int>("fix_point");
  fix_point_o_ = op->get_output_tensor()->template get_attr<int>("fix_point");
  shift_ = fix_point_o_ - fix_point_i_;
}

template <typename T>
void ResizeBilinearFix<T>::calculate() {
  resize_bilinear_fix();
}

template <typename T>
void ResizeBilinearFix<T>::resize_bilinear_fix() {
  const FMap_t& i = this->fmap_i_;
  const FMap_t& o = this->fmap_o_;
  const bool corners = this->align_corners_;
  const std::vector<BasicInterp<double>> ys =
      compute_interp_weights<double>(o.h, i.h, resize_scale<double>(i.h, o.h, corners), this->half_pixel_centers_);
  const std::vector<BasicInterp<double>> xs =
      compute_interp_weights<double>(o.w, i.w, resize_scale<double>(i.w, o.w, corners), this->half_pixel_centers_);
  const double stage_divisor = std::pow(2.0, stage_shift_);
  const double out_divisor = std::pow(2.0, weight_shift_ - shift_);
  const std::string& mode = this->round_mode_;
  const std::int64_t row = i.w * i.c;
  const T* in = this->data_in_ptr_;
  T* out = this->data_out_ptr_;
  for (std::int64_t b = 0; b < o.n; ++b) {
    const T* image = in + b * i.h * row;
    for (std::int64_t y = 0; y < o.h; ++y) {
      const BasicInterp<double>& ry = ys[static_cast<std::size_t>(y)];
      const T* top = image + ry.lower * row;
      const T* bottom = image + ry.upper * row;
      const double ly = ry.lerp;
      const std::int64_t wy0 = integer_weight(weight_unit_, std::max(1.0 - ly, 0.0));
      const std::int64_t wy1 = integer_weight(weight_unit_, std::max(1.0 - std::abs(ly - 1.0), 0.0));
      for (std::int64_t x = 0; x < o.w; ++x) {
        const BasicInterp<double>& rx = xs[static_cast<std::size_t>(x)];
        const std::int64_t left_col = rx.lower * i.c, right_col = rx.upper * i.c;
        const double lx = rx.lerp;
        const std::int64_t wx0 = integer_weight(weight_unit_, std::max(1.0 - lx, 0.0));
        const std::int64_t wx1 = integer_weight(weight_unit_, std::max(1.0 - std::abs(lx - 1.0), 0.0));
        for (std::int64_t ch = 0; ch < o.c; ++ch) {
          const std::int64_t tl = as_int(top[left_col + ch]), tr = as_int(top[right_col + ch]);
          const std::int64_t bl = as_int(bottom[left_col + ch]), br = as_int(bottom[right_col + ch]);
          // The vertical products and sums in 64 bits: 32 bits overflow beyond 65535.
          const std::int64_t left =
              round_clamp<std::int16_t>(mode, static_cast<double>(wy0 * tl + wy1 * bl) / stage_divisor, -32768, 32767);
          const std::int64_t right =
              round_clamp<std::int16_t>(mode, static_cast<double>(wy0 * tr + wy1 * br) / stage_divisor, -32768, 32767);
          const double q = static_cast<double>(wx0 * left + wx1 * right) / out_divisor;
          T& dst = out[(b * o.h + y) * (o.w * o.c) + x * (i.d * i.c) + ch];
          if constexpr (std::is_same_v<T, int>)
            dst = round_clamp(mode, q, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max());
          else if constexpr (std::is_same_v<T, float>)
            dst = static_cast<float>(trunc_to_int32(static_cast<double>(static_cast<float>(q))));
          else
            dst = static_cast<double>(trunc_to_int32(q));
        }
      }
    }
  }
}

template class ResizeBilinearFix<int>;
template class ResizeBilinearFix<float>;
template class ResizeBilinearFix<double>;

}  // namespace wesk::cpu
