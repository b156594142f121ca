#include "op/pool_base.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <string>
#include <vector>

#include "alg/float_vectors.h"
#include "op/elementwise_vector.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

std::string str(std::int64_t v) { return std::to_string(v); }

void check_at_least_one(std::int32_t h, std::int32_t w, const std::string& name) {
  if (h < 1 || w < 1) check_failed(name + ".h >= 1 && " + name + ".w >= 1", ", " + str(h) + ", " + str(w));
}

void check_not_negative(std::int32_t value, const std::string& name) {
  if (value < 0) check_failed(name + " >= 0", ", " + str(value) + " < 0");
}

void check_channels(const PoolGeometry& g) {
  if (g.fmap_i.c != g.fmap_o.c) check_failed("fmap_i_.c == fmap_o_.c", ", " + str(g.fmap_i.c) + " != " + str(g.fmap_o.c));
}

}  // namespace

PoolGeometry pool_geometry(const tarq::Op* op, const FMap_t& in, const FMap_t& out, int axes) {
  PoolGeometry g;
  g.fmap_i_unpadded = in;
  g.fmap_i = in;
  g.fmap_o = out;
  g.global = get_attr_or_default<bool>(op, "global", false);
  if (g.global) {
    // The whole mapped input: rows and columns of an NHWC map, the length of an (N, L, C) one.
    g.kernel.h = static_cast<std::int32_t>(in.h);
    g.kernel.w = static_cast<std::int32_t>(in.w);
    g.kernel.raw_h = g.kernel.h;
    g.kernel.raw_w = g.kernel.w;
    g.pad = Pad_t();
  } else {
    const std::vector<int> kernel = get_op_list_attr<int>(op, "kernel", static_cast<std::size_t>(axes));
    const std::vector<int> stride = get_op_list_attr<int>(op, "stride", static_cast<std::size_t>(axes));
    g.kernel.w = kernel[0];
    g.kernel.h = axes == 2 ? kernel[1] : 1;
    g.kernel.raw_h = g.kernel.h;
    g.kernel.raw_w = g.kernel.w;
    g.stride.w = stride[0];
    g.stride.h = axes == 2 ? stride[1] : 1;
    check_at_least_one(g.kernel.h, g.kernel.w, "kernel_");
    check_at_least_one(g.stride.h, g.stride.w, "stride_");
    const std::string mode = get_attr_or_default<std::string>(op, "pad_mode", "FLOOR");
    if (op->has_attr("pad")) {
      const std::vector<int> pad = get_op_list_attr<int>(op, "pad", static_cast<std::size_t>(2 * axes));
      for (int p : pad) check_not_negative(p, "pad");
      g.pad_attr = axes == 2 ? Pad_t(mode, pad[0], pad[2], pad[1], pad[3]) : Pad_t(mode, pad[0], 0, pad[1], 0);
    } else {
      g.pad_attr = Pad_t(mode, 0, 0, 0, 0);
    }
    g.pad = resolve_pad(g.fmap_i, g.fmap_o, g.kernel, g.stride, g.pad_attr);
    // SAME with given pads above the total would leave the far pad negative.
    check_not_negative(g.pad.r, "pad_.r");
    check_not_negative(g.pad.b, "pad_.b");
  }
  g.fmap_i.h += g.pad.t + g.pad.b;
  g.fmap_i.w += g.pad.l + g.pad.r;
  const std::int64_t padded = g.fmap_i.num();
  if (padded > std::numeric_limits<std::int32_t>::max())
    check_failed("fmap_i_.num() <= 2147483647", ", " + str(padded));
  // What the window passes index by.
  if (g.fmap_i.n != g.fmap_o.n) check_failed("fmap_i_.n == fmap_o_.n", ", " + str(g.fmap_i.n) + " != " + str(g.fmap_o.n));
  check_channels(g);
  if (g.fmap_i.d != 1 || g.fmap_o.d != 1)
    check_failed("fmap_i_.d == 1 && fmap_o_.d == 1", ", " + str(g.fmap_i.d) + ", " + str(g.fmap_o.d));
  g.output_count = g.fmap_o.num();
  g.task_num = log_task_num();
  g.task_chunk = ceil_div(g.output_count, g.task_num);
  return g;
}

