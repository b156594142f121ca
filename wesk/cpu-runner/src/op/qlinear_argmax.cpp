/*
 * Scans a tensor along one axis and writes, for each slice, the position of its largest stored
 * value, without dequantizing. The constructor splits the shape around the axis into outer and
 * inner extents, read() checks both buffers against the shapes and binds the pointers, and
 * calculate() runs the scan typed for the input's stored words. read() has to precede calculate().
 */
#include "op/qlinear_argmax.h"

#include <glog/logging.h>

#include <string>

#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
constexpr std::size_t kMaxRank = 6;

}  // namespace

template <typename T>
Qlinear_ArgMax<T>::Qlinear_ArgMax(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                  CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  fmap_i_ = input_shape_at_most(op, kInput, 0, kMaxRank);
  fmap_o_ = output_shape_at_most(op, kMaxRank);
  axis_ = op->get_attr<int>("axis");
  const int rank = static_cast<int>(fmap_i_.size());
  // Of the negative axes just -1 is resolved; -2 on a rank 4 input fails the range check below.
  if (axis_ == -1) axis_ = rank - 1;
  if (axis_ < 0 || axis_ >= rank)
    check_failed("axis_ == -1 || (axis_ >= 0 && axis_ < " + std::to_string(rank) + ")",
                 ", " + std::to_string(op->get_attr<int>("axis")) + " out of range");
  const AxisExtents extents = reduced_axis_extents(fmap_i_, axis_, fmap_o_);
  outer_ = extents.outer;
  inner_ = extents.inner;
  input_elem_ = held_elem(find_input_tensor(op, kInput, 0)->get_data_type());
  check_buffer_word_size(output_, sizeof(T), "output");
}

template <typename T>
void Qlinear_ArgMax<T>::check_param() {
  CHECK(inputs_.size() == 1);
  const size_t rank = fmap_i_.size();
  const size_t a = static_cast<size_t>(axis_);
  // An input {2, 5, 3} with axis 1 takes the output {2, 1, 3} here, or {2, 3} in the dropped-axis
  // form below.
  if (fmap_o_.size() == rank) {
    for (size_t i = 0; i < rank; ++i) {
      const int expected = i == a ? 1 : fmap_i_[i];
      CHECK(expected == fmap_o_[i]) << ", " << expected << " != " << fmap_o_[i];
    }
    return;
  }
  CHECK(fmap_o_.size() + 1 == rank) << fmap_i_.size() << " != " << fmap_o_.size();
  for (size_t i = 0, o = 0; i < rank; ++i) {
    // Skipping the axis without advancing o makes the output index lag by one for the dims behind
    // it.
    if (i == a) continue;
    CHECK(fmap_i_[i] == fmap_o_[o]) << ", " << fmap_i_[i] << " != " << fmap_o_[o];
    ++o;
  }
}

template <typename T>
void Qlinear_ArgMax<T>::read() {
  const CPUTensorBuffer* input = checked_at(checked_at(inputs_, kInput), 0);
  check_buffer_elements(input, get_vec_mul(fmap_i_), "input buffer");
  check_buffer_elements(output_, outer_ * inner_, "output");
  data_in_ = input->data_ptr();
  data_out_ = output_->data_as<T>();
}

template <typename T>
template <typename In>
void Qlinear_ArgMax<T>::arg_max(const In* in) {
  const std::int64_t n = fmap_i_[static_cast<size_t>(axis_)];
  for (std::int64_t o = 0; o < outer_; ++o)
    for (std::int64_t k = 0; k < inner_; ++k) {
      // Slice elements lie inner_ apart. For {2, 5, 3} and axis 1, o = 1 and k = 2 start at 1 * 5
      // * 3 + 2 = 17 and go on to 20, 23, 26 and 29.
      const In* slice = in + o * n * inner_ + k;
      In best = slice[0];
      int index = 0;
      for (std::int64_t l = 0; l < n; ++l) {
        if (slice[l * inner_] > best) {
          best = slice[l * inner_];
          index = static_cast<int>(l);
        }
      }
      data_out_[o * inner_ + k] = static_cast<T>(index);
    }
}

template <typename T>
void Qlinear_ArgMax<T>::calculate() {
  with_words(input_elem_, data_in_, [this](const auto* in) { this->arg_max(in); });
}

template class Qlinear_ArgMax<int>;
template class Qlinear_ArgMax<float>;
template class Qlinear_ArgMax<double>;

}  // namespace wesk::cpu
