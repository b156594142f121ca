#include "op/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "alg/float_vectors.h"
#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

bool known_mode(const std::string& mode) { return mode == "NEAREST" || mode == "BILINEAR" || mode == "TRILINEAR"; }

// The floor or ceiling of a source coordinate as an index inside [0, in - 1].
std::int32_t source_index(double coordinate, std::int64_t in) {
  const std::int64_t index = trunc_to_int64(coordinate);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(index, 0, in - 1));
}

// A resize map shape: FMap_t's reading (which ends the process for no dims or more than
// five), every dim at least 1.
FMap_t resize_fmap(const std::vector<int>& dims, const std::string& name) {
  const FMap_t fmap(dims);
  for (int d : dims)
    if (d < 1) check_failed(name + "_dims[i] > 0", ", [" + vec_to_string(dims, ", ") + "]");
  return fmap;
}

// What the addressing of the methods relies on: the batch and channels carried over, and
// for the two planar methods a depth of 1 on both sides.
void check_resize_shapes(const FMap_t& i, const FMap_t& o, bool planar) {
  if (o.n != i.n) check_failed("fmap_o_.n == fmap_i_.n", ", " + std::to_string(o.n) + " != " + std::to_string(i.n));
  if (o.c != i.c) check_failed("fmap_o_.c == fmap_i_.c", ", " + std::to_string(o.c) + " != " + std::to_string(i.c));
  if (planar && (i.d != 1 || o.d != 1))
    check_failed("fmap_i_.d == 1 && fmap_o_.d == 1", ", " + std::to_string(i.d) + ", " + std::to_string(o.d));
}

// The bilinear steps, t = tl - (tr - tl) * nlx and d = bl - (br - bl) * nlx over the two
// source rows, then t - (d - t) * nly, with nlx = -lx and nly = -ly, each step rounded to
// float: the values of tl + (tr - tl) * lx and so on, bit for bit. Every step that can meet
// two NaNs is a difference, which keeps its first operand's (x86 keeps the first source's,
// and the compiler may swap the operands of a sum but not of a difference), so a NaN result
// has the same bits on every path: t's NaN if t is NaN, else d's, each the first NaN of its
// two pixels, quieted, or the processor's own (of inf - inf or 0 x inf). The compiler must
// not see that nlx and nly are negatives, or it would fold each step into a sum: the row
// functions take them so, and the other loop through hidden_negative.
inline float hidden_negative(float x) {
  float n = -x;
  asm("" : "+x"(n));
  return n;
}

// The channels [ch, c) of one output pixel that fill vectors V, in every lane as the plain
// loop takes them. Returns the first channel left.
template <typename V>
__attribute__((always_inline)) inline std::int64_t bilinear_lanes(const float* tl, const float* tr, const float* bl,
                                                                  const float* br, float nlx, float nly, float* out,
                                                                  std::int64_t ch, std::int64_t c) {
  for (; ch + static_cast<std::int64_t>(sizeof(V) / sizeof(float)) <= c; ch += sizeof(V) / sizeof(float)) {
    V a, b, p, q;
    std::memcpy(&a, tl + ch, sizeof(V));
    std::memcpy(&b, tr + ch, sizeof(V));
    std::memcpy(&p, bl + ch, sizeof(V));
    std::memcpy(&q, br + ch, sizeof(V));
    const V t = a - (b - a) * nlx;
    const V d = p - (q - p) * nlx;
    const V v = t - (d - t) * nly;
    std::memcpy(out + ch, &v, sizeof(V));
  }
  return ch;
}