std::pair<std::int64_t, std::int64_t> pool_output_extent(const PoolGeometry& g) {
  const double H = static_cast<double>(g.fmap_i.h), W = static_cast<double>(g.fmap_i.w);
  const double kh = g.kernel.h, kw = g.kernel.w, sh = g.stride.h, sw = g.stride.w;
  double h = 0, w = 0;
  switch (g.pad.mode) {
    case Pad_t::PAD_MODE_FLOOR:
      h = std::floor((H + sh - kh) / sh);
      w = std::floor((W + sw - kw) / sw);
      break;
    case Pad_t::PAD_MODE_CEIL:
      h = std::ceil((H + sh - kh) / sh);
      w = std::ceil((W + sw - kw) / sw);
      break;
    case Pad_t::PAD_MODE_SAME:
      h = std::ceil(static_cast<double>(g.fmap_i_unpadded.h) / sh);
      w = std::ceil(static_cast<double>(g.fmap_i_unpadded.w) / sw);
      break;
    case Pad_t::PAD_MODE_VALID:
      h = std::ceil((H - kh + 1) / sh);
      w = std::ceil((W - kw + 1) / sw);
      break;
    default:
      LOG(ERROR) << "Not support pad mode " << g.pad.mode;
      std::abort();
  }
  return {static_cast<std::int64_t>(h), static_cast<std::int64_t>(w)};
}

void check_pool_param(const PoolGeometry& g, const CPUInputs& inputs_) {
  CHECK(inputs_.size() == 1) << ", Err: inputs size is " << inputs_.size();
  const Pad_t& pad_ = g.pad;
  if (pad_.mode == Pad_t::PAD_MODE_VALID || g.global) {
    CHECK(pad_.l == 0);
    CHECK(pad_.t == 0);
    CHECK(pad_.r == 0);
    CHECK(pad_.b == 0);
  }
  const FMap_t& fmap_o_ = g.fmap_o;
  const FMap_t& fmap_i_ = g.fmap_i;
  if (!g.global) {
    const auto [dst_h, dst_w] = pool_output_extent(g);
    CHECK(dst_h == fmap_o_.h) << ", " << dst_h << " != " << fmap_o_.h;
    CHECK(dst_w == fmap_o_.w) << ", " << dst_w << " != " << fmap_o_.w;
  } else {
    CHECK(fmap_o_.h == 1) << ", " << fmap_o_.h << " != 1";
    CHECK(fmap_o_.w == 1) << ", " << fmap_o_.w << " != 1";
  }
  CHECK(fmap_i_.c == fmap_o_.c) << ", " << fmap_i_.c << " != " << fmap_o_.c;
}

template <typename T>
const T* pool_input(const PoolGeometry& g, const CPUInputs& inputs, ScratchBlocks& scratch, T pad_value) {
  const CPUTensorBuffer* input = checked_at(checked_at(inputs, kInput), 0);
  check_buffer_elements(input, g.fmap_i_unpadded.num(), "input buffer");
  const T* src = input->data_as<const T>();
  if (!g.padded()) return src;
  T* dst = scratch.take<T>(0, static_cast<std::uint64_t>(g.fmap_i.num()));
  // Row by row, each element written once; split over the pooling tasks like the passes.
  const FMap_t& in = g.fmap_i_unpadded;
  const FMap_t& out = g.fmap_i;
  const std::int64_t C = in.c, row = out.w * C;
  run_split(out.n * out.h, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      T* d = dst + r * row;
      const std::int64_t n = r / out.h, y = r % out.h - g.pad.t;
      if (y < 0 || y >= in.h) {
        std::fill(d, d + row, pad_value);
        continue;
      }
      std::fill(d, d + g.pad.l * C, pad_value);
      std::copy(src + (n * in.h + y) * in.w * C, src + (n * in.h + y + 1) * in.w * C, d + g.pad.l * C);
      std::fill(d + (g.pad.l + in.w) * C, d + row, pad_value);
    }
  }, element_tasks(out.n * out.h * row, g.task_num));
  return dst;
}

