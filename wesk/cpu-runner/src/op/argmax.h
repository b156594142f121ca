#pragma once

// ArgMax<T_in, T_out> ("argmax", "argmax-fix") and ArgMin<T_in, T_out> ("argmin",
// "argmin-fix"): for every position outside "axis" the index along it of the largest
// (smallest) element, the first of equal ones; a NaN never wins, and a NaN first element
// keeps index 0. The indices are written as T_out into a dense outer x inner array.
//
// The runner's buffers hold every integer tensor in 32-bit words: <unsigned short, float>
// reads those words (0 to 65535) and the int64_t instances write the low 32 bits of each
// index into the output's words, never 8-byte elements.
//
// A negative "axis" counts from the end; construction is fatal for an axis outside the
// input's dims, an empty input and an output of another count than outer x inner.

#include <cstdint>
#include <type_traits>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_reg_func.h"

namespace wesk::cpu {

template <bool kMax, typename T_in, typename T_out>
class BRELAN_EXPORT ArgReduce : public CPUOPBase {
 public:
  // The words the buffers hold for T_in and T_out.
  using InWord = std::conditional_t<std::is_same_v<T_in, unsigned short>, int, T_in>;
  using OutWord = std::conditional_t<std::is_same_v<T_out, std::int64_t>, int, T_out>;

  ArgReduce(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  // One input; input and output of one rank, equal outside the axis.
  void check_param() override;
  void read() override;

  int axis() const { return axis_; }

 protected:
  std::vector<int> fmap_i_;
  std::vector<int> fmap_o_;
  int axis_ = 0;
  const InWord* data_in_ = nullptr;
  OutWord* data_out_ = nullptr;

 private:
  std::int64_t outer_ = 1;
  std::int64_t inner_ = 1;
};

template <typename T_in, typename T_out>
using ArgMax = ArgReduce<true, T_in, T_out>;
template <typename T_in, typename T_out>
using ArgMin = ArgReduce<false, T_in, T_out>;

// The factories of both families: Rule C after the refusal of a UINT16 input with any
// output but FLOAT32 ("Not support ArgMax<UINT16, FLOAT64>").
BRELAN_EXPORT RegFunc argmax_factory();
BRELAN_EXPORT RegFunc argmin_factory();

#define BRELAN_ARG_REDUCE_INSTANCES(KIND, PREFIX)                  \
  PREFIX template class ArgReduce<KIND, unsigned short, float>;    \
  PREFIX template class ArgReduce<KIND, int, int>;                 \
  PREFIX template class ArgReduce<KIND, int, float>;               \
  PREFIX template class ArgReduce<KIND, int, double>;              \
  PREFIX template class ArgReduce<KIND, int, std::int64_t>;        \
  PREFIX template class ArgReduce<KIND, float, int>;               \
  PREFIX template class ArgReduce<KIND, float, float>;             \
  PREFIX template class ArgReduce<KIND, float, double>;            \
  PREFIX template class ArgReduce<KIND, float, std::int64_t>;

BRELAN_ARG_REDUCE_INSTANCES(true, extern)
BRELAN_ARG_REDUCE_INSTANCES(false, extern)

}  // namespace wesk::cpu
