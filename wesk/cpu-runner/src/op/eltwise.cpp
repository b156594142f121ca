/*
 * Computes the element-wise sum or product of several inputs, broadcasting dimensions of 1. The
 * constructor settles shapes, type, broadcasting and fix mode; read() then binds the buffers and
 * fills the output with the neutral value, and calculate() folds the inputs into it one after
 * another, on one thread or split over several. Because the output is the accumulator, read() has
 * to come before each computation: a second run without it would add or multiply the inputs in
 * again.
 */
#include "op/eltwise.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "cpu_helper.h"
#include "cpu_split.h"
#include "op/elementwise_vector.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
const std::size_t kMaxRank = 5;

// Fix mode: every producer of "input" is a "fix" op, and the first consumer is not a "relu"
// that ends the graph or feeds anything but a "fix" op.
bool fix_mode_of(const tarq::Op* op) {
  bool fix_mode = true;
  for (const tarq::Op* producer : op->get_input_ops(kInput))
    if (producer->get_type() != "fix") fix_mode = false;
  if (op->get_fanout_num() > 0) {
    const tarq::Op* consumer = op->get_fanout_ops().front();
    if (consumer->get_type() == "relu") {
      const std::vector<const tarq::Op*> next = consumer->get_fanout_ops();
      // Only the front consumer, and the front consumer behind it, are looked at; further ones do
      // not change the mode.
      if (next.empty() || next.front()->get_type() != "fix") fix_mode = false;
    }
  }
  return fix_mode;
}

// A double result stored in the element type: int truncated toward zero (saturating, NaN
// 0), float rounded to nearest.
template <typename T>
T store(double value) {
  if constexpr (std::is_same_v<T, int>)
    return trunc_to_int32(value);
  else
    return static_cast<T>(value);
}

}  // namespace

template <typename T>
const std::vector<std::string> Eltwise<T>::arg_names = {kInput};

// Does the whole setup except refusing unknown types, which the constructor below adds after
// delegating here. rows_ is built from fmap_o_ and fmap_i_, so the class must declare it after
// both, as members are initialised in declaration order.
template <typename T>
Eltwise<T>::Eltwise(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
                    AsBase)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(aligned_input_shapes(op, kInput, 1, kMaxRank, output_shape_at_most(op, kMaxRank).size())),
      fmap_o_(output_shape_at_most(op, kMaxRank)),
      rows_(fmap_o_, fmap_i_) {
  input_num_ = static_cast<int>(fmap_i_.size());
  if (op->has_attr("type")) type_ = upper_ascii(op->get_attr<std::string>("type"));
  // This compares the tensor's own shape, not the aligned one, so {4} against an output of {2, 4}
  // counts as broadcasting, and so does a mere difference in rank.
  for (const tarq::Tensor* tensor : op->get_input_tensors(kInput))
    if (tensor->get_shape() != fmap_o_.dims()) broadcast_ = true;
  fix_mode_ = fix_mode_of(op);
  if (fix_mode_) {
    for (const tarq::Op* producer : op->get_input_ops(kInput))
      fix_point_.push_back(producer->get_attr<int>("fix_point"));
    const int smallest = *std::min_element(fix_point_.begin(), fix_point_.end());
    // A sum brings all inputs to the coarsest fix point, a product keeps each one's own, both with
    // two extra bits. Fix points 5 and 3 give shifts 5 and 5 for ADD, 7 and 5 for MUL.
    for (int fp : fix_point_) shift_.push_back(type_ == "ADD" ? smallest + 2 : fp + 2);
  }
  thread_num_ = get_thread_num();
  chunk_ = static_cast<int>(ceil_div(fmap_o_.count(), thread_num_));
  check_input_word_size(inputs_, kInput, sizeof(T));
}

