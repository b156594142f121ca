#pragma once

// Correlation2dElemwise<T>, the kernel of "correlation2d_elemwise": a 2-D correlation
// volume of two maps of one shape, per channel. With p = "pad_size" and B = 2p + 1,
// displacement k stands for the shift (k / B - p, k % B - p), and output (b, y, x, k, ch) is
// in0(b, y, x, ch) times in1 at the shifted pixel, 0 outside the second map. The second
// map is copied zero-padded by p on every side into one scratch block of the kernel, taken
// again (and so reused) at every run. Correlation2dElemwiseFix<T>
// ("correlation2d_elemwise-fix") moves each product from the sum of the input fix points to
// the output's.

#include <cstdint>
#include <vector>

#include "op/correlation1d_elemwise.h"
#include "op/displacement_volume.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT Correlation2dElemwise : public DisplacementVolume<T> {
 public:
  using Element = T;

  // DisplacementVolume's checks with the texts of check_param, then "pad_size" present
  // ("Check failed: op->has_attr("pad_size") "), not negative, and (2p + 1)^2 displacement
  // planes.
  Correlation2dElemwise(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // Run mode 11: two inputs, "pad_size" at most 4, (2p + 1)^2 planes, inputs that agree.
  void check_param() override;
  // The base's binding, then the padded copy of the second input in scratch slot 0.
  void read() override;

  int pad_size() const { return pad_size_; }
  const FMap_t& padded_fmap() const { return padded_fmap_; }

 protected:
  void range_kernel(std::int64_t start, std::int64_t end) override { corr_range(start, end); }
  virtual void corr_range(std::int64_t start, std::int64_t end);
  // Output a of [start, end) = value(in0(b, y, x, ch), padded in1(b, y + dy, x + dx, ch)).
  template <typename Value>
  void each_product(std::int64_t start, std::int64_t end, Value value) {
    const FMap_t& o = this->fmap_o_;
    const FMap_t& i0 = this->fmap_i_[0];
    const FMap_t& i1 = padded_fmap_;
    const std::int64_t window = 2 * static_cast<std::int64_t>(pad_size_) + 1;
    for (std::int64_t a = start; a < end; ++a) {
      const VolumePosition p = volume_position(a, o);
      const std::int64_t dy = p.k / window, dx = p.k % window;
      const T v0 = this->data_in_[0][((p.b * i0.h + p.y) * i0.w + p.x) * i0.c + p.ch];
      const T v1 = this->data_in_[1][((p.b * i1.h + p.y + dy) * i1.w + p.x + dx) * i1.c + p.ch];
      this->data_out_[a] = value(v0, v1);
    }
  }

  // The second input's shape with h and w enlarged by 2p.
  FMap_t padded_fmap_;
  Pad_t pad_;
  std::int32_t pad_size_ = 0;
};

template <typename T>
class BRELAN_EXPORT Correlation2dElemwiseFix : public ProductFixForm<Correlation2dElemwise<T>> {
 public:
  using ProductFixForm<Correlation2dElemwise<T>>::ProductFixForm;
};

extern template class Correlation2dElemwise<int>;
extern template class Correlation2dElemwise<float>;
extern template class Correlation2dElemwise<double>;
extern template class Correlation2dElemwiseFix<int>;
extern template class Correlation2dElemwiseFix<float>;
extern template class Correlation2dElemwiseFix<double>;

}  // namespace wesk::cpu
