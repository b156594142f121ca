#pragma once

// CostVolume<T>, the kernel of "cost_volume": a concatenation cost volume of two maps of one
// shape. Output (b, y, x, k, ch) holds channel ch of the first map at (y, x) for ch < c and
// channel ch - c of the second map at (y, x - k) above; all 0 where x < k. CostVolumeFix<T>
// ("cost_volume-fix") needs one fix point on every tensor and moves the same values, clamped
// to the output type's range for int data.

#include <cstdint>
#include <vector>

#include "op/displacement_volume.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT CostVolume : public DisplacementVolume<T> {
 public:
  // DisplacementVolume's checks (output channels at most twice the inputs'), then "maxdisp".
  CostVolume(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // Run mode 11: two inputs, equal input maps, an input width of at least stride_.
  void check_param() override;
  // The output's element count.
  std::int64_t get_workload() override;

  int stride() const { return stride_; }

 protected:
  void range_kernel(std::int64_t start, std::int64_t end) override { cost_volume_range(start, end); }
  virtual void cost_volume_range(std::int64_t start, std::int64_t end);
  // Output a of [start, end) = value(the input element it copies), or 0 where x < k.
  template <typename Value>
  void each_copy(std::int64_t start, std::int64_t end, Value value) {
    const FMap_t& o = this->fmap_o_;
    const FMap_t& i0 = this->fmap_i_[0];
    const FMap_t& i1 = this->fmap_i_[1];
    for (std::int64_t a = start; a < end; ++a) {
      const VolumePosition p = volume_position(a, o);
      if (p.x < p.k)
        this->data_out_[a] = T(0);
      else if (p.ch < i0.c)
        this->data_out_[a] = value(this->data_in_[0][((p.b * i0.h + p.y) * i0.w + p.x) * i0.c + p.ch]);
      else
        this->data_out_[a] = value(this->data_in_[1][((p.b * i1.h + p.y) * i1.w + p.x - p.k) * i1.c - i1.c + p.ch]);
    }
  }

  std::int32_t stride_ = 0;
  std::int32_t input_num_ = 0;
};

template <typename T>
class BRELAN_EXPORT CostVolumeFix : public CostVolume<T> {
 public:
  // The base's checks, then a "fix_point" on the output and on each input, all equal
  // ("Check failed: fp_input == fp_output_ ").
  CostVolumeFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

 protected:
  void cost_volume_range(std::int64_t start, std::int64_t end) override;

 private:
  std::vector<std::int32_t> fp_inputs_;
  std::int32_t fp_output_ = 0;
};

extern template class CostVolume<int>;
extern template class CostVolume<float>;
extern template class CostVolume<double>;
extern template class CostVolumeFix<int>;
extern template class CostVolumeFix<float>;
extern template class CostVolumeFix<double>;

}  // namespace wesk::cpu
