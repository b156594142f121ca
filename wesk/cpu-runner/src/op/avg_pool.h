#pragma once

// AvgPool<T>, the kernel of "avgpool2d": the window sums of every channel (avg_pool), then
// each divided by the count "count_include_pad" and "count_include_invalid" decide
// (divide_by_window). A count of 0 or less gives +0: a window wholly in the pad when padded
// positions do not count, or one wholly past the padded map (ceil mode, a stride above the
// window) when invalid positions do not count. AvgPool<int> (FLOAT16 and integer outputs)
// aborts in calculate: "Only support float data type in avgpool!".

#include <cstdint>

#include "op/pool_base.h"

namespace wesk::cpu {

// The divisor of one axis: the window extent K starting at x0 in the padded map, with the
// pads before (L) and after (R) an input of `in` positions.
BRELAN_EXPORT std::int64_t avg_pool_count(std::int64_t x0, std::int64_t K, std::int64_t L, std::int64_t R,
                                          std::int64_t in, bool count_include_pad, bool count_include_invalid);

template <typename T>
class BRELAN_EXPORT AvgPool : public virtual PoolBase<T> {
 public:
  AvgPool(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;

  bool count_include_pad() const { return count_include_pad_; }
  bool count_include_invalid() const { return count_include_invalid_; }

 protected:
  // The window sums into the output.
  void avg_pool();
  // Divides the sums of the output pixels [begin, end).
  void divide_by_window(std::int64_t begin, std::int64_t end);

  bool count_include_pad_ = true;
  bool count_include_invalid_ = true;
};

extern template class AvgPool<int>;
extern template class AvgPool<float>;
extern template class AvgPool<double>;

}  // namespace wesk::cpu