namespace {

// The window of output pixel p (flat n, h, w): `row(dst, src)` for every position inside
// the padded map, dst the pixel's C output channels, src the position's channels.
template <typename T, typename Row>
void for_window(const PoolGeometry& g, const T* in, T* out, std::int64_t p, Row row) {
  const FMap_t& o = g.fmap_o;
  const FMap_t& i = g.fmap_i;
  const std::int64_t n = p / (o.h * o.w), oh = (p / o.w) % o.h, ow = p % o.w;
  T* dst = out + p * o.c;
  for (std::int64_t ky = 0; ky < g.kernel.h; ++ky) {
    const std::int64_t iy = oh * g.stride.h + ky;
    if (iy >= i.h) break;
    for (std::int64_t kx = 0; kx < g.kernel.w; ++kx) {
      const std::int64_t ix = ow * g.stride.w + kx;
      if (ix >= i.w) break;
      row(dst, in + ((n * i.h + iy) * i.w + ix) * i.c);
    }
  }
}

// The channels [ch, c) of one float output pixel that fill vectors V: from the lowest float,
// each window position in turn taken where it is strictly greater (a select per lane, as
// the plain loop takes it). Returns the first channel left.
template <typename V>
__attribute__((always_inline)) inline std::int64_t max_lanes(const float* const* taps, std::int64_t count, float* out,
                                                             std::int64_t ch, std::int64_t c) {
  constexpr std::int64_t W = sizeof(V) / sizeof(float);
  for (; ch + W <= c; ch += W) {
    V acc = V{} + std::numeric_limits<float>::lowest();
    for (std::int64_t t = 0; t < count; ++t) {
      V x;
      std::memcpy(&x, taps[t] + ch, sizeof(V));
      acc = x > acc ? x : acc;
    }
    std::memcpy(out + ch, &acc, sizeof(V));
  }
  return ch;
}

// Float window maxima of the output pixels [begin, end): each pixel's window positions
// gathered once, the channels in vectors of each width of Vs in turn, the rest one by one.
template <typename... Vs>
__attribute__((always_inline)) inline void max_pixels_body(const PoolGeometry& g, const float* in, float* out,
                                                           std::int64_t begin, std::int64_t end) {
  const std::int64_t C = g.fmap_o.c;
  std::vector<const float*> taps(static_cast<size_t>(std::max<std::int64_t>(g.kernel.h, 0) * std::max<std::int64_t>(g.kernel.w, 0)));
  for (std::int64_t p = begin; p < end; ++p) {
    std::int64_t count = 0;
    for_window(g, in, out, p, [&](float*, const float* x) { taps[static_cast<size_t>(count++)] = x; });
    float* dst = out + p * C;
    std::int64_t ch = 0;
    ((ch = max_lanes<Vs>(taps.data(), count, dst, ch, C)), ...);
    for (; ch < C; ++ch) {
      float acc = std::numeric_limits<float>::lowest();
      for (std::int64_t t = 0; t < count; ++t) acc = taps[t][ch] > acc ? taps[t][ch] : acc;
      dst[ch] = acc;
    }
  }
}

void max_pixels_sse2(const PoolGeometry& g, const float* in, float* out, std::int64_t begin, std::int64_t end) {
  max_pixels_body<Float4>(g, in, out, begin, end);
}
__attribute__((target(BRELAN_FLOAT_AVX2_TARGET))) void max_pixels_avx2(const PoolGeometry& g, const float* in,
                                                                       float* out, std::int64_t begin,
                                                                       std::int64_t end) {
  max_pixels_body<Float8, Float4>(g, in, out, begin, end);
}
__attribute__((target(BRELAN_FLOAT_AVX512_TARGET))) void max_pixels_avx512(const PoolGeometry& g, const float* in,
                                                                           float* out, std::int64_t begin,
                                                                           std::int64_t end) {
  max_pixels_body<Float16, Float8, Float4>(g, in, out, begin, end);
}

}  // namespace

template <typename T>
void pool_max_pixels(const PoolGeometry& g, const T* in, T* out, std::int64_t begin, std::int64_t end) {
  if constexpr (std::is_same_v<T, float>) {
    switch (float_path()) {
      case FloatPath::avx512:
        return max_pixels_avx512(g, in, out, begin, end);
      case FloatPath::avx2:
        return max_pixels_avx2(g, in, out, begin, end);
      case FloatPath::sse2:
        return max_pixels_sse2(g, in, out, begin, end);
    }
  }
  const std::int64_t C = g.fmap_o.c;
  std::fill(out + begin * C, out + end * C, std::numeric_limits<T>::lowest());
  for (std::int64_t p = begin; p < end; ++p)
    for_window(g, in, out, p, [C](T* acc, const T* x) {
      // A select, not a conditional store, so that the channel loop vectorizes.
      for (std::int64_t c = 0; c < C; ++c) acc[c] = x[c] > acc[c] ? x[c] : acc[c];
    });
}

