#pragma once

// BroadcastPair<A, B, Y>: the two-input broadcast layout of "max", "min" and "mul". Two
// "input" tensors, each aligned to the other's rank at the last dims (missing leading dims
// become 1) and broadcast over the output; a derived kernel gives the element operation to
// broadcast_loop in its calculate. Construction is fatal unless there are exactly two inputs,
// each holding the element type the instance reads (A, B) and broadcasting to the output,
// and the output holds Y elements.

#include <glog/logging.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"
#include "op/broadcast_rows.h"
#include "op/row_loops.h"

namespace wesk::cpu {

template <typename A, typename B, typename Y>
class BRELAN_EXPORT BroadcastPair : public CPUOPBase {
 public:
  // `class_name` ("Max", "Min", "Mul") names the instance in the fatal texts.
  BroadcastPair(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
                const std::string& class_name);

  void print_param() override;
  void check_param() override;
  void read() override;
  std::int64_t get_workload() override;

  const Dimension& raw_fmap_ia() const { return raw_fmap_ia_; }
  const Dimension& raw_fmap_ib() const { return raw_fmap_ib_; }
  const Dimension& fmap_ia() const { return fmap_ia_; }
  const Dimension& fmap_ib() const { return fmap_ib_; }
  const Dimension& fmap_o() const { return fmap_o_; }

 protected:
  // out[i] = f(a, b) for every output element i, a and b read at the broadcast offsets.
  template <typename F>
  void broadcast_loop(F&& f) {
    broadcast_range(0, fmap_o_.count(), f);
  }
  // The same for the output elements [begin, end).
  template <typename F>
  void broadcast_range(std::int64_t begin, std::int64_t end, F&& f) {
    // Both inputs broadcast to the output (checked at construction), so the rows always
    // apply: the offsets once per row of the output, then steps along it.
    DCHECK(rows_.walkable());
    const std::int64_t step_a = rows_.steps()[0], step_b = rows_.steps()[1];
    const row_loops::Path path = row_loops::path();
    rows_.for_row_runs(begin, end,
                       [&](std::int64_t o, std::int64_t rows, std::int64_t n, const std::int64_t* at,
                           const std::int64_t* delta) {
                         row_loops::pair(path, step_a, step_b, data_o_ + o, rows_.row(), data_ia_ + at[0], delta[0],
                                         data_ib_ + at[1], delta[1], rows, n, f);
                       });
  }

  Dimension raw_fmap_ia_;
  Dimension raw_fmap_ib_;
  Dimension fmap_ia_;
  Dimension fmap_ib_;
  Dimension fmap_o_;
  const A* data_ia_ = nullptr;
  const B* data_ib_ = nullptr;
  Y* data_o_ = nullptr;

 private:
  // Both inputs aligned to the output's rank, as the rows index them.
  Dimension a_on_output_;
  Dimension b_on_output_;
  BroadcastRows rows_;
};

extern template class BroadcastPair<int, int, int>;
extern template class BroadcastPair<int, float, float>;
extern template class BroadcastPair<int, double, double>;
extern template class BroadcastPair<float, int, float>;
extern template class BroadcastPair<float, float, float>;
extern template class BroadcastPair<float, double, double>;
extern template class BroadcastPair<double, int, double>;
extern template class BroadcastPair<double, float, double>;
extern template class BroadcastPair<double, double, double>;

}  // namespace wesk::cpu
