#pragma once

// Mul<A, B, Y>, the kernel of "mul": the product of two broadcast inputs on the two-input
// broadcast layout, the narrower operand converted to Y first. Integer products keep the low
// 32 bits (46341 * 46341 wraps to a negative value); nothing saturates to the output's bit
// width. Every NaN a float or double product stores is the canonical NaN (stored_product).

#include "op/broadcast_pair.h"
#include "op/range_work.h"

namespace wesk::cpu {

template <typename A, typename B, typename Y>
class BRELAN_EXPORT Mul : public BroadcastPair<A, B, Y>, public RangeWork {
 public:
  Mul(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  // run_range over the whole output; nothing when a producer already computed it.
  void calculate() override;

  void bind_range_work() override { this->read(); }
  void place_range_work(const RangePlaces& places) override {
    places.place(this->data_ia_, this->data_ib_, this->data_o_);
  }
  bool reads(const void* data) const override { return data == this->data_ia_ || data == this->data_ib_; }
  // Over an input of the output's dims and words that the other input is not.
  bool runs_in_place(const void* data) const override;
  bool reads_in_step(const std::vector<int>& dims) const override { return same_dims(dims, this->fmap_o_.dims()); }
  void* range_output() const override { return this->output_->template data_as<Y>(); }
  void run_range(std::int64_t begin, std::int64_t end) override;
  std::int64_t range_count() const override { return this->fmap_o_.count(); }
};

extern template class Mul<int, int, int>;
extern template class Mul<int, float, float>;
extern template class Mul<int, double, double>;
extern template class Mul<float, int, float>;
extern template class Mul<float, float, float>;
extern template class Mul<float, double, double>;
extern template class Mul<double, int, double>;
extern template class Mul<double, float, double>;
extern template class Mul<double, double, double>;

}  // namespace wesk::cpu
