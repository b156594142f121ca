/*
 * Divides each element by the L2 norm of its line, rounding to bfloat16 before squaring and again
 * on the inverse and the result. The constructor settles shapes and axes, read() binds the buffers
 * and fills a working copy, and calculate() lets reduce() overwrite that copy with sums of
 * squares, which the output loop then looks up through line_start(). The numerators come from the
 * separate input pointer. Since the sums replace the copied elements, read() has to run before
 * every calculate().
 */
#include "op/l2norm.h"

#include <glog/logging.h>

#include <cmath>
#include <any>
#include <typeinfo>
#include <type_traits>

#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
const std::size_t kMaxRank = 4;
const char* const kAxisCheck = "axis_[i] < (int)fmap_i_.ndims()";

}  // namespace

float l2_floor_inverse() { return round_to_bf16(static_cast<float>(1.0 / std::sqrt(1e-12))); }

L2NormBase::L2NormBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                       CPUTensorBuffer* output, const std::string& class_name, Elem elem)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(input_shape_at_most(op, kInput, 0, kMaxRank)),
      fmap_o_(output_shape_at_most(op, kMaxRank)) {
  // Every pass and the output pass walk the input's count in both buffers.
  if (fmap_o_.count() < fmap_i_.count())
    check_failed("fmap_o_.num() >= fmap_i_.num()",
                 ", " + std::to_string(fmap_o_.count()) + " < " + std::to_string(fmap_i_.count()));
  input_type_ = find_input_tensor(op, kInput)->get_data_type();
  check_holds_elements(class_signature(class_name, {elem}), "output", elem, output_tensor_);
  // An output with more elements than the input passes the check above, but from here on the loops
  // cover the input's count. line_start() also depends on this: it takes coordinates from fmap_o_
  // and strides from fmap_i_.
  fmap_o_ = fmap_i_;
}

void L2NormBase::read_axes() {
  if (!tarq_op_->has_attr("axis")) attr_not_found("axis");
  const std::any value = tarq_op_->get_attr("axis");
  // A value that is neither an int nor a vector of int makes the any_cast throw std::bad_any_cast.
  axis_ = value.type() == typeid(int) ? std::vector<int>{std::any_cast<int>(value)}
                                      : std::any_cast<std::vector<int>>(value);
  // reduce() and line_start() index strides and coordinates with these values unchecked, so a
  // negative axis must be gone by now; at rank 4, -1 becomes 3.
  for (int& a : axis_) a = check_axis(a, fmap_i_.ndims(), "axis", kAxisCheck);
}

void L2NormBase::print_param() {
  fmap_i_.to_string();
  fmap_o_.to_string();
}

void L2NormBase::check_param() {
  CHECK(inputs_.size() == 1);
  const int rank = fmap_i_.ndims();
  // Repeated axes count here although reduce() takes them once: {0, 0} on a rank 1 input fails.
  if (static_cast<int>(axis_.size()) > rank)
    check_failed("(int)axis_.size() <= fmap_i_.ndims()",
                 ", " + std::to_string(axis_.size()) + " > " + std::to_string(rank));
  for (int a : axis_)
    if (a >= rank) check_failed(kAxisCheck, ", " + std::to_string(a) + " >= " + std::to_string(rank));
}

std::int64_t L2NormBase::line_start(std::int64_t j, std::vector<int>& coord) const {
  coord.resize(static_cast<std::size_t>(fmap_o_.ndims()));
  fmap_o_.offset_to_coord_into(static_cast<int>(j), coord);
  // For shape {2, 3} and axis {1}, j = 5 has coordinates {1, 2}, which become {1, 0} and give
  // offset 3.
  for (int a : axis_) coord[static_cast<std::size_t>(a)] = 0;
  std::int64_t p = 0;
  for (std::size_t k = 0; k < coord.size(); ++k) p += static_cast<std::int64_t>(coord[k]) * fmap_i_.strides()[k];
  return p;
}

template <typename T>
L2Norm<T>::L2Norm(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : L2NormBase(subgraph, op, std::move(inputs), output, "L2Norm", elem_of<T>()) {
  read_axes();
}

const CPUTensorBuffer* L2NormBase::input_buffer() const {
  return checked_at(checked_at(inputs_, std::string(kInput)), 0);
}

template <typename T>
void L2Norm<T>::read() {
  data_in_ = read_input(input_copy_, data_tmp_);
  data_tmp_ptr_ = data_tmp_.data();
  data_out_ = output_->data_as<T>();
}

template <typename T>
void L2Norm<T>::calculate() {
  reduce<T>(
      data_tmp_ptr_, LaneRounding::Plain,
      [](T& x) {
        const float q = bf16_of(x);
        return q * q;
      },
      [](T x) { return bf16_of(x); });
  std::vector<int> coord;
  for (std::int64_t j = 0; j < fmap_o_.count(); ++j) {
    // With several axes, later passes also fold positions that hold no partial sum. Those results
    // are never read, because the line start has coordinate 0 on every axis.
    const T s = data_tmp_ptr_[line_start(j, coord)];
    float inverse;
    if constexpr (std::is_same_v<T, float>) {
      // An all-zero line has s = 0 and takes the floor, so its outputs are 0 instead of the NaN
      // that infinity times 0 would give.
      inverse = static_cast<double>(s) < 1e-12 ? l2_floor_inverse() : round_to_bf16(1.0f / std::sqrt(s));
    } else {
      const double n = std::sqrt(std::max(static_cast<double>(s), 1e-12));
      inverse = round_to_bf16(static_cast<float>(1.0 / n));
    }
    const float y = round_to_bf16(inverse * bf16_of(data_in_[j]));
    // The int line {3, 4} has s = 25, so y is about 0.6 and 0.8 and both elements are stored as 0.
    if constexpr (std::is_same_v<T, int>)
      data_out_[j] = trunc_to_int32(y);
    else
      data_out_[j] = static_cast<T>(y);
  }
}

template class L2Norm<int>;
template class L2Norm<float>;
template class L2Norm<double>;

}  // namespace wesk::cpu
