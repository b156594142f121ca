#include "op/avg_pool.h"

#include <glog/logging.h>

#include <type_traits>

namespace wesk::cpu {

std::int64_t avg_pool_count(std::int64_t x0, std::int64_t K, std::int64_t L, std::int64_t R, std::int64_t in,
                            bool count_include_pad, bool count_include_invalid) {
  if (!count_include_pad) {
    // One side only: a window starting in the near pad keeps what reaches past the far edge.
    if (x0 < L) return K - (L - x0);
    if (x0 + K > in + L) return in + L - x0;
    return K;
  }
  if (!count_include_invalid && x0 + K > in + L + R) return in + L + R - x0;
  return K;
}

template <typename T>
AvgPool<T>::AvgPool(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : PoolBase<T>(subgraph, op, std::move(inputs), output) {
  this->pool_type_ = 1;
  count_include_pad_ = get_attr_or_default<bool>(op, "count_include_pad", true);
  count_include_invalid_ = get_attr_or_default<bool>(op, "count_include_invalid", true);
}

template <typename T>
void AvgPool<T>::calculate() {
  const PoolGeometry& g = this->geo_;
  if constexpr (std::is_same_v<T, int>) {
    // The sums, then the refusal on the calling thread.
    avg_pool();
    divide_by_window(0, g.output_pixels());
    return;
  }
  // Each pixel is divided right after its sums, by the task that summed it.
  pool_pixel_split(g, [&](std::int64_t begin, std::int64_t end) {
    pool_sum_pixels<T>(g, this->input_data_, this->output_data_, begin, end);
    divide_by_window(begin, end);
  });
}

template <typename T>
void AvgPool<T>::avg_pool() {
  pool_sum<T>(this->geo_, this->input_data_, this->output_data_);
}

template <typename T>
void AvgPool<T>::divide_by_window(std::int64_t begin, std::int64_t end) {
  if constexpr (std::is_same_v<T, int>) {
    (void)begin;
    (void)end;
    LOG(ERROR) << "Only support float data type in avgpool!";
    std::abort();
  } else {
    const PoolGeometry& g = this->geo_;
    const FMap_t& o = g.fmap_o;
    for (std::int64_t p = begin; p < end; ++p) {
      const std::int64_t oh = (p / o.w) % o.h, ow = p % o.w;
      const std::int64_t rh = avg_pool_count(oh * g.stride.h, g.kernel.h, g.pad.t, g.pad.b, g.fmap_i_unpadded.h,
                                             count_include_pad_, count_include_invalid_);
      const std::int64_t cw = avg_pool_count(ow * g.stride.w, g.kernel.w, g.pad.l, g.pad.r, g.fmap_i_unpadded.w,
                                             count_include_pad_, count_include_invalid_);
      const double factor = cw > 0 && rh > 0 ? (1.0 / static_cast<double>(cw)) / static_cast<double>(rh) : 0.0;
      T* dst = this->output_data_ + p * o.c;
      for (std::int64_t c = 0; c < o.c; ++c) dst[c] = static_cast<T>(static_cast<double>(dst[c]) * factor);
    }
  }
}

template class AvgPool<int>;
template class AvgPool<float>;
template class AvgPool<double>;

}  // namespace wesk::cpu