// The bilinear float resize of one output row, every output pixel x of it: the channels in
// vectors of each width of Vs in turn (widest first), the rest one by one. The weights come
// negated: nly, and xs with each lerp negated.
template <typename... Vs>
__attribute__((always_inline)) inline void bilinear_row_body(const float* top, const float* bottom, float nly,
                                                            const Interp_t* xs, std::int64_t ow, std::int64_t c,
                                                            float* out) {
  for (std::int64_t x = 0; x < ow; ++x, out += c) {
    const Interp_t& rx = xs[x];
    const float nlx = rx.lerp;
    const float *tl = top + rx.lower * c, *tr = top + rx.upper * c;
    const float *bl = bottom + rx.lower * c, *br = bottom + rx.upper * c;
    std::int64_t ch = 0;
    ((ch = bilinear_lanes<Vs>(tl, tr, bl, br, nlx, nly, out, ch, c)), ...);
    for (; ch < c; ++ch) {
      const float t = tl[ch] - (tr[ch] - tl[ch]) * nlx;
      const float d = bl[ch] - (br[ch] - bl[ch]) * nlx;
      out[ch] = t - (d - t) * nly;
    }
  }
}

using BilinearRow = void (*)(const float*, const float*, float, const Interp_t*, std::int64_t, std::int64_t, float*);

void bilinear_row_sse2(const float* top, const float* bottom, float nly, const Interp_t* xs, std::int64_t ow,
                       std::int64_t c, float* out) {
  bilinear_row_body<Float4>(top, bottom, nly, xs, ow, c, out);
}
__attribute__((target(BRELAN_FLOAT_AVX2_TARGET))) void bilinear_row_avx2(const float* top, const float* bottom,
                                                                         float nly, const Interp_t* xs,
                                                                         std::int64_t ow, std::int64_t c,
                                                                         float* out) {
  bilinear_row_body<Float8, Float4>(top, bottom, nly, xs, ow, c, out);
}
__attribute__((target(BRELAN_FLOAT_AVX512_TARGET))) void bilinear_row_avx512(const float* top, const float* bottom,
                                                                             float nly, const Interp_t* xs,
                                                                             std::int64_t ow, std::int64_t c,
                                                                             float* out) {
  bilinear_row_body<Float16, Float8, Float4>(top, bottom, nly, xs, ow, c, out);
}

// The widest row the processor runs under the cap.
BilinearRow bilinear_row() {
  switch (float_path()) {
    case FloatPath::avx512:
      return &bilinear_row_avx512;
    case FloatPath::avx2:
      return &bilinear_row_avx2;
    case FloatPath::sse2:
      break;
  }
  return &bilinear_row_sse2;
}

}  // namespace

template <typename W>
std::vector<BasicInterp<W>> compute_interp_weights(std::int64_t out, std::int64_t in, W scale,
                                                   bool half_pixel_centers) {
  std::vector<BasicInterp<W>> table(static_cast<std::size_t>(out) + 1);
  for (std::int64_t i = out - 1; i >= 0; --i) {
    const W position = static_cast<W>(i);
    const W src = half_pixel_centers ? (position + W(0.5)) * scale - W(0.5) : position * scale;
    const W lower = std::floor(src);
    BasicInterp<W>& r = table[static_cast<std::size_t>(i)];
    r.lower = source_index(lower, in);
    r.upper = source_index(std::ceil(src), in);
    r.lerp = src - lower;
  }
  return table;
}

template std::vector<BasicInterp<float>> compute_interp_weights(std::int64_t, std::int64_t, float, bool);
template std::vector<BasicInterp<double>> compute_interp_weights(std::int64_t, std::int64_t, double, bool);

template <typename T>
Resize<T>::Resize(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : Resize(subgraph, op, std::move(inputs), output, false) {}

template <typename T>
Resize<T>::Resize(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
                  AlwaysBilinear)
    : Resize(subgraph, op, std::move(inputs), output, true) {}

template <typename T>
Resize<T>::Resize(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
                  bool any_mode)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  fmap_i_ = resize_fmap(input_shape_at_most(op, kInput, 0, 5), "tarq_tensor_i");
  fmap_o_ = resize_fmap(output_shape_at_most(op, 5), "tarq_tensor_o");
  mode_ = op->get_attr<std::string>("mode");
  align_corners_ = op->get_attr<bool>("align_corners");
  half_pixel_centers_ = op->get_attr<bool>("half_pixel_centers");
  // An unknown mode would compute nothing and leave the output stale.
  if (!any_mode && !known_mode(mode_))
    check_failed("mode_ == \"NEAREST\" || mode_ == \"BILINEAR\" || mode_ == \"TRILINEAR\"", ", mode is " + mode_);
  check_resize_shapes(fmap_i_, fmap_o_, any_mode || mode_ != "TRILINEAR");
  check_input_word_size(inputs_, kInput, sizeof(T));
  if constexpr (!std::is_same_v<T, float>) keep_unrounded();
}