template <typename T>
Eltwise<T>::Eltwise(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : Eltwise(subgraph, op, std::move(inputs), output, AsBase{}) {
  // The sum and the product are all "eltwise" computes: another type would leave the
  // output at its initial value.
  const std::string given = get_op_attr<std::string>(op, "type");
  if (type_ != "ADD" && type_ != "MUL")
    check_failed("type_ == \"ADD\" || type_ == \"MUL\"", ", unsupported eltwise type \"" + given + "\"");
}

// Each aligned input dimension must equal the output's or be 1: an output of 2x3x4 accepts 1x3x1
// and refuses 2x2x4.
template <typename T>
void Eltwise<T>::check_param() {
  if (inputs_.size() < 1)
    check_failed("inputs_.size() >= 1", ", Err: inputs size is " + std::to_string(inputs_.size()));
  for (int dim_iter = 0; dim_iter < fmap_o_.ndims(); ++dim_iter)
    for (const Dimension& in : fmap_i_)
      if (in.dim(dim_iter) != fmap_o_.dim(dim_iter) && in.dim(dim_iter) != 1)
        check_failed("fmap_i_[fp_iter][dim_iter] == 1", "");
}

template <typename T>
void Eltwise<T>::print_param() {
  for (const Dimension& in : fmap_i_) in.to_string();
  fmap_o_.to_string();
  CpuRunnerSettings::instance();
}

template <typename T>
void Eltwise<T>::read() {
  const std::vector<CPUTensorBuffer*>& buffers = inputs_.at(arg_names[0]);
  data_in_.resize(static_cast<std::size_t>(input_num_));
  for (int i = 0; i < input_num_; ++i) data_in_[static_cast<std::size_t>(i)] = buffers.at(i)->template data_as<T>();
  const std::size_t count0 = static_cast<std::size_t>(fmap_i_[0].count());
  data_in0_f_.resize(count0);
  for (std::size_t k = 0; k < count0; ++k) data_in0_f_[k] = static_cast<float>(data_in_[0][k]);
  data_in0_f_ptr_ = data_in0_f_.data();
  data_out_ = output_->data_as<T>();
  // 1 for a product, 0 for a sum. The inputs are read only after this fill, so the output must not
  // share a buffer with one of them.
  std::fill(data_out_, data_out_ + fmap_o_.count(), type_ == "MUL" ? T(1) : T(0));
}

template <typename T>
std::int64_t Eltwise<T>::get_workload() {
  workload_ = fmap_o_.count();
  return workload_;
}

// Works on the half-open range [start, end) and writes no element outside it, so separate ranges
// can run at the same time once read() is done.
template <typename T>
void Eltwise<T>::eltwise_range(std::uint32_t start, std::uint32_t end) {
  if (start >= end) return;
  const bool is_mul = type_ == "MUL";
  // Reachable for types set up through the AsBase constructor; the output then keeps its fill.
  if (!is_mul && type_ != "ADD") return;
  // Scratch for source_index(), local so that concurrent ranges do not share it.
  std::vector<int> coord(static_cast<std::size_t>(fmap_o_.ndims()));
  // Input by input over the range: every output element still takes the inputs in order,
  // and the loops without broadcasting stay plain enough to vectorise.
  auto accumulate = [&](int j, auto combine) {
    const T* in = data_in_[static_cast<std::size_t>(j)];
    if (!broadcast_) {
      for (std::uint32_t i = start; i < end; ++i) data_out_[i] = combine(data_out_[i], in[i]);
    } else {
      for (std::uint32_t i = start; i < end; ++i) data_out_[i] = combine(data_out_[i], in[source_index(j, i, coord)]);
    }
  };
  if (!fix_mode_ && rows_.walkable()) {
    // Row by row: the inputs' offsets once per row, then vector runs along it. Every
    // output element still takes the inputs in order, from the value read() gave it.
    const bool avx2 = elementwise_avx2();
    rows_.for_pieces(start, end, [&](std::int64_t o, std::int64_t n, const std::int64_t* at) {
      for (int j = 0; j < input_num_; ++j) {
        const T* in = data_in_[static_cast<std::size_t>(j)] + at[j];
        const std::int64_t step = rows_.steps()[static_cast<std::size_t>(j)];
        if (is_mul)
          product_into(data_out_ + o, in, step, n, false, avx2);
        else
          sum_into(data_out_ + o, in, step, n, false, avx2);
      }
    });
    return;
  }
  for (int j = 0; j < input_num_; ++j) {
    if (!fix_mode_) {
      if (is_mul)
        accumulate(j, [](T out, T in) { return element_mul(out, in); });
      else
        accumulate(j, [](T out, T in) { return element_add(out, in); });
      continue;
    }
    // Scaling by 2^shift, flooring and dividing back cuts a value to a multiple of 1/h. With shift
    // 5, h is 32: 0.3 becomes 9 / 32 = 0.28125, and -0.3 becomes -10 / 32, as floor goes
    // downwards.
    const double h = std::ldexp(1.0, shift_[static_cast<std::size_t>(j)]);
    accumulate(j, [h, is_mul](T out, T in) {
      const double m = std::floor(static_cast<double>(in) * h);
      // The running result returns to T after every input, so the order of the inputs can affect
      // the rounding.
      return store<T>(is_mul ? (m / h) * static_cast<double>(out) : (m / h) + static_cast<double>(out));
    });
  }
}

// The ranges must not overlap, since each output element is read and written back. Positions are
// passed on as 32-bit values, so the element count has to fit them.
template <typename T>
void Eltwise<T>::eltwise_thread() {
  run_tasks(fmap_o_.count(), thread_num_, [this](std::int64_t begin, std::int64_t end) {
    eltwise_range(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end));
  });
}

template <typename T>
void Eltwise<T>::calculate() {
  if (run_mode_splits(CpuRunnerSettings::instance().get_run_mode())) return eltwise_thread();
  eltwise_range(0, static_cast<std::uint32_t>(fmap_o_.count()));
}

// Stays on the calling thread whatever the run mode says; like calculate(), it needs read() first.
template <typename T>
void Eltwise<T>::calculate_serial() {
  eltwise_range(0, static_cast<std::uint32_t>(fmap_o_.count()));
}

template class Eltwise<int>;
template class Eltwise<float>;
template class Eltwise<double>;

}  // namespace wesk::cpu