// Each channel's sum from 0 over the window in its order (int: 32-bit wrap-around), a
// position's channels at a time on the vector loop of the element-wise sums.
template <typename T>
void pool_sum_pixels(const PoolGeometry& g, const T* in, T* out, std::int64_t begin, std::int64_t end) {
  const std::int64_t C = g.fmap_o.c;
  std::fill(out + begin * C, out + end * C, T(0));
  const bool avx2 = elementwise_avx2();
  for (std::int64_t p = begin; p < end; ++p)
    for_window(g, in, out, p, [C, avx2](T* acc, const T* x) { sum_into(acc, x, 1, C, false, avx2); });
}

void pool_pixel_split(const PoolGeometry& g, const TaskBody& body) {
  if (run_mode_splits(CpuRunnerSettings::instance().get_run_mode())) {
    // A pixel's channels are one task's whichever task that is; a small output (a global
    // pooling's one pixel) takes fewer tasks than the geometry's count.
    const std::int64_t pixel_work = g.fmap_o.c * g.kernel.h * g.kernel.w;
    const int tasks = tasks_worth(g.output_pixels(), pixel_work, g.task_num);
    return run_pixel_tasks(g.output_pixels(), g.fmap_o.c, tasks, body);
  }
  body(0, g.output_pixels());
}

template <typename T>
void pool_max(const PoolGeometry& g, const T* in, T* out) {
  pool_pixel_split(g, [&](std::int64_t begin, std::int64_t end) { pool_max_pixels<T>(g, in, out, begin, end); });
}

template <typename T>
void pool_sum(const PoolGeometry& g, const T* in, T* out) {
  pool_pixel_split(g, [&](std::int64_t begin, std::int64_t end) { pool_sum_pixels<T>(g, in, out, begin, end); });
}

void pool_element_split(const PoolGeometry& g, const TaskBody& body) {
  run_split(g.output_count, body, element_tasks(g.output_count, g.task_num));
}

int pool_type_attr(const tarq::Op* op) {
  const std::string type = get_op_attr<std::string>(op, "type");
  if (type == "MAX") return 0;
  if (type == "AVG") return 1;
  LOG(FATAL) << "Unknown avgpool type: " << type;
  std::abort();
}

// ---------------------------------------------------------------------------------------
// PoolCommon

namespace {

// (N, L, C) as a map of height 1 and width L.
FMap_t length_map(const std::vector<int>& dims) {
  FMap_t fmap(dims);
  std::swap(fmap.n, fmap.h);
  return fmap;
}

}  // namespace

template <typename T>
PoolCommon<T>::PoolCommon(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                          CPUTensorBuffer* output, int axes)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  if (axes == 2) {
    const FMap_t in(feature_map_dims(find_input_tensor(op, kInput, 0), "tarq_tensor_i"));
    const FMap_t out(feature_map_dims(op->get_output_tensor(), "tarq_tensor_o"));
    geo_ = pool_geometry(op, in, out, 2);
  } else {
    const FMap_t in = length_map(input_shape_at_most(op, kInput, 0, 3));
    const FMap_t out = length_map(output_shape_at_most(op, 3));
    geo_ = pool_geometry(op, in, out, 1);
  }
  // Elements of T in the input and output buffers.
  check_input_word_size(inputs_, kInput, sizeof(T));
  check_buffer_word_size(output_, sizeof(T), "output buffer");
}

template <typename T>
void PoolCommon<T>::print_param() {
  CpuRunnerSettings::instance().get_run_mode();
}

template <typename T>
void PoolCommon<T>::check_param() {
  check_pool_param(geo_, inputs_);
}

template <typename T>
void PoolCommon<T>::read() {
  check_buffer_elements(output_, geo_.output_count, "output buffer");
  output_data_ = output_->data_as<T>();
  pad_value_ = pool_pad_value<T>(pool_type_);
  input_data_ = pool_input<T>(geo_, inputs_, scratch_, pad_value_);
}

template <typename T>
std::int64_t PoolCommon<T>::get_workload() {
  workload_ = pool_workload(geo_);
  return workload_;
}

#define INSTANTIATE(T)                                                                                            \
  template const T* pool_input<T>(const PoolGeometry&, const CPUInputs&, ScratchBlocks&, T);                      \
  template void pool_max_pixels<T>(const PoolGeometry&, const T*, T*, std::int64_t, std::int64_t);                \
  template void pool_sum_pixels<T>(const PoolGeometry&, const T*, T*, std::int64_t, std::int64_t);                \
  template void pool_max<T>(const PoolGeometry&, const T*, T*);                                                 \
  template void pool_sum<T>(const PoolGeometry&, const T*, T*);                                                 \
  template class PoolCommon<T>;
INSTANTIATE(int)
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace wesk::cpu
