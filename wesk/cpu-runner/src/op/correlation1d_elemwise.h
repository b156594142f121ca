#pragma once

// Correlation1dElemwise<T>, the kernel of "correlation1d_elemwise": a horizontal
// correlation volume of two maps of one shape, per channel: output (b, y, x, k, ch) is
// in0(b, y, x, ch) * in1(b, y, x - k, ch), 0 where x < k. Correlation1dElemwiseFix<T>
// ("correlation1d_elemwise-fix") moves each product from the sum of the input fix points
// to the output's.

#include <cstdint>
#include <vector>

#include "fix_rescale.h"
#include "op/displacement_volume.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT Correlation1dElemwise : public DisplacementVolume<T> {
 public:
  using Element = T;

  // DisplacementVolume's checks, then "pad_size" must be present
  // ("Check failed: op->has_attr("pad_size") ").
  Correlation1dElemwise(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // Run mode 11: two inputs, "pad_size" 39, 40 displacement planes, inputs that agree.
  void check_param() override;

  int pad_size() const { return pad_size_; }

 protected:
  void range_kernel(std::int64_t start, std::int64_t end) override { corr_range(start, end); }
  virtual void corr_range(std::int64_t start, std::int64_t end);
  // Output a of [start, end) = value(in0(b, y, x, ch), in1(b, y, x - k, ch)), or 0 where x < k.
  template <typename Value>
  void each_product(std::int64_t start, std::int64_t end, Value value) {
    const FMap_t& o = this->fmap_o_;
    const FMap_t& i0 = this->fmap_i_[0];
    const FMap_t& i1 = this->fmap_i_[1];
    for (std::int64_t a = start; a < end; ++a) {
      const VolumePosition p = volume_position(a, o);
      if (p.x < p.k) {
        this->data_out_[a] = T(0);
        continue;
      }
      const T v0 = this->data_in_[0][((p.b * i0.h + p.y) * i0.w + p.x) * i0.c + p.ch];
      const T v1 = this->data_in_[1][((p.b * i1.h + p.y) * i1.w + p.x - p.k) * i1.c + p.ch];
      this->data_out_[a] = value(v0, v1);
    }
  }

  std::int32_t pad_size_ = 0;
};

// The fix points of the op's "input" tensors and of its output, and the shift from the
// sum of the input fix points to the output's; for the fix-point correlations.
struct ProductFixPoints {
  std::vector<std::int32_t> inputs;
  std::int32_t output = 0;
  std::int32_t shift = 0;
};
BRELAN_EXPORT ProductFixPoints product_fix_points(const tarq::Op* op);

// The fix-point form of a product correlation `Base` (with its each_product): every product
// moves from the sum of the input fix points to the output's (fix_rescale), formed in 64
// bits for int data.
template <typename Base>
class BRELAN_EXPORT ProductFixForm : public Base {
 public:
  using Element = typename Base::Element;

  // The base's checks, then the "fix_point" of both inputs and of the output.
  ProductFixForm(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
      : Base(subgraph, op, std::move(inputs), output) {
    const ProductFixPoints points = product_fix_points(op);
    fix_point_i_ = points.inputs;
    fix_point_o_ = points.output;
    shift_ = points.shift;
  }

  int shift() const { return shift_; }

 protected:
  void corr_range(std::int64_t start, std::int64_t end) override {
    this->each_product(start, end, [this](Element v0, Element v1) {
      return fix_rescale<Element>(static_cast<double>(exact_product(v0, v1)), shift_, this->round_mode_,
                                  this->data_min_, this->data_max_);
    });
  }

 private:
  std::vector<std::int32_t> fix_point_i_;
  std::int32_t fix_point_o_ = 0;
  std::int32_t shift_ = 0;
};

template <typename T>
class BRELAN_EXPORT Correlation1dElemwiseFix : public ProductFixForm<Correlation1dElemwise<T>> {
 public:
  using ProductFixForm<Correlation1dElemwise<T>>::ProductFixForm;
};

extern template class Correlation1dElemwise<int>;
extern template class Correlation1dElemwise<float>;
extern template class Correlation1dElemwise<double>;
extern template class Correlation1dElemwiseFix<int>;
extern template class Correlation1dElemwiseFix<float>;
extern template class Correlation1dElemwiseFix<double>;

}  // namespace wesk::cpu