template <typename T>
void Resize<T>::keep_unrounded() {
  data_out_float_.assign(static_cast<std::size_t>(fmap_o_.num()), 0.0f);
}

template <typename T>
void Resize<T>::read() {
  data_in_ptr_ = bind_input<T>(inputs_, kInput, fmap_i_.num());
  check_buffer_elements(output_, fmap_o_.num(), "output buffer");
  data_out_ptr_ = output_->data_as<T>();
}

template <typename T>
void Resize<T>::calculate() {
  read();
  run_resize();
}

template <typename T>
void Resize<T>::run_resize() {
  if (mode_ == "NEAREST")
    nearest();
  else if (mode_ == "BILINEAR")
    bilinear();
  else if (mode_ == "TRILINEAR")
    trilinear();
}

template <typename T>
void Resize<T>::store(std::int64_t index, float value) {
  if (!data_out_float_.empty()) data_out_float_[static_cast<std::size_t>(index)] = value;
  if constexpr (std::is_same_v<T, int>)
    data_out_ptr_[index] = trunc_to_int32(value);
  else
    data_out_ptr_[index] = static_cast<T>(value);
}

template <typename T>
std::vector<Interp_t> Resize<T>::weights(std::int64_t out, std::int64_t in) const {
  return compute_interp_weights<float>(out, in, resize_scale<float>(in, out, align_corners_), half_pixel_centers_);
}

template <typename T>
void Resize<T>::nearest() {
  const FMap_t& i = fmap_i_;
  const FMap_t& o = fmap_o_;
  const float scale_h = resize_scale<float>(i.h, o.h, align_corners_);
  const float scale_w = resize_scale<float>(i.w, o.w, align_corners_);
  auto source = [this](std::int64_t index, float scale, std::int64_t in) {
    const float position = static_cast<float>(index);
    const float src = half_pixel_centers_ ? (position + 0.5f) * scale : position * scale;
    const float rounded = align_corners_ ? std::round(src) : std::floor(src);
    return std::clamp<std::int64_t>(trunc_to_int64(rounded), 0, in - 1);
  };
  for (std::int64_t b = 0; b < o.n; ++b)
    for (std::int64_t y = 0; y < o.h; ++y) {
      const std::int64_t iy = source(y, scale_h, i.h);
      for (std::int64_t x = 0; x < o.w; ++x) {
        const std::int64_t ix = source(x, scale_w, i.w);
        const std::int64_t out = ((b * o.h + y) * o.w + x) * o.d * o.c;
        const std::int64_t src = ((b * i.h + iy) * i.w + ix) * i.d * i.c;
        for (std::int64_t ch = 0; ch < o.c; ++ch) {
          if (!data_out_float_.empty())
            data_out_float_[static_cast<std::size_t>(out + ch)] = static_cast<float>(data_in_ptr_[src + ch]);
          data_out_ptr_[out + ch] = data_in_ptr_[src + ch];
        }
      }
    }
}

