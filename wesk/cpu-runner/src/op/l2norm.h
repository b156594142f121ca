#pragma once

// The L2 normalizations of the CPU runner, in emulated bfloat16 arithmetic:
//   L2Norm<T>     "l2_normalize"          (this file)
//   L2NormFix<T>  "l2_normalize-fix"      (op/l2norm_fix.h)
//   QL2Norm<T>    "qlinear-l2_normalize"  (op/ql2norm.h)
// Each divides an element by the L2 norm of its line along the listed axes. What they share
// lives in L2NormBase: the shapes (at most 4 dims, the output takes the input's), the axes,
// the parameter check, and the two passes:
//
//  - reduction: one pass per distinct axis. Along the axis, position t of a line adds its
//    term into lane t mod 16 of the line's Lanes16 (position 0 starts the lanes); the lanes
//    are folded (fold_16lane) into the line's first element. The first pass squares each
//    element once; later passes add the earlier passes' sums as they are, so several axes
//    give the joint norm of all of them. An empty list is one pass over lines of length 1:
//    each element's own square is its sum, so it is divided by its own magnitude.
//  - output: element j reads the sum at its line start (its coordinate 0 on every axis).

#include <cstdint>
#include <string>
#include <vector>

#include "bf16_math.h"
#include "cpu_dimension.h"
#include "cpu_op_base.h"
#include "cpu_op_choice.h"

namespace wesk::cpu {

class BRELAN_EXPORT L2NormBase : public CPUOPBase {
 public:
  // `class_name` ("L2Norm", ...) and `elem` name the instance in the element checks.
  L2NormBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
             const std::string& class_name, Elem elem);

  void print_param() override;
  void check_param() override;

  const Dimension& fmap_i() const { return fmap_i_; }
  const Dimension& fmap_o() const { return fmap_o_; }
  const std::vector<int>& axis() const { return axis_; }

 protected:
  // "axis" (a list, or one int as the quantized op's definition gives it), each entry in
  // [-rank, rank) and made non-negative. Fatal for an entry outside that range.
  void read_axes();

  // The reduction passes over w (see the top of the file). `square(W& element)` gives the
  // square the first pass adds (and may store the element's scaled value back);
  // `partial(W element)` the float a later pass adds. The fold's running sum is P.
  template <typename P, typename W, typename Square, typename Partial>
  void reduce(W* w, LaneRounding rounding, Square square, Partial partial) const;

  // Flat index of the first element of j's line: j with every axis coordinate set to 0.
  std::int64_t line_start(std::int64_t j, std::vector<int>& coord) const;

  // Buffer 0 of "input" (std::out_of_range without one).
  const CPUTensorBuffer* input_buffer() const;
  // The input's elements as T (`copy` holds them when the buffer's words are another kind),
  // and in `work` the same elements converted to W: the working copy of the passes.
  template <typename T, typename W>
  const T* read_input(std::vector<T>& copy, std::vector<W>& work) const {
    const T* in = elements_as<T>(input_buffer(), input_type_, fmap_i_.count(), copy);
    work.resize(static_cast<std::size_t>(fmap_i_.count()));
    for (std::size_t e = 0; e < work.size(); ++e) work[e] = static_cast<W>(in[e]);
    return in;
  }

  Dimension fmap_i_;
  Dimension fmap_o_;
  std::vector<int> axis_;
  // The input's data type: its buffer may hold other words than the instance's (elements_as).
  tarq::DataType input_type_;
};

template <typename P, typename W, typename Square, typename Partial>
void L2NormBase::reduce(W* w, LaneRounding rounding, Square square, Partial partial) const {
  const std::int64_t count = fmap_i_.count();
  // (extent, stride) of each pass; an axis listed twice is reduced once.
  std::vector<std::pair<std::int64_t, std::int64_t>> passes;
  std::vector<bool> seen(static_cast<std::size_t>(fmap_i_.ndims()), false);
  for (int a : axis_) {
    if (seen[static_cast<std::size_t>(a)]) continue;
    seen[static_cast<std::size_t>(a)] = true;
    passes.emplace_back(fmap_i_.dim(a), fmap_i_.strides()[static_cast<std::size_t>(a)]);
  }
  if (passes.empty()) passes.emplace_back(1, 1);
  std::vector<Lanes16> lanes;
  for (std::size_t k = 0; k < passes.size(); ++k) {
    const auto [extent, stride] = passes[k];
    const std::int64_t blocks = count / (extent * stride);
    lanes.assign(static_cast<std::size_t>(stride), Lanes16{});
    auto term = [&](W& element) { return k == 0 ? square(element) : partial(element); };
    for (std::int64_t b = 0; b < blocks; ++b) {
      W* block = w + b * extent * stride;
      for (std::int64_t i = 0; i < stride; ++i) lanes[static_cast<std::size_t>(i)].start(term(block[i]));
      for (std::int64_t t = 1; t < extent; ++t)
        for (std::int64_t i = 0; i < stride; ++i) lanes[static_cast<std::size_t>(i)].add(t, term(block[t * stride + i]));
      for (std::int64_t i = 0; i < stride; ++i)
        block[i] = static_cast<W>(fold_16lane<P>(lanes[static_cast<std::size_t>(i)], rounding));
    }
  }
}

// "l2_normalize": T is the element type of input and output. q(x) below is the bfloat16
// rounding of x as a float. The sums are held in T's working copy with the partial sums of
// fold_16lane<T>; the inverse norm is bf16(1 / sqrt(max(s, 1e-12))) (double for int and
// double, float for float), and out = bf16(inverse * q(in)) stored as T (int: toward zero).
template <typename T>
class BRELAN_EXPORT L2Norm : public L2NormBase {
 public:
  L2Norm(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void read() override;

 private:
  std::vector<T> input_copy_;
  std::vector<T> data_tmp_;
  T* data_tmp_ptr_ = nullptr;
  const T* data_in_ = nullptr;
  T* data_out_ = nullptr;
};

extern template class L2Norm<int>;
extern template class L2Norm<float>;
extern template class L2Norm<double>;

// The bfloat16 of a value of the kernels' element types, as a float.
template <typename T>
float bf16_of(T value) {
  return round_to_bf16(static_cast<float>(value));
}

// The inverse norm below 1e-12: bf16 of the float nearest 1 / sqrt(1e-12), 999424.
BRELAN_EXPORT float l2_floor_inverse();

}  // namespace wesk::cpu