template <typename T>
void Resize<T>::bilinear() {
  const FMap_t& i = fmap_i_;
  const FMap_t& o = fmap_o_;
  const std::vector<Interp_t> ys = weights(o.h, i.h);
  const std::vector<Interp_t> xs = weights(o.w, i.w);
  const std::int64_t row = i.w * i.c;
  if constexpr (std::is_same_v<T, float>) {
    // Whole rows of channel vectors, the weights negated (bilinear_row_body); the output
    // holds the very floats data_out_float_ keeps.
    std::vector<Interp_t> negated = xs;
    for (Interp_t& rx : negated) rx.lerp = -rx.lerp;
    const BilinearRow run_row = bilinear_row();
    for (std::int64_t b = 0; b < o.n; ++b) {
      const float* image = data_in_ptr_ + b * i.h * row;
      for (std::int64_t y = 0; y < o.h; ++y) {
        const Interp_t& ry = ys[static_cast<std::size_t>(y)];
        run_row(image + ry.lower * row, image + ry.upper * row, -ry.lerp, negated.data(), o.w, o.c,
                data_out_ptr_ + (b * o.h + y) * o.w * o.c);
      }
    }
    if (!data_out_float_.empty())
      std::copy(data_out_ptr_, data_out_ptr_ + fmap_o_.num(), data_out_float_.begin());
    return;
  }
  for (std::int64_t b = 0; b < o.n; ++b) {
    const T* image = data_in_ptr_ + b * i.h * row;
    for (std::int64_t y = 0; y < o.h; ++y) {
      const Interp_t& ry = ys[static_cast<std::size_t>(y)];
      const T* top = image + ry.lower * row;
      const T* bottom = image + ry.upper * row;
      const float nly = hidden_negative(ry.lerp);
      for (std::int64_t x = 0; x < o.w; ++x) {
        const Interp_t& rx = xs[static_cast<std::size_t>(x)];
        const float nlx = hidden_negative(rx.lerp);
        // Column offsets within a row, in 64 bits.
        const std::int64_t left = rx.lower * i.c, right = rx.upper * i.c;
        for (std::int64_t ch = 0; ch < o.c; ++ch) {
          const float tl = static_cast<float>(top[left + ch]);
          const float tr = static_cast<float>(top[right + ch]);
          const float bl = static_cast<float>(bottom[left + ch]);
          const float br = static_cast<float>(bottom[right + ch]);
          // The steps of bilinear_lanes (see hidden_negative).
          const float t = tl - (tr - tl) * nlx;
          const float d = bl - (br - bl) * nlx;
          store((b * o.h + y) * (o.w * o.c) + x * (i.d * i.c) + ch, t - (d - t) * nly);
        }
      }
    }
  }
}

template <typename T>
void Resize<T>::trilinear() {
  const FMap_t& i = fmap_i_;
  const FMap_t& o = fmap_o_;
  const std::vector<Interp_t> ys = weights(o.h, i.h);
  const std::vector<Interp_t> xs = weights(o.w, i.w);
  const std::vector<Interp_t> zs = weights(o.d, i.d);
  std::int64_t out = 0;
  for (std::int64_t b = 0; b < o.n; ++b) {
    const T* image = data_in_ptr_ + b * i.h * i.w * i.d * i.c;
    for (std::int64_t y = 0; y < o.h; ++y) {
      const Interp_t& ry = ys[static_cast<std::size_t>(y)];
      for (std::int64_t x = 0; x < o.w; ++x) {
        const Interp_t& rx = xs[static_cast<std::size_t>(x)];
        for (std::int64_t z = 0; z < o.d; ++z) {
          const Interp_t& rz = zs[static_cast<std::size_t>(z)];
          for (std::int64_t ch = 0; ch < o.c; ++ch) {
            auto p = [&](std::int64_t yy, std::int64_t xx, std::int64_t zz) {
              return static_cast<float>(image[((yy * i.w + xx) * i.d + zz) * i.c + ch]);
            };
            const float lx = rx.lerp, ly = ry.lerp, lz = rz.lerp;
            const float near =
                ((p(ry.lower, rx.upper, rz.lower) * lx + p(ry.lower, rx.lower, rz.lower) * (1 - lx)) * (1 - ly) +
                 (p(ry.upper, rx.upper, rz.lower) * lx + p(ry.upper, rx.lower, rz.lower) * (1 - lx)) * ly) *
                (1 - lz);
            const float far =
                ((p(ry.lower, rx.upper, rz.upper) * lx + p(ry.lower, rx.lower, rz.upper) * (1 - lx)) * (1 - ly) +
                 (p(ry.upper, rx.upper, rz.upper) * lx + p(ry.upper, rx.lower, rz.upper) * (1 - lx)) * ly) *
                lz;
            store(out++, near + far);
          }
        }
      }
    }
  }
}

template class Resize<int>;
template class Resize<float>;
template class Resize<double>;

}  // namespace wesk::cpu
